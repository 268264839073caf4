/*
 * Collects output in a heap buffer and writes it to a stdio stream on flush. Each writer first has
 * grow make room, then stores its bytes at length and renews the NUL; if memory runs out there,
 * the process exits. close and get_buf leave the object without a buffer, and grow allocates a new
 * one at the next write.
 */
#include "lib/mfile.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/syscalls.h"
#include "lib/util.h"

namespace {

constexpr size_t kInitialSize = 65536;
constexpr int kPrintfMax = 100000;

}  // namespace

MFILE::MFILE() : buffer(static_cast<char*>(malloc(kInitialSize))), length(0), stream(nullptr) {
    // A failed allocation is not fatal here: with capacity 0 and no buffer, the first write tries
    // again through grow.
    capacity_ = buffer ? kInitialSize : 0;
    if (buffer) buffer[0] = 0;
}

MFILE::~MFILE() { free(buffer); }

int MFILE::open(const char* path, const char* mode) {
    stream = talox_fopen(path, mode);
    if (!stream) return ERR_FOPEN;
    if (!buffer) {
        buffer = static_cast<char*>(malloc(kInitialSize));
        capacity_ = buffer ? kInitialSize : 0;
        if (buffer) buffer[0] = 0;
    }
    return 0;
}

bool MFILE::grow(size_t n) {
    const size_t need = static_cast<size_t>(length) + n + 1;
    if (buffer && need <= capacity_) return true;
    // Doubling keeps the number of reallocations low. With 65536 bytes allocated and 65000 in use,
    // 1000 more need 66001 and get 131072; 100000 more need 165001 and get exactly that.
    size_t cap = buffer ? capacity_ * 2 : kInitialSize;
    if (cap < need) cap = need;
    // realloc of a null buffer acts as malloc. On failure the old block stays valid, so buffer
    // changes only after success.
    char* p = static_cast<char*>(realloc(buffer, cap));
    if (!p) return false;
    buffer = p;
    capacity_ = cap;
    return true;
}

void MFILE::append(const void* p, size_t n) {
    memcpy(buffer + length, p, n);
    length += static_cast<int>(n);
    buffer[length] = 0;
}

int MFILE::vprintf(const char* format, va_list args) {
    va_list copy;
    // Measuring the length uses up a va_list, so it works on a copy and args stays fresh for the
    // real formatting.
    va_copy(copy, args);
    const int k = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (k < 0 || k >= kPrintfMax) {
        fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        fprintf(stderr, "ERROR: format: %s\n", format);
        fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, kPrintfMax);
        return -1;
    }
    if (!grow(static_cast<size_t>(k))) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", length, k);
        exit(1);
    }
    vsnprintf(buffer + length, static_cast<size_t>(k) + 1, format, args);
    length += k;
    return k;
}

int MFILE::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprintf(format, args);
    va_end(args);
    return n;
}

size_t MFILE::write(const void* ptr, size_t size, size_t nitems) {
    if (!grow(size * nitems)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n",
                length, static_cast<unsigned long>(size), static_cast<unsigned long>(nitems));
        exit(1);
    }
    append(ptr, size * nitems);
    return nitems;
}

int MFILE::_putchar(char c) {
    if (!grow(1)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", length);
        exit(1);
    }
    append(&c, 1);
    return c;
}

int MFILE::puts(const char* s) {
    const size_t n = strlen(s);
    if (!grow(n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n", length,
                static_cast<int>(n));
        exit(1);
    }
    append(s, n);
    return static_cast<int>(n);
}

int MFILE::flush() {
    const size_t n = static_cast<size_t>(length);
    // With an empty buffer fwrite is skipped and written equals n, so the stream is still flushed
    // and synced.
    const size_t written = stream && n ? sys_calls.fwrite(buffer, 1, n, stream) : 0;
    // Emptied before the result is checked, so content from a failed write is not written again by
    // a later flush or close.
    length = 0;
    if (buffer) buffer[0] = 0;
    if (!stream || written != n) return ERR_FWRITE;
    if (sys_calls.fflush(stream)) return ERR_FFLUSH;
    if (sys_calls.fsync(fileno(stream))) return ERR_FSYNC;
    return 0;
}

int MFILE::close() {
    if (stream) {
        flush();
        sys_calls.fclose(stream);
        stream = nullptr;
    }
    free(buffer);
    buffer = nullptr;
    capacity_ = 0;
    length = 0;
    return 0;
}

long MFILE::tell() const { return stream ? ftell(stream) : -1; }

void MFILE::get_buf(char*& buf, int& len) {
    // Gives null and 0 when the buffer was already handed over or freed and neither open nor a
    // write has made a new one.
    buf = buffer;
    len = length;
    buffer = nullptr;
    capacity_ = 0;
    length = 0;
}
