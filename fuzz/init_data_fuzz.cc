// Feeds arbitrary bytes to the init data reader, then writes the record
// back out, so every value the reader accepts also passes the writer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "records/app_init_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) return 0;
    static FILE* sink = fopen("/dev/null", "w");
    FILE* saved = stderr;
    stderr = sink;
    APP_INIT_DATA a;
    const int r = parse_init_data_file(f, a);
    fclose(f);
    if (!r) {
        APP_INIT_DATA copy(a);
        write_init_data_file(sink, copy);
    }
    stderr = saved;
    return 0;
}
