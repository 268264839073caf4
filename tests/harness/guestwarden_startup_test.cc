// The start-up phase against the simulator: every way it ends the run, and
// the configuration it hands to the launch.
#include "harness/guestwarden_startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "lib/filesys.h"
#include "lib/md5.h"
#include "lib/syscalls.h"
#include "runtime/runtime_state.h"
#include "tests/support/harness_fixture.h"
#include "tests/support/rt_test_util.h"

namespace {

const char kJob[] = "<os_name>Linux26</os_name><job_duration>3600</job_duration>";

int refuse_rename(const char*, const char*) {
    errno = EROFS;
    return -1;
}

}  // namespace

class StartupTest : public HarnessTest {};

// Calls configure() once per row, starting from the same ordinary slot with one thing changed by
// the row's setup, then compares the whole outcome text and looks for one line in the log. The
// rows share a directory, the environment and one GW_STATE, so whatever a new row changes has to
// be undone at the top of the loop.
TEST_F(StartupTest, EveryExit) {
    struct Case {
        const char* name;
        std::function<void(StartupTest&)> setup;
        const char* outcome;
        const char* log_line;
    } cases[] = {
        {"no hypervisor", [](StartupTest& t) { t.set_fault_rules("* --version code 80004005\n"); },
         "temporary 86400 Detection of VM Hypervisor failed.",
         "Could not detect VM Hypervisor. Rescheduling execution for a later date."},
        {"sandbox with window",
         [](StartupTest& t) {
             // Starts from the init data already in the slot and turns on just the two flags that
             // clash, so the other fields stay as they were.
             APP_INIT_DATA aid;
             talox_get_init_data(aid);
             aid.using_sandbox = true;
             aid.vbox_window = true;
             t.write_init_data(aid);
         },
         "temporary 86400 Incompatible configuration detected.",
         "NOTE: TALOX cannot be installed as a service and run VirtualBox in headfull mode at the "
         "same time."},
        {"version gate",
         [](StartupTest& t) { t.set_fault_rules("* --version version 4.3.0r91027\n"); },
         "temporary 86400 Incompatible version of VirtualBox detected; please upgrade. notice",
         "Incompatible version of VirtualBox detected. Please upgrade to a later version."},
        {"system not ready",
         [](StartupTest& t) { t.set_fault_rules("* \"list hostinfo\" no-processor-count\n"); },
         "temporary 86400 Communication with VM Hypervisor failed.",
         "Could not communicate with VM Hypervisor. Rescheduling execution for a later date."},
        {"no job file", [](StartupTest& t) { unlink("vbox_job.xml"); }, "finish -108",
         "ERROR: Cannot parse job file: -108"},
        {"malformed job file",
         [](StartupTest& t) { t.write_disk("vbox_job.xml", "<other></other>"); }, "finish -112",
         "ERROR: Cannot parse job file: -112"},
        {"job already done",
         [](StartupTest& t) {
             // 7200 lies beyond the job's 3600, so the outcome is a plain return, neither a finish
             // nor a temporary exit.
             t.write_disk("vbox_checkpoint.xml",
                          "<vbox_checkpoint><elapsed_time>7200</elapsed_time></vbox_checkpoint>");
         },
         "return 197", nullptr},
        // Only time beyond the duration means done; at it, the run goes on.
        {"job exactly at its duration",
         [](StartupTest& t) {
             t.write_disk("vbox_checkpoint.xml",
                          "<vbox_checkpoint><elapsed_time>3600</elapsed_time></vbox_checkpoint>");
         },
         "go on", nullptr},
        // "nan" is no elapsed time: the record's field stays 0, not a value
        // that every comparison with the duration lets through.
        {"elapsed time not a number",
         [](StartupTest& t) {
             t.write_disk("vbox_checkpoint.xml",
                          "<vbox_checkpoint><elapsed_time>nan</elapsed_time></vbox_checkpoint>");
         },
         "go on", "VBOX_CHECKPOINT::parse(): unexpected text elapsed_time"},
        {"init data the client wrote unreadable",
         [](StartupTest& t) { talox_rt::state.init_data_failure = -112; }, "finish -112",
         "ERROR: The client's init_data.xml can't be read (-112); the task can't run in this "
         "slot."},
        {"slot not writable", [](StartupTest& t) { sys_calls.rename = refuse_rename; },
         "finish -109", "ERROR: The slot directory can't be written (-109)"},
        {"finish recorded by an earlier run",
         [](StartupTest& t) { t.write_disk("vbox_finish.txt", "1\n1\nDone.\n"); },
         "finish 1 Done.\n notice", "The task had already finished with status 1"},
        {"ordinary start", [](StartupTest& t) {}, "go on", "Detected: Minimum checkpoint interval"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Left in place, an earlier row's fault rules would disturb the simulator again, its
        // checkpoint would carry an elapsed time over, and its recorded finish would end the run
        // by itself.
        unlink((home + "/fault-rules.txt").c_str());
        unlink("vbox_checkpoint.xml");
        unlink("vbox_finish.txt");
        // Takes refuse_rename out again; the rows after it would otherwise start with a slot that
        // can't be written.
        sys_calls_reset();
        talox_rt::state.init_data_failure = 0;
        setenv("VBOX_USER_HOME", home.c_str(), 1);  // a sandbox start moves it
        // Both files are rewritten for each row because rows alter them: the sandbox row sets
        // flags in the init data, and the job file rows remove or replace vbox_job.xml.
        write_task_init_data();
        write_job(kJob);
        // st.vm is a raw pointer, so the object is freed before a fresh GW_STATE overwrites its
        // address. Deleting a null pointer does nothing, so no check is needed.
        delete st.vm;
        st = GW_STATE();
        // Comes after the resets, since it overrides what they set up, and before
        // clear_sim_calls(), so that the counts below cover just this row's configure().
        c.setup(*this);
        clear_sim_calls();
        GW_OUTCOME o = logged_run([&] { return configure(); });
        EXPECT_EQ(outcome_text(o), c.outcome);
        if (c.log_line) {
            EXPECT_NE(stderr_log.find(c.log_line), std::string::npos) << stderr_log;
        }
        EXPECT_NE(stderr_log.find("guestwarden (7.5.26162): starting"), std::string::npos);
        // Holds for each row, also for those that go on: start-up only prepares the configuration
        // and must not create or start a machine.
        EXPECT_EQ(calls_matching("createvm"), 0);
        EXPECT_EQ(calls_matching("startvm"), 0);
    }
    sys_calls_reset();
}

// Nothing the start-up copies into shared/ goes through a link: neither a
// link left at a copy's name (dangling or not) nor shared/ itself as a link.
TEST_F(StartupTest, CopiesIntoSharedNeverFollowALink) {
    write_job(std::string(kJob) +
              "<enable_shared_directory/><copy_to_shared>in.txt</copy_to_shared>");
    write_disk("in.txt", "input");
    mkdir("shared", 0755);
    std::string outside = root + "/outside_copy";
    // The link dangles, as outside_copy doesn't exist yet. A copy that opened shared/in.txt for
    // writing would create that file through the link, and the check on it below would fail.
    ASSERT_EQ(symlink(outside.c_str(), "shared/in.txt"), 0);
    GW_OUTCOME o = logged_run([&] { return configure(); });
    ASSERT_TRUE(o.go_on()) << stderr_log;
    EXPECT_FALSE(talox_file_or_symlink_exists(outside.c_str()));
    EXPECT_NE(stderr_log.find("ERROR: 'shared/in.txt' is not a regular file; it was not replaced."),
              std::string::npos)
        << stderr_log;
    // shared/ a link to a directory elsewhere: nothing is copied there.
    ASSERT_EQ(unlink("shared/in.txt"), 0);
    // The real directory moves out of the slot and a link takes its name, so shared/in.txt would
    // now resolve to elsewhere/in.txt. The link inside had to be removed first, or the last
    // existence check would find it there.
    ASSERT_EQ(rename("shared", (root + "/elsewhere").c_str()), 0);
    ASSERT_EQ(symlink((root + "/elsewhere").c_str(), "shared"), 0);
    delete st.vm;
    st = GW_STATE();
    o = logged_run([&] { return configure(); });
    ASSERT_TRUE(o.go_on()) << stderr_log;
    EXPECT_FALSE(talox_file_or_symlink_exists((root + "/elsewhere/in.txt").c_str()));
    EXPECT_NE(stderr_log.find("ERROR: 'shared' is a symbolic link; nothing is copied into it."),
              std::string::npos)
        << stderr_log;
}

// Turns on many features in one start to show where each configuration value comes from: the
// task's name, the number given with it, the command line, the job file or the checkpoint.
TEST_F(StartupTest, NamesFilesAndCheckpointValues) {
    write_task_init_data("task_9_0", 7);
    write_job(std::string(kJob) +
              "<enable_floppyio/><enable_cache_disk/><pf_host_port>99</pf_host_port>"
              "<enable_shared_directory/><copy_to_shared>in.txt</copy_to_shared>"
              "<copy_to_shared>kept.txt</copy_to_shared>");
    write_disk("in.txt", "input");
    write_disk("kept.txt", "new");
    mkdir("shared", 0755);
    // A file already in shared/ is not replaced by the copy from the slot; the two differing texts
    // show which one survived.
    write_disk("shared/kept.txt", "guest's");
    // The recorded port 32768 is expected to win over the job's pf_host_port of 99.
    write_disk("vbox_checkpoint.xml",
               "<vbox_checkpoint><elapsed_time>100</elapsed_time><cpu_time>12.5</cpu_time>"
               "<webapi_port>32768</webapi_port><remote_desktop_port>5901</remote_desktop_port>"
               "</vbox_checkpoint>");
    GW_OUTCOME o = logged_run([&] {
        return configure({"--vmimage", "2", "--ncpus", "2.5", "--trickle", "60"});
    });
    ASSERT_TRUE(o.go_on()) << stderr_log;
    VBOX_VM& vm = *st.vm;
    // The name is a fixed prefix and the first 16 characters of the MD5 text of the task's name,
    // so one task gets the same name at each start. The description keeps the task's name in full.
    EXPECT_EQ(vm.vm_master_name, "talox_" + md5_string(std::string("task_9_0")).substr(0, 16));
    EXPECT_EQ(vm.vm_master_description, "task_9_0");
    // The 2 from --vmimage ends up in the image name and the 7 from the init data in the floppy
    // name, while the cache disk's name has no number.
    EXPECT_EQ(vm.image_filename, "vm_image_2.vdi");
    EXPECT_EQ(vm.floppy_image_filename, "vm_floppy_7.img");
    EXPECT_EQ(vm.cache_disk_filename, "vm_cache.vdi");
    // A fractional 2.5 gives 3 processors, not 2.
    EXPECT_EQ(vm.vm_cpu_count, "3");
    EXPECT_TRUE(vm.headless);
    EXPECT_EQ(st.elapsed_time, 100);
    EXPECT_EQ(st.starting_cpu_time, 12.5);
    EXPECT_EQ(vm.pf_host_port, 32768);
    EXPECT_EQ(vm.rd_host_port, 5901);
    EXPECT_EQ(st.trickle_period, 60);
    EXPECT_GE(st.checkpoint_offset, 0);
    EXPECT_LT(st.checkpoint_offset, 600);
    EXPECT_EQ(read_file("shared/in.txt"), "input");
    EXPECT_EQ(read_file("shared/kept.txt"), "guest's");
    EXPECT_EQ(count_of(stderr_log, "Successfully copied 'in.txt' to the shared directory."), 1);
    EXPECT_EQ(count_of(stderr_log, "kept.txt"), 0);
    EXPECT_NE(stderr_log.find("Feature: Enabling trickle-ups (Interval: 60.000000)"),
              std::string::npos);
    EXPECT_NE(stderr_log.find("Feature: Checkpoint interval offset ("), std::string::npos);
}

// Without a client the numbers disappear from the file names: --vmimage 2, which gave
// vm_image_2.vdi above, gives vm_image.vdi here. Only the prefix of the machine name is checked,
// as rfind at position 0 tests how the text begins.
TEST_F(StartupTest, StandaloneGetsAWindowAndItsSlotsNames) {
    talox_rt::state.app_client_shm = nullptr;
    talox_rt::state.standalone = true;
    write_job(std::string(kJob) + "<enable_floppyio/>");
    GW_OUTCOME o = logged_run([&] { return configure({"--vmimage", "2"}); });
    ASSERT_TRUE(o.go_on()) << stderr_log;
    EXPECT_EQ(st.vm->vm_master_name.rfind("talox_standalone_", 0), 0u) << st.vm->vm_master_name;
    EXPECT_EQ(st.vm->image_filename, "vm_image.vdi");
    EXPECT_EQ(st.vm->floppy_image_filename, "vm_floppy.img");
    EXPECT_FALSE(st.vm->headless);
    EXPECT_NE(stderr_log.find("Detected: Headless Mode Disabled"), std::string::npos);
}

// Runs the built program as a separate process, unlike the tests above, which call configure()
// directly. A log or lock file left in the directory would show that the runtime had been started.
TEST(GuestwardenProgram, HelpAndVersionDoNotStartTheRuntime) {
    TempSlot dir;
    std::string bin = std::string(GW_BINARY_DIR) + "/guestwarden";
    struct Case {
        const char* option;
        const char* expect;
    } cases[] = {{"--version", "guestwarden 7.5.26162\n"}, {"--help", "  --register_only"}};
    for (const Case& c : cases) {
        // 2>&1 joins both streams, so the text is found whichever one it goes to. If the program
        // can't be run, the shell exits with a non-zero status, which pclose() reports.
        FILE* p = popen((bin + " " + c.option + " 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        EXPECT_EQ(pclose(p), 0) << c.option;
        EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    }
    EXPECT_FALSE(file_exists("stderr.txt"));
    EXPECT_FALSE(file_exists("talox_lockfile"));
}
