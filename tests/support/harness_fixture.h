// Fixture for the harness's phases: the controller fixture (slot directory,
// private VirtualBox home, simulator first on PATH, command log) plus the
// fake clock and a runtime attached to a test-owned shared block without its
// timer thread. Tests make the client ask (client_asks) and checkpoints fall
// due (checkpoint_due), run phases and passes, and look at the outcome each
// returns; nothing ends the process.
// TearDown powers off what still runs, deletes the controller and resets
// the runtime.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "harness/guestwarden.h"
#include "harness/guestwarden_state.h"
#include "lib/clock.h"
#include "runtime/runtime_state.h"
#include "tests/support/controller_fixture.h"

// An executor that records what it was asked to do.
class RecordingExecutor : public GW_EXECUTOR {
  public:
    void finish(int status, const char* message, bool is_notice) override;
    int temporary_exit(int delay, const char* reason, bool is_notice) override;
    int temporary_result = 0;        // what temporary_exit returns
    std::vector<std::string> calls;  // "finish 0 <msg|-> notice?", "temporary 120 <reason|-> n"
};

class HarnessTest : public ControllerTest {
  protected:
    void SetUp() override { set_up_state(); }
    void TearDown() override { tear_down_state(); }
    void set_up_state();
    void tear_down_state();
    // Runs the next row of a case table on a fresh state: everything the
    // row before left (slot, VirtualBox home and its VMs, runtime, clock,
    // harness state) is removed and set up anew, as for a new test.
    void fresh_row() {
        tear_down_state();
        set_up_state();
    }

  public:  // reachable from the setup functions of case tables
    using ControllerTest::set_fault_rules;
    using ControllerTest::set_profile;
    using ControllerTest::write_disk;
    using ControllerTest::write_init_data;

    // init_data.xml as the client writes it for this task.
    void write_task_init_data(const std::string& result_name = "task_1_0", int slot_number = 3);
    void write_job(const std::string& body);  // vbox_job.xml with that body
    // Start-up with the given arguments (program name added).
    GW_OUTCOME configure(std::vector<std::string> args = {});
    // Start-up, then launch; the VM runs the scenario.
    GW_OUTCOME launch_job(const std::string& job_body, const std::string& scenario);
    // Passes until one ends the run, at most max_passes (then go on).
    GW_OUTCOME run_passes(int max_passes);
    // Passes until pred holds after one, at most max_passes; false if not.
    bool pass_until(bool (*pred)(HarnessTest&), int max_passes);
    // The client asks for these (or withdraws them), recorded in the runtime
    // as the timer thread records them; the next pass takes them from there.
    // Requests not named stay as they are.
    using REQUEST = bool GW_REQUESTS::*;
    void client_asks(std::initializer_list<REQUEST> requests);
    void client_withdraws(std::initializer_list<REQUEST> requests);
    // A checkpoint falls due (or no longer is), as the runtime's timer has it.
    void checkpoint_due(bool due = true);
    // Writes a file into shared/ (what a scenario's `wait` waits for).
    void guest_file(const std::string& name, const std::string& text);
    // Names of the VMs still registered in the VirtualBox home.
    std::vector<std::string> vms_left();
    // Joined command lines that start with prefix.
    int calls_matching(const std::string& prefix);
    std::string stderr_log;  // what logged_run captured
    GW_OUTCOME logged_run(const std::function<GW_OUTCOME()>& f);

    GW_STATE st;
    SHARED_MEM block;
    APP_CLIENT_SHM handle;
    FAKE_CLOCK* clock = nullptr;
};

// Text of an outcome for comparisons: "go on", "finish 1", "finish 1 notice
// <msg>", "temporary 86400 <reason>", "temporary 120 -", "return 197".
std::string outcome_text(const GW_OUTCOME& o);
