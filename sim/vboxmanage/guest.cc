#include "sim/vboxmanage/guest.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

#include "sim/vboxmanage/simutil.h"

namespace vboxsim {

namespace {

struct OpName {
    const char* name;
    Op op;
};
const OpName kOps[] = {
    {"log", Op::kLog},
    {"vboxlog", Op::kVboxLog},
    {"work", Op::kWork},
    {"idle", Op::kIdle},
    {"write", Op::kWrite},
    {"append", Op::kAppend},
    {"remove", Op::kRemove},
    {"wait", Op::kWait},
    {"floppy-read", Op::kFloppyRead},
    {"floppy-write", Op::kFloppyWrite},
    {"send", Op::kSend},
    {"recv", Op::kRecv},
    {"poweroff", Op::kPowerOff},
    {"crash", Op::kCrash},
    {"guru", Op::kGuru},
    {"host-oom", Op::kHostOom},
    {"exec", Op::kExec},
};

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> w;
    std::istringstream in(s);
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
}

bool number(const std::vector<std::string>& w, size_t i, double& v, double dflt) {
    if (i >= w.size()) {
        v = dflt;
        return true;
    }
    // Above a billion seconds or bytes a value is a slip, and its nanoseconds
    // would no longer fit the VM process's clock arithmetic.
    return parse_double(w[i], v) && std::isfinite(v) && v >= 0 && v <= 1e9;
}

// Splits "<file> <text>" for write/append.
bool file_and_text(const std::string& rest, Step& s) {
    size_t sp = rest.find(' ');
    s.file = rest.substr(0, sp);
    s.text = sp == std::string::npos ? "" : unescape_text(rest.substr(sp + 1));
    return safe_guest_name(s.file);
}

// Fills the step's arguments; returns a problem text or "".
std::string parse_args(Step& s, const std::string& rest) {
    std::vector<std::string> w = words(rest);
    switch (s.op) {
        case Op::kLog:
        case Op::kVboxLog:
        case Op::kGuru:
            s.text = rest;
            return "";
        case Op::kFloppyWrite:
            s.text = unescape_text(rest);
            return "";
        case Op::kWork:
        case Op::kIdle:
            if (w.empty() || !number(w, 0, s.seconds, 0) || !number(w, 1, s.percent, 100) ||
                s.percent > 100 || (s.op == Op::kIdle && w.size() > 1))
                return "expects <seconds>" + std::string(s.op == Op::kWork ? " [<percent>]" : "");
            if (s.op == Op::kIdle) s.percent = 0;
            return "";
        case Op::kWrite:
        case Op::kAppend:
            return file_and_text(rest, s) ? "" : "expects <file> <text> with a relative file name";
        case Op::kRemove:
        case Op::kWait:
            if (w.empty() || !safe_guest_name(w[0]) || (s.op == Op::kRemove && w.size() > 1) ||
                !number(w, 1, s.seconds, 0))
                return "expects <file>" + std::string(s.op == Op::kWait ? " [<seconds>]" : "");
            s.file = w[0];
            return "";
        case Op::kFloppyRead:
            s.file = w.empty() ? "-" : w[0];
            if ((s.file != "-" && !safe_guest_name(s.file)) || !number(w, 1, s.seconds, 0))
                return "expects [<file>|-] [<seconds>]";
            return "";
        case Op::kSend:
        case Op::kRecv:
            if (w.empty() || !number(w, 0, s.bytes, 0) || !number(w, 1, s.seconds, 1) ||
                s.seconds <= 0)
                return "expects <bytes> [<seconds>]";
            return "";
        case Op::kPowerOff: {
            long long st = 0;
            // The status becomes the VM process's exit status, so it must fit one.
            if (w.size() > 1 || (!w.empty() && (!parse_int(w[0], st) || st < 0 || st > 255)))
                return "expects [<status>] from 0 to 255";
            s.status = static_cast<int>(st);
            return "";
        }
        case Op::kCrash:
        case Op::kHostOom:
            return w.empty() ? "" : "takes no arguments";
        case Op::kExec:
            if (w.empty()) return "expects <program> [<argument>...]";
            s.argv = w;
            return "";
    }
    return "";
}

}  // namespace

namespace {

constexpr size_t kMaxSteps = kMaxScenarioSteps;

struct Block {
    long long count;
    size_t first;  // index of the block's first step
};

// "repeat <n>" opens a block, "end" closes it by copying its steps n - 1
// more times. Returns false when the line is neither.
bool block_line(const std::string& op, const std::string& rest, int n, std::vector<Block>& open,
                std::vector<Step>& steps, std::vector<std::string>& problems) {
    auto problem = [&](const std::string& what) {
        problems.push_back("line " + std::to_string(n) + ": " + op + ": " + what);
    };
    if (op == "repeat") {
        long long count = 0;
        if (!parse_int(rest, count) || count < 1) problem("expects <count> of at least 1");
        open.push_back(Block{count < 1 ? 1 : count, steps.size()});
        return true;
    }
    if (op != "end") return false;
    if (open.empty()) {
        problem("no repeat to end");
        return true;
    }
    Block b = open.back();
    open.pop_back();
    std::vector<Step> body(steps.begin() + static_cast<long>(b.first), steps.end());
    for (long long i = 1; i < b.count && !body.empty(); ++i) {
        if (steps.size() + body.size() > kMaxSteps) {
            problem("more than " + std::to_string(kMaxSteps) + " steps");
            break;
        }
        steps.insert(steps.end(), body.begin(), body.end());
    }
    return true;
}

}  // namespace

std::vector<Step> parse_scenario(const std::string& text, std::vector<std::string>& problems) {
    std::vector<Step> steps;
    std::vector<Block> open;
    int n = 0;
    for (auto& raw : split_lines(text)) {
        ++n;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        size_t sp = line.find_first_of(" \t");
        std::string op = line.substr(0, sp);
        std::string rest = sp == std::string::npos ? "" : trim(line.substr(sp + 1));
        if (steps.size() >= kMaxSteps && op != "end") {
            problems.push_back("line " + std::to_string(n) + ": more than " +
                               std::to_string(kMaxSteps) + " steps; the rest is not read");
            return steps;
        }
        if (block_line(op, rest, n, open, steps, problems)) continue;
        Step s;
        s.line = n;
        bool known = false;
        for (auto& o : kOps) {
            if (op == o.name) {
                s.op = o.op;
                known = true;
            }
        }
        std::string problem = known ? parse_args(s, rest) : "unknown step '" + op + "'";
        if (problem.empty()) {
            steps.push_back(s);
        } else {
            problems.push_back("line " + std::to_string(n) + ": " + op + ": " + problem);
        }
    }
    if (!open.empty()) problems.push_back("line " + std::to_string(n) + ": repeat without end");
    return steps;
}

std::string position_text(const GuestPosition& p) {
    char buf[128];
    snprintf(buf, sizeof buf, "pc=%zu t=%.6f up=%.6f", p.pc, p.step_time, p.uptime);
    return buf;
}

bool parse_position(const std::string& text, GuestPosition& p) {
    size_t pc = 0;
    double t = 0, up = 0;
    if (sscanf(text.c_str(), "pc=%zu t=%lf up=%lf", &pc, &t, &up) != 3) return false;
    p = GuestPosition{pc, t, up};
    return true;
}

bool safe_guest_name(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    std::istringstream in(name);
    std::string part;
    while (std::getline(in, part, '/'))
        if (part == "..") return false;
    return true;
}

// ---- the process guest ------------------------------------------------------

namespace {

bool passed_on(const std::string& var) {
    static const char* const kNames[] = {
        "PATH=", "HOME=", "USER=", "LOGNAME=", "LANG=", "TZ=", "TMPDIR=", "LC_", "GUESTWARDEN_"};
    for (const char* n : kNames)
        if (var.compare(0, strlen(n), n) == 0) return true;
    return false;
}

std::vector<std::string> guest_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string var = *e;
        bool replaced = false;
        for (const std::string& x : extra)
            replaced = replaced || var.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (passed_on(var) && !replaced) env.push_back(var);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Closes every descriptor from `first` up (the child holds nothing else).
void close_from(int first) {
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = first; fd < max; ++fd) close(fd);
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(char* const* argv, char* const* envp, int out, int err_pipe,
                             pid_t parent) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the VM process is already gone
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY);
    bool ok = in >= 0 && dup2(in, 0) == 0 && dup2(out, 1) == 1 && dup2(out, 2) == 2 &&
              dup2(err_pipe, 3) == 3 && chdir("/") == 0;
    if (ok) {
        close_from(4);
        fcntl(3, F_SETFD, FD_CLOEXEC);
        execvpe(argv[0], argv, envp);
    }
    int e = errno;
    ssize_t n = write(ok ? 3 : err_pipe, &e, sizeof e);
    (void)n;
    _exit(127);
}

}  // namespace

bool ProcessGuest::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::string& error) {
    kill_all();
    std::vector<std::string> vars = guest_environment(env);
    std::vector<char*> cargv, cenv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& v : vars) cenv.push_back(const_cast<char*>(v.c_str()));
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = strerror(errno);
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        error = strerror(errno);
        close(out[0]);
        close(out[1]);
        return false;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) exec_child(cargv.data(), cenv.data(), out[1], err[1], parent);
    int fork_errno = errno;
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        error = std::string("fork: ") + strerror(fork_errno);
        return false;
    }
    setpgid(pid, pid);  // also here, so that a signal to the group can't miss it
    int child_errno = 0;
    ssize_t n;
    do n = read(err[0], &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    close(err[0]);
    pid_ = pid;
    out_ = out[0];
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        error = strerror(child_errno);
        kill_all();
        return false;
    }
    return true;
}

void ProcessGuest::stop() {
    if (pid_ <= 0) return;
    killpg(pid_, SIGSTOP);
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
}

void ProcessGuest::resume() {
    if (pid_ > 0) killpg(pid_, SIGCONT);
}

void ProcessGuest::kill_all() {
    if (pid_ > 0) {
        killpg(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
    partial_.clear();
}

void ProcessGuest::read_output(std::vector<std::string>& lines, bool flush) {
    char buf[4096];
    ssize_t n;
    while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0) {
        partial_.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = partial_.find('\n')) != std::string::npos ||
               partial_.size() >= kMaxLineBytes) {
            size_t len = nl == std::string::npos || nl > kMaxLineBytes ? kMaxLineBytes : nl;
            lines.push_back(partial_.substr(0, len));
            partial_.erase(0, len == nl ? len + 1 : len);
        }
    }
    if (flush && !partial_.empty()) {
        lines.push_back(partial_);
        partial_.clear();
    }
}

bool ProcessGuest::ended(int& status) {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r != pid_) return false;
    killpg(pid_, SIGKILL);  // what the program left running in its group
    pid_ = -1;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

}  // namespace vboxsim
