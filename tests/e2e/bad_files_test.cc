// Bad files in the slot, end to end: the job file, the checkpoint record,
// the init data and the guest's completion file, each missing, empty,
// truncated, binary, huge (a sparse 2 GiB file), a symbolic link to a file
// outside the slot, a directory or a FIFO. The task must end in a clear
// outcome or go on, never crash, hang or follow the guest outside the slot.
//
// A bad job file, or init data the client wrote but that can't be read, ends
// the task at start-up (one run per kind). The record and the completion
// file are put in place together (one run per kind): the task goes on; a
// completion file it can read ends it, one it refuses counts as absent.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/e2e_rig.h"

using namespace e2e;

namespace {

const char kJob[] =
    "<vbox_job>\n"
    "    <os_name>Linux26</os_name>\n"
    "    <memory_size_mb>64</memory_size_mb>\n"
    "    <enable_shared_directory/>\n"
    "    <completion_trigger_file>done.txt</completion_trigger_file>\n"
    "</vbox_job>\n";

// Shell lines that turn PATH (relative to the slot) into the bad form;
// OUT is a file outside the slot for the link to point to, holding TEXT.
struct Kind {
    const char* name;
    const char* shell;
    const char* job_marker;  // the finish marker when the job file has this form
};

const Kind kKinds[] = {
    {"Missing", "rm -f PATH", "-108\n"},
    {"Empty", ": > PATH", "-112\n"},
    {"Truncated",
     "head -c 7 PATH > PATH.cut 2>/dev/null || printf '<vbox_j' > PATH.cut; mv PATH.cut PATH",
     "-112\n"},
    {"Binary", "printf '\\000\\377\\376<\\001>\\000' > PATH", "-112\n"},
    {"Huge", "rm -f PATH; truncate -s 2G PATH", "-112\n"},
    // The client places inputs as links, so a link to a record is followed;
    // the guest's files are read only when they are regular files.
    {"SymlinkOutside", "printf '%s' \"TEXT\" > OUT; rm -f PATH; ln -s OUT PATH", ""},
    {"Directory", "rm -f PATH; mkdir PATH", "-108\n"},
    {"Fifo", "rm -f PATH; mkfifo PATH", "-108\n"},
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
    return text;
}

// The shell line for one file: PATH and OUT filled in, TEXT the content the
// link's target gets.
std::string make_bad(const Kind& kind, const std::string& path, const std::string& out,
                     const std::string& text) {
    return replaced(replaced(replaced(kind.shell, "PATH", path), "OUT", out), "TEXT", text);
}

class BadFiles : public ::testing::TestWithParam<Kind> {
  protected:
    void expect_clean_end(const HarnessSlot& h, const HarnessRun& r) {
        EXPECT_EQ(json_int(r.summary, "signal"), 0) << r.summary;
        EXPECT_NE(r.status, 193) << "a crash report ended the run:\n" << r.harness_log;
        EXPECT_EQ(r.harness_log.find("ERROR: AddressSanitizer"), std::string::npos)
            << r.harness_log;
        EXPECT_EQ(r.harness_log.find("runtime error:"), std::string::npos) << r.harness_log;
        EXPECT_TRUE(h.vms().empty()) << h.vboxmanage("list vms");
        std::vector<int> left = h.processes_left();
        EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the run left";
    }
};

TEST_P(BadFiles, JobFileEndsTheTaskOrIsFollowed) {
    const Kind& kind = GetParam();
    HarnessSlot h(GW_GUESTWARDEN);
    h.set_job(kJob);
    h.set_scenario("write done.txt 0\nidle 600\n");
    h.set_prepare(make_bad(kind, "vbox_job.xml", "../outside_job.xml", kJob));
    HarnessRun r = h.run({});
    std::string context = r.summary + "\n" + r.harness_log;
    if (*kind.job_marker) {
        EXPECT_EQ(json_str(r.summary, "finish_marker"), kind.job_marker) << context;
        EXPECT_NE(r.harness_log.find("ERROR: Cannot parse job file"), std::string::npos)
            << r.harness_log;
        EXPECT_EQ(r.commands.find("createvm"), std::string::npos)
            << "no VM for a task without a job";
    } else {
        EXPECT_EQ(json_str(r.summary, "finish_marker"), "0\n") << context;
    }
    expect_clean_end(h, r);
}

bool is_refused(const Kind& kind) {
    return kind.name == std::string("SymlinkOutside") || kind.name == std::string("Directory") ||
           kind.name == std::string("Fifo");
}

// A bad record is read as far as it goes; a completion file the harness can
// read ends the task with status 0 (an empty file), one it refuses counts
// as absent, logged once, and the task runs on to its job duration.
TEST_P(BadFiles, RecordAndCompletionFileLetTheTaskGoOn) {
    const Kind& kind = GetParam();
    HarnessSlot h(GW_GUESTWARDEN);
    h.set_job(replaced(kJob, "</vbox_job>", "    <job_duration>9</job_duration>\n</vbox_job>"));
    h.set_scenario("idle 600\n");
    std::string checkpoint =
        "<vbox_checkpoint>\n<elapsed_time>5</elapsed_time>\n</vbox_checkpoint>\n";
    std::string prepare =
        "mkdir -p shared\n" +
        make_bad(kind, "vbox_checkpoint.xml", "../outside_checkpoint.xml", checkpoint) + "\n" +
        make_bad(kind, "shared/done.txt", "../../outside_done.txt", "1") + "\n";
    if (kind.name == std::string("Missing"))
        prepare += ": > shared/done.txt";  // the guest's file must exist
    h.set_prepare(prepare);
    HarnessRun r = h.run({});
    std::string context = r.summary + "\n" + r.client_log + "\n" + r.harness_log;
    EXPECT_EQ(json_str(r.summary, "outcome"), "finished") << context;
    EXPECT_EQ(json_str(r.summary, "finish_marker"), "0\n") << context;
    bool refused = is_refused(kind);
    EXPECT_EQ(r.harness_log.find("VM Completion File Detected.") == std::string::npos, refused)
        << r.harness_log;
    EXPECT_EQ(count_of(r.harness_log, "WARNING: Refused to read 'shared/done.txt'"),
              refused ? 1 : 0)
        << r.harness_log;
    expect_clean_end(h, r);
}

// The client wrote the slot's init data: one it can't read ends the task
// with the reader's error before any VM is made, never a standalone run
// (which would ignore the client and share a VM name with other slots).
TEST_P(BadFiles, InitDataTheClientWroteEndsTheTaskOrIsFollowed) {
    const Kind& kind = GetParam();
    HarnessSlot h(GW_GUESTWARDEN);
    h.set_job(kJob);
    h.set_scenario("write done.txt 0\nidle 600\n");
    // A link to the init data keeps its content: the client wrote it.
    h.set_prepare(
        kind.name == std::string("SymlinkOutside")
            ? "mv init_data.xml ../outside_init.xml; ln -s ../outside_init.xml init_data.xml"
            : make_bad(kind, "init_data.xml", "", ""));
    HarnessRun r = h.run({});
    std::string context = r.summary + "\n" + r.harness_log;
    if (kind.name == std::string("SymlinkOutside")) {
        EXPECT_EQ(json_str(r.summary, "finish_marker"), "0\n") << context;
    } else {
        EXPECT_EQ(json_str(r.summary, "finish_marker"), kind.job_marker) << context;
        EXPECT_NE(r.harness_log.find("ERROR: The client's init_data.xml can't be read"),
                  std::string::npos)
            << r.harness_log;
        EXPECT_EQ(r.commands.find("createvm"), std::string::npos)
            << "no VM for a slot without init data";
    }
    expect_clean_end(h, r);
}

// A full disk under VirtualBox at a periodic checkpoint: the snapshot fails,
// so no checkpoint is recorded or reported, the VM is powered off (not left
// running) and the task exits temporarily to try again later.
TEST(FullDisk, FailedCheckpointPowersOffAndExitsTemporarily) {
    HarnessSlot h(GW_GUESTWARDEN);
    h.set_job(
        replaced(kJob, "</vbox_job>",
                 "    <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n</vbox_job>"));
    h.set_scenario("idle 600\n");
    h.set_fault_rules("* \"snapshot * take*\" disk-full\n");
    // An image dated at the epoch gives the first checkpoint the shortest
    // offset the seed allows (18 s).
    h.set_prepare("touch -d @0 vm_image.vdi");
    HarnessRun r = h.run({"--set", "checkpoint_period=1"});
    std::string context = r.summary + "\n" + r.harness_log;
    EXPECT_EQ(json_str(r.summary, "temporary_exit_marker"),
              "86400\nVM job unmanageable, restarting later.\n")
        << context;
    EXPECT_NE(r.harness_log.find(
                  "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. ("),
              std::string::npos)
        << r.harness_log;
    EXPECT_EQ(r.harness_log.find("Checkpoint completed."), std::string::npos) << r.harness_log;
    EXPECT_NE(r.commands.find("\"poweroff\""), std::string::npos) << r.commands;
    EXPECT_NE(read_file(h.slot() + "/vbox_checkpoint.xml").find("<cpu_time>0.000000</cpu_time>"),
              std::string::npos);
    std::vector<std::string> vms = h.vms();
    ASSERT_EQ(vms.size(), 1u);
    EXPECT_EQ(h.vm_state(vms[0]), "poweroff");
    h.remove_vms();
    EXPECT_TRUE(h.processes_left().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadFiles, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& kind) {
                             return std::string(kind.param.name);
                         });

}  // namespace
