/*
 * Checks process, file-reading, locking and small numeric helpers against real files, real child
 * processes and a replaceable clock. Cases that touch the disk work inside their own TEMP_DIR, and
 * those that would pause mostly install a FAKE_CLOCK, so that waiting advances a simulated time
 * that the case can measure. Child processes are started, probed, killed and then reaped through
 * get_exit_status or waitpid, in that order, because a status can be collected only once. The
 * clock and the system call table are shared by the whole process, so a replacement must be undone
 * before other cases run.
 */
#include "lib/proc_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/syscalls.h"
#include "lib/util.h"
#include "tests/support/temp_dir.h"

namespace {

// Natural logarithm of 2, which turns a half-life into a decay rate: rate = ln 2 / half-life.
const double kLn2 = 0.6931471805599453;

TEST(Dday, StartOfUtcDay) {
    // Day 20000 since the epoch plus an hour and half a second; dday() must drop the 3600.5 and
    // keep the whole days.
    FAKE_CLOCK clock(86400.0 * 20000 + 3600.5);
    EXPECT_DOUBLE_EQ(86400.0 * 20000, dday());
}

TEST(CpuTime, GrowsWithWork) {
    // Starting at -1 exposes an output that is never written, since the later check wants at least
    // 0.
    double before = -1, after = -1;
    ASSERT_EQ(0, talox_calling_thread_cpu_time(before));
    // Without volatile the loop has no visible effect and could be optimized away, leaving no CPU
    // time to measure.
    volatile double x = 0;
    for (int i = 0; i < 20000000; i++) x = x + std::sqrt(static_cast<double>(i));
    ASSERT_EQ(0, talox_calling_thread_cpu_time(after));
    EXPECT_GE(before, 0);
    EXPECT_GT(after, before);
    // /proc agrees at clock-tick resolution.
    EXPECT_NEAR(after, linux_cpu_time(getpid()), 0.5);
    // This number is above the largest pid Linux hands out, so no process can have it; the answer
    // is then 0 rather than an error.
    EXPECT_EQ(0, linux_cpu_time(999999999));
}

TEST(UpdateAverage, FirstUpdateDecayAndSameInstant) {
    // An avg_time of 0 marks an average that was never updated. With no work the first update
    // leaves avg at 7 and only records the time.
    double avg = 7, avg_time = 0;
    update_average(1000, 500, 0, 3600, avg, avg_time);
    EXPECT_EQ(7, avg);
    EXPECT_EQ(1000, avg_time);

    avg = 0;
    avg_time = 0;
    update_average(86400, 0, 10, 3600, avg, avg_time);
    EXPECT_DOUBLE_EQ(10, avg);  // 10 units in one day
    EXPECT_EQ(86400, avg_time);

    update_average(86400, 0, 5, 3600, avg, avg_time);
    // No time has passed since the last update, so work divided by elapsed time would divide by
    // zero. The expected value is the limit for a vanishing interval, work * ln 2 / half-life,
    // scaled to a day: 5 * 0.693 * 24 adds about 83.2 to the 10.
    EXPECT_DOUBLE_EQ(10 + 5 * kLn2 * 86400 / 3600, avg);
    EXPECT_TRUE(std::isfinite(avg));

    double before = avg;
    update_average(86400 + 3600, 0, 0, 3600, avg, avg_time);
    EXPECT_DOUBLE_EQ(before / 2, avg);  // one half-life, no work

    // A clock that went backwards counts as no time elapsed.
    update_average(0, 0, 1, 3600, avg, avg_time);
    EXPECT_TRUE(std::isfinite(avg));
    EXPECT_EQ(0, avg_time);
}

TEST(ReadFile, MaxLengthAndTail) {
    TEMP_DIR dir;
    std::string f = dir.write("f", "0123456789");
    // A max_len of 0 means no limit was given, so the whole file comes back whatever tail says. A
    // limit above the size, 20 against 10, does the same.
    struct {
        unsigned long max_len;
        bool tail;
        const char* text;
    } cases[] = {{4, true, "6789"},
                 {4, false, "0123"},
                 {0, false, "0123456789"},
                 {0, true, "0123456789"},
                 {20, true, "0123456789"}};
    for (const auto& c : cases) {
        char* buf = nullptr;
        ASSERT_EQ(0, read_file_malloc(f.c_str(), buf, c.max_len, c.tail));
        EXPECT_STREQ(c.text, buf);
        // The buffer comes from malloc and belongs to the caller.
        free(buf);
        std::string s;
        EXPECT_EQ(0, read_file_string(f.c_str(), s, c.max_len, c.tail));
        EXPECT_EQ(c.text, s);
    }
}

TEST(ReadFile, MissingFileAndEmbeddedZero) {
    TEMP_DIR dir;
    char* buf = nullptr;
    EXPECT_EQ(ERR_NOT_FOUND, read_file_malloc((dir / "none").c_str(), buf));
    EXPECT_EQ(nullptr, buf);
    // Old contents show that a failed read empties the string instead of leaving stale text.
    std::string s = "old";
    EXPECT_EQ(ERR_NOT_FOUND, read_file_string((dir / "none").c_str(), s));
    EXPECT_EQ("", s);
    // The explicit length of 5 is needed, as a plain literal would end at the zero byte. The
    // string read back ends there too, giving "ab".
    std::string f = dir.write("z", std::string("ab\0cd", 5));
    EXPECT_EQ(0, read_file_string(f.c_str(), s));
    EXPECT_EQ("ab", s);
    std::string empty = dir.write("e", "");
    EXPECT_EQ(0, read_file_string(empty.c_str(), s));
    EXPECT_EQ("", s);
}

// A guest can make a file claim gigabytes with one write: holding nothing on
// disk, it must be refused whole at once, and cut to the limit when one is
// given, without a buffer of its size.
TEST(ReadFile, HugeSparseFileRefusedWholeOrCut) {
    TEMP_DIR dir;
    const std::string f = dir / "huge";
    // The shift is done in off_t because 3 << 30 does not fit a 32-bit int.
    const off_t size = off_t{3} << 30;
    const int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extending by ftruncate leaves a hole, so the 3 GiB size costs almost no disk; only the last
    // four bytes are then written.
    ASSERT_EQ(0, ftruncate(fd, size));
    ASSERT_EQ(4, pwrite(fd, "END!", 4, size - 4));
    close(fd);

    char* buf = nullptr;
    EXPECT_EQ(ERR_FILE_TOO_BIG, read_file_malloc(f.c_str(), buf));
    EXPECT_EQ(nullptr, buf);
    std::string s = "old";
    EXPECT_EQ(ERR_FILE_TOO_BIG, read_file_string(f.c_str(), s));
    EXPECT_EQ("", s);

    ASSERT_EQ(0, read_file_malloc(f.c_str(), buf, 4, true));
    EXPECT_STREQ("END!", buf);
    free(buf);
    EXPECT_EQ(0, read_file_string(f.c_str(), s, 4, true));
    EXPECT_EQ("END!", s);
    EXPECT_EQ(0, read_file_string(f.c_str(), s, 4, false));
    EXPECT_EQ("", s);  // the hole reads as zero bytes
}

// The read's extent on this build and on 32-bit ones, where a count of 2^32
// wraps to 0 and a 2^32 - 1 byte read plus its terminator would too.
TEST(ReadExtent, FitsTheBuildsCountsOrIsRefused) {
    // The first limit bounds the length, leaving room for a terminator in a 32-bit count; the
    // second bounds the position in the file.
    const READ_LIMITS with_large_files = {UINT32_MAX - 1, INT64_MAX};
    const READ_LIMITS without = {UINT32_MAX - 1, INT32_MAX};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // For a tail read the offset is size minus length: 10 bytes limited to 4 start at 6, and 2^33
    // limited to 4 starts at 8589934588. With 32-bit offsets, 3e9 is out of reach even for 4
    // bytes. Sizes are doubles, so negative, NaN and enormous values must be refused too.
    struct {
        double size;
        unsigned long max_len;
        bool tail;
        READ_LIMITS limits;
        int rv;
        uint64_t offset;
        size_t length;
    } cases[] = {
        {10, 4, true, kReadLimits, 0, 6, 4},
        {10, 4, false, kReadLimits, 0, 0, 4},
        {10, 0, true, kReadLimits, 0, 0, 10},
        {kReadFileWholeMax, 0, false, kReadLimits, 0, 0, kReadFileWholeMax},
        {kReadFileWholeMax + 1.0, 0, false, kReadLimits, ERR_FILE_TOO_BIG, 0, 0},
        {kReadFileWholeMax + 1.0, 8, true, kReadLimits, 0, kReadFileWholeMax - 7, 8},
        {4294967295.0, 4294967295ul, false, with_large_files, ERR_FILE_TOO_BIG, 0, 0},
        {4294967295.0, 4294967294ul, true, with_large_files, 0, 1, 4294967294u},
        {8589934592.0, 4, true, with_large_files, 0, 8589934588u, 4},
        {3e9, 4, true, without, ERR_FILE_TOO_BIG, 0, 0},
        {-1, 0, false, kReadLimits, ERR_FILE_TOO_BIG, 0, 0},
        {nan, 4, false, kReadLimits, ERR_FILE_TOO_BIG, 0, 0},
        {1e300, 4, true, kReadLimits, ERR_FILE_TOO_BIG, 0, 0},
    };
    for (const auto& c : cases) {
        uint64_t offset = 0;
        size_t length = 0;
        EXPECT_EQ(c.rv, read_extent(c.size, c.max_len, c.tail, c.limits, offset, length))
            << c.size << " " << c.max_len;
        EXPECT_EQ(c.offset, offset) << c.size;
        EXPECT_EQ(c.length, length) << c.size;
    }
}

// Fails as fopen does, with null and errno set. Removing permission bits would not do, since root
// can open such a file anyway.
FILE* refusing_fopen(const char*, const char*) {
    errno = EACCES;
    return nullptr;
}

TEST(ReadFile, UnopenableFile) {
    FAKE_CLOCK clock;  // a failed open pauses before giving up
    TEMP_DIR dir;
    std::string f = dir.write("f", "text");
    sys_calls.fopen = refusing_fopen;
    char* buf = nullptr;
    std::string s = "old";
    int rv = read_file_malloc(f.c_str(), buf);
    int rv_string = read_file_string(f.c_str(), s);
    // The results are saved first so that the real calls are back before anything is checked.
    sys_calls_reset();
    EXPECT_EQ(ERR_FOPEN, rv);
    EXPECT_EQ(nullptr, buf);
    EXPECT_EQ(ERR_FOPEN, rv_string);
    EXPECT_EQ("", s);
}

TEST(RunProgram, RunsInDirectoryAndReportsStatus) {
    TEMP_DIR dir;
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>("pwd > where; exit 3"), nullptr};
    int pid = -1;
    ASSERT_EQ(0, run_program(dir.path().c_str(), "/bin/sh", 3, argv, 0, pid));
    EXPECT_GT(pid, 0);
    int status = get_exit_status(pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));
    // Read only after the child is reaped, when the shell has finished writing the file.
    EXPECT_EQ(dir.path() + "\n", read_all(dir / "where"));
    EXPECT_EQ(-1, get_exit_status(pid));  // already reaped
}

// Starting succeeds and yields a pid even when the program or directory is missing. The failure
// shows up only later, as the child's errno in its exit status.
TEST(RunProgram, ChildFailuresBecomeExitStatus) {
    TEMP_DIR dir;
    char* argv[] = {const_cast<char*>("x"), nullptr};
    int pid = -1;
    ASSERT_EQ(0, run_program(nullptr, (dir / "no_such_program").c_str(), 1, argv, 0, pid));
    int status = get_exit_status(pid);
    EXPECT_EQ(ENOENT, WEXITSTATUS(status));
    ASSERT_EQ(0, run_program((dir / "no_dir").c_str(), "/bin/true", 1, argv, 0, pid));
    status = get_exit_status(pid);
    EXPECT_EQ(ENOENT, WEXITSTATUS(status));
}

TEST(RunProgram, CheckDelaySeesAnEarlyExit) {
    // Real time: the child must really end within the 3 s pause.
    char* argv[] = {const_cast<char*>("true"), nullptr};
    // An arbitrary value that must survive, because a failed start leaves pid untouched.
    int pid = 4711;
    EXPECT_EQ(-1, run_program(nullptr, "/bin/true", 1, argv, 1, pid));
    EXPECT_EQ(4711, pid);
}

TEST(RunProgram, CheckDelayKeepsARunningChild) {
    FAKE_CLOCK clock;
    double start = clock.now();
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    int pid = -1;
    ASSERT_EQ(0, run_program(nullptr, "/bin/sleep", 2, argv, 0.5, pid));
    // A delay argument of 0.5 still costs about 3 seconds on the fake clock, so it does not set
    // the length of the pause. The child sleeps in real time and is still running.
    EXPECT_GE(clock.now() - start, 2.9);
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(0, kill_program(pid));
    int status = get_exit_status(pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
}

TEST(Processes, ProbeAndKillRefuseGroupIds) {
    EXPECT_TRUE(process_exists(getpid()));
    EXPECT_TRUE(process_exists(1));  // exists even if not ours to signal
    // To kill(), 0 means the caller's own group, -1 all processes it may signal, and a negative
    // pid that group. Passing one through would take down the test run itself.
    for (int pid : {0, -1, -getpid()}) {
        EXPECT_FALSE(process_exists(pid)) << pid;
        EXPECT_EQ(ERR_KILL, kill_program(pid)) << pid;
        EXPECT_EQ(-1, get_exit_status(pid)) << pid;
    }
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status;
    // Reaping matters here: an exited child that was not waited for is a zombie, and its pid still
    // counts as existing.
    waitpid(child, &status, 0);
    EXPECT_FALSE(process_exists(child));
    EXPECT_EQ(ERR_KILL, kill_program(child));
}

TEST(WaitClientMutex, AcquiresAndRefusesARunningOne) {
    FAKE_CLOCK clock;
    TEMP_DIR dir;
    double t0 = clock.now();
    EXPECT_EQ(ERR_OPEN, wait_client_mutex((dir / "none").c_str(), 0));
    EXPECT_EQ(std::vector<double>{1.0}, clock.sleeps());  // one try, one pause
    EXPECT_DOUBLE_EQ(1.0, clock.now() - t0);
    // A forked child has the process-wide lock object but not the lock:
    // it finds the parent's lock held and reports the client as running.
    ASSERT_EQ(0, wait_client_mutex(dir.path().c_str(), 0));
    EXPECT_TRUE(talox_file_exists((dir / "lockfile").c_str()));
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    pid_t child = fork();
    if (child == 0) {
        close(pipefd[0]);
        // A clock of its own lets the child wait out the 2.5 seconds without real delay.
        fake_clock_install(1e9);
        double start = dtime();
        int rv = wait_client_mutex(dir.path().c_str(), 2.5);
        double waited = dtime() - start;
        // Waited time travels as whole tenths of a second, so a 3-second wait is sent as 30. The
        // accepted range of 25 to 40 means no giving up before the timeout and no long overrun.
        int out[2] = {rv, static_cast<int>(waited * 10)};
        if (write(pipefd[1], out, sizeof out) != sizeof out) _exit(2);
        _exit(0);
    }
    // With the parent's write end closed, a child that dies before writing makes the read return
    // end of file instead of blocking forever.
    close(pipefd[1]);
    int out[2] = {0, 0};
    ASSERT_EQ(static_cast<ssize_t>(sizeof out), read(pipefd[0], out, sizeof out));
    close(pipefd[0]);
    int status;
    waitpid(child, &status, 0);
    EXPECT_EQ(ERR_ALREADY_RUNNING, out[0]);
    EXPECT_GE(out[1], 25);
    EXPECT_LE(out[1], 40);
}

TEST(Misc, FinitePushUniqueNormal) {
    EXPECT_TRUE(talox_is_finite(1.5));
    EXPECT_FALSE(talox_is_finite(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(talox_is_finite(std::nan("")));

    std::vector<std::string> v = {"a", "b"};
    push_unique("a", v);
    // Comparison is case-sensitive: "a" is a duplicate and is dropped, while "A" is appended at
    // the end.
    push_unique("A", v);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "A"}), v);

    srand(12345);
    double sum = 0, sq = 0;
    const int n = 20000;
    for (int i = 0; i < n; i++) {
        double x = rand_normal();
        sum += x;
        sq += x * x;
    }
    // With 20000 samples the mean has a standard error near 0.007 and the mean square near 0.01,
    // so 0.05 leaves ample room for chance.
    EXPECT_NEAR(0, sum / n, 0.05);
    EXPECT_NEAR(1, sq / n, 0.05);
}

// EXPECT_EXIT runs the call in a child process, so the abort does not end the test run.
TEST(Misc, CrashAborts) { EXPECT_EXIT(talox_crash(), ::testing::KilledBySignal(SIGABRT), ""); }

}  // namespace
