// The supervision pass against the simulator on the fake clock: every exit,
// suspension, checkpoints, throttles, traffic, pacing and the cost of a pass.
#include "harness/guestwarden_pass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "harness/guestwarden.h"
#include "harness/guestwarden_launch.h"
#include "job/vboxcheckpoint.h"
#include "lib/error_numbers.h"
#include "lib/syscalls.h"
#include "runtime/runtime_state.h"
#include "runtime/talox_api.h"
#include "tests/support/harness_fixture.h"
#include "tests/support/rt_test_util.h"

namespace {

// Text that launch_job writes into vm_image.vdi for the simulator to act out. This guest logs one
// line and then idles, so in the tests using it an exit has to come from the host side or from a
// file placed in the shared directory.
const char kIdle[] = "log guest: up\nidle 600\n";

int refuse_rename(const char*, const char*) {
    errno = ENOSPC;
    return -1;
}

}  // namespace

class PassTest : public HarnessTest {
  public:
    // Runs passes until one does not go on. If all 400 go on, the result reads "go on" in
    // outcome_text, so a case that never exits fails its comparison instead of hanging.
    GW_OUTCOME until_outcome(int max_passes = 400) { return run_passes(max_passes); }
    std::string trace;

    // Bytes the VM's network card has sent so far, as the simulator counts
    // them (asked without the controller; -1 when it can't say).
    double vm_bytes_sent() {
        std::string cmd = "VBoxManage -q debugvm '" + st.vm->vm_name +
                          "' statistics --pattern '/Devices/*/TransmitBytes' 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return -1;
        std::string out;
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
        size_t at = out.find("c=\"");
        return at == std::string::npos ? -1 : atof(out.c_str() + at + 3);
    }
    // The guest lines the VM has written to its log so far.
    std::string vm_log() { return read_file(slot + "/" + st.vm->vm_name + "/Logs/VBox.log"); }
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
        {"completion file",
         "<completion_trigger_file>done</completion_trigger_file>",
         "wait go\nwrite done 3\\n1\\nDone.\\n\nidle 600\n",
         [](PassTest& t) { t.guest_file("go", ""); },
         "finish 1 Done.\n notice",
         "VM Completion Message: Done.\\x0a.",
         {"unregistervm"},
         {},
         true},
        {"temporary-exit file",
         "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>",
         kIdle,
         [](PassTest& t) { t.guest_file("later", "120"); },
         "temporary 120 -",
         "VM Temporary Exit File Detected.",
         {"snapshot VM take", "controlvm VM poweroff"},
         {"unregistervm", "controlvm VM savestate"},
         false},
        {"quit",
         "",
         kIdle,
         [](PassTest& t) { t.client_asks({&GW_REQUESTS::quit}); },
         "temporary 86400 -",
         nullptr,
         {"controlvm VM poweroff"},
         {"unregistervm", "snapshot", "controlvm VM savestate"},
         false},
        // Quit is looked at before abort.
        {"quit and abort together",
         "",
         kIdle,
         [](PassTest& t) {
             t.client_asks({&GW_REQUESTS::quit, &GW_REQUESTS::abort});
         },
         "temporary 86400 -",
         nullptr,
         {"controlvm VM poweroff"},
         {"unregistervm"},
         false},
        {"quit saving the state",
         "<enable_vm_savestate_usage/>",
         kIdle,
         [](PassTest& t) { t.client_asks({&GW_REQUESTS::no_heartbeat}); },
         "temporary 86400 -",
         nullptr,
         {"snapshot VM take", "controlvm VM savestate"},
         {"unregistervm", "controlvm VM poweroff"},
         false},
        {"abort",
         "",
         kIdle,
         [](PassTest& t) { t.client_asks({&GW_REQUESTS::abort}); },
         "finish 194",
         "Hypervisor System Log:",
         {"unregistervm"},
         {},
         true},
        {"premature shutdown",
         "<job_duration>3600</job_duration>",
         "wait go\npoweroff 3\n",
         [](PassTest& t) { t.guest_file("go", ""); },
         "finish 194",
         "VM Premature Shutdown Detected.",
         {"unregistervm"},
         {},
         true},
        {"VM exited",
         "",
         "wait go\npoweroff\n",
         [](PassTest& t) { t.guest_file("go", ""); },
         "finish 0",
         "Virtual machine exited.",
         {"unregistervm"},
         {},
         true},
        {"job duration",
         "<job_duration>3600</job_duration><enable_cern_dataformat/>",
         kIdle,
         [](PassTest& t) { t.st.elapsed_time = 3599; },
         "finish 0",
         "Job duration reached (",
         {"unregistervm"},
         {},
         true},
        {"lost VirtualBox",
         "",
         kIdle,
         [](PassTest& t) { t.set_fault_rules("* \"showvminfo*\" code 80bb0001\n"); },
         "temporary 86400 VM job unmanageable, restarting later.",
         "ERROR: Guestwarden lost communication with VirtualBox",
         {"controlvm VM poweroff"},
         {"unregistervm"},
         false},
        {"pause refused",
         "",
         kIdle,
         [](PassTest& t) {
             t.set_fault_rules("* \"controlvm * pause\" code 80bb0007\n");
             t.client_asks({&GW_REQUESTS::suspended});
         },
         "temporary 86400 VM job unmanageable, restarting later.",
         "ERROR: VM task failed to pause, rescheduling task for a later time.",
         {"controlvm VM poweroff"},
         {"unregistervm"},
         false},
        {"checkpoint fails",
         "",
         kIdle,
         [](PassTest& t) {
             t.set_fault_rules("* \"snapshot * take*\" code 80004005\n");
             t.st.elapsed_time = 2000;
             t.checkpoint_due();
         },
         "temporary 86400 VM job unmanageable, restarting later.",
         "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (",
         {"controlvm VM poweroff"},
         {"unregistervm"},
         false},
        // A snapshot whose record can't be written is no checkpoint either.
        {"checkpoint record not written",
         "",
         kIdle,
         [](PassTest& t) {
             sys_calls.rename = refuse_rename;
             t.st.elapsed_time = 2000;
             t.checkpoint_due();
         },
         "temporary 86400 VM job unmanageable, restarting later.",
         "ERROR: The checkpoint record could not be written.",
         {"snapshot VM take", "controlvm VM poweroff"},
         {"unregistervm"},
         false},
        {"guest out of memory",
         "",
         "wait go\nlog EXIT_OUT_OF_MEMORY\nidle 600\n",
         [](PassTest& t) { t.guest_file("go", ""); },
         "finish 205",
         "ERROR: VM reports there is not enough memory to finish the task.",
         {"controlvm VM poweroff"},
         {"unregistervm"},
         false},
        {"host out of memory",
         "",
         "wait go\nhost-oom\npoweroff\n",
         [](PassTest& t) { t.guest_file("go", ""); },
         "temporary 86400 VM Hypervisor was unable to allocate enough memory.",
         "NOTE: VirtualBox has failed to allocate enough memory to continue.",
         {},
         {"unregistervm"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_row();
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
        auto named = [this](std::string call) {
            size_t p = call.find(" VM");
            if (p != std::string::npos) call.replace(p + 1, 2, st.vm->vm_name);
            return call;
        };
        for (const char* call : c.must_call) {
            EXPECT_GT(calls_matching(named(call)), 0)
                << call << testing::PrintToString(sim_call_lines());
        }
        for (const char* call : c.must_not_call) EXPECT_EQ(calls_matching(named(call)), 0) << call;
        bool record_written = !talox_rt::state.ready_to_checkpoint;
        sys_calls_reset();
        unlink((home + "/fault-rules.txt").c_str());
        EXPECT_EQ(vms_left().empty(), c.removed);
        // A finish that removes the VM is recorded before the VM goes.
        GW_RECORDED_FINISH f;
        EXPECT_EQ(gw_read_recorded_finish(f) == 0, c.removed);
        if (c.removed) {
            EXPECT_EQ(f.status, o.status);
        }
        if (std::string(c.name) == "checkpoint record not written") {
            EXPECT_FALSE(record_written) << "the client heard of a checkpoint without its record";
        }
    }
    EXPECT_EQ(read_file("output"), "");  // the last case wrote none
}

TEST_F(PassTest, JobDurationWritesOutputAndReportsFraction) {
    ASSERT_TRUE(
        launch_job("<job_duration>3600</job_duration><enable_cern_dataformat/>", kIdle).go_on());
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
    client_asks({&GW_REQUESTS::suspended});
    ASSERT_TRUE(run_passes(600).go_on());  // ten minutes suspended
    EXPECT_EQ(st.elapsed_time, 51);
    EXPECT_TRUE(st.vm->suspended);
    EXPECT_EQ(calls_matching("controlvm"), 1);
    EXPECT_EQ(calls_matching("controlvm " + st.vm->vm_name + " pause"), 1);
    client_withdraws({&GW_REQUESTS::suspended});
    clear_sim_calls();
    ASSERT_TRUE(gw_pass(st).go_on());
    EXPECT_EQ(calls_matching("controlvm " + st.vm->vm_name + " resume"), 1);
    EXPECT_EQ(st.elapsed_time, 52);
    st.vm->cleanup();
}

TEST_F(PassTest, FirstCheckpointWaitsForTheOffset) {
    ASSERT_TRUE(launch_job("<minimum_checkpoint_interval>600</minimum_checkpoint_interval>", kIdle)
                    .go_on());
    st.checkpoint_offset = 200;
    st.elapsed_time = 799;
    checkpoint_due();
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
    checkpoint_due();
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
    EXPECT_EQ(calls_matching("bandwidthctl " + st.vm->vm_name + " set " + st.vm->vm_name +
                             "_net --limit 20K"),
              1)
        << testing::PrintToString(sim_call_lines());
    EXPECT_EQ(talox_status.reread_app_info.load(), 0);
    st.vm->cleanup();
}

// A re-read asked for while the client suspends the task stays asked for
// until the first pass that runs the preferences step.
TEST_F(PassTest, PreferenceChangeWaitsOutASuspension) {
    ASSERT_TRUE(launch_job("", kIdle).go_on());
    client_asks({&GW_REQUESTS::suspended});
    GW_OUTCOME o = logged_run([&] { return run_passes(3); });
    ASSERT_TRUE(o.go_on());
    EXPECT_EQ(stderr_log.find("Preference change detected"), std::string::npos);
    EXPECT_EQ(talox_status.reread_app_info.load(), 1);
    client_withdraws({&GW_REQUESTS::suspended});
    o = logged_run([&] { return gw_pass(st); });
    ASSERT_TRUE(o.go_on());
    EXPECT_NE(stderr_log.find("Preference change detected"), std::string::npos);
    EXPECT_EQ(talox_status.reread_app_info.load(), 0);
    st.vm->cleanup();
}

// Guards the running cost: an ordinary pass makes one status query and takes one second of clock
// time. Trigger files are looked at only on every tenth pass.
TEST_F(PassTest, SteadyPassesPollOnlyAndPaceToOneSecond) {
    ASSERT_TRUE(launch_job("<trickle_trigger_file>t</trickle_trigger_file>", kIdle).go_on());
    ASSERT_TRUE(gw_pass(st).go_on());  // applies the preferences
    // Placed after pass 1, so it lies waiting through passes 2 to 8 and must cause no extra work
    // there.
    guest_file("t", "body");
    clear_sim_calls();
    double elapsed = st.elapsed_time, start = clock->now();
    ASSERT_TRUE(run_passes(7).go_on());  // passes 2..8
    // Seven calls in all and seven of them showvminfo: one poll per pass and nothing else.
    EXPECT_EQ(sim_call_lines().size(), 7u) << testing::PrintToString(sim_call_lines());
    EXPECT_EQ(calls_matching("showvminfo"), 7);
    EXPECT_EQ(st.elapsed_time, elapsed + 7);
    // Time is read from the fake clock, so pacing to one second is measured without the test
    // really waiting seven seconds.
    EXPECT_NEAR(clock->now() - start, 7, 0.01);
    EXPECT_TRUE(file_exists("shared/t"));  // triggers wait for the tenth pass
    ASSERT_TRUE(run_passes(2).go_on());    // passes 9 and 10
    EXPECT_FALSE(file_exists("shared/t"));
    // The trigger file's name becomes the variety, and its content follows unchanged on the next
    // line.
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
    EXPECT_NE(stderr_log.find("Status Report: Network Bytes Sent (Total): '0.000000'"),
              std::string::npos);
    logged_run([&] { return gw_pass(st); });
    EXPECT_EQ(stderr_log.find("Status Report:"), std::string::npos);
    st.net_check_countdown = 1;  // the 600th counted pass
    // The guest sends its bytes (real time).
    EXPECT_TRUE(wait_until([&] { return vm_bytes_sent() >= 5000; }, 20, 100))
        << "the guest never sent its bytes";
    clear_sim_calls();
    ASSERT_TRUE(gw_pass(st).go_on());
    EXPECT_EQ(calls_matching("debugvm"), 2);
    EXPECT_GT(st.net_bytes_sent, 0);
    EXPECT_EQ(st.net_check_countdown, 600);
    clear_sim_calls();
    ASSERT_TRUE(run_passes(3).go_on());
    EXPECT_EQ(calls_matching("debugvm"), 0);
    st.vm->cleanup();
}

// A restart whose VM (and so its snapshot) is gone, a VirtualBox home reset
// or a VM removed by hand, boots the guest afresh instead of failing the task.
TEST_F(PassTest, RestartWhoseSnapshotIsGoneBootsAfresh) {
    write_disk("vbox_checkpoint.xml",
               "<vbox_checkpoint><elapsed_time>100</elapsed_time><cpu_time>50</cpu_time></"
               "vbox_checkpoint>");
    GW_OUTCOME o = logged_run([&] { return launch_job("", kIdle); });
    ASSERT_TRUE(o.go_on()) << stderr_log;
    EXPECT_EQ(calls_matching("snapshot " + st.vm->vm_name + " restorecurrent"), 1);
    EXPECT_EQ(calls_matching("startvm " + st.vm->vm_name), 1);
    EXPECT_NE(stderr_log.find("No snapshot of the VM to restore: the guest boots afresh from the "
                              "job's image."),
              std::string::npos)
        << stderr_log;
    EXPECT_EQ(stderr_log.find("ERROR"), std::string::npos) << stderr_log;
    EXPECT_EQ(st.elapsed_time, 100);
    st.vm->cleanup();
}

// The host dies after the finish was recorded but before the VM was gone
// (or before the client's marker): the next start finishes the same way and
// removes what is left, instead of running the task again.
TEST_F(PassTest, RecordedFinishEndsTheNextStartTheSameWay) {
    ASSERT_TRUE(
        launch_job("<completion_trigger_file>done</completion_trigger_file>", kIdle).go_on());
    write_disk("vbox_finish.txt", "1\n1\nDone.\n");  // as the completion file's finish records it
    delete st.vm;  // the process died here: the VM runs on, registered
    st = GW_STATE();
    ASSERT_EQ(vms_left().size(), 1u);
    GW_OUTCOME o = logged_run([&] { return configure(); });
    EXPECT_EQ(outcome_text(o), "finish 1 Done.\n notice");
    EXPECT_TRUE(vms_left().empty());
    EXPECT_EQ(calls_matching("startvm"), 1);  // only the first run's
}

// A VM this run never saw online (a start it took for failed, state it could
// not read) still gets powered off: the online wait's time-out with a state
// VirtualBox can't tell leaves no VM running behind the temporary exit.
TEST_F(PassTest, PowerOffReachesAVmNeverSeenOnline) {
    ASSERT_TRUE(launch_job("", kIdle).go_on());
    std::string name = st.vm->vm_name;
    set_fault_rules("* \"showvminfo*\" code 80bb0001\n");
    clear_sim_calls();
    st.vm->online = false;
    st.vm->vm_pid = 0;
    GW_OUTCOME o = logged_run([&] { return gw_wait_online(st); });
    EXPECT_EQ(outcome_text(o),
              "temporary 86400 VM Hypervisor failed to enter an online state in a timely fashion.");
    EXPECT_EQ(calls_matching("controlvm " + name + " poweroff"), 1) << stderr_log;
    unlink((home + "/fault-rules.txt").c_str());
    ASSERT_EQ(st.vm->poll(false), 0);
    EXPECT_FALSE(st.vm->online);
    st.vm->cleanup();
}

// The online wait goes on while VirtualBox still shows the VM restoring.
TEST_F(PassTest, OnlineWaitOutlastsARestore) {
    ASSERT_TRUE(launch_job("", kIdle).go_on());
    set_fault_rules("3 \"showvminfo*\" vmstate restoring\n");
    clear_sim_calls();
    double start = clock->now();
    GW_OUTCOME o = logged_run([&] { return gw_wait_online(st); });
    EXPECT_TRUE(o.go_on()) << stderr_log;
    EXPECT_GE(calls_matching("showvminfo"), 4);
    EXPECT_GE(clock->now() - start, 3);
    EXPECT_TRUE(st.vm->online && !st.vm->restoring);
    st.vm->cleanup();
}

// Steps that a one-line change would go wrong in without another test
// noticing: each case sets the state up, runs passes and checks one value.
TEST_F(PassTest, SmallRulesOfThePass) {
    ASSERT_TRUE(launch_job("", kIdle).go_on());
    ASSERT_TRUE(gw_pass(st).go_on());  // preferences applied
    std::string name = st.vm->vm_name;

    // No checkpoint while the client suspends the task, however due.
    client_asks({&GW_REQUESTS::suspended});
    st.elapsed_time = 5000;
    checkpoint_due();
    clear_sim_calls();
    ASSERT_TRUE(run_passes(3).go_on());
    EXPECT_EQ(calls_matching("snapshot"), 0);
    client_withdraws({&GW_REQUESTS::suspended});
    checkpoint_due(false);
    ASSERT_TRUE(gw_pass(st).go_on());  // resumed

    // Earlier runs' CPU time is part of the task's on every tenth pass.
    st.starting_cpu_time = 1000;
    while (st.loop_iteration % 10 != 0) ASSERT_TRUE(gw_pass(st).go_on());
    ASSERT_TRUE(gw_pass(st).go_on());
    EXPECT_GE(st.task_cpu_time, 1000);

    // Elapsed time stands still while the VM stays paused (its resume failed)
    // though the client does not suspend the task.
    ASSERT_EQ(st.vm->pause(), 0);
    set_fault_rules("* \"controlvm * resume\" code 80004005\n");
    double elapsed = st.elapsed_time;
    ASSERT_TRUE(run_passes(2).go_on());
    EXPECT_EQ(st.elapsed_time, elapsed);
    unlink((home + "/fault-rules.txt").c_str());
    ASSERT_TRUE(gw_pass(st).go_on());
    EXPECT_FALSE(st.vm->suspended);

    // A traffic report that found the channel full is sent on the next pass
    // (the client suspends the task, so no progress report takes the channel).
    client_asks({&GW_REQUESTS::suspended});
    block.app_status.send_msg("<unread/>");
    st.net_report_pending = true;
    ASSERT_TRUE(gw_pass(st).go_on());
    EXPECT_TRUE(st.net_report_pending);
    char msg[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(block.app_status.get_msg(msg));
    ASSERT_TRUE(gw_pass(st).go_on());
    ASSERT_TRUE(block.app_status.get_msg(msg));
    EXPECT_NE(std::string(msg).find("<other_pid>"), std::string::npos)
        << msg;  // the traffic report
    EXPECT_FALSE(st.net_report_pending);
    client_withdraws({&GW_REQUESTS::suspended});
    ASSERT_TRUE(gw_pass(st).go_on());
    block.app_status.get_msg(msg);

    // A fraction above 1 reaches the client as 1 (the pass that finds the
    // job's duration passed reports before it finishes).
    st.vm->job_duration = 100;
    st.elapsed_time = 150;
    EXPECT_EQ(outcome_text(gw_pass(st)), "finish 0");
    ASSERT_TRUE(block.app_status.get_msg(msg));
    EXPECT_NE(std::string(msg).find("<fraction_done>1.000000e+00</fraction_done>"),
              std::string::npos)
        << msg;
}

// Guest text never forges a log line, and a guest that logs without end
// costs a bounded echo with one line telling how much was left out.
TEST_F(PassTest, GuestTextIsEscapedAndItsEchoBounded) {
    ASSERT_TRUE(launch_job("<completion_trigger_file>done</completion_trigger_file>"
                           "<trickle_trigger_file>t&#10;2027-01-01 00:00:00 (1): ERROR: "
                           "forged</trickle_trigger_file>",
                           "wait go\nlog one\nlog two\x1b[2J\nlog three\nidle 600\n")
                    .go_on());
    st.vm->guest_lines_echoed = VBOX_BASE::kGuestEchoLineLimit - 1;
    guest_file("go", "");
    GW_OUTCOME o = logged_run([&] {
        // The guest logs (real time).
        EXPECT_TRUE(wait_until(
            [&] { return vm_log().find("Guest Log: three") != std::string::npos; }, 20, 50))
            << vm_log();
        return run_passes(10);
    });
    ASSERT_TRUE(o.go_on());
    EXPECT_NE(stderr_log.find("Guest Log: one"), std::string::npos) << stderr_log;
    EXPECT_EQ(stderr_log.find("Guest Log: two"), std::string::npos) << stderr_log;
    EXPECT_NE(stderr_log.find("Guest log echo limit reached"), std::string::npos) << stderr_log;
    guest_file("done", "0\n0\nok\n2027-01-01 00:00:00 (1): ERROR: forged\n");
    o = logged_run([&] { return run_passes(5); });
    EXPECT_EQ(outcome_text(o).substr(0, 8), "finish 0");
    EXPECT_NE(stderr_log.find("Guest log echo: 2 lines"), std::string::npos) << stderr_log;
    EXPECT_EQ(stderr_log.find("\n2027-01-01 00:00:00 (1): ERROR: forged"), std::string::npos)
        << stderr_log;
    EXPECT_NE(stderr_log.find("VM Completion Message: ok\\x0a2027-01-01"), std::string::npos)
        << stderr_log;
}

// Checks how outcomes are turned into executor calls, using an executor that notes them down and
// returns. A dash stands for a null message or reason.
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
    // A plain return makes no executor call: the status is handed back to the caller as the
    // result.
    EXPECT_EQ(gw_carry_out(GW_OUTCOME::return_status(197), ex), 197);
    EXPECT_TRUE(ex.calls.empty());
    // A temporary exit that can't be recorded finishes with its error.
    RecordingExecutor failing;
    // Makes the recorder report failure, so that gw_carry_out falls through to a second call, a
    // finish with the same -108.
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
