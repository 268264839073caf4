// vboxmanage::VBOX_VM: run control and state polling, snapshots.

#include <climits>
#include <cstring>

#include "controller/vbox_vboxmanage.h"
#include "controller/vbox_vboxmanage_steps.h"
#include "job/vboxlogging.h"
#include "lib/error_numbers.h"
#include "lib/proc_util.h"
#include "lib/util.h"
#include "records/app_init_data.h"
#include "runtime/talox_api.h"

namespace vboxmanage {

namespace {

// The last state a logging poll saw, for the whole process.
std::string vmstate_old = "poweroff";

struct STATE_FLAGS {
    const char* state;
    bool online = false, saving = false, restoring = false, suspended = false, crashed = false;
};

// What the guest of an online VM is going through besides running.
enum class GUEST_PHASE { RUNNING, PAUSED, SAVING, RESTORING };

// Row makers. A VM process runs the guest (or is starting, stopping,
// snapshotting, teleporting it), in the given phase:
constexpr STATE_FLAGS online(const char* state, GUEST_PHASE phase = GUEST_PHASE::RUNNING) {
    STATE_FLAGS f{state};
    f.online = true;
    f.suspended = phase == GUEST_PHASE::PAUSED;
    f.saving = phase == GUEST_PHASE::SAVING;
    f.restoring = phase == GUEST_PHASE::RESTORING;
    return f;
}
// No VM process any more: it ended in a crash.
constexpr STATE_FLAGS crashed(const char* state) {
    STATE_FLAGS f{state};
    f.crashed = true;
    return f;
}

// Every state of VirtualBox 5.0 to 7.2. Online: a VM process runs the
// guest (or is starting, stopping, saving, restoring it, or snapshotting,
// teleporting it live). The states of a machine without a VM process
// (snapshotting or restoring a powered-off machine, settingup, teleported)
// fall to the last row with poweroff and saved.
const STATE_FLAGS kStates[] = {
    online("running"),
    online("paused", GUEST_PHASE::PAUSED),
    online("starting"),
    online("stopping"),
    online("saving", GUEST_PHASE::SAVING),
    online("restoring", GUEST_PHASE::RESTORING),
    online("livesnapshotting"),
    online("onlinesnapshotting"),
    online("deletingsnapshotlive"),
    online("deletingsnapshotlivepaused"),
    online("teleporting"),
    online("teleportingpausedvm"),
    // Receiving a teleported VM's state is the counterpart of restoring it.
    online("teleportingin", GUEST_PHASE::RESTORING),
    crashed("aborted"),
    crashed("gurumeditation"),
    // VirtualBox 7: the VM process died while a saved state exists.
    crashed("aborted-saved"),
};

// Any other state: no VM process.
const STATE_FLAGS kOtherState = {""};

const STATE_FLAGS& flags_of(const std::string& state) {
    for (const STATE_FLAGS& f : kStates) {
        if (state == f.state) return f;
    }
    return kOtherState;
}

int slot_number() {
    APP_INIT_DATA aid;
    talox_get_init_data_p(&aid);
    return aid.slot;
}

}  // namespace

namespace {

// A state query VirtualBox answers with "The object is not ready" (the VM is
// changing state) or with a broken service (one being restarted, or whose
// VirtualBox.xml is being rewritten) is asked again within the poll, 1 s
// apart. Bounded at about 5 s: a poll that still fails ends the task's run
// (temporary exit), and the power-off that follows polls too.
constexpr int kPollAttempts = 6;

bool poll_again(const std::string& out) {
    return vbox_is_object_not_ready(out) || vbox_is_service_broken(out);
}

}  // namespace

int VBOX_VM::poll(bool log_state) {
    if (vm_pid && !process_exists(vm_pid)) {
        vboxlog_msg("Status Report: virtualbox/vboxheadless is no longer running.");
    }
    std::string out, vm_state;
    bool was_online = online;
    int r = 0;
    for (int attempt = 1;; attempt++) {
        r = vbm_run(*this, "showvminfo " + vbox_quote(vm_name) + " --machinereadable ", "VM state",
                    {false, false, kVbmCommandLimit, false}, &out);
        if (r == 0 || !poll_again(out) || attempt == kPollAttempts) break;
        talox_sleep(1);
    }
    if (r && vbox_is_service_broken(out)) {
        vboxlog_msg(
            "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
            "be reinstalled.\n\n%s",
            out.c_str());
    }
    if (r || !vbm_text_after(out, "VMState=\"", '"', vm_state)) {
        r = kVmStateUnknown;
    } else {
        const STATE_FLAGS& f = flags_of(vm_state);
        online = f.online;
        saving = f.saving;
        restoring = f.restoring;
        suspended = f.suspended;
        crashed = f.crashed;
        if (&f == &kOtherState && log_state) {
            vboxlog_msg("VM is no longer is a running state. It is in '%s'.", vm_state.c_str());
        }
        if (log_state && vm_state != vmstate_old) {
            vboxlog_msg("VM state change detected. (old = '%s', new = '%s')", vmstate_old.c_str(),
                        vm_state.c_str());
            vmstate_old = vm_state;
        }
    }
    // vm_log is also read when the VM is found stopped: the cause of a stop
    // is written to the log as it happens, and the diagnosis reads vm_log.
    if (online || was_online) {
        read_vm_log_tails();
    } else if (r == 0) {
        get_vm_log(vm_log, true, kVmLogTail);
    }
    return r;
}

int VBOX_VM::start() {
    vboxlog_msg("Starting VM. (%s, slot#%d)", vm_name.c_str(), slot_number());
    std::string cmd = "startvm " + vbox_quote(vm_name);
    if (headless) cmd += " --type headless";
    int r = vbm_run(*this, cmd, "start VM", {true, false, kVbmLongCommandLimit, true});
    if (r) {
        vboxlog_msg("VM failed to start.");
        // The launch's diagnosis reads the cause from vm_log.
        get_vm_log(vm_log, true, 8192);
        return r;
    }
    // The new VM process writes a new log, its time stamps counted from 0
    // again: an earlier process's newest line must not hide its guest lines.
    last_guest_log_time = VBOX_TIMESTAMP();
    for (int i = 0; i < 46; i++) {
        talox_sleep(1);
        get_vm_process_id();
        if (vm_pid) {
            vboxlog_msg("Successfully started VM. (PID = '%d')", vm_pid);
            return 0;
        }
    }
    vboxlog_msg("VM failed to start.");
    get_vm_log(vm_log, true, 8192);
    return kVmTimedOut;
}

namespace {

struct STOP_TEXTS {
    const char* action;  // "savestate" / "poweroff"
    const char* item;
    const char* starting;     // first log line
    const char* not_stopped;  // the VM is still online
};

const STOP_TEXTS kStop = {"savestate", "stop VM", "Stopping VM.",
                          "VM did not stop when requested."};
const STOP_TEXTS kPoweroff = {"poweroff", "poweroff VM", "Powering off VM.",
                              "VM did not power off when requested."};

}  // namespace

// stop and poweroff: the command, a wait of up to 300 s for the VM to leave
// the online states, then the kill of its process as the last resort.
static int stop_vm(VBOX_VM& vm, const STOP_TEXTS& t) {
    vboxlog_msg("%s", t.starting);
    vm.log_guest_lines_left_out();
    // What this process last saw may be nothing at all (a VM it never saw
    // online, a start it took for failed): only VirtualBox saying the VM is
    // not online spares the command; a state it can't tell gets it too.
    if (!vm.online && vm.poll(false) == 0 && !vm.online) return 0;
    int r = vbm_run(vm, "controlvm " + vbox_quote(vm.vm_name) + " " + t.action, t.item,
                    {true, false, kVbmCommandLimit, true});
    if (r != 0) {
        // A VM that stopped on its own just before the command ("not
        // currently running") has nothing left to kill.
        vm.poll(false);
    } else {
        double deadline = dtime() + 300;
        do {
            vm.poll(false);
            if (!vm.online && !vm.saving) break;
            talox_sleep(1);
        } while (dtime() < deadline);
    }
    int result = 0;
    if (vm.online) {
        vboxlog_msg("%s", t.not_stopped);
        if (vm.vm_pid <= 0) {
            vboxlog_msg("The VM process is unknown: no signal was sent.");
            result = kVmKillFailed;
        } else {
            result = kill_program(vm.vm_pid);
        }
        vboxlog_msg("%s", result ? "VM was NOT successfully terminated."
                                 : "VM was successfully terminated.");
    } else {
        vboxlog_msg("Successfully stopped VM.");
    }
    return result;
}

int VBOX_VM::stop() { return stop_vm(*this, kStop); }

int VBOX_VM::poweroff() { return stop_vm(*this, kPoweroff); }

int VBOX_VM::pause() {
    reset_vm_process_priority();
    int r = vbm_run(*this, "controlvm " + vbox_quote(vm_name) + " pause", "pause VM", kVbmChecked);
    if (r == 0) suspended = true;
    return r;
}

int VBOX_VM::resume() {
    lower_vm_process_priority();
    int r =
        vbm_run(*this, "controlvm " + vbox_quote(vm_name) + " resume", "resume VM", kVbmChecked);
    if (r == 0) suspended = false;
    return r;
}

namespace {

// Seconds truncated; values beyond a long long are clamped (NaN gives 0)
// instead of being converted out of range.
long long whole_seconds(double t) {
    if (t != t) return 0;
    if (t >= 9223372036854775807.0) return LLONG_MAX;
    if (t <= -9223372036854775808.0) return LLONG_MIN;
    return static_cast<long long>(t);
}

}  // namespace

int VBOX_VM::create_snapshot(double elapsed_time) {
    if (disable_automatic_checkpoints) return 0;
    vboxlog_msg("Creating new snapshot for VM.");
    pause();
    int r = vbm_run(*this,
                    "snapshot " + vbox_quote(vm_name) + " take talox_" +
                        std::to_string(whole_seconds(elapsed_time)),
                    "create new snapshot", {true, true, kVbmLongCommandLimit, true});
    if (r) return r;
    resume();
    poll(false);
    if ((r = cleanup_snapshots(false))) return r;
    vboxlog_msg("Checkpoint completed.");
    return 0;
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
    VBM_FLAGS f = {!delete_active, false, kVbmLongCommandLimit, true};
    std::string out;
    std::string vm = vbox_quote(vm_name);
    int r = vbm_run(*this, "snapshot " + vm + " list ", "enumerate snapshot(s)", f, &out);
    // VirtualBox reports an empty list with a failure status.
    if (r && !vbm_contains(out, "does not have any snapshots")) return r;
    for (const std::string& uuid : vbox_stale_snapshots(out, delete_active)) {
        vboxlog_msg("Deleting stale snapshot.");
        r = vbm_run(*this, "snapshot " + vm + " delete " + vbox_quote(uuid) + " ",
                    "delete stale snapshot", f);
        if (r) return r;
    }
    return 0;
}

int VBOX_VM::restore_snapshot() {
    if (disable_automatic_checkpoints) return 0;
    vboxlog_msg("Restore from previously saved snapshot.");
    std::string out;
    int r = vbm_run(*this, "snapshot " + vbox_quote(vm_name) + " restorecurrent ",
                    "restore current snapshot", {true, false, kVbmLongCommandLimit, true}, &out);
    // The VM was made afresh (its VirtualBox home reset, removed by hand, or
    // removed at a finish the host did not outlive): nothing to go back to.
    if (r && vbm_contains(out, "does not have any snapshots")) {
        vboxlog_msg(
            "No snapshot of the VM to restore: the guest boots afresh from the job's "
            "image.");
        return 0;
    }
    if (r) return r;
    vboxlog_msg("Restore completed.");
    return 0;
}

}  // namespace vboxmanage

std::vector<std::string> vbox_stale_snapshots(const std::string& listing, bool delete_active) {
    std::vector<std::string> ids;
    std::string out = " \n" + listing;
    // Bottom to top: the oldest snapshots are deleted first, and a failed
    // deletion leaves the ones above it in place.
    size_t end = out.rfind('\n');
    while (end != std::string::npos && end > 0) {
        size_t begin = out.rfind('\n', end - 1);
        if (begin == std::string::npos) break;
        std::string line = out.substr(begin + 1, end - begin - 1);
        end = begin;
        if (vbm_contains(line, "does not have any snapshots")) break;
        if (!delete_active && vbm_contains(line, "*")) continue;
        std::string uuid;
        if (vbm_text_after(line, "(UUID: ", ')', uuid)) ids.push_back(uuid);
    }
    return ids;
}
