// Feeds arbitrary bytes, as a peer would send them over the VM process's
// control socket, to the request reader: what it accepts is one bounded
// line, and the request written back out reads the same.
#include <cstdint>
#include <string>

#include "sim/vboxmanage/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string received(reinterpret_cast<const char*>(data), size);
    vboxsim::Request req;
    if (!vboxsim::parse_request(received, req)) {
        size_t nl = received.find('\n');
        if (nl != std::string::npos && nl < vboxsim::kMaxRequestBytes) __builtin_trap();
        return 0;
    }
    if (received.find('\n') >= vboxsim::kMaxRequestBytes) __builtin_trap();
    for (const std::string* part : {&req.verb, &req.arg})
        if (part->find('\n') != std::string::npos) __builtin_trap();
    if (req.verb.find_first_of(" \t") != std::string::npos) __builtin_trap();
    if (req.verb.empty() && !req.arg.empty()) __builtin_trap();
    vboxsim::Request again;
    std::string line = req.verb + (req.arg.empty() ? "" : " " + req.arg) + "\n";
    if (!vboxsim::parse_request(line, again) || again.verb != req.verb || again.arg != req.arg)
        __builtin_trap();
    int cap = 0;
    if (vboxsim::parse_cap(req.arg, cap) && (cap < 1 || cap > 100)) __builtin_trap();
    return 0;
}
