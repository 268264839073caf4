/*
 * Gives the worker thread its calls for progress, checkpoints, network use and published
 * addresses. The setters store into shared state, and the timer thread turns those values into
 * messages once a second; the status report calls write to the client's status channel directly. A
 * checkpoint runs as a critical section: the due test opens it, and completion records CPU time,
 * refills the countdown and closes it. Closing the outermost level carries out an exit or
 * suspension that was put off meanwhile.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/proc_util.h"
#include "lib/util.h"
#include "runtime/proc_control.h"
#include "runtime/runtime_state.h"

namespace talox_rt {

// Appends at the terminator already in msg, so msg must hold a string before the first call. Text
// that doesn't fit is cut, and a full buffer is left as it is.
void msg_append(char* msg, size_t size, const char* fmt, ...) {
    size_t used = strlen(msg);
    if (used + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg + used, size - used, fmt, ap);
    va_end(ap);
}

}  // namespace talox_rt

using namespace talox_rt;

int talox_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction,
                                int other_pid, double sent, double received) {
    if (state.standalone || !state.app_client_shm) return 0;
    char msg[MSG_CHANNEL_SIZE];
    snprintf(msg, sizeof msg,
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
             "<fraction_done>%e</fraction_done>\n",
             cpu_time, checkpoint_cpu_time, fraction);
    if (other_pid) msg_append(msg, sizeof msg, "<other_pid>%d</other_pid>\n", other_pid);
    if (sent != 0) msg_append(msg, sizeof msg, "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0)
        msg_append(msg, sizeof msg, "<bytes_received>%f</bytes_received>\n", received);
    return state.app_client_shm->shm->app_status.send_msg(msg) ? 0 : ERR_WRITE;
}

int talox_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction) {
    return talox_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction, 0, 0, 0);
}

int talox_fraction_done(double x) {
    state.fraction_done = x;
    return 0;
}

double talox_get_fraction_done() { return state.fraction_done; }

int talox_get_status(TALOX_STATUS* s) {
    *s = talox_status;
    return 0;
}

void talox_network_usage(double sent, double received) {
    state.bytes_sent = sent;
    state.bytes_received = received;
}

int talox_time_to_checkpoint() {
    if (!state.ready_to_checkpoint) return 0;
    talox_begin_critical_section();
    return 1;
}

int talox_checkpoint_completed() {
    double cur = total_cpu_time(records.aid.wu_cpu_time);
    state.last_wu_cpu_time = cur;
    state.last_checkpoint_cpu_time = cur;
    // The countdown is refilled while ready_to_checkpoint is still true, because the timer thread
    // doesn't count in that state. Clearing the flag first would let its next count find the spent
    // countdown and raise the flag again.
    state.time_until_checkpoint = checkpoint_period_seconds();
    talox_end_critical_section();
    state.ready_to_checkpoint = false;
    return 0;
}

void talox_begin_critical_section() { ++state.in_critical_section; }

// Turns a suspend that arrived during the section into a suspension and
// holds the worker until the timer thread handles "<resume/>".
static void suspend_if_requested() {
    // The lock keeps a resume from being applied between taking the request and setting suspended,
    // which would leave the worker held after its resume. It is released before the wait because
    // the timer thread needs it to apply the resume.
    RuntimeLock lock;
    if (!state.suspend_request) return;
    state.suspend_request = false;
    talox_status.suspended = 1;
    lock.unlock();
    if (records.options.control_descendants) suspend_or_resume_descendants(false);
    while (talox_status.suspended) talox_sleep(1);
}

void talox_end_critical_section() {
    int depth = state.in_critical_section - 1;
    if (depth < 0) depth = 0;
    state.in_critical_section = depth;
    if (depth > 0 || !records.options.act_on_control) return;
    if (talox_status.no_heartbeat || talox_status.quit_request) talox_exit(0);
    if (talox_status.abort_request) talox_exit(194);
    suspend_if_requested();
}

int talox_set_min_checkpoint_period(int seconds) {
    state.app_min_checkpoint_period = seconds;
    int left = state.time_until_checkpoint;
    // The timer thread counts this value down meanwhile; a failed exchange reloads left and the
    // test runs again. With 120 left and seconds at 300 it becomes 300; with 400 left it stays.
    while (left < seconds && !state.time_until_checkpoint.compare_exchange_weak(left, seconds)) {
    }
    return 0;
}

double talox_elapsed_time() { return state.running_interrupt_count * 0.1; }

int talox_wu_cpu_time(double& cpu_time) {
    cpu_time = state.last_wu_cpu_time;
    return 0;
}

double talox_worker_thread_cpu_time() { return total_cpu_time(0); }

void talox_need_network() {
    state.want_network = true;
    state.network_requested = true;
}

int talox_network_poll() { return state.network_requested ? 1 : 0; }

void talox_network_done() { state.want_network = false; }

static void publish_address(char* dest, std::atomic<bool>& flag, const char* text) {
    if (state.standalone) return;
    RuntimeLock lock;
    // The text is cut to 255 characters and written before the flag, under the lock the timer
    // thread holds while reading it.
    snprintf(dest, 256, "%s", text);
    flag = true;
}

void talox_web_graphics_url(const char* url) {
    publish_address(state.web_graphics_url, state.send_web_graphics_url, url);
}

void talox_remote_desktop_addr(const char* addr) {
    publish_address(state.remote_desktop_addr, state.send_remote_desktop_addr, addr);
}

void talox_register_timer_callback(FUNC_PTR f) { state.timer_callback = f; }
