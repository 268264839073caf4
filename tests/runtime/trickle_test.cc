/*
 * Checks the exchange of files with the client: trickle messages up and down, upload requests and
 * upload status. The application's call writes or looks for a file in the slot directory, and
 * flags in state make the timer send or accept the matching notice through a channel. Outgoing
 * notices go out once a second, so these tests run ten ticks, while an incoming one is handled
 * within a single tick. The fixture also restores the sys_calls table, which a test may replace to
 * make file calls fail.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/syscalls.h"
#include "runtime/runtime_state.h"
#include "tests/support/rt_fixture.h"

using namespace talox_rt;

class TrickleTest : public RuntimeTest {
  protected:
    // The sys_calls table is shared by the whole process. It is restored first, so that the base
    // class's clean-up and later tests use the real functions.
    void TearDown() override {
        sys_calls_reset();
        RuntimeTest::TearDown();
    }
    // Has an effect only when state.handle_trickle_downs is set; otherwise the tick leaves the
    // channel unread.
    void deliver_trickle_down(const char* notice) {
        block_.trickle_down.send_msg(notice);
        ticks(1);
    }
};

TEST_F(TrickleTest, TwoTrickleUpsInOneSecondGiveOneNoticeAndTheLastFile) {
    EXPECT_EQ(0, talox_send_trickle_up("progress", "<a>1</a>"));
    // The second call overwrites the file, and the flag is already set, so the client gets one
    // notice and finds only the newer text.
    EXPECT_EQ(0, talox_send_trickle_up("progress", "<a>2</a>"));
    EXPECT_EQ("<variety>progress</variety>\n<a>2</a>", read_file("trickle_up.xml"));
    ticks(10);
    EXPECT_EQ("<have_new_trickle_up/>\n", take(block_.trickle_up));
    ticks(10);
    EXPECT_FALSE(block_.trickle_up.has_msg());
}

TEST_F(TrickleTest, EmptyTextWritesOnlyTheVarietyLine) {
    EXPECT_EQ(0, talox_send_trickle_up("v", ""));
    EXPECT_EQ("<variety>v</variety>\n", read_file("trickle_up.xml"));
}

TEST_F(TrickleTest, TrickleAndUploadShareOneNoticeRetriedWhileChannelIsFull) {
    write_file("result.dat", "data");
    EXPECT_EQ(0, talox_send_trickle_up("v", "t"));
    EXPECT_EQ(0, talox_upload_file("result.dat"));
    EXPECT_TRUE(file_exists("talox_ufr_result.dat"));
    // The request is an empty marker file; its name alone says which file to upload.
    EXPECT_EQ("", read_file("talox_ufr_result.dat"));
    // The upload's status comes back through the trickle-down channel, so the timer has to read
    // that channel from now on.
    EXPECT_TRUE(state.handle_trickle_downs.load());
    // While this message is unread the notice can't be sent. Both flags must survive the failed
    // attempt, and one later message then carries both lines.
    block_.trickle_up.send_msg("<unread/>");
    ticks(10);
    EXPECT_EQ("<unread/>", take(block_.trickle_up));
    ticks(10);
    EXPECT_EQ("<have_new_trickle_up/>\n<have_new_upload_file/>\n", take(block_.trickle_up));
    EXPECT_FALSE(state.have_new_trickle_up.load());
    EXPECT_FALSE(state.have_new_upload_file.load());
}

TEST_F(TrickleTest, StandaloneWritesTheFileButSendsNoNotice) {
    state.standalone = true;
    EXPECT_EQ(0, talox_send_trickle_up("v", "t"));
    ticks(20);
    EXPECT_FALSE(block_.trickle_up.has_msg());
    // The flag stays up because no notice was sent that could clear it.
    EXPECT_TRUE(state.have_new_trickle_up.load());
    EXPECT_TRUE(file_exists("trickle_up.xml"));
}

static int fwrite_calls;
static size_t failing_fwrite(const void*, size_t, size_t, FILE*) {
    fwrite_calls++;
    errno = ENOSPC;
    return 0;
}
static FILE* failing_fopen(const char*, const char*) {
    errno = EACCES;
    return nullptr;
}

TEST_F(TrickleTest, WriteFailuresAreReturned) {
    fwrite_calls = 0;
    sys_calls.fwrite = failing_fwrite;
    EXPECT_EQ(ERR_WRITE, talox_send_trickle_up("v", "t"));
    // A failed write isn't repeated, and the flag stays down, so the client isn't told of a file
    // that was not written properly.
    EXPECT_EQ(1, fwrite_calls);
    EXPECT_FALSE(state.have_new_trickle_up.load());
    // Brings the real fwrite back, so that the errors below come from opening the file alone.
    sys_calls_reset();
    FAKE_CLOCK clock;  // talox_fopen pauses before giving up
    sys_calls.fopen = failing_fopen;
    EXPECT_EQ(ERR_FOPEN, talox_send_trickle_up("v", "t"));
    EXPECT_EQ(ERR_FOPEN, talox_upload_file("x"));
    EXPECT_FALSE(state.have_new_upload_file.load());
}

// The prefix talox_ufr_ has 10 characters, and 10 + 245 = 255 is the usual limit for a file name
// on Linux. One character more is refused.
TEST_F(TrickleTest, OverlongUploadNameIsRefused) {
    EXPECT_EQ(0, talox_upload_file(std::string(245, 'n')));
    EXPECT_EQ(ERR_INVALID_PARAM, talox_upload_file(std::string(246, 'n')));
}

TEST_F(TrickleTest, TrickleDownScanWaitsForTheClientsNoticeAfterFindingNothing) {
    char name[64];
    EXPECT_FALSE(talox_receive_trickle_down(name, sizeof name));
    // Finding nothing switches off further scans and makes the timer listen for the client's
    // notice. That is why the file written next stays unseen until the notice arrives.
    EXPECT_TRUE(state.handle_trickle_downs.load());
    write_file("msg_trickle_down_1", "x");
    EXPECT_FALSE(talox_receive_trickle_down(name, sizeof name));
    deliver_trickle_down("<have_trickle_down/>");
    ASSERT_TRUE(talox_receive_trickle_down(name, sizeof name));
    EXPECT_STREQ("msg_trickle_down_1", name);
    char small[5];
    // A successful find keeps scanning enabled, so the same file turns up again without a new
    // notice. The name is cut to fit: 5 bytes hold 4 characters and the terminating zero.
    ASSERT_TRUE(talox_receive_trickle_down(small, sizeof small));
    EXPECT_STREQ("msg_", small);
}

TEST_F(TrickleTest, UploadStatusFilesAreReadOnTheClientsNotice) {
    state.handle_trickle_downs = true;
    EXPECT_EQ(ERR_NOT_FOUND, talox_upload_status("a"));
    write_file("talox_ufs_a", "<status>0</status>\n");
    // The status may be negative and in hexadecimal: -0x10 is read as -16.
    write_file("talox_ufs_b", "<status>-0x10</status>\n");
    write_file("talox_ufs_c", "no status here\n");
    write_file("talox_ufs_d", "<status>oops</status>\n");
    write_file("talox_ufs_e", "");
    testing::internal::CaptureStderr();
    deliver_trickle_down("<upload_file_status/>");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, talox_upload_status("a"));
    EXPECT_EQ(-16, talox_upload_status("b"));
    EXPECT_EQ(ERR_NOT_FOUND, talox_upload_status("c"));
    EXPECT_EQ(ERR_NOT_FOUND, talox_upload_status("d"));
    EXPECT_NE(std::string::npos,
              err.find("handle_upload_file_status: can't parse no status here\n"));
    EXPECT_NE(std::string::npos, err.find("handle_upload_file_status: can't parse talox_ufs_e\n"));
    // Only a and b gave a number; files that can't be parsed leave no entry.
    EXPECT_EQ(2u, records.upload_file_status.size());

    // Each notice reads them all again; the first entry's status wins.
    write_file("talox_ufs_a", "<status>5</status>\n");
    testing::internal::CaptureStderr();
    deliver_trickle_down("<upload_file_status/>");
    testing::internal::GetCapturedStderr();
    // The reread appends a and b again, 2 + 2 = 4, and the lookup stops at the first match. So a
    // still gives 0, not the new 5.
    EXPECT_EQ(4u, records.upload_file_status.size());
    EXPECT_EQ(0, talox_upload_status("a"));
}

// Names in the slot that are no regular files are passed over; a pipe
// without a writer must not hold the timer thread.
TEST_F(TrickleTest, UploadStatusScanSkipsWhatIsNoRegularFile) {
    state.handle_trickle_downs = true;
    ASSERT_EQ(0, mkfifo("talox_ufs_pipe", 0600));
    ASSERT_EQ(0, symlink("talox_ufs_pipe", "talox_ufs_link"));
    ASSERT_EQ(0, mkdir("talox_ufs_dir", 0700));
    write_file("talox_ufs_ok", "<status>3</status>\n");
    testing::internal::CaptureStderr();
    // Opening a pipe for reading blocks until a writer appears, so the scan runs on a second
    // thread and the test can measure whether it finishes in time.
    auto scan =
        std::async(std::launch::async, [this] { deliver_trickle_down("<upload_file_status/>"); });
    bool done = scan.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    // Skipped when the scan has finished. Otherwise it frees a stuck scan, because the future from
    // std::async waits for its thread when destroyed and the test would hang instead of failing.
    while (scan.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        int fd = open("talox_ufs_pipe", O_WRONLY | O_NONBLOCK);  // lets a blocked open return
        if (fd >= 0) close(fd);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(done);
    EXPECT_EQ(3, talox_upload_status("ok"));
    EXPECT_EQ(1u, records.upload_file_status.size());
    for (const char* name : {"talox_ufs_pipe", "talox_ufs_link", "talox_ufs_dir"}) {
        EXPECT_NE(std::string::npos,
                  err.find(std::string("handle_file_upload_status: can't open ") + name + "\n"))
            << err;
    }
    unlink("talox_ufs_link");
    unlink("talox_ufs_pipe");
    rmdir("talox_ufs_dir");
}

// Until the application uses a call that needs these notices, the message stays in the channel and
// isn't lost.
TEST_F(TrickleTest, TrickleDownChannelIsIgnoredUntilAsked) {
    block_.trickle_down.send_msg("<upload_file_status/>");
    ticks(1);
    EXPECT_TRUE(block_.trickle_down.has_msg());
}
