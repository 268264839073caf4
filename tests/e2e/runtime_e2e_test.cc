// The runtime end to end: talox-client plays the client for sample_app.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_util.h"

using namespace e2e;

namespace {

struct AppRun {
    int status = -1;
    std::string summary, client_log, app_log;
};

class RuntimeE2E : public ::testing::Test {
protected:
    std::string slot() const { return dir_.file("slot"); }

    // Runs sample_app under talox-client with the client options and the
    // application's own arguments, and checks that nothing is left running.
    AppRun run(std::vector<std::string> client_args, std::vector<std::string> app_args) {
        std::vector<std::string> args = {"--slot", slot(), "--quiet", "--no-interactive",
                                         "--timeout", "80", "--summary", dir_.file("summary.json"),
                                         "--timeline", dir_.file("timeline.jsonl")};
        args.insert(args.end(), client_args.begin(), client_args.end());
        args.push_back(sim_bin("sample_app"));
        if (!app_args.empty()) {
            args.push_back("--");
            args.insert(args.end(), app_args.begin(), app_args.end());
        }
        AppRun r;
        r.status = run_client(args, dir_.file("client.log"));
        read_file(dir_.file("summary.json"), &r.summary);
        read_file(dir_.file("client.log"), &r.client_log);
        read_file(slot() + "/stderr.txt", &r.app_log);
        for (int pid : started_pids(dir_.file("timeline.jsonl"))) {
            EXPECT_FALSE(process_alive(pid)) << "application process " << pid << " left running";
        }
        EXPECT_FALSE(exists(slot() + "/talox_mmap_file"));
        return r;
    }

    TempDir dir_;
};

TEST_F(RuntimeE2E, NormalRunFinishesWithMarker) {
    AppRun r = run({}, {"--steps", "5", "--step-ms", "100"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    EXPECT_EQ(json_str(r.summary, "outcome"), "finished") << r.summary;
    EXPECT_EQ(json_str(r.summary, "finish_marker"), "0\n");
    EXPECT_GT(json_int(r.summary, "status_messages"), 0);
    EXPECT_FALSE(exists(slot() + "/talox_lockfile"));
    std::string result;
    ASSERT_TRUE(read_file(slot() + "/sample_result.txt", &result));
    EXPECT_NE(result.find("steps 5"), std::string::npos);
}

TEST_F(RuntimeE2E, SuspendHoldsWorkerAndStopsElapsedTime) {
    // 3 s of work, suspended from 1 s to 5 s.
    AppRun r = run({"--at", "1:suspend", "--at", "5:resume"}, {"--steps", "15", "--step-ms", "200"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    EXPECT_GE(json_num(r.summary, "elapsed"), 6.0) << r.summary;
    std::string result;
    ASSERT_TRUE(read_file(slot() + "/sample_result.txt", &result));
    double elapsed = -1;
    sscanf(result.c_str() + result.find("elapsed"), "elapsed %lf", &elapsed);
    EXPECT_GT(elapsed, 2.0);
    EXPECT_LT(elapsed, json_num(r.summary, "elapsed") - 3.0) << "elapsed time ran while suspended";
}

TEST_F(RuntimeE2E, QuitEndsWithZeroAndNoFinishMarker) {
    AppRun r = run({"--at", "2:quit"}, {"--steps", "200", "--step-ms", "200"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    EXPECT_FALSE(json_has(r.summary, "finish_marker")) << r.summary;
    EXPECT_LT(json_num(r.summary, "elapsed"), 10);
    EXPECT_FALSE(exists(slot() + "/talox_lockfile"));
}

TEST_F(RuntimeE2E, AbortEndsWith194AndBacktraceReport) {
    AppRun r = run({"--at", "2:abort"}, {"--steps", "200", "--step-ms", "200"});
    EXPECT_EQ(r.status, 194) << r.client_log;
    EXPECT_EQ(json_int(r.summary, "exit_status"), 194);
    EXPECT_NE(r.app_log.find("Binary Images Description:"), std::string::npos) << r.app_log;
    EXPECT_NE(r.app_log.find("Thread State"), std::string::npos);
}

TEST_F(RuntimeE2E, MissingHeartbeatWithoutClientPidEndsAfter30s) {
    AppRun r = run({"--no-heartbeat", "--client-pid", "hide"}, {"--steps", "400", "--step-ms", "200"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    double t = json_num(r.summary, "elapsed");
    EXPECT_GE(t, 29.5);
    EXPECT_LT(t, 40);
    EXPECT_NE(r.app_log.find("No heartbeat from client for 30 sec - exiting"), std::string::npos)
        << r.app_log;
}

TEST_F(RuntimeE2E, VanishedClientIsNoticedWithin10s) {
    AppRun r = run({"--no-heartbeat", "--client-pid", "placeholder", "--at", "1:kill_client"},
                {"--steps", "400", "--step-ms", "200"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    EXPECT_LT(json_num(r.summary, "elapsed"), 1 + 10 + 2.5);
    EXPECT_NE(r.app_log.find("TALOX client no longer exists - exiting"), std::string::npos)
        << r.app_log;
}

TEST_F(RuntimeE2E, TrickleUpAndUploadStatusRoundTrip) {
    AppRun r = run({"--upload-delay", "0.5"},
                {"--steps", "20", "--step-ms", "150", "--trickle-at", "1", "--upload-at", "2"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    EXPECT_NE(r.summary.find("<variety>sample</variety>\\n<step>1</step>"), std::string::npos)
        << r.summary;
    EXPECT_NE(r.summary.find("{\"name\":\"sample_output.txt\",\"status\":0,\"answered\":true}"),
              std::string::npos)
        << r.summary;
    EXPECT_NE(r.app_log.find("sample_app: upload status 0"), std::string::npos) << r.app_log;
}

TEST_F(RuntimeE2E, TemporaryExitIsFollowedByARestartInTheSameSlot) {
    AppRun r = run({"--max-restart-delay", "1"},
                {"--steps", "6", "--step-ms", "100", "--temporary-exit-at", "3"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    EXPECT_EQ(json_int(r.summary, "restarts"), 1) << r.summary;
    EXPECT_EQ(json_str(r.summary, "outcome"), "finished");
}

TEST_F(RuntimeE2E, RunsOnSystemVSegmentAndRemovesIt) {
    int key = 0x6b000000 | (getpid() & 0xffffff);
    AppRun r = run({"--shm", "sysv", "--shm-key", std::to_string(key)}, {"--steps", "5", "--step-ms", "100"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    EXPECT_EQ(json_str(r.summary, "outcome"), "finished");
    EXPECT_GT(json_int(r.summary, "status_messages"), 0) << r.summary;
    EXPECT_EQ(shmget(key, 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(RuntimeE2E, SecondApplicationOnLockedSlotWaitsAndExitsTemporarily) {
    std::vector<std::string> args = {"--slot", slot(), "--quiet", "--no-interactive", "--timeout", "80",
                                     "--max-restarts", "0", "--summary", dir_.file("summary.json"),
                                     "--at", "45:quit", sim_bin("sample_app"), "--",
                                     "--steps", "1000", "--step-ms", "200"};
    pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) _exit(run_client(args, dir_.file("client.log")));
    // Wait until the first application holds the lock.
    for (int i = 0; i < 100 && !exists(slot() + "/talox_lockfile"); i++) usleep(100000);
    ASSERT_TRUE(exists(slot() + "/talox_lockfile"));
    pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        if (chdir(slot().c_str()) != 0) _exit(126);
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        execl(sim_bin("sample_app").c_str(), "sample_app", "--steps", "1", static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    ASSERT_EQ(waitpid(second, &st, 0), second);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::string marker;
    EXPECT_TRUE(read_file(slot() + "/talox_temporary_exit", &marker));
    EXPECT_EQ(marker, "600\nWaiting to acquire lock\n");
    unlink((slot() + "/talox_temporary_exit").c_str());
    ASSERT_EQ(waitpid(first, &st, 0), first);
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(ClientCli, HelpAndBadOptions) {
    TempDir d;
    EXPECT_EQ(run_client({"--help"}, d.file("log")), 0);
    EXPECT_EQ(run_client({"--slot", d.file("s"), "--at", "x:suspend", "app"}, d.file("log")), 2);
    std::string log;
    read_file(d.file("log"), &log);
    EXPECT_NE(log.find("bad --at"), std::string::npos) << log;
    EXPECT_EQ(run_client({"--bogus"}, d.file("log")), 2);
    EXPECT_EQ(run_client({"--slot", d.file("s")}, d.file("log")), 2);
    EXPECT_EQ(run_client({"--slot", d.file("s"), "--set", "no_such_field=1", "/bin/true"}, d.file("log")), 1);
    read_file(d.file("log"), &log);
    EXPECT_NE(log.find("not a scalar field"), std::string::npos) << log;
}

}  // namespace
