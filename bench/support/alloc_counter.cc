/*
 * Keeps three process-wide tallies of heap traffic: each replaced entry point updates its tally
 * first and then hands the request to the C library, so a request that fails is counted too.
 */
#include "bench/support/alloc_counter.h"

#include <atomic>

// The C library's allocator under its internal names; the public names
// below forward to them.
extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void __libc_free(void* p);
}

namespace {
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_bytes{0};
std::atomic<uint64_t> g_frees{0};

void note(size_t n) {
    g_count.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(n, std::memory_order_relaxed);
}
}  // namespace

uint64_t alloc_count() { return g_count.load(std::memory_order_relaxed); }
uint64_t alloc_bytes() { return g_bytes.load(std::memory_order_relaxed); }
uint64_t free_count() { return g_frees.load(std::memory_order_relaxed); }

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
    // A size of zero asks for no memory and is left out; realloc(p, 100) adds one call and 100
    // bytes, whatever size the block had.
    if (n) note(n);
    return __libc_realloc(p, n);
}

void free(void* p) {
    if (p) g_frees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}
}
