// Feeds arbitrary bytes to the checkpoint record reader; a record it accepts
// is written (in a scratch directory) and read back, and must come back as
// written: the harness restarts from exactly that text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/quiet_stderr.h"
#include "job/vboxcheckpoint.h"
#include "lib/syscalls.h"

namespace {

// The checkpoint file's text, or "" when it can't be read.
std::string file_text() {
    std::string s;
    if (FILE* f = fopen(kCheckpointFile, "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
    }
    return s;
}

void clean() {
    unlink(kCheckpointFile);
    unlink(kWebApiFile);
    unlink(kRemoteDesktopFile);
}

// The record's files are named relative to the current directory: each run
// writes them in a directory of its own, removed afterwards (the fuzzer may
// end without running exit handlers), and goes back to where it was.
struct SCRATCH_DIR {
    char path[32] = "/tmp/gw_checkpoint_fuzz_XXXXXX";
    int home = open(".", O_RDONLY | O_DIRECTORY);
    SCRATCH_DIR() {
        if (home < 0 || !mkdtemp(path) || chdir(path)) abort();
        sys_calls.fsync = [](int) { return 0; };  // speed: durability is not under test
    }
    ~SCRATCH_DIR() {
        clean();
        if (fchdir(home) || rmdir(path)) abort();
        close(home);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) return 0;
    // The reader logs every stray item; keep that off the fuzzer's output.
    QUIET_STDERR quiet;
    VBOX_CHECKPOINT c;
    const int r = c.parse(f);
    fclose(f);
    if (!r) {
        SCRATCH_DIR dir;
        if (c.write()) abort();
        const std::string first = file_text();
        VBOX_CHECKPOINT back;
        if (back.parse()) abort();
        clean();
        if (back.write()) abort();
        if (file_text() != first) abort();
    }
    return 0;
}
