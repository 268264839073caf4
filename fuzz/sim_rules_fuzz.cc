// Feeds arbitrary bytes to the simulator's fault-rule reader: every line is
// parsed, its action folded into a rule set, and its pattern matched against
// a few command texts.
#include <cstdint>
#include <string>

#include "sim/vboxmanage/faults.h"
#include "sim/vboxmanage/simutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    static const char* kCalls[] = {"", "--version", "showvminfo \"vm\" --machinereadable",
                                   "controlvm vm pause", "startvm vm --type headless"};
    vboxsim::FaultSet f;
    for (auto& line : vboxsim::split_lines(text)) {
        vboxsim::FaultRule r;
        if (!vboxsim::parse_fault_rule(line, r)) continue;
        if (r.count < -1) __builtin_trap();
        vboxsim::apply_fault_rule(r, f);
        for (const char* call : kCalls) vboxsim::glob_match(r.pattern.c_str(), call);
        vboxsim::glob_match(r.pattern.c_str(), r.argument.c_str());
    }
    if (f.delay < 0 || f.hang < -1) __builtin_trap();
    return 0;
}
