/*
 * Starts the VM and, when the start fails, decides from one ordered table whether the task ends or
 * is tried again later. gw_launch drives everything: a nonzero result of run goes to
 * failed_launch, which refreshes the VM's log, has gw_classify_launch pick a row and then carries
 * out what that row says. A zero result goes through gw_wait_online, then the port, floppy and
 * address steps, which pass data through the shared GW_STATE and its VM. Order matters on both
 * paths: the log is refreshed before it is tested, and moved ports are compared with the record
 * before the record takes the new ones.
 */
#include "harness/guestwarden_launch.h"

#include <cstdio>

#include "job/vboxlogging.h"
#include "lib/filesys.h"
#include "lib/proc_util.h"
#include "lib/util.h"
#include "runtime/talox_api.h"

namespace {

// Shared by the rows for a locked session, a VM already running and a VM that needs cleanup, so
// these three give the client the same reason.
const char kCleanupReason[] = "VM environment needed to be cleaned up.";

const char kExtensionsDisabledNote[] =
    "   NOTE: TALOX has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";

// What a row matches: run's result, or a test of it and of the VM's log.
struct LAUNCH_MATCH {
    GW_LAUNCH_ROW::TEST test;
    // Stays 0 for matches built by when(); row_matches reads it only for CODE rows.
    int code;
};
constexpr LAUNCH_MATCH code_is(int code) { return {GW_LAUNCH_ROW::CODE, code}; }
constexpr LAUNCH_MATCH when(GW_LAUNCH_ROW::TEST test) { return {test, 0}; }

// Row makers, one per way a failed launch ends. The client runs the task
// again later (temporary exit with reason):
constexpr GW_LAUNCH_ROW retry_later(LAUNCH_MATCH m, const char* note, const char* reason) {
    // The values are matched to GW_LAUNCH_ROW's fields by position. cleanup and dump_logs are
    // neighbouring bools, so swapping them or reordering the struct would still compile and change
    // what the rows do.
    return {m.test, m.code, note, true, reason, false, false, kLaunchStatusOfRun};
}
// The task ends with status, the VM left as it is:
constexpr GW_LAUNCH_ROW end_task(LAUNCH_MATCH m, const char* note, int status) {
    return {m.test, m.code, note, false, nullptr, false, false, status};
}
// The task ends with status after cleanup():
constexpr GW_LAUNCH_ROW clean_up_and_end_task(LAUNCH_MATCH m, const char* note, int status) {
    GW_LAUNCH_ROW row = end_task(m, note, status);
    row.cleanup = true;
    return row;
}
// The task ends with run's own result after cleanup() and the log dump:
constexpr GW_LAUNCH_ROW clean_up_dump_logs_and_end_task(LAUNCH_MATCH m) {
    // The null note means that nothing is logged for the row itself; the hypervisor log dump has
    // to explain the failure.
    GW_LAUNCH_ROW row = clean_up_and_end_task(m, nullptr, kLaunchStatusOfRun);
    row.dump_logs = true;
    return row;
}

// A row's place is its priority. For example, if run returns kVmNeedsCleanup while the last failed
// command's output shows a broken service, the SERVICE_UNUSABLE row wins because it stands higher,
// and the client is given the communication reason. The code rows all stand above the tests of the
// VM's log, so a known code is not overridden by a failure text in that log. The ANY row must stay
// last, since no row after it could be reached.
const GW_LAUNCH_ROW kLaunchTable[] = {
    end_task(when(GW_LAUNCH_ROW::SERVICE_GONE),
             "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
             "critical\n"
             "    operation and this job cannot be recovered.\n",
             kLaunchUnrecoverable),
    retry_later(code_is(kVboxSessionLocked),
                "   NOTE: VM session lock error encountered.\n"
                "    TALOX will be notified that it needs to clean up the environment.\n"
                "    This might be a temporary problem and so this job will be rescheduled for "
                "another time.\n",
                kCleanupReason),
    retry_later(code_is(kVmStillRunning),
                "   NOTE: VM was already running.\n"
                "    TALOX will be notified that it needs to clean up the environment.\n"
                "    This might be a temporary problem and so this job will be rescheduled for "
                "another time.\n",
                kCleanupReason),
    retry_later(code_is(kVmNeedsAcceleration), nullptr,
                "Please upgrade TALOX to the latest version."),
    retry_later(code_is(kVboxHostLacksHardwareVirtualisation), nullptr,
                "VirtualBox needs hardware virtualisation (VT-x/AMD-V), which this computer does "
                "not offer."),
    clean_up_and_end_task(code_is(kVboxPlatformArchNotSupported),
                          "   NOTE: VirtualBox cannot run this job's x86 virtual machine on this "
                          "computer's processor\n"
                          "    (an ARM host). The job can't run on this host and is ended.\n",
                          kLaunchStatusOfRun),
    retry_later(when(GW_LAUNCH_ROW::SERVICE_UNUSABLE),
                "   NOTE: Unable to communicate with VirtualBox.  VirtualBox may need to be "
                "reinstalled.\n"
                "    This might be a temporary problem and so this job will be rescheduled for "
                "another time.\n",
                "Communication with VM Hypervisor failed."),
    retry_later(code_is(kVmNeedsCleanup),
                "    TALOX will be notified that it needs to clean up the environment.\n"
                "    This is a temporary problem and so this job will be rescheduled for another "
                "time.\n",
                kCleanupReason),
    clean_up_and_end_task(when(GW_LAUNCH_ROW::EXTENSIONS_DISABLED), kExtensionsDisabledNote,
                          kLaunchUnrecoverable),
    clean_up_and_end_task(
        when(GW_LAUNCH_ROW::EXTENSIONS_NOT_SUPPORTED),
        "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
        "configured to require\n"
        "    hardware acceleration for virtual machines, but your processor does not support the "
        "required feature.\n"
        "    Please report this issue to the project so that it can be addresssed.\n",
        kLaunchStatusOfRun),
    retry_later(when(GW_LAUNCH_ROW::EXTENSIONS_IN_USE),
                "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the "
                "hardware acceleration\n"
                "    for virtual machines feature in exclusive mode.\n",
                "Forign VM Hypervisor locked hardware acceleration features."),
    retry_later(when(GW_LAUNCH_ROW::HOST_OUT_OF_MEMORY),
                "   NOTE: VirtualBox has failed to allocate enough memory to start the configured "
                "virtual machine.\n"
                "    This might be a temporary problem and so this job will be rescheduled for "
                "another time.\n",
                "VM Hypervisor was unable to allocate enough memory to start VM."),
    clean_up_dump_logs_and_end_task(when(GW_LAUNCH_ROW::ANY)),
};

bool row_matches(const GW_LAUNCH_ROW& row, int r, VBOX_VM& vm) {
    switch (row.test) {
        case GW_LAUNCH_ROW::CODE:
            return r == row.code;
        case GW_LAUNCH_ROW::SERVICE_GONE:
            return vbox_is_service_gone(r);
        case GW_LAUNCH_ROW::SERVICE_UNUSABLE:
            // The second half ignores r, so this row can match a result code that no other row
            // names.
            return vbox_is_service_unreachable(r) || vbox_is_service_broken(vm.last_failure_output);
        case GW_LAUNCH_ROW::EXTENSIONS_DISABLED:
            // This test and the three log tests below judge the log text held by the VM object,
            // not r, so gw_refresh_vm_log has to run before the table is searched.
            return vm.is_logged_failure_vm_extensions_disabled();
        case GW_LAUNCH_ROW::EXTENSIONS_NOT_SUPPORTED:
            return vm.is_logged_failure_vm_extensions_not_supported();
        case GW_LAUNCH_ROW::EXTENSIONS_IN_USE:
            return vm.is_logged_failure_vm_extensions_in_use();
        case GW_LAUNCH_ROW::HOST_OUT_OF_MEMORY:
            return vm.is_logged_failure_host_out_of_memory();
        case GW_LAUNCH_ROW::ANY:
            return true;
    }
    // Reached only by a value outside the enumerators; such a row matches nothing and the search
    // moves on.
    return false;
}

void log_note(const char* note) {
    if (note) vboxlog_msg("\n%s", note);
}

void report_vm_pid(GW_STATE& st) {
    // The starting CPU time serves as both the current and the checkpointed figure, because the
    // supervision loop has not yet measured any more. The two zeros are the bytes sent and
    // received.
    talox_report_app_status_aux(st.starting_cpu_time, st.starting_cpu_time, st.fraction_done,
                                st.vm->vm_pid, 0, 0);
}

// Expects a nonzero r. A temporary row returns early and leaves the VM and the checkpoint record
// untouched; a finishing row may remove the VM, and updates the record before it logs its note.
GW_OUTCOME failed_launch(GW_STATE& st, int r) {
    VBOX_VM& vm = *st.vm;
    gw_refresh_vm_log(vm);
    const GW_LAUNCH_ROW& row = gw_classify_launch(r, vm);
    if (row.temporary) {
        // A pid of 0 means there is no VM process to report.
        if (vm.vm_pid != 0) report_vm_pid(st);
        talox_sleep(5);
        log_note(row.note);
        st.temp_delay = kDefaultTemporaryDelay;
        return GW_OUTCOME::temporary(st.temp_delay, row.reason);
    }
    if (row.cleanup) vm.cleanup();
    st.checkpoint.update(st.elapsed_time, st.starting_cpu_time);
    log_note(row.note);
    if (row.dump_logs) vm.dump_hypervisor_logs(true);
    // Example: the EXTENSIONS_DISABLED row carries kLaunchUnrecoverable, so the task ends with
    // -148 whatever r was, while the ANY row carries 0 and the task ends with r. As r is nonzero
    // here, a failed launch can't finish with status 0.
    return GW_OUTCOME::finish(row.status != kLaunchStatusOfRun ? row.status : r);
}

// VirtualBox starts a VM whose forwarded host port (or remote desktop port)
// another program holds; the controller moves the ports it chose. A moved
// port's file is written again with the record below.
void follow_host_ports(GW_STATE& st) {
    VBOX_VM& vm = *st.vm;
    int changed = 0;
    vm.repair_host_ports(changed);
    if (changed == 0) return;
    // The record still holds the earlier ports here. If it says 50000 and the VM now uses 50001,
    // the file is deleted; if only the other port moved, this file stays. gw_launch must therefore
    // call this before it stores the new ports.
    if (st.checkpoint.webapi_port != vm.pf_host_port) talox_delete_file(kWebApiFile);
    if (st.checkpoint.remote_desktop_port != vm.rd_host_port) talox_delete_file(kRemoteDesktopFile);
}

}  // namespace

const GW_LAUNCH_ROW& gw_classify_launch(int r, VBOX_VM& vm) {
    for (const GW_LAUNCH_ROW& row : kLaunchTable) {
        if (row_matches(row, r, vm)) return row;
    }
    // Not reached while the table ends with ANY; it gives the function a return value on every
    // path and names that same last row.
    return kLaunchTable[sizeof kLaunchTable / sizeof kLaunchTable[0] - 1];
}

void gw_refresh_vm_log(VBOX_VM& vm) { vm.get_vm_log(vm.vm_log, true, 8192); }

GW_OUTCOME gw_wait_online(GW_STATE& st) {
    VBOX_VM& vm = *st.vm;
    vboxlog_msg("Reporting VM Process ID to TALOX.");
    report_vm_pid(st);
    double deadline = dtime() + 300;
    // Polls once before looking at the clock, then about once a second. A VM that is online but
    // still restoring its state keeps the loop waiting.
    do {
        vm.poll(false);
        if (vm.online && !vm.restoring) break;
        talox_sleep(1);
    } while (dtime() < deadline);
    vm.lower_vm_process_priority();
    // A last look after the loop, so a VM that came online during the final sleep is still
    // accepted: one that is up at 300.5 s goes on instead of being powered off.
    vm.poll(true);
    if (!vm.online && dtime() >= deadline) {
        vboxlog_msg("NOTE: VM failed to enter an online state within the timeout period.");
        vboxlog_msg(
            "  This might be a temporary problem and so this job will be rescheduled for "
            "another time.");
        // Undoes the lowering above before the power-off, the same order the supervision passes
        // use when they stop a VM.
        vm.reset_vm_process_priority();
        vm.poweroff();
        vm.dump_hypervisor_logs(true);
        return GW_OUTCOME::temporary(kDefaultTemporaryDelay,
                                     "VM Hypervisor failed to enter an online state in a timely "
                                     "fashion.");
    }
    return GW_OUTCOME::proceed();
}

GW_OUTCOME gw_launch(GW_STATE& st) {
    VBOX_VM& vm = *st.vm;
    // The argument is true only when the task starts with CPU time already on its account.
    int r = vm.run(st.starting_cpu_time > 0);
    if (r) return failed_launch(st, r);
    GW_OUTCOME o = gw_wait_online(st);
    if (!o.go_on()) return o;
    follow_host_ports(st);
    set_floppy_image(st.aid, vm);
    report_web_graphics_url(vm);
    report_remote_desktop_info(vm);
    // Both ports go into the record before update is called, so the record matches the addresses
    // just published and later port moves are measured against them.
    st.checkpoint.webapi_port = vm.pf_host_port;
    st.checkpoint.remote_desktop_port = vm.rd_host_port;
    st.checkpoint.update(st.elapsed_time, st.starting_cpu_time);
    return GW_OUTCOME::proceed();
}

// The guest gets either the whole of init_data.xml or, with enable_cern_dataformat, a short list
// of KEY=value lines. A failed read logs a warning and does not stop the launch.
std::string gw_floppy_text(APP_INIT_DATA& aid, VBOX_VM& vm) {
    if (!vm.enable_cern_dataformat) {
        std::string text;
        if (read_file_string("init_data.xml", text) != 0) {
            vboxlog_msg("WARNING: Cannot write init_data.xml to floppy abstration device");
        }
        return text;
    }
    char buf[2048];
    // snprintf cuts the text at 2047 characters plus the terminator. %.17g prints enough digits
    // for the credit totals to be read back as the same doubles.
    snprintf(buf, sizeof buf,
             "TALOX_USERNAME=%s\nTALOX_AUTHENTICATOR=%s\nTALOX_USERID=%d\nTALOX_HOSTID=%d\n"
             "TALOX_USER_TOTAL_CREDIT=%.17g\nTALOX_HOST_TOTAL_CREDIT=%.17g\n",
             aid.user_name, aid.authenticator, aid.userid, aid.hostid, aid.user_total_credit,
             aid.host_total_credit);
    return buf;
}

void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm) {
    if (!vm.enable_floppyio) return;
    std::string text = gw_floppy_text(aid, vm);
    vm.write_floppy(text);
}

void report_web_graphics_url(VBOX_VM& vm) {
    // No address is published when the port is 0, or when a graphics_app file is present in the
    // current directory.
    if (vm.pf_host_port == 0 || talox_file_exists("graphics_app")) return;
    char url[256];
    snprintf(url, sizeof url, "http://localhost:%d", vm.pf_host_port);
    vboxlog_msg("Detected: Web Application Enabled (%s)", url);
    talox_web_graphics_url(url);
}

void report_remote_desktop_info(VBOX_VM& vm) {
    // Port 0 means the VM has no remote desktop port, so there is nothing to publish.
    if (vm.rd_host_port == 0) return;
    char addr[256];
    snprintf(addr, sizeof addr, "localhost:%d", vm.rd_host_port);
    vboxlog_msg("Detected: Remote Desktop Enabled (%s)", addr);
    talox_remote_desktop_addr(addr);
}
