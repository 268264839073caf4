// The guest scenario parser and the guest position text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sim/vboxmanage/guest.h"

namespace {

using vboxsim::Op;

// Covers one use of each step kind, with optional arguments both given and left out. Later checks
// index into this one script, so inserting a step shifts all the indexes after it.
TEST(ScenarioParse, ValidSteps) {
    std::vector<std::string> problems;
    auto steps = vboxsim::parse_scenario(
        "# comment\n\nlog hi  there\nwork 2.5 40\nwork 1\nidle 3\nwrite out/p.txt 0.5\\n\n"
        "wait go 10\nfloppy-read\nfloppy-read f.txt 2\nsend 1000 2\nrecv 5\npoweroff "
        "205\ncrash\nguru boom\nhost-oom\n",
        problems);
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(steps.size(), 14u);
    EXPECT_EQ(steps[0].op, Op::kLog);
    EXPECT_EQ(steps[0].text, "hi  there");
    EXPECT_EQ(steps[0].line, 3);
    EXPECT_EQ(steps[1].seconds, 2.5);
    EXPECT_EQ(steps[1].percent, 40);
    // An omitted percentage means full load for "work", while "idle" always carries 0.
    EXPECT_EQ(steps[2].percent, 100);
    EXPECT_EQ(steps[3].percent, 0);
    EXPECT_EQ(steps[4].file, "out/p.txt");
    // The C++ literal passes a backslash and an "n" to the parser, which must turn the pair into a
    // real newline.
    EXPECT_EQ(steps[4].text, "0.5\n");
    EXPECT_EQ(steps[5].seconds, 10);
    // A floppy-read with no file name stores "-" in place of a name.
    EXPECT_EQ(steps[6].file, "-");
    EXPECT_EQ(steps[7].file, "f.txt");
    EXPECT_EQ(steps[8].bytes, 1000);
    EXPECT_EQ(steps[9].seconds, 1);
    EXPECT_EQ(steps[10].status, 205);
    EXPECT_EQ(steps[12].text, "boom");
}

TEST(ScenarioParse, NearMissesAreReportedAndSkipped) {
    // Each entry breaks one rule: unknown word, missing or surplus argument, value out of range,
    // or a path that leaves the shared folder. 1e999 overflows a double, while the twenty-digit
    // number is finite and must still be refused.
    const char* bad[] = {"jump 3",
                         "work",
                         "work x",
                         "work 1 150",
                         "idle 1 50",
                         "write /etc/passwd x",
                         "write ../x y",
                         "wait",
                         "send 10 0",
                         "poweroff x",
                         "poweroff 256",
                         "poweroff -1",
                         "crash now",
                         "remove a b",
                         "host-oom 1",
                         "work inf",
                         "idle nan",
                         "send 1e999",
                         "work 99999999999999999999"};
    for (const char* line : bad) {
        std::vector<std::string> problems;
        auto steps = vboxsim::parse_scenario(std::string("log ok\n") + line + "\n", problems);
        EXPECT_EQ(steps.size(), 1u) << line;
        ASSERT_EQ(problems.size(), 1u) << line;
        EXPECT_EQ(problems[0].rfind("line 2: ", 0), 0u) << problems[0];
    }
}

TEST(ScenarioParse, RepeatBlocksAreUnrolled) {
    std::vector<std::string> problems;
    auto steps = vboxsim::parse_scenario(
        "log start\nrepeat 3\nwork 1\nrepeat 2\nappend f x\nend\nend\nlog stop\n", problems);
    EXPECT_TRUE(problems.empty());
    // Inner repeats multiply: one "start", three rounds of one work and two appends, and one
    // "stop" make 11. Round one fills indexes 1 to 3, so index 4 is the second round's work.
    ASSERT_EQ(steps.size(), 2u + 3 * (1 + 2));
    EXPECT_EQ(steps[1].op, Op::kWork);
    EXPECT_EQ(steps[2].op, Op::kAppend);
    EXPECT_EQ(steps[4].op, Op::kWork);
    EXPECT_EQ(steps.back().text, "stop");

    // A stray end, a zero count, a block left open, and nested counts that would unroll to 1000 *
    // 1000 = 1,000,000 steps, past the 100,000 checked below.
    const char* bad[] = {"end\n", "repeat 0\nlog a\nend\n", "repeat 2\nlog a\n",
                         "repeat 1000\nrepeat 1000\nlog a\nend\nend\n"};
    for (const char* text : bad) {
        problems.clear();
        steps = vboxsim::parse_scenario(text, problems);
        EXPECT_EQ(problems.size(), 1u) << text;
        EXPECT_LE(steps.size(), 100000u);
    }
}

TEST(ScenarioPosition, RoundTrip) {
    vboxsim::GuestPosition p{7, 1.25, 93.5}, q;
    ASSERT_TRUE(vboxsim::parse_position(vboxsim::position_text(p), q));
    EXPECT_EQ(q.pc, 7u);
    EXPECT_DOUBLE_EQ(q.step_time, 1.25);
    EXPECT_DOUBLE_EQ(q.uptime, 93.5);
    EXPECT_FALSE(vboxsim::parse_position("", q));
    EXPECT_FALSE(vboxsim::parse_position("pc=x", q));
    // The failed parses above must leave the output untouched, so the 7 from the round trip is
    // still there.
    EXPECT_EQ(q.pc, 7u);
}

TEST(ScenarioParse, ExampleGuestsAreClean) {
    for (const char* name :
         {"short_job", "trickles_and_upload", "out_of_memory", "early_poweroff"}) {
        std::ifstream in(std::string(GW_SOURCE_DIR) + "/examples/guests/" + name + ".txt");
        ASSERT_TRUE(in) << name;
        std::stringstream text;
        text << in.rdbuf();
        std::vector<std::string> problems;
        EXPECT_FALSE(vboxsim::parse_scenario(text.str(), problems).empty()) << name;
        EXPECT_TRUE(problems.empty()) << name << ": " << (problems.empty() ? "" : problems[0]);
    }
}

}  // namespace
