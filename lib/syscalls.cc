#include "lib/syscalls.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int real_fcntl_lock(int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); }

// Constant-initialised, so the table is complete before any constructor of
// another file's global object can do file work.
constexpr SYS_CALLS kDefaults = {::fopen,  ::fclose, ::fwrite, ::fflush,
                                 ::fsync,  real_open, ::write, ::rename,
                                 ::unlink, ::rmdir,  ::mkdir,  real_fcntl_lock,
                                 ::fchmod, ::fchmodat};

}  // namespace

SYS_CALLS sys_calls = kDefaults;

void sys_calls_reset() { sys_calls = kDefaults; }
