// The simulator's help: one usage entry per command it knows, listing the
// sub-commands and options it accepts (a subset of the real tool's), printed
// by "VBoxManage --help", "VBoxManage help [COMMAND]", "VBoxManage COMMAND
// --help" and under every syntax error. Pure output to standard output.
#pragma once

#include <string>

namespace vboxsim {

// Prints the usage of `command` (every command when it is empty or unknown).
// Returns false when `command` is not empty and not a known command.
bool print_usage(const std::string& command);

// Prints the program's full help: what it is, the global options, then the
// usage of every command.
void print_help();

}  // namespace vboxsim
