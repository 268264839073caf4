// The guest toolkit against the harness's own readers: what a guest writes
// with guest/guestwarden.sh (and gw-floppy) is what the harness's trigger
// readers and host-side floppy channel read, for names and texts with
// spaces, newlines and non-ASCII characters; every file appears whole.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/guestwarden_triggers.h"
#include "job/floppyio.h"
#include "lib/filesys.h"
#include "runtime/runtime_state.h"
#include "tests/support/harness_fixture.h"
#include "tests/support/procs.h"

namespace {

// Both paths come from build macros, so the tests run the script in the source tree and the tools
// just built, not installed copies.
const std::string kLibrary = std::string(GW_SOURCE_DIR) + "/guest/guestwarden.sh";
const std::string kToolDir = std::string(GW_BINARY_DIR) + "/guest/bin";

struct ShResult {
    // Stays -1 when the pipes can't be made, which is an exit status that none of the tests
    // expects.
    int status = -1;
    std::string out;
};

// Everything up to the end of `fd`, which it then closes.
std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    // Stops at end of file and also on a read error. End of file comes only when every write end
    // of a pipe is closed, so callers close their own copy first.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Runs `script` in sh after sourcing the toolkit; `args` are $1, $2, ...
// (so texts reach the toolkit without any quoting), `input` its stdin.
ShResult toolkit(const std::string& script, const std::vector<std::string>& args = {},
                 const std::string& input = "") {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child must drop its copy of the write end, or a script that reads its stdin to the
        // end would wait for itself.
        close(in[1]);
        close(out[0]);
        // With sh -c the word after the script becomes $0, so the library's path arrives there and
        // `args` start at $1. The script therefore sources the library without its path being
        // quoted into the text.
        std::vector<std::string> argv = {"sh", "-c", ". \"$0\"\n" + script, kLibrary};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        // The pointers lead into the strings of argv, which must not change between here and
        // execv.
        for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        execv("/bin/sh", cargv.data());
        // Reached only if execv fails. _exit keeps the child from running the test program's exit
        // handlers or flushing stdio buffers copied by fork.
        _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, read_all below would never see the end of the output.
    close(out[1]);
    // All input goes out before any output is read, so it has to be small enough for the pipe's
    // buffer.
    ssize_t w = write(in[1], input.data(), input.size());
    (void)w;
    // Gives the script end of file on stdin; with an empty `input` it sees that at once.
    close(in[1]);
    ShResult r;
    // Output is drained before waitpid: a script that fills the pipe could not exit while nobody
    // reads.
    r.out = read_all(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A death by signal is reported the way a shell does it: signal 9 becomes 137, so it can't
    // pass for one of the toolkit's own small statuses.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Names come in readdir's order, which is not sorted, so the tests compare lists of at most one
// name. A missing folder gives an empty list.
std::vector<std::string> shared_names() {
    std::vector<std::string> names;
    DIR* d = opendir("shared");
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

// Points both sides at the same places: the guest finds the folder and the floppy image through
// environment variables, the harness through the working directory and `vm`. The relative "shared"
// and slot + "/shared" are meant to be one folder, so the base SetUp has to run first.
class ToolkitTest : public HarnessTest {
  protected:
    void SetUp() override {
        HarnessTest::SetUp();
        mkdir("shared", 0755);
        // Set in this process and inherited by each sh that toolkit() starts, since execv passes
        // the environment on.
        setenv("GUESTWARDEN_SHARED", (slot + "/shared").c_str(), 1);
        setenv("GUESTWARDEN_FLOPPY", (slot + "/vm_floppy.img").c_str(), 1);
        // Copied into a string before setenv below, which may invalidate the pointer getenv
        // returned.
        old_path_ = getenv("PATH") ? getenv("PATH") : "";
        // The build's tool directory goes in front, so its tools win over others of the same name.
        setenv("PATH", (kToolDir + ":" + old_path_).c_str(), 1);
        // These three names must match the ones guest() gives the script, or the two sides would
        // look at different files.
        vm.completion_trigger_file = "done file ü.txt";
        vm.temporary_exit_trigger_file = "later";
        vm.fraction_done_filename = "progress";
    }
    void TearDown() override {
        unsetenv("GUESTWARDEN_SHARED");
        unsetenv("GUESTWARDEN_FLOPPY");
        setenv("PATH", old_path_.c_str(), 1);
        HarnessTest::TearDown();
    }
    // The toolkit with the job's names set as the application sets them.
    ShResult guest(const std::string& call, const std::vector<std::string>& args = {},
                   const std::string& input = "") {
        // toolkit() puts the sourcing line before this text, so the assignments run after the
        // library is loaded and before `call`. A `call` may begin by emptying one of them again,
        // as the refusal cases do.
        return toolkit(
            "GW_COMPLETION_FILE='done file ü.txt' GW_TEMPORARY_EXIT_FILE=later "
            "GW_PROGRESS_FILE=progress\n" +
                call,
            args, input);
    }
    vboxmanage::VBOX_VM vm;
    std::string old_path_;
};

// Leading spaces and trailing newlines matter here: shell command substitution drops trailing
// newlines, and careless reading trims spaces, so a text passed through either would come back
// shorter.
const std::string kAwkward = "  Fertig: 2262 Primzahlen – ✓ ünïcødé  \nzweite Zeile\n\n";

TEST_F(ToolkitTest, CompletionAndTemporaryExitReadAsMeant) {
    struct Case {
        const char* number;
        std::string message;
        const char* notice;  // "" leaves the argument out
        // What the completion reader reports, not the number written: 3 and -7 both read back as
        // 1. The temporary exit reader takes the same number as a delay.
        unsigned long code;
        bool is_notice;
    } cases[] = {
        {"0", "", "", 0, false},
        {"3", kAwkward, "1", 1, true},
        {"-7", "one line", "0", 1, false},
        {"0", "\n\nonly newlines before\n", "1", 0, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {c.number, c.message};
        if (*c.notice) args.push_back(c.notice);
        ASSERT_EQ(guest("gw_finish \"$@\"", args).status, 0) << c.number;
        ASSERT_TRUE(completion_file_exists(vm));
        // The starting values are wrong on purpose: 9 is no expected code and `notice` begins as
        // the opposite of the expected flag, so a reader that leaves them alone fails.
        unsigned long code = 9;
        bool notice = !c.is_notice;
        std::string msg;
        read_completion_file_info(code, notice, msg, vm);
        EXPECT_EQ(code, c.code) << c.number;
        EXPECT_EQ(notice, c.is_notice) << c.number;
        EXPECT_EQ(msg, c.message) << c.number;

        ASSERT_EQ(guest("gw_temporary_exit \"$@\"", args).status, 0);
        ASSERT_TRUE(temporary_exit_file_exists(vm));
        int delay = 5;
        notice = !c.is_notice;
        read_temporary_exit_file_info(delay, notice, msg, vm);
        EXPECT_EQ(delay, std::max(0, atoi(c.number)));  // a delay below 0 is taken as 0
        EXPECT_EQ(notice, c.is_notice);
        EXPECT_EQ(msg, c.message);
        // Clears the file for the next round and for the final listing, where only the completion
        // file, replaced in each round, may remain.
        EXPECT_EQ(delete_temporary_exit_trigger_file(vm), 0);
    }
    EXPECT_EQ(shared_names(), std::vector<std::string>{"done file ü.txt"});  // no temporary left
}

TEST_F(ToolkitTest, ProgressReadsAsMeantAndNonsenseIsRefused) {
    double fraction = -1;
    // The order counts: 1e-1 comes last, and the 0.1 it leaves is what the refusals below are
    // measured against.
    for (const char* v : {"0.25", "1", "0", ".5", "1e-1"}) {
        ASSERT_EQ(guest("gw_progress \"$1\"", {v}).status, 0) << v;
        read_fraction_done(fraction, vm);
        EXPECT_DOUBLE_EQ(fraction, atof(v)) << v;
    }
    // In turn: above 1, not a number, below 0, empty, two numbers, and nan, which a plain range
    // comparison can let through.
    for (const char* v : {"2", "abc", "-0.1", "", "0.5 0.7", "nan"}) {
        ShResult r = guest("gw_progress \"$1\" 2>/dev/null", {v});
        EXPECT_EQ(r.status, 2) << v;
        read_fraction_done(fraction, vm);
        EXPECT_DOUBLE_EQ(fraction, 0.1) << v;  // the last good value stands
    }
}

TEST_F(ToolkitTest, TrickleAndUploadWithUnusualNames) {
    const std::string trickle = "mid way ünï";
    const std::string body = "<chunk>5</chunk>\n<note>  spaced – ✓ </note>\n";
    vm.trickle_trigger_files = {trickle};
    ASSERT_EQ(guest("gw_trickle \"$1\" \"$2\"", {trickle, body}).status, 0);
    // A second one before the harness has sent the first would replace it.
    EXPECT_EQ(guest("gw_trickle \"$1\" x 2>/dev/null", {trickle}).status, 3);
    // With a limit of 0 it looks without waiting: 1 while the file is there, 0 once the harness
    // has taken it, as the same call shows further down.
    EXPECT_EQ(guest("gw_wait_gone \"$1\" 0", {trickle}).status, 1);
    std::string log = logged([&] { check_trickle_triggers(vm); });
    // The trickle's name becomes the variety line and the body follows byte for byte.
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>" + trickle + "</variety>\n" + body);
    EXPECT_NE(log.find("Reporting a trickle. (" + trickle + ")"), std::string::npos);
    EXPECT_EQ(guest("gw_wait_gone \"$1\" 0", {trickle}).status, 0);

    const std::string upload = "résultat final.txt";
    const std::string content = "line one\nline two – ✓\n";
    vm.intermediate_upload_files.resize(1);
    vm.intermediate_upload_files[0].file = upload;
    // With no second argument gw_upload takes the content from stdin.
    ASSERT_EQ(guest("gw_upload \"$1\"", {upload}, content).status, 0);
    log = logged([&] { check_intermediate_uploads(vm); });
    EXPECT_NE(log.find("Reporting an intermediate file. (" + upload + ")"), std::string::npos);
    EXPECT_TRUE(file_exists("talox_ufr_" + upload));
    // Unlike a trickle, the uploaded file stays in the shared folder after it is reported.
    EXPECT_EQ(read_file("shared/" + upload), content);
    // gw_upload needs none of the job's file names, so toolkit() is called directly. The source
    // lies outside the shared folder, and the existing upload of that name is replaced, not
    // refused.
    ASSERT_EQ(toolkit("printf 'from a file\\n' > \"$2\"; gw_upload \"$1\" \"$2\"",
                      {upload, slot + "/source file"})
                  .status,
              0);
    EXPECT_EQ(read_file("shared/" + upload), "from a file\n");
    EXPECT_EQ(shared_names(), std::vector<std::string>{upload});
}

TEST_F(ToolkitTest, FilesAppearWhole) {
    // A guest replaces a 60 KiB trickle file again and again while the
    // harness's reader looks: every read is one whole version.
    const std::string name = "big";
    // Each version is one digit repeated 61440 times, so a mix of two versions shows as a second
    // digit and a partial one as a wrong size.
    for (int v = 0; v < 10; ++v) write_disk("v." + std::to_string(v), std::string(61440, '0' + v));
    pid_t pid = fork();
    if (pid == 0) {
        // Forty rounds cycle through the ten versions: round 1 puts v.1, round 10 puts v.0. The
        // first failed put ends the loop with status 1.
        ShResult r = toolkit(
            "i=0; while [ $i -lt 40 ]; do i=$((i+1)); c=$(printf '%s' $((i % 10)));"
            " gw_put_file \"$1\" \"$2.$c\" || exit 1; done",
            {name, slot + "/v"});
        _exit(r.status);
    }
    int reads = 0, torn = 0, status = 0;
    // WNOHANG returns 0 while the writer runs, so the parent reads as often as it can. The call
    // that ends the loop also fills `status`.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        std::string text;
        // Before the first put there is no file to read, so a failed read is skipped and not
        // counted.
        if (read_regular_file_in_dir("shared", name.c_str(), text, kTrickleBodyLimit, false) != 0)
            continue;
        ++reads;
        // The size is tested first, so text[0] is never reached for an empty text.
        if (text.size() != 61440u || text.find_first_not_of(text[0]) != std::string::npos) ++torn;
    }
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Without a single successful read, torn == 0 would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(shared_names(), std::vector<std::string>{name});
}

// Each refused call must end with status 2 and leave the shared folder empty, so a bad name or
// setting is caught before anything is written.
TEST_F(ToolkitTest, RefusesWhatTheHarnessWouldRefuse) {
    // One character more than the longest accepted name, which the end of the test stores and
    // reads back.
    const std::string long_name(256, 'n');
    struct Case {
        const char* call;
        std::vector<std::string> args;
    } cases[] = {
        {"gw_put \"$1\" x", {"a/b"}},
        {"gw_put \"$1\" x", {".."}},
        {"gw_put \"$1\" x", {""}},
        {"gw_put \"$1\" x", {long_name}},
        {"gw_trickle \"$1\" x", {"../up"}},
        {"gw_finish x", {}},
        {"gw_finish 0 msg yes", {}},
        {"gw_temporary_exit 1.5", {}},
        {"GW_COMPLETION_FILE=; gw_finish 0", {}},
        {"GW_PROGRESS_FILE=; gw_progress 0.5", {}},
        {"GUESTWARDEN_SHARED=; gw_put ok x", {}},
        {"GUESTWARDEN_FLOPPY=; gw_floppy_read", {}},
        {"GUESTWARDEN_FLOPPY_TOOL=/nonexistent/gw-floppy; gw_floppy_read", {}},
    };
    for (const Case& c : cases) {
        ShResult r = guest(std::string(c.call) + " 2>/dev/null", c.args);
        EXPECT_EQ(r.status, 2) << c.call;
    }
    EXPECT_TRUE(shared_names().empty());
    // Without the variable the library looks where a Linux guest has the folder.
    struct stat sb;
    // The outcome is known only on a machine with neither folder; elsewhere the call could write
    // into a real one.
    if (stat("/media/sf_shared", &sb) != 0 && stat("/mnt/shared", &sb) != 0) {
        EXPECT_EQ(guest("unset GUESTWARDEN_SHARED; gw_put ok x 2>/dev/null").status, 2);
    }
    EXPECT_EQ(guest("gw_put \"$1\" x", {std::string(255, 'n')}).status, 0);  // the longest name
    EXPECT_EQ(read_file("shared/" + std::string(255, 'n')), "x");
    ShResult got = guest("gw_get \"$1\"", {std::string(255, 'n')});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "x");
    // A valid name with no file gives 1, apart from the 2 for a name that is refused.
    EXPECT_EQ(guest("gw_get missing").status, 1);
}

// Returns 0xff when the byte can't be read, a value none of the callers expects, so a missing or
// short image fails the comparison.
unsigned char image_byte(const std::string& path, off_t offset) {
    unsigned char b = 0xff;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0 && pread(fd, &b, 1, offset) != 1) b = 0xff;
    if (fd >= 0) close(fd);
    return b;
}

TEST_F(ToolkitTest, FloppyChannelBothWays) {
    const std::string image = slot + "/vm_floppy.img";
    FloppyIONS::FloppyIO host(image.c_str(), 0);
    ASSERT_TRUE(host.ready());
    EXPECT_EQ(guest("gw_floppy_read").status, 1);  // nothing new yet

    const std::string text =
        "<app_init_data>\n  <user_name>Zoë Müller</user_name>\n</app_init_data>\n";
    ASSERT_EQ(host.send(text), static_cast<int>(text.size()));
    ShResult r = guest("gw_floppy_read");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, text);
    // Bytes 28670 and 28671 are the flags of the two directions: this one is 0 once the guest has
    // read, and the next turns 1 with the guest's write and 0 after the host's receive.
    EXPECT_EQ(image_byte(image, 28670), 0);  // marked read
    // A text is delivered once; a second read finds nothing new.
    EXPECT_EQ(guest("gw_floppy_read").status, 1);

    const std::string answer = "answer with spaces\nand ✓\n";
    ASSERT_EQ(guest("gw_floppy_write \"$1\"", {answer}).status, 0);
    EXPECT_EQ(image_byte(image, 28671), 1);
    std::string got;
    EXPECT_EQ(host.receive(&got), static_cast<int>(answer.size()));
    EXPECT_EQ(got, answer);
    EXPECT_EQ(image_byte(image, 28671), 0);

    // Texts longer than an area are cut as the host cuts them.
    ASSERT_EQ(guest("gw_floppy_write \"$1\" 2>/dev/null", {std::string(20000, 'b')}).status, 0);
    EXPECT_EQ(host.receive(&got), 14334);
    // send returns the length after the cut, 14334 of 20000, not the length offered.
    ASSERT_EQ(host.send(std::string(20000, 'a')), 14334);
    EXPECT_EQ(guest("gw_floppy_read").out, std::string(14334, 'a'));
}

TEST_F(ToolkitTest, FloppyReadWaitsForTheHost) {
    const std::string image = slot + "/vm_floppy.img";
    FloppyIONS::FloppyIO host(image.c_str(), 0);
    ASSERT_TRUE(host.ready());
    // The reader starts first and waits; the host's send is what it waits for.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        // The blocking read runs in a child, so that this process can watch it and send later. The
        // text comes back through the pipe and the status as the exit code.
        ShResult r = guest("gw_floppy_read 30");
        ssize_t w = write(out[1], r.out.data(), r.out.size());
        (void)w;
        _exit(r.status);
    }
    // read_all below ends only when the last write end closes, so the parent gives up its own now.
    close(out[1]);
    // The reader has looked at the floppy twice and found nothing.
    std::vector<int> readers;
    ASSERT_TRUE(wait_until(
        [&] {
            // Finds the tool by its arguments, which also shows that the 30 seconds and the image
            // path reach it.
            readers = processes_running({"read", "--wait", "30", image});
            return !readers.empty();
        },
        10))
        << "the reader never started";
    // Only the growth from here counts: two more read calls mean that it keeps looking and does
    // not sleep until the limit.
    long looked = read_calls(readers[0]);
    EXPECT_TRUE(wait_until([&] { return read_calls(readers[0]) >= looked + 2; }, 10))
        << "the reader does not poll";
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);  // still waiting: nothing was sent
    ASSERT_EQ(host.send("late news"), 9);
    // Returns when the child has exited, so the waitpid after it has nothing long to wait for.
    std::string got = read_all(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(got, "late news");
}

}  // namespace
