#include "lib/url.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/str_util.h"

namespace {

const char kHex[] = "0123456789ABCDEF";

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void copy_field(char* dst, const char* src, size_t size) { snprintf(dst, size, "%s", src); }

// Text without leading digits gives 0, and parsing stops at the first character that is not a
// digit, so "8080/x" gives 8080. Values outside the range of int are clamped rather than wrapped.
int port_number(const char* text) {
    errno = 0;
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int hex_value(unsigned char c) {
    // Masking with 0xdf folds lower case to upper: 'a' (0x61) becomes 'A' (0x41), giving 10.
    if (c >= 'A') return ((c & 0xdf) - 'A') + 10;
    return c - '0';
}

bool starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

}  // namespace

void parse_url(const char* url, PARSED_URL& parsed) {
    static const struct {
        const char* scheme;
        int protocol;
    } kSchemes[] = {{"http://", 1}, {"https://", 2}, {"socks://", 3}};
    const char* rest = url;
    parsed.protocol = 0;
    for (const auto& s : kSchemes) {
        if (starts_with(url, s.scheme)) {
            parsed.protocol = s.protocol;
            rest = url + strlen(s.scheme);
            break;
        }
    }
    // A working copy, because the separators found below are overwritten with terminators; url
    // itself stays unchanged.
    char buf[256];
    copy_field(buf, rest, sizeof buf);
    parsed.user[0] = parsed.password[0] = 0;
    char* host = buf;
    if (char* at = strchr(buf, '@')) {
        *at = 0;
        if (char* colon = strchr(buf, ':')) {
            *colon = 0;
            copy_field(parsed.password, colon + 1, sizeof parsed.password);
        }
        copy_field(parsed.user, buf, sizeof parsed.user);
        host = at + 1;
    }
    parsed.path[0] = 0;
    // The path is cut off before the port is looked for, so a ":" inside the path is not taken for
    // a port.
    if (char* slash = strchr(host, '/')) {
        copy_field(parsed.path, slash + 1, sizeof parsed.path);
        *slash = 0;
    }
    if (char* colon = strchr(host, ':')) {
        parsed.port = port_number(colon + 1);
        *colon = 0;
    } else {
        parsed.port = parsed.protocol == 2 ? 443 : 80;
    }
    copy_field(parsed.host, host, sizeof parsed.host);
}

void c2x(char* what) {
    // The number is read completely before its digits are overwritten: "10" becomes "0A", "255"
    // becomes "FF".
    unsigned n = static_cast<unsigned>(atoi(what)) & 0xff;
    what[0] = kHex[n >> 4];
    what[1] = kHex[n & 15];
    what[2] = 0;
}

void escape_url(const char* in, char* out, int len) {
    if (len < 1) return;
    int y = 0;
    // One step writes up to three characters. With len 10 the last step may start at y = 6,
    // filling 6 to 8 and leaving index 9 for the terminator.
    for (const char* p = in; *p && y < len - 3; p++) {
        if (is_alnum(*p)) {
            out[y++] = *p;
        } else {
            // Unsigned, so that a byte above 127 gives an index from 8 to 15 instead of a negative
            // one.
            unsigned char c = static_cast<unsigned char>(*p);
            out[y++] = '%';
            out[y++] = kHex[c >> 4];
            out[y++] = kHex[c & 15];
        }
    }
    out[y] = 0;
}

void escape_url(std::string& url) {
    char buf[1024];
    escape_url(url.c_str(), buf, sizeof buf);
    url = buf;
}

void unescape_url(char* buf, int len) {
    int x = 0, y = 0;
    for (; buf[x] && y < len; ++x, ++y) {
        // x never falls behind y, so writing in place cannot destroy unread input. Both following
        // characters are tested first, which keeps the reads inside the text: "%41%" becomes "A%".
        if (buf[x] == '%' && buf[x + 1] && buf[x + 2]) {
            int v = hex_value(static_cast<unsigned char>(buf[x + 1])) * 16 +
                    hex_value(static_cast<unsigned char>(buf[x + 2]));
            buf[y] = static_cast<char>(static_cast<unsigned char>(v & 0xff));
            x += 2;
        } else {
            buf[y] = buf[x];
        }
    }
    buf[y] = 0;
}

void unescape_url(std::string& url) {
    char buf[1024];
    copy_field(buf, url.c_str(), sizeof buf);
    unescape_url(buf, 1023);
    url = buf;
}

void escape_url_readable(const char* in, char* out) {
    if (const char* p = strstr(in, "://")) in = p + 3;
    char* o = out;
    for (; *in; in++) {
        char c = *in;
        *o++ = (is_alnum(c) || c == '-' || c == '.' || c == '_') ? c : '_';
    }
    *o = 0;
}

void escape_project_url(const char* in, char* out) {
    escape_url_readable(in, out);
    size_t n = strlen(out);
    if (n > 0 && out[n - 1] == '_') out[n - 1] = 0;
}

void canonicalize_master_url(char* url, int len) {
    char buf[1024];
    bool secure = false;
    if (const char* p = strstr(url, "://")) {
        // "://" starts at offset 5 after "https" and at 4 after "http". The scheme is dropped from
        // buf, so its own slashes escape the collapsing below.
        secure = (p - url) == 5;
        copy_field(buf, p + 3, sizeof buf);
    } else {
        copy_field(buf, url, sizeof buf);
    }
    char* q;
    while ((q = strstr(buf, "//")) != nullptr) strcpy_overlap(q, q + 1);
    size_t n = strlen(buf);
    // The limit leaves room in buf for the added slash and the terminator.
    if ((n == 0 || buf[n - 1] != '/') && n < 1022) {
        buf[n] = '/';
        buf[n + 1] = 0;
    }
    if (len < 1) return;
    snprintf(url, static_cast<size_t>(len), "http%s://%s", secure ? "s" : "", buf);
}

void canonicalize_master_url(std::string& url) {
    char buf[1024];
    copy_field(buf, url.c_str(), sizeof buf);
    canonicalize_master_url(buf, sizeof buf);
    url = buf;
}

bool valid_master_url(const char* url) {
    const char* p;
    if (starts_with(url, "http://")) {
        p = url + 7;
    } else if (starts_with(url, "https://")) {
        p = url + 8;
    } else {
        return false;
    }
    const char* dot = strchr(p, '.');
    if (!dot || dot == p) return false;
    const char* slash = strchr(dot, '/');
    if (!slash || slash == dot + 1) return false;
    return url[strlen(url) - 1] == '/';
}

bool is_https(const char* url) { return starts_with(url, "https://"); }
