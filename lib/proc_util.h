// Time, process and file-reading utilities: the start of the UTC day, the
// process's CPU time, a decaying average, reading a whole file, and starting,
// probing and killing processes by id. Any thread may call them (the worker
// and the runtime's timer thread alike); none takes a lock. Process-wide state:
// the cached second deviate of rand_normal and the client lock of
// wait_client_mutex. Every call that signals or waits for a process refuses an
// id <= 0, which would address a process group or every process of the user.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// Start of the current UTC day: dtime() - fmod(dtime(), 86400).
double dday();

// User + system CPU time of the whole process. 0, or ERR_GETRUSAGE (out untouched).
int talox_calling_thread_cpu_time(double& out);

// Exponentially decaying average of work per day with the given half-life in
// seconds; avg_time becomes now. Never divides by zero.
void update_average(double now, double work_start_time, double work, double half_life, double& avg,
                    double& avg_time);

// CPU seconds of a process from /proc/<pid>/stat (utime + stime, ticks / 100);
// 0 when the file is missing or unreadable.
double linux_cpu_time(int pid);

// A read with no maximum length takes a file whole only up to this size;
// the files read so (records, status files) are a few kilobytes, while a file
// written by a guest may claim gigabytes without holding a byte on disk.
constexpr uint64_t kReadFileWholeMax = 64u << 20;

// What this build can read: the longest buffer (its terminator included) a
// size_t counts and the farthest offset an off_t reaches.
struct READ_LIMITS {
    uint64_t length_max;
    uint64_t offset_max;
};
constexpr READ_LIMITS kReadLimits = {std::numeric_limits<size_t>::max() - 1,
                                     static_cast<uint64_t>(std::numeric_limits<off_t>::max())};

// The part of a file of `size` bytes that a read takes: with max_len non-zero
// at most max_len bytes (from offset size - max_len when tail is set, else
// from 0); with max_len 0 all of it. 0 with offset and length set;
// ERR_FILE_TOO_BIG (both untouched) when the size is no file size, when a
// whole read exceeds kReadFileWholeMax, or when the length or offset doesn't
// fit the limits (never a wrapped count).
int read_extent(double size, unsigned long max_len, bool tail, const READ_LIMITS& limits,
                uint64_t& offset, size_t& length);

// Reads a file into a new zero-terminated buffer the caller frees. With
// max_len non-zero, at most max_len bytes: the last ones when tail is set,
// else the first; with max_len 0 the whole file, up to kReadFileWholeMax.
// 0; ERR_NOT_FOUND (no file), ERR_FILE_TOO_BIG (see read_extent; the file is
// neither opened nor allocated), ERR_FOPEN, ERR_MALLOC, each with buffer
// untouched and nothing allocated.
int read_file_malloc(const char* path, char*& buffer, unsigned long max_len = 0, bool tail = false);

// As read_file_malloc, into the string up to the first zero byte, read
// straight into it (one buffer of the extent's length). On failure the same
// error and text empty.
int read_file_string(const char* path, std::string& text, unsigned long max_len = 0,
                     bool tail = false);

// Starts path with argv (null-terminated; argc unused) as a child process, in
// dir when dir is given. With check_delay non-zero, waits 3 s and returns -1
// if the child has already ended. 0 with pid set; ERR_FORK when no child can
// be created. A child whose chdir or exec fails exits with the errno value.
int run_program(const char* dir, const char* path, int argc, char* const* argv, double check_delay,
                int& pid);

// SIGKILL to pid. 0, or ERR_KILL when it can't be sent or pid <= 0.
int kill_program(int pid);

// Waits for the child pid to end (retrying after signals) and returns its raw
// wait status word; -1 when pid <= 0 or is no child of this process.
int get_exit_status(int pid);

// False only when no process pid exists (or pid <= 0); true otherwise, also
// when probing it is not permitted.
bool process_exists(int pid);

// Locks "<dir>/lockfile" with a process-wide FILE_LOCK, retrying once a second
// until more than timeout seconds have passed. 0 (held until the process
// ends); ERR_ALREADY_RUNNING when another process holds it; else the lock's
// error (ERR_OPEN).
int wait_client_mutex(const char* dir, double timeout);

// True when x is neither infinite nor NaN.
bool talox_is_finite(double x);

// A standard normal deviate (Box-Muller, pairs cached). One thread at a time.
double rand_normal();

// Ends the process at once with abort().
[[noreturn]] void talox_crash();

// Appends s to v unless an equal string is already there.
void push_unique(std::string s, std::vector<std::string>& v);
