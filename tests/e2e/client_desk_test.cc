// talox-client as a desk user meets it: values it must refuse with the reason,
// and output that stays valid JSON whatever bytes the application sends.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_util.h"

namespace {

using namespace e2e;

// The temporary stream closes at the end of the statement, so the whole text is in the file before
// the client starts.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Runs the client once per bad value and expects status 2, with the offending text in the log. The
// cases share one slot path, so the single check after the loop covers all the runs.
TEST(ClientDesk, OutOfRangeAndUnparsableValuesExitWith2NamingTheirPlace) {
    TempDir d;
    std::string slot = d.file("s");
    write_text(d.file("host.xml"), "<host_info>\n<p_vendor>x</p_vendor>\n<p_ncpus>abc</p_ncpus>\n</host_info>\n");
    write_text(d.file("proxy.xml"), "<proxy_info>\n<http_server_port>99999999999</http_server_port>\n</proxy_info>\n");
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--set", "ncpus=1e30"}, "value '1e30' for ncpus is out of range"},
        {{"--set", "fraction_done_end=2"}, "for fraction_done_end is out of range"},
        {{"--at", "99999999999999999999:suspend"}, "bad --at '99999999999999999999:suspend'"},
        {{"--host-xml", d.file("host.xml")}, "host.xml: line 3: <p_ncpus> holds 'abc', not an integer"},
        {{"--proxy-xml", d.file("proxy.xml")}, "line 2: <http_server_port> holds '99999999999'"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--slot", slot};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("/bin/true");
        EXPECT_EQ(run_client(args, d.file("log")), 2) << c.message;
        std::string log;
        read_file(d.file("log"), &log);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    // A refusal must come before the client sets up its slot: one run that created the directory
    // first would leave it here.
    EXPECT_FALSE(exists(slot));
}

TEST(ClientDesk, FragmentThatDoesNotParseSaysWhere) {
    TempDir d;
    struct {
        const char* text;
        const char* where;
    } cases[] = {
        {"<global_preferences>\n<run_if_user_active>\n</global_preferences>\n",
         "line 3: </global_preferences> closes <run_if_user_active> opened on line 2"},
        {"<global_preferences>\n<max_cpus>2</max_cpus>\n", "<global_preferences> opened on line 1 is never closed"},
        {"<global_preferences>\n<!-- note\n</global_preferences>\n", "line 2: comment or declaration never closed"},
    };
    for (const auto& c : cases) {
        // Both p.xml and the log are rewritten for each case, so a message from an earlier case
        // cannot satisfy a later check.
        write_text(d.file("p.xml"), c.text);
        EXPECT_EQ(run_client({"--slot", d.file("slot"), "--quiet", "--prefs-xml", d.file("p.xml"), "/bin/true"},
                             d.file("log")), 1);
        std::string log;
        read_file(d.file("log"), &log);
        EXPECT_NE(log.find("p.xml does not parse: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.where), std::string::npos) << log;
    }
}

TEST(ClientDesk, BytesThatAreNotUtf8StillGiveValidJson) {
    TempDir d;
    // None of these three bytes can start a UTF-8 character. The last escape ends before the x,
    // which is no hex digit.
    std::string url = "http://h/\xff\xfe\x80x";
    int rc = run_client({"--slot", d.file("slot"), "--quiet", "--no-interactive", "--summary", d.file("s.json"),
                         "--timeline", d.file("t.jsonl"), sim_bin("sample_app"), "--", "--steps", "20",
                         "--step-ms", "100", "--graphics-url", url},
                        d.file("log"));
    ASSERT_EQ(rc, 0);
    std::string summary, timeline, line;
    ASSERT_TRUE(read_file(d.file("s.json"), &summary));
    nlohmann::json s = nlohmann::json::parse(summary);  // throws on invalid JSON
    // Each bad byte becomes U+FFFD, which is ef bf bd in UTF-8: three bytes turn into nine, and
    // the text around them stays.
    EXPECT_EQ(s["web_graphics_url"], "http://h/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx");
    ASSERT_TRUE(read_file(d.file("t.jsonl"), &timeline));
    std::istringstream in(timeline);
    int lines = 0;
    while (std::getline(in, line)) {
        EXPECT_NO_THROW(nlohmann::json::parse(line)) << line;
        lines++;
    }
    // Without this an empty timeline would pass, as the loop would have checked nothing.
    EXPECT_GT(lines, 3);
}

}  // namespace
