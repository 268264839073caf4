#include "tests/support/sim_fixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

const std::string kBin = std::string(GW_BINARY_DIR) + "/sim/bin";

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const std::function<void()>& in_child) {
    int p[2];
    RunResult r;
    if (pipe(p) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        if (in_child) in_child();
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    close(p[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

namespace {

void reap_children() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double process_cpu(int pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = s.rfind(')');
    if (s.empty() || close == std::string::npos) return -1;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 3 && field == "Z") return -1;
        if (i == 14) ut = std::stoull(field);
        if (i == 15) st = std::stoull(field);
    }
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool process_alive(int pid) {
    reap_children();
    return pid > 0 && kill(pid, 0) == 0 && process_cpu(pid) >= 0;
}

void SimTest::SetUp() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string tmpl_text = temp_template("vboxsim-test");
    char* tmpl = &tmpl_text[0];
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = std::string(tmpl) + "/home";
    slot_ = std::string(tmpl) + "/slot";
    shared_ = slot_ + "/shared";
    ASSERT_EQ(system(("mkdir -p '" + home_ + "' '" + shared_ + "'").c_str()), 0);
    setenv("VBOX_USER_HOME", home_.c_str(), 1);
    ASSERT_EQ(chdir(slot_.c_str()), 0);
}

void SimTest::TearDown() {
    // Every VM process of this home: kill, then reap (we are their subreaper).
    std::string pids = shell("cat '" + slot_ +
                             "'/*/Logs/VBox.log* 2>/dev/null | "
                             "sed -n 's/.*Process ID: //p'")
                           .out;
    std::istringstream in(pids);
    int pid;
    while (in >> pid) {
        if (process_alive(pid)) kill(pid, SIGKILL);
    }
    std::istringstream again(pids);
    while (again >> pid) EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 5)) << pid;
    // Their keepers end with them; collect every descendant before leaving.
    EXPECT_TRUE(wait_until([] { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }, 5));
    ASSERT_EQ(chdir("/"), 0);
    std::string root = home_.substr(0, home_.rfind('/'));
    ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

RunResult SimTest::vbm(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kBin + "/VBoxManage", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

RunResult SimTest::vbm_in(const std::function<void()>& in_child,
                          const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kBin + "/VBoxManage", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, in_child);
}

RunResult SimTest::shell(const std::string& line) {
    return run_program({"/bin/sh", "-c", "PATH='" + kBin + "':$PATH; " + line});
}

bool SimTest::make_vm(const std::string& name, const std::string& scenario, bool floppy) {
    std::string disk = slot_ + "/" + name + ".vdi";
    write_file(disk, scenario);
    std::vector<std::vector<std::string>> steps = {
        {"createvm", "--name", name, "--basefolder", slot_, "--ostype", "Linux26", "--register"},
        {"modifyvm", name, "--nic1", "nat", "--cableconnected1", "on"},
        {"storagectl", name, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
         "IntelAHCI", "--portcount", "3"},
        {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--setuuid", "", "--medium", disk},
        {"sharedfolder", "add", name, "--name", "shared", "--hostpath", shared_}};
    if (floppy) {
        std::string img = slot_ + "/" + name + ".img";
        write_file(img, std::string(28672, '\0'));
        steps.push_back({"storagectl", name, "--name", "Floppy Controller", "--add", "floppy"});
        steps.push_back({"storageattach", name, "--storagectl", "Floppy Controller", "--port", "0",
                         "--device", "0", "--medium", img});
    }
    for (auto& s : steps) {
        RunResult r = vbm(s);
        if (r.status != 0) {
            ADD_FAILURE() << s[0] << ": " << r.out;
            return false;
        }
    }
    return true;
}

std::string SimTest::vm_state(const std::string& name) {
    std::string out = vbm({"showvminfo", name, "--machinereadable"}).out;
    size_t p = out.find("VMState=\"");
    if (p == std::string::npos) return "";
    p += 9;
    return out.substr(p, out.find('"', p) - p);
}

std::string SimTest::vbox_log(const std::string& name) {
    return read_file(slot_ + "/" + name + "/Logs/VBox.log");
}

int SimTest::vm_pid(const std::string& name) {
    std::string log = vbox_log(name);
    size_t p = log.find("Process ID: ");
    return p == std::string::npos ? 0 : atoi(log.c_str() + p + 12);
}

std::string SimTest::shared_file(const std::string& file) {
    return read_file(shared_ + "/" + file);
}

bool SimTest::shared_exists(const std::string& file) {
    return access((shared_ + "/" + file).c_str(), F_OK) == 0;
}

void SimTest::write_rules(const std::string& text) { write_file(home_ + "/fault-rules.txt", text); }

void SimTest::guest_time_passes(double seconds) {
    static int made = 0;
    const std::string name = "reference" + std::to_string(++made);
    const std::string mark = name + ".txt";
    char scenario[160];
    snprintf(scenario, sizeof scenario, "idle %g\nwrite %s 1\nidle 600\n", seconds, mark.c_str());
    ASSERT_TRUE(make_vm(name, scenario));
    RunResult r = vbm({"startvm", name, "--type", "headless"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(wait_until([&] { return shared_exists(mark); }, 30))
        << "the reference guest never idled " << seconds << " s";
    vbm({"controlvm", name, "poweroff"});
    vbm({"unregistervm", name, "--delete"});
    unlink((shared_ + "/" + mark).c_str());
}

std::vector<std::string> SimTest::command_log() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(home_ + "/command-log.txt"));
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
}
