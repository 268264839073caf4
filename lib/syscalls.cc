#include "lib/syscalls.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#endif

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

// The child borrows memory and stack of the suspended caller instead of
// copying the address space: a spawn then costs the same whatever this
// process's size and thread count, and the exec has no copy to tear down. Its
// stack lies in this frame, which outlives the child's use of it (the caller
// resumes only once the child has exec'd or ended). Elsewhere a plain fork.
pid_t real_spawn(int (*child)(void*), void* arg) {
#ifdef __linux__
    alignas(64) char stack[32 * 1024];
    pid_t pid = ::clone(child, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
#ifdef __SANITIZE_ADDRESS__
    // The child's frames marked parts of this array as redzones in the shared
    // shadow memory; they are plain stack of this frame again.
    __asan_unpoison_memory_region(stack, sizeof stack);
#endif
    return pid;
#else
    pid_t pid = ::fork();
    if (pid == 0) _exit(child(arg));
    return pid;
#endif
}

// Constant-initialised, so the table is complete before any constructor of
// another file's global object can do file work.
constexpr SYS_CALLS kDefaults = {
    ::fopen,  ::fclose,          ::fwrite,  ::fflush, ::fsync,         real_open, ::write,
    ::rename, ::unlink,          ::rmdir,   ::mkdir,  real_fcntl_lock, ::fork,    real_spawn,
    ::execve, real_cloexec_pipe, ::setpgid, ::kill,   ::waitpid,       ::chdir,   ::dup2};

}  // namespace

SYS_CALLS sys_calls = kDefaults;

void sys_calls_reset() { sys_calls = kDefaults; }
