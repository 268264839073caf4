#include "records/prefs_util.h"

#include <algorithm>
#include <cerrno>
#include <climits>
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
