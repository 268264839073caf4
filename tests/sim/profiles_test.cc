// What differs between the VirtualBox series the simulator plays, and the
// host facts a test can set: one table of cases, each naming the profile
// and host under which it applies (README.md, "Profiles and host facts").
#include <unistd.h>

#include "tests/support/sim_fixture.h"

namespace {

// Runs one VBoxManage command per table row under a chosen series and host, and looks for
// substrings in its output and in the VM's log. ProfilesTest::run writes a row's profile, host
// facts and rules into the home, makes the VM if the row wants one, runs the call and removes the
// VM again, so that rows can share one home. The tests after the table cover what a single row
// can't: many states on one VM, one group listed by two series, environment variables that
// override the files, and a damaged registry.
struct Case {
    const char* profile;  // sim-profile text ("" = the default)
    const char* host;     // sim-host text
    const char* rules;    // fault-rules.txt text
    // A VM "vm" (the fixture's, 32-bit guest type, one CPU) is made first
    // with these extra modifyvm options, unless `vm` is false.
    bool vm;
    std::vector<std::string> modify;
    // The arguments of the one command under test, without the program name. It runs after all the
    // setup, and only its result is compared with the fields below.
    std::vector<std::string> call;
    // The rows use 0 for success, 1 for a command that failed and 2 for a syntax error such as an
    // unknown option.
    int status;
    std::vector<std::string> output;  // substrings of the merged output
    // Read only if `vm` is true. In a row without a VM the log is taken as empty, so an entry here
    // would fail.
    std::vector<std::string> log;     // substrings of the VM's VBox.log
    std::vector<std::string> absent;  // must not be in the output
};

class ProfilesTest : public SimTest {
  protected:
    // The order of the steps matters: the files in the home come first because the setup commands
    // read them too, and the log is read before the VM is deleted.
    void run(const Case& c) {
        std::string what = std::string(c.profile) + " [" + c.host + "]";
        for (auto& a : c.call) what += " " + a;
        // Adds the profile, host and call to each failure message below; otherwise a failed row
        // could not be told from its neighbours, as they all fail on the same lines.
        SCOPED_TRACE(what);
        // An empty profile leaves a file with just a newline in it, which has to count as the
        // default. The file is rewritten for each row, so no row inherits the series of the one
        // before.
        write_file(home_ + "/sim-profile", std::string(c.profile) + "\n");
        write_file(home_ + "/sim-host", c.host);
        // In force already while the VM is being made, so a rule has to name the command it is
        // meant for, as the patterns startvm* and showvminfo* do.
        write_rules(c.rules);
        if (c.vm) {
            // A fatal assertion leaves only this function. The loop in the test then goes on with
            // the next row.
            ASSERT_TRUE(make_vm("vm", "idle 30\n"));
            if (!c.modify.empty()) {
                std::vector<std::string> args = {"modifyvm", "vm"};
                args.insert(args.end(), c.modify.begin(), c.modify.end());
                RunResult m = vbm(args);
                // The extra options belong to the setup, so they must be accepted under the row's
                // series; one that should be refused goes into `call` instead.
                ASSERT_EQ(m.status, 0) << m.out;
            }
        }
        RunResult r = vbm(c.call);
        EXPECT_EQ(r.status, c.status) << r.out;
        // Each text is searched for on its own, so the order between entries isn't checked. Lines
        // that must follow each other are written as one string with newlines inside.
        for (auto& s : c.output) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
        for (auto& s : c.absent) EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n" << r.out;
        // Has to be read here, since unregistervm --delete further down removes the machine's
        // files.
        std::string log = c.vm ? vbox_log("vm") : "";
        for (auto& s : c.log) EXPECT_NE(log.find(s), std::string::npos) << s << "\n" << log;
        if (c.vm) {
            // The status is ignored on purpose: where the start failed or the VM was never
            // started, there is nothing to power off.
            vbm({"controlvm", "vm", "poweroff"});
            // Host facts and rules are cleared before the clean-up so that neither can disturb it.
            // The profile stays, so the VM is removed under the series that made it.
            write_file(home_ + "/sim-host", "");
            write_rules("");
            // Every row calls its VM "vm", so this one must be gone before the next row can make
            // its own.
            ASSERT_EQ(vbm({"unregistervm", "vm", "--delete"}).status, 0);
        }
    }
};

const std::vector<std::string> kVersion = {"--version"};
const std::vector<std::string> kPacks = {"list", "extpacks"};
// Used by the rows about power-up failures. Some of them expect success, so the status stands in
// the row and not here.
const std::vector<std::string> kStart = {"startvm", "vm", "--type", "headless"};
const std::vector<std::string> kState = {"showvminfo", "vm", "--machinereadable"};
// Both lines form one substring, so the details must follow the message directly. It holds for an
// Intel host; the rows with the amd fact spell out their own AMD-V or SVM text.
const char kNoVmx[] =
    "VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)\n"
    "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
    "ConsoleWrap, interface IConsole\n";

TEST_F(ProfilesTest, EachSeriesAsItReallyBehaves) {
    // A profile is either a series or a full version. "7.0" plays 7.0.22, for instance, while
    // "7.0.14" plays just that release. The default and "7.2" are not the same: the empty text
    // gives 7.2.6 and "7.2" gives 7.2.4, which is why their extension pack rows expect different
    // VRDE modules.
    const Case cases[] = {
        // Version text per series; the default is the current 7.2.
        {"", "", "", false, {}, kVersion, 0, {"7.2.6r172322\n"}, {}, {}},
        {"5.0", "", "", false, {}, kVersion, 0, {"5.0.40r115130\n"}, {}, {}},
        {"5.1", "", "", false, {}, kVersion, 0, {"5.1.38r122592\n"}, {}, {}},
        {"5.2", "", "", false, {}, kVersion, 0, {"5.2.44r139111\n"}, {}, {}},
        {"6.0", "", "", false, {}, kVersion, 0, {"6.0.24r139119\n"}, {}, {}},
        {"6.1", "", "", false, {}, kVersion, 0, {"6.1.38r153438\n"}, {}, {}},
        {"7.0", "", "", false, {}, kVersion, 0, {"7.0.22r165102\n"}, {}, {}},
        {"7.1", "", "", false, {}, kVersion, 0, {"7.1.16r168907\n"}, {}, {}},
        {"7.2", "", "", false, {}, kVersion, 0, {"7.2.4r170995\n"}, {}, {}},
        {"7.0.14", "", "", false, {}, kVersion, 0, {"7.0.14r"}, {}, {}},
        {"7.2.6", "", "", false, {}, kVersion, 0, {"7.2.6r172322\n"}, {}, {}},
        {"8.0", "", "", false, {}, kVersion, 1, {"unknown simulator profile '8.0'"}, {}, {}},
        // A broken installation prints its warning and no version at all.
        {"7.2",
         "broken-install",
         "",
         false,
         {},
         kVersion,
         0,
         {"WARNING: The vboxdrv kernel module is not loaded."},
         {},
         {"7.2.4r"}},
        // Extension pack: renamed in 7.1, remote desktop in the base package from 7.2.6.
        {"6.1",
         "",
         "",
         false,
         {},
         kPacks,
         0,
         {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\n", "Version:      6.1.38\n",
          "VRDE Module:  VBoxVRDP\n"},
         {},
         {"Crypto Module:"}},
        {"7.0",
         "",
         "",
         false,
         {},
         kPacks,
         0,
         {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\n", "Version:        7.0.22\n",
          "VRDE Module:    VBoxVRDP\nCrypto Module:  "},
         {},
         {}},
        {"7.1",
         "",
         "",
         false,
         {},
         kPacks,
         0,
         {"Pack no. 0:   Oracle VirtualBox Extension Pack\n", "VRDE Module:    VBoxVRDP\n"},
         {},
         {}},
        {"7.2", "", "", false, {}, kPacks, 0, {"VRDE Module:    VBoxVRDP\n"}, {}, {}},
        {"7.2.6",
         "",
         "",
         false,
         {},
         kPacks,
         0,
         {"Pack no. 0:   Oracle VirtualBox Extension Pack\n", "VRDE Module:    \n"},
         {},
         {}},
        {"6.1",
         "",
         "",
         false,
         {},
         {"list", "systemproperties"},
         0,
         {"Remote desktop ExtPack:          Oracle VM VirtualBox Extension Pack\n",
          "API version:                     6_1\n"},
         {},
         {}},
        {"7.2.6",
         "",
         "",
         false,
         {},
         {"list", "systemproperties"},
         0,
         {"Remote desktop ExtPack:          \n", "API version:                     7_2\n"},
         {},
         {}},
        // Host information: 6.x adds two feature lines, 7.x a third.
        {"5.2",
         "",
         "",
         false,
         {},
         {"list", "hostinfo"},
         0,
         {"Processor supports nested paging: yes\n"},
         {},
         {"unrestricted guest", "nested HW virtualization", "vmsave/vmload"}},
        {"6.0",
         "",
         "",
         false,
         {},
         {"list", "hostinfo"},
         0,
         {"Processor supports unrestricted guest: yes\n",
          "Processor supports nested HW virtualization: yes\n"},
         {},
         {"vmsave/vmload"}},
        {"7.0",
         "amd",
         "",
         false,
         {},
         {"list", "hostinfo"},
         0,
         {"Processor supports virt. vmsave/vmload: yes\n"},
         {},
         {}},
        // The power-up failure line: "rc=" before 7.0.18, "hrc=" from it.
        {"6.1",
         "",
         "1 startvm* startfail VT-x is not available (VERR_VMX_NO_VMX)\n",
         true,
         {},
         kStart,
         1,
         {kNoVmx},
         {"Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))"},
         {}},
        {"7.0.14",
         "",
         "1 startvm* startfail VT-x is not available (VERR_VMX_NO_VMX)\n",
         true,
         {},
         kStart,
         1,
         {kNoVmx},
         {"Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))"},
         {}},
        {"7.0.18",
         "",
         "1 startvm* startfail VT-x is not available (VERR_VMX_NO_VMX)\n",
         true,
         {},
         kStart,
         1,
         {kNoVmx},
         {"Power up failed (vrc=VERR_VMX_NO_VMX, hrc=NS_ERROR_FAILURE (0X80004005))"},
         {}},
        // No VT-x/AMD-V: from 6.1 every VM fails at power-up, --hwvirtex off or not.
        {"6.1",
         "no-vtx",
         "",
         true,
         {"--hwvirtex", "off"},
         kStart,
         1,
         {kNoVmx},
         {"Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))"},
         {}},
        {"7.2",
         "no-vtx amd",
         "",
         true,
         {},
         kStart,
         1,
         {"VBoxManage: error: AMD-V is not available (VERR_SVM_NO_SVM)\n"},
         {"Power up failed (vrc=VERR_SVM_NO_SVM, hrc=NS_ERROR_FAILURE (0X80004005))"},
         {}},
        // 5.x/6.0 run a one-CPU 32-bit guest in software; more CPUs force hardware.
        {"6.0",
         "no-vtx",
         "",
         true,
         {},
         kStart,
         0,
         {"successfully started"},
         {"HM: HMR3Init: Falling back to raw-mode: VT-x is not available",
          " VirtualBox VM 6.0.24 r139119 linux.amd64 ",
          "  Oracle VM VirtualBox Extension Pack (Version: 6.0.24 r139119; VRDE Module: "
          "VBoxVRDP)\n"},
         {}},
        {"5.2",
         "no-vtx",
         "",
         true,
         {"--hwvirtex", "off"},
         kStart,
         0,
         {"successfully started"},
         {},
         {}},
        {"6.0", "no-vtx", "", true, {"--cpus", "2"}, kStart, 1, {kNoVmx}, {}, {}},
        {"5.2",
         "no-vtx",
         "",
         true,
         {"--hwvirtex", "off", "--cpus", "2"},
         kStart,
         1,
         {kNoVmx},
         {},
         {}},
        {"6.1",
         "no-vtx",
         "",
         false,
         {},
         {"list", "hostinfo"},
         0,
         {"Processor supports HW virtualization: no\n"},
         {},
         {}},
        // Another hypervisor holds the extensions.
        {"7.2",
         "hypervisor amd",
         "",
         true,
         {},
         kStart,
         1,
         {"VBoxManage: error: Host API has not enabled SVME bit in EFER MSR. "
          "(VERR_SVM_HOST_SVME_NOT_ENABLED)\n"},
         {"VMSetError: Host API has not enabled SVME bit in EFER MSR.\n",
          "Power up failed (vrc=VERR_SVM_HOST_SVME_NOT_ENABLED, hrc=NS_ERROR_FAILURE "
          "(0X80004005))"},
         {}},
        {"7.1",
         "hypervisor amd",
         "",
         true,
         {},
         kStart,
         1,
         {"(VERR_SVM_IN_USE)\n"},
         {" VirtualBox VM 7.1.16 r168907 linux.amd64 ",
          "  Oracle VirtualBox Extension Pack (Version: 7.1.16 r168907; VRDE Module: VBoxVRDP)\n"},
         {}},
        {"7.2",
         "hypervisor",
         "",
         true,
         {},
         kStart,
         1,
         {"VirtualBox can't operate in VMX root mode. Please disable the KVM kernel extension, "
          "recompile your kernel and reboot (VERR_VMX_IN_VMX_ROOT_MODE)\n"},
         {"Power up failed (vrc=VERR_VMX_IN_VMX_ROOT_MODE, hrc="},
         {}},
        // x86 guests on an ARM host (builds exist from 7.1).
        {"7.1",
         "arm",
         "",
         true,
         {},
         kStart,
         1,
         {"platform architecture x86 is not supported on ARM\nVBoxManage: error: Details: code "
          "VBOX_E_PLATFORM_ARCH_NOT_SUPPORTED (0x80bb0012)"},
         {},
         {"Waiting for VM"}},
        {"7.0",
         "arm",
         "",
         false,
         {},
         kVersion,
         1,
         {"VirtualBox 7.0.22 has no build for ARM hosts"},
         {},
         {}},
        {"7.2",
         "sparc",
         "",
         false,
         {},
         kVersion,
         1,
         {"unknown simulator host fact 'sparc'"},
         {},
         {}},
        // States only some series report.
        {"6.1",
         "",
         "* showvminfo* vmstate aborted-saved\n",
         true,
         {},
         kState,
         0,
         {"\nVMState=\"poweroff\"\n"},
         {},
         {}},
        {"7.0",
         "",
         "* showvminfo* vmstate aborted-saved\n",
         true,
         {},
         kState,
         0,
         {"\nVMState=\"aborted-saved\"\n"},
         {},
         {}},
        {"6.0",
         "",
         "* showvminfo* vmstate faulttolerantsyncing\n",
         true,
         {},
         kState,
         0,
         {"\nVMState=\"faulttolerantsyncing\"\n"},
         {},
         {}},
        {"7.2",
         "",
         "* showvminfo* vmstate faulttolerantsyncing\n",
         true,
         {},
         kState,
         0,
         {"\nVMState=\"poweroff\"\n"},
         {},
         {}},
        // Deprecated spellings still work, with a warning on stderr where the series warns.
        {"7.0",
         "",
         "",
         true,
         {},
         {"modifyvm", "vm", "--audio", "none"},
         0,
         {"Warning: --audio is deprecated and will be removed soon. Use --audio-driver instead!\n"},
         {},
         {}},
        {"6.1", "", "", true, {}, {"modifyvm", "vm", "--audio", "none"}, 0, {}, {}, {"Warning"}},
        {"7.0",
         "",
         "",
         true,
         {},
         {"modifyvm", "vm", "--audio-driver", "none"},
         0,
         {},
         {},
         {"Warning"}},
        {"6.1",
         "",
         "",
         true,
         {},
         {"modifyvm", "vm", "--clipboard", "disabled", "--usb", "off"},
         0,
         {"Warning: --clipboard is deprecated and will be removed soon. Use --clipboard-mode "
          "instead!\n",
          "Warning: --usb is deprecated and will be removed soon. Use --usbohci instead!\n"},
         {},
         {}},
        {"6.0",
         "",
         "",
         true,
         {},
         {"modifyvm", "vm", "--clipboard", "disabled", "--usb", "off"},
         0,
         {},
         {},
         {"Warning"}},
        {"6.0",
         "",
         "",
         true,
         {},
         {"modifyvm", "vm", "--clipboard-mode", "disabled"},
         2,
         {"Unknown option: --clipboard-mode"},
         {},
         {}},
        // Dashed spellings from 7.0, --x86- ones from 7.1; the old ones stay.
        {"7.0",
         "",
         "",
         true,
         {},
         {"modifyvm", "vm", "--cable-connected1", "off", "--nic-bandwidth-group1", "none"},
         0,
         {},
         {},
         {}},
        {"6.1",
         "",
         "",
         true,
         {},
         {"modifyvm", "vm", "--cable-connected1", "off"},
         2,
         {"Unknown option: --cable-connected1"},
         {},
         {}},
        {"7.1",
         "",
         "",
         true,
         {},
         {"modifyvm", "vm", "--x86-hwvirtex", "off", "--hwvirtex", "on"},
         0,
         {},
         {},
         {}},
        {"7.0",
         "",
         "",
         true,
         {},
         {"modifyvm", "vm", "--x86-hwvirtex", "off"},
         2,
         {"Unknown option: --x86-hwvirtex"},
         {},
         {}},
        {"5.2",
         "",
         "",
         true,
         {},
         {"storagectl", "vm", "--name", "s", "--add", "sata", "--sataportcount", "3"},
         2,
         {"Unknown option: --sataportcount"},
         {},
         {}},
        {"7.2",
         "",
         "",
         true,
         {},
         {"storagectl", "vm", "--name", "s", "--add", "sata", "--sataportcount", "3"},
         2,
         {"Unknown option: --sataportcount"},
         {},
         {}},
        // Help lists what the series accepts.
        {"7.1",
         "",
         "",
         false,
         {},
         {"help", "modifyvm"},
         0,
         {"--cable-connected1", "--x86-hwvirtex", "--clipboard-mode"},
         {},
         {}},
        {"7.0",
         "",
         "",
         false,
         {},
         {"modifyvm", "--help"},
         0,
         {"--cable-connected1"},
         {},
         {"--x86-hwvirtex"}},
        {"6.0",
         "",
         "",
         false,
         {},
         {"help", "modifyvm"},
         0,
         {"--cableconnected1"},
         {},
         {"--cable-connected1", "--clipboard-mode"}},
        {"5.2", "", "", false, {}, {"--help"}, 0, {"as VirtualBox 5.2.44 accepts them"}, {}, {}},
        // Syntax errors: 5.x/6.x end in "Syntax error:", 7.x print an error line.
        {"6.1",
         "",
         "",
         false,
         {},
         {"controlvm", "vm", "dance"},
         2,
         {"Oracle VM VirtualBox Command Line Management Interface Version 6.1.38\n",
          "\nSyntax error: Invalid parameter 'dance'\n"},
         {},
         {}},
        {"7.1",
         "",
         "",
         false,
         {},
         {"controlvm", "vm", "dance"},
         2,
         {"Oracle VirtualBox Command Line Management Interface Version 7.1.16\n",
          "VBoxManage: error: Invalid parameter 'dance'\n"},
         {},
         {"Syntax error"}},
    };
    // The rows run one after another in the same home. Most checks in run are not fatal, so a
    // single pass can report several failed rows.
    for (const Case& c : cases) run(c);
}

// The states a VM passes through for a moment, shown by rule under every
// series (the ones only some series have are in the table above).
TEST_F(ProfilesTest, TransientStatesShowByRule) {
    // Made once, under the default profile, and never started. Its real state therefore stays
    // poweroff while the rules below only change what is reported.
    ASSERT_TRUE(make_vm("vm", "idle 1\n"));
    // One old and one recent series; the same machine is read under both by rewriting the profile
    // file.
    for (const char* series : {"5.2", "7.2"}) {
        write_file(home_ + "/sim-profile", std::string(series) + "\n");
        for (const char* state :
             {"onlinesnapshotting", "restoringsnapshot", "settingup", "deletingsnapshot",
              "deletingsnapshotlive", "deletingsnapshotlivepaused", "teleporting", "teleported",
              "livesnapshotting", "starting", "stopping", "saving", "restoring"}) {
            // The rule replaces the state in the answer and doesn't move the VM, so the states can
            // be tried in any order without a way from one to the next. Each call replaces the
            // rule of the round before.
            write_rules(std::string("1 showvminfo* vmstate ") + state + "\n");
            EXPECT_EQ(vm_state("vm"), state) << series;
        }
        // A state that doesn't exist is passed over and the real one is shown. The table expects
        // the same of a state that the series doesn't have, such as aborted-saved under 6.1.
        write_rules("1 showvminfo* vmstate bogus\n");
        EXPECT_EQ(vm_state("vm"), "poweroff") << "no such state";
    }
}

TEST_F(ProfilesTest, BandwidthGroupListing) {
    ASSERT_TRUE(make_vm("vm", "idle 1\n"));
    // 1M means 1 MiB per second, which is 8 * 1024 = 8192 kbits per second in the 6.1 listing and
    // 8192 / 1024 = 8 Mbps in the 7.0 one.
    ASSERT_EQ(
        vbm({"bandwidthctl", "vm", "add", "net", "--type", "network", "--limit", "1M"}).status, 0);
    // make_pair turns both literals into const char*, so the two elements have the same type
    // despite their different lengths. The braced list needs that for its type to be deduced.
    for (auto& c :
         {std::make_pair("6.1", "Name: 'net', Type: Network, Limit: 8192 kbits/sec\n"),
          std::make_pair("7.0", "#0: Name: 'net', Type: Network, Limit: 8 Mbps (1 MiB/s)\n")}) {
        // Only the profile changes between the rounds. The group was stored once, so the
        // difference comes from the way each series prints it.
        write_file(home_ + "/sim-profile", std::string(c.first) + "\n");
        // Compared for equality, so the listing must consist of this one line, without a heading
        // or a blank line around it.
        EXPECT_EQ(vbm({"bandwidthctl", "vm", "list"}).out, c.second) << c.first;
    }
}

TEST_F(ProfilesTest, EnvironmentWinsOverTheHomesFiles) {
    // Both files hold values that differ from the ones set in the environment below, so it can be
    // seen which source was used.
    write_file(home_ + "/sim-profile", "5.2\n");
    write_file(home_ + "/sim-host", "no-vtx\n");
    // The variable is set in the child only, which leaves the later commands of this test to read
    // the file again.
    RunResult r = vbm_in([] { setenv("VBOXSIM_PROFILE", "7.1", 1); }, {"--version"});
    EXPECT_EQ(r.out, "7.1.16r168907\n");
    // Set but empty still counts as set: it means a host without special facts and hides the
    // no-vtx in the file. If empty were treated like unset, the answer would be no.
    r = vbm_in([] { setenv("VBOXSIM_HOST", "", 1); }, {"list", "hostinfo"});
    EXPECT_NE(r.out.find("Processor supports HW virtualization: yes\n"), std::string::npos)
        << r.out;
    // With neither variable set the profile file applies again, which also shows that the
    // overrides above have not been stored.
    EXPECT_EQ(vbm({"--version"}).out, "5.2.44r139111\n");
}

// An empty or damaged VirtualBox.xml: the service can't start, so every
// command but --version fails.
TEST_F(ProfilesTest, BrokenRegistryFailsEveryCommand) {
    // The two texts fail differently in the XML parser: the first has nothing to read, the second
    // has something that doesn't begin with a tag.
    for (const char* text : {"", "garbage\n"}) {
        write_file(home_ + "/VirtualBox.xml", text);
        RunResult r = vbm({"list", "vms"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(
            r.out.find(
                "VBoxManage: error: Failed to create the VirtualBox object!\n"
                "VBoxManage: error: " +
                std::string(*text ? "Start tag expected, '<' not found." : "Document is empty.") +
                "\nVBoxManage: error: Location: '" + home_ +
                "/VirtualBox.xml', line 1 (0), column 1.\n"
                "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
                "VirtualBoxWrap, interface IVirtualBox\n"),
            std::string::npos)
            << r.out;
        // Checked while the damaged file is still in place: printing the version must not depend
        // on the registry.
        EXPECT_EQ(vbm({"--version"}).status, 0);
    }
    // A missing registry is not a damaged one. Without the file the home counts as new and the
    // same command succeeds, so the failures above came from the content alone.
    unlink((home_ + "/VirtualBox.xml").c_str());
    EXPECT_EQ(vbm({"list", "vms"}).status, 0);
}

}  // namespace
