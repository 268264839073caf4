// The crash report: what a fatal signal (runtime/diagnostics.h) or the
// runtime's handling of a client abort writes to the standard error stream
// before the process ends. It names the executable and the machine, prints
// the calling thread's call stack with demangled symbol names, the faulting
// thread's registers and the loaded images.
//
// The report runs on the thread that crashed (from a signal handler) or on
// the runtime's timer thread (abort). It takes no locks of its own, starts no
// child process and keeps its stack use small; pieces that can't be had are
// left out. crash_report_prepare() loads the unwinder ahead of time so that a
// later report does not need to; the diagnostics call it when they install
// their handlers.
#pragma once

#include <cstddef>
#include <cstdio>

// Writes the report for the calling thread, with the calling thread's own
// registers. Never fails.
void PrintBacktrace();
// The same with the registers of a signal context (the third argument of an
// SA_SIGINFO handler); null means the calling thread's own context.
void PrintBacktraceWithContext(const void* ucontext);

// Warms up the unwinder (first use of the C library's backtrace loads a
// shared library). Safe to call more than once.
void crash_report_prepare();

// Fills the executable's short name and its full path (each cut to fit, NUL
// terminated); both empty if they can't be found.
void GetNameOfAndPathToThisProcess(char* name, int name_size, char* path, int path_size);

// fgets that carries on after reads interrupted by a signal, until a line
// feed, end of stream, another error or a full buffer. Returns buf, or null
// if nothing was read.
char* BT_PersistentFGets(char* buf, unsigned size, FILE* f);

// Copies one symbolic frame line ("path(mangled+0x1f) [0x...]") into `out`
// with the mangled name replaced by its demangled form (at most 31
// characters kept after the name); other lines are copied unchanged.
void crash_demangle_frame_line(const char* line, char* out, size_t size);

// A snapshot of this process for the report.
struct QCR_REPORT;
typedef QCR_REPORT* QCR_HANDLE;

// Takes the snapshot: the calling thread (counted as the crashed one) with
// the registers of `ucontext` (null: its own), and the loaded images.
// Returns 0 and sets `handle`, or ERR_MALLOC with `handle` null.
int QCRCreateFromSelf(QCR_HANDLE& handle, const void* ucontext = nullptr);
// Frees the snapshot; null is accepted.
void QCRRelease(QCR_HANDLE handle);
// Prints the crashed thread's register block, then an empty line; nothing if
// the registers are unknown.
void QCRPrintThreadState(QCR_HANDLE handle, FILE* f);
// Prints "Binary Images Description:\n", one line per loaded image with
// executable code, then an empty line.
void QCRPrintImages(QCR_HANDLE handle, FILE* f);
