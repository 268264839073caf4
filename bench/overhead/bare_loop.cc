// bare_loop: the least a program can do to supervise a VM with VBoxManage at
// the harness's rates, as the baseline of the overhead measurement.
//
//   bare_loop COMMAND_LOG [--no-pace] [--times OUT]
//
// It wakes as the harness's process does: a second thread sleeps 0.1 s in a
// loop (the runtime's timer thread), an interval timer raises SIGALRM every
// 0.1 s (the runtime's interval timer) with the signal blocked on both
// threads (as the harness blocks it), and the main thread makes one pass a
// second. It replays the VBoxManage commands of COMMAND_LOG (a simulator
// command log: one JSON array of arguments a line), each started directly
// with posix_spawnp on one pipe for both output streams and LC_ALL=C, as the
// harness's command runner does: the commands up to
// the first state query after "startvm" back to back (the launch), then one
// pass per state query ("showvminfo"), each pass holding the commands that
// followed that query in the log. A pass reads each command's output to its
// end, waits for it and sleeps out the rest of its second.
//
// --no-pace runs the passes back to back (to time the commands alone);
// --times OUT writes each command kind's count, median and maximum wall time.
// Exits 0 when every command ran, 1 when the log can't be read.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Args = std::vector<std::string>;

volatile sig_atomic_t g_alarms = 0;
std::atomic<bool> g_stop{false};
std::atomic<long> g_ticks{0};

void on_alarm(int) { g_alarms = g_alarms + 1; }

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_s(double s) {
    if (!(s > 0)) return;
    timespec ts{static_cast<time_t>(s),
                static_cast<long>((s - static_cast<double>(static_cast<time_t>(s))) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// One JSON array of strings, as the simulator writes it ("\\", "\"" and
// "\u00XX" escapes). Returns false on anything else.
bool parse_args(const std::string& line, Args* out) {
    size_t i = 0;
    auto skip = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == ',')) ++i;
    };
    if (line.empty() || line[i++] != '[') return false;
    for (;;) {
        skip();
        if (i >= line.size()) return false;
        if (line[i] == ']') return true;
        if (line[i++] != '"') return false;
        std::string s;
        while (i < line.size() && line[i] != '"') {
            char c = line[i++];
            if (c == '\\' && i < line.size()) {
                c = line[i++];
                if (c == 'u' && i + 4 <= line.size()) {
                    c = static_cast<char>(std::stoi(line.substr(i, 4), nullptr, 16));
                    i += 4;
                }
            }
            s += c;
        }
        if (i++ >= line.size()) return false;
        out->push_back(s);
    }
}

extern "C" char** environ;

// This process's environment with LC_ALL=C, built once.
char** command_environment() {
    static std::vector<char*> env;
    static char c_locale[] = "LC_ALL=C";
    if (env.empty()) {
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "LC_ALL=", 7) != 0) env.push_back(*e);
        env.push_back(c_locale);
        env.push_back(nullptr);
    }
    return env.data();
}

std::string verb(const Args& a) {
    size_t i = 0;
    while (i < a.size() && a[i] == "-q") ++i;
    if (i >= a.size()) return "?";
    if (a[i] == "controlvm" && i + 2 < a.size()) return a[i] + " " + a[i + 2];
    return a[i];
}

struct Plan {
    std::vector<Args> launch;
    std::vector<std::vector<Args>> passes;
};

Plan make_plan(const std::vector<Args>& commands) {
    Plan p;
    bool started = false;
    for (const Args& a : commands) {
        std::string v = verb(a);
        if (started && v == "showvminfo") p.passes.emplace_back();
        if (p.passes.empty()) {
            p.launch.push_back(a);
            started = started || v == "startvm";
        } else {
            p.passes.back().push_back(a);
        }
    }
    return p;
}

struct Runner {
    std::map<std::string, std::vector<double>> times;
    int failures = 0;

    void run(const Args& a) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("VBoxManage"));
        for (const std::string& s : a) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        double t = now_s();
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ++failures;
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        pid_t pid;
        int err = posix_spawnp(&pid, "VBoxManage", &fa, &attr, argv.data(), command_environment());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        close(fds[1]);
        if (err != 0) {
            close(fds[0]);
            ++failures;
            return;
        }
        char buf[4096];
        while (read(fds[0], buf, sizeof buf) > 0) {
        }
        close(fds[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (status != 0) ++failures;
        times[verb(a)].push_back(now_s() - t);
    }
};

void block_sigalrm() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void timer_thread() {
    block_sigalrm();
    while (!g_stop.load()) {
        sleep_s(0.1);
        g_ticks.fetch_add(1);
    }
}

void start_interval_timer() {
    block_sigalrm();
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    itimerval it{{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &it, nullptr);
}

void write_times(const Runner& r, const char* path) {
    FILE* out = fopen(path, "w");
    if (!out) return;
    fprintf(out, "# command count median_ms max_ms\n");
    for (const auto& kv : r.times) {
        std::vector<double> v = kv.second;
        std::sort(v.begin(), v.end());
        fprintf(out, "%s %zu %.2f %.2f\n", kv.first.c_str(), v.size(), v[v.size() / 2] * 1e3,
                v.back() * 1e3);
    }
    fprintf(out, "failed_commands %d\n", r.failures);
    fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bare_loop COMMAND_LOG [--no-pace] [--times OUT]\n");
        return 2;
    }
    bool pace = true;
    const char* times_path = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--no-pace") == 0)
            pace = false;
        else if (strcmp(argv[i], "--times") == 0 && i + 1 < argc)
            times_path = argv[++i];
    }
    std::ifstream in(argv[1]);
    if (!in) return perror(argv[1]), 1;
    std::vector<Args> commands;
    for (std::string line; std::getline(in, line);) {
        Args a;
        if (!parse_args(line, &a))
            return fprintf(stderr, "bare_loop: bad log line: %s\n", line.c_str()), 1;
        commands.push_back(a);
    }
    Plan plan = make_plan(commands);

    start_interval_timer();
    std::thread timer(timer_thread);
    Runner r;
    for (const Args& a : plan.launch) r.run(a);
    for (const std::vector<Args>& pass : plan.passes) {
        double start = now_s();
        for (const Args& a : pass) r.run(a);
        if (pace) sleep_s(1.0 - (now_s() - start));
    }
    g_stop.store(true);
    timer.join();
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    if (times_path) write_times(r, times_path);
    fprintf(
        stderr,
        "bare_loop: %zu launch commands, %zu passes, %ld ticks, %ld alarms, %d failed commands\n",
        plan.launch.size(), plan.passes.size(), g_ticks.load(), static_cast<long>(g_alarms),
        r.failures);
    return 0;
}
