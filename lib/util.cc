#include "lib/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/syscalls.h"

namespace {

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// One pause; an interrupted pause simply ends early (talox_sleep resumes).
void pause_for(double seconds) {
    if (fake_clock_sleep(seconds)) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);
}

double pass_length(double left) {
    if (left <= 0) return 0;
    if (left >= 1) return std::floor(left);
    const long usec = static_cast<long>(std::fmod(left * 1000000, 1000000));
    return static_cast<double>(usec) / 1e6;
}

// The mode with the C library's close-on-exec flag where it has one, so a
// child that another thread forks right after the open inherits nothing.
std::string cloexec_mode(const char* mode) {
    std::string m(mode);
#ifdef __GLIBC__
    if (m.find('e') == std::string::npos) m += 'e';
#endif
    return m;
}

void set_close_on_exec(FILE* f) {
    const int fd = fileno(f);
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

double dtime() {
    double fake;
    if (fake_clock_active() && fake_clock_read(fake)) return fake;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000;
}

void talox_sleep(double seconds) {
    fake_clock_note_sleep(seconds);
    const double end = dtime() + seconds - 0.01;
    double left = seconds;
    do {
        pause_for(pass_length(left));
        left = end - dtime();
        // More left than was asked for means the clock jumped back (or the
        // fake clock was swapped in meanwhile): the end time is meaningless.
        if (left > seconds) return;
    } while (left > 0);
}

namespace {

std::mutex g_wake_mutex;
std::condition_variable g_wake_cv;
std::atomic<unsigned long> g_wake_count{0};

}  // namespace

unsigned long talox_wake_count() { return g_wake_count.load(); }

void talox_wake() {
    {
        std::lock_guard<std::mutex> lock(g_wake_mutex);
        g_wake_count.fetch_add(1);
    }
    g_wake_cv.notify_all();
}

bool talox_sleep_unless_woken(double seconds, unsigned long seen) {
    if (g_wake_count.load() != seen) return true;
    if (fake_clock_note_sleep(seconds)) {
        fake_clock_sleep(seconds);
        return false;
    }
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    std::unique_lock<std::mutex> lock(g_wake_mutex);
    return g_wake_cv.wait_until(lock, end, [seen] { return g_wake_count.load() != seen; });
}

void strip_whitespace(char* s) {
    if (!s) return;
    size_t start = 0;
    while (s[start] && is_space(s[start])) ++start;
    if (start) memmove(s, s + start, strlen(s + start) + 1);
    size_t n = strlen(s);
    while (n > 0 && is_space(s[n - 1])) s[--n] = 0;
}

void strip_whitespace(std::string& s) {
    size_t start = 0;
    while (start < s.size() && is_space(s[start])) ++start;
    s.erase(0, start);
    size_t n = s.size();
    while (n > 0 && is_space(s[n - 1])) --n;
    s.erase(n);
}

const char* time_to_string(double t) {
    // Per thread: the worker and the timer thread both log.
    static thread_local char buf[100];
    if (t == 0) return "---";
    const time_t x = static_cast<time_t>(t);
    struct tm tm;
    localtime_r(&x, &tm);
    if (!strftime(buf, sizeof(buf), "%d-%b-%Y %H:%M:%S", &tm)) buf[0] = 0;
    return buf;
}

FILE* talox_fopen(const char* path, const char* mode) {
    if (strchr(mode, 'r') && !talox_file_exists(path)) return nullptr;
    // Only regular files are read: opening a FIFO for reading would block
    // until a writer came, and a directory or device is no record.
    if (strchr(mode, 'r') && !is_regular_file(path)) {
        errno = EINVAL;
        return nullptr;
    }
    const std::string m = cloexec_mode(mode);
    FILE* f = sys_calls.fopen(path, m.c_str());
    // Bounded: an open interrupted by the timer's signal is retried a few
    // times, any other failure is final.
    for (int attempt = 0; !f && attempt < 5; ++attempt) {
        const int err = errno;
        talox_sleep(static_cast<double>(rand()) / 2147483647.0);
        if (err != EINTR) return nullptr;
        f = sys_calls.fopen(path, m.c_str());
    }
    if (f) set_close_on_exec(f);
    return f;
}

bool is_regular_file(const char* path) {
    struct stat sb;
    return path && stat(path, &sb) == 0 && S_ISREG(sb.st_mode);
}

bool talox_file_exists(const char* path) {
    struct stat sb;
    return path && stat(path, &sb) == 0;
}

bool is_symlink(const char* path) {
    struct stat sb;
    return path && lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode);
}
