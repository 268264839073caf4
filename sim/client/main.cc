// talox-client: plays the TALOX client for one slot. See --help.
#include <csignal>
#include <cstdio>

#include "sim/client/client.h"
#include "sim/client/options.h"

namespace {
// Turns the command line into options, routes SIGINT and SIGTERM to the client's stop request and
// returns the run's status; help ends with 0, a bad command line with 2.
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
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With this ignored, writing to a closed pipe returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    client::Client c(o);
    return c.run();
}
