/*
 * Checks what a run leaves on disk for the next one: the checkpoint record, the two port files and
 * the recorded finish. update() takes the times and writes the record, along with port files not
 * yet written, and parse() reads the record back into an object. Failures are produced by swapping
 * entries of the sys_calls table. The tests then look at the return code, the log and the files
 * that remain, because a failed write must leave neither a damaged record nor a temporary file.
 */
#include "job/vboxcheckpoint.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/syscalls.h"

namespace {

// Makes a fresh directory the current one, since the files under test are named without a path.
// The current directory, the fake clock and the sys_calls table belong to the whole process, so
// TearDown() restores them, and it leaves the directory before deleting it.
class CheckpointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the directory would be made directly under
        // the root.
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vboxckpt_XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(getcwd(old_cwd_, sizeof(old_cwd_)), old_cwd_);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // Failed opens pause before giving up; let them pass on a fake clock.
        fake_clock_install(1.5e9);
    }
    void TearDown() override {
        sys_calls_reset();
        fake_clock_remove();
        ASSERT_EQ(chdir(old_cwd_), 0);
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    static std::string slurp(const char* name) {
        std::ifstream in(name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The stream is a temporary object, so it is closed and the text is in the file by the end of
    // the statement.
    static void put(const char* name, const std::string& text) { std::ofstream(name) << text; }
    static bool file_exists_here(const char* name) { return access(name, F_OK) == 0; }
    // Skips names that begin with a dot, and with them the entries for the directory itself and
    // its parent.
    static int files_in_dir() {
        int n = 0;
        DIR* d = opendir(".");
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
        return n;
    }

    std::string dir_;
    char old_cwd_[1024];
};

// Port files are written once and then left alone. The second update() changes both ports: the
// record follows with 40000, while the web API file keeps 32769 and the remote desktop file keeps
// 0. After such a change only the record has the current ports.
TEST_F(CheckpointTest, UpdateWritesRecordAndPortFilesOnce) {
    VBOX_CHECKPOINT c;
    c.webapi_port = 32769;
    ASSERT_EQ(c.update(3600.5, 1200.25), 0);
    EXPECT_EQ(slurp(kCheckpointFile),
              "<vbox_checkpoint>\n"
              "    <elapsed_time>3600.500000</elapsed_time>\n"
              "    <cpu_time>1200.250000</cpu_time>\n"
              "    <webapi_port>32769</webapi_port>\n"
              "    <remote_desktop_port>0</remote_desktop_port>\n"
              "</vbox_checkpoint>\n");
    EXPECT_EQ(slurp(kWebApiFile), "<webapi>\n  <host_port>32769</host_port>\n</webapi>\n");
    EXPECT_EQ(slurp(kRemoteDesktopFile),
              "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");

    c.webapi_port = 40000;
    c.remote_desktop_port = 5901;
    ASSERT_EQ(c.update(4000, 1300), 0);
    EXPECT_NE(slurp(kCheckpointFile).find("<webapi_port>40000</webapi_port>"), std::string::npos);
    EXPECT_EQ(slurp(kWebApiFile), "<webapi>\n  <host_port>32769</host_port>\n</webapi>\n");
    EXPECT_EQ(slurp(kRemoteDesktopFile),
              "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");
    EXPECT_EQ(files_in_dir(), 3);  // no temporary file left
}

TEST_F(CheckpointTest, RoundTripKeepsAllFourFields) {
    VBOX_CHECKPOINT c;
    c.webapi_port = 1;
    c.remote_desktop_port = 65535;
    // The record stores six decimals, and both times need all six: with fewer, 0.000001 would come
    // back as 0.
    ASSERT_EQ(c.update(123456.789012, 0.000001), 0);
    VBOX_CHECKPOINT r;
    ASSERT_EQ(r.parse(), 0);
    EXPECT_EQ(r.elapsed_time, 123456.789012);
    EXPECT_EQ(r.cpu_time, 0.000001);
    EXPECT_EQ(r.webapi_port, 1);
    EXPECT_EQ(r.remote_desktop_port, 65535);
}

TEST_F(CheckpointTest, ParseAcceptsAnyOrderAndReportsStrays) {
    // Unknown text is logged piece by piece and skipped. The extra element gives three pieces: its
    // opening tag, its content 1 and its closing tag.
    put(kCheckpointFile,
        "<vbox_checkpoint><remote_desktop_port>7</remote_desktop_port>junk<extra>1</extra>"
        "<cpu_time>2.5</cpu_time></vbox_checkpoint>");
    VBOX_CHECKPOINT c;
    c.elapsed_time = 9;
    testing::internal::CaptureStderr();
    ASSERT_EQ(c.parse(), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.remote_desktop_port, 7);
    EXPECT_EQ(c.cpu_time, 2.5);
    EXPECT_EQ(c.elapsed_time, 9);  // missing: kept
    for (const char* item : {"junk", "extra", "1", "/extra"}) {
        EXPECT_NE(log.find(std::string("VBOX_CHECKPOINT::parse(): unexpected text ") + item + "\n"),
                  std::string::npos)
            << item;
    }
}

// A non-finite number is no number: "nan" as the elapsed time would make
// every comparison with the job's duration false.
TEST_F(CheckpointTest, NonFiniteTimesAreNotNumbers) {
    // strtod() accepts these spellings as numbers, so a successful conversion alone is not enough
    // to take a value. parse() still returns 0, because a bad field is logged and left as it was,
    // here at 0.
    for (const char* bad : {"nan", "-nan", "inf", "-inf", "NAN", "infinity"}) {
        put(kCheckpointFile, std::string("<vbox_checkpoint><elapsed_time>") + bad +
                                 "</elapsed_time><cpu_time>" + bad +
                                 "</cpu_time></vbox_checkpoint>");
        VBOX_CHECKPOINT c;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.parse(), 0) << bad;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.elapsed_time, 0) << bad;
        EXPECT_EQ(c.cpu_time, 0) << bad;
        EXPECT_NE(log.find("unexpected text elapsed_time"), std::string::npos) << bad;
    }
}

// The recorded finish round-trips with and without a message, and a
// missing or damaged file is told apart from a finish.
TEST_F(CheckpointTest, RecordedFinishRoundTrips) {
    GW_RECORDED_FINISH read;
    EXPECT_EQ(gw_read_recorded_finish(read), ERR_FOPEN);
    GW_RECORDED_FINISH plain;
    plain.status = -148;
    ASSERT_EQ(gw_record_finish(plain), 0);
    ASSERT_EQ(gw_read_recorded_finish(read), 0);
    EXPECT_EQ(read.status, -148);
    EXPECT_FALSE(read.has_message);
    GW_RECORDED_FINISH noted;
    noted.status = 1;
    noted.has_message = true;
    // The message has a line break inside and another at its end; both must survive, although the
    // file itself is made of lines.
    noted.message = "Done.\nsecond line\n";
    noted.is_notice = true;
    ASSERT_EQ(gw_record_finish(noted), 0);
    ASSERT_EQ(gw_read_recorded_finish(read), 0);
    EXPECT_EQ(read.status, 1);
    EXPECT_TRUE(read.has_message && read.is_notice);
    EXPECT_EQ(read.message, noted.message);
    // No text at all, no number, digits followed by junk, and a value above 2147483647, the
    // largest a 32-bit int can hold. None of them may be read as a status.
    for (const char* bad : {"", "x\n", "12junk\n", "99999999999\n"}) {
        put(kFinishFile, bad);
        EXPECT_EQ(gw_read_recorded_finish(read), ERR_XML_PARSE) << bad;
    }
}

// A failed parse() changes only the fields it has already read. cpu_time stays 4 throughout: first
// there is no file, then the root element is wrong and its 1 isn't taken, and last the text ends
// inside the cpu_time tag.
TEST_F(CheckpointTest, ParseFailures) {
    VBOX_CHECKPOINT c;
    c.cpu_time = 4;
    EXPECT_EQ(c.parse(), ERR_FOPEN);
    EXPECT_EQ(c.cpu_time, 4);

    put(kCheckpointFile, "<checkpoint><cpu_time>1</cpu_time></checkpoint>");
    EXPECT_EQ(c.parse(), ERR_XML_PARSE);
    EXPECT_EQ(c.cpu_time, 4);

    // A record cut short keeps what was read before the cut.
    put(kCheckpointFile,
        "<vbox_checkpoint>\n    <elapsed_time>10.000000</elapsed_time>\n    <cpu_");
    EXPECT_EQ(c.parse(), ERR_XML_PARSE);
    EXPECT_EQ(c.elapsed_time, 10);
    EXPECT_EQ(c.cpu_time, 4);
}

// Fakes for the system-call table: each fails the way a full disk or a
// crash between the steps of a write would.
FILE* fail_fopen(const char*, const char*) {
    errno = ENOSPC;
    return nullptr;
}
// Writes half of the items for real and returns that smaller count, so the caller sees the failure
// with a cut-off file already begun.
size_t short_fwrite(const void* p, size_t size, size_t n, FILE* f) {
    return fwrite(p, size, n / 2, f);
}
int fail_fflush(FILE*) {
    errno = ENOSPC;
    return EOF;
}
int fail_fsync(int) {
    errno = EIO;
    return -1;
}
// Closes the stream for real before reporting the failure, since the caller can't close it a
// second time and the descriptor would leak.
int fail_fclose(FILE* f) {
    fclose(f);
    errno = ENOSPC;
    return EOF;
}
int fail_rename(const char*, const char*) {
    errno = EIO;
    return -1;
}

// Breaks one step of the rewrite per round. The old record survives because new text goes to a
// temporary file that takes the record's name only in the final rename, so a failure up to and
// including that step never touches the old bytes.
TEST_F(CheckpointTest, FailedRewriteLeavesOldRecordIntact) {
    struct Fault {
        const char* name;
        void (*install)();
        int expected;
    };
    const Fault faults[] = {
        {"fopen", [] { sys_calls.fopen = fail_fopen; }, ERR_FOPEN},
        {"fwrite", [] { sys_calls.fwrite = short_fwrite; }, ERR_FWRITE},
        {"fflush", [] { sys_calls.fflush = fail_fflush; }, ERR_FFLUSH},
        {"fsync", [] { sys_calls.fsync = fail_fsync; }, ERR_FSYNC},
        {"fclose", [] { sys_calls.fclose = fail_fclose; }, ERR_FWRITE},
        {"rename", [] { sys_calls.rename = fail_rename; }, ERR_RENAME},
    };
    for (const Fault& fault : faults) {
        VBOX_CHECKPOINT old;
        old.webapi_port = 32769;
        old.remote_desktop_port = 5900;
        // Written with the real calls. The first round also creates the two port files, which is
        // why three files are expected after each fault.
        ASSERT_EQ(old.update(7200.25, 3600.125), 0);
        const std::string before = slurp(kCheckpointFile);

        VBOX_CHECKPOINT next = old;
        next.webapi_port = 1;
        // In place for just one update(); the checks below and the good update of the next round
        // need the real calls back.
        fault.install();
        testing::internal::CaptureStderr();
        EXPECT_EQ(next.update(9000, 4000), fault.expected) << fault.name;
        const std::string log = testing::internal::GetCapturedStderr();
        sys_calls_reset();
        EXPECT_NE(log.find("VBOX_CHECKPOINT::write(): can't write vbox_checkpoint.xml"),
                  std::string::npos)
            << fault.name;

        EXPECT_EQ(slurp(kCheckpointFile), before) << fault.name;
        VBOX_CHECKPOINT r;
        ASSERT_EQ(r.parse(), 0) << fault.name;
        EXPECT_EQ(r.elapsed_time, 7200.25) << fault.name;
        EXPECT_EQ(r.cpu_time, 3600.125) << fault.name;
        EXPECT_EQ(r.webapi_port, 32769) << fault.name;
        EXPECT_EQ(r.remote_desktop_port, 5900) << fault.name;
        EXPECT_EQ(files_in_dir(), 3) << fault.name;  // no temporary file left
    }
}

// A failed attempt must not count as the one write of a port file. The port changes between the
// two calls, so 40000 in the file shows that the second call wrote it, with the value current at
// that time.
TEST_F(CheckpointTest, PortFileFailureIsRetriedOnNextWrite) {
    VBOX_CHECKPOINT c;
    c.webapi_port = 32769;
    sys_calls.rename = fail_rename;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.write(), ERR_RENAME);
    testing::internal::GetCapturedStderr();
    sys_calls_reset();
    EXPECT_EQ(files_in_dir(), 0);  // neither record nor half a port file

    c.webapi_port = 40000;
    ASSERT_EQ(c.write(), 0);
    EXPECT_EQ(slurp(kWebApiFile), "<webapi>\n  <host_port>40000</host_port>\n</webapi>\n");
}

// Fails only the rename that would publish `failing_target`.
const char* failing_target = nullptr;
// The table takes a plain function, which can't carry a captured value, so the target comes from a
// global. Set that before installing this function, as strcmp() must not be given null.
int fail_rename_of_target(const char* from, const char* to) {
    if (strcmp(to, failing_target) == 0) return fail_rename(from, to);
    return rename(from, to);
}

// A port file that can't be written is reported, whichever it is; the
// record and the other port file are written all the same.
TEST_F(CheckpointTest, EachPortFileFailureIsReturned) {
    const struct {
        const char* failing;
        const char* other;
    } cases[] = {
        {kWebApiFile, kRemoteDesktopFile},
        {kRemoteDesktopFile, kWebApiFile},
    };
    for (const auto& c : cases) {
        // Each round starts without the three files, so those found afterwards were written in
        // that round.
        for (const char* f : {kCheckpointFile, kWebApiFile, kRemoteDesktopFile}) unlink(f);
        VBOX_CHECKPOINT ck;
        ck.webapi_port = 32769;
        ck.remote_desktop_port = 5901;
        failing_target = c.failing;
        sys_calls.rename = fail_rename_of_target;
        testing::internal::CaptureStderr();
        // The error of a port file is returned although the record was saved, so a non-zero result
        // from update() doesn't mean that the checkpoint is lost.
        EXPECT_EQ(ck.update(10, 5), ERR_RENAME) << c.failing;
        const std::string log = testing::internal::GetCapturedStderr();
        sys_calls_reset();
        EXPECT_NE(log.find(std::string("VBOX_CHECKPOINT::write(): can't write ") + c.failing),
                  std::string::npos)
            << log;
        EXPECT_FALSE(file_exists_here(c.failing)) << c.failing;
        EXPECT_TRUE(file_exists_here(c.other)) << c.failing;
        EXPECT_TRUE(file_exists_here(kCheckpointFile)) << c.failing;
        EXPECT_EQ(files_in_dir(), 2) << c.failing;  // no temporary file left
    }
}

}  // namespace
