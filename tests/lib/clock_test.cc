#include "lib/clock.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/util.h"
#include "tests/support/procs.h"
#include "tests/support/wait.h"

TEST(FakeClock, RedirectsDtimeAndSleepWhileInstalled) {
    const double before = dtime();
    {
        FAKE_CLOCK clock(1000.0);
        EXPECT_TRUE(fake_clock_active());
        EXPECT_EQ(dtime(), 1000.0);
        clock.advance(5.0);
        EXPECT_EQ(dtime(), 1005.0);
        talox_sleep(3600);  // returns at once
        EXPECT_DOUBLE_EQ(dtime(), 4605.0);
        EXPECT_EQ(clock.sleeps(), std::vector<double>{3600});
        EXPECT_EQ(clock.passes(), std::vector<double>{3600});
        clock.set(50.0);
        EXPECT_EQ(dtime(), 50.0);
        EXPECT_TRUE(clock.sleeps().empty());
        EXPECT_TRUE(clock.passes().empty());
    }
    EXPECT_FALSE(fake_clock_active());
    EXPECT_GE(dtime(), before);
    EXPECT_FALSE(fake_clock_sleep(1.0));
}

TEST(FakeClock, ZeroPauseStillMovesTimeSoPassLoopsEnd) {
    FAKE_CLOCK clock(10.0);
    EXPECT_TRUE(fake_clock_sleep(0));
    EXPECT_GT(dtime(), 10.0);
    EXPECT_LT(dtime(), 10.001);
}

TEST(FakeClock, SafeFromSeveralThreads) {
    FAKE_CLOCK clock(0.0);
    auto work = [] {
        for (int i = 0; i < 1000; ++i) {
            talox_sleep(1.0);
            (void)dtime();
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(clock.sleeps().size(), 2000u);
    EXPECT_EQ(clock.passes().size(), 2000u);
    EXPECT_DOUBLE_EQ(clock.now(), 2000.0);
}

TEST(FakeClock, RemovalWhileAnotherThreadReadsNeverYieldsAZeroTime) {
    // Each reading is either the fake time or the real one, never the
    // cleared fake time of a clock that went away between check and read.
    std::atomic<bool> stop{false};
    std::thread toggler([&stop] {
        while (!stop.load()) {
            fake_clock_install(1.5e9);
            fake_clock_remove();
        }
    });
    int zero_readings = 0;
    for (int i = 0; i < 200000; ++i) {
        if (dtime() < 1e9) ++zero_readings;
    }
    stop.store(true);
    toggler.join();
    EXPECT_EQ(zero_readings, 0);
}

TEST(FakeClock, InstallingDuringARealSleepDoesNotJumpTheFakeTime) {
    // A thread sleeping on the real clock when a test installs the fake one
    // must not take the distance between the two clocks as time still to sleep.
    std::atomic<bool> sleeping{false};
    std::atomic<int> sleeper_tid{0};
    std::thread sleeper([&sleeping, &sleeper_tid] {
        sleeper_tid.store(static_cast<int>(syscall(SYS_gettid)));
        sleeping.store(true);
        talox_sleep(0.2);
    });
    while (!sleeping.load()) std::this_thread::yield();
    // In its real sleep: the thread is blocked.
    EXPECT_TRUE(wait_until([&] { return thread_state(sleeper_tid.load()) == 'S'; }, 5, 1))
        << "the sleeper never slept";
    FAKE_CLOCK clock(1000.0);
    sleeper.join();
    EXPECT_LT(clock.now(), 1001.0);
}
