// Round-trips arbitrary text through xml_escape and xml_unescape, and checks
// that the escapers and the unescaper stay inside their buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/parse.h"

namespace {

// What survives escaping: every byte except the dropped control bytes.
std::string expected_round_trip(const std::string& in) {
    std::string out;
    for (unsigned char c : in) {
        if (c >= 32 || c == '\t' || c == '\n' || c == '\r') out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string in = raw.substr(0, raw.find('\0'));

    // Room for the longest escape of every byte: nothing is cut.
    std::vector<char> esc(in.size() * 6 + 8);
    xml_escape(in.c_str(), esc.data(), static_cast<int>(esc.size()));
    std::string back(esc.data());
    xml_unescape(back);
    if (back != expected_round_trip(in)) abort();

    // Small buffers, exactly sized, so any write past the end is caught.
    const int len = size ? data[0] % 40 : 0;
    std::vector<char> small(static_cast<size_t>(len ? len : 1));
    xml_escape(in.c_str(), small.data(), len);
    non_ascii_escape(in.c_str(), small.data(), len);

    std::vector<char> unesc(in.begin(), in.end());
    unesc.push_back(0);
    xml_unescape(unesc.data());
    if (strlen(unesc.data()) > in.size()) abort();
    return 0;
}
