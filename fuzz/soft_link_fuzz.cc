// Feeds arbitrary bytes to the reader of soft-link files as a file's
// contents: the name it resolves to is the logical name itself or the text
// of the first line's <soft_link> element, always terminated within the
// buffer given (whose size the first byte chooses), never longer than it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/scratch_dir.h"
#include "lib/resolve.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = scratch_dir() + "/input_file";
    if (size == 0) return 0;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);

    const int len = 1 + data[0] * 4;
    std::vector<char> physical(static_cast<size_t>(len) + 16, 'Z');
    check(talox_resolve_filename(path.c_str(), physical.data(), len) == 0);
    const size_t n = strnlen(physical.data(), static_cast<size_t>(len));
    check(n < static_cast<size_t>(len));
    for (size_t i = static_cast<size_t>(len); i < physical.size(); i++) check(physical[i] == 'Z');
    const std::string contents(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string first_line = contents.substr(0, contents.find('\n'));
    if (first_line.find("<soft_link>") == std::string::npos)
        check(path.compare(0, n, physical.data()) == 0);

    std::string resolved;
    check(talox_resolve_filename_s(path.c_str(), resolved) == 0);
    check(resolved.size() < 1024);
    return 0;
}
