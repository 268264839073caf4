// VBOX_BASE: construction, the top-level run and clean-up sequences, version
// comparison, the slot directory and the front-end launcher.

#include "controller/vbox_common.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "job/floppyio.h"
#include "job/vboxlogging.h"
#include "lib/error_numbers.h"
#include "lib/process.h"
#include "lib/util.h"
#include "runtime/talox_api.h"

VBOX_BASE::VBOX_BASE() = default;

VBOX_BASE::~VBOX_BASE() {
    delete floppy_io;
    floppy_io = nullptr;
}

VBOX_VM::VBOX_VM() = default;
VBOX_VM::~VBOX_VM() = default;

namespace {

const char kStaleMediaNote[] =
    "NOTE: VirtualBox's media registry holds a stale entry for a disk of this VM (%s).\n"
    "    The entry is removed and the VM set up once more.";

// The text between `key` and the next `end` after it, "" when absent.
std::string text_between(const std::string& text, const char* key, const char* end) {
    size_t p = text.find(key);
    if (p == std::string::npos) return "";
    p += strlen(key);
    size_t e = text.find(end, p);
    return e == std::string::npos ? "" : text.substr(p, e - p);
}

}  // namespace

VBOX_MEDIA_CONFLICT vbox_media_conflict(const std::string& output) {
    VBOX_MEDIA_CONFLICT c;
    if (output.find("Cannot register the hard disk") != std::string::npos) {
        c.other = text_between(output, "because a hard disk '", "' with UUID");
        if (!c.other.empty()) c.kind = VBOX_MEDIA_CONFLICT::REGISTERED_ELSEWHERE;
    } else if (output.find("stored in the media registry") != std::string::npos) {
        c.other = text_between(output, "of the medium '", "' does not match the value");
        if (!c.other.empty()) c.kind = VBOX_MEDIA_CONFLICT::UUID_CHANGED;
    }
    return c;
}

// A media registry conflict is a stale registration, never the task's fault:
// the entry in the way is released and the step tried once more; a conflict
// that persists asks for a temporary exit (kVmNeedsCleanup) so that the client cleans
// up the environment.
int VBOX_BASE::release_stale_medium(const VBOX_MEDIA_CONFLICT& c) {
    vboxlog_msg(kStaleMediaNote, c.other.c_str());
    if (c.kind != VBOX_MEDIA_CONFLICT::REGISTERED_ELSEWHERE) return 0;
    // The other path's file is another VM's (or a copy's): it is only
    // forgotten by VirtualBox, never deleted. A VM still using it refuses.
    std::string command = "closemedium disk " + vbox_quote(c.other) + " ", out;
    return vbm_popen(command, out, "remove stale disk registration", false, false, 45, true);
}

int VBOX_BASE::register_or_create() {
    bool definition = is_vm_machine_configuration_available();
    for (int attempt = 0;; attempt++) {
        last_failure_output.clear();
        int r;
        if (definition) {
            r = register_vm();
        } else {
            if (is_disk_image_registered()) {
                r = deregister_stale_vm();
                if (r) return r;
            }
            r = create_vm();
        }
        // A VM that could never start (the host lacks what its CPU count
        // needs) is not left registered for the next run to start.
        if (r == kVboxHostLacksHardwareVirtualisation && !definition) deregister_vm(false);
        VBOX_MEDIA_CONFLICT c = vbox_media_conflict(last_failure_output);
        if (r == 0 || c.kind == VBOX_MEDIA_CONFLICT::NONE) return r;
        if (attempt == 0) release_stale_medium(c);
        // A creation that stopped half-way leaves a registered VM behind,
        // one that would boot without its disk.
        if (!definition && is_registered() == 0) deregister_vm(false);
        if (attempt > 0) return kVmNeedsCleanup;
    }
}

int VBOX_BASE::run(bool do_restore_snapshot) {
    int r = is_registered();
    if (r == kVmTimedOut) return kVmNeedsCleanup;
    if (r == kVmNotFound && (r = register_or_create())) return r;
    if (register_only) return kVmRegisteredOnly;
    vm_name = vm_master_name;
    poll(false);
    if (online && poweroff() != 0) return kVmStillRunning;
    if (do_restore_snapshot) {
        r = restore_snapshot();
        if (r) return r;
    }
    if (talox_status.no_heartbeat || talox_status.quit_request) return kVmNeedsCleanup;
    last_failure_output.clear();
    r = start();
    VBOX_MEDIA_CONFLICT c = vbox_media_conflict(last_failure_output);
    if (r == 0 || c.kind == VBOX_MEDIA_CONFLICT::NONE) return r;
    // The VM is set up afresh around the medium as it is now: its
    // registration goes (the media are detached and forgotten, no file is
    // deleted), and a new VM starts the guest from its disk.
    release_stale_medium(c);
    deregister_vm(false);
    last_failure_output.clear();
    r = create_vm();
    if (r == 0) r = start();
    if (r == 0 || vbox_media_conflict(last_failure_output).kind == VBOX_MEDIA_CONFLICT::NONE)
        return r;
    deregister_vm(false);  // the next run of the task starts from a clean registry
    return kVmNeedsCleanup;
}

void VBOX_BASE::cleanup() {
    poweroff();
    deregister_vm(true);
    talox_sleep(5);
}

bool VBOX_BASE::is_virtualbox_version_newer(int major, int minor, int release) {
    size_t p = virtualbox_version.find("(Version: ");
    if (p == std::string::npos) return false;
    int v[3];
    // The 10 is the length of "(Version: ". Text such as "(Version: 7.0.14)" yields 7, 0 and 14;
    // fewer than three numbers counts as not newer.
    if (sscanf(virtualbox_version.c_str() + p + 10, "%d.%d.%d", &v[0], &v[1], &v[2]) != 3) {
        return false;
    }
    return vbox_version_greater(v, major, minor, release);
}

bool VBOX_BASE::is_virtualbox_version_at_least(int major, int minor, int release) {
    if (release > 0) return is_virtualbox_version_newer(major, minor, release - 1);
    if (minor > 0) return is_virtualbox_version_newer(major, minor - 1, INT_MAX);
    return is_virtualbox_version_newer(major - 1, INT_MAX, INT_MAX);
}

int VBOX_BASE::repair_host_ports(int& changed) {
    changed = 0;
    return 0;
}

bool vbox_is_service_broken(const std::string& output) {
    return output.find("Failed to create the VirtualBox object!") != std::string::npos;
}

bool vbox_is_object_not_ready(const std::string& output) {
    return output.find("The object is not ready") != std::string::npos;
}

bool vbox_version_greater(const int have[3], int major, int minor, int release) {
    const int want[3] = {major, minor, release};
    for (int i = 0; i < 3; i++) {
        // The first number that differs decides: 7.0.2 is greater than 6.1.30 although 0 is below
        // 1. Equal versions fall through to false.
        if (have[i] != want[i]) return have[i] > want[i];
    }
    return false;
}

bool VBOX_BASE::get_slot_directory(std::string& dir) {
    dir.clear();
    // A usual path fits on the stack (the poll asks every pass); a longer one
    // gets a buffer grown until it fits: slot paths have no length limit of
    // their own.
    char usual[1024];
    if (getcwd(usual, sizeof usual)) {
        dir = usual;
        return !dir.empty();
    }
    if (errno != ERANGE) return false;
    std::vector<char> buf(2 * sizeof usual);
    while (!getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE || buf.size() >= (1u << 20)) return false;
        buf.resize(buf.size() * 2);
    }
    dir = buf.data();
    return !dir.empty();
}

bool VBOX_BASE::is_vm_machine_configuration_available() {
    std::string dir;
    if (!get_slot_directory(dir)) return false;
    std::string path = dir + "/" + vm_master_name + "/" + vm_master_name + ".vbox";
    return talox_file_exists(path.c_str());
}

int VBOX_BASE::read_floppy(std::string& data) {
    if (!enable_floppyio || !floppy_io) return 1;
    data = floppy_io->receive();
    return 0;
}

int VBOX_BASE::write_floppy(std::string& data) {
    if (!enable_floppyio || !floppy_io) return 1;
    floppy_io->send(data);
    return 0;
}

int VBOX_BASE::launch_vboxsvc() { return kVmStateUnknown; }

int VBOX_BASE::launch_vboxvm() {
    const char* argv[5] = {headless ? "VboxHeadless.exe" : "VirtualBox.exe", "--startvm",
                           vm_name.c_str(), headless ? "--vrde config" : "--no-startvm-errormsgbox",
                           nullptr};
    std::string line = std::string(argv[0]) + " " + argv[1] + " " + argv[2] + " " + argv[3];
    // The front end outlives this call: it keeps none of this process's
    // descriptors. A child whose exec fails ends with the errno value.
    SPAWN_OPTIONS options;
    options.close_descriptors = true;
    int pid = -1, err = 0;
    int rv = proc_spawn(argv[0], const_cast<char* const*>(argv), options, pid, err);
    int result = 0;
    if (rv == ERR_PIPE || rv == ERR_FORK) {
        vboxlog_msg("Status Report: Launching virtualbox/vboxheadless failed!.");
        vboxlog_msg("        Error: %s (%d)", strerror(err), err);
        result = kVmForkFailed;
    } else {
        vm_pid = pid;
    }
    std::string empty;
    vbm_trace(line, empty, result);
    return result;
}
