/*
 * Writes a crash report to standard error in two stages. PrintBacktraceWithContext first prints
 * the header and the demangled call stack, which need no snapshot, then has QCRCreateFromSelf fill
 * a report with registers and loaded images, prints both and releases it. The snapshot normally
 * lives in one static report claimed through an atomic flag, so each successful create needs
 * exactly one QCRRelease. Buffers have fixed sizes and text that doesn't fit is cut.
 */
#include "crash/backtrace.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/error_numbers.h"
#include "lib/platform/crash_facts.h"

namespace {

// Bounds the pointer array that print_frames keeps on the stack, 1 KB with 8-byte pointers;
// raising it costs stack space in a signal handler.
const int kMaxFrames = 128;
const int kMaxImages = 256;
const char kLibraryVersion[] = "7.5.0";
const char kSystemVersionFile[] = "/System/Library/CoreServices/SystemVersion.plist";

}  // namespace

// Declared outside the unnamed namespace because the header's QCR_HANDLE points to this type. The
// image table is a fixed array so that the whole snapshot can sit in static storage.
struct QCR_REPORT {
    CRASH_THREAD_STATE thread;
    size_t thread_index;
    int image_count;
    CRASH_IMAGE images[kMaxImages];
};

namespace {

// One report at a time uses static storage, so a crash inside malloc does
// not need malloc; a concurrent second report allocates.
QCR_REPORT static_report;
// Set while static_report is in use; QCRRelease clears it.
std::atomic_flag static_report_busy = ATOMIC_FLAG_INIT;

// Size must be at least 1, since size - 1 would wrap around at 0. With size 4, "abcdef" becomes
// "abc" and the terminator.
void copy_cut(char* dst, size_t size, const char* src, size_t n) {
    if (n > size - 1) n = size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

// The "<string>" value that follows `key` in the property list text.
bool plist_value(const char* text, const char* key, char* out, size_t size) {
    const char* k = strstr(text, key);
    if (!k) return false;
    // Takes the first string element anywhere after the key, so it relies on the key's own value
    // being a string.
    const char* s = strstr(k, "<string>");
    if (!s) return false;
    s += strlen("<string>");
    const char* e = strstr(s, "</string>");
    if (!e) return false;
    copy_cut(out, size, s, static_cast<size_t>(e - s));
    return true;
}

void print_system_version(FILE* f) {
    if (access(kSystemVersionFile, R_OK) != 0) return;  // the usual case here; no stdio
    FILE* in = fopen(kSystemVersionFile, "re");
    if (!in) return;
    // One byte is held back for the terminator that strstr needs; anything past 1023 bytes is
    // ignored.
    char text[1024];
    size_t n = fread(text, 1, sizeof(text) - 1, in);
    fclose(in);
    text[n] = 0;
    char value[256];
    if (plist_value(text, "<key>ProductUserVisibleVersion</key>", value, sizeof(value))) {
        fprintf(f, "System version: Macintosh OS %s", value);
        // This reuses value, so the version must already have been printed.
        if (plist_value(text, "<key>ProductBuildVersion</key>", value, sizeof(value))) {
            fprintf(f, " build %s", value);
        }
    }
    fputc('\n', f);
}

void print_header(FILE* f) {
    char name[256], path[1024];
    GetNameOfAndPathToThisProcess(name, sizeof(name), path, sizeof(path));
    if (name[0]) fprintf(f, "\nCrashed executable name: %s\n", name);
    fprintf(f, "built using TALOX library version %s\n", kLibraryVersion);
    char machine[128];
    if (!crash_machine_type(machine, sizeof(machine))) strcpy(machine, "unknown");
    fprintf(f, "Machine type %s%s\n", machine, crash_word_size_text());
    print_system_version(f);
    time_t t = time(nullptr);
    struct tm tm;
    char date[64];
    // If the time can't be converted or formatted, the date and the blank line after it are both
    // left out.
    if (localtime_r(&t, &tm) && strftime(date, sizeof(date), "%a %b %e %H:%M:%S %Y", &tm)) {
        fprintf(f, "%s\n\n", date);
    }
}

}  // namespace

// Rewrites "path(mangled+0x1f) [0x...]" with the demangled name; a line
// without a mangled name is left unchanged.
void crash_demangle_frame_line(const char* line, char* out, size_t size) {
    // Copying first means that every early return, and a failed demangling, leaves the unchanged
    // line in out.
    copy_cut(out, size, line, strlen(line));
    const char* open = strchr(line, '(');
    // Mangled C++ names start with an underscore, so a plain name such as main stops here.
    if (!open || !strstr(line, "0x") || open[1] != '_') return;
    const char* end = open + 1 + strcspn(open + 1, "+)");
    char mangled[512];
    copy_cut(mangled, sizeof(mangled), open + 1, static_cast<size_t>(end - open - 1));
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status == 0 && plain) {
        // For "app(_Z3foov+0x1f) [0x40]" the prefix is "app(", the plain name "foo()" and the tail
        // "+0x1f) [0x40]", which gives "app(foo()+0x1f) [0x40]".
        snprintf(out, size, "%.*s%s%.31s", static_cast<int>(open + 1 - line), line, plain, end);
    }
    // __cxa_demangle allocates its result with malloc and leaves it to the caller; on failure this
    // frees null, which does nothing.
    free(plain);
}

namespace {

void print_frames(FILE* f) {
    void* frames[kMaxFrames];
    int n = crash_backtrace(frames, kMaxFrames);
    char** symbols = n > 0 ? crash_backtrace_symbols(frames, n) : nullptr;
    if (!symbols) return;
    char line[1024];
    for (int i = 0; i < n; ++i) {
        crash_demangle_frame_line(symbols[i], line, sizeof(line));
        fprintf(f, "%s\n", line);
    }
    free(symbols);
}

}  // namespace

void crash_report_prepare() {
    void* frames[2];
    crash_backtrace(frames, 2);
}

void GetNameOfAndPathToThisProcess(char* name, int name_size, char* path, int path_size) {
    if (name_size > 0) name[0] = 0;
    if (path_size > 0) path[0] = 0;
    // Both buffers need room: if either size is zero or negative, the lookup is skipped and the
    // other buffer stays empty.
    if (name_size <= 0 || path_size <= 0) return;
    if (crash_exe_path(path, static_cast<size_t>(path_size))) {
        const char* slash = strrchr(path, '/');
        const char* base = slash ? slash + 1 : path;
        copy_cut(name, static_cast<size_t>(name_size), base, strlen(base));
    } else {
        crash_exe_name(name, static_cast<size_t>(name_size));
    }
}

char* BT_PersistentFGets(char* buf, unsigned size, FILE* f) {
    if (!size) return nullptr;
    unsigned n = 0;
    // Keeps one byte for the terminator, so a size of 1 reads nothing and returns null.
    while (n + 1 < size) {
        int c = fgetc(f);
        if (c == EOF) {
            if (ferror(f) && errno == EINTR) {
                // The error flag is sticky: left set, it would make a later plain end of stream
                // look like another interrupted read while errno still holds EINTR, and the loop
                // would not end.
                clearerr(f);
                continue;
            }
            break;
        }
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[n] = 0;
    return n ? buf : nullptr;
}

int QCRCreateFromSelf(QCR_HANDLE& handle, const void* ucontext) {
    handle = nullptr;
    QCR_REPORT* r = nullptr;
    // test_and_set claims the static report in one step, so two threads crashing together can't
    // both get it; the loser allocates.
    if (!static_report_busy.test_and_set()) {
        r = &static_report;
    } else {
        r = static_cast<QCR_REPORT*>(calloc(1, sizeof(QCR_REPORT)));
        if (!r) return ERR_MALLOC;
    }
    crash_thread_state(ucontext, r->thread);
    r->thread_index = 0;
    r->image_count = crash_loaded_images(r->images, kMaxImages);
    handle = r;
    return 0;
}

void QCRRelease(QCR_HANDLE handle) {
    if (!handle) return;
    // The address tells which kind of report this is. The static one must not be passed to free,
    // and once its flag is cleared another thread may overwrite it, so the handle is dead after
    // this call.
    if (handle == &static_report) {
        static_report_busy.clear();
    } else {
        free(handle);
    }
}

void QCRPrintThreadState(QCR_HANDLE handle, FILE* f) {
    if (!handle || !handle->thread.valid) return;
    const CRASH_THREAD_STATE& s = handle->thread;
    fprintf(f, "Thread %zu crashed with %s:\n", handle->thread_index, s.flavor);
    // A row is one blank and four entries back to back.
    for (int i = 0; i < s.count; ++i) {
        if (i % 4 == 0) fputc(' ', f);
        fprintf(f, "%4s: 0x%0*llx", s.regs[i].name, s.width, s.regs[i].value);
        // Ends a row after the fourth entry or the last one: six registers print as rows of four
        // and two.
        if (i % 4 == 3 || i == s.count - 1) fputc('\n', f);
    }
    fputc('\n', f);
}

void QCRPrintImages(QCR_HANDLE handle, FILE* f) {
    fprintf(f, "Binary Images Description:\n");
    // A null handle still gets the heading and the closing empty line.
    for (int i = 0; handle && i < handle->image_count; ++i) {
        const CRASH_IMAGE& img = handle->images[i];
        // The width of 10 includes the 0x prefix, so 0x1000 gets four leading blanks.
        fprintf(f, "%#*llx - %#*llx %s\n", 10, img.start, 10, img.end, img.path);
    }
    fputc('\n', f);
}

void PrintBacktrace() { PrintBacktraceWithContext(nullptr); }

void PrintBacktraceWithContext(const void* ucontext) {
    FILE* f = stderr;
    print_header(f);
    print_frames(f);
    fputc('\n', f);
    // Pushes out the header and stack before the snapshot is taken, so they survive if a later
    // step fails.
    fflush(f);
    QCR_HANDLE h = nullptr;
    if (QCRCreateFromSelf(h, ucontext) == 0) {
        QCRPrintThreadState(h, f);
        QCRPrintImages(h, f);
        QCRRelease(h);
    }
    fflush(f);
}
