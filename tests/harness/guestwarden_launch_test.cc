// The launch phase against the simulator: the failure table row by row
// through fault rules and VM log texts, the online wait, and what a good
// launch publishes.
#include "harness/guestwarden_launch.h"

#include <gtest/gtest.h>

#include <functional>

#include "harness/guestwarden_startup.h"
#include "runtime/talox_api.h"
#include "tests/support/harness_fixture.h"

namespace {

// The simulator takes the text of the disk image as the guest's script. This guest logs one line
// and then idles, so the launch decides the outcome.
const char kIdle[] = "log guest: up\nidle 600\n";

// Result codes with the top bit set are negative as int, and outcomes print them that way:
// 0x80004005 becomes "-2147467259".
std::string code_text(unsigned int code) { return std::to_string(static_cast<int>(code)); }

}  // namespace

class LaunchTest : public HarnessTest {};

// Each row breaks the launch in one way, through a fault rule, a host profile or a quit request.
// It then checks the outcome, the note in the log, whether the system log was dumped and whether
// the VM was removed.
TEST_F(LaunchTest, FailureTable) {
    struct Case {
        const char* name;
        // The fixture comes in as an argument, so the table's lambdas capture nothing and each
        // sets up its fault only when its row runs.
        std::function<void(LaunchTest&)> setup;
        // The text is "finish" with a status, or "temporary" with a number and the reason given
        // for the delay.
        std::string outcome;
        const char* note;  // part of the note logged, or null for none
        bool cleaned_up;   // the VM was removed
        bool log_dump;
    } cases[] = {
        {"service vanished", [](LaunchTest& t) { t.set_fault_rules("* startvm* rpc\n"); },
         "finish " + std::to_string(kLaunchUnrecoverable),
         "VboxSvc crashed while attempting to restore the current snapshot.", false, false},
        {"service call failed",
         [](LaunchTest& t) { t.set_fault_rules("* startvm* code 800706be\n"); },
         "finish " + std::to_string(kLaunchUnrecoverable),
         "VboxSvc crashed while attempting to restore the current snapshot.", false, false},
        {"session locked", [](LaunchTest& t) { t.set_fault_rules("* startvm* code 80bb0007\n"); },
         "temporary 86400 VM environment needed to be cleaned up.",
         "NOTE: VM session lock error encountered.", false, false},
        {"quit before start", [](LaunchTest& t) { talox_status.quit_request = 1; },
         "temporary 86400 VM environment needed to be cleaned up.",
         "This is a temporary problem and so this job will be rescheduled", false, false},
        {"extensions disabled",
         [](LaunchTest& t) {
             // The start itself gives only a general failure; the VERR name in the message picks
             // the row. This one ends the job and removes the VM.
             t.set_fault_rules(
                 "1 startvm* startfail VT-x is disabled (VERR_VMX_MSR_LOCKED_OR_DISABLED)\n");
         },
         "finish " + std::to_string(kLaunchUnrecoverable),
         "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED", true, false},
        {"extensions missing",
         [](LaunchTest& t) {
             // This ends the job like the row above but with status 0x80004005 instead of
             // kLaunchUnrecoverable, so the two rows can't be merged.
             t.set_fault_rules("1 startvm* startfail VT-x is not available (VERR_VMX_NO_VMX)\n");
         },
         "finish " + code_text(0x80004005u),
         "NOTE: VirtualBox has reported an improperly configured", true, false},
        {"extensions in use",
         [](LaunchTest& t) {
             // Another hypervisor may let go of the hardware later, so the job is put off instead
             // of ended and the VM stays registered. The two KVM rows below must reach the same
             // outcome from a host profile, without a fault rule.
             t.set_fault_rules("1 startvm* startfail in use (VERR_VMX_IN_VMX_ROOT_MODE)\n");
         },
         "temporary 86400 Forign VM Hypervisor locked hardware acceleration features.",
         "another hypervisor has locked the hardware acceleration", false, false},
        {"host out of memory",
         [](LaunchTest& t) {
             // Lack of host memory can pass, so this too is a temporary outcome that keeps the VM.
             t.set_fault_rules("1 startvm* startfail no memory (VERR_NO_MEMORY)\n");
         },
         "temporary 86400 VM Hypervisor was unable to allocate enough memory to start VM.",
         "failed to allocate enough memory to start the configured virtual machine", false, false},
        // The host facts of the simulator's releases.
        {"KVM holds AMD-V (7.2)", [](LaunchTest& t) { t.set_profile("7.2", "amd hypervisor"); },
         "temporary 86400 Forign VM Hypervisor locked hardware acceleration features.",
         "another hypervisor has locked the hardware acceleration", false, false},
        {"KVM holds AMD-V (6.1)", [](LaunchTest& t) { t.set_profile("6.1", "amd hypervisor"); },
         "temporary 86400 Forign VM Hypervisor locked hardware acceleration features.",
         "another hypervisor has locked the hardware acceleration", false, false},
        {"no VT-x (6.1): refused at start-up",
         [](LaunchTest& t) { t.set_profile("6.1", "no-vtx"); },
         "temporary 86400 VirtualBox needs hardware virtualisation (VT-x/AMD-V), which this "
         "computer does "
         "not offer.",
         "offers no hardware virtualisation", false, false},
        {"ARM host (7.2.6)", [](LaunchTest& t) { t.set_profile("7.2.6", "arm"); },
         "finish " + code_text(0x80bb0012u), "The job can't run on this host and is ended.", true,
         false},
        {"x86 guest on an ARM host",
         [](LaunchTest& t) {
             // The code is the one expected of the ARM host row above, here brought about by a
             // rule on an ordinary host. Both must end the job and remove the VM.
             t.set_fault_rules(
                 "* startvm* code 80bb0012 The VM cannot be started: platform architecture x86 "
                 "is not supported on ARM\n");
         },
         "finish " + code_text(0x80bb0012u), "The job can't run on this host and is ended.", true,
         false},
        {"service broken at start",
         [](LaunchTest& t) {
             // The code 80004005 alone would end the job, as in the last row. The message about
             // the VirtualBox object is what turns it into a temporary outcome.
             t.set_fault_rules(
                 "* startvm* code 80004005 Failed to create the VirtualBox object!\n");
         },
         "temporary 86400 Communication with VM Hypervisor failed.",
         "Unable to communicate with VirtualBox.", false, false},
        {"media registry conflict that persists",
         [](LaunchTest& t) {
             // Again the message decides and not the code. This is the one temporary row that also
             // removes the VM.
             t.set_fault_rules(
                 "* startvm* code 80004005 UUID {2e2e2e2e-0000-4000-8000-000000000002} of the "
                 "medium '/s/vm_image.vdi' does not match the value {3d3d3d3d-0000-4000-8000-"
                 "000000000003} stored in the media registry ('/h/VirtualBox.xml')\n");
         },
         "temporary 86400 VM environment needed to be cleaned up.", "holds a stale entry", true,
         false},
        {"anything else",
         [](LaunchTest& t) {
             // No row knows this VERR name, so the job ends with the failure's own code and no
             // note. It is the only row that dumps the hypervisor's system log.
             t.set_fault_rules("1 startvm* startfail odd (VERR_SOMETHING_ELSE)\n");
         },
         "finish " + code_text(0x80004005u), nullptr, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: a fresh start first, then the row's fault, then the launch that meets
        // it.
        fresh_row();
        c.setup(*this);
        // The run's output is kept in stderr_log, which the checks below search.
        GW_OUTCOME o = logged_run([&] { return launch_job("", kIdle); });
        EXPECT_EQ(outcome_text(o), c.outcome);
        if (c.note) {
            EXPECT_NE(stderr_log.find(c.note), std::string::npos) << stderr_log;
        }
        // Comparing two truth values tests both directions: the dump must appear where it is
        // expected and be missing everywhere else. The next check does the same for the removal.
        EXPECT_EQ(stderr_log.find("Hypervisor System Log:") != std::string::npos, c.log_dump);
        EXPECT_EQ(calls_matching("unregistervm") > 0, c.cleaned_up);
        // This applies only to rows that clean up; the others may leave their VM registered.
        EXPECT_TRUE(!c.cleaned_up || vms_left().empty());
        // A launch that ends the job must still have written the checkpoint record. Temporary
        // outcomes are not held to that here.
        EXPECT_TRUE(o.kind != GW_OUTCOME::FINISH || file_exists("vbox_checkpoint.xml"));
        // The status is global, so the quit request set by one row would otherwise stop the
        // launches of all later rows.
        talox_status = TALOX_STATUS();
    }
}

TEST_F(LaunchTest, GoodLaunchPublishesAddressesAndPorts) {
    APP_INIT_DATA aid;
    // The data is read, changed and written back before the launch, so the other fields keep their
    // values and the launch sees the new ones.
    talox_get_init_data(aid);
    snprintf(aid.user_name, sizeof aid.user_name, "ann");
    aid.userid = 12;
    aid.host_total_credit = 1.5;
    write_init_data(aid);
    GW_OUTCOME o = logged_run([&] {
        return launch_job(
            "<enable_network/><enable_floppyio/><enable_cern_dataformat/>"
            "<pf_guest_port>80</pf_guest_port>",
            "floppy-read floppy.txt 30\nidle 600\n");
    });
    // This has to stop the test on failure, because everything below relies on a launched VM.
    ASSERT_TRUE(o.go_on()) << stderr_log;
    EXPECT_NE(stderr_log.find("Reporting VM Process ID to TALOX."), std::string::npos);
    // The job names only the guest's port 80. The host port is picked at run time, so the test
    // reads it back and looks for that number in the log, the record and the port file.
    int port = st.vm->pf_host_port;
    ASSERT_NE(port, 0);
    EXPECT_NE(stderr_log.find("Detected: Web Application Enabled (http://localhost:" +
                              std::to_string(port) + ")"),
              std::string::npos);
    EXPECT_NE(read_file("vbox_checkpoint.xml").find("<webapi_port>" + std::to_string(port)),
              std::string::npos);
    EXPECT_NE(read_file("vbox_webapi.xml").find(std::to_string(port)), std::string::npos);
    // With the data format switched on, the floppy holds KEY=value lines made from the fields set
    // above; 1.5 is printed without padding zeros.
    std::string text = gw_floppy_text(st.aid, *st.vm);
    EXPECT_NE(text.find("TALOX_USERNAME=ann\n"), std::string::npos);
    EXPECT_NE(text.find("TALOX_USERID=12\n"), std::string::npos);
    EXPECT_NE(text.find("TALOX_HOST_TOTAL_CREDIT=1.5\n"), std::string::npos);
    // Switching the format off makes the same function return init_data.xml word for word.
    st.vm->enable_cern_dataformat = false;
    EXPECT_EQ(gw_floppy_text(st.aid, *st.vm), read_file("init_data.xml"));
    st.vm->cleanup();
    EXPECT_TRUE(vms_left().empty());
}

// Another program holds the ports create_vm chose by the time the VM starts:
// VirtualBox runs the VM without them, the launch moves them, and what it
// publishes (addresses, record, port files) names the new ones.
TEST_F(LaunchTest, TakenPortsAreMovedBeforeTheyArePublished) {
    // Both a web port and a remote desktop port are asked for, so that the launch has two ports to
    // move.
    write_job(
        "<os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb><enable_network/>"
        "<pf_guest_port>80</pf_guest_port><enable_remotedesktop/>");
    write_disk("vm_image.vdi", kIdle);
    GW_OUTCOME o = logged_run([&] { return configure(); });
    ASSERT_TRUE(o.go_on()) << stderr_log;
    // The VM is created apart from the launch, which opens the gap in which another program can
    // take its ports.
    logged_run([&] {
        EXPECT_EQ(st.vm->create_vm(), 0);
        return GW_OUTCOME::proceed();
    });
    // These are the ports chosen at creation. They are saved now because the launch overwrites
    // both fields.
    int pf = st.vm->pf_host_port, rd = st.vm->rd_host_port;
    // Port files of an earlier run name the old ports.
    write_disk("vbox_webapi.xml",
               "<webapi>\n  <host_port>" + std::to_string(pf) + "</host_port>\n</webapi>\n");
    {
        // The ports are held until the end of this block, so they stay taken for the whole launch.
        HELD_PORT a(pf), b(rd);
        o = logged_run([&] { return gw_launch(st); });
    }
    ASSERT_TRUE(o.go_on()) << stderr_log;
    int new_pf = st.vm->pf_host_port, new_rd = st.vm->rd_host_port;
    EXPECT_NE(new_pf, pf);
    EXPECT_NE(new_rd, rd);
    EXPECT_NE(stderr_log.find("(http://localhost:" + std::to_string(new_pf) + ")"),
              std::string::npos);
    EXPECT_NE(stderr_log.find("(localhost:" + std::to_string(new_rd) + ")"), std::string::npos);
    std::string record = read_file("vbox_checkpoint.xml");
    // The closing "<" makes the whole number match: without it, 5901 would also be found in 59010.
    EXPECT_NE(record.find("<webapi_port>" + std::to_string(new_pf) + "<"), std::string::npos)
        << record;
    EXPECT_NE(record.find("<remote_desktop_port>" + std::to_string(new_rd) + "<"),
              std::string::npos);
    // The file written above named only the old port, so finding the new one shows that the launch
    // replaced it.
    EXPECT_NE(read_file("vbox_webapi.xml").find(std::to_string(new_pf)), std::string::npos);
    EXPECT_NE(read_file("vbox_remote_desktop.xml").find(std::to_string(new_rd)), std::string::npos);
    // The helper expects an outcome from what it runs, so the cleanup returns one that means go
    // on.
    logged_run([&] {
        st.vm->cleanup();
        return GW_OUTCOME::proceed();
    });
}

TEST_F(LaunchTest, GraphicsAppSuppressesTheWebAddress) {
    vboxmanage::VBOX_VM vm;
    // The port is set by hand because the report reads only the VM object; nothing is launched in
    // this test.
    vm.pf_host_port = 32768;
    std::string log = logged([&] { report_web_graphics_url(vm); });
    EXPECT_NE(log.find("Detected: Web Application Enabled (http://localhost:32768)"),
              std::string::npos);
    // The mere presence of this file silences the web address, although the port is still set.
    write_disk("graphics_app", "x");
    log = logged([&] { report_web_graphics_url(vm); });
    EXPECT_EQ(log, "");
    vm.rd_host_port = 5901;
    // The remote desktop line still appears with "graphics_app" in place, so that file affects
    // only the web address.
    log = logged([&] { report_remote_desktop_info(vm); });
    EXPECT_NE(log.find("Detected: Remote Desktop Enabled (localhost:5901)"), std::string::npos);
}

TEST_F(LaunchTest, OnlineWaitGivesUpAfterFiveMinutes) {
    // VirtualBox stops answering state queries: the VM never shows online.
    set_fault_rules("* \"showvminfo*\" code 80bb0001\n");
    // The wait is measured on the fixture's clock and must last at least 300 seconds before the
    // launch gives up.
    double start = clock->now();
    GW_OUTCOME o = logged_run([&] { return launch_job("", kIdle); });
    EXPECT_EQ(outcome_text(o),
              "temporary 86400 VM Hypervisor failed to enter an online state in a timely fashion.");
    EXPECT_GE(clock->now() - start, 300);
    EXPECT_NE(
        stderr_log.find("NOTE: VM failed to enter an online state within the timeout period."),
        std::string::npos);
    // The VM's own log is written out as well, since the timeout alone doesn't tell why the VM
    // never came online.
    EXPECT_NE(stderr_log.find("VM Execution Log:"), std::string::npos);
}

TEST_F(LaunchTest, RestartRestoresTheSnapshot) {
    // An existing checkpoint record is what makes this launch a restart; no other setup differs
    // from a first start.
    write_disk("vbox_checkpoint.xml",
               "<vbox_checkpoint><elapsed_time>100</elapsed_time><cpu_time>12.5</cpu_time>"
               "</vbox_checkpoint>");
    logged_run([&] { return launch_job("", kIdle); });
    // run(true) restores the current snapshot, which a fresh VM lacks.
    EXPECT_GT(calls_matching("snapshot"), 0);
    st.vm->cleanup();
}

// The table is asked directly, without a simulator, for the row that fits a return code and a VM
// log.
TEST(GuestwardenLaunchTable, CodesBeforeLogTests) {
    vboxmanage::VBOX_VM vm;
    // The same log stays set for all cases. Alone it leads to kLaunchUnrecoverable, so a code row
    // with another status or a temporary outcome shows that the log was not consulted.
    vm.vm_log = "VERR_VMX_MSR_LOCKED_OR_DISABLED";  // a code row wins over the log
    struct Case {
        int r;
        bool temporary;
        const char* reason;
        int status;
    } cases[] = {
        {kVmStillRunning, true, "VM environment needed to be cleaned up.", kLaunchStatusOfRun},
        {kVmNeedsAcceleration, true, "Please upgrade TALOX to the latest version.",
         kLaunchStatusOfRun},
        {kVmNeedsCleanup, true, "VM environment needed to be cleaned up.", kLaunchStatusOfRun},
        {kVboxRpcServerUnavailable, false, nullptr, kLaunchUnrecoverable},  // COM
        {kVboxCallFailed, false, nullptr, kLaunchUnrecoverable},            // XPCOM
        {kVboxHostLacksHardwareVirtualisation, true,
         "VirtualBox needs hardware virtualisation (VT-x/AMD-V), which this computer does not "
         "offer.",
         kLaunchStatusOfRun},
        {kVboxPlatformArchNotSupported, false, nullptr,
         kLaunchStatusOfRun},                                 // finishes with run's own code
        {kVmTimedOut, false, nullptr, kLaunchUnrecoverable},  // no code row: the log decides
    };
    for (const Case& c : cases) {
        const GW_LAUNCH_ROW& row = gw_classify_launch(c.r, vm);
        EXPECT_EQ(row.temporary, c.temporary) << c.r;
        // A null reason means the case makes no claim about the text, and EXPECT_STREQ compares
        // the characters, not the pointers.
        if (c.reason) {
            EXPECT_STREQ(row.reason, c.reason);
        }
        EXPECT_EQ(row.status, c.status) << c.r;
    }
    vm.vm_log.clear();
    // With neither a code row nor a log text that fits, the search ends at the row that accepts
    // anything, so a row is returned in every case.
    EXPECT_EQ(gw_classify_launch(kVmTimedOut, vm).test, GW_LAUNCH_ROW::ANY);
    // The missing acceleration code is a row without a note, so callers must test the note for
    // null before logging it.
    EXPECT_FALSE(gw_classify_launch(kVmNeedsAcceleration, vm).note);
}
