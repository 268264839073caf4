// Closing inherited descriptors in a freshly forked child before exec.
#pragma once

// Closes every open descriptor numbered `low` or above, except `keep` (pass
// -1 to keep none). Async-signal-safe: meant for the child between fork and
// exec. Uses the kernel's range close where it exists, else closes each
// number up to the descriptor limit.
void platform_close_descriptors_from(int low, int keep);
