// talox-client's slot preparation when the disk is full or the slot is a
// symbolic link: nothing may be left half-written, nothing placed elsewhere.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "tests/support/sim_fixture.h"

namespace {

// Runs talox-client as a child process on a slot directory under a temporary root, then checks its
// exit status, its output and what the directories hold. The fixture makes a new root with one
// input file for a test and removes it afterwards. run_client hands its hook on to run_program, so
// a test can restrict the client without restricting itself.
const std::string kClient = std::string(GW_BINARY_DIR) + "/sim/bin/talox-client";

// Runs talox-client with `args` (output merged), `in_child` first.
RunResult run_client(const std::vector<std::string>& args, const std::function<void()>& in_child) {
    std::vector<std::string> argv = {kClient};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, in_child);
}

class ClientSlotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* t = getenv("TMPDIR");
        std::string pattern = std::string(t && *t ? t : "/tmp") + "/client-slot-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer that ends in a zero
        // byte.
        buf.push_back(0);
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        root_ = buf.data();
        write_file(root_ + "/input.txt", "input data\n");
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0); }
    std::string root_;
};

TEST_F(ClientSlotTest, FullDiskLeavesNoTemporaryInitData) {
    std::string slot = root_ + "/slot";
    ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    // The soft-link file fits, the init data does not.
    RunResult r = run_client(
        {"--slot", slot, "--soft-link", root_ + "/input.txt:in.txt", "--quiet", "/bin/true"}, [] {
            // Going past RLIMIT_FSIZE raises SIGXFSZ, which kills by default. Ignored signals and
            // limits both survive exec, so the client sees a failed write and gets the chance to
            // clean up.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {200, 200};
            setrlimit(RLIMIT_FSIZE, &rl);
        });
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("init_data.xml"), std::string::npos) << r.out;
    // Comparing the full listing also catches a leftover under a temporary name.
    EXPECT_EQ(dir_entries(slot), std::vector<std::string>{"in.txt"});
}

TEST_F(ClientSlotTest, SlotThatIsASymbolicLinkIsRefused) {
    std::string target = root_ + "/elsewhere", slot = root_ + "/slot";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(symlink(target.c_str(), slot.c_str()), 0);
    for (const char* mode : {"--link", "--copy", "--soft-link"}) {
        RunResult r = run_client(
            {"--slot", slot, mode, root_ + "/input.txt:in.txt", "--quiet", "/bin/true"}, [] {});
        EXPECT_EQ(r.status, 1) << mode << "\n" << r.out;
        EXPECT_NE(r.out.find("slot " + slot + " is a symbolic link"), std::string::npos) << r.out;
        EXPECT_TRUE(dir_entries(target).empty()) << mode;
    }
}

}  // namespace
