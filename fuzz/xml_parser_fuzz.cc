// Drives the XML reader the way record parsers do (a loop of get_tag and a
// chain of typed readers, unknown elements skipped or copied), over a memory
// text or a stdio stream, then the in-memory helpers over the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/quiet_stderr.h"
#include "lib/miofile.h"
#include "lib/parse.h"

namespace {

void read_record(XML_PARSER& xp) {
    xp.parse_start("root");
    char attr[64], str[32];
    std::string s;
    int i;
    double d;
    unsigned long ul;
    unsigned long long ull;
    bool b;
    while (!xp.get_tag(attr, sizeof(attr))) {
        if (!xp.is_tag()) continue;
        if (xp.match_tag("/root")) break;
        if (xp.parse_str("s", str, sizeof(str))) continue;
        if (xp.parse_string("t", s)) continue;
        if (xp.parse_int("i", i)) continue;
        if (xp.parse_double("d", d)) continue;
        if (xp.parse_ulong("u", ul)) continue;
        if (xp.parse_ulonglong("v", ull)) continue;
        if (xp.parse_bool("b", b)) continue;
        if (xp.match_tag("c")) {
            xp.copy_element(s);
            continue;
        }
        xp.skip_unexpected(xp.current_item, false, "fuzz");
    }
}

void memory_helpers(const std::string& text) {
    char out[64];
    std::string s;
    bool b;
    int i;
    double d;
    parse_str(text.c_str(), "<s>", out, sizeof(out));
    parse_str(text.c_str(), "<t>", s);
    parse_bool(text.c_str(), "b", b);
    parse_int(text.c_str(), "<i>", i);
    parse_double(text.c_str(), "<d>", d);
    parse_attr(text.c_str(), "name", out, sizeof(out));
    extract_venue(text.c_str(), "home", out, sizeof(out));

    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    copy_element_contents(mf, "</root>", out, sizeof(out));
    mf.init_buf_read(text.c_str());
    char line[256];
    if (mf.fgets(line, sizeof(line))) skip_unrecognized(line, mf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;
    // The first byte picks the input layer; the rest is the document.
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    MIOFILE mf;
    FILE* f = nullptr;
    if (data[0] & 1) {
        f = fmemopen(const_cast<char*>(text.data()), text.size() ? text.size() : 1, "r");
        if (!f) return 0;
        mf.init_file(f);
    } else {
        mf.init_buf_read(text.c_str());
    }
    // The readers log skipped tags; keep that off the fuzzer's output.
    QUIET_STDERR quiet;
    XML_PARSER xp(&mf);
    read_record(xp);
    if (f) fclose(f);
    memory_helpers(text);
    return 0;
}
