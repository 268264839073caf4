// The VBoxManage command runner: one VBoxManage child per attempt (no shell),
// read with a deadline, retried on VirtualBox's transient failures, traced on request.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "controller/vbox_common.h"
#include "job/vboxlogging.h"
#include "lib/error_numbers.h"
#include "lib/process.h"
#include "lib/util.h"

using Clock = std::chrono::steady_clock;

std::string vbox_quote(const std::string& value) {
    // Room for the command text around the value ("showvminfo " + quoted +
    // " --machinereadable ", then "VBoxManage -q "), so that the line is
    // formed in this one allocation.
    std::string q;
    q.reserve(value.size() + 2 + 128);
    q += '"';
    for (char c : value) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') q += '\\';
        q += c;
    }
    q += '"';  // appended in place: `q + "\""` would copy into a block without the room
    return q;
}

std::string vbox_number_text(const std::string& value) {
    bool digits = !value.empty();
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    return digits ? value : vbox_quote(value);
}

namespace {

using Line = std::string_view;

bool starts_with(Line line, Line prefix) { return line.substr(0, prefix.size()) == prefix; }

// Characters of the fixed option texts, which stand outside quotes: none of
// them means anything to a shell.
bool is_bare_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && strchr("-_.,/:=+@%", c) != nullptr);
}

// The characters vbox_quote puts a backslash before.
bool is_escaped_char(char c) { return c == '"' || c == '\\' || c == '$' || c == '`'; }

// A line of one of VirtualBox's own error blocks. Everything else in an output
// (values a command lists, texts a guest or a job chose) can hold "(0x...)"
// too and must not be taken for the command's result.
bool is_error_line(Line line) {
    return starts_with(line, "VBoxManage: error: ") || starts_with(line, "VBoxManage.exe: error: ");
}

// The result code an error line names: the "Details: code NAME (0x...)" line
// of a block, or the "Code NAME (0x...) - text" line printed when there is no
// extended information. False for every other line of a block (a message may
// quote a process's exit code as "(0x1)").
bool error_line_code(Line line, int& code) {
    size_t text = line.find(": error: ") + 9;
    size_t p;
    if (line.substr(text, 5) == "Code ") {
        p = line.find(" (0x", text);
    } else if ((p = line.find("Details: code ", text)) != Line::npos) {
        p = line.find(" (0x", p);
    }
    if (p == Line::npos) return false;
    // A number wider than 32 bits saturates as on a 32-bit host; cutting it
    // down could turn a failure into 0 or into a retried code.
    unsigned long long value = 0;
    for (size_t i = p + 4; i < line.size() && isxdigit(static_cast<unsigned char>(line[i])); i++) {
        const char c = static_cast<char>(tolower(static_cast<unsigned char>(line[i])));
        value = std::min(value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10),
                         0x100000000ull);
    }
    code = static_cast<int>(static_cast<unsigned int>(std::min(value, 0xFFFFFFFFull)));
    return true;
}

// Calls `each` with every line of `output` (without its newline), in place.
template <class F>
void for_each_line(const std::string& output, F each) {
    Line all(output);
    size_t start = 0;
    while (start < all.size()) {
        size_t nl = all.find('\n', start);
        size_t end = nl == Line::npos ? all.size() : nl;
        each(all.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

bool vbox_is_service_unreachable(int result) {
    return result == kVboxServiceUnreachable || result == kVboxFactoryNotRegistered;
}

bool vbox_is_service_gone(int result) {
    return result == kVboxRpcServerUnavailable || result == kVboxCallFailed;
}

int vbox_parse_result(const std::string& output, int exit_status) {
    int result = 0;
    bool have_code = false, rpc = false, call_failed = false;
    for_each_line(output, [&](Line line) {
        if (!is_error_line(line)) return;
        if (!have_code) have_code = error_line_code(line, result);
        rpc = rpc || line.find("RPC_S_SERVER_UNAVAILABLE") != Line::npos;
        call_failed = call_failed || line.find("NS_ERROR_CALL_FAILED") != Line::npos;
    });
    if (rpc) return kVboxRpcServerUnavailable;
    if (call_failed) return kVboxCallFailed;
    if (result == 0 && exit_status != 0) return kVboxCommandFailed;
    return result;
}

bool vbox_is_usage_error(const std::string& output, int exit_status) {
    if (exit_status != 2) return false;
    bool usage = false;
    for_each_line(output, [&](Line line) {
        usage = usage || starts_with(line, "Syntax error: ") || starts_with(line, "Usage");
    });
    return usage;
}

bool vbox_split_command(const std::string& line, VBOX_ARGV& out) {
    out.text.clear();
    out.argv.clear();
    out.text.reserve(line.size() + 1);
    const size_t n = line.size();
    size_t i = 0, words = 0;
    for (;;) {
        while (i < n && line[i] == ' ') i++;
        if (i == n) break;
        while (i < n && line[i] != ' ') {
            char c = line[i++];
            if (c != '"') {
                if (!is_bare_char(c)) return false;
                out.text += c;
                continue;
            }
            for (;;) {
                if (i == n) return false;
                c = line[i++];
                if (c == '"') break;
                if (c == '\\') {
                    if (i == n || !is_escaped_char(line[i])) return false;
                    c = line[i++];
                } else if (c == '$' || c == '`' || c == 0) {
                    return false;
                }
                out.text += c;
            }
        }
        out.text += '\0';
        words++;
    }
    if (words == 0) return false;
    char* p = &out.text[0];
    for (size_t w = 0; w < words; w++) {
        out.argv.push_back(p);
        p += strlen(p) + 1;
    }
    out.argv.push_back(nullptr);
    return true;
}

namespace {

extern "C" char** environ;

// This process's environment with LC_ALL=C in place of any LC_ALL: VirtualBox
// translates its messages (7.x), and the controller reads them in English.
// Rebuilt for every command (the environment may have changed), in memory
// kept from the last time.
char* const* command_environment() {
    static thread_local std::vector<char*> env;
    static char c_locale[] = "LC_ALL=C";
    env.clear();
    for (char** e = environ; e && *e; e++) {
        if (strncmp(*e, "LC_ALL=", 7) != 0) env.push_back(*e);
    }
    env.push_back(c_locale);
    env.push_back(nullptr);
    return env.data();
}

// Starts VBoxManage itself (looked up on PATH) on a pipe that takes both its
// output streams: its own process group (killed as a whole at the time
// limit), stdin from /dev/null, no descriptor of this process beyond the
// standard three. Returns 0 and the child's pid and read end, or an errno
// value (nothing left running).
int spawn_command(char* const* argv, int& pid, int& read_fd) {
    int out[2];
    if (proc_pipe(out) != 0) return errno;
    SPAWN_OPTIONS options;
    options.own_group = true;
    options.stdin_from_null = true;
    options.stdout_fd = out[1];
    options.stderr_to_stdout = true;
    options.close_descriptors = true;
    options.search_path = true;
    options.env = command_environment();
    int err = 0, status;
    int rv = proc_spawn(argv[0], argv, options, pid, err);
    close(out[1]);
    if (rv == ERR_EXEC) proc_wait(pid, status, -1);
    if (rv != 0) {
        close(out[0]);
        return err ? err : EIO;
    }
    read_fd = out[0];
    return 0;
}

struct COMMAND_CHILD {
    int pid = -1;
    int fd = -1;
    bool reaped = false;
    int exit_status = 0;  // 0 also when the status could not be had
    bool has_deadline = false;
    Clock::time_point deadline;

    bool past_deadline() const { return has_deadline && Clock::now() >= deadline; }

    double seconds_left() const {
        if (!has_deadline) return -1;
        return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
    }

    void note_status(int status) {
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Waits up to `timeout` seconds (0: looks once; < 0: no limit). A command
    // that is no child of ours any more counts as ended.
    bool exited(double timeout = 0) {
        if (!reaped) {
            int status = 0;
            int r = proc_wait(pid, status, timeout);
            reaped = r == 1 || (r < 0 && errno == ECHILD);
            if (r == 1) note_status(status);
        }
        return reaped;
    }

    // A refused group signal is tried once more; failing that, the command
    // alone is killed so that the wait below cannot block on it.
    void kill_group() {
        if (proc_signal_group(pid, SIGKILL) != 0 && errno != ESRCH &&
            proc_signal_group(pid, SIGKILL) != 0) {
            proc_signal(pid, SIGKILL);
        }
        exited(-1);
        reaped = true;
    }

    // Reads one piece; false at end of file or on a read error.
    bool read_some(std::string& output) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) output.append(buf, static_cast<size_t>(n));
        return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
    }

    // Reads until end of file. A command that has exited while a detached
    // descendant still holds the pipe ends the read once nothing is waiting.
    // Returns false when the deadline passed first.
    bool read_all(std::string& output) {
        for (;;) {
            if (past_deadline()) return false;
            struct pollfd p = {fd, POLLIN, 0};
            int r = ::poll(&p, 1, 100);
            if (r > 0) {
                if (!read_some(output)) return true;
            } else if (r == 0 && exited()) {
                return true;
            } else if (r < 0 && errno != EINTR) {
                return true;
            }
        }
    }

    // Waits for the command after its output has ended. False at the deadline.
    bool wait_exit() {
        while (!exited(seconds_left())) {
            if (past_deadline()) return false;
        }
        return true;
    }
};

}  // namespace

namespace {

// One attempt; `same_again` tells whether another attempt would get the
// same answer: the line is not of the controller's quoting, or VirtualBox
// refused it as a usage error (vbox_is_usage_error).
int run_attempt(const std::string& command, std::string& output, unsigned int timeout,
                bool& same_again) {
    // Both kept between commands: splitting and reading then allocate nothing
    // once they have grown; the output is handed over in one copy.
    static thread_local VBOX_ARGV args;
    static thread_local std::string answer;
    output.clear();
    answer.clear();
    same_again = true;
    if (!vbox_split_command(command, args)) {
        vboxlog_msg("vbm_popen: command line not of the controller's quoting: %s", command.c_str());
        return kVmCommandRefused;
    }
    same_again = false;
    COMMAND_CHILD child;
    int e = spawn_command(args.argv.data(), child.pid, child.fd);
    if (e != 0) {
        vboxlog_msg("vbm_popen popen failed! (%d).", e);
        return kVmCommandRefused;
    }
    child.has_deadline = timeout > 0;
    child.deadline = Clock::now() + std::chrono::seconds(timeout);
    bool in_time = child.read_all(answer) && child.wait_exit();
    close(child.fd);
    output.assign(answer);
    if (!in_time) {
        child.kill_group();
        return kVmTimedOut;
    }
    same_again = vbox_is_usage_error(output, child.exit_status);
    return vbox_parse_result(output, child.exit_status);
}

}  // namespace

int VBOX_BASE::vbm_popen_raw(std::string& command, std::string& output, unsigned int timeout) {
    bool same_again;
    return run_attempt(command, output, timeout, same_again);
}

namespace {

void add_note(std::string& notes, const char* key, const char* text) {
    if (notes.find(key) == std::string::npos) notes += text;
}

}  // namespace

int VBOX_BASE::vbm_popen(std::string& command, std::string& output, const char* item,
                         bool log_error, bool retry_failures, unsigned int timeout,
                         bool log_trace) {
    command.insert(0, "VBoxManage -q ");
    double retry_interval = 1.0;
    int attempt = 0;
    std::string notes;
    int result;
    bool same_again;
    for (;;) {
        result = run_attempt(command, output, timeout, same_again);
        if (log_trace) vbm_trace(command, output, result);
        if (result == 0) return 0;
        bool transient = result == kVboxSessionLocked || vbox_is_service_unreachable(result);
        if (result == kVboxSessionLocked) {
            add_note(notes, "Another VirtualBox management",
                     "Another VirtualBox management application has locked the session for\n"
                     "this VM. TALOX cannot properly monitor this VM\n"
                     "and so this job will be aborted.\n\n");
        } else if (vbox_is_service_unreachable(result)) {
            add_note(notes, "Unable to communicate with VirtualBox",
                     "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                     "be reinstalled.\n\n");
        }
        if (transient && attempt != 0) retry_interval *= 2;
        // A command that ran into its time limit has already had the whole
        // limit; another attempt would multiply the wait by six.
        if (result == kVmTimedOut) break;
        // A command line that can't be read (here or by VirtualBox) gets the
        // same answer every time: one attempt, its usage text reported once.
        if (same_again) break;
        // Bounded: at most six attempts, so a VirtualBox that stays locked
        // costs about half a minute, not the task.
        if ((!retry_failures && !transient) || attempt > 4) break;
        talox_sleep(retry_interval);
        attempt++;
    }
    if (log_error) {
        if (!notes.empty()) output += "\nNotes:\n\n" + notes;
        vboxlog_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item, result,
                    command.c_str(), output.c_str());
    }
    return result;
}

void VBOX_BASE::vbm_replay(std::string& command) {
    FILE* f = fopen("vbox_replay.txt", "a");
    if (!f) return;
    fprintf(f, "%s\n", command.c_str());
    fclose(f);
}

void VBOX_BASE::vbm_trace(std::string& command, std::string& output, int result) {
    vbm_replay(command);
    FILE* f = fopen("vbox_trace.txt", "a");
    if (!f) return;
    time_t now = static_cast<time_t>(dtime());
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_now);
    fprintf(f, "%s (%d): ", stamp, static_cast<int>(getpid()));
    fprintf(f, "\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", command.c_str(), result,
            output.c_str());
    fclose(f);
}
