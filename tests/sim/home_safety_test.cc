// The simulator under hostile conditions: a disk that takes no more bytes,
// VBoxManage killed half-way, machine names that point elsewhere, a home
// that can't be used, FIFOs and oversized files where files are expected.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "sim/vboxmanage/guest.h"
#include "sim/vboxmanage/simutil.h"
#include "sim/vboxmanage/store.h"
#include "tests/support/sim_fixture.h"

namespace {

// Puts the simulator under failing writes, SIGKILL, path-like machine names, unusable homes and
// FIFOs, then checks that exit status, registry and files on disk agree. The HomeSafetyTest cases
// run VBoxManage as a process; limits and environment changes are passed to vbm_in as a function
// for the child, so the test process keeps its own. The kill test forks by itself because it needs
// the pid, and lets one more command finish the work before expect_registry_matches_disk looks at
// the result. The last two tests call the simulator's file reader and scenario parser directly.
const std::string kVbm = std::string(GW_BINARY_DIR) + "/sim/bin/VBoxManage";

// In the child: files may grow to at most `bytes` (a full disk for every
// write beyond it, failing with EFBIG rather than killing the process).
std::function<void()> file_limit(rlim_t bytes) {
    // `bytes` is captured by value because the function runs after file_limit has returned.
    return [bytes] {
        // An ignored signal stays ignored across exec, so the setting reaches the program the
        // child turns into.
        signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are the same, so an ordinary process can't raise it again. With 0 a
        // file can still be created, but no byte can be written to it.
        struct rlimit rl = {bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &rl);
    };
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat doesn't follow links, so a dangling symlink counts as existing. A path that can't be
    // examined counts as absent.
    return lstat(path.c_str(), &st) == 0;
}

class HomeSafetyTest : public SimTest {
  protected:
    // Reads the file anew on each call, so two results can be compared as before and after.
    std::string registry() { return read_file(home_ + "/VirtualBox.xml"); }
};

TEST_F(HomeSafetyTest, ChangesThatCannotReachTheDiskFailAndLeaveNothing) {
    // Enough registered machines that any rewrite of the registry exceeds
    // half its size, while one machine definition still fits in that.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(vbm({"createvm", "--name", "vm" + std::to_string(i), "--basefolder", slot_,
                       "--register"})
                      .status,
                  0);
    std::string disk = slot_ + "/loose.vdi";
    write_file(disk, "idle 1\n");
    ASSERT_EQ(vbm({"storagectl", "vm0", "--name", "SATA", "--add", "sata"}).status, 0);
    // Attaching the disk makes it a registered medium and attaching "none" frees the slot again.
    // The disk stays registered but unused, which the closemedium cases need.
    for (const char* medium : {disk.c_str(), "none"})
        ASSERT_EQ(vbm({"storageattach", "vm0", "--storagectl", "SATA", "--port", "0", "--device",
                       "0", "--type", "hdd", "--medium", medium})
                      .status,
                  0);
    // Without --register the definition is written but the registry doesn't list it, so registervm
    // has something to add later.
    ASSERT_EQ(vbm({"createvm", "--name", "spare", "--basefolder", slot_}).status, 0);
    // Measured after all the setup, since every machine and medium added makes the registry
    // longer.
    const rlim_t half = registry().size() / 2;
    // Checks the premise of the first case: the definition fits under the limit, so createvm gets
    // past it and fails only at the registry, with a machine folder to take back.
    ASSERT_LT(read_file(slot_ + "/spare/spare.vbox").size(), half);

    struct Case {
        std::vector<std::string> args;
        rlim_t limit;
        std::string gone;  // a path the failed command must not leave behind
    };
    // The nofile case has limit 0, so not even the definition can be written. It looks for
    // slot_/deep, the topmost new folder, which means that created parents have to go as well.
    const std::vector<Case> cases = {
        {{"createvm", "--name", "fresh", "--basefolder", slot_, "--register"},
         half,
         slot_ + "/fresh"},
        {{"createvm", "--name", "nofile", "--basefolder", slot_ + "/deep/er"}, 0, slot_ + "/deep"},
        {{"unregistervm", "vm1"}, half, ""},
        {{"unregistervm", "vm2", "--delete"}, half, ""},
        {{"closemedium", "disk", disk}, half, ""},
        {{"closemedium", "disk", disk, "--delete"}, half, ""},
        {{"setproperty", "machinefolder", slot_ + "/other"}, half, ""},
        {{"registervm", slot_ + "/spare/spare.vbox"}, half, ""},
    };
    // One reference serves all the cases, because each has to leave the registry exactly as it
    // was.
    std::string before = registry();
    for (auto& c : cases) {
        RunResult r = vbm_in(file_limit(c.limit), c.args);
        std::string what = c.args[0] + " " + c.args[1];
        EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
        EXPECT_NE(r.out.find("VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)"),
                  std::string::npos)
            << what << "\n"
            << r.out;
        EXPECT_EQ(registry(), before) << what;
        if (!c.gone.empty()) {
            EXPECT_FALSE(exists(c.gone)) << what;
        }
    }
    // Both closemedium cases have failed by now, so the disk must still be listed and its file
    // must still exist, even after --delete.
    EXPECT_NE(vbm({"list", "hdds"}).out.find(disk), std::string::npos);
    EXPECT_TRUE(exists(disk));
    EXPECT_TRUE(exists(slot_ + "/vm2/vm2.vbox"));
    for (auto& n : dir_entries(home_)) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
    // The same command as in the last case, now without a limit, which shows that the arguments
    // were fine and the limit caused the failure.
    EXPECT_EQ(vbm({"registervm", slot_ + "/spare/spare.vbox"}).status, 0) << "works with room";
}

// Parses the registry and checks that it and the disk tell the same story
// about machine `name` (whose disk image is `disk`).
void expect_registry_matches_disk(const std::string& home, const std::string& folder,
                                  const std::string& disk, int round) {
    vboxsim::Registry r;
    ASSERT_TRUE(vboxsim::load_registry(home, r)) << round;
    // An entry here would be a deletion that was begun but not finished, so a command has to run
    // after the kill and before this check.
    EXPECT_TRUE(r.pending_deletions.empty()) << round;
    bool registered = false;
    for (auto& m : r.machines) {
        EXPECT_TRUE(exists(m.cfgfile)) << round << ": registered without file: " << m.cfgfile;
        // The slash after the folder keeps k1 from matching k10: "/k1/" is no prefix of
        // "/k10/k10.vbox". rfind with position 0 tests the start of the string only.
        registered = registered || m.cfgfile.rfind(folder + "/", 0) == 0;
    }
    for (auto& md : r.media) EXPECT_TRUE(exists(md.path)) << round << ": " << md.path;
    // Either outcome is fine, depending on when the kill came: machine, folder and disk are all
    // there or all gone. A mixture fails here or in the next check.
    EXPECT_EQ(exists(folder), registered) << round;
    EXPECT_EQ(exists(disk), registered) << round;
    for (const std::string& dir : {home, folder})
        for (auto& n : dir_entries(dir))
            EXPECT_EQ(n.find(".tmp"), std::string::npos) << round << ": " << n;
}

TEST_F(HomeSafetyTest, KilledUnregisterLeavesARegistryThatMatchesTheDisk) {
    // The fixed seed repeats the same sequence of fractions, though the delays still scale with
    // the time measured below.
    std::mt19937 rng(20240611);
    // How long an undisturbed run takes sets the range of kill times.
    ASSERT_TRUE(make_vm("probe", "idle 1\n"));
    double t0 = now_seconds();
    ASSERT_EQ(vbm({"unregistervm", "probe", "--delete"}).status, 0);
    // In microseconds, the unit of usleep: a run of 0.02 s gives 20000.
    double span_us = (now_seconds() - t0) * 1e6;
    for (int round = 0; round < 50; ++round) {
        std::string name = "k" + std::to_string(round);
        ASSERT_TRUE(make_vm(name, "idle 1\n"));
        pid_t pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            execl(kVbm.c_str(), "VBoxManage", "-q", "unregistervm", name.c_str(), "--delete",
                  static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and buffered output that
            // the child has inherited from the test process.
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // Delays reach 1.2 times the measured run, so 24000 for a span of 20000. Kills thus fall
        // into all stages, and about one in six comes later than the measured run took.
        usleep(
            static_cast<useconds_t>(std::uniform_real_distribution<double>(0, 1.2 * span_us)(rng)));
        // The child may have ended already. It remains a zombie until waitpid, so the pid can't
        // have passed to another process.
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
        // The next command (any) completes what the killed one committed.
        RunResult list = vbm({"list", "vms"});
        EXPECT_EQ(list.status, 0);
        EXPECT_EQ(list.out.find("<inaccessible>"), std::string::npos) << round << "\n" << list.out;
        expect_registry_matches_disk(home_, slot_ + "/" + name, slot_ + "/" + name + ".vdi", round);
    }
}

TEST_F(HomeSafetyTest, MachineNamesThatLeaveTheBaseFolderAreRefused) {
    // Two levels below slot_, so that "../../escaped" would end up directly in slot_, where the
    // comparison of its entries would show it.
    std::string base = slot_ + "/base/one";
    ASSERT_EQ(system(("mkdir -p '" + base + "'").c_str()), 0);
    std::vector<std::string> outside_before = dir_entries(slot_);
    for (const char* name : {"../../escaped", "..", ".", "sub/dir", "trailing/", "/abs"}) {
        RunResult r = vbm({"createvm", "--name", name, "--basefolder", base, "--register"});
        EXPECT_EQ(r.status, 1) << name << "\n" << r.out;
        EXPECT_NE(r.out.find("VBoxManage: error: Invalid machine name '" + std::string(name) + "'"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Details: code NS_ERROR_INVALID_ARG (0x80070057)"), std::string::npos);
    }
    EXPECT_TRUE(dir_entries(base).empty());
    EXPECT_EQ(dir_entries(slot_), outside_before);
    EXPECT_EQ(vbm({"list", "vms"}).out, "");
    // Dots and dashes within a name are allowed, and the success shows that the base folder itself
    // was usable.
    EXPECT_EQ(vbm({"createvm", "--name", "fine.name-1", "--basefolder", base}).status, 0);
}

TEST_F(HomeSafetyTest, AnUnusableHomeStopsTheCommand) {
    const std::string no_access =
        "VBoxManage: error: Failed to initialize COM because the global "
        "settings directory '" +
        home_ + "' is not accessible!";
    // A lock file that can't be opened: the command must not go on unlocked.
    ASSERT_EQ(mkdir((home_ + "/.simlock").c_str(), 0700), 0);
    RunResult locked = vbm({"createvm", "--name", "x", "--basefolder", slot_, "--register"});
    EXPECT_EQ(locked.status, 1) << locked.out;
    EXPECT_NE(locked.out.find(no_access), std::string::npos) << locked.out;
    EXPECT_FALSE(exists(slot_ + "/x"));
    // Taken away again so that the lock doesn't decide the outcome of the commands that follow.
    ASSERT_EQ(rmdir((home_ + "/.simlock").c_str()), 0);

    // Neither VBOX_USER_HOME nor HOME: no shared folder is taken instead.
    RunResult homeless = vbm_in(
        [] {
            unsetenv("VBOX_USER_HOME");
            unsetenv("HOME");
        },
        {"list", "vms"});
    EXPECT_EQ(homeless.status, 1) << homeless.out;
    EXPECT_NE(homeless.out.find("VBoxManage: error: Failed to initialize COM because the global "
                                "settings directory is not set"),
              std::string::npos)
        << homeless.out;
    // HOME alone still gives the usual home.
    std::string alt = slot_ + "/user";
    RunResult with_home = vbm_in(
        [alt] {
            // The fixture's home has to be out of the way, or HOME would not decide where the
            // settings go.
            unsetenv("VBOX_USER_HOME");
            setenv("HOME", alt.c_str(), 1);
        },
        {"list", "vms"});
    EXPECT_EQ(with_home.status, 0) << with_home.out;
    // Nothing in the test creates `alt`, so the log also shows that the command made the folders
    // it needed.
    EXPECT_TRUE(exists(alt + "/.VirtualBox/VBoxSVC.log"));
}

TEST_F(HomeSafetyTest, FifosWhereFilesBelongDoNotHang) {
    ASSERT_TRUE(make_vm("vm", "log hello\n", true));
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
    ASSERT_EQ(mkfifo((home_ + "/fault-rules.txt").c_str(), 0600), 0);
    // `timeout` keeps a regression from hanging the suite.
    RunResult rules = shell("timeout 10 VBoxManage -q showvminfo vm --machinereadable");
    // timeout exits with 124 when it has to stop the command, so a hang appears as a wrong status.
    EXPECT_EQ(rules.status, 0) << rules.out;
    EXPECT_NE(rules.out.find("VMState=\"poweroff\""), std::string::npos);
    ASSERT_EQ(unlink((home_ + "/fault-rules.txt").c_str()), 0);

    ASSERT_EQ(unlink((slot_ + "/vm.vdi").c_str()), 0);
    ASSERT_EQ(mkfifo((slot_ + "/vm.vdi").c_str(), 0600), 0);
    ASSERT_EQ(unlink((slot_ + "/vm.img").c_str()), 0);
    ASSERT_EQ(mkfifo((slot_ + "/vm.img").c_str(), 0600), 0);
    RunResult start = shell("timeout 20 VBoxManage -q startvm vm --type headless");
    // The start itself succeeds; that there is nothing to boot from comes out later, in the VM's
    // log.
    EXPECT_EQ(start.status, 0) << start.out;
    // Polled, because the message may be written after startvm has returned.
    EXPECT_TRUE(wait_until(
        [&] { return vbox_log("vm").find("No bootable medium found") != std::string::npos; }, 10))
        << vbox_log("vm");
    EXPECT_EQ(shell("timeout 10 VBoxManage -q controlvm vm poweroff").status, 0);
}

// What the simulator's file reader takes: regular files, within a bound.
TEST(SimFileRead, OnlyRegularFilesWithinTheLimit) {
    const char* tmpdir = getenv("TMPDIR");
    std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/vboxsim-read-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
    // zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    std::string dir = buf.data();
    write_file(dir + "/small", "abc");
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    int fd = open((dir + "/big").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // 64 << 20 is 67108864 bytes, which must be more than read_file accepts by default.
    ASSERT_EQ(ftruncate(fd, 64 << 20), 0);  // sparse: no disk used
    close(fd);

    std::string out;
    bool cut = false;
    EXPECT_TRUE(vboxsim::read_file(dir + "/small", out));
    EXPECT_EQ(out, "abc");
    // The bound is inclusive: three bytes fail with a limit of 2 and pass with a limit of 3.
    EXPECT_FALSE(vboxsim::read_file(dir + "/small", out, 2));
    EXPECT_TRUE(vboxsim::read_file(dir + "/small", out, 3));
    EXPECT_FALSE(vboxsim::read_file(dir + "/fifo", out)) << "returns at once, no writer needed";
    EXPECT_FALSE(vboxsim::read_file(dir, out));
    EXPECT_FALSE(vboxsim::read_file(dir + "/big", out));
    // Where read_file refuses a file that is too long, read_file_head returns its beginning and
    // reports the cut.
    ASSERT_TRUE(vboxsim::read_file_head(dir + "/big", out, 1000, cut));
    EXPECT_EQ(out.size(), 1000u);
    EXPECT_TRUE(cut);
    // A file of exactly the limit isn't cut. `cut` is still true from the call before, so the
    // reader has to reset it.
    ASSERT_TRUE(vboxsim::read_file_head(dir + "/small", out, 3, cut));
    EXPECT_FALSE(cut);
    EXPECT_FALSE(vboxsim::append_file(dir + "/fifo", "x")) << "no blocking open for writing either";
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(ScenarioLimits, ReadingStopsAtTheStepLimit) {
    std::string text;
    // Fifty lines too many, 100050 in all with the limit of 100000.
    for (size_t i = 0; i < vboxsim::kMaxScenarioSteps + 50; ++i) text += "idle 0\n";
    std::vector<std::string> problems;
    auto steps = vboxsim::parse_scenario(text, problems);
    EXPECT_EQ(steps.size(), vboxsim::kMaxScenarioSteps);
    // The limit is reported once, at the first line beyond it, and not again for the other 49.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "line 100001: more than 100000 steps; the rest is not read");
    // Blocks count after unrolling, and the steps after a full block are cut too.
    problems.clear();
    // The block unrolls to exactly 100000 steps, which is still allowed. The log line would be
    // step 100001, so it is dropped and causes the single problem.
    steps = vboxsim::parse_scenario("repeat 100000\nidle 0\nend\nlog after\n", problems);
    EXPECT_EQ(steps.size(), vboxsim::kMaxScenarioSteps);
    EXPECT_EQ(problems.size(), 1u);
}

}  // namespace
