// Feeds arbitrary bytes to the host description reader (as the content of a
// host_info element; the first byte chooses kept items only), writes the
// record and reads it back: apart from its texts, the copy must write exactly
// as the original, for every record whose coprocessor values the written
// form can carry (see fuzz/round_trip.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/round_trip.h"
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

bool device_carried(const OPENCL_DEVICE_PROP& d) {
    for (const char* t : {d.name, d.vendor, d.extensions, d.opencl_platform_version,
                          d.opencl_device_version, d.opencl_driver_version})
        if (!text_survives_raw_write(t)) return false;
    return true;
}

bool vendor_carried(const COPROC& c) {
    return !writes_as_zero(c.peak_flops) && !writes_as_zero(c.available_ram);
}

// The network texts, the host id, the MAC address and the coprocessor texts
// are written as held. A vendor record written for a list entry (a record
// left cleared by a failed element included) whose peak speed or memory size
// writes as 0 reads back with a computed one.
bool written_form_carries(const HOST_INFO& h, bool with_coprocs) {
    for (const char* t : {h.domain_name, h.ip_addr, h.host_cpid, h.mac_address})
        if (!text_survives_raw_write(t)) return false;
    for (int i = 0; i < h.opencl_cpu_prop_count; i++)
        if (!text_survives_raw_write(h.opencl_cpu_prop[i].platform_vendor) ||
            !device_carried(h.opencl_cpu_prop[i].opencl_cpu_info))
            return false;
    if (!with_coprocs) return true;
    const COPROCS& c = h.coprocs;
    for (const char* t :
         {c.nvidia.name, c.ati.name, c.ati.CALVersion, c.intel_gpu.name, c.intel_gpu.version})
        if (!text_survives_raw_write(t)) return false;
    const COPROC* vendors[] = {nullptr, &c.nvidia, &c.ati, &c.intel_gpu};
    for (int i = 1; i < c.count; i++) {
        const COPROC& e = c.coprocs[i];
        const int num = coproc_type_name_to_num(e.type);
        const COPROC& written = num >= 1 && num <= 3 ? *vendors[num] : e;
        if (!text_survives_raw_write(e.type) || !device_carried(written.coproc_opencl))
            return false;
        if (&written != &e && !vendor_carried(written)) return false;
    }
    return true;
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
    if (!written_form_carries(h, data[0] & 4)) return 0;
    const std::string first = numbers_written(h, data[0]), second = numbers_written(back, data[0]);
    if (first != second) {
        fprintf(stderr, "FIRST:\n%s\nSECOND:\n%s\n", first.c_str(), second.c_str());
        abort();
    }
    return 0;
}
