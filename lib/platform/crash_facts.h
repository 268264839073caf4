// The facts a crash report needs from the operating system: the executable's
// name and path, the machine type, the call stack, the registers of a signal
// context and the loaded images. Used from fatal-signal handlers: nothing
// here takes a lock of its own or starts a process; buffers are the caller's.
#pragma once

#include <cstddef>
#include <cstdio>

// Full path of the running executable into `path`; false if unknown.
bool crash_exe_path(char* path, size_t size);
// Short name of the running process (its command name) into `name`.
bool crash_exe_name(char* name, size_t size);
// Machine architecture (uname's machine field) into `buf`; false if unknown.
bool crash_machine_type(char* buf, size_t size);
// " (64-bit executable)" or " (32-bit executable)" for this build.
const char* crash_word_size_text();

// Return addresses of the calling thread, innermost first; their count.
int crash_backtrace(void** frames, int max);
// Symbolic lines for frames (malloc'd array, caller frees), or null.
char** crash_backtrace_symbols(void* const* frames, int n);

// One register of a captured thread state.
struct CRASH_REGISTER {
    const char* name;
    unsigned long long value;
};
static const int kCrashMaxRegisters = 24;
struct CRASH_THREAD_STATE {
    bool valid;
    const char* flavor;  // "X86 Thread State (64-bit)"
    int width;           // hex digits per register value
    int count;
    CRASH_REGISTER regs[kCrashMaxRegisters];
};
// Registers from `ucontext` (a signal context), or the calling thread's own
// when it is null (those the system does not save for it read as 0).
// state.valid is false if they can't be had here.
void crash_thread_state(const void* ucontext, CRASH_THREAD_STATE& state);

// One loaded image: its executable segment and its path.
struct CRASH_IMAGE {
    unsigned long long start;  // first byte in memory
    unsigned long long end;    // last byte in memory
    char path[512];
};
// Fills up to `max` images; returns how many.
int crash_loaded_images(CRASH_IMAGE* images, int max);
