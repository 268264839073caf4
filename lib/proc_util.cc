#include "lib/proc_util.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/process.h"
#include "lib/util.h"

namespace {

const double kLn2 = 0.6931471805599453;

bool child_has_ended(int pid) {
    int status;
    return proc_wait(pid, status, 0) == 1;
}

// Reads utime and stime from a /proc/<pid>/stat line. The command name (field
// 2) may hold blanks, so fields are counted from its closing parenthesis.
bool parse_stat_times(const char* line, unsigned long& utime, unsigned long& stime) {
    const char* p = strrchr(line, ')');
    if (!p) return false;
    return sscanf(p + 1, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %lu %lu", &utime, &stime) ==
           2;
}

}  // namespace

double dday() {
    double now = dtime();
    // Rounds down to a multiple of 86400 seconds: 200000 gives 172800.
    return now - fmod(now, 86400);
}

int talox_calling_thread_cpu_time(double& out) {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru)) return ERR_GETRUSAGE;
    out = static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6 +
          static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6;
    return 0;
}

void update_average(double now, double work_start_time, double work, double half_life, double& avg,
                    double& avg_time) {
    if (avg_time != 0) {
        double elapsed = std::max(0.0, now - avg_time);
        double weight = exp(-kLn2 * elapsed / half_life);
        avg *= weight;
        if (1 - weight > 0.000001) {
            avg += (1 - weight) * (work / (elapsed / 86400));
        } else {
            avg += work * kLn2 * 86400 / half_life;
        }
    } else if (work != 0) {
        avg = work / ((now - work_start_time) / 86400);
    }
    avg_time = now;
}

double linux_cpu_time(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char line[2048];
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    unsigned long utime, stime;
    if (!ok || !parse_stat_times(line, utime, stime)) return 0;
    return static_cast<double>(utime + stime) / 100;
}

// Chooses the bytes to read: size 1000 and max_len 300 give length 300 at offset 0, or at 700 with
// tail. A max_len of 0 asks for the whole file, which is refused above kReadFileWholeMax. The
// first test also turns away NaN, and the outputs are set only on success.
int read_extent(double size, unsigned long max_len, bool tail, const READ_LIMITS& limits,
                uint64_t& offset, size_t& length) {
    // Checked while still a double: converting a value out of range is undefined.
    if (!(size >= 0 && size <= static_cast<double>(limits.offset_max))) return ERR_FILE_TOO_BIG;
    const uint64_t file_len = static_cast<uint64_t>(size);
    uint64_t len = file_len;
    uint64_t start = 0;
    if (max_len && file_len > max_len) {
        len = max_len;
        if (tail) start = file_len - len;
    } else if (!max_len && file_len > kReadFileWholeMax) {
        return ERR_FILE_TOO_BIG;
    }
    if (len > limits.length_max) return ERR_FILE_TOO_BIG;
    offset = start;
    length = static_cast<size_t>(len);
    return 0;
}

namespace {

// Opens path for reading the part read_extent chooses; f positioned at its
// start. The caller reads `length` bytes and closes f.
int open_extent(const char* path, unsigned long max_len, bool tail, FILE*& f, size_t& length) {
    double dsize;
    int rv = file_size(path, dsize);
    if (rv) return rv;
    uint64_t offset;
    rv = read_extent(dsize, max_len, tail, kReadLimits, offset, length);
    if (rv) return rv;
    f = talox_fopen(path, "rb");
    if (!f) return ERR_FOPEN;
    if (offset) fseeko(f, static_cast<off_t>(offset), SEEK_SET);
    return 0;
}

}  // namespace

// The caller frees buffer, which is set only on success. A file that shrank after it was measured
// yields fewer bytes, still terminated; one that grew is read only to the measured length.
int read_file_malloc(const char* path, char*& buffer, unsigned long max_len, bool tail) {
    FILE* f;
    size_t length;
    int rv = open_extent(path, max_len, tail, f, length);
    if (rv) return rv;
    char* buf = static_cast<char*>(malloc(length + 1));
    if (!buf) {
        fclose(f);
        return ERR_MALLOC;
    }
    size_t n = fread(buf, 1, length, f);
    buf[n] = 0;
    fclose(f);
    buffer = buf;
    return 0;
}

// Read straight into the string: one buffer, not a malloc'd copy as well.
int read_file_string(const char* path, std::string& text, unsigned long max_len, bool tail) {
    text.clear();
    FILE* f;
    size_t length;
    int rv = open_extent(path, max_len, tail, f, length);
    if (rv) return rv;
    try {
        text.resize(length);
    } catch (const std::bad_alloc&) {
        fclose(f);
        text = std::string();
        return ERR_MALLOC;
    }
    size_t n = length ? fread(&text[0], 1, length, f) : 0;
    fclose(f);
    // Cuts the text at its first NUL byte: "ab", NUL, "cd" gives "ab", whereas read_file_malloc
    // keeps what follows.
    text.resize(strnlen(text.data(), n));
    return 0;
}

int run_program(const char* dir, const char* path, int argc, char* const* argv, double check_delay,
                int& pid) {
    (void)argc;
    SPAWN_OPTIONS options;
    options.dir = dir;
    options.keep_signal_mask = true;
    options.exec_error_label = "execv";
    int child = -1, err;
    int rv = proc_spawn(path, argv, options, child, err);
    if (rv == ERR_PIPE || rv == ERR_FORK) return ERR_FORK;
    // A child whose chdir or exec failed has ended with the errno value as its
    // exit status; like any other child it is the caller's to reap.
    if (check_delay != 0) {
        talox_sleep(3);
        if (child_has_ended(child)) return -1;
    }
    pid = child;
    return 0;
}

int kill_program(int pid) { return proc_signal(pid, SIGKILL) ? ERR_KILL : 0; }

int get_exit_status(int pid) {
    int status;
    return proc_wait(pid, status, -1) == 1 ? status : -1;
}

bool process_exists(int pid) {
    // For kill, 0 and negative ids address groups of processes, not a single one.
    if (pid <= 0) return false;
    if (proc_signal(pid, 0) == 0) return true;
    // A failure other than ESRCH, such as a lack of permission, still means that the process is
    // there.
    return errno != ESRCH;
}

// Tries at once and then about once a second. The time is checked after the sleep, so a timeout of
// 0 still waits before giving up with the last error.
int wait_client_mutex(const char* dir, double timeout) {
    // Held for the rest of the process's life once acquired.
    static FILE_LOCK* client_lock = new FILE_LOCK;
    char path[1024];
    snprintf(path, sizeof path, "%s/%s", dir, "lockfile");
    double start = dtime();
    while (true) {
        int rv = client_lock->lock(path);
        if (rv == 0) return 0;
        if (rv == ERR_FCNTL) rv = ERR_ALREADY_RUNNING;
        talox_sleep(1);
        if (dtime() - start > timeout) return rv;
    }
}

bool talox_is_finite(double x) { return std::isfinite(x); }

// Box-Muller method: two uniform values give two independent normal ones. One is returned and the
// other kept for the next call, so rand() is drawn on every second call.
double rand_normal() {
    static bool cached = false;
    static double cached_value;
    if (cached) {
        cached = false;
        return cached_value;
    }
    double u1 = rand() / 2147483647.0;
    double u2 = rand() / 2147483647.0;
    double r = sqrt(-2 * log(u1));
    double theta = u2 * 6.2831852;
    cached_value = r * sin(theta);
    cached = true;
    return r * cos(theta);
}

void talox_crash() { abort(); }

// New strings go at the end, so v keeps the order of first insertion; each call searches v from
// the start.
void push_unique(std::string s, std::vector<std::string>& v) {
    if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}
