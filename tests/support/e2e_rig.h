// The end-to-end rig: a temporary slot, running talox-client (on an
// application, or on guestwarden against the VirtualBox simulator), steering
// a run while it goes, and reading what it left (the flat JSON summary, the
// timeline, the logs, the simulator's state). Every end-to-end suite uses it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/procs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace e2e {

// A temporary directory for one test under $TMPDIR (else /tmp), removed with
// everything in it unless GW_E2E_KEEP is set (to look into a failure).
class TempDir : public TEMP_DIR {
  public:
    TempDir() : TEMP_DIR("gw-e2e", "GW_E2E_KEEP") {}
};

// Writes a file the test needs; a test failure when it can't be written.
void put_file(const std::string& path, const std::string& text);

std::string sim_bin(const std::string& program);

// Starts talox-client with args; its standard error goes to err_log, its
// standard input comes from in (default /dev/null) and its standard output
// goes to out (default: the test's); env holds NAME=VALUE entries set in
// its environment on top of the test's. Returns the process id, -1 on failure.
int spawn_client(const std::vector<std::string>& args, const std::string& err_log,
                 const std::string& in = "/dev/null", const std::string& out = "",
                 const std::vector<std::string>& env = {});
// Waits for a spawned client; its exit status, -1 if it did not exit.
int wait_client(int pid);
// spawn_client and wait_client in one.
int run_client(const std::vector<std::string>& args, const std::string& err_log,
               const std::string& in = "/dev/null", const std::string& out = "",
               const std::vector<std::string>& env = {});

// Values of the top-level (or first nested) key in a JSON text written by
// talox-client; "null" strings come back as absent.
bool json_has(const std::string& json, const std::string& key);
long json_int(const std::string& json, const std::string& key);
double json_num(const std::string& json, const std::string& key);
std::string json_str(const std::string& json, const std::string& key);

// Process ids of every "start" event of a timeline file.
std::vector<int> started_pids(const std::string& timeline);
bool process_alive(int pid);

// What one simulated VBoxManage command (arguments after "-q") printed,
// standard error included, run against the VirtualBox home `home`.
std::string run_vboxmanage(const std::string& home, const std::string& command);
// Processes started with the VirtualBox home `home` still alive after up to
// 5 s (a VM process may take a moment to go).
std::vector<int> processes_left(const std::string& home);

}  // namespace e2e

namespace e2e {

// What one harness run under talox-client left: the client's exit status,
// its summary and log, the harness log (stderr.txt), the timeline and the
// simulator's command log.
struct HarnessRun {
    int status = -1;
    std::string summary, client_log, harness_log, timeline, commands;
};

// A step taken during a run once a text shows in the harness log
// (stderr.txt) or the simulator's command log: fault rules written, a file
// created in the slot's shared/ folder for a guest scenario that `wait`s on
// it, a command typed to the client. Steps are taken in order.
struct Cue {
    std::string seen;
    std::string rules;    // "" keeps the rules in place
    std::string release;  // "" creates no file
    std::string command;  // "" types nothing
};

// A slot and a private VirtualBox home for running guestwarden under
// talox-client against the simulator. The job, the guest scenario (the disk
// image), the simulator's profile and fault rules are written before the
// run; a shell line run in the slot just before guestwarden starts can put
// files in place that the client would overwrite. While the client runs,
// the rig takes the cues' steps, then calls the driver, which steers the run
// with send, write_shared and the waits below.
class HarnessSlot {
  public:
    explicit HarnessSlot(const std::string& guestwarden);
    std::string slot() const { return dir_.file("slot"); }
    std::string home() const { return dir_.file("vbox-home"); }
    std::string file(const std::string& name) const { return dir_.file(name); }

    void set_job(const std::string& xml) { job_ = xml; }
    void set_scenario(const std::string& text) { scenario_ = text; }
    void set_fault_rules(const std::string& rules);
    // Appends one fault rule (none for "").
    void add_fault_rule(const std::string& rule);
    // The VirtualBox series the simulator plays (its sim-profile) and the
    // host facts it assumes (its sim-host).
    void set_profile(const std::string& profile);
    void set_host(const std::string& facts);
    void set_prepare(const std::string& shell) { prepare_ = shell; }
    // Fault rules written once the harness has sent its first status
    // message from the supervision loop.
    void set_late_fault_rules(const std::string& rules) { late_rules_ = rules; }
    void add_cue(const Cue& cue) { cues_.push_back(cue); }
    // The client's limits: its --timeout and --max-restarts (-1: the
    // client's default). By default 60 s and no restart.
    void set_client_limits(int timeout_s, int max_restarts) {
        timeout_ = timeout_s;
        max_restarts_ = max_restarts;
    }
    void set_result_name(const std::string& name) { result_name_ = name; }
    // The disk image is linked into the slot (keeping its file times, dated
    // at the epoch when asked), not copied.
    void link_image(bool dated_at_epoch = false) {
        link_image_ = true;
        image_at_epoch_ = dated_at_epoch;
    }
    std::string image() const { return file("guest.txt"); }
    // NAME=VALUE entries in the client's environment.
    void add_env(const std::string& entry) { env_.push_back(entry); }
    // The client reads commands from a pipe (what send and the cues'
    // commands write to) instead of running with no input.
    void type_commands() { interactive_ = true; }

    // Runs the client with the extra arguments and gathers what the run
    // left; the driver, when given, runs once the cues' steps are taken.
    HarnessRun run(const std::vector<std::string>& client_args,
                   const std::function<void()>& driver = nullptr);

    // Driver steps: a client command, a file in shared/ that the guest waits
    // for, waiting (test failure at the deadline) until the timeline
    // satisfies a condition or the harness log holds a text.
    void send(const std::string& command);
    void write_shared(const std::string& name, const std::string& text = "go\n");
    bool wait_timeline(const std::function<bool(const std::string&)>& holds, double seconds = 30);
    bool wait_log(const std::string& text, double seconds);

    // Output (standard error merged) of one simulator command on the home.
    std::string vboxmanage(const std::string& command) const;
    // VMState of a registered VM, "" when it is not registered.
    std::string vm_state(const std::string& vm) const;
    // Names of the registered VMs.
    std::vector<std::string> vms() const;
    // Powers off and unregisters (with media) every VM of the home: what a
    // later run of the task would do after an exit that keeps the VM.
    void remove_vms() const;
    // Processes started with this home still alive after up to 5 s.
    std::vector<int> processes_left() const { return e2e::processes_left(home()); }
    // No VM and no medium of the slot registered in the home (the
    // installation's guest additions image may stay known), no process
    // started with the home (harness, VM process, its keeper) or by the
    // client, no shared block and no lock file.
    void expect_nothing_left() const;

  private:
    TempDir dir_;
    std::string guestwarden_;
    std::string job_, scenario_, prepare_, late_rules_;
    std::string result_name_ = "e2e_wu_0";
    int timeout_ = 60, max_restarts_ = 0;
    bool link_image_ = false, image_at_epoch_ = false, interactive_ = false;
    std::vector<std::string> env_;
    std::vector<Cue> cues_;
    int command_fd_ = -1;

    // Takes the cues' steps while the client runs; the client's exit
    // status when it ended before the last one was seen, else -2.
    int follow_cues(int pid);
};

}  // namespace e2e
