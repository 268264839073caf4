#include "records/prefs_util.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

bool parse_cut_str(XML_PARSER& xp, const char* name, char* buf, int len) {
    if (len < 1) return false;
    std::string value;
    if (!xp.parse_string(name, value)) return false;
    const size_t n = std::min(value.size(), static_cast<size_t>(len - 1));
    memcpy(buf, value.data(), n);
    buf[n] = 0;
    return true;
}

INPUT_MARK::INPUT_MARK(const XML_PARSER& xp)
    : position(xp.input->read_position),
      offset(xp.input->stream ? ftell(xp.input->stream) : -1) {}

namespace {

bool at_end_of_input(const MIOFILE& in) {
    if (in.stream) return feof(in.stream);
    return !in.read_position || !*in.read_position;
}

// Puts the input back at `m`; false when a stream can't be repositioned.
bool rewind_to(MIOFILE& in, const INPUT_MARK& m) {
    if (!in.stream) {
        in.read_position = m.position;
        return true;
    }
    if (m.offset < 0) return false;
    clearerr(in.stream);
    return !fseek(in.stream, m.offset, SEEK_SET);
}

}  // namespace

void skip_element(XML_PARSER& xp, const INPUT_MARK& mark, const char* where) {
    const INPUT_MARK start(xp);
    xp.skip_unexpected(xp.current_item, false, where);
    if (start == mark || !at_end_of_input(*xp.input)) return;
    rewind_to(*xp.input, start);
}

void append_cut(char* dst, const char* src, size_t size) {
    if (size == 0) return;
    size_t used = strnlen(dst, size);
    if (used >= size - 1) return;
    size_t n = std::min(strlen(src), size - 1 - used);
    memcpy(dst + used, src, n);
    dst[used + n] = 0;
}

bool scan_int(const char*& p, int& value) {
    char* end;
    errno = 0;
    long v = strtol(p, &end, 10);
    if (end == p) return false;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    value = static_cast<int>(v);
    p = end;
    return true;
}

int clamp_to_int(double v) {
    if (!(v == v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}
