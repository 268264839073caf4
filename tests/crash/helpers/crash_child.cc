// A small program for the crash-report and fatal-signal tests. It starts
// diagnostics with the default flags in its working directory (so its
// standard error stream goes to stderr.txt there) and then does what its
// one argument asks.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crash/backtrace.h"
#include "runtime/diagnostics.h"

namespace crashtest {

// Exported (not static), so the report's frame can name it. Not
// instrumented, so that under sanitizers the store really faults.
__attribute__((noinline, no_sanitize("address", "undefined", "thread"))) void write_through_null(
    int* volatile p) {
    *p = 42;
    fprintf(stderr, "not reached\n");
}

const size_t kThreadStack = 32768;

// Paints the unused part of this thread's stack below the caller's frame.
__attribute__((noinline)) void paint_stack(unsigned char* lo, unsigned char* frame) {
    unsigned char* end = frame - 1024;  // stay clear of this function's own frame
    for (volatile unsigned char* p = lo; p < end; ++p) *p = 0xAA;
}

// Runs the report, then prints how many bytes of the thread's stack it used.
void* report_on_small_stack(void*) {
    pthread_attr_t attr;
    void* lo = nullptr;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstack(&attr, &lo, &size);
    pthread_attr_destroy(&attr);
    unsigned char* bottom = static_cast<unsigned char*>(lo);
    unsigned char here;
    paint_stack(bottom, &here);
    PrintBacktrace();
    size_t untouched = 0;
    while (bottom + untouched < &here && bottom[untouched] == 0xAA) ++untouched;
    printf("stack used: %zu of %zu\n", size - untouched, size);
    return nullptr;
}

// The report on a thread with the timer thread's stack size.
int report_from_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (pthread_attr_setstacksize(&attr, kThreadStack)) return 2;
    pthread_t t;
    if (pthread_create(&t, &attr, report_on_small_stack, nullptr)) return 3;
    pthread_join(t, nullptr);
    return 0;
}

// Recurses until the stack runs out (the limit is never reached).
volatile int depth_limit = -1;
__attribute__((noinline)) int recurse_forever(int depth) {
    volatile char pad[256];
    pad[0] = static_cast<char>(depth);
    if (depth == depth_limit) return 0;
    return recurse_forever(depth + 1) + pad[0];
}

std::atomic<bool> stderr_held{false};

// Keeps the standard error stream's lock for good, as a thread stuck inside
// a write would.
void* hold_stderr(void*) {
    flockfile(stderr);
    stderr_held = true;
    for (;;) pause();
}

// Faults while another thread holds the stream the report writes to.
void segv_with_stderr_held() {
    pthread_t t;
    if (pthread_create(&t, nullptr, hold_stderr, nullptr)) exit(4);
    while (!stderr_held) usleep(1000);
    write_through_null(nullptr);
}

}  // namespace crashtest

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* mode = argv[1];
    if (!strcmp(mode, "ignored_pipe")) signal(SIGPIPE, SIG_IGN);
    if (talox_init_diagnostics(TALOX_DIAG_DEFAULTS)) return 3;
    if (!strcmp(mode, "segv")) crashtest::write_through_null(nullptr);
    if (!strcmp(mode, "segv_code")) {
        set_signal_exit_code(77);
        crashtest::write_through_null(nullptr);
    }
    if (!strcmp(mode, "stack_overflow")) return crashtest::recurse_forever(0);
    if (!strcmp(mode, "segv_stderr_held")) crashtest::segv_with_stderr_held();
    if (!strcmp(mode, "pipe") || !strcmp(mode, "ignored_pipe")) raise(SIGPIPE);
    if (!strcmp(mode, "hup")) {
        talox_set_signal_handler(SIGHUP, talox_catch_signal);
        raise(SIGHUP);
    }
    if (!strcmp(mode, "unknown")) {
        talox_set_signal_handler(SIGUSR1, talox_catch_signal);
        raise(SIGUSR1);
    }
    if (!strcmp(mode, "abort")) abort();
    if (!strncmp(mode, "raise:", 6)) {  // raise:<signal number>
        int sig = atoi(mode + 6);
        talox_set_signal_handler(sig, talox_catch_signal);
        raise(sig);
    }
    if (!strcmp(mode, "report")) return crashtest::report_from_thread();
    fprintf(stderr, "still running\n");
    return 0;
}
