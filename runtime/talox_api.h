// The application's side of the client protocol.
//
// An application starts the runtime once, at the top of main, with
// talox_init, talox_init_options or talox_init_parallel, and ends the process
// only through talox_finish, talox_finish_message or talox_temporary_exit.
// The start takes the slot lock ("talox_lockfile"), reads "init_data.xml",
// attaches the client's shared block (or runs standalone when there is no
// client), starts the timer thread and a 0.1 s SIGALRM interval timer.
//
// Threads: every function here runs on the worker thread (the application's
// own thread) unless noted. The timer thread records the client's requests in
// talox_status; the application reads its fields directly (each is an atomic,
// so plain reads such as `if (talox_status.suspended)` are race-free; pass
// `.load()` to printf-style functions). All files named here live in the
// working directory, which is the slot directory.
#pragma once

#include <atomic>
#include <string>

struct APP_INIT_DATA;

// What the application wants the runtime to do; 0 or 1 each.
struct TALOX_OPTIONS {
    int owns_slot;            // slot lock, "talox_finish_called" marker
    int watch_client;         // heartbeat channel and dead-client check
    int accept_control;       // process-control channel
    int report_progress;      // timer thread sends status once a second
    int act_on_control;       // runtime suspends/exits by itself
    int fork_worker;          // work runs in a forked, supervised child
    int control_descendants;  // suspend/resume/kill descendant processes
};

// The client's requests as the runtime has seen them. Copying loads each
// field; the process-wide instance is written by the runtime only.
struct TALOX_STATUS {
    std::atomic<int> no_heartbeat{0};
    std::atomic<int> suspended{0};
    std::atomic<int> quit_request{0};
    std::atomic<int> reread_app_info{0};
    std::atomic<int> abort_request{0};
    std::atomic<double> wss{0};
    std::atomic<double> max_wss{0};
    std::atomic<int> network_suspended{0};

    TALOX_STATUS() = default;
    TALOX_STATUS(const TALOX_STATUS& s) { *this = s; }
    TALOX_STATUS& operator=(const TALOX_STATUS& s);
};

extern TALOX_STATUS talox_status;

// One upload result reported by the client; status 0 means success.
struct UPLOAD_FILE_STATUS {
    std::string name;
    int status;
};

typedef void (*FUNC_PTR)();

// The library's version marker; nothing reads it.
extern const char* talox_api_version;

// ---- Start and exit ----

// Starts with owns_slot, watch_client, accept_control, report_progress and
// act_on_control set. Initialises diagnostics first if nobody has (their
// error is returned). 0 on success, else an error code.
int talox_init();
// Starts with the caller's options: 0, or the error of diagnostics, the
// timer thread (thread library's error), sigaction or setitimer (-1).
// A slot lock held by another process is waited for 35 s once; then the
// process ends with a temporary exit (delay 600), or, if even that marker
// can't be written, the lock error (ERR_FCNTL) is returned. No init data or
// no attachable shared block (including one shorter than 8192 bytes) is not
// an error: the runtime then runs standalone. A child that exits in parallel
// mode ends the supervisor with the child's exit code.
int talox_init_options(TALOX_OPTIONS* opt);
// Starts with the default options plus fork_worker: the work runs in a child
// process that this process supervises (see talox_init_options for results;
// the supervising parent never returns).
int talox_init_parallel();
// (Re)reads "init_data.xml" into the runtime's record: 0; ERR_FOPEN when the
// file can't be opened, or the parser's error.
int talox_parse_init_data_file();
// Copy the runtime's init data record; always 0.
int talox_get_init_data(APP_INIT_DATA& app_init_data);
int talox_get_init_data_p(APP_INIT_DATA* app_init_data);
// 1 when no client is attached (no shared memory), else 0.
int talox_is_standalone();
// The error of reading init_data.xml when the client prepared the slot (its
// init_data.xml or talox_mmap_file was there) yet the file could not be
// read or parsed: the runtime then runs standalone, which such a slot must
// never be taken for. 0 otherwise.
int talox_init_data_failure();
// talox_finish_message(status, nullptr, false).
[[noreturn]] int talox_finish(int status);
// Ends the task: sends a final status (fraction done 1), writes
// "talox_finish_called" (status, and with a message the message and
// "notice" or an empty line) whole, as talox_temporary_exit does, when owning
// the slot, releases the lock and ends the process with the status. A marker
// that can't be written is logged; the process still ends with the status.
[[noreturn]] int talox_finish_message(int status, const char* msg, bool is_notice);
// Ends this run: writes "talox_temporary_exit" (delay, optional reason and
// "notice") whole through a synced temporary file renamed over it, and ends
// the process with status 0. Returns only when the marker can't be written,
// with the error of the step that failed (ERR_FOPEN, ERR_FWRITE, ERR_FFLUSH,
// ERR_FSYNC or ERR_RENAME); no marker is left then.
int talox_temporary_exit(int delay, const char* reason = nullptr, bool is_notice = false);
// Fills buf with "%H:%M:%S (pid):" (cut to size - 1) and returns it; holds
// "time() failed", "localtime() failed", "strftime() failed" or "sprintf()
// failed" when that step fails.
const char* talox_msg_prefix(char* buf, int size);

// ---- Timer thread and client control ----

// Records the calling thread as the worker thread and starts the timer
// thread (stack TIMER_THREAD_STACK_SIZE): 0, or the thread library's error.
int start_timer_thread();
// The timer thread's body; ends only through exit_from_timer_thread.
void* timer_thread(void*);
// SIGALRM handler on the worker thread: carries out exits requested by the
// timer thread, and holds the worker while suspended (act_on_control); an
// exit requested while it is held is carried out within a second.
void worker_signal_handler(int);
// Reads and applies one heartbeat message, if one waits.
void handle_heartbeat_msg();
// True when the client is gone (its pid vanished, or no heartbeat for 30 s
// when its pid is unknown); prints why.
bool client_dead();
// Timer thread only: hands the exit to the worker thread's next SIGALRM and
// ends the timer thread.
[[noreturn]] void exit_from_timer_thread(int status);

// ---- Progress, checkpoint and status ----

// Sends one status message on the status channel: 0 when placed (or when
// standalone), ERR_WRITE when an unread message still waits.
int talox_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);
int talox_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
// Stores the fraction done for the timer thread's messages; 0.
int talox_fraction_done(double fraction);
// The stored fraction done: -1 until one was stored, 1 once finishing.
double talox_get_fraction_done();
// Copies talox_status; 0.
int talox_get_status(TALOX_STATUS* status);
// Stores network byte counts for the timer thread's messages.
void talox_network_usage(double sent, double received);
// 1 when a checkpoint is due (a critical section is then open; call
// talox_checkpoint_completed after writing it), else 0.
int talox_time_to_checkpoint();
// Records a checkpoint and leaves its critical section; 0. May suspend or
// end the process when the runtime acts on control requests.
int talox_checkpoint_completed();
void talox_begin_critical_section();
// Leaves one level (never below 0); at depth 0 with act_on_control carries
// out a pending quit/abort/dead client (ends the process) or suspension.
void talox_end_critical_section();
// Raises the time left until the next checkpoint to at least seconds; 0.
int talox_set_min_checkpoint_period(int seconds);
// Seconds of timer ticks while not suspended, since the start.
double talox_elapsed_time();
// The task's total CPU time at the last measurement; 0.
int talox_wu_cpu_time(double& cpu_time);
// User plus system CPU time of this process in this run, seconds.
double talox_worker_thread_cpu_time();
void talox_need_network();
// 1 while a network request waits for the client's "<network_available/>".
int talox_network_poll();
void talox_network_done();
// Publish an address (at most 255 characters); ignored when standalone.
void talox_web_graphics_url(const char* url);
void talox_remote_desktop_addr(const char* addr);
// The timer thread calls f once a second.
void talox_register_timer_callback(FUNC_PTR f);

// ---- Trickles and uploads ----

// Writes "trickle_up.xml" ("<variety>%s</variety>\n" then the text) and
// flags a notice: 0; ERR_FOPEN, or ERR_WRITE when the text can't be written.
int talox_send_trickle_up(const char* variety, const char* text);
// Names the first slot file containing "trickle_down" (at most len - 1
// characters): true; false when none (then no scan until the client's next
// "<have_trickle_down/>").
bool talox_receive_trickle_down(char* buf, int len);
// Creates "talox_ufr_" + name and flags a notice: 0; the resolver's error,
// ERR_FOPEN, or ERR_INVALID_PARAM for a name that doesn't fit (over 245
// characters).
int talox_upload_file(const std::string& name);
// Status of the first recorded result for the name; ERR_NOT_FOUND if none.
int talox_upload_status(const std::string& name);
