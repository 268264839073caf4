// The runtime end to end: talox-client plays the client for sample_app.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/e2e_rig.h"

using namespace e2e;

namespace {

// Runs sample_app under talox-client as real processes and judges a run by what it leaves behind:
// the exit status, the JSON summary, the timeline, the client's log and the files in the slot.
// Most tests go through run(), which builds the command line, waits for the client and hands over
// to collect(), which reads the results and checks that no process or mapped file remains. The
// locked-slot test spawns its client itself and calls collect() after stopping it. Many time
// limits are set well below the work requested, so a run that ignores its event fails. The
// ClientCli tests need no sample_app and cover help, version and refused command lines.
struct AppRun {
    int status = -1;
    std::string summary, client_log, app_log;
};

// Each test gets its own temporary directory. The slot is a subdirectory of it, while the summary,
// timeline and client log lie beside the slot, so they can't be mistaken for files of the
// application.
class RuntimeE2E : public ::testing::Test {
  protected:
    std::string slot() const { return dir_.file("slot"); }

    // Runs sample_app under talox-client with the client options and the
    // application's own arguments, and checks that nothing is left running.
    // Standard input is /dev/null, or a file holding `input` when given
    // (with --interactive among the client options).
    AppRun run(std::vector<std::string> client_args, std::vector<std::string> app_args,
               const std::string& input = "") {
        // The client's own limit of 80 s ends a hung run. The tests' options are added after
        // these, and the application comes last, because the client refuses application arguments
        // that are not preceded by --.
        std::vector<std::string> args = {"--slot",
                                         slot(),
                                         "--quiet",
                                         "--timeout",
                                         "80",
                                         "--summary",
                                         dir_.file("summary.json"),
                                         "--timeline",
                                         dir_.file("timeline.jsonl")};
        // Without input the client must not take commands from standard input. A test that passes
        // input leaves this switch out and names --interactive itself.
        if (input.empty()) args.push_back("--no-interactive");
        args.insert(args.end(), client_args.begin(), client_args.end());
        args.push_back(sim_bin("sample_app"));
        // The separator is added just when something follows it, so a run without application
        // arguments also covers the plain form of the command line.
        if (!app_args.empty()) {
            args.push_back("--");
            args.insert(args.end(), app_args.begin(), app_args.end());
        }
        std::string in = "/dev/null";
        if (!input.empty()) {
            in = dir_.file("stdin.txt");
            write(in, input);
        }
        AppRun r;
        // Blocks until the client has ended, so the files read by collect() are final.
        r.status = run_client(args, dir_.file("client.log"), in);
        collect(&r);
        return r;
    }

    // Reads what a finished run left and checks that nothing of it is still
    // running or mapped.
    void collect(AppRun* r) {
        read_file(dir_.file("summary.json"), &r->summary);
        read_file(dir_.file("client.log"), &r->client_log);
        read_file(slot() + "/stderr.txt", &r->app_log);
        // A temporary exit is followed by a new process in the same slot, so the timeline can name
        // several processes, and none of them may outlive the client.
        for (int pid : started_pids(dir_.file("timeline.jsonl"))) {
            EXPECT_FALSE(process_alive(pid)) << "application process " << pid << " left running";
        }
        // The file behind the shared memory block lives in the slot, and the client has to remove
        // it however the run ended.
        EXPECT_FALSE(file_exists(slot() + "/talox_mmap_file"));
    }

    static void write(const std::string& path, const std::string& text) { put_file(path, text); }

    TempDir dir_;
};

TEST_F(RuntimeE2E, NormalRunFinishesWithMarker) {
    // The runtime sends one address a second, so the work lasts over 2 s.
    AppRun r = run({}, {"--steps", "25", "--step-ms", "100", "--graphics-url",
                        "http://localhost:8080/", "--remote-desktop", "localhost:5901"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    EXPECT_EQ(json_str(r.summary, "outcome"), "finished") << r.summary;
    // The marker comes back with its newline, since json_str gives the decoded text. The tests
    // that search the raw summary have to look for a backslash and an n instead.
    EXPECT_EQ(json_str(r.summary, "finish_marker"), "0\n");
    EXPECT_GT(json_int(r.summary, "status_messages"), 0);
    // An exact comparison works here because 1.0 has an exact floating-point form and a finished
    // task must report precisely that.
    EXPECT_EQ(json_num(r.summary, "fraction_done"), 1.0);
    EXPECT_EQ(json_str(r.summary, "web_graphics_url"), "http://localhost:8080/");
    EXPECT_EQ(json_str(r.summary, "remote_desktop_addr"), "localhost:5901");
    // The client must not report that a descriptor of its own leaked into the application.
    EXPECT_EQ(r.client_log.find("inherited descriptor"), std::string::npos) << r.client_log;
    EXPECT_FALSE(file_exists(slot() + "/talox_lockfile"));
    std::string result;
    ASSERT_TRUE(read_file(slot() + "/sample_result.txt", &result));
    EXPECT_NE(result.find("steps 25"), std::string::npos);
}

TEST_F(RuntimeE2E, SuspendHoldsWorkerAndStopsElapsedTime) {
    // 3 s of work, suspended from 1 s to 5 s.
    AppRun r =
        run({"--at", "1:suspend", "--at", "5:resume"}, {"--steps", "15", "--step-ms", "200"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    EXPECT_GE(json_num(r.summary, "elapsed"), 6.0) << r.summary;
    std::string result;
    ASSERT_TRUE(read_file(slot() + "/sample_result.txt", &result));
    double elapsed = -1;
    sscanf(result.c_str() + result.find("elapsed"), "elapsed %lf", &elapsed);
    EXPECT_GT(elapsed, 2.0);
    // With about 7 s of wall time the limit is about 4 s. The application should count about 3 s,
    // while a clock that ran on through the suspension would show about 7 s.
    EXPECT_LT(elapsed, json_num(r.summary, "elapsed") - 3.0) << "elapsed time ran while suspended";
    // The client's own count of the application's time (its live line) stops too.
    EXPECT_LT(json_num(r.summary, "app_elapsed"), json_num(r.summary, "elapsed") - 3.5)
        << r.summary;
}

TEST_F(RuntimeE2E, QuitEndsWithZeroAndNoFinishMarker) {
    // A marker left by an earlier run in this slot is not this run's.
    ASSERT_EQ(mkdir(slot().c_str(), 0755), 0);
    write(slot() + "/talox_finish_called", "7\n");
    // Left alone, the work would last 200 steps of 200 ms, or 40 s, so an elapsed time below 10 s
    // shows that the quit ended it.
    AppRun r = run({"--at", "2:quit"}, {"--steps", "200", "--step-ms", "200"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    // Both mistakes would show here: reporting the stale 7, and an application that writes a
    // marker although it was told to quit.
    EXPECT_FALSE(json_has(r.summary, "finish_marker")) << r.summary;
    EXPECT_LT(json_num(r.summary, "elapsed"), 10);
    EXPECT_FALSE(file_exists(slot() + "/talox_lockfile"));
}

TEST_F(RuntimeE2E, AbortEndsWith194AndBacktraceReport) {
    AppRun r = run({"--at", "2:abort"}, {"--steps", "200", "--step-ms", "200"});
    // The client passes on the application's own exit status, so 194 is expected from the process
    // as well as in the summary.
    EXPECT_EQ(r.status, 194) << r.client_log;
    EXPECT_EQ(json_int(r.summary, "exit_status"), 194);
    EXPECT_NE(r.app_log.find("Binary Images Description:"), std::string::npos) << r.app_log;
    EXPECT_NE(r.app_log.find("Thread State"), std::string::npos);
    // The report is kept, and the client says it asked for it.
    EXPECT_NE(r.summary.find("\"aborted_by_client\":true"), std::string::npos) << r.summary;
    std::string timeline;
    read_file(dir_.file("timeline.jsonl"), &timeline);
    // Signal 0 next to status 194 means that the application exited by itself after writing its
    // report and was not killed by a signal.
    EXPECT_NE(timeline.find(
                  "\"event\":\"exit\",\"status\":194,\"signal\":0,\"requested_by_client\":true"),
              std::string::npos)
        << timeline;
}

TEST_F(RuntimeE2E, MissingHeartbeatWithoutClientPidEndsAfter30s) {
    // The work would take 400 steps of 200 ms, or 80 s, so it can't finish before the heartbeat
    // limit. With the client's pid hidden, the missing heartbeat is what the runtime has to go by.
    AppRun r =
        run({"--no-heartbeat", "--client-pid", "hide"}, {"--steps", "400", "--step-ms", "200"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    double t = json_num(r.summary, "elapsed");
    // The limit is 30 s. Half a second is allowed below it for clocks that start at slightly
    // different moments, and 10 s above it for a loaded machine.
    EXPECT_GE(t, 29.5);
    EXPECT_LT(t, 40);
    EXPECT_NE(r.app_log.find("No heartbeat from client for 30 sec - exiting"), std::string::npos)
        << r.app_log;
}

TEST_F(RuntimeE2E, VanishedClientIsNoticedWithin10s) {
    // The placeholder stands in for the client's pid, so kill_client can make that process vanish
    // while the real client lives on to write the summary.
    AppRun r = run({"--no-heartbeat", "--client-pid", "placeholder", "--at", "1:kill_client"},
                   {"--steps", "400", "--step-ms", "200"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    // The process vanishes at 1 s, is to be noticed within 10 s, and 2.5 s are left for shutting
    // down. The sum of 13.5 s is far below the 30 s heartbeat limit, so that limit can't be what
    // ended the run.
    EXPECT_LT(json_num(r.summary, "elapsed"), 1 + 10 + 2.5);
    EXPECT_NE(r.app_log.find("TALOX client no longer exists - exiting"), std::string::npos)
        << r.app_log;
}

TEST_F(RuntimeE2E, TrickleUpAndUploadStatusRoundTrip) {
    // The upload is requested at step 2, about 0.3 s in, and answered 0.5 s later. The work lasts
    // 20 steps of 150 ms, or 3 s, which leaves the application time to see the answer.
    AppRun r = run({"--upload-delay", "0.5"},
                   {"--steps", "20", "--step-ms", "150", "--trickle-at", "1", "--upload-at", "2"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    // The summary is searched as raw JSON, where the newline between the two elements is written
    // as a backslash and an n, hence the doubled backslash.
    EXPECT_NE(r.summary.find("<variety>sample</variety>\\n<step>1</step>"), std::string::npos)
        << r.summary;
    EXPECT_NE(r.summary.find("{\"name\":\"sample_output.txt\",\"status\":0,\"answered\":true}"),
              std::string::npos)
        << r.summary;
    // This closes the round trip: the summary shows that the client answered, and this line shows
    // that the application received the answer.
    EXPECT_NE(r.app_log.find("sample_app: upload status 0"), std::string::npos) << r.app_log;
}

TEST_F(RuntimeE2E, TrickleUpWrittenJustBeforeTheEndIsCollected) {
    // The application ends before the runtime's once-a-second notice goes out.
    AppRun r = run({}, {"--steps", "3", "--step-ms", "50", "--trickle-at", "2"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    EXPECT_NE(r.summary.find("<variety>sample</variety>\\n<step>2</step>"), std::string::npos)
        << r.summary;
    // Collecting a trickle takes the file out of the slot, so a later run there can't send it
    // again.
    EXPECT_FALSE(file_exists(slot() + "/trickle_up.xml"));
}

TEST_F(RuntimeE2E, PreferenceProxyAndProjectFragmentsReachTheInitData) {
    write(dir_.file("prefs.xml"),
          "<global_preferences>\n<cpu_usage_limit>42.000000</cpu_usage_limit>\n</"
          "global_preferences>\n");
    write(
        dir_.file("proxy.xml"),
        "<proxy_info>\n<use_http_proxy/>\n<http_server_name>proxy.example.net</http_server_name>\n"
        "<http_server_port>3128</http_server_port>\n</proxy_info>\n");
    write(dir_.file("project.xml"),
          "<project_preferences>\n<colour>green</colour>\n</project_preferences>\n");
    AppRun r = run({"--prefs-xml", dir_.file("prefs.xml"), "--proxy-xml", dir_.file("proxy.xml"),
                    "--project-prefs", dir_.file("project.xml")},
                   {"--steps", "2", "--step-ms", "50"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    std::string init;
    ASSERT_TRUE(read_file(slot() + "/init_data.xml", &init));
    EXPECT_NE(init.find("<cpu_usage_limit>42.000000</cpu_usage_limit>"), std::string::npos) << init;
    EXPECT_NE(init.find("<http_server_name>proxy.example.net</http_server_name>"),
              std::string::npos);
    // The fragment must arrive with its newlines and its outer element intact, as the application
    // reads this text unchanged.
    EXPECT_NE(init.find("<project_preferences>\n<colour>green</colour>\n</project_preferences>\n"),
              std::string::npos)
        << init;
    // The first and the last occurrence being the same means there is one opening tag. The
    // supplied file already carries the outer element, so wrapping it once more would give two.
    EXPECT_EQ(init.find("<project_preferences>"), init.rfind("<project_preferences>"))
        << "project preferences nested twice:\n"
        << init;
}

TEST_F(RuntimeE2E, TemporaryExitIsFollowedByARestartInTheSameSlot) {
    // The application asks for a restart in 60 s; the cap makes it 1 s.
    AppRun r = run({"--max-restart-delay", "1"},
                   {"--steps", "6", "--step-ms", "100", "--temporary-exit-at", "3",
                    "--temporary-exit-delay", "60"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    EXPECT_EQ(json_int(r.summary, "restarts"), 1) << r.summary;
    // The first start counts as a run, so one restart makes two runs.
    EXPECT_EQ(json_int(r.summary, "runs"), 2);
    EXPECT_EQ(json_str(r.summary, "outcome"), "finished");
    // Without the cap the wait alone would take 60 s.
    EXPECT_LT(json_num(r.summary, "elapsed"), 15);
    std::string out;
    ASSERT_TRUE(read_file(slot() + "/stderr.txt", &out));
    // The first run left at step 3 of 6, so starting at step 4 shows that the second one picked up
    // the saved state and did not begin again. The slot's stderr.txt keeps the output of both
    // runs.
    EXPECT_NE(out.find("starting at step 4 of 6"), std::string::npos) << out;
}

TEST_F(RuntimeE2E, NoRestartBeyondMaxRestarts) {
    AppRun r = run({"--max-restarts", "0"},
                   {"--steps", "6", "--step-ms", "100", "--temporary-exit-at", "1"});
    EXPECT_EQ(r.status, 75) << r.client_log;  // the task did not finish
    EXPECT_EQ(json_str(r.summary, "outcome"), "temporary_exit") << r.summary;
    // The summary keeps the marker's text whole, the number on its first line as well as the
    // reason on its second.
    EXPECT_EQ(json_str(r.summary, "temporary_exit_marker"), "1\nsample temporary exit\n");
    EXPECT_EQ(json_int(r.summary, "runs"), 1);
}

TEST_F(RuntimeE2E, RunsOnSystemVSegmentAndRemovesIt) {
    // The key chosen by option, and through the init data field itself.
    for (int variant = 0; variant < 2; variant++) {
        // The low 24 bits come from the test's pid and the top byte from the variant. For pid
        // 0x1234 the keys are 0x6b001234 and 0x6c001234, so the variants can't meet each other's
        // segment, and both values stay positive in a 32-bit int.
        int key = (0x6b000000 + variant * 0x01000000) | (getpid() & 0xffffff);
        std::vector<std::string> opts = {"--shm", "sysv", "--shm-key", std::to_string(key)};
        // Here --shm is left out, so the key in the init data has to be enough to choose a System
        // V segment.
        if (variant == 1) opts = {"--set", "shm_key=" + std::to_string(key)};
        AppRun r = run(opts, {"--steps", "5", "--step-ms", "100"});
        EXPECT_EQ(r.status, 0) << r.client_log;
        EXPECT_EQ(json_str(r.summary, "outcome"), "finished");
        EXPECT_GT(json_int(r.summary, "status_messages"), 0) << r.summary;
        // Without IPC_CREAT this call looks the key up and creates nothing. ENOENT then says that
        // no segment has this key.
        EXPECT_EQ(shmget(key, 0, 0), -1) << "segment " << key << " left behind";
        EXPECT_EQ(errno, ENOENT);
    }
}

TEST_F(RuntimeE2E, ScheduledMessageDuringRestartDelayReachesTheNextRun) {
    // The first run exits temporarily at once and asks for 4 s; the quit at
    // 2 s falls into the wait and must end the second run.
    AppRun r = run({"--max-restart-delay", "10", "--at", "2:quit"},
                   {"--steps", "200", "--step-ms", "100", "--temporary-exit-at", "0",
                    "--temporary-exit-delay", "4"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    EXPECT_EQ(json_int(r.summary, "runs"), 2) << r.summary;
    EXPECT_EQ(json_str(r.summary, "outcome"), "exited") << r.summary;
    EXPECT_FALSE(json_has(r.summary, "finish_marker"));
    // The second run has 200 steps of 100 ms, or 20 s, ahead of it, so staying below 15 s means
    // that the delayed quit reached it.
    EXPECT_LT(json_num(r.summary, "elapsed"), 15);
}

TEST_F(RuntimeE2E, SlotInputsAndInitDataReachTheApplication) {
    write(dir_.file("a.txt"), "copied data\n");
    write(dir_.file("b.txt"), "linked data\n");
    write(dir_.file("c.txt"), "soft-linked data\n");
    write(dir_.file("host.xml"), "<host_info>\n<p_ncpus>7</p_ncpus>\n</host_info>\n");
    // The user name holds an ampersand and angle brackets, which have to be escaped in the XML
    // init data and turned back for the application. The log line below expects the original
    // characters.
    AppRun r = run({"--copy", dir_.file("a.txt") + ":in_copy", "--link",
                    dir_.file("b.txt") + ":in_link", "--soft-link", dir_.file("c.txt") + ":in_soft",
                    "--host-xml", dir_.file("host.xml"), "--set", "wu_name=e2e_wu", "--set",
                    "user_name=Tom & <Jerry>", "--set", "checkpoint_period=1"},
                   {"--steps", "15", "--step-ms", "150", "--input", "in_copy", "--input", "in_link",
                    "--input", "in_soft"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    // The three input lines prove that the application reads the contents through a copy, a link
    // and a soft link alike. The value p_ncpus=7 comes from the supplied host file and is separate
    // from ncpus.
    for (const char* line : {"input in_copy: copied data", "input in_link: linked data",
                             "input in_soft: soft-linked data",
                             "init data wu_name=e2e_wu user_name=Tom & <Jerry> ncpus=1 "
                             "checkpoint_period=1 p_ncpus=7"}) {
        EXPECT_NE(r.app_log.find(line), std::string::npos) << line << "\n" << r.app_log;
    }
    std::string link_file;
    ASSERT_TRUE(read_file(slot() + "/in_soft", &link_file));
    // A search backwards from position 0 can match just at the start. The slot holds a small XML
    // file that points to the input, so the application has to resolve the name before opening it.
    EXPECT_EQ(link_file.rfind("<soft_link>", 0), 0u) << link_file;
    // A checkpoint period of 1 s gives checkpoints within the 2 s of work.
    EXPECT_TRUE(file_exists(slot() + "/sample_checkpoint.txt"));
}

TEST_F(RuntimeE2E, TrickleDownsHeartbeatValuesAndRereadReachTheApplication) {
    AppRun r =
        run({"--at", "1:trickle_down", "--at", "1.5:trickle_down", "--at", "2:reread_app_info",
             "--wss", "123456789", "--max-wss", "987654321", "--suspend-network"},
            {"--steps", "20", "--step-ms", "150"});
    EXPECT_EQ(r.status, 0) << r.client_log;
    EXPECT_NE(r.app_log.find("trickle-down trickle_down_1.xml: <trickle_down>"), std::string::npos)
        << r.app_log;
    EXPECT_NE(
        r.app_log.find(
            "heartbeat wss 123456789 max_wss 987654321 network_suspended 1 reread_app_info 1"),
        std::string::npos)
        << r.app_log;
    std::string result;
    ASSERT_TRUE(read_file(slot() + "/sample_result.txt", &result));
    EXPECT_NE(result.find("trickle_downs 2"), std::string::npos) << result;
    // The application removes a trickle-down once it has handled it, otherwise it would be counted
    // again.
    EXPECT_FALSE(file_exists(slot() + "/trickle_down_2.xml"));
}

TEST_F(RuntimeE2E, InteractiveCommandsFromStandardInput) {
    // The unknown command comes first, so the quit after it also shows that the client keeps
    // reading after a mistake. The work would otherwise last 40 s.
    AppRun r = run({"--interactive"}, {"--steps", "200", "--step-ms", "200"}, "bogus\nquit\n");
    EXPECT_EQ(r.status, 0) << r.client_log;
    EXPECT_NE(r.client_log.find("unknown command 'bogus'"), std::string::npos) << r.client_log;
    EXPECT_FALSE(json_has(r.summary, "finish_marker")) << r.summary;
    EXPECT_LT(json_num(r.summary, "elapsed"), 10);
}

TEST_F(RuntimeE2E, SecondApplicationOnLockedSlotWaitsAndExitsTemporarily) {
    // Started without waiting, because the second application has to run while this one holds the
    // lock. Its 1000 steps of 200 ms would take 200 s, so it can't finish early and free the slot.
    int first = spawn_client(
        {"--slot", slot(), "--quiet", "--no-interactive", "--timeout", "80", "--summary",
         dir_.file("summary.json"), "--timeline", dir_.file("timeline.jsonl"),
         sim_bin("sample_app"), "--", "--steps", "1000", "--step-ms", "200"},
        dir_.file("client.log"));
    // This has to stop the test on failure: kill() below treats 0 and negative numbers as whole
    // groups of processes.
    ASSERT_GT(first, 0);
    // Wait until the first application holds the lock.
    EXPECT_TRUE(wait_until([&] { return file_exists(slot() + "/talox_lockfile"); }, 10, 100));
    pid_t second = fork();
    // The child is sample_app itself, started in the slot without a client. It leaves through
    // _exit if something fails, so it runs none of the parent's cleanup, and 126 or 127 can't pass
    // for the expected status 0.
    if (second == 0) {
        if (chdir(slot().c_str()) != 0) _exit(126);
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        execl(sim_bin("sample_app").c_str(), "sample_app", "--steps", "1",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    // The result is kept and asserted later. An ASSERT here would return from the test at once and
    // leave the first client running.
    bool second_ran = second > 0 && waitpid(second, &st, 0) == second;
    // Stopping the client ends the first application and removes the block.
    kill(first, SIGTERM);
    EXPECT_EQ(wait_client(first), 130);
    ASSERT_TRUE(second_ran);
    EXPECT_TRUE(WIFEXITED(st));
    // The second application ends normally with status 0, and the marker alone says that this is a
    // temporary exit, with 600 s to wait and the reason.
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::string marker;
    EXPECT_TRUE(read_file(slot() + "/talox_temporary_exit", &marker));
    EXPECT_EQ(marker, "600\nWaiting to acquire lock\n");
    // This run did not go through run(), but its client wrote to the same file names, so collect()
    // can make the usual checks.
    AppRun r;
    collect(&r);
    EXPECT_EQ(json_str(r.summary, "outcome"), "stopped") << r.summary;
}

TEST(ClientCli, HelpDocumentsEveryOption) {
    TempDir d;
    ASSERT_EQ(run_client({"--help"}, d.file("log"), "/dev/null", d.file("out")), 0);
    std::string help;
    read_file(d.file("out"), &help);
    for (const char* opt : {"--slot",
                            "--copy",
                            "--link",
                            "--soft-link",
                            "--set",
                            "--prefs-xml",
                            "--host-xml",
                            "--proxy-xml",
                            "--project-prefs",
                            "--shm",
                            "--shm-key",
                            "--at",
                            "--no-heartbeat",
                            "--client-pid",
                            "--wss",
                            "--max-wss",
                            "--suspend-network",
                            "--upload-delay",
                            "--upload-status",
                            "--max-restarts",
                            "--max-restart-delay",
                            "--timeout",
                            "--interactive",
                            "--no-interactive",
                            "--timeline",
                            "--summary",
                            "--quiet",
                            "--sim",
                            "--keep-vm",
                            "-h, --help",
                            "-V, --version"}) {
        // The blanks around the name keep --shm from being satisfied by --shm-key, and --link by
        // --soft-link.
        EXPECT_NE(help.find(std::string("  ") + opt + " "), std::string::npos) << opt;
    }
    // The exit status of a task that did not finish is stated.
    EXPECT_NE(help.find("75 when the task did\nnot finish"), std::string::npos) << help;
}

TEST(ClientCli, VersionIsTheSystemsVersion) {
    TempDir d;
    for (const char* opt : {"--version", "-V"}) {
        ASSERT_EQ(run_client({opt}, d.file("log"), "/dev/null", d.file("out")), 0);
        std::string out;
        read_file(d.file("out"), &out);
        EXPECT_EQ(out, "talox-client 7.5.26162\n");
    }
}

TEST(ClientCli, BadCommandLinesExitWith2AndSayWhy) {
    TempDir d;
    // The path is named but not created, so its existence at the end would mean that a refused
    // command line had touched it.
    std::string slot = d.file("s");
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--slot", slot}, "no application given"},
        {{"/bin/true"}, "--slot DIR is required"},
        {{"--slot"}, "option --slot needs a value"},
        {{"--slot", slot, "--at", "x:suspend", "/bin/true"}, "bad --at"},
        {{"--slot", slot, "--at", "3:dance", "/bin/true"}, "bad --at"},
        {{"--slot", slot, "--set", "no_such_field=1", "/bin/true"}, "not a scalar field"},
        {{"--slot", slot, "--set", "ncpus=two", "/bin/true"}, "bad value 'two' for ncpus"},
        {{"--slot", slot, "--set", "gpu_type=" + std::string(64, 'g'), "/bin/true"}, "at most 63"},
        {{"--slot", slot, "--set", "shm_key=0", "/bin/true"}, "shm_key=0"},
        {{"--slot", slot, "--shm", "mmap", "--shm-key", "5", "/bin/true"}, "goes with --shm sysv"},
        {{"--slot", slot, "--shm", "mmap", "--set", "shm_key=5", "/bin/true"},
         "contradicts --shm mmap"},
        {{"--slot", slot, "--client-pid", "maybe", "/bin/true"}, "--client-pid takes"},
        {{"--slot", slot, "/bin/true", "--steps", "3"}, "application arguments go after --"},
    };
    // The cases pair arguments with a fragment of the message. The gpu_type value has 64
    // characters, one more than the 63 that fit.
    for (const auto& c : cases) {
        EXPECT_EQ(run_client(c.args, d.file("log")), 2) << c.message;
        std::string log;
        read_file(d.file("log"), &log);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    EXPECT_FALSE(file_exists(slot)) << "a bad command line must not touch the slot";
}

TEST(ClientCli, BadSlotSetupExitsWith1BeforeTheApplicationStarts) {
    TempDir d;
    // This file has the right outer element but an inner tag that is not closed, whereas wrong.xml
    // is well formed with the wrong outer element. The two reach different checks and messages.
    put_file(d.file("unclosed.xml"),
             "<global_preferences>\n<run_if_user_active>\n</global_preferences>\n");
    put_file(d.file("wrong.xml"), "<host_info>\n</host_info>\n");
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--copy", d.file("missing.txt")}, "input file"},
        {{"--prefs-xml", d.file("wrong.xml")}, "must hold one <global_preferences> element"},
        {{"--prefs-xml", d.file("unclosed.xml")}, "does not parse"},
        {{"--prefs-xml", d.file("none.xml")}, "can't read"},
        {{"--summary", d.file("no/such/dir/summary.json")}, "can't write summary"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--slot", d.file("slot"), "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The shell would create the file in the slot as its first act, so its absence proves that
        // the application did not start.
        args.insert(args.end(), {"/bin/sh", "--", "-c", "touch started"});
        EXPECT_EQ(run_client(args, d.file("log")), 1) << c.message;
        std::string log;
        read_file(d.file("log"), &log);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_FALSE(file_exists(d.file("slot/started")));
        EXPECT_FALSE(file_exists(d.file("slot/talox_mmap_file")));
    }
    // Here the setup is good and starting the program is what fails, so the client has to undo
    // what it had already prepared.
    EXPECT_EQ(
        run_client({"--slot", d.file("slot"), "--quiet", d.file("no_such_app")}, d.file("log")), 1);
    std::string log;
    read_file(d.file("log"), &log);
    EXPECT_NE(log.find("can't start"), std::string::npos) << log;
    EXPECT_FALSE(file_exists(d.file("slot/talox_mmap_file")));
}

}  // namespace
