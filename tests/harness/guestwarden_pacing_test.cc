// The pass's sleep and elapsed time on the fake clock: a request the timer
// thread records during a pass ends that pass's sleep, so the next pass acts
// on it in the same second, and every pass counts with its measured length.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "harness/guestwarden_pass.h"
#include "lib/util.h"
#include "runtime/talox_api.h"
#include "tests/support/harness_fixture.h"

namespace {

const char kIdle[] = "log guest: up\nidle 600\n";

}  // namespace

class PacingTest : public HarnessTest {
  protected:
    // One pass, with `during` run just before its sleep (what the timer
    // thread does meanwhile); go on or the outcome that ends the run.
    GW_OUTCOME pass_with(const std::function<void()>& during) {
        for (size_t i = 0; i < kPassStepCount; i++) {
            if (strcmp(kPassSteps[i].name, "pacing") == 0) during();
            if (!gw_step_taken(st, kPassSteps[i])) continue;
            GW_OUTCOME o = kPassSteps[i].run(st);
            if (!o.go_on()) return o;
        }
        return GW_OUTCOME::proceed();
    }

    // The client's control message, taken by one tick of the timer thread.
    void client_sends(const char* msg) {
        ASSERT_TRUE(handle.shm->process_control_request.send_msg(msg));
        talox_rt::timer_tick();
    }

    void SetUp() override {
        HarnessTest::SetUp();
        talox_rt::records.options.accept_control = 1;
        ASSERT_TRUE(launch_job("", kIdle).go_on());
        ASSERT_TRUE(gw_pass(st).go_on());  // applies the preferences
        clear_sim_calls();
    }
};

TEST_F(PacingTest, SuspendDuringTheSleepPausesInTheSameSecond) {
    const double before = clock->now();
    ASSERT_TRUE(pass_with([&] { client_sends("<suspend/>"); }).go_on());
    EXPECT_EQ(calls_matching("controlvm"), 0);  // this pass had looked already
    const double asked = clock->now();
    EXPECT_EQ(asked, before);  // its sleep ended at once
    ASSERT_TRUE(gw_pass(st).go_on());
    EXPECT_EQ(calls_matching("controlvm " + st.vm->vm_name + " pause"), 1);
    EXPECT_TRUE(st.vm->suspended);
    // The pass that paused slept out its second as usual.
    EXPECT_EQ(clock->now() - asked, 1);

    const double resume_asked = clock->now();
    ASSERT_TRUE(pass_with([&] { client_sends("<resume/>"); }).go_on());
    EXPECT_EQ(clock->now(), resume_asked);
    ASSERT_TRUE(gw_pass(st).go_on());
    EXPECT_EQ(calls_matching("controlvm " + st.vm->vm_name + " resume"), 1);
    EXPECT_FALSE(st.vm->suspended);
    st.vm->cleanup();
}

TEST_F(PacingTest, QuitDuringTheSleepEndsTheRunAtOnce) {
    const double before = clock->now();
    ASSERT_TRUE(pass_with([&] { client_sends("<quit/>"); }).go_on());
    EXPECT_EQ(clock->now(), before);
    EXPECT_EQ(outcome_text(gw_pass(st)), "temporary 86400 -");
}

TEST_F(PacingTest, HeartbeatsAloneDoNotShortenThePass) {
    talox_rt::records.options.watch_client = 1;
    const double before = clock->now();
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(pass_with([&] {
                        ASSERT_TRUE(handle.shm->heartbeat.send_msg("<heartbeat/>"));
                        talox_rt::timer_tick();
                    }).go_on());
    }
    EXPECT_EQ(clock->now() - before, 5);
    EXPECT_EQ(calls_matching("showvminfo"), 5);
    st.vm->cleanup();
}

// Sleeps ended early (a woken pass) and passes that overran count with the
// time they took: elapsed time follows the clock exactly.
TEST_F(PacingTest, ElapsedTimeFollowsTheClockOverEarlyWakeUps) {
    const double clock_start = clock->now(), elapsed_start = st.elapsed_time;
    for (int i = 0; i < 30; i++) {
        ASSERT_TRUE(pass_with([&] {
                        if (i % 3 == 0) talox_wake();          // woken: a short pass
                        if (i % 7 == 0) clock->advance(1.75);  // a slow pass
                    }).go_on());
    }
    const double wall = clock->now() - clock_start;
    EXPECT_NEAR(st.elapsed_time - elapsed_start, wall, 1e-6);
    // 8 woken passes of no time, 5 slow ones of 1.75 s (two of them woken
    // too), 17 of one second.
    EXPECT_NEAR(wall, 5 * 1.75 + 17, 1e-6);
    st.vm->cleanup();
}
