// talox-client: plays the TALOX client for one slot. See --help.
#include <csignal>
#include <cstdio>

#include "sim/client/client.h"
#include "sim/client/options.h"
#include "sim/client/run_report.h"
#include "sim/client/slot.h"

namespace {
void on_signal(int) { client::Client::request_stop(); }
}  // namespace

int main(int argc, char** argv) {
    client::Options o;
    std::string err;
    int rc = client::parse_options(argc, argv, &o, &err);
    if (rc == 1) return 0;
    if (rc == 2) {
        fprintf(stderr, "talox-client: %s\nTry 'talox-client --help'.\n", err.c_str());
        return 2;
    }
    if (!o.from_timeline.empty()) {
        std::vector<client::Json> events;
        std::string app_err;
        // The result isn't checked, so a stderr.txt that can't be read doesn't stop the report
        // from being drawn.
        if (!o.slot.empty()) client::read_file(o.slot + "/stderr.txt", &app_err);
        if (client::read_timeline(o.from_timeline, &events, &err) &&
            client::write_run_report(o.report, events, app_err, o.from_timeline, &err))
            return 0;
        fprintf(stderr, "talox-client: %s\n", err.c_str());
        return 1;
    }
    // The zeroed flags leave out SA_RESTART, so a blocking call such as a read can return early
    // with EINTR when a signal arrives.
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, writing to a pipe whose reader has gone returns an error instead of
    // ending the client.
    signal(SIGPIPE, SIG_IGN);
    client::Client c(o);
    return c.run();
}
