// Closing inherited descriptors in a freshly forked child before exec.
#pragma once

// Closes every open descriptor numbered `low` or above, except `keep` (pass
// -1 to keep none). Async-signal-safe: meant for the child between fork and
// exec. Uses the kernel's range close where it exists, else closes each
// number up to the descriptor limit.
void platform_close_descriptors_from(int low, int keep);

// The same with any number of descriptors kept: `keep` holds `count`
// descriptors in ascending order (negative ones and those below `low` are
// ignored). Async-signal-safe.
void platform_close_descriptors_except(int low, const int* keep, int count);
