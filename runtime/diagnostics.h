// Diagnostics: the process's standard streams and its fatal-signal handling.
//
// diagnostics_init (through talox_init_diagnostics) runs first thing in main,
// on the main thread and before any other thread exists. It sends the standard
// error stream (and, if asked, the standard output stream) into log files in
// the slot directory, keeps an archive copy of the previous log, installs the
// fatal-signal handlers and picks the client's data directory, a debug-symbol
// store and the HTTP proxy out of "init_data.xml". The state is process-wide;
// the accessors may be called from any thread once initialisation is done.
// talox_trace uses process-wide buffers: call it from one thread at a time.
//
// A fatal signal writes its line ("SIGSEGV: segmentation violation\n" ...),
// the crash report (crash/backtrace.h) and "\nExiting...\n" to the standard
// error stream and ends the process at once with signal_exit_code (193
// unless changed). SIGHUP and SIGPIPE only write their line. A report that
// can't finish within 5 seconds (a lock it needs is held for good) is cut
// short with "\nExiting...\n" and the same exit status; the report takes
// SIGALRM and the real-time interval timer over for this. The handlers run
// on a stack of their own (given to the thread that installs them first), so
// a thread that ran out of stack still gets its report.
#pragma once

// Flag bits for diagnostics_init and talox_init_diagnostics.
#define TALOX_DIAG_ARCHIVE_STDERR 0x0008             // copy stderr log to archive at start
#define TALOX_DIAG_ARCHIVE_STDOUT 0x0010             // copy stdout log to archive at start
#define TALOX_DIAG_REDIRECT_STDERR 0x0020            // stderr -> log, appending, size tracked
#define TALOX_DIAG_REDIRECT_STDOUT 0x0040            // stdout -> log, appending, size tracked
#define TALOX_DIAG_REDIRECT_STDERR_OVERWRITE 0x0080  // stderr -> log, truncating
#define TALOX_DIAG_REDIRECT_STDOUT_OVERWRITE 0x0100  // stdout -> log, truncating
#define TALOX_DIAG_TRACE_TO_STDERR 0x0200            // talox_trace writes to stderr
#define TALOX_DIAG_TRACE_TO_STDOUT 0x0400            // talox_trace writes to stdout
#define TALOX_DIAG_IS_SLOT_APP 0x1000                // read values from "init_data.xml"
#define TALOX_DIAG_PER_USER_LOGS 0x2000              // logs in the per-user directory
// The flag set the harness and the runtime start with (551).
#define TALOX_DIAG_DEFAULTS 0x0227

typedef void (*talox_signal_handler_t)(int);

// Calls diagnostics_init with flags | TALOX_DIAG_IS_SLOT_APP and the base
// names "stdout" and "stderr". Returns what diagnostics_init returns.
int talox_init_diagnostics(int flags);
// The same with the base names "stdoutgfx" and "stderrgfx".
int talox_init_graphics_diagnostics(int flags);

// Initialises diagnostics. Returns 0 on success; ERR_INVALID_PARAM (-178) if
// already initialised or for 0x0020 with 0x0080 or 0x0040 with 0x0100 (the
// process then counts as initialised and nothing is redirected); ERR_FOPEN
// (-108) if a stream can't be reopened onto its log.
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);

// Clear the initialised mark; the streams stay as they are. Return 0.
int talox_finish_diag();
int diagnostics_finish();

int diagnostics_is_initialized();
// flags & flag.
int diagnostics_is_flag_set(int flag);

// The stored texts (never null; empty when unknown). The install directory is
// always empty in this system.
const char* diagnostics_get_talox_dir();
const char* diagnostics_get_talox_install_dir();
const char* diagnostics_get_symstore();
const char* diagnostics_get_proxy();
int diagnostics_is_proxy_enabled();

// Copies the text (at most 255 characters) only if no symbol store is set yet.
// Returns 0.
int diagnostics_set_symstore(const char* symstore);

// Marks that the client aborted the task; returns 0.
int diagnostics_set_aborted_via_gui();
int diagnostics_is_aborted_via_gui();

// Exit status used after a fatal signal (193 by default).
void set_signal_exit_code(int code);

// Each non-zero argument replaces the corresponding log size limit (bytes).
void diagnostics_set_max_file_sizes(int stdout_limit, int stderr_limit);

// Starts a redirected log afresh (archiving it first) when its tracked size
// exceeds its limit. Returns 0; ERR_FOPEN if a stream is missing or can't be
// reopened.
int diagnostics_cycle_logs();

// Does nothing; returns 0.
int diagnostics_trace_to_debugger();

// With TALOX_DIAG_TRACE_TO_STDERR/STDOUT: writes "[<date>] TRACE: <msg>\n" to
// the selected streams and adds the characters written to the tracked sizes.
void talox_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Accepts an informational message and discards it.
void talox_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Install talox_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and
// SIGPIPE (a signal being ignored stays ignored). Return 0.
int talox_install_signal_handlers();
int diagnostics_thread_init();

// Replaces only the handler of a signal, keeping its mask and flags, unless
// the signal is being ignored.
void talox_set_signal_handler(int sig, talox_signal_handler_t handler);
// The same, also for an ignored signal. Returns sigaction's result.
int talox_set_signal_handler_force(int sig, talox_signal_handler_t handler);

// The fatal-signal handler (see the module comment).
void talox_catch_signal(int sig);
