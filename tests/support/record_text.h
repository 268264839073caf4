// Text helpers for the record tests: read a record from a string, capture
// what a writer prints.
#pragma once

#include <string>

#include "lib/mfile.h"
#include "lib/miofile.h"
#include "lib/parse.h"

// Runs `read(xp)` on a parser over `text`; returns its result.
template <class READ>
int read_text(const std::string& text, READ read) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    return read(xp);
}

// What `write(out)` prints.
template <class WRITE>
std::string written_text(WRITE write) {
    MFILE m;
    MIOFILE out;
    out.init_mfile(&m);
    write(out);
    return std::string(m.buffer, m.length);
}
