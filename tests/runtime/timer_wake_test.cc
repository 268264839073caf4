// The timer thread ends the worker's wakeable sleep when it records a request
// of the client, and only then; without act_on_control the worker blocks
// SIGALRM, which then has nothing to do there.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "lib/util.h"
#include "runtime/talox_api.h"
#include "tests/support/rt_fixture.h"

using namespace talox_rt;

namespace {

class TimerWakeTest : public RuntimeTest {
  protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        records.options.accept_control = 1;
        records.options.watch_client = 1;
        // The client counts as alive throughout (no "client dead" request).
        state.heartbeat_giveup_count = 1 << 30;
    }

    // Ticks like the timer thread (0.1 s apart, real time) while the test's
    // thread sleeps; stopped at the end of the test.
    void start_ticking() {
        ticker_ = std::thread([this] {
            while (!stop_) {
                talox_sleep(0.1);
                timer_tick();
            }
        });
    }
    void TearDown() override {
        stop_ = true;
        if (ticker_.joinable()) ticker_.join();
        RuntimeTest::TearDown();
    }

    std::atomic<bool> stop_{false};
    std::thread ticker_;
};

// Each request, sent while the worker sleeps for a minute, ends the sleep
// (the test's time limit would catch a sleep that ran on).
TEST_F(TimerWakeTest, RequestDuringTheSleepEndsIt) {
    struct {
        const char* msg;
        bool heartbeat;
        std::atomic<int>* flag;
    } cases[] = {
        {"<suspend/>", false, &talox_status.suspended},
        {"<resume/>", false, nullptr},
        {"<quit/>", false, &talox_status.quit_request},
        {"<abort/>", false, &talox_status.abort_request},
        {"<reread_app_info/>", false, &talox_status.reread_app_info},
        {"<heartbeat/><suspend_network>1</suspend_network>", true, &talox_status.network_suspended},
        {"<heartbeat/>", true, nullptr},  // the network suspension ends
    };
    start_ticking();
    for (const auto& c : cases) {
        const unsigned long seen = talox_wake_count();
        std::thread client([&] {
            talox_sleep(0.2);
            MSG_CHANNEL& ch = c.heartbeat ? block_.heartbeat : block_.process_control_request;
            ch.send_msg(c.msg);
        });
        EXPECT_TRUE(talox_sleep_unless_woken(60, seen)) << c.msg;
        client.join();
        if (c.flag) {
            EXPECT_EQ(c.flag->load(), 1) << c.msg;
        }
    }
    EXPECT_EQ(talox_status.suspended.load(), 0);
    EXPECT_EQ(talox_status.network_suspended.load(), 0);
}

// Ticks that record nothing new wake nobody: heartbeats that repeat the last
// one, control messages already in force, the worker clearing its re-read
// request.
TEST_F(TimerWakeTest, NothingNewWakesNobody) {
    ASSERT_TRUE(block_.heartbeat.send_msg("<heartbeat/>"));
    ASSERT_TRUE(block_.process_control_request.send_msg("<suspend/><reread_app_info/>"));
    ticks(1);
    const unsigned long seen = talox_wake_count();
    for (int i = 0; i < 30; i++) {
        block_.heartbeat.send_msg("<heartbeat/>");
        if (i % 10 == 5) block_.process_control_request.send_msg("<suspend/>");
        if (i == 12) talox_status.reread_app_info = 0;
        ticks(1);
    }
    EXPECT_EQ(talox_wake_count(), seen);
    EXPECT_FALSE(talox_sleep_unless_woken(0.05, seen));
    block_.process_control_request.send_msg("<resume/>");
    ticks(1);
    EXPECT_EQ(talox_wake_count(), seen + 1);
    EXPECT_TRUE(talox_sleep_unless_woken(60, seen));  // at once: woken already
}

// Whether SIGALRM is blocked on the calling thread after start_timer_thread,
// as the exit status of a child test process (its timer thread dies with it).
int sigalrm_blocked_after_start(bool act_on_control) {
    records.options.act_on_control = act_on_control;
    if (start_timer_thread() != 0) return 2;
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGALRM) ? 1 : 0;
}

TEST(TimerWakeDeathTest, WorkerBlocksSigalrmOnlyWithoutActOnControl) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(_exit(sigalrm_blocked_after_start(false)), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(_exit(sigalrm_blocked_after_start(true)), testing::ExitedWithCode(0), "");
}

}  // namespace
