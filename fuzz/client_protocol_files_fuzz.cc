// Writes arbitrary bytes as a file the application leaves in the slot
// (trickle-up, end marker) and as an upload request's file name, and reads
// them the way talox-client does: the reader returns the bytes (within its
// bound), the timeline's JSON text of them parses back (to the same bytes
// when they are valid UTF-8), and
// an upload request name is the non-empty rest after the prefix.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "sim/client/report.h"
#include "sim/client/slot.h"

namespace {

const std::string& scratch_file() {
    static std::string path = [] {
        const char* t = getenv("TMPDIR");
        return std::string(t && *t ? t : "/tmp") + "/client_protocol_files_fuzz." +
               std::to_string(getpid());
    }();
    return path;
}

// True when the bytes are valid UTF-8 (a strict dump accepts them).
bool valid_utf8(const std::string& bytes) {
    try {
        (void)client::Json(bytes).dump();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    FILE* f = fopen(scratch_file().c_str(), "wb");
    if (!f) return 0;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    const size_t limit = 1 + size % 512;
    std::string text;
    if (!client::read_protocol_file(scratch_file(), &text, limit)) __builtin_trap();
    if (text != bytes.substr(0, limit)) __builtin_trap();
    unlink(scratch_file().c_str());
    if (client::read_protocol_file(scratch_file(), &text)) __builtin_trap();

    // The timeline's JSON text of the bytes always parses; valid UTF-8 comes
    // back unchanged (other bytes are replaced, never passed through).
    std::string written = client::json_text(client::Json(bytes));
    try {
        std::string back = client::Json::parse(written).get<std::string>();
        if (valid_utf8(bytes) && back != bytes) __builtin_trap();
    } catch (const std::exception&) {
        __builtin_trap();
    }

    std::string logical;
    if (client::upload_request_name(bytes, &logical)) {
        if (logical.empty() || "talox_ufr_" + logical != bytes) __builtin_trap();
    } else if (bytes.size() > 10 && bytes.compare(0, 10, "talox_ufr_") == 0) {
        __builtin_trap();
    }
    return 0;
}
