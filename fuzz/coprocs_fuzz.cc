// Feeds arbitrary bytes to the coprocessor list reader (as the content of a
// coprocs element), writes the list both ways, builds its descriptions and
// summary, and reads the written list back.
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/mfile.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "records/coproc.h"

static void describe(COPROCS& c) {
    char buf[512];
    c.summary_string(buf, sizeof buf);
    c.nvidia.description(buf, sizeof buf);
    c.ati.description(buf, sizeof buf);
    c.nvidia.coproc_opencl.description(buf, sizeof buf, "NVIDIA");
    c.intel_gpu.coproc_opencl.description(buf, 16, "intel_gpu");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    MIOFILE in;
    in.init_buf_read(text.c_str());
    XML_PARSER xp(&in);
    COPROCS c;
    c.parse(xp);
    describe(c);
    MFILE m;
    MIOFILE out;
    out.init_mfile(&m);
    c.write_xml(out, true);
    c.write_xml(out, false);
    const std::string written(m.buffer, m.length);
    MIOFILE back_in;
    back_in.init_buf_read(written.c_str() + strlen("    <coprocs>\n"));
    XML_PARSER back_xp(&back_in);
    COPROCS back;
    back.parse(back_xp);
    describe(back);
    return 0;
}
