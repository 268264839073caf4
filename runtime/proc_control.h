// Process-tree control: the CPU time of a process together with all its
// descendants, the list of descendants, and stopping, continuing or
// terminating them. Each operation reads the whole process table afresh into
// a PROC_MAP (from /proc, see lib/platform/procinfo_linux.h) and discards it
// afterwards, so callers use them sparingly. No signal is ever sent to a
// process id <= 0. Safe to call from any thread; the only process-wide state
// is the brand id, read once.
#pragma once

#include <map>
#include <vector>

struct PROCINFO {
    int id;
    int parent_id;
    double virtual_size;     // bytes
    double resident_size;    // bytes
    unsigned long page_ins;  // major faults
    double user_time;        // CPU seconds (user + system, clock-tick resolution)
    double kernel_time;      // 0 from the table; used for sums
    bool is_client_process;  // belongs to the client or to this application
    bool is_low_priority;    // excluded from the non-client total; never set here
    char command[256];
    bool counted;  // already added to a total (guards against cycles)
    std::vector<int> children;

    PROCINFO() { clear(); }
    void clear();
};

typedef std::map<int, PROCINFO> PROC_MAP;

// Fills `pm` from the process table and links children to parents. Returns
// 0; ERR_FOPEN (-108) if the table can't be read at all (pm then empty).
int procinfo_setup(PROC_MAP& pm);

// For each process whose parent is in the map, appends its id to the parent's
// `children`, in ascending id order.
void find_children(PROC_MAP& pm);

// Adds to `pi` every process whose id is pi.id or is in `ids` (may be null),
// with all its descendants. CPU times are summed; a tree's sizes are its
// root's own plus those of its largest descendant. Processes whose command equals `name` (may be
// null) are marked as client processes.
void procinfo_app(PROCINFO& pi, std::vector<int>* ids, PROC_MAP& pm, char* name);

// Adds the descendants of the process at `i` to `pi`.
void add_child_totals(PROCINFO& pi, PROC_MAP& pm, PROC_MAP::iterator i);

// Clears `pi`, then sums every process that is neither a client process nor
// low-priority and whose command contains neither "VBoxSVC" nor
// "VBoxXPCOMIPCD".
void procinfo_non_talox(PROCINFO& pi, PROC_MAP& pm);

// CPU seconds of `pid` and all its descendants; 0 if the table can't be read
// or the process isn't in it.
double process_tree_cpu_time(int pid);

// Empties `pids`, then fills it with the descendants of `pid` in depth-first
// order (each child before its own descendants, siblings by ascending id).
void get_descendants(int pid, std::vector<int>& pids);

// True if any listed process is still an unreaped child of this process.
bool any_process_exists(std::vector<int>& pids);

// Sends SIGTERM to every listed process (ids <= 0 are skipped).
void kill_all(std::vector<int>& pids);

// Terminates the descendants of this process. With child_pid 0, SIGTERM to
// each descendant once. Otherwise SIGTERM to child_pid, up to 10 s for the
// descendants to go, then SIGTERM to the listed and the newly listed ones.
void kill_descendants(int child_pid = 0);

// SIGCONT (resume) or SIGSTOP to every descendant of this process.
void suspend_or_resume_descendants(bool resume);

// SIGCONT or SIGSTOP to one process. Returns kill's result; -1 (EINVAL) for
// pid <= 0.
int suspend_or_resume_process(int pid, bool resume);

// Niceness of a priority class: 1 -> 19, 2 -> 10, 3 -> 0, 4 -> -10,
// 5 -> -16; any other class -> 0.
int process_priority_value(int priority);
