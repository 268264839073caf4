#include "lib/file_mirror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/syscalls.h"

namespace {

// Bytes compared where the copy ends, to notice a source rewritten in place
// (truncated and grown again past the old size between two refreshes).
constexpr size_t kSeamBytes = 64;

int open_read(const char* path) {
    int fd;
    do fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads n bytes at off; the number read (short only at the end of the file),
// or -1.
ssize_t pread_full(int fd, char* buf, size_t n, off_t off) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, buf + done, n - done, off + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

bool pwrite_full(int fd, const char* buf, size_t n, off_t off) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pwrite(fd, buf + done, n - done, off + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool same_file(const struct stat& st, unsigned long long dev, unsigned long long ino) {
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

// True if both files hold the same bytes just before `end`.
bool seam_matches(int a, int b, long long end) {
    size_t n = end < static_cast<long long>(kSeamBytes) ? static_cast<size_t>(end) : kSeamBytes;
    char x[kSeamBytes], y[kSeamBytes];
    off_t off = static_cast<off_t>(end) - static_cast<off_t>(n);
    return pread_full(a, x, n, off) == static_cast<ssize_t>(n) &&
           pread_full(b, y, n, off) == static_cast<ssize_t>(n) && memcmp(x, y, n) == 0;
}

// The last max_len bytes (all when 0) of the file open at fd, as
// read_file_tail reads them.
int read_tail_of(int fd, std::string& text, size_t max_len) {
    struct stat st;
    if (fstat(fd, &st) != 0) return ERR_FOPEN;
    size_t size = static_cast<size_t>(st.st_size);
    size_t n = max_len && size > max_len ? max_len : size;
    text.resize(n);
    ssize_t r = n ? pread_full(fd, &text[0], n, static_cast<off_t>(size - n)) : 0;
    text.resize(r < 0 ? 0 : static_cast<size_t>(r));
    return r < 0 ? ERR_FREAD : 0;
}

}  // namespace

int FILE_MIRROR::refresh(const char* source, const char* copy) {
    return refresh(source, copy, nullptr, 0, nullptr, nullptr);
}

int FILE_MIRROR::refresh_and_read_tail(const char* source, const char* copy, std::string& tail,
                                       size_t tail_max, int& tail_rv) {
    bool read = false;
    int rv = refresh(source, copy, &tail, tail_max, &tail_rv, &read);
    if (!read) tail_rv = read_file_tail(copy, tail, tail_max);
    return rv;
}

int FILE_MIRROR::refresh(const char* source, const char* copy, std::string* tail, size_t tail_max,
                         int* tail_rv, bool* tail_read) {
    copied_whole_ = false;
    struct stat s;
    if (stat(source, &s) != 0) return ERR_NOT_FOUND;
    if (!known_ || !same_file(s, source_.dev, source_.ino) || s.st_size < source_.size) {
        return copy_afresh(source, copy);
    }
    int in = open_read(source);
    int out = in < 0 ? -1 : sys_calls.open(copy, O_RDWR | O_CLOEXEC, 0);
    struct stat si, so;
    int rv = ERR_FOPEN;
    if (out >= 0 && fstat(in, &si) == 0 && fstat(out, &so) == 0 &&
        same_file(si, source_.dev, source_.ino) && same_file(so, copy_.dev, copy_.ino) &&
        so.st_size == copy_.size && si.st_size >= source_.size &&
        seam_matches(in, out, source_.size)) {
        rv = append(in, out, si.st_size);
        // The copy's tail through the descriptor already open on it.
        if (rv == 0 && tail) {
            *tail_rv = read_tail_of(out, *tail, tail_max);
            *tail_read = true;
        }
    }
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    return rv == ERR_FOPEN ? copy_afresh(source, copy) : rv;
}

int FILE_MIRROR::append(int in, int out, long long new_size) {
    char buf[32768];
    long long at = source_.size;
    while (at < new_size) {
        long long want = new_size - at;
        size_t n =
            want < static_cast<long long>(sizeof buf) ? static_cast<size_t>(want) : sizeof buf;
        ssize_t r = pread_full(in, buf, n, static_cast<off_t>(at));
        if (r < 0) {
            known_ = false;
            return ERR_FREAD;
        }
        if (r == 0) break;  // the source was cut meanwhile: the next refresh sees it
        if (!pwrite_full(out, buf, static_cast<size_t>(r), static_cast<off_t>(at))) {
            known_ = false;
            return ERR_FWRITE;
        }
        at += r;
    }
    source_.size = copy_.size = at;
    return 0;
}

int FILE_MIRROR::copy_afresh(const char* source, const char* copy) {
    known_ = false;
    copied_whole_ = true;
    // The size recorded is the copy's own: bytes the source gained while it
    // was copied are then appended by the next refresh, not lost or doubled.
    struct stat before, after, c;
    if (stat(source, &before) != 0) return ERR_NOT_FOUND;
    int rv = talox_copy(source, copy);
    if (rv) return rv;
    if (stat(source, &after) != 0 || stat(copy, &c) != 0) return 0;
    if (!same_file(after, static_cast<unsigned long long>(before.st_dev),
                   static_cast<unsigned long long>(before.st_ino)) ||
        after.st_size < c.st_size) {
        return 0;  // replaced or cut while copying: copy afresh next time
    }
    source_ = {static_cast<unsigned long long>(after.st_dev),
               static_cast<unsigned long long>(after.st_ino), static_cast<long long>(c.st_size)};
    copy_ = {static_cast<unsigned long long>(c.st_dev), static_cast<unsigned long long>(c.st_ino),
             static_cast<long long>(c.st_size)};
    known_ = true;
    return 0;
}

int read_file_tail(const char* path, std::string& text, size_t max_len) {
    int fd = open_read(path);
    if (fd < 0) return ERR_FOPEN;
    int rv = read_tail_of(fd, text, max_len);
    close(fd);
    return rv;
}
