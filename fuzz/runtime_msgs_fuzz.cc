// Feeds arbitrary bytes to one timer tick's handling of the client's
// messages: the same bytes stand as the process-control message, the
// heartbeat message (both placed raw, as a client could leave them, without
// a terminator) and an upload status file announced on the trickle-down
// channel. The first byte picks whether the runtime acts on requests; an
// acting run stays inside a critical section, so a quit or an abort is only
// recorded. Checks that recorded working-set sizes are finite and that a
// recorded upload status can be found.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/quiet_stderr.h"
#include "lib/error_numbers.h"
#include "lib/proc_util.h"
#include "runtime/runtime_state.h"

using namespace talox_rt;

namespace {

SHARED_MEM block;
APP_CLIENT_SHM handle;

char slot_dir[] = "/tmp/gw_rtmsgs_fuzz_XXXXXX";

void remove_slot() {
    std::string status_file = std::string(slot_dir) + "/talox_ufs_fuzz";
    unlink(status_file.c_str());
    rmdir(slot_dir);
}

// A slot directory of the fuzzer's own, made once and removed at exit. Upload
// status files are scanned from the working directory, so each input runs in
// the slot; the fuzzer's own working directory (relative corpus paths) is
// restored afterwards.
class InSlot {
  public:
    InSlot() {
        static bool made = false;
        if (!made) {
            if (!mkdtemp(slot_dir)) abort();
            atexit(remove_slot);
            made = true;
        }
        home_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (home_ < 0 || chdir(slot_dir)) abort();
    }
    ~InSlot() {
        if (fchdir(home_)) abort();
        close(home_);
    }

  private:
    int home_;
};

void put_raw(MSG_CHANNEL& ch, const uint8_t* data, size_t size) {
    memcpy(ch.buf + 1, data, std::min(size, sizeof ch.buf - 1));
    ch.buf[0] = 1;
}

void write_status_file(const uint8_t* data, size_t size) {
    FILE* f = fopen("talox_ufs_fuzz", "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    InSlot in_slot;
    reset_state();
    memset(&block, 0, sizeof block);
    handle.shm = &block;
    state.app_client_shm = &handle;
    records.options.watch_client = records.options.accept_control = 1;
    records.options.act_on_control = data[0] & 1;
    state.in_critical_section = records.options.act_on_control;
    state.handle_trickle_downs = true;
    ++data;
    --size;

    put_raw(block.process_control_request, data, size);
    put_raw(block.heartbeat, data, size);
    write_status_file(data, size);
    block.trickle_down.send_msg("<upload_file_status/>");

    QUIET_STDERR quiet;
    timer_tick();

    if (block.process_control_request.has_msg() || block.heartbeat.has_msg()) abort();
    if (!talox_is_finite(talox_status.wss) || !talox_is_finite(talox_status.max_wss)) abort();
    if (records.upload_file_status.size() > 1) abort();
    int expect =
        records.upload_file_status.empty() ? ERR_NOT_FOUND : records.upload_file_status[0].status;
    if (talox_upload_status("fuzz") != expect) abort();
    if (state.worker_thread_exit_flag) abort();
    return 0;
}
