// Feeds arbitrary bytes to the simulator's guest scenario reader and to the
// guest position text kept in saved states and snapshots.
#include <cstdint>
#include <string>
#include <vector>

#include "sim/vboxmanage/guest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> problems;
    std::vector<vboxsim::Step> steps = vboxsim::parse_scenario(text, problems);
    for (auto& s : steps) {
        // Every step the reader accepts must hold what the VM process relies on.
        if (s.seconds < 0 || s.percent < 0 || s.percent > 100 || s.bytes < 0) __builtin_trap();
        if (!s.file.empty() && s.file != "-" && !vboxsim::safe_guest_name(s.file)) __builtin_trap();
    }
    vboxsim::GuestPosition p;
    if (vboxsim::parse_position(text, p)) {
        vboxsim::GuestPosition q;
        if (!vboxsim::parse_position(vboxsim::position_text(p), q) || q.pc != p.pc)
            __builtin_trap();
    }
    return 0;
}
