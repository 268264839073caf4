// What a writer's format can carry back to its reader, for the fuzz targets'
// round-trip properties. The reader strips the white space around an
// element's text and then unescapes it, so a text comes back unchanged only
// when that leaves its written form as it was held; one written as held
// (not escaped) must hold no markup either, or it ends its element early.
// A number that "%f" writes as zero comes back as 0, which several readers
// take for "not given" and replace by a computed value.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/parse.h"
#include "lib/util.h"

inline std::string text_read_back(std::string written) {
    strip_whitespace(written);
    xml_unescape(written);
    return written;
}

inline bool text_survives_raw_write(const char* s) {
    return !strchr(s, '<') && text_read_back(s) == s;
}

inline bool text_survives_escaped_write(const char* s) {
    static char buf[65536];
    xml_escape(s, buf, sizeof buf);
    return text_read_back(buf) == s;
}

inline bool writes_as_zero(double v) {
    char buf[512];
    snprintf(buf, sizeof buf, "%f", v);
    return strtod(buf, nullptr) == 0;
}
