// Operations read against fixed VBoxManage answers (the fake VBoxManage):
// the state table of poll, the snapshot list walk, counter sums, and answers
// the simulator does not give (a name line for another VM).

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>

#include "lib/clock.h"
#include "tests/support/controller_fixture.h"

namespace {

// Feeds one canned VBoxManage answer at a time to a controller and checks what it makes of it. A
// test stores the answer with set_fake_output, calls an operation on the shared vm member, then
// compares the return value, the fields it filled in, the text it logged and the command lines the
// fake recorded. An answer stays in force until the next set_fake_output, and recorded calls pile
// up until the fake_calls file is unlinked, so tests that compare counts or whole lists depend on
// a fresh record. The state remembered for logging can outlive a test.
class OutputsTest : public ControllerTest {
  protected:
    // Both names are set to the one the answers carry in their name="fakevm" line, and the
    // expected command lines below address the VM by it.
    void SetUp() override {
        ControllerTest::SetUp();
        use_fake_vboxmanage();
        vm.vm_master_name = vm.vm_name = "fakevm";
    }
    vboxmanage::VBOX_VM vm;
};

TEST_F(OutputsTest, PollStateTable) {
    // Columns after the state are the flags poll must set. A paused VM is online and suspended at
    // once, and a teleport target counts as restoring. The last row differs from the first just by
    // its capital letter and gives no flags: the comparison is case-sensitive, and an unknown word
    // reads as a VM that is not online.
    struct {
        const char* state;
        bool online, saving, restoring, suspended, crashed;
    } cases[] = {
        {"running", 1, 0, 0, 0, 0},
        {"paused", 1, 0, 0, 1, 0},
        {"starting", 1, 0, 0, 0, 0},
        {"stopping", 1, 0, 0, 0, 0},
        {"saving", 1, 1, 0, 0, 0},
        {"restoring", 1, 0, 1, 0, 0},
        {"livesnapshotting", 1, 0, 0, 0, 0},
        {"deletingsnapshotlive", 1, 0, 0, 0, 0},
        {"deletingsnapshotlivepaused", 1, 0, 0, 0, 0},
        {"aborted", 0, 0, 0, 0, 1},
        {"gurumeditation", 0, 0, 0, 0, 1},
        {"aborted-saved", 0, 0, 0, 0, 1},
        {"onlinesnapshotting", 1, 0, 0, 0, 0},
        {"teleporting", 1, 0, 0, 0, 0},
        {"teleportingpausedvm", 1, 0, 0, 0, 0},
        {"teleportingin", 1, 0, 1, 0, 0},
        // A machine without a VM process.
        {"poweroff", 0, 0, 0, 0, 0},
        {"saved", 0, 0, 0, 0, 0},
        {"teleported", 0, 0, 0, 0, 0},
        {"settingup", 0, 0, 0, 0, 0},
        {"snapshotting", 0, 0, 0, 0, 0},
        {"restoringsnapshot", 0, 0, 0, 0, 0},
        {"deletingsnapshot", 0, 0, 0, 0, 0},
        {"Running", 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // All five flags start as true so that poll has to clear them. Starting from false would
        // hide a flag that poll leaves untouched, for instance crashed in the "running" row.
        vm.suspended = vm.crashed = vm.online = vm.saving = vm.restoring = true;
        set_fake_output(std::string("name=\"fakevm\"\nVMState=\"") + c.state + "\"\n");
        // A readable state returns 0 whatever the state is, crashed ones included. With false as
        // argument the change from one row to the next is not logged.
        std::string log = logged([&] { EXPECT_EQ(vm.poll(false), 0); });
        EXPECT_EQ(log, "") << c.state;
        EXPECT_EQ(vm.online, c.online) << c.state;
        EXPECT_EQ(vm.saving, c.saving) << c.state;
        EXPECT_EQ(vm.restoring, c.restoring) << c.state;
        EXPECT_EQ(vm.suspended, c.suspended) << c.state;
        EXPECT_EQ(vm.crashed, c.crashed) << c.state;
    }
    EXPECT_EQ(fake_calls().back(), "-q showvminfo fakevm --machinereadable");
    EXPECT_FALSE(file_exists("vbox_replay.txt"));
}

TEST_F(OutputsTest, PollLoggingOfStateChanges) {
    set_fake_output("VMState=\"poweroff\"\n");
    vm.poll(true);  // whatever an earlier test left, the last state is now poweroff
    set_fake_output("VMState=\"running\"\n");
    // The silent poll sees 'running' but does not take it over as the remembered state: the
    // logging poll that follows still reports 'poweroff' as the old one.
    EXPECT_EQ(logged([&] { vm.poll(false); }), "");
    std::string first = logged([&] { vm.poll(true); });
    EXPECT_EQ(count_of(first, "VM state change detected. (old = 'poweroff', new = 'running')"), 1);
    // The state is unchanged since the last logging poll, so nothing is reported a second time.
    EXPECT_EQ(logged([&] { vm.poll(true); }), "");
    set_fake_output("VMState=\"saved\"\n");
    // Going from 'running' to 'saved' gives two messages: the change itself and the note that the
    // VM has left the running states.
    std::string saved = logged([&] { vm.poll(true); });
    EXPECT_EQ(count_of(saved, "VM is no longer is a running state. It is in 'saved'."), 1);
    EXPECT_EQ(count_of(saved, "(old = 'running', new = 'saved')"), 1);
}

TEST_F(OutputsTest, UnreadableStateKeepsFlagsAndStillEchoesTheGuestLog) {
    mkdir("fakevm", 0755);
    mkdir("fakevm/Logs", 0755);
    std::ofstream("fakevm/Logs/VBox.log") << "00:00:02.000000 VMMDev: Guest Log: hello\n";
    // Set by hand so that the check below can tell a kept flag from a cleared one; an unreadable
    // answer must not make a live VM look stopped.
    vm.online = true;
    set_fake_output("nothing useful\n");
    // The answer has no VMState line, hence the unknown result, yet the guest line from VBox.log
    // is still echoed and added to vm_log.
    std::string log = logged([&] { EXPECT_EQ(vm.poll(true), kVmStateUnknown); });
    EXPECT_TRUE(vm.online);
    EXPECT_EQ(count_of(log, "Guest Log: hello"), 1);
    EXPECT_NE(vm.vm_log.find("Guest Log: hello"), std::string::npos);
    // The answer holds both an error code and a VMState line. The error wins: the state is unknown
    // although "running" could be read.
    set_fake_output(
        "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
        "X\nVMState=\"running\"\n");
    EXPECT_EQ(vm.poll(false), kVmStateUnknown);
}

TEST_F(OutputsTest, VanishedVmProcessIsReported) {
    // Makes a process id that no longer belongs to a process. The waitpid matters: until the child
    // is reaped it stays a zombie and its id is still taken.
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    vm.vm_pid = child;
    set_fake_output("VMState=\"poweroff\"\n");
    // The report appears even with false as argument, unlike the state change messages.
    EXPECT_EQ(count_of(logged([&] { vm.poll(false); }),
                       "Status Report: virtualbox/vboxheadless is no longer running."),
              1);
}

// Two nested snapshots as "snapshot list" prints them: a1 is the parent, b2 its child, and the
// asterisk marks b2 as the current one.
const char kTwoSnapshots[] =
    "   Name: talox_600 (UUID: a1)\n"
    "      Name: talox_1200 (UUID: b2) *\n";

TEST_F(OutputsTest, SnapshotWalkKeepsTheCurrentOne) {
    set_fake_output(kTwoSnapshots);
    // With false the line marked by the asterisk is spared, so of a1 and b2 just a1 is deleted.
    // The list is read once, before the deletion.
    EXPECT_EQ(vm.cleanup_snapshots(false), 0);
    EXPECT_EQ(fake_calls(), (std::vector<std::string>{"-q snapshot fakevm list",
                                                      "-q snapshot fakevm delete a1"}));
}

TEST_F(OutputsTest, SnapshotWalkDeletesAllBottomUp) {
    set_fake_output(kTwoSnapshots);
    // With true the current snapshot goes as well. The walk runs from the last listed line to the
    // first, so child b2 is gone before its parent a1 is deleted.
    EXPECT_EQ(vm.cleanup_snapshots(true), 0);
    EXPECT_EQ(fake_calls(),
              (std::vector<std::string>{"-q snapshot fakevm list", "-q snapshot fakevm delete b2",
                                        "-q snapshot fakevm delete a1"}));
}

TEST_F(OutputsTest, SnapshotWalkSkipsAndStops) {
    // calls counts the list command plus one for each deletion. In the second row the "broken"
    // line has no UUID and is skipped, while c3 is deleted: 1 + 1 = 2. A count of 1 means that
    // nothing was deleted.
    struct {
        const char* listing;
        size_t calls;
    } cases[] = {
        {"This machine does not have any snapshots\n", 1},
        {"   Name: broken *\n   Name: x (UUID: c3\n", 2},  // no ")" still yields an id
        {"Name: only text\n", 1},
        {"   Name: trailing (UUID: d4)", 1},  // after the last line feed: not looked at
    };
    for (const auto& c : cases) {
        // Starts an empty record for this case; otherwise the calls of the earlier rows would be
        // counted too.
        unlink((root + "/fake_calls").c_str());
        set_fake_output(c.listing);
        EXPECT_EQ(vm.cleanup_snapshots(true), 0) << c.listing;
        EXPECT_EQ(fake_calls().size(), c.calls) << c.listing;
    }
}

TEST_F(OutputsTest, FailedSnapshotListIsReportedOnlyWhenKeepingTheCurrent) {
    // Takes the pauses of the failing command, so the test does not wait for them in real time.
    FAKE_CLOCK clock;
    set_fake_output(
        std::string(kTwoSnapshots) +
        "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component X\n");
    // The list itself "fails" with that code; deletion never starts.
    std::string log =
        logged([&] { EXPECT_EQ(vm.cleanup_snapshots(false), static_cast<int>(0x80004005u)); });
    EXPECT_EQ(count_of(log, "Error in enumerate snapshot(s) for VM:"), 1);
    // The same failing list with true as argument stays silent.
    EXPECT_EQ(logged([&] { vm.cleanup_snapshots(true); }), "");
}

TEST_F(OutputsTest, NetworkCounterSums) {
    set_fake_output(
        "/Devices/E1000-0/TransmitBytes    c=\"1000\" unit=\"bytes\"\n"
        "/Devices/E1000-1/TransmitBytes    c=\"24\" unit=\"bytes\"\n");
    // Starts at a value that no sum of counters can give, so a result that was never written shows
    // up.
    double bytes = -1;
    EXPECT_EQ(vm.get_vm_network_bytes_sent(bytes), 0);
    // The counters of both network adapters are added: 1000 + 24 = 1024.
    EXPECT_EQ(bytes, 1024);
    EXPECT_EQ(fake_calls().back(),
              "-q debugvm fakevm statistics --pattern /Devices/*/TransmitBytes");
    // An answer without counters is a success with a sum of 0, and it overwrites the 1024 left
    // from above.
    set_fake_output("no counters\n");
    EXPECT_EQ(vm.get_vm_network_bytes_received(bytes), 0);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(fake_calls().back(),
              "-q debugvm fakevm statistics --pattern /Devices/*/ReceiveBytes");
    FAKE_CLOCK clock;
    // On failure the caller's value must survive: it stays 7, although the answer holds a counter
    // of 5 ahead of the error.
    bytes = 7;
    set_fake_output("c=\"5\"\nVBoxManage: error: Code NS_ERROR_FAILURE (0x80004005) - x\n");
    logged([&] { EXPECT_NE(vm.get_vm_network_bytes_sent(bytes), 0); });
    EXPECT_EQ(bytes, 7);
}

// The elapsed time comes from the checkpoint record: a value beyond the range
// of the name's number (or not a number at all) still gives a defined name.
TEST_F(OutputsTest, SnapshotNameOfAnOutOfRangeElapsedTime) {
    // The fraction is cut off, not rounded: 1234.9 gives 1234. Values outside the signed 64-bit
    // range end at its nearest limit, and a NaN becomes 0.
    struct {
        double elapsed;
        const char* name;
    } cases[] = {
        {1234.9, "talox_1234"},
        {1e300, "talox_9223372036854775807"},
        {-1e300, "talox_-9223372036854775808"},
        {std::nan(""), "talox_0"},
    };
    for (const auto& c : cases) {
        set_fake_output("");
        logged([&] { EXPECT_EQ(vm.create_snapshot(c.elapsed), 0); });
        // The record is not cleared between rows and may hold other commands, so the wanted line
        // is searched for. The four names differ, so a row cannot be satisfied by an earlier one.
        std::vector<std::string> calls = fake_calls();
        EXPECT_NE(
            std::find(calls.begin(), calls.end(), std::string("-q snapshot fakevm take ") + c.name),
            calls.end())
            << c.name;
    }
}

TEST_F(OutputsTest, RegistrationAnswers) {
    set_fake_output("name=\"fakevm\"\nVMState=\"poweroff\"\n");
    EXPECT_EQ(vm.is_registered(), 0);
    // A name line for another VM still returns 0, meaning registered, but the mismatch is reported
    // along with the command that was run.
    set_fake_output("name=\"someoneelse\"\n");
    std::string log = logged([&] { EXPECT_EQ(vm.is_registered(), 0); });
    EXPECT_EQ(count_of(log,
                       "Error in registration for VM: 0\nArguments:\n"
                       "VBoxManage -q showvminfo \"fakevm\" --machinereadable \nOutput:\n"),
              1);
    // Not being registered is an ordinary answer: it has its own result and logs nothing.
    set_fake_output("VBoxManage: error: Code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n");
    EXPECT_EQ(logged([&] { EXPECT_EQ(vm.is_registered(), kVmNotFound); }), "");
    set_fake_output(
        "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component X\n");
    log = logged([&] { EXPECT_EQ(vm.is_registered(), static_cast<int>(0x80004005u)); });
    // The code is kept in a signed int, so 0x80004005 is printed as 2147500037 - 4294967296 =
    // -2147467259.
    EXPECT_EQ(count_of(log, "Error in registration for VM: -2147467259"), 1);
}

// The pack's name up to 7.0 and from 7.1; from 7.2.6 its VRDE module line is
// empty (the server moved into VirtualBox itself).
TEST_F(OutputsTest, ExtensionPackNeedsTheRemoteDesktopModule) {
    // The pack's name alone is not enough, as the first row shows; the listing also needs a VRDE
    // Module line with a value after the colon.
    struct {
        const char* listing;
        bool installed;
    } cases[] = {
        {"Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n", false},
        {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n", true},
        {"Pack no. 0:   Oracle VirtualBox Extension Pack\nVersion:        7.1.16\n"
         "VRDE Module:    VBoxVRDP\nCrypto Module:  VBoxPuelCrypto\n",
         true},
        {"Pack no. 0:   Oracle VirtualBox Extension Pack\nVersion:        7.2.6\nVRDE Module:    "
         "\n",
         false},
        {"Extension Packs: 0\n", false},
    };
    for (const auto& c : cases) {
        set_fake_output(c.listing);
        EXPECT_EQ(vm.is_extpack_installed(), c.installed) << c.listing;
    }
}

TEST_F(OutputsTest, GuestAdditionsPathMustExist) {
    std::ofstream(slot + "/additions.iso") << "iso";
    std::string path;
    // The two blanks after the file name are part of the answer and must not end up in the path,
    // or the file would not be found.
    set_fake_output("Default Guest Additions ISO:      " + slot +
                    "/additions.iso  \nLogging Level: all\n");
    EXPECT_EQ(vm.get_guest_additions(path), 0);
    EXPECT_EQ(path, slot + "/additions.iso");
    // The line is there but the file is not: the path is emptied and the result is kVmNotFound.
    set_fake_output("Default Guest Additions ISO:      " + slot + "/missing.iso\n");
    EXPECT_EQ(vm.get_guest_additions(path), kVmNotFound);
    EXPECT_EQ(path, "");
    // Without the line the result is the same kVmNotFound, but the caller's path is left as it
    // was. Callers must go by the result, not by an empty path.
    path = "kept";
    set_fake_output("no such line\n");
    EXPECT_EQ(vm.get_guest_additions(path), kVmNotFound);
    EXPECT_EQ(path, "kept");
}

TEST_F(OutputsTest, DiskRegistrationAnswers) {
    vm.image_filename = "vm_image.vdi";
    vm.cache_disk_filename = "vm_cache.vdi";
    // Besides the two error codes, a UUID mismatch also counts as not registered, although that
    // answer contains the word UUID like the good one.
    struct {
        const char* answer;
        bool registered;
    } cases[] = {
        {"UUID: 1234\nLocation: x\n", true},
        {"VBoxManage: error: Code VBOX_E_FILE_ERROR (0x80bb0004)\n", false},
        {"VBOX_E_OBJECT_NOT_FOUND\n", false},
        {"UUID {x} of the medium does not match the value {y}\n", false},
    };
    for (const auto& c : cases) {
        set_fake_output(c.answer);
        EXPECT_EQ(vm.is_disk_image_registered(), c.registered) << c.answer;
    }
    // With both switches on, the cache disk is asked about after the main disk has given no
    // registration. The record is cleared first so that the list below holds exactly these two
    // queries.
    vm.enable_isocontextualization = vm.enable_cache_disk = true;
    unlink((root + "/fake_calls").c_str());
    set_fake_output("VBOX_E_FILE_ERROR\n");
    EXPECT_FALSE(vm.is_disk_image_registered());
    EXPECT_EQ(fake_calls(), (std::vector<std::string>{"-q showhdinfo " + slot + "/vm_image.vdi",
                                                      "-q showhdinfo " + slot + "/vm_cache.vdi"}));
}

// The ports a VM log names as not bound; what is not a port names none.
TEST(UnboundPorts, NatAndRemoteDesktopLinesOfTheVmLog) {
    // The bracketed IPv6 address has colons of its own, yet the port found is 8080. Accepted ports
    // run from 1 to 65535: 0, 65536, -5, 22x and a number too long for an int name none, nor does
    // a line without the "->" part. Text behind "Guest Log:" is written by the guest, so the same
    // words there do not count.
    struct {
        const char* log;
        std::vector<int> forwards;
        bool remote_desktop;
    } cases[] = {
        {"00:00:01.07 NAT: Failed to redirect TCP 127.0.0.1:2222 -> 0.0.0.0:22 (Unknown error)\n"
         "00:00:01.08 NAT: Failed to redirect TCP [::1]:8080 -> 0.0.0.0:80 (x)\n",
         {2222, 8080},
         false},
        {"NAT: Failed to redirect TCP 127.0.0.1:99999999999999999999 -> 0.0.0.0:22\n"
         "NAT: Failed to redirect TCP 127.0.0.1:0 -> 0.0.0.0:22\n"
         "NAT: Failed to redirect TCP 127.0.0.1:65536 -> 0.0.0.0:22\n"
         "NAT: Failed to redirect TCP 127.0.0.1:-5 -> 0.0.0.0:22\n"
         "NAT: Failed to redirect TCP 127.0.0.1:22x -> 0.0.0.0:22\n"
         "NAT: Failed to redirect TCP 127.0.0.1:22\n",
         {},
         false},
        {"00:00:01.2 VRDE: Failed to start the server (VERR_NET_ADDRESS_IN_USE)\n", {}, true},
        {"00:00:02.0 VMMDev: Guest Log: NAT: Failed to redirect TCP 1.1.1.1:7 -> 0.0.0.0:7\n"
         "00:00:02.1 VMMDev: Guest Log: VRDE failed\n",
         {},
         false},
    };
    for (const auto& c : cases) {
        const VBOX_UNBOUND_PORTS u = vbox_unbound_ports(c.log);
        EXPECT_EQ(u.forwards, c.forwards) << c.log;
        EXPECT_EQ(u.remote_desktop, c.remote_desktop) << c.log;
    }
}

}  // namespace
