// The state of the harness's main program and the outcome type its phases
// decide.
//
// GW_STATE is created once in guestwarden_main and handed to each phase: the
// start-up fills it, the launch and the supervision loop read and update it.
// It owns the init data copy and the checkpoint record; the controller it
// points to is created by the start-up and never deleted by the program
// (tests delete theirs). Worker thread only.
//
// A phase, and each step of a pass, returns a GW_OUTCOME: go on, finish
// (status, optional notice message), temporary exit (delay, reason, notice)
// or return an exit status from main (197 when the job is already done).
// gw_carry_out (harness/guestwarden.h) is the one place that acts on it.
#pragma once

#include <string>

#include "controller/vbox_common.h"
#include "harness/guestwarden_triggers.h"
#include "job/vboxcheckpoint.h"
#include "job/vboxjob.h"
#include "records/app_init_data.h"

// Delay of the temporary exits the harness decides itself.
constexpr int kDefaultTemporaryDelay = 86400;
// Exit status when the job's duration was already used up by earlier runs.
constexpr int kJobAlreadyDone = 197;
// Status of an aborted task, and of a VM that stopped early with status 0.
constexpr int kAbortStatus = 194;
// Status when the guest reports it ran out of memory.
constexpr int kGuestOutOfMemory = 205;

struct GW_OUTCOME {
    enum KIND { GO_ON, FINISH, TEMPORARY_EXIT, RETURN };
    KIND kind = GO_ON;
    int status = 0;    // FINISH, RETURN
    int delay = 0;     // TEMPORARY_EXIT
    std::string text;  // FINISH: notice message; TEMPORARY_EXIT: reason
    bool has_text = false;
    bool is_notice = false;

    bool go_on() const { return kind == GO_ON; }

    static GW_OUTCOME proceed() { return GW_OUTCOME(); }
    static GW_OUTCOME finish(int status);
    static GW_OUTCOME finish_message(int status, const std::string& message, bool is_notice);
    // reason null: no reason.
    static GW_OUTCOME temporary(int delay, const char* reason, bool is_notice = false);
    static GW_OUTCOME return_status(int status);
};

// The client's requests as one pass sees them: the pass's first step copies
// them from the runtime (where the timer thread records them) and the other
// steps read only this copy.
struct GW_REQUESTS {
    bool no_heartbeat = false;  // the client stopped answering
    bool quit = false;
    bool abort = false;
    bool suspended = false;          // the task
    bool network_suspended = false;  // the VM's network
    bool reread_init_data = false;   // preferences changed (or the loop just started)
};

struct GW_STATE {
    // Start-up (filled in phase 1).
    APP_INIT_DATA aid;
    VBOX_CHECKPOINT checkpoint;
    VBOX_VM* vm = nullptr;
    VBOX_COMMAND_LINE command_line;
    double elapsed_time = 0;
    double fraction_done = 0;
    double trickle_period = 0;
    double checkpoint_offset = 0;
    double starting_cpu_time = 0;
    unsigned long exit_code = 0;
    bool is_notice = false;
    int temp_delay = kDefaultTemporaryDelay;
    std::string message;

    // Supervision loop (set by gw_loop_start).
    int loop_iteration = 1;
    double task_cpu_time = 0;
    double checkpoint_cpu_time = 0;
    double last_checkpoint_elapsed_time = 0;
    double last_status_report_time = 0;
    double net_bytes_sent = 0;
    double net_bytes_received = 0;
    bool net_report_pending = false;
    double net_check_countdown = 600;
    double last_trickle_report_time = 0;  // periodic trickles of this process
    // What the pass before saw of the guest's trigger files (the trickle
    // files are looked at on the pass before each tenth pass).
    GW_FILE_LOOK completion_look, temporary_exit_look;
    std::vector<GW_FILE_LOOK> trickle_looks;
    int trickle_looks_pass = 0;

    // The current pass.
    double pass_start = 0;
    unsigned long wake_seen = 0;  // talox_wake_count() when the pass started
    double pass_time = 0;
    double sleep_time = 0;
    GW_REQUESTS requests;  // taken by the pass's first step
};
