/*
 * Sends stdout and stderr to log files, picks a few settings out of init_data.xml, and turns fatal
 * signals into a report on stderr followed by process exit. Initialization runs in a fixed order:
 * names, archives, redirection, signal handlers, then the settings. Tracing adds to per-log byte
 * counts, which log cycling later compares with the limits. All of this state is file-wide, and
 * the signal path reads part of it, so that path writes its own messages with plain write calls.
 */
#include "runtime/diagnostics.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "crash/backtrace.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/parse.h"
#include "lib/util.h"

namespace {

// Per-user log directory below HOME, and a file name inside it for
// talox_make_dirs, which creates every directory of the chain.
const char kPerUserDir[] = "/Library/Application Support/TALOX";
const char kPerUserChain[] = "Library/Application Support/TALOX/stderr.txt";
const double kDefaultMaxLogSize = 2097152;

// Set by diagnostics_init and cleared by talox_finish_diag; while it is set, another
// initialization is refused.
bool diagnostics_initialized = false;
int flags = 0;
char stdout_log[1024], stdout_archive[1024], stderr_log[1024], stderr_archive[1024];
FILE* stdout_file = nullptr;
FILE* stderr_file = nullptr;
// Running counts, not measurements: they start from the existing length when a log is appended to,
// and grow with what talox_trace writes. Text printed to the streams by other means is not
// counted.
double stdout_file_size = 0, stderr_file_size = 0;
double max_stdout_file_size = kDefaultMaxLogSize, max_stderr_file_size = kDefaultMaxLogSize;
char talox_dir[1024];
char talox_install_dir[1024];
char symstore[256];
bool talox_proxy_enabled = false;
char talox_proxy[256];
std::atomic<bool> aborted_via_gui{false};
// Read inside signal handlers, so it has a type that a signal cannot catch half written.
volatile sig_atomic_t signal_exit_code = 193;
// Stack for the fatal-signal handlers, so that running out of stack still
// gets its report. The report needs well under 32 KiB; the sanitizers'
// runtimes need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t kAltStackSize = 1 << 20;
#else
const size_t kAltStackSize = 1 << 16;
#endif
alignas(16) char alt_stack[kAltStackSize];

// A crash report gets this long before the process ends without it.
const unsigned kReportBoundSeconds = 5;
struct timespec report_deadline;
// Context of the fatal signal being handled, for the crash report.
std::atomic<const void*> crash_context{nullptr};

// The first list gets the reporting handler; the second is put back to default action before a
// report starts. SIGPIPE is only in the first because its handler returns, and so has to stay
// installed.
const int kHandledSignals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};
const int kFatalSignals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGINT, SIGFPE};

bool flag(int bit) { return (flags & bit) != 0; }

void set_log_names(const char* dir, const char* out_base, const char* err_base) {
    // An empty directory adds no separator, so the base "stderr" gives stderr.txt and stderr.old
    // in the current directory instead of at the root.
    const char* sep = dir[0] ? "/" : "";
    snprintf(stdout_log, sizeof(stdout_log), "%s%s%s.txt", dir, sep, out_base);
    snprintf(stdout_archive, sizeof(stdout_archive), "%s%s%s.old", dir, sep, out_base);
    snprintf(stderr_log, sizeof(stderr_log), "%s%s%s.txt", dir, sep, err_base);
    snprintf(stderr_archive, sizeof(stderr_archive), "%s%s%s.old", dir, sep, err_base);
}

void build_log_names(const char* out_base, const char* err_base) {
    if (!flag(TALOX_DIAG_PER_USER_LOGS)) {
        set_log_names("", out_base, err_base);
        return;
    }
    const char* home = getenv("HOME");
    // Without HOME the directory becomes an absolute path from the root, and the chain is then
    // created below "/" to match.
    if (!home) home = "";
    char dir[1024];
    snprintf(dir, sizeof(dir), "%s%s", home, kPerUserDir);
    if (!is_dir(dir)) talox_make_dirs(home[0] ? home : "/", kPerUserChain);
    set_log_names(dir, out_base, err_base);
}

void archive_log(const char* log, const char* archive) {
    // The log is copied, not renamed, so it stays in place for a redirection that appends.
    if (talox_file_exists(log)) talox_copy(log, archive);
}

// Reopens `stream` onto `path`. The log is opened once beforehand, so a log
// that can't be opened leaves the stream as it was instead of closed.
FILE* reopen_stream(FILE* stream, const char* path, bool append, bool unbuffered) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0), 0666);
    if (fd < 0) return nullptr;
    close(fd);
    fflush(stream);
    FILE* f = freopen(path, append ? "a" : "w", stream);
    // Buffering may only be changed before the first output on the reopened stream, so this comes
    // straight after freopen. Unbuffered text reaches the file at once and is not lost when the
    // process ends through _exit.
    if (f && unbuffered) setbuf(f, nullptr);
    return f;
}

int redirect(int append_bit, int truncate_bit, FILE* stream, const char* log, double& size,
             FILE*& file, bool unbuffered) {
    if (flag(append_bit)) {
        // The length is taken before reopening, so text from earlier runs counts toward the
        // cycling limit. With neither bit set the stream stays where it was and the result is
        // still 0.
        file_size(log, size);
        file = reopen_stream(stream, log, true, unbuffered);
        if (!file) return ERR_FOPEN;
    } else if (flag(truncate_bit)) {
        file = reopen_stream(stream, log, false, unbuffered);
        if (!file) return ERR_FOPEN;
    }
    return 0;
}

struct INIT_DATA_VALUES {
    char proxy_host[256];
    int proxy_port;
};

// Handles one line, and the first match ends the work on it, so the elements are expected on
// separate lines. The proxy's host and port are only collected here, since they may come in either
// order.
void read_init_data_line(const char* line, INIT_DATA_VALUES& v) {
    if (parse_str(line, "<talox_dir>", talox_dir, sizeof(talox_dir))) return;
    if (parse_str(line, "<symstore>", symstore, sizeof(symstore))) return;
    if (strstr(line, "<use_http_proxy/>")) {
        talox_proxy_enabled = true;
        return;
    }
    if (parse_str(line, "<http_server_name>", v.proxy_host, sizeof(v.proxy_host))) return;
    const char* p = strstr(line, "<http_server_port>");
    if (!p) return;
    p += strlen("<http_server_port>");
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts prefixed numbers too: 0x1F90 gives 8080. Text without digits, or a value
    // beyond the range of long, leaves the port as it was.
    long port = strtol(p, &end, 0);
    if (end != p && errno == 0) v.proxy_port = static_cast<int>(port);
}

void read_init_data_values() {
    FILE* f = talox_fopen("init_data.xml", "r");
    if (!f) return;
    INIT_DATA_VALUES v = {};
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        if (strstr(line, "</app_init_data>")) break;
        read_init_data_line(line, v);
    }
    fclose(f);
    // Joined only after the loop because the flag, host and port arrive on different lines. Host
    // "proxy" with port 3128 becomes "proxy:3128"; without the flag the text stays empty.
    if (talox_proxy_enabled) {
        snprintf(talox_proxy, sizeof(talox_proxy), "%s:%d", v.proxy_host, v.proxy_port);
    }
}

void clear_texts() {
    stdout_log[0] = stdout_archive[0] = stderr_log[0] = stderr_archive[0] = 0;
    talox_dir[0] = talox_install_dir[0] = symstore[0] = talox_proxy[0] = 0;
    talox_proxy_enabled = false;
}

// Usable in a signal handler because it needs no stdio lock or buffer. A write may take only part
// of the text, so the loop continues from where it stopped. An interrupted call is repeated; other
// failures drop the remainder, as there is nowhere left to report them.
void write_text(const char* s) {
    size_t n = strlen(s);
    while (n) {
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

const char* signal_text(int sig) {
    switch (sig) {
        case SIGHUP:
            return "SIGHUP: terminal line hangup\n";
        case SIGINT:
            return "SIGINT: interrupt program\n";
        case SIGILL:
            return "SIGILL: illegal instruction\n";
        case SIGABRT:
            return "SIGABRT: abort called\n";
        case SIGBUS:
            return "SIGBUS: bus error\n";
        case SIGSEGV:
            return "SIGSEGV: segmentation violation\n";
        case SIGSYS:
            return "SIGSYS: system call given invalid argument\n";
        case SIGPIPE:
            return "SIGPIPE: write on a pipe with no reader\n";
        // Null tells talox_catch_signal to print the number instead.
        default:
            return nullptr;
    }
}

// Writes "unknown signal %d\n" without stdio.
void write_unknown_signal(int sig) {
    char buf[48] = "unknown signal ";
    char digits[16];
    int n = 0;
    unsigned v = sig < 0 ? static_cast<unsigned>(-sig) : static_cast<unsigned>(sig);
    // Digits come out lowest first, so 31 is stored as '1', '3' and copied backwards afterwards.
    // Testing at the end of the loop makes 0 yield one digit.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    size_t len = strlen(buf);
    if (sig < 0) buf[len++] = '-';
    while (n) buf[len++] = digits[--n];
    buf[len++] = '\n';
    buf[len] = 0;
    write_text(buf);
}

// The installed handler: keeps the signal context for the crash report.
void catch_signal_with_context(int sig, siginfo_t*, void* ucontext) {
    crash_context.store(ucontext);
    talox_catch_signal(sig);
    // Reached only for signals after which talox_catch_signal returns, such as SIGPIPE. Clearing
    // the pointer matters because the context lives on the handler's stack and is gone after this
    // return.
    crash_context.store(nullptr);
}

// Replaces the handler of `sig` with `action`, keeping mask and flags.
int set_action(int sig, void (*action)(int, siginfo_t*, void*), bool force) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) return -1;
    // A signal the process was started with as ignored stays ignored unless forced. SA_SIGINFO is
    // tested first because the two handler fields may share storage, so sa_handler means something
    // only when that flag is off.
    if (!force && !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) return 0;
    sa.sa_sigaction = action;
    // SA_SIGINFO selects the three-argument handler that receives the context. SA_ONSTACK lets it
    // run on the alternate stack, without which a stack overflow would leave it no room.
    sa.sa_flags |= SA_SIGINFO | SA_ONSTACK;
    return sigaction(sig, &sa, nullptr);
}

int set_handler(int sig, talox_signal_handler_t handler, bool force) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) return -1;
    if (!force && !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) return 0;
    // The handler here takes only the signal number, so a flag left by set_action must go, or the
    // system would treat the pointer as the three-argument kind.
    sa.sa_flags &= ~SA_SIGINFO;
    sa.sa_handler = handler;
    return sigaction(sig, &sa, nullptr);
}

// SIGALRM once the report is overdue. Ticks of the runtime's interval timer
// that were already on their way are told apart by the deadline.
void end_overdue_report(int) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // An early tick returns and the report goes on; only whole seconds are compared.
    if (now.tv_sec < report_deadline.tv_sec) return;
    write_text("\nExiting...\n");
    _exit(signal_exit_code);
}

// The report uses stdio and the allocator, whose locks another thread (or
// the faulting code itself) may hold for good. alarm() replaces the runtime's
// interval timer; SIGALRM is unblocked here because the timer thread blocks
// it and the fault may have come while this thread did too.
void bound_report() {
    clock_gettime(CLOCK_MONOTONIC, &report_deadline);
    // The deadline is one second short of the alarm so that the real alarm always passes the test.
    // Starting at 100.7, the deadline second is 104 and the alarm comes at about 105.7, while a
    // stray tick at 101 is ignored.
    report_deadline.tv_sec += kReportBoundSeconds - 1;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = end_overdue_report;
    sigemptyset(&sa.sa_mask);
    // Deadline and handler are both in place before SIGALRM is unblocked, because a pending one is
    // delivered at that moment and must find them ready.
    sigaction(SIGALRM, &sa, nullptr);
    sigset_t alrm;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr);
    alarm(kReportBoundSeconds);
}

}  // namespace

int talox_init_diagnostics(int f) {
    return diagnostics_init(f | TALOX_DIAG_IS_SLOT_APP, "stdout", "stderr");
}

int talox_init_graphics_diagnostics(int f) {
    return diagnostics_init(f | TALOX_DIAG_IS_SLOT_APP, "stdoutgfx", "stderrgfx");
}

int diagnostics_init(int f, const char* stdout_prefix, const char* stderr_prefix) {
    if (diagnostics_initialized) return ERR_INVALID_PARAM;
    // Set before the flags are checked, so even after a failed call talox_finish_diag has to run
    // before another attempt.
    diagnostics_initialized = true;
    flags = f;
    clear_texts();
    // Appending and overwriting exclude each other for the same stream. The test comes before any
    // file is touched.
    if ((flag(TALOX_DIAG_REDIRECT_STDERR) && flag(TALOX_DIAG_REDIRECT_STDERR_OVERWRITE)) ||
        (flag(TALOX_DIAG_REDIRECT_STDOUT) && flag(TALOX_DIAG_REDIRECT_STDOUT_OVERWRITE))) {
        return ERR_INVALID_PARAM;
    }
    build_log_names(stdout_prefix, stderr_prefix);
    // Archiving has to precede redirection, since opening a log for overwriting would empty it
    // before it was copied.
    if (flag(TALOX_DIAG_ARCHIVE_STDERR)) archive_log(stderr_log, stderr_archive);
    if (flag(TALOX_DIAG_ARCHIVE_STDOUT)) archive_log(stdout_log, stdout_archive);
    int rc = redirect(TALOX_DIAG_REDIRECT_STDERR, TALOX_DIAG_REDIRECT_STDERR_OVERWRITE, stderr,
                      stderr_log, stderr_file_size, stderr_file, true);
    // A failed stderr redirection ends initialization here: stdout keeps its target, and neither
    // the handlers nor the settings are set up.
    if (rc) return rc;
    rc = redirect(TALOX_DIAG_REDIRECT_STDOUT, TALOX_DIAG_REDIRECT_STDOUT_OVERWRITE, stdout,
                  stdout_log, stdout_file_size, stdout_file, false);
    if (rc) return rc;
    talox_install_signal_handlers();
    if (flag(TALOX_DIAG_IS_SLOT_APP)) read_init_data_values();
    return 0;
}

int talox_finish_diag() {
    // Only permits a new initialization. The redirected streams, the handlers and the values read
    // earlier remain in force.
    diagnostics_initialized = false;
    return 0;
}

int diagnostics_finish() { return talox_finish_diag(); }

int diagnostics_is_initialized() { return diagnostics_initialized; }

int diagnostics_is_flag_set(int f) { return flags & f; }

const char* diagnostics_get_talox_dir() { return talox_dir; }
const char* diagnostics_get_talox_install_dir() { return talox_install_dir; }
const char* diagnostics_get_symstore() { return symstore; }
const char* diagnostics_get_proxy() { return talox_proxy; }
int diagnostics_is_proxy_enabled() { return talox_proxy_enabled; }

int diagnostics_set_symstore(const char* s) {
    // The first non-empty value wins, so one found in init_data.xml is not replaced by a later
    // call.
    if (!symstore[0] && s) snprintf(symstore, sizeof(symstore), "%s", s);
    return 0;
}

int diagnostics_set_aborted_via_gui() {
    aborted_via_gui = true;
    return 0;
}

int diagnostics_is_aborted_via_gui() { return aborted_via_gui; }

void set_signal_exit_code(int code) { signal_exit_code = code; }

void diagnostics_set_max_file_sizes(int stdout_limit, int stderr_limit) {
    // Zero means no change, so one limit can be set without knowing the other.
    if (stdout_limit) max_stdout_file_size = stdout_limit;
    if (stderr_limit) max_stderr_file_size = stderr_limit;
}

namespace {

// Archives a log grown past its limit and starts it afresh.
int cycle_log(FILE*& file, FILE* stream, const char* log, const char* archive, double& size,
              double limit, bool unbuffered) {
    // The limit itself is still allowed: with the default, 2097152 bytes stay and 2097153 start a
    // new log.
    if (size <= limit) return 0;
    if (!file) return ERR_FOPEN;
    // Pushes buffered text into the file first; otherwise the archive would lack the latest lines.
    fflush(file);
    talox_copy(log, archive);
    size = 0;
    file = reopen_stream(stream, log, false, unbuffered);
    return file ? 0 : ERR_FOPEN;
}

}  // namespace

int diagnostics_cycle_logs() {
    // Cycling applies to logs opened for appending. One opened with the overwrite flag is left to
    // grow.
    if (flag(TALOX_DIAG_REDIRECT_STDERR)) {
        int rc = cycle_log(stderr_file, stderr, stderr_log, stderr_archive, stderr_file_size,
                           max_stderr_file_size, true);
        if (rc) return rc;
    }
    if (flag(TALOX_DIAG_REDIRECT_STDOUT)) {
        int rc = cycle_log(stdout_file, stdout, stdout_log, stdout_archive, stdout_file_size,
                           max_stdout_file_size, false);
        if (rc) return rc;
    }
    return 0;
}

int diagnostics_trace_to_debugger() { return 0; }

void talox_trace(const char* format, ...) {
    if (!flag(TALOX_DIAG_TRACE_TO_STDERR) && !flag(TALOX_DIAG_TRACE_TO_STDOUT)) return;
    static char message[4096];
    static char date[64];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 4095 characters. The message is formatted once, so both streams
    // can print it without walking the argument list again.
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    time_t t = time(nullptr);
    struct tm tm;
    // Stays empty when the time can't be converted, and the line then begins with "[]".
    date[0] = 0;
    if (localtime_r(&t, &tm)) strftime(date, sizeof(date), "%a %b %e %H:%M:%S %Y", &tm);
    if (flag(TALOX_DIAG_TRACE_TO_STDERR)) {
        int n = fprintf(stderr, "[%s] TRACE: %s\n", date, message);
        // fprintf returns the characters written, prefix and newline included, or a negative value
        // on failure, which must not reduce the count.
        if (n > 0) stderr_file_size += n;
    }
    if (flag(TALOX_DIAG_TRACE_TO_STDOUT)) {
        int n = fprintf(stdout, "[%s] TRACE: %s\n", date, message);
        if (n > 0) stdout_file_size += n;
    }
}

void talox_info(const char* format, ...) {}

// Gives the calling thread the handlers' stack unless it has one already.
// There is one such stack, so only the first thread to ask gets it.
static void use_alt_stack() {
    static std::atomic<bool> taken{false};
    stack_t old;
    // A null first argument only asks for the current state. SS_DISABLE in the answer means this
    // thread has no alternate stack.
    if (sigaltstack(nullptr, &old) != 0 || !(old.ss_flags & SS_DISABLE)) return;
    if (taken.exchange(true)) return;
    stack_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof(alt_stack);
    sigaltstack(&ss, nullptr);
}

int talox_install_signal_handlers() {
    // Preparation comes before the handlers are installed, so the first signal they receive finds
    // it done. Repeated calls run it again.
    crash_report_prepare();
    use_alt_stack();
    for (int sig : kHandledSignals) set_action(sig, catch_signal_with_context, false);
    return 0;
}

// Handlers belong to the whole process but an alternate stack belongs to one thread, so a thread
// has to ask for it by its own call. Threads that come after the first take signals on their
// normal stack.
int diagnostics_thread_init() { return talox_install_signal_handlers(); }

void talox_set_signal_handler(int sig, talox_signal_handler_t handler) {
    set_handler(sig, handler, false);
}

int talox_set_signal_handler_force(int sig, talox_signal_handler_t handler) {
    return set_handler(sig, handler, true);
}

void talox_catch_signal(int sig) {
    const char* text = signal_text(sig);
    if (text) {
        write_text(text);
    } else {
        write_unknown_signal(sig);
    }
    // These two are reported without ending the process. After SIGPIPE the interrupted write fails
    // with EPIPE and its caller decides what to do. The return comes before the dispositions are
    // reset, so later signals are still reported.
    if (sig == SIGHUP || sig == SIGPIPE) return;
    // Default dispositions first, so a fault inside the report cannot loop.
    for (int s : kFatalSignals) signal(s, SIG_DFL);
    bound_report();
    // The context is null when this function was entered directly, for instance as a handler set
    // through talox_set_signal_handler.
    PrintBacktraceWithContext(crash_context.load());
    write_text("\nExiting...\n");
    // _exit skips exit handlers and stdio flushing, which could wait on a lock held by the
    // interrupted code. Text still buffered for stdout is therefore not written.
    _exit(signal_exit_code);
}
