// The runtime's process-wide state, shared by the worker thread and the timer
// thread, and the internal steps of start, exit and the timer tick.
//
// Only the runtime's own files and its tests include this header. Every value
// that one thread writes and the other reads is an atomic; the text buffers
// (graphics addresses) and the upload-result list are guarded by `mutex`.
// The worker thread takes `mutex` only through runtime_lock(), which blocks
// SIGALRM on the worker while it is held, so that the SIGALRM handler can
// never hold the worker (suspended) with the mutex taken.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "lib/filesys.h"
#include "records/app_init_data.h"
#include "runtime/app_ipc.h"
#include "runtime/talox_api.h"

// The timer thread's stack. Its deepest work, measured: the abort path with
// its crash report peaks at about 17.0 KB in a debug build and 17.8 KB under
// AddressSanitizer; the upload-status scan over 20 files takes about 15.5 KB.
// At 16 KB the abort path fails; 32 KB leaves about 14 KB spare. Sanitizer
// builds give the thread 16 times this (timer.cc): its own frames would still
// fit, but the sanitizers' runtimes, which run on the same stack, need far
// more than the thread itself.
#define TIMER_THREAD_STACK_SIZE 32768

namespace talox_rt {

extern TALOX_OPTIONS options;
extern APP_INIT_DATA aid;
extern FILE_LOCK file_lock;
extern APP_CLIENT_SHM* app_client_shm;
extern std::atomic<bool> standalone;
extern pthread_mutex_t mutex;

// Copies of the init data fields that the timer thread reads, refreshed after
// every reading of the init data, so that a re-read on the worker thread
// never races the timer thread.
extern std::atomic<int> client_pid;
extern std::atomic<double> fraction_done_start;
extern std::atomic<double> fraction_done_end;

extern std::atomic<int> interrupt_count;
extern std::atomic<int> running_interrupt_count;
extern std::atomic<int> heartbeat_giveup_count;
extern std::atomic<int> time_until_checkpoint;
extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<int> in_critical_section;
extern std::atomic<bool> suspend_request;
extern std::atomic<double> initial_wu_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;
extern std::atomic<double> fraction_done;
extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;
extern std::atomic<bool> want_network;
extern std::atomic<bool> finishing;
extern std::atomic<bool> talox_disable_timer_thread;
extern std::atomic<int> app_min_checkpoint_period;
extern std::atomic<bool> worker_thread_exit_flag;
extern std::atomic<int> worker_thread_exit_status;
// Set when the timer thread already terminated the descendants for an exit
// it hands over: that needs the process table (allocation), which the
// SIGALRM handler that runs the exit routine must not do.
extern std::atomic<bool> descendants_killed;
extern char web_graphics_url[256];     // guarded by mutex
extern char remote_desktop_addr[256];  // guarded by mutex
extern std::atomic<bool> send_web_graphics_url;
extern std::atomic<bool> send_remote_desktop_addr;
extern std::atomic<FUNC_PTR> timer_callback;
extern std::atomic<bool> network_requested;
extern std::atomic<bool> have_new_trickle_up;
extern std::atomic<bool> have_new_upload_file;
extern std::atomic<bool> have_trickle_down;
extern std::atomic<bool> handle_trickle_downs;
extern std::vector<UPLOAD_FILE_STATUS> upload_file_status;  // guarded by mutex

// Puts every value above back to its initial value and detaches nothing
// (tests only; no timer thread may be running).
void reset_state();

// Locks `mutex` with SIGALRM blocked on the calling thread; unlock restores
// the thread's signal mask.
class RuntimeLock {
  public:
    RuntimeLock();
    ~RuntimeLock();
    RuntimeLock(const RuntimeLock&) = delete;
    RuntimeLock& operator=(const RuntimeLock&) = delete;
    void unlock();

  private:
    bool held_;
    sigset_t saved_;
};

// The general start: options, diagnostics, status, slot lock, init data,
// shared block, checkpoint timing: 0 or an error.
int talox_init_options_general(TALOX_OPTIONS& opt);
// The exit routine: releases the slot lock, kills descendants when asked,
// finishes diagnostics, flushes the streams and ends the process with _exit.
[[noreturn]] void talox_exit(int status);

// Appends printf output to a zero-terminated message of `size` bytes,
// cutting it to fit.
void msg_append(char* msg, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The message prefix as a temporary: fprintf(stderr, "%s ...", PREFIX().s).
struct PREFIX {
    char s[64];
    PREFIX() { talox_msg_prefix(s, sizeof s); }
};

// time_until_checkpoint's reset value: the larger of the application's bound
// and the init data's period (whole seconds), 300 when that is 0.
int checkpoint_period_seconds();
// User plus system time of the process in this run plus `base`.
double total_cpu_time(double base);

// One pass of the timer thread (the thread body minus its 0.1 s sleep).
void timer_tick();
// Takes and handles one process-control message under `mutex`, if one waits.
void handle_process_control_msg();
// Applies the requests in one process-control message (mutex held). Returns
// the exit status the timer thread must hand over (quit 0, abort 194), or
// -1 to go on.
int apply_control_msg(const char* msg);
// Takes one trickle-down notice, if one waits, and acts on it.
void handle_trickle_down_msg();
// The timer thread's status message (standalone: nothing sent).
void update_app_progress(double cpu_t, double cp_cpu_t);
// Builds the trickle-up notice and sends it if a flag is set and not
// standalone; clears both flags once the channel took it.
void send_trickle_up_notice();
// Reads every "talox_ufs_*" file of the working directory into
// upload_file_status.
void handle_upload_file_status();
// Sends a pending graphics URL / remote-desktop address on slot 3.
void send_graphics_addresses();

}  // namespace talox_rt
