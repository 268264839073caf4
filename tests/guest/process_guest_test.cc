// The simulator's process guest: a scenario's "exec PROGRAM" runs a real
// program as the VM's guest, with the VM process's privileges and no more,
// stopped while the VM is paused, ended with the VM, started afresh after a
// restore.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "tests/support/sim_fixture.h"

namespace {

// A guest program: notes how it was started in shared/, then counts.
const char* const kCounter =
    "#!/bin/sh\n"
    "d=$GUESTWARDEN_SHARED\n"
    "echo $$ > \"$d/pid.tmp\" && mv \"$d/pid.tmp\" \"$d/pid\"\n"
    "echo started >> \"$d/starts\"\n"
    "env > \"$d/env\"\n"
    "grep NoNewPrivs /proc/self/status > \"$d/privs\"\n"
    "echo \"hello from the guest – ✓\"\n"
    "echo 'to stderr' >&2\n"
    "i=0\n"
    "while :; do i=$((i+1)); echo $i > \"$d/n.tmp\" && mv \"$d/n.tmp\" \"$d/n\"; sleep 0.05; "
    "done\n";

// Runs real programs as guests of a simulated VM and checks their privileges, their output and how
// their life follows that of the VM. A test writes a script into the slot, starts a VM whose
// scenario names it with exec, and then drives the VM through vbm(). The script reports back
// through the shared folder, where it leaves its pid and a running count, and through its output,
// which ends up in the VM's log. The VM and the guest are separate processes, so most checks poll
// with a time limit.
int process_parent(int pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold blanks or a closing parenthesis,
    // so parsing starts after the last one. From "42 (sh) S 7" this leaves "S 7", which gives 7 as
    // the parent.
    size_t close = s.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(s.substr(close + 2));
    std::string state;
    int ppid = -1;
    in >> state >> ppid;
    return ppid;
}

class ProcessGuestTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        // Set before a VM starts, so that its process can inherit the variable. The guest's
        // environment is then checked for anything beginning with VBOX_.
        setenv("VBOX_SECRET_FOR_TEST", "host only", 1);
    }
    void TearDown() override {
        unsetenv("VBOX_SECRET_FOR_TEST");
        SimTest::TearDown();
    }
    void write_program(const std::string& name, const std::string& text) {
        write_file(slot_ + "/" + name, text);
        // The scenario runs the file directly, which needs the execute permission.
        chmod((slot_ + "/" + name).c_str(), 0755);
    }
    bool start(const std::string& scenario, bool floppy = true) {
        if (!make_vm("vm", scenario, floppy)) return false;
        RunResult r = vbm({"startvm", "vm", "--type", "headless"});
        EXPECT_EQ(r.status, 0) << r.out;
        return r.status == 0;
    }
    // The script replaces its count by a rename, so a reader gets a whole number and not a
    // half-written one.
    int count() { return atoi(shared_file("n").c_str()); }
    // Lets as much time pass as the counter takes for n counts: the same
    // program, run outside the VM with a folder of its own, counts to n.
    void counts_pass(int n) {
        std::string dir = slot_ + "/reference";
        // The folder must not exist yet, so a test can call this helper once.
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // A group of its own lets the kill below reach the shell together with the sleep it is
            // running.
            setpgid(0, 0);
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            setenv("GUESTWARDEN_SHARED", dir.c_str(), 1);
            execl("/bin/sh", "sh", "-c", kCounter, static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // A failed expectation does not return, so the reference counter is still killed and
        // reaped.
        EXPECT_TRUE(wait_until([&] { return atoi(read_file(dir + "/n").c_str()) >= n; }, 10))
            << "the reference counter did not count";
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    bool counting() {
        int before = count();
        // Three further counts are asked for, so a single step already under way when the first
        // value was read is not enough.
        return wait_until([&] { return count() > before + 2; }, 10);
    }
    bool in_log(const std::string& text) {
        return wait_until([&] { return vbox_log("vm").find(text) != std::string::npos; }, 10);
    }
    int program_pid() {
        // The pid file too appears by a rename, so once it exists its content is complete.
        EXPECT_TRUE(wait_until([&] { return shared_exists("pid"); }, 10));
        return atoi(shared_file("pid").c_str());
    }
};

TEST_F(ProcessGuestTest, RunsWithTheVmProcessPrivilegesOnly) {
    write_program("guest.sh", kCounter);
    ASSERT_TRUE(start("log booting\nexec ./guest.sh\n"));
    int pid = program_pid();
    ASSERT_TRUE(counting());
    // Bytes outside ASCII reach the log as escapes: the dash and the check mark take three bytes
    // each in UTF-8. The doubled backslashes stand for single ones in the log.
    EXPECT_TRUE(in_log("VMMDev: Guest Log: hello from the guest \\xe2\\x80\\x93 \\xe2\\x9c\\x93"));
    EXPECT_TRUE(in_log("VMMDev: Guest Log: to stderr"));
    std::string env = shared_file("env");
    EXPECT_NE(env.find("GUESTWARDEN_SHARED=" + shared_ + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("GUESTWARDEN_FLOPPY=" + slot_ + "/vm.img\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("VBOX_"), std::string::npos) << env;  // nothing of the host's own
    EXPECT_NE(env.find("PATH="), std::string::npos);
    // The script's grep reads its own status, which serves for the guest because the kernel hands
    // this flag on to child processes.
    EXPECT_NE(shared_file("privs").find("NoNewPrivs:\t1"), std::string::npos);
    // Descriptors: /dev/null, the output pipe twice, and at most the shell's
    // own hold on its script.
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    ASSERT_NE(d, nullptr);
    int seen = 0;
    while (dirent* e = readdir(d)) {
        std::string fd = e->d_name;
        if (fd == "." || fd == "..") continue;
        char target[4096] = {};
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/fd/" + fd).c_str(), target,
                             sizeof target - 1);
        ASSERT_GT(n, 0);
        ++seen;
        if (fd == "0")
            EXPECT_STREQ(target, "/dev/null");
        else if (fd == "1" || fd == "2")
            EXPECT_EQ(std::string(target).rfind("pipe:", 0), 0u) << target;
        else
            EXPECT_EQ(target, slot_ + "/guest.sh") << fd;
    }
    closedir(d);
    // The loop checks the descriptors it finds, so this makes sure that the three standard ones
    // were among them at the least.
    EXPECT_GE(seen, 3);
    EXPECT_EQ(getpgid(pid), pid);  // a process group of its own
    EXPECT_EQ(process_parent(pid), vm_pid("vm"));

    ASSERT_EQ(vbm({"controlvm", "vm", "poweroff"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 5));
}

TEST_F(ProcessGuestTest, PauseStopsItAndResumeContinuesIt) {
    write_program("guest.sh", kCounter);
    ASSERT_TRUE(start("exec ./guest.sh\n"));
    int pid = program_pid();
    ASSERT_TRUE(counting());
    ASSERT_EQ(vbm({"controlvm", "vm", "pause"}).status, 0);
    // Stopped once the command returned: the count stands still.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The letter after the command name is the process state, and T means stopped. There is no
    // polling here, because the pause must have taken effect by the time the command returns.
    EXPECT_NE(stat.find(") T "), std::string::npos) << stat;
    int frozen = count();
    // Six counts take at least 0.3 s. Measuring them with the same program makes the wait grow on
    // a slow machine, where a fixed sleep might be too short to catch a guest that still runs.
    counts_pass(6);
    EXPECT_EQ(count(), frozen);
    ASSERT_EQ(vbm({"controlvm", "vm", "resume"}).status, 0);
    EXPECT_TRUE(counting());
    ASSERT_EQ(vbm({"controlvm", "vm", "savestate"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 5));
}

TEST_F(ProcessGuestTest, ARestoreStartsItAfresh) {
    write_program("guest.sh", kCounter);
    ASSERT_TRUE(start("exec ./guest.sh\n"));
    int first = program_pid();
    ASSERT_TRUE(counting());
    ASSERT_EQ(vbm({"snapshot", "vm", "take", "s1"}).status, 0);
    ASSERT_EQ(vbm({"controlvm", "vm", "poweroff"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return !process_alive(first); }, 5));
    ASSERT_EQ(vbm({"snapshot", "vm", "restorecurrent"}).status, 0);
    // The old pid file would satisfy program_pid() at once, so it has to go before the VM starts
    // again.
    unlink((shared_ + "/pid").c_str());
    ASSERT_EQ(vbm({"startvm", "vm", "--type", "headless"}).status, 0);
    int second = program_pid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(in_log("scenario: line 1: starting ./guest.sh afresh"));
    // The shared folder is not rolled back with the snapshot, so both starts are on record.
    EXPECT_EQ(shared_file("starts"), "started\nstarted\n");
}

TEST_F(ProcessGuestTest, ItsEndIsTheStepsEnd) {
    write_program(
        "short.sh",
        "#!/bin/sh\necho done soon\necho \"floppy=[$GUESTWARDEN_FLOPPY]\"\nsleep 30 &\necho $! > "
        "\"$GUESTWARDEN_SHARED/bg\"\nprintf 'no newline at the end'\nexit 3\n");
    // The three exec steps end in different ways: status 3, a program that does not exist, and a
    // shell that lacks the argument to -c. The scenario has to go on after each of them to reach
    // the poweroff.
    ASSERT_TRUE(start(
        "exec ./short.sh\nexec ./missing.sh\nexec /bin/sh -c\nlog after\npoweroff 7\n", false));
    // The background sleep still holds the output pipe for 30 s. Powering off within 10 s shows
    // that the step ends with the program itself and does not wait for the pipe to close.
    EXPECT_TRUE(wait_until([&] { return vm_state("vm") == "poweroff"; }, 10));
    std::string log = vbox_log("vm");
    EXPECT_NE(log.find("Guest Log: done soon"), std::string::npos);
    EXPECT_NE(log.find("Guest Log: no newline at the end"),
              std::string::npos);  // the last piece too
    EXPECT_NE(log.find("Guest Log: scenario: line 1: ./short.sh ended with status 3"),
              std::string::npos);
    EXPECT_NE(
        log.find("Guest Log: scenario: line 2: cannot run ./missing.sh: No such file or directory"),
        std::string::npos);
    EXPECT_NE(log.find("Guest Log: scenario: line 3: /bin/sh ended with status 2"),
              std::string::npos);
    EXPECT_NE(log.find("Guest Log: after"), std::string::npos);
    // What the program left running in its process group ended with it.
    int bg = atoi(shared_file("bg").c_str());
    // The sleep would last 30 s, longer than both waits together, so its early end means that it
    // was killed.
    EXPECT_TRUE(wait_until([&] { return !process_alive(bg); }, 5));
    EXPECT_NE(log.find("Guest Log: floppy=[]"), std::string::npos);  // none attached
}

TEST_F(ProcessGuestTest, ItDiesWithAKilledVmProcess) {
    write_program("guest.sh", kCounter);
    ASSERT_TRUE(start("exec ./guest.sh\n"));
    int pid = program_pid();
    ASSERT_TRUE(counting());
    int vm = vm_pid("vm");
    ASSERT_GT(vm, 0);
    // SIGKILL can't be caught, so the VM process gets no chance to stop its guest, and the guest
    // has to end without its help.
    kill(vm, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 5));
    EXPECT_TRUE(wait_until([&] { return vm_state("vm") == "aborted"; }, 5));
}

}  // namespace
