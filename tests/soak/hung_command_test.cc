// A VBoxManage that never returns, at each point where the harness waits on
// one: talox-client runs guestwarden on the simulated VirtualBox, whose fault
// rule "hang" makes the chosen command sleep for a day. The command limits
// are lowered to kLimit seconds through the test hook
// GUESTWARDEN_TEST_COMMAND_LIMIT, so every row must reach its outcome within
// a few limits (two rows run without the hook, to show the real 45 s and
// 30 min limits at work); afterwards the client restarts what a temporary exit
// left and the task completes. Each row checks that no process of the run is left and,
// unless the hung command was the removal itself, no VM or medium.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/e2e_rig.h"

using namespace e2e;

namespace {

constexpr int kLimit = 2;

const char kJob[] =
    "<vbox_job>\n"
    "    <os_name>Linux26</os_name>\n"
    "    <memory_size_mb>64</memory_size_mb>\n"
    "    <enable_shared_directory/>\n"
    "    <completion_trigger_file>done.txt</completion_trigger_file>\n"
    "    <temporary_exit_trigger_file>later.txt</temporary_exit_trigger_file>\n"
    "    <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"
    "%s</vbox_job>\n";

// The guest completes after a few seconds. With a rule that comes once the
// VM is online it first waits for go.txt, which the test writes once the hang
// has had its effect (a snapshot keeps that position over a restart).
std::string guest(bool waits) {
    return std::string("log hung test guest up\n") + (waits ? "wait go.txt\n" : "") +
           "work 3 20\n"
           "write done.txt 0\n"
           "idle 600\n";
}

struct HUNG_CASE {
    const char* name;
    const char* rule;       // fault rule written before the start
    const char* late_rule;  // fault rule written once the VM is online
    bool guest_waits;       // the guest waits for go.txt, written after the hang
    const char* job_extra;
    std::vector<std::string> client_args;
    const char* log_line;      // harness log line the hang must lead to
    const char* end_marker;    // first end marker the run writes ("" for any)
    int runs;                  // application runs until the task completed
    int exit_status;           // the task's final exit status
    bool removal_hung;         // the VM's removal itself hung: the VM stays registered
    bool real_limits = false;  // without the test hook: the 45 s and 30 min limits apply
};

// CTest lists a row by its name instead of its bytes.
void PrintTo(const HUNG_CASE& c, std::ostream* os) { *os << c.name; }

const HUNG_CASE kCases[] = {
    {"VersionCheck",
     "1 --version hang 86400",
     "",
     false,
     "",
     {},
     "Could not detect VM Hypervisor.",
     "temporary_exit",
     2,
     0,
     false},
    {"RegistrationCheck",
     "1 \"showvminfo * --machinereadable\" hang 86400",
     "",
     false,
     "",
     {},
     "This is a temporary problem",
     "temporary_exit",
     2,
     0,
     false},
    {"CreateVm",
     "1 createvm* hang 86400",
     "",
     false,
     "",
     {},
     "Error in create for VM: -182",
     "finish",
     1,
     256 - 182,
     false},
    {"StartVm",
     "1 startvm* hang 86400",
     "",
     false,
     "",
     {},
     "Error in start VM for VM: -182",
     "finish",
     1,
     256 - 182,
     false},
    {"PollInTheLoop",
     "",
     "1 \"showvminfo * --machinereadable\" hang 86400",
     true,
     "",
     {},
     "ERROR: Guestwarden lost communication with VirtualBox",
     "temporary_exit",
     2,
     0,
     false},
    {"SnapshotTake",
     "1 \"snapshot * take *\" hang 86400",
     "",
     true,
     "",
     {"--set", "checkpoint_period=1"},
     "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-182)",
     "temporary_exit",
     2,
     0,
     false},
    {"SaveState",
     "",
     "1 \"controlvm * savestate\" hang 86400",
     true,
     "    <enable_vm_savestate_usage/>\n",
     {"--at", "8:quit"},
     "VM did not stop when requested.",
     "temporary_exit",
     2,
     0,
     false},
    {"PowerOff",
     "1 \"controlvm * poweroff\" hang 86400",
     "",
     false,
     "",
     {},
     "VM did not power off when requested.",
     "finish",
     1,
     0,
     false},
    {"UnregisterVm",
     "1 unregistervm* hang 86400",
     "",
     false,
     "",
     {},
     "VM Completion File Detected.",
     "finish",
     1,
     0,
     true},
    // The limits themselves, without the hook: a poll ends at 45 s, and a
    // snapshot that takes 50 s is no failure (it has 30 minutes).
    {"PollAtItsOwnLimit",
     "",
     "1 \"showvminfo * --machinereadable\" hang 86400",
     true,
     "",
     {},
     "ERROR: Guestwarden lost communication with VirtualBox",
     "temporary_exit",
     2,
     0,
     false,
     true},
    {"SlowSnapshotWithinItsLongLimit",
     "1 \"snapshot * take *\" delay 50",
     "",
     true,
     "",
     {"--set", "checkpoint_period=1"},
     "Checkpoint completed.",
     "finish",
     1,
     0,
     false,
     true},
};

class HungCommand : public ::testing::TestWithParam<HUNG_CASE> {};

TEST_P(HungCommand, EndsInItsOutcomeAndTheTaskCompletes) {
    const HUNG_CASE& c = GetParam();
    HarnessSlot h(GW_GUESTWARDEN);
    char job[2048];
    snprintf(job, sizeof job, kJob, c.job_extra);
    h.set_job(job);
    h.set_scenario(guest(c.guest_waits));
    h.set_result_name("hung_wu_0");
    h.set_client_limits(c.real_limits ? 150 : 100, 2);
    // An image dated at the epoch makes the first checkpoint's random offset
    // the same small value (18 s) in every run.
    h.link_image(true);
    h.add_fault_rule(c.rule);
    if (!c.real_limits) h.add_env("GUESTWARDEN_TEST_COMMAND_LIMIT=" + std::to_string(kLimit));
    std::vector<std::string> args = {"--max-restart-delay", "1"};
    args.insert(args.end(), c.client_args.begin(), c.client_args.end());
    auto started = std::chrono::steady_clock::now();
    HarnessRun r = h.run(args, [&] {
        if (*c.late_rule) {
            // Once the VM is seen online: the polls of the wait for it ignore
            // a failed command, and would use the rule up on a slow host.
            EXPECT_TRUE(h.wait_log("VM state change detected.", 30));
            h.add_fault_rule(c.late_rule);
        }
        if (c.guest_waits) {
            EXPECT_TRUE(h.wait_log(c.log_line, c.real_limits ? 120 : 60));
            h.write_shared("go.txt");
        }
    });
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    const std::string &summary = r.summary, &log = r.harness_log, &timeline = r.timeline;
    EXPECT_EQ(r.status, c.exit_status) << summary << log;
    EXPECT_EQ(json_str(summary, "outcome"), "finished") << summary;
    EXPECT_EQ(json_int(summary, "runs"), c.runs) << summary;
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    size_t first_end = timeline.find("\"event\":\"marker\"");
    if (*c.end_marker) {
        EXPECT_NE(first_end, std::string::npos);
        EXPECT_NE(timeline.find(c.end_marker, first_end), std::string::npos) << timeline;
    }
    // The hang costs one limit; the rest is the run's own pace (VM start,
    // the guest's few seconds, the 5 s pauses of clean-up and launch exits).
    if (c.real_limits) {
        EXPECT_GE(seconds, 45.0) << "the command's own limit did not apply";
        EXPECT_LT(seconds, 110.0) << "a hung command held the task";
    } else {
        EXPECT_LT(seconds, 60.0) << "a hung command held the task";
    }
    printf("[ hung %s ] %s after %.1f s\n", c.name, json_str(summary, "outcome").c_str(), seconds);

    std::vector<int> left = h.processes_left();
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the run left";
    std::string vms = h.vboxmanage("list vms");
    if (c.removal_hung) {
        EXPECT_NE(vms, "") << "the hung removal removed nothing, so the VM is still known";
        h.vboxmanage("unregistervm hung_wu_0 --delete");
    } else {
        EXPECT_EQ(vms, "") << "VM left registered";
        EXPECT_EQ(h.vboxmanage("list hdds").find(h.slot()), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(AtEachWait, HungCommand, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HUNG_CASE>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
