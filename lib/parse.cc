#include "lib/parse.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/syscalls.h"
#include "lib/util.h"

namespace {

constexpr int kSmall = 256;
constexpr int kStringMax = 262144;

bool at_end(int c) { return c == -1 || c == 0; }
// The range test keeps isspace() to arguments it is defined for, and makes bytes from 128 up count
// as text in whatever locale.
bool is_space(int c) { return c >= 0 && c < 128 && isspace(c); }

bool is_end_tag(const char* item, const char* name) {
    return item[0] == '/' && !strcmp(item + 1, name);
}

bool is_self_closing(const char* item, const char* name) {
    const size_t n = strlen(name);
    // Reading item[n + 1] stays inside the string: the first n characters matched and item[n] is
    // '/', so at least the NUL follows.
    return !strncmp(item, name, n) && item[n] == '/' && item[n + 1] == 0;
}

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && !s.compare(s.size() - end.size(), end.size(), end);
}

// Bounded append used by the tag and text readers: false when full. The
// text stays NUL-terminated, also when reading stops halfway.
struct SINK {
    char* buf;
    int cap;  // characters that fit, without the NUL
    int n = 0;
    bool put(int c) {
        if (n >= cap) return false;
        buf[n++] = static_cast<char>(c);
        buf[n] = 0;
        return true;
    }
    bool starts(const char* s, int k) const {
        return n >= k && !memcmp(buf, s, static_cast<size_t>(k));
    }
    void end() { buf[n] = 0; }
};

}  // namespace

XML_PARSER::XML_PARSER(MIOFILE* in) : item_is_tag(false), input(in) { current_item[0] = 0; }

bool XML_PARSER::match_tag(const char* s) const { return !strcmp(current_item, s); }

// Keeps a sliding window of the last two characters and compares it before shifting in the new
// one. Because the window slides rather than restarts, "--->" still ends a comment: its last three
// characters match.
XML_ITEM XML_PARSER::skip_past(const char* end, XML_ITEM found) {
    int last2 = 0, last1 = 0;
    for (;;) {
        const int c = input->read_char();
        if (at_end(c)) return XML_PARSE_EOF;
        if (c == end[2] && last1 == end[1] && last2 == end[0]) return found;
        last2 = last1;
        last1 = c;
    }
}

// Success is reported as XML_PARSE_TAG, the same as for a real tag, so callers need read_tag()'s
// comment flag to tell the two apart.
XML_ITEM XML_PARSER::scan_comment() { return skip_past("-->", XML_PARSE_TAG); }

XML_ITEM XML_PARSER::scan_cdata(char* buf, int len) {
    if (!buf) return skip_past("]]>", XML_PARSE_CDATA);
    if (len < 1) return XML_PARSE_EOF;
    SINK out{buf, len - 1};
    for (;;) {
        const int c = input->read_char();
        if (at_end(c)) return XML_PARSE_EOF;
        if (!out.put(c)) {
            while (!at_end(input->read_char())) {
            }
            return XML_PARSE_EOF;
        }
        // Checked at every '>', so the first "]]>" is always the last three
        // characters; looking only there keeps long sections linear.
        if (c == '>' && out.n >= 3 && !memcmp(buf + out.n - 3, "]]>", 3)) {
            buf[out.n - 3] = 0;
            return XML_PARSE_CDATA;
        }
    }
}

// Called with the '<' already consumed. The name runs to the first whitespace and the rest goes to
// the attribute buffer: <app id="7"> gives the name "app" and the attributes id="7".
XML_ITEM XML_PARSER::read_tag(char* buf, int len, char* attr_buf, int attr_len, bool& comment,
                              bool skip_cdata_content) {
    SINK name{buf, len - 1};
    SINK attr{attr_buf, attr_buf ? attr_len - 1 : 0};
    buf[0] = 0;
    bool in_name = true;
    // count is the number of characters since '<'. The comment and CDATA prefixes have 3 and 8
    // characters, so each needs testing at one position, just after its last character was stored.
    for (int count = 1;; ++count) {
        const int c = input->read_char();
        if (at_end(c)) return XML_PARSE_EOF;
        if (c == '>') break;
        if (is_space(c) && in_name) {
            // The whitespace that ends the name is dropped, later whitespace goes to the
            // attributes. A '/' still goes to the name, so "<br />" and "<br/>" both become "br/",
            // the form is_self_closing() looks for.
            in_name = false;
        } else if (c == '/' || (in_name && !is_space(c))) {
            if (!name.put(c)) return XML_PARSE_OVERFLOW;
        } else {
            attr.put(c);  // attributes beyond the buffer are dropped
        }
        if (count == 3 && name.starts("!--", 3)) {
            comment = true;
            return scan_comment();
        }
        if (count == 8 && name.starts("![CDATA[", 8)) {
            // The content overwrites the prefix from the start of buf. Eight stored characters
            // imply len is at least 9, so the length passed on is never below 1.
            return scan_cdata(skip_cdata_content ? nullptr : buf, len - 8);
        }
    }
    name.end();
    if (attr_buf && attr_len > 0) attr.end();
    return XML_PARSE_TAG;
}

// c is the first character of the text, already read by get_aux(). Text that runs into the end of
// input without a '<' is reported as XML_PARSE_EOF, not as data.
XML_ITEM XML_PARSER::read_text(int c, char* buf, int len) {
    SINK text{buf, len - 1};
    for (;;) {
        if (!text.put(c)) return XML_PARSE_OVERFLOW;
        c = input->read_char();
        if (at_end(c)) return XML_PARSE_EOF;
        if (c == '<') break;
    }
    // The '<' belongs to the next item; without pushing it back, the following read would take the
    // tag's name for text.
    input->_ungetc(c);
    text.end();
    return XML_PARSE_DATA;
}

XML_ITEM XML_PARSER::get_aux(char* buf, int len, char* attr_buf, int attr_len) {
    if (attr_buf && attr_len > 0) attr_buf[0] = 0;
    if (len < 1) return XML_PARSE_OVERFLOW;
    for (;;) {
        int c;
        do c = input->read_char();
        while (is_space(c));
        if (at_end(c)) return XML_PARSE_EOF;
        item_line = input->line;
        item_column = input->column - 1;
        bool comment = false;
        const XML_ITEM r =
            c == '<' ? read_tag(buf, len, attr_buf, attr_len, comment) : read_text(c, buf, len);
        if (comment && r != XML_PARSE_EOF) continue;  // comments are invisible
        if (r == XML_PARSE_TAG || r == XML_PARSE_DATA || r == XML_PARSE_CDATA)
            strip_whitespace(buf);
        return r;
    }
}

// When this returns true, item_is_tag keeps its earlier value and current_item may hold part of an
// item, so neither describes what was just read.
bool XML_PARSER::get_tag(char* attr_buf, int attr_len) {
    const XML_ITEM r = get_aux(current_item, sizeof(current_item), attr_buf, attr_len);
    if (r == XML_PARSE_EOF || r == XML_PARSE_OVERFLOW) return true;
    item_is_tag = r == XML_PARSE_TAG;
    // Text is cut here too, without any error. A tag of 246 characters has an end tag item of 247,
    // which still fits the kSmall buffers used by expect_end_tag().
    if (strlen(current_item) > kXmlTagCut) current_item[kXmlTagCut] = 0;
    return false;
}

// The counterpart of get_tag() for content and end tags: it updates item_is_tag but leaves
// current_item alone, which the typed readers and a later skip_unexpected() rely on for the
// element's name.
XML_ITEM XML_PARSER::read_item(char* buf, int len) {
    const XML_ITEM r = get_aux(buf, len, nullptr, 0);
    if (r == XML_PARSE_TAG) item_is_tag = true;
    if (r == XML_PARSE_DATA || r == XML_PARSE_CDATA) item_is_tag = false;
    return r;
}

bool XML_PARSER::parse_start(const char* name) {
    char buf[kSmall];
    XML_ITEM r = read_item(buf, sizeof(buf));
    if (r != XML_PARSE_TAG) return false;
    // A declaration such as <?xml version="1.0"?> arrives as the tag "?xml", its attributes
    // dropped. Attributes of the root tag are dropped as well, so they don't disturb the
    // comparison with name.
    if (strstr(buf, "?xml")) {
        r = read_item(buf, sizeof(buf));
        if (r != XML_PARSE_TAG) return false;
    }
    return !strcmp(buf, name);
}

bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    if (len < 1) return false;
    if (is_self_closing(current_item, name)) {
        buf[0] = 0;
        return true;
    }
    if (strcmp(current_item, name)) return false;
    return parse_str_aux(name, buf, len);
}

// Expects either the end tag at once or one run of content followed by the end tag. "a<!-- x
// --></n>" works because comments are skipped, but "a<!-- x -->b</n>" fails: the second text
// stands where the end tag is expected. buf may have been overwritten even when the result is
// false.
bool XML_PARSER::parse_str_aux(const char* name, char* buf, int len) {
    const XML_ITEM content = read_item(buf, len);
    if (content == XML_PARSE_TAG) {
        if (!is_end_tag(buf, name)) return false;
        buf[0] = 0;
        return true;
    }
    if (content != XML_PARSE_DATA && content != XML_PARSE_CDATA) return false;
    if (!expect_end_tag(name)) return false;
    // Unescaping comes after get_aux() has stripped whitespace, so a space or newline written as a
    // character reference at either end survives. In CDATA "&lt;" is literal text and stays as it
    // is.
    if (content == XML_PARSE_DATA) xml_unescape(buf);
    return true;
}

bool XML_PARSER::parse_string(const char* name, std::string& value) {
    // Tested before allocating, so that the failed attempts in a chain of readers don't each cost
    // a 262144-byte buffer.
    if (strcmp(current_item, name) && !is_self_closing(current_item, name)) return false;
    std::unique_ptr<char[]> buf(new char[kStringMax]);
    if (!parse_str(name, buf.get(), kStringMax)) return false;
    value = buf.get();
    return true;
}

// Consumes one item whether or not it is the expected end tag; on a mismatch that item is lost to
// the caller.
bool XML_PARSER::expect_end_tag(const char* name) {
    char buf[kSmall];
    return read_item(buf, sizeof(buf)) == XML_PARSE_TAG && is_end_tag(buf, name);
}

// Reads the content of a numeric element into buf. Returns 1 for text to
// convert, 0 for an empty element (value 0), -1 for failure.
int XML_PARSER::read_number_text(const char* name, char* buf) {
    // buf must have kSmall bytes. After a result of 1 the end tag is still unread, after 0 it has
    // been consumed.
    if (strcmp(current_item, name)) return -1;
    const XML_ITEM r = read_item(buf, kSmall);
    if (r == XML_PARSE_TAG) return is_end_tag(buf, name) ? 0 : -1;
    return r == XML_PARSE_DATA || r == XML_PARSE_CDATA ? 1 : -1;
}

template <class T, class CONVERT>
bool XML_PARSER::parse_number(const char* name, T& value, CONVERT convert) {
    char buf[kSmall];
    const int r = read_number_text(name, buf);
    if (r <= 0) {
        if (r == 0) value = 0;
        return r == 0;
    }
    T v;
    // If the text doesn't convert, the end tag is still in the input and current_item still names
    // the element, so a following skip_unexpected() on current_item stops at that end tag.
    if (!convert(buf, v)) return false;
    if (!expect_end_tag(name)) return false;
    value = v;
    return true;
}

namespace {

// Whole-text conversions; false on a range error or trailing characters.
template <class T, class F>
bool convert_whole(const char* s, T& out, F f) {
    char* end;
    // The strto functions set errno on a range error but don't clear it on success, so an old
    // error would otherwise reject a good number.
    errno = 0;
    out = f(s, &end);
    return !errno && !*end;
}

}  // namespace

bool XML_PARSER::parse_int(const char* name, int& value) {
    return parse_number(name, value, [](const char* s, int& out) {
        long v;
        if (!convert_whole(s, v, [](const char* t, char** e) { return strtol(t, e, 0); }))
            return false;
        if (v < INT_MIN || v > INT_MAX) return false;
        out = static_cast<int>(v);
        return true;
    });
}

// "nan" and "inf" read as numbers by strtod, but no record field can hold
// one: a NaN compares false with every bound a caller checks.
bool XML_PARSER::parse_double(const char* name, double& value) {
    return parse_number(name, value, [](const char* s, double& out) {
        double v;
        if (!convert_whole(s, v, [](const char* t, char** e) { return strtod(t, e); }))
            return false;
        if (!std::isfinite(v)) return false;
        out = v;
        return true;
    });
}

bool XML_PARSER::parse_ulong(const char* name, unsigned long& value) {
    return parse_number(name, value, [](const char* s, unsigned long& out) {
        return convert_whole(s, out, [](const char* t, char** e) { return strtoul(t, e, 0); });
    });
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& value) {
    return parse_number(name, value, [](const char* s, unsigned long long& out) {
        return convert_whole(s, out, [](const char* t, char** e) { return strtoull(t, e, 0); });
    });
}

// Does not go through parse_number() because the rules differ: the self-closing form means true
// and an empty element is refused. Words don't convert, so "<x>true</x>" gives false as the result
// and leaves value unchanged.
bool XML_PARSER::parse_bool(const char* name, bool& value) {
    if (is_self_closing(current_item, name)) {
        value = true;
        return true;
    }
    if (strcmp(current_item, name)) return false;
    char buf[kSmall];
    const XML_ITEM r = read_item(buf, sizeof(buf));
    if (r != XML_PARSE_DATA && r != XML_PARSE_CDATA) return false;
    char* end;
    const long v = strtol(buf, &end, 0);
    if (*end) return false;
    if (!expect_end_tag(name)) return false;
    value = v != 0;
    return true;
}

void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
    if (verbose) {
        fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n",
                time_to_string(dtime()), tag, where);
    }
    // An end tag or a self-closing tag has no content to skip; going on would swallow the elements
    // after it.
    if (strchr(tag, '/')) return;
    // The open elements, innermost last; kept on the heap rather than in
    // recursion so that deep nesting in a hostile file cannot exhaust the stack.
    std::vector<std::string> open{tag};
    char buf[kSmall];
    while (!open.empty()) {
        const int c = input->read_char();
        if (at_end(c)) return;
        // Text is passed over one character at a time without being stored, so its length doesn't
        // matter.
        if (c != '<') continue;
        bool comment = false;
        // CDATA content is skipped unread, so markup inside it neither opens nor closes an
        // element.
        const XML_ITEM r = read_tag(buf, sizeof(buf), nullptr, 0, comment, true);
        if (r == XML_PARSE_EOF) return;
        if (r != XML_PARSE_TAG || comment) continue;
        strip_whitespace(buf);
        // Only the innermost open element can be closed. Skipping "a" over "<b><c/></b></a>": b is
        // pushed, "c/" is ignored for its slash, "/b" pops b, "/a" pops a and the loop ends.
        if (is_end_tag(buf, open.back().c_str())) {
            open.pop_back();
        } else if (!strchr(buf, '/')) {
            open.emplace_back(buf);
        }
    }
}

int XML_PARSER::copy_element(std::string& out) {
    const size_t n = strlen(current_item);
    // Rebuilt from current_item, which holds the name without attributes, so attributes don't
    // appear in the copy.
    out = std::string("<") + current_item + ">";
    // Must come before the test for any slash, which would reject "x/" as if it were an end tag.
    if (n && current_item[n - 1] == '/') return 0;
    if (strchr(current_item, '/')) return ERR_XML_PARSE;
    const std::string end_tag = std::string("</") + current_item + ">";
    std::string text;
    // The limit covers content and end tag together: with the four characters of "</a>", 1019
    // remain for the content.
    while (text.size() < 1023) {
        const int c = input->read_char();
        if (at_end(c)) return ERR_XML_PARSE;
        text += static_cast<char>(c);
        if (!ends_with(text, end_tag)) continue;
        text.erase(text.size() - end_tag.size());
        strip_whitespace(text);
        out += text + end_tag;
        return 0;
    }
    return ERR_XML_PARSE;
}

// ---------------------------------------------------------------------------
// Values out of XML text in memory.

bool parse_bool(const char* buf, const char* name, bool& value) {
    if (!strstr(buf, name)) return false;
    const std::string n(name);
    // A self-closing form anywhere in buf is tried first, so it wins over a "<name>N" form that
    // stands earlier.
    if (strstr(buf, ("<" + n + "/>").c_str()) || strstr(buf, ("<" + n + " />").c_str())) {
        value = true;
        return true;
    }
    const std::string start = "<" + n + ">";
    const char* p = strstr(buf, start.c_str());
    if (!p) return false;
    errno = 0;
    const long v = strtol(p + start.size(), nullptr, 0);
    if (errno) return false;
    value = v != 0;
    return true;
}

bool parse_str(const char* buf, const char* tag, char* out, int len) {
    if (len < 1) return false;
    const char* p = strstr(buf, tag);
    if (!p) return false;
    p = strchr(p, '>');
    if (!p) return false;
    ++p;
    const char* e = strchr(p, '<');
    if (!e) return false;
    size_t n = static_cast<size_t>(e - p);
    // The cut can fall inside an escape. A remainder such as "&am" matches no entity, so
    // xml_unescape() leaves it as it is.
    if (n > static_cast<size_t>(len) - 1) n = static_cast<size_t>(len) - 1;
    memcpy(out, p, n);
    out[n] = 0;
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

bool parse_str(const char* buf, const char* tag, std::string& value) {
    char out[1024];
    if (!parse_str(buf, tag, out, sizeof(out))) return false;
    value = out;
    return true;
}

namespace {

// The text after `tag` in buf, or null when the tag is missing.
const char* after_tag(const char* buf, const char* tag) {
    const char* p = strstr(buf, tag);
    return p ? p + strlen(tag) : nullptr;
}

}  // namespace

bool parse_int(const char* buf, const char* tag, int& value) {
    const char* p = after_tag(buf, tag);
    if (!p) return false;
    char* end;
    errno = 0;
    const long v = strtol(p, &end, 0);
    // end == p means no digits were found, so "<n></n>" is a failure here, whereas
    // XML_PARSER::parse_int() stores 0 for it.
    if (end == p || errno || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

bool parse_double(const char* buf, const char* tag, double& value) {
    const char* p = after_tag(buf, tag);
    if (!p) return false;
    char* end;
    errno = 0;
    const double v = strtod(p, &end);
    if (end == p || errno || !std::isfinite(v)) return false;
    value = v;
    return true;
}

// out is emptied first, so each early return leaves an empty string. For id="7" and the attribute
// id the result is 7; escapes in the value are not decoded.
void parse_attr(const char* buf, const char* attr, char* out, int len) {
    if (len < 1) return;
    out[0] = 0;
    const char* p = strstr(buf, attr);
    if (!p) return;
    p = strchr(p, '"');
    if (!p) return;
    ++p;
    const char* e = strchr(p, '"');
    if (!e) return;
    size_t n = static_cast<size_t>(e - p);
    if (n > static_cast<size_t>(len) - 1) n = static_cast<size_t>(len) - 1;
    memcpy(out, p, n);
    out[n] = 0;
}

namespace {

// Shared loop of the escapers: stops before the output passes out+len-8
// (the longest escape, "&#255;", then still fits with its NUL).
template <class F>
void escape_with(const char* in, char* out, int len, F escape_one) {
    if (len < 1) return;
    int pos = 0;
    // At pos = len - 8 the six characters of "&#255;" end at index len - 3 and their NUL at len -
    // 2. A len from 1 to 7 makes the limit negative, so the result is empty.
    for (const char* p = in; *p && pos <= len - 8; ++p) {
        // The cast makes a byte such as 0xE9 arrive as 233; as a signed char it would be negative
        // and miss the c >= 128 tests. The return value is the number of characters written, 0 for
        // a dropped byte.
        pos += escape_one(static_cast<unsigned char>(*p), out + pos);
    }
    out[pos] = 0;
}

int char_ref(unsigned char c, char* out) { return sprintf(out, "&#%d;", c); }

}  // namespace

void xml_escape(const char* in, char* out, int len) {
    escape_with(in, out, len, [](unsigned char c, char* o) -> int {
        if (c == '&') return sprintf(o, "&amp;");
        if (c == '<') return sprintf(o, "&lt;");
        // Has to precede the c < 32 test, which would drop tab, newline and CR; a tab becomes
        // "&#9;".
        if (c >= 128 || c == '\t' || c == '\n' || c == '\r') return char_ref(c, o);
        if (c < 32) return 0;
        *o = static_cast<char>(c);
        return 1;
    });
}

// '&' and '<' pass unchanged, so existing markup and escapes are not escaped a second time.
void non_ascii_escape(const char* in, char* out, int len) {
    escape_with(in, out, len, [](unsigned char c, char* o) -> int {
        if (c >= 128) return char_ref(c, o);
        *o = static_cast<char>(c);
        return 1;
    });
}

namespace {

struct ENTITY {
    const char* text;
    size_t len;
    char c;
};
const ENTITY kEntities[] = {
    {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&amp;", 5, '&'}};

// "&#N": the byte N stands for (N saturates at INT_MAX, so a long run of
// digits is harmless); `in` moves past the next ';' or, without one, the digits.
char char_reference(const char*& in) {
    const char* p = in + 2;
    long n = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        const int d = *p - '0';
        // The test runs before multiplying, so n never exceeds INT_MAX. With n = 214748364, a
        // digit 7 gives exactly 2147483647, while an 8 saturates; once saturated, n stays there.
        n = n > (INT_MAX - d) / 10 ? INT_MAX : n * 10 + d;
    }
    const char* semi = strchr(p, ';');
    in = semi ? semi + 1 : p;
    return static_cast<char>(static_cast<unsigned char>(n & 0xFF));
}

}  // namespace

// Works in place because a decoded character is shorter than its escape, so out never overtakes
// in. Output is not scanned again: "&amp;lt;" becomes "&lt;", not "<".
void xml_unescape(char* s) {
    const char* in = s;
    char* out = s;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        bool done = false;
        for (const ENTITY& e : kEntities) {
            if (!strncmp(in, e.text, e.len)) {
                *out++ = e.c;
                in += e.len;
                done = true;
                break;
            }
        }
        if (done) continue;
        // Requires a decimal digit, so "&#x41;" and a lone '&' are copied literally.
        if (in[1] == '#' && isdigit(static_cast<unsigned char>(in[2]))) {
            *out++ = char_reference(in);
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}

void xml_unescape(std::string& s) {
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back(0);
    xml_unescape(buf.data());
    s = buf.data();
}

// ---------------------------------------------------------------------------
// Element copies from files.

int copy_element_contents(FILE* f, const char* end_tag, char* out, int len) {
    if (len < 1) return ERR_XML_PARSE;
    out[0] = 0;
    char line[kSmall];
    int room = len, pos = 0, result = 0;
    while (fgets(line, sizeof(line), f)) {
        if (strstr(line, end_tag)) return result;
        const int n = static_cast<int>(strlen(line));
        // room is what is left of out, the NUL included. The strict test leaves one byte unused:
        // with room = 10, a line of 8 characters is taken and one of 9 is not.
        if (n < room - 1) {
            memcpy(out + pos, line, static_cast<size_t>(n) + 1);
            pos += n;
            room -= n;
        } else {
            // Reading goes on after a line that doesn't fit, so f still ends up behind the end
            // tag; later lines that fit are still appended.
            result = ERR_XML_PARSE;
        }
    }
    return ERR_XML_PARSE;
}

int copy_element_contents(MIOFILE& f, const char* end_tag, char* out, int len) {
    if (len < 1) return ERR_XML_PARSE;
    out[0] = 0;
    char line[kSmall];
    int room = len, pos = 0;
    while (f.fgets(line, sizeof(line))) {
        if (strstr(line, end_tag)) return 0;
        const int n = static_cast<int>(strlen(line));
        // Stops at once, leaving f in the middle of the element, unlike the FILE version.
        if (n >= room - 1) return ERR_XML_PARSE;
        memcpy(out + pos, line, static_cast<size_t>(n) + 1);
        pos += n;
        room -= n;
    }
    return ERR_XML_PARSE;
}

int copy_element_contents(FILE* f, const char* end_tag, std::string& out) {
    out.clear();
    const std::string end(end_tag);
    int c;
    while ((c = fgetc(f)) != EOF) {
        // The test comes before the new character is added, so the character right after the end
        // tag is read and discarded.
        if (ends_with(out, end)) break;
        out += static_cast<char>(c);
    }
    // The end tag may also be the very last text of the file.
    if (!ends_with(out, end)) return ERR_XML_PARSE;
    out.erase(out.size() - end.size());
    return 0;
}

int copy_element_contents(MIOFILE& f, const char* end_tag, std::string& out) {
    out.clear();
    char line[kSmall];
    while (f.fgets(line, sizeof(line))) {
        if (strstr(line, end_tag)) return 0;
        out += line;
    }
    fprintf(stderr, "copy_element_contents(): no end tag\n");
    return ERR_XML_PARSE;
}

namespace {

// The next whole line of f, newline included, however long: a tag is never
// missed for straddling two fgets() pieces. False at end of file with
// nothing read.
bool read_whole_line(FILE* f, std::string& line) {
    line.clear();
    char piece[kSmall];
    while (fgets(piece, sizeof(piece), f)) {
        line += piece;  // a piece that starts with a NUL byte adds nothing
        if (!line.empty() && line.back() == '\n') break;
    }
    // A last line without a newline still counts as a line.
    return !line.empty();
}

}  // namespace

int dup_element_contents(FILE* f, const char* end_tag, char** out) {
    size_t cap = 4000000, n = 0;
    char* buf = static_cast<char*>(malloc(cap));
    if (!buf) return ERR_XML_PARSE;
    std::string line;
    while (read_whole_line(f, line)) {
        if (line.find(end_tag) != std::string::npos) {
            // n excludes the NUL, hence n + 1. If realloc() fails, the old block is still valid
            // and is freed below; *out is set only on success.
            char* copy = static_cast<char*>(realloc(buf, n + 1));
            if (!copy) break;
            copy[n] = 0;
            *out = copy;
            return 0;
        }
        const size_t l = line.size();
        if (n + l + 1 > cap) {
            // Doubling keeps the number of reallocations low; the second operand covers a line too
            // long even for that. With n = 3999990 and a line of 20, 4000011 bytes are needed and
            // cap becomes 8000000.
            const size_t grown = std::max(cap * 2, n + l + 1);
            char* p = static_cast<char*>(realloc(buf, grown));
            if (!p) break;
            buf = p;
            cap = grown;
        }
        memcpy(buf + n, line.data(), l);
        n += l;
    }
    free(buf);
    return ERR_XML_PARSE;
}

int dup_element(FILE* f, const char* name, char** out) {
    const std::string start = std::string("<") + name + ">\n";
    const std::string end = std::string("</") + name + ">";
    char* p = nullptr;
    int retval = strcatdup(p, const_cast<char*>(start.c_str()));
    std::string line;
    while (!retval && read_whole_line(f, line)) {
        if (line.find(end) != std::string::npos) {
            retval = strcatdup(p, const_cast<char*>((end + "\n").c_str()));
            if (retval) break;
            *out = p;
            return 0;
        }
        retval = strcatdup(p, &line[0]);
    }
    // A failed strcatdup() leaves p pointing to the text so far, so it can be freed here; p is
    // null if the first call failed.
    free(p);
    return retval ? retval : ERR_XML_PARSE;
}

// ---------------------------------------------------------------------------
// Edits of text buffers.

namespace {

// Writes `middle` at p, followed by the text at tail (cut to 4095 characters).
void splice(char* p, const char* middle, const char* tail) {
    // tail lies in the buffer being overwritten, so it is saved before middle is written; a longer
    // middle would otherwise destroy it.
    char rest[4096];
    strncpy(rest, tail, sizeof(rest) - 1);
    rest[sizeof(rest) - 1] = 0;
    const size_t m = strlen(middle);
    memmove(p, middle, m);
    memcpy(p + m, rest, strlen(rest) + 1);
}

}  // namespace

void replace_element_contents(char* buf, const char* start, const char* end,
                              const char* replacement) {
    char* p = strstr(buf, start);
    if (!p) return;
    p += strlen(start);
    const char* q = strstr(p, end);
    if (!q) return;
    // The start and end markers stay: with "<a>", "</a>" and "22", "<a>1</a>" becomes "<a>22</a>".
    splice(p, replacement, q);
}

bool remove_element(char* buf, const char* start, const char* end) {
    char* p = strstr(buf, start);
    if (!p) return false;
    const char* q = strstr(p + strlen(start), end);
    if (!q) return false;
    q += strlen(end);
    // The text only moves down, so the buffer never grows, and the whole tail is kept without the
    // cut that splice() makes.
    memmove(p, q, strlen(q) + 1);
    return true;
}

bool str_replace(char* buf, const char* s1, const char* s2) {
    char* p = strstr(buf, s1);
    if (!p) return false;
    splice(p, s2, p + strlen(s1));
    return true;
}

// For a<venue name="x">b</venue>c, venue x gives "b" and venue y gives "ac". The result is built
// in a string of its own, so out is written only after in has been read.
void extract_venue(const char* in, const char* venue, char* out, int len) {
    if (len < 1) return;
    const std::string start = std::string("<venue name=\"") + venue + "\">";
    std::string result;
    if (const char* p = strstr(in, start.c_str())) {
        result = p + start.size();
        const size_t e = result.find("</venue");
        if (e != std::string::npos) result.erase(e);
    } else {
        const char* rest = in;
        while (const char* v = strstr(rest, "<venue")) {
            result.append(rest, v);
            const char* e = strstr(v, "</venue>");
            if (!e) {
                // A block that is never closed drops everything from its start tag to the end of
                // the text.
                rest = v + strlen(v);
                break;
            }
            rest = e + strlen("</venue>");
        }
        result += rest;
    }
    const size_t n = std::min(result.size(), static_cast<size_t>(len) - 1);
    memcpy(out, result.data(), n);
    out[n] = 0;
}

// When a line is longer than buf, its excess is lost, since in moves past the newline. Text after
// the last newline is not returned, and in then stays where it is.
char* sgets(char* buf, int len, char*& in) {
    char* nl = strchr(in, '\n');
    if (!nl || len < 1) return nullptr;
    size_t n = static_cast<size_t>(nl - in);
    if (n > static_cast<size_t>(len) - 1) n = static_cast<size_t>(len) - 1;
    memcpy(buf, in, n);
    buf[n] = 0;
    in = nl + 1;
    return buf;
}

int skip_unrecognized(char* line, MIOFILE& f) {
    const char* p = strchr(line, '<');
    if (!p) return ERR_XML_PARSE;
    // A second '<' on the line is taken as the end tag, as in "<a>1</a>", so no further lines are
    // read.
    if (strchr(p + 1, '<')) return 0;
    const char* q = strchr(p + 1, '>');
    if (!q) return ERR_XML_PARSE;
    if (q[-1] == '/') return 0;
    const std::string end = "</" + std::string(p + 1, q) + ">";
    char buf[kSmall];
    while (f.fgets(buf, sizeof(buf))) {
        if (strstr(buf, end.c_str())) return 0;
    }
    return ERR_XML_PARSE;
}

int copy_stream(FILE* in, FILE* out) {
    char buf[1024];
    for (;;) {
        const size_t n = fread(buf, 1, sizeof(buf), in);
        if (sys_calls.fwrite(buf, 1, n, out) != n) return ERR_FWRITE;
        // A short read ends the copy. An input of 2048 bytes takes two full blocks and then an
        // empty one.
        if (n < sizeof(buf)) return 0;
    }
}

// p changes only on success, so after ERR_MALLOC the caller still owns the old text. s must not
// point into p, because realloc() may move the block before s is copied.
int strcatdup(char*& p, char* s) {
    const size_t old = p ? strlen(p) : 0;
    char* q = static_cast<char*>(realloc(p, old + strlen(s) + 1));
    if (!q) return ERR_MALLOC;
    strcpy(q + old, s);
    p = q;
    return 0;
}
