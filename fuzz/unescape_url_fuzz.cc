// Decodes arbitrary text in place within a buffer of exactly its own size,
// and checks that escaping then decoding gives back the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int len = data[0];
    const std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string in = raw.substr(0, raw.find('\0'));

    std::vector<char> buf(in.c_str(), in.c_str() + in.size() + 1);
    unescape_url(buf.data(), len);
    size_t n = strlen(buf.data());
    if (n > in.size() || n > static_cast<size_t>(len)) abort();

    std::string s = in;
    unescape_url(s);
    if (s.size() > in.size()) abort();

    // Escaping triples a byte at most: 341 bytes fit the 1024-byte buffer.
    if (in.size() <= 340) {
        std::string round = in;
        escape_url(round);
        unescape_url(round);
        if (round != in) abort();
    }
    return 0;
}
