// What talox-client tells its user: a live status line on a terminal, an event
// log on standard error, a timeline of JSON lines and a JSON summary. JSON is
// built with nlohmann-json and dumped with invalid UTF-8 replaced (U+FFFD), so
// whatever bytes the application sends, every line stays valid JSON. One
// thread (the client's loop) uses a Reporter.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace client {

using Json = nlohmann::ordered_json;

// The text of j on one line, bytes that are not UTF-8 replaced.
std::string json_text(const Json& j);

// One JSON object built field by field, in insertion order.
class JsonObject {
  public:
    // A number; NaN and infinities become null.
    JsonObject& num(const std::string& k, double v);
    JsonObject& integer(const std::string& k, long v);
    JsonObject& boolean(const std::string& k, bool v);
    JsonObject& str(const std::string& k, const std::string& v);
    JsonObject& null(const std::string& k);
    JsonObject& value(const std::string& k, Json v);
    const Json& json() const { return j_; }
    std::string text() const { return json_text(j_); }

  private:
    Json j_ = Json::object();
};

class Reporter {
  public:
    // timeline: path or empty; quiet: no status line, no event log; keep:
    // hold every event in memory for events().
    bool open(const std::string& timeline, bool quiet, bool keep, std::string* err);
    ~Reporter();

    // An event at t seconds: written to the timeline with "t" and "event"
    // first, and shown on standard error unless quiet.
    void event(double t, const std::string& name, JsonObject fields, const std::string& human);

    // Every event so far, as written to the timeline (only when opened with keep).
    const std::vector<Json>& events() const { return events_; }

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
    bool keep_ = false;
    std::vector<Json> events_;
};

}  // namespace client
