/*
 * Turns a client's timeline of JSON events into a self-contained HTML page with a verdict, an SVG
 * chart, tables of runs and events, and selected stderr lines. Events are replayed in order by a
 * small state machine, which fills a RunPicture with state spans, runs, curves and marks; the
 * drawing functions then only read that picture. Because each event is interpreted against what
 * came before it, the timeline must be passed in the order it was recorded. The drawing functions
 * append to one shared string stream, so the order of their calls is the order of the page and,
 * inside the chart, of the layers.
 */
#include "sim/client/run_report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace client {

namespace {

// A missing key and a value that is not a string both give an empty string, so callers can compare
// or print the result without checking the type first.
std::string str_of(const Json& e, const char* key) {
    auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get<std::string>() : "";
}

// Callers choose a fallback that can't be mistaken for real data, such as -1 for an exit status,
// or a harmless 0 for a time or a delay.
double num_of(const Json& e, const char* key, double fallback) {
    auto it = e.find(key);
    return it != e.end() && it->is_number() ? it->get<double>() : fallback;
}

// snprintf bounds the write, so a number too long for the buffer is cut short and still ends in a
// NUL. The rounding is that of printf: fixed(2.25, 0) gives "2".
std::string fixed(double v, int decimals) {
    char b[64];
    snprintf(b, sizeof(b), "%.*f", decimals, v);
    return b;
}

// A duration for people: "47.0 s", "12 min 5 s", "3 h 20 min".
std::string duration(double s) {
    // Below two minutes the tenths are kept, and a negative length prints as a dash.
    if (s < 0) return "-";
    if (s < 120) return fixed(s, 1) + " s";
    // Rounding to whole seconds comes before the split into units, so a carry reaches the larger
    // unit: 3599.6 becomes 3600 and prints as "1 h 0 min", not "59 min 60 s".
    const long whole = static_cast<long>(s + 0.5);
    if (whole < 3600)
        return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
    // The seconds left over are dropped here, not rounded: 3 h 20 min 59 s prints as "3 h 20 min".
    return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

// A moment of the run: "12.3 s" in its first five minutes, else h:mm:ss.
std::string clock_time(double t) {
    if (t < 300) return fixed(t, 1) + " s";
    // Rounded before splitting, as in duration(): 3724.7 becomes 3725 and prints as "1:02:05".
    const long s = static_cast<long>(t + 0.5);
    char b[48];
    snprintf(b, sizeof b, "%ld:%02ld:%02ld", s / 3600, s % 3600 / 60, s % 60);
    return b;
}

// Valid UTF-8 (bad bytes become U+FFFD, through the JSON library) and
// escaped for HTML text and attribute values.
std::string html(const std::string& raw) {
    // The round trip through JSON text is what replaces the bad bytes, so it must come before the
    // escaping loop. Text cut in the middle of a character, as trickle_up() may do, is repaired
    // here too.
    std::string s = Json::parse(json_text(Json(raw))).get<std::string>();
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // Only the double quote is escaped among the quotes, so an attribute that holds this
            // text must be written in double quotes.
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string one_line(std::string s) {
    // Newlines turn into spaces first, so that newlines at the end are removed by the trimming
    // loop as well. Leading spaces stay; trickle_up() removes those itself.
    std::replace(s.begin(), s.end(), '\n', ' ');
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Finds the first plain <tag>, without attributes, by text search and not by parsing. The result
// is empty when the tag is absent, and runs to the end of the text when the closing tag is absent.
std::string xml_text(const std::string& text, const std::string& tag) {
    const size_t b = text.find("<" + tag + ">");
    if (b == std::string::npos) return "";
    // The 2 counts the angle brackets around the tag name. The closing tag is searched for from
    // there on, so one that stands earlier in the text is not taken.
    const size_t from = b + tag.size() + 2, e = text.find("</" + tag + ">", from);
    return text.substr(from, e == std::string::npos ? std::string::npos : e - from);
}

// Builds the picture event by event.
class Painter {
  public:
    // Dispatches one event to its handler; the caller must pass a JSON object. An event of an
    // unknown kind draws nothing but still moves the end of the run. The send and recv events
    // count only on the channel named beside them.
    void event(const Json& e) {
        const double t = num_of(e, "t", 0);
        const std::string ev = str_of(e, "event"), channel = str_of(e, "channel"),
                          text = str_of(e, "text");
        if (ev == "start")
            start(t, static_cast<int>(num_of(e, "run", 0)));
        else if (ev == "send" && channel == "process_control")
            control(t, text);
        else if (ev == "recv" && channel == "app_status")
            status(t, text);
        else if (ev == "trickle_up")
            trickle_up(t, text);
        else if (ev == "trickle_down")
            mark("trickle_down", t, "trickle-down", "trickle-down " + str_of(e, "file"));
        else if (ev == "upload_request")
            upload(t, str_of(e, "name"));
        else if (ev == "upload_status")
            uploaded(t, e);
        else if (ev == "exit")
            exited(t, e);
        else if (ev == "marker")
            p.message = one_line(text);
        else if (ev == "restart")
            restart(t, num_of(e, "delay", 0));
        else if (ev == "stopped" || ev == "timeout")
            stopped(t, ev);
        else if (ev == "end")
            end(t, e);
        // Keeps the time axis long enough for the latest event even when the timeline has no "end"
        // event, for instance because the client was cut off.
        p.end_t = std::max(p.end_t, t);
    }

    // The result, complete once the last event has been passed in. A span still open at that point
    // is not in it, since spans are stored only when they close.
    RunPicture p;

  private:
    // Closes the current state at t and opens the next. An empty state means that no process
    // exists, so nothing is recorded for that stretch. The note belongs to the state being opened
    // and is stored with it when the next call closes it.
    void span_to(const std::string& state, double t, const std::string& note = "") {
        // A change dated before the state began would give a negative width, so that span is
        // dropped. The new state is entered all the same.
        if (!cur_.empty() && t >= t0_) p.spans.push_back({cur_, t0_, t, note_});
        cur_ = state;
        t0_ = t;
        note_ = note;
    }
    void mark(const std::string& kind, double t, const std::string& label,
              const std::string& detail) {
        // Marks are stored in the order of the events, which is not quite time order because
        // checkpoint() can date one back. Code that needs them by time sorts them first.
        p.marks.push_back({kind, t, label, detail});
    }
    // Opens a run and closes the "waiting" span if a restart was pending. The run's end stays
    // unset, read elsewhere as t1 below 0, until exited() or stopped() fills it.
    void start(double t, int run) {
        span_to("running", t);
        RunSpan r;
        r.number = run;
        r.t0 = t;
        p.runs.push_back(r);
        // Arms the hold used by status(): the curve stays at this value until the new run reports
        // at least as much. In the first run it is 0, so the first report releases it.
        carry_ = last_fraction_;
        first_status_of_run_ = true;
        mark("start", t, "run " + std::to_string(run), "run " + std::to_string(run) + " started");
    }
    void control(double t, const std::string& text) {
        static const struct {
            const char* message;
            const char* state;  // new state, or nullptr for a mark only
            const char* kind;
        } kControls[] = {{"<suspend/>", "suspended", "suspend"},
                         {"<resume/>", "running", "resume"},
                         {"<quit/>", nullptr, "quit"},
                         {"<abort/>", nullptr, "abort"}};
        for (const auto& c : kControls) {
            if (text.find(c.message) == std::string::npos) continue;
            // With no process alive, or while waiting for a restart, a suspend or resume can't
            // change what the application is doing. The request is still marked, but the state
            // band stays as it was.
            if (c.state && !cur_.empty() && cur_ != "waiting") span_to(c.state, t);
            // The loop goes on after a match, so a message carrying two requests, such as a resume
            // and a quit, yields a mark for each.
            mark(c.kind, t, c.kind, std::string(c.kind) + " requested by the client");
        }
    }
    // A run starts by reporting 0 until it has read the guest's progress:
    // until then the curve holds what the run before reached.
    void status(double t, const std::string& text) {
        // The fallback of -1 tells an absent tag from a reported 0; the tests below for values of
        // 0 or more rely on it.
        const double f = xml_number(text, "fraction_done", -1);
        const double cpu = xml_number(text, "current_cpu_time", -1);
        const double ck = xml_number(text, "checkpoint_cpu_time", -1);
        if (f >= 0) {
            const double v = std::min(1.0, f);
            // Holds what the application itself said, without the carried value, so that summary()
            // can show both when they differ.
            p.last_reported_fraction = v;
            // If run 1 reached 0.40, run 2's report of 0 is drawn as 0.40 and its 0.45 as 0.45.
            // The hold is then released with -1, and a later drop within the same run shows as a
            // drop. If run 2 ends before it catches up, last_fraction_ is still 0.40 and run 3
            // starts from that.
            if (v >= carry_) carry_ = -1;
            last_fraction_ = carry_ >= 0 ? carry_ : v;
            p.fraction.emplace_back(t, last_fraction_);
        }
        if (cpu >= 0) p.cpu.emplace_back(t, cpu);
        // Only a rise above the highest value seen in any run counts as a new checkpoint, so
        // repeated status messages and a restarted run that reports the old value add nothing. The
        // comparison must come before last_checkpoint_ is raised on the next line.
        if (ck > last_checkpoint_ && ck > 0) checkpoint(t, ck);
        if (ck >= 0) last_checkpoint_ = std::max(last_checkpoint_, ck);
        if (!p.runs.empty()) {
            if (cpu >= 0) p.runs.back().cpu_end = cpu;
            if (f >= 0) p.runs.back().fraction_end = last_fraction_;
        }
        // Cleared last because checkpoint() reads it above. Any status message ends the special
        // case, even one without a checkpoint.
        first_status_of_run_ = false;
    }
    // A checkpoint first reported by a new run was taken as the run before
    // ended (a quit, a temporary exit): it is marked there, not when the new
    // run reports it.
    void checkpoint(double t, double ck) {
        // Example: run 1 ends at 50 s and the first status of run 2, at 62 s, brings a new
        // checkpoint. The mark goes to 50 s and its detail says that it was taken as run 1 ended.
        // If the end of run 1 is unknown, the mark stays at 62 s.
        double at = t;
        std::string when;
        if (first_status_of_run_ && p.runs.size() > 1 && p.runs[p.runs.size() - 2].t1 >= 0) {
            at = p.runs[p.runs.size() - 2].t1;
            when = ", taken as run " + std::to_string(p.runs[p.runs.size() - 2].number) + " ended";
        }
        p.checkpoints++;
        mark("checkpoint", at, "checkpoint", "checkpoint at " + fixed(ck, 1) + " s CPU" + when);
    }
    void trickle_up(double t, const std::string& text) {
        p.trickles++;
        std::string variety = one_line(xml_text(text, "variety"));
        const size_t after = text.find("</variety>");
        // The 10 is the length of "</variety>". What follows that tag is taken as the body, or the
        // whole message when it has no variety.
        std::string body = one_line(after == std::string::npos ? text : text.substr(after + 10));
        // For a body of nothing but spaces the search gives npos, and erasing npos characters from
        // 0 empties the string, which is the wanted result.
        body.erase(0, body.find_first_not_of(' '));
        // The byte count is that of the whole message, variety tag included, while the preview is
        // limited to the first 160 bytes of the body.
        mark("trickle_up", t, "trickle " + (variety.empty() ? "up" : variety),
             "trickle-up" + (variety.empty() ? "" : " '" + variety + "'") + " (" +
                 std::to_string(text.size()) +
                 " bytes): " + (body.size() > 160 ? body.substr(0, 160) + "..." : body));
    }
    void upload(double t, const std::string& name) {
        p.uploads++;
        mark("upload_request", t, "upload " + name, "upload requested: " + name);
    }
    void uploaded(double t, const Json& e) {
        // Counts answers whatever their status, so a refused upload also counts as answered. The
        // status itself appears only in the mark's detail.
        p.uploads_answered++;
        const std::string name = str_of(e, "name"), status = fixed(num_of(e, "status", 0), 0);
        mark("upload_status", t, "uploaded " + name,
             "upload of " + name + " answered, status " + status);
    }
    void exited(double t, const Json& e) {
        // Closes the running or suspended span. A restart event that follows then opens "waiting"
        // from a state of no process.
        span_to("", t);
        const bool asked = e.value("requested_by_client", false);
        const long st = static_cast<long>(num_of(e, "status", -1));
        // Signal 0 stands for a normal exit. Any other value makes the text say that the run was
        // killed, instead of giving its exit status.
        const long sig = static_cast<long>(num_of(e, "signal", 0));
        if (!p.runs.empty()) {
            // This end time is also used later: checkpoint() dates marks back to it, and end()
            // places the final 100 % there.
            p.runs.back().t1 = t;
            p.runs.back().exit_status = st;
            p.runs.back().ended = sig ? "killed by signal " + std::to_string(sig)
                                      : "exit status " + std::to_string(st);
            if (asked) p.runs.back().ended += " after the client's abort";
        }
        mark("exit", t,
             sig ? "killed (signal " + std::to_string(sig) + ")" : "exit " + std::to_string(st),
             "exit status " + std::to_string(st) +
                 (asked ? " (abort requested by the client)" : ""));
    }
    void restart(double t, double delay) {
        p.restarts++;
        const std::string note = "temporary exit, restart after " + fixed(delay, 1) + " s";
        span_to("waiting", t, note);
        // Appends to the text written by exited(), so the exit must be handled first. The table
        // then reads, for example, "exit status 0; temporary exit, restart after 30.0 s".
        if (!p.runs.empty()) p.runs.back().ended += "; " + note;
        // The label has to be short, so a delay of 10 s or more loses its decimals: 2.5 gives
        // "restart in 2.5 s" and 30 gives "restart in 30 s".
        mark("restart", t, "restart in " + fixed(delay, delay < 10 ? 1 : 0) + " s", note);
    }
    void stopped(double t, const std::string& ev) {
        // Only a run that has no end yet is closed here. If its exit was already recorded, the
        // reason given there is kept and the stop is merely marked.
        if (!p.runs.empty() && p.runs.back().t1 < 0) {
            p.runs.back().t1 = t;
            p.runs.back().ended = ev == "stopped" ? "killed by the client (stopped)"
                                                  : "killed by the client (timeout)";
        }
        mark(ev, t, ev,
             ev == "stopped" ? "client stopped by a signal" : "client timeout (--timeout)");
    }
    void end(double t, const Json& e) {
        span_to("", t);
        // Overrides the maximum gathered so far, so the axis ends at this event even if an earlier
        // one carried a later time.
        p.end_t = t;
        p.outcome = str_of(e, "outcome");
        p.exit_status = static_cast<long>(num_of(e, "exit_status", -1));
        // A task that finished with status 0 is done, whatever the last
        // status message before its end said.
        if (p.outcome == "finished" && p.exit_status == 0) {
            // The final point belongs where the last run ended, which can be earlier than the
            // client's own end. Without a known end of a run, the time of this event serves.
            const double at = p.runs.empty() || p.runs.back().t1 < 0 ? t : p.runs.back().t1;
            p.fraction.emplace_back(at, 1.0);
            if (!p.runs.empty()) p.runs.back().fraction_end = 1.0;
        }
    }

    // State of the replay: the open span (cur_, t0_, note_), the highest checkpoint, the last
    // drawn fraction, and the hold value, where a negative carry_ means that nothing is held. The
    // checkpoint and the fraction outlive a run on purpose, so that a restart doesn't begin from
    // nothing.
    std::string cur_, note_;
    double t0_ = 0;
    double last_checkpoint_ = -1;
    double last_fraction_ = 0, carry_ = -1;
    bool first_status_of_run_ = false;
};

// ---- the chart, in viewBox units (the page scales it to its width)

constexpr double kW = 1000, kLeft = 64, kRight = 936, kStateY = 8, kStateH = 26, kPlotY = 48,
                 kPlotH = 190, kAxisY = kPlotY + kPlotH, kMarksY = kAxisY + 50, kLaneH = 21;
// An estimate, used to decide whether a label fits, since the width of rendered text isn't known
// when the page is written. If the font size in the chart changes, this must change with it.
constexpr double kCharW = 7.0;  // width of one character of the 12-unit font
constexpr int kMaxLanes = 6;
// The limit is inclusive: 40 marks of a kind are drawn one by one, and with 41 the whole kind is
// binned.
constexpr size_t kCrowded = 40;  // more marks of one kind than this are binned
constexpr int kBins = 24;

// Maps run time to a horizontal position. Times outside the run are clamped to the edges, and a
// run of length 0 puts everything at the left edge. With end = 200, t = 50 gives 64 + 0.25 * 872 =
// 282.
struct Scale {
    double end;
    double x(double t) const {
        return kLeft + (end > 0 ? std::min(1.0, std::max(0.0, t / end)) : 0) * (kRight - kLeft);
    }
};

struct Style {
    const char* kind;
    const char* name;  // in the legend
    const char* colour;
    const char* shape;  // circle, square, diamond, up, down, cross, bar
    bool hollow;
};

// The kind strings must match those Painter passes to mark(), or a mark gets the fallback style
// and no legend entry. The order here is also the order of the legend and of the rows for crowded
// kinds.
const Style kStyles[] = {
    {"start", "run started", "#2e7d32", "up", false},
    {"exit", "run ended (exit status)", "#212121", "square", false},
    {"restart", "temporary exit: restart", "#6d6d6d", "down", true},
    {"checkpoint", "checkpoint", "#1565c0", "diamond", false},
    {"trickle_up", "trickle-up sent", "#7b1fa2", "circle", false},
    {"trickle_down", "trickle-down dropped", "#7b1fa2", "circle", true},
    {"upload_request", "upload requested", "#c62828", "up", true},
    {"upload_status", "upload answered", "#ef6c00", "up", false},
    {"suspend", "suspend request", "#b38600", "bar", false},
    {"resume", "resume request", "#2e7d32", "bar", false},
    {"quit", "quit request", "#424242", "cross", false},
    {"abort", "abort request", "#c62828", "cross", false},
    {"stopped", "client stopped", "#c62828", "square", true},
    {"timeout", "client timeout", "#c62828", "square", true},
};

// Returns a reference to static data, valid for the life of the program. An unknown kind gets a
// neutral grey circle instead of an error.
const Style& style_of(const std::string& kind) {
    for (const Style& s : kStyles)
        if (kind == s.kind) return s;
    static const Style kOther = {"other", "other", "#777", "circle", true};
    return kOther;
}

// Draws one symbol centred on (x, y), with r as about half its size. Hollow ones are filled white,
// not transparent, so that lines beneath don't show through.
std::string symbol(const Style& s, double x, double y, double r) {
    std::string fill = s.hollow ? "#fff" : s.colour;
    std::string attrs = " fill=\"" + fill + "\" stroke=\"" + s.colour + "\" stroke-width=\"1.6\"";
    // Takes offsets in units of r from the centre, with y growing downwards as in SVG, so a shape
    // keeps its proportions at any size.
    auto pts = [&](std::initializer_list<std::pair<double, double>> l) {
        std::string out;
        for (const auto& q : l)
            out += fixed(x + q.first * r, 1) + "," + fixed(y + q.second * r, 1) + " ";
        return out;
    };
    const std::string shape = s.shape;
    if (shape == "circle")
        return "<circle cx=\"" + fixed(x, 1) + "\" cy=\"" + fixed(y, 1) + "\" r=\"" + fixed(r, 1) +
               "\"" + attrs + "/>";
    if (shape == "square")
        return "<rect x=\"" + fixed(x - r, 1) + "\" y=\"" + fixed(y - r, 1) + "\" width=\"" +
               fixed(2 * r, 1) + "\" height=\"" + fixed(2 * r, 1) + "\"" + attrs + "/>";
    if (shape == "diamond")
        return "<polygon points=\"" + pts({{0, -1.3}, {1.1, 0}, {0, 1.3}, {-1.1, 0}}) + "\"" +
               attrs + "/>";
    if (shape == "up")
        return "<polygon points=\"" + pts({{0, -1.2}, {1.1, 0.9}, {-1.1, 0.9}}) + "\"" + attrs +
               "/>";
    if (shape == "down")
        return "<polygon points=\"" + pts({{-1.1, -0.9}, {1.1, -0.9}, {0, 1.2}}) + "\"" + attrs +
               "/>";
    if (shape == "bar")
        return "<rect x=\"" + fixed(x - 0.45 * r, 1) + "\" y=\"" + fixed(y - 1.2 * r, 1) +
               "\" width=\"" + fixed(0.9 * r, 1) + "\" height=\"" + fixed(2.4 * r, 1) + "\"" +
               attrs + "/>";
    // Whatever has no branch above is drawn as a cross. It consists of two strokes and so takes no
    // fill, which is why it doesn't use attrs.
    return "<path d=\"M" + pts({{-1, -1}}) + "L" + pts({{1, 1}}) + "M" + pts({{1, -1}}) + "L" +
           pts({{-1, 1}}) + "\" stroke=\"" + s.colour + "\" stroke-width=\"2.4\" fill=\"none\"/>";
}

// Nice tick steps: 1, 2 or 5 times a power of ten, about `want` ticks.
double nice_step(double top, int want) {
    // Written as a negation so that NaN also ends here. The result must be above 0 because the
    // tick loops advance by it.
    if (!(top > 0)) return 1;
    // Example: top = 47 and want = 4 give raw = 11.75 and p = 10. One times ten is too small, two
    // times ten is enough, so the step is 20 and the ticks are 0, 20 and 40.
    const double raw = top / want, p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * p) return m * p;
    return 10 * p;
}

// The time axis's unit: seconds, minutes or hours, by the run's length.
struct TimeUnit {
    double seconds;
    const char* name;
};
TimeUnit time_unit(double end) {
    // The limits are inclusive: 300 s is still shown in seconds and three hours still in minutes.
    if (end <= 300) return {1, "s"};
    if (end <= 3 * 3600) return {60, "min"};
    return {3600, "h"};
}

// The last value of each of at most kCurveBuckets equal slices of the time
// axis, drawn as steps: a value holds until the next one (so it stays flat
// while the task is suspended or waits for its restart).
std::vector<std::pair<double, double>> bucketed(const std::vector<std::pair<double, double>>& pts,
                                                double end) {
    // A short curve is drawn point by point. The test of end also keeps the slice width below from
    // being 0.
    if (pts.size() <= kCurveBuckets || end <= 0) return pts;
    std::vector<std::pair<double, double>> out;
    const double width = end / kCurveBuckets;
    for (size_t i = 0; i < pts.size(); ++i) {
        // A point is kept when the next one falls in another slice, so the points must be in time
        // order. The kept point keeps its own time and value; nothing is averaged.
        const bool last_in_bucket = i + 1 == pts.size() || std::floor(pts[i + 1].first / width) !=
                                                               std::floor(pts[i].first / width);
        if (last_in_bucket) out.push_back(pts[i]);
    }
    return out;
}

void draw_curve(std::ostringstream& o, const std::vector<std::pair<double, double>>& raw,
                double top, const Scale& s, const char* cls, const char* colour, const char* dash) {
    // With no points, or with a top of 0 as when no CPU time above 0 was reported, there is
    // nothing to scale and no line is drawn.
    if (raw.empty() || top <= 0) return;
    const std::vector<std::pair<double, double>> pts = bucketed(raw, s.end);
    // SVG's y grows downwards, so the value is subtracted from the axis. The cap at 1 keeps a
    // value above top from leaving the plot.
    auto y = [&](double v) { return fixed(kAxisY - std::min(1.0, v / top) * kPlotH, 1); };
    o << "<polyline class=\"" << cls << "\" data-points=\"" << pts.size()
      << "\" fill=\"none\" stroke=\"" << colour
      << "\" stroke-width=\"2.2\" stroke-linejoin=\"round\"" << dash << " points=\"";
    double prev = pts.front().second;
    for (const auto& pt : pts) {
        // Each point gives two corners at the same x, first at the old height and then at the new
        // one, which makes the vertical edge of the step. For the first point both are the same.
        o << fixed(s.x(pt.first), 1) << "," << y(prev) << " " << fixed(s.x(pt.first), 1) << ","
          << y(pt.second) << " ";
        prev = pt.second;
    }
    // Carries the last value on to the right edge, so the curve doesn't stop at the last report.
    o << fixed(s.x(s.end), 1) << "," << y(prev) << "\"/>\n";
}

void draw_spans(std::ostringstream& o, const RunPicture& p, const Scale& s) {
    static const std::map<std::string, const char*> kFill = {
        {"running", "#43a047"}, {"suspended", "#f2b705"}, {"waiting", "#9e9eb8"}};
    o << "<g class=\"states\">\n";
    for (const StateSpan& sp : p.spans) {
        // The minimum width keeps a very short state visible in a long run, at the price of
        // slightly overlapping its neighbour.
        const double x0 = s.x(sp.t0), w = std::max(0.8, s.x(sp.t1) - x0);
        const auto f = kFill.find(sp.state);
        const std::string label = sp.state + " " + fixed(sp.t0, 1) + "-" + fixed(sp.t1, 1) + " s" +
                                  (sp.note.empty() ? "" : " (" + sp.note + ")");
        o << "<g class=\"state\" data-state=\"" << sp.state << "\"><title>" << html(label)
          << "</title><rect x=\"" << fixed(x0, 1) << "\" y=\"" << kStateY << "\" width=\""
          << fixed(w, 1) << "\" height=\"" << kStateH << "\" fill=\""
          << (f == kFill.end() ? "#bbb" : f->second) << "\"/>";
        const std::string word = sp.state == "waiting" ? "waiting" : sp.state;
        // The word is written only where it fits. "running" needs more than 7 * 7 + 8 = 57 units,
        // which in a run of 1000 s is a span of about 65 s; shorter ones are named by their hover
        // text alone.
        if (w > word.size() * kCharW + 8)
            o << "<text x=\"" << fixed(x0 + 4, 1) << "\" y=\"" << kStateY + 17 << "\" fill=\""
              << (sp.state == "suspended" ? "#222" : "#fff") << "\">" << word << "</text>";
        o << "</g>\n";
    }
    o << "</g>\n";
}

void draw_axes(std::ostringstream& o, const RunPicture& p, const Scale& s, double cpu_top) {
    o << "<g class=\"axes\" font-size=\"12\" fill=\"#444\">\n";
    // Fraction done: left, 0 to 100 %.
    for (int i = 0; i <= 4; ++i) {
        const double y = kAxisY - i * kPlotH / 4;
        o << "<line x1=\"" << kLeft << "\" x2=\"" << kRight << "\" y1=\"" << y << "\" y2=\"" << y
          << "\" stroke=\"#e3e3e3\"/><text x=\"" << kLeft - 6 << "\" y=\"" << y + 4
          << "\" text-anchor=\"end\" fill=\"#2e7d32\">" << i * 25 << " %</text>\n";
    }
    // CPU time: right, nice steps up to the highest value, in the unit its
    // size asks for.
    const TimeUnit cu = time_unit(cpu_top);
    // The step is chosen in the displayed unit and then converted back to seconds, so the labels
    // are round numbers of minutes or hours. For cpu_top = 480 s that is 8 min / 4 = 2 min, with
    // ticks at 0, 2, 4, 6 and 8.
    const double step = nice_step(cpu_top / cu.seconds, 4) * cu.seconds;
    // The small tolerance keeps the last tick when repeated addition lands just above the top. A
    // top of 0 draws no ticks, which also avoids the division by it in the body.
    for (double v = 0; v <= cpu_top + 1e-9 && cpu_top > 0; v += step) {
        o << "<text x=\"" << kRight + 6 << "\" y=\"" << fixed(kAxisY - v / cpu_top * kPlotH + 4, 1)
          << "\" fill=\"#1f4fb4\">" << fixed(v / cu.seconds, step / cu.seconds < 1 ? 1 : 0)
          << "</text>\n";
    }
    // Time: bottom.
    const TimeUnit u = time_unit(s.end);
    // Same method with about eight ticks: a run of 200 s has a raw step of 25 s, which becomes 50
    // s. Steps below one unit get a decimal in the labels.
    const double tstep = nice_step(s.end / u.seconds, 8) * u.seconds;
    for (double t = 0; t <= s.end + 1e-9 && s.end > 0; t += tstep) {
        const double x = s.x(t);
        o << "<line x1=\"" << fixed(x, 1) << "\" x2=\"" << fixed(x, 1) << "\" y1=\"" << kAxisY
          << "\" y2=\"" << kAxisY + 5 << "\" stroke=\"#888\"/><text x=\"" << fixed(x, 1)
          << "\" y=\"" << kAxisY + 17 << "\" text-anchor=\"middle\">"
          << fixed(t / u.seconds, tstep / u.seconds < 1 ? 1 : 0) << "</text>\n";
    }
    o << "<line x1=\"" << kLeft << "\" x2=\"" << kRight << "\" y1=\"" << kAxisY << "\" y2=\""
      << kAxisY << "\" stroke=\"#888\"/>\n"
      << "<text class=\"axis-title\" x=\"" << (kLeft + kRight) / 2 << "\" y=\"" << kAxisY + 33
      << "\" text-anchor=\"middle\">time since the first start (" << u.name << ")</text>\n"
      << "<text class=\"axis-title\" transform=\"translate(14 " << kPlotY + kPlotH / 2
      << ") rotate(-90)\" text-anchor=\"middle\" fill=\"#2e7d32\">fraction done</text>\n"
      << "<text class=\"axis-title\" transform=\"translate(" << kW - 10 << " "
      << kPlotY + kPlotH / 2 << ") rotate(90)\" text-anchor=\"middle\" fill=\"#1f4fb4\">CPU time ("
      << cu.name << ")</text>\n</g>\n";
    (void)p;
}

// Marks as drawn: one per event, or, for a kind that crowds, one per bin of
// the time axis with the count beside it, in a row of that kind's own.
struct Drawn {
    std::string kind;
    // For a bin this is the time of its first mark, so its symbol stands at a real event and not
    // at the middle of the bin.
    double t;
    std::string label, detail;
    int count;
    bool binned;
};

std::vector<Drawn> drawn_marks(const RunPicture& p) {
    std::map<std::string, size_t> per_kind;
    // The totals are needed before the first mark is handled, because a crowded kind is binned
    // from its first mark on.
    for (const Mark& m : p.marks) per_kind[m.kind]++;
    std::vector<Drawn> out;
    std::map<std::pair<std::string, int>, size_t> bin_at;
    // The fallback width of 1 avoids dividing by 0 when the run has no length.
    const double bin = p.end_t > 0 ? p.end_t / kBins : 1;
    for (const Mark& m : p.marks) {
        if (per_kind[m.kind] <= kCrowded) {
            out.push_back({m.kind, m.t, m.label, m.detail, 1, false});
            continue;
        }
        // In a run of 2400 s a bin is 100 s wide, so marks of a crowded kind at 110, 150 and 180 s
        // all fall in bin 1. They become one symbol at 110 s with a count of 3.
        const auto key = std::make_pair(m.kind, static_cast<int>(m.t / bin));
        auto it = bin_at.find(key);
        if (it == bin_at.end()) {
            // An index is stored, not a pointer, because out may move its elements as it grows.
            // The indices hold only until the sort at the end.
            bin_at[key] = out.size();
            // A bin that never gets a second mark keeps this one's detail and an empty label, so
            // no count is written beside it.
            out.push_back({m.kind, m.t, "", m.detail, 1, true});
            continue;
        }
        Drawn& d = out[it->second];
        d.count++;
        d.label = "\xc3\x97" + std::to_string(d.count);
        d.detail = std::to_string(d.count) + " \xc3\x97 " + style_of(m.kind).name + " from " +
                   clock_time(d.t) + " to " + clock_time(m.t);
    }
    // place_labels() depends on this order. Being stable, the sort leaves marks of the same moment
    // in the order they were recorded.
    std::stable_sort(out.begin(), out.end(),
                     [](const Drawn& a, const Drawn& b) { return a.t < b.t; });
    return out;
}

// The rows of the marks: one per crowded kind first, then the lanes of the
// others, each label in the first lane where it overlaps no other (right of
// its mark, or left near the right edge). A label that finds no lane is left
// out; the legend and the hover text still tell the mark.
struct Placed {
    int lane;
    bool left;
    bool labelled;
};

// Fills lanes from left to right, so marks must be sorted by time. The result has one entry for
// each mark at the same index, and lanes_used receives the number of rows to make room for.
std::vector<Placed> place_labels(const std::vector<Drawn>& marks, const Scale& s, int* lanes_used) {
    std::vector<std::string> binned_kinds;
    for (const Style& st : kStyles)
        for (const Drawn& m : marks)
            if (m.binned && m.kind == st.kind) {
                binned_kinds.push_back(st.kind);
                break;
            }
    const int first = static_cast<int>(binned_kinds.size());
    // The right end of what is already placed in each lane; the large negative start means that
    // the lane is empty.
    std::vector<double> lane_end(kMaxLanes, -1e9);
    std::vector<Placed> out;
    int used = 0;
    for (const Drawn& m : marks) {
        if (m.binned) {
            const int row = static_cast<int>(
                std::find(binned_kinds.begin(), binned_kinds.end(), m.kind) - binned_kinds.begin());
            out.push_back({row, false, true});
            continue;
        }
        const double x = s.x(m.t), w = m.label.size() * kCharW;
        // The label goes to the left when it would pass the edge of the picture. "checkpoint" is
        // taken as 70 units wide, so it flips once x is above 919.
        const bool left = x + 9 + w > kW - 2;
        // The span covers the symbol and its label. With "checkpoint" at x = 500 it is 494 to 579;
        // a mark at x = 540 starts at 534, finds lane 0 taken and goes to lane 1.
        const double x0 = left ? x - 9 - w : x - 6, x1 = left ? x + 6 : x + 9 + w;
        int lane = 0;
        while (lane < kMaxLanes && lane_end[lane] > x0 - 3) ++lane;
        const bool labelled = lane < kMaxLanes;
        // With every lane taken, the symbol goes where the last label ends earliest, which hides
        // the least. It then reserves only the width of the symbol itself.
        if (!labelled)
            lane = static_cast<int>(std::min_element(lane_end.begin(), lane_end.end()) -
                                    lane_end.begin());
        // The maximum matters for a mark without a label: its symbol may lie under a longer label,
        // whose end must not be moved back.
        lane_end[lane] = std::max(lane_end[lane], labelled ? x1 : x + 6);
        used = std::max(used, lane + 1);
        out.push_back({first + lane, left, labelled});
    }
    *lanes_used = std::max(1, first + used);
    return out;
}

void draw_marks(std::ostringstream& o, const std::vector<Drawn>& marks,
                const std::vector<Placed>& placed, const Scale& s) {
    o << "<g class=\"marks\" font-size=\"12\">\n";
    for (size_t i = 0; i < marks.size(); ++i) {
        const Drawn& m = marks[i];
        const Style& st = style_of(m.kind);
        // The lane is the row counted from 0, so lane 2 lies at 288 + 2 * 21 = 330. The index i
        // pairs a mark with its place, so both vectors must come from the same call of
        // drawn_marks().
        const double x = s.x(m.t), y = kMarksY + placed[i].lane * kLaneH;
        o << "<g class=\"mark\" data-kind=\"" << m.kind << "\"><title>" << clock_time(m.t) << ": "
          << html(m.detail) << "</title>";
        // The line up through the plot shows the exact moment of an event. A bin stands for
        // several moments, so it gets none.
        if (!m.binned)
            o << "<line x1=\"" << fixed(x, 1) << "\" x2=\"" << fixed(x, 1) << "\" y1=\"" << kPlotY
              << "\" y2=\"" << fixed(y, 1) << "\" stroke=\"" << st.colour
              << "\" stroke-opacity=\"0.3\""
              << (m.kind == "checkpoint" ? "" : " stroke-dasharray=\"2 3\"") << "/>";
        // Drawn after the line so that the symbol covers its lower end.
        o << symbol(st, x, y, 5);
        if (placed[i].labelled && !m.label.empty())
            o << "<text x=\"" << fixed(placed[i].left ? x - 9 : x + 8, 1) << "\" y=\""
              << fixed(y + 4, 1) << "\"" << (placed[i].left ? " text-anchor=\"end\"" : "")
              << " fill=\"#333\">" << html(m.label) << "</text>";
        o << "</g>\n";
    }
    o << "</g>\n";
}

// The body must fit a box of 22 by 14 units; symbols are centred in it at (11, 7).
std::string legend_swatch(const char* body) {
    return std::string("<svg class=\"swatch\" viewBox=\"0 0 22 14\" width=\"22\" height=\"14\">") +
           body + "</svg>";
}

std::string symbol_html(const std::string& kind) {
    return legend_swatch(symbol(style_of(kind), 11, 7, 5).c_str());
}

void legend(std::ostringstream& o, const RunPicture& p) {
    std::map<std::string, size_t> count;
    // Counts the recorded marks, not the drawn ones, so the numbers stay right when a kind is
    // binned.
    for (const Mark& m : p.marks) count[m.kind]++;
    std::set<std::string> states;
    for (const StateSpan& sp : p.spans) states.insert(sp.state);
    o << "<ul class=\"legend\">\n";
    static const struct {
        const char* state;
        const char* colour;
        const char* words;
    } kStates[] = {{"running", "#43a047", "running"},
                   {"suspended", "#f2b705", "suspended by the client"},
                   {"waiting", "#9e9eb8", "waiting to restart"}};
    for (const auto& st : kStates) {
        // States and kinds of marks that didn't occur are left out. The entries for the two curves
        // are written in any case.
        if (!states.count(st.state)) continue;
        o << "<li data-legend=\"state-" << st.state << "\">"
          << legend_swatch(
                 (std::string("<rect x=\"1\" y=\"2\" width=\"20\" height=\"10\" fill=\"") +
                  st.colour + "\"/>")
                     .c_str())
          << st.words << "</li>\n";
    }
    o << "<li data-legend=\"fraction-done\">"
      << legend_swatch(
             "<line x1=\"1\" x2=\"21\" y1=\"7\" y2=\"7\" stroke=\"#2e7d32\" stroke-width=\"2.5\"/>")
      << "fraction done (left axis)</li>\n<li data-legend=\"cpu-time\">"
      << legend_swatch(
             "<line x1=\"1\" x2=\"21\" y1=\"7\" y2=\"7\" stroke=\"#1f4fb4\" stroke-width=\"2.5\" "
             "stroke-dasharray=\"5 3\"/>")
      << "CPU time (right axis)</li>\n";
    for (const Style& s : kStyles) {
        auto it = count.find(s.kind);
        if (it == count.end()) continue;
        o << "<li data-legend=\"" << s.kind << "\">" << legend_swatch(symbol(s, 11, 7, 5).c_str())
          << s.name << " <span class=\"n\">" << it->second << "</span></li>\n";
    }
    o << "</ul>\n";
}

void chart(std::ostringstream& o, const RunPicture& p) {
    const Scale s{p.end_t};
    double cpu_top = 0;
    for (const auto& pt : p.cpu) cpu_top = std::max(cpu_top, pt.second);
    // Raises the top to a whole number of steps, so the curve keeps some room above it. For 470 s
    // of CPU time the step is 2 min, and 470 / 120 = 3.9 is rounded up to 4 steps, or 480 s.
    if (cpu_top > 0) {
        const double unit = time_unit(cpu_top).seconds, step = nice_step(cpu_top / unit, 4) * unit;
        cpu_top = std::ceil(cpu_top / step) * step;
    }
    const std::vector<Drawn> marks = drawn_marks(p);
    int lanes = 1;
    // Placement comes before the svg element is opened because the height depends on the number of
    // rows. Three rows give 288 + 3 * 21 + 4 = 355.
    const std::vector<Placed> placed = place_labels(marks, s, &lanes);
    const double height = kMarksY + lanes * kLaneH + 4;
    o << "<svg class=\"chart\" viewBox=\"0 0 " << kW << " " << fixed(height, 0)
      << "\" preserveAspectRatio=\"xMinYMin meet\" role=\"img\" aria-label=\"the run over "
         "time\">\n";
    // SVG paints in document order: the grid lies at the bottom, the fraction curve covers the CPU
    // curve, and the marks lie on top.
    draw_axes(o, p, s, cpu_top);
    draw_spans(o, p, s);
    draw_curve(o, p.cpu, cpu_top, s, "cpu-time", "#1f4fb4", " stroke-dasharray=\"6 4\"");
    draw_curve(o, p.fraction, 1.0, s, "fraction-done", "#2e7d32", "");
    draw_marks(o, marks, placed, s);
    o << "</svg>\n";
    legend(o, p);
}

// ---- the words around the chart

void summary(std::ostringstream& o, const RunPicture& p) {
    // Summed from the closed spans, so the time spent waiting for a restart is part of "elapsed"
    // but of neither of these two.
    double running = 0, suspended = 0;
    for (const StateSpan& sp : p.spans) {
        if (sp.state == "running") running += sp.t1 - sp.t0;
        if (sp.state == "suspended") suspended += sp.t1 - sp.t0;
    }
    // The last reported value, not the highest. The -1 stands for no report at all and is turned
    // into words below.
    const double cpu = p.cpu.empty() ? -1 : p.cpu.back().second;
    const double fraction = p.fraction.empty() ? -1 : p.fraction.back().second;
    // The curve's last value can differ from the last report, either because end() added the final
    // 100 % or because a new run has not caught up. Both are then shown, as in "100 % (last
    // reported 98 %)".
    std::string fraction_text = fraction < 0 ? "none reported" : fixed(fraction * 100, 0) + " %";
    if (fraction >= 0 && p.last_reported_fraction >= 0 &&
        std::fabs(fraction - p.last_reported_fraction) > 1e-9)
        fraction_text += " (last reported " + fixed(p.last_reported_fraction * 100, 0) + " %)";
    const bool good = p.outcome == "finished" && p.exit_status == 0;
    o << "<section class=\"summary " << (good ? "good" : "bad")
      << "\" id=\"outcome\" data-outcome=\"" << html(p.outcome) << "\" data-exit-status=\""
      << p.exit_status << "\">\n<p class=\"verdict\">" << html(outcome_in_words(p)) << "</p>\n";
    if (!p.message.empty())
        o << "<p class=\"marker\">marker: <code>" << html(p.message) << "</code></p>\n";
    const std::pair<const char*, std::string> facts[] = {
        {"runs", std::to_string(p.runs.size())},
        {"restarts", std::to_string(p.restarts)},
        {"elapsed", duration(p.end_t)},
        {"running", duration(running)},
        {"suspended", duration(suspended)},
        {"CPU time", cpu < 0 ? "none reported" : duration(cpu)},
        {"fraction done", fraction_text},
        {"checkpoints", std::to_string(p.checkpoints)},
        {"trickle-ups", std::to_string(p.trickles)},
        {"uploads",
         std::to_string(p.uploads) +
             (p.uploads ? " (" + std::to_string(p.uploads_answered) + " answered)" : "")},
    };
    o << "<dl class=\"facts\">\n";
    for (const auto& f : facts)
        o << "<div><dt>" << f.first << "</dt><dd>" << html(f.second) << "</dd></div>\n";
    o << "</dl>\n</section>\n";
}

// A long table shows its first and last shown/2 rows: at the first row left
// out, writes a row saying how many and returns the index to go on from.
size_t skip_middle(std::ostringstream& o, size_t i, size_t n, size_t shown, int columns,
                   const char* what) {
    // With n = 1000 and shown = 200, rows 0 to 99 are listed, the call at i = 100 reports 800 left
    // out, and the listing goes on at 900. The caller uses the returned index without checking it
    // again, so shown must be at least 2 to keep it below n.
    if (n <= shown || i != shown / 2) return i;
    o << "<tr><td colspan=\"" << columns << "\">\xe2\x80\xa6 " << n - shown << " " << what
      << " not listed (the timeline has them all)</td></tr>\n";
    return n - shown / 2;
}

void runs_table(std::ostringstream& o, const RunPicture& p) {
    const size_t kShown = 200;
    o << "<h2>Runs of this slot</h2>\n<table class=\"runs\"><thead><tr><th class=\"num\">run</th>"
      << "<th class=\"num\">from</th><th class=\"num\">to</th><th class=\"num\">length</th><th "
         "class=\"bar\">when"
      << "</th><th>how it ended</th><th class=\"num\">CPU</th><th "
         "class=\"num\">done</th></tr></thead><tbody>\n";
    // Divides the positions in the small bars below, so it must not be 0.
    const double end = p.end_t > 0 ? p.end_t : 1;
    for (size_t i = 0; i < p.runs.size(); ++i) {
        i = skip_middle(o, i, p.runs.size(), kShown, 8, "runs");
        const RunSpan& r = p.runs[i];
        // A run without a recorded end is shown as lasting until the end of the timeline.
        const double t1 = r.t1 < 0 ? p.end_t : r.t1;
        o << "<tr class=\"run\"><td class=\"num\">" << r.number << "</td><td class=\"num\">"
          << clock_time(r.t0) << "</td><td class=\"num\">" << clock_time(t1)
          << "</td><td class=\"num\">" << duration(t1 - r.t0)
          << "</td><td class=\"bar\"><svg viewBox=\"0 0 100 8\" "
          << "preserveAspectRatio=\"none\"><rect x=\"0\" y=\"3\" width=\"100\" height=\"2\" "
             "fill=\"#eee\"/>"
          << "<rect x=\"" << fixed(r.t0 / end * 100, 2) << "\" y=\"0\" width=\""
          << fixed(std::max(0.6, (t1 - r.t0) / end * 100), 2)
          << "\" height=\"8\" fill=\"#43a047\"/></svg></td><td>"
          << html(r.ended.empty() ? "still running at the end" : r.ended)
          << "</td><td class=\"num\">" << (r.cpu_end < 0 ? "-" : duration(r.cpu_end))
          << "</td><td class=\"num\">"
          << (r.fraction_end < 0 ? "-" : fixed(r.fraction_end * 100, 0) + " %") << "</td></tr>\n";
    }
    o << "</tbody></table>\n";
}

void events_table(std::ostringstream& o, const RunPicture& pic) {
    const size_t kShown = 400;
    RunPicture p;  // the marks in time order (a checkpoint is marked where it was taken)
    p.marks = pic.marks;
    // The sort works on a copy because the caller's picture is const. Events of the same moment
    // keep their recorded order.
    std::stable_sort(p.marks.begin(), p.marks.end(),
                     [](const Mark& a, const Mark& b) { return a.t < b.t; });
    // A short list is unfolded from the start; above 60 events the reader has to open it.
    o << "<details class=\"events\"" << (p.marks.size() <= 60 ? " open" : "")
      << "><summary>Events (" << p.marks.size()
      << ")</summary>\n<table "
         "class=\"events\"><thead><tr><th>time</th><th>what</th></tr></thead><tbody>\n";
    for (size_t i = 0; i < p.marks.size(); ++i) {
        i = skip_middle(o, i, p.marks.size(), kShown, 2, "events");
        const Mark& m = p.marks[i];
        o << "<tr class=\"event\" data-kind=\"" << m.kind << "\"><td class=\"num\">"
          << clock_time(m.t) << "</td><td>" << symbol_html(m.kind) << html(m.detail)
          << "</td></tr>\n";
    }
    o << "</tbody></table>\n</details>\n";
}

// Written into the page itself by render_report(), whose content policy allows inline styles and
// no outside resources. The selectors rely on the class names the functions above write, so both
// must be changed together.
const char kStyleSheet[] =
    "*{box-sizing:border-box}"
    "body{font:15px/1.45 system-ui,sans-serif;margin:0 auto;padding:1em "
    "1.5em;max-width:1500px;color:#1d1d1d}"
    "h1{font-size:1.35em;margin:.2em 0 .6em;overflow-wrap:anywhere}h1 "
    "small{display:block;font-size:.7em;"
    "font-weight:normal;color:#666}h2{font-size:1.1em;margin:1.4em 0 .5em}"
    ".summary{border-left:6px solid #c62828;background:#fbf3f3;padding:.6em 1em;border-radius:4px}"
    ".summary.good{border-color:#2e7d32;background:#f1f8f1}.verdict{font-size:1.2em;font-weight:"
    "600;margin:.2em 0}"
    ".marker{margin:.2em 0;overflow-wrap:anywhere}"
    ".facts{display:grid;grid-template-columns:repeat(auto-fill,minmax(9.5em,1fr));gap:.4em "
    "1.2em;margin:.6em 0 .2em}"
    ".facts div{min-width:0}.facts "
    "dt{font-size:.8em;color:#555;text-transform:uppercase;letter-spacing:.03em}"
    ".facts dd{margin:0;font-size:1.05em;font-weight:600;overflow-wrap:anywhere}"
    "svg.chart{display:block;width:100%;height:auto;margin-top:1em}svg.chart "
    "text{font-family:system-ui,sans-serif}"
    ".axis-title{font-size:12px;font-weight:600}"
    ".legend{list-style:none;padding:0;margin:.3em 0 0;display:flex;flex-wrap:wrap;gap:.3em "
    "1.3em;font-size:.9em}"
    ".legend li{display:flex;align-items:center;gap:.35em}.legend .n{color:#777}"
    "table{border-collapse:collapse;width:100%;font-size:.92em}td,th{border-bottom:1px solid "
    "#e4e4e4;"
    "padding:3px "
    "8px;text-align:left;vertical-align:top;overflow-wrap:anywhere}th{background:#f5f5f5}"
    "td.bar,th.bar{width:16%}td.num,th.num{white-space:nowrap}td.bar "
    "svg{width:100%;height:8px;display:block;margin-top:.45em}"
    "details summary{cursor:pointer;font-weight:600;font-size:1.1em;margin:1.2em 0 .5em}"
    "td .swatch{vertical-align:-2px;margin-right:.4em}"
    "pre{background:#f6f6f6;padding:.6em;white-space:pre-wrap;overflow-wrap:anywhere;font-size:."
    "85em}"
    "@media "
    "(max-width:900px){body{padding:.6em}.facts{grid-template-columns:repeat(auto-fill,minmax(8em,"
    "1fr))}}";

}  // namespace

// Reads the number right after the first <tag>; strtod stops by itself at the closing tag. The
// fallback is for a missing tag only: a tag with no number in it gives 0.
double xml_number(const std::string& text, const std::string& tag, double fallback) {
    size_t p = text.find("<" + tag + ">");
    if (p == std::string::npos) return fallback;
    return strtod(text.c_str() + p + tag.size() + 2, nullptr);
}

RunPicture picture_of(const std::vector<Json>& events) {
    Painter painter;
    // Values that aren't objects are skipped, since the handlers look up keys. The order of the
    // vector is taken as the order of time.
    for (const Json& e : events)
        if (e.is_object()) painter.event(e);
    return painter.p;
}

std::string outcome_in_words(const RunPicture& p) {
    // The text is plain, not HTML; summary() escapes it. An outcome that is empty, as without an
    // "end" event, or unknown falls through to the last line.
    const std::string st = std::to_string(p.exit_status);
    const std::string runs = p.runs.size() == 1 ? "1 run" : std::to_string(p.runs.size()) + " runs";
    if (p.outcome == "finished")
        return (p.exit_status == 0 ? "Finished: the task completed with exit status 0"
                                   : "Finished with an error: exit status " + st) +
               " after " + runs;
    if (p.outcome == "temporary_exit")
        return "Not finished: the last run ended in a temporary exit and no restart followed (" +
               runs + ")";
    if (p.outcome == "exited")
        return "Exited with status " + st + " without telling the client it finished (" + runs +
               ")";
    if (p.outcome == "signaled")
        return "Killed: the application died of a signal (exit status " + st + ")";
    if (p.outcome == "timeout")
        return "Not finished: stopped by the client's --timeout after " + duration(p.end_t);
    if (p.outcome == "stopped")
        return "Not finished: the client was stopped (Ctrl-C or SIGTERM) after " +
               duration(p.end_t);
    return "No outcome recorded";
}

// Picks the lines that contain one of the words anywhere, ignoring case, so "start" also finds
// "restarted" and "resum" finds both "resume" and "resuming". The lines are returned as they were
// written.
std::vector<std::string> key_lines(const std::string& stderr_text, size_t limit) {
    static const char* const kWords[] = {
        "error",  "fail",      "abort",   "signal",        "exit",       "crash",
        "warn",   "start",     "suspend", "resum",         "quit",       "finish",
        "report", "backtrace", "killed",  "unrecoverable", "checkpoint", "talox-client"};
    std::vector<std::string> out;
    std::istringstream in(stderr_text);
    std::string line;
    while (std::getline(in, line)) {
        std::string low = line;
        // The parameter is an unsigned char because tolower() is undefined for negative values,
        // which bytes outside ASCII would give where char is signed.
        std::transform(low.begin(), low.end(), low.begin(),
                       [](unsigned char c) { return static_cast<char>(tolower(c)); });
        for (const char* w : kWords) {
            if (low.find(w) == std::string::npos) continue;
            out.push_back(line);
            // Stops at the first word found, so a line with several of them is listed once.
            break;
        }
    }
    // The newest lines are kept: of 50 hits with a limit of 40, the first 10 are dropped.
    if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<long>(limit));
    return out;
}

std::string render_report(const RunPicture& p, const std::vector<std::string>& lines,
                          const std::string& title) {
    std::ostringstream o;
    // The policy lets the page load nothing and run no script. A script, web font or external
    // image added to the report would be blocked until this line is changed too.
    o << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
         "'unsafe-inline'\">"
      << "<title>Run report: " << html(title) << "</title><style>" << kStyleSheet
      << "</style></head><body>\n"
      << "<h1>Run report <small>" << html(title) << "</small></h1>\n";
    summary(o, p);
    chart(o, p);
    runs_table(o, p);
    events_table(o, p);
    o << "<h2>Key lines of stderr.txt</h2>\n<pre class=\"stderr\">";
    for (const std::string& l : lines) o << html(l) << "\n";
    if (lines.empty()) o << "(none)\n";
    o << "</pre>\n</body></html>\n";
    return o.str();
}

bool write_run_report(const std::string& path, const std::vector<Json>& events,
                      const std::string& stderr_text, const std::string& title, std::string* err) {
    // The page is complete in memory before the file is opened, because opening it for writing
    // empties a report already there.
    std::string page = render_report(picture_of(events), key_lines(stderr_text, 40), title);
    FILE* f = fopen(path.c_str(), "w");
    bool ok = f && fwrite(page.data(), 1, page.size(), f) == page.size();
    // The close is part of the test because buffered data may reach the disk only then. It stands
    // before ok in the condition so that the file is closed even after a failed write.
    if (f) ok = fclose(f) == 0 && ok;
    // err is written only on failure and must then point to a string.
    if (!ok) *err = "can't write report " + path + ": " + strerror(errno);
    return ok;
}

// Reads one JSON value per line and appends to events without clearing it. Only a file that can't
// be opened is an error; an empty one succeeds and adds nothing.
bool read_timeline(const std::string& path, std::vector<Json>* events, std::string* err) {
    std::ifstream in(path);
    if (!in) {
        *err = "can't read timeline " + path + ": " + strerror(errno);
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions turned off, a malformed line gives a value that is not an object and is
        // skipped below. A last line cut off in mid-write therefore costs only that one event.
        Json j = Json::parse(line, nullptr, false);
        if (j.is_object()) events->push_back(std::move(j));
    }
    return true;
}

}  // namespace client
