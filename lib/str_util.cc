#include "lib/str_util.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <sstream>

#include "lib/error_numbers.h"

namespace {

struct CODE_TEXT {
    int code;
    const char* text;
};

// HTTP status codes sit in the same table as the library's own codes, so one search serves both.
// If two entries ever had the same number, the earlier text would win.
const CODE_TEXT kErrorTexts[] = {
    {TALOX_SUCCESS, "Success"},
    {ERR_SELECT, "select() failed"},
    {ERR_MALLOC, "malloc() failed"},
    {ERR_READ, "read() failed"},
    {ERR_WRITE, "write() failed"},
    {ERR_FREAD, "fread() failed"},
    {ERR_FWRITE, "fwrite() failed"},
    {ERR_IO, "system I/O error"},
    {ERR_CONNECT, "connect() failed"},
    {ERR_FOPEN, "fopen() failed"},
    {ERR_RENAME, "rename() failed"},
    {ERR_UNLINK, "unlink() failed"},
    {ERR_OPENDIR, "opendir() failed"},
    {ERR_XML_PARSE, "unexpected XML tag or syntax"},
    {ERR_GETHOSTBYNAME, "can't resolve hostname"},
    {ERR_GIVEUP_DOWNLOAD, "file download timed out"},
    {ERR_GIVEUP_UPLOAD, "file upload timed out"},
    {ERR_NULL, "unexpected null pointer"},
    {ERR_NEG, "unexpected negative value"},
    {ERR_BUFFER_OVERFLOW, "buffer overflow"},
    {ERR_MD5_FAILED, "md5 checksum failed for file"},
    {ERR_RSA_FAILED, "RSA key check failed for file"},
    {ERR_OPEN, "open() failed"},
    {ERR_DUP2, "dup() failed"},
    {ERR_NO_SIGNATURE, "no signature"},
    {ERR_THREAD, "thread failure"},
    {ERR_SIGNAL_CATCH, "caught signal"},
    {ERR_BAD_FORMAT, "bad file format"},
    {ERR_UPLOAD_TRANSIENT, "transient upload error"},
    {ERR_UPLOAD_PERMANENT, "permanent upload error"},
    {ERR_IDLE_PERIOD, "user preferences say can't start work"},
    {ERR_ALREADY_ATTACHED, "already attached to project"},
    {ERR_FILE_TOO_BIG, "file size too big"},
    {ERR_GETRUSAGE, "getrusage() failed"},
    {ERR_BENCHMARK_FAILED, "benchmark failed"},
    {ERR_BAD_HEX_FORMAT, "hex format key data bad"},
    {ERR_GETADDRINFO, "getaddrinfo() failed"},
    {ERR_DB_NOT_FOUND, "no database rows found in lookup/enumerate"},
    {ERR_DB_NOT_UNIQUE, "database lookup not unique"},
    {ERR_DB_CANT_CONNECT, "can't connect to database"},
    {ERR_GETS, "gets()/fgets() failedj"},
    {ERR_SCANF, "scanf()/fscanf() failed"},
    {ERR_READDIR, "readdir() failed"},
    {ERR_SHMGET, "shmget() failed"},
    {ERR_SHMCTL, "shmctl() failed"},
    {ERR_SHMAT, "shmat() failed"},
    {ERR_FORK, "fork() failed"},
    {ERR_EXEC, "exec() failed"},
    {ERR_NOT_EXITED, "process didn't exit"},
    {ERR_NOT_IMPLEMENTED, "system call not implemented"},
    {ERR_GETHOSTNAME, "gethostname() failed"},
    {ERR_NETOPEN, "netopen() failed"},
    {ERR_SOCKET, "socket() failed"},
    {ERR_FCNTL, "fcntl() failed"},
    {ERR_AUTHENTICATOR, "authentication error"},
    {ERR_SCHED_SHMEM, "scheduler shared memory contents bad"},
    {ERR_ASYNCSELECT, "async select() failed"},
    {ERR_BAD_RESULT_STATE, "bad result state"},
    {ERR_DB_CANT_INIT, "can't init database"},
    {ERR_NOT_UNIQUE, "state files have redundant entries"},
    {ERR_NOT_FOUND, "not found"},
    {ERR_NO_EXIT_STATUS, "no exit status in scheduler request"},
    {ERR_FILE_MISSING, "file missing"},
    {ERR_KILL, "kill() or TerminateProcess() failed"},
    {ERR_SEMGET, "semget() failed"},
    {ERR_SEMCTL, "semctl() failed"},
    {ERR_SEMOP, "semop() failed"},
    {ERR_FTOK, "ftok() failed"},
    {ERR_SOCKS_UNKNOWN_FAILURE, "SOCKS: unknown error"},
    {ERR_SOCKS_REQUEST_FAILED, "SOCKS: request failed"},
    {ERR_SOCKS_BAD_USER_PASS, "SOCKS: bad user password"},
    {ERR_SOCKS_UNKNOWN_SERVER_VERSION, "SOCKS: unknown server version"},
    {ERR_SOCKS_UNSUPPORTED, "SOCKS: unsupported"},
    {ERR_SOCKS_CANT_REACH_HOST, "SOCKS: can't reach host"},
    {ERR_SOCKS_CONN_REFUSED, "SOCKS: connection refused"},
    {ERR_TIMER_INIT, "timer init"},
    {ERR_INVALID_PARAM, "invalid parameter"},
    {ERR_SIGNAL_OP, "signal op"},
    {ERR_BIND, "bind() failed"},
    {ERR_LISTEN, "listen() failed"},
    {ERR_TIMEOUT, "timeout"},
    {ERR_PROJECT_DOWN, "project down"},
    {ERR_HTTP_TRANSIENT, "transient HTTP error"},
    {ERR_RESULT_START, "result start failed"},
    {ERR_RESULT_DOWNLOAD, "result download failed"},
    {ERR_RESULT_UPLOAD, "result upload failed"},
    {ERR_INVALID_URL, "invalid URL"},
    {ERR_MAJOR_VERSION, "bad major version"},
    {ERR_NO_OPTION, "no option"},
    {ERR_MKDIR, "mkdir() failed"},
    {ERR_INVALID_EVENT, "invalid event"},
    {ERR_ALREADY_RUNNING, "already running"},
    {ERR_NO_APP_VERSION, "no app version"},
    {ERR_WU_USER_RULE, "user already did result for this workunit"},
    {ERR_ABORTED_VIA_GUI, "result aborted via GUI"},
    {ERR_INSUFFICIENT_RESOURCE, "insufficient resources"},
    {ERR_RETRY, "retry"},
    {ERR_WRONG_SIZE, "wrong size"},
    {ERR_USER_PERMISSION, "user permission"},
    {ERR_SHMEM_NAME, "can't get shared mem segment name"},
    {ERR_NO_NETWORK_CONNECTION, "no available network connection"},
    {ERR_IN_PROGRESS, "operation in progress"},
    {ERR_BAD_EMAIL_ADDR, "bad email address"},
    {ERR_BAD_PASSWD, "bad password"},
    {ERR_ACCT_CREATION_DISABLED, "account creation disabled"},
    {ERR_ATTACH_FAIL_INIT, "Couldn't start master page download"},
    {ERR_ATTACH_FAIL_DOWNLOAD, "Couldn't download master page"},
    {ERR_ATTACH_FAIL_PARSE, "Couldn't parse master page"},
    {ERR_ATTACH_FAIL_BAD_KEY, "Invalid account key"},
    {ERR_ATTACH_FAIL_FILE_WRITE, "Couldn't write account file"},
    {ERR_FFLUSH, "fflush() failed"},
    {ERR_FSYNC, "fsync() failed"},
    {ERR_TRUNCATE, "truncate() failed"},
    {ERR_GETGRNAM, "getgrnam() failed"},
    {ERR_CHOWN, "chown() failed"},
    {ERR_HTTP_PERMANENT, "permanent HTTP error"},
    {ERR_BAD_FILENAME, "file name is empty or has '..'"},
    {ERR_TOO_MANY_EXITS, "application exited too many times"},
    {ERR_RMDIR, "rmdir() failed"},
    {ERR_SYMLINK, "symlink() failed"},
    {ERR_DB_CONN_LOST, "DB connection lost during enumeration"},
    {ERR_CRYPTO, "encryption error"},
    {ERR_ABORTED_ON_EXIT, "job was aborted on client exit"},
    {ERR_PROC_PARSE, "a /proc entry was not parsed correctly"},
    {ERR_PIPE, "pipe() failed"},
    {ERR_NEED_HTTPS, "HTTPS needed"},
    {HTTP_STATUS_NOT_FOUND, "HTTP file not found"},
    {HTTP_STATUS_PROXY_AUTH_REQ, "HTTP proxy authentication failure"},
    {HTTP_STATUS_RANGE_REQUEST_ERROR, "HTTP range request error"},
    {HTTP_STATUS_EXPECTATION_FAILED, "HTTP expectation failed"},
    {HTTP_STATUS_INTERNAL_SERVER_ERROR, "HTTP internal server error"},
    {HTTP_STATUS_NOT_IMPLEMENTED, "HTTP not implemented"},
    {HTTP_STATUS_BAD_GATEWAY, "HTTP bad gateway"},
    {HTTP_STATUS_SERVICE_UNAVAILABLE, "HTTP service unavailable"},
    {HTTP_STATUS_GATEWAY_TIMEOUT, "HTTP gateway timeout"},
};

// The array is taken by reference so that N is deduced from the table and an added row is searched
// without changing a count. The fallback may be null, which taloxerror uses to tell a missing code
// from a found one.
template <size_t N>
const char* lookup(const CODE_TEXT (&table)[N], int code, const char* fallback) {
    for (const CODE_TEXT& e : table) {
        if (e.code == code) return e.text;
    }
    return fallback;
}

const CODE_TEXT kNetworkStatus[] = {{0, "online"},
                                    {1, "need connection"},
                                    {2, "don't need connection"},
                                    {3, "reference site lookup pending"}};
const CODE_TEXT kRpcReason[] = {{1, "Requested by user"},
                                {2, "To report completed tasks"},
                                {3, "To fetch work"},
                                {4, "To send trickle-up message"},
                                {5, "Requested by account manager"},
                                {6, "Project initialization"},
                                {7, "Requested by project"}};
const CODE_TEXT kSuspendReason[] = {{1, "on batteries"},
                                    {2, "computer is in use"},
                                    {4, "user request"},
                                    {8, "time of day"},
                                    {16, "CPU benchmarks in progress"},
                                    {32, "need disk space - check preferences"},
                                    {128, "no recent user activity"},
                                    {256, "initial delay"},
                                    {512, "an exclusive app is running"},
                                    {1024, "CPU is busy"},
                                    {2048, "network transfer limit exceeded"},
                                    {4096, "requested by operating system"},
                                    {4097, "not connected to WiFi network"},
                                    {4098, "battery low"},
                                    {4099, "battery thermal protection"},
                                    {4100, "GUI not active"}};
const CODE_TEXT kRunMode[] = {{1, "always"}, {2, "according to prefs"}, {3, "never"}};
const CODE_TEXT kBatteryState[] = {
    {1, "discharging"}, {2, "charging"}, {3, "full"}, {4, "overheated"}};
const CODE_TEXT kResultClientState[] = {
    {0, "new"},       {1, "downloading"}, {2, "downloaded"}, {3, "compute error"},
    {4, "uploading"}, {5, "uploaded"},    {6, "aborted"},    {7, "upload failed"}};
const CODE_TEXT kResultSchedulerState[] = {
    {0, "uninitialized"}, {1, "preempted"}, {2, "scheduled"}};
const CODE_TEXT kActiveTaskState[] = {
    {0, "UNINITIALIZED"}, {1, "EXECUTING"},     {2, "EXITED"},       {3, "WAS_SIGNALED"},
    {4, "EXIT_UNKNOWN"},  {5, "ABORT_PENDING"}, {6, "ABORTED"},      {7, "COULDNT_START"},
    {8, "QUIT_PENDING"},  {9, "SUSPENDED"},     {10, "COPY_PENDING"}};
const CODE_TEXT kBatchState[] = {
    {0, "uninitialized"}, {1, "in progress"}, {2, "completed"}, {3, "aborted"}, {4, "retired"}};

// A fixed ASCII set, independent of the locale. Unlike isspace, it also accepts a negative char,
// as bytes above 127 are where char is signed.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Conversions of outside doubles that saturate instead of overflowing.
int64_t whole_seconds(double d) {
    // NaN fails both comparisons below and would reach the cast, where converting it is undefined
    // behaviour.
    if (std::isnan(d)) return 0;
    // The bounds lie just inside the int64_t range of about 9.223e18, so whatever reaches the cast
    // fits. The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
}

// The same saturation for int: 1e10 gives 2147483647, and NaN gives 0. Both bounds are exact as
// doubles, so no value between them overflows the cast.
int to_int(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return std::numeric_limits<int>::max();
    if (d <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(d);
}

time_t to_time(double t) { return static_cast<time_t>(whole_seconds(t)); }

void local_tm(double t, struct tm& out) {
    time_t secs = to_time(t);
    // localtime_r returns null when the year doesn't fit in an int, which a saturated time can
    // cause. Falling back to time 0 keeps the fields filled for callers, which don't check for
    // failure.
    if (!localtime_r(&secs, &out)) {
        secs = 0;
        localtime_r(&secs, &out);
    }
}

// The attribute makes the compiler check the arguments against the format; 2 and 3 are the
// positions of fmt and of the first variable argument.
void append_format(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append_format(std::string& s, const char* fmt, ...) {
    // One piece is cut at 511 characters. That leaves room for the largest double in fixed
    // notation, which has 309 digits before the point.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    s += buf;
}

// size counts the terminator and must be at least 1, since size - 1 would wrap at 0 and lift the
// limit. With size 15, at most 14 characters are copied.
void copy_cut(char* out, const std::string& s, size_t size) {
    size_t n = std::min(s.size(), size - 1);
    memcpy(out, s.data(), n);
    out[n] = 0;
}

// Works in place. After a removal the search resumes at the same p, because the rest of the text
// has moved down to it. The pattern must not be empty: strstr would match it at p again and again,
// and the loop would not end.
void remove_all(char* s, const char* pattern) {
    size_t n = strlen(pattern);
    char* p = s;
    while ((p = strstr(p, pattern)) != nullptr) strcpy_overlap(p, p + n);
}

}  // namespace

const char* taloxerror(int code) {
    // Used only for codes without a table entry; table texts stay valid for the whole run, while
    // this one lasts until the next unknown code.
    static char buf[128];
    const char* text = lookup(kErrorTexts, code, nullptr);
    if (text) return text;
    snprintf(buf, sizeof buf, "Error %d", code);
    return buf;
}

const char* network_status_string(int v) { return lookup(kNetworkStatus, v, "unknown"); }
const char* rpc_reason_string(int v) { return lookup(kRpcReason, v, "Unknown reason"); }
const char* suspend_reason_string(int v) { return lookup(kSuspendReason, v, "unknown reason"); }
const char* run_mode_string(int v) { return lookup(kRunMode, v, "unknown"); }
const char* battery_state_string(int v) { return lookup(kBatteryState, v, "unknown"); }
const char* result_client_state_string(int v) { return lookup(kResultClientState, v, "unknown"); }
const char* result_scheduler_state_string(int v) {
    return lookup(kResultSchedulerState, v, "unknown");
}
const char* active_task_state_string(int v) { return lookup(kActiveTaskState, v, "Unknown"); }
const char* batch_state_string(int v) { return lookup(kBatchState, v, "unknown"); }

// The result lives in a static buffer, so two calls in one expression give the same text twice.
// Copy it before calling again.
const char* precision_time_to_string(double t) {
    static char buf[100];
    int64_t secs = whole_seconds(t);
    // Four decimals, cut rather than rounded: a fraction of 0.03125 gives 312, printed as "0312"
    // by the zero-padded format below.
    int digits = to_int(10000 * (t - static_cast<double>(secs)));
    // A t far beyond the int64_t range leaves a huge difference from the saturated secs, so digits
    // saturates too and is reset here. The test against INT64_MAX keeps the carry from
    // overflowing.
    if (digits >= 10000) {
        digits = 0;
        if (secs < INT64_MAX) secs += 1;
    }
    // The cast truncates toward zero, so a negative t leaves a negative fraction, which would put
    // a minus sign in the text.
    if (digits < 0) digits = 0;
    struct tm tm;
    local_tm(static_cast<double>(secs), tm);
    char date[64];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    snprintf(buf, sizeof buf, "%s.%04d", date, digits);
    return buf;
}

std::string timediff_format(double d) {
    int64_t s = whole_seconds(d);
    int sec = static_cast<int>(s % 60);
    int min = static_cast<int>((s / 60) % 60);
    int hour = static_cast<int>((s / 3600) % 24);
    long long day = s / 86400;
    char buf[128];
    // The larger units pick the layout, and hours appear as soon as there are days. For example,
    // 90061 s is 1 day, 1 hour, 1 minute and 1 second, giving "1 days 01:01:01", while 75 s gives
    // "00:01:15".
    if (s / 60 == 0) {
        snprintf(buf, sizeof buf, "00:00:%02d", sec);
    } else if (s / 3600 == 0) {
        snprintf(buf, sizeof buf, "00:%02d:%02d", min, sec);
    } else if (day == 0) {
        snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, min, sec);
    } else {
        snprintf(buf, sizeof buf, "%lld days %02d:%02d:%02d", day, hour, min, sec);
    }
    return buf;
}

// Writes local time as year, month, day, hour, minute and second without separators. out must hold
// 15 bytes: 14 digits and the terminator.
void mysql_timestamp(double t, char* out) {
    struct tm tm;
    local_tm(t, tm);
    char buf[64];
    // The long long 1900 makes the sum wide enough for the largest tm_year, which would overflow
    // an int. A year of more than four digits lengthens buf, and copy_cut then drops the end.
    snprintf(buf, sizeof buf, "%4lld%02d%02d%02d%02d%02d", tm.tm_year + 1900LL, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    copy_cut(out, buf, 15);
}

void secs_to_hmsf(double x, char* out) {
    // Written as a negated test so that NaN, which fails every comparison, becomes 0 along with
    // negative values; infinity does too.
    if (!(x >= 0) || !std::isfinite(x)) x = 0;
    // The largest 32-bit unsigned value; beyond it the cast to unsigned would be undefined.
    if (x > 4294967295.0) x = 4294967295.0;
    unsigned s = static_cast<unsigned>(x);
    unsigned hundredths = static_cast<unsigned>((x - s) * 100);
    // out must hold 32 bytes. 3661.5 gives "1h01m01s50": 3661 s is 1 h, 1 min and 1 s, and the
    // remaining 0.5 becomes 50 hundredths.
    snprintf(out, 32, "%uh%02um%02us%02u", s / 3600, (s % 3600) / 60, s % 60, hundredths);
}

// x is in days. smallest_unit picks the last unit shown, the one printed with decimals: 4 years, 3
// days, 2 hours, 1 minutes, 0 seconds. Larger units are printed whole, and only when above 1;
// smaller ones are left out. With x = 1.5 and unit 1 the text is "1 days 12 hr 0.00 min ", with
// its trailing space. out must hold 256 bytes.
int ndays_to_string(double x, int smallest_unit, char* out) {
    if (x < 0 || !out) return ERR_NULL;
    double years = x / 365.25;
    double days = fmod(x, 365.25);
    double hours = fmod(x * 24, 24);
    double minutes = fmod(x * 1440, 60);
    double seconds = fmod(x * 86400, 60);
    int unit = smallest_unit;
    std::string s;
    if (unit == 4) {
        append_format(s, "%.3f yr ", years);
    } else if (years > 1 && unit <= 3) {
        append_format(s, "%d yr ", to_int(years));
    }
    if (unit == 3) {
        append_format(s, "%.2f day%s ", days, days > 1 ? "s" : "");
    } else if (days > 1 && unit <= 2) {
        append_format(s, "%d days ", to_int(days));
    }
    if (unit == 2) {
        append_format(s, "%.2f hr ", hours);
    } else if (hours > 1 && unit <= 1) {
        append_format(s, "%d hr ", to_int(hours));
    }
    if (unit == 1) {
        append_format(s, "%.2f min ", minutes);
    } else if (minutes > 1 && unit <= 0) {
        append_format(s, "%d min ", to_int(minutes));
    }
    if (unit == 0) {
        append_format(s, "%.2f sec ", seconds);
    } else if (seconds > 1 && unit < 0) {
        // Reached with a negative smallest_unit, where no unit gets decimals and seconds are
        // printed whole like the others.
        append_format(s, "%d sec ", to_int(seconds));
    }
    copy_cut(out, s, 256);
    return 0;
}

void nbytes_to_string(double nbytes, double total, char* out, int len) {
    static const struct {
        double size;
        const char* name;
    } kUnits[] = {{1099511627776.0, "TB"}, {1073741824.0, "GB"}, {1048576.0, "MB"}, {1024.0, "KB"}};
    if (!out || len < 1) return;
    double key = total != 0 ? total : nbytes;
    char buf[256];
    bool done = false;
    for (const auto& u : kUnits) {
        if (key < u.size) continue;
        if (total != 0) {
            snprintf(buf, sizeof buf, "%0.2f/%0.2f %s", nbytes / u.size, total / u.size, u.name);
        } else {
            snprintf(buf, sizeof buf, "%0.2f %s", nbytes / u.size, u.name);
        }
        done = true;
        break;
    }
    if (!done) {
        if (total != 0) {
            snprintf(buf, sizeof buf, "%0.0f/%0.0f bytes", nbytes, total);
        } else {
            snprintf(buf, sizeof buf, "%0.0f bytes", nbytes);
        }
    }
    copy_cut(out, buf, static_cast<size_t>(len));
}

// Copies forward one byte at a time, so dst may overlap src from below, where strcpy is undefined.
// With dst inside the text after src, the terminator would be overwritten before it was read, and
// the copy would not stop.
void strcpy_overlap(char* dst, const char* src) {
    while ((*dst++ = *src++) != 0) {
    }
}

// Unwraps translation markers in place: _("Quit") becomes Quit. The two halves are removed
// independently, so an unpaired one goes as well.
void strip_translation(char* s) {
    remove_all(s, "_(\"");
    remove_all(s, "\")");
}

// p must come from malloc, since it may be reallocated. The caller must go on with the returned
// pointer and free that one, as the old block may be gone.
char* lf_terminate(char* p) {
    size_t n = strlen(p);
    if (n > 0 && p[n - 1] == '\n') return p;
    char* q = static_cast<char*>(realloc(p, n + 2));
    // A failed realloc leaves the old block intact, so the caller gets its text back without the
    // newline and still owns it.
    if (!q) return p;
    q[n] = '\n';
    q[n + 1] = 0;
    return q;
}

int string_substitute(const char* text, char* out, int out_len, const char* from, const char* to) {
    if (out_len < 1) return ERR_BUFFER_OVERFLOW;
    const long flen = static_cast<long>(strlen(from));
    const long tlen = static_cast<long>(strlen(to));
    long olen = 0;
    const char* p = text;
    while (*p) {
        if (olen + tlen >= out_len - 1) {
            out[olen] = 0;
            return ERR_BUFFER_OVERFLOW;
        }
        if (flen > 0 && !strncmp(p, from, flen)) {
            memcpy(out + olen, to, tlen);
            olen += tlen;
            p += flen;
        } else {
            out[olen++] = *p++;
        }
    }
    out[olen] = 0;
    return 0;
}

// Empty pieces between delimiters are kept, but a delimiter at the end adds none: "a,,b," split at
// ',' gives "a", "" and "b". An empty string gives no pieces.
std::vector<std::string> split(std::string s, char delim) {
    std::vector<std::string> pieces;
    std::istringstream in(s);
    std::string piece;
    while (std::getline(in, piece, delim)) pieces.push_back(piece);
    return pieces;
}

// Splits p in place: the argv entries point into it, so it must be writable and outlive them. argv
// needs a slot for each argument plus one for the closing null, as no limit is checked here.
int parse_command_line(char* p, char** argv) {
    enum { kBetween, kSingle, kDouble, kUnquoted } state = kBetween;
    int argc = 0;
    for (; *p; p++) {
        char c = *p;
        switch (state) {
            case kBetween:
                if (is_space(c)) break;
                // Quotes count only at the start of an argument, and there is no backslash escape.
                // 'a b' is one argument, but x'a b' splits at the space into x'a and b'.
                if (c == '\'') {
                    argv[argc++] = p + 1;
                    state = kSingle;
                } else if (c == '"') {
                    argv[argc++] = p + 1;
                    state = kDouble;
                } else {
                    argv[argc++] = p;
                    state = kUnquoted;
                }
                break;
            case kSingle:
            case kDouble:
                // Only the quote that opened the argument closes it, so the other kind may appear
                // inside. An unclosed quote runs to the end of p, whose own terminator ends it.
                // Two quotes in a row give an empty argument.
                if (c == (state == kSingle ? '\'' : '"')) {
                    *p = 0;
                    state = kBetween;
                }
                break;
            case kUnquoted:
                if (is_space(c)) {
                    *p = 0;
                    // The zero just written doesn't end the loop, because p moves past it before
                    // the next test.
                    state = kBetween;
                }
                break;
        }
    }
    argv[argc] = nullptr;
    return argc;
}

void parse_serialnum(const char* serialnum, char* client_part, char* vbox_part, char* coproc_part) {
    client_part[0] = vbox_part[0] = coproc_part[0] = 0;
    if (serialnum[0] != '[') return;
    size_t coproc_len = 0;
    const char* p = serialnum;
    while (*p == '[') {
        const char* close = strchr(p, ']');
        std::string chunk = close ? std::string(p, close + 1) : std::string(p);
        if (chunk.find("TALOX") != std::string::npos) {
            memcpy(client_part, chunk.c_str(), chunk.size() + 1);
        } else if (chunk.find("vbox") != std::string::npos) {
            memcpy(vbox_part, chunk.c_str(), chunk.size() + 1);
        } else {
            memcpy(coproc_part + coproc_len, chunk.c_str(), chunk.size() + 1);
            coproc_len += chunk.size();
        }
        p += chunk.size();
    }
}
