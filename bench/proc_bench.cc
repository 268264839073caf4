// Process-table reads: the raw /proc table, the runtime's PROC_MAP, the CPU
// time of a small process tree and its descendant list. And the cost of
// dtime() on the real clock (what production pays for the fake-clock seam)
// against a bare gettimeofday, and with a fake clock installed.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "bench/support/bench_util.h"
#include "lib/clock.h"
#include "lib/platform/procinfo_linux.h"
#include "lib/util.h"
#include "runtime/proc_control.h"

namespace {

// Burns about `ms` milliseconds of CPU time.
void burn_cpu(int ms) {
    const clock_t end = clock() + ms * (CLOCKS_PER_SEC / 1000);
    volatile unsigned long x = 0;
    while (clock() < end) x = x + 1;
}

constexpr int kBurnMs = 40;

// A tree below this process: one root with `children` children, each with
// one grandchild, all in the root's process group. Every member burns
// kBurnMs of CPU, then waits to be killed. This process is made a subreaper
// so that orphaned members are reaped here too and nothing outlives the
// benchmark. Built once for the whole run (see main).
class PROCESS_TREE {
  public:
    explicit PROCESS_TREE(int children) : size_(2 + 2 * children) {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        root_ = fork();
        if (root_ == 0) root(children);
        if (root_ > 0) setpgid(root_, root_);
        // Let every member finish its burn, so the measured tree is steady.
        usleep(2 * kBurnMs * 1000 + 200 * 1000);
    }
    ~PROCESS_TREE() {
        if (root_ > 0) kill(-root_, SIGKILL);
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    pid_t root_pid() const { return root_; }
    int processes() const { return root_ > 0 ? size_ - 1 : 0; }

  private:
    pid_t root_ = -1;
    int size_;

    [[noreturn]] static void root(int children) {
        setpgid(0, 0);
        for (int i = 0; i < children; ++i)
            if (fork() == 0) member(true);
        member(false);
    }
    [[noreturn]] static void member(bool with_child) {
        if (with_child) fork();  // parent and grandchild go on alike
        burn_cpu(kBurnMs);
        for (;;) pause();
    }
};

PROCESS_TREE* g_tree = nullptr;

void BM_PlatformReadProcessTable(benchmark::State& state) {
    std::vector<PLATFORM_PROC_ENTRY> table;
    int rc = 0;
    for (auto _ : state) rc |= platform_read_process_table(table);
    state.counters["processes"] = static_cast<double>(table.size());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(table.size()));
    if (rc) state.SkipWithError("process table unreadable");
}
BENCHMARK(BM_PlatformReadProcessTable)->UseRealTime();

void BM_ProcinfoSetup(benchmark::State& state) {
    size_t n = 0;
    int rc = 0;
    ALLOC_MARK mark;
    for (auto _ : state) {
        PROC_MAP pm;
        rc |= procinfo_setup(pm);
        n = pm.size();
    }
    report_allocs(state, mark, static_cast<int64_t>(n));
    state.counters["processes"] = static_cast<double>(n);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
    if (rc) state.SkipWithError("procinfo_setup failed");
}
BENCHMARK(BM_ProcinfoSetup)->UseRealTime();

// The tree's members each burned kBurnMs, so the sum should be close to
// tree_processes * kBurnMs (clock-tick resolution per process).
void BM_ProcessTreeCpuTime(benchmark::State& state) {
    double cpu = 0;
    for (auto _ : state) {
        cpu = process_tree_cpu_time(g_tree->root_pid());
        keep(cpu);
    }
    state.counters["tree_processes"] = g_tree->processes();
    state.counters["tree_cpu_s"] = cpu;
    state.counters["burned_cpu_s"] = g_tree->processes() * kBurnMs / 1000.0;
}
BENCHMARK(BM_ProcessTreeCpuTime)->UseRealTime();

void BM_GetDescendants(benchmark::State& state) {
    std::vector<int> pids;
    for (auto _ : state) get_descendants(g_tree->root_pid(), pids);
    state.counters["descendants"] = static_cast<double>(pids.size());
    if (static_cast<int>(pids.size()) != g_tree->processes() - 1)
        state.SkipWithError("descendant list incomplete");
}
BENCHMARK(BM_GetDescendants)->UseRealTime();

// --- the tree query against one ps, with more processes on the host ---

int host_processes() {
    std::vector<PLATFORM_PROC_ENTRY> table;
    platform_read_process_table(table);
    return static_cast<int>(table.size());
}

// Idle processes that bring the host's count up to a target, killed and
// reaped on destruction.
class BALLAST {
  public:
    explicit BALLAST(int target) {
        for (int n = host_processes(); n < target; ++n) {
            pid_t pid = fork();
            if (pid == 0) {
                for (;;) pause();
            }
            if (pid < 0) break;
            pids_.push_back(pid);
        }
    }
    ~BALLAST() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }

  private:
    std::vector<pid_t> pids_;
};

double cpu_seconds(int who) {
    rusage r;
    getrusage(who, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double wall_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One spawn of ps listing every process, its output read and its lines
// counted as the table's parse would; the number of lines.
int ps_once() {
    FILE* p = popen("env -i ps -axo pid=,ppid=,rss=,vsz=,maj_flt=,time=,comm=", "r");
    if (!p) return 0;
    char line[512];
    int lines = 0;
    while (fgets(line, sizeof line, p)) {
        int pid, ppid;
        if (sscanf(line, "%d %d", &pid, &ppid) == 2) ++lines;
    }
    pclose(p);
    return lines;
}

// Arg: the number of processes on the host during the run. Timed: the tree
// query (process_tree_cpu_time of the 7-process tree); beside it, in the
// same run, 20 spawns of ps, timed apart (wall, and CPU with the child's).
void BM_TreeQueryAgainstPs(benchmark::State& state) {
    BALLAST ballast(static_cast<int>(state.range(0)));
    const int host = host_processes();
    const double w0 = wall_seconds(), c0 = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    int listed = 0;
    const int kPs = 20;
    for (int i = 0; i < kPs; ++i) listed = ps_once();
    const double ps_wall = (wall_seconds() - w0) / kPs;
    const double ps_cpu = (cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - c0) / kPs;

    double cpu = process_tree_cpu_time(g_tree->root_pid());  // first read: the whole list
    const double q0 = cpu_seconds(RUSAGE_SELF);
    ALLOC_MARK mark;
    for (auto _ : state) {
        cpu = process_tree_cpu_time(g_tree->root_pid());
        keep(cpu);
    }
    const double query_cpu =
        (cpu_seconds(RUSAGE_SELF) - q0) / static_cast<double>(state.iterations());
    report_allocs(state, mark);
    state.counters["host_processes"] = host;
    state.counters["ps_lines"] = listed;
    state.counters["ps_wall_ms"] = ps_wall * 1e3;
    state.counters["ps_cpu_ms"] = ps_cpu * 1e3;
    state.counters["query_cpu_us"] = query_cpu * 1e6;
    state.counters["ps_wall/query"] = ps_wall / query_cpu;
    state.counters["ps_cpu/query"] = ps_cpu / query_cpu;
    state.counters["tree_cpu_s"] = cpu;
    if (cpu <= 0) state.SkipWithError("tree not found");
}
BENCHMARK(BM_TreeQueryAgainstPs)->Arg(250)->Arg(1000)->UseRealTime()->MinTime(1.0);

// The whole-table form of the same query, for comparison.
void BM_TreeFromWholeTable(benchmark::State& state) {
    BALLAST ballast(static_cast<int>(state.range(0)));
    std::vector<PLATFORM_PROC_ENTRY> tree;
    int rc = 0;
    for (auto _ : state) rc |= platform_read_process_tree_from_table(g_tree->root_pid(), tree);
    state.counters["host_processes"] = host_processes();
    state.counters["tree_processes"] = static_cast<double>(tree.size());
    if (rc) state.SkipWithError("tree not found");
}
BENCHMARK(BM_TreeFromWholeTable)->Arg(250)->Arg(1000)->UseRealTime();

// --- the clock seam ---

// The same reading and conversion as dtime(), inline and without the seam.
void BM_GettimeofdayBare(benchmark::State& state) {
    for (auto _ : state) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        keep(static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000);
    }
}
BENCHMARK(BM_GettimeofdayBare);

void BM_DtimeRealClock(benchmark::State& state) {
    for (auto _ : state) keep(dtime());
}
BENCHMARK(BM_DtimeRealClock);

void BM_DtimeFakeClock(benchmark::State& state) {
    FAKE_CLOCK clock;
    for (auto _ : state) keep(dtime());
}
BENCHMARK(BM_DtimeFakeClock);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PROCESS_TREE tree(3);
    g_tree = &tree;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
