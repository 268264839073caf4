// The runtime's process-wide state, shared by the worker thread and the timer
// thread, and the internal steps of start, exit and the timer tick.
//
// Only the runtime's own files and its tests include this header. The state
// is two records, each created before main and reset as a whole: the words
// that the threads and the SIGALRM handler share (RUNTIME_STATE), and the
// records that own memory or a descriptor (RUNTIME_RECORDS). The text
// buffers (graphics addresses) and the upload-result list are guarded by
// `mutex`. The worker thread takes `mutex` only through RuntimeLock, which blocks
// SIGALRM on the worker while it is held, so that the SIGALRM handler can
// never hold the worker (suspended) with the mutex taken.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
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

// The words shared by the worker thread, the timer thread and the SIGALRM
// handler. Every value that one thread writes and another reads is an
// atomic; the two address buffers are guarded by `mutex`; the block pointer
// is set at start, before the timer thread runs. The record is trivially
// destructible and standard-layout, so it is reset as a whole (reset_whole)
// and a test can check every byte of it: a member added here is reset
// without any list to extend. Members that own memory or a descriptor
// belong in RUNTIME_RECORDS.
struct RUNTIME_STATE {
    APP_CLIENT_SHM* app_client_shm = nullptr;  // null when standalone
    std::atomic<bool> standalone{false};
    int init_data_failure = 0;  // init data unreadable in a slot the client prepared

    // Copies of the init data fields that the timer thread reads, refreshed
    // after every reading of the init data, so that a re-read on the worker
    // thread never races the timer thread.
    std::atomic<int> client_pid{0};
    std::atomic<double> fraction_done_start{0};
    std::atomic<double> fraction_done_end{1};

    std::atomic<int> interrupt_count{0};
    std::atomic<int> running_interrupt_count{0};
    std::atomic<int> heartbeat_giveup_count{0};
    std::atomic<int> time_until_checkpoint{0};
    std::atomic<bool> ready_to_checkpoint{false};
    std::atomic<int> in_critical_section{0};
    std::atomic<bool> suspend_request{false};
    std::atomic<double> initial_wu_cpu_time{0};
    std::atomic<double> last_wu_cpu_time{0};
    std::atomic<double> last_checkpoint_cpu_time{0};
    std::atomic<double> fraction_done{-1};
    std::atomic<double> bytes_sent{0};
    std::atomic<double> bytes_received{0};
    std::atomic<bool> want_network{false};
    std::atomic<bool> finishing{false};
    std::atomic<bool> talox_disable_timer_thread{false};
    std::atomic<int> app_min_checkpoint_period{0};
    std::atomic<bool> worker_thread_exit_flag{false};
    std::atomic<int> worker_thread_exit_status{0};
    // Set when the timer thread already terminated the descendants for an
    // exit it hands over: that needs the process table (allocation), which
    // the SIGALRM handler that runs the exit routine must not do.
    std::atomic<bool> descendants_killed{false};
    char web_graphics_url[256] = {};     // guarded by mutex
    char remote_desktop_addr[256] = {};  // guarded by mutex
    std::atomic<bool> send_web_graphics_url{false};
    std::atomic<bool> send_remote_desktop_addr{false};
    std::atomic<FUNC_PTR> timer_callback{nullptr};
    std::atomic<bool> network_requested{false};
    std::atomic<bool> have_new_trickle_up{false};
    std::atomic<bool> have_new_upload_file{false};
    std::atomic<bool> have_trickle_down{true};
    std::atomic<bool> handle_trickle_downs{false};
};
static_assert(std::is_trivially_destructible<RUNTIME_STATE>::value &&
                  std::is_standard_layout<RUNTIME_STATE>::value,
              "RUNTIME_STATE holds plain words; owning members go in RUNTIME_RECORDS");

// The records the runtime owns: written on the worker thread at start and
// on re-reading the init data (the timer thread reads `options` and appends
// to `upload_file_status` under `mutex`). Constructed before main, destroyed
// at normal process exit.
struct RUNTIME_RECORDS {
    TALOX_OPTIONS options{};
    APP_INIT_DATA aid;
    FILE_LOCK file_lock;                                 // the slot lock, not held
    std::vector<UPLOAD_FILE_STATUS> upload_file_status;  // guarded by mutex
};

extern RUNTIME_STATE state;
extern RUNTIME_RECORDS records;
extern pthread_mutex_t mutex;  // statically initialised; never reset

// Ends obj's lifetime and value-initialises a new object in its place: each
// member gets its initializer, a member without one is zeroed, and what a
// member owned is released by its destructor.
template <class T>
void reset_whole(T& obj) {
    obj.~T();
    new (&obj) T();
}

// Puts `state`, `records` and talox_status back to their initial values
// (tests only; no timer thread may be running). The shared block itself is
// not detached.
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
