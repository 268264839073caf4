// libgw_alloc_count.so: counts a program's heap allocations from outside, for
// the overhead measurement (bench/overhead/run_overhead.sh).
//
//   LD_PRELOAD=libgw_alloc_count.so GW_ALLOC_COUNT_FILE=PATH PROGRAM ...
//
// The library is the benchmarks' allocation counter (support/alloc_counter)
// with its counts moved into the first two 64-bit words of PATH (created and
// mapped shared) at start, so another process can read the call count and
// the byte total while the program runs. Both variables are removed from the
// environment at start, so the program's children are not counted. Without
// GW_ALLOC_COUNT_FILE the counts stay in memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "bench/support/alloc_counter.h"

namespace {

__attribute__((constructor)) void map_counts() {
    const char* path = getenv("GW_ALLOC_COUNT_FILE");
    if (path) {
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0 && ftruncate(fd, 4096) == 0) {
            void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) alloc_counter_move_to(p);
        }
        if (fd >= 0) close(fd);
    }
    unsetenv("LD_PRELOAD");
    unsetenv("GW_ALLOC_COUNT_FILE");
}

}  // namespace
