// Feeds arbitrary bytes to the checkpoint record reader.
#include <cstdint>
#include <cstdio>

#include "harness/vboxcheckpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) return 0;
    // The reader logs every stray item; keep that off the fuzzer's output.
    static FILE* sink = fopen("/dev/null", "w");
    FILE* saved = stderr;
    stderr = sink;
    VBOX_CHECKPOINT c;
    c.parse(f);
    stderr = saved;
    fclose(f);
    return 0;
}
