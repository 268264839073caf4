// MFILE: a growable memory buffer with file-like output, written to its
// file in one piece by flush(). Records format themselves into an MFILE
// (through an MIOFILE) so a file is written whole or not at all.
//
// The buffer is owned by the MFILE until get_buf() hands it over. After
// every write the buffer holds a NUL after the content. One thread at a time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

class MFILE {
  public:
    char* buffer;  // heap buffer, owned; NUL after the content
    int length;    // number of content bytes
    FILE* stream;  // file that flush() writes to, set by open()

    // Allocates a 65536-byte buffer.
    MFILE();
    // Frees the buffer (does not close the stream).
    ~MFILE();
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    // stream = talox_fopen(path, mode); ERR_FOPEN when that fails, else 0.
    // Makes sure a buffer exists.
    int open(const char* path, const char* mode);

    // Appends the formatted text; returns its length. A text of 100000
    // bytes or more is not appended: three "ERROR:" lines go to stderr and
    // the result is -1.
    int vprintf(const char* format, va_list args);
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Append size*nitems bytes; returns nitems.
    size_t write(const void* ptr, size_t size, size_t nitems);
    // Appends one byte; returns c.
    int _putchar(char c);
    // Appends s; returns its length.
    int puts(const char* s);

    // Writes the content to stream and empties the buffer (length 0, also
    // when the write fails), then fflush and fsync. Returns 0, ERR_FWRITE
    // (short write or no stream), ERR_FFLUSH or ERR_FSYNC.
    int flush();
    // With a stream: flush (result ignored), fclose, forget the stream.
    // Frees the buffer. Returns 0.
    int close();
    // ftell(stream), or -1 without a stream.
    long tell() const;
    // Hands the buffer and its length to the caller, who then owns (and
    // frees) it; the MFILE keeps no buffer and length 0. A later write
    // allocates a new buffer.
    void get_buf(char*& buf, int& len);

  private:
    size_t capacity_ = 0;  // bytes allocated at buffer
    // Makes room for n more bytes plus the NUL; false when memory runs out.
    bool grow(size_t n);
    // Appends n bytes (room already made) and the NUL.
    void append(const void* p, size_t n);
};
