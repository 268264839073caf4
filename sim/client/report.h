// What talox-client tells its user: a live status line on a terminal, an event
// log on standard error, a timeline of JSON lines and a JSON summary.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace client {

std::string json_string(const std::string& s);

// One JSON object built field by field, in insertion order.
class JsonObject {
public:
    JsonObject& num(const std::string& k, double v);
    JsonObject& integer(const std::string& k, long v);
    JsonObject& str(const std::string& k, const std::string& v);
    JsonObject& null(const std::string& k);
    JsonObject& raw(const std::string& k, const std::string& json);
    std::string text() const { return "{" + body_ + "}"; }

private:
    void key(const std::string& k);
    std::string body_;
};

class Reporter {
public:
    // timeline: path or empty; quiet: no status line, no event log.
    bool open(const std::string& timeline, bool quiet, std::string* err);
    ~Reporter();

    // An event at t seconds: written to the timeline with "t" and "event"
    // first, and shown on standard error unless quiet.
    void event(double t, const std::string& name, JsonObject fields, const std::string& human);

    // Redraws the live status line (terminal only), followed by prompt (the
    // command being typed, or empty).
    void status_line(const std::string& state, double fraction, double cpu, double elapsed,
                     const std::string& prompt = "");
    void end_status_line();

private:
    FILE* timeline_ = nullptr;
    bool quiet_ = false;
    bool tty_ = false;
    bool line_shown_ = false;
};

}  // namespace client
