#include "harness/guestwarden_pass.h"

#include <cstdio>

#include "harness/guestwarden_launch.h"
#include "harness/guestwarden_triggers.h"
#include "job/vboxlogging.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/util.h"
#include "runtime/graphics.h"
#include "runtime/talox_api.h"

namespace {

// Shared by the failed poll, the locked pause or resume and the failed checkpoint, so those exits
// give the same reason and delay.
const char kUnmanageable[] = "VM job unmanageable, restarting later.";

GW_OUTCOME unmanageable() { return GW_OUTCOME::temporary(kDefaultTemporaryDelay, kUnmanageable); }

// The record after a snapshot; the client hears of a checkpoint only when
// the record that goes with it was written. False when it wasn't.
bool record_checkpoint(GW_STATE& st) {
    if (st.checkpoint.update(st.elapsed_time, st.task_cpu_time) != 0) {
        vboxlog_msg("ERROR: The checkpoint record could not be written.");
        return false;
    }
    talox_checkpoint_completed();
    return true;
}

// A snapshot before an exit; the record follows only when it was taken.
void snapshot_before_exit(GW_STATE& st) {
    if (st.vm->create_snapshot(st.elapsed_time) != 0) return;
    record_checkpoint(st);
}

// ---- The ways a pass leaves the VM; each returns the outcome it ends with.

// Powered off as it stands, its process's priority set back first.
GW_OUTCOME power_off(GW_STATE& st, const GW_OUTCOME& o) {
    st.vm->reset_vm_process_priority();
    st.vm->poweroff();
    return o;
}

// A snapshot (and its record) to restart from, then powered off.
GW_OUTCOME save_and_power_off(GW_STATE& st, const GW_OUTCOME& o) {
    st.vm->reset_vm_process_priority();
    snapshot_before_exit(st);
    st.vm->poweroff();
    return o;
}

// A snapshot (and its record), then stopped with its state saved.
GW_OUTCOME save_and_stop(GW_STATE& st, const GW_OUTCOME& o) {
    st.vm->reset_vm_process_priority();
    snapshot_before_exit(st);
    st.vm->stop();
    return o;
}

// A VM that refused a pause, a resume or a checkpoint: powered off at the
// priority it has, and the run ends as unmanageable.
GW_OUTCOME give_up(GW_STATE& st) {
    st.vm->poweroff();
    return unmanageable();
}

// Removed with the finish. A finish that removes the VM is recorded first,
// so that a host dying while the VM goes or before the client's marker is
// written leads the next start to the same finish instead of a fresh VM.
GW_OUTCOME remove_vm_and_finish(GW_STATE& st, const GW_OUTCOME& o) {
    GW_RECORDED_FINISH f;
    f.status = o.status;
    f.has_message = o.has_text;
    f.message = o.text;
    f.is_notice = o.is_notice;
    gw_record_finish(f);
    st.vm->cleanup();
    return o;
}

// Removed with the finish the client or the guest asked for, its process's
// priority set back first.
GW_OUTCOME remove_vm_on_request(GW_STATE& st, const GW_OUTCOME& o) {
    st.vm->reset_vm_process_priority();
    return remove_vm_and_finish(st, o);
}

// ---- The client's requests.

// What the timer thread has recorded, read once a pass.
GW_REQUESTS read_requests() {
    GW_REQUESTS r;
    r.no_heartbeat = talox_status.no_heartbeat != 0;
    r.quit = talox_status.quit_request != 0;
    r.abort = talox_status.abort_request != 0;
    r.suspended = talox_status.suspended != 0;
    r.network_suspended = talox_status.network_suspended != 0;
    r.reread_init_data = talox_status.reread_app_info != 0;
    return r;
}

// The one request the harness itself sets and clears in the runtime (the
// runtime keeps the others): the re-read of the init data, asked for when
// the loop starts and cleared once acted on.
void set_reread_request(bool pending) { talox_status.reread_app_info = pending ? 1 : 0; }

// The wake count is taken before the requests: a request recorded after
// they were read ends this pass's sleep, so the next pass sees it at once.
GW_OUTCOME step_start(GW_STATE& st) {
    st.pass_start = dtime();
    st.wake_seen = talox_wake_count();
    st.requests = read_requests();
    return GW_OUTCOME::proceed();
}

GW_OUTCOME step_poll(GW_STATE& st) {
    if (st.vm->poll(true) == 0) return GW_OUTCOME::proceed();
    vboxlog_msg(
        "ERROR: Guestwarden lost communication with VirtualBox, rescheduling task for a "
        "later time.");
    return power_off(st, unmanageable());
}

GW_OUTCOME step_graphics(GW_STATE& st) {
    // The figures are those left by the previous pass, because this pass's progress and elapsed
    // time are worked out by later steps.
    if (st.vm->enable_graphics_support) {
        talox_write_graphics_status(st.task_cpu_time, st.elapsed_time, st.fraction_done);
    }
    return GW_OUTCOME::proceed();
}

GW_OUTCOME step_quit(GW_STATE& st) {
    if (!st.requests.no_heartbeat && !st.requests.quit) return GW_OUTCOME::proceed();
    GW_OUTCOME later = GW_OUTCOME::temporary(kDefaultTemporaryDelay, nullptr);
    if (st.vm->enable_vm_savestate_usage) return save_and_stop(st, later);
    return power_off(st, later);
}

GW_OUTCOME step_abort(GW_STATE& st) {
    if (!st.requests.abort) return GW_OUTCOME::proceed();
    GW_OUTCOME o = remove_vm_on_request(st, GW_OUTCOME::finish(kAbortStatus));
    st.vm->dump_hypervisor_logs(true);
    return o;
}

GW_OUTCOME step_completion_file(GW_STATE& st) {
    VBOX_VM& vm = *st.vm;
    if (!completion_file_exists(vm) ||
        !gw_guest_file_settled(vm.completion_trigger_file, st.completion_look)) {
        return GW_OUTCOME::proceed();
    }
    vboxlog_msg("VM Completion File Detected.");
    // Changed into something refused since it was seen: not there after all.
    if (!read_completion_file_info(st.exit_code, st.is_notice, st.message, vm)) {
        return GW_OUTCOME::proceed();
    }
    if (!st.message.empty()) {
        vboxlog_msg("VM Completion Message: %s.", vboxlog_escape(st.message).c_str());
    }
    int status = static_cast<int>(st.exit_code);
    if (st.is_notice) {
        return remove_vm_on_request(st, GW_OUTCOME::finish_message(status, st.message, true));
    }
    return remove_vm_on_request(st, GW_OUTCOME::finish(status));
}

GW_OUTCOME step_temporary_exit_file(GW_STATE& st) {
    VBOX_VM& vm = *st.vm;
    if (!temporary_exit_file_exists(vm) ||
        !gw_guest_file_settled(vm.temporary_exit_trigger_file, st.temporary_exit_look)) {
        return GW_OUTCOME::proceed();
    }
    vboxlog_msg("VM Temporary Exit File Detected.");
    if (!read_temporary_exit_file_info(st.temp_delay, st.is_notice, st.message, vm)) {
        return GW_OUTCOME::proceed();
    }
    if (!st.message.empty()) {
        vboxlog_msg("VM Temporary Exit Message: %s.", vboxlog_escape(st.message).c_str());
    }
    delete_temporary_exit_trigger_file(vm);
    if (st.is_notice) {
        return save_and_power_off(st,
                                  GW_OUTCOME::temporary(st.temp_delay, st.message.c_str(), true));
    }
    return save_and_power_off(st, GW_OUTCOME::temporary(st.temp_delay, nullptr));
}

GW_OUTCOME vm_stopped(GW_STATE& st) {
    VBOX_VM& vm = *st.vm;
    gw_refresh_vm_log(vm);
    if (vm.is_logged_failure_host_out_of_memory()) {
        vboxlog_msg("NOTE: VirtualBox has failed to allocate enough memory to continue.");
        vboxlog_msg(
            "  This might be a temporary problem and so this job will be rescheduled for "
            "another time.");
        return power_off(
            st, GW_OUTCOME::temporary(kDefaultTemporaryDelay,
                                      "VM Hypervisor was unable to allocate enough memory."));
    }
    if (vm.crashed || st.elapsed_time < vm.job_duration) {
        vm.get_vm_exit_code(st.exit_code);
        int status = st.exit_code != 0 ? static_cast<int>(st.exit_code) : kAbortStatus;
        GW_OUTCOME o = remove_vm_and_finish(st, GW_OUTCOME::finish(status));
        vboxlog_msg("VM Premature Shutdown Detected.");
        vm.dump_hypervisor_logs(true);
        return o;
    }
    GW_OUTCOME o = remove_vm_and_finish(st, GW_OUTCOME::finish(0));
    vboxlog_msg("Virtual machine exited.");
    vm.dump_hypervisor_logs(false);
    return o;
}

GW_OUTCOME step_vm_state(GW_STATE& st) {
    VBOX_VM& vm = *st.vm;
    if (!vm.online) return vm_stopped(st);
    if (!vm.is_logged_failure_guest_job_out_of_memory()) return GW_OUTCOME::proceed();
    vboxlog_msg("ERROR: VM reports there is not enough memory to finish the task.");
    vm.dump_hypervisor_logs(true);
    return power_off(st, GW_OUTCOME::finish(kGuestOutOfMemory));
}

GW_OUTCOME step_suspension(GW_STATE& st) {
    VBOX_VM& vm = *st.vm;
    if (st.requests.suspended) {
        if (!vm.suspended && vm.pause() == kVboxSessionLocked) {
            vboxlog_msg("ERROR: VM task failed to pause, rescheduling task for a later time.");
            return give_up(st);
        }
    } else if (vm.suspended && vm.resume() == kVboxSessionLocked) {
        vboxlog_msg("ERROR: VM task failed to resume, rescheduling task for a later time.");
        return give_up(st);
    }
    return GW_OUTCOME::proceed();
}

GW_OUTCOME step_tenth_pass(GW_STATE& st) {
    if (st.loop_iteration % 10 == 9) {
        st.trickle_looks = gw_look_at_trickle_triggers(*st.vm);
        st.trickle_looks_pass = st.loop_iteration;
    }
    if (st.loop_iteration % 10 != 0) return GW_OUTCOME::proceed();
    st.task_cpu_time = st.vm->get_vm_cpu_time();
    if (st.trickle_looks_pass != st.loop_iteration - 1) st.trickle_looks.clear();  // suspended then
    check_settled_trickle_triggers(*st.vm, st.trickle_looks);
    check_intermediate_uploads(*st.vm);
    st.task_cpu_time += st.starting_cpu_time;
    return GW_OUTCOME::proceed();
}

GW_OUTCOME step_progress(GW_STATE& st) {
    VBOX_VM& vm = *st.vm;
    // A fixed duration takes precedence over the guest's fraction file. With a duration of 7200,
    // an elapsed time of 1800 gives 0.25.
    if (vm.job_duration != 0) {
        st.fraction_done = st.elapsed_time / vm.job_duration;
    } else if (!vm.fraction_done_filename.empty()) {
        read_fraction_done(st.fraction_done, vm);
    }
    // The elapsed time can pass the duration before step_job_duration ends the run later in the
    // pass, so the fraction is capped before it is reported.
    if (st.fraction_done > 1) st.fraction_done = 1;
    talox_report_app_status(st.task_cpu_time, st.checkpoint_cpu_time, st.fraction_done);
    return GW_OUTCOME::proceed();
}

GW_OUTCOME step_status_report(GW_STATE& st) {
    // The last report time starts at 0 rather than at the resumed time. A run resumed at 7000 s
    // therefore reports on its first unsuspended pass, and next at 13000 s or soon after.
    if (st.elapsed_time - st.last_status_report_time < 6000) return GW_OUTCOME::proceed();
    VBOX_VM& vm = *st.vm;
    if (vm.job_duration != 0) vboxlog_msg("Status Report: Job Duration: '%f'", vm.job_duration);
    if (st.elapsed_time != 0) vboxlog_msg("Status Report: Elapsed Time: '%f'", st.elapsed_time);
    vboxlog_msg("Status Report: CPU Time: '%f'", st.task_cpu_time);
    if (st.aid.global_preferences.daily_xfer_limit_mb != 0) {
        vboxlog_msg("Status Report: Network Bytes Sent (Total): '%f'", st.net_bytes_sent);
        vboxlog_msg("Status Report: Network Bytes Received (Total): '%f'", st.net_bytes_received);
    }
    vm.dump_hypervisor_status_reports();
    st.last_status_report_time = st.elapsed_time;
    return GW_OUTCOME::proceed();
}

GW_OUTCOME step_checkpoint(GW_STATE& st) {
    VBOX_VM& vm = *st.vm;
    if (talox_time_to_checkpoint() != 1) return GW_OUTCOME::proceed();
    if (st.elapsed_time <
        vm.minimum_checkpoint_interval + st.last_checkpoint_elapsed_time + st.checkpoint_offset) {
        return GW_OUTCOME::proceed();
    }
    int r = vm.create_snapshot(st.elapsed_time);
    st.checkpoint_offset = 0;
    if (r != 0) {
        vboxlog_msg(
            "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)", r);
        return give_up(st);
    }
    // A snapshot whose record can't be written is no checkpoint; the disk
    // that refused it will refuse the next one too.
    if (!record_checkpoint(st)) {
        vboxlog_msg(
            "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
            "(%d)",
            ERR_FWRITE);
        return give_up(st);
    }
    st.last_checkpoint_elapsed_time = st.elapsed_time;
    st.checkpoint_cpu_time = st.task_cpu_time;
    return GW_OUTCOME::proceed();
}

GW_OUTCOME step_trickle_period(GW_STATE& st) {
    if (st.trickle_period != 0) {
        check_trickle_period(st.elapsed_time, st.trickle_period, st.last_trickle_report_time);
    }
    return GW_OUTCOME::proceed();
}

GW_OUTCOME step_preferences(GW_STATE& st) {
    if (!st.requests.reread_init_data) return GW_OUTCOME::proceed();
    set_reread_request(false);
    vboxlog_msg("Preference change detected");
    talox_parse_init_data_file();
    talox_get_init_data_p(&st.aid);
    set_throttles(st.aid, *st.vm);
    vboxlog_msg("Checkpoint Interval is now %d seconds.",
                gw_whole_seconds(st.aid.checkpoint_period));
    return GW_OUTCOME::proceed();
}

void write_output_file() {
    FILE* f = talox_fopen("output", "w");
    if (!f) return;
    fputs("Work Unit completed!\n", f);
    fclose(f);
}

GW_OUTCOME step_job_duration(GW_STATE& st) {
    VBOX_VM& vm = *st.vm;
    if (vm.job_duration == 0 || st.elapsed_time <= vm.job_duration) return GW_OUTCOME::proceed();
    vboxlog_msg("Job duration reached (%.0f of %.0f seconds); the job is done.", st.elapsed_time,
                vm.job_duration);
    GW_OUTCOME o = remove_vm_and_finish(st, GW_OUTCOME::finish(0));
    if (vm.enable_cern_dataformat) write_output_file();
    return o;
}

GW_OUTCOME step_network_suspension(GW_STATE& st) {
    VBOX_VM& vm = *st.vm;
    if (!vm.enable_network) return GW_OUTCOME::proceed();
    bool client = st.requests.network_suspended;
    if (client && !vm.network_suspended) vm.set_network_access(false);
    if (!client && vm.network_suspended) vm.set_network_access(true);
    return GW_OUTCOME::proceed();
}

// Reads the traffic totals every 600th counted pass; true when the received
// total changed (the sent one sets net_report_pending itself).
bool read_traffic(GW_STATE& st) {
    VBOX_VM& vm = *st.vm;
    if (st.aid.global_preferences.daily_xfer_limit_mb == 0 || !vm.enable_network || vm.suspended) {
        return false;
    }
    // The countdown starts at 600: 599 counted passes lower it to 1, and the next one reads the
    // totals and sets it back. Passes with the VM suspended return earlier and do not count.
    if (st.net_check_countdown - 1 > 0) {
        st.net_check_countdown -= 1;
        return false;
    }
    double sent = 0, received = 0;
    if (vm.get_vm_network_bytes_sent(sent) == 0 && sent != st.net_bytes_sent) {
        st.net_bytes_sent = sent;
        st.net_report_pending = true;
    }
    int r = vm.get_vm_network_bytes_received(received);
    st.net_check_countdown = 600;
    if (r == 0 && received != st.net_bytes_received) {
        st.net_bytes_received = received;
        return true;
    }
    return false;
}

GW_OUTCOME step_traffic(GW_STATE& st) {
    bool due = read_traffic(st);
    if (!due && !st.net_report_pending) return GW_OUTCOME::proceed();
    int r = talox_report_app_status_aux(st.elapsed_time, st.checkpoint_cpu_time, st.fraction_done,
                                        st.vm->vm_pid, st.net_bytes_sent, st.net_bytes_received);
    // A failed report stays pending and is sent again on the next pass with the stored totals,
    // without waiting for another reading.
    st.net_report_pending = r != 0;
    return GW_OUTCOME::proceed();
}

// A request of the client recorded since the pass began (the timer thread
// wakes the sleep) ends the sleep, so the next pass acts on it at once.
GW_OUTCOME step_pacing(GW_STATE& st) {
    st.pass_time = gw_pass_time(dtime(), st.pass_start);
    st.sleep_time = 1 - st.pass_time;
    if (st.sleep_time > 0) talox_sleep_unless_woken(st.sleep_time, st.wake_seen);
    return GW_OUTCOME::proceed();
}

// The pass counts with its measured length, sleep included, so that a sleep
// ended early or a short one neither adds nor loses time.
GW_OUTCOME step_elapsed(GW_STATE& st) {
    bool suspended = st.requests.suspended || st.vm->suspended;
    st.elapsed_time = gw_next_elapsed(st.elapsed_time, suspended, dtime() - st.pass_start);
    st.loop_iteration += 1;
    return GW_OUTCOME::proceed();
}

}  // namespace

// Order matters here. The steps up to suspension are reached before pass_suspended can be set, and
// of the later ones those marked false are skipped in a suspended pass. Pacing and elapsed time
// must stay last, in that order, because the second uses the sleep and pass times that the first
// has just set.
const GW_PASS_STEP kPassSteps[] = {
    {"start", step_start, true},
    {"poll", step_poll, true},
    {"graphics", step_graphics, true},
    {"quit", step_quit, true},
    {"abort", step_abort, true},
    {"completion file", step_completion_file, true},
    {"temporary-exit file", step_temporary_exit_file, true},
    {"VM state", step_vm_state, true},
    {"suspension", step_suspension, true},
    {"tenth pass", step_tenth_pass, false},
    {"progress", step_progress, false},
    {"status report", step_status_report, false},
    {"checkpoint", step_checkpoint, false},
    {"trickle period", step_trickle_period, false},
    {"preferences", step_preferences, false},
    {"job duration", step_job_duration, false},
    {"network suspension", step_network_suspension, true},
    {"traffic", step_traffic, true},
    {"pacing", step_pacing, true},
    {"elapsed time", step_elapsed, true},
};
const size_t kPassStepCount = sizeof kPassSteps / sizeof kPassSteps[0];

void gw_loop_start(GW_STATE& st) {
    st.loop_iteration = 1;
    st.task_cpu_time = st.starting_cpu_time;
    st.checkpoint_cpu_time = st.starting_cpu_time;
    st.last_checkpoint_elapsed_time = st.elapsed_time;
    st.last_status_report_time = 0;
    st.net_bytes_sent = st.net_bytes_received = 0;
    st.net_report_pending = false;
    st.net_check_countdown = 600;
    set_reread_request(true);
}

bool gw_step_taken(const GW_STATE& st, const GW_PASS_STEP& step) {
    return step.while_suspended || !st.requests.suspended;
}

GW_OUTCOME gw_pass(GW_STATE& st) {
    for (size_t i = 0; i < kPassStepCount; i++) {
        if (!gw_step_taken(st, kPassSteps[i])) continue;
        GW_OUTCOME o = kPassSteps[i].run(st);
        if (!o.go_on()) return o;
    }
    return GW_OUTCOME::proceed();
}

int gw_cpu_limit(double cpu_usage_limit) {
    double p = cpu_usage_limit == 0 ? 100 : cpu_usage_limit;
    // Written as a negated test so that NaN, like negative values and fractions such as 0.5, gives
    // 1. A limit of 62.9 is truncated to 62.
    if (!(p >= 1)) return 1;
    return p > 100 ? 100 : static_cast<int>(p);
}

int gw_network_limit_kb(double max_bytes_sec_up, double max_bytes_sec_down) {
    double limit = max_bytes_sec_up;
    // A rate of 0 means no limit, so it must not win as the smaller one. Up 0 and down 50000 give
    // 48 KB/s; up 20000 and down 50000 give 19.
    if (max_bytes_sec_down != 0 && (limit == 0 || max_bytes_sec_down < limit)) {
        limit = max_bytes_sec_down;
    }
    if (!(limit > 0)) return 0;
    // Below 1 KB/s the VM gets 1 KB/s: 0 would mean no limit at all.
    double kb = limit / 1024;
    if (kb < 1) return 1;
    return kb > 2147483647.0 ? 2147483647 : static_cast<int>(kb);
}

void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm) {
    const GLOBAL_PREFS& p = aid.global_preferences;
    vm.set_cpu_usage(gw_cpu_limit(p.cpu_usage_limit));
    int kb = gw_network_limit_kb(p.max_bytes_sec_up, p.max_bytes_sec_down);
    if (kb != 0) vm.set_network_usage(kb);
}

int gw_whole_seconds(double seconds) {
    if (!(seconds == seconds)) return 0;
    // Converting a double beyond int's range is undefined in C++, so both ends are held before the
    // cast.
    if (seconds >= 2147483647.0) return 2147483647;
    // The lowest int is spelled as a subtraction because 2147483648 does not fit an int, so
    // negating it would give a wider type.
    if (seconds <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(seconds);
}

double gw_pass_time(double now, double pass_start) {
    double t = now - pass_start;
    // A clock set back or a jump such as an hour of host sleep counts as 0. The pass then sleeps a
    // full second and adds 1 s to the elapsed time instead of 3600.
    return (t < 0 || t > 60) ? 0 : t;
}

double gw_next_elapsed(double elapsed, bool suspended, double pass_length) {
    if (suspended) return elapsed;
    return elapsed + ((pass_length < 0 || pass_length > 60) ? 1 : pass_length);
}
