/*
 * Runs talox-client in a temporary directory, steers it while it runs, and collects what it
 * leaves. A run writes the job and guest files, forks the client with its own PATH and VirtualBox
 * home, follows the cues by polling logs, then waits for the client and reads the results. The
 * waiting steps share one convention: -2 means the client has not been reaped yet, and another
 * value is its final status, after which its pid must not be waited on again. The JSON readers are
 * plain text searches, and simulator commands go through a shell.
 */
#include "e2e_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace e2e {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/gw-e2e-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp writes the generated name over the X's in place, so it needs a writable,
    // null-terminated buffer. If it fails, path_ stays empty and the destructor removes nothing.
    char* p = mkdtemp(buf.data());
    path_ = p ? p : "";
}

static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    // A non-zero result stops the nftw walk, so one entry that can't be removed leaves the rest in
    // place.
    return ::remove(path);
}

TempDir::~TempDir() {
    const char* keep = getenv("GW_E2E_KEEP");  // keep the run's files to look into a failure
    if (keep && *keep) return;
    // FTW_DEPTH visits a directory after its contents, as remove() takes only empty directories.
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string sim_bin(const std::string& program) { return std::string(GW_SIM_BIN) + "/" + program; }

int spawn_client(const std::vector<std::string>& args, const std::string& err_log,
                 const std::string& in, const std::string& out,
                 const std::vector<std::string>& env) {
    std::vector<std::string> all = {sim_bin("talox-client")};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in all, so all must be complete before this loop and
    // unchanged until execv.
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid < 0 ? -1 : static_cast<int>(pid);
    // putenv stores the pointer itself, not a copy. That holds here because env is the child's own
    // copy of memory and lives until execv.
    for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
    int fd = open(err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 2);
    // When in is a FIFO this open blocks until a writer opens the other end. It happens in the
    // child, so the parent is free to go on and open that end.
    int in_fd = open(in.c_str(), O_RDONLY);
    if (in_fd >= 0) dup2(in_fd, 0);
    if (!out.empty()) {
        int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd >= 0) dup2(out_fd, 1);
    }
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and buffered output that the fork copied from the test
    // process. A client that could not be started shows up in wait_client as status 127.
    _exit(127);
}

int wait_client(int pid) {
    int st = 0;
    // The -1 of a failed spawn must not reach waitpid, where it would mean any child. A client
    // killed by a signal also gives -1.
    if (pid <= 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int run_client(const std::vector<std::string>& args, const std::string& err_log,
               const std::string& in, const std::string& out, const std::vector<std::string>& env) {
    return wait_client(spawn_client(args, err_log, in, out, env));
}

bool read_file(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

static size_t value_at(const std::string& json, const std::string& key) {
    // The colon must follow the closing quote directly, and the first match at any depth wins. In
    // {"runs":2} the key is found at 1 and is 7 long, so the value starts at 8.
    std::string k = "\"" + key + "\":";
    size_t p = json.find(k);
    return p == std::string::npos ? p : p + k.size();
}

bool json_has(const std::string& json, const std::string& key) {
    size_t p = value_at(json, key);
    return p != std::string::npos && json.compare(p, 4, "null") != 0;
}

long json_int(const std::string& json, const std::string& key) {
    size_t p = value_at(json, key);
    // -999 marks a missing key. A value that is present but not a number, such as null, reads as
    // 0.
    return p == std::string::npos ? -999 : strtol(json.c_str() + p, nullptr, 10);
}

double json_num(const std::string& json, const std::string& key) {
    size_t p = value_at(json, key);
    return p == std::string::npos ? -999 : strtod(json.c_str() + p, nullptr);
}

std::string json_str(const std::string& json, const std::string& key) {
    size_t p = value_at(json, key);
    if (p == std::string::npos || json[p] != '"') return "";
    std::string out;
    for (size_t i = p + 1; i < json.size() && json[i] != '"'; i++) {
        // A backslash that is the last character of the text has nothing to escape and is kept as
        // it is.
        if (json[i] != '\\' || i + 1 >= json.size()) {
            out += json[i];
            continue;
        }
        char c = json[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == 'r')
            out += '\r';
        else if (c == 'u' && i + 4 < json.size()) {
            out += static_cast<char>(strtol(json.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
        } else
            out += c;
    }
    return out;
}

std::vector<int> started_pids(const std::string& timeline) {
    std::vector<int> pids;
    std::ifstream in(timeline);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"event\":\"start\"") != std::string::npos)
            pids.push_back(json_int(line, "pid"));
    }
    return pids;
}

// Signal 0 checks for the process without disturbing it. An error other than ESRCH, such as EPERM,
// means that it exists. The pid > 0 test matters because kill takes 0 and negative values as
// process groups.
bool process_alive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

std::vector<int> processes_with_env(const std::string& entry) {
    std::vector<int> pids;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Process directories are the ones whose whole name is a number; *end is non-zero when
        // other characters follow the digits.
        if (pid <= 0 || *end) continue;
        std::string env_text;
        // A process that has ended since readdir, or belongs to another user, can't be read and is
        // passed over.
        if (!read_file(std::string("/proc/") + e->d_name + "/environ", &env_text)) continue;
        size_t at = 0;
        while (at < env_text.size()) {
            size_t stop = env_text.find('\0', at);
            if (stop == std::string::npos) stop = env_text.size();
            // Entries are separated by null bytes and compared whole, so A=1 does not match A=12.
            if (env_text.compare(at, stop - at, entry) == 0) {
                pids.push_back(static_cast<int>(pid));
                break;
            }
            at = stop + 1;
        }
    }
    closedir(d);
    return pids;
}

}  // namespace e2e

namespace e2e {

std::string file_text(const std::string& path) {
    std::string text;
    return read_file(path, &text) ? text : "";
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

HarnessSlot::HarnessSlot(const std::string& guestwarden) : guestwarden_(guestwarden) {
    mkdir(home().c_str(), 0755);
}

void HarnessSlot::set_fault_rules(const std::string& rules) {
    write_text(home() + "/fault-rules.txt", rules);
}

namespace {

// Makes s one literal shell word. A single quote closes the quoting, adds an escaped quote and
// reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool first_status_sent(const std::string& timeline) {
    return timeline.find("\"channel\":\"app_status\"") != std::string::npos;
}

// The client's exit status if it has ended, -2 while it runs.
int client_ended(int pid) {
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the client runs. Once it returns pid the client is
    // reaped, so the caller must keep this status.
    if (waitpid(pid, &st, WNOHANG) != pid) return -2;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int HarnessSlot::follow_cues(int pid, int command_fd) {
    for (const Cue& cue : cues_) {
        // Up to the client's own 60 s limit.
        for (int i = 0;; i++) {
            // Both files are searched from the start on every pass, so text that appeared before
            // an earlier cue was taken also satisfies this one. A file not yet created reads as
            // empty.
            if (file_text(slot() + "/stderr.txt").find(cue.seen) != std::string::npos ||
                file_text(home() + "/command-log.txt").find(cue.seen) != std::string::npos)
                break;
            int status = client_ended(pid);
            // 1200 passes of 50 ms make 60 s. On that timeout the result is -2, the remaining cues
            // are dropped and run() still waits for the client.
            if (status != -2 || i == 1200) return status;
            usleep(50 * 1000);
        }
        // The rules are written before the release file, so a guest waiting for that file goes on
        // with the new rules already in place.
        if (!cue.rules.empty()) set_fault_rules(cue.rules);
        if (!cue.release.empty()) write_text(slot() + "/shared/" + cue.release, "");
        if (!cue.command.empty() && command_fd >= 0) {
            std::string line = cue.command + "\n";
            if (write(command_fd, line.data(), line.size()) < 0) return -2;
        }
    }
    return -2;
}

namespace {

// A FIFO in dir for typing commands to the client, "" when none is needed.
std::string command_fifo(const std::vector<Cue>& cues, const std::string& dir) {
    for (const Cue& cue : cues) {
        if (cue.command.empty()) continue;
        std::string path = dir + "/client-commands";
        return mkfifo(path.c_str(), 0600) == 0 ? path : "";
    }
    return "";
}

}  // namespace

HarnessRun HarnessSlot::run(const std::vector<std::string>& client_args) {
    write_text(file("vbox_job.xml"), job_);
    write_text(file("guest.txt"), scenario_);
    std::vector<std::string> args = {"--slot",         slot(),
                                     "--quiet",        "--no-interactive",
                                     "--timeout",      "60",
                                     "--summary",      file("summary.json"),
                                     "--timeline",     file("timeline.jsonl"),
                                     "--copy",         file("vbox_job.xml"),
                                     "--copy",         file("guest.txt") + ":vm_image.vdi",
                                     "--set",          "result_name=e2e_wu_0",
                                     "--max-restarts", "0"};
    args.insert(args.end(), client_args.begin(), client_args.end());
    if (prepare_.empty()) {
        args.push_back(guestwarden_);
    } else {
        // exec replaces the shell with guestwarden, which keeps the process id, so signals sent to
        // that process reach guestwarden itself.
        args.insert(args.end(),
                    {"/bin/sh", "--", "-c", prepare_ + "\nexec " + shell_quote(guestwarden_)});
    }
    std::string fifo = command_fifo(cues_, dir_.path());
    if (!fifo.empty()) {
        for (std::string& a : args)
            if (a == "--no-interactive") a = "--interactive";
        signal(SIGPIPE, SIG_IGN);  // a command typed after the client ended fails, no more
    }
    const char* path = getenv("PATH");
    // GW_SIM_BIN comes first on PATH so that the simulated VBoxManage is found before an installed
    // one. The VBOX_USER_HOME entry is also the mark by which processes_left finds this slot's
    // processes.
    std::vector<std::string> env = {
        "PATH=" + std::string(GW_SIM_BIN) + ":" + (path ? path : "/usr/bin:/bin"),
        "VBOX_USER_HOME=" + home()};
    int pid = spawn_client(args, file("client.log"), fifo.empty() ? "/dev/null" : fifo, "", env);
    // The client opens the FIFO as its standard input; this end stays open
    // until the client has ended, so it never reads the end of its input.
    int command_fd = fifo.empty() || pid < 0 ? -1 : open(fifo.c_str(), O_WRONLY);
    int ended = follow_cues(pid, command_fd);
    if (!late_rules_.empty()) {
        std::string timeline;
        // Waits up to 600 passes of 50 ms, 30 s, for the first status message. The late rules are
        // written even if it never shows.
        for (int i = 0; i < 600 && !(read_file(file("timeline.jsonl"), &timeline) &&
                                     first_status_sent(timeline));
             i++)
            usleep(50 * 1000);
        set_fault_rules(late_rules_);
    }
    HarnessRun r;
    // follow_cues may already have reaped the client; a second wait would fail and lose its
    // status.
    r.status = ended != -2 ? ended : wait_client(pid);
    if (command_fd >= 0) close(command_fd);
    // The files are read after the client has ended, so its own output is complete.
    r.summary = file_text(file("summary.json"));
    r.client_log = file_text(file("client.log"));
    r.timeline = file_text(file("timeline.jsonl"));
    r.harness_log = file_text(slot() + "/stderr.txt");
    r.commands = file_text(home() + "/command-log.txt");
    return r;
}

std::string run_vboxmanage(const std::string& home, const std::string& command) {
    std::string line =
        "VBOX_USER_HOME='" + home + "' '" + sim_bin("VBoxManage") + "' -q " + command + " 2>&1";
    std::string out;
    FILE* p = popen(line.c_str(), "r");
    if (!p) return "popen failed";
    // A line longer than the buffer arrives in several pieces, which join up again in out.
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

std::string HarnessSlot::vboxmanage(const std::string& command) const {
    return run_vboxmanage(home(), command);
}

std::vector<std::string> HarnessSlot::vms() const {
    std::vector<std::string> names;
    std::istringstream in(vboxmanage("list vms"));
    std::string line;
    while (std::getline(in, line)) {
        // The name lies between the first and last quote: for a line starting "vm1" they are at 0
        // and 4, so 3 characters are taken from 1. Lines without two quotes are skipped.
        size_t a = line.find('"'), b = line.rfind('"');
        if (a != std::string::npos && b > a) names.push_back(line.substr(a + 1, b - a - 1));
    }
    return names;
}

std::string HarnessSlot::vm_state(const std::string& vm) const {
    std::string info = vboxmanage("showvminfo '" + vm + "' --machinereadable");
    // The opening quote is part of the key, so other keys that merely begin with VMState don't
    // match. VMState="running" gives running.
    std::string key = "VMState=\"";
    size_t p = info.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    return info.substr(p, info.find('"', p) - p);
}

void HarnessSlot::remove_vms() const {
    // Fault rules left from the run could make the removal commands below fail, so they are
    // emptied first.
    write_text(home() + "/fault-rules.txt", "");
    for (const std::string& vm : vms()) {
        // A running VM can't be unregistered, so it is powered off first. The output is ignored,
        // as this command may fail for a VM that is already off.
        vboxmanage("controlvm '" + vm + "' poweroff");
        vboxmanage("unregistervm '" + vm + "' --delete");
    }
}

std::vector<int> HarnessSlot::processes_left() const {
    std::vector<int> left;
    for (int i = 0; i < 50; i++) {  // a VM process may take a moment to go
        // The client is started with this entry too, so the result tells of leftovers only after
        // run() has returned.
        left = processes_with_env("VBOX_USER_HOME=" + home());
        if (left.empty()) break;
        usleep(100 * 1000);
    }
    return left;
}

}  // namespace e2e
