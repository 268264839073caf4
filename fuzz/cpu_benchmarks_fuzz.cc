// Feeds arbitrary bytes to the CPU benchmark file reader and writes the
// result back out.
#include <cstdint>
#include <cstdio>

#include "records/hostinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static HOST_INFO h;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) return 0;
    h.parse_cpu_benchmarks(f);
    fclose(f);
    char buf[1024];
    FILE* out = fmemopen(buf, sizeof buf, "w");
    if (!out) return 0;
    h.write_cpu_benchmarks(out);
    fclose(out);
    return 0;
}
