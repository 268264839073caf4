#include "lib/platform/procinfo_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string proc_root = "/proc";

// Reads a small /proc file whole; false if it can't be read.
bool read_small_file(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t n = 0;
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
        v[i] = strtoull(p, &q, 10);
        if (q == p) return false;
        p = q;
    }
    e.id = static_cast<int>(pid);
    e.parent_id = static_cast<int>(v[1]);
    e.page_ins = static_cast<unsigned long>(v[9]);
    e.cpu_time = static_cast<double>(v[11] + v[12]) / static_cast<double>(ticks_per_second);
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
    std::sort(
        out.begin(), out.end(),
        [](const PLATFORM_PROC_ENTRY& a, const PLATFORM_PROC_ENTRY& b) { return a.id < b.id; });
    return 0;
}

void platform_set_proc_root(const char* root) { proc_root = root ? root : "/proc"; }
