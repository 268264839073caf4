// Feeds arbitrary text to the /proc/<pid>/stat line parser. A process can
// name itself anything (blanks, parentheses, newlines), so the parser must
// never read past the text or accept a line that doesn't hold every field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/platform/procinfo_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    PLATFORM_PROC_ENTRY e;
    memset(&e, 0, sizeof(e));
    if (platform_parse_proc_stat(text.c_str(), 4096, 100, e)) {
        if (strnlen(e.command, sizeof(e.command)) == sizeof(e.command)) __builtin_trap();
        if (e.cpu_time < 0) __builtin_trap();
    }
    return 0;
}
