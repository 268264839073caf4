/*
 * Turns a freshly started process into a filled GW_STATE, or into the outcome that ends the run.
 * Helpers that can end the run return a GW_OUTCOME, which gw_configure passes straight up when it
 * isn't go on; the others write into the state or the log. Order carries the data: the command
 * line and init data feed the VM names, the names let an earlier run's finish find its VM, and the
 * checkpoint's elapsed time decides whether work remains. The functions outside the anonymous
 * namespaces that take plain values touch no state, so they can be tested without a VM.
 */
#include "harness/guestwarden_startup.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "controller/vbox_vboxmanage.h"
#include "harness/guestwarden_check.h"
#include "job/vboxlogging.h"
#include "lib/filesys.h"
#include "lib/md5.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "runtime/diagnostics.h"
#include "runtime/talox_api.h"

namespace {

// fmt must take a string, an int and a string, in that order. A result longer than 255 characters
// is cut, not overrun.
std::string format_name(const char* fmt, const char* base, int n, const char* ext) {
    char buf[256];
    snprintf(buf, sizeof buf, fmt, base, n, ext);
    return buf;
}

// Problems with the host end in a temporary exit rather than a finish, so the task can be tried
// again later. The version text is read after initialize() has succeeded.
GW_OUTCOME check_hypervisor(GW_STATE& st) {
    VBOX_VM& vm = *st.vm;
    if (vm.initialize() != 0) {
        vboxlog_msg("Could not detect VM Hypervisor. Rescheduling execution for a later date.");
        return GW_OUTCOME::temporary(kDefaultTemporaryDelay, "Detection of VM Hypervisor failed.");
    }
    if (!vm.virtualbox_version.empty()) vboxlog_msg("Detected: %s", vm.virtualbox_version.c_str());
    std::string app_info = std::string(st.aid.project_dir) + "/app_info.xml";
    if (talox_file_exists(app_info.c_str())) vboxlog_msg("Detected: Anonymous Platform Enabled");
    if (st.aid.using_sandbox) vboxlog_msg("Detected: Sandbox Configuration Enabled");
    if (st.aid.vbox_window || talox_is_standalone()) {
        vboxlog_msg("Detected: Headless Mode Disabled");
        vm.headless = false;
    }
    // Tests the client's vbox_window setting, not vm.headless: a standalone run also turns
    // headless off above, but that alone doesn't conflict with the sandbox.
    if (st.aid.using_sandbox && st.aid.vbox_window) {
        vboxlog_msg("Invalid configuration detected.");
        vboxlog_msg(
            "NOTE: TALOX cannot be installed as a service and run VirtualBox in headfull "
            "mode at the same time.");
        return GW_OUTCOME::temporary(kDefaultTemporaryDelay,
                                     "Incompatible configuration detected.");
    }
    if (gw_version_blocked(vm.virtualbox_version)) {
        vboxlog_msg(
            "Incompatible version of VirtualBox detected. Please upgrade to a later version.");
        return GW_OUTCOME::temporary(kDefaultTemporaryDelay,
                                     "Incompatible version of VirtualBox detected; please upgrade.",
                                     true);
    }
    std::string why;
    if (!vm.is_system_ready(why)) {
        vboxlog_msg(
            "Could not communicate with VM Hypervisor. Rescheduling execution for a later "
            "date.");
        return GW_OUTCOME::temporary(kDefaultTemporaryDelay, why.c_str());
    }
    return GW_OUTCOME::proceed();
}

void copy_into_shared(const std::string& f) {
    std::string dst = std::string("shared/") + f;
    // Anything at the name stays: a copy of ours is not made again, and a
    // link or other file left there (a dangling link too) is never followed
    // or replaced.
    if (talox_file_or_symlink_exists(dst.c_str())) {
        if (!is_file(dst.c_str())) {
            vboxlog_msg("ERROR: 'shared/%s' is not a regular file; it was not replaced.",
                        vboxlog_escape(f).c_str());
        }
        return;
    }
    const std::string shown = vboxlog_escape(f);
    // The raw name is used for the paths and the escaped one for the log. A failed copy is logged
    // and start-up goes on.
    if (talox_copy(f.c_str(), dst.c_str()) == 0) {
        vboxlog_msg("Successfully copied '%s' to the shared directory.", shown.c_str());
    } else {
        vboxlog_msg("Failed to copy '%s' to the shared directory.", shown.c_str());
    }
}

void prepare_shared_directory(VBOX_VM& vm) {
    if (!vm.enable_shared_directory) return;
    // Comes before the existence test and the copies, since a link to a directory could otherwise
    // pass for the directory itself.
    if (is_symlink("shared")) {
        // Copies into it would land wherever it points.
        vboxlog_msg("ERROR: 'shared' is a symbolic link; nothing is copied into it.");
        return;
    }
    if (talox_file_exists("shared")) {
        if (!is_dir("shared")) vboxlog_msg("ERROR: 'shared' exists but is not a directory.");
    } else {
        int r = talox_mkdir("shared");
        if (r) vboxlog_msg("ERROR: couldn't created shared directory: %s.", taloxerror(r));
    }
    // Reached even after an error logged above; each file then reports its own result.
    for (const std::string& f : vm.copy_to_shared) copy_into_shared(f);
}

void name_vm(GW_STATE& st) {
    VBOX_VM& vm = *st.vm;
    std::string slot_dir;
    vm.get_slot_directory(slot_dir);
    GW_VM_NAMES n =
        gw_vm_names(talox_is_standalone() != 0, st.aid.result_name, st.command_line.vm_image,
                    st.aid.slot, vm.enable_floppyio, slot_dir);
    vm.vm_master_name = n.master_name;
    vm.vm_master_description = n.description;
    vm.image_filename = n.image;
    // An empty floppy name means floppy I/O is off, and the VM's own field is then left as it was.
    if (!n.floppy.empty()) vm.floppy_image_filename = n.floppy;
    if (vm.enable_cache_disk) vm.cache_disk_filename = "vm_cache.vdi";
    if (vm.enable_isocontextualization) vm.iso_image_filename = "vm_isocontext.iso";
    vm.vm_cpu_count = gw_cpu_count(st.aid.ncpus, st.command_line.ncpus);
}

void load_checkpoint(GW_STATE& st) {
    st.checkpoint.parse();
    st.elapsed_time = st.checkpoint.elapsed_time;
    st.starting_cpu_time = st.checkpoint.cpu_time;
    st.vm->pf_host_port = st.checkpoint.webapi_port;
    st.vm->rd_host_port = st.checkpoint.remote_desktop_port;
}

void choose_checkpoint_offset(GW_STATE& st) {
    // The fixed name is used because this runs before name_vm has chosen image_filename. A missing
    // image is no error: the seed is then the current time alone.
    double mtime = 0;
    bool have = file_mtime("vm_image.vdi", mtime) == 0;
    srand(gw_checkpoint_seed(dtime(), have, mtime));
    int offset = gw_checkpoint_offset(rand());
    st.checkpoint_offset = offset;
    vboxlog_msg("Feature: Checkpoint interval offset (%d seconds)", offset);
}

const char kWriteProbe[] = "vbox_write_probe";

// A slot the client prepared but whose init data can't be read is no
// standalone run (it would ignore the client and share a VM name), and a slot
// that can't be written can keep neither a checkpoint nor an end marker:
// both end the task before any VirtualBox work.
GW_OUTCOME check_slot() {
    if (int r = talox_init_data_failure()) {
        vboxlog_msg(
            "ERROR: The client's init_data.xml can't be read (%d); the task can't run "
            "in this slot.",
            r);
        return GW_OUTCOME::finish(r);
    }
    // Tries a real write instead of judging by permissions, so a failure of the file system itself
    // shows up too. The probe is deleted again on success.
    int r = talox_replace_file(kWriteProbe, "");
    if (r) {
        vboxlog_msg("ERROR: The slot directory can't be written (%d); the task can't run here.", r);
        return GW_OUTCOME::finish(r);
    }
    talox_delete_file(kWriteProbe);
    return GW_OUTCOME::proceed();
}

// The finish a run decided before the host went down ends this run the
// same way; a VM it had not yet removed goes now.
GW_OUTCOME recorded_finish(VBOX_VM& vm) {
    GW_RECORDED_FINISH f;
    // Non-zero means there is no finish to repeat, and start-up carries on.
    if (gw_read_recorded_finish(f) != 0) return GW_OUTCOME::proceed();
    vboxlog_msg("The task had already finished with status %d; finishing it again.", f.status);
    vm.vm_name = vm.vm_master_name;
    // Zero means the VM is registered, so the test reads the opposite way to a boolean.
    if (vm.is_registered() == 0) {
        vm.cleanup();
    } else if (vm.is_disk_image_registered()) {
        vm.deregister_stale_vm();  // the VM went, its media had not yet
    }
    if (f.has_message) return GW_OUTCOME::finish_message(f.status, f.message, f.is_notice);
    return GW_OUTCOME::finish(f.status);
}

}  // namespace

int gw_start_runtime() {
    talox_init_diagnostics(TALOX_DIAG_DEFAULTS);
    // The empty braces zero every option, so those not set below stay off.
    TALOX_OPTIONS options = {};
    options.owns_slot = 1;
    options.watch_client = 1;
    options.accept_control = 1;
    return talox_init_options(&options);
}

GW_OUTCOME gw_configure(GW_STATE& st, int argc, char** argv) {
    vboxlog_msg("guestwarden (%d.%d.%d): starting", kVersionMajor, kVersionMinor, kVersionRelease);
    GW_OUTCOME o = check_slot();
    if (!o.go_on()) return o;
    talox_parse_init_data_file();
    talox_get_init_data(st.aid);
    // A controller supplied beforehand, as a test may do, is kept. It has to exist before
    // register_only is set and the hypervisor is checked.
    if (!st.vm) st.vm = new vboxmanage::VBOX_VM();
    vbox_scan_command_line(argc, argv, st.command_line);
    gw_log_unknown_options(argc, argv);
    st.trickle_period = st.command_line.trickle_period;
    st.vm->register_only = st.command_line.register_only;
    choose_checkpoint_offset(st);
    if (st.trickle_period > 0) {
        vboxlog_msg("Feature: Enabling trickle-ups (Interval: %f)", st.trickle_period);
    }
    o = check_hypervisor(st);
    if (!o.go_on()) return o;
    // The qualified name calls the job description's parse itself, even if VBOX_VM declares a
    // parse of its own.
    int r = st.vm->VBOX_JOB::parse();
    if (r) {
        vboxlog_msg("ERROR: Cannot parse job file: %d", r);
        return GW_OUTCOME::finish(r);
    }
    // Follows the job file's parse so that the parse can't overwrite a memory size from the
    // command line.
    st.command_line.apply_memory_size(*st.vm);
    vboxlog_msg("Detected: Minimum checkpoint interval (%f seconds)",
                st.vm->minimum_checkpoint_interval);
    prepare_shared_directory(*st.vm);
    name_vm(st);
    o = recorded_finish(*st.vm);
    if (!o.go_on()) return o;
    load_checkpoint(st);
    // A duration of 0 means no limit. The comparison is strict: with a duration of 3600, an
    // elapsed time of 3600 still goes on and 3601 returns 197.
    if (st.vm->job_duration != 0 && st.elapsed_time > st.vm->job_duration) {
        return GW_OUTCOME::return_status(kJobAlreadyDone);
    }
    return GW_OUTCOME::proceed();
}

GW_VM_NAMES gw_vm_names(bool standalone, const char* result_name, int vm_image, int slot,
                        bool enable_floppyio, const std::string& slot_dir) {
    GW_VM_NAMES n;
    n.image = "vm_image.vdi";
    // Names come from what is the task's alone: its result name, or, for a
    // run without one, the slot directory, so no two slots share a VM.
    const std::string slot_digest = md5_string(slot_dir);
    // A standalone run keeps the plain image name whatever vm_image says, and its floppy name
    // carries no slot number.
    if (standalone) {
        n.master_name = "talox_standalone_" + slot_digest.substr(0, 8);
        n.description = "standalone";
        if (enable_floppyio) n.floppy = "vm_floppy.img";
        return n;
    }
    // result_name must not be null, as its first character is read here; an empty one falls back
    // to the slot directory's digest.
    std::string digest = *result_name ? md5_string(std::string(result_name)) : slot_digest;
    n.master_name = "talox_" + digest.substr(0, 16);
    n.description = result_name;
    // With vm_image 3 this gives "vm_image_3.vdi"; 0 keeps "vm_image.vdi".
    if (vm_image != 0) n.image = format_name("%s_%d.%s", "vm_image", vm_image, "vdi");
    if (enable_floppyio) n.floppy = format_name("%s_%d.%s", "vm_floppy", slot, "img");
    return n;
}

std::string gw_cpu_count(double aid_ncpus, double option_ncpus) {
    // Written as a negated "greater than" so that NaN counts also give "1".
    if (!(aid_ncpus > 1.0 || option_ncpus > 1.0)) return "1";
    // A non-zero command-line count wins even when it is the smaller: 4 from the init data and 2.5
    // from the command line give "3". A count above 1024 falls to 1, not to 1024.
    double n = option_ncpus != 0 ? std::ceil(option_ncpus) : std::ceil(aid_ncpus);
    if (!(n >= 1 && n <= 1024)) n = 1;  // keeps the conversion defined for odd inputs
    return std::to_string(static_cast<int>(n));
}

namespace {

// The low 32 bits of a time's whole seconds, as a cast through a 64-bit
// integer gives them, for any double (one beyond 64 bits would make that
// cast undefined); NaN and infinities give 0.
uint32_t low_32_bits(double seconds) {
    if (!std::isfinite(seconds)) return 0;
    double r = std::fmod(std::trunc(seconds), 4294967296.0);
    // fmod keeps the sign of its first argument, so a negative time is moved up into range: -1
    // becomes 4294967295.
    if (r < 0) r += 4294967296.0;
    return static_cast<uint32_t>(r);
}

}  // namespace

unsigned int gw_checkpoint_seed(double now, bool have_mtime, double mtime) {
    uint32_t t = low_32_bits(now);
    if (!have_mtime) return t;
    return t * low_32_bits(mtime);
}

int gw_checkpoint_offset(int rand_value) {
    // Scales the value to 0..100000 before taking the remainder: 1073741824 gives 50000, and 50000
    // % 600 is 200.
    return static_cast<int>(rand_value / 2147483647.0 * 100000.0) % 600;
}

bool gw_version_blocked(const std::string& version) {
    for (const char* v : {"4.2.6", "4.2.18", "4.3.0"}) {
        // A substring match, so text after the number, such as a revision, doesn't hide a blocked
        // version. An entry also blocks longer numbers that contain it: adding "4.2.1" would
        // refuse 4.2.10 too. An empty version is not blocked.
        if (version.find(v) != std::string::npos) return true;
    }
    return false;
}
