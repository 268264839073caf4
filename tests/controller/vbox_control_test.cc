// Run control, snapshots, resource control and accounting, the guest log and
// the floppy channel, on running VMs of the simulator.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "controller/vbox_vboxmanage_steps.h"
#include "lib/clock.h"
#include "lib/network.h"
#include "lib/proc_util.h"
#include "tests/support/controller_fixture.h"

namespace {

// Runs a VM object against the VirtualBox simulator and checks what each operation returns, which
// flags it leaves in the object, what it logs and which commands the simulator recorded. A typical
// test writes a small guest script to the disk, starts the VM through start_vm, makes chosen
// commands fail with fault rules, then calls the operation under test inside logged. Two kinds of
// time are in use: FAKE_CLOCK lets retries and timeouts pass without waiting and keeps a list of
// the sleeps, while wait_for polls in real time because the simulated guest has to make progress.
// Fault rules and recorded calls outlive a single step, so tests that reuse a VM reset them
// between steps.
class ControlTest : public ControllerTest {
  protected:
    // Creates and starts the VM on a disk holding `scenario`.
    // Creates and starts the VM on a disk holding `scenario`; start_log
    // keeps what was logged meanwhile.
    void start_vm(const std::string& scenario,
                  const std::function<void(vboxmanage::VBOX_VM&)>& job = {}) {
        write_disk("vm_image.vdi", scenario);
        make_vm(vm);
        // The hook runs after make_vm has filled in the object and before run, so settings such as
        // enable_network are in place when the VM is created.
        if (job) job(vm);
        // Both results are kept and the capture is ended before the first assertion. gtest allows
        // one stderr capture at a time, so an ASSERT that returned while it was open would break
        // the next logged call.
        testing::internal::CaptureStderr();
        int r = vm.run(false);
        int p = vm.poll(false);
        start_log = testing::internal::GetCapturedStderr();
        // An ASSERT here returns from this helper only; the calling test goes on with its next
        // line.
        ASSERT_EQ(r, 0) << start_log;
        ASSERT_EQ(p, 0);
        ASSERT_TRUE(vm.online) << read_file(slot + "/VBox.log");
        // Drops the commands of creation and start, so that front() and the exact call lists in
        // the tests begin with the operation under test.
        clear_sim_calls();
    }
    // Polls until `done` holds (real time, at most `seconds`).
    bool wait_for(const std::function<bool()>& done, double seconds = 10) {
        return wait_until(done, seconds, 50);
    }
    vboxmanage::VBOX_VM vm;
    std::string start_log;
};

// A VM this process never saw online is asked about before nothing is sent.
TEST_F(ControlTest, StopOfAVmThatIsNotOnline) {
    make_vm(vm);
    // Starts as a failure value and is checked outside the lambda, because an ASSERT inside a
    // lambda leaves only the lambda, not the test.
    int created = -1;
    logged([&] { created = vm.create_vm(); });
    ASSERT_EQ(created, 0);
    clear_sim_calls();
    std::string log = logged([&] { EXPECT_EQ(vm.stop(), 0); });
    EXPECT_EQ(count_of(log, "Stopping VM.\n"), 1);
    EXPECT_EQ(count_of(log, "controlvm"), 0);
    // rfind with position 0 gives 0 only if the line begins with the text, so each recorded call
    // has to be a plain state query.
    for (const std::string& call : sim_call_lines())
        EXPECT_EQ(call.rfind("showvminfo", 0), 0u) << call;
}

TEST_F(ControlTest, StopSavesTheState) {
    start_vm("work 600 1\n");
    std::string log = logged([&] { EXPECT_EQ(vm.stop(), 0); });
    EXPECT_EQ(sim_call_lines().front(), "controlvm gwtest_vm savestate");
    EXPECT_FALSE(vm.online);
    EXPECT_EQ(count_of(log, "Successfully stopped VM."), 1);
    // Asks the simulator for the real state: a saved VM must read as neither online nor crashed,
    // so the flags do not rest on stop alone.
    vm.poll(false);
    EXPECT_FALSE(vm.online);
    EXPECT_FALSE(vm.crashed);
}

TEST_F(ControlTest, FailedSaveFallsBackToKill) {
    start_vm("work 600 1\n");
    // A rule is a count, a command pattern (quoted when it contains spaces) and an outcome. The
    // count * applies it to each matching call, so a retry cannot get through.
    set_fault_rules("* \"controlvm * savestate\" code 80004005\n");
    std::string log = logged([&] { EXPECT_EQ(vm.stop(), 0); });
    EXPECT_EQ(count_of(log, "VM did not stop when requested."), 1);
    EXPECT_EQ(count_of(log, "VM was successfully terminated."), 1);
    // stop returned 0 because the kill worked, but a killed VM is not a cleanly stopped one: later
    // polls must come to report it as crashed.
    EXPECT_TRUE(wait_for([&] {
        vm.poll(false);
        return vm.crashed;
    }));
}

TEST_F(ControlTest, PowerOffWithUnknownProcessSendsNoSignal) {
    start_vm("work 600 1\n");
    set_fault_rules("* \"controlvm * poweroff\" code 80004005\n");
    // Zero stands for an unknown process. With the poweroff command failing as well, nothing is
    // left to act on, and the call has to report kVmKillFailed.
    vm.vm_pid = 0;
    std::string log = logged([&] { EXPECT_EQ(vm.poweroff(), kVmKillFailed); });
    EXPECT_EQ(count_of(log, "VM did not power off when requested."), 1);
    EXPECT_EQ(count_of(log, "The VM process is unknown: no signal was sent."), 1);
    EXPECT_EQ(count_of(log, "VM was NOT successfully terminated."), 1);
    // The VM was never touched, so a fresh query must still find it online.
    vm.poll(false);
    EXPECT_TRUE(vm.online);
}

// The command succeeds but the VM stays online: after the 300 s wait (on
// the fake clock) its process is killed.
TEST_F(ControlTest, VmThatStaysOnlineIsKilledAfterTheWait) {
    // The member pointer lets one body test both stop and poweroff, which differ here only in the
    // command sent and the message logged.
    struct Case {
        const char* action;
        int (vboxmanage::VBOX_VM::*op)();
        const char* not_stopped;
    } cases[] = {
        {"savestate", &vboxmanage::VBOX_VM::stop, "VM did not stop when requested."},
        {"poweroff", &vboxmanage::VBOX_VM::poweroff, "VM did not power off when requested."}};
    for (const Case& c : cases) {
        start_vm("work 600 1\n");
        // Copied before the operation, so the later check for the process does not depend on what
        // the kill does to the object's own field.
        int pid = vm.vm_pid;
        ASSERT_GT(pid, 0);
        set_fault_rules(std::string("* \"controlvm * ") + c.action + "\" silent\n");
        std::string log;
        {
            // Each poll of the wait is a real command; a second thread moves
            // the fake clock on meanwhile, so the wait costs a few polls.
            FAKE_CLOCK clock(1e9);
            // Shared between the test thread and the pusher, hence atomic.
            std::atomic<bool> done{false};
            std::thread pusher([&] {
                while (!done) {
                    // Each turn adds 10 fake seconds for about 5 ms of real time, so the 300 s
                    // wait needs some 30 turns, or roughly 0.15 s.
                    fake_clock_advance(10);
                    usleep(5000);
                }
            });
            log = logged([&] { EXPECT_EQ((vm.*c.op)(), 0); });
            // The flag has to be set before the join, or the join never returns. The join has to
            // come before the block ends, because the pusher advances the clock that is destroyed
            // there.
            done = true;
            pusher.join();
            // The clock started at 1e9, so the difference is the fake time waited. Only a lower
            // bound is checked, since the pusher may run past 300 before the wait notices.
            EXPECT_GE(clock.now() - 1e9, 300) << c.action;
        }
        EXPECT_EQ(sim_call_lines().front(), std::string("controlvm gwtest_vm ") + c.action);
        EXPECT_EQ(count_of(log, c.not_stopped), 1) << log;
        EXPECT_EQ(count_of(log, "VM was successfully terminated."), 1) << log;
        EXPECT_EQ(count_of(log, "Successfully stopped VM."), 0) << log;
        // The fake clock is gone by now, so this waits in real time for the process to disappear.
        EXPECT_TRUE(wait_for([&] { return !process_exists(pid); })) << c.action;
        EXPECT_TRUE(wait_for([&] {
            logged([&] { vm.poll(false); });
            return vm.crashed;
        }));
        // The rule would otherwise still be in force during cleanup and the next round's start,
        // both of which use the same VM object.
        unlink((home + "/fault-rules.txt").c_str());
        FAKE_CLOCK clock;
        logged([&] { vm.cleanup(); });
    }
}

TEST_F(ControlTest, PowerOff) {
    start_vm("work 600 1\n");
    std::string log = logged([&] { EXPECT_EQ(vm.poweroff(), 0); });
    EXPECT_EQ(sim_call_lines().front(), "controlvm gwtest_vm poweroff");
    EXPECT_EQ(count_of(log, "Powering off VM."), 1);
    EXPECT_EQ(count_of(log, "Successfully stopped VM."), 1);
}

TEST_F(ControlTest, PauseAndResumeWithPriorities) {
    start_vm("work 600 1\n");
    EXPECT_EQ(vm.pause(), 0);
    EXPECT_TRUE(vm.suspended);
    // The query must agree with the flags: a paused VM counts as online and suspended at once.
    vm.poll(false);
    EXPECT_TRUE(vm.suspended);
    EXPECT_TRUE(vm.online);
    EXPECT_EQ(vm.resume(), 0);
    EXPECT_FALSE(vm.suspended);
    errno = 0;
    // A resumed VM runs at nice value 10; the pause below is expected to bring it back to 0.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(vm.vm_pid)), 10);
    EXPECT_EQ(vm.pause(), 0);
    // Going from nice 10 back to 0 raises the priority, which an ordinary user may not do, so the
    // result is checked only when running as root.
    if (geteuid() == 0) {
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(vm.vm_pid)), 0);
    }
    // pause and resume cost one command each; the single showvminfo belongs to the poll between
    // them.
    EXPECT_EQ(sim_call_lines(),
              (std::vector<std::string>{
                  "controlvm gwtest_vm pause", "showvminfo gwtest_vm --machinereadable",
                  "controlvm gwtest_vm resume", "controlvm gwtest_vm pause"}));
}

TEST_F(ControlTest, FailedPauseLeavesTheFlag) {
    start_vm("work 600 1\n");
    struct {
        const char* rule;
        // 0x80004005 does not fit in a positive int. The cast turns it into -2147467259, the form
        // in which the methods return VirtualBox codes.
        int result;
    } cases[] = {
        {"* \"controlvm * pause\" code 80004005\n", static_cast<int>(0x80004005u)},
        // A failure status with nothing printed is a failure too.
        {"* \"controlvm * pause\" hang 0\n", kVboxCommandFailed},
    };
    for (const auto& c : cases) {
        // A new clock for each case, so the sleeps counted below belong to this pause alone.
        FAKE_CLOCK clock;
        set_fault_rules(c.rule);
        logged([&] { EXPECT_EQ(vm.pause(), c.result) << c.rule; });
        EXPECT_FALSE(vm.suspended) << c.rule;
        EXPECT_EQ(clock.sleeps().size(), 5u) << c.rule;  // pause retries
    }
}

// A description is the job's text, printed back by showvminfo: a code in it
// is no result of the command.
TEST_F(ControlTest, CodeInTheVmDescriptionIsNoResult) {
    start_vm("work 600 1\n",
             [](vboxmanage::VBOX_VM& v) { v.vm_master_description = "tool output (0x80bb0007)"; });
    FAKE_CLOCK clock;
    EXPECT_EQ(vm.poll(false), 0);
    EXPECT_TRUE(vm.online);
    EXPECT_EQ(vm.is_registered(), 0);
    // No sleep was recorded, so neither query was taken for a failure and tried again.
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(ControlTest, PowerOffOfAVmThatStoppedOnItsOwn) {
    start_vm("idle 3\npoweroff\n");
    ASSERT_TRUE(vm.online);
    // Waits for the process to go instead of polling: a poll would notice the stop and clear
    // online, and poweroff is to be called while the object still believes the VM is running.
    ASSERT_TRUE(wait_for([&] { return !process_exists(vm.vm_pid); }, 20));
    // "not currently running": nothing is left to kill.
    std::string log = logged([&] { EXPECT_EQ(vm.poweroff(), 0); });
    EXPECT_EQ(count_of(log, "Successfully stopped VM."), 1) << log;
    // The word occurs in the messages for a successful and for a failed kill, so its absence shows
    // that neither path was taken.
    EXPECT_EQ(count_of(log, "terminated"), 0) << log;
    EXPECT_FALSE(vm.online);
}

TEST_F(ControlTest, EmptySnapshotListIsNoFailure) {
    make_vm(vm);
    logged([&] { ASSERT_EQ(vm.create_vm(), 0); });
    // Without any snapshot there is nothing to delete, so the call must succeed whether or not the
    // active snapshot is meant to go too.
    for (bool delete_active : {false, true}) {
        logged([&] { EXPECT_EQ(vm.cleanup_snapshots(delete_active), 0) << delete_active; });
    }
}

TEST_F(ControlTest, StartWithoutHeadlessAndStartFailure) {
    write_disk("vm_image.vdi", "work 600 1\n");
    make_vm(vm);
    // Leaves "--type headless" off the startvm command, as the exact call list below shows.
    vm.headless = false;
    logged([&] { ASSERT_EQ(vm.create_vm(), 0); });
    set_fault_rules("1 startvm* startfail VT-x is not available (VERR_VMX_NO_VMX)\n");
    clear_sim_calls();
    std::string log = logged([&] { EXPECT_EQ(vm.start(), static_cast<int>(0x80004005u)); });
    // The one-element list also shows that a failed start is not tried again.
    EXPECT_EQ(sim_call_lines(), std::vector<std::string>{"startvm gwtest_vm"});
    EXPECT_EQ(count_of(log, "VM failed to start."), 1);
    EXPECT_EQ(vm.vm_pid, 0);
    vm.get_vm_log(vm.vm_log, true, 8192);
    EXPECT_TRUE(vm.is_logged_failure_vm_extensions_not_supported());
}

// After a failed start the VM log already names the cause: vm_log is read
// again at once (an earlier copy in the slot is replaced), so the launch's
// diagnosis finds it.
TEST_F(ControlTest, FailedStartRefreshesTheVmLog) {
    using TEST_FN = bool (VBOX_BASE::*)();
    // Pairs each VirtualBox error text with the diagnosis that has to recognise it, so one loop
    // body serves both causes.
    struct {
        const char* text;
        TEST_FN test;
    } cases[] = {
        {"VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)",
         &VBOX_BASE::is_logged_failure_vm_extensions_disabled},
        {"Out of memory condition when allocating memory with low physical backing. "
         "(VERR_NO_LOW_MEMORY)",
         &VBOX_BASE::is_logged_failure_host_out_of_memory},
    };
    make_vm(vm);
    logged([&] { ASSERT_EQ(vm.create_vm(), 0); });
    for (const auto& c : cases) {
        // Old text is planted in two places, the slot's copy of the log and vm_log in memory. Both
        // must be replaced by the log of this start.
        std::ofstream(slot + "/VBox.log") << "00:00:00.100000 an earlier VM's log\n";
        vm.vm_log = "stale";
        set_fault_rules(std::string("1 startvm* startfail ") + c.text + "\n");
        logged([&] { EXPECT_EQ(vm.start(), static_cast<int>(0x80004005u)); });
        EXPECT_NE(vm.vm_log.find(c.text), std::string::npos) << vm.vm_log;
        EXPECT_TRUE((vm.*c.test)()) << c.text;
        // Whatever the specific cause, the same log must also be recognised as a failure to power
        // up.
        EXPECT_TRUE(vm.is_logged_failure_vm_powerup()) << c.text;
        // The harness's own refresh reads the same fresh copy.
        std::string log;
        EXPECT_EQ(vm.get_vm_log(log, true, 8192), 0);
        EXPECT_EQ(log, vm.vm_log);
        EXPECT_EQ(log.find("an earlier VM's log"), std::string::npos);
    }
}

// VirtualBox accepts the start but no "Process ID:" ever reaches the VM log.
TEST_F(ControlTest, StartWithoutAProcessIdTimesOut) {
    make_vm(vm);
    logged([&] { ASSERT_EQ(vm.create_vm(), 0); });
    // The silent outcome makes startvm report success without effect, so only the missing process
    // ID can reveal the failure.
    set_fault_rules("* startvm* silent\n");
    clear_sim_calls();
    FAKE_CLOCK clock;
    std::string log = logged([&] { EXPECT_EQ(vm.start(), kVmTimedOut); });
    EXPECT_EQ(sim_call_lines(), std::vector<std::string>{"startvm gwtest_vm --type headless"});
    // The parentheses matter: this is 46 elements of 1.0, meaning one look per second until the
    // start gives up. Braces would make a list of the two values 46 and 1.
    EXPECT_EQ(clock.sleeps(), std::vector<double>(46, 1.0));
    EXPECT_EQ(count_of(log, "VM failed to start."), 1);
    EXPECT_EQ(count_of(log, "Successfully started VM."), 0);
    EXPECT_EQ(vm.vm_pid, 0);
}

TEST_F(ControlTest, SnapshotsKeepOnlyTheNewest) {
    start_vm("work 600 1\n");
    // The checkpoint time becomes part of the snapshot name with its fraction cut off, not
    // rounded: 1234.9 gives talox_1234.
    std::string log = logged([&] { EXPECT_EQ(vm.create_snapshot(1234.9), 0); });
    // Index 1, because the VM is paused before the snapshot is taken.
    EXPECT_EQ(sim_call_lines()[1], "snapshot gwtest_vm take talox_1234");
    EXPECT_EQ(count_of(log, "Checkpoint completed."), 1);
    EXPECT_FALSE(vm.suspended);
    log = logged([&] { EXPECT_EQ(vm.create_snapshot(2000), 0); });
    // The second snapshot makes the first one stale. It is deleted within the same call, and the
    // listing below must show only talox_2000.
    EXPECT_EQ(count_of(log, "Deleting stale snapshot."), 1);
    std::string cmd = "snapshot gwtest_vm list", out;
    vm.vbm_popen(cmd, out, "x", false, false, 45, false);
    EXPECT_EQ(count_of(out, "talox_1234"), 0) << out;
    EXPECT_EQ(count_of(out, "talox_2000"), 1) << out;
    vm.poll(false);
    EXPECT_TRUE(vm.online);
    EXPECT_FALSE(vm.suspended);

    // With true the newest snapshot is deleted as well, which leaves the VM with none.
    EXPECT_EQ(vm.cleanup_snapshots(true), 0);
    vm.vbm_popen(cmd = "snapshot gwtest_vm list", out, "x", false, false, 45, false);
    EXPECT_EQ(count_of(out, "does not have any snapshots"), 1) << out;
}

TEST_F(ControlTest, FailedTakeLeavesTheVmPaused) {
    start_vm("work 600 1\n");
    FAKE_CLOCK clock;
    set_fault_rules("* \"snapshot * take *\" code 80004005\n");
    logged([&] { EXPECT_EQ(vm.create_snapshot(60), static_cast<int>(0x80004005u)); });
    // create_snapshot pauses first and returns on the failed take without resuming. The poll below
    // shows that the VM really is paused, not just the flag set.
    EXPECT_TRUE(vm.suspended);
    vm.poll(false);
    EXPECT_TRUE(vm.suspended);
}

TEST_F(ControlTest, FailedDeletionStopsTheCheckpoint) {
    start_vm("work 600 1\n");
    logged([&] { ASSERT_EQ(vm.create_snapshot(600), 0); });
    // Only deletions fail. The snapshot at 1200 can still be taken, and the error comes from
    // removing the one made at 600.
    set_fault_rules("* \"snapshot * delete *\" code 80004005\n");
    std::string log =
        logged([&] { EXPECT_EQ(vm.create_snapshot(1200), static_cast<int>(0x80004005u)); });
    EXPECT_EQ(count_of(log, "Checkpoint completed."), 0);
    EXPECT_EQ(count_of(log, "Error in delete stale snapshot for VM:"), 1);
}

TEST_F(ControlTest, DisabledCheckpointsDoNothing) {
    start_vm("work 600 1\n");
    vm.disable_automatic_checkpoints = true;
    // Both calls return 0 without a log line or a command, so a caller sees the same result as
    // after a real checkpoint.
    EXPECT_EQ(logged([&] {
                  EXPECT_EQ(vm.create_snapshot(60), 0);
                  EXPECT_EQ(vm.restore_snapshot(), 0);
              }),
              "");
    EXPECT_TRUE(sim_calls().empty());
}

TEST_F(ControlTest, Throttles) {
    start_vm("work 600 1\n");
    std::string log = logged([&] {
        EXPECT_EQ(vm.set_cpu_usage(50), 0);
        // Zero means no limit. The bandwidth group is then set to 1024G, whereas 512 below is
        // passed on as 512K.
        EXPECT_EQ(vm.set_network_usage(0), 0);
        EXPECT_EQ(vm.set_network_usage(512), 0);
        EXPECT_EQ(vm.set_network_access(false), 0);
    });
    EXPECT_TRUE(vm.network_suspended);
    EXPECT_EQ(sim_call_lines(),
              (std::vector<std::string>{"controlvm gwtest_vm cpuexecutioncap 50",
                                        "bandwidthctl gwtest_vm set gwtest_vm_net --limit 1024G",
                                        "bandwidthctl gwtest_vm set gwtest_vm_net --limit 512K",
                                        "controlvm gwtest_vm setlinkstate1 off"}));
    EXPECT_EQ(count_of(log, "Setting CPU throttle for VM. (50%)"), 1);
    EXPECT_EQ(count_of(log, "Setting network throttle for VM. (1024GB)"), 1);
    EXPECT_EQ(count_of(log, "Setting network throttle for VM. (512KB)"), 1);
    EXPECT_EQ(count_of(log, "Disabling network access for VM."), 1);

    FAKE_CLOCK clock;
    set_fault_rules("* \"controlvm * setlinkstate1 on\" code 80004005\n");
    logged([&] { EXPECT_NE(vm.set_network_access(true), 0); });
    EXPECT_FALSE(vm.network_suspended);  // the request, not the outcome

    // A VM without a session takes the setting itself.
    set_fault_rules("");
    logged([&] { ASSERT_EQ(vm.poweroff(), 0); });
    clear_sim_calls();
    logged([&] { EXPECT_EQ(vm.set_network_access(true), 0); });
    EXPECT_EQ(sim_call_lines(),
              std::vector<std::string>{"modifyvm gwtest_vm --cableconnected1 on"});

    // VirtualBox 4.2.0 and older had no bandwidth groups: the card's speed.
    vm.virtualbox_version = "VirtualBox VboxManage Interface (Version: 4.2.0)";
    clear_sim_calls();
    // The same 512 now goes to the card as a plain number, without the K suffix that the bandwidth
    // group takes.
    logged([&] { vm.set_network_usage(512); });
    EXPECT_EQ(sim_call_lines(), std::vector<std::string>{"modifyvm gwtest_vm --nicspeed1 512"});
}

// The throttle limits the guest's traffic because the VM's card is in the
// bandwidth group: 6000 bytes at 2 KB/s take about three seconds of guest
// time, where one would do unthrottled.
TEST_F(ControlTest, NetworkThrottleSlowsTheGuest) {
    mkdir((slot + "/shared").c_str(), 0755);
    // The guest holds back its traffic until the file "go" appears, so the throttle is set before
    // the first byte. It writes sent.txt after sending, which marks the end of the measured time.
    start_vm("wait go\nsend 6000 1\nwrite sent.txt x\nidle 600\n", [](vboxmanage::VBOX_VM& v) {
        v.enable_network = true;
        v.enable_shared_directory = true;
    });
    logged([&] { ASSERT_EQ(vm.set_network_usage(2), 0); });
    auto started = std::chrono::steady_clock::now();
    std::ofstream(slot + "/shared/go") << "go";
    EXPECT_TRUE(wait_for([&] { return file_exists(slot + "/shared/sent.txt"); }, 30));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // 6000 bytes at 2 KB/s take about 2.9 s and the unthrottled send about 1 s. A bound of 2.0
    // separates the two and leaves room for timing jitter.
    EXPECT_GE(took, 2.0) << "the guest's traffic was not limited";
    double sent = 0;
    logged([&] { vm.get_vm_network_bytes_sent(sent); });
    EXPECT_EQ(sent, 6000);
}

TEST_F(ControlTest, TrafficIsSummedOverTheDevices) {
    start_vm("send 5000 1\nrecv 3000 1\n", [](vboxmanage::VBOX_VM& v) { v.enable_network = true; });
    double sent = 0, received = 0;
    // Waits with >= and compares exactly afterwards, so bytes counted twice end the loop and then
    // fail the check instead of running into the timeout.
    EXPECT_TRUE(wait_for([&] {
        vm.get_vm_network_bytes_sent(sent);
        vm.get_vm_network_bytes_received(received);
        return sent >= 5000 && received >= 3000;
    }));
    EXPECT_EQ(sent, 5000);
    EXPECT_EQ(received, 3000);
}

TEST_F(ControlTest, GuestLogIsEchoedByPoll) {
    start_vm("log hello from the guest\nlog 100% %s done\nwork 600 1\n");
    // The poll in start_vm may already have echoed the first guest lines, so the search starts
    // from what it logged.
    std::string echoed = start_log;
    EXPECT_TRUE(wait_for([&] {
        echoed += logged([&] { vm.poll(false); });
        return echoed.find("done") != std::string::npos;
    }));
    // Counted over the output of all the polls together: a line has to be echoed once, not again
    // each time the log is read.
    EXPECT_EQ(count_of(echoed, "Guest Log: hello from the guest\n"), 1);
    // The percent signs must come out unchanged, which they would not if guest text were used as a
    // printf format.
    EXPECT_EQ(count_of(echoed, "Guest Log: 100% %s done\n"), 1);
    EXPECT_NE(vm.vm_log.find("Guest Log: hello"), std::string::npos);
}

TEST_F(ControlTest, CrashedVmIsReported) {
    start_vm("idle 3\ncrash\n");
    EXPECT_TRUE(wait_for([&] {
        vm.poll(false);
        return vm.crashed;
    }));
    EXPECT_FALSE(vm.online);
    // The loop above has already seen the crash; a poll with true must still name the aborted
    // state in the log.
    std::string log = logged([&] { vm.poll(true); });
    EXPECT_EQ(count_of(log, "new = 'aborted')"), 1);
    EXPECT_EQ(count_of(log, "VM is no longer is a running state."), 0);
}

// The cause of a stop is written as the VM stops: the poll that finds the VM
// gone reads the log once more.
TEST_F(ControlTest, FailureWrittenAsTheVmStopsIsSeen) {
    struct {
        const char* first_step;
    } cases[] = {{"idle 3"}, {"idle 0"}};  // seen running first, or never
    for (const auto& c : cases) {
        write_disk("vm_image.vdi", std::string(c.first_step) +
                                       "\nvboxlog PGM: Failed to procure handy pages; "
                                       "rc=VERR_NO_LOW_MEMORY\npoweroff 1\n");
        vboxmanage::VBOX_VM v;
        // Character 5 of the step is its digit, so the two VMs are named oom3 and oom0 and do not
        // collide.
        make_vm(v, std::string("oom") + c.first_step[5]);
        // Calls run directly because start_vm insists on the VM being online, which a guest that
        // idles for 0 may never be seen to be.
        logged([&] { ASSERT_EQ(v.run(false), 0); });
        EXPECT_TRUE(wait_for([&] {
            logged([&] { v.poll(false); });
            return !v.online;
        })) << c.first_step;
        EXPECT_TRUE(v.is_logged_failure_host_out_of_memory()) << c.first_step << v.vm_log;
        // v ends with this round, so its VM is removed here; the fake clock spares the test any
        // waiting in cleanup.
        FAKE_CLOCK clock;
        logged([&] { v.cleanup(); });
    }
}

// A VM changing state may answer "The object is not ready" for a moment, and
// a service being restarted "Failed to create the VirtualBox object!": the
// poll asks again (1 s apart, six times in all) before it reports
// the state unreadable; any other failure is reported at once.
TEST_F(ControlTest, PollAsksAgainOnTransientAnswers) {
    start_vm("work 600 1\n");
    // Begins with a space because each case puts a count in front. "2 showvminfo* not-ready"
    // spoils two queries and lets the third through: 3 queries, 2 sleeps, result 0.
    const std::string not_ready = " showvminfo* not-ready\n";
    struct {
        std::string rules;
        int result;
        size_t queries;
        // One entry fewer than queries, since nothing is slept after the last attempt: 6 queries
        // give five sleeps, 1 query gives none.
        std::vector<double> sleeps;
        bool note;
    } cases[] = {
        {"2" + not_ready, 0, 3, {1, 1}, false},
        {"*" + not_ready, kVmStateUnknown, 6, {1, 1, 1, 1, 1}, false},
        {"* showvminfo* code 80004005 Failed to create the VirtualBox object!\n",
         kVmStateUnknown,
         6,
         {1, 1, 1, 1, 1},
         true},
        {"* showvminfo* code 80004005 Something else\n", kVmStateUnknown, 1, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules);
        FAKE_CLOCK clock;
        set_fault_rules(c.rules);
        clear_sim_calls();
        std::string log = logged([&] { EXPECT_EQ(vm.poll(false), c.result); });
        EXPECT_EQ(sim_calls().size(), c.queries);
        EXPECT_EQ(clock.sleeps(), c.sleeps);
        EXPECT_EQ(count_of(log, "Unable to communicate with VirtualBox."), c.note ? 1 : 0) << log;
        EXPECT_TRUE(vm.online) << "an unreadable state keeps the flags";
    }
    // The service's registry itself unreadable, as VirtualBox reports it.
    set_fault_rules("");
    std::string registry = read_file(home + "/VirtualBox.xml");
    // Opening with trunc empties the registry, and the temporary stream closes the file at the end
    // of the statement. The saved text is put back below.
    std::ofstream(home + "/VirtualBox.xml", std::ios::trunc).flush();
    {
        FAKE_CLOCK clock;
        std::string log = logged([&] { EXPECT_EQ(vm.poll(false), kVmStateUnknown); });
        EXPECT_EQ(clock.sleeps().size(), 5u);
        // The poll sleeps five times between its attempts, yet the cause is to be logged only
        // once.
        EXPECT_EQ(count_of(log, "Document is empty."), 1) << log;
    }
    std::ofstream(home + "/VirtualBox.xml", std::ios::trunc) << registry;
    // Once the registry is back, the same object must poll normally again without a restart.
    logged([&] { EXPECT_EQ(vm.poll(false), 0); });
}

TEST_F(ControlTest, AbortedWithSavedStateIsCrashed) {
    start_vm("work 600 1\n");
    // Changes only what showvminfo reports; the VM itself goes on running. The poll returns 0
    // because the state was readable, and the state decides the flags.
    set_fault_rules("* showvminfo* vmstate aborted-saved\n");
    logged([&] { EXPECT_EQ(vm.poll(false), 0); });
    EXPECT_TRUE(vm.crashed);
    EXPECT_FALSE(vm.online);
}

// What the guest prints makes no host diagnosis; its job's own report counts.
TEST_F(ControlTest, GuestTextsMakeNoHostDiagnosis) {
    start_vm(
        "log VERR_NO_MEMORY VERR_VMX_MSR_LOCKED_OR_DISABLED VERR_VMX_NO_VMX\n"
        "log EXIT_OUT_OF_MEMORY\nwork 600 1\n");
    EXPECT_TRUE(wait_for([&] {
        logged([&] { vm.poll(false); });
        // Waits for the later of the two guest lines. Without that, the checks for a missing
        // diagnosis could pass simply because the texts had not reached vm_log yet.
        return vm.vm_log.find("EXIT_OUT_OF_MEMORY") != std::string::npos;
    }));
    EXPECT_FALSE(vm.is_logged_failure_host_out_of_memory());
    EXPECT_FALSE(vm.is_logged_failure_vm_extensions_disabled());
    EXPECT_FALSE(vm.is_logged_failure_vm_extensions_not_supported());
    EXPECT_TRUE(vm.is_logged_failure_guest_job_out_of_memory());
}

TEST_F(ControlTest, FloppyChannelReachesTheGuestAndBack) {
    mkdir((slot + "/shared").c_str(), 0755);  // made by the harness at start-up
    start_vm("floppy-read from_host.txt 20\nfloppy-write answer from guest\nwork 600 1\n",
             [](vboxmanage::VBOX_VM& v) {
                 v.enable_floppyio = true;
                 v.enable_shared_directory = true;
             });
    std::string data = "task identity";
    EXPECT_EQ(vm.write_floppy(data), 0);
    // The guest copies what it read from the floppy into the shared directory, which is how the
    // host can tell that the data arrived.
    EXPECT_TRUE(wait_for([&] {
        return read_file(slot + "/shared/from_host.txt") == "task identity";
    })) << read_file(slot + "/gwtest_vm/Logs/VBox.log");
    std::string answer;
    // The answer exists only once the guest has reached its write step, so reading is repeated
    // until something comes back.
    EXPECT_TRUE(wait_for([&] {
        vm.read_floppy(answer);
        return !answer.empty();
    }));
    EXPECT_EQ(answer, "answer from guest");
}

TEST_F(ControlTest, DeregisterOrder) {
    write_disk("vm_isocontext.iso", "idle 60\n");
    write_disk("vm_cache.vdi", "cache\n");
    make_vm(vm);
    vm.enable_isocontextualization = vm.enable_cache_disk = vm.enable_floppyio = true;
    logged([&] { ASSERT_EQ(vm.create_vm(), 0); });
    clear_sim_calls();
    std::string log = logged([&] { EXPECT_EQ(vm.deregister_vm(false), 0); });
    // The order matters: VirtualBox will not close a medium that is still attached to a VM, so
    // controllers are removed and the VM unregistered before any closemedium.
    EXPECT_EQ(sim_call_lines(), (std::vector<std::string>{
                                    "snapshot gwtest_vm list",
                                    "bandwidthctl gwtest_vm remove gwtest_vm_net",
                                    "storagectl gwtest_vm --name Hard Disk Controller --remove",
                                    "storagectl gwtest_vm --name Floppy Controller --remove",
                                    "unregistervm gwtest_vm --delete",
                                    "closemedium dvd " + slot + "/vm_isocontext.iso",
                                    "closemedium disk " + slot + "/vm_cache.vdi",
                                    "closemedium floppy " + slot + "/vm_floppy.img",
                                }));
    EXPECT_EQ(count_of(log, "Error in"), 0);
    EXPECT_EQ(count_of(log, "Removing virtual cache disk from VirtualBox."), 1);
    // With false the media are only closed in VirtualBox and their files stay on disk.
    EXPECT_TRUE(file_exists(slot + "/vm_isocontext.iso"));
    EXPECT_TRUE(file_exists(slot + "/vm_floppy.img"));

    // Creating a second VM with the same name and media works only if the first deregistration
    // left nothing registered.
    vboxmanage::VBOX_VM again;
    make_vm(again);
    again.enable_isocontextualization = again.enable_cache_disk = true;
    logged([&] { ASSERT_EQ(again.create_vm(), 0); });
    clear_sim_calls();
    logged([&] { again.deregister_vm(true); });
    auto lines = sim_call_lines();
    // This VM has no floppy, so the last two calls are those for the ISO image and the cache disk,
    // now with --delete.
    EXPECT_EQ(lines[lines.size() - 2], "closemedium dvd " + slot + "/vm_isocontext.iso --delete");
    EXPECT_EQ(lines.back(), "closemedium disk " + slot + "/vm_cache.vdi --delete");
    EXPECT_FALSE(file_exists(slot + "/vm_isocontext.iso"));
}

}  // namespace

// Ports create_vm chose may be bound by someone else before the VM starts.
// VirtualBox starts the VM anyway and logs the forward (or the remote desktop
// server) it could not set up; the controller moves the ports it chose on
// the running VM and leaves a port the job names alone, logging it.
TEST_F(ControlTest, TakenHostPortIsMovedOnTheRunningVm) {
    struct Case {
        const char* what;
        bool job_port;  // the job names the forward's host port
        bool hold;      // the test binds both ports before the start
        // How many ports repair_host_ports should move: both, only the remote desktop port when
        // the forward's port is the job's, or none.
        int changed;
    } cases[] = {
        {"chosen ports taken", false, true, 2},
        {"job's port taken", true, true, 1},
        {"nothing taken", false, false, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_disk("vm_image.vdi", "work 600 1\n");
        vboxmanage::VBOX_VM vm;
        make_vm(vm, "ports" + std::to_string(n++));
        vm.enable_network = true;
        vm.pf_guest_port = 80;
        vm.enable_remotedesktop = true;
        if (c.job_port) {
            // Finds a free port and enters it before create_vm. A host port already set at that
            // point is one the job named; otherwise create_vm chooses it.
            ASSERT_EQ(talox_get_port(false, vm.pf_host_port), 0);
        }
        logged([&] { ASSERT_EQ(vm.create_vm(), 0); });
        // Read after create_vm, which picks the ports, and kept as the baseline for telling
        // whether they moved.
        int pf = vm.pf_host_port, rd = vm.rd_host_port;
        ASSERT_GT(pf, 0);
        ASSERT_GT(rd, 0);
        ASSERT_NE(pf, rd);
        std::string log;
        int changed = -1;
        {
            // Binds the ports for the length of this block, after they were chosen and before the
            // VM starts, so the start meets a real conflict. A value of 0 is passed when nothing
            // is to be held.
            HELD_PORT a(c.hold ? pf : 0), b(c.hold ? rd : 0);
            log = logged([&] {
                ASSERT_EQ(vm.start(), 0);
                vm.poll(false);
                // Only the commands of the repair are to be counted below, not those of the start
                // and the poll.
                clear_sim_calls();
                EXPECT_EQ(vm.repair_host_ports(changed), 0);
            });
        }
        EXPECT_EQ(changed, c.changed) << log;
        // The forward moves only if its port was taken and create_vm had chosen it. The remote
        // desktop port is chosen in each case, so it moves whenever it was held.
        bool pf_moved = c.hold && !c.job_port;
        EXPECT_EQ(vm.pf_host_port != pf, pf_moved);
        EXPECT_EQ(vm.rd_host_port != rd, c.hold);
        EXPECT_EQ(count_of(log, "can't be reached from the host"), c.hold && c.job_port ? 1 : 0)
            << log;
        ASSERT_EQ(vm.port_forwards.size(), 1u);
        // The list entry and pf_host_port describe the same forward and have to change together.
        EXPECT_EQ(vm.port_forwards[0].host_port, vm.pf_host_port);
        std::vector<std::string> calls = sim_call_lines();
        // modifyvm is for a VM without a session, so on this running VM the changes have to go
        // through controlvm.
        for (const std::string& l : calls)
            EXPECT_EQ(l.rfind("modifyvm", 0), std::string::npos) << l;
        std::string port = std::to_string(vm.pf_host_port);
        // The rule's fields are name, protocol, host address, host port, guest address and guest
        // port; name and guest address are left empty.
        EXPECT_EQ(std::count(calls.begin(), calls.end(),
                             "controlvm " + vm.vm_name + " natpf1 ,tcp,127.0.0.1," + port + ",,80"),
                  pf_moved ? 1 : 0)
            << log;
        EXPECT_EQ(
            std::count(calls.begin(), calls.end(),
                       "controlvm " + vm.vm_name + " vrdeport " + std::to_string(vm.rd_host_port)),
            c.hold ? 1 : 0);
        std::string info, cmd = "showvminfo " + vm.vm_name + " --machinereadable";
        logged([&] { vm.vbm_popen(cmd, info, "", false, false, 45, false); });
        EXPECT_NE(info.find(",tcp,127.0.0.1," + port + ",,80\""), std::string::npos) << info;
        // Forwards are numbered from 0, so a second entry would mean that the old rule was left in
        // place beside the new one.
        EXPECT_EQ(info.find("Forwarding(1)"), std::string::npos) << info;
        EXPECT_NE(info.find("vrdeport=\"" + std::to_string(vm.rd_host_port) + "\""),
                  std::string::npos)
            << info;
        FAKE_CLOCK clock;
        logged([&] { vm.cleanup(); });
    }
}
