// What a test can see of other processes and threads through /proc.
#pragma once

#include <string>
#include <vector>

// The state letter of /proc/<pid>/stat ('S' sleeping, 'T' stopped, 'Z'
// zombie), or 0 when the process is gone.
char process_state(int pid);
// The same for one thread of this process.
char thread_state(int tid);
// The process is gone or a zombie (it runs no more).
bool process_ended(int pid);
// The process (its main thread) has the signal blocked, as while it runs
// that signal's handler.
bool signal_blocked(int pid, int sig);
// The process (its main thread) waits in the system call of this number.
bool in_system_call(int pid, long number);
// Times the process (its main thread) has given up the processor to wait,
// -1 when it is gone.
long voluntary_switches(int pid);
// Read system calls the process has made so far (syscr of /proc/<pid>/io),
// -1 when it is gone.
long read_calls(int pid);
// Process ids of this user's processes whose environment holds the entry
// NAME=VALUE exactly (as they were started).
std::vector<int> processes_with_env(const std::string& entry);
// Process ids of processes whose command line holds these arguments in a
// row (each one whole).
std::vector<int> processes_running(const std::vector<std::string>& args);
