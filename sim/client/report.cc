#include "sim/client/report.h"

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace client {

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char b[8];
                    snprintf(b, sizeof(b), "\\u%04x", c);
                    out += b;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

void JsonObject::key(const std::string& k) {
    if (!body_.empty()) body_ += ",";
    body_ += json_string(k) + ":";
}

JsonObject& JsonObject::num(const std::string& k, double v) {
    key(k);
    if (!std::isfinite(v)) {
        body_ += "null";
        return *this;
    }
    char b[64];
    snprintf(b, sizeof(b), "%.10g", v);
    body_ += b;
    return *this;
}

JsonObject& JsonObject::integer(const std::string& k, long v) {
    key(k);
    body_ += std::to_string(v);
    return *this;
}

JsonObject& JsonObject::str(const std::string& k, const std::string& v) {
    key(k);
    body_ += json_string(v);
    return *this;
}

JsonObject& JsonObject::null(const std::string& k) {
    key(k);
    body_ += "null";
    return *this;
}

JsonObject& JsonObject::raw(const std::string& k, const std::string& json) {
    key(k);
    body_ += json;
    return *this;
}

bool Reporter::open(const std::string& timeline, bool quiet, std::string* err) {
    quiet_ = quiet;
    tty_ = !quiet && isatty(STDERR_FILENO);
    if (timeline.empty()) return true;
    timeline_ = timeline == "-" ? stdout : fopen(timeline.c_str(), "w");
    if (!timeline_) {
        *err = "can't write timeline " + timeline + ": " + strerror(errno);
        return false;
    }
    if (timeline_ != stdout) fcntl(fileno(timeline_), F_SETFD, FD_CLOEXEC);
    return true;
}

Reporter::~Reporter() {
    end_status_line();
    if (timeline_ && timeline_ != stdout) fclose(timeline_);
}

void Reporter::event(double t, const std::string& name, JsonObject fields,
                     const std::string& human) {
    if (timeline_) {
        std::string body = fields.text();
        JsonObject head;
        head.num("t", t).str("event", name);
        std::string line = head.text();
        if (body.size() > 2) line = line.substr(0, line.size() - 1) + "," + body.substr(1);
        fprintf(timeline_, "%s\n", line.c_str());
        fflush(timeline_);
    }
    if (quiet_ || human.empty()) return;
    end_status_line();
    fprintf(stderr, "[%7.1fs] %s\n", t, human.c_str());
}

void Reporter::status_line(const std::string& state, double fraction, double cpu,
                           double elapsed, const std::string& prompt) {
    if (!tty_) return;
    const int width = 24;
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
