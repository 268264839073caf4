// Process-tree control: the CPU time and sizes of a process together with all
// its descendants, the list of descendants, and stopping, continuing or
// terminating them. The tree operations read only the tree's members through
// one process-wide PLATFORM_TREE_READER (lib/platform/procinfo_linux.h),
// guarded by a mutex; procinfo_setup reads the whole table into a PROC_MAP
// for callers that want all processes. No signal is ever sent to a process
// id <= 0. Safe to call from any thread; the process-wide state is the brand
// id, read once, and the tree reader's list of known processes.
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

// Adds the descendants of the process at `i` to `pi`: CPU times summed,
// sizes raised to a larger descendant's. A descendant already counted is
// skipped, with its own descendants; its siblings are still added.
void add_child_totals(PROCINFO& pi, PROC_MAP& pm, PROC_MAP::iterator i);

// Clears `pi`, then sums every process that is neither a client process nor
// low-priority and whose command contains neither "VBoxSVC" nor
// "VBoxXPCOMIPCD".
void procinfo_non_talox(PROCINFO& pi, PROC_MAP& pm);

// Sets `total` (cleared first, id = pid) to the tree of `pid`: user_time the
// CPU seconds of every member plus those of members' children that ended and
// were waited for (so a finished helper's time is not lost), sizes the
// root's own plus those of its largest descendant, as procinfo_app sums
// them. 0, or ERR_NOT_FOUND (-161) when the process isn't running.
int process_tree_totals(int pid, PROCINFO& total);

// CPU seconds of `pid`'s tree as process_tree_totals counts them; 0 if the
// process isn't running or /proc can't be read.
double process_tree_cpu_time(int pid);

// Empties `pids`, then fills it with the descendants of `pid` in depth-first
// order (each child before its own descendants, siblings by ascending id).
// Empty when the process isn't running.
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
