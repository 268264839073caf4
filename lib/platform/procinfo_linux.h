// The process table read from /proc. One entry per process that could be
// read; processes that vanish while the table is read are skipped. Needs no
// child process and no privileges. Thread-safe (no shared state).
#pragma once

#include <vector>

struct PLATFORM_PROC_ENTRY {
    int id;
    int parent_id;
    double virtual_kb;       // virtual size, kilobytes
    double resident_kb;      // resident size, kilobytes
    unsigned long page_ins;  // major faults
    double cpu_time;         // utime + stime, seconds (clock-tick resolution)
    char command[256];       // the bare command name, NUL terminated
};

// Fills `out` (emptied first) in ascending id order. Returns 0, or -1 if
// the process file system can't be listed.
int platform_read_process_table(std::vector<PLATFORM_PROC_ENTRY>& out);

// Parses one /proc/<pid>/stat text into `e` (id, parent, sizes, faults, CPU
// time, command cut to 255 characters). Returns true on success.
bool platform_parse_proc_stat(const char* text, long page_size, long ticks_per_second,
                              PLATFORM_PROC_ENTRY& e);

// Reads the table from `root` instead of "/proc" (null restores "/proc").
// For tests; not synchronised with concurrent table reads.
void platform_set_proc_root(const char* root);
