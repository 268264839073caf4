// talox-client as a desk user meets it: values it must refuse with the reason,
// output that stays valid JSON whatever bytes the application sends, and a
// stop that leaves no VM running behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e_rig.h"

namespace {

using namespace e2e;

TEST(ClientDesk, OutOfRangeAndUnparsableValuesExitWith2NamingTheirPlace) {
    TempDir d;
    std::string slot = d.file("s");
    write_file(d.file("host.xml"),
               "<host_info>\n<p_vendor>x</p_vendor>\n<p_ncpus>abc</p_ncpus>\n</host_info>\n");
    write_file(d.file("proxy.xml"),
               "<proxy_info>\n<http_server_port>99999999999</http_server_port>\n</proxy_info>\n");
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--set", "ncpus=1e30"}, "value '1e30' for ncpus is out of range"},
        {{"--set", "fraction_done_end=2"}, "for fraction_done_end is out of range"},
        {{"--at", "99999999999999999999:suspend"}, "bad --at '99999999999999999999:suspend'"},
        {{"--host-xml", d.file("host.xml")},
         "host.xml: line 3: <p_ncpus> holds 'abc', not an integer"},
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
    EXPECT_FALSE(file_exists(slot));
}

// The command line is read whole before any value is judged: --help, then
// --version, win over every fault; a misspelt option over a bad value; and
// of the bad values the first on the line is named. "--x=v" is "--x v".
TEST(ClientDesk, CommandLineFaultsAreJudgedInAFixedOrder) {
    TempDir d;
    std::string slot = d.file("s");
    struct {
        std::vector<std::string> args;
        int status;
        const char* says;      // on standard output for 0, else on standard error
        const char* not_says;  // "" when nothing is ruled out
    } cases[] = {
        {{"--slot", slot, "--shm", "bad", "--bogus", "--help"}, 0, "Usage: talox-client", ""},
        {{"--slot", "-V", "-h"}, 0, "Usage: talox-client", "7.5.26162"},
        {{"--at", "x", "--version"}, 0, "talox-client 7.5.26162\n", ""},
        {{"--slot", slot, "--wss", "x", "--bogus", "/bin/true"},
         2,
         "unknown option --bogus",
         "--wss"},
        {{"--slot", slot, "--max-restarts", "-1", "--timeout", "-1", "/bin/true"},
         2,
         "--max-restarts needs an integer >= 0",
         "--timeout"},
        {{"--slot=" + slot, "--timeout=-1", "/bin/true"}, 2, "--timeout needs seconds >= 0", ""},
        {{"--slot", slot, "--link=x:..", "/bin/true"}, 2, "bad file x:.. for --link", ""},
        {{"--slot", slot, "--upload-status", "0x7fffffff", "--max-restarts", "2147483648",
          "/bin/true"},
         2,
         "--max-restarts needs an integer >= 0",
         ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_client(c.args, d.file("log"), "/dev/null", d.file("out")), c.status)
            << c.says;
        std::string text;
        read_file(d.file(c.status == 0 ? "out" : "log"), &text);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        if (*c.not_says) {
            EXPECT_EQ(text.find(c.not_says), std::string::npos) << text;
        }
    }
    EXPECT_FALSE(file_exists(slot));
}

TEST(ClientDesk, FragmentThatDoesNotParseSaysWhere) {
    TempDir d;
    struct {
        const char* text;
        const char* where;
    } cases[] = {
        {"<global_preferences>\n<run_if_user_active>\n</global_preferences>\n",
         "line 3: </global_preferences> closes <run_if_user_active> opened on line 2"},
        {"<global_preferences>\n<max_cpus>2</max_cpus>\n",
         "<global_preferences> opened on line 1 is never closed"},
        {"<global_preferences>\n<!-- note\n</global_preferences>\n",
         "line 2: comment or declaration never closed"},
        {nullptr, "line 200003: </global_preferences> closes <x> opened on line 200002"},
    };
    // 200,000 elements: checked in one scan (a rescan per element would take
    // minutes), and the fault on the last lines still named by its line.
    std::string big = "<global_preferences>\n";
    for (int i = 0; i < 200000; i++) big += "<max_cpus>2</max_cpus>\n";
    big += "<x>\n</global_preferences>\n";
    for (const auto& c : cases) {
        write_file(d.file("p.xml"), c.text ? c.text : big);
        EXPECT_EQ(run_client({"--slot", d.file("slot"), "--quiet", "--prefs-xml", d.file("p.xml"),
                              "/bin/true"},
                             d.file("log")),
                  1);
        std::string log;
        read_file(d.file("log"), &log);
        EXPECT_NE(log.find("p.xml does not parse: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.where), std::string::npos) << log;
    }
}

TEST(ClientDesk, BytesThatAreNotUtf8StillGiveValidJson) {
    TempDir d;
    std::string url = "http://h/\xff\xfe\x80x";
    int rc = run_client({"--slot", d.file("slot"), "--quiet", "--no-interactive", "--summary",
                         d.file("s.json"), "--timeline", d.file("t.jsonl"), sim_bin("sample_app"),
                         "--", "--steps", "20", "--step-ms", "100", "--graphics-url", url},
                        d.file("log"));
    ASSERT_EQ(rc, 0);
    std::string summary, timeline, line;
    ASSERT_TRUE(read_file(d.file("s.json"), &summary));
    nlohmann::json s = nlohmann::json::parse(summary);  // throws on invalid JSON
    EXPECT_EQ(s["web_graphics_url"], "http://h/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx");
    ASSERT_TRUE(read_file(d.file("t.jsonl"), &timeline));
    std::istringstream in(timeline);
    int lines = 0;
    while (std::getline(in, line)) {
        EXPECT_NO_THROW(nlohmann::json::parse(line)) << line;
        lines++;
    }
    EXPECT_GT(lines, 3);
}

}  // namespace

namespace {

// An application that registers and starts a simulated VM in its slot, as
// the harness does, and one elsewhere (another task's, for the client),
// says so with the file "started", then waits to be killed. The VM
// processes run in sessions of their own and survive the application.
const char kVmStarter[] =
    "#!/bin/sh\n"
    "set -e\n"
    "VBoxManage -q createvm --name talox_desk --basefolder \"$PWD\" --register >/dev/null\n"
    "VBoxManage -q storagectl talox_desk --name sata --add sata\n"
    "VBoxManage -q storageattach talox_desk --storagectl sata --port 0 --type hdd --medium "
    "\"$PWD/vm_image.vdi\"\n"
    "VBoxManage -q startvm talox_desk --type headless >/dev/null\n"
    "VBoxManage -q createvm --name talox_elsewhere --basefolder \"$VBOX_USER_HOME\" --register "
    ">/dev/null\n"
    "VBoxManage -q startvm talox_elsewhere --type headless >/dev/null\n"
    "touch started\n"
    "exec sleep 600\n";

struct StopCase {
    const char* name;
    int signal;
    bool keep_vm;
    int status;
    const char* said;  // on the console and in the slot's stderr.txt
};

// CTest's row names carry the printed parameter.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ClientStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ClientStop, RemovesTheVmsOfThisRunUnlessKept) {
    const StopCase& c = GetParam();
    TempDir d;
    const std::string slot = d.file("slot"), home = d.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    write_file(d.file("app.sh"), kVmStarter);
    chmod(d.file("app.sh").c_str(), 0755);
    write_file(d.file("guest.txt"), "log up\nidle 600\n");
    write_file(d.file("other.txt"), "idle 600\n");
    // A VM of an earlier task, registered but not running: not this run's.
    run_vboxmanage(home, "createvm --name talox_earlier --basefolder " + home + " --register");
    const char* path = getenv("PATH");
    std::vector<std::string> env = {
        "PATH=" + std::string(GW_SIM_BIN) + ":" + (path ? path : "/usr/bin:/bin"),
        "VBOX_USER_HOME=" + home};
    std::vector<std::string> args = {"--slot",
                                     slot,
                                     "--no-interactive",
                                     "--copy",
                                     d.file("guest.txt") + ":vm_image.vdi",
                                     "--summary",
                                     d.file("s.json")};
    if (c.keep_vm) args.push_back("--keep-vm");
    args.push_back(d.file("app.sh"));
    int pid = spawn_client(args, d.file("log"), "/dev/null", "", env);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until([&] { return file_exists(slot + "/started"); }, 60, 100));
    kill(pid, c.signal);
    EXPECT_EQ(wait_client(pid), c.status);

    std::string log, app_log, summary;
    read_file(d.file("log"), &log);
    read_file(slot + "/stderr.txt", &app_log);
    read_file(d.file("s.json"), &summary);
    EXPECT_EQ(json_str(summary, "outcome"), "stopped") << summary;
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
    EXPECT_NE(app_log.find(std::string("talox-client: ") + c.said), std::string::npos) << app_log;
    const std::string vms = run_vboxmanage(home, "list vms");
    EXPECT_NE(vms.find("\"talox_earlier\""), std::string::npos) << vms;
    EXPECT_NE(run_vboxmanage(home, "list runningvms").find("\"talox_elsewhere\""),
              std::string::npos)
        << vms;
    run_vboxmanage(home, "controlvm talox_elsewhere poweroff");
    run_vboxmanage(home, "unregistervm talox_elsewhere --delete");
    EXPECT_EQ(vms.find("\"talox_desk\"") != std::string::npos, c.keep_vm) << vms;
    EXPECT_EQ(file_exists(slot + "/vm_image.vdi"), c.keep_vm);
    if (c.keep_vm) {
        EXPECT_NE(run_vboxmanage(home, "list runningvms").find("talox_desk"), std::string::npos);
        run_vboxmanage(home, "controlvm talox_desk poweroff");
        run_vboxmanage(home, "unregistervm talox_desk --delete");
    }
    run_vboxmanage(home, "unregistervm talox_earlier --delete");
    std::vector<int> left = processes_left(home);
    EXPECT_TRUE(left.empty()) << left.size() << " processes left";
}

INSTANTIATE_TEST_SUITE_P(
    , ClientStop,
    ::testing::Values(StopCase{"CtrlC", SIGINT, false, 130,
                               "powered off and unregistered VM talox_desk (with its media)"},
                      StopCase{"TermKeepVm", SIGTERM, true, 130,
                               "left VM talox_desk as it was in "}),
    [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

}  // namespace
