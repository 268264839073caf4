// Child processes: starting a program, waiting for it with a deadline, and
// signalling a process or its group. Every fork, spawn, pipe, signal and wait
// of the system goes through here, and each of those calls goes through the
// replaceable table of lib/syscalls.h, so tests can make any of them fail.
// Any thread may call these functions; none keeps state between calls. No function here signals or
// waits for an id <= 0, which would address a group of processes or every process of the user.
#pragma once

#include <vector>

struct SPAWN_OPTIONS {
    // The child changes into this directory before exec (none: stays here).
    const char* dir = nullptr;
    // The child leads a process group of its own (its id is its pid), formed
    // before exec, so the group exists by the time proc_spawn returns.
    bool own_group = false;
    // The child's standard input reads /dev/null.
    bool stdin_from_null = false;
    // When >= 0, becomes the child's standard output.
    int stdout_fd = -1;
    // The child's standard error goes where its standard output goes (after
    // stdout_fd has been put in place), as a shell's "2>&1" would.
    bool stderr_to_stdout = false;
    // The program is looked up in the directories of PATH (as a shell would)
    // when `path` holds no '/'. An empty PATH entry means the current
    // directory. The lookup allocates nothing.
    bool search_path = false;
    // The child's environment, a null-terminated list of "NAME=value"
    // entries; null: this process's environment.
    char* const* env = nullptr;
    // Closes every descriptor from 3 up in the child except those listed in
    // `keep` (which survive exec only if they are not close-on-exec);
    // otherwise the child inherits every descriptor not close-on-exec.
    bool close_descriptors = false;
    std::vector<int> keep;
    // The child starts with the caller's blocked signals instead of none.
    bool keep_signal_mask = false;
    // When set and the child's set-up or exec fails, the system error is
    // printed under this label to the standard error stream, as perror would.
    const char* exec_error_label = nullptr;
};

// Starts the program at `path` (no search path unless options.search_path)
// with the null-terminated argument vector and this process's environment
// (or options.env), through posix_spawn. In the
// child every signal disposition is reset to the default, so the handlers of
// this process never run there. The child does not copy this process's memory
// (its cost does not grow with this process's size). Waits until the child has
// called exec or has failed before it.
// Returns 0 with `pid` set. On failure returns
//   ERR_EXEC: the child's set-up (directory, process group, descriptors), its
//             start or its exec failed, or the program was not found on PATH
//             (ENOENT) (posix_spawn does not tell these
//             apart); `pid` is set to a child that has ended with the system
//             error number as exit status, not yet reaped;
//   ERR_FORK: that failure, and no child at all could be created to report
//             it (pid untouched).
// ERR_PIPE is not returned.
// `sys_errno` receives the system error number of the failure (0 on success).
int proc_spawn(const char* path, char* const* argv, const SPAWN_OPTIONS& options, int& pid,
               int& sys_errno);

// A pipe for a child's output, both ends close-on-exec: a spawned child gets
// an end only as its SPAWN_OPTIONS::stdout_fd. 0, or -1 with
// errno set and `fds` untouched.
int proc_pipe(int fds[2]);

// A plain fork: the child goes on running this program. The child's pid in
// the parent, 0 in the child, -1 (errno set) when no child can be created.
int proc_fork();

// Waits for the child `pid` to end, for at most `timeout` seconds: 0 looks
// once without waiting, a negative timeout waits without limit. Interrupted
// waits are resumed. Returns 1 when it has ended (its raw wait status in
// `status`, the child reaped), 0 when it is still running at the deadline,
// -1 on error with errno set (ECHILD: no child of this process, EINVAL: pid
// <= 0); `status` is untouched unless 1 is returned.
int proc_wait(int pid, int& status, double timeout);

// Sends `sig` (0 only probes) to the process `pid`. 0, or -1 with errno set;
// pid <= 0 is refused with EINVAL.
int proc_signal(int pid, int sig);

// Sends `sig` to every process of the group `pgid`. 0, or -1 with errno set;
// pgid <= 1 is refused with EINVAL (1 would reach the init process's group).
int proc_signal_group(int pgid, int sig);

// Sets the nice value of process `pid` and, where the system schedules each
// session as one group (Linux's autogroups, /proc/PID/autogroup), the nice
// value of its session's group too: a process alone in its own session
// (as a VM process started detached is) would otherwise get a full group's
// share of the CPU whatever its own nice value. 0, or -1 with errno set if
// the process's nice value can't be set; the group's is best effort.
int proc_set_priority(int pid, int nice);
