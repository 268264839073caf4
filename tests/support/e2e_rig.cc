/*
 * Runs talox-client as a child process against the simulator and gathers what the run leaves
 * behind. HarnessSlot keeps its settings until run writes the job and scenario, builds the command
 * line and starts the client through spawn_client. It then takes the cues, the late fault rules
 * and the driver in that order, reaps the client, and reads the logs into a HarnessRun. Steering
 * works by polling files the running processes write, and by writing files or a pipe they read.
 * The simulator's state is reached through home(), so the same calls work during and after a run.
 */
#include "tests/support/e2e_rig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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

void put_file(const std::string& path, const std::string& text) {
    EXPECT_TRUE(write_file(path, text)) << "can't write " << path;
}

std::string sim_bin(const std::string& program) { return std::string(GW_SIM_BIN) + "/" + program; }

int spawn_client(const std::vector<std::string>& args, const std::string& err_log,
                 const std::string& in, const std::string& out,
                 const std::vector<std::string>& env) {
    // argv points into the strings of all, so all must be complete before argv is filled: a later
    // insertion could move them.
    std::vector<std::string> all = {sim_bin("talox-client")};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    // The parent leaves here with the process id; everything below runs in the child and ends in
    // execv or _exit. That is why putenv, which keeps the pointer it is given, can use the strings
    // of env.
    if (pid != 0) return pid < 0 ? -1 : static_cast<int>(pid);
    for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
    int fd = open(err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 2);
    // When in is a FIFO, this open blocks until a writer appears, which is run opening the other
    // end after spawn_client has returned.
    int in_fd = open(in.c_str(), O_RDONLY);
    if (in_fd >= 0) dup2(in_fd, 0);
    if (!out.empty()) {
        int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd >= 0) dup2(out_fd, 1);
    }
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice. 127 is the shell's status for a command that can't be
    // run.
    _exit(127);
}

int wait_client(int pid) {
    int st = 0;
    // The check of pid comes first because waitpid takes 0 and -1 as "some child" and would reap
    // another one. A client killed by a signal gives -1.
    if (pid <= 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int run_client(const std::vector<std::string>& args, const std::string& err_log,
               const std::string& in, const std::string& out, const std::vector<std::string>& env) {
    return wait_client(spawn_client(args, err_log, in, out, env));
}

// Offset of the first character of the key's value, npos without the key. The match needs the
// colon right after the key and the value right after the colon: in {"a":12} the key a is found at
// 1, its pattern is 4 long, and the result 5 is where 12 starts.
static size_t value_at(const std::string& json, const std::string& key) {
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
    // -999 means the key is absent. A null value gives 0, since strtol finds no digits there, so
    // json_has is what tells the two apart.
    return p == std::string::npos ? -999 : strtol(json.c_str() + p, nullptr, 10);
}

double json_num(const std::string& json, const std::string& key) {
    size_t p = value_at(json, key);
    return p == std::string::npos ? -999 : strtod(json.c_str() + p, nullptr);
}

std::string json_str(const std::string& json, const std::string& key) {
    size_t p = value_at(json, key);
    // A number or null gives the same empty text as an absent key.
    if (p == std::string::npos || json[p] != '"') return "";
    std::string out;
    for (size_t i = p + 1; i < json.size() && json[i] != '"'; i++) {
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
        // Each line is taken as one event. A start event without a pid adds -999, which
        // process_alive reports as not alive.
        if (line.find("\"event\":\"start\"") != std::string::npos)
            pids.push_back(json_int(line, "pid"));
    }
    return pids;
}

// Signal 0 delivers nothing and only tests for the process. An error other than ESRCH, such as
// EPERM for another user's process, still means it exists; so does a child that has ended but
// isn't reaped.
bool process_alive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

std::vector<int> processes_left(const std::string& home) {
    std::vector<int> left;
    wait_until(
        [&] {
            // Each poll replaces left, so at the deadline it holds the latest reading.
            left = processes_with_env("VBOX_USER_HOME=" + home);
            return left.empty();
        },
        5, 100);
    return left;
}

}  // namespace e2e

namespace e2e {

HarnessSlot::HarnessSlot(const std::string& guestwarden) : guestwarden_(guestwarden) {
    // The setters write into the home before run, and writing a file doesn't create its directory.
    mkdir(home().c_str(), 0755);
}

// Replaces the whole rule set, also in the middle of a run: follow_cues and run call it while the
// client is alive.
void HarnessSlot::set_fault_rules(const std::string& rules) {
    write_file(home() + "/fault-rules.txt", rules);
}

void HarnessSlot::add_fault_rule(const std::string& rule) {
    if (rule.empty()) return;
    std::string rules;
    // Without a rules file yet, rules stays empty and the new rule becomes the first line.
    read_file(home() + "/fault-rules.txt", &rules);
    put_file(home() + "/fault-rules.txt", rules + rule + "\n");
}

void HarnessSlot::set_profile(const std::string& profile) {
    put_file(home() + "/sim-profile", profile + "\n");
}

void HarnessSlot::set_host(const std::string& facts) {
    put_file(home() + "/sim-host", facts + "\n");
}

namespace {

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    // A single quote can't stand inside single quotes, so it closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool first_status_sent(const std::string& timeline) {
    return timeline.find("\"channel\":\"app_status\"") != std::string::npos;
}

// The client's exit status if it has ended, -2 while it runs.
int client_ended(int pid) {
    int st = 0;
    // WNOHANG makes waitpid return 0 while the client runs. Once it has ended, this call reaps it,
    // so the status must be handed on: a second wait for the same pid would fail.
    if (waitpid(pid, &st, WNOHANG) != pid) return -2;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int HarnessSlot::follow_cues(int pid) {
    for (const Cue& cue : cues_) {
        int status = -2;
        // Up to the client's own limit.
        wait_until(
            [&] {
                // The logs are searched from their start, so a text that is already there counts
                // at once. They are looked at before the client's state, so a client that wrote
                // the text and then ended still gets the step, and is left for a later wait to
                // reap.
                if (read_file(slot() + "/stderr.txt").find(cue.seen) != std::string::npos ||
                    read_file(home() + "/command-log.txt").find(cue.seen) != std::string::npos)
                    return true;
                status = client_ended(pid);
                return status != -2;
            },
            timeout_, 50);
        if (status != -2) return status;
        // New rules are in place before the release file lets the guest go on, so what the guest
        // does next meets them.
        if (!cue.rules.empty()) set_fault_rules(cue.rules);
        if (!cue.release.empty()) write_file(slot() + "/shared/" + cue.release, "");
        if (!cue.command.empty() && command_fd_ >= 0) {
            std::string line = cue.command + "\n";
            // Writing fails when the client has closed its end. The remaining cues are dropped,
            // and -2 tells run that the client still has to be reaped.
            if (write(command_fd_, line.data(), line.size()) < 0) return -2;
        }
    }
    return -2;
}

void HarnessSlot::send(const std::string& command) {
    std::string line = command + "\n";
    // Needs the pipe that run opens after type_commands or for a cue with a command; without it
    // command_fd_ is -1 and the expectation fails.
    EXPECT_EQ(write(command_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

void HarnessSlot::write_shared(const std::string& name, const std::string& text) {
    put_file(slot() + "/shared/" + name, text);
}

bool HarnessSlot::wait_timeline(const std::function<bool(const std::string&)>& holds,
                                double seconds) {
    std::string timeline;
    // A timeline that can't be read yet counts as not there yet. The last text read goes into the
    // failure message.
    if (wait_until([&] { return read_file(file("timeline.jsonl"), &timeline) && holds(timeline); },
                   seconds, 100))
        return true;
    ADD_FAILURE() << "the run never got there:\n" << timeline;
    return false;
}

// Returns false at the deadline without recording a failure, so the caller has to check the
// result.
bool HarnessSlot::wait_log(const std::string& text, double seconds) {
    return wait_until(
        [&] { return read_file(slot() + "/stderr.txt").find(text) != std::string::npos; }, seconds,
        100);
}

HarnessRun HarnessSlot::run(const std::vector<std::string>& client_args,
                            const std::function<void()>& driver) {
    put_file(file("vbox_job.xml"), job_);
    put_file(image(), scenario_);
    if (image_at_epoch_) {
        struct timespec epoch[2] = {{0, 0}, {0, 0}};
        // Sets access and modification time to zero. It follows the write of the image, which
        // would set the modification time to now.
        utimensat(AT_FDCWD, image().c_str(), epoch, 0);
    }
    std::vector<std::string> args = {"--slot",
                                     slot(),
                                     "--quiet",
                                     "--no-interactive",
                                     "--timeout",
                                     std::to_string(timeout_),
                                     "--summary",
                                     file("summary.json"),
                                     "--timeline",
                                     file("timeline.jsonl"),
                                     "--copy",
                                     file("vbox_job.xml"),
                                     link_image_ ? "--link" : "--copy",
                                     image() + ":vm_image.vdi",
                                     "--set",
                                     "result_name=" + result_name_};
    if (max_restarts_ >= 0)
        args.insert(args.end(), {"--max-restarts", std::to_string(max_restarts_)});
    args.insert(args.end(), client_args.begin(), client_args.end());
    if (prepare_.empty()) {
        args.push_back(guestwarden_);
    } else {
        // exec replaces the shell, so guestwarden keeps the process id the client started. The
        // newline ends the prepared text even when its last line is a comment.
        args.insert(args.end(),
                    {"/bin/sh", "--", "-c", prepare_ + "\nexec " + shell_quote(guestwarden_)});
    }
    bool commands = interactive_;
    for (const Cue& cue : cues_) commands = commands || !cue.command.empty();
    std::string fifo;
    if (commands) {
        fifo = file("client-commands");
        // The FIFO has to exist before the client starts, because the child opens it without
        // creating it.
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
        for (std::string& a : args)
            if (a == "--no-interactive") a = "--interactive";
        signal(SIGPIPE, SIG_IGN);  // a command typed after the client ended fails, no more
    }
    const char* path = getenv("PATH");
    std::vector<std::string> env = {
        "PATH=" + std::string(GW_SIM_BIN) + ":" + (path ? path : "/usr/bin:/bin"),
        "VBOX_USER_HOME=" + home()};
    // Entries from add_env come last and win over the two above, as putenv replaces an earlier
    // value of the same name.
    env.insert(env.end(), env_.begin(), env_.end());
    int pid = spawn_client(args, file("client.log"), fifo.empty() ? "/dev/null" : fifo, "", env);
    EXPECT_GT(pid, 0);
    // The client opens the FIFO as its standard input; this end stays open
    // until the client has ended, so it never reads the end of its input.
    command_fd_ = fifo.empty() || pid < 0 ? -1 : open(fifo.c_str(), O_WRONLY);
    int ended = follow_cues(pid);
    if (!late_rules_.empty()) {
        std::string timeline;
        wait_until(
            [&] {
                return read_file(file("timeline.jsonl"), &timeline) && first_status_sent(timeline);
            },
            30, 50);
        // Written after the cues' steps, so these replace rules a cue has set.
        set_fault_rules(late_rules_);
    }
    if (driver && ended == -2) driver();
    HarnessRun r;
    // A client that follow_cues saw end is already reaped and its status is used as is; otherwise
    // this blocks until it exits. The files are read after that, when the client writes no more.
    r.status = ended != -2 ? ended : wait_client(pid);
    if (command_fd_ >= 0) close(command_fd_);
    command_fd_ = -1;
    r.summary = read_file(file("summary.json"));
    r.client_log = read_file(file("client.log"));
    r.timeline = read_file(file("timeline.jsonl"));
    r.harness_log = read_file(slot() + "/stderr.txt");
    r.commands = read_file(home() + "/command-log.txt");
    return r;
}

std::string run_vboxmanage(const std::string& home, const std::string& command) {
    // The command goes to the shell unquoted so that it splits into arguments; callers quote VM
    // names themselves.
    std::string line =
        "VBOX_USER_HOME='" + home + "' '" + sim_bin("VBoxManage") + "' -q " + command + " 2>&1";
    std::string out;
    FILE* p = popen(line.c_str(), "r");
    if (!p) return "popen failed";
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
        // The name lies between the first and last quote: for "vm1" followed by an id, a is 0 and
        // b is 4, which leaves vm1. Lines without two quotes are skipped.
        size_t a = line.find('"'), b = line.rfind('"');
        if (a != std::string::npos && b > a) names.push_back(line.substr(a + 1, b - a - 1));
    }
    return names;
}

std::string HarnessSlot::vm_state(const std::string& vm) const {
    std::string info = vboxmanage("showvminfo '" + vm + "' --machinereadable");
    std::string key = "VMState=\"";
    size_t p = info.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    return info.substr(p, info.find('"', p) - p);
}

void HarnessSlot::remove_vms() const {
    // Rules are cleared first so that an injected fault can't stop the removal. Each VM is then
    // powered off before it is unregistered, since VirtualBox refuses to unregister a running one.
    write_file(home() + "/fault-rules.txt", "");
    for (const std::string& vm : vms()) {
        vboxmanage("controlvm '" + vm + "' poweroff");
        vboxmanage("unregistervm '" + vm + "' --delete");
    }
}

void HarnessSlot::expect_nothing_left() const {
    // Standard error is merged into the output, so an error message fails this check too.
    EXPECT_EQ(vboxmanage("list vms"), "") << "VM left registered";
    for (const char* what : {"hdds", "dvds", "floppies"}) {
        std::string media = vboxmanage(std::string("list ") + what);
        EXPECT_EQ(media.find(slot()), std::string::npos) << "slot medium left registered:\n"
                                                         << media;
    }
    std::vector<int> left = processes_left();
    // The text after << is evaluated only when the expectation fails, so left[0] is read only when
    // left has an element.
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the run left, first " << left[0];
    for (int pid : started_pids(file("timeline.jsonl"))) EXPECT_FALSE(process_alive(pid)) << pid;
    EXPECT_FALSE(file_exists(slot() + "/talox_mmap_file"));
    EXPECT_FALSE(file_exists(slot() + "/talox_lockfile"));
}

}  // namespace e2e
