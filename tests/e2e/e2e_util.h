// Helpers for end-to-end runs: a temporary slot, running talox-client, and
// reading the flat JSON summary it writes.
#pragma once

#include <string>
#include <vector>

namespace e2e {

// A temporary directory for one test under $TMPDIR (else /tmp), removed with
// everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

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

bool read_file(const std::string& path, std::string* text);
bool exists(const std::string& path);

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
// Process ids of this user's processes whose environment holds the entry
// NAME=VALUE exactly (as they were started).
std::vector<int> processes_with_env(const std::string& entry);

}  // namespace e2e

namespace e2e {

// What one harness run under talox-client left: the client's exit status,
// its summary and log, the harness log (stderr.txt), the timeline and the
// simulator's command log.
struct HarnessRun {
    int status = -1;
    std::string summary, client_log, harness_log, timeline, commands;
};

// A slot and a private VirtualBox home for running guestwarden under
// talox-client against the simulator. The job, the guest scenario (the disk
// image) and the fault rules are written before the run; a shell line run
// in the slot just before guestwarden starts can put files in place that
// the client would overwrite.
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

class HarnessSlot {
  public:
    explicit HarnessSlot(const std::string& guestwarden);
    std::string slot() const { return dir_.file("slot"); }
    std::string home() const { return dir_.file("vbox-home"); }
    std::string file(const std::string& name) const { return dir_.file(name); }

    void set_job(const std::string& xml) { job_ = xml; }
    void set_scenario(const std::string& text) { scenario_ = text; }
    void set_fault_rules(const std::string& rules);
    void set_prepare(const std::string& shell) { prepare_ = shell; }
    // Fault rules written once the harness has sent its first status
    // message from the supervision loop.
    void set_late_fault_rules(const std::string& rules) { late_rules_ = rules; }
    void add_cue(const Cue& cue) { cues_.push_back(cue); }

    // Runs the client (no restarts, a 60 s limit) with the extra arguments
    // and gathers what the run left.
    HarnessRun run(const std::vector<std::string>& client_args);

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
    std::vector<int> processes_left() const;

  private:
    TempDir dir_;
    std::string guestwarden_;
    std::string job_, scenario_, prepare_, late_rules_;
    std::vector<Cue> cues_;

    // Takes the cues' steps while the client runs; the client's exit
    // status when it ended before the last one was seen, else -2.
    int follow_cues(int pid, int command_fd);
};

// Text of a file, "" when it can't be read.
std::string file_text(const std::string& path);
bool write_text(const std::string& path, const std::string& text);

}  // namespace e2e
