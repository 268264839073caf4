// MIOFILE: one stream interface over a stdio FILE, an MFILE or a memory
// text, used by XML_PARSER for input and by record writers for output.
// It owns nothing it points to; callers keep the FILE/MFILE/buffer alive
// and close them. One thread at a time.
#pragma once

#include <cstdarg>
#include <cstdio>

class MFILE;

class MIOFILE {
  public:
    MFILE* memory_file = nullptr;         // output sink when set
    char* write_buffer = nullptr;         // caller's fixed output buffer ...
    int write_capacity = 0;               // ... and its size in bytes
    const char* read_position = nullptr;  // read pointer into a NUL-terminated text
    FILE* stream = nullptr;               // stdio stream for input and output

    MIOFILE() = default;

    void init_file(FILE* f) { stream = f; }
    void init_mfile(MFILE* mf) { memory_file = mf; }
    void init_buf_read(const char* buf) { read_position = buf; }
    // Output is appended into buf (len bytes with the NUL); stores a NUL at
    // the start of buf.
    void init_buf_write(char* buf, int len);

    // Next byte, or -1 at end of input. With a stream: fgetc. From memory:
    // a NUL ends the input (not advanced past); other bytes come back as
    // signed char values (0x80-0xFE negative, 0xFF reads as end of input).
    // Counts the byte in line and column.
    int read_char() {
        const int c = next_byte();
        if (c == '\n') {
            ++line;
            columns_of_last_line_ = column;
            column = 1;
        } else if (c != -1) {
            ++column;
        }
        return c;
    }

    // Where the byte read_char returns next stands in the input: line and
    // column from 1, counting bytes. Only read_char and _ungetc move them
    // (fgets does not), and only one byte may be pushed back at a time, as
    // with ungetc.
    long line = 1;
    long column = 1;

    // Pushes back the character just read (ungetc on a stream; steps the
    // read pointer back in memory).
    int _ungetc(int c);

    // With a stream: stdio fgets. From memory: the next line including its
    // '\n', cut to len-1 bytes (the rest of the line is skipped); null when
    // no '\n' remains (a last line without newline is never returned).
    const char* fgets(char* buf, int len);

    // To memory_file if set, else to stream, else appended after the current
    // content of write_buffer (cut to fit). Returns the formatted length, or
    // -1 when there is nowhere to write.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprintf(const char* format, va_list args);

    // True when there is no stream or its end-of-file indicator is set.
    bool eof() const;

  private:
    int next_byte() {
        if (stream) return fgetc(stream);
        if (!read_position) return -1;
        const char c = *read_position;
        if (!c) return -1;
        ++read_position;
        return static_cast<signed char>(c);
    }
    long columns_of_last_line_ = 1;  // column before the last newline read
};
