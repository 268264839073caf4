/*
 * Drives the harness's own steps inside the test process, with the simulator in place of
 * VirtualBox. set_up_state gives the runtime a zeroed shared block, a fake clock and a task's init
 * data. A test then calls launch_job, or write_job and configure, and moves on with run_passes or
 * pass_until, changing the client's requests between passes. Each step returns a GW_OUTCOME, which
 * outcome_text turns into a line to compare.
 */
#include "tests/support/harness_fixture.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "harness/guestwarden_launch.h"
#include "harness/guestwarden_pass.h"
#include "harness/guestwarden_startup.h"
#include "records/app_init_data.h"
#include "runtime/talox_api.h"

void RecordingExecutor::finish(int status, const char* message, bool is_notice) {
    // A null message is recorded as "-", which keeps it apart from an empty one.
    calls.push_back("finish " + std::to_string(status) + " " + (message ? message : "-") +
                    (is_notice ? " notice" : ""));
}

int RecordingExecutor::temporary_exit(int delay, const char* reason, bool is_notice) {
    calls.push_back("temporary " + std::to_string(delay) + " " + (reason ? reason : "-") +
                    (is_notice ? " notice" : ""));
    // The test chooses through temporary_result what the caller sees.
    return temporary_result;
}

std::string outcome_text(const GW_OUTCOME& o) {
    // Only a temporary exit shows the "-": with delay 60 and no text it reads "temporary 60 -",
    // while a finish with status 0 and no text reads "finish 0".
    std::string text = o.has_text ? o.text : "-";
    switch (o.kind) {
        case GW_OUTCOME::GO_ON:
            return "go on";
        case GW_OUTCOME::RETURN:
            return "return " + std::to_string(o.status);
        case GW_OUTCOME::FINISH:
            return "finish " + std::to_string(o.status) + (o.has_text ? " " + text : "") +
                   (o.is_notice ? " notice" : "");
        case GW_OUTCOME::TEMPORARY_EXIT:
            return "temporary " + std::to_string(o.delay) + " " + text +
                   (o.is_notice ? " notice" : "");
    }
    return "?";
}

void HarnessTest::set_up_state() {
    // The base comes first because it makes the root and slot directories that
    // write_task_init_data uses at the end.
    ControllerTest::set_up_state();
    talox_rt::reset_state();
    memset(&block, 0, sizeof block);
    handle.shm = &block;
    // Attached after reset_state, so that the reset can't undo it.
    talox_rt::state.app_client_shm = &handle;
    talox_status = TALOX_STATUS();
    clock = new FAKE_CLOCK(1.7e9);
    st = GW_STATE();
    write_task_init_data();
}

void HarnessTest::tear_down_state() {
    // The VM object goes while the clock, the slot and the simulator's home still exist. The
    // pointers are nulled so that a repeated teardown deletes nothing twice.
    delete st.vm;
    st.vm = nullptr;
    delete clock;
    clock = nullptr;
    talox_status = TALOX_STATUS();
    ControllerTest::tear_down_state();
    talox_rt::reset_state();
}

namespace {

// Where the runtime records each of the client's requests.
void record_requests(std::initializer_list<HarnessTest::REQUEST> requests, int value) {
    // Pairs each request with the runtime flag that carries it, as pointers to members, since the
    // names differ: quit is recorded in quit_request. A request that isn't in the table changes
    // nothing.
    const struct {
        HarnessTest::REQUEST request;
        std::atomic<int> TALOX_STATUS::*flag;
    } kFlags[] = {
        {&GW_REQUESTS::no_heartbeat, &TALOX_STATUS::no_heartbeat},
        {&GW_REQUESTS::quit, &TALOX_STATUS::quit_request},
        {&GW_REQUESTS::abort, &TALOX_STATUS::abort_request},
        {&GW_REQUESTS::suspended, &TALOX_STATUS::suspended},
        {&GW_REQUESTS::network_suspended, &TALOX_STATUS::network_suspended},
        {&GW_REQUESTS::reread_init_data, &TALOX_STATUS::reread_app_info},
    };
    for (HarnessTest::REQUEST r : requests) {
        for (const auto& f : kFlags) {
            if (f.request == r) talox_status.*f.flag = value;
        }
    }
}

}  // namespace

void HarnessTest::client_asks(std::initializer_list<REQUEST> requests) {
    // Flags that aren't named keep their value, so requests add up over several calls.
    record_requests(requests, 1);
}

void HarnessTest::client_withdraws(std::initializer_list<REQUEST> requests) {
    record_requests(requests, 0);
}

void HarnessTest::checkpoint_due(bool due) { talox_rt::state.ready_to_checkpoint = due; }

void HarnessTest::write_task_init_data(const std::string& result_name, int slot_number) {
    APP_INIT_DATA aid;
    aid.major_version = 7;
    aid.minor_version = 4;
    aid.slot = slot_number;
    aid.checkpoint_period = 60;
    // snprintf cuts a name that is too long for the array and still ends it with a zero.
    snprintf(aid.result_name, sizeof aid.result_name, "%s", result_name.c_str());
    snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "fpu sse2 vmx");
    snprintf(aid.project_dir, sizeof aid.project_dir, "%s/project", root.c_str());
    write_init_data(aid);
}

void HarnessTest::write_job(const std::string& body) {
    std::ofstream f(slot + "/vbox_job.xml");
    f << "<vbox_job>\n" << body << "\n</vbox_job>\n";
}

GW_OUTCOME HarnessTest::configure(std::vector<std::string> args) {
    args.insert(args.begin(), "guestwarden");
    std::vector<char*> argv;
    // args is this function's own copy, so the pointers are writable and stay valid throughout
    // gw_configure. The count leaves out the closing null: one argument gives a count of 2 and
    // three entries in argv.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return gw_configure(st, static_cast<int>(args.size()), argv.data());
}

GW_OUTCOME HarnessTest::launch_job(const std::string& job_body, const std::string& scenario) {
    write_job(
        "<os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>"
        "<enable_shared_directory/>" +
        job_body);
    write_disk("vm_image.vdi", scenario);
    GW_OUTCOME o = configure();
    // A refused configuration comes back as it is, with no VM launched. gw_loop_start follows only
    // a launch that may go on, so passes make sense only after a go-on result.
    if (!o.go_on()) return o;
    o = gw_launch(st);
    if (o.go_on()) gw_loop_start(st);
    return o;
}

GW_OUTCOME HarnessTest::run_passes(int max_passes) {
    for (int i = 0; i < max_passes; i++) {
        GW_OUTCOME o = gw_pass(st);
        if (!o.go_on()) return o;
    }
    // Go on here means that all the passes were used up without an end.
    return GW_OUTCOME::proceed();
}

bool HarnessTest::pass_until(bool (*pred)(HarnessTest&), int max_passes) {
    for (int i = 0; i < max_passes; i++) {
        // False stands both for a run that ended and for passes used up. pred is asked after a
        // pass, so at least one is made before it can hold.
        if (!gw_pass(st).go_on()) return false;
        if (pred(*this)) return true;
    }
    return false;
}

void HarnessTest::guest_file(const std::string& name, const std::string& text) {
    // The stream doesn't create directories, so shared/ must already exist in the slot.
    std::ofstream f(slot + "/shared/" + name, std::ios::binary);
    f << text;
}

std::vector<std::string> HarnessTest::vms_left() {
    std::vector<std::string> names;
    // Finds the program through the test's own PATH and environment. The entries are the printed
    // lines with their newline, not bare VM names.
    FILE* p = popen("VBoxManage -q list vms 2>/dev/null", "r");
    if (!p) return names;
    char line[512];
    while (fgets(line, sizeof line, p)) names.push_back(line);
    pclose(p);
    return names;
}

int HarnessTest::calls_matching(const std::string& prefix) {
    int n = 0;
    for (const std::string& c : sim_call_lines()) {
        // Recorded lines leave out global options such as -q, so a prefix starts with the
        // subcommand. A line shorter than the prefix doesn't match.
        if (c.compare(0, prefix.size(), prefix) == 0) n++;
    }
    return n;
}

GW_OUTCOME HarnessTest::logged_run(const std::function<GW_OUTCOME()>& f) {
    GW_OUTCOME o;
    // logged takes a function without a result, so the outcome leaves through o. stderr_log holds
    // the latest run only.
    stderr_log = logged([&] { o = f(); });
    return o;
}
