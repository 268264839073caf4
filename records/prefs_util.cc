#include "records/prefs_util.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/util.h"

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
    : position(xp.input->read_position), offset(xp.input->stream ? ftell(xp.input->stream) : -1) {}

namespace {

// The raw text the parser consumed between two marks; false when it can't
// be read back (a stream is left at `to` either way).
bool consumed_text(MIOFILE& in, const INPUT_MARK& from, const INPUT_MARK& to, std::string& out) {
    if (!in.stream) {
        if (!from.position || to.position < from.position) return false;
        out.assign(from.position, to.position);
        return true;
    }
    if (from.offset < 0 || to.offset < from.offset) return false;
    out.resize(static_cast<size_t>(to.offset - from.offset));
    const bool ok = !fseek(in.stream, from.offset, SEEK_SET) &&
                    fread(&out[0], 1, out.size(), in.stream) == out.size();
    return !fseek(in.stream, to.offset, SEEK_SET) && ok;
}

// True when `text` ends with the end tag of the element `name`.
bool ends_with_end_tag(const std::string& text, const char* name) {
    if (text.empty() || text.back() != '>') return false;
    const size_t lt = text.rfind('<');
    if (lt == std::string::npos) return false;
    std::string tag = text.substr(lt + 1, text.size() - lt - 2);
    strip_whitespace(tag);
    return tag == std::string("/") + name;
}

}  // namespace

void skip_element(XML_PARSER& xp, const INPUT_MARK& mark, const char* where) {
    const INPUT_MARK now(xp);
    std::string taken;
    // A reader that failed on an empty value has taken the end tag already:
    // a skip would look for another one and could run to the end of the input.
    if (!(now == mark) && consumed_text(*xp.input, mark, now, taken) &&
        ends_with_end_tag(taken, xp.current_item)) {
        return;
    }
    xp.skip_unexpected(xp.current_item, false, where);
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
