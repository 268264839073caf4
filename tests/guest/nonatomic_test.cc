// Guests that write trigger files in place, byte by byte with a pass
// between bytes (a shell's `echo ... > file` from a slow guest, a program
// writing as it computes): the harness acts on a completion, temporary-exit
// or trickle file only once it has stopped changing, so it never ends the
// task on half a file or sends half a trickle. A progress file is read
// every pass as it stands: a half-written value shows for that pass only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/guestwarden_pass.h"
#include "job/vboxcheckpoint.h"
#include "tests/support/harness_fixture.h"

namespace {

const char kIdle[] = "log guest: up\nidle 600\n";

class NonAtomicTest : public HarnessTest {
  protected:
    void TearDown() override {
        if (st.vm) st.vm->cleanup();
        HarnessTest::TearDown();
    }
    // Appends one byte to shared/name, as an in-place writer does.
    void add_byte(const std::string& name, char c) {
        int fd = open(("shared/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, &c, 1), 1);
        close(fd);
    }
    // Writes `content` into shared/name one byte per pass (an empty file
    // first); every pass of the write must go on. Returns the log.
    std::string write_slowly(const std::string& name, const std::string& content) {
        return logged([&] {
            guest_file(name, "");
            for (char c : content) {
                GW_OUTCOME o = gw_pass(st);
                if (!o.go_on()) {
                    ADD_FAILURE() << outcome_text(o) << " on " << read_file("shared/" + name);
                    return;
                }
                add_byte(name, c);
            }
        });
    }
};

TEST_F(NonAtomicTest, CompletionAndTemporaryExitWaitForTheWholeFile) {
    struct Case {
        const char* job;
        const char* file;
        const char* content;
        const char* outcome;
    } cases[] = {
        {"<completion_trigger_file>done</completion_trigger_file>", "done",
         "1\n1\nFailed: disk full\n", "finish 1 Failed: disk full\n notice"},
        {"<temporary_exit_trigger_file>later</temporary_exit_trigger_file>", "later",
         "1200\n1\nback soon\n", "temporary 1200 back soon\n notice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(launch_job(c.job, kIdle).go_on());
        std::string log = write_slowly(c.file, c.content);
        EXPECT_NE(log.find(std::string("'shared/") + c.file + "' is still being written"),
                  std::string::npos);
        EXPECT_EQ(outcome_text(run_passes(2)), c.outcome);  // the pass after the last byte
        st.vm->cleanup();
        delete st.vm;
        st = GW_STATE();
        unlink((std::string("shared/") + c.file).c_str());
        unlink(kFinishFile);  // the finish just decided is recorded for a restart
    }
}

TEST_F(NonAtomicTest, ATrickleIsSentWholeAndOnce) {
    ASSERT_TRUE(launch_job("<trickle_trigger_file>t</trickle_trigger_file>", kIdle).go_on());
    // 25 bytes, one a pass: the write spans the tenth passes 10, 20 and 30.
    const std::string body = "<chunk>8</chunk><n>1</n>\n";
    std::string log = write_slowly("t", body);
    EXPECT_FALSE(file_exists("trickle_up.xml"));
    log += logged([&] { ASSERT_TRUE(run_passes(40 - st.loop_iteration + 1).go_on()); });
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>t</variety>\n" + body);
    EXPECT_EQ(count_of(log, "Reporting a trickle. (t)"), 1);
    EXPECT_FALSE(file_exists("shared/t"));
}

TEST_F(NonAtomicTest, AHalfWrittenProgressValueLastsOnePass) {
    ASSERT_TRUE(launch_job("<fraction_done_filename>p</fraction_done_filename>", kIdle).go_on());
    guest_file("p", "0.5\n");
    ASSERT_TRUE(gw_pass(st).go_on());
    EXPECT_DOUBLE_EQ(st.fraction_done, 0.5);
    unlink("shared/p");
    std::vector<double> seen;
    for (char c : std::string("0.75\n")) {
        add_byte("p", c);
        ASSERT_TRUE(gw_pass(st).go_on());
        seen.push_back(st.fraction_done);
    }
    EXPECT_EQ(seen, (std::vector<double>{0, 0, 0.7, 0.75, 0.75}));
}

}  // namespace
