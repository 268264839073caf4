// Fault rules: a plain-text file <home>/fault-rules.txt that lets a test make
// VBoxManage misbehave. One rule per line:
//
//   <count> <pattern> <action> [argument text]
//
// <count> is how many more calls the rule applies to ("*" = always); it is
// counted down in the file itself. <pattern> is a shell glob ("*", "?") over
// the call's arguments joined by single spaces, global options such as -q
// left out; quote it with "..." when it holds spaces. Every matching rule
// applies. Blank lines and lines starting with "#" are ignored. The actions
// are listed in sim/vboxmanage/README.md.
#pragma once

#include <string>
#include <vector>

namespace vboxsim {

struct FaultSet {
    double delay = 0;     // seconds to wait before acting normally
    double hang = -1;     // >= 0: wait this long, print nothing, exit 1
    bool silent = false;  // print nothing, do nothing, exit 0
    bool rpc = false;     // fail with RPC_S_SERVER_UNAVAILABLE
    bool code = false;    // fail with `code_value`
    unsigned code_value = 0;
    std::string code_message;
    std::string version;  // --version answer instead of the real one
    bool no_processor_count = false;
    // Warnings the Linux wrapper prints before the output, in rule order:
    // "module" (kernel module not loaded), "chardev" (no /dev/vboxdrv), "libxml".
    std::vector<std::string> wrapper_warnings;
    std::string vm_state;  // showvminfo's VMState instead of the real one
    bool no_extpack = false;
    bool no_guest_additions = false;
    bool not_ready = false;                   // fail with the transient "The object is not ready"
    bool disk_full = false;                   // every settings or state write fails with ENOSPC
    std::vector<std::string> start_failures;  // power-up failure texts
    std::vector<std::string> vbox_log_lines;  // raw lines for VBox.log at start
};

// Applies and counts down the rules that match `call`. Malformed rules are
// skipped. Returns the combined effect (all defaults when none match).
FaultSet take_faults(const std::string& home, const std::string& call);

// Parses one rule line; false for comments, blanks and malformed lines.
struct FaultRule {
    long long count = -1;  // -1 = always
    std::string pattern, action, argument;
};
bool parse_fault_rule(const std::string& line, FaultRule& rule);
// Folds one rule's action into `f`; false (and `f` untouched) for an unknown
// action or a malformed argument.
bool apply_fault_rule(const FaultRule& rule, FaultSet& f);

}  // namespace vboxsim
