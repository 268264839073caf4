/*
 * Exercises the calls an application makes into the runtime: reporting status, checkpointing,
 * critical sections, network requests and reading init data. A call changes the shared state,
 * records or talox_status, or puts a message into a channel of block_, and the test then reads
 * that place directly. Where the timer's part is needed, ticks(n) runs it in the test's own
 * thread, ten ticks making one second, so no timer thread is involved. Options such as
 * accept_control and report_progress must be set before the ticks that depend on them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "lib/error_numbers.h"
#include "runtime/runtime_state.h"
#include "tests/support/rt_fixture.h"

using namespace talox_rt;

class StatusApiTest : public RuntimeTest {};

TEST_F(StatusApiTest, StatusMessageIsExactAndASecondOneFindsTheChannelFull) {
    EXPECT_EQ(0, talox_report_app_status(123.45, 100, 0.25));
    // A channel holds one message until it is read. The refused report must leave the first text
    // intact, which is why 123.45 and not 1 is expected below.
    EXPECT_EQ(ERR_WRITE, talox_report_app_status(1, 1, 1));
    EXPECT_EQ(
        "<current_cpu_time>1.234500e+02</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.000000e+02</checkpoint_cpu_time>\n"
        "<fraction_done>2.500000e-01</fraction_done>\n",
        take(block_.app_status));
    // This succeeds because take emptied the channel. The times use exponent notation, while the
    // byte counts are printed as plain decimals and the pid as an integer.
    EXPECT_EQ(0, talox_report_app_status_aux(1, 0, 0.5, 4711, 10, 20));
    EXPECT_EQ(
        "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
        "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
        "<fraction_done>5.000000e-01</fraction_done>\n"
        "<other_pid>4711</other_pid>\n"
        "<bytes_sent>10.000000</bytes_sent>\n"
        "<bytes_received>20.000000</bytes_received>\n",
        take(block_.app_status));
}

TEST_F(StatusApiTest, StandaloneSendsAndStoresNothing) {
    state.standalone = true;
    EXPECT_EQ(0, talox_report_app_status(1, 1, 1));
    EXPECT_FALSE(block_.app_status.has_msg());
    talox_web_graphics_url("http://x/");
    talox_remote_desktop_addr("x:1");
    // The send flags stay down as well, so a later tick has nothing to deliver.
    EXPECT_FALSE(state.send_web_graphics_url.load());
    EXPECT_FALSE(state.send_remote_desktop_addr.load());
    EXPECT_STREQ("", state.web_graphics_url);
}

TEST_F(StatusApiTest, FractionDoneAndStatusCopy) {
    // A fraction of -1 means that none has been reported yet, which keeps it apart from a real 0.
    EXPECT_EQ(-1, talox_get_fraction_done());
    talox_fraction_done(0.75);
    EXPECT_EQ(0.75, talox_get_fraction_done());
    talox_status.suspended = 1;
    talox_status.wss = 5e6;
    TALOX_STATUS copy;
    EXPECT_EQ(0, talox_get_status(&copy));
    EXPECT_EQ(1, copy.suspended.load());
    EXPECT_EQ(5e6, copy.wss.load());
}

TEST_F(StatusApiTest, CriticalSectionDepthNeverGoesNegative) {
    talox_begin_critical_section();
    talox_end_critical_section();
    // One end too many: the depth goes 1, 0, 0. If it went to -1, the next begin would bring it to
    // 0 and that section would run unprotected.
    talox_end_critical_section();
    EXPECT_EQ(0, state.in_critical_section.load());
    talox_begin_critical_section();
    EXPECT_EQ(1, state.in_critical_section.load());
}

// The new minimum acts on the running countdown as a maximum of the two: 100 becomes 600, but 900
// stays, so a call can't bring a checkpoint forward.
TEST_F(StatusApiTest, MinCheckpointPeriodOnlyRaisesTheTimeLeft) {
    state.time_until_checkpoint = 100;
    talox_set_min_checkpoint_period(600);
    EXPECT_EQ(600, state.time_until_checkpoint.load());
    state.time_until_checkpoint = 900;
    talox_set_min_checkpoint_period(600);
    EXPECT_EQ(900, state.time_until_checkpoint.load());
    // The period is the larger of the client's value and the application's minimum, in whole
    // seconds: 120.7 gives 600 under a minimum of 600, and is cut to 120 once the minimum is 0.
    records.aid.checkpoint_period = 120.7;
    EXPECT_EQ(600, checkpoint_period_seconds());
    state.app_min_checkpoint_period = 0;
    EXPECT_EQ(120, checkpoint_period_seconds());
    // Periods from the client's file that don't fit the counter.
    struct Case {
        double period;
        int seconds;
    } cases[] = {{1e30, INT_MAX}, {std::nan(""), 300}, {-5, 300}};
    // A huge period is capped at INT_MAX, while NaN and negative values fall back to the default
    // of 300 seconds. Converting such doubles straight to int would be undefined behaviour.
    for (const Case& c : cases) {
        records.aid.checkpoint_period = c.period;
        EXPECT_EQ(c.seconds, checkpoint_period_seconds()) << c.period;
    }
}

TEST_F(StatusApiTest, CheckpointCompletedRecordsCpuTime) {
    // CPU time already spent on the task. Recorded times build on it, so they are at least 500,
    // while the worker thread's own time further down stays below 500.
    records.aid.wu_cpu_time = 500;
    state.ready_to_checkpoint = true;
    // A return of 1 also opens a critical section, which talox_checkpoint_completed closes, so the
    // two calls belong together.
    ASSERT_EQ(1, talox_time_to_checkpoint());
    talox_checkpoint_completed();
    EXPECT_GE(state.last_checkpoint_cpu_time.load(), 500);
    EXPECT_EQ(state.last_checkpoint_cpu_time.load(), state.last_wu_cpu_time.load());
    double t;
    talox_wu_cpu_time(t);
    EXPECT_EQ(state.last_wu_cpu_time.load(), t);
    EXPECT_FALSE(state.ready_to_checkpoint.load());
    EXPECT_GE(talox_worker_thread_cpu_time(), 0);
    EXPECT_LT(talox_worker_thread_cpu_time(), 500);
}

TEST_F(StatusApiTest, NetworkRequestLastsUntilTheClientSaysItIsAvailable) {
    // The first option lets the tick read the control channel, the second lets it send the status
    // that carries want_network.
    records.options.accept_control = 1;
    records.options.report_progress = 1;
    EXPECT_EQ(0, talox_network_poll());
    talox_need_network();
    EXPECT_EQ(1, talox_network_poll());
    ticks(10);
    EXPECT_NE(std::string::npos, take(block_.app_status).find("<want_network>1</want_network>"));
    // The client's answer clears the pending request, so the poll returns 0 from then on.
    block_.process_control_request.send_msg("<network_available/>");
    ticks(1);
    EXPECT_EQ(0, talox_network_poll());
    talox_network_done();
    EXPECT_FALSE(state.want_network.load());
}

TEST_F(StatusApiTest, PendingSuspendTakesEffectAtTheEndOfTheSection) {
    records.options.act_on_control = 1;
    records.options.accept_control = 1;
    talox_begin_critical_section();
    block_.process_control_request.send_msg("<suspend/>");
    ticks(1);
    EXPECT_EQ(0, talox_status.suspended.load());
    // Ending the section blocks for as long as the task is suspended, so it runs on a thread of
    // its own. The test's thread must stay free to deliver the resume, or the join would never
    // return.
    std::thread worker([] { talox_end_critical_section(); });
    EXPECT_TRUE(wait_until([] { return talox_status.suspended.load() == 1; }, 5));
    EXPECT_FALSE(state.suspend_request.load());
    block_.process_control_request.send_msg("<resume/>");
    ticks(1);
    auto t0 = std::chrono::steady_clock::now();
    worker.join();
    // Limits how long the held worker may take to notice the resume.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(0, talox_status.suspended.load());
}

TEST_F(StatusApiTest, InitDataRereadReplacesTheRecordAndTheTimerThreadsCopies) {
    write_init_data("init_data.xml", 7,
                    "<client_pid>42</client_pid>\n<fraction_done_start>0.25</fraction_done_start>\n"
                    "<checkpoint_period>0</checkpoint_period>\n");
    ASSERT_EQ(0, talox_parse_init_data_file());
    EXPECT_EQ(42, state.client_pid.load());
    EXPECT_EQ(0.25, state.fraction_done_start.load());
    EXPECT_EQ(1, state.fraction_done_end.load());
    // A period of 0 in the file counts as unset and gives 300 seconds.
    EXPECT_EQ(300, checkpoint_period_seconds());
    APP_INIT_DATA copy;
    EXPECT_EQ(0, talox_get_init_data(copy));
    EXPECT_EQ(7, copy.shm_key);

    // With the file gone the parse fails, and the earlier values must not survive it: the pid
    // returns to 0 and the period to 300.
    unlink("init_data.xml");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_FOPEN, talox_parse_init_data_file());
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                     " Can't open init data file - running in standalone mode\n"));
    EXPECT_EQ(0, state.client_pid.load());
    EXPECT_EQ(300, records.aid.checkpoint_period);
}

TEST_F(StatusApiTest, InitDataCopyThroughPointerOwnsItsPreferences) {
    write_init_data("init_data.xml", 9,
                    "<project_preferences>\n<color>red</color>\n</project_preferences>\n"
                    "<global_preferences><max_cpus>3</max_cpus></global_preferences>\n");
    ASSERT_EQ(0, talox_parse_init_data_file());
    APP_INIT_DATA copy;
    // Old contents show that the call replaces a record already in use, not just a fresh one.
    copy.shm_key = 1;
    copy.project_preferences = strdup("<old/>");
    EXPECT_EQ(0, talox_get_init_data_p(&copy));
    EXPECT_EQ(9, copy.shm_key);
    EXPECT_EQ(3, copy.global_preferences.max_cpus);
    ASSERT_NE(nullptr, copy.project_preferences);
    // Different pointers to the same text: the copy has its own string.
    EXPECT_NE(records.aid.project_preferences, copy.project_preferences);
    EXPECT_NE(nullptr, strstr(copy.project_preferences, "<color>red</color>"));
    // This file has no preferences, so the reread drops the record's string. A copy that shared it
    // would now point to memory it can't rely on.
    write_init_data("init_data.xml", 10);
    ASSERT_EQ(0, talox_parse_init_data_file());
    EXPECT_EQ(nullptr, records.aid.project_preferences);
    EXPECT_NE(nullptr, strstr(copy.project_preferences, "<color>red</color>"));
}
