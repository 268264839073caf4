// The command runner: result parsing, quoting, retries on the fake clock,
// notes and error report, trace files, the time limit, the child's descriptors.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "lib/clock.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/procs.h"

namespace {

// The code must be a string literal, because it is joined to its neighbours at compile time. Each
// use ends in a newline, so two uses in a row form two separate lines, as in the case that expects
// the first of two codes.
#define DETAILS(code) "VBoxManage: error: Details: code NS_ERROR_FAILURE (" code "), component X\n"

// Each row pairs captured output and an exit status with the expected result. Codes with the top
// bit set come out as negative ints, hence the casts: 0x80bb0001 is -2135228415. A code in a
// recognised error line wins over the exit status, and a nonzero status counts when no code can be
// read.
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
        {DETAILS("0x"), 0, 0},
        {DETAILS("0x"), 1, kVboxCommandFailed},
        {DETAILS("0xzz"), 0, 0},
        {"VBoxManage: error: Details: code X (0x1f", 0, 0x1f},
        {"VBoxManage: error: Details: code X (0X80004005)\n", 0, 0},
        // Wider than a result code: saturated, never wrapped round to success.
        {DETAILS("0x100000000"), 0, -1},
        {DETAILS("0x180bb0007"), 0, -1},
    };
    // Printing the output text on a mismatch identifies the row, since the rows carry no names.
    for (const auto& c : cases) {
        EXPECT_EQ(vbox_parse_result(c.output, c.exit_status), c.result) << c.output;
    }
}

// The two predicates cover separate pairs of codes.
TEST(VboxParseResult, ServiceCodesOfBothHostKinds) {
    EXPECT_TRUE(vbox_is_service_unreachable(kVboxServiceUnreachable));
    EXPECT_TRUE(vbox_is_service_unreachable(kVboxFactoryNotRegistered));
    EXPECT_TRUE(vbox_is_service_gone(kVboxRpcServerUnavailable));
    EXPECT_TRUE(vbox_is_service_gone(kVboxCallFailed));
    // Success, a locked session and the general failures must match neither predicate.
    for (int other : {0, kVboxSessionLocked, kVboxCommandFailed, static_cast<int>(0x80004005u)}) {
        EXPECT_FALSE(vbox_is_service_unreachable(other));
        EXPECT_FALSE(vbox_is_service_gone(other));
    }
}

TEST(VboxQuote, EscapesShellSpecials) {
    EXPECT_EQ(vbox_quote("plain"), "\"plain\"");
    // Inside double quotes a shell still acts on the quote, backslash, dollar and backtick, so
    // these four gain a backslash. The semicolon is literal there and stays as it is.
    EXPECT_EQ(vbox_quote("a \"b\" \\c $d `e` ;f"), "\"a \\\"b\\\" \\\\c \\$d \\`e\\` ;f\"");
    // Digits come back bare. Other text is quoted, so it stays one argument, and the empty text
    // becomes a pair of quotes because it would otherwise vanish from the line.
    EXPECT_EQ(vbox_number_text("12"), "12");
    EXPECT_EQ(vbox_number_text("1; rm -rf /"), "\"1; rm -rf /\"");
    EXPECT_EQ(vbox_number_text(""), "\"\"");
}

// ---- the argument reader ----

std::vector<std::string> split(const std::string& line, bool* ok = nullptr) {
    // The argument vector belongs to this local object, so the words are copied into strings
    // before it goes away. A refused line gives an empty list, which is why callers that care
    // about refusal pass `ok`.
    VBOX_ARGV args;
    bool done = vbox_split_command(line, args);
    if (ok) *ok = done;
    std::vector<std::string> words;
    if (!done) return words;
    // The exec family needs a null pointer after the last argument. The loop below stops one entry
    // early so that no string is built from it.
    EXPECT_EQ(args.argv.back(), nullptr);
    for (size_t i = 0; i + 1 < args.argv.size(); i++) words.push_back(args.argv[i]);
    return words;
}

// The arguments /bin/sh hands a program for `line`, the reader's oracle.
std::vector<std::string> shell_split(const std::string& line) {
    // `set --` loads the words as positional parameters, with the dashes keeping a first word such
    // as -q from being read as an option. printf then ends each word with a zero byte, so words
    // holding spaces or newlines can still be told apart. A line without words would print one
    // empty word, because printf runs its format once even without arguments.
    std::string script = "set -- " + line + "; printf '%s\\0' \"$@\"";
    std::string quoted = "'";
    // The script passes through the shell that popen starts, so it is wrapped in single quotes. A
    // single quote inside closes the string, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'. The final closing quote is added in the popen call.
    for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    FILE* p = popen(("/bin/sh -c " + quoted + "'").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    std::vector<std::string> words;
    // A word is taken only up to a zero byte, so two zero bytes in a row give an empty word, which
    // the --setuuid case depends on.
    for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos;
         start = end + 1) {
        words.push_back(out.substr(start, end - start));
    }
    return words;
}

TEST(VboxSplitCommand, ReadsTheControllersOwnCommandLines) {
    using W = std::vector<std::string>;
    // These lines must mean the same to the reader and to a real shell, so each row is checked
    // against both. A new row has to hold for /bin/sh as well.
    struct {
        const char* line;
        W words;
    } cases[] = {
        {"VBoxManage -q showvminfo \"v m\" --machinereadable ",
         {"VBoxManage", "-q", "showvminfo", "v m", "--machinereadable"}},
        {"  a   b  ", {"a", "b"}},
        {"storageattach \"x\" --setuuid \"\" --port 0",
         {"storageattach", "x", "--setuuid", "", "--port", "0"}},
        {"--natpf1 \"gw,tcp,127.0.0.1,80,,8080\"", {"--natpf1", "gw,tcp,127.0.0.1,80,,8080"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\\\"\\\\\\$\\`\"", {"\"\\$`"}},
        {"\"line\nbreak\ttab ;|&<>()*?[]#~'!{}\"", {"line\nbreak\ttab ;|&<>()*?[]#~'!{}"}},
        {"modifyvm x --memory -5 --description=a+b@c%d:e/f_g.h",
         {"modifyvm", "x", "--memory", "-5", "--description=a+b@c%d:e/f_g.h"}},
    };
    for (const auto& c : cases) {
        bool ok;
        EXPECT_EQ(split(c.line, &ok), c.words) << c.line;
        EXPECT_TRUE(ok) << c.line;
        EXPECT_EQ(shell_split(c.line), c.words) << c.line;
    }
    // Anything a shell would read otherwise, or that the quoting never forms.
    const char* refused[] = {
        "",       "   ",       "a;b",      "a|b",       "a&b",     "a > f", "a<f",
        "$HOME",  "`id`",      "a\\ b",    "'a'",       "a*",      "a?",    "[a]",
        "#c",     "~",         "(a)",      "{a}",       "!a",      "a\tb",  "a\nb",
        "\"open", "\"$HOME\"", "\"`id`\"", "\"a\\nb\"", "\"a\\\"", "\"a\\", "x \"a\"\"",
    };
    // Only the verdict is checked, since `split` returns no words for a refused line.
    for (const char* line : refused) {
        bool ok = true;
        split(line, &ok);
        EXPECT_FALSE(ok) << line;
    }
}

// Every byte but the zero one, inside a value, and the values the fuzz
// targets keep as seeds: the reader gives back exactly the value the quoting
// function was given, as the shell it stands in for did.
TEST(VboxSplitCommand, InvertsTheQuotingAsTheShellDid) {
    std::vector<std::string> values = {"", " ", "\\", "\"", "$", "`", "\\\\\"", "$(id)", "${x}"};
    // The counter is an int because a char could not reach 256 to end the loop. Each byte is tried
    // between two letters and alone, since a byte may be treated differently at the start of a
    // word.
    for (int c = 1; c < 256; c++) {
        values.push_back(std::string("a") + static_cast<char>(c) + "b");
        values.push_back(std::string(1, static_cast<char>(c)));
    }
    std::string seeds = std::string(GW_SOURCE_DIR) + "/fuzz/seeds";
    FILE* list = popen(("find " + seeds + " -type f | sort").c_str(), "r");
    ASSERT_NE(list, nullptr);
    char path[4096];
    size_t seed_files = 0;
    while (fgets(path, sizeof path, list)) {
        // strcspn gives the index of the newline, or the string's length if there is none, so the
        // write stays inside the buffer either way.
        path[strcspn(path, "\n")] = 0;
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Without a zero byte, find returns npos and substr keeps the whole text.
        values.push_back(text.substr(0, text.find('\0')));  // a command line ends at a zero byte
        seed_files++;
    }
    pclose(list);
    // popen succeeds even when find fails or lists nothing, so this count is what notices a wrong
    // or empty seed directory.
    EXPECT_GT(seed_files, 20u);
    for (const std::string& v : values) {
        // The value goes through both quoting functions, so it is expected twice. If one of them
        // let a space through unquoted, the word count would change and the comparison would fail.
        std::string line = "VBoxManage -q x " + vbox_quote(v) + " " + vbox_number_text(v);
        std::vector<std::string> want = {"VBoxManage", "-q", "x", v, v};
        bool ok;
        EXPECT_EQ(split(line, &ok), want) << line;
        EXPECT_TRUE(ok) << line;
        EXPECT_EQ(shell_split(line), want) << line;
    }
}

// Both signs are needed: exit status 2 and usage text in the output. The rows break one at a time:
// a syntax error with status 1, status 2 with an ordinary error line or no output, and a listed
// value containing "Usage:" with status 0.
TEST(VboxUsageError, OnlyTheSyntaxStatusWithUsageText) {
    struct {
        const char* output;
        int exit_status;
        bool usage;
    } cases[] = {
        // 5.x/6.x: banner and usage, then the message.
        {"Oracle VM VirtualBox Command Line Management Interface Version 6.1.38\n\nUsage:\n\n"
         "VBoxManage modifyvm <vm>\n\nSyntax error: Invalid --memory argument '-5'\n",
         2, true},
        // 7.x: the message as an error line, then the usage.
        {"VBoxManage: error: unknown option: --bogus\n\nUsage - Change settings:\n", 2, true},
        {"Syntax error: x\n", 1, false},
        {"VBoxManage: error: Details: code E_FAIL (0x80004005)\n", 2, false},
        {"", 2, false},
        {"description=\"Usage: none\"\n", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vbox_is_usage_error(c.output, c.exit_status), c.usage) << c.output;
    }
}

class RunnerTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        use_fake_vboxmanage();
    }
    vboxmanage::VBOX_VM vm;
};

TEST_F(RunnerTest, RewritesCommandAndCapturesBothStreams) {
    set_fake_output("Processor count: 4\n", 0, "to stderr\n");
    // The stale text shows that the runner replaces the caller's output instead of appending to
    // it.
    std::string cmd = "list hostinfo ", out = "stale";
    // After the operation's name come the flag for reporting errors, the flag for retrying
    // ordinary failures, the time limit in seconds and the flag for writing the trace files. With
    // the last one false, no trace file may appear.
    EXPECT_EQ(vm.vbm_popen(cmd, out, "host info", true, true, 45, false), 0);
    EXPECT_EQ(cmd, "VBoxManage -q list hostinfo ");
    EXPECT_EQ(out, "Processor count: 4\nto stderr\n");
    EXPECT_EQ(fake_calls(), std::vector<std::string>{"-q list hostinfo"});
    EXPECT_FALSE(file_exists("vbox_trace.txt"));
}

// A shell run as the command itself, for the tests of the runner's child
// handling: `script` gets the arguments after it as $1, $2, ...
std::string shell_command(const std::string& script, const std::string& args = "") {
    // The word sh fills $0, so the caller's arguments start at $1. Lines built here go to
    // vbm_popen_raw, which runs them without the VBoxManage prefix that vbm_popen puts in front.
    return "/bin/sh -c " + vbox_quote(script) + " sh " + args;
}

TEST_F(RunnerTest, RunsInTheCurrentDirectoryAndQuotedValuesArriveVerbatim) {
    std::string odd = "a \"b\" \\c $HOME `id` ;d";
    // The bar marks where the value ends, so a lost or added trailing character would show. pwd
    // then prints the working directory, which must be the test's slot.
    std::string cmd = shell_command("printf '%s|' \"$1\"; pwd", vbox_quote(odd)), out;
    EXPECT_EQ(vm.vbm_popen_raw(cmd, out, 0), 0);
    EXPECT_EQ(out, odd + "|" + slot + "\n");
}

// The rows cover a clean exit, a plain failure, death by a signal, where there is no exit status
// at all, an error line whose code takes precedence over status 1, and a listed value that only
// looks like a code.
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
        // Quoting escapes the dollar signs, so $$ reaches the inner shell and names that shell's
        // own pid.
        std::string cmd = shell_command(c.line), out;
        EXPECT_EQ(vm.vbm_popen_raw(cmd, out, 10), c.result) << c.line;
    }
}

TEST_F(RunnerTest, CommandsRunWithTheCLocale) {
    // The variables are set in the test process itself, since a command inherits its environment
    // from there. They are removed again before the checks so that later tests do not run under
    // them.
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    std::string cmd = "env", out;
    EXPECT_EQ(vm.vbm_popen_raw(cmd, out, 10), 0);
    unsetenv("LC_ALL");
    unsetenv("LANG");
    // The added newline lets the pattern match on the first line too. One count asks for a single
    // LC_ALL entry and the next for that entry to be C, so a second entry placed beside the
    // inherited one would fail.
    EXPECT_EQ(count_of("\n" + out, "\nLC_ALL="), 1) << out;
    EXPECT_EQ(count_of("\n" + out, "\nLC_ALL=C\n"), 1) << out;
    EXPECT_EQ(count_of(out, "LANG=de_DE.UTF-8\n"), 1) << out;  // the rest passes unchanged
}

TEST_F(RunnerTest, RefusedLineRunsNothing) {
    std::string cmd = "list vms; touch owned", out = "stale";
    std::string log = logged([&] {
        // The prefix is added before the line is refused, which is why the log quotes it with
        // VBoxManage -q in front. A shell reading this line would have created the file `owned`.
        EXPECT_EQ(vm.vbm_popen(cmd, out, "list", true, true, 45, false), kVmCommandRefused);
    });
    EXPECT_TRUE(fake_calls().empty());
    EXPECT_FALSE(file_exists("owned"));
    EXPECT_EQ(count_of(log, "not of the controller's quoting: VBoxManage -q list vms; touch owned"),
              1);
}

// A locked session or an unreachable service is retried five times with doubling waits, 31 seconds
// in all, whether or not retries are asked for. Other failures are retried only on request, with
// one second between attempts. Output that parses as success is not retried even then.
TEST_F(RunnerTest, RetryPolicy) {
    struct {
        const char* code;
        bool retry_failures;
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
        // A clock for each row starts with an empty list of sleeps, and removing the call log does
        // the same for the calls. Otherwise one row's attempts would count towards the next.
        FAKE_CLOCK clock;
        unlink((root + "/fake_calls").c_str());
        set_fake_output(std::string("VBoxManage: error: ") + c.code + "\n");
        std::string cmd = "controlvm x pause", out;
        testing::internal::CaptureStderr();
        int r = vm.vbm_popen(cmd, out, "pause VM", true, c.retry_failures, 45, false);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, vbox_parse_result(std::string("VBoxManage: error: ") + c.code)) << c.code;
        EXPECT_EQ(clock.sleeps(), c.sleeps) << c.code << " " << c.retry_failures;
        // The first attempt has no wait before it, so five sleeps mean six calls.
        EXPECT_EQ(fake_calls().size(), c.sleeps.size() + 1) << c.code;
    }
}

TEST_F(RunnerTest, ErrorReportCarriesNotesOnce) {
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
    // Without this check a short output would make the subtraction below wrap round, and substr
    // would throw instead of the test failing plainly.
    ASSERT_GE(out.size(), notes.size());
    EXPECT_EQ(out.substr(out.size() - notes.size()), notes);
    // The report shows the result as a signed decimal: -2135228409 is 0x80bb0007. Six attempts are
    // made, yet the report and its notes may appear once.
    EXPECT_EQ(count_of(log,
                       "Error in pause VM for VM: -2135228409\nCommand:\n"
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
        // The runner rewrites the command in place, so it is set afresh before each call;
        // otherwise the prefix would be added to a line that already has it.
        cmd = "list vms";
        testing::internal::CaptureStderr();
        vm.vbm_popen(cmd, out, "x", true, false, 45, false);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(log,
                           "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                           "be reinstalled.\n\n"),
                  1)
            << code;
    }
    set_fake_output("VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - x\n");

    cmd = "list vms";
    testing::internal::CaptureStderr();
    // With error reporting off, nothing goes to stderr and no notes are added to the output. The
    // result and the retries stay the same.
    EXPECT_EQ(vm.vbm_popen(cmd, out, "x", false, false, 45, true), kVboxServiceUnreachable);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out.find("Notes:"), std::string::npos);
    // Every attempt is traced even when nothing is logged.
    EXPECT_EQ(count_of(read_file("vbox_replay.txt"), "VBoxManage -q list vms\n"), 6);
    // One attempt and five retries make six records. The calls in the loop above had tracing off
    // and add none.
    EXPECT_EQ(count_of(read_file("vbox_trace.txt"), "\nCommand: VBoxManage -q list vms\n"), 6);
}

TEST_F(RunnerTest, TraceRecordFormat) {
    set_fake_output("out\n", 0, "VBoxManage: error: Code X (0x80004005)\n");
    std::string cmd = "showvminfo \"x\"", out;
    vm.vbm_popen(cmd, out, "x", false, false, 45, true);
    EXPECT_EQ(read_file("vbox_replay.txt"), "VBoxManage -q showvminfo \"x\"\n");
    // The exit code field holds the parsed result, not the process's status: 0x80004005 read as a
    // signed int is -2147467259. regex_match has to cover the whole file, so a second record or
    // stray text would also fail.
    std::regex record(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+\\): \nCommand: VBoxManage -q "
        "showvminfo \"x\"\nExit Code: -2147467259\nOutput:\nout\nVBoxManage: error: Code X "
        "\\(0x80004005\\)\n\n");
    EXPECT_TRUE(std::regex_match(read_file("vbox_trace.txt"), record))
        << read_file("vbox_trace.txt");
}

TEST_F(RunnerTest, UnwritableTraceFilesAreSkipped) {
    // A directory under the file's name cannot be opened for writing even by root, whom permission
    // bits would not stop.
    mkdir("vbox_trace.txt", 0755);
    mkdir("vbox_replay.txt", 0755);
    std::string cmd = "list vms", out;
    EXPECT_EQ(vm.vbm_popen(cmd, out, "x", true, true, 45, true), 0);
}

TEST_F(RunnerTest, TimeLimitKillsTheProcessGroup) {
    set_fake_output("never printed\n", 30);
    std::string cmd = "VBoxManage -q controlvm x poweroff", out;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vm.vbm_popen_raw(cmd, out, 1), kVmTimedOut);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The upper bound lies far below the command's 30 seconds, so passing it means the command was
    // cut short. The lower one shows that the one-second limit was waited for, with a little room
    // for timing.
    EXPECT_LT(took, 5);
    EXPECT_GE(took, 0.9);
    int sleeper = atoi(read_file(root + "/fake_sleeper").c_str());
    ASSERT_GT(sleeper, 0);
    // The grandchild went down with the group (gone, or a zombie awaiting init).
    bool gone = wait_until([&] { return process_ended(sleeper); }, 2);
    EXPECT_TRUE(gone);
}

TEST_F(RunnerTest, NoLimitWaitsForTheCommand) {
    set_fake_output("done\n", 1, "to stderr\n");
    std::string cmd = "list vms", out;
    // A limit of 0 means none. The fake takes a second to answer, so returning early would lose
    // its output.
    EXPECT_EQ(vm.vbm_popen(cmd, out, "x", true, false, 0, false), 0);
    EXPECT_EQ(out, "done\nto stderr\n");
}

TEST_F(RunnerTest, DetachedDescendantHoldingThePipeDoesNotBlock) {
    // The shell exits at once, but the background sleep keeps the write end of the output pipe
    // open. A runner waiting for end of file would hang for 20 seconds, so it has to go by the end
    // of the command itself.
    std::string cmd = shell_command("echo started; sleep 20 & echo $! > holder"), out;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vm.vbm_popen_raw(cmd, out, 0), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5);
    EXPECT_EQ(out, "started\n");
    int holder = atoi(read_file("holder").c_str());
    // This also protects the kill below: signalling pid 0 would hit the test's own process group.
    ASSERT_GT(holder, 0);
    kill(holder, SIGKILL);
}

TEST_F(RunnerTest, ChildInheritsNoExtraDescriptor) {
    // Descriptors deliberately not close-on-exec, one of them above 1024 (a
    // limit a closing loop might stop at); the soft limit is raised if needed.
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    struct rlimit saved = rl;
    // The soft limit can go no higher than the hard one. Where the hard limit is below 2000 it is
    // left alone, and the check on descriptor 1500 is skipped if dup2 then fails.
    if (rl.rlim_cur < 2000 && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= 2000)) {
        rl.rlim_cur = 2000;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 leaves close-on-exec off on the copy, so the descriptor would survive the exec unless
    // the runner closes it.
    ASSERT_EQ(dup2(fd, 50), 50);
    bool high = dup2(fd, 1500) == 1500;
    std::string cmd = "ls /proc/self/fd", out;
    EXPECT_EQ(vm.vbm_popen_raw(cmd, out, 10), 0);
    close(50);
    if (high) close(1500);
    close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(out.find("50\n"), std::string::npos) << out;
    if (high) {
        EXPECT_EQ(out.find("1500\n"), std::string::npos) << out;
    }
    // Shows that ls really listed something; empty output would pass the checks above.
    EXPECT_NE(out.find("0\n"), std::string::npos);
}

}  // namespace

namespace {

using SimRunnerTest = ControllerTest;

TEST_F(SimRunnerTest, TimeLimitAgainstAHangingSimulator) {
    set_fault_rules("* \"controlvm * poweroff\" hang 30\n1 \"list vms\" delay 1\n");
    vboxmanage::VBOX_VM vm;
    std::string cmd = "controlvm \"x\" poweroff", out;
    auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    // The 30-second hang far exceeds the limit of 2. The checks below show the timeout as -182 in
    // both the log and the trace.
    EXPECT_EQ(vm.vbm_popen(cmd, out, "poweroff VM", true, false, 2, true), kVmTimedOut);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 6);
    EXPECT_EQ(count_of(log, "Error in poweroff VM for VM: -182"), 1);
    EXPECT_NE(read_file("vbox_trace.txt").find("Exit Code: -182"), std::string::npos);
    // A slow command within its limit completes normally.
    cmd = "list vms";
    EXPECT_EQ(vm.vbm_popen(cmd, out, "list", true, false, 5, false), 0);
}

// The children of this process (of all its threads), read without starting
// any process.
std::vector<int> my_children() {
    std::vector<int> pids;
    std::string dir = "/proc/" + std::to_string(getpid()) + "/task";
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/children");
        for (int pid; in >> pid;) pids.push_back(pid);
    }
    if (d) closedir(d);
    return pids;
}

// While a VBoxManage command runs, the process under the harness is the
// simulator's VBoxManage itself, started with the C locale: no shell between.
TEST_F(SimRunnerTest, RunningCommandIsVBoxManageItself) {
    set_fault_rules("* \"list vms\" hang 30\n");
    vboxmanage::VBOX_VM vm;
    // The flag is atomic because both threads use it while running. The two strings need no lock:
    // the watcher writes them, and the test reads them after the join.
    std::atomic<bool> done{false};
    std::string exe, environ_text;
    char self_buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t self_len = readlink("/proc/self/exe", self_buf, sizeof self_buf - 1);
    ASSERT_GT(self_len, 0);
    const std::string self(self_buf, static_cast<size_t>(self_len));
    std::thread watcher([&] {
        // Bounded by the command's time limit: the runner kills it after 2 s.
        while (!done && exe.empty()) {
            for (int pid : my_children()) {
                char buf[4096];
                ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf,
                                     sizeof buf - 1);
                if (n <= 0) continue;
                std::string target(buf, static_cast<size_t>(n));
                // A child still between its spawn and its exec runs this program.
                if (target == self) continue;
                // The new program's environment reads empty until its exec has
                // laid out the new stack, a moment after the exe link changes.
                std::string env = read_file("/proc/" + std::to_string(pid) + "/environ");
                if (env.empty()) continue;
                // A non-empty `exe` ends the watch, so it is set only once the environment has
                // been read as well.
                exe = target;
                environ_text = env;
            }
            usleep(2000);
        }
    });
    std::string cmd = "list vms", out;
    std::string log = logged([&] { vm.vbm_popen(cmd, out, "list", true, false, 2, false); });
    // Ends the watcher even if it never saw the program; without this the join could wait forever.
    done = true;
    watcher.join();
    EXPECT_EQ(exe, std::string(GW_BINARY_DIR) + "/sim/bin/VBoxManage");
    // Entries in environ are separated by zero bytes, and the one put in front lets the first
    // entry match too. The length of 10 is spelled out because a plain C string would end at its
    // leading zero.
    EXPECT_NE((std::string(1, '\0') + environ_text).find(std::string("\0LC_ALL=C\0", 10)),
              std::string::npos);
}

// A command line VirtualBox can't read gets the same answer every time: one
// attempt even with retries asked for, and its usage text once in the log.
TEST_F(SimRunnerTest, UsageErrorIsNotRetried) {
    FAKE_CLOCK clock;
    vboxmanage::VBOX_VM vm;
    std::string cmd = "modifyvm \"gw\" --memory -5 ", out;
    int r = 0;
    std::string log =
        logged([&] { r = vm.vbm_popen(cmd, out, "modifymem", true, true, 45, true); });
    EXPECT_EQ(r, kVboxCommandFailed);
    // Retries are asked for here, and an ordinary failure would then sleep five times for one
    // second.
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_EQ(sim_calls().size(), 1u);
    EXPECT_EQ(count_of(log, "Error in modifymem for VM"), 1);
    EXPECT_EQ(count_of(log, "Invalid --memory argument"), 1) << log;
    EXPECT_EQ(count_of(log, "Usage:"), 1) << log;
    EXPECT_EQ(count_of(read_file("vbox_replay.txt"), "--memory -5"), 1);
}

// The job's negative memory size reaches VirtualBox as given; creation stops
// at its refusal with one attempt, one report and the usage text once, in
// the log and in the trace.
TEST_F(SimRunnerTest, NegativeMemorySizeStopsCreationAfterOneAttempt) {
    FAKE_CLOCK clock;
    vboxmanage::VBOX_VM vm;
    make_vm(vm, "gw_negative_memory");
    vm.memory_size_mb = -5;
    int r = 0;
    std::string log = logged([&] { r = vm.create_vm(); });
    EXPECT_EQ(r, kVboxCommandFailed);
    EXPECT_TRUE(clock.sleeps().empty()) << testing::PrintToString(clock.sleeps());
    EXPECT_EQ(count_of(log, "Invalid --memory argument"), 1) << log;
    EXPECT_EQ(count_of(log, "Usage:"), 1);
    EXPECT_EQ(count_of(read_file("vbox_trace.txt"), "Usage:"), 1);
    int memory_calls = 0;
    // Creation runs other commands as well, so the count is taken over all recorded lines rather
    // than from the number of calls.
    for (const std::string& line : sim_call_lines()) memory_calls += count_of(line, "--memory -5");
    EXPECT_EQ(memory_calls, 1);
    vm.deregister_vm(true);
}

}  // namespace

namespace {

// In a child test process: no more processes may be created.
void forbid_fork() {
    if (chdir("/") != 0) _exit(2);  // any trace file of the child is then skipped
    // Linux does not hold root to the process limit, so the child gives up root first. Neither
    // step can be undone, so this may run only in a throwaway process. The separate exit codes set
    // a failed preparation apart from a failed check, which gives 1.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(4);
}

// The child's checks: 0 when the failure was reported as it should be.
int command_start_failure() {
    forbid_fork();
    vboxmanage::VBOX_VM vm;
    std::string cmd = "list vms";
    std::string out = "stale";
    int r = vm.vbm_popen_raw(cmd, out, 0);
    // The output has to be cleared even though no command ran; leftover text could pass for a
    // result.
    return r == kVmCommandRefused && out.empty() ? 0 : 1;
}

int front_end_fork_failure() {
    forbid_fork();
    vboxmanage::VBOX_VM vm;
    vm.vm_name = "x";
    int r = vm.launch_vboxvm();
    // A pid left at 0 tells the caller that there is no front end to watch or reap.
    return r == kVmForkFailed && vm.vm_pid == 0 ? 0 : 1;
}

TEST(SpawnFailureDeathTest, CommandThatCannotBeStarted) {
    // The statement runs in a child process, so the dropped privileges and the limit never reach
    // the other tests. Both the exit status and the text on stderr must match.
    EXPECT_EXIT(_exit(command_start_failure()), testing::ExitedWithCode(0),
                "vbm_popen popen failed! \\([0-9]+\\)\\.");
}

TEST(SpawnFailureDeathTest, FrontEndThatCannotBeForked) {
    EXPECT_EXIT(_exit(front_end_fork_failure()), testing::ExitedWithCode(0),
                "Launching virtualbox/vboxheadless failed!\\.\n.*        Error: .* \\([0-9]+\\)");
}

}  // namespace
