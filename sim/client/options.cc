#include "sim/client/options.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "sim/client/checks.h"
#include "sim/client/slot.h"

namespace client {

namespace {

const std::set<std::string> kActions = {
    "suspend",           "resume",       "quit",           "abort",           "reread_app_info",
    "network_available", "trickle_down", "heartbeat_stop", "heartbeat_start", "kill_client"};

bool to_double(const std::string& s, double* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *v = strtod(s.c_str(), &end);
    return errno == 0 && *end == 0 && std::isfinite(*v);
}

bool to_int(const std::string& s, int* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long x = strtol(s.c_str(), &end, 0);
    if (errno != 0 || *end != 0 || x < -2147483647L - 1 || x > 2147483647L) return false;
    *v = static_cast<int>(x);
    return true;
}

bool parse_input(const std::string& v, InputFile::Mode mode, InputFile* f) {
    f->mode = mode;
    size_t colon = v.rfind(':');
    f->source = colon == std::string::npos ? v : v.substr(0, colon);
    if (colon == std::string::npos) {
        size_t slash = v.rfind('/');
        f->name = slash == std::string::npos ? v : v.substr(slash + 1);
    } else {
        f->name = v.substr(colon + 1);
    }
    return !f->source.empty() && !f->name.empty() && f->name.find('/') == std::string::npos &&
           f->name != "." && f->name != "..";
}

bool parse_action(const std::string& v, ScheduledAction* a) {
    size_t colon = v.find(':');
    if (colon == std::string::npos) return false;
    if (!to_double(v.substr(0, colon), &a->at) || a->at < 0 || a->at > kMaxActionTime) return false;
    a->action = v.substr(colon + 1);
    return kActions.count(a->action) != 0;
}

}  // namespace

const char kClientVersion[] = "7.5.26162";

void print_help(FILE* f) {
    fputs(
        "Usage: talox-client --slot DIR [options] APP [-- APP_ARGS...]\n"
        "\n"
        "Plays the TALOX client for one slot: prepares the slot directory, starts the\n"
        "application APP in it, talks to it through the shared block and the slot\n"
        "files, restarts it after a temporary exit, and reports what happened.\n"
        "\n"
        "Slot preparation:\n"
        "  --slot DIR              slot directory (created if missing)\n"
        "  --copy SRC[:NAME]       copy SRC into the slot as NAME\n"
        "  --link SRC[:NAME]       place SRC as a symbolic link NAME\n"
        "  --soft-link SRC[:NAME]  place SRC as a <soft_link> link file NAME\n"
        "  --set FIELD=VALUE       set a scalar field of init_data.xml (e.g. wu_name,\n"
        "                          ncpus, checkpoint_period, fraction_done_end);\n"
        "                          shm_key here also chooses the shared block\n"
        "  --prefs-xml FILE        <global_preferences> fragment for the init data\n"
        "  --host-xml FILE         <host_info> fragment for the init data\n"
        "  --proxy-xml FILE        <proxy_info> fragment for the init data\n"
        "  --project-prefs FILE    <project_preferences> fragment for the init data\n"
        "  --shm mmap|sysv         shared block as the file talox_mmap_file (shm_key -1,\n"
        "                          the default) or as a System V segment\n"
        "  --shm-key N             key of the System V segment (implies --shm sysv;\n"
        "                          default: derived from the client's process id)\n"
        "\n"
        "Client behaviour:\n"
        "  --at T:ACTION           at T seconds after the first start do ACTION: suspend,\n"
        "                          resume, quit, abort, reread_app_info, network_available,\n"
        "                          trickle_down (drop a trickle-down file and announce it),\n"
        "                          heartbeat_stop, heartbeat_start, kill_client (end the\n"
        "                          placeholder client process of --client-pid placeholder)\n"
        "  --no-heartbeat          never send heartbeats\n"
        "  --client-pid MODE       give (this process's id, default), hide (0), or\n"
        "                          placeholder (a helper process that kill_client ends)\n"
        "  --wss BYTES             report a working-set size in each heartbeat\n"
        "  --max-wss BYTES         report a working-set bound in each heartbeat\n"
        "  --suspend-network       heartbeats tell the application to suspend network use\n"
        "  --upload-delay S        answer upload requests after S seconds (default 1)\n"
        "  --upload-status N       status written into upload status files (default 0)\n"
        "  --max-restarts N        restarts after temporary exits (default 5)\n"
        "  --max-restart-delay S   cap on the delay before a restart (default 10)\n"
        "  --timeout S             kill the application and stop after S seconds\n"
        "                          (default 0: no limit)\n"
        "  --interactive           read commands from standard input, one a line (default\n"
        "                          on a terminal): the --at actions, and help\n"
        "  --no-interactive        ignore standard input\n"
        "  --sim                   put the simulated VBoxManage (libexec/guestwarden of\n"
        "                          the installation) first on the application's PATH\n"
        "  --keep-vm               after Ctrl-C, SIGTERM or --timeout leave the VMs the\n"
        "                          harness registered in this run (default: power them\n"
        "                          off and unregister them with their media)\n"
        "\n"
        "Output:\n"
        "  --timeline FILE         every message and event as JSON lines (- for stdout)\n"
        "  --summary FILE          the final outcome as JSON (- for stdout)\n"
        "  --report FILE.html      a self-contained page that shows the run at a glance:\n"
        "                          states, fraction done, CPU time, checkpoints,\n"
        "                          trickles, uploads, the outcome, key stderr.txt lines\n"
        "  --from-timeline FILE    with --report: draw the report of a timeline written\n"
        "                          earlier (--slot DIR adds that slot's stderr.txt);\n"
        "                          runs nothing\n"
        "  --quiet                 no status line and no event log on standard error\n"
        "  -h, --help              this text\n"
        "  -V, --version           the version\n"
        "\n"
        "Exit status: the application's last exit status (128+N when it died of signal\n"
        "N) when it finished or exited without a temporary exit; 75 when the task did\n"
        "not finish because its last run ended in a temporary exit that no restart\n"
        "followed; 124 on --timeout; 130 when stopped by SIGINT or SIGTERM; 2 for a bad\n"
        "command line; 1 when the slot can't be set up or the application can't start.\n",
        f);
}

namespace {

// An option as it stood on the command line; name is empty for the
// application's name.
struct Given {
    std::string name, value;
};

const char* const kValueOptions[] = {"--slot",
                                     "--copy",
                                     "--link",
                                     "--soft-link",
                                     "--set",
                                     "--prefs-xml",
                                     "--host-xml",
                                     "--proxy-xml",
                                     "--project-prefs",
                                     "--shm",
                                     "--shm-key",
                                     "--at",
                                     "--client-pid",
                                     "--wss",
                                     "--max-wss",
                                     "--upload-delay",
                                     "--upload-status",
                                     "--max-restarts",
                                     "--max-restart-delay",
                                     "--timeout",
                                     "--timeline",
                                     "--summary",
                                     "--report",
                                     "--from-timeline"};
const char* const kFlags[] = {"--no-heartbeat",
                              "--suspend-network",
                              "--quiet",
                              "--interactive",
                              "--no-interactive",
                              "--sim",
                              "--keep-vm",
                              "--help",
                              "-h",
                              "--version",
                              "-V"};

// Reads the options before "--" into *given in command-line order, the
// library doing the splitting ("--x v", "--x=v", a value missing at the
// end). Returns 0, or 2 with *err for a missing value, an unknown option or
// a second application name.
int tokenize(const std::vector<std::string>& args, std::vector<Given>* given, std::string* err) {
    CLI::App app("talox-client");
    app.set_help_flag();
    app.allow_extras();
    for (const char* name : kValueOptions) {
        std::string n = name;
        app.add_option_function<std::string>(n,
                                             [given, n](const std::string& v) {
                                                 given->push_back({n, v});
                                             })
            ->trigger_on_parse()
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->allow_extra_args(false);
    }
    for (const char* name : kFlags) {
        std::string n = name;
        app.add_flag_callback(n,
                              [given, n] {
                                  given->push_back({n, ""});
                              })
            ->trigger_on_parse()
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    app.add_option_function<std::string>("app",
                                         [given](const std::string& v) {
                                             given->push_back({"", v});
                                         })
        ->trigger_on_parse();
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // the library's order
    try {
        app.parse(reversed);
    } catch (const CLI::ArgumentMismatch& e) {
        std::string what = e.what();
        *err = "option " + what.substr(0, what.find(':')) + " needs a value";
        return 2;
    } catch (const CLI::ParseError& e) {
        *err = e.what();
        return 2;
    }
    bool app_given = false;
    for (const Given& g : *given) app_given = app_given || g.name.empty();
    std::vector<std::string> extra = app.remaining();
    if (extra.empty()) return 0;
    const std::string& a = extra.front();
    if (a.size() < 2 || a[0] != '-')
        *err = "unexpected argument '" + a + "' (use -- before application arguments)";
    else
        *err = "unknown option " + a.substr(0, a.find('=')) +
               (app_given ? " (application arguments go after --)" : " (see --help)");
    return 2;
}

// The numbers in the fragments that can be read; a file that can't be read
// or doesn't parse is refused later, when the slot is set up.
bool check_fragments(const Options& o, std::string* err) {
    const struct {
        const char* option;
        const std::string& path;
        const char* tag;
    } frags[] = {{"--prefs-xml", o.prefs_xml, "global_preferences"},
                 {"--host-xml", o.host_xml, "host_info"},
                 {"--proxy-xml", o.proxy_xml, "proxy_info"}};
    for (const auto& f : frags) {
        std::string text;
        if (f.path.empty() || !read_file(f.path, &text)) continue;
        if (!check_fragment_values(f.option, f.path, f.tag, text, err)) return false;
    }
    return true;
}

bool given_flag(const std::vector<Given>& given, const char* long_name, const char* short_name) {
    for (const Given& g : given)
        if (g.name == long_name || g.name == short_name) return true;
    return false;
}

}  // namespace

int parse_options(int argc, char** argv, Options* o, std::string* err) {
    auto bad = [&](const std::string& m) {
        *err = m;
        return 2;
    };
    std::vector<std::string> before, after;
    bool split = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (!split && a == "--")
            split = true;
        else
            (split ? after : before).push_back(a);
    }
    std::vector<Given> given;
    int rc = tokenize(before, &given, err);
    if (given_flag(given, "--help", "-h")) {
        print_help(stdout);
        return 1;
    }
    if (given_flag(given, "--version", "-V")) {
        printf("talox-client %s\n", kClientVersion);
        return 1;
    }
    if (rc != 0) return rc;
    bool shm_mode_given = false;
    for (const Given& g : given) {
        const std::string& a = g.name;
        const std::string& v = g.value;
        double d;
        int n;
        InputFile in;
        ScheduledAction act;
        if (a.empty())
            o->app = v;
        else if (a == "--slot")
            o->slot = v;
        else if (a == "--copy" || a == "--link" || a == "--soft-link") {
            InputFile::Mode m = a == "--copy"   ? InputFile::kCopy
                                : a == "--link" ? InputFile::kSymlink
                                                : InputFile::kLinkFile;
            if (!parse_input(v, m, &in))
                return bad("bad file " + v + " for " + a + " (SRC[:NAME], NAME without '/')");
            o->inputs.push_back(in);
        } else if (a == "--set") {
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0)
                return bad("--set needs FIELD=VALUE, got '" + v + "'");
            std::string why;
            if (!check_init_data_field(v.substr(0, eq), v.substr(eq + 1), &why) ||
                !check_set_range(v.substr(0, eq), v.substr(eq + 1), &why))
                return bad(why);
            o->sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--prefs-xml")
            o->prefs_xml = v;
        else if (a == "--host-xml")
            o->host_xml = v;
        else if (a == "--proxy-xml")
            o->proxy_xml = v;
        else if (a == "--project-prefs")
            o->project_prefs_xml = v;
        else if (a == "--shm") {
            if (v != "mmap" && v != "sysv") return bad("--shm takes mmap or sysv, got '" + v + "'");
            o->sysv = v == "sysv";
            shm_mode_given = true;
        } else if (a == "--shm-key") {
            if (!to_int(v, &n) || n == 0 || n == -1)
                return bad("--shm-key needs an integer other than 0 and -1");
            o->shm_key = n;
        } else if (a == "--at") {
            if (!parse_action(v, &act))
                return bad(
                    "bad --at '" + v + "': want T:ACTION, T from 0 to " +
                    std::to_string(static_cast<long>(kMaxActionTime)) +
                    " seconds, ACTION one of suspend resume quit abort reread_app_info "
                    "network_available trickle_down heartbeat_stop heartbeat_start kill_client");
            o->actions.push_back(act);
        } else if (a == "--no-heartbeat")
            o->heartbeat = false;
        else if (a == "--client-pid") {
            if (v == "give")
                o->client_pid = Options::kGive;
            else if (v == "hide")
                o->client_pid = Options::kHide;
            else if (v == "placeholder")
                o->client_pid = Options::kPlaceholder;
            else
                return bad("--client-pid takes give, hide or placeholder");
        } else if (a == "--wss" || a == "--max-wss") {
            if (!to_double(v, &d) || d < 0) return bad(a + " needs a number of bytes");
            (a == "--wss" ? o->wss : o->max_wss) = d;
        } else if (a == "--suspend-network")
            o->suspend_network = true;
        else if (a == "--upload-delay") {
            if (!to_double(v, &d) || d < 0) return bad("--upload-delay needs seconds >= 0");
            o->upload_delay = d;
        } else if (a == "--upload-status") {
            if (!to_int(v, &n)) return bad("--upload-status needs an integer");
            o->upload_status = n;
        } else if (a == "--max-restarts") {
            if (!to_int(v, &n) || n < 0) return bad("--max-restarts needs an integer >= 0");
            o->max_restarts = n;
        } else if (a == "--max-restart-delay") {
            if (!to_double(v, &d) || d < 0) return bad("--max-restart-delay needs seconds >= 0");
            o->max_restart_delay = d;
        } else if (a == "--timeout") {
            if (!to_double(v, &d) || d < 0) return bad("--timeout needs seconds >= 0");
            o->timeout = d;
        } else if (a == "--timeline")
            o->timeline = v;
        else if (a == "--summary")
            o->summary = v;
        else if (a == "--report")
            o->report = v;
        else if (a == "--from-timeline")
            o->from_timeline = v;
        else if (a == "--sim")
            o->sim = true;
        else if (a == "--keep-vm")
            o->keep_vm = true;
        else if (a == "--quiet")
            o->quiet = true;
        else if (a == "--interactive")
            o->interactive = 1;
        else if (a == "--no-interactive")
            o->interactive = 0;
    }
    for (const std::string& a : after) {
        if (o->app.empty())
            o->app = a;
        else
            o->app_args.push_back(a);
    }
    if (!o->from_timeline.empty()) {
        if (o->report.empty()) return bad("--from-timeline needs --report FILE.html");
        if (!o->app.empty()) return bad("--from-timeline runs no application");
        return 0;
    }
    if (o->slot.empty()) return bad("--slot DIR is required");
    if (!check_fragments(*o, err)) return 2;
    if (o->app.empty()) return bad("no application given");
    if (o->shm_key != 0 && !o->sysv) {
        if (shm_mode_given) return bad("--shm-key goes with --shm sysv, not --shm mmap");
        o->sysv = true;
    }
    for (const auto& kv : o->sets) {
        // The block the client creates must be the one the init data names.
        if (kv.first != "shm_key") continue;
        int key = atoi(kv.second.c_str());
        if (key == 0)
            return bad(
                "--set shm_key=0 names no segment (use -1 for the mapped file or --shm-key N)");
        if (shm_mode_given && (key == -1) == o->sysv)
            return bad("--set shm_key=" + kv.second + " contradicts --shm " +
                       (o->sysv ? "sysv" : "mmap"));
        o->sysv = key != -1;
        o->shm_key = key == -1 ? 0 : key;
    }
    if (o->sysv && o->shm_key == 0)
        o->shm_key = 0x7a000000 | (static_cast<int>(getpid()) & 0xffffff);
    return 0;
}

}  // namespace client
