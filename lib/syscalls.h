// The system calls that file and process code routes through, as one table of
// function pointers. Production code uses the defaults; a test replaces an
// entry (for example with a function that fails its Nth call with ENOSPC) to
// exercise error paths, and calls sys_calls_reset() when done. The table is
// process-wide and not synchronised: tests change it only while no other
// thread of theirs is doing file work. The process entries are used by
// lib/process.
#pragma once

#include <fcntl.h>
#include <spawn.h>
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
    int (*fchmod)(int fd, mode_t mode);
    int (*fchmodat)(int dirfd, const char* path, mode_t mode, int flags);
    // Processes.
    pid_t (*fork)();
    // Starts the program at `path` as posix_spawn does: the child is set up
    // by `actions` and `attr` and has called exec when this returns. 0 with
    // `pid` set, else the error number of the start, the set-up or the exec
    // (the failed child already reaped, `pid` untouched).
    int (*spawn)(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
    int (*pipe)(int fds[2]);  // both ends close-on-exec
    int (*kill)(pid_t pid, int sig);
    pid_t (*waitpid)(pid_t pid, int* status, int options);
};

extern SYS_CALLS sys_calls;

// Puts every entry back to the real system call.
void sys_calls_reset();
