/*
 * Directs text to and from whichever source or sink the caller has set. Input prefers stream over
 * the memory text, while output tries memory_file, then stream, then the fixed buffer.
 */
#include "lib/miofile.h"

#include <cstring>

#include "lib/mfile.h"

void MIOFILE::init_buf_write(char* buf, int len) {
    write_buffer = buf;
    write_capacity = len;
    if (buf && len > 0) buf[0] = 0;
}

int MIOFILE::_ungetc(int c) {
    if (c == '\n') {
        --line;
        // Only one earlier column is remembered, so a second newline pushed back in a row would
        // get the wrong column.
        column = columns_of_last_line_;
    } else if (c != EOF) {
        --column;
    }
    if (stream) return ungetc(c, stream);
    if (c != EOF && read_position) --read_position;
    return c;
}

const char* MIOFILE::fgets(char* buf, int len) {
    if (stream) return ::fgets(buf, len, stream);
    if (!read_position || len < 1) return nullptr;
    const char* nl = strchr(read_position, '\n');
    if (!nl) return nullptr;
    size_t n = static_cast<size_t>(nl - read_position) + 1;
    // With len 4 and "abcdef\n", n falls from 7 to 3 and buf gets "abc".
    if (n > static_cast<size_t>(len) - 1) n = static_cast<size_t>(len) - 1;
    memcpy(buf, read_position, n);
    buf[n] = 0;
    read_position = nl + 1;
    return buf;
}

int MIOFILE::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprintf(format, args);
    va_end(args);
    return n;
}

int MIOFILE::vprintf(const char* format, va_list args) {
    if (memory_file) return memory_file->vprintf(format, args);
    if (stream) return vfprintf(stream, format, args);
    if (!write_buffer || write_capacity < 1) return -1;
    // The append position is found from the text itself. A capacity of 10 holding "abc" leaves 7
    // bytes, so 6 more characters and the NUL.
    const size_t used = strnlen(write_buffer, static_cast<size_t>(write_capacity) - 1);
    write_buffer[used] = 0;
    return vsnprintf(write_buffer + used, static_cast<size_t>(write_capacity) - used, format, args);
}

bool MIOFILE::eof() const { return !stream || feof(stream); }
