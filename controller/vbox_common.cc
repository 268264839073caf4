// VBOX_BASE: construction, the top-level run and clean-up sequences, version
// comparison, the slot directory and the front-end launcher.

#include "controller/vbox_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "harness/floppyio.h"
#include "harness/vboxlogging.h"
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

// A VM that is not registered is either registered from the definition left in the slot or
// created, after any stale registration of its disk image is removed. Only a timeout and "not
// found" are singled out: another code from is_registered goes on as if the VM were registered.
int VBOX_BASE::run(bool do_restore_snapshot) {
    int r = is_registered();
    if (r == ERR_TIMEOUT) return -1000;
    if (r == ERR_NOT_FOUND) {
        if (is_vm_machine_configuration_available()) {
            r = register_vm();
        } else {
            if (is_disk_image_registered()) {
                r = deregister_stale_vm();
                if (r) return r;
            }
            r = create_vm();
        }
        if (r) return r;
    }
    if (register_only) return ERR_FOPEN;
    vm_name = vm_master_name;
    poll(false);
    // The result of poll is not checked; the online flag decides, and it keeps its earlier value
    // when the state can't be read.
    if (online && poweroff() != 0) return ERR_NOT_EXITED;
    if (do_restore_snapshot) {
        r = restore_snapshot();
        if (r) return r;
    }
    // Tested after the steps above, so a quit request or missing heartbeat noted by then still
    // keeps the VM from starting.
    if (talox_status.no_heartbeat || talox_status.quit_request) return -1000;
    return start();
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
    // Grown until the path fits: slot paths have no length limit of their own.
    std::vector<char> buf(256);
    // The sizes tried are 256, 512 and so on up to 1 MiB; a longer path, or an error other than
    // ERANGE, returns false with dir still empty.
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

int VBOX_BASE::launch_vboxsvc() { return ERR_EXEC; }

int VBOX_BASE::launch_vboxvm() {
    const char* argv[5] = {headless ? "VboxHeadless.exe" : "VirtualBox.exe", "--startvm",
                           vm_name.c_str(),
                           headless ? "--vrde config" : "--no-startvm-errormsgbox", nullptr};
    std::string line =
        std::string(argv[0]) + " " + argv[1] + " " + argv[2] + " " + argv[3];
    // The front end outlives this call: it keeps none of this process's
    // descriptors. A child whose exec fails ends with the errno value.
    SPAWN_OPTIONS options;
    options.close_descriptors = true;
    int pid = -1, err = 0;
    int rv = proc_spawn(argv[0], const_cast<char* const*>(argv), options, pid, err);
    int result = 0;
    // Only a failed pipe or fork counts as a launch failure, and vm_pid then keeps its old value.
    if (rv == ERR_PIPE || rv == ERR_FORK) {
        vboxlog_msg("Status Report: Launching virtualbox/vboxheadless failed!.");
        vboxlog_msg("        Error: %s (%d)", strerror(err), err);
        result = ERR_FORK;
    } else {
        vm_pid = pid;
    }
    std::string empty;
    vbm_trace(line, empty, result);
    return result;
}
