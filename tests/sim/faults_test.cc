// Fault rules: each action, counting down, and the rule-line parser.
#include "sim/vboxmanage/faults.h"

#include "tests/support/sim_fixture.h"

namespace {

// Puts fault rules in front of the simulated VBoxManage and checks the error, changed output or
// delay they cause, then tests the rule parser and the application of a rule directly. A rule line
// has a count, a command pattern, an action and an optional argument; a numeric count goes down as
// the rule is used, while * keeps it in force. write_rules replaces the earlier rules, so a test
// can move from one fault to the next or lift it with an empty text. Machines are created before
// the rules that concern them, so the setup is not hit.
class FaultsTest : public SimTest {};

TEST_F(FaultsTest, CodeRuleFailsTheNextCallsThenRunsOut) {
    ASSERT_TRUE(make_vm("vm", "idle 5\n"));
    // The pattern contains spaces and therefore needs quotes. What follows the code is the message
    // to print, up to the end of the line.
    write_rules(
        "# comment\n2 \"modifyvm vm --memory *\" code 0x80bb0007 The machine 'vm' is already "
        "locked\n");
    // The rule has count 2, so two calls fail and the third, after the loop, goes through.
    for (int i = 0; i < 2; ++i) {
        RunResult r = vbm({"modifyvm", "vm", "--memory", "64"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(
            r.out.find("VBoxManage: error: The machine 'vm' is already locked\n"
                       "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"),
            std::string::npos)
            << r.out;
    }
    EXPECT_EQ(vbm({"modifyvm", "vm", "--memory", "64"}).status, 0);
    // Shows that the third call really changed the setting and did not merely return 0.
    EXPECT_NE(vbm({"showvminfo", "vm", "--machinereadable"}).out.find("memory=64\n"),
              std::string::npos);
    EXPECT_EQ(vbm({"modifyvm", "vm", "--cpus", "2"}).status, 0) << "the pattern does not match";
}

TEST_F(FaultsTest, OutputReplacingRules) {
    struct Case {
        const char* rule;
        std::vector<std::string> args;
        int status;
        const char* expect;  // whole output
    } cases[] = {
        {"* --version version 4.3.0r91027", {"--version"}, 0, "4.3.0r91027\n"},
        {"* --version silent", {"--version"}, 0, ""},
        {"* \"list *\" rpc",
         {"list", "hostinfo"},
         1,
         "VBoxManage: error: Code RPC_S_SERVER_UNAVAILABLE (0x800706ba) - The RPC server is "
         "unavailable. (extended info not available)\n"},
        {"* \"list *\" hang 0.3", {"list", "hostinfo"}, 1, ""},
        {"* \"list *\" no-extpack", {"list", "extpacks"}, 0, "Extension Packs: 0\n"},
    };
    for (auto& c : cases) {
        write_rules(std::string(c.rule) + "\n");
        // Timed for the hang rule, which must wait before it ends with status 1 and no output. The
        // check is a lower bound because a busy host may take longer.
        double t0 = now_seconds();
        RunResult r = vbm(c.args);
        EXPECT_EQ(r.status, c.status) << c.rule;
        EXPECT_EQ(r.out, c.expect) << c.rule;
        if (std::string(c.rule).find("hang") != std::string::npos) {
            EXPECT_GE(now_seconds() - t0, 0.3);
        }
    }
}

TEST_F(FaultsTest, HostInformationRules) {
    // Three of these rules match "list hostinfo", and all three must act on that one call: the
    // missing line, the warning and the delay. The --version call at the end matches none of the
    // patterns and stays unaffected.
    write_rules(
        "* \"list hostinfo\" no-processor-count\n* \"list *\" vboxdrv-warning\n"
        "* \"list systemproperties\" no-guest-additions\n* \"list *\" delay 0.2\n");
    double t0 = now_seconds();
    std::string host = vbm({"list", "hostinfo"}).out;
    EXPECT_GE(now_seconds() - t0, 0.2);
    EXPECT_EQ(host.find("Processor count:"), std::string::npos);
    EXPECT_NE(host.find("Processor online count:"), std::string::npos);
    EXPECT_EQ(host.find("WARNING: The vboxdrv kernel module is not loaded."), 0u) << host;
    EXPECT_NE(vbm({"list", "systemproperties"}).out.find("Default Guest Additions ISO:     \n"),
              std::string::npos);
    EXPECT_EQ(vbm({"--version"}).out, "7.2.6r172322\n") << "the default profile";
}

TEST_F(FaultsTest, ServiceUnreachableBlock) {
    write_rules("1 * code 80080005\n");
    RunResult r = vbm({"list", "vms"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Failed to create the VirtualBox object!\nVBoxManage: error: Code "
                         "CO_E_SERVER_EXEC_FAILURE (0x80080005)"),
              std::string::npos)
        << r.out;
    // Each command is a new process, so the remaining count has to be kept in the file. A used-up
    // rule stays there with count 0.
    EXPECT_EQ(read_file(home_ + "/fault-rules.txt"), "0 * code 80080005\n");
}

// What real Linux and macOS hosts print: the wrapper's warnings before the
// version, the XPCOM form of the unreachable service, VirtualBox 7's state.
TEST_F(FaultsTest, RealHostVariants) {
    // All three rules match the same call. The first two each print their warning, and the unknown
    // variant "bogus" must add nothing.
    write_rules(
        "* --version vboxdrv-warning chardev\n* --version vboxdrv-warning libxml\n"
        "* --version vboxdrv-warning bogus\n");
    std::string v = vbm({"--version"}).out;
    EXPECT_EQ(v.find("WARNING: The character device /dev/vboxdrv does not exist.\n"), 0u) << v;
    size_t xml = v.find("warning: libxml2");
    EXPECT_NE(xml, std::string::npos) << v;
    // Takes what follows the libxml line, so the version must come directly after it and end the
    // output.
    EXPECT_EQ(v.substr(v.find('\n', xml) + 1), "7.2.6r172322\n") << v;

    write_rules("1 \"list vms\" code 80040154\n");
    RunResult r = vbm({"list", "vms"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.out.find("VBoxManage: error: Failed to create the VirtualBox object!\nVBoxManage: error: "
                   "Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not registered"),
        std::string::npos)
        << r.out;

    ASSERT_TRUE(make_vm("vm", "idle 5\n"));
    // The first query uses up the single aborted-saved rule. The second one shows the real state
    // again, although the other rule still matches: "a b" is not accepted as a state.
    write_rules("1 \"showvminfo vm *\" vmstate aborted-saved\n* showvminfo* vmstate \"a b\"\n");
    EXPECT_NE(
        vbm({"showvminfo", "vm", "--machinereadable"}).out.find("\nVMState=\"aborted-saved\"\n"),
        std::string::npos);
    EXPECT_NE(vbm({"showvminfo", "vm", "--machinereadable"}).out.find("\nVMState=\"poweroff\"\n"),
              std::string::npos);
}

TEST_F(FaultsTest, StartRulesWriteTheVmLog) {
    ASSERT_TRUE(make_vm("vm", "idle 30\n"));
    // Both rules have count 1 and are used by the same start: one makes it fail, the other adds a
    // line to the machine's log.
    write_rules(
        "1 startvm* startfail VT-x is not available (VERR_VMX_NO_VMX)\n"
        "1 startvm* vboxlog HostMemoryLow test line\n");
    RunResult r = vbm({"startvm", "vm", "--type", "headless"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)\n"
                         "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
                         "component ConsoleWrap"),
              std::string::npos)
        << r.out;
    std::string log = vbox_log("vm");
    EXPECT_NE(log.find(" HostMemoryLow test line\n"), std::string::npos);
    // The vrc value is the VERR_ name taken from the parentheses in the rule's message, so a
    // changed message changes this line too.
    EXPECT_NE(
        log.find(" Power up failed (vrc=VERR_VMX_NO_VMX, hrc=NS_ERROR_FAILURE (0X80004005))\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(vm_state("vm"), "poweroff");
    EXPECT_EQ(vbm({"startvm", "vm"}).status, 0) << "the rules were used up";
    // The log read after the good start must not contain the failure of the earlier one.
    EXPECT_EQ(vbox_log("vm").find("Power up failed"), std::string::npos);
}

// A full disk (rule "disk-full"): snapshot take, savestate and the other
// changes fail with the file's error and leave everything as it was.
TEST_F(FaultsTest, StateChangesFailOnAFullDisk) {
    ASSERT_TRUE(make_vm("vm", "idle 60\n"));
    // Gives restorecurrent and delete below something to work on; without a snapshot they would
    // fail for that reason and not reach the full disk.
    ASSERT_EQ(vbm({"snapshot", "vm", "take", "base"}).status, 0);
    ASSERT_EQ(vbm({"startvm", "vm", "--type", "headless"}).status, 0);
    std::string cfg = slot_ + "/vm/vm.vbox", before = read_file(cfg);
    write_rules("* * disk-full\n");
    const struct {
        std::vector<std::string> args;
        const char* error;
    } running[] = {
        {{"snapshot", "vm", "take", "talox_1"},
         "(VERR_DISK_FULL)\nVBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)"},
        {{"controlvm", "vm", "savestate"}, "Failed to save the machine state to '"},
    };
    for (auto& c : running) {
        RunResult r = vbm(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1] << "\n" << r.out;
        EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
    }
    EXPECT_EQ(vm_state("vm"), "running") << "a failed save leaves the VM running";
    EXPECT_EQ(read_file(cfg).find("talox_1"), std::string::npos);
    // The rule matches all commands, so it is lifted for the poweroff, which has to succeed before
    // the stopped-machine cases.
    write_rules("");
    ASSERT_EQ(vbm({"controlvm", "vm", "poweroff"}).status, 0);
    // Read again after the poweroff so that the comparison below covers just the three refused
    // commands.
    before = read_file(cfg);
    write_rules("* * disk-full\n");
    // These fail while saving vm.vbox, so the error names that file; none of them may leave a
    // partly changed definition behind.
    const std::vector<std::string> stopped[] = {
        {"snapshot", "vm", "restorecurrent"},
        {"snapshot", "vm", "delete", "base"},
        {"modifyvm", "vm", "--memory", "64"},
    };
    for (auto& args : stopped) {
        RunResult r = vbm(args);
        EXPECT_EQ(r.status, 1) << args[1] << "\n" << r.out;
        EXPECT_NE(r.out.find("Could not save the settings file '" + cfg + "' (VERR_DISK_FULL)"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_EQ(read_file(cfg), before) << "nothing changed";
    write_rules("");
    EXPECT_EQ(vbm({"snapshot", "vm", "take", "talox_1"}).status, 0) << "space again";
}

// The transient answer of a machine caught changing state.
TEST_F(FaultsTest, NotReadyAnswersOnce) {
    ASSERT_TRUE(make_vm("vm", "idle 5\n"));
    write_rules("1 \"showvminfo vm *\" not-ready\n");
    RunResult r = vbm({"showvminfo", "vm", "--machinereadable"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "VBoxManage: error: The object is not ready\nVBoxManage: error: Details: code "
              "E_ACCESSDENIED (0x80070005), component SessionMachine, interface IMachine\n");
    // The count of 1 was used by the call above, so this query gets the real state.
    EXPECT_EQ(vm_state("vm"), "poweroff");
}

TEST(FaultRuleParse, Lines) {
    struct Case {
        const char* line;
        bool ok;
        long long count;
        const char* pattern;
        const char* action;
        const char* argument;
    } cases[] = {
        {"3 showvminfo* code 80bb0001 gone", true, 3, "showvminfo*", "code", "80bb0001 gone"},
        {"* \"controlvm * pause\" delay 1.5", true, -1, "controlvm * pause", "delay", "1.5"},
        {"  0 x silent  ", true, 0, "x", "silent", ""},
        {"# 1 x silent", false, 0, "", "", ""},
        {"", false, 0, "", "", ""},
        {"-1 x silent", false, 0, "", "", ""},
        {"two x silent", false, 0, "", "", ""},
        {"1 \"unterminated silent", false, 0, "", "", ""},
        {"1 x", false, 0, "", "", ""},
    };
    for (auto& c : cases) {
        vboxsim::FaultRule r;
        ASSERT_EQ(vboxsim::parse_fault_rule(c.line, r), c.ok) << c.line;
        // For a rejected line only the return value counts; the contents of r are not checked.
        if (!c.ok) continue;
        EXPECT_EQ(r.count, c.count) << c.line;
        EXPECT_EQ(r.pattern, c.pattern) << c.line;
        EXPECT_EQ(r.action, c.action) << c.line;
        EXPECT_EQ(r.argument, c.argument) << c.line;
    }
}

// Waiting times must be plain numbers of seconds; anything else is not a rule.
TEST(FaultRuleApply, WaitingTimesAreCheckedNumbers) {
    struct Case {
        const char* action;
        const char* argument;
        bool ok;
    } cases[] = {
        {"delay", "0.25", true}, {"hang", "2", true},       {"delay", "-1", false},
        {"hang", "-3", false},   {"delay", "abc", false},   {"hang", "inf", false},
        {"delay", "nan", false}, {"hang", "1e12", false},   {"code", "80bb0007", true},
        {"code", "zz", false},   {"frobnicate", "", false},
    };
    for (auto& c : cases) {
        vboxsim::FaultRule r;
        r.action = c.action;
        r.argument = c.argument;
        // A new set for each case, so the bounds below see what this one rule left behind. A
        // refused "-3" that was stored anyway would fail the check on hang, and a stored NaN would
        // fail too, since comparisons with NaN are false.
        vboxsim::FaultSet f;
        EXPECT_EQ(vboxsim::apply_fault_rule(r, f), c.ok) << c.action << " " << c.argument;
        EXPECT_GE(f.delay, 0) << c.argument;
        EXPECT_GE(f.hang, -1) << c.argument;
    }
}

}  // namespace
