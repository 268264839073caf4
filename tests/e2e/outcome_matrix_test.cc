// Every way a task can end, end to end: talox-client starts guestwarden on
// the VirtualBox simulator and each row of the table provokes one outcome
// (start-up exit, launch failure, exit of the supervision loop) through the
// simulator's fault rules, the guest scenario, the job file, the init data
// or the client's schedule. Each row checks the client's outcome and end
// marker (status or delay, reason, notice flag), the note in the harness
// log, what became of the VM, the checkpoint record, and that no process
// of the run is left.
//
// Not run here because they need minutes of real time: the 300 s online
// wait, the heartbeat loss (30 s), the status report after 6000 s and a
// failed periodic checkpoint (first one at least 18 s in); the harness's
// pass and launch tests cover them with the fake clock.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "harness/guestwarden_launch.h"
#include "tests/support/e2e_rig.h"

using namespace e2e;

namespace {

const char kJob[] =
    "<vbox_job>\n"
    "    <os_name>%OS%</os_name>\n"
    "    <memory_size_mb>64</memory_size_mb>\n"
    "    <enable_shared_directory/>\n"
    "    <completion_trigger_file>done.txt</completion_trigger_file>\n"
    "    <temporary_exit_trigger_file>later.txt</temporary_exit_trigger_file>\n"
    "%EXTRA%"
    "</vbox_job>\n";

const char kIdle[] = "log guest: up\nidle 600\n";

// What became of the VM: never created, removed with its media, or left
// registered powered off (or aborted), or left registered with a saved state.
// kUnregistered: created, then unregistered with its disk kept.
enum VmEnd { kNoVm, kRemoved, kKeptOff, kKeptSaved, kUnregistered };
// The checkpoint record: absent, written with zero times, or carrying time.
enum Record { kNoRecord, kZeroRecord, kTimedRecord };

// The job file a row writes: kJob with the extra elements for the guest type
// (Linux26 unless the row names one), or only an opening tag and the extra
// text (a file cut short).
struct JobFile {
    std::string extra;
    const char* os = "Linux26";
    bool cut_short = false;
    JobFile(const char* text = "") : extra(text) {}
};
JobFile guest_os(const char* os) {
    JobFile job;
    job.os = os;
    return job;
}
JobFile cut_short(const char* text) {
    JobFile job(text);
    job.cut_short = true;
    return job;
}

struct Row {
    const char* name;
    JobFile job;
    std::string scenario, faults, late_faults, prepare;
    std::vector<std::string> client;
    // Expected: the client's outcome, the marker's text (finish or temporary
    // exit; "" for none), the note in the harness log (or ""), whether a
    // power-off was commanded, the VM's end and the record.
    const char* outcome;
    std::string marker;
    const char* note;
    bool powered_off;
    VmEnd vm;
    Record record;
    // Steps taken while the task runs, after the ones every row gets: once
    // the loop's first pass is logged, the late fault rules are written and
    // shared/go is created for a guest that waits on it.
    std::vector<Cue> cues = {};
    // The VirtualBox series the row applies to: "" for all, else the
    // profiles' names separated by spaces.
    const char* profiles = "";
    // Also run under the profiles other than the default (the short form).
    bool short_form = false;
    // A command (two of its arguments) the harness must have issued, "" for
    // none.
    std::string called = "";
    // The host facts the simulator assumes (its sim-host), "" for none.
    const char* host = "";
    // What the slot's output file must hold, or null when it is not looked at.
    const char* output = nullptr;
};

// A row that also expects the slot's output file to hold `text`.
Row writing_output(const char* text, Row row) {
    row.output = text;
    return row;
}

// The simulator's VirtualBox series (its sim-profile). The default profile
// runs every row; the others run the rows marked for the short form (those
// whose texts or outcome differ between series) and the rows that apply
// only to them. What every series does alike (session locks, live changes,
// the guest's files) runs once, under the default profile; the harness's
// end-to-end completion runs under every profile.
struct Profile {
    const char* name;  // as written to the VirtualBox home's sim-profile
    const char* id;    // in test names and CTest labels
};
const Profile kProfiles[] = {{"7.2.6", "7_2_6"}, {"5.2", "5_2"}, {"6.0", "6_0"}, {"6.1", "6_1"},
                             {"7.0", "7_0"},     {"7.1", "7_1"}, {"7.2", "7_2"}};
const Profile& kDefaultProfile = kProfiles[0];
const char* const kBefore61 = "5.2 6.0";
const char* const kFrom61 = "6.1 7.0 7.1 7.2 7.2.6";

struct Case {
    Row row;
    Profile profile;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.row.name << " under " << c.profile.name; }

std::string finish(long status) { return std::to_string(status) + "\n"; }
std::string temporary(const std::string& reason) { return "86400\n" + reason + "\n"; }
const std::string kCleanUp = temporary("VM environment needed to be cleaned up.");
const std::string kUnmanageable = temporary("VM job unmanageable, restarting later.");
const long kFailure = static_cast<int>(0x80004005u);  // NS_ERROR_FAILURE of a failed power-up

// Logged by the supervision loop's first pass, so the harness has seen the
// VM running: a guest that stops or a command that fails before it would
// leave the harness in its wait for the VM to come online.
const char kLooping[] = "Checkpoint Interval is now";
Cue looping(const std::string& command) { return {kLooping, "", "", command}; }
// The pause as the simulator logs it, so a resume comes after it.
const Cue kResumeAfterPause = {"\"pause\"]", "", "", "resume"};

std::string startfail(const std::string& text) { return "1 startvm* startfail " + text + "\n"; }
std::string job_text(const JobFile& file) {
    if (file.cut_short) return "<vbox_job>\n" + file.extra;
    std::string job = kJob;
    job.replace(job.find("%OS%"), 4, file.os);
    job.replace(job.find("%EXTRA%"), 7, file.extra);
    return job;
}

const Row kRows[] = {
    // Start-up exits.
    {"HypervisorMissing",
     "",
     kIdle,
     "* --version code 80004005\n",
     "",
     "",
     {},
     "temporary_exit",
     temporary("Detection of VM Hypervisor failed."),
     "Could not detect VM Hypervisor.",
     false,
     kNoVm,
     kNoRecord},
    {"SandboxWithWindow",
     "",
     kIdle,
     "",
     "",
     "mkdir -p ../project",
     {"--set", "using_sandbox=1", "--set", "vbox_window=1", "--set", "project_dir=PROJECT"},
     "temporary_exit",
     temporary("Incompatible configuration detected."),
     "NOTE: TALOX cannot be installed as a service and run VirtualBox in headfull mode",
     false,
     kNoVm,
     kNoRecord},
    {"BlockedVersion",
     "",
     kIdle,
     "* --version version 4.3.0r91027\n",
     "",
     "",
     {},
     "temporary_exit",
     "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n",
     "Incompatible version of VirtualBox detected. Please upgrade",
     false,
     kNoVm,
     kNoRecord},
    {"HypervisorUnusable",
     "",
     kIdle,
     "* \"list hostinfo*\" vboxdrv-warning module\n",
     "",
     "",
     {},
     "temporary_exit",
     temporary("Please update/recompile VirtualBox kernel drivers."),
     "Could not communicate with VM Hypervisor.",
     false,
     kNoVm,
     kNoRecord},
    {"JobFileMalformed",
     cut_short("<memory_size_mb>64"),
     kIdle,
     "",
     "",
     "",
     {},
     "finished",
     finish(-112),
     "ERROR: Cannot parse job file: -112",
     false,
     kNoVm,
     kNoRecord},
    {"JobAlreadyDone",
     "<job_duration>3600</job_duration>\n",
     kIdle,
     "",
     "",
     "printf '<vbox_checkpoint>\\n<elapsed_time>7200</elapsed_time>\\n</vbox_checkpoint>\\n' > "
     "vbox_checkpoint.xml",
     {},
     "exited",
     "",
     "",
     false,
     kNoVm,
     kTimedRecord},
    // Launch failures.
    {"ServiceVanished",
     "",
     kIdle,
     "* startvm* rpc\n",
     "",
     "",
     {},
     "finished",
     finish(kLaunchUnrecoverable),
     "VboxSvc crashed while attempting to restore the current snapshot.",
     false,
     kKeptOff,
     kZeroRecord},
    {"EarlierVmWontPowerOff",
     "",
     kIdle,
     "* showvminfo* vmstate running\n* \"controlvm * poweroff\" code 80004005\n",
     "",
     "",
     {},
     "temporary_exit",
     kCleanUp,
     "NOTE: VM was already running.",
     true,
     kKeptOff,
     kNoRecord},
    // Only VirtualBox before 6.1 can run a guest without hardware acceleration.
    {"NeedsAcceleration",
     guest_os("Ubuntu_64"),
     kIdle,
     "",
     "",
     "",
     {"--set", "vm_extensions_disabled=1"},
     "temporary_exit",
     temporary("Please upgrade TALOX to the latest version."),
     "VM type requires acceleration",
     false,
     kKeptOff,
     kNoRecord,
     {},
     kBefore61},
    {"QuitBeforeStart",
     "",
     kIdle,
     "* createvm* delay 1\n",
     "",
     "",
     {"--at", "0:quit"},
     "temporary_exit",
     kCleanUp,
     "This is a temporary problem and so this job will be rescheduled",
     false,
     kKeptOff,
     kNoRecord},
    {"ExtensionsDisabled",
     "",
     kIdle,
     startfail("VT-x is disabled (VERR_VMX_MSR_LOCKED_OR_DISABLED)"),
     "",
     "",
     {},
     "finished",
     finish(kLaunchUnrecoverable),
     "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED",
     false,
     kRemoved,
     kZeroRecord},
    {"ExtensionsMissing",
     "",
     kIdle,
     startfail("VT-x is not available (VERR_VMX_NO_VMX)"),
     "",
     "",
     {},
     "finished",
     finish(kFailure),
     "NOTE: VirtualBox has reported an improperly configured virtual machine.",
     false,
     kRemoved,
     kZeroRecord},
    {"ExtensionsInUse",
     "",
     kIdle,
     startfail("in use (VERR_VMX_IN_VMX_ROOT_MODE)"),
     "",
     "",
     {},
     "temporary_exit",
     temporary("Forign VM Hypervisor locked hardware acceleration features."),
     "another hypervisor has locked the hardware acceleration",
     false,
     kKeptOff,
     kNoRecord,
     {},
     "",
     true},
    {"HostOutOfMemoryAtStart",
     "",
     kIdle,
     startfail("no memory (VERR_NO_MEMORY)"),
     "",
     "",
     {},
     "temporary_exit",
     temporary("VM Hypervisor was unable to allocate enough memory to start VM."),
     "failed to allocate enough memory to start the configured virtual machine",
     false,
     kKeptOff,
     kNoRecord},
    {"UnknownLaunchFailure",
     "",
     kIdle,
     startfail("odd (VERR_SOMETHING_ELSE)"),
     "",
     "",
     {},
     "finished",
     finish(kFailure),
     "Hypervisor System Log:",
     false,
     kRemoved,
     kZeroRecord},
    // The host's processor and hypervisors, per VirtualBox series.
    {"NoHardwareVirtualisation",
     "",
     kIdle,
     "",
     "",
     "",
     {},
     "temporary_exit",
     temporary("VirtualBox needs hardware virtualisation (VT-x/AMD-V), which this computer does "
               "not offer."),
     "offers no hardware virtualisation",
     false,
     kNoVm,
     kNoRecord,
     {},
     kFrom61,
     false,
     "",
     "no-vtx"},
    {"SoftwareVirtualisation",
     "",
     "idle 1\nwrite done.txt 0\nidle 600\n",
     "",
     "",
     "",
     {},
     "finished",
     finish(0),
     "Disabling hardware acceleration support for virtualization.",
     true,
     kRemoved,
     kZeroRecord,
     {},
     kBefore61,
     false,
     "modifyvm --hwvirtex",
     "no-vtx"},
    {"NoHardwareVirtualisationForTwoCpus",
     "",
     kIdle,
     "",
     "",
     "",
     {"--set", "ncpus=2"},
     "temporary_exit",
     temporary("VirtualBox needs hardware virtualisation (VT-x/AMD-V), which this computer does "
               "not offer."),
     "offers no hardware virtualisation",
     false,
     kUnregistered,
     kNoRecord,
     {},
     kBefore61,
     false,
     "",
     "no-vtx"},
    {"ForeignHypervisor",
     "",
     kIdle,
     "",
     "",
     "",
     {},
     "temporary_exit",
     temporary("Forign VM Hypervisor locked hardware acceleration features."),
     "another hypervisor has locked the hardware acceleration",
     false,
     kKeptOff,
     kNoRecord,
     {},
     kFrom61,
     false,
     "",
     "amd hypervisor"},
    {"ArmHost",
     "",
     kIdle,
     "",
     "",
     "",
     {},
     "finished",
     finish(kVboxPlatformArchNotSupported),
     "The job can't run on this host and is ended.",
     false,
     kRemoved,
     kZeroRecord,
     {},
     "7.1 7.2 7.2.6",
     false,
     "",
     "arm"},
    {"BrokenInstallation",
     "",
     kIdle,
     "",
     "",
     "",
     {},
     "temporary_exit",
     temporary("Detection of VM Hypervisor failed."),
     "VirtualBox printed no version",
     false,
     kNoVm,
     kNoRecord,
     {},
     "",
     false,
     "",
     "broken-install"},
    // Remote desktop: the pack's name changed in 7.1, the server moved into
    // VirtualBox in 7.2.6.
    {"RemoteDesktop",
     "<enable_remotedesktop/>\n",
     "idle 1\nwrite done.txt 0\nidle 600\n",
     "",
     "",
     "",
     {},
     "finished",
     finish(0),
     "Detected: Remote Desktop Enabled (localhost:",
     true,
     kRemoved,
     kZeroRecord,
     {},
     "",
     true,
     "modifyvm --vrdeport"},
    // Exits of the supervision loop.
    {"LostVirtualBox",
     "",
     kIdle,
     "",
     "1 showvminfo* code 80004005\n",
     "",
     {},
     "temporary_exit",
     kUnmanageable,
     "ERROR: Guestwarden lost communication with VirtualBox",
     true,
     kKeptOff,
     kZeroRecord},
    {"Quit",
     "",
     kIdle,
     "",
     "",
     "",
     {},
     "temporary_exit",
     "86400\n",
     "",
     true,
     kKeptOff,
     kZeroRecord,
     {looping("quit")}},
    {"QuitSavingTheState",
     "<enable_vm_savestate_usage/>\n",
     kIdle,
     "",
     "",
     "",
     {},
     "temporary_exit",
     "86400\n",
     "Creating new snapshot for VM.",
     false,
     kKeptSaved,
     kTimedRecord,
     {looping("quit")}},
    {"Abort",
     "",
     kIdle,
     "",
     "",
     "",
     {},
     "finished",
     finish(kAbortStatus),
     "Hypervisor System Log:",
     true,
     kRemoved,
     kZeroRecord,
     {looping("abort")}},
    {"CompletionFile",
     "",
     "idle 1\nwrite done.txt 3\\n1\\nDone.\\n\nidle 600\n",
     "",
     "",
     "",
     {},
     "finished",
     "1\nDone.\n\nnotice\n",
     "VM Completion Message: Done.\\x0a.",
     true,
     kRemoved,
     kZeroRecord},
    // The client suspends the task's network use: a running VM's cable is
    // pulled through its session, never with modifyvm (VirtualBox refuses
    // that while the VM runs).
    {"NetworkSuspended",
     "<enable_network/>\n",
     "wait go\nidle 2\nwrite done.txt 0\nidle 600\n",
     "",
     "",
     "",
     {"--suspend-network"},
     "finished",
     finish(0),
     "Disabling network access for VM.",
     true,
     kRemoved,
     kZeroRecord,
     {},
     "",
     false,
     "setlinkstate1 off"},
    // VirtualBox's service breaks while the task runs (its VirtualBox.xml
    // unreadable): the poll asks again, then the task is rescheduled like one
    // whose service can't be reached.
    {"ServiceBrokenWhileRunning",
     "",
     kIdle,
     "",
     "* * code 80004005 Failed to create the VirtualBox object!\n",
     "",
     {},
     "temporary_exit",
     kUnmanageable,
     "Unable to communicate with VirtualBox.",
     true,
     kKeptOff,
     kZeroRecord},
    // Another program holds the host port the job forwards (%HELD_PORT% is
    // a port the test binds): VirtualBox runs the VM without the forward and
    // the harness says so; the task goes on.
    {"ForwardedPortTaken",
     "<enable_network/>\n<port_forward><host_port>%HELD_PORT%</host_port><guest_port>80</"
     "guest_port>"
     "</port_forward>\n",
     "idle 1\nwrite done.txt 0\nidle 600\n",
     "",
     "",
     "",
     {},
     "finished",
     finish(0),
     "guest port 80 can't be reached from the host.",
     true,
     kRemoved,
     kZeroRecord},
    // A VM changing state answers "The object is not ready" for a moment: the
    // poll asks again and the task goes on (here to the client's quit).
    {"StateQueryNotReadyForAMoment",
     "",
     kIdle,
     "",
     "3 showvminfo* not-ready\n",
     "",
     {},
     "temporary_exit",
     "86400\n",
     "",
     true,
     kKeptOff,
     kZeroRecord,
     {looping("quit")}},
    {"TemporaryExitFile",
     "",
     "wait go\nwrite later.txt 120\\n1\\nback later\\n\nidle 600\n",
     "",
     "",
     "",
     {},
     "temporary_exit",
     "120\nback later\n\nnotice\n",
     "VM Temporary Exit File Detected.",
     true,
     kKeptOff,
     kTimedRecord},
    {"GuestOutOfMemory",
     "",
     "idle 1\nlog EXIT_OUT_OF_MEMORY\nidle 600\n",
     "",
     "",
     "",
     {},
     "finished",
     finish(kGuestOutOfMemory),
     "ERROR: VM reports there is not enough memory to finish the task.",
     true,
     kKeptOff,
     kZeroRecord},
    {"HostOutOfMemoryWhileRunning",
     "",
     "wait go\nvboxlog PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY\npoweroff\n",
     "",
     "",
     "",
     {},
     "temporary_exit",
     temporary("VM Hypervisor was unable to allocate enough memory."),
     "NOTE: VirtualBox has failed to allocate enough memory to continue.",
     false,
     kKeptOff,
     kZeroRecord},
    // The VM process is VirtualBox's child, not the harness's, so its exit
    // status can't be collected: a premature shutdown finishes with 194.
    {"PrematureShutdown",
     "<job_duration>3600</job_duration>\n",
     "wait go\npoweroff 7\n",
     "",
     "",
     "",
     {},
     "finished",
     finish(kAbortStatus),
     "VM Premature Shutdown Detected.",
     false,
     kRemoved,
     kZeroRecord},
    {"Crash",
     "",
     "wait go\ncrash\n",
     "",
     "",
     "",
     {},
     "finished",
     finish(kAbortStatus),
     "VM Premature Shutdown Detected.",
     false,
     kRemoved,
     kZeroRecord},
    {"VmExited",
     "",
     "wait go\npoweroff\n",
     "",
     "",
     "",
     {},
     "finished",
     finish(0),
     "Virtual machine exited.",
     false,
     kRemoved,
     kZeroRecord},
    writing_output("Work Unit completed!\n",
                   {"JobDurationReached",
                    "<job_duration>3</job_duration>\n<enable_cern_dataformat/>\n",
                    kIdle,
                    "",
                    "",
                    "",
                    {},
                    "finished",
                    finish(0),
                    "",
                    true,
                    kRemoved,
                    kZeroRecord}),
};

// Rows whose outcome comes after VirtualBox's refusals have been retried
// for about 30 s: they mostly wait, and run in their own group.
const Row kRetriedRows[] = {
    {"SessionLocked",
     "",
     kIdle,
     "* startvm* code 80bb0007\n",
     "",
     "",
     {},
     "temporary_exit",
     kCleanUp,
     "NOTE: VM session lock error encountered.",
     false,
     kKeptOff,
     kNoRecord},
    {"PauseRefused",
     "",
     kIdle,
     "* \"controlvm * pause\" code 80bb0007\n",
     "",
     "",
     {},
     "temporary_exit",
     kUnmanageable,
     "ERROR: VM task failed to pause, rescheduling task for a later time.",
     true,
     kKeptOff,
     kZeroRecord,
     {looping("suspend")}},
    {"ResumeRefused",
     "",
     kIdle,
     "* \"controlvm * resume\" code 80bb0007\n",
     "",
     "",
     {},
     "temporary_exit",
     kUnmanageable,
     "ERROR: VM task failed to resume, rescheduling task for a later time.",
     true,
     kKeptOff,
     kZeroRecord,
     {looping("suspend"), kResumeAfterPause}},
};

bool applies(const Row& row, const Profile& p) {
    if (!*row.profiles) return true;
    std::string list = std::string(" ") + row.profiles + " ";
    return list.find(std::string(" ") + p.name + " ") != std::string::npos;
}

// The cases of one profile: every row that applies under the default
// profile; under the others the short form and the rows meant for them.
template <size_t N>
std::vector<Case> cases_of(const Row (&rows)[N], const Profile& p) {
    std::vector<Case> out;
    for (const Row& row : rows) {
        bool wanted = &p == &kDefaultProfile || row.short_form || *row.profiles;
        if (wanted && applies(row, p)) out.push_back({row, p});
    }
    return out;
}

// A free loopback port bound (and listened on) by the test, as another
// program would hold it, until destroyed.
struct HeldPort {
    int fd = -1;
    int port = 0;
    bool hold() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(fd, 1) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        return true;
    }
    ~HeldPort() {
        if (fd >= 0) close(fd);
    }
};

bool logged_command(const std::string& commands, const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < commands.size()) {
        size_t end = commands.find('\n', at);
        if (end == std::string::npos) end = commands.size();
        std::string line = commands.substr(at, end - at);
        if (line.find("\"" + a + "\"") != std::string::npos &&
            line.find("\"" + b + "\"") != std::string::npos)
            return true;
        at = end + 1;
    }
    return false;
}

double record_value(const std::string& xml, const std::string& tag) {
    size_t p = xml.find("<" + tag + ">");
    return p == std::string::npos ? -1 : strtod(xml.c_str() + p + tag.size() + 2, nullptr);
}

class OutcomeMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(OutcomeMatrix, EndsAsSpecifiedAndLeavesNothingRunning) {
    const Row& row = GetParam().row;
    HarnessSlot h(GW_GUESTWARDEN);
    h.set_profile(GetParam().profile.name);
    if (*row.host) h.set_host(row.host);
    std::vector<std::string> client = row.client;
    for (std::string& a : client)
        if (a == "project_dir=PROJECT") a = "project_dir=" + h.file("project");
    std::string job = job_text(row.job);
    HeldPort held;
    size_t held_at = job.find("%HELD_PORT%");
    if (held_at != std::string::npos) {
        ASSERT_TRUE(held.hold()) << "no port to hold";
        job.replace(held_at, 11, std::to_string(held.port));
    }
    h.set_job(job);
    h.set_scenario(row.scenario);
    h.set_fault_rules(row.faults);
    h.add_cue({kLooping, row.late_faults, "go", ""});
    for (const Cue& cue : row.cues) h.add_cue(cue);
    h.set_prepare(row.prepare);
    HarnessRun r = h.run(client);
    h.set_fault_rules("");  // the checks below look at the simulator's real state
    std::string context = r.summary + "\n" + r.client_log + "\n" + r.harness_log;

    EXPECT_EQ(json_str(r.summary, "outcome"), row.outcome) << context;
    std::string marker_key =
        row.outcome == std::string("finished") ? "finish_marker" : "temporary_exit_marker";
    if (row.marker.empty()) {
        EXPECT_FALSE(json_has(r.summary, "finish_marker")) << context;
        EXPECT_FALSE(json_has(r.summary, "temporary_exit_marker")) << context;
        EXPECT_EQ(r.status, kJobAlreadyDone) << context;
    } else {
        EXPECT_EQ(json_str(r.summary, marker_key), row.marker) << context;
        // The client ends 75 for a task whose last run exited temporarily.
        long status =
            row.outcome == std::string("finished") ? strtol(row.marker.c_str(), nullptr, 10) : 75;
        EXPECT_EQ(r.status, static_cast<int>(status & 0xff)) << context;
    }
    if (*row.note) {
        EXPECT_NE(r.harness_log.find(row.note), std::string::npos) << r.harness_log;
    }

    EXPECT_EQ(logged_command(r.commands, "controlvm", "poweroff"), row.powered_off) << r.commands;
    auto command_pair = [](const std::string& text) {
        size_t sp = text.find(' ');
        return std::make_pair(text.substr(0, sp), text.substr(sp + 1));
    };
    if (!row.called.empty()) {
        auto c = command_pair(row.called);
        EXPECT_TRUE(logged_command(r.commands, c.first, c.second)) << r.commands;
    }
    std::vector<std::string> vms = h.vms();
    switch (row.vm) {
        case kNoVm:
            EXPECT_FALSE(logged_command(r.commands, "createvm", "--name")) << r.commands;
            break;
        case kRemoved:
            EXPECT_TRUE(vms.empty());
            EXPECT_TRUE(logged_command(r.commands, "unregistervm", "--delete")) << r.commands;
            EXPECT_FALSE(file_exists(h.slot() + "/vm_image.vdi")) << "the disk goes with the VM";
            break;
        case kUnregistered:
            EXPECT_TRUE(vms.empty());
            EXPECT_TRUE(file_exists(h.slot() + "/vm_image.vdi"))
                << "the disk stays for the next run";
            break;
        case kKeptOff:
        case kKeptSaved:
            ASSERT_EQ(vms.size(), 1u) << r.commands;
            if (row.vm == kKeptSaved)
                EXPECT_EQ(h.vm_state(vms[0]), "saved");
            else
                EXPECT_TRUE(h.vm_state(vms[0]) == "poweroff" || h.vm_state(vms[0]) == "aborted")
                    << h.vm_state(vms[0]);
            EXPECT_FALSE(logged_command(r.commands, "unregistervm", "--delete")) << r.commands;
            break;
    }
    std::string record = read_file(h.slot() + "/vbox_checkpoint.xml");
    switch (row.record) {
        case kNoRecord:
            EXPECT_EQ(record, "") << record;
            break;
        case kZeroRecord:
            EXPECT_EQ(record_value(record, "elapsed_time"), 0) << record;
            EXPECT_EQ(record_value(record, "cpu_time"), 0) << record;
            break;
        case kTimedRecord:
            EXPECT_GT(record_value(record, "elapsed_time"), 0) << record;
            break;
    }
    if (row.output) {
        EXPECT_EQ(read_file(h.slot() + "/output"), row.output);
    }

    // A VM the outcome keeps is what the task's next run would clean up.
    h.remove_vms();
    std::vector<int> left = h.processes_left();
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the run left";
    // The runtime removes its lock file when it ends the process; a return
    // from the entry point (status 197) leaves the unlocked file behind.
    if (!row.marker.empty()) {
        EXPECT_FALSE(file_exists(h.slot() + "/talox_lockfile"));
    }
}

std::string case_name(const ::testing::TestParamInfo<Case>& c) { return c.param.row.name; }

// One instantiation per profile, so that each profile's cases carry its
// prefix (Rows_6_1/..., Retried_7_2/...) and CTest label (profile-6.1).
#define GW_PROFILE_CASES(index, id)                                                              \
    INSTANTIATE_TEST_SUITE_P(Rows_##id, OutcomeMatrix,                                           \
                             ::testing::ValuesIn(cases_of(kRows, kProfiles[index])), case_name); \
    INSTANTIATE_TEST_SUITE_P(Retried_##id, OutcomeMatrix,                                        \
                             ::testing::ValuesIn(cases_of(kRetriedRows, kProfiles[index])),      \
                             case_name)
GW_PROFILE_CASES(0, 7_2_6);
GW_PROFILE_CASES(1, 5_2);
GW_PROFILE_CASES(2, 6_0);
GW_PROFILE_CASES(3, 6_1);
GW_PROFILE_CASES(4, 7_0);
GW_PROFILE_CASES(5, 7_1);
GW_PROFILE_CASES(6, 7_2);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OutcomeMatrix);

}  // namespace
