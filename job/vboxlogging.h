// The harness log: one time-stamped line per step of the harness and the
// controller, on the standard error stream (kept as stderr.txt by the
// runtime's diagnostics). Any thread may call it.
//
// A sink set with vboxlog_set_sink receives each message (without its time
// stamp) instead of stderr; the job checker uses one to collect what reading
// a job file would log. The sink object stays owned by whoever sets it and
// must outlive its use.
#pragma once

#include <string>

class VBOXLOG_SINK {
  public:
    virtual ~VBOXLOG_SINK() = default;
    virtual void line(const std::string& message) = 0;
};

// Routes the log to `sink` (null: back to stderr). Returns the previous sink.
VBOXLOG_SINK* vboxlog_set_sink(VBOXLOG_SINK* sink);

// Writes "%Y-%m-%d %H:%M:%S (<pid>): " (local time of dtime(), so a fake
// clock shows), the printf-style message and a newline to stderr as one
// write. Returns the length of the message part; a null format writes
// nothing and returns 0. A line stderr cannot take is lost.
int vboxlog_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text a guest or a job controls, made safe for one log line: every control
// character (newline, carriage return, escape, ...) and DEL becomes "\xHH",
// a backslash "\\", so such text can never start a line of its own or move
// the terminal's cursor. Other bytes are kept.
std::string vboxlog_escape(const std::string& text);
