// The VBoxManage command runner: one shell child per attempt, read with a
// deadline, retried on VirtualBox's transient failures, traced on request.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "controller/vbox_common.h"
#include "harness/vboxlogging.h"
#include "lib/error_numbers.h"
#include "lib/platform/descriptors.h"
#include "lib/util.h"

using Clock = std::chrono::steady_clock;

std::string vbox_quote(const std::string& value) {
    std::string q = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') q += '\\';
        q += c;
    }
    return q + "\"";
}

std::string vbox_number_text(const std::string& value) {
    bool digits = !value.empty();
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    return digits ? value : vbox_quote(value);
}

namespace {

// A line of one of VirtualBox's own error blocks. Everything else in an output
// (values a command lists, texts a guest or a job chose) can hold "(0x...)"
// too and must not be taken for the command's result.
bool is_error_line(const std::string& line) {
    return line.compare(0, 19, "VBoxManage: error: ") == 0 ||
           line.compare(0, 23, "VBoxManage.exe: error: ") == 0;
}

// The result code an error line names: the "Details: code NAME (0x...)" line
// of a block, or the "Code NAME (0x...) - text" line printed when there is no
// extended information. False for every other line of a block (a message may
// quote a process's exit code as "(0x1)").
bool error_line_code(const std::string& line, int& code) {
    size_t text = line.find(": error: ") + 9;
    size_t p;
    if (line.compare(text, 5, "Code ") == 0) {
        p = line.find(" (0x", text);
    } else if ((p = line.find("Details: code ", text)) != std::string::npos) {
        p = line.find(" (0x", p);
    }
    if (p == std::string::npos) return false;
    size_t end = line.find(')', p + 2);
    std::string hex = line.substr(p + 2, end == std::string::npos ? end : end - p - 2);
    // A number wider than 32 bits saturates as on a 32-bit host; cutting it
    // down could turn a failure into 0 or into a retried code.
    unsigned long long value = strtoull(hex.c_str(), nullptr, 16);
    code = static_cast<int>(static_cast<unsigned int>(std::min(value, 0xFFFFFFFFull)));
    return true;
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
    size_t start = 0;
    while (start < output.size()) {
        size_t nl = output.find('\n', start);
        std::string line = output.substr(start, nl == std::string::npos ? nl : nl - start);
        start = nl == std::string::npos ? output.size() : nl + 1;
        if (!is_error_line(line)) continue;
        if (!have_code) have_code = error_line_code(line, result);
        rpc = rpc || line.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos;
        call_failed = call_failed || line.find("NS_ERROR_CALL_FAILED") != std::string::npos;
    }
    if (rpc) return kVboxRpcServerUnavailable;
    if (call_failed) return kVboxCallFailed;
    if (result == 0 && exit_status != 0) return kVboxCommandFailed;
    return result;
}

namespace {

// In the child: default dispositions, nothing blocked, stdin from /dev/null,
// stdout on the pipe, no descriptor of the parent beyond the standard three.
[[noreturn]] void exec_shell(const char* line, int out_fd, int err_fd) {
    for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(out_fd, 1);
    platform_close_descriptors_from(3, err_fd);
    execl("/bin/sh", "sh", "-c", line, static_cast<char*>(nullptr));
    int e = errno;
    ssize_t n = write(err_fd, &e, sizeof e);
    (void)n;
    _exit(127);
}

// Forks the shell with signals blocked around the fork. Returns 0 and the
// child's pid and read end, or an errno value (nothing left running).
int cloexec_pipe(int fds[2]) {
    if (pipe(fds) != 0) return errno;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return 0;
}

int spawn_shell(const std::string& line, pid_t& pid, int& read_fd) {
    int out[2], err[2];
    if (int e = cloexec_pipe(out)) return e;
    if (int e = cloexec_pipe(err)) {
        close(out[0]);
        close(out[1]);
        return e;
    }
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = fork();
    if (pid == 0) exec_shell(line.c_str(), out[1], err[1]);
    int fork_errno = errno;
    if (pid > 0) setpgid(pid, pid);  // also here: the group must exist before any kill
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return fork_errno;
    }
    int exec_errno = 0;
    ssize_t n;
    do {
        n = read(err[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    close(err[0]);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(out[0]);
        return exec_errno ? exec_errno : EIO;
    }
    read_fd = out[0];
    return 0;
}

struct SHELL_CHILD {
    pid_t pid = -1;
    int fd = -1;
    bool reaped = false;
    int exit_status = 0;  // 0 also when the status could not be had
    bool has_deadline = false;
    Clock::time_point deadline;

    bool past_deadline() const { return has_deadline && Clock::now() >= deadline; }

    bool exited() {
        if (!reaped) {
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            reaped = r == pid || (r < 0 && errno == ECHILD);
            if (r == pid) {
                exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return reaped;
    }

    void kill_group() {
        if (pid > 0) kill(-pid, SIGKILL);
        while (!reaped && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    }

    // Reads one piece; false at end of file or on a read error.
    bool read_some(std::string& output) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) output.append(buf, static_cast<size_t>(n));
        return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
    }

    // Reads until end of file. A shell that has exited while a detached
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

    // Waits for the shell after its output has ended. False at the deadline.
    bool wait_exit() {
        while (!exited()) {
            if (past_deadline()) return false;
            struct timespec ts = {0, 1000000};
            nanosleep(&ts, nullptr);
        }
        return true;
    }
};

}  // namespace

int VBOX_BASE::vbm_popen_raw(std::string& command, std::string& output, unsigned int timeout) {
    output.clear();
    SHELL_CHILD child;
    int e = spawn_shell(command + " 2>&1", child.pid, child.fd);
    if (e != 0) {
        vboxlog_msg("vbm_popen popen failed! (%d).", e);
        return ERR_FOPEN;
    }
    child.has_deadline = timeout > 0;
    child.deadline = Clock::now() + std::chrono::seconds(timeout);
    bool in_time = child.read_all(output) && child.wait_exit();
    close(child.fd);
    if (!in_time) {
        child.kill_group();
        return ERR_TIMEOUT;
    }
    return vbox_parse_result(output, child.exit_status);
}

namespace {

void add_note(std::string& notes, const char* key, const char* text) {
    if (notes.find(key) == std::string::npos) notes += text;
}

}  // namespace

int VBOX_BASE::vbm_popen(std::string& command, std::string& output, const char* item,
                         bool log_error, bool retry_failures, unsigned int timeout,
                         bool log_trace) {
    command = "VBoxManage -q " + command;
    double retry_interval = 1.0;
    int attempt = 0;
    std::string notes;
    int result;
    for (;;) {
        result = vbm_popen_raw(command, output, timeout);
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
        if (result == ERR_TIMEOUT) break;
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
