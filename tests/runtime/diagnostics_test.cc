/*
 * Checks log redirection, archiving, cycling, start-up data and signal handler replacement against
 * real files and process state. A test passes a lambda to in_child, which forks, runs it in a new
 * directory and returns the failure text gathered from a pipe; an empty string means success.
 * Inside the lambda, CHILD_CHECK must be used, because a gtest expectation failing there would be
 * recorded in the child and lost. The signal handler test runs in the test process itself and so
 * has to put the old action back.
 */
#include "runtime/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "lib/error_numbers.h"
#include "tests/support/temp_dir.h"

namespace {

// Diagnostics are initialised once per process and redirect its streams, so
// each case runs in a forked child inside a fresh directory. The child
// reports failed checks through a pipe; the parent expects none.
int check_fd = -1;

// Writes straight to the pipe descriptor, so reports bypass the stdio streams that the code under
// test redirects. If even that fails, exit status 99 still tells the parent that something went
// wrong.
void report_failure(const char* what, int line) {
    char buf[512];
    int n = snprintf(buf, sizeof(buf), "line %d: %s\n", line, what);
    if (write(check_fd, buf, static_cast<size_t>(n)) < 0) _exit(99);
}

// A failed check is reported and the body carries on, so one run can list several failures. The
// do-while wrapper makes the macro a single statement, usable in an unbraced if.
#define CHILD_CHECK(cond)                             \
    do {                                              \
        if (!(cond)) report_failure(#cond, __LINE__); \
    } while (0)

// A missing file reads as an empty string, so a comparison with empty text doesn't prove that the
// file exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces existing content. The temporary stream is destroyed at the end of the statement, so the
// text is in the file before the next line runs.
void spit(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The exit status is dropped: a directory that can't be removed doesn't fail the case.
void remove_tree(const std::string& dir) {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str())) {
    }
}

// Runs `body` in a child whose working directory is a new temp dir.
std::string in_child(const std::function<void(const std::string& dir)>& body) {
    std::string tmpl_text = temp_template("gw_diag");
    // mkdtemp overwrites the template's placeholder characters in place, so it needs a writable
    // buffer, and the real name can be copied only afterwards.
    char* tmpl = &tmpl_text[0];
    if (!mkdtemp(tmpl)) return "mkdtemp failed";
    std::string dir = tmpl;
    int fds[2];
    if (pipe(fds)) return "pipe failed";
    // Output still buffered at the fork would be copied into the child and printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        check_fd = fds[1];
        if (chdir(dir.c_str())) _exit(98);
        body(dir);
        // _exit skips the stdio flush, so it's done by hand. Leaving this way also keeps the child
        // from returning into gtest and running the remaining tests.
        fflush(nullptr);
        _exit(0);
    }
    // The read loop ends only when all write ends are closed, so keeping this one open would make
    // the parent wait forever.
    close(fds[1]);
    std::string failures;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) failures.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // The pipe is drained before waiting. In the reverse order, a child with more reports than the
    // pipe can hold would block on write while the parent blocks on its exit.
    int status = 0;
    waitpid(pid, &status, 0);
    remove_tree(dir);
    // A crash or a non-zero exit, such as 98 for a failed chdir, counts as a failure even if no
    // check reported anything.
    if (!WIFEXITED(status) || WEXITSTATUS(status)) failures += "child did not exit cleanly\n";
    return failures;
}

TEST(Diagnostics, DefaultFlagsAppendStderrUnbuffered) {
    EXPECT_EQ(in_child([](const std::string&) {
                  spit("stderr.txt", "earlier run\n");
                  CHILD_CHECK(talox_init_diagnostics(TALOX_DIAG_DEFAULTS) == 0);
                  fprintf(stderr, "this run\n");  // no flush: the stream is unbuffered
                  CHILD_CHECK(slurp("stderr.txt") == "earlier run\nthis run\n");
                  CHILD_CHECK(!exists("stderr.old"));
                  CHILD_CHECK(!exists("stdout.txt"));
                  CHILD_CHECK(diagnostics_is_initialized());
                  CHILD_CHECK(diagnostics_is_flag_set(TALOX_DIAG_IS_SLOT_APP));
                  // The call returns the matching bits rather than a plain true, so comparing with
                  // the mask demands that all of them are set.
                  CHILD_CHECK(diagnostics_is_flag_set(0x0227) == 0x0227);
                  CHILD_CHECK(!diagnostics_is_flag_set(TALOX_DIAG_PER_USER_LOGS));
              }),
              "");
}

TEST(Diagnostics, SecondInitIsRefusedAndChangesNothing) {
    EXPECT_EQ(in_child([](const std::string&) {
                  // The names are given without an extension; ".txt" is added, so "err" becomes
                  // err.txt.
                  CHILD_CHECK(diagnostics_init(TALOX_DIAG_REDIRECT_STDERR, "out", "err") == 0);
                  CHILD_CHECK(diagnostics_init(TALOX_DIAG_REDIRECT_STDOUT, "out2", "err2") ==
                              ERR_INVALID_PARAM);
                  CHILD_CHECK(diagnostics_is_flag_set(TALOX_DIAG_REDIRECT_STDERR));
                  CHILD_CHECK(!diagnostics_is_flag_set(TALOX_DIAG_REDIRECT_STDOUT));
                  CHILD_CHECK(exists("err.txt") && !exists("out2.txt") && !exists("err2.txt"));
                  // Finishing clears the mark; the streams stay redirected.
                  CHILD_CHECK(talox_finish_diag() == 0 && !diagnostics_is_initialized());
                  fprintf(stderr, "after finish\n");
                  CHILD_CHECK(slurp("err.txt") == "after finish\n");
              }),
              "");
}

TEST(Diagnostics, ConflictingFlagsAreRefused) {
    for (int flags : {0x00A0, 0x0140}) {
        EXPECT_EQ(in_child([flags](const std::string&) {
                      CHILD_CHECK(talox_init_diagnostics(flags) == ERR_INVALID_PARAM);
                      CHILD_CHECK(!exists("stderr.txt") && !exists("stdout.txt"));
                      // A refused call still marks the process as initialised. That is why the
                      // valid flags on the next line are rejected too, and why each flag value
                      // gets its own child.
                      CHILD_CHECK(diagnostics_is_initialized());
                      CHILD_CHECK(talox_init_diagnostics(TALOX_DIAG_DEFAULTS) == ERR_INVALID_PARAM);
                  }),
                  "")
            << flags;
    }
}

TEST(Diagnostics, ArchiveAndTruncateFlags) {
    EXPECT_EQ(in_child([](const std::string&) {
                  spit("stderr.txt", "old err\n");
                  spit("stdout.txt", "old out\n");
                  // Archiving has to happen before the overwriting open, which would otherwise
                  // destroy the old text. The checks below expect it under the .old names, with
                  // only new output in the .txt files.
                  int flags = TALOX_DIAG_ARCHIVE_STDERR | TALOX_DIAG_ARCHIVE_STDOUT |
                              TALOX_DIAG_REDIRECT_STDERR_OVERWRITE |
                              TALOX_DIAG_REDIRECT_STDOUT_OVERWRITE;
                  CHILD_CHECK(talox_init_diagnostics(flags) == 0);
                  fprintf(stderr, "new err\n");
                  printf("new out\n");
                  // The check reads the file directly and would miss text still held in the stdout
                  // buffer.
                  fflush(stdout);
                  CHILD_CHECK(slurp("stderr.old") == "old err\n");
                  CHILD_CHECK(slurp("stdout.old") == "old out\n");
                  CHILD_CHECK(slurp("stderr.txt") == "new err\n");
                  CHILD_CHECK(slurp("stdout.txt") == "new out\n");
              }),
              "");
}

TEST(Diagnostics, LogThatCannotBeOpenedFailsAndKeepsStream) {
    EXPECT_EQ(in_child([](const std::string&) {
                  mkdir("stderr.txt", 0700);  // a directory can't be opened for writing
                  CHILD_CHECK(talox_init_diagnostics(TALOX_DIAG_DEFAULTS) == ERR_FOPEN);
                  CHILD_CHECK(fprintf(stderr, "%s", "") >= 0 && !ferror(stderr));
              }),
              "");
}

TEST(Diagnostics, PerUserLogsUnderHome) {
    EXPECT_EQ(in_child([](const std::string& dir) {
                  std::string home = dir + "/home";
                  mkdir(home.c_str(), 0700);
                  // The variable changes in the child only; the test process keeps its own HOME.
                  setenv("HOME", home.c_str(), 1);
                  CHILD_CHECK(
                      talox_init_diagnostics(TALOX_DIAG_DEFAULTS | TALOX_DIAG_PER_USER_LOGS) == 0);
                  fprintf(stderr, "per user\n");
                  // The test creates just the home directory, so the folders below it must come
                  // from the initialisation.
                  CHILD_CHECK(slurp(home + "/Library/Application Support/TALOX/stderr.txt") ==
                              "per user\n");
                  CHILD_CHECK(!exists("stderr.txt"));
              }),
              "");
}

TEST(Diagnostics, InitDataValues) {
    // The proxy text is server:port and is filled in only when the use_http_proxy tag is present;
    // a server and port alone give nothing. The port may be hexadecimal: 0x1F90 is 8080. With the
    // tag but no server or port, the result is ":0".
    struct Case {
        const char* init_data;
        const char* proxy;
        bool enabled;
    } cases[] = {
        {"<app_init_data>\n<talox_dir>/var/lib/talox</talox_dir>\n"
         "<symstore>http://sym.example/store</symstore>\n<proxy_info>\n<use_http_proxy/>\n"
         "<http_server_name>proxy.example</http_server_name>\n"
         "<http_server_port>8080</http_server_port>\n</proxy_info>\n</app_init_data>\n",
         "proxy.example:8080", true},
        {"<app_init_data>\n<http_server_name>proxy.example</http_server_name>\n"
         "<http_server_port>8080</http_server_port>\n</app_init_data>\n",
         "", false},
        {"<app_init_data>\n<use_http_proxy/>\n<http_server_name>h</http_server_name>\n"
         "<http_server_port>0x1F90</http_server_port>\n</app_init_data>\n",
         "h:8080", true},
        // Reading stops at the end of the record.
        {"<app_init_data>\n</app_init_data>\n<use_http_proxy/>\n", "", false},
        {"<app_init_data>\n<use_http_proxy/>\n</app_init_data>\n", ":0", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(in_child([&c](const std::string&) {
                      // The record must be in the working directory before initialisation, which
                      // is when it's read.
                      spit("init_data.xml", c.init_data);
                      CHILD_CHECK(talox_init_diagnostics(TALOX_DIAG_DEFAULTS) == 0);
                      CHILD_CHECK(!strcmp(diagnostics_get_proxy(), c.proxy));
                      CHILD_CHECK(diagnostics_is_proxy_enabled() == c.enabled);
                      CHILD_CHECK(!strcmp(diagnostics_get_talox_install_dir(), ""));
                  }),
                  "")
            << c.init_data;
    }
    EXPECT_EQ(in_child([&cases](const std::string&) {
                  spit("init_data.xml", cases[0].init_data);
                  CHILD_CHECK(talox_init_diagnostics(TALOX_DIAG_DEFAULTS) == 0);
                  CHILD_CHECK(!strcmp(diagnostics_get_talox_dir(), "/var/lib/talox"));
                  // Setting the symbol store reports success, yet the value from the start-up
                  // record stays in force.
                  CHILD_CHECK(diagnostics_set_symstore("http://other") == 0);
                  CHILD_CHECK(!strcmp(diagnostics_get_symstore(), "http://sym.example/store"));
              }),
              "");
    EXPECT_EQ(in_child([](const std::string&) {
                  CHILD_CHECK(talox_init_diagnostics(TALOX_DIAG_DEFAULTS) == 0);  // no init data
                  CHILD_CHECK(!strcmp(diagnostics_get_symstore(), ""));
                  // With no record the setter takes effect, but 300 characters are cut to 255.
                  std::string longer(300, 's');
                  diagnostics_set_symstore(longer.c_str());
                  CHILD_CHECK(strlen(diagnostics_get_symstore()) == 255);
              }),
              "");
}

TEST(Diagnostics, TraceAndLogCycling) {
    EXPECT_EQ(in_child([](const std::string&) {
                  CHILD_CHECK(diagnostics_init(TALOX_DIAG_REDIRECT_STDERR, "o", "e") == 0);
                  talox_trace("invisible %d", 1);  // no trace bit
                  CHILD_CHECK(slurp("e.txt").empty());
              }),
              "");
    EXPECT_EQ(
        in_child([](const std::string&) {
            spit("e.txt", "0123456789");  // the initial size counts
            CHILD_CHECK(diagnostics_init(TALOX_DIAG_REDIRECT_STDERR | TALOX_DIAG_TRACE_TO_STDERR,
                                         "o", "e") == 0);
            // The second argument limits the stderr log, here to 40 bytes.
            diagnostics_set_max_file_sizes(0, 40);
            CHILD_CHECK(diagnostics_cycle_logs() == 0);
            CHILD_CHECK(!exists("e.old"));  // 10 bytes: under the limit
            talox_trace("step %d of %s", 3, "five");
            std::string log = slurp("e.txt");
            CHILD_CHECK(log.compare(0, 11, "0123456789[") == 0);
            // The parts are the old text, the opening bracket, a 24-character timestamp, "] TRACE:
            // ", the message and the newline, 59 bytes in all. The next check finds the closing
            // bracket at offset 35.
            CHILD_CHECK(log.size() == 10 + 1 + 24 + 9 + 14 + 1);
            CHILD_CHECK(log.find("] TRACE: step 3 of five\n") == 10 + 1 + 24);
            // At 59 bytes the log is over the limit of 40, so this call moves it to e.old and
            // starts an empty e.txt.
            CHILD_CHECK(diagnostics_cycle_logs() == 0);
            CHILD_CHECK(slurp("e.old") == log);
            CHILD_CHECK(slurp("e.txt").empty());
            // Shows that stderr now writes to the new file and not to the renamed one.
            fprintf(stderr, "fresh\n");
            CHILD_CHECK(slurp("e.txt") == "fresh\n");
        }),
        "");
}

TEST(Diagnostics, SimpleState) {
    EXPECT_EQ(in_child([](const std::string&) {
                  CHILD_CHECK(!diagnostics_is_aborted_via_gui());
                  // The abort mark can be set and read before any initialisation.
                  CHILD_CHECK(diagnostics_set_aborted_via_gui() == 0);
                  CHILD_CHECK(diagnostics_is_aborted_via_gui());
                  CHILD_CHECK(diagnostics_trace_to_debugger() == 0);
                  // The graphics variant takes the same flags but writes to stderrgfx.txt, which
                  // keeps its log apart from stderr.txt.
                  CHILD_CHECK(talox_init_graphics_diagnostics(TALOX_DIAG_DEFAULTS) == 0);
                  fprintf(stderr, "gfx\n");
                  CHILD_CHECK(slurp("stderrgfx.txt") == "gfx\n");
                  // The unchanged file shows that info messages don't reach the log, even with the
                  // default flags.
                  talox_info("discarded %d", 1);
                  CHILD_CHECK(slurp("stderrgfx.txt") == "gfx\n");
                  CHILD_CHECK(diagnostics_finish() == 0 && !diagnostics_is_initialized());
              }),
              "");
}

// Never invoked here; its address is merely compared with the installed handler.
void test_handler(int) {}

TEST(SignalHandlers, ReplaceOnlyTheHandler) {
    struct sigaction sa = {}, old, got;
    sa.sa_handler = SIG_DFL;
    // The restart flag and the SIGUSR1 mask entry act as markers. A setter that built a fresh
    // action instead of editing the current one would lose them.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGUSR1);
    sigaction(SIGUSR2, &sa, &old);
    talox_set_signal_handler(SIGUSR2, test_handler);
    sigaction(SIGUSR2, nullptr, &got);
    EXPECT_EQ(got.sa_handler, test_handler);
    EXPECT_TRUE(got.sa_flags & SA_RESTART);
    EXPECT_TRUE(sigismember(&got.sa_mask, SIGUSR1));

    sa.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &sa, nullptr);
    talox_set_signal_handler(SIGUSR2, test_handler);
    sigaction(SIGUSR2, nullptr, &got);
    EXPECT_EQ(got.sa_handler, SIG_IGN);  // an ignored signal stays ignored
    // The forced variant replaces the handler even while the signal is ignored, and unlike the
    // plain one its result is checked: 0 on success, -1 for the invalid signal number -5.
    EXPECT_EQ(talox_set_signal_handler_force(SIGUSR2, test_handler), 0);
    sigaction(SIGUSR2, nullptr, &got);
    EXPECT_EQ(got.sa_handler, test_handler);
    EXPECT_EQ(talox_set_signal_handler_force(-5, test_handler), -1);
    // Restores the action saved at the start, since later tests share this process.
    sigaction(SIGUSR2, &old, nullptr);
}

}  // namespace
