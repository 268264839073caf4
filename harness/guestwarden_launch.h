// Phase 2 of the harness: launch and recovery.
//
// gw_launch asks the controller to run the VM, sorts a failed launch through
// the failure table into a finish or a temporary exit (with its note in the
// harness log), and after a successful launch waits up to 300 s for the VM
// to be online, fills the floppy channel, publishes the two addresses and
// writes the checkpoint record. It returns go on when the supervision loop
// is to start, or the outcome that ends the run. Worker thread only.
#pragma once

#include <string>

#include "harness/guestwarden_state.h"

// Finish status of a launch failure the task can't recover from (the
// service vanished mid-call, or the processor's virtualisation extensions
// are disabled).
constexpr int kLaunchUnrecoverable = ERR_EXEC;  // -148
// A row's finish status that stands for run's own result.
constexpr int kLaunchStatusOfRun = 0;

// What a launch failure leads to (the table's rows are written with the
// row makers of guestwarden_launch.cc: retry_later, end_task, ...).
struct GW_LAUNCH_ROW {
    // SERVICE_GONE: any code of a service that vanished mid-call
    // (vbox_is_service_gone: COM's and XPCOM's).
    // SERVICE_UNUSABLE: VirtualBox's service unreachable (its codes) or
    // broken as a whole (the last failed command's "Failed to create the
    // VirtualBox object!").
    enum TEST {
        CODE,
        SERVICE_GONE,
        SERVICE_UNUSABLE,
        EXTENSIONS_DISABLED,
        EXTENSIONS_NOT_SUPPORTED,
        EXTENSIONS_IN_USE,
        HOST_OUT_OF_MEMORY,
        ANY
    };
    TEST test;
    int code;            // for CODE
    const char* note;    // logged on a new line, or null
    bool temporary;      // temporary exit (else finish)
    const char* reason;  // temporary exit's reason
    bool cleanup;        // cleanup() before the finish
    bool dump_logs;      // dump_hypervisor_logs(true) before the finish
    int status;          // finish status, or kLaunchStatusOfRun
};

// The row that applies to run's result r (first match wins; the log tests
// are made in table order, each only when the earlier ones failed).
const GW_LAUNCH_ROW& gw_classify_launch(int r, VBOX_VM& vm);

// Refreshes vm.vm_log from the VM's log, so that a failure text written as
// the VM failed or stopped is seen by the log tests.
void gw_refresh_vm_log(VBOX_VM& vm);

GW_OUTCOME gw_launch(GW_STATE& st);

// Waits for the VM to be online; go on, or the timeout's temporary exit.
GW_OUTCOME gw_wait_online(GW_STATE& st);

// The text sent to the guest through the floppy channel.
std::string gw_floppy_text(APP_INIT_DATA& aid, VBOX_VM& vm);
void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm);
void report_web_graphics_url(VBOX_VM& vm);
void report_remote_desktop_info(VBOX_VM& vm);
