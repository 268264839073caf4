// Small helpers shared by the record readers: reading a text element into a
// fixed field, skipping an element without losing the rest of the input,
// and bounded appends.
#pragma once

#include <cstddef>

#include "lib/parse.h"

constexpr double kMega = 1048576.0;  // bytes per MB

// XML_PARSER::parse_str() for a fixed field, except that content longer
// than len - 1 characters is cut to fit instead of refused.  True when the
// element was read; buf is unchanged otherwise.
bool parse_cut_str(XML_PARSER& xp, const char* name, char* buf, int len);

// Where the parser's input stands: a memory text's read position, or a
// stream's offset (-1 when the stream can't tell). Taken right after a
// start tag, it shows whether the typed readers tried next consumed
// anything, which they do only for their own element.
struct INPUT_MARK {
    const char* position;
    long offset;

    explicit INPUT_MARK(const XML_PARSER& xp);
    bool operator==(const INPUT_MARK& m) const {
        return position == m.position && offset == m.offset;
    }
};

// Skips the rest of the element whose start tag (xp.current_item) was read
// at `mark`, as skip_unexpected(tag, false, where) does, unless a typed
// reader has already consumed that element's end tag (a known element with
// a malformed value, such as an empty boolean): the skip would then look for
// another end tag and could swallow the rest of the input.
void skip_element(XML_PARSER& xp, const INPUT_MARK& mark, const char* where);

// Appends src to the NUL-terminated dst of `size` bytes, keeping at most
// size - 1 characters in all.
void append_cut(char* dst, const char* src, size_t size);

// Reads a decimal integer at p as "%d" does (leading whitespace and a sign
// allowed), clamped to the int range; advances p past it.  False, p
// unchanged, when no digits follow.
bool scan_int(const char*& p, int& value);

// v converted to int, clamped to the int range; NaN gives 0.
int clamp_to_int(double v);
