#include "tests/support/procs.h"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "tests/support/files.h"

namespace {

char state_in(const std::string& stat) {
    size_t p = stat.rfind(')');
    return p == std::string::npos || p + 2 >= stat.size() ? 0 : stat[p + 2];
}

// The NUL-separated entries of a /proc file.
std::vector<std::string> entries(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t stop = text.find('\0', at);
        if (stop == std::string::npos) stop = text.size();
        out.push_back(text.substr(at, stop - at));
        at = stop + 1;
    }
    return out;
}

// Every process id under /proc whose file `name` passes `keep`.
template <class KEEP>
std::vector<int> processes_where(const char* name, KEEP keep) {
    std::vector<int> pids;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        std::string text;
        if (!read_file(std::string("/proc/") + e->d_name + "/" + name, &text)) continue;
        if (keep(entries(text))) pids.push_back(static_cast<int>(pid));
    }
    closedir(d);
    return pids;
}

// The value of a "Name:\tvalue" line of a /proc status or io file, "" when none.
std::string field(const std::string& text, const std::string& name) {
    const std::string key = name + ":";
    size_t p = 0;
    if (text.compare(0, key.size(), key) != 0) {
        p = text.find("\n" + key);
        if (p == std::string::npos) return "";
        p++;
    }
    p += key.size();
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) p++;
    return text.substr(p, text.find('\n', p) - p);
}

}  // namespace

char process_state(int pid) {
    return state_in(read_file("/proc/" + std::to_string(pid) + "/stat"));
}

char thread_state(int tid) {
    return state_in(read_file("/proc/self/task/" + std::to_string(tid) + "/stat"));
}

bool process_ended(int pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    char state = process_state(pid);
    return state == 0 || state == 'Z';
}

bool signal_blocked(int pid, int sig) {
    std::string mask = field(read_file("/proc/" + std::to_string(pid) + "/status"), "SigBlk");
    if (mask.empty()) return false;
    unsigned long long bits = strtoull(mask.c_str(), nullptr, 16);
    return (bits >> (sig - 1)) & 1;
}

bool in_system_call(int pid, long number) {
    std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    return !call.empty() && strtol(call.c_str(), nullptr, 10) == number &&
           call.compare(0, 7, "running") != 0;
}

long voluntary_switches(int pid) {
    std::string n =
        field(read_file("/proc/" + std::to_string(pid) + "/status"), "voluntary_ctxt_switches");
    return n.empty() ? -1 : atol(n.c_str());
}

long read_calls(int pid) {
    std::string calls = field(read_file("/proc/" + std::to_string(pid) + "/io"), "syscr");
    return calls.empty() ? -1 : atol(calls.c_str());
}

std::vector<int> processes_with_env(const std::string& entry) {
    return processes_where("environ", [&](const std::vector<std::string>& env) {
        for (const std::string& e : env)
            if (e == entry) return true;
        return false;
    });
}

std::vector<int> processes_running(const std::vector<std::string>& args) {
    return processes_where("cmdline", [&](const std::vector<std::string>& line) {
        for (size_t i = 0; i + args.size() <= line.size(); i++) {
            size_t n = 0;
            while (n < args.size() && line[i + n] == args[n]) n++;
            if (n == args.size()) return true;
        }
        return false;
    });
}
