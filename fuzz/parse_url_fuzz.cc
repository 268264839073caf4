// Splits arbitrary text as a URL and runs the project-URL helpers on it,
// with every output buffer sized exactly as the headers promise, so that a
// write past the bound is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/url.h"

namespace {

void check_terminated(const char* field) {
    if (strnlen(field, 256) >= 256) abort();
}

void check_readable(const std::string& in) {
    std::vector<char> out(in.size() + 1);
    escape_project_url(in.c_str(), out.data());
    for (const char* p = out.data(); *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 128 || !(isalnum(c) || c == '-' || c == '.' || c == '_')) abort();
    }
}

void check_canonical(const std::string& in, size_t len) {
    std::vector<char> buf(std::max(len, in.size() + 1));
    memcpy(buf.data(), in.c_str(), in.size() + 1);
    std::vector<char> exact(buf.begin(), buf.begin() + static_cast<long>(len));
    exact.back() = 0;
    canonicalize_master_url(exact.data(), static_cast<int>(exact.size()));
    if (strlen(exact.data()) >= exact.size()) abort();
    std::string s = in;
    canonicalize_master_url(s);
    if (s.find("//", s.find("://") + 3) != std::string::npos) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string in = raw.substr(0, raw.find('\0'));

    PARSED_URL p;
    memset(&p, 'x', sizeof p);
    parse_url(in.c_str(), p);
    check_terminated(p.user);
    check_terminated(p.password);
    check_terminated(p.host);
    check_terminated(p.path);
    if (p.protocol < 0 || p.protocol > 3) abort();

    check_readable(in);
    check_canonical(in, 1 + (size ? data[0] % 64 : 0));
    valid_master_url(in.c_str());
    return 0;
}
