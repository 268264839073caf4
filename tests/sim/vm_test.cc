// The VM process: start, control, CPU use, guest time, saved states,
// snapshots, the guest's files, floppy and network, and its deaths.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "sim/vboxmanage/session.h"
#include "tests/support/sim_fixture.h"

namespace {

// Shared base of the VM tests, including the lock and bandwidth suites below. It fixes the machine
// name as "vm", so a test that calls start() again must unregister the earlier machine first.
class VmTest : public SimTest {
  protected:
    // Creates and starts a VM running `scenario`; returns its process id.
    int start(const std::string& scenario, bool floppy = false) {
        // Zero stands for "no process", which is why callers assert that the pid is greater than 0
        // before they signal or measure it.
        if (!make_vm("vm", scenario, floppy)) return 0;
        RunResult r = vbm({"startvm", "vm", "--type", "headless"});
        // Google Test's ASSERT macros can't be used in a function that returns a value, so
        // failures here are recorded and the helper carries on to return the pid.
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(
            r.out.find(
                "Waiting for VM \"vm\" to power on...\nVM \"vm\" has been successfully started.\n"),
            std::string::npos)
            << r.out;
        return vm_pid("vm");
    }
    // Gives only the exit status; tests that also check the message call vbm directly.
    int control(const std::string& op) { return vbm({"controlvm", "vm", op}).status; }
    // CPU seconds the process used during `seconds` of wall time.
    double cpu_during(int pid, double seconds) {
        // The process's CPU total is cumulative, so the use within the interval is the difference
        // of two readings.
        double before = process_cpu(pid);
        usleep(static_cast<useconds_t>(seconds * 1e6));
        return process_cpu(pid) - before;
    }
};

TEST_F(VmTest, StartWritesTheLogAndRunsTheGuest) {
    // The "%s" must come out unchanged, which shows that guest text is never used as a format
    // string. Each escaped \n in the write step becomes a newline in the file.
    int pid = start("log hello %s guest\nwrite done.txt 0\\n0\\nfinished\nidle 30\n");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(vm_state("vm"), "running");
    ASSERT_TRUE(wait_until([&] { return shared_exists("done.txt"); }, 5));
    EXPECT_EQ(shared_file("done.txt"), "0\n0\nfinished");
    std::string log = vbox_log("vm");
    EXPECT_NE(log.find(" Process ID: " + std::to_string(pid) + "\n"), std::string::npos);
    EXPECT_NE(log.find(" VMMDev: Guest Log: hello %s guest\n"), std::string::npos) << log;
    // The stamp HH:MM:SS.ffffff is 15 characters, and the space after it makes 16. The check is on
    // the kind of character only, not on the exact layout.
    EXPECT_EQ(log.substr(0, 16).find_first_not_of("0123456789:. "), std::string::npos)
        << "lines start with HH:MM:SS.ffffff";
    // While the VM runs, a second start, a settings change and removal are all refused, each with
    // its own message.
    EXPECT_NE(vbm({"startvm", "vm"}).out.find("is already locked by a session"), std::string::npos);
    EXPECT_NE(vbm({"modifyvm", "vm", "--memory", "64"})
                  .out.find("VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"),
              std::string::npos);
    EXPECT_NE(vbm({"unregistervm", "vm", "--delete"}).out.find("while it is locked"),
              std::string::npos);
    EXPECT_EQ(control("poweroff"), 0);
    // There is deliberately no polling here: the process must already be gone when the command
    // returns.
    EXPECT_FALSE(process_alive(pid)) << "poweroff returns after the process is gone";
    EXPECT_EQ(vm_state("vm"), "poweroff");
    // Powering off a machine that is already off is an error, not a silent success.
    EXPECT_NE(control("poweroff"), 0);
}

TEST_F(VmTest, PauseStopsCpuUseAndGuestTime) {
    int pid = start("work 1.5 100\nwrite after.txt x\nidle 30\n");
    ASSERT_GT(pid, 0);
    // 0.1 CPU seconds in 0.4 seconds of wall time is the quarter core. This reading shows that the
    // guest was busy, without which the low reading after the pause would prove nothing.
    EXPECT_GT(cpu_during(pid, 0.4), 0.1);  // a quarter core even on a crowded host
    ASSERT_EQ(control("pause"), 0);
    EXPECT_EQ(vm_state("vm"), "paused");
    EXPECT_NE(vbm({"controlvm", "vm", "pause"}).out.find("Invalid machine state: Paused"),
              std::string::npos);
    // The 1.6 seconds are longer than the guest's whole 1.5 seconds of work, so if guest time ran
    // on during the pause, after.txt would exist by the next check.
    EXPECT_LT(cpu_during(pid, 1.6), 0.1);
    EXPECT_FALSE(shared_exists("after.txt")) << "guest time stood still";
    ASSERT_EQ(control("resume"), 0);
    double resumed = now_seconds();
    ASSERT_TRUE(wait_until([&] { return shared_exists("after.txt"); }, 5));
    // About 0.4 of the 1.5 seconds ran before the pause, leaving some 1.1. The bound of 0.7 allows
    // for work done while the commands themselves were running.
    EXPECT_GT(now_seconds() - resumed, 0.7) << "the remaining work still had to run";
}

TEST_F(VmTest, CpuCapHoldsTheProcessNearTheCap) {
    int pid = start("work 60 100\n");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(vbm({"controlvm", "vm", "cpuexecutioncap", "50"}).status, 0);
    // Dividing by the interval gives the share of one core: 1.25 CPU seconds in 2.5 seconds is
    // 0.5. The range from 0.3 to 0.7 leaves room for scheduling noise on either side of the cap.
    double used = cpu_during(pid, 2.5) / 2.5;
    RecordProperty("cpu_share_at_cap_50", std::to_string(used));
    EXPECT_GT(used, 0.3);
    EXPECT_LT(used, 0.7);
    // The live change must also show in the machine's reported settings, not just in the process's
    // behaviour.
    EXPECT_NE(vbm({"showvminfo", "vm", "--machinereadable"}).out.find("cpuexecutioncap=50\n"),
              std::string::npos);
}

TEST_F(VmTest, SavedStateResumesWhereTheGuestStopped) {
    int pid = start("write a.txt 1\nidle 1\nwrite b.txt 1\nidle 30\n");
    // Saving right after a.txt appears puts the guest in its one-second idle, so b.txt is still to
    // come.
    ASSERT_TRUE(wait_until([&] { return shared_exists("a.txt"); }, 5));
    ASSERT_EQ(control("savestate"), 0);
    EXPECT_FALSE(process_alive(pid));
    EXPECT_EQ(vm_state("vm"), "saved");
    EXPECT_NE(vbm({"modifyvm", "vm", "--memory", "64"})
                  .out.find("The machine is not mutable (state is Saved)"),
              std::string::npos);
    // A saved machine refuses a new memory size but accepts a cable change, so "saved" does not
    // block all settings.
    EXPECT_EQ(vbm({"modifyvm", "vm", "--cableconnected1", "off"}).status, 0);
    // With a.txt removed, a guest that booted from the start would write it again; that is what
    // the later check on a.txt looks for.
    unlink((shared_ + "/a.txt").c_str());
    // Longer than the one-second idle, so b.txt would appear now if the guest's clock still ran.
    guest_time_passes(1.2);
    EXPECT_FALSE(shared_exists("b.txt")) << "no guest time passes while saved";
    ASSERT_EQ(vbm({"startvm", "vm", "--type", "headless"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return shared_exists("b.txt"); }, 5));
    EXPECT_FALSE(shared_exists("a.txt")) << "resumed after the first step, not booted afresh";
    EXPECT_EQ(vm_state("vm"), "running");
}

TEST_F(VmTest, RestoringTheCurrentSnapshotRewindsTheGuest) {
    start("append log.txt A\nidle 0.4\nappend log.txt B\nidle 0.4\nappend log.txt C\nidle 30\n");
    // The pause has to land in the 0.4 seconds between A and B, so that the snapshot's position is
    // after the first append and before the second.
    ASSERT_TRUE(wait_until([&] { return shared_file("log.txt") == "A"; }, 5));
    ASSERT_EQ(control("pause"), 0);
    ASSERT_EQ(vbm({"snapshot", "vm", "take", "talox_1"}).status, 0);
    ASSERT_EQ(control("resume"), 0);
    ASSERT_TRUE(wait_until([&] { return shared_file("log.txt") == "ABC"; }, 5));
    EXPECT_NE(vbm({"snapshot", "vm", "restorecurrent"}).out.find("VBOX_E_INVALID_OBJECT_STATE"),
              std::string::npos)
        << "a running VM can't be restored";
    ASSERT_EQ(control("poweroff"), 0);
    RunResult r = vbm({"snapshot", "vm", "restorecurrent"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Restoring snapshot "), std::string::npos);
    // The snapshot was taken of a live, paused guest, so restoring it leaves a saved state to
    // resume from and not a machine that is powered off.
    EXPECT_EQ(vm_state("vm"), "saved");
    ASSERT_EQ(vbm({"startvm", "vm"}).status, 0);
    // The snapshot rewinds the guest but not the host's shared folder. The file keeps ABC from the
    // first run and the resumed guest appends B and C again, giving ABCBC; a fresh boot would have
    // added another A.
    EXPECT_TRUE(wait_until([&] { return shared_file("log.txt") == "ABCBC"; }, 5))
        << shared_file("log.txt");
}

TEST_F(VmTest, DeadVmProcessShowsAborted) {
    struct Case {
        const char* scenario;
        // True means that the test kills the process from outside; false means that the guest's
        // own crash step ends it. Both must end up as "aborted".
        bool kill_it;
    } cases[] = {{"idle 30\n", true}, {"idle 0.2\ncrash\n", false}};
    for (auto& c : cases) {
        int pid = start(c.scenario);
        ASSERT_GT(pid, 0);
        if (c.kill_it) kill(pid, SIGKILL);
        // Reaped by its keeper at once, not left as a zombie for us to collect.
        EXPECT_TRUE(wait_until([&] { return kill(pid, 0) != 0; }, 2)) << c.scenario;
        EXPECT_EQ(vm_state("vm"), "aborted") << c.scenario;
        EXPECT_NE(vbm({"controlvm", "vm", "poweroff"}).out.find("is not currently running"),
                  std::string::npos);
        // Frees the name "vm", since start() registers it anew in the next round.
        ASSERT_EQ(vbm({"unregistervm", "vm", "--delete"}).status, 0);
        unlink((slot_ + "/vm.vdi").c_str());
    }
}

TEST_F(VmTest, GuestPowerOffGuruAndRawLogLines) {
    int pid = start(
        "vboxlog VT-x is not available (VERR_VMX_NO_VMX)\nlog EXIT_OUT_OF_MEMORY\npoweroff 205\n");
    EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 5));
    // A guest that powers itself off counts as an orderly end even with status 205, so the state
    // is "poweroff" and not "aborted".
    EXPECT_EQ(vm_state("vm"), "poweroff");
    std::string log = vbox_log("vm");
    EXPECT_NE(log.find(" VT-x is not available (VERR_VMX_NO_VMX)\n"), std::string::npos);
    EXPECT_NE(log.find("VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n"), std::string::npos);
    ASSERT_EQ(vbm({"unregistervm", "vm", "--delete"}).status, 0);

    start("host-oom\nwrite after.txt x\nidle 30\n");
    // The host-oom step pauses the VM by itself; no control command has been sent. The write that
    // follows it must wait until the resume below.
    ASSERT_TRUE(wait_until([&] { return vm_state("vm") == "paused"; }, 5));
    EXPECT_NE(vbox_log("vm").find("rc=VERR_NO_MEMORY"), std::string::npos);
    guest_time_passes(0.2);
    EXPECT_FALSE(shared_exists("after.txt"));
    ASSERT_EQ(control("resume"), 0);
    EXPECT_TRUE(wait_until([&] { return shared_exists("after.txt"); }, 5));
    ASSERT_EQ(control("poweroff"), 0);
    ASSERT_EQ(vbm({"unregistervm", "vm", "--delete"}).status, 0);

    // After a guru step the process stays alive in the "gurumeditation" state, and it takes a
    // poweroff from outside to end it.
    pid = start("guru\n");
    ASSERT_TRUE(wait_until([&] { return vm_state("vm") == "gurumeditation"; }, 5));
    EXPECT_TRUE(process_alive(pid));
    EXPECT_NE(vbox_log("vm").find("Guru Meditation"), std::string::npos);
    EXPECT_EQ(control("poweroff"), 0);
    EXPECT_EQ(vm_state("vm"), "poweroff");
}

// Control commands that don't fit the running VM's state fail as the real
// tool does, and leave the VM as it was.
TEST_F(VmTest, ControlInTheWrongStateFails) {
    start("idle 30\n");
    // The rows share one VM and their order matters: the second row saves it, and the last two
    // rely on finding it saved. The same "resume" therefore fails with different messages in the
    // first and last rows.
    struct Case {
        const char* op;
        int status;
        const char* expect;
        const char* state_after;
    } cases[] = {
        {"resume", 1,
         "Invalid machine state: Running\nVBoxManage: error: Details: code "
         "VBOX_E_INVALID_VM_STATE (0x80bb0002)",
         "running"},
        {"savestate", 0, "100%", "saved"},
        {"savestate", 1, "Machine 'vm' is not currently running", "saved"},
        {"resume", 1, "Machine 'vm' is not currently running", "saved"},
    };
    for (auto& c : cases) {
        RunResult r = vbm({"controlvm", "vm", c.op});
        EXPECT_EQ(r.status, c.status) << c.op << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.op << "\n" << r.out;
        EXPECT_EQ(vm_state("vm"), c.state_after) << c.op;
    }
}

// The status of the guest's power-off is the VM process's exit status, and
// the VM log names it.
TEST_F(VmTest, GuestPowerOffStatusIsTheProcessExitStatus) {
    // The machine is only registered here, with an empty scenario. Each round below supplies its
    // own script, so start() is not used.
    ASSERT_TRUE(make_vm("vm", ""));
    std::string info = vbm({"showvminfo", "vm", "--machinereadable"}).out;
    // Skips the six characters of UUID=" and takes the 36 characters of a UUID in its usual text
    // form.
    std::string uuid = info.substr(info.find("UUID=\"") + 6, 36);
    struct Case {
        const char* step;
        int status;
    } cases[] = {{"poweroff 7", 7}, {"poweroff 205", 205}, {"poweroff", 0}};
    for (auto& c : cases) {
        // The disk image holds the scenario, so rewriting it gives the guest a new program while
        // the machine and its UUID stay the same.
        write_file(slot_ + "/vm.vdi", std::string("log before\n") + c.step + "\n");
        // The VM process as our own child, so that its exit status is ours to read.
        std::string exe = std::string(GW_BINARY_DIR) + "/sim/bin/VBoxHeadless";
        // waitpid works only on the caller's own children. A VM started through startvm would not
        // be one, so the test launches VBoxHeadless itself.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(exe.c_str(), exe.c_str(), "--startvm", uuid.c_str(), "--home", home_.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit ends the copy of the test process without running
            // its cleanup or further tests, and 127 matches none of the expected statuses.
            _exit(127);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        // Being killed by a signal is a different outcome from exiting, and WEXITSTATUS has a
        // meaning only after a normal exit.
        ASSERT_TRUE(WIFEXITED(st)) << c.step;
        EXPECT_EQ(WEXITSTATUS(st), c.status) << c.step;
        EXPECT_EQ(vm_state("vm"), "poweroff") << c.step;
        std::string line = "VMMDev: Guest Log: scenario: powering off with status " +
                           std::to_string(c.status) + "\n";
        EXPECT_NE(vbox_log("vm").find(line), std::string::npos) << vbox_log("vm");
    }
}

TEST_F(VmTest, NetworkBytesCountOnlyWhileTheCableIsIn) {
    start("send 100000 0.5\nrecv 2000 0.2\nwrite sent.txt x\nidle 30\n");
    // The cable has to come out within the half second that the send takes, so that part of the
    // 100000 bytes is still unsent.
    ASSERT_EQ(vbm({"controlvm", "vm", "setlinkstate1", "off"}).status, 0);
    // 0.8 seconds of guest time would be enough to finish the half-second send if it were not held
    // up.
    guest_time_passes(0.8);
    auto counter = [&](const char* which) {
        std::string out = vbm({"debugvm", "vm", "statistics", "--pattern", which}).out;
        size_t p = out.find("c=\"");
        // Skips the three characters of c=" and lets atof stop at the closing quote. The -1 tells
        // a missing counter from one that is really 0.
        return p == std::string::npos ? -1.0 : atof(out.c_str() + p + 3);
    };
    double stalled = counter("/Devices/*/TransmitBytes");
    EXPECT_LT(stalled, 100000);
    EXPECT_FALSE(shared_exists("sent.txt"));
    ASSERT_EQ(vbm({"controlvm", "vm", "setlinkstate1", "on"}).status, 0);
    // sent.txt is written after both the send and the recv, so once it exists the two counters are
    // final and can be compared exactly.
    ASSERT_TRUE(wait_until([&] { return shared_exists("sent.txt"); }, 5));
    EXPECT_EQ(counter("/Devices/*/TransmitBytes"), 100000);
    EXPECT_EQ(counter("/Devices/*/ReceiveBytes"), 2000);
    // A pattern that matches no counter still gives a complete XML document with an empty list,
    // checked byte for byte.
    std::string none = vbm({"debugvm", "vm", "statistics", "--pattern", "/Nothing/*"}).out;
    EXPECT_EQ(none,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" "
              "standalone=\"no\"?>\n<Statistics>\n</Statistics>\n\n");
}

TEST_F(VmTest, FloppyChannelBothDirections) {
    ASSERT_TRUE(
        make_vm("vm", "floppy-read got.txt 10\nfloppy-write reply from guest\nidle 30\n", true));
    std::string img = slot_ + "/vm.img";
    {
        // Opening for both input and output keeps the image's contents and size; output alone
        // would truncate the file.
        std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0);
        f.write("hostname=slot7", 14);
        // The image has two message areas with a flag byte for each at the end. Area A starts at 0
        // with its flag at 28670; the other starts at 14335 with its flag at 28671, in a file of
        // 28672 bytes.
        f.seekp(28670);
        f.put(1);
    }
    ASSERT_EQ(vbm({"startvm", "vm"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return shared_exists("got.txt"); }, 5));
    EXPECT_EQ(shared_file("got.txt"), "hostname=slot7");
    // The flag at 28671 tells that the guest's reply is ready. The size is tested first so that
    // the index is never past the end of a short read.
    ASSERT_TRUE(wait_until(
        [&] { return read_file(img).size() == 28672 && read_file(img)[28671] == 1; }, 5));
    std::string image = read_file(img);
    // The guest clears the flag once it has read the message, which tells the host that area A may
    // be used again.
    EXPECT_EQ(image[28670], 0) << "area A consumed";
    // Building the string from a C pointer stops at the first zero byte, so the padding after the
    // reply is left out of the comparison.
    EXPECT_EQ(std::string(image.c_str() + 14335), "reply from guest");
}

// A VM process that stops accepting (here: stopped by a signal) fills its
// connection backlog; queries must then still come back, not block.
TEST_F(VmTest, StoppedVmProcessDoesNotHangQueries) {
    int pid = start("idle 60\n");
    ASSERT_GT(pid, 0);
    // A stopped process still exists and keeps its listening socket, but it accepts no
    // connections.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    int answered = 0;
    double t0 = now_seconds();
    for (int i = 0; i < 19; ++i) {
        // The 20-second timeout turns a query that blocks into a failed one, so the test itself
        // can't hang.
        RunResult r = shell("timeout 20 VBoxManage -q showvminfo vm --machinereadable");
        // Adds 1 only if the command succeeded and also reported the VM as running; an error or
        // another state adds nothing.
        answered += r.status == 0 && r.out.find("VMState=\"running\"") != std::string::npos;
    }
    double took = now_seconds() - t0;
    // The process is continued before the results are checked, because it can't act on the
    // poweroff below while it is stopped.
    kill(pid, SIGCONT);
    EXPECT_EQ(answered, 19) << "a listener that can't keep up is still a running VM";
    // 40 seconds over 19 queries allows about two seconds each, far below the timeout of a single
    // query.
    EXPECT_LT(took, 40);
    EXPECT_EQ(control("poweroff"), 0);
}

TEST_F(VmTest, GuestWaitsForAHostFile) {
    // A wait without a time holds the guest until the file appears. The second one gives up after
    // 0.3 seconds, and the guest then goes on to its next step and does not stop.
    start("wait go.txt\nwrite went.txt 1\nwait never.txt 0.3\nwrite gave-up.txt 1\nidle 30\n");
    guest_time_passes(0.4);
    EXPECT_FALSE(shared_exists("went.txt"));
    // An empty file is enough: the step waits for the file to exist, not for its contents.
    write_file(shared_ + "/go.txt", "");
    EXPECT_TRUE(wait_until([&] { return shared_exists("went.txt"); }, 5));
    EXPECT_TRUE(wait_until([&] { return shared_exists("gave-up.txt"); }, 5));
}

}  // namespace

// The control socket lives in the abstract namespace, which has no file
// permissions: the VM process itself must turn away other users.
TEST_F(VmTest, ControlSocketRefusesAnotherUser) {
    // Changing to another user id needs root, so the test is skipped for an ordinary user and does
    // not fail.
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    int pid = start("idle 30\n");
    ASSERT_GT(pid, 0);
    std::string info = vbm({"showvminfo", "vm", "--machinereadable"}).out;
    // The leading newline ties the match to the start of a line, so a longer key that ends in UUID
    // is not taken for this one. The 7 added below is the length of the search text.
    size_t p = info.find("\nUUID=\"");
    ASSERT_NE(p, std::string::npos) << info;
    p += 7;
    std::string uuid = info.substr(p, info.find('"', p) - p);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: after setuid the process is no longer root and setgid
        // would fail. Status 3 reports that the switch itself failed, and the parent counts that
        // as a failure too.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        std::string reply;
        bool answered = vboxsim::session_request(uuid, "pause", reply, false, 3);
        // The child can't report through the parent's test results, so it uses its exit status: 1
        // if the pause was accepted with "ok", and 0 if it was refused or got no answer.
        _exit(answered && reply.rfind("ok", 0) == 0 ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "another user paused the VM";
    // Checked from outside as well: whatever the child was told, the VM must not have been paused.
    EXPECT_EQ(vm_state("vm"), "running");
}

namespace {

// A port free at the moment of asking (bound to port 0 and closed again).
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // The zeroed address has port 0, which makes the kernel pick an unused port; getsockname then
    // reads back which one it was. If any step fails the result stays 0, which callers can test
    // for.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// True if this process can bind the port on the loopback address now.
bool can_bind(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A socket that couldn't be created also counts as "can't bind". The port is released again at
    // once, so the probe does not hold it against a VM started next.
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

}  // namespace

// A running VM holds its forwarded host ports and remote desktop port; a
// second VM wanting one of them fails to start with VirtualBox's error, and
// starts once the rule is changed or the first VM is gone.
// A host port another VM holds does not stop the start: the VM runs without
// the forward (or the remote desktop server) and VBox.log says why.
TEST_F(VmTest, TakenHostPortLeavesTheVmRunningWithoutIt) {
    // Each case pairs the options that claim a port with the log line expected when it is taken.
    // The lambdas capture nothing, so they convert to plain function pointers, and log_line is a
    // printf format with one %d for the port.
    struct Case {
        const char* what;
        std::vector<std::string> (*options)(int port);
        const char* log_line;
    };
    const Case cases[] = {
        {"port forward",
         [](int p) {
             return std::vector<std::string>{"--natpf1",
                                             ",tcp,127.0.0.1," + std::to_string(p) + ",,80"};
         },
         " NAT: Failed to redirect TCP 127.0.0.1:%d -> 0.0.0.0:80 (Unknown error)\n"},
        {"remote desktop",
         [](int p) {
             return std::vector<std::string>{"--vrde", "on", "--vrdeport", std::to_string(p)};
         },
         " VRDE: Warning - VirtualBox Remote Desktop Extension server can't bind to the port %d: "
         "VERR_NET_ADDRESS_IN_USE\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both machines get this same port, so whichever starts second finds it taken.
        int port = free_port();
        ASSERT_GT(port, 0);
        for (const char* name : {"a", "b"}) {
            ASSERT_TRUE(make_vm(name, "idle 60\n"));
            std::vector<std::string> args = {"modifyvm", name};
            for (auto& o : c.options(port)) args.push_back(o);
            ASSERT_EQ(vbm(args).status, 0);
        }
        ASSERT_EQ(vbm({"startvm", "a", "--type", "headless"}).status, 0);
        // Shows that "a" really holds the port; otherwise the start of "b" would not be testing a
        // conflict.
        EXPECT_FALSE(can_bind(port));
        RunResult r = vbm({"startvm", "b", "--type", "headless"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(vm_state("b"), "running");
        char line[256];
        snprintf(line, sizeof line, c.log_line, port);
        EXPECT_NE(vbox_log("b").find(line), std::string::npos) << vbox_log("b");
        EXPECT_EQ(vbox_log("a").find(line), std::string::npos) << "the first VM got the port";
        EXPECT_EQ(vbm({"controlvm", "a", "poweroff"}).status, 0);
        // "b" is still running here, so the free port also shows that it does not claim the port
        // once "a" has let go.
        EXPECT_TRUE(can_bind(port)) << "b never held the port";
        EXPECT_EQ(vbm({"controlvm", "b", "poweroff"}).status, 0);
        for (const char* name : {"a", "b"})
            ASSERT_EQ(vbm({"unregistervm", name, "--delete"}).status, 0);
    }
}

// "--natpf1 delete NAME" removes the rule of that name (an unnamed rule is
// "tcp_{host}_{guest}"); an unknown name is an error.
TEST_F(VmTest, ForwardRuleIsDeletedByName) {
    ASSERT_TRUE(make_vm("vm", "idle 60\n"));
    // The rule's first field, its name, is empty, so the name is made from protocol, host port and
    // guest port: tcp_8123_80.
    ASSERT_EQ(vbm({"modifyvm", "vm", "--natpf1", ",tcp,127.0.0.1,8123,,80"}).status, 0);
    ASSERT_NE(vbm({"showvminfo", "vm", "--machinereadable"})
                  .out.find("tcp_8123_80,tcp,127.0.0.1,8123,,80"),
              std::string::npos);
    EXPECT_EQ(vbm({"modifyvm", "vm", "--natpf1", "delete", "tcp_8123_80"}).status, 0);
    EXPECT_EQ(vbm({"showvminfo", "vm", "--machinereadable"}).out.find("Forwarding("),
              std::string::npos);
    // The same deletion again: the first one removed the rule, so the name is now unknown. The
    // last check covers "delete" with no name at all.
    RunResult r = vbm({"modifyvm", "vm", "--natpf1", "delete", "tcp_8123_80"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("A NAT rule of this name does not exist"), std::string::npos) << r.out;
    EXPECT_NE(vbm({"modifyvm", "vm", "--natpf1", "delete"}).status, 0);
}

namespace {

// Takes start() and control() from VmTest unchanged, for the tests of what a running machine
// refuses and accepts.
class LocksTest : public VmTest {};

// Every series: a VM process holds the machine's write lock, so settings
// changes fail with the locked-session block (exit 1) and change nothing,
// running or paused; the live changes go through controlvm and bandwidthctl.
TEST_F(LocksTest, RunningVmRefusesSettingsChangesAndTakesLiveOnes) {
    // The expected text stops at "Context: ", so one string serves all the refused commands
    // whatever each prints after it.
    const std::string locked =
        "VBoxManage: error: The machine 'vm' is already locked for a session "
        "(or being unlocked)\nVBoxManage: error: Details: code "
        "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component MachineWrap, "
        "interface IMachine, callee nsISupports\nVBoxManage: error: Context: ";
    const std::string unregister =
        "VBoxManage: error: Cannot unregister the machine 'vm' while it is "
        "locked\nVBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)";
    // Each row points to one of the two texts above, because unregistering fails with a message of
    // its own.
    const struct {
        std::vector<std::string> args;
        const std::string* error;
    } refused[] = {
        {{"modifyvm", "vm", "--cableconnected1", "off"}, &locked},
        {{"modifyvm", "vm", "--nicspeed1", "1000"}, &locked},
        {{"modifyvm", "vm", "--natpf1", ",tcp,127.0.0.1,1,,22"}, &locked},
        {{"storagectl", "vm", "--name", "x", "--add", "ide"}, &locked},
        {{"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
          "0", "--type", "dvddrive", "--medium", "emptydrive"},
         &locked},
        {{"sharedfolder", "add", "vm", "--name", "more", "--hostpath", "/tmp"}, &locked},
        {{"unregistervm", "vm", "--delete"}, &unregister},
    };
    for (const char* series : {"5.2", "6.0", "6.1", "7.0", "7.1", "7.2", "7.2.6"}) {
        SCOPED_TRACE(series);
        // Written before the start, so the VM process and every command of this round find the
        // same series in the home directory.
        write_file(home_ + "/sim-profile", std::string(series) + "\n");
        // The send is spread over 100 seconds of guest time, which keeps the guest running while
        // the many commands below are tried.
        ASSERT_GT(start("send 1000000 100\n"), 0);
        for (const char* state : {"running", "paused"}) {
            if (std::string(state) == "paused") {
                ASSERT_EQ(control("pause"), 0);
            }
            // The settings file is read again for each state and compared byte for byte
            // afterwards, so a refused command that still wrote something would be noticed.
            std::string before = read_file(slot_ + "/vm/vm.vbox");
            for (auto& c : refused) {
                RunResult r = vbm(c.args);
                EXPECT_EQ(r.status, 1) << state << " " << c.args[0] << "\n" << r.out;
                EXPECT_NE(r.out.find(*c.error), std::string::npos)
                    << state << " " << c.args[0] << "\n"
                    << r.out;
            }
            EXPECT_EQ(read_file(slot_ + "/vm/vm.vbox"), before) << "nothing changed";
        }
        ASSERT_EQ(control("resume"), 0);
        // The order matters: "ssh" is added before it is deleted, and the later check that no
        // Forwarding entry is left depends on both. The list is built in each round so that the
        // rule gets a fresh port.
        const std::vector<std::string> live[] = {
            {"controlvm", "vm", "setlinkstate1", "off"},
            {"controlvm", "vm", "cpuexecutioncap", "40"},
            {"controlvm", "vm", "natpf1",
             "ssh,tcp,127.0.0.1," + std::to_string(free_port()) + ",,22"},
            {"controlvm", "vm", "natpf1", "delete", "ssh"},
            {"controlvm", "vm", "vrdeport", "0"},
            {"sharedfolder", "add", "vm", "--name", "t", "--hostpath", "/tmp", "--transient"},
        };
        for (auto& args : live) {
            RunResult r = vbm(args);
            EXPECT_EQ(r.status, 0) << args[2] << "\n" << r.out;
        }
        // One query is enough to check the cable, the CPU cap and the deleted forward, since the
        // reported settings must reflect every live change.
        std::string info = vbm({"showvminfo", "vm", "--machinereadable"}).out;
        EXPECT_NE(info.find("cableconnected1=\"off\"\n"), std::string::npos) << info;
        EXPECT_NE(info.find("cpuexecutioncap=40\n"), std::string::npos) << info;
        EXPECT_EQ(info.find("Forwarding("), std::string::npos) << info;
        EXPECT_NE(vbox_log("vm").find(" E1000#0: Link is down\n"), std::string::npos);
        ASSERT_EQ(control("poweroff"), 0);
        ASSERT_EQ(vbm({"unregistervm", "vm", "--delete"}).status, 0);
    }
}

// A forward added to the running VM takes its host port at once and gives it
// back when deleted; a taken port leaves the VM without it, as at start-up.
TEST_F(LocksTest, LiveForwardHoldsItsPort) {
    int port = free_port(), taken = free_port();
    ASSERT_GT(port, 0);
    ASSERT_GT(start("idle 60\n"), 0);
    // The host address is left empty here, and the loopback probe on the next line must still find
    // the port in use.
    ASSERT_EQ(vbm({"controlvm", "vm", "natpf1", ",tcp,," + std::to_string(port) + ",,22"}).status,
              0);
    EXPECT_FALSE(can_bind(port));
    std::string info = vbm({"showvminfo", "vm", "--machinereadable"}).out;
    std::string rule = "tcp_" + std::to_string(port) + "_22";
    EXPECT_NE(info.find("Forwarding(0)=\"" + rule + ",tcp,," + std::to_string(port) + ",,22\"\n"),
              std::string::npos)
        << info;
    // The port and the rule are the same as before, but the name alone is enough to refuse it with
    // status 1.
    EXPECT_EQ(
        vbm({"controlvm", "vm", "natpf1", rule + ",tcp,," + std::to_string(port) + ",,22"}).status,
        1)
        << "the name is taken";
    ASSERT_EQ(vbm({"controlvm", "vm", "natpf1", "delete", rule}).status, 0);
    EXPECT_TRUE(can_bind(port));
    // A second deletion fails because the rule is gone, just as it does for a machine that is not
    // running.
    EXPECT_EQ(vbm({"controlvm", "vm", "natpf1", "delete", rule}).status, 1);
    // The test itself occupies the second port with a listening socket, so the VM's own bind is
    // bound to fail. The socket must stay open until the log has been checked.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(taken));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    // The command still exits 0: the rule is accepted, and only the log tells that the port could
    // not be taken.
    EXPECT_EQ(
        vbm({"controlvm", "vm", "natpf1", "x,tcp,127.0.0.1," + std::to_string(taken) + ",,80"})
            .status,
        0);
    EXPECT_NE(vbox_log("vm").find(" NAT: Failed to redirect TCP 127.0.0.1:" +
                                  std::to_string(taken) + " -> 0.0.0.0:80 (Unknown error)\n"),
              std::string::npos);
    EXPECT_EQ(vm_state("vm"), "running");
    close(holder);
    EXPECT_EQ(vbm({"controlvm", "halted", "natpf1", "delete", "x"}).status, 1);
}

}  // namespace

namespace {

class BandwidthTest : public VmTest {
  protected:
    // Bytes sent so far by the VM's network cards, or -1 if the output holds no counter.
    double sent() {
        std::string out =
            vbm({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"}).out;
        size_t p = out.find("c=\"");
        return p == std::string::npos ? -1.0 : atof(out.c_str() + p + 3);
    }
};

// A group limits only the card attached to it; its limit changes live.
// Guest time never runs ahead of the wall clock, so bytes <= limit * elapsed
// holds however loaded the host is.
TEST_F(BandwidthTest, GroupLimitsOnlyAnAttachedCard) {
    const double kLimit = 100 * 1024;  // bandwidthctl's "100K"
    // The unattached round comes first and shows that the send finishes when nothing limits it, so
    // the delay in the second round can only come from the attached group.
    for (bool attached : {false, true}) {
        SCOPED_TRACE(attached ? "attached" : "not attached");
        ASSERT_TRUE(make_vm("vm", "send 2000000 0.5\nwrite sent.txt x\nidle 60\n"));
        ASSERT_EQ(
            vbm({"bandwidthctl", "vm", "add", "vm_net", "--type", "network", "--limit", "100K"})
                .status,
            0);
        if (attached) {
            ASSERT_EQ(vbm({"modifyvm", "vm", "--nicbandwidthgroup1", "vm_net"}).status, 0);
        }
        // Taken before the VM starts, so the measured time is longer than the guest's own running
        // time and the upper bound below stays valid on a slow host.
        double t0 = now_seconds();
        ASSERT_EQ(vbm({"startvm", "vm", "--type", "headless"}).status, 0);
        if (!attached) {
            ASSERT_TRUE(wait_until([&] { return shared_exists("sent.txt"); }, 10))
                << "a group with no card limits nothing";
            EXPECT_EQ(sent(), 2000000);
        } else {
            // Waits for the first bytes, because a count of 0 would satisfy the limit without
            // showing that the card sends at all.
            ASSERT_TRUE(wait_until([&] { return sent() > 0; }, 5));
            guest_time_passes(0.5);
            double bytes = sent();
            // The limit is 102400 bytes per second, so two seconds allow 204800. The clock is read
            // after the counter, which can only raise the bound, and the 1 absorbs rounding.
            EXPECT_LE(bytes, kLimit * (now_seconds() - t0) + 1) << bytes;
            // At 102400 bytes per second the 2000000 bytes need about 19.5 seconds, so the send
            // can't have finished yet.
            EXPECT_FALSE(shared_exists("sent.txt"));
            // The far higher limit lets the rest go out within the ten seconds below, which the
            // old limit would not.
            ASSERT_EQ(vbm({"bandwidthctl", "vm", "set", "vm_net", "--limit", "1024G"}).status, 0);
            ASSERT_TRUE(wait_until([&] { return shared_exists("sent.txt"); }, 10))
                << "the new limit reached the VM";
            EXPECT_EQ(sent(), 2000000);
        }
        ASSERT_EQ(control("poweroff"), 0);
        ASSERT_EQ(vbm({"unregistervm", "vm", "--delete"}).status, 0);
        // The shared folder outlives the machine. Left in place, the first round's sent.txt would
        // make the second round's check for its absence fail.
        unlink((shared_ + "/sent.txt").c_str());
    }
    ASSERT_TRUE(make_vm("vm", "idle 1\n"));
    // The group's name is checked when the card is attached, so an unknown one fails here and not
    // at the next start.
    RunResult r = vbm({"modifyvm", "vm", "--nicbandwidthgroup1", "nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.out.find("The bandwidth group 'nope' does not exist\nVBoxManage: error: Details: code "
                   "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"),
        std::string::npos)
        << r.out;
}

}  // namespace
