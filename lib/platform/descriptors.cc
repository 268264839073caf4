#include "lib/platform/descriptors.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool close_range_of(unsigned first, unsigned last) {
#ifdef SYS_close_range
    return first > last || syscall(SYS_close_range, first, last, 0) == 0;
#else
    (void)first;
    (void)last;
    return false;
#endif
}

}  // namespace

void platform_close_descriptors_from(int low, int keep) {
    if (low < 0) low = 0;
    bool done;
    if (keep >= low) {
        done = (keep == low || close_range_of(low, keep - 1)) && close_range_of(keep + 1, ~0U);
    } else {
        done = close_range_of(low, ~0U);
    }
    if (done) return;
    struct rlimit rl;
    long limit = 1L << 20;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < static_cast<rlim_t>(limit)) {
        limit = static_cast<long>(rl.rlim_cur);
    }
    for (long fd = low; fd < limit; fd++) {
        if (fd != keep) close(static_cast<int>(fd));
    }
}
