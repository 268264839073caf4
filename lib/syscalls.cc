#include "lib/syscalls.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int real_fcntl_lock(int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); }

// Atomic where the system has pipe2: no child forked by another thread in
// between can inherit the ends.
int real_cloexec_pipe(int fds[2]) {
#ifdef __linux__
    return ::pipe2(fds, O_CLOEXEC);
#else
    if (::pipe(fds) != 0) return -1;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return 0;
#endif
}

// Constant-initialised, so the table is complete before any constructor of
// another file's global object can do file work.
constexpr SYS_CALLS kDefaults = {::fopen,       ::fclose,          ::fwrite, ::fflush,   ::fsync,
                                 real_open,     ::write,           ::rename, ::unlink,   ::rmdir,
                                 ::mkdir,       real_fcntl_lock,   ::fchmod, ::fchmodat, ::fork,
                                 ::posix_spawn, real_cloexec_pipe, ::kill,   ::waitpid};

}  // namespace

SYS_CALLS sys_calls = kDefaults;

void sys_calls_reset() { sys_calls = kDefaults; }
