// Feeds arbitrary bytes to the host description reader (as the content of a
// host_info element; the first byte chooses kept items only), writes the
// record and reads it back: apart from its texts, the copy must write exactly
// as the original.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/mfile.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "records/hostinfo.h"

namespace {

// The record as written with its own texts (raw or escaped, cut) left out.
std::string numbers_written(const HOST_INFO& h, uint8_t flags) {
    static HOST_INFO copy;
    copy = h;
    for (char* t : {copy.domain_name, copy.ip_addr, copy.host_cpid, copy.p_vendor, copy.p_model,
                    copy.p_features, copy.os_name, copy.os_version, copy.product_name,
                    copy.mac_address, copy.virtualbox_version})
        t[0] = 0;
    MFILE m;
    MIOFILE out;
    out.init_mfile(&m);
    copy.write(out, flags & 2, flags & 4);
    return std::string(m.buffer, m.length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool kept_items_only = data[0] & 1;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    MIOFILE in;
    in.init_buf_read(text.c_str());
    XML_PARSER xp(&in);
    static HOST_INFO h;  // large: kept off the stack
    h = HOST_INFO();
    h.parse(xp, kept_items_only);
    char buf[256];
    for (int i = 0; i < h.opencl_cpu_prop_count; i++)
        h.opencl_cpu_prop[i].description(buf, sizeof buf);
    MFILE m;
    MIOFILE out;
    out.init_mfile(&m);
    h.write(out, data[0] & 2, data[0] & 4);
    const std::string written(m.buffer, m.length);
    MIOFILE back_in;
    back_in.init_buf_read(written.c_str() + strlen("<host_info>"));
    XML_PARSER back_xp(&back_in);
    static HOST_INFO back;
    back = HOST_INFO();
    back.parse(back_xp, false);
    // Texts are escaped into fixed buffers and may come back cut and
    // stripped; every other value must survive the trip unchanged.
    if (numbers_written(h, data[0]) != numbers_written(back, data[0])) abort();
    return 0;
}
