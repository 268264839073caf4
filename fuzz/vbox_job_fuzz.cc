// Feeds arbitrary bytes to the job description reader.
#include <cstdint>
#include <cstdio>

#include "fuzz/quiet_stderr.h"
#include "job/vboxjob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) return 0;
    // The reader logs every stray item; keep that off the fuzzer's output.
    QUIET_STDERR quiet;
    VBOX_JOB job;
    job.parse(f);
    fclose(f);
    return 0;
}
