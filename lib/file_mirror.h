// Keeping a copy of a growing file (a log another program appends to) equal
// to it without copying it whole each time, and reading a file's last bytes
// with one positioned read.
//
// FILE_MIRROR remembers, from its last refresh, the source's identity
// (device and inode) and size and the copy's identity and size. A refresh
// appends only the bytes the source gained; it copies the source afresh
// (talox_copy: content, owner and mode) when the source was replaced, shrank
// or was rewritten where the copy already ends, when the copy itself was
// changed or removed by someone else, and after any failed refresh. One
// object per source/copy pair; not thread-safe (one thread at a time).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

class FILE_MIRROR {
  public:
    // Brings `copy` up to date with `source`. 0 when the copy equals the
    // source as it was read; ERR_NOT_FOUND when the source doesn't exist
    // (copy untouched); ERR_FOPEN, ERR_FREAD or ERR_FWRITE when copying
    // failed (the copy may then be incomplete; the next refresh copies
    // afresh).
    int refresh(const char* source, const char* copy);
    // refresh, then the copy's tail read into `tail` as read_file_tail(copy,
    // tail, tail_max) reads it, with `tail_rv` what that returns. When the
    // refresh appended to the copy (a log that only grew), the tail is read
    // through the descriptor it had open, without opening the copy again.
    int refresh_and_read_tail(const char* source, const char* copy, std::string& tail,
                              size_t tail_max, int& tail_rv);
    // Forgets what was copied: the next refresh copies afresh.
    void reset() { known_ = false; }
    // True if the last refresh copied (or tried to copy) the whole source.
    bool copied_whole() const { return copied_whole_; }

  private:
    struct FILE_ID {
        unsigned long long dev = 0, ino = 0;
        long long size = 0;
    };
    int refresh(const char* source, const char* copy, std::string* tail, size_t tail_max,
                int* tail_rv, bool* tail_read);
    int copy_afresh(const char* source, const char* copy);
    int append(int in, int out, long long new_size);
    bool known_ = false;
    bool copied_whole_ = false;
    FILE_ID source_, copy_;
};

// Reads the last `max_len` bytes of the file at `path` (the whole file when
// max_len is 0 or the file is shorter), zero bytes included, into `text`,
// whose memory is reused. 0; ERR_FOPEN (text untouched) when the file can't
// be opened; ERR_FREAD when reading fails (text then holds what was read).
int read_file_tail(const char* path, std::string& text, size_t max_len);
