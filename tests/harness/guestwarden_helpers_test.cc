// Pure rules of the harness (names, CPU count, offsets, version gate,
// throttles, pass arithmetic) and the guest's trigger files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "harness/guestwarden_pass.h"
#include "harness/guestwarden_startup.h"
#include "harness/guestwarden_triggers.h"
#include "lib/md5.h"
#include "tests/support/harness_fixture.h"

// Each row fixes the inputs and states the file names that must come out. An image number of 0
// gives the plain "vm_image.vdi", as standalone mode does even for image 2. Without a floppy the
// floppy name is empty, whatever the slot number.
TEST(GuestwardenNames, StandaloneAndAttached) {
    struct Case {
        bool standalone;
        const char* result;
        int vm_image, slot;
        bool floppy;
        const char *image, *floppy_name;
    } cases[] = {
        {true, "r1", 2, 7, true, "vm_image.vdi", "vm_floppy.img"},
        {false, "r1", 2, 7, true, "vm_image_2.vdi", "vm_floppy_7.img"},
        {false, "r1", 0, 7, false, "vm_image.vdi", ""},
    };
    const std::string slot = "/slots/3";
    for (const Case& c : cases) {
        GW_VM_NAMES n = gw_vm_names(c.standalone, c.result, c.vm_image, c.slot, c.floppy, slot);
        EXPECT_EQ(n.image, c.image);
        EXPECT_EQ(n.floppy, c.floppy_name);
        if (c.standalone) {
            // Standalone mode ignores the result name "r1" and hashes the slot directory, keeping
            // the first 8 hex digits of the MD5.
            EXPECT_EQ(n.master_name, "talox_standalone_" + md5_string(slot).substr(0, 8));
            EXPECT_EQ(n.description, "standalone");
        } else {
            // With a result name the hash covers that name alone and keeps 16 digits, so the slot
            // directory plays no part.
            EXPECT_EQ(n.master_name, "talox_" + md5_string(std::string("r1")).substr(0, 16));
            EXPECT_EQ(n.description, "r1");
        }
    }
    // One task keeps its name in any slot; two tasks, or two slots without a
    // result name (standalone or not), never share one.
    auto name = [](bool standalone, const char* result, const char* dir) {
        // The image number 0, slot number 1 and missing floppy are held fixed, so a difference
        // between two names can come only from the mode, the result name or the directory.
        return gw_vm_names(standalone, result, 0, 1, false, dir).master_name;
    };
    EXPECT_EQ(name(false, "a", "/s/1"), name(false, "a", "/s/2"));
    EXPECT_NE(name(false, "a", "/s/1"), name(false, "b", "/s/1"));
    EXPECT_NE(name(true, "", "/s/1"), name(true, "", "/s/2"));
    // With an empty result name the directory has to enter the hash. Both calls pass slot number
    // 1, so only "/s/1" against "/s/2" can tell them apart.
    EXPECT_NE(name(false, "", "/s/1"), name(false, "", "/s/2"));
}

// A non-zero option replaces the host's figure and fractions round up: option 2.5 gives "3", and
// with option 0 a figure of 1.5 gives "2". The answer is at least "1". An option of -3 does not
// fall back to the host's 4; it also ends at "1".
TEST(GuestwardenNames, CpuCount) {
    struct Case {
        double aid, option;
        const char* want;
    } cases[] = {{1, 2.5, "3"}, {1, 0, "1"}, {1.5, 0, "2"}, {4, 0.5, "1"},
                 {4, 0, "4"},   {0, 0, "1"}, {1, 1, "1"},   {4, -3, "1"}};
    for (const Case& c : cases) {
        EXPECT_EQ(gw_cpu_count(c.aid, c.option), c.want) << c.aid << " " << c.option;
    }
}

// Offsets must lie in 0 to 599 for any seed, including ones near the top of int. The largest int
// is pinned to an exact result, 100000 % 600 = 400, so a change in the arithmetic shows up even if
// the range still holds.
TEST(GuestwardenNames, CheckpointOffsetAndVersionGate) {
    EXPECT_EQ(gw_checkpoint_offset(0), 0);
    EXPECT_EQ(gw_checkpoint_offset(2147483647), 100000 % 600);
    for (int v : {1, 12345, 99999999, 2000000000}) {
        int o = gw_checkpoint_offset(v);
        EXPECT_GE(o, 0);
        EXPECT_LT(o, 600);
    }
    // With the flag false the third argument is ignored and the seed is the first argument
    // unchanged.
    EXPECT_EQ(gw_checkpoint_seed(1000, false, 7), 1000u);
    // The product is 4900000000, which leaves 605032704 after taking off 2^32. Unsigned arithmetic
    // makes that wrap defined; in signed int it would be undefined behaviour.
    EXPECT_EQ(gw_checkpoint_seed(70000, true, 70000), 70000u * 70000u);  // wraps
    // Any file time gives a defined seed: its whole seconds' low 32 bits.
    struct Seed {
        // The first row is 4294967299.7: its whole seconds have low 32 bits of 3, and 3 times 1000
        // is 3000. The value 9.3e18 is above the signed 64-bit maximum of about 9.22e18 but fits
        // unsigned, so a plain cast to a signed type would be undefined there. NaN has no whole
        // seconds and gives 0.
        double mtime;
        unsigned int seed;
    } seeds[] = {{4294967296.0 + 3.7, 3000u},
                 {-1, 1000u * 4294967295u},
                 {1e300, 0u},  // a multiple of 2^32
                 {9.3e18, 1000u * static_cast<unsigned int>(9300000000000000000ull & 0xffffffffu)},
                 {std::nan(""), 0u}};
    for (const Seed& c : seeds) {
        EXPECT_EQ(gw_checkpoint_seed(1000, true, c.mtime), c.seed) << c.mtime;
    }
    // The blocked text may sit anywhere in the string and need not end at a version boundary: "x
    // 4.2.18r1" has a prefix and a suffix, and "4.2.60" and "14.3.0" are blocked too.
    for (const char* v : {"4.2.6", "x 4.2.18r1", "4.3.0", "4.2.60", "14.3.0"}) {
        EXPECT_TRUE(gw_version_blocked(v)) << v;
    }
    // An empty version string is let through, so a version that could not be read does not count
    // as blocked.
    for (const char* v : {"4.3.2", "6.1.38r153438", ""}) EXPECT_FALSE(gw_version_blocked(v)) << v;
}

TEST(GuestwardenPassRules, ThrottlesAndTime) {
    // Conversion drops the fraction towards zero, so -1.5 becomes -1 and not -2. Values outside
    // int are held at its bounds and NaN becomes 0, because casting such doubles directly to int
    // is undefined.
    struct Whole {
        double in;
        int out;
    } wholes[] = {{3600.9, 3600},
                  {-1.5, -1},
                  {1e300, 2147483647},
                  {-1e300, -2147483647 - 1},
                  {std::nan(""), 0}};
    for (const Whole& w : wholes) EXPECT_EQ(gw_whole_seconds(w.in), w.out) << w.in;
    // Zero stands for no limit and becomes 100 percent.
    EXPECT_EQ(gw_cpu_limit(0), 100);
    // Dropping the fraction of 0.4 would give 0, so the result is raised to 1; 55.9 simply loses
    // its fraction and becomes 55.
    EXPECT_EQ(gw_cpu_limit(0.4), 1);
    EXPECT_EQ(gw_cpu_limit(55.9), 55);
    // Rates are divided by 1024, and the smaller of the two that are set wins: 40960 up and 20480
    // down give 20. A rate of 0 means unset and does not win as the minimum, so 10240 and 0 give
    // 10. A rate of 100 is below one KB but must not turn into 0, the result for no limit, so it
    // gives 1.
    struct Net {
        double up, down;
        int kb;
    } nets[] = {{0, 20480, 20},     {0, 0, 0},      {40960, 20480, 20},
                {20480, 40960, 20}, {10240, 0, 10}, {100, 0, 1}};
    for (const Net& n : nets)
        EXPECT_EQ(gw_network_limit_kb(n.up, n.down), n.kb) << n.up << " " << n.down;
    // The arguments are the time now and the time the pass began. A gap that is too long (90 s) or
    // negative (-1 s) is not believed and gives 0.
    EXPECT_EQ(gw_pass_time(103, 100), 3);
    EXPECT_EQ(gw_pass_time(190, 100), 0);  // the host slept: counts as a short pass
    EXPECT_EQ(gw_pass_time(99, 100), 0);
    EXPECT_EQ(gw_next_elapsed(10, false, 0.25), 10.25);  // a sleep ended early
    EXPECT_EQ(gw_next_elapsed(10, false, 3), 13);
    // A step of 60 s is still counted in full, while the 90 s step below is taken for a sleep of
    // the host and adds only 1 s.
    EXPECT_EQ(gw_next_elapsed(10, false, 60), 70);
    EXPECT_EQ(gw_next_elapsed(10, false, 90), 11);  // the host slept: counts 1 s
    EXPECT_EQ(gw_next_elapsed(10, false, -2), 11);  // the clock went back
    // With the flag true the elapsed time stands still, however long the step was.
    EXPECT_EQ(gw_next_elapsed(10, true, 0.5), 10);
}

TEST(GuestwardenTriggerText, Parsers) {
    // The first line is the number, the second the notice flag, and everything after it is the
    // message with its newline kept.
    GW_TRIGGER_INFO a = gw_parse_trigger_text("3\n1\nDone.\n");
    EXPECT_EQ(a.number, 3);
    EXPECT_TRUE(a.has_notice_line && a.is_notice);
    EXPECT_EQ(a.message, "Done.\n");
    // When the text ends after the number, has_notice_line tells a missing second line apart from
    // one that says 0.
    GW_TRIGGER_INFO b = gw_parse_trigger_text("0\n");
    EXPECT_EQ(b.number, 0);
    EXPECT_FALSE(b.has_notice_line);
    EXPECT_EQ(b.message, "");
    // The last line needs no newline, since a guest may write just the digits.
    GW_TRIGGER_INFO c = gw_parse_trigger_text("120");
    EXPECT_EQ(c.number, 120);
    EXPECT_EQ(gw_parse_trigger_text("").number, 0);
    // A first line longer than 1023 characters is read in two pieces.
    GW_TRIGGER_INFO d = gw_parse_trigger_text("7" + std::string(1100, ' ') + "\n0\nm");
    EXPECT_EQ(d.number, 7);
    EXPECT_EQ(d.message, std::string("0\nm"));
    // Numbers beyond int's range are held at its bounds: 2^32 must not read
    // as 0 (a success status, no notice), nor 2^32 + 120 as a 120 s delay.
    struct Number {
        const char* text;
        int number;
        bool is_notice;
    } numbers[] = {{"4294967296\n4294967296\n", INT_MAX, true},
                   {"4294967416\n", INT_MAX, false},
                   {"-99999999999\n0\n", INT_MIN, false},
                   {"-5 s\n2\n", -5, true}};
    for (const Number& n : numbers) {
        GW_TRIGGER_INFO t = gw_parse_trigger_text(n.text);
        EXPECT_EQ(t.number, n.number) << n.text;
        EXPECT_EQ(t.is_notice, n.is_notice) << n.text;
    }

    // The last line that holds a number wins: "0.25" then "0.5" gives 0.5, and a trailing "abc"
    // leaves 0.7 in place. The result is kept within 0 to 1, and NaN or text with no number gives
    // 0.
    struct Case {
        const char* text;
        double want;
    } cases[] = {{"0.25\n0.5\n", 0.5}, {"2\n", 1},   {"abc\n", 0}, {"0.7\nabc\n", 0.7},
                 {"-1\n", 0},          {"nan\n", 0}, {"", 0}};
    for (const Case& k : cases) EXPECT_EQ(gw_parse_fraction_done(k.text), k.want) << k.text;

    // Dots are allowed inside or in front of a name; only "." and ".." as whole names are
    // directory references.
    for (const char* ok : {"progress", "a.b", "..x"})
        EXPECT_TRUE(gw_is_safe_trigger_name(ok)) << ok;
    // A slash anywhere is refused, as is a name of 256 characters, one more than the 255 bytes
    // common file systems allow.
    for (std::string bad : {std::string(""), std::string("."), std::string(".."),
                            std::string("../x"), std::string("a/b"), std::string(256, 'x')}) {
        EXPECT_FALSE(gw_is_safe_trigger_name(bad)) << bad;
    }
}

// Each test gets an empty "shared" directory and a VM object with the three trigger names set. The
// base SetUp must run first, because "shared" is a relative path and lands in whatever directory
// is current after it.
class TriggerFileTest : public HarnessTest {
  protected:
    void SetUp() override {
        HarnessTest::SetUp();
        mkdir("shared", 0755);
        vm.completion_trigger_file = "done";
        vm.temporary_exit_trigger_file = "later";
        vm.fraction_done_filename = "progress";
    }
    // This is only a holder of file names here; the fixture creates and starts no virtual machine.
    vboxmanage::VBOX_VM vm;
};

TEST_F(TriggerFileTest, CompletionAndTemporaryExitFiles) {
    // The outputs start with values the file does not contain, so a read that left them untouched
    // would fail the checks below.
    unsigned long code = 9;
    bool notice = false;
    std::string msg = "old";
    EXPECT_FALSE(completion_file_exists(vm));
    guest_file("done", "3\n1\nDone.\n");
    EXPECT_TRUE(completion_file_exists(vm));
    read_completion_file_info(code, notice, msg, vm);
    // The guest's number 3 comes back as 1: a non-zero status is reported as plain failure, not
    // passed on as it is.
    EXPECT_EQ(code, 1u);
    EXPECT_TRUE(notice);
    EXPECT_EQ(msg, "Done.\n");

    int delay = 5;
    guest_file("later", "120");
    ASSERT_TRUE(temporary_exit_file_exists(vm));
    read_temporary_exit_file_info(delay, notice, msg, vm);
    EXPECT_EQ(delay, 120);
    // The message still held "Done.\n" from the read above, so a file without one must clear it.
    EXPECT_EQ(msg, "");
    // A temporary exit file left in place would be found again by the next check, so the delete
    // has to succeed and be visible at once.
    EXPECT_EQ(delete_temporary_exit_trigger_file(vm), 0);
    EXPECT_FALSE(temporary_exit_file_exists(vm));
}

TEST_F(TriggerFileTest, RefusesLinksFifosAndCutsLongMessages) {
    // If the link were followed, the status would be 1 and the message would carry this text. The
    // checks for 0 and "" rule that out.
    write_disk("secret", "77\n1\nthe host's secret\n");
    ASSERT_EQ(symlink((slot + "/secret").c_str(), "shared/done"), 0);
    ASSERT_EQ(mkfifo("shared/later", 0644), 0);
    unsigned long code = 5;
    bool notice = false;
    std::string msg;
    std::string log = logged([&] { read_completion_file_info(code, notice, msg, vm); });
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(msg, "");
    EXPECT_NE(log.find("Refused to read 'shared/done': it is a symbolic link;"), std::string::npos);
    int delay = 3;
    // Opening a FIFO for reading normally waits until a writer appears, and none does in this
    // test.
    log = logged([&] { read_temporary_exit_file_info(delay, notice, msg, vm); });  // must not block
    EXPECT_EQ(delay, 0);
    EXPECT_NE(log.find("'shared/later': it is not a regular file;"), std::string::npos);

    // The link goes first, so that the new file is not written through it into "secret".
    unlink("shared/done");
    guest_file("done", "0\n1\n" + std::string(10000, 'm'));
    log = logged([&] { read_completion_file_info(code, notice, msg, vm); });
    // The limit covers the whole file and not just the message: the two lines "0\n1\n" use 4 bytes
    // of it, and the 10000 letters are cut to what is left.
    EXPECT_EQ(msg.size(), kTriggerMessageLimit - 4);
    EXPECT_NE(log.find("longer than 4096 bytes"), std::string::npos);

    // The progress file is read every pass: neither a refusal nor a long
    // file (whose tail is all that is ever read) puts a line in the log.
    double fraction = 0.3;
    // Following this link would change the fraction to 1, from the second line of "secret", so an
    // unchanged 0.3 shows it was not read.
    ASSERT_EQ(symlink((slot + "/secret").c_str(), "shared/progress"), 0);
    log = logged([&] { read_fraction_done(fraction, vm); });
    EXPECT_EQ(fraction, 0.3);  // unchanged
    EXPECT_EQ(log, "");
    unlink("shared/progress");
    // The tail holds 22 of the nines, then 0.1 and 0.25. The cut-off run of nines does no harm
    // because a later line replaces it.
    guest_file("progress",
               std::string(100, '9') + "\n0.1\n0.25\n");  // only the last 32 bytes count
    log = logged([&] { read_fraction_done(fraction, vm); });
    EXPECT_EQ(fraction, 0.25);
    EXPECT_EQ(log, "");
}

// A trigger file the harness refuses is no trigger at all: a guest (or a
// job naming a path) must not end the run with a file it can't have written.
// Each refusal is logged once, however many passes see it.
TEST_F(TriggerFileTest, RefusedTriggerFilesCountAsAbsent) {
    write_disk("outside", "0\n");
    struct Case {
        const char* name;
        // The functions return void because ASSERT macros need that. A failed one leaves only the
        // lambda, not the test.
        std::function<void()> make;  // puts the refused form at shared/<trigger>
        const char* trigger;         // the job's name for it
        const char* why;
    } cases[] = {
        {"dangling link", [] { ASSERT_EQ(symlink("/nonexistent/x", "shared/t1"), 0); }, "t1",
         "it is a symbolic link"},
        {"link to a file",
         [this] { ASSERT_EQ(symlink((slot + "/outside").c_str(), "shared/t2"), 0); }, "t2",
         "it is a symbolic link"},
        {"hard link to a file outside",
         [this] { ASSERT_EQ(link((slot + "/outside").c_str(), "shared/t3"), 0); }, "t3",
         "it has more than one link"},
        {"directory", [] { ASSERT_EQ(mkdir("shared/t4", 0755), 0); }, "t4",
         "it is not a regular file"},
        {"name with a slash",
         [this] {
             ASSERT_EQ(mkdir("shared/sub", 0755), 0);
             // The path "shared/sub/../t5" does lead to this valid file, so it is refused for its
             // name alone. The directory "sub" has to exist for the path to resolve at all.
             guest_file("t5", "0\n");  // a plain file, named through a path
         },
         "sub/../t5", "its name is not a plain file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // Both triggers get the same name, and each row uses a name of its own, so one row's
        // refusal can't use up another's log line.
        vm.completion_trigger_file = c.trigger;
        vm.temporary_exit_trigger_file = c.trigger;
        std::string log = logged([&] {
            // Three passes with two checks each look at the file six times, yet the count below
            // must be exactly 1.
            for (int pass = 0; pass < 3; pass++) {
                EXPECT_FALSE(completion_file_exists(vm));
                EXPECT_FALSE(temporary_exit_file_exists(vm));
            }
        });
        EXPECT_EQ(count_of(log, std::string("Refused to read 'shared/") + c.trigger +
                                    "': " + c.why + "; it counts as absent."),
                  1)
            << log;
        unsigned long code = 7;
        bool notice = false;
        std::string msg;
        // The read refuses the file by itself, without relying on the existence check, and sets
        // the status from 7 to 0.
        logged([&] { EXPECT_FALSE(read_completion_file_info(code, notice, msg, vm)); });
        EXPECT_EQ(code, 0u);
    }
    EXPECT_EQ(read_file("outside"), "0\n");
    // A negative delay is no delay.
    vm.temporary_exit_trigger_file = "later";
    guest_file("later", "-100\n");
    int delay = 5;
    bool notice = false;
    std::string msg;
    // The file still counts as a trigger and its read succeeds; only the delay is raised from -100
    // to 0.
    ASSERT_TRUE(temporary_exit_file_exists(vm));
    EXPECT_TRUE(read_temporary_exit_file_info(delay, notice, msg, vm));
    EXPECT_EQ(delay, 0);
}

TEST_F(TriggerFileTest, TricklesAreSentOnceAndNeverLeaveShared) {
    // One name is a plain file, one a link, one leaves the directory and one has no file, all
    // handled in a single call.
    vm.trickle_trigger_files = {"progress_t", "linked", "../escape", "missing"};
    guest_file("progress_t", "x");
    write_disk("secret", "host data");
    ASSERT_EQ(symlink((slot + "/secret").c_str(), "shared/linked"), 0);
    write_disk("escape", "outside");
    std::string log = logged([&] { check_trickle_triggers(vm); });
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>progress_t</variety>\nx");
    EXPECT_NE(log.find("Reporting a trickle. (progress_t)"), std::string::npos);
    EXPECT_NE(log.find("ERROR: can't read trickle trigger file linked"), std::string::npos);
    EXPECT_NE(log.find("Ignoring guest file name '../escape'"), std::string::npos);
    EXPECT_FALSE(file_exists("shared/progress_t"));
    // The link itself is removed, and this check also sees dangling links. Its target must
    // survive, as the next check shows.
    EXPECT_FALSE(talox_file_or_symlink_exists("shared/linked"));
    EXPECT_EQ(read_file("secret"), "host data");
    EXPECT_EQ(read_file("escape"), "outside");
    unlink("trickle_up.xml");
    // The first call removed the trigger file after sending it, which is what keeps a second call
    // from sending it again.
    check_trickle_triggers(vm);  // nothing new written by the guest: nothing sent
    EXPECT_FALSE(file_exists("trickle_up.xml"));
    // A name the job spelt with "&#10;" can't start a log line of its own.
    vm.trickle_trigger_files = {"t\n2027-01-01 00:00:00 (1): ERROR: forged"};
    guest_file(vm.trickle_trigger_files[0], "x");
    log = logged([&] { check_trickle_triggers(vm); });
    // The newline appears in the log as the four characters \x0a, so the forged text stays inside
    // the one line.
    EXPECT_NE(log.find("Reporting a trickle. (t\\x0a2027-01-01 00:00:00 (1): ERROR: forged)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\n2027-01-01 00:00:00 (1)"), std::string::npos) << log;
}

TEST_F(TriggerFileTest, UploadsAreRequestedOnceAndOnlyForPlainFiles) {
    vm.intermediate_upload_files.resize(3);
    // The entries are a plain file the guest writes later, a link out of "shared" and a name that
    // climbs out of it.
    vm.intermediate_upload_files[0].file = "result.dat";
    vm.intermediate_upload_files[1].file = "linked";
    vm.intermediate_upload_files[2].file = "../secret";
    write_disk("secret", "host data");
    ASSERT_EQ(symlink((slot + "/secret").c_str(), "shared/linked"), 0);
    std::string log = logged([&] { check_intermediate_uploads(vm); });
    EXPECT_FALSE(file_exists("talox_ufr_result.dat"));  // not written yet
    guest_file("result.dat", "r");
    // The log is added to the first one because the link may already have been refused in the
    // earlier call.
    log += logged([&] { check_intermediate_uploads(vm); });
    EXPECT_TRUE(file_exists("talox_ufr_result.dat"));
    EXPECT_FALSE(file_exists("talox_ufr_linked"));
    EXPECT_NE(log.find("Reporting an intermediate file. (result.dat)"), std::string::npos);
    EXPECT_NE(log.find("Refused to upload 'shared/linked'"), std::string::npos);
    EXPECT_TRUE(vm.intermediate_upload_files[0].requested);
    // Refused entries are marked done so later passes skip them, while the plain file is only
    // marked requested until its upload is confirmed.
    EXPECT_TRUE(vm.intermediate_upload_files[1].done && vm.intermediate_upload_files[2].done);
    // The status file plays the client's answer. It must be handled before the next check, which
    // can then log the upload; the second check must stay silent.
    write_disk("talox_ufs_result.dat", "<status>0</status>\n");
    talox_rt::handle_upload_file_status();
    log = logged([&] {
        check_intermediate_uploads(vm);
        check_intermediate_uploads(vm);
    });
    EXPECT_EQ(count_of(log, "Intermediate file uploaded. (result.dat)"), 1);
}

TEST_F(TriggerFileTest, PeriodicTrickleCarriesElapsedTime) {
    // The period runs from the last trickle sent: 3599 is too early and 3600 sends. After that
    // 7199 is only 3599 later, and 7200 sends again.
    double last = 0, period = 3600, elapsed = 3599;
    check_trickle_period(elapsed, period, last);
    EXPECT_FALSE(file_exists("trickle_up.xml"));
    elapsed = 3600;
    std::string log = logged([&] { check_trickle_period(elapsed, period, last); });
    EXPECT_EQ(read_file("trickle_up.xml"),
              "<variety>cpu_time</variety>\n<cpu_time>3600.000000</cpu_time>");
    EXPECT_NE(log.find("Status Report: Trickle-Up Event."), std::string::npos);
    // The old file is removed so that the checks below can see only a newly sent trickle.
    unlink("trickle_up.xml");
    elapsed = 7199;
    check_trickle_period(elapsed, period, last);
    EXPECT_FALSE(file_exists("trickle_up.xml"));
    elapsed = 7200;
    check_trickle_period(elapsed, period, last);
    EXPECT_TRUE(file_exists("trickle_up.xml"));
}
