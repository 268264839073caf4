// Output shapes of the real tool that the other suites only touch in passing:
// the key order of showvminfo, the NIC attachment lines, the three-line COM
// error block, medium states and the machine-readable snapshot list.
#include <sstream>

#include "tests/support/sim_fixture.h"

namespace {

// Runs VBoxManage commands against a small test VM and compares the text that comes back, so a
// change in wording, key order or line breaks fails here. Listings are checked in two ways:
// keys_in reduces a machine-readable listing to the keys under test so that their order can be
// compared, while substring searches pin exact lines, often with a leading newline so that a match
// begins at the start of a line. Each test makes its own VM first, then issues the commands that
// start, save or change it and reads the listing again after the step it is about.
class FormatsTest : public SimTest {
  protected:
    // Hands back the output alone and drops the exit status, so a showvminfo that failed shows up
    // in the caller as text that is not found.
    std::string info(const std::string& vm) {
        return vbm({"showvminfo", vm, "--machinereadable"}).out;
    }
};

// The keys of a machine-readable listing, in order, that are in `wanted`.
std::vector<std::string> keys_in(const std::string& text, const std::vector<std::string>& wanted) {
    // Collected in the order of the listing, not of `wanted`: for the lines name, memory, UUID and
    // a wanted list of UUID, name the result is name, UUID.
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The key ends at the first '=', so a value may contain more of them. A line without '='
        // makes find return npos and counts as a key in full. Quotes around a key stay part of it.
        std::string key = line.substr(0, line.find('='));
        // Keys outside `wanted` are dropped, so the listing may grow without breaking a caller. A
        // key printed twice is collected twice, which makes the comparison with a list of unique
        // keys fail.
        for (auto& w : wanted)
            if (key == w) out.push_back(key);
    }
    return out;
}

TEST_F(FormatsTest, ShowvminfoKeysComeInTheRealOrder) {
    ASSERT_TRUE(make_vm("vm", "idle 30\n"));
    // Serves both as the filter and as the expected result. It skips some numbered keys on purpose
    // of brevity, such as those between nic2 and nic8 or uart1 and uart4; the skipped ones may
    // appear or not without effect on the test.
    const std::vector<std::string> order = {"name",
                                            "groups",
                                            "ostype",
                                            "UUID",
                                            "CfgFile",
                                            "SnapFldr",
                                            "LogFldr",
                                            "hardwareuuid",
                                            "memory",
                                            "pagefusion",
                                            "vram",
                                            "cpuexecutioncap",
                                            "hpet",
                                            "cpu-profile",
                                            "chipset",
                                            "firmware",
                                            "cpus",
                                            "pae",
                                            "longmode",
                                            "triplefaultreset",
                                            "apic",
                                            "x2apic",
                                            "nested-hw-virt",
                                            "cpuid-portability-level",
                                            "bootmenu",
                                            "boot1",
                                            "boot2",
                                            "boot3",
                                            "boot4",
                                            "acpi",
                                            "ioapic",
                                            "biosapic",
                                            "biossystemtimeoffset",
                                            "rtcuseutc",
                                            "hwvirtex",
                                            "nestedpaging",
                                            "largepages",
                                            "vtxvpid",
                                            "vtxux",
                                            "paravirtprovider",
                                            "effparavirtprovider",
                                            "VMState",
                                            "VMStateChangeTime",
                                            "graphicscontroller",
                                            "monitorcount",
                                            "accelerate3d",
                                            "accelerate2dvideo",
                                            "teleporterenabled",
                                            "teleporterport",
                                            "teleporteraddress",
                                            "teleporterpassword",
                                            "tracing-enabled",
                                            "tracing-allow-vm-access",
                                            "tracing-config",
                                            "autostart-enabled",
                                            "autostart-delay",
                                            "defaultfrontend",
                                            "vmprocpriority",
                                            "storagecontrollername0",
                                            "natnet1",
                                            "macaddress1",
                                            "cableconnected1",
                                            "nic1",
                                            "nictype1",
                                            "nicspeed1",
                                            "mtu",
                                            "sockSnd",
                                            "sockRcv",
                                            "tcpWndSnd",
                                            "tcpWndRcv",
                                            "nic2",
                                            "nic8",
                                            "hidpointing",
                                            "hidkeyboard",
                                            "uart1",
                                            "uart4",
                                            "lpt1",
                                            "lpt2",
                                            "audio",
                                            "clipboard",
                                            "draganddrop",
                                            "vrde",
                                            "usb",
                                            "ehci",
                                            "xhci",
                                            "SharedFolderNameMachineMapping1",
                                            "SharedFolderPathMachineMapping1",
                                            "recording_enabled",
                                            "GuestMemoryBalloon"};
    std::string text = info("vm");
    // One comparison covers presence, order and uniqueness: a missing key shortens the result, a
    // repeated one lengthens it, and a moved one changes the sequence.
    EXPECT_EQ(keys_in(text, order), order) << text;
    // keys_in throws the values away, so a few are pinned here as whole lines. The numeric ones
    // are printed bare, while vmprocpriority has its value in quotes.
    for (const char* line :
         {"cpuid-portability-level=0\n", "biossystemtimeoffset=0\n", "teleporterport=0\n",
          "autostart-delay=0\n", "vmprocpriority=\"default\"\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("VMStateFile="), std::string::npos) << "only a saved machine has one";
}

TEST_F(FormatsTest, SavedMachineNamesItsStateFile) {
    ASSERT_TRUE(make_vm("vm", "idle 30\n"));
    // No --type is given, yet the running machine must report a headless session below.
    ASSERT_EQ(vbm({"startvm", "vm"}).status, 0);
    std::string running = info("vm");
    EXPECT_NE(running.find("\nSessionName=\"headless\"\n"), std::string::npos) << running;
    // Saving needs a running machine, so this has to come after the start. The listing is then
    // read afresh, as `running` still holds the earlier state.
    ASSERT_EQ(vbm({"controlvm", "vm", "savestate"}).status, 0);
    std::string text = info("vm");
    // Only the folder part of the path is fixed here; the file name inside Snapshots is left open
    // and just its ending is checked further down.
    size_t p = text.find("\nVMStateFile=\"" + slot_ + "/vm/Snapshots/");
    ASSERT_NE(p, std::string::npos) << text;
    // The time must come before the state file. This also catches a missing time key, since find
    // would then return npos, which is larger than p.
    EXPECT_LT(text.find("\nVMStateChangeTime="), p);
    // The search starts at p, so a .sav ending that occurs earlier in the listing can't satisfy
    // it.
    EXPECT_NE(text.find(".sav\"\n", p), std::string::npos) << text;
}

TEST_F(FormatsTest, NicLinesFollowTheAttachmentType) {
    ASSERT_TRUE(make_vm("vm", "idle 30\n"));
    struct Case {
        // The value given to --nic1. The listing may spell it differently, as generic and Generic
        // show, hence the separate `nic` field.
        const char* type;
        const char* first;  // the attachment line before macaddress1, "" for none
        const char* nic;    // the nic1 value
    } cases[] = {
        {"nat", "natnet1=\"nat\"\n", "nat"},
        {"bridged", "bridgeadapter1=\"\"\n", "bridged"},
        {"intnet", "intnet1=\"intnet\"\n", "intnet"},
        {"hostonly", "hostonlyadapter1=\"\"\n", "hostonly"},
        {"generic", "generic1=\"\"\n", "Generic"},
        {"natnetwork", "nat-network1=\"NatNetwork\"\n", "natnetwork"},
        {"null", "", "null"},
    };
    // One VM is switched from type to type, so every round after the first also shows that the
    // attachment line of the type before it has been replaced.
    for (auto& c : cases) {
        ASSERT_EQ(vbm({"modifyvm", "vm", "--nic1", c.type}).status, 0) << c.type;
        std::string text = info("vm");
        std::string nic = std::string("\nnic1=\"") + c.nic + "\"\n";
        EXPECT_NE(text.find(nic), std::string::npos) << c.type << "\n" << text;
        // Points at the newline in front of macaddress1, which is also the end of the line before
        // it.
        size_t mac = text.find("\nmacaddress1=");
        ASSERT_NE(mac, std::string::npos) << c.type;
        std::string before = text.substr(0, mac + 1);
        // Cuts out the last complete line, with its newline. The search starts at size - 2 to step
        // over the final newline: for "x=1\ny=2\n", of size 8, it starts at 6, finds the newline
        // at 3 and leaves "y=2\n".
        std::string prev_line = before.substr(before.rfind('\n', before.size() - 2) + 1);
        // An empty `first` means that no attachment line is printed. Any adapter key of this slot
        // would end in "1=", so the line before must not contain that.
        if (*c.first)
            EXPECT_EQ(prev_line, c.first) << c.type;
        else
            EXPECT_EQ(prev_line.find("1="), std::string::npos) << c.type << ": " << prev_line;
        // The mtu line stands for the NAT settings. It is compared with the type in both
        // directions: it must be there for nat and must be missing for the others, natnetwork
        // included.
        bool nat_only = text.find("\nmtu=\"0\"\n") != std::string::npos;
        EXPECT_EQ(nat_only, std::string(c.type) == "nat") << c.type;
    }
    // none is not the same as null: a null adapter keeps its MAC address line, as the last round
    // of the loop required, while none leaves no such line.
    ASSERT_EQ(vbm({"modifyvm", "vm", "--nic1", "none"}).status, 0);
    std::string text = info("vm");
    EXPECT_NE(text.find("\nnic1=\"none\"\n"), std::string::npos);
    EXPECT_EQ(text.find("macaddress1="), std::string::npos) << "a disabled adapter has one line";
}

// A failed COM call prints message, Details with the callee, and Context.
TEST_F(FormatsTest, CallErrorsCarryCalleeAndContext) {
    ASSERT_TRUE(make_vm("vm", "idle 30\n"));
    // Each call asks for something that can't be done: a controller name that make_vm has already
    // used, a port the controller doesn't have, or a controller, folder, group, medium or snapshot
    // that doesn't exist.
    const std::vector<std::vector<std::string>> calls = {
        {"storagectl", "vm", "--name", "Hard Disk Controller", "--add", "sata"},
        {"storagectl", "vm", "--name", "Nope", "--remove"},
        {"storageattach", "vm", "--storagectl", "Nope", "--port", "0", "--device", "0", "--type",
         "hdd", "--medium", slot_ + "/vm.vdi"},
        {"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "9", "--device",
         "0", "--type", "hdd", "--medium", slot_ + "/vm.vdi"},
        {"sharedfolder", "remove", "vm", "--name", "nope"},
        {"bandwidthctl", "vm", "set", "nope", "--limit", "1M"},
        {"showhdinfo", "6c1a2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
        {"snapshot", "vm", "delete", "nope"},
    };
    for (auto& args : calls) {
        RunResult r = vbm(args);
        EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
        size_t details = r.out.find("VBoxManage: error: Details: code ");
        ASSERT_NE(details, std::string::npos) << r.out;
        // Starts at the Details line, so offsets found in `rest` can be compared with the length
        // of that line.
        std::string rest = r.out.substr(details);
        std::string details_line = rest.substr(0, rest.find('\n'));
        const std::string callee = ", callee nsISupports";
        // Guards the subtraction in the next check: sizes are unsigned, so a line shorter than the
        // callee text would wrap round to a huge offset.
        ASSERT_GT(details_line.size(), callee.size()) << r.out;
        // Compares the end of the line, so the callee has to be the last thing on it.
        EXPECT_EQ(details_line.substr(details_line.size() - callee.size()), callee) << r.out;
        // Context must follow directly. For a Details line of 90 characters its newline is at
        // index 90, and the match, which begins with that newline, must be found there; a line in
        // between would move it.
        EXPECT_EQ(rest.find("\nVBoxManage: error: Context: \""), details_line.size()) << r.out;
    }
}

TEST_F(FormatsTest, MediumInformationWhileInUse) {
    ASSERT_TRUE(make_vm("vm", "idle 30\n"));
    const std::string disk = slot_ + "/vm.vdi";
    // Taken before the VM starts: an attached disk of a stopped machine is still in state created.
    std::string idle = vbm({"showhdinfo", disk}).out;
    EXPECT_NE(idle.find("\nState:          created\n"), std::string::npos) << idle;
    // Three lines are matched as one string, so their order and that nothing stands between them
    // are checked too. The match stops before the UUID, which isn't known here.
    EXPECT_NE(idle.find("\nEncryption:     disabled\nProperty:       AllocationBlockSize=1048576\n"
                        "In use by VMs:  vm (UUID: "),
              std::string::npos)
        << idle;
    // The running VM holds its disk for writing, which is what turns the state into locked write.
    ASSERT_EQ(vbm({"startvm", "vm"}).status, 0);
    std::string busy = vbm({"showhdinfo", disk}).out;
    EXPECT_NE(busy.find("\nState:          locked write\n"), std::string::npos) << busy;
}

TEST_F(FormatsTest, MachineReadableSnapshotList) {
    ASSERT_TRUE(make_vm("vm", "idle 30\n"));
    ASSERT_EQ(vbm({"snapshot", "vm", "take", "s1"}).status, 0);
    // The second snapshot becomes the child of the first, which gives it the "-1" suffix in the
    // keys, and it becomes the current one.
    ASSERT_EQ(vbm({"snapshot", "vm", "take", "s2"}).status, 0);
    RunResult r = vbm({"snapshot", "vm", "list", "--machinereadable"});
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> keys = {
        "SnapshotName",        "SnapshotUUID",        "SnapshotName-1",     "SnapshotUUID-1",
        "CurrentSnapshotName", "CurrentSnapshotUUID", "CurrentSnapshotNode"};
    EXPECT_EQ(keys_in(r.out, keys), keys) << r.out;
    // "Name: " belongs to the listing for people; none of it may be mixed into the
    // machine-readable one.
    EXPECT_EQ(r.out.find("Name: "), std::string::npos) << r.out;
    // The node holds the key of the current snapshot, not its name: s2 is current and is listed
    // under SnapshotName-1.
    EXPECT_NE(r.out.find("CurrentSnapshotNode=\"SnapshotName-1\"\n"), std::string::npos);
}

}  // namespace

namespace {

// Adding or removing a group on a running VM prints an error but exits 0;
// setting its limit works live. A DVD slot carries the 6.x eject keys.
TEST_F(FormatsTest, BandwidthGroupsAndDvdOnARunningVm) {
    ASSERT_TRUE(make_vm("vm", "idle 30\n"));
    const std::string iso = std::string(GW_BINARY_DIR) + "/sim/bin/VBoxGuestAdditions.iso";
    // Port 1 and device 0 return as the "-1-0" in the key looked for below.
    ASSERT_EQ(vbm({"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "1",
                   "--device", "0", "--type", "dvddrive", "--medium", iso})
                  .status,
              0);
    // Has to be done before the start, because a running VM refuses new groups. The limit is
    // deliberately unlike the 2M set later.
    ASSERT_EQ(vbm({"bandwidthctl", "vm", "add", "vm_net", "--type", "network", "--limit", "1024G"})
                  .status,
              0);
    ASSERT_EQ(vbm({"startvm", "vm"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        // The entire output, compared for equality, so "" means that the command must print
        // nothing.
        const char* out;
    } cases[] = {
        {{"bandwidthctl", "vm", "add", "x", "--type", "network", "--limit", "1M"},
         0,
         "VBoxManage: error: Bandwidth groups cannot be created while the VM is running\n"},
        {{"bandwidthctl", "vm", "remove", "vm_net"},
         0,
         "VBoxManage: error: Bandwidth groups cannot be deleted while the VM is running\n"},
        {{"bandwidthctl", "vm", "set", "vm_net", "--limit", "2M"}, 0, ""},
    };
    // The order matters: setting the limit of vm_net after the refused removal works only if that
    // removal has left the group in place.
    for (auto& c : cases) {
        RunResult r = vbm(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[2];
        EXPECT_EQ(r.out, c.out) << c.args[2];
    }
    std::string text = info("vm");
    // The 2 comes from the live change to 2M, so the new limit has replaced the 1024G from before
    // the start.
    EXPECT_NE(text.find("\nBandwidthGroup0=vm_net,Network,2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\"Hard Disk Controller-1-0\"=\"" + iso + "\"\n"), std::string::npos);
    EXPECT_NE(text.find("\n\"Hard Disk Controller-tempeject\"=\"off\"\n"
                        "\"Hard Disk Controller-IsEjected\"=\"off\"\n"),
              std::string::npos)
        << text;
    // Once the machine is off, the removal that was refused above goes through and the group
    // leaves the listing.
    ASSERT_EQ(vbm({"controlvm", "vm", "poweroff"}).status, 0);
    EXPECT_EQ(vbm({"bandwidthctl", "vm", "remove", "vm_net"}).status, 0);
    EXPECT_EQ(info("vm").find("BandwidthGroup0="), std::string::npos);
}

}  // namespace
