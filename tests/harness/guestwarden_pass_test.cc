// The supervision pass against the simulator on the fake clock: every exit,
// suspension, checkpoints, throttles, traffic, pacing and the cost of a pass.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>

#include "harness/guestwarden.h"
#include "lib/error_numbers.h"
#include "harness/guestwarden_pass.h"
#include "runtime/talox_api.h"
#include "tests/harness/harness_fixture.h"
#include "tests/runtime/rt_test_util.h"

namespace {

const char kIdle[] = "log guest: up\nidle 600\n";

}  // namespace

class PassTest : public HarnessTest {
public:
    GW_OUTCOME until_outcome(int max_passes = 400) { return run_passes(max_passes); }
    std::string trace;
};

TEST_F(PassTest, EveryExit) {
    struct Case {
        const char* name;
        const char* job;
        const char* scenario;
        std::function<void(PassTest&)> event;
        const char* outcome;
        const char* log_line;
        std::vector<const char*> must_call;
        std::vector<const char*> must_not_call;
        bool removed;  // no VM left registered
    } cases[] = {
        {"completion file", "<completion_trigger_file>done</completion_trigger_file>",
         "wait go\nwrite done 3\\n1\\nDone.\\n\nidle 600\n",
         [](PassTest& t) { t.guest_file("go", ""); }, "finish 1 Done.\n notice",
         "VM Completion Message: Done.\\x0a.", {"unregistervm"}, {}, true},
        {"temporary-exit file", "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>",
         kIdle, [](PassTest& t) { t.guest_file("later", "120"); }, "temporary 120 -",
         "VM Temporary Exit File Detected.", {"controlvm", "snapshot"}, {"unregistervm"}, false},
        {"quit", "", kIdle, [](PassTest& t) { talox_status.quit_request = 1; }, "temporary 86400 -",
         nullptr, {"controlvm"}, {"unregistervm", "snapshot"}, false},
        {"quit saving the state", "<enable_vm_savestate_usage/>", kIdle,
         [](PassTest& t) { talox_status.no_heartbeat = 1; }, "temporary 86400 -", nullptr,
         {"snapshot", "controlvm"}, {"unregistervm"}, false},
        {"abort", "", kIdle, [](PassTest& t) { talox_status.abort_request = 1; }, "finish 194",
         "Hypervisor System Log:", {"unregistervm"}, {}, true},
        {"premature shutdown", "<job_duration>3600</job_duration>", "wait go\npoweroff 3\n",
         [](PassTest& t) { t.guest_file("go", ""); }, "finish 194", "VM Premature Shutdown Detected.",
         {"unregistervm"}, {}, true},
        {"VM exited", "", "wait go\npoweroff\n", [](PassTest& t) { t.guest_file("go", ""); },
         "finish 0", "Virtual machine exited.", {"unregistervm"}, {}, true},
        {"job duration", "<job_duration>3600</job_duration><enable_cern_dataformat/>", kIdle,
         [](PassTest& t) { t.st.elapsed_time = 3599; }, "finish 0", nullptr, {"unregistervm"}, {},
         true},
        {"lost VirtualBox", "", kIdle,
         [](PassTest& t) { t.set_fault_rules("* \"showvminfo*\" code 80bb0001\n"); },
         "temporary 86400 VM job unmanageable, restarting later.",
         "ERROR: Guestwarden lost communication with VirtualBox", {}, {"unregistervm"}, false},
        {"pause refused", "", kIdle,
         [](PassTest& t) {
             t.set_fault_rules("* \"controlvm * pause\" code 80bb0007\n");
             talox_status.suspended = 1;
         },
         "temporary 86400 VM job unmanageable, restarting later.",
         "ERROR: VM task failed to pause, rescheduling task for a later time.", {}, {"unregistervm"},
         false},
        {"checkpoint fails", "", kIdle,
         [](PassTest& t) {
             t.set_fault_rules("* \"snapshot * take*\" code 80004005\n");
             t.st.elapsed_time = 2000;
             talox_rt::state.ready_to_checkpoint = true;
         },
         "temporary 86400 VM job unmanageable, restarting later.",
         "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (", {},
         {"unregistervm"}, false},
        {"guest out of memory", "", "wait go\nlog EXIT_OUT_OF_MEMORY\nidle 600\n",
         [](PassTest& t) { t.guest_file("go", ""); }, "finish 205",
         "ERROR: VM reports there is not enough memory to finish the task.", {"controlvm"},
         {"unregistervm"}, false},
        {"host out of memory", "", "wait go\nhost-oom\npoweroff\n",
         [](PassTest& t) { t.guest_file("go", ""); },
         "temporary 86400 VM Hypervisor was unable to allocate enough memory.",
         "NOTE: VirtualBox has failed to allocate enough memory to continue.", {}, {"unregistervm"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        GW_OUTCOME o = logged_run([&] { return launch_job(c.job, c.scenario); });
        ASSERT_TRUE(o.go_on()) << stderr_log;
        st.checkpoint_offset = 0;
        clear_sim_calls();
        c.event(*this);
        o = logged_run([&] { return until_outcome(); });
        EXPECT_EQ(outcome_text(o), c.outcome);
        if (c.log_line) {
            EXPECT_NE(stderr_log.find(c.log_line), std::string::npos) << stderr_log;
        }
        for (const char* call : c.must_call) EXPECT_GT(calls_matching(call), 0) << call;
        for (const char* call : c.must_not_call) EXPECT_EQ(calls_matching(call), 0) << call;
        unlink((home + "/fault-rules.txt").c_str());
        EXPECT_EQ(vms_left().empty(), c.removed);
        talox_status = TALOX_STATUS();
    }
    EXPECT_EQ(read_file("output"), "");  // the last case wrote none
}

TEST_F(PassTest, JobDurationWritesOutputAndReportsFraction) {
    ASSERT_TRUE(launch_job("<job_duration>3600</job_duration><enable_cern_dataformat/>", kIdle).go_on());
    st.elapsed_time = 1800;
    ASSERT_TRUE(gw_pass(st).go_on());
    EXPECT_DOUBLE_EQ(st.fraction_done, 0.5);
    st.elapsed_time = 3599;
    EXPECT_TRUE(gw_pass(st).go_on());  // 3599: not yet
    EXPECT_TRUE(gw_pass(st).go_on());  // 3600: not beyond
    EXPECT_EQ(outcome_text(gw_pass(st)), "finish 0");
    EXPECT_EQ(read_file("output"), "Work Unit completed!\n");
    EXPECT_TRUE(vms_left().empty());
}

TEST_F(PassTest, SuspensionHoldsElapsedTimeAndPausesOnce) {
    ASSERT_TRUE(launch_job("", kIdle).go_on());
    st.elapsed_time = 50;
    ASSERT_TRUE(gw_pass(st).go_on());
    EXPECT_EQ(st.elapsed_time, 51);
    clear_sim_calls();
    talox_status.suspended = 1;
    ASSERT_TRUE(run_passes(600).go_on());  // ten minutes suspended
    EXPECT_EQ(st.elapsed_time, 51);
    EXPECT_TRUE(st.vm->suspended);
    EXPECT_EQ(calls_matching("controlvm"), 1);
    EXPECT_EQ(calls_matching("controlvm " + st.vm->vm_name + " pause"), 1);
    talox_status.suspended = 0;
    clear_sim_calls();
    ASSERT_TRUE(gw_pass(st).go_on());
    EXPECT_EQ(calls_matching("controlvm " + st.vm->vm_name + " resume"), 1);
    EXPECT_EQ(st.elapsed_time, 52);
    st.vm->cleanup();
}

TEST_F(PassTest, FirstCheckpointWaitsForTheOffset) {
    ASSERT_TRUE(launch_job("<minimum_checkpoint_interval>600</minimum_checkpoint_interval>", kIdle).go_on());
    st.checkpoint_offset = 200;
    st.elapsed_time = 799;
    talox_rt::state.ready_to_checkpoint = true;
    clear_sim_calls();
    ASSERT_TRUE(gw_pass(st).go_on());
    EXPECT_EQ(calls_matching("snapshot"), 0);
    ASSERT_TRUE(gw_pass(st).go_on());  // elapsed 800
    EXPECT_GT(calls_matching("snapshot " + st.vm->vm_name + " take"), 0);
    EXPECT_EQ(st.checkpoint_offset, 0);
    EXPECT_EQ(st.last_checkpoint_elapsed_time, 800);
    EXPECT_NE(read_file("vbox_checkpoint.xml").find("<elapsed_time>800.000000</elapsed_time>"),
              std::string::npos);
    // The next one needs the interval alone.
    st.elapsed_time = 1399;
    talox_rt::state.ready_to_checkpoint = true;
    clear_sim_calls();
    ASSERT_TRUE(gw_pass(st).go_on());
    EXPECT_EQ(calls_matching("snapshot"), 0);
    ASSERT_TRUE(gw_pass(st).go_on());
    EXPECT_GT(calls_matching("snapshot"), 0);
    st.vm->cleanup();
}

TEST_F(PassTest, PreferencesThrottleOnTheFirstPass) {
    APP_INIT_DATA aid;
    talox_get_init_data(aid);
    aid.global_preferences.cpu_usage_limit = 0;
    aid.global_preferences.max_bytes_sec_up = 0;
    aid.global_preferences.max_bytes_sec_down = 20480;
    write_init_data(aid);
    ASSERT_TRUE(launch_job("<enable_network/>", kIdle).go_on());
    clear_sim_calls();
    GW_OUTCOME o = logged_run([&] { return gw_pass(st); });
    ASSERT_TRUE(o.go_on());
    EXPECT_NE(stderr_log.find("Preference change detected"), std::string::npos);
    EXPECT_NE(stderr_log.find("Checkpoint Interval is now 60 seconds."), std::string::npos);
    EXPECT_EQ(calls_matching("controlvm " + st.vm->vm_name + " cpuexecutioncap 100"), 1);
    EXPECT_EQ(calls_matching("bandwidthctl " + st.vm->vm_name + " set " + st.vm->vm_name + "_net --limit 20K"), 1)
        << testing::PrintToString(sim_call_lines());
    EXPECT_EQ(talox_status.reread_app_info.load(), 0);
    st.vm->cleanup();
}

TEST_F(PassTest, SteadyPassesPollOnlyAndPaceToOneSecond) {
    ASSERT_TRUE(launch_job("<trickle_trigger_file>t</trickle_trigger_file>", kIdle).go_on());
    ASSERT_TRUE(gw_pass(st).go_on());  // applies the preferences
    guest_file("t", "body");
    clear_sim_calls();
    double elapsed = st.elapsed_time, start = clock->now();
    ASSERT_TRUE(run_passes(7).go_on());  // passes 2..8
    EXPECT_EQ(sim_call_lines().size(), 7u) << testing::PrintToString(sim_call_lines());
    EXPECT_EQ(calls_matching("showvminfo"), 7);
    EXPECT_EQ(st.elapsed_time, elapsed + 7);
    EXPECT_NEAR(clock->now() - start, 7, 0.01);
    EXPECT_TRUE(file_exists("shared/t"));  // triggers wait for the tenth pass
    ASSERT_TRUE(run_passes(2).go_on());    // passes 9 and 10
    EXPECT_FALSE(file_exists("shared/t"));
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>t</variety>\nbody");
    st.vm->cleanup();
}

TEST_F(PassTest, StatusReportsAndTraffic) {
    APP_INIT_DATA aid;
    talox_get_init_data(aid);
    aid.global_preferences.daily_xfer_limit_mb = 100;
    write_init_data(aid);
    ASSERT_TRUE(launch_job("<enable_network/>", "send 5000 1\nidle 600\n").go_on());
    st.elapsed_time = 7000;
    GW_OUTCOME o = logged_run([&] { return gw_pass(st); });
    EXPECT_NE(stderr_log.find("Status Report: Elapsed Time: '7000.000000'"), std::string::npos);
    EXPECT_NE(stderr_log.find("Status Report: Network Bytes Sent (Total): '0.000000'"), std::string::npos);
    logged_run([&] { return gw_pass(st); });
    EXPECT_EQ(stderr_log.find("Status Report:"), std::string::npos);
    clear_sim_calls();
    st.net_check_countdown = 1;  // the 600th counted pass
    wait_until([] { return false; }, 1.5);  // the guest sends its bytes (real time)
    ASSERT_TRUE(gw_pass(st).go_on());
    EXPECT_EQ(calls_matching("debugvm"), 2);
    EXPECT_GT(st.net_bytes_sent, 0);
    EXPECT_EQ(st.net_check_countdown, 600);
    clear_sim_calls();
    ASSERT_TRUE(run_passes(3).go_on());
    EXPECT_EQ(calls_matching("debugvm"), 0);
    st.vm->cleanup();
}

TEST(GuestwardenCarryOut, OutcomesReachTheExecutor) {
    struct Case {
        GW_OUTCOME outcome;
        const char* call;
    } cases[] = {
        {GW_OUTCOME::finish(3), "finish 3 -"},
        {GW_OUTCOME::finish_message(1, "Done.\n", true), "finish 1 Done.\n notice"},
        {GW_OUTCOME::temporary(120, nullptr), "temporary 120 -"},
        {GW_OUTCOME::temporary(86400, "why", true), "temporary 86400 why notice"},
    };
    for (const Case& c : cases) {
        RecordingExecutor ex;
        testing::internal::CaptureStderr();
        gw_carry_out(c.outcome, ex);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(ex.calls.empty());
        EXPECT_EQ(ex.calls[0], c.call);
    }
    RecordingExecutor ex;
    EXPECT_EQ(gw_carry_out(GW_OUTCOME::return_status(197), ex), 197);
    EXPECT_TRUE(ex.calls.empty());
    // A temporary exit that can't be recorded finishes with its error.
    RecordingExecutor failing;
    failing.temporary_result = -108;
    testing::internal::CaptureStderr();
    gw_carry_out(GW_OUTCOME::temporary(60, "r"), failing);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failing.calls, (std::vector<std::string>{"temporary 60 r", "finish -108 -"}));
    EXPECT_NE(log.find("Could not record the temporary exit"), std::string::npos);
}

TEST(GuestwardenCarryOut, FailedTemporaryExitMarkerEndsTheTaskWithItsError) {
    TempSlot dir;
    ASSERT_EQ(mkdir("talox_temporary_exit", 0755), 0);  // the marker can't replace it
    int status = run_in_child(dir.path(), [] {
        talox_rt::reset_state();
        talox_rt::state.standalone = true;
        gw_carry_out(GW_OUTCOME::temporary(60, "r"), gw_runtime_executor());
        return 99;  // never reached
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ERR_RENAME & 0xff);
    EXPECT_FALSE(file_exists("talox_temporary_exit.tmp"));
}
