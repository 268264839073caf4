// Substitutes with arbitrary text, pattern and replacement into an output of
// exactly the given size, and compares with a plain reference: on success
// the same text, on overflow a terminated prefix of it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/str_util.h"

namespace {

std::string reference(const std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (!from.empty() && text.compare(i, from.size(), from) == 0) {
            out += to;
            i += from.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

// Input: one byte of output size, then text, pattern and replacement
// separated by zero bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int out_len = 1 + data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string parts[3];
    for (int i = 0; i < 3; i++) {
        size_t z = rest.find('\0');
        parts[i] = rest.substr(0, z);
        rest = z == std::string::npos ? std::string() : rest.substr(z + 1);
    }
    if (parts[1].empty()) return 0;
    std::vector<char> out(static_cast<size_t>(out_len));
    int rv = string_substitute(parts[0].c_str(), out.data(), out_len, parts[1].c_str(),
                               parts[2].c_str());
    std::string got(out.data(), strnlen(out.data(), out.size()));
    if (got.size() >= out.size()) abort();
    std::string want = reference(parts[0], parts[1], parts[2]);
    if (rv == 0 && got != want) abort();
    if (rv == ERR_BUFFER_OVERFLOW && want.compare(0, got.size(), got) != 0) abort();
    if (rv != 0 && rv != ERR_BUFFER_OVERFLOW) abort();
    return 0;
}
