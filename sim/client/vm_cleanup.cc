/*
 * Runs VBoxManage as a child process and compares its machine listings from before and after a run
 * to tell which VMs the run left behind. note_before has to come first: it fixes the tool's path,
 * the slot's real path and the two earlier listings, which the later const calls only read.
 * new_vms lists again and keeps a machine that is newly registered or newly running and whose
 * settings file lies in the slot. remove then takes one such name.
 */
#include "sim/client/vm_cleanup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "lib/platform/descriptors.h"

namespace client {

namespace {

const char kHarnessPrefix[] = "talox_";
const time_t kCommandLimit = 60;  // seconds for one VBoxManage command

std::string find_on_path(const std::string& program) {
    const char* path = getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string d;
    while (std::getline(dirs, d, ':')) {
        // An empty PATH entry stands for the current directory, so "/bin::/opt" tries /bin, then
        // ".", then /opt.
        std::string candidate = (d.empty() ? "." : d) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

}  // namespace

std::vector<std::string> harness_vms_in_list(const std::string& list_output) {
    std::vector<std::string> names;
    std::istringstream in(list_output);
    std::string line;
    while (std::getline(in, line)) {
        // "NAME" {UUID}; the name may itself hold quotes.
        size_t close = line.rfind("\" {");
        // In "talox_a" {1} the closing quote is at index 8, so substr(1, 7) gives talox_a. A close
        // of 0 is the opening quote itself, for which close - 1 would wrap round.
        if (line.size() < 2 || line[0] != '"' || close == std::string::npos || close == 0) continue;
        std::string name = line.substr(1, close - 1);
        if (name.compare(0, sizeof kHarnessPrefix - 1, kHarnessPrefix) == 0) names.push_back(name);
    }
    return names;
}

// Gives the exit status, or -1 when the pipe or fork fails, the command is killed or a signal ends
// it. *out is set even when the command fails, so that remove can quote its message.
int VmCleanup::vboxmanage(const std::vector<std::string>& args, std::string* out) const {
    std::vector<std::string> words = {tool_};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into words, which must not change before execv.
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Output and progress lines go to the pipe, never to the client's terminal.
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        platform_close_descriptors_from(3, -1);
        // An ignored signal stays ignored across exec, so the defaults are put back first.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent holds a write end, read would not see the end of the output.
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // A VBoxManage that hangs must not hold the client's end: it gets a
    // minute, then it is killed.
    const time_t deadline = time(nullptr) + kCommandLimit;
    bool hung = false;
    while (pid > 0) {
        // The one-second wait lets the deadline be checked while the child is silent.
        struct pollfd p = {fds[0], POLLIN, 0};
        int ready = poll(&p, 1, 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (time(nullptr) < deadline) continue;
            hung = true;
            kill(pid, SIGKILL);
            break;
        }
        n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out) *out = text;
    if (hung) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> VmCleanup::list_vms(const char* which) const {
    std::string out;
    if (tool_.empty() || vboxmanage({"list", which}, &out) != 0) return {};
    return harness_vms_in_list(out);
}

bool VmCleanup::note_before(const std::string& slot) {
    char real[4096];
    // The trailing '/' keeps slot /s/1 from matching a machine under /s/10.
    slot_ = (realpath(slot.c_str(), real) ? std::string(real) : slot) + "/";
    tool_ = find_on_path("VBoxManage");
    registered_before_ = list_vms("vms");
    running_before_ = list_vms("runningvms");
    return !tool_.empty();
}

std::vector<std::string> VmCleanup::new_vms() const {
    auto in = [](const std::vector<std::string>& v, const std::string& n) {
        return std::find(v.begin(), v.end(), n) != v.end();
    };
    const std::vector<std::string> running = list_vms("runningvms");
    std::vector<std::string> fresh;
    for (const std::string& n : list_vms("vms")) {
        // in_slot comes last because it runs another command for each VM asked about.
        if ((!in(registered_before_, n) || (in(running, n) && !in(running_before_, n))) &&
            in_slot(n))
            fresh.push_back(n);
    }
    return fresh;
}

bool VmCleanup::in_slot(const std::string& name) const {
    std::string out;
    if (vboxmanage({"showvminfo", name, "--machinereadable"}, &out) != 0) return false;
    // The newline put before the output lets the key match at the start of the first line too, and
    // not in the middle of a line.
    const std::string key = "\nCfgFile=\"", text = "\n" + out;
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const size_t from = at + key.size(), to = text.find('"', from);
    return to != std::string::npos && text.compare(from, slot_.size(), slot_) == 0 &&
           to - from > slot_.size();
}

bool VmCleanup::remove(const std::string& name, std::string* err) const {
    std::string out;
    if (vboxmanage({"showvminfo", name, "--machinereadable"}, &out) == 0 &&
        (out.find("VMState=\"running\"") != std::string::npos ||
         out.find("VMState=\"paused\"") != std::string::npos)) {
        vboxmanage({"controlvm", name, "poweroff"}, nullptr);
    }
    // This status alone decides the result; a failed poweroff shows up here. Of the output, *err
    // quotes the last line, or the whole text when it has no newline, as npos + 1 is 0.
    int r = vboxmanage({"unregistervm", name, "--delete"}, &out);
    if (r == 0) return true;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    *err = "VBoxManage unregistervm " + name + " --delete failed (exit status " +
           std::to_string(r) + (out.empty() ? ")" : "): " + out.substr(out.rfind('\n') + 1));
    return false;
}

std::string VmCleanup::home() {
    const char* h = getenv("VBOX_USER_HOME");
    if (h && *h) return h;
    const char* user = getenv("HOME");
    return std::string(user ? user : "~") + "/.VirtualBox";
}

}  // namespace client
