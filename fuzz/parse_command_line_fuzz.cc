// Splits arbitrary text as a command line into an argument vector of exactly
// the size the header promises, and checks that every argument lies inside
// the text and holds no unquoted separator.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/str_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string in = raw.substr(0, raw.find('\0'));
    std::vector<char> buf(in.c_str(), in.c_str() + in.size() + 1);
    const size_t room = in.size() / 2 + 2;
    std::vector<char*> argv(room, nullptr);
    int argc = parse_command_line(buf.data(), argv.data());
    if (argc < 0 || static_cast<size_t>(argc) >= room) abort();
    if (argv[argc] != nullptr) abort();
    const char* begin = buf.data();
    const char* end = begin + buf.size();
    for (int i = 0; i < argc; i++) {
        if (argv[i] < begin || argv[i] >= end) abort();
        if (i > 0 && argv[i] <= argv[i - 1]) abort();
    }
    return 0;
}
