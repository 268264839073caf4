// Feeds arbitrary bytes to the proxy settings reader (as the content of a
// proxy_info element), writes what it accepts and reads that back. Server
// names are written as held, so the second read need not match the first.
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/mfile.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "records/proxy_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    MIOFILE in;
    in.init_buf_read(text.c_str());
    XML_PARSER xp(&in);
    PROXY_INFO p;
    if (p.parse_config(xp)) return 0;
    MFILE m;
    MIOFILE out;
    out.init_mfile(&m);
    p.write(out);
    const std::string written(m.buffer, m.length);
    MIOFILE back_in;
    back_in.init_buf_read(written.c_str() + strlen("<proxy_info>"));
    XML_PARSER back_xp(&back_in);
    PROXY_INFO back;
    back.parse(back_xp);
    return 0;
}
