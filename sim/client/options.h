// Command-line options of talox-client.
#pragma once

#include <string>
#include <vector>

namespace client {

struct ScheduledAction {
    double at;           // seconds after the first start of the application
    std::string action;  // suspend, resume, quit, abort, reread_app_info,
                         // network_available, trickle_down, heartbeat_stop,
                         // heartbeat_start, kill_client
};

struct InputFile {
    enum Mode { kCopy, kSymlink, kLinkFile } mode;
    std::string source;
    std::string name;  // name in the slot directory
};

struct Options {
    std::string slot;
    std::string app;
    std::vector<std::string> app_args;
    std::vector<InputFile> inputs;
    bool sysv = false;
    int shm_key = 0;                                        // 0: chosen by the client
    std::vector<std::pair<std::string, std::string>> sets;  // --set FIELD=VALUE
    std::string prefs_xml, host_xml, proxy_xml, project_prefs_xml;
    std::vector<ScheduledAction> actions;
    bool heartbeat = true;
    enum ClientPid { kGive, kHide, kPlaceholder } client_pid = kGive;
    double wss = -1, max_wss = -1;
    bool suspend_network = false;
    double upload_delay = 1;
    int upload_status = 0;
    int max_restarts = 5;
    double max_restart_delay = 10;
    double timeout = 0;  // 0: none
    std::string timeline, summary;
    std::string report;         // HTML run report, written at the end
    std::string from_timeline;  // draw the report of this timeline; run nothing
    bool sim = false;           // put the installed simulator's folder first on PATH
    bool quiet = false;
    int interactive = -1;  // -1: when stdin is a terminal
    bool keep_slot_files = true;
    bool keep_vm = false;  // leave the harness's VMs after a stop or timeout
};

// talox-client's exit status when the task did not finish: the last run ended
// in a temporary exit that no restart followed (--max-restarts used up).
const int kExitNotFinished = 75;

// The version talox-client prints (the system's version).
extern const char kClientVersion[];

// Parses argv into *o. Returns 0 to run, 1 when --help or --version was
// printed, or 2 with a message in *err for a bad command line.
int parse_options(int argc, char** argv, Options* o, std::string* err);

void print_help(FILE* f);

}  // namespace client
