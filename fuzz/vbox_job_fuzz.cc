// Feeds arbitrary bytes to the job description reader, once for the harness
// log and once to a listener, whose records must each stand at a place in
// the file (or nowhere, for the two kinds that stand nowhere).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/quiet_stderr.h"
#include "job/vboxjob.h"

namespace {

class CHECKED : public VBOX_JOB_LISTENER {
  public:
    explicit CHECKED(size_t size) : size_(static_cast<long>(size)) {}
    void found(const VBOX_JOB_RECORD& r) override {
        const bool nowhere =
            r.what == VBOX_JOB_FOUND::LEFT_OUT || r.what == VBOX_JOB_FOUND::CANT_OPEN;
        if (nowhere != (r.line == 0)) abort();
        if (!nowhere && (r.line < 1 || r.column < 1 || r.line > size_ + 1 || r.column > size_ + 1))
            abort();
        vbox_job_log_text(r);
    }

  private:
    long size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;
    // The reader logs every stray item; keep that off the fuzzer's output.
    QUIET_STDERR quiet;
    for (int listen = 0; listen < 2; ++listen) {
        FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
        if (!f) return 0;
        VBOX_JOB job;
        CHECKED checked(size);
        job.parse(f, listen ? &checked : nullptr);
        fclose(f);
    }
    return 0;
}
