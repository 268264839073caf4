// The system calls that file and process code routes through, as one table of
// function pointers. Production code uses the defaults; a test replaces an
// entry (for example with a function that fails its Nth call with ENOSPC) to
// exercise error paths, and calls sys_calls_reset() when done. The table is
// process-wide and not synchronised: tests change it only while no other
// thread of theirs is doing file work. The process entries are used by
// lib/process; those a spawned child calls before exec may run in memory it
// shares with its suspended parent, so a replacement of them must be
// async-signal-safe and change nothing but memory meant to be shared.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

struct SYS_CALLS {
    FILE* (*fopen)(const char* path, const char* mode);
    int (*fclose)(FILE* f);
    size_t (*fwrite)(const void* p, size_t size, size_t n, FILE* f);
    int (*fflush)(FILE* f);
    int (*fsync)(int fd);
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* p, size_t n);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*rmdir)(const char* path);
    int (*mkdir)(const char* path, mode_t mode);
    int (*fcntl_lock)(int fd, int cmd, struct flock* lock);
    // Processes.
    pid_t (*fork)();
    // Starts a process that runs child(arg) on a stack of its own and must end
    // in exec or _exit. It may share this process's memory until then (the
    // caller is suspended meanwhile), so `child` writes nothing the caller
    // would not. The child's pid, or -1 with errno set.
    pid_t (*spawn)(int (*child)(void* arg), void* arg);
    int (*execve)(const char* path, char* const argv[], char* const envp[]);
    int (*pipe)(int fds[2]);  // both ends close-on-exec
    int (*setpgid)(pid_t pid, pid_t pgid);
    int (*kill)(pid_t pid, int sig);
    pid_t (*waitpid)(pid_t pid, int* status, int options);
    int (*chdir)(const char* path);
    int (*dup2)(int from, int to);
};

extern SYS_CALLS sys_calls;

// Puts every entry back to the real system call.
void sys_calls_reset();
