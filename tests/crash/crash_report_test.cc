#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "crash/backtrace.h"
#include "tests/support/files.h"
#include "tests/support/procs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

struct CHILD_RESULT {
    int status = -1;  // raw wait status
    std::string log;  // stderr.txt
    std::string out;  // standard output
};

// Runs the helper with `mode` in a fresh directory and collects its results.
CHILD_RESULT run_child(const char* mode) {
    CHILD_RESULT r;
    std::string tmpl_text = temp_template("gw_crash");
    char* tmpl = &tmpl_text[0];
    if (!mkdtemp(tmpl)) return r;
    std::string dir = tmpl;
    int out[2];
    if (pipe(out)) return r;
    pid_t pid = fork();
    if (pid == 0) {
        // The report calls into stdio and the allocator from the handler by
        // design; the thread sanitizer would end the child over it.
        std::string tsan = getenv("TSAN_OPTIONS") ? getenv("TSAN_OPTIONS") : "";
        setenv("TSAN_OPTIONS", (tsan + ":report_signal_unsafe=0").c_str(), 1);
        // A child that hangs is ended (by SIGALRM's default action) rather
        // than hanging the test.
        alarm(30);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        if (chdir(dir.c_str())) _exit(120);
        execl(CRASH_CHILD, CRASH_CHILD, mode, static_cast<char*>(nullptr));
        _exit(121);
    }
    close(out[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(pid, &r.status, 0);
    std::string log_path = dir + "/stderr.txt";
    std::ifstream in(log_path);
    r.log.assign(std::istreambuf_iterator<char>(in), {});
    unlink(log_path.c_str());
    rmdir(dir.c_str());
    return r;
}

int exit_code(const CHILD_RESULT& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

TEST(CrashReport, SegfaultWritesFullReportAndExits193) {
    CHILD_RESULT r = run_child("segv");
    EXPECT_EQ(exit_code(r), 193);
    const std::string& log = r.log;
    EXPECT_EQ(log.rfind("SIGSEGV: segmentation violation\n", 0), 0u) << log;
    EXPECT_TRUE(contains(log, "\nCrashed executable name: crash_child\n"));
    EXPECT_TRUE(contains(log, "built using TALOX library version 7.5.0\n"));
    EXPECT_TRUE(contains(log, "Machine type x86_64 (64-bit executable)\n"));
    EXPECT_FALSE(contains(log, "System version:"));  // no system version file here
    // Without that file its line feed goes too: the date follows at once, in
    // the classic 24-character form, then an empty line.
    EXPECT_TRUE(std::regex_search(
        log, std::regex("\\(64-bit executable\\)\n[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] "
                        "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n\n[^\n]")))
        << log;
    EXPECT_FALSE(contains(log, "OS 10.5"));
    EXPECT_TRUE(contains(log, "crash_child(crashtest::write_through_null(int*)+0x")) << log;
    EXPECT_TRUE(contains(log, "Thread 0 crashed with X86 Thread State (64-bit):\n"));
    EXPECT_TRUE(contains(log, "Binary Images Description:\n"));
    EXPECT_TRUE(contains(log, "libc.so"));
    EXPECT_FALSE(contains(log, "not reached"));
    ASSERT_GE(log.size(), 12u);
    EXPECT_EQ(log.substr(log.size() - 12), "\nExiting...\n");

    // The faulting instruction lies in the executable's own image.
    std::smatch rip, image;
    ASSERT_TRUE(std::regex_search(log, rip, std::regex("rip: 0x([0-9a-f]{16})")));
    ASSERT_TRUE(std::regex_search(
        log, image, std::regex("\n(0x[0-9a-f]+) - (0x[0-9a-f]+) [^\n]*/crash_child\n")));
    unsigned long long pc = std::stoull(rip[1], nullptr, 16);
    EXPECT_GE(pc, std::stoull(image[1], nullptr, 16));
    EXPECT_LE(pc, std::stoull(image[2], nullptr, 16));
}

static_assert(SIGINT == 2 && SIGILL == 4 && SIGBUS == 7 && SIGSYS == 31, "Linux x86-64 numbers");

TEST(CrashReport, SignalLinesAndOutcomes) {
    struct Case {
        const char* mode;
        int exit;
        const char* first_line;  // null: nothing
        bool report;
    } cases[] = {
        {"segv_code", 77, "SIGSEGV: segmentation violation\n", true},
        {"abort", 193, "SIGABRT: abort called\n", true},
        {"unknown", 193, "unknown signal 10\n", true},
        {"pipe", 0, "SIGPIPE: write on a pipe with no reader\n", false},
        {"hup", 0, "SIGHUP: terminal line hangup\n", false},
        {"ignored_pipe", 0, nullptr, false},  // an ignored signal stays ignored
        {"raise:2", 193, "SIGINT: interrupt program\n", true},
        {"raise:4", 193, "SIGILL: illegal instruction\n", true},
        {"raise:7", 193, "SIGBUS: bus error\n", true},
        {"raise:31", 193, "SIGSYS: system call given invalid argument\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        CHILD_RESULT r = run_child(c.mode);
        EXPECT_EQ(exit_code(r), c.exit);
        if (c.first_line) {
            EXPECT_EQ(r.log.rfind(c.first_line, 0), 0u) << r.log;
        }
        EXPECT_EQ(contains(r.log, "Binary Images Description:"), c.report);
        EXPECT_EQ(contains(r.log, "\nExiting...\n"), c.report);
        EXPECT_EQ(contains(r.log, "still running\n"), !c.report);
    }
}

// A fault from running out of stack still gets its report: the handler has a
// stack of its own.
TEST(CrashReport, StackOverflowIsReported) {
    CHILD_RESULT r = run_child("stack_overflow");
    EXPECT_EQ(exit_code(r), 193);
    EXPECT_EQ(r.log.rfind("SIGSEGV: segmentation violation\n", 0), 0u) << r.log;
    EXPECT_TRUE(contains(r.log, "crashtest::recurse_forever(int)")) << r.log.substr(0, 2000);
    EXPECT_TRUE(contains(r.log, "Binary Images Description:\n"));
    EXPECT_TRUE(contains(r.log, "\nExiting...\n"));
}

// A report that can't make progress (here: another thread keeps the stream's
// lock) is cut off after a bounded time and the process still ends with 193.
TEST(CrashReport, StuckReportStillEndsTheProcess) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer holds back a signal for a thread until it next
    // enters an intercepted call, which a thread stuck on a stream lock never
    // does.
    GTEST_SKIP() << "signal delivery is deferred under the thread sanitizer";
#endif
    CHILD_RESULT r = run_child("segv_stderr_held");
    EXPECT_EQ(exit_code(r), 193);
    EXPECT_EQ(r.log.rfind("SIGSEGV: segmentation violation\n", 0), 0u) << r.log;
    EXPECT_TRUE(contains(r.log, "\nExiting...\n")) << r.log;
}

TEST(CrashReport, AbortPathReportFitsTimerThreadStack) {
    CHILD_RESULT r = run_child("report");
    EXPECT_EQ(exit_code(r), 0);
    EXPECT_TRUE(contains(r.log, "crash_child(crashtest::report_on_small_stack(void*)+0x")) << r.log;
    EXPECT_TRUE(contains(r.log, "Thread 0 crashed with X86 Thread State (64-bit):\n"));
    EXPECT_TRUE(contains(r.log, "Binary Images Description:\n"));
    EXPECT_FALSE(contains(r.log, "Exiting..."));
    std::smatch used;
    ASSERT_TRUE(std::regex_search(r.out, used, std::regex("stack used: ([0-9]+) of ([0-9]+)")));
    // The thread sanitizer enlarges thread stacks; the figure counts only
    // where the thread really got 32768 bytes.
    if (used[2] == "32768") {
        EXPECT_LT(std::stoul(used[1]), 32768u - 4096u) << r.out;  // a page of headroom
    }
}

TEST(CrashReport, FrameLinesAreDemangled) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"./prog(_ZN3foo3barEi+0x1f) [0x55d0]", "./prog(foo::bar(int)+0x1f) [0x55d0]"},
        {"./prog(main+0x10) [0x55d0]", "./prog(main+0x10) [0x55d0]"},
        {"./prog(+0x128b5) [0x55d0]", "./prog(+0x128b5) [0x55d0]"},
        {"./prog(_Znot_a_name+0x1) [0x1]", "./prog(_Znot_a_name+0x1) [0x1]"},
        {"no address here (_ZN3foo3barEi)", "no address here (_ZN3foo3barEi)"},
        {"", ""},
    };
    char out[1024];
    for (const Case& c : cases) {
        crash_demangle_frame_line(c.in, out, sizeof(out));
        EXPECT_STREQ(out, c.out);
    }
    // What follows the name is cut to 31 characters.
    std::string tail = "+0x" + std::string(40, '1');
    crash_demangle_frame_line(("p(_ZN3foo3barEi" + tail).c_str(), out, sizeof(out));
    EXPECT_EQ(std::string(out), "p(foo::bar(int)" + tail.substr(0, 31));
    crash_demangle_frame_line("./prog(_ZN3foo3barEi+0x1f) [0x55d0]", out, 8);
    EXPECT_STREQ(out, "./prog(");
}

TEST(CrashReport, ExecutableNameAndPath) {
    char name[64], path[1024];
    GetNameOfAndPathToThisProcess(name, sizeof(name), path, sizeof(path));
    EXPECT_STREQ(name, "crash_tests");
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(std::string(path).substr(strlen(path) - strlen(name)), name);
    char small[6];
    GetNameOfAndPathToThisProcess(small, sizeof(small), path, sizeof(path));
    EXPECT_STREQ(small, "crash");
}

std::string printed(void (*print)(QCR_HANDLE, FILE*), QCR_HANDLE h) {
    return printed_text([&](FILE* f) { print(h, f); });
}

TEST(CrashReport, RegisterBlockFromSignalContext) {
    ucontext_t uc = {};
    for (int i = 0; i < NGREG; ++i) uc.uc_mcontext.gregs[i] = 0x100 + i;
    uc.uc_mcontext.gregs[REG_RAX] = 0x1122334455667788;
    uc.uc_mcontext.gregs[REG_CSGSFS] = 0x0000002b00000033;  // fs, gs, cs
    QCR_HANDLE h = nullptr;
    ASSERT_EQ(QCRCreateFromSelf(h, &uc), 0);
    std::string block = printed(QCRPrintThreadState, h);
    // Each row is one blank, then its entries back to back: the name's
    // padding is the only space between them.
    char row[256];
    snprintf(row, sizeof(row), "  rax: 0x1122334455667788 rbx: 0x%016x rcx: 0x%016x rdx: 0x%016x\n",
             0x100 + REG_RBX, 0x100 + REG_RCX, 0x100 + REG_RDX);
    EXPECT_EQ(
        block.rfind(std::string("Thread 0 crashed with X86 Thread State (64-bit):\n") + row, 0), 0u)
        << block;
    EXPECT_TRUE(contains(block,
                         "  cs: 0x0000000000000033  fs: 0x000000000000002b\n"
                         "   gs: 0x0000000000000000\n\n"))
        << block;
    std::string images = printed(QCRPrintImages, h);
    EXPECT_EQ(images.rfind("Binary Images Description:\n", 0), 0u);
    EXPECT_TRUE(
        std::regex_search(images, std::regex("\n0x[0-9a-f]+ - 0x[0-9a-f]+ /[^\n]*crash_tests\n")))
        << images;
    EXPECT_EQ(images.substr(images.size() - 2), "\n\n");
    QCRRelease(h);
    // A second snapshot while the first is held does not share its storage.
    QCR_HANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(QCRCreateFromSelf(a), 0);
    ASSERT_EQ(QCRCreateFromSelf(b), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(printed(QCRPrintThreadState, b).rfind("Thread 0 crashed", 0), 0u);
    QCRRelease(a);
    QCRRelease(b);
    EXPECT_EQ(printed(QCRPrintThreadState, nullptr), "");
}

__attribute__((noinline)) void dirty_stack() {
    volatile unsigned char junk[16384];
    for (size_t i = 0; i < sizeof(junk); ++i) junk[i] = 0xAB;
}

// The abort path has no signal context: registers the system does not save
// for the calling thread must not show whatever the stack held before.
TEST(CrashReport, OwnRegistersHoldNoStaleStackBytes) {
    dirty_stack();
    QCR_HANDLE h = nullptr;
    ASSERT_EQ(QCRCreateFromSelf(h), 0);
    std::string block = printed(QCRPrintThreadState, h);
    QCRRelease(h);
    EXPECT_EQ(block.rfind("Thread 0 crashed with X86 Thread State (64-bit):\n", 0), 0u);
    EXPECT_EQ(block.find("abab"), std::string::npos) << block;
}

void on_alarm(int) {}

TEST(PersistentFGets, ReadsOnAfterInterruptedRead) {
    struct sigaction sa = {}, old;
    sa.sa_handler = on_alarm;  // no SA_RESTART: the read fails with EINTR
    sigaction(SIGALRM, &sa, &old);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(fds[0]);
        if (write(fds[1], "abc", 3) != 3) _exit(1);
        // The reader's alarm interrupts its read meanwhile: once the reader
        // waits in its read, the alarm wakes it and it waits in a read again.
        const int reader = getppid();
        auto reading = [&] {
            return process_state(reader) == 'S' && in_system_call(reader, SYS_read);
        };
        if (!wait_until(reading, 10)) _exit(2);
        const long switches = voluntary_switches(reader);
        kill(reader, SIGALRM);
        if (!wait_until([&] { return voluntary_switches(reader) > switches && reading(); }, 10))
            _exit(3);
        if (write(fds[1], "def\nghij", 8) != 8) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    FILE* f = fdopen(fds[0], "r");
    char buf[64];
    EXPECT_STREQ(BT_PersistentFGets(buf, sizeof(buf), f), "abcdef\n");
    char small[3];
    EXPECT_STREQ(BT_PersistentFGets(small, sizeof(small), f), "gh");  // full buffer
    EXPECT_STREQ(BT_PersistentFGets(buf, sizeof(buf), f), "ij");      // end of stream
    EXPECT_EQ(BT_PersistentFGets(buf, sizeof(buf), f), nullptr);
    fclose(f);
    sigaction(SIGALRM, &old, nullptr);
    int status;
    EXPECT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer never saw the read interrupted";
}

}  // namespace
