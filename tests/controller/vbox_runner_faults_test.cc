// The command runner with each call of the process module failing in turn:
// every run ends in success or the runner's own error code, and no command
// or child of one is left.

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "lib/clock.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/process_faults.h"
#include "tests/support/procs.h"

namespace {

class RunnerFaultsTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        use_fake_vboxmanage();
    }

    // True once no child of this test process is left, reaped or not.
    static bool no_child_left() {
        int status;
        return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
    }

    // The pid written by the command into `file`, or 0.
    int pid_in(const char* file) { return atoi(read_file(file).c_str()); }

    // Waits (bounded) until the process runs no more: gone, or a zombie
    // waiting for init to reap it.
    bool stopped(int pid) {
        return wait_until([&] { return process_ended(pid); }, 5);
    }

    vboxmanage::VBOX_VM vm;
};

TEST_F(RunnerFaultsTest, QuickCommandWithEachCallFailing) {
    set_fake_output("Processor count: 4\n");
    int runs = for_each_failing_process_call([&](PROCESS_FAULTS& faults) {
        std::string cmd = "list hostinfo", out = "stale";
        int result = 0;
        std::string log =
            logged([&] { result = vm.vbm_popen(cmd, out, "host", true, false, 45, false); });
        SCOPED_TRACE(std::string(faults.failed_entry()) + " failing, log: " + log);
        if (result == 0) {
            EXPECT_EQ(out, "Processor count: 4\n");
        } else {
            EXPECT_EQ(result, kVmCommandRefused);
            EXPECT_NE(log.find("vbm_popen popen failed! ("), std::string::npos);
            EXPECT_NE(log.find("Error in host for VM: -108"), std::string::npos);
        }
        // A wait the system refuses says the command is no child of ours: the
        // runner takes it as ended and leaves its reaping to whoever has it.
        if (std::string(faults.failed_entry()) == "waitpid") {
            int status;
            while (waitpid(-1, &status, 0) > 0) {
            }
        }
        EXPECT_TRUE(no_child_left());
    });
    // The output pipe, the spawn, then the waits.
    EXPECT_GE(runs, 3);
}

TEST_F(RunnerFaultsTest, InterruptedWaitsAreResumed) {
    set_fake_output("done\n");
    for_each_failing_process_call(
        [&](PROCESS_FAULTS& faults) {
            std::string cmd = "list vms", out;
            int result = 0;
            std::string log =
                logged([&] { result = vm.vbm_popen(cmd, out, "list", true, false, 45, false); });
            if (std::string(faults.failed_entry()) == "waitpid") {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(out, "done\n");
            }
            EXPECT_TRUE(no_child_left()) << faults.failed_entry();
        },
        EINTR);
}

TEST_F(RunnerFaultsTest, TimeLimitWithEachCallFailingKillsTheWholeGroup) {
    // A command with a child of its own; both must be gone after each run.
    std::string line =
        "/bin/sh -c " + vbox_quote("echo $$ > shell_pid; sleep 30 & echo $! > sleeper_pid; wait");
    int runs = for_each_failing_process_call(
        [&](PROCESS_FAULTS& faults) {
            unlink("shell_pid");
            unlink("sleeper_pid");
            std::string cmd = line, out;
            int result = 0;
            std::string log = logged([&] { result = vm.vbm_popen_raw(cmd, out, 1); });
            SCOPED_TRACE(std::string(faults.failed_entry()) + " failing, log: " + log);
            EXPECT_TRUE(result == kVmTimedOut || result == kVmCommandRefused) << result;
            if (result == kVmCommandRefused) {
                EXPECT_NE(log.find("vbm_popen popen failed! ("), std::string::npos);
            }
            for (const char* file : {"shell_pid", "sleeper_pid"}) {
                int pid = pid_in(file);
                if (pid > 0) {
                    EXPECT_TRUE(stopped(pid)) << file;
                }
            }
            EXPECT_TRUE(no_child_left());
        },
        EINTR);
    EXPECT_GE(runs, 11);  // spawn, waits while reading, kill, final wait
}

TEST_F(RunnerFaultsTest, FrontEndLaunchWithEachCallFailing) {
    // The front end's program does not exist here: its child ends at exec.
    int runs = for_each_failing_process_call([&](PROCESS_FAULTS& faults) {
        vboxmanage::VBOX_VM v;
        v.vm_name = "x";
        int result = 0;
        std::string log = logged([&] { result = v.launch_vboxvm(); });
        SCOPED_TRACE(std::string(faults.failed_entry()) + " failing, log: " + log);
        if (result == 0) {
            ASSERT_GT(v.vm_pid, 0);
            int status;
            EXPECT_EQ(waitpid(v.vm_pid, &status, 0), v.vm_pid);
        } else {
            EXPECT_EQ(result, kVmForkFailed);
            EXPECT_EQ(v.vm_pid, 0);
            EXPECT_NE(log.find("        Error: "), std::string::npos);
        }
        EXPECT_TRUE(no_child_left());
    });
    EXPECT_GE(runs, 2);  // spawn, the fork of the child standing in for the failed exec
}

}  // namespace
