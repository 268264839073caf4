/*
 * Checks how a VBOX_JOB is read from the file vbox_job.xml, how its problems are logged, and how
 * command line options are scanned and applied. Most tests write a job file into a temporary
 * working directory, run parse() with stderr captured, then compare the job's fields and count
 * lines in the captured log. The fixture keeps one job object and one log text per test, so a test
 * that parses several files clears the job in between wherever old values would matter. A listener
 * passed to parse() receives the reading as records instead, and one test checks that both ways
 * tell the same story.
 */
#include "job/vboxjob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs each test in a fresh directory that is removed afterwards.
class JobFileTest : public ::testing::Test {
  protected:
    // The old working directory is saved before chdir so that TearDown can go back to it. The
    // change of directory matters because parse() is given no path: it finds vbox_job.xml in the
    // current directory. mkdtemp writes the final name into the template itself, hence the
    // writable string.
    void SetUp() override {
        std::string tmpl_text = temp_template("gw_vboxjob");
        char* tmpl = &tmpl_text[0];
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(getcwd(old_cwd_, sizeof(old_cwd_)), old_cwd_);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // Leave the directory before it is removed, so the process doesn't go on with a working
        // directory that no longer exists.
        ASSERT_EQ(chdir(old_cwd_), 0);
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    // The stream is a temporary, so it is flushed and closed at the end of the statement and
    // parse() sees the whole text. An earlier file of the same name is replaced.
    static void put(const char* name, const std::string& text) { std::ofstream(name) << text; }
    // Parses `body` wrapped in the root element; returns the result and
    // leaves the harness log in log_.
    int parse_body(const std::string& body) {
        put("vbox_job.xml", "<vbox_job>\n" + body + "\n</vbox_job>\n");
        return parse_logged();
    }
    // Parses whatever job file the test has put in place. log_ is replaced by each call, so counts
    // refer to the last parse alone.
    int parse_logged() {
        testing::internal::CaptureStderr();
        const int r = job_.parse();
        log_ = testing::internal::GetCapturedStderr();
        return r;
    }
    int count(const std::string& needle) const {
        int n = 0;
        // Plain substring search over the whole log. A needle that should match a complete item
        // therefore ends in a newline; without it, a longer item with the same beginning would be
        // counted too.
        for (size_t p = log_.find(needle); p != std::string::npos; p = log_.find(needle, p + 1))
            ++n;
        return n;
    }

    std::string dir_;
    char old_cwd_[1024];
    VBOX_JOB job_;
    std::string log_;
};

// The body is empty, so each value here comes from the job's defaults. The empty log shows that
// absent elements are no problem worth reporting.
TEST_F(JobFileTest, EmptyRootGivesDefaults) {
    ASSERT_EQ(parse_body(""), 0);
    EXPECT_EQ(job_.vm_disk_controller_type, "ide");
    EXPECT_EQ(job_.vm_disk_controller_model, "PIIX4");
    EXPECT_EQ(job_.minimum_checkpoint_interval, 600);
    EXPECT_EQ(job_.memory_size_mb, 0);
    EXPECT_FALSE(job_.enable_network || job_.enable_shared_directory || job_.enable_floppyio ||
                 job_.enable_vm_savestate_usage || job_.disable_automatic_checkpoints);
    EXPECT_TRUE(job_.port_forwards.empty());
    EXPECT_TRUE(job_.copy_to_shared.empty());
    EXPECT_EQ(log_, "");
}

TEST_F(JobFileTest, FullFixtureSetsEveryField) {
    // The path must not depend on the current directory, which is the temporary one by now. The
    // text is copied there because parse() reads only from the working directory.
    const std::string fixture = std::string(GW_SOURCE_DIR) + "/tests/fixtures/harness/vbox_job.xml";
    std::ifstream in(fixture);
    put("vbox_job.xml", std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_EQ(parse_logged(), 0);
    EXPECT_EQ(log_, "");
    EXPECT_EQ(job_.os_name, "Linux26_64");
    EXPECT_EQ(job_.vm_disk_controller_type, "sata");
    EXPECT_EQ(job_.vm_disk_controller_model, "IntelAHCI");
    EXPECT_EQ(job_.memory_size_mb, 2048);
    EXPECT_EQ(job_.job_duration, 7200);  // hexadecimal
    EXPECT_EQ(job_.minimum_checkpoint_interval, 1800.5);
    EXPECT_EQ(job_.fraction_done_filename, "progress.txt");
    // Collected in an array so that a failure prints the index of the flag: 0 is
    // enable_cern_dataformat, 9 is enable_vm_savestate_usage.
    const bool flags[] = {job_.enable_cern_dataformat,
                          job_.enable_network,
                          job_.enable_shared_directory,
                          job_.enable_floppyio,
                          job_.enable_cache_disk,
                          job_.enable_isocontextualization,
                          job_.enable_remotedesktop,
                          job_.enable_quib,
                          job_.enable_graphics_support,
                          job_.enable_vm_savestate_usage,
                          job_.disable_automatic_checkpoints};
    for (size_t i = 0; i < sizeof(flags) / sizeof(flags[0]); ++i) EXPECT_TRUE(flags[i]) << i;
    EXPECT_FALSE(job_.network_bridged_mode);
    EXPECT_EQ(job_.pf_guest_port, 80);
    EXPECT_EQ(job_.pf_host_port, 8080);
    EXPECT_EQ(job_.copy_to_shared, (std::vector<std::string>{"input.dat", "params & more.cfg"}));
    EXPECT_EQ(job_.trickle_trigger_files, (std::vector<std::string>{"trickle_a", "trickle_b"}));
    EXPECT_EQ(job_.completion_trigger_file, "job_done");  // the last one wins
    EXPECT_EQ(job_.temporary_exit_trigger_file, "come_back");
    // Asserted, not just expected: indexing element 0 of an empty vector below would be undefined.
    ASSERT_EQ(job_.intermediate_upload_files.size(), 1u);
    EXPECT_EQ(job_.intermediate_upload_files[0].file, "partial.log");
    EXPECT_FALSE(job_.intermediate_upload_files[0].requested);
    EXPECT_FALSE(job_.intermediate_upload_files[0].done);
    ASSERT_EQ(job_.port_forwards.size(), 1u);
    EXPECT_EQ(job_.port_forwards[0].host_port, 2222);
    EXPECT_EQ(job_.port_forwards[0].guest_port, 22);
    EXPECT_TRUE(job_.port_forwards[0].is_remote);
}

// A job file may hold just a soft_link element naming another file. The name is found in the same
// directory here, and the fields come from the file it names.
TEST_F(JobFileTest, LinkFileIsFollowed) {
    put("real_job.xml", "<vbox_job><os_name>Ubuntu</os_name></vbox_job>");
    put("vbox_job.xml", "<soft_link>real_job.xml</soft_link>\n");
    ASSERT_EQ(parse_logged(), 0);
    EXPECT_EQ(job_.os_name, "Ubuntu");
}

struct FlagCase {
    const char* element;
    bool expected;
    // How many "unexpected text" lines the parse should log for this element.
    int unexpected_lines;
};

TEST_F(JobFileTest, BooleanForms) {
    const FlagCase cases[] = {
        {"<enable_network/>", true, 0},
        {"<enable_network>1</enable_network>", true, 0},
        {"<enable_network>0x10</enable_network>", true, 0},
        {"<enable_network>0</enable_network>", false, 0},
        // Words are not numbers: tag and end tag are both reported.
        {"<enable_network>true</enable_network>", false, 2},
        // The empty form is refused; its end tag went with the attempt.
        {"<enable_network></enable_network>", false, 1},
    };
    for (const FlagCase& c : cases) {
        // Without this, a true left by one case would let a later case that sets nothing pass or
        // fail for the wrong reason.
        job_.clear();
        ASSERT_EQ(parse_body(c.element), 0) << c.element;
        EXPECT_EQ(job_.enable_network, c.expected) << c.element;
        EXPECT_EQ(count("VBOX_JOB::parse(): unexpected text"), c.unexpected_lines) << c.element;
    }
    // Splits the count of 2 from the table into its parts: one line for the opening tag, one for
    // the end tag. The word "true" gets no line of its own, since it was consumed while trying to
    // read the value.
    ASSERT_EQ(parse_body("<enable_network>true</enable_network>"), 0);
    EXPECT_EQ(count("unexpected text enable_network\n"), 1);
    EXPECT_EQ(count("unexpected text /enable_network\n"), 1);
}

TEST_F(JobFileTest, MalformedNumberKeepsValueAndIsReported) {
    // A value set beforehand shows two things: parse() doesn't reset the job when it starts, and a
    // number it can't read leaves the field as it was.
    job_.memory_size_mb = 512;
    ASSERT_EQ(parse_body("<memory_size_mb>lots</memory_size_mb><os_name>x</os_name>"), 0);
    EXPECT_EQ(job_.memory_size_mb, 512);
    // The element after the bad one is still read, so one malformed value doesn't end the parse.
    EXPECT_EQ(job_.os_name, "x");
    EXPECT_EQ(count("unexpected text memory_size_mb\n"), 1);
    EXPECT_EQ(count("unexpected text /memory_size_mb\n"), 1);
}

// Four items, four lines: stray, colour, blue and /colour. Here the text between the tags is
// reported as well, unlike a malformed value of a known element, because nobody tried to read it
// as a value.
TEST_F(JobFileTest, UnknownElementAndStrayTextAreReportedItemByItem) {
    ASSERT_EQ(parse_body("stray<colour>blue</colour><os_name>x</os_name>"), 0);
    EXPECT_EQ(job_.os_name, "x");
    EXPECT_EQ(count("unexpected text stray\n"), 1);
    EXPECT_EQ(count("unexpected text colour\n"), 1);
    EXPECT_EQ(count("unexpected text blue\n"), 1);
    EXPECT_EQ(count("unexpected text /colour\n"), 1);
}

// Any number of unknown items costs a bounded log: the first 50 lines,
// then one line with the count of the rest. Their text is escaped.
TEST_F(JobFileTest, UnknownItemsAreLoggedWithinABound) {
    // The item with the escape character comes first so that it falls within the lines that are
    // logged. It counts as three items: tag, text and end tag.
    std::string body = "<bad>\x1b[2Jcleared</bad>";
    for (int i = 0; i < 1000; i++) body += "<x/>";
    ASSERT_EQ(parse_body(body), 0);
    EXPECT_EQ(count("VBOX_JOB::parse(): unexpected text "), 50);
    // 3 items from the first element plus 1000 empty ones make 1003; 50 are logged, which leaves
    // 953.
    EXPECT_EQ(count("VBOX_JOB::parse(): 953 more unexpected items left out of the log\n"), 1);
    EXPECT_EQ(count("\x1b"), 0);
    EXPECT_EQ(count("unexpected text \\x1b[2Jcleared"), 1);
}

// Unknown items inside a rule share that bound, and their text is escaped
// like the rest of the job's.
TEST_F(JobFileTest, UnknownItemsInsideRulesShareTheBoundAndAreEscaped) {
    std::string body =
        "<bad/><port_forward><host_port>1</host_port><guest_port>2</guest_port>"
        "<odd>\x1b[2Jcleared</odd>";
    for (int i = 0; i < 1000; i++) body += "<y/>";
    body += "</port_forward>";
    ASSERT_EQ(parse_body(body), 0);
    EXPECT_EQ(count("VBOX_JOB::parse(): unexpected text bad/\n"), 1);
    // The job's own bad/ took one of the 50 lines, so 49 remain for the rule.
    EXPECT_EQ(count("VBOX_PORT_FORWARD::parse(): unexpected text "), 49);
    // 1 item outside the rule, 3 from the odd element and 1000 empty ones make 1004, less the 50
    // logged. The closing count is written once under the job's name, although the items left out
    // stood inside the rule.
    EXPECT_EQ(count("VBOX_JOB::parse(): 954 more unexpected items left out of the log\n"), 1);
    EXPECT_EQ(count("\x1b"), 0);
    EXPECT_EQ(count("VBOX_PORT_FORWARD::parse(): unexpected text \\x1b[2Jcleared"), 1);
    EXPECT_EQ(job_.port_forwards.size(), 1u);
}

// A rule with nports 3 becomes three single rules, 8080 to 80, 8081 to 81 and 8082 to 82. Each has
// nports 0, so code walking the list never has to expand a range itself.
TEST_F(JobFileTest, PortForwardRangeExpands) {
    ASSERT_EQ(parse_body("<port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
                         "<nports>3</nports></port_forward>"),
              0);
    EXPECT_EQ(log_, "");
    ASSERT_EQ(job_.port_forwards.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(job_.port_forwards[i].host_port, 8080 + i);
        EXPECT_EQ(job_.port_forwards[i].guest_port, 80 + i);
        EXPECT_EQ(job_.port_forwards[i].nports, 0);
        EXPECT_FALSE(job_.port_forwards[i].is_remote);
    }
}

TEST_F(JobFileTest, PortForwardEdgeCases) {
    struct Case {
        const char* body;
        size_t rules;
        // Text that must appear exactly once in the log; null would skip that check.
        const char* log_line;
    };
    // Traced limits: from host port 65530 only 65530 to 65535 fit, which is 6 rules. From a hugely
    // negative start the highest port is out of reach, so the count itself stops at 65535. A
    // negative count adds no rule at all, whereas a missing port or an unknown element is only
    // reported.
    const Case cases[] = {
        // Missing ports are reported, the rule is still added.
        {"<port_forward><host_port>8080</host_port></port_forward>", 1,
         "VBOX_PORT_FORWARD::parse(): unspecified guest port"},
        {"<port_forward><guest_port>80</guest_port></port_forward>", 1,
         "VBOX_PORT_FORWARD::parse(): unspecified host port"},
        {"<port_forward><host_port>1</host_port><guest_port>2</guest_port><x/></port_forward>", 1,
         "VBOX_PORT_FORWARD::parse(): unexpected text x/"},
        {"<port_forward><host_port>1</host_port><guest_port>2</guest_port>"
         "<nports>-1</nports></port_forward>",
         0, "port range of -1 ports from 1 ignored"},
        // A range never runs past the highest port, so it stays finite.
        {"<port_forward><host_port>65530</host_port><guest_port>80</guest_port>"
         "<nports>2147483647</nports></port_forward>",
         6, "cut after 6 ports"},
        {"<port_forward><host_port>-2147483647</host_port><guest_port>-2147483647</guest_port>"
         "<nports>2147483647</nports></port_forward>",
         65535, "cut after 65535 ports"},
    };
    for (const Case& c : cases) {
        // Empties port_forwards; otherwise the rules of earlier cases would be counted again.
        job_.clear();
        ASSERT_EQ(parse_body(c.body), 0) << c.body;
        EXPECT_EQ(job_.port_forwards.size(), c.rules) << c.body;
        if (c.log_line) {
            EXPECT_EQ(count(c.log_line), 1) << c.body << log_;
        }
    }
    job_.clear();
    ASSERT_EQ(parse_body("<port_forward><host_port>8080</host_port></port_forward>"), 0);
    EXPECT_EQ(job_.port_forwards[0].host_port, 8080);
    // A port that was not given stays 0 in the rule that is added, so users of the list must
    // expect it.
    EXPECT_EQ(job_.port_forwards[0].guest_port, 0);
}

// A listener gets every item of the reading where it stands, and nothing is
// logged; without one, the problem records are the log's lines.
TEST_F(JobFileTest, TheReadingReportsEachItemWhereItStands) {
    struct LIST : VBOX_JOB_LISTENER {
        std::vector<VBOX_JOB_RECORD> all;
        // Keeps the records in order of arrival, which the comparison below depends on.
        void found(const VBOX_JOB_RECORD& r) override { all.push_back(r); }
    };
    // Written out by hand because the exact lines and columns are checked. Both count from 1 and a
    // tab is one column: memory_size_mb follows a single tab at 4:2, its tag takes 16 columns and
    // abc three, so the end tag stands at 4:21.
    put("vbox_job.xml",
        "<?xml version=\"1.0\"?>\n"
        "<vbox_job>\n"
        "  <os_name>Linux</os_name> stray\n"
        "\t<memory_size_mb>abc</memory_size_mb><bogus/>\n"
        "  <port_forward><host_port>65534</host_port>\n"
        "    <guest_port>80</guest_port><nports>4</nports><odd/></port_forward>\n"
        "  <port_forward/><port_forward><guest_port>1</guest_port></port_forward>\n"
        "</vbox_job>\n");
    LIST list;
    testing::internal::CaptureStderr();
    ASSERT_EQ(job_.parse(&list), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Indexed by the numeric value of the record's kind, so the order and number of these names
    // must follow that enum.
    const char* kinds[] = {"root",     "value",   "tag", "text",     "refused",   "no host",
                           "no guest", "ignored", "cut", "left out", "can't open"};
    std::vector<std::string> got;
    for (const VBOX_JOB_RECORD& r : list.all) {
        // Flattens a record to "line:column kind reader element [text]", so that a mismatch prints
        // readable lines.
        got.push_back(std::to_string(r.line) + ":" + std::to_string(r.column) + " " +
                      kinds[static_cast<int>(r.what)] + " " + r.reader + " " + r.element + " [" +
                      r.text + "]");
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "2:1 root vbox_job vbox_job []",
                       "3:3 value vbox_job os_name [Linux]",
                       "3:28 text vbox_job  [stray]",
                       "4:2 refused vbox_job memory_size_mb [memory_size_mb]",
                       "4:21 tag vbox_job memory_size_mb [/memory_size_mb]",
                       "4:38 tag vbox_job bogus [bogus/]",
                       "5:17 value port_forward host_port [65534]",
                       "6:5 value port_forward guest_port [80]",
                       "6:32 value port_forward nports [4]",
                       "6:50 tag port_forward odd [odd/]",
                       "5:3 cut vbox_job port_forward []",
                       "5:3 value vbox_job port_forward []",
                       "7:3 refused vbox_job port_forward [port_forward/]",
                       "7:32 value port_forward guest_port [1]",
                       "7:18 no host port_forward port_forward []",
                       "7:18 value vbox_job port_forward []",
                   }));
    // Of the 4 ports asked for from 65534 only two exist. The empty port_forward element was
    // refused and adds no rule.
    EXPECT_EQ(job_.port_forwards.size(), 3u);  // 65534..65535, and the rule without host port

    // The same file read for the harness log: one line per problem record.
    std::string expected;
    for (const VBOX_JOB_RECORD& r : list.all) {
        // Records that are no problem, such as values read normally, give an empty text and have
        // no line in the log.
        const std::string text = vbox_job_log_text(r);
        if (!text.empty()) expected += text + "\n";
    }
    // The second reading must start with no rules from the first.
    job_.clear();
    ASSERT_EQ(parse_logged(), 0);
    std::string logged;
    for (size_t at = log_.find("): VBOX_"); at != std::string::npos;
         at = log_.find("): VBOX_", at + 1)) {
        // Cuts off the time and process id before each message. With "): " at offset 10 and the
        // newline at 40, 28 characters from offset 13 are taken, newline included.
        logged += log_.substr(at + 3, log_.find('\n', at) + 1 - at - 3);
    }
    EXPECT_EQ(logged, expected);
    EXPECT_NE(expected.find("VBOX_JOB::parse(): port range of 4 ports from 65534 cut after 2"),
              std::string::npos);
}

TEST_F(JobFileTest, Failures) {
    testing::internal::CaptureStderr();
    // The fresh directory holds no job file yet, so this call must come before the first put.
    EXPECT_EQ(job_.parse(), ERR_FOPEN);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("VBOX_JOB::parse(): can't open job file vbox_job.xml"), std::string::npos);

    put("vbox_job.xml", "<job><os_name>x</os_name></job>");
    EXPECT_EQ(parse_logged(), ERR_XML_PARSE);
    // With another root element nothing inside it is applied, even an element name the job knows.
    EXPECT_EQ(job_.os_name, "");

    // Fields read before the early end keep their values.
    put("vbox_job.xml", "<?xml version=\"1.0\"?>\n<vbox_job><os_name>x</os_name><memory_size_mb>");
    EXPECT_EQ(parse_logged(), ERR_XML_PARSE);
    EXPECT_EQ(job_.os_name, "x");
}

// clear() resets single values, upload files and port rules, but leaves copy_to_shared and
// trickle_trigger_files alone. Whoever reuses a job object and wants those two lists empty has to
// empty them separately.
TEST(VboxJob, ClearKeepsCopyAndTriggerLists) {
    VBOX_JOB job;
    job.copy_to_shared.push_back("a");
    job.trickle_trigger_files.push_back("t");
    job.intermediate_upload_files.push_back(VBOX_INTERMEDIATE_UPLOAD());
    job.port_forwards.push_back(VBOX_PORT_FORWARD());
    job.os_name = "x";
    job.minimum_checkpoint_interval = 5;
    job.clear();
    EXPECT_EQ(job.copy_to_shared.size(), 1u);
    EXPECT_EQ(job.trickle_trigger_files.size(), 1u);
    EXPECT_TRUE(job.intermediate_upload_files.empty());
    EXPECT_TRUE(job.port_forwards.empty());
    EXPECT_EQ(job.os_name, "");
    EXPECT_EQ(job.minimum_checkpoint_interval, 600);
}

struct ScanCase {
    std::vector<const char*> args;
    double trickle, ncpus, memory;
    int vm_image;
    bool register_only;
    // Expected return value: the number of options that stood last, without a value.
    int missing;
};

TEST(VboxCommandLine, Scan) {
    // In the row with --trickle before --ncpus 4, the word --ncpus serves as the trickle value,
    // which reads as 0, and is then recognised as an option itself, giving 4 with nothing missing.
    // Only an option with no word after it counts as missing. Numbers are read from their leading
    // digits, so 7x gives 7, and unknown words are skipped.
    const ScanCase cases[] = {
        {{}, 0, 0, 0, 0, false, 0},
        {{"--trickle", "3600", "--ncpus", "2.5", "--memory_size_mb", "1024.5", "--vmimage", "2",
          "--register_only"},
         3600,
         2.5,
         1024.5,
         2,
         true,
         0},
        {{"--nthreads", "4", "junk", "--ncpus", "3"}, 0, 3, 0, 0, false, 0},
        // A value word is compared with the options that follow: here it is one.
        {{"--trickle", "--ncpus", "4"}, 0, 4, 0, 0, false, 0},
        {{"--vmimage", "--register_only"}, 0, 0, 0, 0, true, 0},
        // An option left without its value is ignored.
        {{"--ncpus", "2", "--trickle"}, 0, 2, 0, 0, false, 1},
        {{"--vmimage"}, 0, 0, 0, 0, false, 1},
        {{"--vmimage", "7x"}, 0, 0, 0, 7, false, 0},
    };
    for (const ScanCase& c : cases) {
        // Element 0 is the program name, as in main. The casts only satisfy the char** parameter:
        // the words are string literals and must not be written to.
        std::vector<char*> argv{const_cast<char*>("guestwarden")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        VBOX_COMMAND_LINE cl;
        testing::internal::CaptureStderr();
        const int missing = vbox_scan_command_line(static_cast<int>(argv.size()), argv.data(), cl);
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(missing, c.missing) << what;
        // The log must complain exactly when something is missing, so a needless message fails as
        // well.
        EXPECT_EQ(log.find("has no value") != std::string::npos, c.missing > 0) << what;
        EXPECT_EQ(cl.trickle_period, c.trickle) << what;
        EXPECT_EQ(cl.ncpus, c.ncpus) << what;
        EXPECT_EQ(cl.memory_size_mb, c.memory) << what;
        EXPECT_EQ(cl.vm_image, c.vm_image) << what;
        EXPECT_EQ(cl.register_only, c.register_only) << what;
    }
}

TEST(VboxCommandLine, MemorySizeReplacesJobValueRoundedUp) {
    VBOX_JOB job;
    job.memory_size_mb = 2048;
    VBOX_COMMAND_LINE cl;
    // Nothing was scanned, so the size is 0, which means the option was not given. The negative
    // size below leaves the job's value alone in the same way.
    cl.apply_memory_size(job);
    EXPECT_EQ(job.memory_size_mb, 2048);
    cl.memory_size_mb = -5;
    cl.apply_memory_size(job);
    EXPECT_EQ(job.memory_size_mb, 2048);
    // A fraction is rounded up, never down: 1000.2 becomes 1001, and the log names the rounded
    // size.
    cl.memory_size_mb = 1000.2;
    testing::internal::CaptureStderr();
    cl.apply_memory_size(job);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("1001 MB"), std::string::npos);
    EXPECT_EQ(job.memory_size_mb, 1001);
}

}  // namespace
