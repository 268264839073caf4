// Heap-allocation counting for the benchmarks.
//
// Every benchmark binary links alloc_counter.cc, which replaces the C
// allocator's entry points (malloc, calloc, realloc, the aligned forms,
// free) with thin
// forwarders to the C library's own allocator that count each call. The
// C++ allocation operators of the standard library go through malloc, so
// they are counted too. Counting is a relaxed atomic increment: safe on any
// thread, and cheap enough to leave on while timing.
#pragma once

#include <cstddef>
#include <cstdint>

// Allocation calls (malloc, calloc, realloc that asks for memory, memalign,
// aligned_alloc, posix_memalign) since the program started.
uint64_t alloc_count();
// Bytes asked for by those calls.
uint64_t alloc_bytes();
// Calls of free with a non-null pointer since the program started (a
// realloc that moves a block frees inside the C library, uncounted).
uint64_t free_count();

// Keeps the call and byte counts from now on in the two 64-bit words at
// `words` (for example a shared mapping that another process reads),
// starting from the counts so far. Call before other threads run.
void alloc_counter_move_to(void* words);

// Snapshot of the counters, for the difference across a measured region.
struct ALLOC_MARK {
    uint64_t count;
    uint64_t bytes;
    ALLOC_MARK() : count(alloc_count()), bytes(alloc_bytes()) {}
    uint64_t count_since() const { return alloc_count() - count; }
    uint64_t bytes_since() const { return alloc_bytes() - bytes; }
};
