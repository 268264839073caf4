/*
 * Keeps one fake time and two logs for the whole process, guarded by g_mutex. Installing sets the
 * time and empties the logs; removing clears all three. g_active changes only under the mutex but
 * is also read without it, so the sleep functions can skip the lock on the real clock.
 */
#include "lib/clock.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<bool> g_active{false};
std::mutex g_mutex;
double g_now = 0;
std::vector<double> g_sleeps;  // one per talox_sleep call
std::vector<double> g_passes;  // one per pause

}  // namespace

bool fake_clock_active() { return g_active.load(std::memory_order_relaxed); }

void fake_clock_install(double start) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_now = start;
    g_sleeps.clear();
    g_passes.clear();
    g_active.store(true, std::memory_order_relaxed);
}

void fake_clock_remove() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_active.store(false, std::memory_order_relaxed);
    g_now = 0;
    g_sleeps.clear();
    g_passes.clear();
}

double fake_clock_now() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_now;
}

bool fake_clock_read(double& now) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_active.load(std::memory_order_relaxed)) return false;
    now = g_now;
    return true;
}

void fake_clock_advance(double seconds) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_active.load(std::memory_order_relaxed)) g_now += seconds;
}

bool fake_clock_note_sleep(double seconds) {
    if (!fake_clock_active()) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Another thread may have removed the clock since the unlocked check; the entry would then
    // land in the cleared log.
    if (!g_active.load(std::memory_order_relaxed)) return false;
    g_sleeps.push_back(seconds);
    return true;
}

bool fake_clock_sleep(double seconds) {
    if (!fake_clock_active()) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_active.load(std::memory_order_relaxed)) return false;
    g_passes.push_back(seconds);
    // Negative pauses also count as 1e-6, so time never runs back here: from 100, a pause of -3
    // gives 100.000001.
    g_now += seconds > 0 ? seconds : 1e-6;
    return true;
}

std::vector<double> fake_clock_sleeps() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Copied under the lock, so the caller's list stays fixed while other threads sleep.
    return g_sleeps;
}

std::vector<double> fake_clock_passes() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_passes;
}
