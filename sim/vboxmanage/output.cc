/*
 * Prints the simulated tool's messages straight to stdout and stderr, worded for the active
 * profile where the series differ. The error functions also return the exit status, so a caller
 * can end with "return com_error(...)" or the like. stdout may be buffered while stderr is not, so
 * functions that mix the two flush stdout before they write to stderr; without that, the order
 * would change when both go to one pipe. The profile must be set before a syntax error is printed,
 * since the banner and the layout depend on it.
 */
#include "sim/vboxmanage/output.h"

#include <cstdio>
#include <cstring>

#include "sim/vboxmanage/profile.h"
#include "sim/vboxmanage/simutil.h"
#include "sim/vboxmanage/usage.h"

namespace vboxsim {

// A linear search over the table; the empty result for an unlisted code is what com_error tests
// for.
std::string code_name(unsigned code) {
    static const struct {
        unsigned code;
        const char* name;
    } kNames[] = {
        {0x80bb0001, "VBOX_E_OBJECT_NOT_FOUND"},
        {0x80bb0002, "VBOX_E_INVALID_VM_STATE"},
        {0x80bb0003, "VBOX_E_VM_ERROR"},
        {0x80bb0004, "VBOX_E_FILE_ERROR"},
        {0x80bb0005, "VBOX_E_IPRT_ERROR"},
        {0x80bb0006, "VBOX_E_PDM_ERROR"},
        {0x80bb0007, "VBOX_E_INVALID_OBJECT_STATE"},
        {0x80bb0008, "VBOX_E_HOST_ERROR"},
        {0x80bb0009, "VBOX_E_NOT_SUPPORTED"},
        {0x80bb000a, "VBOX_E_XML_ERROR"},
        {0x80bb000b, "VBOX_E_INVALID_SESSION_STATE"},
        {0x80bb000c, "VBOX_E_OBJECT_IN_USE"},
        {0x80bb000d, "VBOX_E_PASSWORD_INCORRECT"},
        {0x80bb000e, "VBOX_E_MAXIMUM_REACHED"},
        {0x80bb000f, "VBOX_E_GSTCTL_GUEST_ERROR"},
        {0x80bb0010, "VBOX_E_TIMEOUT"},
        {0x80bb0012, "VBOX_E_PLATFORM_ARCH_NOT_SUPPORTED"},
        {0x80004005, "NS_ERROR_FAILURE"},
        {0x80070057, "NS_ERROR_INVALID_ARG"},
        {0x80070005, "E_ACCESSDENIED"},
        {0x80004002, "NS_NOINTERFACE"},
        {0x80040154, "NS_ERROR_FACTORY_NOT_REGISTERED"},
        {0x80080005, "CO_E_SERVER_EXEC_FAILURE"},
        {0x800706ba, "RPC_S_SERVER_UNAVAILABLE"},
        {0x800706be, "NS_ERROR_CALL_FAILED"},
        {0x8000ffff, "NS_ERROR_UNEXPECTED"},
    };
    for (auto& n : kNames)
        if (n.code == code) return n.name;
    return "";
}

void error_lines(const std::string& text) {
    for (auto& l : split_lines(text)) fprintf(stderr, "VBoxManage: error: %s\n", l.c_str());
}

// The message may span several lines, each prefixed by error_lines; the Details line follows and
// is built in two parts, because its ending depends on the context.
int com_error(const std::string& message, unsigned code, const ErrorSite& site) {
    error_lines(message);
    std::string name = code_name(code);
    // Only the name falls back, the number stays as given: 0x80bb0011, which is not in the table,
    // prints as "code NS_ERROR_FAILURE (0x80bb0011)".
    if (name.empty()) name = "NS_ERROR_FAILURE";
    fprintf(stderr, "VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s",
            name.c_str(), code, site.component, site.interface);
    // The Details line is still open here, so both branches must end it. With a null context,
    // site.line and site.file are not used.
    if (site.context) {
        fprintf(stderr, ", callee nsISupports\n");
        fprintf(stderr, "VBoxManage: error: Context: \"%s\" at line %d of file %s\n", site.context,
                site.line, site.file);
    } else {
        fprintf(stderr, "\n");
    }
    return 1;
}

// The conditions run from newest to oldest and the first match wins: 7.0 gives 2024, 6.1 gives
// 2022 and 5.2 gives 2020. The product name loses its "VM " from 7.1 on.
static void banner() {
    const Profile& p = profile();
    printf("Oracle %sVirtualBox Command Line Management Interface Version %s\n",
           p.at_least(7, 1) ? "" : "VM ", p.version().c_str());
    printf("Copyright (C) 2005-%d Oracle and/or its affiliates\n\n", p.at_least(7, 1)   ? 2025
                                                                     : p.at_least(7, 0) ? 2024
                                                                     : p.at_least(6, 0) ? 2022
                                                                                        : 2020);
}

int syntax_error(const std::string& command, const std::string& message) {
    fflush(stdout);
    banner();
    if (profile().at_least(7, 0)) {
        // Each switch between the streams needs a flush, so that banner, error and usage keep this
        // order in a shared pipe.
        fflush(stdout);
        fprintf(stderr, "VBoxManage: error: %s\n", message.c_str());
        fflush(stderr);
        printf("\n");
        print_usage(command);
        fflush(stdout);
        return 2;
    }
    // Before 7.0 the usage comes first and the message last, so one flush ahead of the message is
    // enough.
    print_usage(command);
    fflush(stdout);
    fprintf(stderr, "\nSyntax error: %s\n", message.c_str());
    return 2;
}

void warning_line(const std::string& text) {
    fflush(stdout);
    fprintf(stderr, "Warning: %s\n", text.c_str());
}

namespace {

// This text and the two below are printf formats with exactly one %s each, filled in by
// wrapper_warnings; a literal percent sign added here would have to be doubled.
const char kModuleWarning[] =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel (%s) or it failed to\n"
    "         load. Please recompile the kernel module and install it by\n\n"
    "           sudo /sbin/vboxconfig\n\n"
    "         You will not be able to start VMs until this problem is fixed.\n";

const char kCharDeviceWarning[] =
    "WARNING: The character device /dev/vboxdrv does not exist.\n"
    "\t Please install the virtualbox-dkms package and the appropriate\n"
    "\t headers, most likely linux-headers-%s.\n\n"
    "\t You will not be able to start VMs until this problem is fixed.\n";

const char kLibxmlWarning[] =
    "warning: libxml2 version %s: the XML library has not been initialised\n";

// Gives "unknown" when the file can't be opened or is empty. The newline is cut off because the
// result is placed in the middle of a sentence.
std::string kernel_release() {
    char rel[256] = "unknown";
    FILE* p = fopen("/proc/sys/kernel/osrelease", "r");
    if (p) {
        if (fgets(rel, sizeof rel, p)) rel[strcspn(rel, "\n")] = 0;
        fclose(p);
    }
    return rel;
}

}  // namespace

// Prints in the order given; a repeated kind prints again and an unknown one is skipped.
void wrapper_warnings(const std::vector<std::string>& kinds) {
    for (const std::string& k : kinds) {
        if (k == "module")
            printf(kModuleWarning, kernel_release().c_str());
        else if (k == "chardev")
            printf(kCharDeviceWarning, kernel_release().c_str());
        else if (k == "libxml")
            printf(kLibxmlWarning, "2.9.14");
    }
    fflush(stdout);
}

// Any code other than kFactoryNotRegistered gets the CO_E_SERVER_EXEC_FAILURE line, since the
// number is part of the fixed text and not formatted from the argument.
int service_unreachable(unsigned code) {
    const char* line =
        code == kFactoryNotRegistered
            ? "Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not registered "
              "(extended info not available)"
            : "Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed "
              "(extended info not available)";
    error_lines(std::string("Failed to create the VirtualBox object!\n") + line +
                "\nMost likely, the VirtualBox COM server is not running or failed to start.");
    return 1;
}

void progress_bar() {
    fprintf(stderr, "0%%...10%%...20%%...30%%...40%%...50%%...60%%...70%%...80%%...90%%...100%%\n");
}

}  // namespace vboxsim
