// The process module: what a spawned child gets and inherits, exec failures
// reported back, waits with a deadline, signals refused for group ids, and
// every call of the module failing in turn.

#include "lib/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "lib/error_numbers.h"
#include "lib/proc_util.h"
#include "tests/support/process_faults.h"
#include "tests/support/wait.h"

namespace {

// A scratch directory under TMPDIR, removed at the end.
struct SCRATCH_DIR {
    std::string path;
    SCRATCH_DIR() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "gw_process_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) abort();
        path = std::filesystem::canonical(tmpl).string();
    }
    ~SCRATCH_DIR() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

bool is_gone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Everything left to read on `fd`, which is then closed.
std::string read_to_end(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// Runs a shell line with the options (stdout on a pipe unless the options
// say otherwise), waits for it, and returns what it printed.
std::string output_of(const char* line, SPAWN_OPTIONS options, int* exit_code = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    options.stdout_fd = fds[1];
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line),
                    nullptr};
    int pid = -1, err = 0;
    int rv = proc_spawn("/bin/sh", argv, options, pid, err);
    close(fds[1]);
    std::string out = read_to_end(fds[0]);
    int status = 0;
    if (rv != 0 || proc_wait(pid, status, -1) != 1) return "spawn failed";
    if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Whether the signal's bit is set in a hexadecimal set such as "SigBlk:" of
// /proc/<pid>/status.
bool has_signal(const std::string& status, const char* key, int sig) {
    size_t p = status.find(key);
    if (p == std::string::npos) return false;
    unsigned long long set = strtoull(status.c_str() + p + strlen(key), nullptr, 16);
    return (set >> (sig - 1)) & 1;
}

TEST(ProcSpawn, DirectoryGroupStdinAndOutput) {
    SCRATCH_DIR dir;
    SPAWN_OPTIONS o;
    o.dir = dir.path.c_str();
    o.own_group = true;
    o.stdin_from_null = true;
    int code = -1;
    std::string out = output_of(
        "pwd; readlink /proc/self/fd/0; [ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo "
        "leader; exit 7",
        o, &code);
    EXPECT_EQ(out, dir.path + "\n/dev/null\nleader\n");
    EXPECT_EQ(code, 7);
}

TEST(ProcSpawn, ErrorJoinedToOutputAndEnvironmentGiven) {
    SPAWN_OPTIONS o;
    o.stderr_to_stdout = true;
    char one[] = "ONLY=1", two[] = "LC_ALL=C";
    char* env[] = {one, two, nullptr};
    o.env = env;
    std::string out = output_of("echo out; echo err >&2; env | sort", o);
    EXPECT_EQ(out,
              "out\nerr\nLC_ALL=C\nONLY=1\nPWD=" + std::filesystem::current_path().string() + "\n");
}

// The program is looked up as a shell would: the first executable regular
// file of that name along PATH, an empty entry meaning this directory.
TEST(ProcSpawn, SearchPathFindsTheFirstExecutable) {
    SCRATCH_DIR dir;
    auto tool = [&](const std::string& sub, const char* text, mode_t mode) {
        std::filesystem::create_directories(dir.path + "/" + sub);
        std::string path = dir.path + "/" + sub + "/tool";
        FILE* f = fopen(path.c_str(), "w");
        fputs(text, f);
        fclose(f);
        chmod(path.c_str(), mode);
    };
    tool("plain", "#!/bin/sh\necho not executable\n", 0644);
    std::filesystem::create_directories(dir.path + "/dir/tool");  // a directory of that name
    tool("first", "#!/bin/sh\necho first \"$@\"\n", 0755);
    tool("second", "#!/bin/sh\necho second\n", 0755);
    const char* old = getenv("PATH");
    std::string saved = old ? old : "";
    struct {
        std::string path;
        const char* out;
    } cases[] = {
        {dir.path + "/plain:" + dir.path + "/dir:" + dir.path + "/first:" + dir.path + "/second",
         "first a\n"},
        {dir.path + "/second:" + dir.path + "/first", "second\n"},
        {dir.path + "/nothing", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        setenv("PATH", c.path.c_str(), 1);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        SPAWN_OPTIONS o;
        o.search_path = true;
        o.stdout_fd = fds[1];
        char* argv[] = {const_cast<char*>("tool"), const_cast<char*>("a"), nullptr};
        int pid = -1, err = 0, status = 0;
        int rv = proc_spawn("tool", argv, o, pid, err);
        close(fds[1]);
        std::string out = read_to_end(fds[0]);
        ASSERT_EQ(proc_wait(pid, status, -1), 1);
        if (c.out) {
            EXPECT_EQ(rv, 0) << c.path;
            EXPECT_EQ(out, c.out) << c.path;
        } else {
            EXPECT_EQ(rv, ERR_EXEC) << c.path;
            EXPECT_EQ(err, ENOENT) << c.path;
            EXPECT_EQ(WEXITSTATUS(status), ENOENT);
        }
    }
    setenv("PATH", saved.c_str(), 1);
}

// A program found once is not taken as executable again after it stopped
// being one (the lookup remembers the last program found on a thread).
TEST(ProcSpawn, SearchPathSeesAProgramThatStoppedBeingExecutable) {
    SCRATCH_DIR dir;
    std::string tool = dir.path + "/tool";
    FILE* f = fopen(tool.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("#!/bin/sh\nexit 7\n", f);
    fclose(f);
    const char* old = getenv("PATH");
    std::string saved = old ? old : "";
    setenv("PATH", dir.path.c_str(), 1);
    char* argv[] = {const_cast<char*>("tool"), nullptr};
    SPAWN_OPTIONS o;
    o.search_path = true;
    for (mode_t mode : {0755, 0755, 0644, 0755}) {
        ASSERT_EQ(chmod(tool.c_str(), mode), 0);
        int pid = -1, err = 0, status = 0;
        int rv = proc_spawn("tool", argv, o, pid, err);
        ASSERT_EQ(proc_wait(pid, status, -1), 1);
        if (mode == 0755) {
            EXPECT_EQ(rv, 0);
            EXPECT_EQ(WEXITSTATUS(status), 7);
        } else {
            EXPECT_EQ(rv, ERR_EXEC);
            EXPECT_EQ(err, ENOENT);
        }
    }
    setenv("PATH", saved.c_str(), 1);
}

TEST(ProcSpawn, ChildInheritsOnlyWhatItMayKeep) {
    // Descriptors deliberately not close-on-exec, one below and one above
    // `kept`, the only one listed. Numbered high, clear of the descriptor ls
    // opens for its directory.
    int below = fcntl(2, F_DUPFD, 40), kept = fcntl(2, F_DUPFD, 50), other = fcntl(2, F_DUPFD, 60);
    ASSERT_GE(below, 40);
    ASSERT_GE(kept, 50);
    ASSERT_GE(other, 60);
    sigset_t usr2, old;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, &old);
    struct sigaction ign = {}, saved;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ign, &saved);

    const std::string ls =
        "ls /proc/self/fd | tr '\\n' ' '; "
        "grep -E '^Sig(Blk|Ign)' /proc/self/status | tr -d '\\t'";
    SPAWN_OPTIONS closing;
    closing.close_descriptors = true;
    closing.keep = {kept};
    std::string careful = output_of(ls.c_str(), closing);
    SPAWN_OPTIONS inheriting;
    inheriting.keep_signal_mask = true;
    std::string loose = output_of(ls.c_str(), inheriting);

    sigaction(SIGUSR1, &saved, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::string k = " " + std::to_string(kept) + " ", o = " " + std::to_string(other) + " ";
    std::string b = " " + std::to_string(below) + " ";
    close(below);
    close(kept);
    close(other);

    // The ls itself holds one more descriptor (its directory).
    EXPECT_NE((" " + careful).find(k), std::string::npos) << careful;
    EXPECT_EQ((" " + careful).find(o), std::string::npos) << careful;
    EXPECT_EQ((" " + careful).find(b), std::string::npos) << careful;
    EXPECT_FALSE(has_signal(careful, "SigBlk:", SIGUSR2)) << careful;
    EXPECT_FALSE(has_signal(careful, "SigIgn:", SIGUSR1)) << careful;
    // Without the closing the child gets them all, and the caller's mask on
    // request; an ignored signal is never passed on.
    EXPECT_NE((" " + loose).find(o), std::string::npos) << loose;
    EXPECT_NE((" " + loose).find(b), std::string::npos) << loose;
    EXPECT_TRUE(has_signal(loose, "SigBlk:", SIGUSR2)) << loose;
    EXPECT_FALSE(has_signal(loose, "SigIgn:", SIGUSR1)) << loose;
}

TEST(ProcSpawn, SetUpAndExecFailuresAreReportedBack) {
    struct {
        const char* path;
        const char* dir;
        int err;
    } cases[] = {
        {"/nonexistent/program", nullptr, ENOENT},
        {"/bin/true", "/nonexistent/dir", ENOENT},
        {"/dev/null", nullptr, EACCES},
    };
    for (const auto& c : cases) {
        char* argv[] = {const_cast<char*>("x"), nullptr};
        SPAWN_OPTIONS o;
        o.dir = c.dir;
        int pid = -1, err = 0, status = 0;
        EXPECT_EQ(proc_spawn(c.path, argv, o, pid, err), ERR_EXEC) << c.path;
        EXPECT_EQ(err, c.err) << c.path;
        ASSERT_GT(pid, 0);
        ASSERT_EQ(proc_wait(pid, status, -1), 1);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.err) << c.path;
    }
}

// A start that fails leaves a child ended with the error number as its exit
// status for the caller to reap; only when not even that child can be made is
// the failure ERR_FORK.
TEST(ProcSpawn, FailedStartLeavesAnEndedChildOrFailsWithoutOne) {
    struct {
        bool fork_fails;
        int result;
    } cases[] = {{false, ERR_EXEC}, {true, ERR_FORK}};
    for (const auto& c : cases) {
        sys_calls.spawn = [](pid_t*, const char*, const posix_spawn_file_actions_t*,
                             const posix_spawnattr_t*, char* const*,
                             char* const*) { return EAGAIN; };
        if (c.fork_fails) {
            sys_calls.fork = []() -> pid_t {
                errno = ENOMEM;
                return -1;
            };
        }
        char* argv[] = {const_cast<char*>("true"), nullptr};
        int pid = -1, err = 0, status = 0;
        int rv = proc_spawn("/bin/true", argv, SPAWN_OPTIONS(), pid, err);
        sys_calls_reset();
        EXPECT_EQ(rv, c.result) << c.fork_fails;
        EXPECT_EQ(err, c.fork_fails ? ENOMEM : EAGAIN) << c.fork_fails;
        if (c.fork_fails) {
            EXPECT_EQ(pid, -1);
            continue;
        }
        ASSERT_GT(pid, 0);
        ASSERT_EQ(proc_wait(pid, status, 10), 1);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EAGAIN);
        EXPECT_TRUE(is_gone(pid));
    }
}

TEST(ProcWait, DeadlineThenGroupKill) {
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>("sleep 30 & sleep 30"), nullptr};
    SPAWN_OPTIONS o;
    o.own_group = true;
    int pid = -1, err = 0, status = -5;
    ASSERT_EQ(proc_spawn("/bin/sh", argv, o, pid, err), 0);
    EXPECT_EQ(proc_wait(pid, status, 0), 0);
    EXPECT_EQ(proc_wait(pid, status, 0.2), 0);
    EXPECT_EQ(status, -5);
    ASSERT_EQ(proc_signal_group(pid, SIGKILL), 0);
    ASSERT_EQ(proc_wait(pid, status, 10), 1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(proc_wait(pid, status, 0), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(is_gone(pid));
    // The background sleep was in the group too: once init has reaped it,
    // nothing of the group is left. Checked with the system's own kill, not
    // the function under test.
    bool group_gone = wait_until([&] { return kill(-pid, 0) == -1 && errno == ESRCH; }, 2);
    EXPECT_TRUE(group_gone);
}

TEST(ProcSignal, GroupAndEveryProcessIdsAreRefused) {
    PROCESS_FAULTS counting(0);
    int status;
    for (int id : {0, -1, -getpid()}) {
        errno = 0;
        EXPECT_EQ(proc_signal(id, 0), -1) << id;
        EXPECT_EQ(errno, EINVAL) << id;
        EXPECT_EQ(proc_wait(id, status, 0), -1) << id;
        EXPECT_EQ(errno, EINVAL) << id;
    }
    for (int id : {1, 0, -1}) {  // 1 would address every process
        EXPECT_EQ(proc_signal_group(id, 0), -1) << id;
        EXPECT_EQ(errno, EINVAL) << id;
    }
    EXPECT_EQ(counting.calls(), 0);
    EXPECT_EQ(proc_signal(getpid(), 0), 0);
}

TEST(ProcWait, InterruptedWaitsAreResumed) {
    int runs = for_each_failing_process_call(
        [](PROCESS_FAULTS& faults) {
            char* argv[] = {const_cast<char*>("true"), nullptr};
            int pid = -1, err, status = -5;
            int rv = proc_spawn("/bin/true", argv, SPAWN_OPTIONS(), pid, err);
            if (rv == ERR_PIPE || rv == ERR_FORK) return;  // covered below
            EXPECT_EQ(proc_wait(pid, status, 5), 1) << faults.failed_entry();
            if (rv == 0) {
                EXPECT_EQ(status, 0);
            }
        },
        EINTR);
    // The start and at least the first wait were failed in turn; a child that
    // has already ended when the wait begins needs no further wait call.
    EXPECT_GE(runs, 2);
}

// Every call of a spawn-wait-kill sequence failing in turn: each run ends in
// success or a reported error, and no child is left, reaped or running.
TEST(ProcSpawn, EachCallFailingInTurn) {
    SCRATCH_DIR dir;
    int runs = for_each_failing_process_call([&](PROCESS_FAULTS& faults) {
        SCOPED_TRACE(faults.failed_entry());
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
        SPAWN_OPTIONS o;
        o.dir = dir.path.c_str();
        o.own_group = true;
        o.stdin_from_null = true;
        o.stdout_fd = 2;
        o.close_descriptors = true;
        int pid = -1, err = 0, status = 0;
        int rv = proc_spawn("/bin/sleep", argv, o, pid, err);
        if (rv == ERR_PIPE || rv == ERR_FORK) {
            EXPECT_EQ(pid, -1);
            EXPECT_NE(err, 0);
            return;
        }
        ASSERT_GT(pid, 0);
        if (rv == 0) {
            if (proc_signal_group(pid, SIGKILL) != 0) kill(pid, SIGKILL);
        } else {
            EXPECT_EQ(rv, ERR_EXEC);
        }
        if (proc_wait(pid, status, 10) != 1) waitpid(pid, &status, 0);
        EXPECT_TRUE(is_gone(pid));
    });
    EXPECT_GE(runs, 3);  // spawn, kill, waitpid
}

TEST(RunProgram, EachProcessCallFailingInTurn) {
    int runs = for_each_failing_process_call([](PROCESS_FAULTS& faults) {
        SCOPED_TRACE(faults.failed_entry());
        char* argv[] = {const_cast<char*>("true"), nullptr};
        int pid = -1;
        int rv = run_program(nullptr, "/bin/true", 1, argv, 0, pid);
        if (rv != 0) {
            EXPECT_EQ(rv, ERR_FORK);
            EXPECT_EQ(pid, -1);
            return;
        }
        int status = get_exit_status(pid);
        if (status == -1) waitpid(pid, &status, 0);  // the wait was the failing call
        EXPECT_TRUE(is_gone(pid));
    });
    EXPECT_GE(runs, 2);  // spawn, waitpid
}

}  // namespace

namespace {

// A child that sleeps, in a session of its own if `own_session`.
pid_t sleeping_child(bool own_session) {
    pid_t pid = fork();
    if (pid == 0) {
        if (own_session) setsid();
        pause();
        _exit(0);
    }
    return pid;
}

// The nice value in /proc/PID/autogroup ("/autogroup-N nice V"), or -100
// where the system has no session groups.
int autogroup_nice(pid_t pid) {
    std::string text;
    if (read_file_string(("/proc/" + std::to_string(pid) + "/autogroup").c_str(), text) != 0)
        return -100;
    size_t at = text.find(" nice ");
    return at == std::string::npos ? -100 : atoi(text.c_str() + at + 6);
}

}  // namespace

// A detached process's own session group gets the nice value too; a group
// shared with the caller is left alone, or the caller would be lowered.
TEST(ProcSetPriority, ProcessAndItsOwnSessionGroup) {
    int ours = autogroup_nice(getpid());
    for (bool own_session : {true, false}) {
        SCOPED_TRACE(own_session ? "own session" : "our session");
        pid_t pid = sleeping_child(own_session);
        ASSERT_GT(pid, 0);
        if (own_session) wait_until([&] { return getsid(pid) != getsid(0); }, 2);
        EXPECT_EQ(proc_set_priority(pid, 10), 0);
        errno = 0;
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 10);
        if (ours != -100) {
            EXPECT_EQ(autogroup_nice(pid), own_session ? 10 : ours);
            EXPECT_EQ(autogroup_nice(getpid()), ours);
        }
        kill(pid, SIGKILL);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
    }
    errno = 0;
    EXPECT_EQ(proc_set_priority(0, 10), -1);
    EXPECT_EQ(errno, EINVAL);
}
