// Feeds arbitrary bytes to the simulator's machine-definition reader and
// checks that what it accepts writes back to a text that reads the same.
#include <cstdint>
#include <string>

#include "sim/vboxmanage/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    vboxsim::Machine m;
    m.cfgfile = "/vms/vm/vm.vbox";
    if (!vboxsim::parse_machine_text(text, m)) return 0;
    std::string once = vboxsim::machine_text(m);
    vboxsim::Machine again;
    again.cfgfile = m.cfgfile;
    if (!vboxsim::parse_machine_text(once, again)) __builtin_trap();
    if (vboxsim::machine_text(again) != once) __builtin_trap();
    return 0;
}
