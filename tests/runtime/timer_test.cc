/*
 * Drives the timer's work by hand: control messages, heartbeats, client checks, the checkpoint
 * countdown and the once-a-second status. Tests either call the single steps, such as
 * apply_control_msg and client_dead, or run whole ticks of a tenth of a second with ticks(n).
 * Input goes in through the channels of block_ or straight into state and records, and results are
 * read from talox_status, state and the outgoing channels. Counts such as interrupt_count and
 * heartbeat_giveup_count are in ticks, so 300 of them are 30 seconds.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "runtime/diagnostics.h"
#include "runtime/runtime_state.h"
#include "tests/support/rt_fixture.h"

using namespace talox_rt;

class ControlTest : public RuntimeTest {};

// The resume in the same message wins, whether the runtime acts on control messages or only
// records them. The return value -1 means that no exit is called for; any other value is the exit
// status.
TEST_F(ControlTest, SuspendAndResumeInOneMessageLeaveTaskRunning) {
    for (int act : {0, 1}) {
        records.options.act_on_control = act;
        EXPECT_EQ(-1, apply_control_msg("<suspend/><resume/>"));
        EXPECT_EQ(0, talox_status.suspended.load()) << act;
    }
}

TEST_F(ControlTest, WithoutActingQuitAndAbortAreOnlyRecordedAndStick) {
    records.options.accept_control = 1;
    block_.process_control_request.send_msg("<quit/>");
    ticks(1);
    EXPECT_EQ(1, talox_status.quit_request.load());
    // The message is consumed even though nobody acts on it, so the client can send the next one.
    EXPECT_FALSE(block_.process_control_request.has_msg());
    talox_status.quit_request = 1;
    EXPECT_EQ(-1, apply_control_msg("<abort/>"));
    // A resume undoes a suspend but not a recorded quit or abort.
    EXPECT_EQ(-1, apply_control_msg("<resume/>"));
    EXPECT_EQ(1, talox_status.quit_request.load());
    EXPECT_EQ(1, talox_status.abort_request.load());
    EXPECT_FALSE(state.worker_thread_exit_flag.load());
}

TEST_F(ControlTest, ActingQuitAndAbortRequestExitsOutsideCriticalSections) {
    records.options.act_on_control = 1;
    // Any depth above 0 postpones the exit: the quit is recorded, but -1 is returned.
    state.in_critical_section = 1;
    EXPECT_EQ(-1, apply_control_msg("<quit/>"));
    EXPECT_EQ(1, talox_status.quit_request.load());
    state.in_critical_section = 0;
    // The message itself asks for no exit. The quit recorded during the section is carried out
    // now, with exit status 0.
    EXPECT_EQ(0, apply_control_msg("<resume/>"));  // the recorded quit repeats

    talox_status.quit_request = 0;
    // Depth 2 stands for nested sections, which must hold back an abort just as one section does.
    state.in_critical_section = 2;
    EXPECT_EQ(-1, apply_control_msg("<abort/>"));
    EXPECT_FALSE(diagnostics_is_aborted_via_gui());
    // The abort marks the whole process as aborted: carry it out in a child.
    int status = run_in_child(slot_.path(), [] {
        state.in_critical_section = 0;
        // The abort writes its report to stderr, so that goes to a file in the slot, which the
        // parent reads afterwards. The codes 50 to 52 tell which step failed in the child.
        if (!freopen("report.txt", "w", stderr)) return 50;
        // An empty message is enough, since the child inherited the abort recorded before the
        // fork. Its exit status is 194, unlike the 0 of a quit.
        if (apply_control_msg("") != 194) return 51;
        return diagnostics_is_aborted_via_gui() ? 0 : 52;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string report = read_file(slot_.file("report.txt"));
    EXPECT_NE(std::string::npos, report.find("Binary Images Description:")) << report;
}

TEST_F(ControlTest, SuspendDuringCriticalSectionWaitsForItsEnd) {
    records.options.act_on_control = 1;
    state.in_critical_section = 1;
    apply_control_msg("<suspend/>");
    EXPECT_TRUE(state.suspend_request.load());
    EXPECT_EQ(0, talox_status.suspended.load());
    apply_control_msg("<resume/>");  // before the end: the request goes
    EXPECT_FALSE(state.suspend_request.load());

    // Leaves a request pending again, so that the suspend outside the section must also clear it.
    // A leftover request could suspend the task a second time at the end of a later section.
    apply_control_msg("<suspend/>");
    state.in_critical_section = 0;
    apply_control_msg("<suspend/>");  // outside a section: suspends at once
    EXPECT_EQ(1, talox_status.suspended.load());
    EXPECT_FALSE(state.suspend_request.load());
}

// The SIGALRM handler, run on a thread of its own with the fake clock (its
// 1-second waits then return at once and are logged): it holds the worker
// while the task is suspended, but never inside a critical section, where a
// checkpoint write would freeze half-done.
TEST_F(ControlTest, SignalHandlerHoldsTheWorkerOnlyOutsideCriticalSections) {
    // The order matters. A suspend sent during a section becomes only a request, whereas one sent
    // before it sets suspended at once, so the handler then meets suspended together with a depth
    // above 0 and must still return.
    struct Case {
        const char* what;
        int act_on_control;
        bool suspend_before_section;  // suspended first, then the section began
        int section_depth;
        bool held;
    } cases[] = {
        {"suspend arrives during a section", 1, false, 1, false},
        {"section begun while suspended", 1, true, 1, false},
        {"nested section", 1, true, 2, false},
        {"no section", 1, false, 0, true},
        {"the application acts itself", 0, false, 0, false},
    };
    FAKE_CLOCK clock;
    for (const Case& c : cases) {
        // Removes the depth and the suspension that the previous case left behind.
        reset_state();
        records.options.act_on_control = c.act_on_control;
        if (c.suspend_before_section) apply_control_msg("<suspend/>");
        state.in_critical_section = c.section_depth;
        if (!c.suspend_before_section) apply_control_msg("<suspend/>");
        clock.set(1.5e9);
        std::atomic<bool> returned{false};
        std::thread worker([&] {
            worker_signal_handler(SIGALRM);
            returned = true;
        });
        // Ends at whichever comes first: the handler has returned, or it has logged its first wait
        // and is therefore holding the worker.
        wait_until([&] { return returned || !fake_clock_sleeps().empty(); }, 10);
        // Must be sampled before the resume below, after which the handler returns in every case.
        const bool held = !returned && !fake_clock_sleeps().empty();
        talox_status.suspended = 0;  // a resume lets a held worker go
        worker.join();
        EXPECT_EQ(c.held, held) << c.what;
        // The handler must leave the depth as it found it, or the worker's own end call would no
        // longer match.
        EXPECT_EQ(c.section_depth, state.in_critical_section.load()) << c.what;
    }
}

TEST_F(ControlTest, RereadAndNetworkAvailable) {
    // Stands for a network request still open, which the message has to close. Both tags of the
    // one message take effect.
    state.network_requested = true;
    apply_control_msg("<reread_app_info/><network_available/>");
    EXPECT_EQ(1, talox_status.reread_app_info.load());
    EXPECT_FALSE(state.network_requested.load());
}

class HeartbeatTest : public RuntimeTest {};

TEST_F(HeartbeatTest, MessagesUpdateWorkingSetAndGiveUpTime) {
    struct Case {
        const char* msg;
        bool extends;
        double wss;
        int net_suspended;
    } cases[] = {
        {"<heartbeat/>", true, 0, 0},
        {"<wss>1234.5</wss>", false, 1234.5, 0},
        {"<heartbeat/><wss>nan</wss><suspend_network>1</suspend_network>", true, 0, 1},
        {"<wss>inf</wss>", false, 0, 0},
        {"<wss>junk</wss><suspend_network/>", false, 0, 1},
        {"<suspend_network>0</suspend_network>", false, 0, 0},
    };
    // Each field starts at a value that shows a change. A heartbeat moves the give-up count to 50
    // + 300 = 350, and other messages leave it at 7. A working set of nan, inf or junk is ignored,
    // so wss stays 0. A message without suspend_network ends the network suspension preset to 1,
    // and the bare tag counts as 1.
    for (const Case& c : cases) {
        talox_status.wss = 0;
        talox_status.network_suspended = 1;
        state.interrupt_count = 50;
        state.heartbeat_giveup_count = 7;
        block_.heartbeat.send_msg(c.msg);
        handle_heartbeat_msg();
        EXPECT_EQ(c.extends ? 350 : 7, state.heartbeat_giveup_count.load()) << c.msg;
        EXPECT_EQ(c.wss, talox_status.wss.load()) << c.msg;
        EXPECT_EQ(c.net_suspended, talox_status.network_suspended.load()) << c.msg;
    }
    block_.heartbeat.send_msg("<max_wss>2e9</max_wss>");
    handle_heartbeat_msg();
    EXPECT_EQ(2e9, talox_status.max_wss.load());
}

// The limit itself still counts as alive: at tick 300 of 300 the client is alive, at 301 it is
// dead. This rule applies while no client pid is known.
TEST_F(HeartbeatTest, NoHeartbeatForThirtySecondsMeansDeadClient) {
    state.heartbeat_giveup_count = 300;
    state.interrupt_count = 300;
    EXPECT_FALSE(client_dead());
    state.interrupt_count = 301;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(client_dead());
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                     " No heartbeat from client for 30 sec - exiting\n"));
}

TEST_F(HeartbeatTest, KnownClientPidIsProbedEveryTenSeconds) {
    state.client_pid = getpid();
    // The count is a multiple of 100, so the probe does run here, and it finds this very process
    // alive.
    state.interrupt_count = 100000;  // heartbeat long overdue: not consulted
    EXPECT_FALSE(client_dead());

    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // The child has to be reaped, because a zombie still occupies its pid and would look like a
    // living client.
    waitpid(gone, nullptr, 0);
    state.client_pid = gone;
    // 150 is no multiple of 100, so no probe is made and the missing process goes unnoticed until
    // tick 200.
    state.interrupt_count = 150;
    EXPECT_FALSE(client_dead());
    state.interrupt_count = 200;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(client_dead());
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                     " TALOX client no longer exists - exiting\n"));
}

TEST_F(HeartbeatTest, DeadClientWithoutActingSetsNoHeartbeatEachSecond) {
    records.options.watch_client = 1;
    // The count passes 5 at tick 6, but the check is made once a second, at ticks 10 and 20. That
    // gives the two messages counted below. Since act_on_control is off, only the flag is set and
    // the worker isn't told to exit.
    state.heartbeat_giveup_count = 5;
    testing::internal::CaptureStderr();
    ticks(20);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, talox_status.no_heartbeat.load());
    size_t n = 0;
    for (size_t p = 0;
         (p = err.find("timer handler: client dead, exiting\n", p)) != std::string::npos; p++)
        n++;
    EXPECT_EQ(2u, n) << err;
    EXPECT_FALSE(state.worker_thread_exit_flag.load());
}

class TickTest : public RuntimeTest {};

TEST_F(TickTest, CheckpointBecomesDueAfterItsPeriod) {
    state.time_until_checkpoint = checkpoint_period_seconds();
    EXPECT_EQ(300, state.time_until_checkpoint.load());
    // 2990 ticks are 299 seconds, leaving one second of the 300. The next ten ticks bring the
    // countdown to zero.
    ticks(2990);
    EXPECT_EQ(0, talox_time_to_checkpoint());
    ticks(10);
    EXPECT_EQ(1, talox_time_to_checkpoint());
    // The positive answer opened a critical section so that the checkpoint can't be cut short.
    // Completing it closes the section and starts the countdown again at 300.
    EXPECT_EQ(1, state.in_critical_section.load());
    EXPECT_EQ(0, talox_checkpoint_completed());
    EXPECT_EQ(0, state.in_critical_section.load());
    EXPECT_EQ(0, talox_time_to_checkpoint());
    EXPECT_EQ(300, state.time_until_checkpoint.load());
}

// Of the 50 ticks only the first 20 count as elapsed, which makes 2.0 seconds. The interrupt count
// runs on through the suspension, as the client checks depend on it.
TEST_F(TickTest, ElapsedTimeStandsStillWhileSuspended) {
    ticks(20);
    talox_status.suspended = 1;
    ticks(30);
    EXPECT_DOUBLE_EQ(2.0, talox_elapsed_time());
    EXPECT_EQ(50, state.interrupt_count.load());
}

TEST_F(TickTest, StatusMessageTexts) {
    struct Case {
        double fraction, start, end;
        bool want_net;
        double sent;
        std::string expect;
    } cases[] = {
        {-1, 0, 1, false, 0,
         "<current_cpu_time>1.500000e+01</current_cpu_time>\n"
         "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"},
        {0.5, 0.2, 0.6, false, 0,
         "<current_cpu_time>1.500000e+01</current_cpu_time>\n"
         "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
         "<fraction_done>4.000000e-01</fraction_done>\n"},
        {0, 0, 1, true, 2048,
         "<current_cpu_time>1.500000e+01</current_cpu_time>\n"
         "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
         "<want_network>1</want_network>\n"
         "<fraction_done>0.000000e+00</fraction_done>\n"
         "<bytes_sent>2048.000000</bytes_sent>\n"},
    };
    // The fraction is mapped into the range from start to end: 0.2 + 0.5 * (0.6 - 0.2) = 0.4. A
    // negative fraction leaves its line out, while 0 is printed. Byte counts of 0 are left out.
    for (const Case& c : cases) {
        state.fraction_done = c.fraction;
        state.fraction_done_start = c.start;
        state.fraction_done_end = c.end;
        state.want_network = c.want_net;
        state.bytes_sent = c.sent;
        update_app_progress(15, 10);
        EXPECT_EQ(c.expect, take(block_.app_status));
    }
    // Received bytes are reported even when none were sent; each count is judged by itself.
    state.bytes_sent = 0;
    state.bytes_received = 7;
    update_app_progress(1, 1);
    EXPECT_NE(std::string::npos,
              take(block_.app_status).find("<bytes_received>7.000000</bytes_received>\n"));
}

TEST_F(TickTest, ProgressIsReportedOnceASecondUnlessSuspendedOrStandalone) {
    records.options.report_progress = 1;
    // CPU time from earlier runs, to which this process's own is added. The text then starts with
    // 1.0 for any total from 1000 to just under 1100, so the little used by the test doesn't
    // matter.
    state.initial_wu_cpu_time = 1000;
    ticks(9);
    EXPECT_FALSE(block_.app_status.has_msg());
    ticks(1);
    std::string msg = take(block_.app_status);
    EXPECT_EQ(0u, msg.find("<current_cpu_time>1.0"));
    EXPECT_GE(state.last_wu_cpu_time.load(), 1000);
    talox_status.suspended = 1;
    ticks(10);
    EXPECT_FALSE(block_.app_status.has_msg());
    talox_status.suspended = 0;
    state.standalone = true;
    ticks(10);
    EXPECT_FALSE(block_.app_status.has_msg());
}

TEST_F(TickTest, ReportedNetworkUsageRidesOnTheSecondlyStatus) {
    records.options.report_progress = 1;
    talox_network_usage(1.5e9, 250);
    ticks(10);
    const std::string msg = take(block_.app_status);
    EXPECT_NE(std::string::npos, msg.find("<bytes_sent>1500000000.000000</bytes_sent>\n")) << msg;
    EXPECT_NE(std::string::npos, msg.find("<bytes_received>250.000000</bytes_received>\n")) << msg;
    // Usage is a total that replaces the previous one. If the calls added up, the 1.5e9 would
    // still appear in the next status.
    talox_network_usage(0, 0);
    ticks(10);
    EXPECT_EQ(std::string::npos, take(block_.app_status).find("<bytes_"));
}

// The final status goes out on the very next tick without waiting for the full second. The timer
// then disables itself, and as such a tick ends before it counts, interrupt_count stays 0 even
// after 30 more.
TEST_F(TickTest, FinishingSendsOneLastStatusThenIdles) {
    records.options.report_progress = 1;
    state.fraction_done = 1;
    state.finishing = true;
    ticks(1);
    EXPECT_NE(std::string::npos,
              take(block_.app_status).find("<fraction_done>1.000000e+00</fraction_done>"));
    EXPECT_TRUE(state.talox_disable_timer_thread.load());
    ticks(30);
    EXPECT_FALSE(block_.app_status.has_msg());
    EXPECT_EQ(0, state.interrupt_count.load());
}

TEST_F(TickTest, GraphicsAddressesWaitForAnEmptyReplyChannel) {
    talox_web_graphics_url("http://localhost:8080/");
    talox_remote_desktop_addr("localhost:5900");
    // The channel is full, so the first second sends nothing and the addresses stay pending.
    // Afterwards each second delivers one of them, the web address first, because the channel
    // holds a single message.
    block_.graphics_reply.send_msg("<unread/>");
    ticks(10);
    EXPECT_EQ("<unread/>", take(block_.graphics_reply));
    ticks(10);
    EXPECT_EQ("<web_graphics_url>http://localhost:8080/</web_graphics_url>",
              take(block_.graphics_reply));
    EXPECT_FALSE(state.send_web_graphics_url.load());
    ticks(10);
    EXPECT_EQ("<remote_desktop_addr>localhost:5900</remote_desktop_addr>",
              take(block_.graphics_reply));
    ticks(10);
    EXPECT_FALSE(block_.graphics_reply.has_msg());
}

// The callback takes no arguments, so its count has to live at file level, and the test sets it to
// zero before use.
static int callback_calls;
static void count_callback() { callback_calls++; }

TEST_F(TickTest, TimerCallbackRunsOnceASecond) {
    callback_calls = 0;
    talox_register_timer_callback(count_callback);
    // The callback runs at ticks 10, 20 and 30; the last five ticks don't complete a second.
    ticks(35);
    EXPECT_EQ(3, callback_calls);
}
