// The command runner: result parsing, quoting, retries on the fake clock,
// notes and error report, trace files, the time limit, the child's descriptors.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/clock.h"
#include "tests/controller/controller_test_util.h"

namespace {

// The argument must be a string literal, because the macro relies on the compiler joining adjacent
// literals. The line feed at the end lets several records be chained within one table entry.
#define DETAILS(code) "VBoxManage: error: Details: code NS_ERROR_FAILURE (" code "), component X\n"

// The table fixes which line wins. Of two Details lines the first counts, but a line naming the
// unreachable RPC server or the failed call overrides a Details code before it. The exit status
// decides only when no code was read: 0 gives success, 1, 2 or 127 gives kVboxCommandFailed.
TEST(VboxParseResult, ReadsTheCodeOfVirtualBoxsOwnErrorLines) {
    struct {
        const char* output;
        int exit_status;
        int result;
    } cases[] = {
        {"", 0, 0},
        {"all fine\n", 0, 0},
        {"VBoxManage: error: Code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001) - x\n", 1,
         static_cast<int>(0x80bb0001u)},
        {"VBoxManage.exe: error: Code E_FAIL (0x80004005) - Unspecified error\r\n", 1,
         static_cast<int>(0x80004005u)},
        // The message line may quote an exit code; the Details line is the result.
        {"VBoxManage: error: The virtual machine 'v' has terminated unexpectedly during startup "
         "with exit code 1 (0x1)\n" DETAILS("0x80004005"),
         1, static_cast<int>(0x80004005u)},
        {DETAILS("0x80004005") DETAILS("0x80bb0007"), 1, static_cast<int>(0x80004005u)},
        // Values a command lists are not results, whatever they hold.
        {"description=\"tool output (0x80bb0007)\"\nVMState=\"running\"\n", 0, 0},
        {"Code X (0x80bb0007)\n  VBoxManage: error: Details: code X (0x80bb0007)\n", 0, 0},
        {"description=\"RPC_S_SERVER_UNAVAILABLE\"\n", 0, 0},
        {"VBoxManage: error: Code RPC_S_SERVER_UNAVAILABLE (0x800706ba) - gone\n", 1,
         kVboxRpcServerUnavailable},
        {DETAILS("0x80bb0007") "VBoxManage: error: RPC_S_SERVER_UNAVAILABLE\n", 1,
         kVboxRpcServerUnavailable},
        {DETAILS("0x80bb0007") "VBoxManage: error: NS_ERROR_CALL_FAILED\n", 1, kVboxCallFailed},
        {"VBoxManage: error: Details: code NS_ERROR_CALL_FAILED (0x800706be), component "
         "ProgressProxy\n",
         1, kVboxCallFailed},
        // A failure status without a code is a failure, not success.
        {"", 1, kVboxCommandFailed},
        {"Syntax error: Invalid command 'x'\n", 2, kVboxCommandFailed},
        {"sh: 1: VBoxManage: not found\n", 127, kVboxCommandFailed},
        {"VBoxManage: error: Bandwidth groups cannot be created while the VM is running\n", 0, 0},
        {"VBoxManage: error: Machine 'v' is not currently running\n", 1, kVboxCommandFailed},
        {DETAILS("0x") , 0, 0},
        {DETAILS("0x"), 1, kVboxCommandFailed},
        {DETAILS("0xzz"), 0, 0},
        {"VBoxManage: error: Details: code X (0x1f", 0, 0x1f},
        {"VBoxManage: error: Details: code X (0X80004005)\n", 0, 0},
        // Wider than a result code: saturated, never wrapped round to success.
        {DETAILS("0x100000000"), 0, -1},
        {DETAILS("0x180bb0007"), 0, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vbox_parse_result(c.output, c.exit_status), c.result) << c.output;
    }
}

// Two codes belong to each predicate, one for each kind of host. Success, a locked session and
// plain failures must satisfy neither.
TEST(VboxParseResult, ServiceCodesOfBothHostKinds) {
    EXPECT_TRUE(vbox_is_service_unreachable(kVboxServiceUnreachable));
    EXPECT_TRUE(vbox_is_service_unreachable(kVboxFactoryNotRegistered));
    EXPECT_TRUE(vbox_is_service_gone(kVboxRpcServerUnavailable));
    EXPECT_TRUE(vbox_is_service_gone(kVboxCallFailed));
    for (int other : {0, kVboxSessionLocked, kVboxCommandFailed, static_cast<int>(0x80004005u)}) {
        EXPECT_FALSE(vbox_is_service_unreachable(other));
        EXPECT_FALSE(vbox_is_service_gone(other));
    }
}

TEST(VboxQuote, EscapesShellSpecials) {
    EXPECT_EQ(vbox_quote("plain"), "\"plain\"");
    // Inside double quotes the shell still acts on the double quote, backslash, dollar sign and
    // backquote, so each of these gets a backslash. Blanks and the semicolon are already inert
    // there and stay as they are.
    EXPECT_EQ(vbox_quote("a \"b\" \\c $d `e` ;f"), "\"a \\\"b\\\" \\\\c \\$d \\`e\\` ;f\"");
    EXPECT_EQ(vbox_number_text("12"), "12");
    // Only a plain number may go bare into a command line. With the quotes, the semicolon cannot
    // start a second command, and the empty text below still counts as one argument.
    EXPECT_EQ(vbox_number_text("1; rm -rf /"), "\"1; rm -rf /\"");
    EXPECT_EQ(vbox_number_text(""), "\"\"");
}

class RunnerTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        use_fake_vboxmanage();
    }
    // The test framework builds a new fixture object for each test, so no state of this object
    // passes from one test to the next.
    vboxmanage::VBOX_VM vm;
};

TEST_F(RunnerTest, RewritesCommandAndCapturesBothStreams) {
    set_fake_output("Processor count: 4\n", 0, "to stderr\n");
    // The old text in `out` shows that the runner replaces the contents and does not append to
    // them.
    std::string cmd = "list hostinfo ", out = "stale";
    EXPECT_EQ(vm.vbm_popen(cmd, out, "host info", true, true, 45, false), 0);
    EXPECT_EQ(cmd, "VBoxManage -q list hostinfo ");
    EXPECT_EQ(out, "Processor count: 4\nto stderr\n");
    // The fake records its arguments after the shell has split them, so the trailing blank still
    // present in `cmd` is gone here.
    EXPECT_EQ(fake_calls(), std::vector<std::string>{"-q list hostinfo"});
    EXPECT_FALSE(file_exists("vbox_trace.txt"));
}

TEST_F(RunnerTest, RunsInTheCurrentDirectoryAndQuotedValuesArriveVerbatim) {
    std::string odd = "a \"b\" \\c $HOME `id` ;d";
    // The bar printed after the value marks exactly where it ends, so a lost or added character
    // shows up before the directory that pwd prints.
    std::string cmd = "printf '%s|' " + vbox_quote(odd) + "; pwd", out;
    EXPECT_EQ(vm.vbm_popen_raw(cmd, out, 0), 0);
    EXPECT_EQ(out, odd + "|" + slot + "\n");
}

// The raw call runs the line as it stands, without the VBoxManage prefix. In the `kill -9 $$` row
// the shell dies by a signal and has no exit status of its own, which must still come out as a
// failure.
TEST_F(RunnerTest, ExitStatusReachesTheResult) {
    struct {
        const char* line;
        int result;
    } cases[] = {
        {"true", 0},
        {"exit 1", kVboxCommandFailed},
        {"kill -9 $$", kVboxCommandFailed},
        {"echo 'VBoxManage: error: Details: code X (0x80bb0001)'; exit 1",
         static_cast<int>(0x80bb0001u)},
        {"echo 'description=\"tool output (0x80bb0007)\"'", 0},
    };
    for (const auto& c : cases) {
        std::string cmd = c.line, out;
        EXPECT_EQ(vm.vbm_popen_raw(cmd, out, 10), c.result) << c.line;
    }
}

// Three codes are retried whatever the flag says, with waits that double from 1 to 16 seconds.
// 0x80004005 is retried only with the flag set, at a steady second. The last row carries no code,
// so even the flag causes no retry.
TEST_F(RunnerTest, RetryPolicy) {
    struct {
        const char* code;
        bool retry_failures;
        // The waits expected between attempts, in seconds; an empty list means a single attempt.
        std::vector<double> sleeps;
    } cases[] = {
        {"Details: code X (0x80bb0007)", false, {1, 2, 4, 8, 16}},
        {"Details: code X (0x80080005)", false, {1, 2, 4, 8, 16}},
        {"Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - x", false, {1, 2, 4, 8, 16}},
        {"Details: code X (0x80bb0007)", true, {1, 2, 4, 8, 16}},
        {"Details: code X (0x80004005)", false, {}},
        {"Details: code X (0x80004005)", true, {1, 1, 1, 1, 1}},
        {"", true, {}},
    };
    for (const auto& c : cases) {
        FAKE_CLOCK clock;
        // The fake's call log is removed for each row, otherwise the count below would include the
        // calls of earlier rows.
        unlink((root + "/fake_calls").c_str());
        set_fake_output(std::string("VBoxManage: error: ") + c.code + "\n");
        std::string cmd = "controlvm x pause", out;
        testing::internal::CaptureStderr();
        int r = vm.vbm_popen(cmd, out, "pause VM", true, c.retry_failures, 45, false);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, vbox_parse_result(std::string("VBoxManage: error: ") + c.code)) << c.code;
        EXPECT_EQ(clock.sleeps(), c.sleeps) << c.code << " " << c.retry_failures;
        // One call comes before the first wait and one after each wait, so five waits mean six
        // calls.
        EXPECT_EQ(fake_calls().size(), c.sleeps.size() + 1) << c.code;
    }
}

TEST_F(RunnerTest, ErrorReportCarriesNotesOnce) {
    // This code is retried with waits of 1, 2, 4, 8 and 16 seconds; on the fake clock the test
    // does not really spend those 31 seconds.
    FAKE_CLOCK clock;
    set_fake_output("VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
    std::string cmd = "controlvm \"v\" pause", out;
    testing::internal::CaptureStderr();
    int r = vm.vbm_popen(cmd, out, "pause VM", true, false, 45, false);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, kVboxSessionLocked);
    const std::string notes =
        "\nNotes:\n\n"
        "Another VirtualBox management application has locked the session for\n"
        "this VM. TALOX cannot properly monitor this VM\n"
        "and so this job will be aborted.\n\n";
    ASSERT_GE(out.size(), notes.size());
    // The notes must close the output handed back to the caller, after whatever the command
    // printed.
    EXPECT_EQ(out.substr(out.size() - notes.size()), notes);
    // The report prints the code as a signed 32-bit number: 0x80bb0007 is 2159738887, and less
    // 4294967296 that is -2135228409. It must appear once although the command was tried six
    // times.
    EXPECT_EQ(count_of(log, "Error in pause VM for VM: -2135228409\nCommand:\n"
                            "VBoxManage -q controlvm \"v\" pause\nOutput:\n"),
              1);
    EXPECT_EQ(count_of(log, "Another VirtualBox management"), 1);
}

TEST_F(RunnerTest, ServiceNoteAndQuietFailure) {
    FAKE_CLOCK clock;
    std::string cmd, out;
    // The Windows (COM) and the Linux/macOS (XPCOM) form of the unreachable service.
    for (const char* code : {"CO_E_SERVER_EXEC_FAILURE (0x80080005)",
                             "NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154)"}) {
        set_fake_output(std::string("VBoxManage: error: Failed to create the VirtualBox object!\n"
                                    "VBoxManage: error: Code ") +
                        code + " - x\n");
        // The runner rewrites the command in place, so it has to be set anew before each call.
        cmd = "list vms";
        testing::internal::CaptureStderr();
        vm.vbm_popen(cmd, out, "x", true, false, 45, false);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(log, "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                                "be reinstalled.\n\n"),
                  1)
            << code;
    }
    set_fake_output("VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - x\n");

    cmd = "list vms";
    testing::internal::CaptureStderr();
    // The fourth argument is false here, which keeps both the report and the notes away, while the
    // last one turns on the trace files.
    EXPECT_EQ(vm.vbm_popen(cmd, out, "x", false, false, 45, true), kVboxServiceUnreachable);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out.find("Notes:"), std::string::npos);
    // Every attempt is traced even when nothing is logged.
    EXPECT_EQ(count_of(read_file("vbox_replay.txt"), "VBoxManage -q list vms\n"), 6);
    // Six records are the first attempt and five retries. The calls in the loop above ran with
    // tracing off and add nothing.
    EXPECT_EQ(count_of(read_file("vbox_trace.txt"), "\nCommand: VBoxManage -q list vms\n"), 6);
}

TEST_F(RunnerTest, TraceRecordFormat) {
    set_fake_output("out\n", 0, "VBoxManage: error: Code X (0x80004005)\n");
    std::string cmd = "showvminfo \"x\"", out;
    vm.vbm_popen(cmd, out, "x", false, false, 45, true);
    EXPECT_EQ(read_file("vbox_replay.txt"), "VBoxManage -q showvminfo \"x\"\n");
    // The whole file has to match, so exactly one record is allowed; this code is not retried
    // without the flag. The exit code is 0x80004005 read as a signed number, -2147467259.
    std::regex record(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+\\): \nCommand: VBoxManage -q "
        "showvminfo \"x\"\nExit Code: -2147467259\nOutput:\nout\nVBoxManage: error: Code X \\(0x80004005\\)\n\n");
    EXPECT_TRUE(std::regex_match(read_file("vbox_trace.txt"), record)) << read_file("vbox_trace.txt");
}

TEST_F(RunnerTest, UnwritableTraceFilesAreSkipped) {
    // A directory of the same name makes opening the file for writing fail even for root, whom
    // file permissions would not stop.
    mkdir("vbox_trace.txt", 0755);
    mkdir("vbox_replay.txt", 0755);
    std::string cmd = "list vms", out;
    EXPECT_EQ(vm.vbm_popen(cmd, out, "x", true, true, 45, true), 0);
}

TEST_F(RunnerTest, TimeLimitKillsTheProcessGroup) {
    set_fake_output("never printed\n", 30);
    std::string cmd = "VBoxManage -q controlvm x poweroff", out;
    auto t0 = std::chrono::steady_clock::now();
    // The command would take 30 seconds and the limit is 1. The two bounds below show that the
    // runner neither gave up early nor waited for the command to finish.
    EXPECT_EQ(vm.vbm_popen_raw(cmd, out, 1), -182);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 5);
    EXPECT_GE(took, 0.9);
    int sleeper = atoi(read_file(root + "/fake_sleeper").c_str());
    ASSERT_GT(sleeper, 0);
    // The grandchild went down with the group (gone, or a zombie awaiting init).
    bool gone = false;
    // A killed process can stay visible for a moment, so this polls up to 100 times at 20 ms,
    // about two seconds. The state letter follows the closing parenthesis of the name in the stat
    // file.
    for (int i = 0; i < 100 && !gone; i++) {
        std::string stat = read_file("/proc/" + std::to_string(sleeper) + "/stat");
        gone = stat.empty() || stat.find(") Z ") != std::string::npos;
        if (!gone) usleep(20000);
    }
    EXPECT_TRUE(gone);
}

TEST_F(RunnerTest, NoLimitWaitsForTheCommand) {
    set_fake_output("done\n", 1, "to stderr\n");
    std::string cmd = "list vms", out;
    // A limit of 0 means none, so the one-second delay of the fake is simply waited out.
    EXPECT_EQ(vm.vbm_popen(cmd, out, "x", true, false, 0, false), 0);
    EXPECT_EQ(out, "done\nto stderr\n");
}

TEST_F(RunnerTest, DetachedDescendantHoldingThePipeDoesNotBlock) {
    // The background sleep inherits the output pipe and keeps it open for 20 seconds. A runner
    // that read until end of file would hang that long, so it must stop once the shell has ended.
    std::string cmd = "echo started; sleep 20 & echo $! > holder", out;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vm.vbm_popen_raw(cmd, out, 0), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5);
    EXPECT_EQ(out, "started\n");
    int holder = atoi(read_file("holder").c_str());
    ASSERT_GT(holder, 0);
    // The runner leaves this process alone after a normal end, so the test has to remove it
    // itself.
    kill(holder, SIGKILL);
}

TEST_F(RunnerTest, ChildInheritsNoExtraDescriptor) {
    // Descriptors deliberately not close-on-exec, one of them above 1024 (a
    // limit a closing loop might stop at); the soft limit is raised if needed.
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    struct rlimit saved = rl;
    // Descriptor 1500 can exist only if the soft limit is above it. Where the hard limit forbids
    // raising it, dup2 fails and the checks for the high descriptor are skipped.
    if (rl.rlim_cur < 2000 && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= 2000)) {
        rl.rlim_cur = 2000;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // A copy made by dup2 never carries the close-on-exec flag, so the command would inherit it
    // unless the runner closes it.
    ASSERT_EQ(dup2(fd, 50), 50);
    bool high = dup2(fd, 1500) == 1500;
    std::string cmd = "ls /proc/self/fd", out;
    EXPECT_EQ(vm.vbm_popen_raw(cmd, out, 10), 0);
    close(50);
    if (high) close(1500);
    close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    // This text also matches the end of 1500, so either stray descriptor makes the check fail.
    EXPECT_EQ(out.find("50\n"), std::string::npos) << out;
    if (high) {
        EXPECT_EQ(out.find("1500\n"), std::string::npos) << out;
    }
    // Shows that a listing really arrived; with empty output the checks above would pass for
    // nothing.
    EXPECT_NE(out.find("0\n"), std::string::npos);
}

}  // namespace

namespace {

using SimRunnerTest = ControllerTest;

TEST_F(SimRunnerTest, TimeLimitAgainstAHangingSimulator) {
    // The 2-second limit below cuts off the hanging poweroff, while the 5-second limit leaves room
    // for the delayed listing.
    set_fault_rules("* \"controlvm * poweroff\" hang 30\n1 \"list vms\" delay 1\n");
    vboxmanage::VBOX_VM vm;
    std::string cmd = "controlvm \"x\" poweroff", out;
    auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.vbm_popen(cmd, out, "poweroff VM", true, false, 2, true), -182);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 6);
    EXPECT_EQ(count_of(log, "Error in poweroff VM for VM: -182"), 1);
    EXPECT_NE(read_file("vbox_trace.txt").find("Exit Code: -182"), std::string::npos);
    // A slow command within its limit completes normally.
    cmd = "list vms";
    EXPECT_EQ(vm.vbm_popen(cmd, out, "list", true, false, 5, false), 0);
}

}  // namespace

namespace {

// In a child test process: no more processes may be created.
void forbid_fork() {
    if (chdir("/") != 0) _exit(2);  // any trace file of the child is then skipped
    // The process limit does not bind root, so a root child first changes to an ordinary user.
    // Each step has its own exit code, which tells a failed preparation from a failed check.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    // The running process already counts towards its user's total, so with a limit of zero the
    // next fork fails.
    struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(4);
}

// The child's checks: 0 when the failure was reported as it should be.
int shell_start_failure() {
    forbid_fork();
    vboxmanage::VBOX_VM vm;
    std::string cmd = "list vms";
    std::string out = "stale";
    int r = vm.vbm_popen_raw(cmd, out, 0);
    // The old text must be cleared even though no command ever ran.
    return r == -108 && out.empty() ? 0 : 1;
}

int front_end_fork_failure() {
    forbid_fork();
    vboxmanage::VBOX_VM vm;
    vm.vm_name = "x";
    int r = vm.launch_vboxvm();
    // A failed launch must leave no process id behind in the object.
    return r == -147 && vm.vm_pid == 0 ? 0 : 1;
}

// The statement runs in a child process, so the lowered limit and changed user do not affect the
// other tests. The pattern is matched against that child's standard error, and the exit code
// carries the result of its checks.
TEST(SpawnFailureDeathTest, ShellThatCannotBeStarted) {
    EXPECT_EXIT(_exit(shell_start_failure()), testing::ExitedWithCode(0),
                "vbm_popen popen failed! \\([0-9]+\\)\\.");
}

TEST(SpawnFailureDeathTest, FrontEndThatCannotBeForked) {
    EXPECT_EXIT(_exit(front_end_fork_failure()), testing::ExitedWithCode(0),
                "Launching virtualbox/vboxheadless failed!\\.\n.*        Error: .* \\([0-9]+\\)");
}

}  // namespace
