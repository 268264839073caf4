#include "lib/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/platform/descriptors.h"
#include "lib/syscalls.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Everything the child needs, prepared before the spawn. The child runs in
// memory it may share with its suspended parent: it makes only
// async-signal-safe calls, allocates nothing and writes only its own stack.
// Its signal and exit calls go to the kernel directly, past any wrapper of the
// C library or a sanitizer that would keep process-wide books in that memory.
struct CHILD_PLAN {
    const char* path;
    char* const* argv;
    const SPAWN_OPTIONS& options;
    const std::vector<int>& keep;  // ascending, the report pipe included
    int report_fd;
    const sigset_t& parent_mask;
};

// What a child that could not exec tells its parent.
struct CHILD_REPORT {
    int err;
    int exec_failed;  // 1: the exec itself failed, 0: a step before it
};

#ifdef __linux__
// The kernel's own layout of a signal action (handler, flags, restorer, mask).
struct KERNEL_SIGACTION {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
const size_t kKernelSigsetSize = sizeof(unsigned long);
const int kKernelSignals = 64;

void set_mask(const sigset_t* mask, sigset_t* old) {
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask, old, kKernelSigsetSize);
}

void reset_dispositions() {
    KERNEL_SIGACTION sa = {SIG_DFL, 0, nullptr, 0};
    for (int s = 1; s <= kKernelSignals; s++) {
        syscall(SYS_rt_sigaction, s, &sa, nullptr, kKernelSigsetSize);
    }
}

[[noreturn]] void end_child(int status) {
    for (;;) syscall(SYS_exit_group, status);
}
#else
void set_mask(const sigset_t* mask, sigset_t* old) { sigprocmask(SIG_SETMASK, mask, old); }

void reset_dispositions() {
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s = 1; s < NSIG; s++) sigaction(s, &sa, nullptr);
}

[[noreturn]] void end_child(int status) { _exit(status); }
#endif

// Every signal blocked, those the C library keeps for itself included, so no
// handler of this process can run in a child that shares its memory.
void block_all_signals(sigset_t& old) {
    sigset_t all;
    memset(&all, 0xff, sizeof all);
    set_mask(&all, &old);
}

[[noreturn]] void child_fails(int report_fd, int err, int exec_failed) {
    CHILD_REPORT r = {err, exec_failed};
    ssize_t n = ::write(report_fd, &r, sizeof r);
    (void)n;
    end_child(err);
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

int run_child(void* arg) {
    const CHILD_PLAN& plan = *static_cast<const CHILD_PLAN*>(arg);
    reset_dispositions();
    if (int e = set_up_child(plan)) child_fails(plan.report_fd, e, 0);
    sigset_t none;
    sigemptyset(&none);
    set_mask(plan.options.keep_signal_mask ? &plan.parent_mask : &none, nullptr);
    sys_calls.execve(plan.path, plan.argv, environ);
    child_fails(plan.report_fd, errno, 1);
}

// The child's report: 0 once it has called exec (the pipe closed unwritten),
// else its errno value; `exec_failed` tells whether the exec itself failed.
int read_report(int fd, bool& exec_failed) {
    CHILD_REPORT r = {0, 0};
    ssize_t n;
    do {
        n = read(fd, &r, sizeof r);
    } while (n < 0 && errno == EINTR);
    exec_failed = n == static_cast<ssize_t>(sizeof r) && r.exec_failed;
    if (n == static_cast<ssize_t>(sizeof r)) return r.err ? r.err : EIO;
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
    sigset_t old;
    block_all_signals(old);
    CHILD_PLAN plan = {path, argv, options, keep, report[1], old};
    pid_t child = sys_calls.spawn(run_child, &plan);
    int spawn_errno = errno;
    set_mask(&old, nullptr);
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        sys_errno = spawn_errno;
        return ERR_FORK;
    }
    bool exec_failed = false;
    sys_errno = read_report(report[0], exec_failed);
    close(report[0]);
    pid = child;
    if (exec_failed && options.exec_error_label) {
        fprintf(stderr, "%s: %s\n", options.exec_error_label, strerror(sys_errno));
    }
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
