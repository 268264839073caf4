// Text utilities shared by every subsystem: the text of an error code, the
// names of client states and reasons, human-readable times, durations and
// byte counts, in-place editing of strings, splitting a command line or a
// string, and substitution. The URL helpers live in lib/url.h (included here).
//
// Character classes are those of the POSIX locale; a byte above 127 is never
// whitespace and never alphanumeric. No function keeps state between calls,
// except those said to return a static buffer: the next such call (from any
// thread) overwrites it, so callers copy the text when they need it later.
#pragma once

#include <string>
#include <vector>

#include "lib/url.h"

// The text of an error code (lib/error_numbers.h). An unknown code yields
// "Error %d" in a static 128-byte buffer that the next unknown code overwrites.
const char* taloxerror(int code);

// Names of client states and reasons; each returns a constant string, or its
// fallback for a value outside the table ("unknown", "Unknown reason",
// "unknown reason" or "Unknown"). suspend_reason_string matches whole values
// only, so a combination of reason bits yields "unknown reason".
const char* network_status_string(int);
const char* rpc_reason_string(int);
const char* suspend_reason_string(int);
const char* run_mode_string(int);
const char* battery_state_string(int);
const char* result_client_state_string(int);
const char* result_scheduler_state_string(int);
const char* active_task_state_string(int);
const char* batch_state_string(int);

// Local time t as "%Y-%m-%d %H:%M:%S.%04d" (ten-thousandths, truncated), in a
// static 100-byte buffer.
const char* precision_time_to_string(double t);

// A duration as "00:00:SS", "00:MM:SS", "HH:MM:SS" or "D days HH:MM:SS".
std::string timediff_format(double d);

// Local time t as fourteen digits YYYYMMDDHHMMSS. `out` holds 15 bytes; a
// year beyond four digits is cut so that no more than 15 bytes are written.
void mysql_timestamp(double t, char* out);

// x seconds as "%uh%02um%02us%02u" (hours, minutes, seconds, hundredths).
// `out` holds 32 bytes. Negative or non-finite values count as 0.
void secs_to_hmsf(double x, char* out);

// x days as a text of years, days, hours, minutes and seconds down to
// smallest_unit (4 years, 3 days, 2 hours, 1 minutes, 0 seconds, negative:
// whole seconds). `out` holds 256 bytes; a longer text is cut to 255
// characters. Returns 0, or ERR_NULL when x is negative or out is null.
int ndays_to_string(double x, int smallest_unit, char* out);

// A byte count ("%0.2f MB", "512 bytes", ...) or, when total is not 0, both
// counts in total's unit ("0.00/1.00 MB"); at most len - 1 characters to out.
void nbytes_to_string(double nbytes, double total, char* out, int len);

// Copies src with its terminator byte by byte from the front; dst may lie
// inside the same string before src.
void strcpy_overlap(char* dst, const char* src);

// Removes every "_(\"" and then every "\")" from s, closing the gaps.
void strip_translation(char* s);

// p is a heap string (malloc). Unless it ends with a newline, reallocates it
// and appends one. Returns the string, which may have moved; the caller uses
// the returned pointer from then on. If the reallocation fails, p is returned
// as it was (no newline added).
char* lf_terminate(char* p);

// Copies text to out, replacing every occurrence of `from` (left to right, not
// overlapping) with `to`. Returns 0, or ERR_BUFFER_OVERFLOW when the next step
// might not fit: out then holds the terminated prefix written so far. `from`
// must not be empty (an empty `from` copies text unchanged as far as it fits);
// out_len is the size of out.
int string_substitute(const char* text, char* out, int out_len, const char* from, const char* to);

// The pieces of s between delimiters; no piece for an empty string or after a
// trailing delimiter, an empty piece between two adjacent delimiters.
std::vector<std::string> split(std::string s, char delim);

// Splits p in place into arguments (whitespace-separated; '...' and "..." group
// without escapes; quotes inside an unquoted argument are ordinary), stores a
// pointer to each in argv followed by a null pointer and returns the count.
// argv must have room for every argument plus the null pointer: at most
// strlen(p) / 2 + 2 entries are ever used.
int parse_command_line(char* p, char** argv);

// Sorts the bracketed chunks of a host serial number: a chunk holding "TALOX"
// is copied to client_part, else one holding "vbox" to vbox_part, else it is
// appended to coproc_part. All three are emptied first. Each output must hold
// strlen(serialnum) + 1 bytes. serialnum is not changed.
void parse_serialnum(const char* serialnum, char* client_part, char* vbox_part, char* coproc_part);
