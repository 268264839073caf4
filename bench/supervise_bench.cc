// What the controller costs per supervision pass, against a bare loop that
// issues the same VBoxManage command. Both run against the VirtualBox
// simulator (build/<preset>/sim/bin first on PATH), on one VM that the
// controller created and started in a private VirtualBox home.
//
// A pass of the supervision loop polls the VM (showvminfo, then the VM log's
// new bytes and tail while it is online) and, every tenth pass, reads its CPU
// time (the process tree).
// The bare loop only runs the command through popen and reads its output.
// Per pass the benchmarks report this process's own CPU time, the CPU time
// of the commands it ran (shell and VBoxManage), and the growth of the
// resident size over the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/bench_util.h"
#include "controller/vbox_vboxmanage.h"
#include "harness/guestwarden_triggers.h"
#include "lib/clock.h"
#include "records/app_init_data.h"
#include "runtime/graphics.h"
#include "runtime/talox_api.h"

namespace {

const char kVmName[] = "gwbench_vm";

void write_text(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (f) {
        fputs(text.c_str(), f);
        fclose(f);
    }
}

// Standard error sent to a file while the VM is set up and torn down, so the
// harness log does not interleave with the benchmark table.
class QUIET_STDERR {
  public:
    explicit QUIET_STDERR(const std::string& path) : saved_(dup(2)) {
        fflush(stderr);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
    }
    ~QUIET_STDERR() {
        fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
    }

  private:
    int saved_;
};

// A slot directory and VirtualBox home under one scratch root, the
// simulator first on PATH, and a started VM. Everything is powered off,
// unregistered and removed again on destruction.
class SIM_SLOT {
  public:
    SIM_SLOT() {
        setenv("VBOX_USER_HOME", (dir_.path() + "/home").c_str(), 1);
        const char* path = getenv("PATH");
        old_path_ = path ? path : "/usr/bin:/bin";
        setenv("PATH", (std::string(GW_BINARY_DIR) + "/sim/bin:" + old_path_).c_str(), 1);
        mkdir("home", 0755);
        mkdir("slot", 0755);
        std::filesystem::current_path("slot");
        QUIET_STDERR quiet(dir_.path() + "/setup.log");
        ok_ = write_init_data() && start_vm();
    }
    ~SIM_SLOT() {
        {
            QUIET_STDERR quiet(dir_.path() + "/setup.log");
            vm.poweroff();
            vm.deregister_vm(true);
        }
        std::filesystem::current_path(dir_.path());
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("VBOX_USER_HOME");
    }
    bool ok() const { return ok_; }
    const std::string& log_path() const { return dir_.path(); }

    vboxmanage::VBOX_VM vm;

  private:
    SCRATCH_DIR dir_;
    std::string old_path_;
    bool ok_ = false;

    bool write_init_data() {
        APP_INIT_DATA aid;
        aid.major_version = 7;
        aid.minor_version = 4;
        aid.slot = 1;
        snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "fpu sse2 vmx");
        snprintf(aid.project_dir, sizeof aid.project_dir, "%s/project", dir_.path().c_str());
        FILE* f = fopen("init_data.xml", "w");
        if (!f) return false;
        write_init_data_file(f, aid);
        fclose(f);
        return talox_parse_init_data_file() == 0;
    }
    bool start_vm() {
        // A guest that works lightly for longer than the benchmarks run.
        write_text("vm_image.vdi", "work 900 1\n");
        vm.vm_master_name = vm.vm_name = kVmName;
        vm.vm_master_description = "benchmark VM";
        vm.os_name = "Linux26";
        vm.memory_size_mb = 256;
        vm.vm_cpu_count = "1";
        vm.image_filename = "vm_image.vdi";
        vm.iso_image_filename = "vm_isocontext.iso";
        vm.cache_disk_filename = "vm_cache.vdi";
        vm.floppy_image_filename = "vm_floppy.img";
        return vm.initialize() == 0 && vm.run(false) == 0 && vm.poll(false) == 0 && vm.online;
    }
};

SIM_SLOT* g_slot = nullptr;

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

long resident_kb() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// CPU time of this process and of its reaped children, and the resident
// size, between construction and report().
class PASS_COST {
  public:
    PASS_COST() : rss_(resident_kb()) {
        getrusage(RUSAGE_SELF, &self_);
        getrusage(RUSAGE_CHILDREN, &children_);
    }
    void report(benchmark::State& state) const {
        rusage self, children;
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_CHILDREN, &children);
        const double n = static_cast<double>(state.iterations());
        auto cpu = [](const rusage& r) { return seconds(r.ru_utime) + seconds(r.ru_stime); };
        state.counters["self_cpu_us/pass"] = (cpu(self) - cpu(self_)) * 1e6 / n;
        state.counters["child_cpu_us/pass"] = (cpu(children) - cpu(children_)) * 1e6 / n;
        state.counters["rss_growth_kb"] = static_cast<double>(resident_kb() - rss_);
    }

  private:
    rusage self_, children_;
    long rss_;
};

// The VM log grown to at least `bytes` with filler lines (the simulated VM
// goes on appending its own lines after them).
void grow_vm_log(long long bytes) {
    const std::string path = std::string(kVmName) + "/Logs/VBox.log";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size >= bytes) return;
    FILE* f = fopen(path.c_str(), "a");
    if (!f) return;
    std::string chunk;
    while (chunk.size() < 65536) chunk += "00:00:00.000000 filler line of a chatty guest's log\n";
    for (long long n = st.st_size; n < bytes; n += static_cast<long long>(chunk.size())) {
        fwrite(chunk.data(), 1, chunk.size(), f);
    }
    fclose(f);
}

// One pass as the supervision loop makes it: poll(true) every pass, the
// VM's CPU time every tenth.
struct LOOP_PASS {
    vboxmanage::VBOX_VM& vm;
    int iteration = 1;
    double cpu = 0;
    int operator()() {
        int rc = vm.poll(true);
        if (iteration++ % 10 == 0) cpu = vm.get_vm_cpu_time();
        return rc;
    }
};

// Arg: the size the VM log is grown to first (0: as the VM wrote it). The
// first poll after growing it, which copies the whole log into the slot,
// is made before the timing starts.
void BM_ControllerPass(benchmark::State& state) {
    if (!g_slot || !g_slot->ok()) return state.SkipWithError("no simulated VM (see setup.log)");
    vboxmanage::VBOX_VM& vm = g_slot->vm;
    grow_vm_log(state.range(0));
    LOOP_PASS pass{vm};
    int rc = 0;
    {
        QUIET_STDERR quiet(g_slot->log_path() + "/setup.log");
        rc |= pass();
    }
    struct stat st;
    stat("VBox.log", &st);
    PASS_COST cost;
    ALLOC_MARK mark;
    for (auto _ : state) rc |= pass();
    cost.report(state);
    report_allocs(state, mark);
    keep(pass.cpu);
    state.counters["vm_log_mb"] = static_cast<double>(st.st_size) / (1 << 20);
    if (rc || !vm.online) state.SkipWithError("poll failed or VM went offline");
}
BENCHMARK(BM_ControllerPass)->Arg(0)->Arg(1 << 20)->Arg(50 << 20)->UseRealTime()->MinTime(2.0);

long smaps_private_kb() {
    FILE* f = fopen("/proc/self/smaps_rollup", "r");
    if (!f) return -1;
    char line[256];
    long total = 0, kb;
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "Private_Clean: %ld kB", &kb) == 1 ||
            sscanf(line, "Private_Dirty: %ld kB", &kb) == 1)
            total += kb;
    }
    fclose(f);
    return total;
}

long peak_rss_kb() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    }
    fclose(f);
    return kb;
}

// 10,000 loop passes with the fake clock installed (as the harness's tests
// run it): the allocations per pass in steady state and whether this
// process's private memory grows between pass 1,000 and pass 10,000.
void BM_TenThousandPasses(benchmark::State& state) {
    if (!g_slot || !g_slot->ok()) return state.SkipWithError("no simulated VM (see setup.log)");
    FAKE_CLOCK clock(1.9e9);
    LOOP_PASS pass{g_slot->vm};
    int rc = 0;
    long private_at_1000 = 0, private_at_5000 = 0;
    uint64_t allocs_at_1000 = 0, frees_at_1000 = 0;
    for (auto _ : state) {
        rc |= pass();
        if (pass.iteration == 1001) {
            private_at_1000 = smaps_private_kb();
            allocs_at_1000 = alloc_count();
            frees_at_1000 = free_count();
        }
        if (pass.iteration == 5001) private_at_5000 = smaps_private_kb();
    }
    // Blocks allocated and not freed again over the last 9,000 passes.
    state.counters["live_blocks_growth"] = static_cast<double>(alloc_count() - allocs_at_1000) -
                                           static_cast<double>(free_count() - frees_at_1000);
    state.counters["private_kb_at_5000"] = static_cast<double>(private_at_5000);
    const double steady = static_cast<double>(pass.iteration - 1001);
    state.counters["allocs/pass_after_1000"] =
        static_cast<double>(alloc_count() - allocs_at_1000) / steady;
    state.counters["private_kb_at_1000"] = static_cast<double>(private_at_1000);
    state.counters["private_kb_at_10000"] = static_cast<double>(smaps_private_kb());
    state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb());
    if (rc || !g_slot->vm.online) state.SkipWithError("poll failed or VM went offline");
}
BENCHMARK(BM_TenThousandPasses)->Iterations(10000)->UseRealTime();

// The pass's own steps one by one, beside the commands (the overhead
// measurement's guestwarden job has all of them on): what each costs this
// process per call, warm, as the pass makes it every second. Arg: the step
// of kPassStepsTimed.
struct TIMED_STEP {
    const char* name;
    void (*run)(vboxmanage::VBOX_VM& vm, const std::string& answer);
};

const TIMED_STEP kPassStepsTimed[] = {
    {"vm_log_tails", [](vboxmanage::VBOX_VM& vm, const std::string&) { vm.read_vm_log_tails(); }},
    {"graphics_status", [](vboxmanage::VBOX_VM&,
                           const std::string&) { talox_write_graphics_status(12.5, 300.25, 0.5); }},
    {"trigger_files",
     [](vboxmanage::VBOX_VM& vm, const std::string&) {
         benchmark::DoNotOptimize(completion_file_exists(vm));
         benchmark::DoNotOptimize(temporary_exit_file_exists(vm));
     }},
    {"progress_file",
     [](vboxmanage::VBOX_VM& vm, const std::string&) {
         double fraction = 0;
         read_fraction_done(fraction, vm);
         benchmark::DoNotOptimize(fraction);
     }},
    {"answer_parse",
     [](vboxmanage::VBOX_VM&, const std::string& answer) {
         benchmark::DoNotOptimize(vbox_parse_result(answer, 0));
     }},
};

void BM_PassStep(benchmark::State& state) {
    if (!g_slot || !g_slot->ok()) return state.SkipWithError("no simulated VM (see setup.log)");
    vboxmanage::VBOX_VM& vm = g_slot->vm;
    const TIMED_STEP& step = kPassStepsTimed[state.range(0)];
    state.SetLabel(step.name);
    // The job's guest files as in the overhead run: progress written once,
    // no trigger file.
    mkdir("shared", 0771);
    write_text("shared/progress.txt", "0.00\n");
    vm.completion_trigger_file = "completion.txt";
    vm.temporary_exit_trigger_file = "temporary_exit.txt";
    vm.fraction_done_filename = "progress.txt";
    std::string answer;
    if (FILE* p =
            popen((std::string("VBoxManage -q showvminfo ") + kVmName + " --machinereadable 2>&1")
                      .c_str(),
                  "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) answer.append(buf, n);
        pclose(p);
    }
    QUIET_STDERR quiet(g_slot->log_path() + "/setup.log");
    step.run(vm, answer);
    ALLOC_MARK mark;
    for (auto _ : state) step.run(vm, answer);
    report_allocs(state, mark);
}
BENCHMARK(BM_PassStep)->DenseRange(0, 4)->MinTime(1.0);

void BM_BareCommandLoop(benchmark::State& state) {
    if (!g_slot || !g_slot->ok()) return state.SkipWithError("no simulated VM (see setup.log)");
    const std::string cmd =
        std::string("VBoxManage -q showvminfo ") + kVmName + " --machinereadable 2>&1";
    std::string out;
    bool online = true;
    PASS_COST cost;
    ALLOC_MARK mark;
    for (auto _ : state) {
        out.clear();
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) {
            online = false;
            break;
        }
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
        online &= out.find("VMState=\"running\"") != std::string::npos;
    }
    cost.report(state);
    report_allocs(state, mark);
    if (!online) state.SkipWithError("showvminfo did not show the VM running");
}
BENCHMARK(BM_BareCommandLoop)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    {
        SIM_SLOT slot;
        g_slot = &slot;
        benchmark::RunSpecifiedBenchmarks();
        g_slot = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
