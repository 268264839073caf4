#include "lib/syscalls.h"

#include <unistd.h>

namespace {

int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int real_fcntl_lock(int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); }

SYS_CALLS defaults() {
    SYS_CALLS s;
    s.fopen = ::fopen;
    s.fclose = ::fclose;
    s.fwrite = ::fwrite;
    s.fflush = ::fflush;
    s.fsync = ::fsync;
    s.open = real_open;
    s.write = ::write;
    s.rename = ::rename;
    s.unlink = ::unlink;
    s.rmdir = ::rmdir;
    s.mkdir = ::mkdir;
    s.fcntl_lock = real_fcntl_lock;
    return s;
}

}  // namespace

SYS_CALLS sys_calls = defaults();

void sys_calls_reset() { sys_calls = defaults(); }
