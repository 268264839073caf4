// Command outputs and registry state, one VBoxManage process per step.
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/sim_fixture.h"

namespace {

// Runs sequences of VBoxManage commands against the simulator and compares exit statuses, output
// text and the files left on disk. run_table takes a list of Steps that share the fixture's
// directories, so a step builds on what earlier ones created, attached or removed, and reordering
// them changes the results. Tests call vbm directly where they need the exact output or a value,
// such as a UUID, for a later command. The expected status is 2 for a malformed command line and 1
// for a well-formed request that fails.
struct Step {
    std::vector<std::string> args;
    int status;
    std::string expect;  // substring of the merged output ("" = no check)
};

class CommandsTest : public SimTest {
  protected:
    // Uses EXPECT, not ASSERT, so a failed step does not end the table. Later steps that relied on
    // it may then fail as well, which makes the first reported failure the one to look at.
    void run_table(const std::vector<Step>& steps) {
        for (auto& s : steps) {
            RunResult r = vbm(s.args);
            std::string cmd;
            // The joined text serves the failure message and has no quoting: an empty argument, as
            // after --setuuid, shows up as two spaces in a row.
            for (auto& a : s.args) cmd += a + " ";
            EXPECT_EQ(r.status, s.status) << cmd << "\n" << r.out;
            // Finding an empty string gives position 0, so a step with no expected text passes
            // here without a special case.
            EXPECT_NE(r.out.find(s.expect), std::string::npos) << cmd << "\n" << r.out;
        }
    }
};

// The 6.1 layouts; what other series print differently is in profiles_test.cc.
TEST_F(CommandsTest, QueriesAnswerInTheRealFormats) {
    // Must come before the first command: without this file the simulator answers as 7.2.6, the
    // default that faults_test.cc expects, and the exact 6.1.38 texts below would not match.
    write_file(home_ + "/sim-profile", "6.1\n");
    run_table({
        {{"--version"}, 0, "6.1.38r153438\n"},
        {{"list", "hostinfo"}, 0, "\nProcessor count: "},
        {{"list", "systemproperties"}, 0, "Default Guest Additions ISO:     /"},
        {{"list", "extpacks"}, 0, "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"},
        {{"list", "extpacks"}, 0, "VRDE Module:  VBoxVRDP\n"},
        {{"list", "vms"}, 0, ""},
        {{"list", "bogus"}, 2, "Syntax error: "},
        {{"frobnicate"}, 2, "Syntax error: Invalid command 'frobnicate'"},
        {{}, 2, "Syntax error: "},
    });
    // The table accepts its text anywhere in the output; this comparison also rules out extra
    // lines before or after the version.
    EXPECT_EQ(vbm({"--version"}).out, "6.1.38r153438\n");
    std::string ifs = vbm({"list", "bridgedifs"}).out;  // empty on a host without interfaces
    if (!ifs.empty()) {
        // rfind with position 0 can match at the very start and nowhere else, so this is a
        // starts-with test that does not search the rest of the text.
        EXPECT_EQ(ifs.rfind("Name:            ", 0), 0u) << ifs;
        // Relies on the check for empty output above: with size 0 the subtraction would wrap to a
        // huge offset and substr would throw.
        EXPECT_EQ(ifs.substr(ifs.size() - 2), "\n\n") << "a blank line follows every interface";
    }
    std::string svc = read_file(home_ + "/VBoxSVC.log");
    // The match stops after the revision, which leaves the rest of the log line free to differ.
    // The process ID differs from run to run, so the next check looks for its label alone.
    EXPECT_EQ(svc.rfind("00:00:00.002000 main     VirtualBox XPCOM Server 6.1.38 r153438 ", 0), 0u)
        << svc;
    EXPECT_NE(svc.find(" main     Process ID: "), std::string::npos);
}

TEST_F(CommandsTest, CreationSequenceAndItsFailures) {
    std::string disk = slot_ + "/disk.vdi";
    // The image has to exist before the storageattach steps, since a missing file is refused, as
    // the step with missing.vdi shows.
    write_file(disk, "idle 10\n");
    const std::string ctl = "Hard Disk Controller";
    // Failing steps stand right after the state they need: a second createvm, NAT rule,
    // controller, share or bandwidth group collides with the one just made. The NAT rule has an
    // empty name, so one is built from protocol, host port and guest port, here tcp_2222_80, and
    // the same rule given again clashes on that name. With --portcount 3 the valid ports are 0 to
    // 2, so port 5 is out of range.
    run_table({
        {{"createvm", "--name", "vm1", "--basefolder", slot_, "--ostype", "Linux26_64",
          "--register"},
         0,
         "Virtual machine 'vm1' is created and registered.\nUUID: "},
        {{"createvm", "--name", "vm1", "--basefolder", slot_, "--register"},
         1,
         "already exists\nVBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)"},
        {{"createvm", "--basefolder", slot_}, 2, "error: Parameter --name is required"},
        {{"modifyvm", "vm1", "--description", "d", "--memory", "512", "--cpus", "2"}, 0, ""},
        {{"modifyvm", "vm1", "--acpi", "on", "--ioapic", "on", "--boot1", "disk", "--boot2", "dvd",
          "--boot3", "none", "--boot4", "none"},
         0,
         ""},
        {{"modifyvm", "vm1", "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
         0,
         ""},
        {{"modifyvm", "vm1",           "--usb",    "off",        "--uart1",
          "off",      "--uart2",       "off",      "--lpt1",     "off",
          "--lpt2",   "off",           "--audio",  "none",       "--clipboard",
          "disabled", "--draganddrop", "disabled", "--hwvirtex", "off"},
         0,
         ""},
        {{"modifyvm", "vm1", "--natpf1", ",tcp,127.0.0.1,2222,,80"}, 0, ""},
        {{"modifyvm", "vm1", "--natpf1", ",tcp,127.0.0.1,2222,,80"},
         1,
         "A NAT rule of this name already exists"},
        {{"modifyvm", "vm1", "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary",
          "default", "--vrdeauthtype", "null", "--vrdeport", "5000", "--vrdeaddress", "127.0.0.1"},
         0,
         ""},
        {{"modifyvm", "vm1", "--vrdeaddress", "127.0.0.1 x"}, 2, "Invalid --vrdeaddress argument"},
        {{"modifyvm", "vm1", "--memory", "lots"}, 2, "Invalid --memory argument 'lots'"},
        {{"modifyvm", "vm1", "--bogus", "x"}, 2, "Unknown option: --bogus"},
        {{"modifyvm", "ghost", "--memory", "1"},
         1,
         "Could not find a registered machine named 'ghost'\nVBoxManage: error: Details: code "
         "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
        {{"storagectl", "vm1", "--name", ctl, "--add", "sata", "--controller", "IntelAHCI",
          "--hostiocache", "off", "--portcount", "3"},
         0,
         ""},
        {{"storagectl", "vm1", "--name", ctl, "--add", "sata"},
         1,
         "Storage controller named 'Hard Disk Controller' already exists"},
        {{"storagectl", "vm1", "--name", "Floppy Controller", "--add", "floppy"}, 0, ""},
        {{"storagectl", "vm1", "--name", "X", "--add", "ide", "--controller", "IntelAHCI"},
         2,
         "Invalid --controller argument 'IntelAHCI'"},
        {{"storageattach", "vm1", "--storagectl", ctl, "--port", "0", "--device", "0", "--type",
          "hdd", "--setuuid", "", "--medium", disk},
         0,
         ""},
        {{"storageattach", "vm1", "--storagectl", ctl, "--port", "1", "--device", "0", "--type",
          "hdd", "--medium", slot_ + "/missing.vdi"},
         1,
         "Could not find file for the medium '" + slot_ + "/missing.vdi' (VERR_FILE_NOT_FOUND)"},
        {{"storageattach", "vm1", "--storagectl", ctl, "--port", "5", "--device", "0", "--type",
          "hdd", "--medium", disk},
         1,
         "out of range"},
        {{"storageattach", "vm1", "--storagectl", "Nope", "--port", "0", "--device", "0", "--type",
          "hdd", "--medium", disk},
         1,
         "Could not find a storage controller named 'Nope'"},
        {{"sharedfolder", "add", "vm1", "--name", "shared", "--hostpath", shared_}, 0, ""},
        {{"sharedfolder", "add", "vm1", "--name", "shared", "--hostpath", shared_},
         1,
         "Shared folder named 'shared' already exists"},
        {{"sharedfolder", "add", "vm1", "--name", "rel", "--hostpath", "rel/dir"},
         1,
         "is not absolute"},
        {{"bandwidthctl", "vm1", "add", "vm1_net", "--type", "network", "--limit", "1024G"}, 0, ""},
        {{"bandwidthctl", "vm1", "add", "vm1_net", "--type", "network", "--limit", "1M"},
         1,
         "already exists"},
        {{"bandwidthctl", "vm1", "set", "vm1_net", "--limit", "512K"}, 0, ""},
        {{"bandwidthctl", "vm1", "set", "other", "--limit", "512K"}, 1, "VBOX_E_OBJECT_NOT_FOUND"},
        {{"bandwidthctl", "vm1", "set", "vm1_net", "--limit", "12X"}, 2, "Limit '12X' is invalid"},
    });
    std::string info = vbm({"showvminfo", "vm1", "--machinereadable"}).out;
    // Most of the expected lines include their newline, which pins the end of the value:
    // "memory=512\n" would not accept 5120. The disk line stops at the opening quote because the
    // path after it depends on the slot directory.
    for (const char* line :
         {"name=\"vm1\"\n", "ostype=\"Linux 2.6 / 3.x / 4.x (64-bit)\"\n", "memory=512\n",
          "cpus=2\n", "VMState=\"poweroff\"\n", "\"Hard Disk Controller-0-0\"=\"",
          "Forwarding(0)=\"tcp_2222_80,tcp,127.0.0.1,2222,,80\"\n", "cableconnected1=\"off\"\n",
          "vrde=\"on\"\n", "vrdeaddress=\"127.0.0.1\"\n", "description=\"d\"\n",
          "BandwidthGroup0=vm1_net,Network,0\n", "SharedFolderNameMachineMapping1=\"shared\"\n"})
        EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
    // This machine has no snapshots, so no snapshot key may appear at the start of a line.
    EXPECT_EQ(info.find("\nSnapshotName"), std::string::npos);
}

TEST_F(CommandsTest, MediaRegistrationAndDeletion) {
    // The last argument asks for the floppy drive as well; the steps below count on its controller
    // and on the image vm1.img.
    ASSERT_TRUE(make_vm("vm1", "idle 10\n", true));
    std::string disk = slot_ + "/vm1.vdi", img = slot_ + "/vm1.img", iso = slot_ + "/vm1.iso";
    write_file(iso, "iso\n");
    std::string uuid = vbm({"showvminfo", "vm1", "--machinereadable"}).out;
    // Skips the 6 characters of UUID=" and takes the 36 of a textual UUID. The first match is
    // used, so the machine's own UUID has to be printed before any other key ending in UUID. If
    // the key were missing, npos + 6 would wrap to 5 and the showhdinfo step would compare
    // unrelated text.
    uuid = uuid.substr(uuid.find("UUID=\"") + 6, 36);
    // Media can be closed after their controllers are removed, as that detaches them; before that,
    // closemedium answers "in use". Removing the hard disk controller first also means that
    // unregistervm --delete finds no attached disk, so vm1.vdi is still there for its own
    // closemedium --delete. The ISO is closed twice with success, because a plain close leaves the
    // file and it can be opened again by path. After --delete the file is gone and the next close
    // reports VERR_FILE_NOT_FOUND.
    run_table({
        {{"storageattach", "vm1", "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
          "0", "--type", "dvddrive", "--medium", iso},
         0,
         ""},
        {{"closemedium", "dvd", iso},
         1,
         "Medium '" + iso +
             "' cannot be closed because it is still attached to 1 virtual machines\n"
             "VBoxManage: error: Details: code VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
        {{"closemedium", "dvd", slot_ + "/none.iso"},
         1,
         "Could not find file for the medium '" + slot_ +
             "/none.iso' (VERR_FILE_NOT_FOUND)\n"
             "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)"},
        {{"showhdinfo", disk}, 0, "In use by VMs:  vm1 (UUID: " + uuid + ")\n"},
        {{"showhdinfo", slot_ + "/none.vdi"}, 1, "VBOX_E_FILE_ERROR (0x80bb0004)"},
        {{"closemedium", "disk", disk}, 1, "VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
        {{"storagectl", "vm1", "--name", "Nope", "--remove"}, 1, "VBOX_E_OBJECT_NOT_FOUND"},
        {{"storagectl", "vm1", "--name", "Hard Disk Controller", "--remove"}, 0, ""},
        {{"storagectl", "vm1", "--name", "Floppy Controller", "--remove"}, 0, ""},
        {{"unregistervm", "vm1", "--delete"}, 0, ""},
        {{"showvminfo", "vm1", "--machinereadable"}, 1, "VBOX_E_OBJECT_NOT_FOUND"},
        {{"unregistervm", "vm1", "--delete"}, 1, "Could not find a registered machine named 'vm1'"},
        {{"closemedium", "floppy", img}, 0, ""},
        {{"closemedium", "dvd", iso}, 0, ""},
        {{"closemedium", "dvd", iso, "--delete"}, 0, ""},
        {{"closemedium", "dvd", iso}, 1, "VERR_FILE_NOT_FOUND"},
        {{"closemedium", "disk", disk, "--delete"}, 0, ""},
        {{"closemedium", "disk", disk}, 1, "VERR_FILE_NOT_FOUND"},
    });
    EXPECT_NE(access(img.c_str(), F_OK), -1) << "closemedium without --delete keeps the file";
    EXPECT_EQ(access(disk.c_str(), F_OK), -1);
    EXPECT_EQ(access(iso.c_str(), F_OK), -1);
    EXPECT_EQ(access((slot_ + "/vm1").c_str(), F_OK), -1) << "the VM folder is removed";
    // All media have been closed by now, so the registry must hold no entry for them, including
    // the floppy image whose file was kept.
    EXPECT_EQ(read_file(home_ + "/VirtualBox.xml").find("<Medium "), std::string::npos);
}

// A disk carries its UUID: a copy of a registered image collides with it
// unless --setuuid "" gives it a new one, and a registered file replaced by
// another image (a fresh copy, a new inode) no longer matches the registry.
TEST_F(CommandsTest, MediaRegistryConflicts) {
    const std::string a = slot_ + "/a.vdi", b = slot_ + "/b.vdi", ctl = "c";
    write_file(a, "idle 30\n");
    for (const char* n : {"vm1", "vm2"}) {
        ASSERT_EQ(vbm({"createvm", "--name", n, "--basefolder", slot_, "--register"}).status, 0);
        ASSERT_EQ(vbm({"storagectl", n, "--name", ctl, "--add", "sata"}).status, 0);
    }
    // Uses port 0, device 0 of the given machine. With setuuid it adds --setuuid and an empty
    // argument, which has to reach the tool as an argument of its own. The refused attach of b
    // must leave the port free, because the same call is repeated with setuuid.
    auto attach = [&](const char* vm, const std::string& disk, bool setuuid) {
        std::vector<std::string> args = {"storageattach", vm,    "--storagectl", ctl,
                                         "--port",        "0",   "--device",     "0",
                                         "--type",        "hdd", "--medium",     disk};
        if (setuuid) args.insert(args.end(), {"--setuuid", ""});
        return vbm(args);
    };
    ASSERT_EQ(attach("vm1", a, false).status, 0);
    // The UUID sits at a fixed column of the first line: 16 characters of label and padding, then
    // 36 characters of UUID. A change in that layout breaks this line and the one that reads
    // fresh.
    std::string uuid = vbm({"showhdinfo", a}).out.substr(16, 36);
    // A plain file copy keeps the identity of the image, so a and b now claim the same UUID and
    // the attach to vm2 must be refused, naming both paths.
    ASSERT_EQ(system(("cp '" + a + "' '" + b + "'").c_str()), 0);
    RunResult r = attach("vm2", b, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.out.find(
            "VBoxManage: error: Cannot register the hard disk '" + b + "' {" + uuid +
            "} because a hard disk '" + a + "' with UUID {" + uuid +
            "} already exists\nVBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057)"),
        std::string::npos)
        << r.out;
    ASSERT_EQ(attach("vm2", b, true).status, 0) << "a fresh UUID";
    for (const char* n : {"vm1", "vm2"})
        EXPECT_EQ(vbm({"startvm", n}).status, 0) << "copies run side by side";
    // The machines must be off before their images are swapped, so that the startvm calls below
    // are new starts that compare the files with the registry.
    for (const char* n : {"vm1", "vm2"}) ASSERT_EQ(vbm({"controlvm", n, "poweroff"}).status, 0);
    // A fresh copy over b (new inode, the original header) and another image over a.
    std::string fresh = vbm({"showhdinfo", b}).out.substr(16, 36);
    // Copying to a second name and moving it over b gives the path a new inode; cp straight onto b
    // would rewrite the old file in place. The new b has the UUID of a, while the registry still
    // lists fresh for it.
    ASSERT_EQ(system(("cp '" + a + "' '" + b + ".new' && mv '" + b + ".new' '" + b + "'").c_str()),
              0);
    write_file(a + ".new", "idle 5\n");
    ASSERT_EQ(rename((a + ".new").c_str(), a.c_str()), 0);
    // The error must quote the value from the registry, not the one in the file: fresh for b on
    // vm2, uuid for a on vm1. The pair holds a const char*, so c.first is compared through
    // std::string to compare text and not pointers.
    for (auto& c : {std::make_pair("vm2", b), std::make_pair("vm1", a)}) {
        r = vbm({"startvm", c.first});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("of the medium '" + c.second + "' does not match the value {" +
                             (c.first == std::string("vm2") ? fresh : uuid) +
                             "} stored in the media registry ('" + home_ +
                             "/VirtualBox.xml')\nVBoxManage: error: Details: code NS_ERROR_FAILURE "
                             "(0x80004005)"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(vbm({"showhdinfo", c.second}).out.find("does not match the value"),
                  std::string::npos);
        // The refusal has to come before any change of state; the machine must not be left
        // starting or aborted.
        EXPECT_EQ(vm_state(c.first), "poweroff");
    }
}

TEST_F(CommandsTest, UnregisterDeleteRemovesAttachedDisksAndRegisterReadsTheDefinitionBack) {
    ASSERT_TRUE(make_vm("vm1", "idle 10\n"));
    std::string vbox = slot_ + "/vm1/vm1.vbox";
    // Without --delete the definition file stays, and registervm below needs it.
    ASSERT_EQ(vbm({"unregistervm", "vm1"}).status, 0);
    EXPECT_NE(access(vbox.c_str(), F_OK), -1);
    // The showhdinfo step proves that registervm restored the disk attachment from the .vbox file
    // and not just the name. As the disk is still attached, the final unregistervm --delete
    // removes it too, unlike in the media test above, where it had been detached first.
    run_table({
        {{"registervm", slot_ + "/nothere/nothere.vbox"}, 1, "-102 (File not found.)"},
        {{"registervm", vbox}, 0, ""},
        {{"registervm", vbox}, 1, "VBOX_E_OBJECT_IN_USE"},
        {{"showhdinfo", slot_ + "/vm1.vdi"}, 0, "In use by VMs:  vm1 (UUID: "},
        {{"unregistervm", "vm1", "--delete"}, 0, ""},
    });
    EXPECT_EQ(access((slot_ + "/vm1.vdi").c_str(), F_OK), -1) << "attached hard disks are deleted";
    EXPECT_EQ(access(vbox.c_str(), F_OK), -1);
}

TEST_F(CommandsTest, StoppedVmRefusesRunTimeCommands) {
    ASSERT_TRUE(make_vm("vm1", "idle 10\n"));
    // The machine is never started here. Bad arguments are reported before the state is looked at:
    // "frobnicate" and an execution cap of 0 give status 2, while pause on the same stopped
    // machine gives 1. An unknown machine likewise gets the "not found" answer and not "not
    // currently running".
    run_table({
        {{"controlvm", "vm1", "pause"}, 1, "Machine 'vm1' is not currently running"},
        {{"controlvm", "vm1", "resume"}, 1, "Machine 'vm1' is not currently running"},
        {{"controlvm", "vm1", "savestate"}, 1, "Machine 'vm1' is not currently running"},
        {{"controlvm", "ghost", "savestate"},
         1,
         "Could not find a registered machine named 'ghost'\nVBoxManage: error: Details: code "
         "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
        {{"snapshot", "ghost", "take", "talox_60"},
         1,
         "Could not find a registered machine named 'ghost'\nVBoxManage: error: Details: code "
         "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
        {{"snapshot", "vm1", "take"}, 2, "error: Missing snapshot name"},
        {{"controlvm", "vm1", "frobnicate"}, 2, "error: Invalid parameter 'frobnicate'"},
        {{"controlvm", "vm1", "cpuexecutioncap", "0"},
         2,
         "error: Invalid cpuexecutioncap argument"},
        {{"debugvm", "vm1", "statistics", "--pattern", "/Devices/*/TransmitBytes"},
         1,
         "Machine 'vm1' is not currently running."},
        {{"snapshot", "vm1", "list"}, 1, "This machine does not have any snapshots"},
        {{"snapshot", "vm1", "restorecurrent"}, 1, "This machine does not have any snapshots"},
        {{"snapshot", "vm1", "delete", "nope"}, 1, "Could not find a snapshot named 'nope'"},
        {{"startvm", "ghost"}, 1, "Could not find a registered machine named 'ghost'"},
    });
}

TEST_F(CommandsTest, SnapshotTreeListingAndDeletion) {
    ASSERT_TRUE(make_vm("vm1", "idle 10\n"));
    // Taken one after the other, so talox_1200 becomes the child of talox_600 and the current
    // snapshot.
    for (const char* n : {"talox_600", "talox_1200"})
        EXPECT_NE(vbm({"snapshot", "vm1", "take", n}).out.find("Snapshot taken. UUID: "),
                  std::string::npos);
    std::string list = vbm({"snapshot", "vm1", "list"}).out;
    // An ASSERT because the UUID cut from this text is used for the deletion below.
    ASSERT_NE(list.find("   Name: talox_600 (UUID: "), std::string::npos) << list;
    // A child is indented three spaces deeper than its parent, six here against three for the
    // root.
    EXPECT_NE(list.find("\n      Name: talox_1200 (UUID: "), std::string::npos) << list;
    // The star marks the current snapshot, which is the last one taken and so ends the list.
    EXPECT_EQ(list.substr(list.size() - 4), ") *\n") << list;
    std::string info = vbm({"showvminfo", "vm1", "--machinereadable"}).out;
    // The key holds the position in the tree: the root has no suffix and its first child has -1.
    // CurrentSnapshotNode names that key, not the snapshot.
    EXPECT_NE(info.find("SnapshotName-1=\"talox_1200\""), std::string::npos) << info;
    EXPECT_NE(info.find("CurrentSnapshotNode=\"SnapshotName-1\""), std::string::npos) << info;
    // Skips the 7 characters of "(UUID: ". The root is listed first, so this is talox_600. It is
    // deleted by UUID and the other one by name, which covers both forms.
    std::string first = list.substr(list.find("(UUID: ") + 7, 36);
    EXPECT_EQ(vbm({"snapshot", "vm1", "delete", first}).status, 0);
    list = vbm({"snapshot", "vm1", "list"}).out;
    EXPECT_EQ(list.find("talox_600"), std::string::npos);
    EXPECT_NE(list.find("   Name: talox_1200 (UUID: "), std::string::npos) << "child moves up";
    EXPECT_EQ(vbm({"snapshot", "vm1", "delete", "talox_1200"}).status, 0);
    EXPECT_EQ(vbm({"snapshot", "vm1", "list"}).status, 1);
}

TEST_F(CommandsTest, ArgumentsReachTheToolVerbatimThroughTheShell) {
    // The controller's quoting: double quotes, with \ " $ ` escaped.
    const std::string tricky = "a \"b\" $HOME `echo x` c\\d 'e'";
    std::string quoted = "\"";
    // Inside double quotes the shell still interprets these four characters, so they get a
    // backslash. Single quotes are literal there and stay as they are; "b" becomes \"b\" and c\d
    // becomes c\\d.
    for (char c : tricky) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
        quoted += c;
    }
    quoted += "\"";
    RunResult r = shell("VBoxManage -q createvm --name " + quoted + " --basefolder \"" + slot_ +
                        "\" --register 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> log = command_log();
    ASSERT_EQ(log.size(), 1u);
    // The log entry is a JSON array, so quotes and backslashes are escaped once more, but $HOME
    // and the backticks must appear unexpanded. The redirection is consumed by the shell and is
    // not among the arguments.
    EXPECT_EQ(log[0],
              "[\"-q\",\"createvm\",\"--name\",\"a \\\"b\\\" $HOME `echo x` c\\\\d 'e'\","
              "\"--basefolder\",\"" +
                  slot_ + "\",\"--register\"]");
    EXPECT_NE(vbm({"showvminfo", tricky, "--machinereadable"}).out.find("name=\"a \\\"b\\\""),
              std::string::npos);
}

TEST_F(CommandsTest, ParallelInvocationsLoseNoRegistryChange) {
    const int kProcs = 8;
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
        // The children run their commands at the same time on one home directory, so a read and
        // rewrite of the registry without a lock would drop entries. Assertions failing in a child
        // would not reach the parent's results, hence the outcome travels in the exit status.
        pid_t p = fork();
        if (p == 0) {
            std::string n = "vm" + std::to_string(i), disk = slot_ + "/" + n + ".vdi";
            write_file(disk, "idle 1\n# " + n + "\n");  // images of their own, not copies
            bool ok =
                vbm({"createvm", "--name", n, "--basefolder", slot_, "--register"}).status == 0 &&
                vbm({"storagectl", n, "--name", "c", "--add", "sata"}).status == 0 &&
                vbm({"storageattach", n, "--storagectl", "c", "--port", "0", "--device", "0",
                     "--type", "hdd", "--medium", disk})
                        .status == 0;
            // _exit skips the exit handlers and destructors copied from the parent, so a child
            // neither runs the fixture's clean-up nor flushes inherited output a second time.
            _exit(ok ? 0 : 1);
        }
        kids.push_back(p);
    }
    for (pid_t p : kids) {
        int st = 0;
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // Read after all children have been waited for. Machines and disks are entered by different
    // commands, createvm and storageattach, so both lists are checked for a lost entry.
    std::string vms = vbm({"list", "vms"}).out, hdds = vbm({"list", "hdds"}).out;
    for (int i = 0; i < kProcs; ++i) {
        std::string n = "vm" + std::to_string(i);
        EXPECT_NE(vms.find("\"" + n + "\" {"), std::string::npos) << vms;
        EXPECT_NE(hdds.find(slot_ + "/" + n + ".vdi"), std::string::npos) << hdds;
    }
}

}  // namespace
