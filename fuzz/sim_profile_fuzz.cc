// Feeds arbitrary bytes, as a test might leave them in <home>/sim-profile or
// <home>/sim-host, to the profile and host-fact readers: an accepted profile
// is a known series whose version reads back as the same profile, and
// accepted host words parse again to the same facts.
#include <cstdint>
#include <string>

#include "sim/vboxmanage/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    vboxsim::Profile p;
    if (vboxsim::parse_profile(text, p)) {
        if (p.major < 5 || p.major > 7 || p.build < 0 || p.revision.empty()) __builtin_trap();
        vboxsim::Profile again;
        if (!vboxsim::parse_profile(p.version(), again) || again.version() != p.version() ||
            again.revision != p.revision)
            __builtin_trap();
        if (!p.at_least(p.major, p.minor, p.build) || p.at_least(p.major, p.minor, p.build + 1))
            __builtin_trap();
    }
    vboxsim::HostFacts h;
    std::string bad;
    if (vboxsim::parse_host_facts(text, h, bad)) {
        std::string words = std::string(h.amd ? "amd " : "") + (h.no_vtx ? "no-vtx " : "") +
                            (h.hypervisor ? "hypervisor " : "") + (h.arm ? "arm " : "") +
                            (h.broken_install ? "broken-install" : "");
        vboxsim::HostFacts again;
        if (!vboxsim::parse_host_facts(words, again, bad) || again.amd != h.amd ||
            again.no_vtx != h.no_vtx || again.hypervisor != h.hypervisor || again.arm != h.arm ||
            again.broken_install != h.broken_install)
            __builtin_trap();
    } else if (bad.empty()) {
        __builtin_trap();  // a refusal names the word it refused
    }
    return 0;
}
