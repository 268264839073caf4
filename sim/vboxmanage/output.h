// How the simulated VBoxManage speaks: the version it reports, its error
// blocks ("VBoxManage: error: ..." with "Details: code NAME (0x...)" and an
// optional "Context:" line), syntax errors with the banner and usage, and
// the progress bar. Everything is written to the real streams at once.
#pragma once

#include <string>
#include <vector>

namespace vboxsim {

// The version shown everywhere is the profile's (profile.h).

// Result codes of the real tool.
enum : unsigned {
    kObjectNotFound = 0x80bb0001,
    kInvalidVmState = 0x80bb0002,
    kVmError = 0x80bb0003,
    kFileError = 0x80bb0004,
    kInvalidObjectState = 0x80bb0007,
    kObjectInUse = 0x80bb000c,
    kFailure = 0x80004005,
    kInvalidArg = 0x80070057,
    kAccessDenied = 0x80070005,
    kPlatformArchNotSupported = 0x80bb0012,
    kServerExecFailure = 0x80080005,
    kFactoryNotRegistered = 0x80040154,
    kCallFailed = 0x800706be,
    kRpcUnavailable = 0x800706ba,
};
// Symbolic name of a result code ("VBOX_E_OBJECT_NOT_FOUND"); "" if unknown.
std::string code_name(unsigned code);

// Where an error comes from, for its Details and Context lines.
struct ErrorSite {
    const char* component;  // "MachineWrap"
    const char* interface;  // "IMachine"
    const char* context;    // the call text, nullptr for none
    int line;
    const char* file;  // "VBoxManageMisc.cpp"
};

// Prints the error block to stderr; returns the exit status 1.
int com_error(const std::string& message, unsigned code, const ErrorSite& site);
// "VBoxManage: error: <text>" lines only (each physical line prefixed).
void error_lines(const std::string& text);
// A syntax error as the profile's series prints it; returns 2. 5.x/6.x:
// banner and usage of `command` on stdout, then "Syntax error: <message>" on
// stderr. 7.x: banner, "VBoxManage: error: <message>" on stderr, then usage.
int syntax_error(const std::string& command, const std::string& message);
// The warnings of the Linux wrapper script ("module", "chardev", "libxml"),
// on stdout before anything else, as the real wrapper prints them.
void wrapper_warnings(const std::vector<std::string>& kinds);
// The block of a service that can't be reached: "Failed to create the
// VirtualBox object!", the code line (CO_E_SERVER_EXEC_FAILURE 0x80080005 on
// Windows, NS_ERROR_FACTORY_NOT_REGISTERED 0x80040154 on XPCOM hosts) and
// the advice line. Returns the exit status 1.
int service_unreachable(unsigned code);
// "Warning: ..." on stderr, as the real tool warns of a deprecated option.
void warning_line(const std::string& text);
// "0%...10%...100%" and a newline on stderr.
void progress_bar();

}  // namespace vboxsim
