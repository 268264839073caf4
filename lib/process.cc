#include "lib/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "lib/error_numbers.h"
#include "lib/platform/descriptors.h"
#include "lib/syscalls.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Everything the child needs, prepared before the fork: the child may only
// make async-signal-safe calls and must not allocate.
struct CHILD_PLAN {
    const char* path;
    char* const* argv;
    const SPAWN_OPTIONS& options;
    const std::vector<int>& keep;  // ascending, the report pipe included
    int report_fd;
    const sigset_t& parent_mask;
};

[[noreturn]] void child_fails(int report_fd, int err) {
    ssize_t n = ::write(report_fd, &err, sizeof err);
    (void)n;
    _exit(err);
}

void reset_dispositions() {
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s = 1; s < NSIG; s++) sigaction(s, &sa, nullptr);
}

// 0, or the errno value of the step that failed.
int redirect_stdin_to_null() {
    int fd = sys_calls.open("/dev/null", O_RDONLY, 0);
    if (fd < 0) return errno;
    int rv = fd == 0 ? 0 : sys_calls.dup2(fd, 0);
    int err = errno;
    if (fd != 0) close(fd);
    return rv < 0 ? err : 0;
}

int set_up_child(const CHILD_PLAN& plan) {
    const SPAWN_OPTIONS& o = plan.options;
    if (o.own_group && sys_calls.setpgid(0, 0) != 0) return errno;
    if (o.dir && *o.dir && sys_calls.chdir(o.dir) != 0) return errno;
    if (o.stdin_from_null) {
        if (int e = redirect_stdin_to_null()) return e;
    }
    if (o.stdout_fd >= 0 && o.stdout_fd != 1 && sys_calls.dup2(o.stdout_fd, 1) < 0) return errno;
    if (o.close_descriptors) {
        platform_close_descriptors_except(3, plan.keep.data(), static_cast<int>(plan.keep.size()));
    }
    return 0;
}

[[noreturn]] void run_child(const CHILD_PLAN& plan) {
    reset_dispositions();
    if (int e = set_up_child(plan)) child_fails(plan.report_fd, e);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, plan.options.keep_signal_mask ? &plan.parent_mask : &none, nullptr);
    sys_calls.execve(plan.path, plan.argv, environ);
    int err = errno;
    if (plan.options.exec_error_label) perror(plan.options.exec_error_label);
    child_fails(plan.report_fd, err);
}

// The child's report: 0 once it has called exec (the pipe closed unwritten),
// else its errno value.
int read_report(int fd) {
    int err = 0;
    ssize_t n;
    do {
        n = read(fd, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof err)) return err ? err : EIO;
    return n == 0 ? 0 : EIO;
}

std::vector<int> kept_descriptors(const SPAWN_OPTIONS& options, int report_fd) {
    std::vector<int> keep = options.keep;
    keep.push_back(report_fd);
    std::sort(keep.begin(), keep.end());
    return keep;
}

void pause_briefly(Clock::duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&ts, nullptr);
}

}  // namespace

int proc_spawn(const char* path, char* const* argv, const SPAWN_OPTIONS& options, int& pid,
               int& sys_errno) {
    int report[2];
    if (sys_calls.pipe(report) != 0) {
        sys_errno = errno;
        return ERR_PIPE;
    }
    std::vector<int> keep = kept_descriptors(options, report[1]);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t child = sys_calls.fork();
    if (child == 0) run_child({path, argv, options, keep, report[1], old});
    int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        sys_errno = fork_errno;
        return ERR_FORK;
    }
    sys_errno = read_report(report[0]);
    close(report[0]);
    pid = child;
    return sys_errno ? ERR_EXEC : 0;
}

int proc_pipe(int fds[2]) {
    int made[2];
    if (sys_calls.pipe(made) != 0) return -1;
    fds[0] = made[0];
    fds[1] = made[1];
    return 0;
}

int proc_fork() { return sys_calls.fork(); }

int proc_wait(int pid, int& status, double timeout) {
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(std::max(timeout, 0.0)));
    // Polls from 1 ms up to 50 ms: short commands are seen ending at once,
    // long waits cost few calls.
    Clock::duration pause = std::chrono::milliseconds(1);
    for (;;) {
        int st = 0;
        pid_t r = sys_calls.waitpid(pid, &st, timeout < 0 ? 0 : WNOHANG);
        if (r == pid) {
            status = st;
            return 1;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r != 0) {
            if (r > 0) errno = ECHILD;
            return -1;
        }
        auto now = Clock::now();
        if (now >= deadline) return 0;
        pause_briefly(std::min(pause, deadline - now));
        pause = std::min<Clock::duration>(pause * 2, std::chrono::milliseconds(50));
    }
}

int proc_signal(int pid, int sig) {
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    return sys_calls.kill(pid, sig) == 0 ? 0 : -1;
}

int proc_signal_group(int pgid, int sig) {
    if (pgid <= 1) {
        errno = EINVAL;
        return -1;
    }
    return sys_calls.kill(-pgid, sig) == 0 ? 0 : -1;
}

int proc_set_priority(int pid, int nice) {
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0) return -1;
    // A group shared with this process would lower this process too.
    if (getsid(pid) == getsid(0)) return 0;
    char path[64], text[16];
    snprintf(path, sizeof path, "/proc/%d/autogroup", pid);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return 0;  // no session groups on this system
    int n = snprintf(text, sizeof text, "%d", nice);
    if (write(fd, text, static_cast<size_t>(n)) != n) {
        // Best effort: a group shared with other processes keeps its value.
    }
    close(fd);
    return 0;
}
