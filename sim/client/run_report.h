// The run report: one self-contained HTML page (inline SVG and CSS, no
// scripts, nothing fetched) drawn from the events of a run, the same events
// the timeline holds. It opens with a summary (the outcome in words, runs,
// restarts, elapsed, running and CPU time, checkpoints, trickles, uploads),
// then a chart that fills the page's width and scales with it: the
// application's states over time, fraction done and CPU time on labelled
// axes, and every checkpoint, trickle, upload, client request, exit and
// restart as a mark with its label beside it and a legend entry. A table
// lists the runs of the slot (each start to its end and how it ended), then
// the events and the key lines of the slot's stderr.txt.
//
// A run of a day stays readable: the curves are drawn from at most
// kCurveBuckets values, marks of one kind that crowd are drawn as one mark
// per bin with their count, and long event tables show their first and last
// rows. Pure text building except write_run_report, which writes the file.
#pragma once

#include <string>
#include <vector>

#include "sim/client/report.h"

namespace client {

// The number in <tag>...</tag> of an XML message, or fallback when absent.
double xml_number(const std::string& text, const std::string& tag, double fallback);

// At most this many values of each curve are drawn, whatever the run's length.
const size_t kCurveBuckets = 400;

// One stretch of the application's life, from t0 to t1 seconds.
struct StateSpan {
    std::string state;  // running, suspended, waiting
    double t0, t1;
    std::string note;  // e.g. "temporary exit, restart after 2.0 s" for a wait
};

// A point event drawn as a mark.
struct Mark {
    std::string kind;  // start, checkpoint, trickle_up, trickle_down, upload_request,
                       // upload_status, suspend, resume, quit, abort, exit,
                       // restart, stopped, timeout
    double t;
    std::string label;   // the words beside the mark
    std::string detail;  // the table's (and the hover text's) longer words
};

// One run of the application in the slot: a start to its exit.
struct RunSpan {
    int number = 0;
    double t0 = 0, t1 = -1;  // t1 < 0: no exit seen (killed by the client)
    long exit_status = -1;
    std::string ended;  // how it ended, in words
    double cpu_end = -1, fraction_end = -1;
};

struct RunPicture {
    std::vector<StateSpan> spans;
    std::vector<Mark> marks;
    std::vector<RunSpan> runs;
    // (t, fraction done) as drawn: carried across restarts, 1 at a finish
    // with status 0. (t, CPU seconds) as reported.
    std::vector<std::pair<double, double>> fraction, cpu;
    double end_t = 0;
    std::string outcome;
    long exit_status = -1;
    std::string message;  // finish or temporary-exit marker text
    double last_reported_fraction = -1;
    int restarts = 0, checkpoints = 0, trickles = 0, uploads = 0, uploads_answered = 0;
};

// Reads the events (as the timeline writes them) into the picture.
RunPicture picture_of(const std::vector<Json>& events);

// The outcome in words, e.g. "Finished: exit status 0".
std::string outcome_in_words(const RunPicture& p);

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

// Reads a timeline file (JSON lines) into *events; lines that are not JSON
// objects are skipped. False with *err when the file can't be read.
bool read_timeline(const std::string& path, std::vector<Json>* events, std::string* err);

}  // namespace client
