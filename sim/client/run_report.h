// The run report: one self-contained HTML page (inline SVG and CSS, no
// scripts, nothing fetched) drawn from the events of a run, the same events
// the timeline holds. It shows the application's states over time (running,
// suspended, waiting for a restart after a temporary exit, the end of each
// run), fraction done and CPU time as curves, checkpoints, trickles and
// uploads as marks, the outcome with its exit status and marker text, and the
// key lines of the slot's stderr.txt. Pure text building except
// write_run_report, which writes the file.
#pragma once

#include <string>
#include <vector>

#include "sim/client/report.h"

namespace client {

// The number in <tag>...</tag> of an XML message, or fallback when absent.
double xml_number(const std::string& text, const std::string& tag, double fallback);

// One stretch of the application's life, from t0 to t1 seconds.
struct StateSpan {
    std::string state;  // running, suspended, waiting, quit_requested, abort_requested
    double t0, t1;
    std::string note;   // e.g. "delay 2.0 s" for a wait after a temporary exit
};

// A point event drawn as a mark.
struct Mark {
    std::string kind;  // start, checkpoint, trickle_up, trickle_down, upload_request,
                       // upload_status, exit, restart, end
    double t;
    std::string label;
};

struct RunPicture {
    std::vector<StateSpan> spans;
    std::vector<Mark> marks;
    // (t, fraction done) and (t, CPU seconds) from the status messages.
    std::vector<std::pair<double, double>> fraction, cpu;
    double end_t = 0;
    std::string outcome;
    long exit_status = -1;
    std::string message;  // finish or temporary-exit marker text
};

// Reads the events (as the timeline writes them) into the picture.
RunPicture picture_of(const std::vector<Json>& events);

// The lines of stderr.txt worth showing: those that tell of errors, exits,
// signals, aborts, restarts and the runtime's reports, at most `limit` of
// them (the last ones when there are more).
std::vector<std::string> key_lines(const std::string& stderr_text, size_t limit);

// The page for a picture and the key stderr lines; title names the run.
std::string render_report(const RunPicture& p, const std::vector<std::string>& lines,
                          const std::string& title);

// Writes the page to path. False with *err when it can't be written.
bool write_run_report(const std::string& path, const std::vector<Json>& events,
                      const std::string& stderr_text, const std::string& title, std::string* err);

}  // namespace client
