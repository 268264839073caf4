// The harness log: one time-stamped line per step of the harness and the
// controller, on the standard error stream (kept as stderr.txt by the
// runtime's diagnostics). Any thread may call it.
#pragma once

// Writes "%Y-%m-%d %H:%M:%S (<pid>): " (local time of dtime(), so a fake
// clock shows), the printf-style message and a newline to stderr as one
// write. Returns the length of the message part; a null format writes
// nothing and returns 0. A line stderr cannot take is lost.
int vboxlog_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));
