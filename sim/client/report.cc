/*
 * Builds JSON objects field by field and sends a run's events to a timeline, to memory and to
 * standard error. Event text and the live status line share the terminal, so an event erases the
 * line before printing and the next status_line() call draws it again. open() belongs before the
 * first event, as it chooses these outputs.
 */
#include "sim/client/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace client {

std::string json_text(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

JsonObject& JsonObject::num(const std::string& k, double v) {
    if (std::isfinite(v))
        j_[k] = v;
    else
        j_[k] = nullptr;
    return *this;
}

JsonObject& JsonObject::integer(const std::string& k, long v) {
    j_[k] = v;
    return *this;
}

JsonObject& JsonObject::boolean(const std::string& k, bool v) {
    j_[k] = v;
    return *this;
}

JsonObject& JsonObject::str(const std::string& k, const std::string& v) {
    j_[k] = v;
    return *this;
}

JsonObject& JsonObject::null(const std::string& k) {
    j_[k] = nullptr;
    return *this;
}

JsonObject& JsonObject::value(const std::string& k, Json v) {
    j_[k] = std::move(v);
    return *this;
}

bool Reporter::open(const std::string& timeline, bool quiet, bool keep, std::string* err) {
    quiet_ = quiet;
    keep_ = keep;
    tty_ = !quiet && isatty(STDERR_FILENO);
    if (timeline.empty()) return true;
    timeline_ = timeline == "-" ? stdout : fopen(timeline.c_str(), "w");
    if (!timeline_) {
        *err = "can't write timeline " + timeline + ": " + strerror(errno);
        return false;
    }
    // Close-on-exec keeps the timeline's descriptor out of programs the client starts.
    if (timeline_ != stdout) fcntl(fileno(timeline_), F_SETFD, FD_CLOEXEC);
    return true;
}

Reporter::~Reporter() {
    end_status_line();
    if (timeline_ && timeline_ != stdout) fclose(timeline_);
}

void Reporter::event(double t, const std::string& name, JsonObject fields,
                     const std::string& human) {
    if (timeline_ || keep_) {
        Json line = Json::object();
        line["t"] = t;
        line["event"] = name;
        // A field named "t" or "event" would replace the value set just above, so callers must
        // avoid both names.
        for (const auto& kv : fields.json().items()) line[kv.key()] = kv.value();
        if (timeline_) {
            fprintf(timeline_, "%s\n", json_text(line).c_str());
            // Flushing each line lets a reader follow the run and keeps finished lines if the
            // client is killed.
            fflush(timeline_);
        }
        if (keep_) events_.push_back(std::move(line));
    }
    if (quiet_ || human.empty()) return;
    end_status_line();
    fprintf(stderr, "[%7.1fs] %s\n", t, human.c_str());
}

void Reporter::status_line(const std::string& state, double fraction, double cpu, double elapsed,
                           const std::string& prompt) {
    if (!tty_) return;
    const int width = 24;
    // Adding 0.5 rounds to the nearest cell: 0.3 gives 7.7, so 7 of 24. Fractions above 1 count as
    // 1, and a negative one means unknown, shown as an empty bar with "--".
    int filled = fraction < 0 ? 0 : static_cast<int>(std::min(1.0, fraction) * width + 0.5);
    std::string bar(filled, '#');
    bar += std::string(width - filled, '.');
    char pct[16] = "   --";
    if (fraction >= 0) snprintf(pct, sizeof(pct), "%5.1f%%", std::min(1.0, fraction) * 100);
    fprintf(stderr, "\r\033[K%-10s [%s] %s  cpu %8.1fs  elapsed %8.1fs%s%s", state.c_str(),
            bar.c_str(), pct, cpu, elapsed, prompt.empty() ? "" : "  ", prompt.c_str());
    fflush(stderr);
    line_shown_ = true;
}

void Reporter::end_status_line() {
    if (!line_shown_) return;
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
    line_shown_ = false;
}

}  // namespace client
