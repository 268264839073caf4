#include "lib/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/syscalls.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The child's file set-up, in the order it runs: the change of directory,
// standard input from /dev/null (`null_fd`, open here: an open action would
// copy the path on the heap), the output descriptor onto 1, then the
// closing of everything from 3 up that is not kept. 0, or the error number of
// the step that could not be recorded.
int plan_descriptors(const SPAWN_OPTIONS& o, int null_fd, posix_spawn_file_actions_t& actions) {
    if (o.dir && *o.dir) {
        if (int e = posix_spawn_file_actions_addchdir_np(&actions, o.dir)) return e;
    }
    if (o.stdin_from_null) {
        if (int e = posix_spawn_file_actions_adddup2(&actions, null_fd, 0)) return e;
    }
    if (o.stdout_fd >= 0 && o.stdout_fd != 1) {
        if (int e = posix_spawn_file_actions_adddup2(&actions, o.stdout_fd, 1)) return e;
    }
    if (o.stderr_to_stdout) {
        if (int e = posix_spawn_file_actions_adddup2(&actions, 1, 2)) return e;
    }
    if (!o.close_descriptors) return 0;
    // Below the highest kept descriptor each other one is closed by name (a
    // descriptor that is not open is passed over); above it all in one step.
    int top = 2;
    for (int fd : o.keep) top = std::max(top, fd);
    for (int fd = 3; fd < top; fd++) {
        if (std::find(o.keep.begin(), o.keep.end(), fd) != o.keep.end()) continue;
        if (int e = posix_spawn_file_actions_addclose(&actions, fd)) return e;
    }
    return posix_spawn_file_actions_addclosefrom_np(&actions, top + 1);
}

// Process group, signal mask and dispositions of the child. Every disposition
// is reset, so neither a handler nor an ignored signal of this process passes
// on. 0, or the error number of the step that could not be recorded.
int plan_attributes(const SPAWN_OPTIONS& o, posix_spawnattr_t& attr) {
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (o.own_group) flags |= POSIX_SPAWN_SETPGROUP;
    sigset_t all, mask;
    sigfillset(&all);
    sigemptyset(&mask);
    if (o.keep_signal_mask) pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (int e = posix_spawnattr_setflags(&attr, flags)) return e;
    if (int e = posix_spawnattr_setsigdefault(&attr, &all)) return e;
    if (int e = posix_spawnattr_setsigmask(&attr, &mask)) return e;
    return o.own_group ? posix_spawnattr_setpgroup(&attr, 0) : 0;
}

// The child set up and started: 0 with `pid` set, else the error number of
// the set-up, the start or the exec.
int start_child(const char* path, char* const* argv, const SPAWN_OPTIONS& options, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int null_fd = -1;
    if (options.stdin_from_null) {
        null_fd = sys_calls.open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
        if (null_fd < 0) return errno;
    }
    if (int e = posix_spawn_file_actions_init(&actions)) {
        if (null_fd >= 0) close(null_fd);
        return e;
    }
    int err = posix_spawnattr_init(&attr);
    if (err == 0) {
        err = plan_descriptors(options, null_fd, actions);
        if (err == 0) err = plan_attributes(options, attr);
        char* const* env = options.env ? options.env : environ;
        if (err == 0) err = sys_calls.spawn(&pid, path, &actions, &attr, argv, env);
        posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (null_fd >= 0) close(null_fd);
    return err;
}

// A child that ends at once with `status`, standing in for one whose set-up
// or exec failed (the start reaps that one itself), so the caller finds a
// child to reap with the error number as its exit status. Signals stay blocked
// until it has ended, so no handler of this process runs in it. Its pid, or -1
// with errno set.
pid_t start_ended_child(int status) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t child = sys_calls.fork();
    if (child == 0) _exit(status);
    int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = fork_errno;
    return child;
}

// The program found last on this thread and its status then. A candidate
// that is still the same file with the same mode, owner and change time (a
// chmod, chown or ACL change sets the change time) passed access() then and
// is not asked again: the runner starts the same program every second.
struct FOUND_PROGRAM {
    std::string path;
    struct stat sb = {};
};

bool same_status(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
           a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool executable_file(const char* path) {
    static thread_local FOUND_PROGRAM last;
    struct stat sb;
    if (stat(path, &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
    if (last.path == path && same_status(last.sb, sb)) return true;
    if (access(path, X_OK) != 0) return false;
    last.path = path;
    last.sb = sb;
    return true;
}

// The first executable regular file named `name` in a directory of PATH,
// written into `found` (of `size` bytes). 0, or ENOENT (also when PATH is
// unset or a candidate would not fit).
int find_on_path(const char* name, char* found, size_t size) {
    const char* dirs = getenv("PATH");
    if (!dirs || !*name) return ENOENT;
    const size_t name_len = strlen(name);
    for (const char* p = dirs;;) {
        const char* colon = strchr(p, ':');
        size_t len = colon ? static_cast<size_t>(colon - p) : strlen(p);
        const char* dir = len ? p : ".";
        size_t dir_len = len ? len : 1;
        if (dir_len + 1 + name_len < size) {
            memcpy(found, dir, dir_len);
            found[dir_len] = '/';
            memcpy(found + dir_len + 1, name, name_len + 1);
            if (executable_file(found)) return 0;
        }
        if (!colon) return ENOENT;
        p = colon + 1;
    }
}

void pause_briefly(Clock::duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&ts, nullptr);
}

}  // namespace

int proc_spawn(const char* path, char* const* argv, const SPAWN_OPTIONS& options, int& pid,
               int& sys_errno) {
    pid_t child = -1;
    char found[4096];
    int err = 0;
    if (options.search_path && !strchr(path, '/')) {
        err = find_on_path(path, found, sizeof found);
        path = found;
    }
    if (err == 0) err = start_child(path, argv, options, child);
    if (err == 0) {
        sys_errno = 0;
        pid = child;
        return 0;
    }
    child = start_ended_child(err);
    if (child < 0) {
        sys_errno = errno;
        return ERR_FORK;
    }
    sys_errno = err;
    pid = child;
    if (options.exec_error_label) {
        fprintf(stderr, "%s: %s\n", options.exec_error_label, strerror(err));
    }
    return ERR_EXEC;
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
