// The clock seam. dtime() and talox_sleep() (lib/util.h) read the time
// through this module, so tests can swap the wall clock for a fake one:
// while a fake clock is installed, dtime() returns its time and talox_sleep()
// does not sleep at all but advances the fake time by the pause it would have
// taken. Long time logic (hour-long checkpoint intervals, five-minute waits)
// then runs in microseconds.
//
// Production pays one relaxed atomic load per dtime()/talox_sleep() call.
// Every function here is thread-safe. While a fake clock is installed, EVERY
// thread's talox_sleep() advances it (a thread sleeping in a loop makes time
// run fast); install it only where that is what the test wants.
#pragma once

#include <vector>

// True while a fake clock is installed.
bool fake_clock_active();

// Installs a fake clock reading `start` (seconds since the epoch), or resets
// the installed one to `start`; clears the sleep logs.
void fake_clock_install(double start);

// Removes the fake clock; dtime() and talox_sleep() use the real clock again.
void fake_clock_remove();

// The fake time; 0 when no fake clock is installed.
double fake_clock_now();

// Stores the fake time in `now` and returns true while a fake clock is
// installed; returns false (now untouched) otherwise. Checked under the
// clock's lock, so a clock removed by another thread meanwhile reads as
// absent rather than as time 0. dtime() reads through this.
bool fake_clock_read(double& now);

// Moves the fake time forward by `seconds` (nothing when not installed).
void fake_clock_advance(double seconds);

// Called by talox_sleep() for each call: with a fake clock installed, logs
// the requested duration (see fake_clock_sleeps) and returns true.
bool fake_clock_note_sleep(double seconds);

// Called by talox_sleep() for one pause of `seconds`. With a fake clock
// installed: logs the pause, advances the fake time by it (a pause of zero
// counts as one microsecond, the clock's resolution, so a pass loop always
// ends) and returns true. Without one: returns false, the caller sleeps.
bool fake_clock_sleep(double seconds);

// The durations given to talox_sleep() since the clock was installed, one
// per call, in order.
std::vector<double> fake_clock_sleeps();

// The single pauses those calls were made of (a talox_sleep(2.5) is a pause
// of 2 s and one of 0.49 s), in order.
std::vector<double> fake_clock_passes();

// RAII guard for tests: installs a fake clock at `start` for its lifetime
// and removes it on destruction.
class FAKE_CLOCK {
  public:
    explicit FAKE_CLOCK(double start = 1.5e9) { fake_clock_install(start); }
    ~FAKE_CLOCK() { fake_clock_remove(); }
    FAKE_CLOCK(const FAKE_CLOCK&) = delete;
    FAKE_CLOCK& operator=(const FAKE_CLOCK&) = delete;

    double now() const { return fake_clock_now(); }
    void advance(double seconds) { fake_clock_advance(seconds); }
    void set(double t) { fake_clock_install(t); }
    std::vector<double> sleeps() const { return fake_clock_sleeps(); }
    std::vector<double> passes() const { return fake_clock_passes(); }
};
