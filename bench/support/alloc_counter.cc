/*
 * Request counts and bytes go through g_counts, so readers and allocation wrappers follow the same
 * pointer when it moves from g_local to the caller's words. Frees are tallied separately in
 * g_frees, which never moves. Relaxed ordering is enough because no other data is published
 * through these counters.
 */
#include "bench/support/alloc_counter.h"

#include <atomic>

// The C library's allocator under its internal names; the public names
// below forward to them.
extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void* __libc_memalign(size_t align, size_t n);
void __libc_free(void* p);
}

namespace {
std::atomic<uint64_t> g_local[2];
std::atomic<uint64_t>* g_counts = g_local;  // calls, bytes
std::atomic<uint64_t> g_frees{0};

void note(size_t n) {
    g_counts[0].fetch_add(1, std::memory_order_relaxed);
    g_counts[1].fetch_add(n, std::memory_order_relaxed);
}
}  // namespace

uint64_t alloc_count() { return g_counts[0].load(std::memory_order_relaxed); }
uint64_t alloc_bytes() { return g_counts[1].load(std::memory_order_relaxed); }
uint64_t free_count() { return g_frees.load(std::memory_order_relaxed); }

void alloc_counter_move_to(void* words) {
    auto* to = static_cast<std::atomic<uint64_t>*>(words);
    to[0].store(g_local[0].load());
    to[1].store(g_local[1].load());
    // Switched last, so the new words already hold the earlier totals; the pointer itself is not
    // atomic.
    g_counts = to;
}

extern "C" {
void* malloc(size_t n) {
    note(n);
    return __libc_malloc(n);
}

void* calloc(size_t n, size_t size) {
    note(n * size);
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t n) {
    // A size of zero requests no memory, so it is forwarded uncounted.
    if (n) note(n);
    return __libc_realloc(p, n);
}

void* memalign(size_t align, size_t n) {
    note(n);
    return __libc_memalign(align, n);
}

void* aligned_alloc(size_t align, size_t n) {
    note(n);
    return __libc_memalign(align, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
    // With 8-byte pointers, 24 passes the first test but fails the second: 24 & 23 is 16.
    if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return 22;  // EINVAL
    void* p = __libc_memalign(align, n);
    if (!p) return 12;  // ENOMEM
    // Counted only on success, unlike the other wrappers, which count before allocating.
    note(n);
    *out = p;
    return 0;
}

void free(void* p) {
    if (p) g_frees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}
}
