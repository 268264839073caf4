/*
 * Closes a process's descriptors from a given number up, sparing a kept set. It first asks the
 * kernel to close the gaps between kept numbers; if any such call fails, it starts again from the
 * bottom, testing and closing one number at a time.
 */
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

bool is_kept(long fd, const int* keep, int count) {
    for (int i = 0; i < count; i++) {
        if (keep[i] == fd) return true;
    }
    return false;
}

// The ranges between the kept descriptors, closed by the kernel in one call
// each. False when the system has no range close.
bool close_ranges(int low, const int* keep, int count) {
    // With low 3 and keep {5, 9} the ranges are 3-4, 6-8 and 10 to the top. Skipping entries below
    // first also passes over duplicates.
    unsigned first = static_cast<unsigned>(low);
    for (int i = 0; i < count; i++) {
        if (keep[i] < low || static_cast<unsigned>(keep[i]) < first) continue;
        unsigned k = static_cast<unsigned>(keep[i]);
        if (k > first && !close_range_of(first, k - 1)) return false;
        first = k + 1;
    }
    return close_range_of(first, ~0U);
}

}  // namespace

void platform_close_descriptors_except(int low, const int* keep, int count) {
    if (low < 0) low = 0;
    if (close_ranges(low, keep, count)) return;
    struct rlimit rl;
    // The loop stops at 1,048,576 when the limit is infinite or larger.
    long limit = 1L << 20;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < static_cast<rlim_t>(limit)) {
        limit = static_cast<long>(rl.rlim_cur);
    }
    for (long fd = low; fd < limit; fd++) {
        if (!is_kept(fd, keep, count)) close(static_cast<int>(fd));
    }
}

void platform_close_descriptors_from(int low, int keep) {
    platform_close_descriptors_except(low, &keep, keep >= 0 ? 1 : 0);
}
