// Basic helpers that the XML reader and every reader of a small slot file
// need first: the wall clock, sleeping, trimming whitespace, the time stamp
// of the library's own log lines, opening a file robustly and existence
// tests. The client's link files are resolved in lib/resolve.h, above the
// XML reader that this module serves.
//
// They hold no state except the buffer of time_to_string(), and are safe to
// call from the worker and the timer thread alike. Time goes through the
// clock seam of lib/clock.h, so tests can run them on a fake clock.
#pragma once

#include <cstdio>
#include <string>

// Wall-clock time in seconds since the epoch, microsecond resolution
// (the fake clock's time while one is installed).
double dtime();

// Sleeps `seconds` (not negative) in passes against a fixed end time, so a
// pause cut short by a signal is resumed: the first pass sleeps the whole
// seconds of the duration (or its microseconds when below 1 s); further
// passes sleep what is left until 0.01 s before the requested end.
// talox_sleep(2.5) sleeps 2 s, then 0.49 s. Returns early when the clock
// jumps back (or the fake clock is installed) during the sleep.
void talox_sleep(double seconds);

// Wake-ups of a sleep that a request may end early (the supervision loop's
// sleep between passes). talox_wake adds one to the wake count and ends every
// talox_sleep_unless_woken under way; any thread may call it (the runtime's
// timer thread does when it records a request of the client), but not a
// signal handler. Both take a mutex and never block beyond it.
unsigned long talox_wake_count();
void talox_wake();

// Sleeps `seconds` (not negative; the whole duration, measured on the
// monotonic clock, whatever signals arrive) unless the wake count differs
// from `seen`: returns at once when it already does, or as soon as a
// talox_wake changes it. True when woken, false when the time ran out. With
// a fake clock installed the whole duration is one fake pause (logged like
// talox_sleep's), taken only when not already woken.
bool talox_sleep_unless_woken(double seconds, unsigned long seen);

// Removes leading whitespace (isspace) by moving the rest to the front and
// trailing whitespace by overwriting it with terminators. A null s is ignored.
void strip_whitespace(char* s);
// The same on a string object.
void strip_whitespace(std::string& s);

// 0 gives "---"; any other time is truncated to whole seconds and formatted
// as local time "%d-%b-%Y %H:%M:%S". The text lives in a per-thread buffer
// of 100 bytes that the thread's next call overwrites: copy it if needed.
const char* time_to_string(double t);

// Opens a stdio stream. Mode with "r" and nothing at the path (links
// followed): null at once, no pause. Otherwise opens (through
// sys_calls.fopen); after a failure up to five more attempts follow, each
// after a random pause of up to 1 s, but only while the failure was EINTR
// (any other failure returns null after the first pause). The descriptor of
// a returned stream is close-on-exec. A mode that reads ("r", "r+") opens
// only a regular file (links followed): anything else (FIFO, directory,
// device) gives null with errno EINVAL at once. Returns null on failure.
FILE* talox_fopen(const char* path, const char* mode);

// True when the path names a regular file, links followed.
bool is_regular_file(const char* path);

// True when something exists at the path, links followed (a dangling link
// counts as absent).
bool talox_file_exists(const char* path);

// True when the path itself is a symbolic link (not followed).
bool is_symlink(const char* path);
