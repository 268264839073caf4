/*
 * Checks the job file checker both in-process, through gw_check_job and gw_check_job_located, and
 * as the built guestwarden program. The fixture makes a fresh temporary directory the working
 * directory; the helpers write a job file and its companion files there by relative name, so they
 * work only between SetUp and TearDown. Findings are compared as whole ordered lists, so a
 * missing, extra or reordered one fails. Further tests cover the recognition of disk images, line
 * and column positions, the scan for unknown options, and what the program says when started at a
 * terminal.
 */
#include "harness/guestwarden_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "job/vboxlogging.h"

namespace {

using Lines = std::vector<std::string>;

// A slot-like directory under TMPDIR, made the working directory.
class CheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset.
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/gwcheck_XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs a writable buffer, and `tmpl`
        // holds the real path afterwards.
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
        // getcwd returns the buffer it was given on success and null on failure, so comparing the
        // two pointers is the error check.
        ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // Leave the directory before removing it, so that the process and the next test have a
        // working directory that exists.
        ASSERT_EQ(chdir(old_cwd_), 0);
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    static void put(const std::string& name, const std::string& text) {
        // Replaces an existing file. The temporary stream is closed at the end of the statement,
        // so the text is on disk before the check reads it.
        std::ofstream(name) << text;
    }
    // A job that is clean apart from `body`: memory set, disk image present.
    static void put_job(const std::string& body) {
        put("vbox_job.xml",
            "<vbox_job>\n<memory_size_mb>512</memory_size_mb>\n" + body + "\n</vbox_job>\n");
        // The four letters are text, not an image. That is only a note, and gw_check_job leaves
        // notes out, so a job made here still gives an empty list.
        put("vm_image.vdi", "disk");
    }
    // No job file is named, so vbox_job.xml in the current directory is read; image number 0
    // stands for vm_image.vdi.
    static Lines check_slot() { return gw_check_job(GW_CHECK_INPUT{"", ".", 0}); }
    // Keeps "." and ".." and sorts the names, so two listings can be compared whatever order
    // readdir gives. A directory that can't be opened gives an empty set.
    static std::set<std::string> entries(const std::string& dir) {
        std::set<std::string> names;
        DIR* d = opendir(dir.c_str());
        if (!d) return names;
        while (dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
        return names;
    }

    std::string dir_;
    char old_cwd_[4096];
};

// Ends inside host_port; a case goes on with the number and the closing tags.
const std::string kPf = "<port_forward><host_port>";
// Longer than the 255 characters a guest file name may have; the message quotes only the first 60.
const std::string kLong(300, 'n');
const std::string kRefused =
    "value not accepted (malformed, out of range or too long); the element is ignored";

TEST_F(CheckTest, JobFilesAndTheirProblems) {
    struct Case {
        std::string body;
        // In the order reported, which is not always that of the file: in the case with host port
        // -5, the missing guest port of the second rule comes before the bad host port of the
        // first.
        Lines expected;
    };
    // Some of the numbers: 10 ports from 65530 would run to 65539, so 65530 to 65535 remain, which
    // is 6. A size of 1024.5 MB loses its fraction, and 1e12 MB is held at 2147483647, the largest
    // 32-bit signed integer.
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
        // A misspelt element names the one it most likely meant.
        {"<job_duraton>5</job_duraton><Enable_Network/><port_forward><host_port>1</host_port>"
         "<guest_prot>2</guest_prot></port_forward><enable_netwrk_now/>",
         {"job_duraton: unknown element; ignored; did you mean <job_duration>?",
          "Enable_Network: unknown element; ignored; did you mean <enable_network>?",
          "port_forward/guest_prot: unknown element; ignored; did you mean <guest_port>?",
          "port_forward: unspecified guest port", "enable_netwrk_now: unknown element; ignored",
          "port_forward: ignored: enable_network is not set"}},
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
    // These files serve the copy_to_shared case: here.dat lies beside the job and copied.dat
    // already in the shared folder, and either place will do, so only input.dat is missing. They
    // stay for all cases, while put_job rewrites the job and the disk each time.
    ASSERT_EQ(system("mkdir shared && echo a > here.dat && echo b > shared/copied.dat"), 0);
    for (const Case& c : cases) {
        put_job(c.body);
        EXPECT_EQ(check_slot(), c.expected) << c.body;
    }
}

TEST_F(CheckTest, AValidValueOfEveryKnownElementIsClean) {
    // Elements for which the value 1 alone draws no finding, be it read as a flag, a number or a
    // text. enable_isocontextualization, for one, is not listed, because it also needs its ISO
    // image.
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
    // With the disk in place, every finding below is about the job file itself.
    put("vm_image.vdi", "disk");
    EXPECT_EQ(check_slot(), Lines{"vbox_job.xml: can't open job file vbox_job.xml"});
    // The root has the wrong name. The memory size of -1 would be a finding in a readable job;
    // that it is absent from the result shows that the check stops here.
    put("vbox_job.xml", "<job><memory_size_mb>-1</memory_size_mb></job>");
    EXPECT_EQ(check_slot(), Lines{"vbox_job: the file has no <vbox_job> root or ends before "
                                  "</vbox_job>; the harness ends the task with -112"});
    // A text longer than its reader takes is refused, and the rest of the
    // file then no longer reads.
    put("vbox_job.xml", "<vbox_job><os_name>" + std::string(300000, 'x') + "</os_name></vbox_job>");
    EXPECT_EQ(check_slot(), (Lines{"os_name: " + kRefused,
                                   "vbox_job: the file has no <vbox_job> root or ends before "
                                   "</vbox_job>; the harness ends the task with -112"}));
}

TEST_F(CheckTest, ALinkFileIsFollowedAndVmImageChoosesTheDisk) {
    ASSERT_EQ(system("mkdir proj"), 0);
    put("proj/real_job.xml", "<vbox_job><memory_size_mb>64</memory_size_mb></vbox_job>");
    // The job file holds only a link with an absolute path, and the job is read from the file it
    // names.
    put("vbox_job.xml", "<soft_link>" + dir_ + "/proj/real_job.xml</soft_link>\n");
    put("vm_image.vdi", "disk");
    EXPECT_EQ(check_slot(), Lines{});
    // The third field selects the disk: 3 asks for vm_image_3.vdi, which does not exist, although
    // vm_image.vdi does.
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
    // empty_bin becomes the program's whole PATH, so no VBoxManage can be found even if the
    // machine has one.
    ASSERT_EQ(system("mkdir proj empty_bin"), 0);
    put("proj/job.xml", "<vbox_job><memory_size_mb>64</memory_size_mb></vbox_job>");
    // Only image 2 exists in proj, so the same job file fails without --vmimage 2 and passes with
    // it.
    put("proj/vm_image_2.vdi", "disk");
    put_job("<nonsense/>");
    struct Case {
        std::string args;
        // 1 if there is a problem, 0 if there are only notes; a note is still printed, followed by
        // "no problems found".
        int status;
        std::string output;
    };
    // Shared by the last two cases, which differ in the place of --vmimage on the command line and
    // in a relative or absolute path to the job. The output names the job file the way it was
    // given.
    const std::string note =
        "note: disk image: vm_image_2.vdi is text, not a disk image: only the simulator "
        "runs it (as its guest scenario); VirtualBox would refuse it\n";
    const Case cases[] = {
        {"--check", 1,
         "vbox_job.xml:3:1: nonsense: unknown element; ignored\n"
         "vbox_job.xml:1:1: note: disk image: vm_image.vdi is text, not a disk image: only the "
         "simulator runs "
         "it (as its guest scenario); VirtualBox would refuse it\n"},
        {"--check proj/job.xml", 1, "proj/job.xml:1:1: disk image: vm_image.vdi is missing\n"},
        {"--vmimage 2 --check proj/job.xml", 0,
         "proj/job.xml:1:1: " + note + "proj/job.xml: no problems found\n"},
        {"--check " + dir_ + "/proj/job.xml --vmimage 2", 0,
         dir_ + "/proj/job.xml:1:1: " + note + dir_ + "/proj/job.xml: no problems found\n"},
    };
    // Taken after all input files and directories are in place, so that any later difference is
    // the program's doing.
    const std::set<std::string> before = entries(".");
    for (const Case& c : cases) {
        // The shell finds env through the test's own PATH; the emptied one applies only to the
        // program, which is started by its absolute path. Merging stderr into stdout makes any
        // stray message break the exact comparison.
        const std::string cmd =
            "env -u VBOX_USER_HOME PATH=" + dir_ + "/empty_bin " + bin + " " + c.args + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        // pclose returns a wait status, not an exit code, so it has to be taken apart with the W
        // macros.
        const int status = pclose(p);
        ASSERT_TRUE(WIFEXITED(status)) << c.args;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args;
        EXPECT_EQ(out, c.output) << c.args;
    }
    // The checking mode leaves no log behind, while an ordinary run writes stderr.txt into its
    // directory.
    EXPECT_EQ(entries("."), before);
    EXPECT_EQ(entries("proj"), (std::set<std::string>{".", "..", "job.xml", "vm_image_2.vdi"}));
}

// `size` bytes of 0x01 with `magic` laid over them at `offset`. offset plus the length of `magic`
// must not pass `size`, or the result is no longer `size` bytes. The filler is not printable, so
// the content can't be taken for a text file.
std::string bytes_at(size_t size, size_t offset, const std::string& magic) {
    std::string b(size, '\x01');
    b.replace(offset, magic.size(), magic);
    return b;
}

TEST_F(CheckTest, ImagesMustBeReadableImagesOfAFormatVirtualBoxReads) {
    const std::string refused =
        "disk image: vm_image.vdi does not start like a disk image VirtualBox reads "
        "(VDI, VMDK, VHD, VHDX, QCOW, QED or Parallels)";
    struct Case {
        const char* what;
        std::string content;  // "" with a directory: a directory of that name
        Lines expected;
    };
    // Position matters as much as the bytes: the VDI signature counts at offset 64 and is refused
    // at 65, and the fixed VHD is known only by its last 512 bytes, from 3584 of 4096. The
    // explicit lengths are needed where a magic contains a zero byte, since a string built from a
    // bare literal would end there.
    const Case cases[] = {
        {"VDI", bytes_at(512, 64, std::string("\x7f\x10\xda\xbe", 4)), {}},
        {"VMDK sparse", bytes_at(512, 0, "KDMV"), {}},
        {"VMDK descriptor", "# Disk DescriptorFile\nversion=1\n", {}},
        {"fixed VHD: footer at the end", bytes_at(4096, 4096 - 512, "conectix"), {}},
        {"QCOW2", bytes_at(512, 0, std::string("QFI\xfb", 4)), {}},
        {"VHDX", bytes_at(512, 0, "vhdxfile"), {}},
        {"simulator scenario: a note only", "log up\nwork 5\n", {}},
        {"random bytes", bytes_at(4096, 0, std::string("\0\xff", 2)), {refused}},
        {"VDI signature one byte off",
         bytes_at(512, 65, std::string("\x7f\x10\xda\xbe", 4)),
         {refused}},
        {"empty", "", {"disk image: vm_image.vdi is empty"}},
    };
    for (const Case& c : cases) {
        put_job("");
        // Must come after put_job, which writes its own vm_image.vdi.
        put("vm_image.vdi", c.content);
        EXPECT_EQ(check_slot(), c.expected) << c.what;
    }
    ASSERT_EQ(system("rm vm_image.vdi && mkdir vm_image.vdi"), 0);
    EXPECT_EQ(check_slot(), Lines{"disk image: vm_image.vdi is not a regular file"});
    // Opening a FIFO for reading normally waits for a writer, so a check that opened it without
    // care would hang the test here.
    ASSERT_EQ(system("rmdir vm_image.vdi && mkfifo vm_image.vdi"), 0);  // must not block
    EXPECT_EQ(check_slot(), Lines{"disk image: vm_image.vdi is not a regular file"});
    // The FIFO has to go before the next put_job: opening it for writing would wait for a reader
    // that never comes.
    ASSERT_EQ(system("rm vm_image.vdi"), 0);

    // The ISO and the cache disk of a contextualised job.
    put_job("<enable_isocontextualization/><enable_cache_disk/>");
    // An ISO 9660 image has its first volume descriptor in sector 16, at 16 * 2048 = 0x8000; a
    // type byte comes first, so CD001 stands at 0x8001.
    put("vm_isocontext.iso", bytes_at(0x9000, 0x8001, "CD001"));
    // The filler puts 0x01 where the signature has its fourth byte, a zero.
    put("vm_cache.vdi", bytes_at(512, 0, "QED"));  // three bytes: no QED signature
    EXPECT_EQ(check_slot(),
              Lines{"enable_cache_disk: vm_cache.vdi does not start like a disk image VirtualBox "
                    "reads (VDI, VMDK, VHD, VHDX, QCOW, QED or Parallels)"});
    // Now the other way round: CD001 is one byte late and the cache disk has its full signature,
    // so each file is shown to be judged by itself.
    put("vm_isocontext.iso", bytes_at(0x9000, 0x8002, "CD001"));
    put("vm_cache.vdi", bytes_at(512, 0, std::string("QED\0", 4)));
    EXPECT_EQ(
        check_slot(),
        Lines{"enable_isocontextualization: vm_isocontext.iso does not start like a ISO image "
              "VirtualBox reads (ISO 9660 or UDF)"});
}

TEST_F(CheckTest, EveryFindingPointsAtItsLineAndColumn) {
    put("vbox_job.xml",
        "<?xml version=\"1.0\"?>\n"
        "<vbox_job>\n"
        "  <memory_size_mb>abc</memory_size_mb>\n"
        "  <enable_shared_directory/>\n"
        "  <copy_to_shared>here.dat</copy_to_shared>\n"
        "  <copy_to_shared>gone.dat</copy_to_shared>\n"
        "    <job_duraton>5</job_duraton> stray\n"
        "  <enable_network/><port_forward><host_port>8080</host_port>\n"
        "      <guest_port>70000</guest_port></port_forward>\n"
        "</vbox_job>\n");
    // Leaves gone.dat as the only missing copy_to_shared file. The disk image is left out on
    // purpose, to give a finding that belongs to no element.
    put("here.dat", "x");
    std::string path;
    std::vector<std::string> got;
    // Only position, kind and element are collected; the wording is covered by the tests above.
    for (const GW_CHECK_PROBLEM& p : gw_check_job_located(GW_CHECK_INPUT{"", ".", 0}, path))
        got.push_back(std::to_string(p.line) + ":" + std::to_string(p.column) +
                      (p.is_note ? " note " : " ") + p.element);
    EXPECT_EQ(path, "vbox_job.xml");
    EXPECT_EQ(got,
              (Lines{"3:3 memory_size_mb", "7:5 job_duraton", "7:34 vbox_job", "3:3 memory_size_mb",
                     "9:7 port_forward", "6:3 copy_to_shared", "2:1 disk image"}));
}

// The check takes what the reader found from the reader itself: it logs
// nothing, and a repeated item is found where that one stands, not at the
// first text that looks like it.
TEST_F(CheckTest, FindingsComeFromTheReaderNotFromItsLog) {
    // Stands in for the log's destination and keeps each line, so that a single logged message
    // would show.
    struct SINK : VBOXLOG_SINK {
        std::vector<std::string> lines;
        void line(const std::string& m) override { lines.push_back(m); }
    } sink;
    // The comment on the first line holds decoys for the unknown element and the stray end tag. A
    // search of the text would stop there; the real ones are at 2:1 and at 3:38, after 2 + 16 + 2
    // + 17 characters.
    put("vbox_job.xml",
        "<vbox_job><!-- <bogus> </os_name> -->\n"
        "<bogus>1</bogus>\n"
        "  <memory_size_mb>64</memory_size_mb></os_name>\n"
        "<port_forward><host_port>80</host_port></port_forward>\n"
        "</vbox_job>\n");
    put("vm_image.vdi", "disk");
    // The sink is a local object, so the previous one must be put back before the test returns.
    // Nothing in between may leave early, hence no ASSERT there.
    VBOXLOG_SINK* previous = vboxlog_set_sink(&sink);
    std::string path;
    std::vector<std::string> got;
    for (const GW_CHECK_PROBLEM& p : gw_check_job_located(GW_CHECK_INPUT{"", ".", 0}, path)) {
        // The disk here is plain text, which adds a note that this test is not about.
        if (!p.is_note)
            got.push_back(std::to_string(p.line) + ":" + std::to_string(p.column) + " " +
                          p.element + ": " + p.what);
    }
    vboxlog_set_sink(previous);
    EXPECT_EQ(sink.lines, std::vector<std::string>{});
    EXPECT_EQ(got, (Lines{"2:1 bogus: unknown element; ignored",
                          "3:38 vbox_job: end tag </os_name> without its start tag; ignored",
                          "4:1 port_forward: unspecified guest port",
                          "4:1 port_forward: ignored: enable_network is not set"}));
}

TEST(GuestwardenOptions, WordsThatNameNoOptionAreFound) {
    struct Case {
        std::vector<std::string> words;
        // The unknown words in the order given. A word that looks like an option counts as a value
        // after --trickle but not after --check, whose file may be left out; that is why --future
        // is listed.
        Lines unknown;
    } cases[] = {
        {{}, {}},
        {{"--trickle", "5", "--ncpus", "2", "--memory_size_mb", "64", "--vmimage", "1",
          "--register_only"},
         {}},
        {{"-h", "--help", "-V", "--version", "--check", "job.xml"}, {}},
        {{"--bogus", "--trickle", "5", "x", "--check", "--future", "v"},
         {"--bogus", "x", "--future", "v"}},
        // A value is never an unknown word, even one that looks like an option.
        {{"--trickle", "--nonsense", "--ncpus"}, {}},
        // An option without its value is the scan's own warning, not unknown.
        {{"--vmimage"}, {}},
    };
    for (const Case& c : cases) {
        // The first entry is the program's name, as in a real argv, and is not reported as an
        // unknown word.
        std::vector<char*> argv = {const_cast<char*>("guestwarden")};
        for (const std::string& w : c.words) argv.push_back(const_cast<char*>(w.c_str()));
        EXPECT_EQ(gw_unknown_options(static_cast<int>(argv.size()), argv.data()), c.unknown)
            << ::testing::PrintToString(c.words);
    }
}

// Typed at a terminal in a directory that no client prepared, guestwarden
// says that it will run standalone there before it does; what it does not
// know it logs once in stderr.txt.
TEST_F(CheckTest, StartedByHandItSaysItRunsStandalone) {
    const std::string bin = std::string(GW_BINARY_DIR) + "/guestwarden";
    ASSERT_EQ(system("mkdir empty_bin"), 0);
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        GTEST_SKIP() << "no pseudo-terminal here (/dev/pts not mounted): " << strerror(errno);
    // Both calls are needed before the other side of the pair can be opened by name.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Copied at once, since ptsname returns a buffer that a later call may overwrite.
    const std::string tty = ptsname(master);
    // No VBoxManage on PATH: the run ends at once with a temporary exit.
    const std::string cmd = "env -u VBOX_USER_HOME PATH=" + dir_ + "/empty_bin " + bin +
                            " --bogus --trickle 5 --later < " + tty + " 2> terminal.txt";
    EXPECT_EQ(system(cmd.c_str()), 0);
    // Kept open until the program has ended, because closing this side hangs up the terminal.
    close(master);
    // terminal.txt is the redirected stderr; stderr.txt is the log the program makes itself.
    std::ifstream t("terminal.txt"), e("stderr.txt");
    const std::string terminal((std::istreambuf_iterator<char>(t)),
                               std::istreambuf_iterator<char>());
    const std::string log((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    EXPECT_NE(
        terminal.find("no init_data.xml here, so no client started this: running standalone in " +
                      dir_),
        std::string::npos)
        << terminal;
    // Both unknown words share one message, and --trickle with its value 5 is not among them.
    const std::string line = "ignoring '--bogus' '--later', not an option of this version";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and the last occurrence are the same, so the line is logged only once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    EXPECT_EQ(log.find("Can't open init data file"), log.rfind("Can't open init data file")) << log;
    // From a client (no terminal, init data present) nothing is said.
    put("init_data.xml", "<app_init_data>\n<slot>0</slot>\n</app_init_data>\n");
    const std::string again = "env -u VBOX_USER_HOME PATH=" + dir_ + "/empty_bin " + bin +
                              " < /dev/null 2> terminal2.txt";
    EXPECT_EQ(system(again.c_str()), 0);
    std::ifstream t2("terminal2.txt");
    const std::string quiet((std::istreambuf_iterator<char>(t2)), std::istreambuf_iterator<char>());
    // Only the standalone message must be absent; other output is allowed.
    EXPECT_EQ(quiet.find("standalone"), std::string::npos) << quiet;
}

}  // namespace
