/*
 * Turns a run's recorded events and its stderr text into one HTML page. Painter replays the events
 * in order as a small state machine and fills a RunPicture with state spans, marks and curve
 * samples; the drawing functions then only read that picture. They share one Scale, so a given
 * time lands on the same x in the bars, curves, marks and axis. write_run_report runs the whole
 * chain: picture_of, key_lines, render_report, then the file.
 */
#include "sim/client/run_report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace client {

namespace {

// Gives an empty string when the key is absent or holds another type, so Painter can ask for
// channel or text on events that have neither.
std::string str_of(const Json& e, const char* key) {
    auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get<std::string>() : "";
}

// A null also yields the fallback. That matters because JsonObject::num stores NaN and infinities
// as null.
double num_of(const Json& e, const char* key, double fallback) {
    auto it = e.find(key);
    return it != e.end() && it->is_number() ? it->get<double>() : fallback;
}

std::string fixed(double v, int decimals) {
    char b[64];
    snprintf(b, sizeof(b), "%.*f", decimals, v);
    return b;
}

// Valid UTF-8 (bad bytes become U+FFFD, through the JSON library) and
// escaped for HTML text and attribute values.
std::string html(const std::string& raw) {
    // Dumping to JSON replaces the bad bytes, and parsing the result undoes the JSON escapes, so
    // only the replacement remains.
    std::string s = Json::parse(json_text(Json(raw))).get<std::string>();
    std::string out;
    for (char c : s) {
        // The single quote is not escaped, so attributes filled from this text must be in double
        // quotes. As an example, a<b&c becomes a&lt;b&amp;c.
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Newlines become spaces before the trimming, so a trailing newline disappears too: "done\nok\n"
// gives "done ok".
std::string one_line(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Builds the picture event by event.
class Painter {
public:
    void span_to(const std::string& state, double t, const std::string& note = "") {
        // Closes the open span at t; an empty cur_ means none is open. With a start at 0, a
        // suspend at 3 and an exit at 10, the spans are running 0-3 and suspended 3-10. A span
        // whose end would come before its start is dropped. The note stored belongs to the span
        // being closed, not to the new one.
        if (!cur_.empty() && t >= t0_) p.spans.push_back({cur_, t0_, t, note_});
        cur_ = state;
        t0_ = t;
        note_ = note;
    }
    void mark(const std::string& kind, double t, const std::string& label) {
        p.marks.push_back({kind, t, label});
    }
    void status(double t, const std::string& text) {
        double f = xml_number(text, "fraction_done", -1);
        double cpu = xml_number(text, "current_cpu_time", -1);
        double ck = xml_number(text, "checkpoint_cpu_time", -1);
        // Each value is optional in a status message: an absent one reads as -1 and adds no
        // sample, so the two curves can have different numbers of points.
        if (f >= 0) p.fraction.emplace_back(t, std::min(1.0, f));
        if (cpu >= 0) p.cpu.emplace_back(t, cpu);
        // Marks only a rise in checkpoint CPU time, since the same value can be repeated in many
        // status messages. For 0, 0, 12.5, 12.5, 30 the first 0 just replaces the initial -1, and
        // marks appear at 12.5 and 30. The value is kept across restarts, so a new run that
        // reports its old checkpoint adds no second mark.
        if (ck > last_checkpoint_) {
            if (last_checkpoint_ >= 0 || ck > 0) mark("checkpoint", t, "checkpoint at " + fixed(ck, 1) + " s CPU");
            last_checkpoint_ = ck;
        }
    }
    void control(double t, const std::string& text) {
        static const struct {
            const char* message;
            const char* state;  // new state, or nullptr for a mark only
            const char* kind;
        } kControls[] = {{"<suspend/>", "suspended", "suspend"}, {"<resume/>", "running", "resume"},
                         {"<quit/>", nullptr, "quit"}, {"<abort/>", nullptr, "abort"}};
        // Searches for each control message in turn, so a text holding several of them yields
        // several marks, in table order rather than text order.
        for (const auto& c : kControls) {
            if (text.find(c.message) == std::string::npos) continue;
            // Suspend and resume change the state only while a run is in progress; between runs
            // they leave just a mark, and the waiting span stays whole. Quit and abort have no
            // state because the application goes on until its exit event closes the span.
            if (c.state && !cur_.empty() && cur_ != "waiting") span_to(c.state, t);
            mark(c.kind, t, std::string(c.kind) + " requested by the client");
        }
    }
    void event(const Json& e) {
        double t = num_of(e, "t", 0);
        std::string ev = str_of(e, "event"), channel = str_of(e, "channel"), text = str_of(e, "text");
        if (ev == "start") {
            span_to("running", t);
            mark("start", t, "run " + fixed(num_of(e, "run", 0), 0) + " started");
        } else if (ev == "send" && channel == "process_control") {
            control(t, text);
        } else if (ev == "recv" && channel == "app_status") {
            status(t, text);
        } else if (ev == "trickle_up" || ev == "trickle_down") {
            mark(ev, t, ev == "trickle_up" ? "trickle-up: " + one_line(text) : "trickle-down " + str_of(e, "file"));
        } else if (ev == "upload_request") {
            mark(ev, t, "upload requested: " + str_of(e, "name"));
        } else if (ev == "upload_status") {
            mark(ev, t, "upload of " + str_of(e, "name") + " answered, status " + fixed(num_of(e, "status", 0), 0));
        } else if (ev == "exit") {
            // Closes the span without opening another. A restart event then opens a waiting span,
            // which lasts until the next start; without one, the time up to the end event stays
            // blank.
            span_to("", t);
            bool asked = e.value("requested_by_client", false);
            long st = static_cast<long>(num_of(e, "status", -1));
            mark("exit", t, "exit status " + std::to_string(st) + (asked ? " (abort requested by the client)" : ""));
        } else if (ev == "marker") {
            // Each marker replaces the one before, so the page shows the text of the last.
            p.message = one_line(text);
        } else if (ev == "restart") {
            std::string note = "temporary exit, restart after " + fixed(num_of(e, "delay", 0), 1) + " s";
            span_to("waiting", t, note);
            mark("restart", t, note);
        } else if (ev == "stopped" || ev == "timeout") {
            mark(ev, t, ev == "stopped" ? "client stopped by a signal" : "client timeout");
        } else if (ev == "end") {
            // Closes whatever is still open, such as a run with no exit event. After an exit
            // nothing is open and no span is added.
            span_to("", t);
            p.end_t = t;
            p.outcome = str_of(e, "outcome");
            p.exit_status = static_cast<long>(num_of(e, "exit_status", -1));
            mark("end", t, "outcome " + p.outcome + ", exit status " + std::to_string(p.exit_status));
        }
        // Events of unknown kind also count here, so the time axis reaches the latest event even
        // when no end event was recorded.
        p.end_t = std::max(p.end_t, t);
    }

    RunPicture p;

private:
    // cur_, t0_ and note_ describe the span still open. It reaches p.spans only at the next
    // span_to, so a list of events that stops without exit or end loses its last stretch.
    std::string cur_, note_;
    double t0_ = 0;
    double last_checkpoint_ = -1;
};

// ---- drawing

constexpr double kLeft = 70, kWidth = 880, kStateY = 20, kStateH = 28, kPlotY = 80, kPlotH = 160;
constexpr double kMarkY = 270;

// Maps seconds to SVG units. With end at 200, t = 50 gives 70 + 0.25 * 880 = 290. When end is 0,
// every time maps to the left edge instead of dividing by zero.
struct Scale {
    double end;
    double x(double t) const { return kLeft + (end > 0 ? t / end : 0) * kWidth; }
};

// These colours are repeated in the legend in render_report; change both together. Waiting takes
// the final grey.
const char* state_colour(const std::string& s) {
    return s == "running" ? "#3a9a4a" : s == "suspended" ? "#d9a400" : "#8a8fa8";
}

const char* mark_colour(const std::string& k) {
    static const struct {
        const char* kind;
        const char* colour;
    } kColours[] = {{"checkpoint", "#1f6fb4"}, {"trickle_up", "#8e44ad"}, {"trickle_down", "#b05fc9"},
                    {"upload_request", "#c0392b"}, {"upload_status", "#e67e22"}, {"exit", "#222"},
                    {"end", "#000"}, {"abort", "#c0392b"}, {"quit", "#555"}};
    for (const auto& c : kColours)
        if (k == c.kind) return c.colour;
    // Kinds without an entry, such as start, suspend and restart, share this grey.
    return "#777";
}

void draw_spans(std::ostringstream& o, const RunPicture& p, const Scale& s) {
    o << "<g class=\"states\">\n";
    for (const StateSpan& sp : p.spans) {
        // At least one unit wide, so a very short state can still be seen and hovered over.
        double x0 = s.x(sp.t0), w = std::max(1.0, s.x(sp.t1) - x0);
        std::string label = sp.state + " " + fixed(sp.t0, 1) + "-" + fixed(sp.t1, 1) + " s" +
                            (sp.note.empty() ? "" : " (" + sp.note + ")");
        // The state is written without html(), so it must remain a plain word like those Painter
        // sets. The label is escaped because it contains the note.
        o << "<g class=\"state state-" << sp.state << "\" data-state=\"" << sp.state << "\">"
          << "<title>" << html(label) << "</title><rect x=\"" << fixed(x0, 1) << "\" y=\"" << kStateY
          << "\" width=\"" << fixed(w, 1) << "\" height=\"" << kStateH << "\" fill=\""
          << state_colour(sp.state) << "\"/>";
        // Narrower bars have no room for the name; it is still in the tooltip.
        if (w > 60)
            o << "<text x=\"" << fixed(x0 + 4, 1) << "\" y=\"" << kStateY + 18 << "\" fill=\"#fff\">"
              << sp.state << "</text>";
        o << "</g>\n";
    }
    o << "</g>\n";
}

void draw_curve(std::ostringstream& o, const std::vector<std::pair<double, double>>& pts, double top,
                const Scale& s, const char* cls, const char* colour) {
    // Also prevents a division by zero when every CPU sample is 0 and cpu_top is therefore 0.
    if (pts.empty() || top <= 0) return;
    o << "<polyline class=\"" << cls << "\" fill=\"none\" stroke=\"" << colour
      << "\" stroke-width=\"2\" points=\"";
    // SVG y grows downwards, so values are subtracted from the bottom edge at 240. A fraction of
    // 0.25 with top 1 gives 240 - 40 = 200.
    for (const auto& pt : pts)
        o << fixed(s.x(pt.first), 1) << "," << fixed(kPlotY + kPlotH - pt.second / top * kPlotH, 1) << " ";
    o << "\"/>\n";
}

void draw_plot(std::ostringstream& o, const RunPicture& p, const Scale& s) {
    // The CPU curve is scaled to its own highest sample, printed at the right, while fraction done
    // always uses 0 to 1, labelled at the left.
    double cpu_top = 0;
    for (const auto& pt : p.cpu) cpu_top = std::max(cpu_top, pt.second);
    o << "<rect x=\"" << kLeft << "\" y=\"" << kPlotY << "\" width=\"" << kWidth << "\" height=\""
      << kPlotH << "\" fill=\"none\" stroke=\"#ccc\"/>\n"
      << "<text x=\"4\" y=\"" << kPlotY + 10 << "\" fill=\"#1a7f37\">100%</text>"
      << "<text x=\"4\" y=\"" << kPlotY + kPlotH << "\" fill=\"#1a7f37\">0%</text>"
      << "<text x=\"" << kLeft + kWidth + 4 << "\" y=\"" << kPlotY + 10 << "\" fill=\"#1f4fb4\">"
      << fixed(cpu_top, 1) << " s</text>\n";
    draw_curve(o, p.fraction, 1.0, s, "fraction-done", "#1a7f37");
    draw_curve(o, p.cpu, cpu_top, s, "cpu-time", "#1f4fb4");
}

void draw_marks(std::ostringstream& o, const RunPicture& p, const Scale& s) {
    o << "<g class=\"marks\">\n";
    for (const Mark& m : p.marks) {
        double x = s.x(m.t);
        // The kind goes in unescaped and doubles as a CSS class, so a new kind must be a single
        // plain word. The title element supplies the hover text.
        o << "<g class=\"mark mark-" << m.kind << "\" data-kind=\"" << m.kind << "\"><title>"
          << fixed(m.t, 1) << " s: " << html(m.label) << "</title><line x1=\"" << fixed(x, 1)
          << "\" x2=\"" << fixed(x, 1) << "\" y1=\"" << kStateY << "\" y2=\"" << kMarkY
          << "\" stroke=\"" << mark_colour(m.kind) << "\" stroke-opacity=\"0.35\"/><circle cx=\""
          << fixed(x, 1) << "\" cy=\"" << kMarkY << "\" r=\"5\" fill=\"" << mark_colour(m.kind)
          << "\"/></g>\n";
    }
    o << "</g>\n";
}

void draw_axis(std::ostringstream& o, const Scale& s) {
    for (int i = 0; i <= 4; i++) {
        // Five labels at the quarters of the run: an end of 200 gives 0, 50, 100, 150 and 200 s.
        double t = s.end * i / 4;
        o << "<text x=\"" << fixed(s.x(t) - 10, 1) << "\" y=\"" << kMarkY + 25 << "\" fill=\"#555\">"
          << fixed(t, 1) << " s</text>\n";
    }
}

// Lists the same marks and spans as the drawing, in the order Painter stored them, so the details
// can be read without hovering.
void mark_table(std::ostringstream& o, const RunPicture& p) {
    o << "<h2>Events</h2>\n<table class=\"events\"><tr><th>time</th><th>kind</th><th>what</th></tr>\n";
    for (const Mark& m : p.marks)
        o << "<tr class=\"event\" data-kind=\"" << m.kind << "\"><td>" << fixed(m.t, 1)
          << " s</td><td>" << m.kind << "</td><td>" << html(m.label) << "</td></tr>\n";
    o << "</table>\n<h2>States</h2>\n<table class=\"spans\"><tr><th>from</th><th>to</th><th>state</th><th></th></tr>\n";
    for (const StateSpan& sp : p.spans)
        o << "<tr class=\"span\" data-state=\"" << sp.state << "\"><td>" << fixed(sp.t0, 1) << " s</td><td>"
          << fixed(sp.t1, 1) << " s</td><td>" << sp.state << "</td><td>" << html(sp.note) << "</td></tr>\n";
    o << "</table>\n";
}

const char kStyle[] =
    "body{font:14px sans-serif;margin:1.5em;color:#222}"
    "svg text{font:11px sans-serif}table{border-collapse:collapse;margin-bottom:1em}"
    "td,th{border:1px solid #ddd;padding:2px 8px;text-align:left}"
    ".outcome{font-size:16px;padding:.5em;background:#f3f3f3;border-left:4px solid #555}"
    "pre{background:#f7f7f7;padding:.5em;overflow-x:auto}"
    ".legend span{display:inline-block;margin-right:1.2em}";

}  // namespace

// Reads the first exact <tag> only. The offset skips the name and its two angle brackets, and
// strtod stops at the closing tag: <fraction_done>0.25</fraction_done> gives 0.25. A tag that is
// present but holds no number gives 0, not the fallback.
double xml_number(const std::string& text, const std::string& tag, double fallback) {
    size_t p = text.find("<" + tag + ">");
    if (p == std::string::npos) return fallback;
    return strtod(text.c_str() + p + tag.size() + 2, nullptr);
}

RunPicture picture_of(const std::vector<Json>& events) {
    Painter painter;
    // Painter looks up keys, which needs JSON objects; other values are skipped.
    for (const Json& e : events)
        if (e.is_object()) painter.event(e);
    return painter.p;
}

std::vector<std::string> key_lines(const std::string& stderr_text, size_t limit) {
    static const char* const kWords[] = {"error", "fail", "abort", "signal", "exit", "crash", "warn",
                                         "start", "suspend", "resum", "quit", "finish", "report",
                                         "backtrace", "killed", "unrecoverable", "checkpoint"};
    std::vector<std::string> out;
    std::istringstream in(stderr_text);
    std::string line;
    while (std::getline(in, line)) {
        std::string low = line;
        // Only the copy is lowered, so the report shows the line as written. The unsigned char
        // parameter matters because tolower is undefined for negative values.
        std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
        // Words match anywhere in a line, so "start" also finds "restart" and "resum" finds
        // "resuming". The break adds a line once however many words it contains.
        for (const char* w : kWords) {
            if (low.find(w) == std::string::npos) continue;
            out.push_back(line);
            break;
        }
    }
    // Drops the oldest matches: 45 matches with a limit of 40 lose the first 5.
    if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<long>(limit));
    return out;
}

std::string render_report(const RunPicture& p, const std::vector<std::string>& lines,
                          const std::string& title) {
    Scale s{p.end_t};
    std::ostringstream o;
    // The policy blocks all loading and scripts and allows only inline styles, so any script,
    // image or font added to the page would not work unless it is changed too.
    o << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
      << "<title>Run report: " << html(title) << "</title><style>" << kStyle << "</style></head><body>\n"
      << "<h1>Run report: " << html(title) << "</h1>\n"
      << "<p class=\"outcome\" id=\"outcome\" data-outcome=\"" << html(p.outcome) << "\" data-exit-status=\""
      << p.exit_status << "\">Outcome <b>" << html(p.outcome) << "</b>, exit status <b>" << p.exit_status
      << "</b> after " << fixed(p.end_t, 1) << " s"
      << (p.message.empty() ? "" : "; marker: " + html(p.message)) << "</p>\n"
      << "<p class=\"legend\"><span style=\"color:#3a9a4a\">&#9632; running</span>"
      << "<span style=\"color:#d9a400\">&#9632; suspended</span>"
      << "<span style=\"color:#8a8fa8\">&#9632; waiting to restart</span>"
      << "<span style=\"color:#1a7f37\">&#8212; fraction done</span>"
      << "<span style=\"color:#1f4fb4\">&#8212; CPU time</span>"
      << "<span>&#9679; marks: checkpoints, trickles, uploads, exits (hover for details)</span></p>\n"
      << "<svg width=\"1000\" height=\"310\" viewBox=\"0 0 1000 310\">\n";
    draw_spans(o, p, s);
    draw_plot(o, p, s);
    draw_marks(o, p, s);
    draw_axis(o, s);
    o << "</svg>\n";
    mark_table(o, p);
    o << "<h2>Key lines of stderr.txt</h2>\n<pre class=\"stderr\">";
    for (const std::string& l : lines) o << html(l) << "\n";
    if (lines.empty()) o << "(none)\n";
    o << "</pre>\n</body></html>\n";
    return o.str();
}

bool write_run_report(const std::string& path, const std::vector<Json>& events,
                      const std::string& stderr_text, const std::string& title, std::string* err) {
    std::string page = render_report(picture_of(events), key_lines(stderr_text, 40), title);
    FILE* f = fopen(path.c_str(), "w");
    bool ok = f && fwrite(page.data(), 1, page.size(), f) == page.size();
    // Buffered data may reach the disk only in fclose, so its result counts as well. It is called
    // first in the expression so that the file is closed even after a failed write.
    if (f) ok = fclose(f) == 0 && ok;
    if (!ok) *err = "can't write report " + path + ": " + strerror(errno);
    return ok;
}

}  // namespace client
