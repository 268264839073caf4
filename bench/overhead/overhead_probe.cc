// overhead_probe: measures one supervised program from outside.
//
//   overhead_probe run OUT -- PROGRAM [ARGS...]
//       Starts PROGRAM as its child (same working directory, environment and
//       process group) and waits for it. Every second it samples the child's
//       private memory (Private_Clean + Private_Dirty of /proc/PID/smaps,
//       leaving out the mappings of the allocation counter below), the part
//       of it in shared libraries' mappings (pages no other process maps at
//       that moment count as private) and peak RSS (VmHWM of status). When the child has exited,
//       and before it is reaped, it reads the child's own and its children's CPU time from
//       /proc/PID/stat (utime, stime, cutime, cstime), then reaps it, writes
//       "key value" lines to OUT and exits with the child's status.
//       Each sample also notes the context switches of each of the child's
//       threads (voluntary + involuntary, /proc/PID/task/TID/status): the
//       main thread's (TID = PID) and the others' together, as wake-ups.
//       With GW_PROBE_ALLOC_LIB set, the child runs with that library
//       preloaded (libgw_alloc_count.so) counting into OUT.allocs, and each
//       sample reads the count; with GW_PROBE_PASS_LOG set, each sample counts
//       the "showvminfo" lines of that command log (passes so far). The
//       samples are also written to OUT.samples, one line each. The
//       figures between the samples at 20 % and 90 % of the run give the
//       steady rates: wake-ups per second, allocations per pass, and CPU
//       time per pass by two instruments: the kernel's tick counts of
//       /proc/PID/stat (own: utime + stime; total: with cutime + cstime of
//       the reaped children) and nanosecond clocks (own: the scheduler's run
//       time of each thread, /proc/PID/task/TID/schedstat; total: a
//       task-clock perf counter opened on the child before its exec and
//       inherited by every process it starts, when perf events are allowed).
//
//   overhead_probe latency TIMELINE COMMAND_LOG OUT TRIALS TIMEOUT_S
//       Follows a client timeline and a VirtualBox command log, both append-
//       only, polling them every millisecond. Each timeline line that records
//       sending "<suspend/>" and each command-log line of a "controlvm ...
//       pause" is stamped with the wall-clock time it was first seen. The n-th
//       suspend is paired with the n-th pause; the latencies (pause seen minus
//       suspend seen, in seconds) are written to OUT, one a line. It ends after
//       TRIALS pairs or TIMEOUT_S seconds.
//
// The probe is a measuring tool, not part of the system: it talks to the
// kernel directly and keeps its own cost out of the measured process.
#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_s(double s) {
    timespec ts{static_cast<time_t>(s),
                static_cast<long>((s - static_cast<double>(static_cast<time_t>(s))) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sum of the values (in kB) of every line of TEXT that starts with PREFIX.
long sum_kb(const std::string& text, const char* prefix) {
    long total = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, strlen(prefix), prefix) == 0) {
            total += atol(line.c_str() + line.find(':') + 1);
        }
    }
    return total;
}

struct Memory {
    long private_kb = -1;
    // Of private_kb, the pages of shared libraries' files: private only while
    // no other process of the machine maps them, so they come and go with
    // what else runs.
    long library_kb = 0;
    long hwm_kb = -1;
    double t = 0;
    long main_switches = 0, other_switches = 0;
    long long allocs = -1;
    long passes = -1;
    double tick_own = -1, tick_total = -1;  // seconds, from /proc/PID/stat
    double sched_own = -1;                  // seconds, sum of the threads' schedstat
    double perf_total = -1;                 // seconds, the inherited task-clock counter
};

// Seconds each thread of the process has run, summed (schedstat's first field
// is nanoseconds on the CPU).
double sched_seconds(pid_t pid) {
    std::string task = "/proc/" + std::to_string(pid) + "/task/";
    DIR* d = opendir(task.c_str());
    if (!d) return -1;
    double total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        total += atof(slurp(task + e->d_name + "/schedstat").c_str()) / 1e9;
    }
    closedir(d);
    return total;
}

// A task-clock counter on `pid` (not yet exec'd) that its descendants
// inherit, counting from its exec; -1 when perf events are not allowed.
int open_task_clock(pid_t pid) {
    perf_event_attr a{};
    a.type = PERF_TYPE_SOFTWARE;
    a.size = sizeof a;
    a.config = PERF_COUNT_SW_TASK_CLOCK;
    a.inherit = 1;
    a.disabled = 1;
    a.enable_on_exec = 1;
    int fd = static_cast<int>(syscall(SYS_perf_event_open, &a, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd < 0) {
        a.exclude_kernel = 1;
        a.exclude_hv = 1;
        fd = static_cast<int>(syscall(SYS_perf_event_open, &a, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    return fd;
}

double read_counter_s(int fd) {
    unsigned long long ns = 0;
    if (fd < 0 || read(fd, &ns, sizeof ns) != static_cast<ssize_t>(sizeof ns)) return -1;
    return static_cast<double>(ns) / 1e9;
}

// Context switches (voluntary + involuntary) of the process's threads: the
// main thread's and the others' together.
void sample_switches(pid_t pid, Memory& m) {
    std::string task = "/proc/" + std::to_string(pid) + "/task/";
    DIR* d = opendir(task.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string tid = e->d_name;
        std::string st = slurp(task + tid + "/status");
        long n = sum_kb(st, "voluntary_ctxt_switches:") + sum_kb(st, "nonvoluntary_ctxt_switches:");
        (tid == std::to_string(pid) ? m.main_switches : m.other_switches) += n;
    }
    closedir(d);
}

long count_passes(const char* log) {
    std::ifstream in(log);
    long n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("\"showvminfo\"") != std::string::npos) ++n;
    return n;
}

long long read_allocs(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return -1;
    unsigned long long v = 0;
    size_t got = fread(&v, sizeof v, 1, f);
    fclose(f);
    return got == 1 ? static_cast<long long>(v) : -1;
}

// Private memory (Private_Clean + Private_Dirty) of every mapping of
// /proc/PID/smaps except the measuring instrument's own: the preloaded
// allocation counter and the file it counts into. `library_kb` gets the part
// of it in mappings of shared libraries (a file name with ".so").
long private_kb_without_probe(const std::string& smaps, long& library_kb) {
    long total = 0;
    library_kb = 0;
    bool probe_mapping = false, library = false;
    std::istringstream in(smaps);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17 &&
            line.find(':') > line.find(' ')) {
            probe_mapping = line.find("libgw_alloc_count") != std::string::npos ||
                            line.find(".probe.allocs") != std::string::npos;
            size_t slash = line.rfind('/');
            library = slash != std::string::npos && line.find(".so", slash) != std::string::npos;
        } else if (!probe_mapping && line.compare(0, 8, "Private_") == 0) {
            long kb = atol(line.c_str() + line.find(':') + 1);
            total += kb;
            if (library) library_kb += kb;
        }
    }
    return total;
}

Memory sample_memory(pid_t pid) {
    Memory m;
    std::string base = "/proc/" + std::to_string(pid);
    std::string smaps = slurp(base + "/smaps");
    if (!smaps.empty()) m.private_kb = private_kb_without_probe(smaps, m.library_kb);
    std::string status = slurp(base + "/status");
    if (status.find("VmHWM:") != std::string::npos) m.hwm_kb = sum_kb(status, "VmHWM:");
    return m;
}

// utime, stime, cutime, cstime (fields 14-17) of /proc/PID/stat, in seconds.
bool read_cpu(pid_t pid, double cpu[4]) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> f;
    std::string tok;
    while (in >> tok) f.push_back(tok);
    // f[0] is field 3 (state); field N is f[N - 3].
    if (f.size() < 15) return false;
    double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (int i = 0; i < 4; ++i) cpu[i] = atof(f[static_cast<size_t>(11 + i)].c_str()) / hz;
    return true;
}

int run(const char* out_path, char** argv) {
    const char* alloc_lib = getenv("GW_PROBE_ALLOC_LIB");
    const char* pass_log = getenv("GW_PROBE_PASS_LOG");
    std::string alloc_file = std::string(out_path) + ".allocs";
    double start = now_s();
    int go[2];
    if (pipe(go) != 0) return perror("pipe"), 1;
    pid_t pid = fork();
    if (pid < 0) return perror("fork"), 1;
    if (pid == 0) {
        // Waits until the counter is on it, so that it counts from the exec.
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) < 0) _exit(127);
        close(go[0]);
        unsetenv("GW_PROBE_ALLOC_LIB");
        unsetenv("GW_PROBE_PASS_LOG");
        if (alloc_lib && *alloc_lib) {
            setenv("LD_PRELOAD", alloc_lib, 1);
            setenv("GW_ALLOC_COUNT_FILE", alloc_file.c_str(), 1);
        }
        execv(argv[0], argv);
        perror(argv[0]);
        _exit(127);
    }
    close(go[0]);
    int counter = open_task_clock(pid);
    if (write(go[1], "g", 1) != 1) perror("probe: start");
    close(go[1]);
    std::vector<Memory> samples;
    siginfo_t info{};
    for (;;) {
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            break;
        Memory m = sample_memory(pid);
        m.t = now_s() - start;
        sample_switches(pid, m);
        if (alloc_lib && *alloc_lib) m.allocs = read_allocs(alloc_file);
        if (pass_log) m.passes = count_passes(pass_log);
        double c[4];
        if (read_cpu(pid, c)) {
            m.tick_own = c[0] + c[1];
            m.tick_total = c[0] + c[1] + c[2] + c[3];
        }
        m.sched_own = sched_seconds(pid);
        m.perf_total = read_counter_s(counter);
        if (m.private_kb >= 0) samples.push_back(m);
        sleep_s(1.0);
    }
    double wall = now_s() - start;
    double cpu[4] = {-1, -1, -1, -1};
    bool have_cpu = read_cpu(pid, cpu);
    double perf_total = read_counter_s(counter);
    int status = 0;
    waitpid(pid, &status, 0);
    FILE* out = fopen(out_path, "w");
    if (!out) return perror(out_path), 1;
    fprintf(out, "wall_s %.3f\n", wall);
    if (perf_total >= 0) fprintf(out, "perf_total_cpu_s %.4f\n", perf_total);
    if (have_cpu) {
        fprintf(out, "own_cpu_s %.2f\nchildren_cpu_s %.2f\n", cpu[0] + cpu[1], cpu[2] + cpu[3]);
        fprintf(out, "utime_s %.2f\nstime_s %.2f\ncutime_s %.2f\ncstime_s %.2f\n", cpu[0], cpu[1],
                cpu[2], cpu[3]);
    }
    if (!samples.empty()) {
        // Private memory at about 10 %, 50 % and at the last sample, to show growth.
        size_t n = samples.size();
        fprintf(out, "private_kb_early %ld\nprivate_kb_mid %ld\nprivate_kb_last %ld\n",
                samples[n / 10].private_kb, samples[n / 2].private_kb, samples[n - 1].private_kb);
        long max_private = 0, hwm = 0;
        for (const Memory& m : samples) {
            if (m.private_kb > max_private) max_private = m.private_kb;
            if (m.hwm_kb > hwm) hwm = m.hwm_kb;
        }
        fprintf(out, "private_kb_max %ld\nvmhwm_kb %ld\nmemory_samples %zu\n", max_private, hwm, n);
        // Every sample, for figures over windows of the run (run_overhead.sh).
        if (FILE* series = fopen((std::string(out_path) + ".samples").c_str(), "w")) {
            fprintf(series,
                    "# t_s private_kb allocs passes tick_own_s sched_own_s perf_total_s "
                    "library_kb\n");
            for (const Memory& m : samples)
                fprintf(series, "%.3f %ld %lld %ld %.2f %.6f %.6f %ld\n", m.t, m.private_kb,
                        m.allocs, m.passes, m.tick_own, m.sched_own, m.perf_total, m.library_kb);
            fclose(series);
        }
        long steady_max = 0, own_min = -1, own_max = 0, lib_min = -1, lib_max = 0;
        for (size_t i = n / 5; i <= n * 9 / 10 && i < n; ++i) {
            const Memory& m = samples[i];
            steady_max = std::max(steady_max, m.private_kb);
            long own = m.private_kb - m.library_kb;
            own_max = std::max(own_max, own);
            own_min = own_min < 0 ? own : std::min(own_min, own);
            lib_max = std::max(lib_max, m.library_kb);
            lib_min = lib_min < 0 ? m.library_kb : std::min(lib_min, m.library_kb);
        }
        fprintf(out, "private_kb_steady_max %ld\n", steady_max);
        // The same samples split: the process's own pages (heap, stacks, its
        // program's file) and the shared libraries' pages that no other
        // process mapped at that moment.
        fprintf(out,
                "private_kb_steady_own_min %ld\nprivate_kb_steady_own_max %ld\n"
                "private_kb_steady_libraries_min %ld\nprivate_kb_steady_libraries_max %ld\n",
                own_min, own_max, lib_min, lib_max);
        // Steady rates between the samples at 20 % and 90 % of the run.
        const Memory& a = samples[n / 5];
        const Memory& b = samples[n * 9 / 10];
        double dt = b.t - a.t;
        if (dt > 0) {
            fprintf(out, "steady_s %.1f\nwakeups_main_per_s %.2f\nwakeups_other_per_s %.2f\n", dt,
                    static_cast<double>(b.main_switches - a.main_switches) / dt,
                    static_cast<double>(b.other_switches - a.other_switches) / dt);
        }
        if (a.passes >= 0 && b.passes > a.passes) {
            long passes = b.passes - a.passes;
            fprintf(out, "steady_passes %ld\npasses_per_s %.4f\n", passes,
                    static_cast<double>(passes) / dt);
            if (a.allocs >= 0 && b.allocs >= a.allocs)
                fprintf(out, "allocs_per_pass %.2f\n",
                        static_cast<double>(b.allocs - a.allocs) / static_cast<double>(passes));
            auto per_pass_ms = [&](double x, double y) {
                return 1000 * (y - x) / static_cast<double>(passes);
            };
            if (a.tick_own >= 0 && b.tick_own >= 0)
                fprintf(
                    out, "steady_tick_own_ms_per_pass %.3f\nsteady_tick_total_ms_per_pass %.3f\n",
                    per_pass_ms(a.tick_own, b.tick_own), per_pass_ms(a.tick_total, b.tick_total));
            if (a.sched_own >= 0 && b.sched_own >= 0)
                fprintf(out, "steady_sched_own_ms_per_pass %.3f\n",
                        per_pass_ms(a.sched_own, b.sched_own));
            if (a.perf_total >= 0 && b.perf_total >= 0)
                fprintf(out, "steady_perf_total_ms_per_pass %.3f\n",
                        per_pass_ms(a.perf_total, b.perf_total));
        }
    }
    fprintf(out, "exit_status %d\n",
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    fclose(out);
    if (counter >= 0) close(counter);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads the lines added to PATH since OFFSET; a trailing partial line is left
// for the next call.
std::vector<std::string> new_lines(const std::string& path, long* offset) {
    std::vector<std::string> lines;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return lines;
    if (fseek(f, *offset, SEEK_SET) == 0) {
        std::string buf;
        int c;
        while ((c = fgetc(f)) != EOF) {
            buf += static_cast<char>(c);
            if (c == '\n') {
                lines.push_back(buf);
                *offset += static_cast<long>(buf.size());
                buf.clear();
            }
        }
    }
    fclose(f);
    return lines;
}

bool is_suspend_send(const std::string& line) {
    return line.find("\"event\":\"send\"") != std::string::npos &&
           line.find("<suspend/>") != std::string::npos;
}

bool is_pause_command(const std::string& line) {
    return line.find("\"controlvm\"") != std::string::npos &&
           line.find("\"pause\"") != std::string::npos;
}

int latency(const std::string& timeline, const std::string& command_log, const char* out_path,
            size_t trials, double timeout) {
    std::vector<double> sends, pauses;
    long timeline_offset = 0, log_offset = 0;
    double end = now_s() + timeout;
    while (now_s() < end && (sends.size() < trials || pauses.size() < trials)) {
        double seen = now_s();
        for (const std::string& l : new_lines(timeline, &timeline_offset))
            if (is_suspend_send(l)) sends.push_back(seen);
        for (const std::string& l : new_lines(command_log, &log_offset))
            if (is_pause_command(l)) pauses.push_back(seen);
        sleep_s(0.001);
    }
    FILE* out = fopen(out_path, "w");
    if (!out) return perror(out_path), 1;
    size_t n = sends.size() < pauses.size() ? sends.size() : pauses.size();
    for (size_t i = 0; i < n; ++i) fprintf(out, "%.4f\n", pauses[i] - sends[i]);
    fclose(out);
    fprintf(stderr, "latency: %zu suspends sent, %zu pauses seen\n", sends.size(), pauses.size());
    return n == trials ? 0 : 1;
}

int usage() {
    fprintf(stderr,
            "usage: overhead_probe run OUT -- PROGRAM [ARGS...]\n"
            "       overhead_probe latency TIMELINE COMMAND_LOG OUT TRIALS TIMEOUT_S\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && strcmp(argv[1], "run") == 0 && strcmp(argv[3], "--") == 0)
        return run(argv[2], argv + 4);
    if (argc == 7 && strcmp(argv[1], "latency") == 0)
        return latency(argv[2], argv[3], argv[4], static_cast<size_t>(atol(argv[5])),
                       atof(argv[6]));
    return usage();
}
