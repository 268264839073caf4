// The process table read from /proc. One entry per process that could be
// read; processes that vanish while the table is read are skipped. Needs no
// child process and no privileges. The table functions are thread-safe (no
// shared state); a PLATFORM_TREE_READER is used by one thread at a time.
#pragma once

#include <vector>

struct PLATFORM_PROC_ENTRY {
    int id;
    int parent_id;
    double virtual_kb;       // virtual size, kilobytes
    double resident_kb;      // resident size, kilobytes
    unsigned long page_ins;  // major faults
    double cpu_time;         // utime + stime, seconds (clock-tick resolution)
    double reaped_cpu_time;  // cutime + cstime: its children that ended and were waited for
    char command[256];       // the bare command name, NUL terminated
};

// Fills `out` (emptied first) in ascending id order. Returns 0, or -1 if
// the process file system can't be listed.
int platform_read_process_table(std::vector<PLATFORM_PROC_ENTRY>& out);

// Parses one /proc/<pid>/stat text into `e` (id, parent, sizes, faults, CPU
// time, command cut to 255 characters). Returns true on success.
bool platform_parse_proc_stat(const char* text, long page_size, long ticks_per_second,
                              PLATFORM_PROC_ENTRY& e);

// The tree of processes below one root, read without reading the whole
// table each time. Where the kernel keeps children files
// (/proc/PID/task/TID/children), the tree is walked from the root through
// them and only its members' stat files are read. Elsewhere the process list
// (/proc's directory) is read and the parent of each process remembered
// across reads, keyed by its id and its /proc entry's inode (a reused id has
// a new entry), so only processes not seen before and the members are read.
// A remembered parent changes only when that parent ends and the process is
// adopted; only an adopter inside the tree (a subreaper) would be missed.
// Memory: the remembered list, bounded by the number of processes on the host.
class PLATFORM_TREE_READER {
  public:
    // Fills `out` (emptied first; its memory reused) with the root and all
    // its descendants: the root first, then depth first, each child before its
    // own descendants, siblings by ascending id. 0; -1 when the root isn't
    // running or /proc can't be read (out then empty).
    int read(int root, std::vector<PLATFORM_PROC_ENTRY>& out);
    // True if the last read went through the children files.
    bool used_children_files() const { return mode_ == kChildrenFiles; }

  private:
    struct KNOWN {
        int pid;
        int parent_id;  // -1: not read yet; 0: unreadable (gone)
        unsigned long long ino;
    };
    struct VISIT {
        int pid;
        int parent_id;  // the member it was listed as a child of
    };
    enum { kUnknown, kChildrenFiles, kListing } mode_ = kUnknown;
    void walk(std::vector<PLATFORM_PROC_ENTRY>& out);
    void push_children(int pid);
    void read_children_files(int pid);
    void remember_parent(int pid, int parent_id);
    int list_processes();
    std::vector<KNOWN> known_, next_;
    std::vector<int> kids_;        // scratch of child ids
    std::vector<VISIT> to_visit_;  // the walk's stack
    unsigned generation_ = ~0u;    // of the /proc root the mode was chosen for
};

// The tree of `root` from the whole table (platform_read_process_table and
// the parent ids), in the same order as PLATFORM_TREE_READER::read. 0, or -1.
int platform_read_process_tree_from_table(int root, std::vector<PLATFORM_PROC_ENTRY>& out);

// Reads the table from `root` instead of "/proc" (null restores "/proc").
// For tests; not synchronised with concurrent table reads. A tree reader
// chooses between children files and the process list again afterwards.
void platform_set_proc_root(const char* root);
