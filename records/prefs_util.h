// Small helpers shared by the preference, host and coprocessor records:
// reading a text element into a fixed field and bounded appends.
#pragma once

#include <cstddef>

#include "lib/parse.h"

constexpr double kMega = 1048576.0;  // bytes per MB

// XML_PARSER::parse_str() for a fixed field, except that content longer
// than len - 1 characters is cut to fit instead of refused.  True when the
// element was read; buf is unchanged otherwise.
bool parse_cut_str(XML_PARSER& xp, const char* name, char* buf, int len);

// Appends src to the NUL-terminated dst of `size` bytes, keeping at most
// size - 1 characters in all.
void append_cut(char* dst, const char* src, size_t size);

// Reads a decimal integer at p as "%d" does (leading whitespace and a sign
// allowed), clamped to the int range; advances p past it.  False, p
// unchanged, when no digits follow.
bool scan_int(const char*& p, int& value);

// v converted to int, clamped to the int range; NaN gives 0.
int clamp_to_int(double v);
