/*
 * Feeds small job files to the job checker and compares its whole report, line by line and in
 * order. The fixture makes a temporary directory the working directory, put_job() wraps a fragment
 * in an otherwise clean job, and check_slot() runs the check inside the test process. The last
 * test runs the built program through a shell instead, and looks at its exit status, its output
 * and the directory contents. File names are mostly relative, so everything depends on the
 * directory change made in SetUp().
 */
#include "harness/guestwarden_check.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// A slot-like directory under TMPDIR, made the working directory.
class CheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the template would start at the root
        // directory.
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/gwcheck_XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
        // The old directory is saved before the change because TearDown() has to return to it. On
        // success getcwd() returns the buffer it was given.
        ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // Leaves the directory before deleting it, so that the process never sits in a directory
        // that is gone.
        ASSERT_EQ(chdir(old_cwd_), 0);
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    static void put(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the checker opens it. An existing file is replaced, but a directory in the name
        // must already exist.
        std::ofstream(name) << text;
    }
    // A job that is clean apart from `body`: memory set, disk image present.
    static void put_job(const std::string& body) {
        // body comes after the memory element, so a case can give its own memory_size_mb and
        // override the 512. If that value is refused, the 512 stays and no further complaint about
        // memory follows.
        put("vbox_job.xml",
            "<vbox_job>\n<memory_size_mb>512</memory_size_mb>\n" + body + "\n</vbox_job>\n");
        put("vm_image.vdi", "disk");
    }
    // The last value picks the disk image: 0 stands for vm_image.vdi, while 3 would stand for
    // vm_image_3.vdi.
    static Lines check_slot() { return gw_check_job(GW_CHECK_INPUT{"", ".", 0}); }
    static std::set<std::string> entries(const std::string& dir) {
        std::set<std::string> names;
        DIR* d = opendir(dir.c_str());
        // A directory that can't be opened gives an empty set. A readable one has at least "." and
        // "..", so the two can't be confused.
        if (!d) return names;
        while (dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
        return names;
    }

    std::string dir_;
    char old_cwd_[4096];
};

// Leaves both elements open; each case that uses it has to supply the port number and both end
// tags.
const std::string kPf = "<port_forward><host_port>";
// 300 characters, above the 255 allowed for a guest file name. The report shows just the first 60
// of them followed by dots.
const std::string kLong(300, 'n');
const std::string kRefused =
    "value not accepted (malformed, out of range or too long); the element is ignored";

TEST_F(CheckTest, JobFilesAndTheirProblems) {
    struct Case {
        std::string body;
        Lines expected;
    };
    // Whole lists are compared, so an extra line or another order fails as well. The order is not
    // always that of the file: the completion_trigger_file line comes before the
    // trickle_trigger_file line although its element stands later. For the cut range, ports 65530
    // to 65535 are 6 of the 10 asked for. In the memory case, 1e12 MB is above the largest int, so
    // it is held at 2147483647.
    const Case cases[] = {
        {"", {}},
        {"<enable_network/><enable_floppyio>1</enable_floppyio>"
         "<port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
         "<nports>3</nports></port_forward>",
         {}},
        // Malformed, unknown and stray items; unknown content is not reported twice.
        {"stray<memory_size_mb>abc</memory_size_mb><enable_network>true</enable_network>"
         "<bogus><inner>5</inner></bogus><selfclose/><job_duration/></os_name>",
         {"vbox_job: unexpected text 'stray'; ignored", "memory_size_mb: " + kRefused,
          "enable_network: " + kRefused, "bogus: unknown element; ignored",
          "selfclose: unknown element; ignored", "job_duration: " + kRefused,
          "vbox_job: end tag </os_name> without its start tag; ignored"}},
        {"<pf_guest_port>99999999999</pf_guest_port>", {"pf_guest_port: " + kRefused}},
        // Ports: ranges cut at the highest port, negative and missing ports,
        // a negative count, rules without a network.
        {"<enable_network/>" + kPf +
             "65530</host_port><guest_port>80</guest_port>"
             "<nports>10</nports><x>1</x></port_forward>",
         {"port_forward/x: unknown element; ignored",
          "port_forward: port range of 10 ports from 65530 cut after 6 ports"}},
        {"<enable_network/>" + kPf + "-5</host_port><guest_port>80</guest_port></port_forward>" +
             kPf + "81</host_port></port_forward>",
         {"port_forward: unspecified guest port",
          "port_forward: host port -5 is not a port (1..65535); VirtualBox refuses the rule"}},
        {"<enable_network/>" + kPf +
             "8080</host_port><guest_port>80</guest_port>"
             "<nports>-1</nports></port_forward>",
         {"port_forward: port range of -1 ports from 8080 ignored"}},
        {kPf + "8080</host_port><guest_port>80</guest_port></port_forward>"
               "<pf_guest_port>70000</pf_guest_port><pf_host_port>9000</pf_host_port>",
         {"pf_host_port: ignored; the host port comes from the checkpoint record or is chosen "
          "when the VM is created",
          "pf_guest_port: guest port 70000 is not a port (1..65535); VirtualBox refuses the rule",
          "pf_guest_port: ignored: enable_network is not set",
          "port_forward: ignored: enable_network is not set"}},
        // Values the harness or the VM's creation would cut or refuse.
        {"<memory_size_mb>1024.5</memory_size_mb>",
         {"memory_size_mb: 1024.5 MB is cut to 1024 MB"}},
        {"<memory_size_mb>0</memory_size_mb><job_duration>-1</job_duration>",
         {"memory_size_mb: not set or not positive (0); VirtualBox refuses the VM",
          "job_duration: negative (-1); the task would end at once with status 197"}},
        {"<memory_size_mb>1e12</memory_size_mb>",
         {"memory_size_mb: 1e+12 MB is clamped to 2147483647 MB"}},
        // Guest file names.
        {"<enable_shared_directory/><trickle_trigger_file>" + kLong +
             "</trickle_trigger_file><intermediate_upload_file>../out</intermediate_upload_file>"
             "<completion_trigger_file>a/b</completion_trigger_file>"
             "<trickle_trigger_file>ok</trickle_trigger_file>",
         {"completion_trigger_file: 'a/b' is not a plain file name of at most 255 characters; "
          "the harness refuses to read it",
          "trickle_trigger_file: '" + std::string(60, 'n') +
              "...' is not a plain file name of at most 255 characters; ignored",
          "intermediate_upload_file: '../out' is not a plain file name of at most 255 "
          "characters; ignored"}},
        {"<completion_trigger_file>done</completion_trigger_file><copy_to_shared>x"
         "</copy_to_shared>",
         {"completion_trigger_file: the guest can't write it: enable_shared_directory is not set",
          "copy_to_shared: ignored: enable_shared_directory is not set"}},
        // Files the job relies on.
        {"<enable_shared_directory/><copy_to_shared>input.dat</copy_to_shared>"
         "<copy_to_shared>here.dat</copy_to_shared><copy_to_shared>copied.dat</copy_to_shared>",
         {"copy_to_shared: 'input.dat' is missing"}},
        {"<enable_isocontextualization/><enable_cache_disk/>",
         {"enable_isocontextualization: vm_isocontext.iso is missing",
          "enable_cache_disk: vm_cache.vdi is missing"}},
        {"<enable_cache_disk/>",
         {"enable_cache_disk: ignored: the cache disk is attached only with "
          "enable_isocontextualization"}},
    };
    // A file to be copied may lie in the slot (here.dat) or already in shared (copied.dat), so
    // only input.dat is reported. The files are made once and stay for all cases, while put_job()
    // rewrites the job file each time.
    ASSERT_EQ(system("mkdir shared && echo a > here.dat && echo b > shared/copied.dat"), 0);
    for (const Case& c : cases) {
        put_job(c.body);
        EXPECT_EQ(check_slot(), c.expected) << c.body;
    }
}

TEST_F(CheckTest, AValidValueOfEveryKnownElementIsClean) {
    // The value 1 suits them all, be it text, number or flag, so one loop can build the job.
    // pf_guest_port draws no complaint only because enable_network is set too. Elements that need
    // further files, such as enable_cache_disk, are in the table above.
    const char* names[] = {"vm_disk_controller_type",
                           "vm_disk_controller_model",
                           "os_name",
                           "job_duration",
                           "minimum_checkpoint_interval",
                           "enable_cern_dataformat",
                           "enable_network",
                           "network_bridged_mode",
                           "enable_floppyio",
                           "enable_remotedesktop",
                           "enable_quib",
                           "enable_graphics_support",
                           "enable_vm_savestate_usage",
                           "disable_automatic_checkpoints",
                           "pf_guest_port"};
    std::string body = "<enable_network/>";
    for (const char* n : names) body += std::string("<") + n + ">1</" + n + ">";
    put_job(body);
    EXPECT_EQ(check_slot(), Lines{});
}

TEST_F(CheckTest, UnreadableJobFilesStopTheCheck) {
    put("vm_image.vdi", "disk");
    EXPECT_EQ(check_slot(), Lines{"vbox_job.xml: can't open job file vbox_job.xml"});
    // The negative memory size gets no line of its own: without the right root element nothing
    // inside is judged.
    put("vbox_job.xml", "<job><memory_size_mb>-1</memory_size_mb></job>");
    EXPECT_EQ(check_slot(), Lines{"vbox_job: the file has no <vbox_job> root or ends before "
                                  "</vbox_job>; the harness ends the task with -112"});
    // A text longer than its reader takes is refused, and the rest of the
    // file then no longer reads.
    put("vbox_job.xml", "<vbox_job><os_name>" + std::string(300000, 'x') + "</os_name></vbox_job>");
    // Two lines are due: one for the refused text, and one because the end of the root element is
    // then not found.
    EXPECT_EQ(check_slot(), (Lines{"os_name: " + kRefused,
                                   "vbox_job: the file has no <vbox_job> root or ends before "
                                   "</vbox_job>; the harness ends the task with -112"}));
}

TEST_F(CheckTest, ALinkFileIsFollowedAndVmImageChoosesTheDisk) {
    ASSERT_EQ(system("mkdir proj"), 0);
    put("proj/real_job.xml", "<vbox_job><memory_size_mb>64</memory_size_mb></vbox_job>");
    // The link replaces the job file only. The disk image is still looked for in the slot, where
    // the next line puts it.
    put("vbox_job.xml", "<soft_link>" + dir_ + "/proj/real_job.xml</soft_link>\n");
    put("vm_image.vdi", "disk");
    EXPECT_EQ(check_slot(), Lines{});
    // The same job now fails although vm_image.vdi exists, since image number 3 asks for a file of
    // its own.
    EXPECT_EQ(gw_check_job(GW_CHECK_INPUT{"", ".", 3}),
              Lines{"disk image: vm_image_3.vdi is missing"});
    // With a job file named, its files are looked for beside it.
    EXPECT_EQ(gw_check_job(GW_CHECK_INPUT{"proj/real_job.xml", "proj", 0}),
              Lines{"disk image: vm_image.vdi is missing"});
}

// The program, run as a project would run it: no VBoxManage on PATH, and
// the directory holds afterwards exactly what it held before.
TEST_F(CheckTest, ProgramChecksWithoutRuntimeOrVirtualBox) {
    const std::string bin = std::string(GW_BINARY_DIR) + "/guestwarden";
    // empty_bin stays empty and becomes the whole PATH of the program, so no VBoxManage can be
    // found through it.
    ASSERT_EQ(system("mkdir proj empty_bin"), 0);
    put("proj/job.xml", "<vbox_job><memory_size_mb>64</memory_size_mb></vbox_job>");
    // Only image 2 lies beside this job, so the result depends on --vmimage: without it
    // vm_image.vdi is missed, with it the job has no problems.
    put("proj/vm_image_2.vdi", "disk");
    // The unknown element gives the slot's own job exactly one problem, which separates a check of
    // this file from one of proj/job.xml.
    put_job("<nonsense/>");
    struct Case {
        std::string args;
        int status;
        std::string output;
    };
    // Status 1 goes with a list of problems and 0 with a single line that repeats the file name as
    // it was given. The last two cases show that the options may come in either order and that the
    // path may be absolute.
    const Case cases[] = {
        {"--check", 1, "nonsense: unknown element; ignored\n"},
        {"--check proj/job.xml", 1, "disk image: vm_image.vdi is missing\n"},
        {"--vmimage 2 --check proj/job.xml", 0, "proj/job.xml: no problems found\n"},
        {"--check " + dir_ + "/proj/job.xml --vmimage 2", 0,
         dir_ + "/proj/job.xml: no problems found\n"},
    };
    // Taken after all the files are set up and before the first run, so any difference at the end
    // was made by the program.
    const std::set<std::string> before = entries(".");
    for (const Case& c : cases) {
        // The shell finds env with the normal PATH; the emptied one applies only to what env
        // starts. Standard error is merged into the output, so a stray diagnostic breaks the exact
        // comparison below.
        const std::string cmd =
            "env -u VBOX_USER_HOME PATH=" + dir_ + "/empty_bin " + bin + " " + c.args + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        // pclose() returns a wait status rather than an exit code, and WEXITSTATUS has a meaning
        // only once WIFEXITED is true.
        const int status = pclose(p);
        ASSERT_TRUE(WIFEXITED(status)) << c.args;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args;
        EXPECT_EQ(out, c.output) << c.args;
    }
    EXPECT_EQ(entries("."), before);
    EXPECT_EQ(entries("proj"), (std::set<std::string>{".", "..", "job.xml", "vm_image_2.vdi"}));
}

}  // namespace
