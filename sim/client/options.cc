/*
 * Turns the command line into an Options, driven by one table that also yields the help text. The
 * words before the first "--" go through CLI11, which only records what it meets, in order; after
 * that each recorded option's own function checks its value and stores it. Rules that involve
 * several options run last, once every value is in place. A refusal travels back as a non-empty
 * message and ends the parse with status 2, but a recorded --help or --version is honoured first.
 * Records point into the table, which therefore has to outlive them.
 */
#include "sim/client/options.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "sim/client/checks.h"
#include "sim/client/slot.h"

namespace client {

const char kClientVersion[] = "7.5.26162";

namespace {

// The actions --at schedules, in the order the messages list them.
const char* const kActions[] = {
    "suspend",           "resume",       "quit",           "abort",           "reread_app_info",
    "network_available", "trickle_down", "heartbeat_stop", "heartbeat_start", "kill_client"};

// Accepts s only if strtod consumes it to the end: "1e3" gives 1000, while "5s" stops at the 's'
// and is refused. Out-of-range numbers fail through errno, and "inf" and "nan" through isfinite.
// *v may be overwritten even when the result is false.
bool to_double(const std::string& s, double* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on failure but doesn't clear it on success, so a stale value would refuse
    // a good number.
    errno = 0;
    *v = strtod(s.c_str(), &end);
    return errno == 0 && *end == 0 && std::isfinite(*v);
}

// Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8. *v is written only on
// success.
bool to_int(const std::string& s, int* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long x = strtol(s.c_str(), &end, 0);
    // long can be wider than int, so the range is checked before the cast would cut the value.
    if (errno != 0 || *end != 0 || x < -2147483647L - 1 || x > 2147483647L) return false;
    *v = static_cast<int>(x);
    return true;
}

// Splits at the last colon, so "a:b:c" is source "a:b" with name "c", and a source that itself
// contains a colon needs an explicit name. Without a colon the name is the last path component:
// "/data/in.txt" gives "in.txt", while "/data/" gives an empty name and is refused.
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
    // The name must be a plain entry directly inside the slot directory, which rules out paths and
    // the two dot entries.
    return !f->source.empty() && !f->name.empty() && f->name.find('/') == std::string::npos &&
           f->name != "." && f->name != "..";
}

// "30:suspend" becomes at = 30 and action = "suspend". The action must match a kActions entry
// exactly, and *a may be partly filled when the result is false.
bool parse_action(const std::string& v, ScheduledAction* a) {
    size_t colon = v.find(':');
    if (colon == std::string::npos) return false;
    if (!to_double(v.substr(0, colon), &a->at) || a->at < 0 || a->at > kMaxActionTime) return false;
    a->action = v.substr(colon + 1);
    return std::find(std::begin(kActions), std::end(kActions), a->action) != std::end(kActions);
}

// What reading the options builds up, in command-line order.
struct Reading {
    Options* o;
    // Set when --shm itself was read. Options::sysv alone can't tell an explicit "--shm mmap" from
    // the default, and check_together refuses contradictions only for an explicit choice.
    bool shm_mode_given = false;
};

// Applies one option (its long name and value) to the reading; returns "" or
// why the command line is refused.
using Apply = std::function<std::string(Reading& r, const std::string& name, const std::string& v)>;

// One option of talox-client: the only place it is written down. The CLI11
// declaration, the help text and the reading of its value all come from here.
struct Spec {
    const char* names;          // as CLI11 takes them: "--slot", "-h,--help"
    const char* value;          // the value's name in the help text; nullptr for a flag
    const char* help;           // each '\n' continues the text under its first line
    Apply apply;                // nullptr for an option that prints and ends the run
    void (*print)() = nullptr;  // what that option prints
};

struct Section {
    const char* title;
    std::vector<Spec> options;
};

// Keeps the text unchecked; when the option is repeated, the last one on the command line wins.
template <class T>
Apply store(T Options::*field) {
    return [field](Reading& r, const std::string&, const std::string& v) {
        r.o->*field = v;
        return std::string();
    };
}

// For flags: the value is fixed when the table is built and the one read is ignored. --interactive
// and --no-interactive write 1 and 0 to the same field, so the later one wins.
template <class T>
Apply set_to(T Options::*field, T value) {
    return [field, value](Reading& r, const std::string&, const std::string&) {
        r.o->*field = value;
        return std::string();
    };
}

// A number >= 0; `want` completes "NAME needs ...".
Apply number(double Options::*field, const char* want) {
    return [field, want](Reading& r, const std::string& name, const std::string& v) {
        double d;
        // to_double must be tested first, as it leaves d unset for an empty string. Refusing
        // negatives also keeps the -1 defaults of wss and max_wss distinct from anything a user
        // can give.
        if (!to_double(v, &d) || d < 0) return name + " needs " + want;
        r.o->*field = d;
        return std::string();
    };
}

// An integer that `ok` accepts (any, without it).
Apply integer(int Options::*field, const char* want, bool (*ok)(int) = nullptr) {
    return [field, want, ok](Reading& r, const std::string& name, const std::string& v) {
        int n;
        if (!to_int(v, &n) || (ok && !ok(n))) return name + " needs " + want;
        r.o->*field = n;
        return std::string();
    };
}

Apply input(InputFile::Mode mode) {
    return [mode](Reading& r, const std::string& name, const std::string& v) {
        InputFile in;
        if (!parse_input(v, mode, &in))
            return "bad file " + v + " for " + name + " (SRC[:NAME], NAME without '/')";
        r.o->inputs.push_back(in);
        return std::string();
    };
}

std::string apply_set(Reading& r, const std::string&, const std::string& v) {
    // The first '=' separates, so "a=b=c" sets field "a" to "b=c". An empty value passes this
    // test, an empty field name doesn't.
    size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0) return "--set needs FIELD=VALUE, got '" + v + "'";
    std::string why;
    // A check that fails has to fill why, because the caller takes an empty string as acceptance.
    // The pair is stored only after both pass, and a repeated field is appended, not replaced.
    if (!check_init_data_field(v.substr(0, eq), v.substr(eq + 1), &why) ||
        !check_set_range(v.substr(0, eq), v.substr(eq + 1), &why))
        return why;
    r.o->sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    return std::string();
}

std::string apply_shm(Reading& r, const std::string&, const std::string& v) {
    if (v != "mmap" && v != "sysv") return "--shm takes mmap or sysv, got '" + v + "'";
    r.o->sysv = v == "sysv";
    r.shm_mode_given = true;
    return std::string();
}

std::string apply_at(Reading& r, const std::string&, const std::string& v) {
    ScheduledAction act;
    if (!parse_action(v, &act)) {
        std::string m = "bad --at '" + v + "': want T:ACTION, T from 0 to " +
                        std::to_string(static_cast<long>(kMaxActionTime)) +
                        " seconds, ACTION one of";
        // This lists the array that parse_action searches, so a new action appears here by itself;
        // the --at help text spells the names out and must be edited along with it.
        for (const char* a : kActions) m = m + " " + a;
        return m;
    }
    r.o->actions.push_back(act);
    return std::string();
}

std::string apply_client_pid(Reading& r, const std::string&, const std::string& v) {
    const struct {
        const char* word;
        Options::ClientPid mode;
    } modes[] = {
        {"give", Options::kGive}, {"hide", Options::kHide}, {"placeholder", Options::kPlaceholder}};
    for (const auto& m : modes)
        if (v == m.word) {
            r.o->client_pid = m.mode;
            return std::string();
        }
    return "--client-pid takes give, hide or placeholder";
}

void print_version() { printf("talox-client %s\n", kClientVersion); }

// Built once, on the first call, and never changed, so pointers to its Specs stay valid and can be
// compared. Order matters: it is the order of the help text, and --help stands before --version so
// that it wins when both are given.
const std::vector<Section>& sections() {
    static const std::vector<Section> kSections = {
        {"Slot preparation",
         {
             {"--slot", "DIR", "slot directory (created if missing)", store(&Options::slot)},
             {"--copy", "SRC[:NAME]", "copy SRC into the slot as NAME", input(InputFile::kCopy)},
             {"--link", "SRC[:NAME]", "place SRC as a symbolic link NAME",
              input(InputFile::kSymlink)},
             {"--soft-link", "SRC[:NAME]", "place SRC as a <soft_link> link file NAME",
              input(InputFile::kLinkFile)},
             {"--set", "FIELD=VALUE",
              "set a scalar field of init_data.xml (e.g. wu_name,\n"
              "ncpus, checkpoint_period, fraction_done_end);\n"
              "shm_key here also chooses the shared block",
              apply_set},
             {"--prefs-xml", "FILE", "<global_preferences> fragment for the init data",
              store(&Options::prefs_xml)},
             {"--host-xml", "FILE", "<host_info> fragment for the init data",
              store(&Options::host_xml)},
             {"--proxy-xml", "FILE", "<proxy_info> fragment for the init data",
              store(&Options::proxy_xml)},
             {"--project-prefs", "FILE", "<project_preferences> fragment for the init data",
              store(&Options::project_prefs_xml)},
             {"--shm", "mmap|sysv",
              "shared block as the file talox_mmap_file (shm_key -1,\n"
              "the default) or as a System V segment",
              apply_shm},
             {"--shm-key", "N",
              "key of the System V segment (implies --shm sysv;\n"
              "default: derived from the client's process id)",
              integer(&Options::shm_key, "an integer other than 0 and -1",
                      [](int n) { return n != 0 && n != -1; })},
         }},
        {"Client behaviour",
         {
             {"--at", "T:ACTION",
              "at T seconds after the first start do ACTION: suspend,\n"
              "resume, quit, abort, reread_app_info, network_available,\n"
              "trickle_down (drop a trickle-down file and announce it),\n"
              "heartbeat_stop, heartbeat_start, kill_client (end the\n"
              "placeholder client process of --client-pid placeholder)",
              apply_at},
             {"--no-heartbeat", nullptr, "never send heartbeats",
              set_to(&Options::heartbeat, false)},
             {"--client-pid", "MODE",
              "give (this process's id, default), hide (0), or\n"
              "placeholder (a helper process that kill_client ends)",
              apply_client_pid},
             {"--wss", "BYTES", "report a working-set size in each heartbeat",
              number(&Options::wss, "a number of bytes")},
             {"--max-wss", "BYTES", "report a working-set bound in each heartbeat",
              number(&Options::max_wss, "a number of bytes")},
             {"--suspend-network", nullptr,
              "heartbeats tell the application to suspend network use",
              set_to(&Options::suspend_network, true)},
             {"--upload-delay", "S", "answer upload requests after S seconds (default 1)",
              number(&Options::upload_delay, "seconds >= 0")},
             {"--upload-status", "N", "status written into upload status files (default 0)",
              integer(&Options::upload_status, "an integer")},
             {"--max-restarts", "N", "restarts after temporary exits (default 5)",
              integer(&Options::max_restarts, "an integer >= 0", [](int n) { return n >= 0; })},
             {"--max-restart-delay", "S", "cap on the delay before a restart (default 10)",
              number(&Options::max_restart_delay, "seconds >= 0")},
             {"--timeout", "S",
              "kill the application and stop after S seconds\n"
              "(default 0: no limit)",
              number(&Options::timeout, "seconds >= 0")},
             {"--interactive", nullptr,
              "read commands from standard input, one a line (default\n"
              "on a terminal): the --at actions, and help",
              set_to(&Options::interactive, 1)},
             {"--no-interactive", nullptr, "ignore standard input",
              set_to(&Options::interactive, 0)},
             {"--sim", nullptr,
              "put the simulated VBoxManage (libexec/guestwarden of\n"
              "the installation) first on the application's PATH",
              set_to(&Options::sim, true)},
             {"--keep-vm", nullptr,
              "after Ctrl-C, SIGTERM or --timeout leave the VMs the\n"
              "harness registered in this run (default: power them\n"
              "off and unregister them with their media)",
              set_to(&Options::keep_vm, true)},
         }},
        {"Output",
         {
             {"--timeline", "FILE", "every message and event as JSON lines (- for stdout)",
              store(&Options::timeline)},
             {"--summary", "FILE", "the final outcome as JSON (- for stdout)",
              store(&Options::summary)},
             {"--report", "FILE.html",
              "a self-contained page that shows the run at a glance:\n"
              "states, fraction done, CPU time, checkpoints,\n"
              "trickles, uploads, the outcome, key stderr.txt lines",
              store(&Options::report)},
             {"--from-timeline", "FILE",
              "with --report: draw the report of a timeline written\n"
              "earlier (--slot DIR adds that slot's stderr.txt);\n"
              "runs nothing",
              store(&Options::from_timeline)},
             {"--quiet", nullptr, "no status line and no event log on standard error",
              set_to(&Options::quiet, true)},
             {"-h,--help", nullptr, "this text", nullptr, [] { print_help(stdout); }},
             {"-V,--version", nullptr, "the version", nullptr, print_version},
         }},
    };
    return kSections;
}

// The name the messages use: the last of the option's names.
std::string long_name(const Spec& s) {
    std::string names = s.names;
    // Without a comma rfind returns npos, and npos + 1 wraps to 0, so the whole name is returned;
    // "-h,--help" gives "--help".
    return names.substr(names.rfind(',') + 1);
}

// The help text's first column: "  --slot DIR", "  -h, --help".
std::string help_column(const Spec& s) {
    std::string col = "  ";
    for (const char* c = s.names; *c; c++)
        col += *c == ',' ? std::string(", ") : std::string(1, *c);
    if (s.value) col = col + " " + s.value;
    return col;
}

const int kHelpIndent = 26;  // where the option's text starts

std::string help_text() {
    std::string t =
        "Usage: talox-client --slot DIR [options] APP [-- APP_ARGS...]\n"
        "\n"
        "Plays the TALOX client for one slot: prepares the slot directory, starts the\n"
        "application APP in it, talks to it through the shared block and the slot\n"
        "files, restarts it after a temporary exit, and reports what happened.\n";
    for (const Section& sec : sections()) {
        t = t + "\n" + sec.title + ":\n";
        for (const Spec& s : sec.options) {
            std::string col = help_column(s);
            // Pads to the help column but keeps at least two spaces after a long entry. "  --slot
            // DIR" has 12 characters and gets 14 spaces; the --soft-link entry has 24 and just
            // fits.
            col.resize(std::max<size_t>(col.size() + 2, kHelpIndent), ' ');
            t += col;
            for (const char* c = s.help; *c; c++)
                t += *c == '\n' ? "\n" + std::string(kHelpIndent, ' ') : std::string(1, *c);
            t += "\n";
        }
    }
    return t +
           "\n"
           "Exit status: the application's last exit status (128+N when it died of signal\n"
           "N) when it finished or exited without a temporary exit; 75 when the task did\n"
           "not finish because its last run ended in a temporary exit that no restart\n"
           "followed; 124 on --timeout; 130 when stopped by SIGINT or SIGTERM; 2 for a bad\n"
           "command line; 1 when the slot can't be set up or the application can't start.\n";
}

// An option as it stood on the command line; spec is null for the
// application's name.
struct Given {
    const Spec* spec;
    std::string value;
};

// Reads the options before "--" into *given in command-line order, CLI11
// doing the splitting ("--x v", "--x=v", a value missing at the end). Returns
// 0, or 2 with *err for a missing value, an unknown option or a second
// application name.
int tokenize(const std::vector<std::string>& args, std::vector<Given>* given, std::string* err) {
    CLI::App app("talox-client");
    // Called without arguments, this removes CLI11's built-in help flag, which would otherwise
    // clash with the table's own -h,--help.
    app.set_help_flag();
    // Words CLI11 can't place are collected for app.remaining() instead of throwing, so the
    // refusal can be worded below and the options after them are still recorded.
    app.allow_extras();
    for (const Section& sec : sections())
        for (const Spec& s : sec.options) {
            const Spec* sp = &s;
            // trigger_on_parse runs the callback at each occurrence rather than after the whole
            // line, which is what keeps different options in command-line order: "--copy a --slot
            // d --copy b" leaves three records in that order. TakeAll permits the repeats, and
            // allow_extra_args(false) stops an option from swallowing the application's name after
            // its value.
            if (s.value)
                app.add_option_function<std::string>(
                       s.names,
                       [given, sp](const std::string& v) {
                           given->push_back({sp, v});
                       },
                       s.help)
                    ->type_name(s.value)
                    ->trigger_on_parse()
                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                    ->allow_extra_args(false);
            else
                app.add_flag_callback(
                       s.names,
                       [given, sp] {
                           given->push_back({sp, ""});
                       },
                       s.help)
                    ->trigger_on_parse()
                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        }
    app.add_option_function<std::string>("app",
                                         [given](const std::string& v) {
                                             given->push_back({nullptr, v});
                                         })
        ->trigger_on_parse();
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // the library's order
    try {
        app.parse(reversed);
    } catch (const CLI::ArgumentMismatch& e) {
        // CLI11's message starts with the option's name and a colon, so the part before the colon
        // is the name. This handler must precede the one for ParseError, its base class.
        std::string what = e.what();
        *err = "option " + what.substr(0, what.find(':')) + " needs a value";
        return 2;
    } catch (const CLI::ParseError& e) {
        *err = e.what();
        return 2;
    }
    bool app_given = false;
    for (const Given& g : *given) app_given = app_given || !g.spec;
    std::vector<std::string> extra = app.remaining();
    if (extra.empty()) return 0;
    const std::string& a = extra.front();
    // Only the first leftover word is reported. The size test guards a[0] against an empty word
    // and makes a lone "-" an argument, not an option. For an option the part from '=' on is
    // dropped, so "--foo=1" is reported as "--foo".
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

// The checks between options, once all are read; returns "" or the refusal.
std::string check_together(Reading& r) {
    Options* o = r.o;
    // Drawing an old timeline needs neither a slot nor an application, so this branch returns
    // before those are demanded.
    if (!o->from_timeline.empty()) {
        if (o->report.empty()) return "--from-timeline needs --report FILE.html";
        if (!o->app.empty()) return "--from-timeline runs no application";
        return "";
    }
    if (o->slot.empty()) return "--slot DIR is required";
    std::string why;
    if (!check_fragments(*o, &why)) return why;
    if (o->app.empty()) return "no application given";
    // The option refuses 0, so a non-zero key means --shm-key was given. It implies System V,
    // unless --shm was explicit, which at this point can only have been mmap.
    if (o->shm_key != 0 && !o->sysv) {
        if (r.shm_mode_given) return "--shm-key goes with --shm sysv, not --shm mmap";
        o->sysv = true;
    }
    for (const auto& kv : o->sets) {
        // The block the client creates must be the one the init data names.
        if (kv.first != "shm_key") continue;
        int key = atoi(kv.second.c_str());
        if (key == 0)
            return "--set shm_key=0 names no segment (use -1 for the mapped file or --shm-key N)";
        // Key -1 means the mapped file, so the two sides are equal exactly when the options
        // disagree: "--shm sysv" with -1 compares true with true, "--shm mmap" with 5 compares
        // false with false.
        if (r.shm_mode_given && (key == -1) == o->sysv)
            return "--set shm_key=" + kv.second + " contradicts --shm " +
                   (o->sysv ? "sysv" : "mmap");
        // This overrides a key from --shm-key, and the last shm_key among the sets decides.
        o->sysv = key != -1;
        o->shm_key = key == -1 ? 0 : key;
    }
    // Runs after the loop, since a --set may have supplied the key. The low 24 bits of the process
    // id go under a fixed top byte, so the result can't be 0 or -1: id 4242 (0x1092) gives
    // 0x7a001092.
    if (o->sysv && o->shm_key == 0)
        o->shm_key = 0x7a000000 | (static_cast<int>(getpid()) & 0xffffff);
    return "";
}

}  // namespace

void print_help(FILE* f) { fputs(help_text().c_str(), f); }

int parse_options(int argc, char** argv, Options* o, std::string* err) {
    std::vector<std::string> before, after;
    bool split = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Only the first "--" separates; a later one goes to the application as an ordinary
        // argument.
        if (!split && a == "--")
            split = true;
        else
            (split ? after : before).push_back(a);
    }
    std::vector<Given> given;
    int rc = tokenize(before, &given, err);
    // --help, then --version, win over any fault on the line.
    for (const Section& sec : sections())
        for (const Spec& s : sec.options)
            if (s.print && std::any_of(given.begin(), given.end(),
                                       [&](const Given& g) { return g.spec == &s; })) {
                s.print();
                return 1;
            }
    if (rc != 0) return rc;
    Reading r{o};
    // Applying in command-line order is what makes the last of a repeated single value win. A
    // refusal leaves *o partly filled.
    for (const Given& g : given) {
        if (!g.spec) {
            o->app = g.value;
            continue;
        }
        // The entries with a null apply are the ones that print, and those have already returned
        // above, so the call has a target here.
        std::string why = g.spec->apply(r, long_name(*g.spec), g.value);
        if (!why.empty()) {
            *err = why;
            return 2;
        }
    }
    // If no application was named before "--", the first word after it is the application: "-- app
    // -x" runs app with "-x".
    for (const std::string& a : after) {
        if (o->app.empty())
            o->app = a;
        else
            o->app_args.push_back(a);
    }
    *err = check_together(r);
    return err->empty() ? 0 : 2;
}

}  // namespace client
