/*
 * Adds up CPU time and memory over process trees and sends signals to their members. There are two
 * routes. procinfo_setup takes a snapshot of the whole table, procinfo_app sums and marks the
 * chosen trees in it, and procinfo_non_talox then sums what is left unmarked, so the order of
 * these calls matters. The other functions that look at a tree ask one shared reader for just that
 * tree, and copy what they need out of a shared buffer before they release the lock.
 */
#include "runtime/proc_control.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "lib/error_numbers.h"
#include "lib/platform/procinfo_linux.h"
#include "lib/process.h"
#include "lib/util.h"

namespace {

// Client editions selected by the brand id (index 1..3).
const char* const kBrandNames[] = {"", "TALOX Campus", "TALOX Lab", "TALOX Classroom"};
const char kBrandFile[] = "/Library/Application Support/TALOX Data/Branding";

// Stays -1 until read_brand_id has run; 0 means that no number could be read, and only 1 to 3
// select a name.
int brand_id = -1;
std::once_flag brand_once;

void read_brand_id() {
    brand_id = 0;
    FILE* f = fopen(kBrandFile, "re");
    if (!f) return;
    long id = 0;
    if (fscanf(f, "BrandId=%ld\n", &id) == 1) brand_id = static_cast<int>(id);
    fclose(f);
}

bool contains_nocase(const char* haystack, const char* needle) {
    return strcasestr(haystack, needle) != nullptr;
}

// Names match anywhere in the command and in any letter case, so "MyTaloxTool" counts as a client
// process too.
bool is_client_command(int id, const char* command) {
    if (id == getpid()) return true;
    if (contains_nocase(command, "talox") || contains_nocase(command, "screensaverengine")) {
        return true;
    }
    // The range test keeps a number from the file, such as 7, from indexing past the four names.
    return brand_id >= 1 && brand_id <= 3 && contains_nocase(command, kBrandNames[brand_id]);
}

PROCINFO from_entry(const PLATFORM_PROC_ENTRY& e) {
    PROCINFO p;
    p.id = e.id;
    p.parent_id = e.parent_id;
    p.virtual_size = e.virtual_kb * 1024;
    p.resident_size = e.resident_kb * 1024;
    p.page_ins = e.page_ins;
    p.user_time = e.cpu_time;
    strncpy(p.command, e.command, sizeof(p.command) - 1);
    // Needs the id and command copied above.
    p.is_client_process = is_client_command(p.id, p.command);
    return p;
}

// Setting `counted` together with the addition is what keeps a process from entering the totals
// twice.
void add_own_times(PROCINFO& total, PROCINFO& p) {
    total.user_time += p.user_time;
    total.kernel_time += p.kernel_time;
    p.counted = true;
}

void signal_all(const std::vector<int>& pids, int sig) {
    for (int pid : pids) {
        // To kill, 0 means the caller's own process group and -1 every process it may signal, so
        // such ids must not get through.
        if (pid > 0) proc_signal(pid, sig);
    }
}

}  // namespace

void PROCINFO::clear() {
    id = parent_id = 0;
    virtual_size = resident_size = 0;
    page_ins = 0;
    user_time = kernel_time = 0;
    is_client_process = is_low_priority = counted = false;
    command[0] = 0;
    children.clear();
}

int procinfo_setup(PROC_MAP& pm) {
    // Must come before from_entry, which tests commands against the brand; threads arriving
    // together wait until the one reading is finished.
    std::call_once(brand_once, read_brand_id);
    std::vector<PLATFORM_PROC_ENTRY> table;
    if (platform_read_process_table(table)) return ERR_FOPEN;
    // emplace leaves an existing entry alone, so `pm` should arrive empty: on a reused map old
    // figures would stay and children would be linked twice.
    for (const PLATFORM_PROC_ENTRY& e : table) pm.emplace(e.id, from_entry(e));
    find_children(pm);
    return 0;
}

void find_children(PROC_MAP& pm) {
    for (auto& [id, p] : pm) {
        auto parent = pm.find(p.parent_id);
        // Only a process that is its own parent is screened out here; longer loops are stopped by
        // `counted` during summing.
        if (parent != pm.end() && parent->first != id) parent->second.children.push_back(id);
    }
}

void add_child_totals(PROCINFO& pi, PROC_MAP& pm, PROC_MAP::iterator i) {
    for (int child_id : i->second.children) {
        auto j = pm.find(child_id);
        if (j == pm.end()) continue;
        PROCINFO& c = j->second;
        // A child counted already (listed itself, or reached twice) is
        // skipped; its siblings are still added.
        if (c.counted) continue;
        // Marked before the recursion below, so a loop in the parent links comes to an end.
        add_own_times(pi, c);
        // Descendants count by their largest member, not by sum.
        if (c.virtual_size > pi.virtual_size) pi.virtual_size = c.virtual_size;
        if (c.resident_size > pi.resident_size) pi.resident_size = c.resident_size;
        c.is_client_process = true;
        add_child_totals(pi, pm, j);
    }
}

// `pi` isn't cleared, so the caller sets its id and starting totals. A root of 100 MB with
// descendants of 40 and 60 MB adds 160 MB, while the CPU times of all three are summed.
void procinfo_app(PROCINFO& pi, std::vector<int>* ids, PROC_MAP& pm, char* name) {
    for (auto i = pm.begin(); i != pm.end(); ++i) {
        PROCINFO& p = i->second;
        bool selected = p.id == pi.id;
        if (!selected && ids) {
            for (int id : *ids) selected = selected || id == p.id;
        }
        // A listed process already summed as someone's descendant is not
        // added a second time.
        if (selected && !p.counted) {
            add_own_times(pi, p);
            pi.virtual_size += p.virtual_size;
            pi.resident_size += p.resident_size;
            p.is_client_process = true;
            // The tree's size is the root's own plus its largest descendant.
            PROCINFO descendants;
            // A fresh record keeps the maximum local to this tree; passing `pi` itself would
            // compare each descendant with the sum of the trees added so far.
            add_child_totals(descendants, pm, i);
            pi.user_time += descendants.user_time;
            pi.kernel_time += descendants.kernel_time;
            pi.virtual_size += descendants.virtual_size;
            pi.resident_size += descendants.resident_size;
        }
        // Tested for every process, selected or not; a match only sets the mark and adds nothing
        // to `pi`.
        if (name && !strcmp(p.command, name)) p.is_client_process = true;
    }
}

// Relies on the marks left by procinfo_app; sizes are plainly summed here, without the
// largest-descendant rule.
void procinfo_non_talox(PROCINFO& pi, PROC_MAP& pm) {
    pi.clear();
    for (auto& [id, p] : pm) {
        if (p.is_client_process || p.is_low_priority) continue;
        if (strstr(p.command, "VBoxSVC") || strstr(p.command, "VBoxXPCOMIPCD")) continue;
        pi.user_time += p.user_time;
        pi.kernel_time += p.kernel_time;
        pi.virtual_size += p.virtual_size;
        pi.resident_size += p.resident_size;
    }
}

namespace {

// One reader for the process, so that what it remembers of the process list
// serves every query; queries may come from any thread.
std::mutex tree_mutex;
PLATFORM_TREE_READER tree_reader;
// Overwritten by each read, so its contents may be used only while tree_mutex is held.
std::vector<PLATFORM_PROC_ENTRY> tree_members;

}  // namespace

int process_tree_totals(int pid, PROCINFO& total) {
    total.clear();
    total.id = pid;
    std::lock_guard<std::mutex> lock(tree_mutex);
    if (tree_reader.read(pid, tree_members)) return ERR_NOT_FOUND;
    double largest_virtual = 0, largest_resident = 0;
    for (size_t i = 0; i < tree_members.size(); i++) {
        const PLATFORM_PROC_ENTRY& e = tree_members[i];
        total.user_time += e.cpu_time + e.reaped_cpu_time;
        // Entry 0 is the root, whose own size is added after the loop and so must stay out of the
        // maximum.
        if (i == 0) continue;
        largest_virtual = std::max(largest_virtual, e.virtual_kb * 1024);
        largest_resident = std::max(largest_resident, e.resident_kb * 1024);
    }
    total.virtual_size = tree_members[0].virtual_kb * 1024 + largest_virtual;
    total.resident_size = tree_members[0].resident_kb * 1024 + largest_resident;
    return 0;
}

double process_tree_cpu_time(int pid) {
    PROCINFO total;
    if (process_tree_totals(pid, total)) return 0;
    // A result of 0 can mean an idle tree or a failed read; process_tree_totals tells them apart.
    return total.user_time + total.kernel_time;
}

void get_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    std::lock_guard<std::mutex> lock(tree_mutex);
    if (tree_reader.read(pid, tree_members)) return;
    // Starting at 1 leaves out `pid` itself, so callers that pass getpid() don't signal
    // themselves.
    for (size_t i = 1; i < tree_members.size(); i++) pids.push_back(tree_members[i].id);
}

bool any_process_exists(std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid <= 0) continue;  // 0 and -1 would wait for any child
        int status;
        if (proc_wait(pid, status, 0) >= 0) return true;
    }
    return false;
}

void kill_all(std::vector<int>& pids) { signal_all(pids, SIGTERM); }

void kill_descendants(int child_pid) {
    std::vector<int> descendants;
    // Listed before child_pid is signalled: once a parent ends, its children are given a new
    // parent and may no longer be found below this process.
    get_descendants(getpid(), descendants);
    if (child_pid == 0) {
        kill_all(descendants);
        return;
    }
    if (child_pid > 0) proc_signal(child_pid, SIGTERM);
    // Checks about once a second and returns early; after ten checks and ten sleeps it goes on to
    // the signals below.
    for (int i = 0; i < 10; ++i) {
        if (!any_process_exists(descendants)) return;
        talox_sleep(1);
    }
    kill_all(descendants);
    // The old list had to be signalled first, because this call empties it; the new one catches
    // processes started during the wait.
    get_descendants(getpid(), descendants);
    kill_all(descendants);
}

void suspend_or_resume_descendants(bool resume) {
    std::vector<int> descendants;
    get_descendants(getpid(), descendants);
    // SIGSTOP can't be caught or ignored, so a descendant's own signal handling doesn't prevent
    // the stop.
    signal_all(descendants, resume ? SIGCONT : SIGSTOP);
}

int suspend_or_resume_process(int pid, bool resume) {
    return proc_signal(pid, resume ? SIGCONT : SIGSTOP);
}

int process_priority_value(int priority) {
    static const int kNice[] = {0, 19, 10, 0, -10, -16};
    // Testing the range first makes classes such as 0, -1 or 9 yield 0 instead of reading outside
    // the table.
    return priority >= 1 && priority <= 5 ? kNice[priority] : 0;
}
