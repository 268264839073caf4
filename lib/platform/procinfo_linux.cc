/*
 * Reads process facts from stat files under a proc root and arranges them as a full table or as
 * the tree below one process. Both use platform_parse_proc_stat to turn a stat line into an entry.
 * The tree reader finds children through the kernel's children files or a remembered list of
 * parents, and checks each child's parent again before accepting it. known_ holds the previous
 * listing and next_ the current one; both must be sorted by pid, since lookups are binary
 * searches. Changing the root raises a generation count that makes readers start afresh.
 */
#include "lib/platform/procinfo_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string proc_root = "/proc";
std::atomic<unsigned> proc_root_generation{0};

// Reads a small /proc file whole; false if it can't be read.
bool read_small_file(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t n = 0;
    // A read may return only part of the file, so reading goes on until end of file or a full
    // buffer, with one byte left for the terminator. A longer file is cut, not refused.
    while (n + 1 < size) {
        ssize_t r = read(fd, buf + n, size - 1 - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    close(fd);
    buf[n] = 0;
    return n > 0;
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

}  // namespace

bool platform_parse_proc_stat(const char* text, long page_size, long ticks_per_second,
                              PLATFORM_PROC_ENTRY& e) {
    // "pid (comm) state ppid ..."; comm may hold blanks and parentheses, so
    // it runs from the first '(' to the last ')'.
    const char* open_paren = strchr(text, '(');
    const char* close_paren = strrchr(text, ')');
    if (!open_paren || !close_paren || close_paren < open_paren) return false;
    char* end = nullptr;
    long pid = strtol(text, &end, 10);
    if (end == text || pid <= 0) return false;
    size_t len = static_cast<size_t>(close_paren - open_paren - 1);
    if (len > sizeof(e.command) - 1) len = sizeof(e.command) - 1;
    memcpy(e.command, open_paren + 1, len);
    e.command[len] = 0;

    // Fields after the command, counted from the state letter (index 0).
    unsigned long long v[22] = {};
    const char* p = close_paren + 1;
    for (int i = 0; i < 22; ++i) {
        while (*p == ' ') ++p;
        if (!*p) return false;
        if (i == 0) {
            ++p;  // state letter
            continue;
        }
        char* q = nullptr;
        // strtoull takes a minus sign too, so a field such as a foreground group of -1 is passed
        // over without ending the parse.
        v[i] = strtoull(p, &q, 10);
        if (q == p) return false;
        p = q;
    }
    // The numbers are stored only once the whole line has parsed; a line that fails in the fields
    // above has changed e.command alone.
    e.id = static_cast<int>(pid);
    e.parent_id = static_cast<int>(v[1]);
    e.page_ins = static_cast<unsigned long>(v[9]);
    // Ticks to seconds: 250 user and 50 system ticks at 100 per second give 3.0. Resident size
    // below is in pages: 300 pages of 4096 bytes give 1200 KB.
    e.cpu_time = static_cast<double>(v[11] + v[12]) / static_cast<double>(ticks_per_second);
    e.reaped_cpu_time = static_cast<double>(v[13] + v[14]) / static_cast<double>(ticks_per_second);
    e.virtual_kb = static_cast<double>(v[20]) / 1024.0;
    e.resident_kb = static_cast<double>(v[21]) * static_cast<double>(page_size) / 1024.0;
    return true;
}

int platform_read_process_table(std::vector<PLATFORM_PROC_ENTRY>& out) {
    out.clear();
    DIR* d = opendir(proc_root.c_str());
    if (!d) return -1;
    const long page_size = sysconf(_SC_PAGESIZE);
    const long ticks = sysconf(_SC_CLK_TCK);
    char path[1024];
    char text[1024];
    while (struct dirent* de = readdir(d)) {
        if (!all_digits(de->d_name)) continue;
        snprintf(path, sizeof(path), "%s/%s/stat", proc_root.c_str(), de->d_name);
        if (!read_small_file(path, text, sizeof(text))) continue;  // gone meanwhile
        PLATFORM_PROC_ENTRY e;
        if (platform_parse_proc_stat(text, page_size, ticks, e)) out.push_back(e);
    }
    closedir(d);
    // readdir promises no order, and add_table_children relies on this one for its siblings.
    std::sort(
        out.begin(), out.end(),
        [](const PLATFORM_PROC_ENTRY& a, const PLATFORM_PROC_ENTRY& b) { return a.id < b.id; });
    return 0;
}

void platform_set_proc_root(const char* root) {
    proc_root = root ? root : "/proc";
    // Tells a tree reader at its next read that its mode and remembered parents belong to another
    // root. Setting the same path again counts as a change too.
    proc_root_generation.fetch_add(1);
}

namespace {

// A linear search through the members so far; it keeps a process from entering the tree twice,
// even if parent ids form a loop.
bool in_tree(const std::vector<PLATFORM_PROC_ENTRY>& out, int pid) {
    for (const PLATFORM_PROC_ENTRY& e : out) {
        if (e.id == pid) return true;
    }
    return false;
}

// The tree reader runs on the runtime's timer thread too, whose stack is
// small (32 KiB): its buffers stay at a few KiB, and nothing large is on
// the stack while it recurses.
bool read_entry(int pid, PLATFORM_PROC_ENTRY& e) {
    static const long page_size = sysconf(_SC_PAGESIZE);
    static const long ticks = sysconf(_SC_CLK_TCK);
    char path[512];
    char text[1024];
    snprintf(path, sizeof path, "%s/%d/stat", proc_root.c_str(), pid);
    return read_small_file(path, text, sizeof text) &&
           platform_parse_proc_stat(text, page_size, ticks, e) && e.id == pid;
}

// Calls f(name, inode) for each entry of the directory open at fd.
template <class F>
void for_each_entry(int fd, F f) {
    // The kernel packs records of varying length, with d_reclen leading to the next; the alignment
    // is what the cast to dirent64 needs.
    alignas(8) char buf[4096];
    for (;;) {
        ssize_t n = getdents64(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // An error ends the listing just as the end of the directory does, and the caller is not
        // told which it was.
        if (n <= 0) return;
        for (ssize_t off = 0; off < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
            off += d->d_reclen;
            f(d->d_name, static_cast<unsigned long long>(d->d_ino));
        }
    }
}

int open_dir(const char* path) { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Appends the ids in a children file ("12 345 ") to kids, read in pieces so
// that no number of children is too many.
void read_children_file(const char* path, std::vector<int>& kids) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[512];
    // These two live outside the read loop because a number can be split between pieces: "12" at
    // the end of one and "3 " at the start of the next make 123.
    long value = 0;
    bool in_number = false;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                value = value * 10 + (buf[i] - '0');
                in_number = value <= 0x7fffffff;
                if (!in_number) value = 0x7fffffff;
            } else if (in_number) {
                kids.push_back(static_cast<int>(value));
                value = 0;
                in_number = false;
            }
        }
    }
    if (in_number) kids.push_back(static_cast<int>(value));
    close(fd);
}

// Probes with this process's own main thread below the current root, since having these files
// depends on the kernel and not on the process asked about.
bool has_children_files() {
    char path[512];
    snprintf(path, sizeof path, "%s/%d/task/%d/children", proc_root.c_str(), getpid(), getpid());
    return access(path, R_OK) == 0;
}

}  // namespace

int PLATFORM_TREE_READER::read(int root, std::vector<PLATFORM_PROC_ENTRY>& out) {
    out.clear();
    const unsigned generation = proc_root_generation.load();
    // generation_ starts at the largest unsigned value and the count at 0, so a new reader's first
    // read comes through here.
    if (generation != generation_) {
        generation_ = generation;
        mode_ = kUnknown;
        known_.clear();
    }
    if (mode_ == kUnknown) mode_ = has_children_files() ? kChildrenFiles : kListing;
    // A failed listing leaves known_ as it was, so a later read can still use the remembered
    // parents.
    if (mode_ == kListing && list_processes() != 0) return -1;
    PLATFORM_PROC_ENTRY e;
    if (root > 0 && read_entry(root, e)) {
        out.push_back(e);
        walk(out);
    }
    // The parents gathered now serve the next read, and the swap keeps the old list's memory for
    // reuse. It is done even when the root was not found.
    if (mode_ == kListing) known_.swap(next_);
    return out.empty() ? -1 : 0;
}

// Depth first without recursion (the stack of ids to visit is on the heap):
// each member's children are pushed in descending order, so they are
// visited in ascending order, each before its own descendants.
void PLATFORM_TREE_READER::walk(std::vector<PLATFORM_PROC_ENTRY>& out) {
    to_visit_.clear();
    push_children(out.back().id);
    while (!to_visit_.empty()) {
        const VISIT v = to_visit_.back();
        to_visit_.pop_back();
        PLATFORM_PROC_ENTRY e;
        const bool readable = read_entry(v.pid, e);
        // Done before the check below, so that a child adopted elsewhere is remembered under its
        // new parent, and one that vanished under 0.
        if (mode_ == kListing) remember_parent(v.pid, readable ? e.parent_id : 0);
        // A child may have ended, or been adopted elsewhere, since it was
        // listed.
        if (!readable || e.parent_id != v.parent_id || in_tree(out, e.id)) continue;
        out.push_back(e);
        push_children(e.id);
    }
}

void PLATFORM_TREE_READER::push_children(int pid) {
    kids_.clear();
    if (mode_ == kChildrenFiles) {
        read_children_files(pid);
    } else {
        for (const KNOWN& k : next_) {
            if (k.parent_id == pid && k.pid != pid) kids_.push_back(k.pid);
        }
    }
    std::sort(kids_.begin(), kids_.end());
    // Children 5 and 9 are pushed as 9, 5: 5 comes off first, and its own children then go on top
    // of 9.
    for (size_t i = kids_.size(); i-- > 0;) to_visit_.push_back({kids_[i], pid});
}

// Each thread has its own children file, so those of all listed threads are pooled to get the
// children of the process. The ids are appended to kids_, which push_children empties before and
// sorts after.
void PLATFORM_TREE_READER::read_children_files(int pid) {
    char path[512];
    snprintf(path, sizeof path, "%s/%d/task", proc_root.c_str(), pid);
    int fd = open_dir(path);
    if (fd < 0) return;
    for_each_entry(fd, [&](const char* name, unsigned long long) {
        if (!all_digits(name)) return;
        char file[600];
        snprintf(file, sizeof file, "%s/%s/children", path, name);
        read_children_file(file, kids_);
    });
    close(fd);
}

void PLATFORM_TREE_READER::remember_parent(int pid, int parent_id) {
    auto it = std::lower_bound(next_.begin(), next_.end(), pid,
                               [](const KNOWN& a, int id) { return a.pid < id; });
    if (it != next_.end() && it->pid == pid) it->parent_id = parent_id;
}

int PLATFORM_TREE_READER::list_processes() {
    next_.clear();
    int fd = open_dir(proc_root.c_str());
    if (fd < 0) return -1;
    bool ascending = true;
    for_each_entry(fd, [&](const char* name, unsigned long long ino) {
        if (!all_digits(name)) return;
        KNOWN k{atoi(name), -1, ino};
        auto it = std::lower_bound(known_.begin(), known_.end(), k.pid,
                                   [](const KNOWN& a, int pid) { return a.pid < pid; });
        if (it != known_.end() && it->pid == k.pid && it->ino == ino) k.parent_id = it->parent_id;
        // Turns false at the first id that is not above the one before it, so the sort below runs
        // only when it is needed.
        ascending = ascending && (next_.empty() || next_.back().pid < k.pid);
        next_.push_back(k);
    });
    close(fd);
    if (!ascending) {
        std::sort(next_.begin(), next_.end(),
                  [](const KNOWN& a, const KNOWN& b) { return a.pid < b.pid; });
    }
    for (KNOWN& k : next_) {
        PLATFORM_PROC_ENTRY e;
        // Only entries with no remembered parent are read. A 0 is remembered too, so an unreadable
        // process is not tried again here while its id and inode stay the same.
        if (k.parent_id < 0) k.parent_id = read_entry(k.pid, e) ? e.parent_id : 0;
    }
    return 0;
}

namespace {

// Adds each child of parent followed by that child's own descendants; as table is sorted by id,
// this gives the depth-first order of the tree reader. It scans the whole table once per member
// and recurses as deep as the tree.
void add_table_children(const std::vector<PLATFORM_PROC_ENTRY>& table, int parent,
                        std::vector<PLATFORM_PROC_ENTRY>& out) {
    for (const PLATFORM_PROC_ENTRY& e : table) {
        if (e.parent_id != parent || e.id == parent || in_tree(out, e.id)) continue;
        out.push_back(e);
        add_table_children(table, e.id, out);
    }
}

}  // namespace

int platform_read_process_tree_from_table(int root, std::vector<PLATFORM_PROC_ENTRY>& out) {
    out.clear();
    std::vector<PLATFORM_PROC_ENTRY> table;
    if (platform_read_process_table(table)) return -1;
    for (const PLATFORM_PROC_ENTRY& e : table) {
        if (e.id != root) continue;
        out.push_back(e);
        add_table_children(table, root, out);
        return 0;
    }
    return -1;
}
