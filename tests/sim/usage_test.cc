// The simulator's help: every command it knows has a usage entry that lists
// its options, and a syntax error shows the usage of its own command.
#include <gtest/gtest.h>

#include "tests/support/sim_fixture.h"

namespace {

// Adds nothing to SimTest; it only gives the help tests a suite name of their own while vbm and
// the other helpers are inherited.
class HelpTest : public SimTest {};

TEST_F(HelpTest, HelpListsEveryCommandAndExitsZero) {
    for (const std::vector<std::string>& call :
         {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
        RunResult r = vbm(call);
        EXPECT_EQ(r.status, 0) << call[0];
        // The search text ends in a space, so a command counts only as a whole word and not as the
        // start of a longer one.
        for (const char* cmd :
             {"list", "showvminfo", "showhdinfo", "createvm", "registervm", "unregistervm",
              "modifyvm", "storagectl", "storageattach", "closemedium", "sharedfolder",
              "bandwidthctl", "setproperty", "startvm", "controlvm", "snapshot", "debugvm"})
            EXPECT_NE(r.out.find(std::string("VBoxManage ") + cmd + " "), std::string::npos) << cmd;
    }
}

// Both spellings are tried, the option after the command and "help" before it. Each row lists
// fragments that must appear in that command's usage.
TEST_F(HelpTest, CommandUsageNamesItsOptions) {
    struct {
        std::vector<std::string> call;
        std::vector<const char*> shown;
    } cases[] = {
        {{"modifyvm", "--help"},
         {"--cpuexecutioncap <1-100>", "--natpf1", "--cableconnected1 on|off"}},
        {{"help", "controlvm"}, {"pause|resume|poweroff|savestate", "setlinkstate1 on|off"}},
        {{"snapshot", "-h"}, {"restorecurrent", "take <name>"}},
    };
    for (const auto& c : cases) {
        RunResult r = vbm(c.call);
        EXPECT_EQ(r.status, 0) << c.call[0];
        for (const char* s : c.shown)
            EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
        // Every row asks about a command other than "list", so finding the entry for "list" would
        // mean that the full help was printed.
        EXPECT_EQ(r.out.find("VBoxManage list "), std::string::npos) << "only the one command";
    }
}

TEST_F(HelpTest, SyntaxErrorShowsTheCommandsUsageAndUnknownHelpIsRefused) {
    // The command and its form are valid and only the operation is unknown, so the output must
    // hold both the usage of controlvm and the error naming the bad word.
    RunResult r = vbm({"controlvm", "vm", "dance"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("VBoxManage controlvm <vm> cpuexecutioncap <1-100>"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("error: Invalid parameter 'dance'"), std::string::npos) << r.out;
    r = vbm({"help", "frobnicate"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("Invalid command 'frobnicate'"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// Uses the SimTest helpers unchanged, under a separate suite name.
class GarbageDiskTest : public SimTest {};

// A disk image that is no scenario: its bytes reach VBox.log escaped, so the
// log stays printable text.
TEST_F(GarbageDiskTest, BadScenarioLinesAreLoggedWithBytesEscaped) {
    // The length 16 covers three raw bytes, eight characters of " garbage", the escape byte, "[2J"
    // and the newline.
    ASSERT_TRUE(make_vm("vm", std::string("\x01\xfe\xff garbage\x1b[2J\n", 16)));
    ASSERT_EQ(vbm({"startvm", "vm", "--type", "headless"}).status, 0);
    // The log is polled for up to five seconds, because the guest's complaint may be written after
    // startvm has returned.
    ASSERT_TRUE(wait_until(
        [&] { return vbox_log("vm").find("scenario: line 1") != std::string::npos; }, 5));
    std::string log = vbox_log("vm");
    // The doubled backslashes look for the printable text \x01 and so on, four characters for each
    // original byte.
    EXPECT_NE(log.find("\\x01\\xfe\\xff"), std::string::npos) << log;
    // Apart from newline only 0x20 to 0x7e pass, so a raw 0x1b from the image would fail here. The
    // unsigned type makes a failing byte print as 0 to 255 and not as a negative number.
    for (unsigned char c : log) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
    vbm({"controlvm", "vm", "poweroff"});
}

}  // namespace
