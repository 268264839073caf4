// run from each starting point, and clean-up, against the simulator.

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "lib/clock.h"
#include "runtime/talox_api.h"
#include "tests/support/controller_fixture.h"

namespace {

// Starts VMs through the controller and judges it by the commands the simulator received, their
// order and the log. A test first prepares the slot with disks, an earlier VM or fault rules, then
// calls the run helper, which fills log and calls for the checks that follow. Machines live in the
// simulator, not in the controller object: a second VBOX_VM of the same name meets what the first
// one left behind. Tests that call another operation directly must clear and fetch the simulator's
// calls themselves, since calls is a copy taken at the end of run.
class RunTest : public ControllerTest {
  protected:
    // The record is cleared first, so an index into calls counts from this run's first command.
    // GoogleTest allows one stderr capture at a time, so this must not be called while another is
    // open.
    int run(vboxmanage::VBOX_VM& v, bool restore = false) {
        clear_sim_calls();
        testing::internal::CaptureStderr();
        int r = v.run(restore);
        log = testing::internal::GetCapturedStderr();
        calls = sim_call_lines();
        return r;
    }
    // Index of the first call starting with `prefix`, or -1.
    int call_index(const std::string& prefix) const {
        for (size_t i = 0; i < calls.size(); i++) {
            if (calls[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        }
        return -1;
    }
    // Asks through a controller of its own, so the one under test keeps its fields. The 9 skipped
    // characters are VMState=" and the text up to the next quote is returned, such as running. The
    // result is empty if the answer has no such line, as for a VM that is gone.
    std::string vm_state(const std::string& name) {
        std::string cmd = "showvminfo \"" + name + "\" --machinereadable", out;
        vboxmanage::VBOX_VM probe;
        probe.vbm_popen(cmd, out, "probe", false, false, 45, false);
        size_t p = out.find("VMState=\"");
        return p == std::string::npos ? "" : out.substr(p + 9, out.find('"', p + 9) - p - 9);
    }
    std::string log;
    std::vector<std::string> calls;
};

TEST_F(RunTest, UnknownVmIsCreatedAndStarted) {
    vboxmanage::VBOX_VM vm;
    make_vm(vm);
    ASSERT_EQ(run(vm), 0) << log;
    ASSERT_FALSE(calls.empty());
    // The first command asks whether the VM is registered; the answer decides between creating,
    // registering and reusing it.
    EXPECT_EQ(calls.front(), "showvminfo gwtest_vm --machinereadable");
    int create = call_index("createvm --name gwtest_vm");
    int start = call_index("startvm gwtest_vm --type headless");
    // call_index gives -1 for a missing call. Checking create against 0 first keeps the order
    // check below from passing when createvm was never sent.
    EXPECT_GE(create, 0);
    EXPECT_GT(start, create);
    EXPECT_GT(vm.vm_pid, 0);
    EXPECT_EQ(count_of(log, "Successfully started VM. (PID = '" + std::to_string(vm.vm_pid) + "')"),
              1);
    EXPECT_EQ(count_of(log, "Starting VM. (gwtest_vm, slot#3)"), 1);
    EXPECT_EQ(vm.poll(false), 0);
    EXPECT_TRUE(vm.online);

    FAKE_CLOCK clock;  // the clean-up's closing pause
    vm.cleanup();
    ASSERT_FALSE(clock.sleeps().empty());
    EXPECT_EQ(clock.sleeps().back(), 5);
    // Clean-up removes both the registration and the slot's disk image, unlike
    // deregister_stale_vm, which leaves the image file in place.
    EXPECT_EQ(vm.is_registered(), kVmNotFound);
    EXPECT_FALSE(file_exists(slot + "/vm_image.vdi"));
}

// VirtualBox escapes '"' and '\\' in machine-readable values; a name holding
// them is still recognised as registered, without an error report.
TEST_F(RunTest, RegisteredNameWithQuoteAndBackslash) {
    vboxmanage::VBOX_VM vm;
    make_vm(vm, "gw \"q\" b\\s");
    std::string cmd = "createvm --name " + vbox_quote(vm.vm_master_name) + " --basefolder " +
                      vbox_quote(slot) + " --register",
                out;
    ASSERT_EQ(vm.vbm_popen(cmd, out, "x", true, false, 45, false), 0) << out;
    // A name compared with its escapes still in place would also return 0, but with a registration
    // error in the log. The empty log is therefore the check that counts.
    EXPECT_EQ(logged([&] { EXPECT_EQ(vm.is_registered(), 0); }), "");
}

TEST_F(RunTest, LeftOverMachineDefinitionIsRegistered) {
    vboxmanage::VBOX_VM first;
    make_vm(first);
    testing::internal::CaptureStderr();
    ASSERT_EQ(first.create_vm(), 0);
    testing::internal::GetCapturedStderr();
    // Without --delete the machine is forgotten but its .vbox file stays on disk, which is the
    // situation this test needs.
    std::string cmd = "unregistervm gwtest_vm", out;
    ASSERT_EQ(first.vbm_popen(cmd, out, "x", true, false, 45, false), 0);
    ASSERT_TRUE(first.is_vm_machine_configuration_available());

    vboxmanage::VBOX_VM vm;
    make_vm(vm);
    ASSERT_EQ(run(vm), 0) << log;
    EXPECT_EQ(call_index("createvm"), -1);
    // Index 1 means straight after the registration query at index 0: the definition found on disk
    // is used and createvm is not sent.
    EXPECT_EQ(call_index("registervm " + slot + "/gwtest_vm/gwtest_vm.vbox"), 1);
    EXPECT_EQ(count_of(log, "Register VM. (gwtest_vm, slot#3)"), 1);
    EXPECT_GE(call_index("startvm gwtest_vm"), 2);
}

TEST_F(RunTest, StaleDiskRegistrationIsRemovedFirst) {
    vboxmanage::VBOX_VM old_vm;
    // The old VM gets another name but the same slot, so it holds the vm_image.vdi that the new VM
    // wants to attach.
    make_vm(old_vm, "old_vm");
    testing::internal::CaptureStderr();
    ASSERT_EQ(old_vm.create_vm(), 0);
    testing::internal::GetCapturedStderr();

    vboxmanage::VBOX_VM vm;
    make_vm(vm, "new_vm");
    ASSERT_EQ(run(vm), 0) << log;
    int stale = call_index("showhdinfo " + slot + "/vm_image.vdi");
    int unregister = call_index("unregistervm ");
    int create = call_index("createvm --name new_vm");
    EXPECT_GE(stale, 0);
    ASSERT_GE(unregister, 0);
    EXPECT_GT(unregister, stale);
    EXPECT_GT(create, unregister);
    // The stale VM is addressed by its identifier, never by the new name.
    EXPECT_EQ(calls[static_cast<size_t>(unregister)].find("new_vm"), std::string::npos);
    // Removing the stale VM puts its identifier into vm_name for a while; run has to restore the
    // own name before createvm uses it.
    EXPECT_EQ(vm.vm_name, "new_vm");
    EXPECT_EQ(count_of(log, "Deregistering VM."), 1);
}

// A media registry conflict is a stale registration: VirtualBox is made to
// forget the entry in the way (no file is deleted) and the step is tried
// once more; a conflict that persists asks for a temporary exit (kVmNeedsCleanup) and
// leaves no half-made VM.
TEST_F(RunTest, MediaRegistryConflictIsCleanedUpAndRetriedOnce) {
    FAKE_CLOCK clock;
    // A real file, so the test can prove that closing its registry entry does not delete it.
    const std::string elsewhere = root + "/elsewhere.vdi";
    std::ofstream(elsewhere) << "idle 600\n";
    // The slot's disk is refused because another file holds the same UUID. The entry in the way is
    // the second path in the message, and that is the one closemedium must name.
    const std::string taken =
        " code 80070057 Cannot register the hard disk '" + slot +
        "/vm_image.vdi' {1f1f1f1f-0000-4000-8000-000000000001} because a hard disk '" + elsewhere +
        "' with UUID {1f1f1f1f-0000-4000-8000-000000000001} already exists\n";
    // Here the slot's own file no longer has the UUID it was registered with. No other file is
    // involved, so the entry for the other disk is not closed.
    const std::string changed =
        " code 80004005 UUID {2e2e2e2e-0000-4000-8000-000000000002} of the medium '" + slot +
        "/vm_image.vdi' does not match the value {3d3d3d3d-0000-4000-8000-"
        "000000000003} stored in the media registry ('" +
        home + "/VirtualBox.xml')\n";
    // A rule starts with how often the fault strikes, "*" meaning without end, followed by the
    // command pattern. Six storageattach faults use up the six tries of the first set-up, so the
    // second succeeds: 2 creations, 1 start. One startvm fault is enough to fail the first start,
    // giving 2 and 2. If the attach fault persists, the start is never reached: 2 creations, 0
    // starts.
    struct {
        const char* what;
        std::string rules;
        int result;
        int creations, starts;
        bool closes_other;
    } cases[] = {
        // The runner tries a failing step six times before it gives up.
        {"registered elsewhere, once", "6 \"storageattach*--type hdd*\"" + taken, 0, 2, 1, true},
        {"registered elsewhere, for good", "* \"storageattach*--type hdd*\"" + taken,
         kVmNeedsCleanup, 2, 0, true},
        {"changed since registered, once", "1 startvm*" + changed, 0, 2, 2, false},
        {"changed since registered, for good", "* startvm*" + changed, kVmNeedsCleanup, 2, 2,
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The clean-up at the end of a case deletes the slot's image, so it is written again for
        // the next one.
        write_disk("vm_image.vdi", "idle 600\n");
        vboxmanage::VBOX_VM vm;
        // Each case gets a new name, media0 to media3, so a machine left by one case cannot be
        // taken for the next one's.
        make_vm(vm, "media" + std::to_string(n++));
        set_fault_rules(c.rules);
        EXPECT_EQ(run(vm), c.result) << log;
        // The faults are lifted before the state queries and the clean-up below talk to the
        // simulator.
        set_fault_rules("");
        auto count = [&](const std::string& prefix) {
            return std::count_if(calls.begin(), calls.end(),
                                 [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        };
        EXPECT_EQ(count("createvm "), c.creations);
        EXPECT_EQ(count("startvm "), c.starts);
        EXPECT_EQ(count("closemedium disk " + elsewhere), c.closes_other ? 1 : 0);
        // The inner find gives npos for a line without closemedium, and a search from there finds
        // nothing, so "unregistervm ... --delete" is still allowed. What must not appear is
        // --delete behind closemedium, which would remove the disk file itself.
        for (const std::string& l : calls)
            EXPECT_EQ(l.find("--delete", l.find("closemedium")), std::string::npos) << l;
        EXPECT_EQ(count_of(log, "NOTE: VirtualBox's media registry holds a stale entry"), 1) << log;
        EXPECT_TRUE(file_exists(slot + "/vm_image.vdi"));
        EXPECT_TRUE(file_exists(elsewhere));
        // Both directions are checked: success must leave a running VM, and a failed run must
        // leave no machine of that name at all.
        EXPECT_EQ(vm_state(vm.vm_master_name) == "running", c.result == 0);
        EXPECT_EQ(vm_state(vm.vm_master_name) == "", c.result != 0) << "no half-made VM is left";
        testing::internal::CaptureStderr();
        vm.cleanup();
        testing::internal::GetCapturedStderr();
    }
}

// The slot's image replaced by a fresh copy (a new file) while the VM stayed
// registered: VirtualBox refuses the start (the medium's UUID no longer
// matches its registration); the VM is set up afresh on the new file.
TEST_F(RunTest, ReplacedImageOfARegisteredVmIsSetUpAfresh) {
    FAKE_CLOCK clock;
    write_disk("vm_image.vdi", "idle 600\n");
    {
        // The object goes out of scope at the end of the block, but the VM it created stays
        // registered, powered off, with the old image attached.
        vboxmanage::VBOX_VM first;
        make_vm(first);
        ASSERT_EQ(run(first), 0) << log;
        testing::internal::CaptureStderr();
        first.poweroff();
        testing::internal::GetCapturedStderr();
    }
    write_disk("fresh.vdi", "log fresh copy\nidle 600\n");
    // The rename puts a different file under the name that the registered VM still refers to.
    ASSERT_EQ(rename("fresh.vdi", "vm_image.vdi"), 0);
    vboxmanage::VBOX_VM vm;
    make_vm(vm);
    EXPECT_EQ(run(vm), 0) << log;
    EXPECT_EQ(count_of(log, "NOTE: VirtualBox's media registry holds a stale entry"), 1) << log;
    EXPECT_GE(call_index("unregistervm gwtest_vm"), 0);
    // The old machine must be gone before the new one is created, because both have the same name.
    EXPECT_GT(call_index("createvm "), call_index("unregistervm gwtest_vm"));
    EXPECT_EQ(vm_state("gwtest_vm"), "running");
    EXPECT_TRUE(file_exists(slot + "/vm_image.vdi"));
    testing::internal::CaptureStderr();
    vm.cleanup();
    testing::internal::GetCapturedStderr();
}

TEST_F(RunTest, KnownDiskWithoutVmIsClosedButKept) {
    vboxmanage::VBOX_VM vm;
    make_vm(vm);
    ASSERT_TRUE(vm.is_disk_image_registered());  // an unregistered file still answers
    // Drops the query made just above, so that the exact list below shows what deregister_stale_vm
    // sends by itself.
    clear_sim_calls();
    // The disk is known but attached to no VM, so there is nothing to unregister. Just the media
    // entry is closed, without --delete, and the image stays.
    EXPECT_EQ(vm.deregister_stale_vm(), 0);
    EXPECT_EQ(sim_call_lines(),
              (std::vector<std::string>{"showhdinfo " + slot + "/vm_image.vdi",
                                        "closemedium disk " + slot + "/vm_image.vdi"}));
    EXPECT_TRUE(file_exists(slot + "/vm_image.vdi"));
}

TEST_F(RunTest, StaleShowhdinfoFailureIsReturned) {
    FAKE_CLOCK clock;
    vboxmanage::VBOX_VM vm;
    make_vm(vm);
    // The fault does not end, so repeating the query cannot help and the error code itself comes
    // back as the result.
    set_fault_rules("* showhdinfo* code 80bb0004\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.deregister_stale_vm(), static_cast<int>(0x80bb0004u));
    // One report is expected, however often the failing query was tried.
    EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "Error in get HDD info for VM:"), 1);
}

// With ISO contextualization an unattached main disk passes the question on
// to the cache disk: the VM holding it is removed, addressed by its id.
TEST_F(RunTest, StaleCacheDiskRegistrationIsRemoved) {
    write_disk("vm_isocontext.iso", "idle 60\n");
    write_disk("vm_cache.vdi", "cache\n");
    vboxmanage::VBOX_VM old_vm;
    make_vm(old_vm, "old_vm");
    // The old VM is set up with both the ISO and the cache disk, so it is the cache disk that ties
    // it to this slot.
    old_vm.enable_isocontextualization = old_vm.enable_cache_disk = true;
    logged([&] { ASSERT_EQ(old_vm.create_vm(), 0); });
    std::string info = vm_state("old_vm");
    ASSERT_EQ(info, "poweroff");

    vboxmanage::VBOX_VM vm;
    make_vm(vm, "new_vm");
    vm.enable_isocontextualization = vm.enable_cache_disk = true;
    clear_sim_calls();
    std::string out = logged([&] { EXPECT_EQ(vm.deregister_stale_vm(), 0); });
    calls = sim_call_lines();
    // Stops here if calls are missing, since the checks below index into the list.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0], "showhdinfo " + slot + "/vm_image.vdi");
    EXPECT_EQ(calls[1], "showhdinfo " + slot + "/vm_cache.vdi");
    // 36 is the length of a UUID in text form: 32 digits and 4 hyphens. Called directly,
    // deregister_stale_vm leaves the stale VM's identifier in vm_name, and the commands checked
    // below are built from it.
    EXPECT_EQ(vm.vm_name.size(), 36u) << vm.vm_name;
    EXPECT_EQ(calls[2], "snapshot " + vm.vm_name + " list");
    EXPECT_GE(call_index("unregistervm " + vm.vm_name + " --delete"), 0);
    // The cache disk is closed last, once the VM that held it has been unregistered.
    EXPECT_EQ(calls.back(), "closemedium disk " + slot + "/vm_cache.vdi");
    EXPECT_EQ(count_of(out, "Deregistering VM."), 1);
    EXPECT_EQ(vm_state("old_vm"), "");
}

// Neither disk belongs to a VM: nothing is closed. A cache disk VirtualBox
// can't read ends the removal with its error.
TEST_F(RunTest, StaleCacheDiskQueryOutcomes) {
    FAKE_CLOCK clock;
    struct Case {
        bool cache_file;
        int result;
    } cases[] = {{true, 0}, {false, static_cast<int>(0x80bb0004u)}};
    for (const Case& c : cases) {
        // Removes the file an earlier case may have written; the second case depends on its
        // absence.
        unlink((slot + "/vm_cache.vdi").c_str());
        if (c.cache_file) write_disk("vm_cache.vdi", "cache\n");
        vboxmanage::VBOX_VM vm;
        make_vm(vm);
        vm.enable_isocontextualization = vm.enable_cache_disk = true;
        clear_sim_calls();
        std::string out = logged([&] { EXPECT_EQ(vm.deregister_stale_vm(), c.result); });
        calls = sim_call_lines();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], "showhdinfo " + slot + "/vm_image.vdi");
        // The number of cache queries is left open because a failing one may be repeated. What
        // matters is that nothing else is sent: no unregistervm and no closemedium.
        for (size_t i = 1; i < calls.size(); i++) {
            EXPECT_EQ(calls[i], "showhdinfo " + slot + "/vm_cache.vdi") << c.cache_file;
        }
        EXPECT_EQ(count_of(out, "Error in get HDD info for VM:"), c.result ? 1 : 0);
        // No VM was found to hold a disk, so vm_name keeps the own name and is not replaced by an
        // identifier.
        EXPECT_EQ(vm.vm_name, "gwtest_vm");
        EXPECT_TRUE(file_exists(slot + "/vm_image.vdi"));
    }
}

TEST_F(RunTest, VmStillRunningFromAnEarlierAttemptIsPoweredOff) {
    vboxmanage::VBOX_VM earlier;
    make_vm(earlier);
    ASSERT_EQ(run(earlier), 0) << log;

    vboxmanage::VBOX_VM vm;  // a new process: the VM's pid is unknown
    make_vm(vm);
    ASSERT_EQ(run(vm), 0) << log;
    // The running VM is switched off before the start and then reused: there is a poweroff, a
    // later startvm and no createvm.
    int off = call_index("controlvm gwtest_vm poweroff");
    EXPECT_GE(off, 0);
    EXPECT_GT(call_index("startvm gwtest_vm"), off);
    EXPECT_EQ(call_index("createvm"), -1);
    EXPECT_GT(vm.vm_pid, 0);
    // A different process id proves that the VM was started anew and that the controller did not
    // just adopt the old process.
    EXPECT_NE(vm.vm_pid, earlier.vm_pid);
}

// The new VM process writes a new log whose time stamps start again at 0;
// its guest lines are echoed although the earlier VM's lines were later.
TEST_F(RunTest, GuestLogOfTheRestartedVmIsEchoed) {
    // The guest logs "boot", idles, logs "later" and then idles long enough to still be running
    // when the second controller arrives.
    write_disk("vm_image.vdi", "log boot\nidle 1\nlog later\nidle 600\n");
    std::string vm_log = slot + "/gwtest_vm/Logs/VBox.log";
    auto wait_for = [&](const char* text) {
        wait_until([&] { return count_of(read_file(vm_log), text) > 0; }, 5, 50);
    };
    vboxmanage::VBOX_VM earlier;
    make_vm(earlier);
    ASSERT_EQ(run(earlier), 0) << log;
    // The second run must not begin before "later" is in the log; otherwise the earlier VM would
    // have no line with a later time stamp than the new VM's "boot".
    wait_for("Guest Log: later");

    vboxmanage::VBOX_VM vm;
    make_vm(vm);
    ASSERT_EQ(run(vm), 0) << log;
    EXPECT_EQ(count_of(log, "Guest Log: later"), 1) << log;  // the earlier VM's lines
    wait_for("Guest Log: boot");
    std::string echoed = logged([&] { vm.poll(false); });
    EXPECT_EQ(count_of(echoed, "Guest Log: boot"), 1) << echoed;
}

TEST_F(RunTest, FailedPowerOffOfTheEarlierVm) {
    vboxmanage::VBOX_VM earlier;
    make_vm(earlier);
    ASSERT_EQ(run(earlier), 0) << log;
    // Makes each power-off request fail, so the earlier VM can't be stopped through VirtualBox.
    set_fault_rules("* \"controlvm * poweroff\" code 80004005\n");
    vboxmanage::VBOX_VM vm;
    make_vm(vm);
    // The new controller has no process id to fall back on, hence the "VM process is unknown"
    // message. It gives up with kVmStillRunning and does not send startvm to a VM that is still
    // up.
    EXPECT_EQ(run(vm), kVmStillRunning);
    EXPECT_EQ(count_of(log, "VM did not power off when requested."), 1);
    EXPECT_EQ(count_of(log, "VM process is unknown"), 1);
    EXPECT_EQ(count_of(log, "VM was NOT successfully terminated."), 1);
    EXPECT_EQ(call_index("startvm"), -1);
    EXPECT_EQ(vm_state("gwtest_vm"), "running");  // nothing was signalled
}

TEST_F(RunTest, RegisterOnlyStopsAfterCreation) {
    vboxmanage::VBOX_VM vm;
    make_vm(vm);
    // Ends run once the VM is set up. The network bandwidth modifyvm is then the last command, and
    // the special result tells this stop from a success.
    vm.register_only = true;
    EXPECT_EQ(run(vm), kVmRegisteredOnly);
    EXPECT_GE(call_index("createvm"), 0);
    EXPECT_EQ(calls.back(), "modifyvm gwtest_vm --nicbandwidthgroup1 gwtest_vm_net");
    EXPECT_EQ(call_index("startvm"), -1);
}

TEST_F(RunTest, QuitBeforeStart) {
    vboxmanage::VBOX_VM vm;
    make_vm(vm);
    // talox_status is shared by the whole process, so the flag is reset right after run, before
    // any check, and can't reach the second half or another test.
    talox_status.quit_request = 1;
    int r = run(vm);
    talox_status.quit_request = 0;
    EXPECT_EQ(r, kVmNeedsCleanup);
    EXPECT_GE(call_index("createvm"), 0);
    EXPECT_EQ(call_index("startvm"), -1);
    // A lost heartbeat is handled like a quit request: the VM is not started and the result asks
    // for a temporary exit.
    talox_status.no_heartbeat = 1;
    r = run(vm);
    talox_status.no_heartbeat = 0;
    EXPECT_EQ(r, kVmNeedsCleanup);
    EXPECT_EQ(call_index("startvm"), -1);
}

TEST_F(RunTest, RestartRestoresTheCurrentSnapshot) {
    write_disk("vm_image.vdi", "work 600 1\n");
    vboxmanage::VBOX_VM first;
    make_vm(first);
    ASSERT_EQ(run(first), 0) << log;
    testing::internal::CaptureStderr();
    // Gives the restart a current snapshot to go back to; without one there would be nothing to
    // restore.
    ASSERT_EQ(first.create_snapshot(30), 0);
    first.poll(false);
    ASSERT_EQ(first.poweroff(), 0);
    testing::internal::GetCapturedStderr();

    vboxmanage::VBOX_VM vm;
    make_vm(vm);
    // With true, run restores the snapshot before the start. The order matters because VirtualBox
    // does not restore a snapshot while the machine is running.
    ASSERT_EQ(run(vm, true), 0) << log;
    int restore = call_index("snapshot gwtest_vm restorecurrent");
    EXPECT_GE(restore, 0);
    EXPECT_GT(call_index("startvm gwtest_vm"), restore);
    EXPECT_EQ(count_of(log, "Restore completed."), 1);
}

TEST_F(RunTest, FailedRestoreIsReturned) {
    vboxmanage::VBOX_VM vm;
    make_vm(vm);
    testing::internal::CaptureStderr();
    // The VM is created but not started, so run finds it registered and goes on to the restore.
    ASSERT_EQ(vm.create_vm(), 0);
    testing::internal::GetCapturedStderr();
    // The service gone in the middle of the restore, as Windows and as
    // Linux/macOS hosts report it.
    struct {
        const char* rule;
        int result;
    } cases[] = {
        {"* \"snapshot * restorecurrent\" rpc\n", kVboxRpcServerUnavailable},
        {"* \"snapshot * restorecurrent\" code 800706be\n", kVboxCallFailed},
    };
    // Both cases can share one VM, since the failing restore ends run before startvm.
    for (const auto& c : cases) {
        set_fault_rules(c.rule);
        int r = run(vm, true);
        EXPECT_EQ(r, c.result) << c.rule;
        // The two hosts' codes differ and are returned as they are, but both must be recognised as
        // a service that is gone.
        EXPECT_TRUE(vbox_is_service_gone(r)) << c.rule;
        EXPECT_EQ(call_index("startvm"), -1);
        // The opening message appears without the closing one, so the log does not claim a restore
        // that failed.
        EXPECT_EQ(count_of(log, "Restore from previously saved snapshot."), 1);
        EXPECT_EQ(count_of(log, "Restore completed."), 0);
    }
}

// A controller whose registration query answers as told; everything else is
// the real thing.
class SCRIPTED_VM : public vboxmanage::VBOX_VM {
  public:
    // 0 means registered, as in the real query.
    int registered = 0;
    int is_registered() override { return registered; }
};

TEST_F(RunTest, RegistrationQueryTimeoutAsksForATemporaryExit) {
    SCRIPTED_VM vm;
    make_vm(vm);
    // A timeout says nothing about whether the VM exists, so run stops at once. The query is
    // scripted and sends no command, so an empty list means that nothing was created, registered
    // or started.
    vm.registered = kVmTimedOut;
    EXPECT_EQ(run(vm), kVmNeedsCleanup);
    EXPECT_TRUE(calls.empty());
    // Any other failure of the query counts as registered.
    vm.registered = static_cast<int>(0x80004005u);
    // Makes run return before the start. With the VM taken as registered, neither createvm nor
    // registervm is sent, and the list stays empty again.
    vm.register_only = true;
    EXPECT_EQ(run(vm), kVmRegisteredOnly);
    EXPECT_TRUE(calls.empty());
}

}  // namespace
