// The harness end to end: talox-client starts guestwarden in a slot, which
// drives the simulated VirtualBox (first on PATH, with a VirtualBox home of
// the test's own); the guest is a scenario copied into the slot as the disk
// image. Each run checks its exit status, end markers and checkpoint record,
// and that no VM, medium, process or shared block is left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "harness/guestwarden_state.h"
#include "tests/support/e2e_rig.h"

using namespace e2e;

namespace {

// The job every run starts from; a test adds its own elements.
const char kJobStart[] =
    "<vbox_job>\n"
    "    <os_name>Linux26</os_name>\n"
    "    <memory_size_mb>64</memory_size_mb>\n"
    "    <enable_shared_directory/>\n"
    "    <enable_graphics_support/>\n"
    "    <fraction_done_filename>progress.txt</fraction_done_filename>\n"
    "    <completion_trigger_file>done.txt</completion_trigger_file>\n"
    "    <temporary_exit_trigger_file>later.txt</temporary_exit_trigger_file>\n";

// Fields of one timeline event line, found by its event name and an optional
// text the line must hold; the n-th such line (from 0).
std::string timeline_line(const std::string& timeline, const std::string& event,
                          const std::string& holding, int n = 0) {
    size_t at = 0;
    while (at < timeline.size()) {
        size_t end = timeline.find('\n', at);
        if (end == std::string::npos) end = timeline.size();
        std::string line = timeline.substr(at, end - at);
        if (line.find("\"event\":\"" + event + "\"") != std::string::npos &&
            line.find(holding) != std::string::npos && n-- == 0)
            return line;
        at = end + 1;
    }
    return "";
}

double xml_number(const std::string& xml, const std::string& tag) {
    size_t p = xml.find("<" + tag + ">");
    return p == std::string::npos ? -1 : strtod(xml.c_str() + p + tag.size() + 2, nullptr);
}

// current_cpu_time of a status message event.
double status_cpu_time(const std::string& event_line) {
    size_t p = event_line.find("<current_cpu_time>");
    return p == std::string::npos ? -1 : strtod(event_line.c_str() + p + 18, nullptr);
}

class HarnessE2E : public ::testing::Test {
  protected:
    std::string slot() const { return h_.slot(); }

    // Runs the harness on the job (kJobStart + job_extra) with the guest
    // scenario, with the client options added, then checks that the run
    // left nothing behind. With a driver, the client reads its commands from
    // a pipe the driver writes to (send) while it watches the run (wait_for).
    HarnessRun run(const std::string& scenario, const std::vector<std::string>& client_args,
                   const std::string& job_extra = "",
                   const std::function<void()>& driver = nullptr) {
        h_.set_profile(profile_);
        h_.set_job(std::string(kJobStart) + job_extra + "</vbox_job>\n");
        h_.set_scenario(scenario);
        h_.set_client_limits(75, -1);
        if (driver) h_.type_commands();
        std::vector<std::string> args = {"--max-restart-delay", "1", "--upload-delay", "0.5"};
        args.insert(args.end(), client_args.begin(), client_args.end());
        HarnessRun r = h_.run(args, driver);
        h_.expect_nothing_left();
        return r;
    }

    // Driver steps: a client command, a file the guest waits for, and waiting
    // (up to 30 s, so that a run that never gets there still ends within the
    // client's --timeout) until the timeline satisfies a condition.
    void send(const std::string& command) { h_.send(command); }
    void write_shared(const std::string& name) { h_.write_shared(name); }
    bool wait_for(const std::function<bool(const std::string&)>& holds) {
        return h_.wait_timeline(holds);
    }
    // The harness has read the VM's CPU time (every tenth pass) and reported it.
    static bool cpu_time_reported(const std::string& timeline) {
        for (int n = 0;; n++) {
            std::string status = timeline_line(timeline, "recv", "\"channel\":\"app_status\"", n);
            if (status.empty()) return false;
            if (status_cpu_time(status) > 0) return true;
        }
    }
    static bool second_run_started(const std::string& timeline) {
        return !timeline_line(timeline, "start", "\"run\":2").empty();
    }
    static bool second_run_reported(const std::string& timeline) {
        size_t start = timeline.find("\"run\":2");
        return start != std::string::npos &&
               !timeline_line(timeline.substr(start), "recv", "\"channel\":\"app_status\"").empty();
    }

    std::string slot_file(const std::string& name) {
        std::string text;
        EXPECT_TRUE(read_file(slot() + "/" + name, &text)) << name;
        return text;
    }

    HarnessSlot h_{GW_GUESTWARDEN};
    // The simulator's VirtualBox series (its sim-profile in the home).
    std::string profile_ = kDefaultProfile;

  public:
    static constexpr const char* kDefaultProfile = "7.2.6";
};

// The same runs under each VirtualBox series the simulator plays; the
// default profile also runs the tests below.
class HarnessProfileE2E : public HarnessE2E, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override { profile_ = GetParam(); }
};

TEST_P(HarnessProfileE2E, CompletionFileFinishesWithItsStatusAndNotice) {
    HarnessRun r =
        run("log e2e guest: up\n"
            "write progress.txt 0.4\n"
            "work 2 50\n"
            "write progress.txt 0.8\n"
            "idle 2\n"
            "write done.txt 3\\n1\\nAll done\\n\n"
            "idle 600\n",
            {});
    EXPECT_EQ(r.status, 1) << r.client_log << r.harness_log;
    EXPECT_EQ(json_str(r.summary, "outcome"), "finished") << r.summary;
    // A non-zero status in the file finishes with 1; line 2 makes the rest a notice.
    EXPECT_EQ(json_str(r.summary, "finish_marker"), "1\nAll done\n\nnotice\n") << r.summary;
    EXPECT_EQ(json_int(r.summary, "runs"), 1);
    EXPECT_DOUBLE_EQ(json_num(r.summary, "fraction_done"), 0.8) << r.summary;
    EXPECT_NE(r.harness_log.find("VM Completion File Detected."), std::string::npos)
        << r.harness_log;
    EXPECT_NE(r.harness_log.find("Guest Log: e2e guest: up"), std::string::npos) << r.harness_log;
    // Written once after the launch, with the first run's zero times.
    EXPECT_EQ(slot_file("vbox_checkpoint.xml"),
              "<vbox_checkpoint>\n    <elapsed_time>0.000000</elapsed_time>\n    "
              "<cpu_time>0.000000</cpu_time>\n"
              "    <webapi_port>0</webapi_port>\n    <remote_desktop_port>0</remote_desktop_port>\n"
              "</vbox_checkpoint>\n");
    EXPECT_TRUE(file_exists(slot() + "/shared/done.txt")) << "the completion file is left in place";
}

// Test names carry the profile (Rows_7_2_6/...) for its CTest label.
#define GW_PROFILE(id, name) \
    INSTANTIATE_TEST_SUITE_P(Rows_##id, HarnessProfileE2E, ::testing::Values(name))
GW_PROFILE(7_2_6, HarnessE2E::kDefaultProfile);
GW_PROFILE(5_2, "5.2");
GW_PROFILE(6_0, "6.0");
GW_PROFILE(6_1, "6.1");
GW_PROFILE(7_0, "7.0");
GW_PROFILE(7_1, "7.1");
GW_PROFILE(7_2, "7.2");

TEST_F(HarnessE2E, QuitThenRestartResumesFromTheSavedSnapshot) {
    // The quit comes once the VM's CPU time has been read; the VM's state is
    // saved in a snapshot and restored by the next run, whose guest then
    // goes on from where it waited.
    HarnessRun r =
        run("append boots.txt boot\\n\n"
            "work 3 100\n"
            "wait go.txt\n"
            "write done.txt 0\n"
            "idle 600\n",
            {}, "    <enable_vm_savestate_usage/>\n", [this] {
                if (wait_for(cpu_time_reported)) send("quit");
                // Let the second run's loop count a few seconds past what
                // the first carried over (its graphics status shows them).
                if (wait_for(second_run_reported)) {
                    EXPECT_TRUE(wait_until(
                        [this] {
                            return xml_number(read_file(slot() + "/graphics_status.xml"),
                                              "elapsed_time") >
                                   xml_number(read_file(slot() + "/vbox_checkpoint.xml"),
                                              "elapsed_time") +
                                       3;
                        },
                        30, 100))
                        << "the second run's elapsed time never went past the carried one";
                }
                write_shared("go.txt");
            });
    EXPECT_EQ(r.status, 0) << r.client_log << r.harness_log;
    EXPECT_EQ(json_str(r.summary, "outcome"), "finished") << r.summary;
    EXPECT_EQ(json_int(r.summary, "runs"), 2);
    EXPECT_EQ(json_int(r.summary, "restarts"), 1);
    EXPECT_EQ(json_str(r.summary, "finish_marker"), "0\n");
    // The quit is a temporary exit of a day without a reason.
    EXPECT_NE(timeline_line(r.timeline, "marker", "\"text\":\"86400\\n\""), "") << r.timeline;

    EXPECT_NE(r.harness_log.find("Creating new snapshot for VM."), std::string::npos)
        << r.harness_log;
    EXPECT_NE(r.harness_log.find("Restore from previously saved snapshot."), std::string::npos);
    EXPECT_NE(r.harness_log.find("Restore completed."), std::string::npos);
    EXPECT_EQ(count_of(slot_file("shared/boots.txt"), "boot"), 1) << "the guest booted again";

    // The record keeps what the first run carried over (rewritten unchanged
    // by the second launch); the second run goes on from there.
    std::string checkpoint = slot_file("vbox_checkpoint.xml");
    double carried_elapsed = xml_number(checkpoint, "elapsed_time");
    double carried_cpu = xml_number(checkpoint, "cpu_time");
    EXPECT_GE(carried_elapsed, 9) << checkpoint;
    // The guest's busy seconds are wall-clock seconds of the VM process, which
    // a loaded host may give less than a full core: any CPU time carried over.
    EXPECT_GT(carried_cpu, 0) << checkpoint;
    std::string graphics = slot_file("graphics_status.xml");
    EXPECT_GT(xml_number(graphics, "elapsed_time"), carried_elapsed + 1) << graphics;
    EXPECT_GE(xml_number(graphics, "cpu_time"), carried_cpu) << graphics;
    std::string second_start = timeline_line(r.timeline, "start", "\"run\":2");
    ASSERT_NE(second_start, "");
    std::string after = r.timeline.substr(r.timeline.find(second_start));
    std::string first_status = timeline_line(after, "recv", "\"channel\":\"app_status\"");
    EXPECT_GE(status_cpu_time(first_status), carried_cpu) << after;
}

TEST_F(HarnessE2E, TemporaryExitFileEndsTheRunAndTheRestartGoesOn) {
    HarnessRun r =
        run("append boots.txt boot\\n\n"
            "work 3 100\n"
            "wait go.txt\n"
            "write later.txt 1\\n1\\nback soon\\n\n"
            "wait go2.txt\n"
            "write done.txt 0\n"
            "idle 600\n",
            {}, "", [this] {
                if (wait_for(cpu_time_reported)) write_shared("go.txt");
                if (wait_for(second_run_started)) write_shared("go2.txt");
            });
    EXPECT_EQ(r.status, 0) << r.client_log << r.harness_log;
    EXPECT_EQ(json_str(r.summary, "outcome"), "finished") << r.summary;
    EXPECT_EQ(json_int(r.summary, "restarts"), 1);
    EXPECT_EQ(json_str(r.summary, "finish_marker"), "0\n");
    // Delay 1 s from line 1, the message as a notice.
    std::string marker = timeline_line(r.timeline, "marker", "talox_temporary_exit");
    EXPECT_EQ(json_str(marker, "text"), "1\nback soon\n\nnotice\n") << r.timeline;
    EXPECT_EQ(json_int(timeline_line(r.timeline, "restart", ""), "requested"), 1) << r.timeline;
    EXPECT_NE(r.harness_log.find("VM Temporary Exit File Detected."), std::string::npos)
        << r.harness_log;
    EXPECT_FALSE(file_exists(slot() + "/shared/later.txt"))
        << "the trigger file is deleted before the exit";
    // A snapshot was taken before the exit and the restart resumed from it.
    EXPECT_EQ(count_of(slot_file("shared/boots.txt"), "boot"), 1) << r.harness_log;
    EXPECT_GT(xml_number(slot_file("vbox_checkpoint.xml"), "cpu_time"), 0);
}

TEST_F(HarnessE2E, AbortRemovesTheVmAndFinishesWith194) {
    HarnessRun r = run("work 60 50\n", {"--at", "5:abort"});
    EXPECT_EQ(r.status, kAbortStatus) << r.client_log << r.harness_log;
    EXPECT_EQ(json_int(r.summary, "exit_status"), kAbortStatus) << r.summary;
    EXPECT_EQ(json_str(r.summary, "finish_marker"), std::to_string(kAbortStatus) + "\n");
    EXPECT_EQ(json_int(r.summary, "runs"), 1);
    EXPECT_NE(r.harness_log.find("Powering off VM."), std::string::npos) << r.harness_log;
    EXPECT_NE(slot_file("vbox_checkpoint.xml").find("<vbox_checkpoint>"), std::string::npos);
    EXPECT_FALSE(file_exists(slot() + "/vm_image.vdi")) << "the removal deletes the VM's disk";
}

}  // namespace
