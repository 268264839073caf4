// vboxmanage::VBOX_VM: hypervisor discovery, registration and removal.

#include "controller/vbox_vboxmanage.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "controller/vbox_vboxmanage_steps.h"
#include "job/vboxlogging.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/util.h"
#include "records/app_init_data.h"
#include "runtime/talox_api.h"

namespace vboxmanage {

VBOX_VM::VBOX_VM() = default;
VBOX_VM::~VBOX_VM() = default;

namespace {

// The first line of "--version" output that is a version: digits, a full
// stop and a digit first ("6.1.38r153438", "4.1.2_Ubuntur38459"). On hosts
// whose kernel driver is missing, warning lines come before it.
bool is_version_line(const std::string& line) {
    // The cast to unsigned char matters because isdigit is undefined for negative values, which a
    // plain char holding a non-ASCII byte can be.
    size_t i = 0;
    while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) i++;
    // The length test comes before line[i + 1] is read, so a line that ends at its full stop is
    // rejected without reading past it. For "6.1.38r153438", i stops at 1, line[1] is '.' and
    // line[2] is '1', so the line counts as a version.
    return i > 0 && i + 1 < line.size() && line[i] == '.' &&
           isdigit(static_cast<unsigned char>(line[i + 1]));
}

// Sorts the output line by line: the first version line goes to version, and the rest, later
// version-like lines included, to warnings. "WARNING: x\r\n6.1.38r153438\r\n" gives version
// "6.1.38r153438" and warnings "WARNING: x\n". Both results are emptied first, so version stays
// empty when no line qualifies, which get_version_information relies on.
void split_version_output(const std::string& out, std::string& version, std::string& warnings) {
    version.clear();
    warnings.clear();
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        // A last line without a newline makes nl npos; substr then takes the rest of the text, and
        // start is set to the end so that the loop finishes.
        std::string line = out.substr(start, nl == std::string::npos ? nl : nl - start);
        start = nl == std::string::npos ? out.size() : nl + 1;
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        if (version.empty() && is_version_line(line)) {
            version = line;
        } else {
            warnings += line + "\n";
        }
    }
}

}  // namespace

// Settles the per-user directory of VirtualBox before the first VBoxManage command runs, since
// that command already depends on it. The result is that of the version query, or kVmNotFound when
// no directory can be chosen.
int VBOX_VM::initialize() {
    APP_INIT_DATA aid;
    talox_get_init_data_p(&aid);
    virtualbox_install_directory.clear();
    const char* env_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (env_home) {
        virtualbox_home_directory = env_home;
    } else if (home) {
        virtualbox_home_directory = std::string(home) + "/.VirtualBox";
    }
    // A sandboxed task gets the directory beside the project directory even if VBOX_USER_HOME was
    // set, and so does a process without HOME. The choice made above stands only outside a sandbox
    // with HOME present.
    if (aid.using_sandbox || !home) {
        // An empty project directory would put VirtualBox's home at the
        // file-system root ("/../virtualbox"): refuse rather than guess.
        if (!aid.project_dir[0]) {
            vboxlog_msg(
                "No directory for VirtualBox's per-user data: %s and the project "
                "directory is empty.",
                aid.using_sandbox ? "the task runs in a sandbox" : "HOME is not set");
            return kVmNotFound;
        }
        virtualbox_home_directory = std::string(aid.project_dir) + "/../virtualbox";
        if (!talox_file_exists(virtualbox_home_directory.c_str())) {
            talox_mkdir(virtualbox_home_directory.c_str());
        }
        // Child processes inherit the environment, so this is how the VBoxManage commands learn of
        // the directory. The last argument, 1, replaces a value that is already there. A failure
        // is logged and initialization goes on.
        if (setenv("VBOX_USER_HOME", virtualbox_home_directory.c_str(), 1) != 0) {
            vboxlog_msg("Failed to modify the VBOX_USER_HOME path.");
        }
    }
    int r = get_version_information(virtualbox_version);
    // The result is ignored on purpose of the flow: without a guest additions image the path is
    // merely not filled in, and initialize still succeeds.
    if (r == 0) get_guest_additions(virtualbox_guest_additions);
    return r;
}

int VBOX_VM::get_version_information(std::string& version) {
    std::string out;
    // The output goes to a local string, so neither version nor the stored warnings change unless
    // the query succeeds and a version line is found.
    int r = vbm_run(*this, "--version ", "version check", kVbmChecked, &out);
    if (r) return r;
    std::string v, warnings;
    split_version_output(out, v, warnings);
    if (v.empty()) {
        // A broken installation prints its warnings and no version: no VM
        // could be set up with options that depend on the version.
        vboxlog_msg("VirtualBox printed no version (the installation may be broken):\n%s",
                    out.c_str());
        return kVmNotFound;
    }
    // Kept for is_system_ready, which searches these lines for the kernel driver warnings as well
    // as its own query's output.
    virtualbox_version_warnings = warnings;
    version = "VirtualBox VboxManage Interface (Version: " + v + ")";
    return 0;
}

int VBOX_VM::get_guest_additions(std::string& path) {
    std::string out;
    int r = vbm_run(*this, "list systemproperties", "guest additions", kVbmChecked, &out);
    std::string value;
    // A missing label gives kVmNotFound whatever the command returned, and leaves path as it was.
    // Once the label is found path is overwritten, and it ends up empty if the value is blank or
    // names a file that does not exist.
    if (!vbm_text_after(out, "Default Guest Additions ISO:", '\n', value)) return kVmNotFound;
    strip_whitespace(value);
    path = value;
    if (path.empty()) return kVmNotFound;
    if (!talox_file_exists(path.c_str())) {
        path.clear();
        return kVmNotFound;
    }
    return r;
}

namespace {

// Warnings of VirtualBox's Linux wrapper script that mean no VM can start:
// the kernel module is not loaded, or its character device does not exist.
const char kNoHardwareVirtualisation[] =
    "VirtualBox needs hardware virtualisation (VT-x/AMD-V), which this computer does not offer.";

// is_system_ready looks for these as substrings, so they must match the wrapper's wording exactly,
// punctuation included.
const char* const kDriverWarnings[] = {
    "WARNING: The vboxdrv kernel module is not loaded.",
    "WARNING: The character device /dev/vboxdrv does not exist.",
};

// "yes" 1, "no" 0, else -1, for a "Processor supports ...:" line.
int processor_supports(const std::string& hostinfo, const char* feature) {
    std::string value;
    if (!vbm_text_after(hostinfo, std::string("Processor supports ") + feature + ":", '\n',
                        value)) {
        return -1;
    }
    strip_whitespace(value);
    return value == "yes" ? 1 : value == "no" ? 0 : -1;
}

// Records what "list hostinfo" says of the processor's VT-x/AMD-V; false
// (logged) when VirtualBox 6.1 or later, which has no software mode, reports
// them missing on an x86 processor: no VM could start. A processor without
// PAE and long mode is no x86 one (an ARM host): there startvm itself says
// that the x86 VM can't run, which ends the task instead of rescheduling it.
bool hardware_virtualisation_usable(VBOX_VM& vm, const std::string& hostinfo) {
    // Stored in the VM object before any decision, so the field holds 1, 0 or -1 (not reported)
    // even when the function goes on to return true.
    vm.host_hw_virtualization = processor_supports(hostinfo, "HW virtualization");
    // Only an explicit "no" to both features marks a processor as not x86; an absent line (-1)
    // still counts as x86. With HW virtualization "no", PAE "yes" and VirtualBox 6.1.38 the
    // function returns false; with "no" to all three it returns true.
    bool x86 =
        processor_supports(hostinfo, "PAE") != 0 || processor_supports(hostinfo, "long mode") != 0;
    if (vm.host_hw_virtualization != 0 || !x86 || !vm.is_virtualbox_version_at_least(6, 1, 0)) {
        return true;
    }
    vboxlog_msg("%s", kNoHardwareVirtualisationNote);
    return false;
}

}  // namespace

// Runs through its checks without an early return, so each problem found is logged while message
// keeps the text of the last one. Call it after initialize: it uses the version and the warnings
// recorded there. A failing command whose output passes the checks returns false with message
// untouched.
bool VBOX_VM::is_system_ready(std::string& message) {
    std::string out;
    int r = vbm_run(*this, "list hostinfo ", "host info", kVbmChecked, &out);
    bool ready = r == 0;
    if (out.empty()) {
        vboxlog_msg("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (!vbm_contains(out, "Processor count:")) {
        vboxlog_msg("WARNING: Communication with VM Hypervisor failed.");
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    if (!hardware_virtualisation_usable(*this, out)) {
        message = kNoHardwareVirtualisation;
        ready = false;
    }
    // The version query's warnings count too: the wrapper prints them before
    // every command's output.
    for (const char* warning : kDriverWarnings) {
        // Either source is enough, so a warning seen only during the version query still makes the
        // system not ready.
        if (!vbm_contains(out, warning) && !vbm_contains(virtualbox_version_warnings, warning)) {
            continue;
        }
        vboxlog_msg("%s", warning);
        vboxlog_msg("WARNING: Please update/recompile VirtualBox kernel drivers.");
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    return ready;
}

// The pack is "Oracle VM VirtualBox Extension Pack" up to 7.0 and "Oracle
// VirtualBox Extension Pack" from 7.1; it serves remote desktop while its
// VRDE module is VBoxVRDP (up to 7.2.5).
bool VBOX_VM::is_extpack_installed() {
    std::string out;
    int r = vbm_run(*this, "list extpacks", "extpack detection", kVbmQuiet, &out);
    // Neither pack name is a substring of the other, because of the "VM" in the older one, so both
    // have to be tried.
    return r == 0 &&
           (vbm_contains(out, "Oracle VM VirtualBox Extension Pack") ||
            vbm_contains(out, "Oracle VirtualBox Extension Pack")) &&
           vbm_contains(out, "VBoxVRDP");
}

int VBOX_VM::get_default_network_interface(std::string& name) {
    std::string out;
    int r = vbm_run(*this, "list bridgedifs", "default interface", kVbmChecked, &out);
    std::string value;
    // As in get_guest_additions, a missing label leaves the caller's string alone and yields
    // kVmNotFound, even if the command itself succeeded.
    if (!vbm_text_after(out, "Name:", '\n', value)) return kVmNotFound;
    strip_whitespace(value);
    name = value;
    return name.empty() ? kVmNotFound : r;
}

void VBOX_VM::dump_hypervisor_status_reports() {}

}  // namespace vboxmanage

// A const array at namespace scope has internal linkage in C++ unless it was declared extern
// before, so sharing this text with other source files depends on such a declaration in a header.
const char kNoHardwareVirtualisationNote[] =
    "NOTE: This computer's processor offers no hardware virtualisation (VT-x/AMD-V), or it is\n"
    "    turned off in the computer's BIOS, and this VM cannot run without it (VirtualBox 6.1\n"
    "    and later have no software mode; older ones need it for more than one CPU).\n"
    "    This job will be rescheduled for another time.";

// Shared guard for the operations that build paths from the slot directory. They stop when it
// returns false, before any command is issued, so no path is ever built from an empty dir. The
// operation text completes the log line, as in "registering the VM refused".
bool vbm_slot_directory(VBOX_BASE& vm, std::string& dir, const char* operation) {
    if (vm.get_slot_directory(dir)) return true;
    vboxlog_msg("The slot directory (the current directory) can't be determined: %s refused.",
                operation);
    return false;
}

namespace {

// Accepts only a whole decimal number from 1 to kVbmCommandLimit; everything else gives 0, meaning
// no test limit. "5" gives 5, while "5s" (end stops at the 's'), "0" and "-5" give 0. A number too
// large for long is clamped by strtol and then fails the upper bound.
unsigned int test_limit_from_environment() {
    const char* text = getenv("GUESTWARDEN_TEST_COMMAND_LIMIT");
    if (!text || !*text) return 0;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    bool whole = *end == '\0' && value >= 1 && value <= static_cast<long>(kVbmCommandLimit);
    return whole ? static_cast<unsigned int>(value) : 0;
}

}  // namespace

// Can shorten a time limit but never lengthen it: with a test limit of 5, 300 becomes 5 and 3
// stays 3. A limit of 0 is passed through unchanged.
unsigned int vbm_limit(unsigned int seconds) {
    // Being static, this is read once, at the first call; changing the environment variable later
    // in the process has no effect.
    static const unsigned int test_limit = test_limit_from_environment();
    if (test_limit == 0 || seconds == 0) return seconds;
    return std::min(seconds, test_limit);
}

namespace vboxmanage {

namespace {

// The machine-readable name line. VirtualBox escapes '"' and '\\' in values
// with a backslash since about 5.2; older builds print them raw.
bool has_name_line(const std::string& out, const std::string& name) {
    // For the name a"b this becomes a\"b, and the output is searched for both spellings. The
    // closing quote in the search text keeps "vm_1" from matching a machine called "vm_10".
    std::string escaped;
    for (char c : name) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return vbm_contains(out, ("name=\"" + name + "\"").c_str()) ||
           vbm_contains(out, ("name=\"" + escaped + "\"").c_str());
}

}  // namespace

// Asks for vm_master_name rather than vm_name, because deregister_stale_vm may have put a UUID in
// vm_name.
int VBOX_VM::is_registered() {
    std::string command = "showvminfo " + vbox_quote(vm_master_name) + " --machinereadable ";
    std::string out;
    int r = vbm_popen(command, out, "registration detection", false, false,
                      vbm_limit(kVbmCommandLimit), true);
    // Tested before the output is read: a command that ran out of time may have printed only part
    // of its answer, and its silence must not pass for "not registered".
    if (r == kVmTimedOut) return kVmTimedOut;
    if (vbm_contains(out, "VBOX_E_OBJECT_NOT_FOUND")) return kVmNotFound;
    if (r == 0 && has_name_line(out, vm_master_name)) return 0;
    vboxlog_msg("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", r, command.c_str(),
                out.c_str());
    return r;
}

int VBOX_VM::register_vm() {
    std::string dir;
    if (!vbm_slot_directory(*this, dir, "registering the VM")) return kVmNoSlotDirectory;
    APP_INIT_DATA aid;
    talox_get_init_data_p(&aid);
    vboxlog_msg("Register VM. (%s, slot#%d)", vm_master_name.c_str(), aid.slot);
    // Puts the proper name back in case deregister_stale_vm left a UUID here; the path below is
    // built from it. With dir "/slots/0" and name "w" the file is "/slots/0/w/w.vbox".
    vm_name = vm_master_name;
    std::string file = dir + "/" + vm_name + "/" + vm_name + ".vbox";
    return vbm_run(*this, "registervm " + vbox_quote(file) + " ", "register", kVbmChecked);
}

namespace {

// closemedium of a slot file; "--delete " removes the file as well.
void close_medium(VBOX_BASE& vm, const std::string& dir, const char* kind, const std::string& file,
                  const char* item, bool delete_media) {
    // The kind ("disk", "dvd" or "floppy") has to fit the medium. The command's result is dropped,
    // so one medium that can't be closed does not keep the caller from going on to the next.
    std::string cmd = std::string("closemedium ") + kind + " " + vbox_quote(dir + "/" + file) + " ";
    if (delete_media) cmd += "--delete ";
    vbm_run(vm, cmd, item, kVbmQuiet);
}

}  // namespace

// Takes the VM apart from the inside out: snapshots, controllers, the VM itself, then its media.
// The results of the steps are ignored so that a half-registered VM is still cleared as far as
// possible; apart from an unknown slot directory the function returns 0. It works on vm_name,
// which may hold a UUID.
int VBOX_VM::deregister_vm(bool delete_media) {
    std::string dir;
    if (!vbm_slot_directory(*this, dir, "deregistering the VM")) return kVmNoSlotDirectory;
    APP_INIT_DATA aid;
    talox_get_init_data_p(&aid);
    std::string vm = vbox_quote(vm_name);
    vboxlog_msg("Deregistering VM. (%s, slot#%d)", vm_name.c_str(), aid.slot);
    // Snapshots go first because their differencing disks depend on the base images, and
    // VirtualBox won't close a medium that still has children.
    cleanup_snapshots(true);
    if (is_virtualbox_version_newer(4, 2, 0)) {
        vboxlog_msg("Removing network bandwidth throttle group from VM.");
        vbm_run(*this, "bandwidthctl " + vm + " remove " + vbox_quote(vm_name + "_net") + " ",
                "network throttle group (remove)", kVbmQuiet);
    }
    vboxlog_msg("Removing storage controller(s) from VM.");
    // Removing the controllers detaches the images. That has to precede "unregistervm --delete",
    // which also deletes hard disk files still attached to the VM; afterwards delete_media alone
    // decides whether the slot's images are removed.
    vbm_run(*this, "storagectl " + vm + " --name \"Hard Disk Controller\" --remove ",
            "deregister storage controller (fixed disk)", kVbmQuiet);
    if (enable_floppyio) {
        vbm_run(*this, "storagectl " + vm + " --name \"Floppy Controller\" --remove ",
                "deregister storage controller (floppy disk)", kVbmQuiet);
    }
    vboxlog_msg("Removing VM from VirtualBox.");
    vbm_run(*this, "unregistervm " + vm + " --delete ", "delete VM", kVbmQuiet);
    if (enable_isocontextualization) {
        vboxlog_msg("Removing virtual ISO 9660 disk from VirtualBox.");
        // The media are closed only after the VM is gone, since VirtualBox refuses to close a
        // medium that is attached to a machine.
        close_medium(*this, dir, "dvd", iso_image_filename, "remove virtual ISO 9660 disk",
                     delete_media);
        if (enable_cache_disk) {
            vboxlog_msg("Removing virtual cache disk from VirtualBox.");
            close_medium(*this, dir, "disk", cache_disk_filename, "remove virtual cache disk",
                         delete_media);
        }
    } else {
        vboxlog_msg("Removing virtual disk drive from VirtualBox.");
        close_medium(*this, dir, "disk", image_filename, "remove virtual disk", delete_media);
    }
    if (enable_floppyio) {
        vboxlog_msg("Removing virtual floppy disk from VirtualBox.");
        close_medium(*this, dir, "floppy", floppy_image_filename, "remove virtual floppy disk",
                     delete_media);
    }
    return 0;
}

// Finds a leftover VM through the disk image it uses instead of through its name, which may differ
// from the present one. If the image belongs to no VM, only its entry among VirtualBox's media is
// removed. A failing disk query ends the function with that error.
int VBOX_VM::deregister_stale_vm() {
    std::string dir;
    if (!vbm_slot_directory(*this, dir, "removing a stale registration")) return kVmNoSlotDirectory;
    std::string out, uuid;
    int r = vbm_run(*this, "showhdinfo " + vbox_quote(dir + "/" + image_filename) + " ",
                    "get HDD info", kVbmChecked, &out);
    if (r) return r;
    // showhdinfo lists a VM using the disk as "name (UUID: ...)", whereas the disk's own UUID line
    // has no parenthesis, so the text found here identifies the machine.
    if (vbm_text_after(out, "(UUID: ", ')', uuid)) {
        // VBoxManage accepts a UUID wherever it takes a VM name, so deregister_vm works unchanged.
        // The false keeps the image files, and register_vm later restores vm_name.
        vm_name = uuid;
        return deregister_vm(false);
    }
    if (enable_isocontextualization) {
        r = vbm_run(*this, "showhdinfo " + vbox_quote(dir + "/" + cache_disk_filename) + " ",
                    "get HDD info", kVbmChecked, &out);
        if (r) return r;
        if (!vbm_text_after(out, "(UUID: ", ')', uuid)) return 0;
        vm_name = uuid;
        return deregister_vm(false);
    }
    // Reached when the image is known but no VM uses it: there is no machine to unregister, and
    // the files stay on disk.
    close_medium(*this, dir, "disk", image_filename, "remove virtual disk", false);
    if (enable_floppyio) {
        close_medium(*this, dir, "floppy", floppy_image_filename, "remove virtual floppy disk",
                     false);
    }
    return 0;
}

namespace {

bool disk_known(VBOX_BASE& vm, const std::string& path) {
    std::string out;
    int r =
        vbm_run(vm, "showhdinfo " + vbox_quote(path) + " ", "hdd registration", kVbmQuiet, &out);
    // Status 0 alone does not settle it, so the text is checked too. "does not match the value" is
    // VirtualBox's complaint that the file's UUID differs from the one it has recorded for that
    // path, as after the image was replaced.
    return r == 0 && !vbm_contains(out, "VBOX_E_FILE_ERROR") &&
           !vbm_contains(out, "VBOX_E_OBJECT_NOT_FOUND") &&
           !vbm_contains(out, "does not match the value");
}

}  // namespace

// False also covers the cases where nothing could be learned, such as an unknown slot directory or
// a failed query. The cache disk is consulted only if the main image is not known and both options
// that bring it into use are on.
bool VBOX_VM::is_disk_image_registered() {
    std::string dir;
    if (!vbm_slot_directory(*this, dir, "looking up the disk image")) return false;
    if (disk_known(*this, dir + "/" + image_filename)) return true;
    if (enable_isocontextualization && enable_cache_disk) {
        return disk_known(*this, dir + "/" + cache_disk_filename);
    }
    return false;
}

}  // namespace vboxmanage

bool is_talox_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release) {
    // The order must be major, minor, release, matching the arguments that follow in the
    // comparison.
    const int have[3] = {aid.major_version, aid.minor_version, aid.release};
    return vbox_version_greater(have, major, minor, release);
}
