// VBoxManage: the simulated VirtualBox command-line tool. Logs its argument
// vector, applies the fault rules, then runs the command.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/vboxmanage/commands.h"
#include "sim/vboxmanage/output.h"
#include "sim/vboxmanage/profile.h"
#include "sim/vboxmanage/simutil.h"
#include "sim/vboxmanage/usage.h"

using namespace vboxsim;

namespace {

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void log_command(const std::string& home, int argc, char** argv) {
    std::string line = "[";
    for (int i = 1; i < argc; ++i) line += (i > 1 ? "," : "") + json_string(argv[i]);
    make_dirs(home);
    append_file(home + "/command-log.txt", line + "]\n");
}

void sleep_for(double s) {
    if (!(s > 0)) return;
    time_t whole = static_cast<time_t>(s);
    timespec ts{whole, static_cast<long>((s - static_cast<double>(whole)) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A fault that replaces the command; returns -1 when the command should run.
int fault_outcome(const FaultSet& f) {
    if (f.hang >= 0) {
        sleep_for(f.hang);
        return 1;
    }
    if (f.silent) return 0;
    if (f.rpc) {
        error_lines(
            "Code RPC_S_SERVER_UNAVAILABLE (0x800706ba) - The RPC server is unavailable. "
            "(extended info not available)");
        return 1;
    }
    if (f.not_ready)  // a machine caught in the middle of a state change
        return com_error("The object is not ready", kAccessDenied,
                         {"SessionMachine", "IMachine", nullptr, 0, ""});
    if (!f.code) return -1;
    if (f.code_value == kServerExecFailure || f.code_value == kFactoryNotRegistered)
        return service_unreachable(f.code_value);
    std::string msg = f.code_message.empty() ? "Simulated failure" : f.code_message;
    return com_error(msg, f.code_value, {"MachineWrap", "IMachine", nullptr, 0, ""});
}

// "--help", "-h", "help [COMMAND]" and "COMMAND --help" print the usage and
// exit 0 ("help" of an unknown command is a syntax error, 2); -1 when the
// call is not a help request.
int help_request(const std::string& word, const std::vector<std::string>& args) {
    if (word == "--help" || word == "-h" || word == "help") {
        if (word == "help" && !args.empty()) {
            if (!find_command(args[0]))
                return syntax_error("", "Invalid command '" + args[0] + "'");
            print_usage(args[0]);
            return 0;
        }
        print_help();
        return 0;
    }
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h") && find_command(word)) {
        print_usage(word);
        return 0;
    }
    return -1;
}

// A registry that is empty or not XML at all: the service can't start and
// every command that needs it fails, as with a damaged VirtualBox.xml.
int broken_registry(const std::string& home) {
    std::string path = home + "/VirtualBox.xml", text;
    if (!file_exists(path) || !read_file(path, text)) return -1;
    if (starts_with(text, "<?xml") && text.find("\n<VirtualBox ") != std::string::npos) return -1;
    bool empty = trim(text).empty();
    error_lines("Failed to create the VirtualBox object!\n" +
                std::string(empty ? "Document is empty." : "Start tag expected, '<' not found.") +
                "\nLocation: '" + path + "', line 1 (0), column 1.");
    fprintf(stderr,
            "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
            "VirtualBoxWrap, interface IVirtualBox\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string home = user_home();
    if (home.empty()) home_unusable(home);
    set_lock_failure_handler(home_unusable);
    log_command(home, argc, argv);
    std::string profile_error;
    if (!init_profile(home, profile_error)) {
        error_lines(profile_error);
        return 1;
    }
    int i = 1;
    while (i < argc && (std::string(argv[i]) == "-q" || std::string(argv[i]) == "--nologo")) ++i;
    Ctx ctx;
    ctx.home = home;
    std::string word = i < argc ? argv[i] : "";
    std::string call;
    for (int j = i; j < argc; ++j) call += (j > i ? " " : "") + std::string(argv[j]);
    for (int j = i + 1; j < argc; ++j) ctx.args.push_back(argv[j]);
    ctx.faults = take_faults(home, call);
    sleep_for(ctx.faults.delay);
    simulate_disk_full(ctx.faults.disk_full);
    wrapper_warnings(ctx.faults.wrapper_warnings);
    int rc = fault_outcome(ctx.faults);
    if (rc >= 0) return rc;
    if (word.empty()) return syntax_error("", "No command given");
    int help_rc = help_request(word, ctx.args);
    if (help_rc >= 0) return help_rc;
    Handler h = find_command(word);
    if (!h) return syntax_error("", "Invalid command '" + word + "'");
    if (h != cmd_version) {
        if ((rc = broken_registry(home)) >= 0) return rc;
        recover_home(home);
        ensure_service_log(home);
    }
    rc = h(ctx);
    fflush(stdout);
    return rc;
}
