#include <cstdio>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/resolve.h"
#include "lib/syscalls.h"
#include "lib/util.h"
#include "runtime/runtime_state.h"

using namespace talox_rt;

#define TRICKLE_UP_FILENAME "trickle_up.xml"
#define UPLOAD_FILE_REQ_PREFIX "talox_ufr_"

// Longest logical name whose request file name fits 256 bytes.
static const size_t kMaxUploadName = 255 - strlen(UPLOAD_FILE_REQ_PREFIX);

int talox_send_trickle_up(const char* variety, const char* text) {
    FILE* f = talox_fopen(TRICKLE_UP_FILENAME, "wb");
    if (!f) return ERR_FOPEN;
    std::string buf = std::string("<variety>") + variety + "</variety>\n";
    if (text) buf += text;
    size_t n = sys_calls.fwrite(buf.data(), 1, buf.size(), f);
    // The data reaches the file only when the stream is closed.
    int close_failed = sys_calls.fclose(f);
    if (n != buf.size() || close_failed) return ERR_WRITE;
    state.have_new_trickle_up = true;
    return 0;
}

// The flag is dropped before the scan, so a "<have_trickle_down/>" that the
// timer thread records meanwhile survives a scan that finds nothing.
bool talox_receive_trickle_down(char* buf, int len) {
    state.handle_trickle_downs = true;
    if (!state.have_trickle_down.exchange(false)) return false;
    DirScanner dir(".");
    std::string name;
    while (dir.scan(name)) {
        if (name.find("trickle_down") == std::string::npos) continue;
        snprintf(buf, len, "%s", name.c_str());
        state.have_trickle_down = true;
        return true;
    }
    return false;
}

int talox_upload_file(const std::string& name) {
    std::string physical;
    int retval = talox_resolve_filename_s(name.c_str(), physical);
    if (retval) return retval;
    if (name.size() > kMaxUploadName) return ERR_INVALID_PARAM;
    char path[256];
    snprintf(path, sizeof path, "%s%s", UPLOAD_FILE_REQ_PREFIX, name.c_str());
    FILE* f = talox_fopen(path, "w");
    if (!f) return ERR_FOPEN;
    fclose(f);
    state.have_new_upload_file = true;
    state.handle_trickle_downs = true;
    return 0;
}

int talox_upload_status(const std::string& name) {
    RuntimeLock lock;
    for (const UPLOAD_FILE_STATUS& ufs : records.upload_file_status) {
        if (ufs.name == name) return ufs.status;
    }
    return ERR_NOT_FOUND;
}
