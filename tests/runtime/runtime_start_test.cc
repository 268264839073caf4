// The runtime's start and exit in forked children: each child starts the
// real runtime (timer thread, interval timer) in a temporary slot while the
// test plays the client, and ends through the runtime's own exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/syscalls.h"
#include "runtime/diagnostics.h"
#include "runtime/runtime_state.h"
#include "tests/support/procs.h"
#include "tests/support/rt_test_util.h"

using namespace talox_rt;

namespace {

// Fills the options for a start as the harness makes it. Value initialisation leaves the flags not
// named here, such as fork_worker and control_descendants, at 0. With act false the runtime only
// records the client's requests in talox_status, and the child has to end itself; with true it
// suspends and exits on its own.
TALOX_OPTIONS harness_options(bool act) {
    TALOX_OPTIONS o = TALOX_OPTIONS();
    o.owns_slot = o.watch_client = o.accept_control = 1;
    o.report_progress = act;
    o.act_on_control = act;
    return o;
}

// Idles on the worker thread until the runtime ends the process; 99 if it
// doesn't within ten seconds.
int idle() {
    // A signal handler cuts usleep short, so one long sleep would end at the worker's first
    // SIGALRM. In a thousand sleeps of 10 ms each signal costs at most one of them.
    for (int i = 0; i < 1000; i++) usleep(10000);
    return 99;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A normal exit gives 0 to 255. Anything else maps below -999, so it can't be mistaken for an
// expected code: a child killed by SIGKILL has the raw status 9 and gives -1009.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// Waits until the client's message on ch was taken by the application.
bool taken(MSG_CHANNEL& ch) {
    return wait_until([&] { return !ch.has_msg(); }, 5);
}

// Waits before sending so that an earlier message isn't still in the channel, and after it so that
// two sends in a row arrive in order. Taken doesn't mean acted on, so the tests wait for the
// effect separately. A failed ASSERT here returns from this helper only; the calling test goes on.
void send(MSG_CHANNEL& ch, const char* msg) {
    ASSERT_TRUE(taken(ch));
    ch.send_msg(msg);
    ASSERT_TRUE(taken(ch)) << msg;
}

// Lets n ticks of the child's timer thread pass: each tick takes one
// heartbeat from the channel, so n + 1 heartbeats taken in turn span n
// ticks (of 0.1 s, as many as the worker's SIGALRMs) at least.
void ticks_pass(SHARED_MEM* shm, int n) {
    // With n = 2 three heartbeats go out: the first may be taken by a tick that was just due, the
    // other two need one further tick each.
    for (int i = 0; i <= n; i++) send(shm->heartbeat, "<heartbeat/>");
}

// Starts a child that runs the runtime on the slot's mapped block, acting on
// the client's requests itself, and idles; returns the child's pid.
int start_acting_child(const TempSlot& slot) {
    // The key -1 points the runtime to the mapped file in the slot instead of a System V segment.
    // The caller must have created the slot's MmapBlock already, or the child would start
    // standalone and never see a request.
    write_init_data(slot.file("init_data.xml"), -1);
    return start_child(slot.path(), [] {
        TALOX_OPTIONS o = harness_options(true);
        if (talox_init_options(&o)) return 50;
        return idle();
    });
}

// The client's requests that end the run, and the exit status of each.
struct EndRequest {
    const char* msg;
    int status;
};
// Shared by the tests that end a suspended run, a run in a critical section and a parallel one.
// Both requests must give the same status whichever way the run is held up.
const EndRequest kEndRequests[] = {{"<quit/>", 0}, {"<abort/>", 194}};

}  // namespace

// An empty slot has no init_data.xml, yet the start must succeed. In this and the other tests each
// check in the child returns its own number, so the failing one can be told from the exit status;
// 98 means that the finish call came back.
TEST(RuntimeStart, StandaloneWithoutInitData) {
    TempSlot slot;
    int status = run_in_child(slot.path(), [] {
        TALOX_OPTIONS o = harness_options(false);
        if (talox_init_options(&o)) return 50;
        if (!talox_is_standalone() || state.app_client_shm) return 51;
        // The options asked for watch_client; a standalone start has to clear it, as there is no
        // client whose heartbeats could be missed.
        if (records.options.watch_client) return 52;
        if (state.heartbeat_giveup_count != 300) return 55;  // 30 s of ticks from the start
        // A growing count shows that the timer thread runs without a client too.
        if (!wait_until([] { return state.interrupt_count >= 3; }, 5)) return 53;
        if (state.time_until_checkpoint != 300) return 54;
        // Created only now, so that the ticks above ran in real time while any waiting inside the
        // finish takes none.
        FAKE_CLOCK clock;
        talox_finish(0);
        return 98;
    });
    EXPECT_EQ(0, exit_code(status));
    // A finish without a message writes the status line alone.
    EXPECT_EQ("0\n", read_file(slot.file("talox_finish_called")));
    EXPECT_FALSE(file_exists(slot.file("talox_lockfile")));
    std::string err = read_file(slot.file("stderr.txt"));
    EXPECT_TRUE(has(err, " Can't open init data file - running in standalone mode\n")) << err;
    EXPECT_TRUE(has(err, " called talox_finish(0)\n")) << err;
}

TEST(RuntimeStart, DefaultStartActsOnControlAndReportsProgress) {
    TempSlot slot;
    int status = run_in_child(slot.path(), [] {
        if (talox_init()) return 50;
        const TALOX_OPTIONS& o = records.options;
        // The plain start acts on control by itself, while the worker fork and the control of
        // descendants have to be asked for. watch_client isn't compared, since the slot has no
        // init data and a standalone start clears it.
        bool defaults = o.owns_slot && o.accept_control && o.report_progress && o.act_on_control &&
                        !o.fork_worker && !o.control_descendants;
        return defaults && diagnostics_is_initialized() ? 0 : 51;
    });
    EXPECT_EQ(0, exit_code(status));
    EXPECT_TRUE(file_exists(slot.file("stderr.txt")));
}

TEST(RuntimeStart, StartFailsWhenTheLogCantBeOpened) {
    // Both ways to start must report the failure alike. The second entry is a lambda without
    // captures, which is why it converts to a plain function pointer.
    int (*starts[])() = {talox_init, [] {
                             TALOX_OPTIONS o = harness_options(false);
                             return talox_init_options(&o);
                         }};
    for (auto start : starts) {
        TempSlot slot;
        // A directory with the log's name makes opening it for writing fail even for root, which a
        // file without permissions would not.
        ASSERT_EQ(0, mkdir(slot.file("stderr.txt").c_str(), 0700));
        int status = run_in_child(slot.path(), [&] { return start() == ERR_FOPEN ? 0 : 50; });
        EXPECT_EQ(0, exit_code(status));
        EXPECT_FALSE(file_exists(slot.file("talox_lockfile")));
    }
}

TEST(RuntimeStart, MissingOrShortMappedFileMeansStandalone) {
    // -1 stands for no file at all; the other two files exist but are too short to hold the block.
    // The init data is valid in each case, so the fallback to standalone is due to the shared
    // memory alone, and the start still returns 0.
    for (int size : {-1, 100, 8191}) {
        TempSlot slot;
        write_init_data(slot.file("init_data.xml"), -1);
        if (size >= 0) write_file(slot.file("talox_mmap_file"), std::string(size, '\0'));
        int status = run_in_child(slot.path(), [] {
            TALOX_OPTIONS o = harness_options(false);
            if (talox_init_options(&o)) return 50;
            return talox_is_standalone() && !state.app_client_shm ? 0 : 51;
        });
        EXPECT_EQ(0, exit_code(status)) << size;
        EXPECT_TRUE(has(read_file(slot.file("stderr.txt")),
                        " Can't set up shared mem: -1. Will run in standalone mode.\n"));
    }
}

TEST(RuntimeStart, UnparsableInitDataMeansStandalone) {
    TempSlot slot;
    // Readable, but without the element the parser looks for. This too leads to standalone mode
    // and not to a failed start.
    write_file(slot.file("init_data.xml"), "<something_else/>\n");
    int status = run_in_child(slot.path(), [] {
        TALOX_OPTIONS o = harness_options(false);
        if (talox_init_options(&o)) return 50;
        return talox_is_standalone() ? 0 : 51;
    });
    EXPECT_EQ(0, exit_code(status));
    EXPECT_TRUE(has(read_file(slot.file("stderr.txt")),
                    " Can't parse init data file - running in standalone mode\n"));
}

TEST(RuntimeStart, LaterStartKeepsStandalone) {
    TempSlot slot;
    // The block and the init data are both usable, so nothing but the flag set in the child can
    // keep this start standalone.
    MmapBlock block(slot.path());
    write_init_data(slot.file("init_data.xml"), -1);
    int status = run_in_child(slot.path(), [] {
        state.standalone = true;  // as an earlier start in this process left it
        TALOX_OPTIONS o = harness_options(false);
        if (talox_init_options_general(o)) return 50;
        const bool standalone = talox_is_standalone() && !state.app_client_shm;
        return standalone && !records.options.watch_client ? 0 : 51;
    });
    EXPECT_EQ(0, exit_code(status));
    EXPECT_TRUE(
        has(read_file(slot.file("stderr.txt")), " Standalone mode, so not using shared memory.\n"));
}

TEST(RuntimeStart, MappedBlockStatusAndQuitWhenActing) {
    TempSlot slot;
    MmapBlock block(slot.path());
    // The CPU time of earlier runs, 100 s, is the base for what the child reports: its checkpoint
    // time is exactly 1.000000e+02, and its current time is 100 plus the little used since the
    // start.
    write_init_data(slot.file("init_data.xml"), -1, "<wu_cpu_time>100</wu_cpu_time>\n");
    int pid = start_child(slot.path(), [] {
        TALOX_OPTIONS o = harness_options(true);
        if (talox_init_options(&o)) return 50;
        if (talox_is_standalone()) return 51;
        return idle();
    });
    SHARED_MEM* shm = block.shm();
    // No request is sent first: the status has to come by itself because report_progress is on.
    ASSERT_TRUE(wait_until([&] { return shm->app_status.has_msg(); }, 5));
    char buf[MSG_CHANNEL_SIZE];
    shm->app_status.get_msg(buf);
    // Position 0 makes this the first element of the message. Only the leading digits are
    // compared, since the CPU time used since the start varies.
    EXPECT_EQ(0u, std::string(buf).find("<current_cpu_time>1.0")) << buf;
    EXPECT_TRUE(has(buf, "<checkpoint_cpu_time>1.000000e+02</checkpoint_cpu_time>\n")) << buf;
    EXPECT_TRUE(file_exists(slot.file("talox_lockfile")));
    send(shm->heartbeat, "<heartbeat/>");
    shm->process_control_request.send_msg("<quit/>");
    EXPECT_EQ(0, exit_code(wait_child(pid, 10)));
    EXPECT_FALSE(file_exists(slot.file("talox_lockfile")));
    // A quit releases the lock but isn't a finish, so it must leave no finish marker.
    EXPECT_FALSE(file_exists(slot.file("talox_finish_called")));
}

TEST(RuntimeStart, SystemVBlockRecordsRequestsWithoutActing) {
    TempSlot slot;
    // The low 12 bits come from the pid, so test processes running side by side get different keys
    // unless their pids are equal modulo 4096. A pid of 0x12345, for example, gives 0x47571345.
    int key = 0x47571000 | (getpid() & 0xfff);
    // Removes a segment that an earlier run with the same key may have left, before a new one is
    // created under it.
    destroy_shmem(key);
    void* p = nullptr;
    ASSERT_EQ(0, create_shmem(key, sizeof(SHARED_MEM), 0, &p));
    SHARED_MEM* shm = (SHARED_MEM*)p;
    write_init_data(slot.file("init_data.xml"), key);
    int pid = start_child(slot.path(), [] {
        TALOX_OPTIONS o = harness_options(false);
        if (talox_init_options(&o)) return 50;
        if (talox_is_standalone()) return 51;
        // The child can go on to the next wait although it is suspended, which shows that the
        // request was recorded and not carried out. The quit is likewise only a flag here, so the
        // process lives on until its own finish call.
        if (!wait_until([] { return talox_status.suspended == 1; }, 5)) return 52;
        if (!wait_until([] { return talox_status.quit_request == 1; }, 5)) return 53;
        FAKE_CLOCK clock;
        talox_finish_message(3, "done", true);
        return 98;
    });
    send(shm->process_control_request, "<suspend/>");
    send(shm->process_control_request, "<quit/>");
    EXPECT_EQ(3, exit_code(wait_child(pid, 10)));
    // The status 3, the message and the notice line come from the child's finish call, not from
    // the quit that came before it.
    EXPECT_EQ("3\ndone\nnotice\n", read_file(slot.file("talox_finish_called")));
    detach_shmem(p);
    EXPECT_EQ(0, destroy_shmem(key));
}

// The scan runs on the timer thread's small stack, here with many files.
TEST(RuntimeStart, UploadResultsAreReadOnTheTimerThread) {
    TempSlot slot;
    MmapBlock block(slot.path());
    write_init_data(slot.file("init_data.xml"), -1);
    for (int i = 0; i < 40; i++) {
        // The file talox_ufs_f7 holds status 7, so a result stored under the wrong name shows up
        // as a wrong number.
        write_file(slot.file("talox_ufs_f" + std::to_string(i)),
                   "<status>" + std::to_string(i) + "</status>\n");
    }
    int pid = start_child(slot.path(), [] {
        TALOX_OPTIONS o = harness_options(false);
        if (talox_init_options(&o)) return 50;
        char name[256];
        talox_receive_trickle_down(name, sizeof name);  // asks for the notices
        // Tells the test that the request for notices has been made. The message is sent only
        // after that, so it can't reach a runtime that hasn't been asked for it yet.
        write_file("asked", "");
        // The scan meets the files in directory order and records each as it
        // goes, so wait for all of them.
        auto all_read = [] {
            for (int i = 0; i < 40; i++) {
                if (talox_upload_status("f" + std::to_string(i)) != i) return false;
            }
            return true;
        };
        return wait_until(all_read, 5) ? 0 : 51;
    });
    ASSERT_TRUE(wait_until([&] { return file_exists(slot.file("asked")); }, 5));
    block.shm()->trickle_down.send_msg("<upload_file_status/>");
    EXPECT_EQ(0, exit_code(wait_child(pid, 10)));
}

TEST(RuntimeStart, AbortWhenActingWritesTheCrashReportAndExits194) {
    TempSlot slot;
    MmapBlock block(slot.path());
    int pid = start_acting_child(slot);
    // The abort differs from a quit in its status 194 and in the report written to the log; the
    // lock is released all the same.
    send(block.shm()->process_control_request, "<abort/>");
    EXPECT_EQ(194, exit_code(wait_child(pid, 10)));
    std::string err = read_file(slot.file("stderr.txt"));
    EXPECT_TRUE(has(err, "Binary Images Description:\n")) << err;
    EXPECT_FALSE(file_exists(slot.file("talox_lockfile")));
}

TEST(RuntimeStart, SuspendHoldsTheWorkerUntilResume) {
    TempSlot slot;
    MmapBlock block(slot.path());
    write_init_data(slot.file("init_data.xml"), -1);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    int pid = start_child(slot.path(), [&] {
        close(fds[0]);
        TALOX_OPTIONS o = harness_options(true);
        if (talox_init_options(&o)) return 50;
        // One byte every 20 ms shows that the worker is running. At most 1000 bytes are written,
        // which a pipe holds without being read, so a pause in the writes can't come from a full
        // pipe.
        for (int i = 0; i < 1000; i++) {
            if (write(fds[1], "x", 1) != 1) return 51;
            usleep(20000);
        }
        return 99;
    });
    close(fds[1]);
    // Without this the read that finds the pipe empty would wait for the next byte, and a held
    // worker would hang the test.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // Empties the pipe and returns the number of bytes written since the last call. It gives 0 for
    // a dead worker as well as for a held one; only the writes after the resume tell the two
    // apart.
    auto drained = [&] {
        char buf[256];
        ssize_t total = 0, n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) total += n;
        return total;
    };
    SHARED_MEM* shm = block.shm();
    ASSERT_TRUE(wait_until([&] { return drained() > 0; }, 5));
    send(shm->process_control_request, "<suspend/>");
    // Held at its next SIGALRM: the writes stop.
    EXPECT_TRUE(wait_until(
        [&] {
            // The first call throws away what was written before the hold. A running worker would
            // write about ten bytes in the two ticks that follow (0.2 s at 20 ms each), so 0 means
            // it is held. Counting ticks of the child instead of sleeping keeps this valid on a
            // slow machine.
            drained();
            ticks_pass(shm, 2);
            return drained() == 0;
        },
        5));
    // The hold must last, and the timer thread must go on taking heartbeats meanwhile; otherwise
    // the resume would never be read.
    ticks_pass(shm, 5);
    EXPECT_EQ(0, drained());
    send(shm->process_control_request, "<resume/>");
    EXPECT_TRUE(wait_until([&] { return drained() > 0; }, 3));
    send(shm->process_control_request, "<quit/>");
    EXPECT_EQ(0, exit_code(wait_child(pid, 10)));
    close(fds[0]);
}

// The worker is held inside its SIGALRM handler while suspended, where
// further SIGALRMs are blocked: an exit requested meanwhile must still end it.
TEST(RuntimeStart, QuitOrAbortWhileSuspendedEndsTheRun) {
    for (const EndRequest& c : kEndRequests) {
        TempSlot slot;
        MmapBlock block(slot.path());
        int pid = start_acting_child(slot);
        SHARED_MEM* shm = block.shm();
        send(shm->process_control_request, "<suspend/>");
        // SIGALRM shows as blocked while the worker is inside its handler. Without this wait the
        // exit request could arrive before the worker is held, and the case would go untested.
        EXPECT_TRUE(wait_until([&] { return signal_blocked(pid, SIGALRM); }, 5))
            << "the worker is never held in its handler";
        send(shm->process_control_request, c.msg);
        EXPECT_EQ(c.status, exit_code(wait_child(pid, 5))) << c.msg;
        EXPECT_FALSE(file_exists(slot.file("talox_lockfile"))) << c.msg;
    }
}

TEST(RuntimeStart, QuitOrAbortDuringCriticalSectionWaitsForItsEnd) {
    for (const EndRequest& c : kEndRequests) {
        TempSlot slot;
        MmapBlock block(slot.path());
        write_init_data(slot.file("init_data.xml"), -1);
        int pid = start_child(slot.path(), [] {
            TALOX_OPTIONS o = harness_options(true);
            if (talox_init_options(&o)) return 50;
            talox_begin_critical_section();
            // The test sends its request only once this file exists. Sent earlier, it could end
            // the run before the section begins.
            write_file("in_section", "");
            // The flags are set even though the runtime acts on requests itself, which lets the
            // worker see that an exit is pending.
            if (!wait_until([] { return talox_status.quit_request || talox_status.abort_request; },
                            5))
                return 51;
            // Several SIGALRMs pass (counted by the timer thread's ticks): no
            // exit inside the section.
            const int ticks = state.interrupt_count + 3;
            if (!wait_until([&] { return state.interrupt_count >= ticks; }, 5)) return 53;
            write_file("survived", "");
            // The pending exit has to happen inside this call: if it returned, the child would end
            // with 52 instead of the status of the request.
            talox_end_critical_section();
            return 52;
        });
        ASSERT_TRUE(wait_until([&] { return file_exists(slot.file("in_section")); }, 5));
        send(block.shm()->process_control_request, c.msg);
        EXPECT_EQ(c.status, exit_code(wait_child(pid, 10))) << c.msg;
        EXPECT_TRUE(file_exists(slot.file("survived"))) << c.msg;
    }
}

// The client is judged gone by the timer thread; the fake clock makes its
// ticks run without real waiting.
TEST(RuntimeStart, DeadClientEndsTheRunWhenActing) {
    // Makes a pid that no longer belongs to a process. The waitpid is needed, because a child that
    // has exited but isn't reaped still counts as existing.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    // In the first case no client pid is given and no heartbeat is ever sent, so the count of 300
    // ticks runs out. In the second the named process is found to be gone.
    struct Case {
        std::string extra, line;
    } cases[] = {
        {"", " No heartbeat from client for 30 sec - exiting\n"},
        {"<client_pid>" + std::to_string(gone) + "</client_pid>\n",
         " TALOX client no longer exists - exiting\n"},
    };
    for (const Case& c : cases) {
        TempSlot slot;
        MmapBlock block(slot.path());
        write_init_data(slot.file("init_data.xml"), -1, c.extra);
        int status = run_in_child(slot.path(), [] {
            // Set up before the start, so that the timer thread created by it runs on the fake
            // clock from its first tick.
            FAKE_CLOCK clock;
            TALOX_OPTIONS o = harness_options(true);
            if (talox_init_options(&o)) return 50;
            return idle();
        });
        EXPECT_EQ(0, exit_code(status)) << c.line;
        std::string err = read_file(slot.file("stderr.txt"));
        EXPECT_TRUE(has(err, c.line)) << err;
        EXPECT_TRUE(has(err, " timer handler: client dead, exiting\n")) << err;
    }
}

static double lock_wait_start;
// Takes the place of the runtime's fopen and notes how much fake time has passed when the
// temporary exit marker is about to be written. The start never returns in this test, so the time
// has to be taken from inside the exit. It calls the real fopen, not the table entry, which would
// lead back here. As a plain function it can't capture anything, hence the static start time.
static FILE* note_wait_then_fopen(const char* path, const char* mode) {
    if (!strcmp(path, "talox_temporary_exit.tmp")) {
        FILE* f = fopen("waited", "w");
        fprintf(f, "%.0f\n", fake_clock_now() - lock_wait_start);
        fclose(f);
    }
    return fopen(path, mode);
}

TEST(RuntimeStart, LockHeldByAnotherProcessEndsInTemporaryExit) {
    TempSlot slot;
    FILE_LOCK held;
    ASSERT_EQ(0, held.lock(slot.file("talox_lockfile").c_str()));
    int status = run_in_child(slot.path(), [] {
        FAKE_CLOCK clock;
        lock_wait_start = clock.now();
        sys_calls.fopen = note_wait_then_fopen;
        TALOX_OPTIONS o = harness_options(false);
        // The result isn't looked at because the call must not return: it tries the lock, waits 35
        // s of fake time, tries again and leaves through the temporary exit. 60 would show that it
        // came back.
        talox_init_options(&o);
        return 60;
    });
    EXPECT_EQ(0, exit_code(status));
    // The first line is the delay in seconds before the client should try again, the second the
    // reason.
    EXPECT_EQ("600\nWaiting to acquire lock\n", read_file(slot.file("talox_temporary_exit")));
    EXPECT_EQ("35\n", read_file(slot.file("waited")));
    std::string err = read_file(slot.file("stderr.txt"));
    EXPECT_TRUE(has(err, " Can't acquire lockfile (-154) - waiting 35s\n")) << err;
    EXPECT_TRUE(has(err, " Can't acquire lockfile (-154) - exiting\n")) << err;
    EXPECT_FALSE(file_exists(slot.file("talox_finish_called")));
    EXPECT_TRUE(file_exists(slot.file("talox_lockfile")));  // the holder's, left alone
}

TEST(RuntimeExit, FinishMarkerLines) {
    // A message is followed by a third line, which is empty when no notice is wanted. Without a
    // message the marker is the status line alone.
    struct Case {
        int status;
        const char* msg;
        bool notice;
        const char* expect;
    } cases[] = {
        {3, "bad input", true, "3\nbad input\nnotice\n"},
        {3, "bad input", false, "3\nbad input\n\n"},
        {0, nullptr, false, "0\n"},
    };
    for (const Case& c : cases) {
        TempSlot slot;
        int status = run_in_child(slot.path(), [&] {
            FAKE_CLOCK clock;
            // The runtime isn't started in this child, so the option that a start would have set
            // is set by hand.
            records.options.owns_slot = 1;
            talox_finish_message(c.status, c.msg, c.notice);
            return 98;
        });
        EXPECT_EQ(c.status, exit_code(status));
        EXPECT_EQ(c.expect, read_file(slot.file("talox_finish_called")));
    }
}

TEST(RuntimeExit, TemporaryExitMarkerLines) {
    // Unlike the finish marker, this one has no empty third line when the notice is off. The
    // notice belongs to the reason: with a null reason it is dropped, although it was asked for.
    struct Case {
        const char* reason;
        bool notice;
        const char* expect;
    } cases[] = {
        {"VM busy", false, "300\nVM busy\n"},
        {"VM busy", true, "300\nVM busy\nnotice\n"},
        {nullptr, true, "300\n"},
    };
    for (const Case& c : cases) {
        TempSlot slot;
        int status = run_in_child(slot.path(), [&] {
            talox_temporary_exit(300, c.reason, c.notice);
            return 70;
        });
        EXPECT_EQ(0, exit_code(status));
        EXPECT_EQ(c.expect, read_file(slot.file("talox_temporary_exit")));
        EXPECT_FALSE(file_exists(slot.file("talox_finish_called")));
    }
}

static FILE* refuse_fopen(const char*, const char*) {
    errno = EACCES;
    return nullptr;
}

TEST(RuntimeExit, TemporaryExitReturnsWhenTheMarkerCantBeCreated) {
    TempSlot slot;
    sys_calls.fopen = refuse_fopen;
    // Runs in the test process itself, which works only because the call fails: a successful one
    // would end the whole test program.
    int retval = talox_temporary_exit(300, "x", false);
    // The table is shared by the whole process, so the real calls are put back before anything
    // else can run into the failing one.
    sys_calls_reset();
    EXPECT_EQ(ERR_FOPEN, retval);
}

// These replacements fail as the real calls report it: a count of 0, EOF, or -1 with errno set.
static size_t fail_fwrite(const void*, size_t, size_t, FILE*) { return 0; }
static int fail_fflush(FILE*) { return EOF; }
static int fail_fsync(int) {
    errno = ENOSPC;
    return -1;
}
static int fail_rename(const char*, const char*) {
    errno = ENOSPC;
    return -1;
}

// A full disk at any step of writing an end marker leaves no marker at all,
// never an empty or cut one (which a client reads as a delay of 0), and the
// old marker, if any, whole. The failing step's error is returned.
TEST(RuntimeExit, EndMarkersAreWrittenWholeOrNotAtAll) {
    struct Case {
        const char* step;
        std::function<void()> fail;
        int error;
    } cases[] = {
        {"write", [] { sys_calls.fwrite = fail_fwrite; }, ERR_FWRITE},
        {"flush", [] { sys_calls.fflush = fail_fflush; }, ERR_FFLUSH},
        {"sync", [] { sys_calls.fsync = fail_fsync; }, ERR_FSYNC},
        {"rename", [] { sys_calls.rename = fail_rename; }, ERR_RENAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        TempSlot slot;
        c.fail();
        // Called in the test process, as the failing step makes it return its error instead of
        // exiting.
        int retval = talox_temporary_exit(300, "x", false);
        sys_calls_reset();
        EXPECT_EQ(c.error, retval);
        EXPECT_FALSE(file_exists(slot.file("talox_temporary_exit")));
        // The text is first written to this temporary name and then renamed, so a failure at any
        // step has to remove it too.
        EXPECT_FALSE(file_exists(slot.file("talox_temporary_exit.tmp")));
        // The finish still ends the process with its status, and says why
        // no marker is there.
        int status = run_in_child(slot.path(), [&] {
            FAKE_CLOCK clock;
            TALOX_OPTIONS o = harness_options(false);
            talox_init_options(&o);
            // Installed only after the start, so that the log and the lock are set up with the
            // real calls and just the finish meets the error.
            c.fail();
            talox_finish(3);
            return 98;
        });
        EXPECT_EQ(3, exit_code(status));
        EXPECT_FALSE(file_exists(slot.file("talox_finish_called")));
        EXPECT_TRUE(has(read_file(slot.file("stderr.txt")), "Can't write talox_finish_called"));
    }
}

// A write past the file-size limit fails instead of killing the process.
TEST(RuntimeStart, WritePastTheFileSizeLimitFailsWithoutASignal) {
    TempSlot slot;
    int status = run_in_child(slot.path(), [] {
        FAKE_CLOCK clock;
        TALOX_OPTIONS o = harness_options(false);
        if (talox_init_options(&o)) return 50;
        // Set in the child after the start, so the test process keeps its own limit. A write past
        // it raises SIGXFSZ, which kills a process by default; the child gets to the next line
        // only if the runtime keeps that from happening.
        struct rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit)) return 51;
        if (talox_replace_file("big", std::string(100000, 'x')) == 0) return 52;
        // The replacement of 100000 bytes exceeds the 4096 allowed, while "60\n" fits. Status 0
        // can therefore come only from this exit; 53 and 54 both mean that it returned.
        return talox_temporary_exit(60) == 0 ? 53 : 54;  // the marker is small
    });
    EXPECT_EQ(0, exit_code(status));
    EXPECT_EQ("60\n", read_file(slot.file("talox_temporary_exit")));
    EXPECT_FALSE(file_exists(slot.file("big")));
}

// Init data the client wrote but that can't be read leaves the runtime
// standalone, and says so: the harness must not run such a slot as its own.
TEST(RuntimeStart, UnreadableInitDataInAPreparedSlotIsReported) {
    // In the second case the mapped file alone shows that a client prepared the slot, so the lack
    // of init data counts as a failure. In the last nothing points to a client, and standalone is
    // the normal mode.
    struct Case {
        const char* name;
        const char* init_data;  // null: none
        bool mmap_file;
        bool failure;
    } cases[] = {
        {"broken init data", "<app_init_data><slot>3", false, true},
        {"no init data, the client's block", nullptr, true, true},
        {"nothing of a client", nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempSlot slot;
        if (c.init_data) write_file(slot.file("init_data.xml"), c.init_data);
        if (c.mmap_file) write_file(slot.file("talox_mmap_file"), std::string(4096, '\0'));
        bool expect = c.failure;
        int status = run_in_child(slot.path(), [expect] {
            FAKE_CLOCK clock;
            TALOX_OPTIONS o = harness_options(false);
            if (talox_init_options(&o)) return 50;
            if (!talox_is_standalone()) return 51;
            return (talox_init_data_failure() != 0) == expect ? 0 : 52;
        });
        EXPECT_EQ(0, exit_code(status));
    }
}

TEST(RuntimeExit, ParallelModeEndsWithTheWorkersExitCode) {
    TempSlot slot;
    int status = run_in_child(slot.path(), [] {
        FAKE_CLOCK clock;
        // Forks: the process started by the test stays behind as the supervisor, and the call
        // returns in the worker only.
        if (talox_init_parallel()) return 50;
        // Here only in the forked worker, which never owns the slot.
        if (records.options.owns_slot || records.options.fork_worker) return 51;
        talox_finish(3);
        return 98;
    });
    // The worker's 3 has to show up twice: as the exit status of the supervisor, the process
    // waited for here, and in the finish marker.
    EXPECT_EQ(3, exit_code(status));
    EXPECT_EQ("3\n", read_file(slot.file("talox_finish_called")));
    EXPECT_FALSE(file_exists(slot.file("talox_lockfile")));
}

TEST(RuntimeApi, MessagePrefix) {
    char buf[64];
    EXPECT_EQ(buf, talox_msg_prefix(buf, sizeof buf));
    std::string expect_tail = " (" + std::to_string(getpid()) + "):";
    std::string s(buf);
    // Eight characters of time as HH:MM:SS, then the pid: for pid 1234 the tail " (1234):" adds
    // another 8, 16 in all. An ASSERT, because the indexes below need that length.
    ASSERT_EQ(8 + expect_tail.size(), s.size()) << s;
    EXPECT_EQ(':', s[2]);
    EXPECT_EQ(':', s[5]);
    EXPECT_EQ(expect_tail, s.substr(8));
    // A size of 6 leaves room for five characters and the terminating null, so the prefix is cut
    // to HH:MM and not written past the size.
    talox_msg_prefix(buf, 6);
    EXPECT_EQ(s.substr(0, 5), std::string(buf));
}

TEST(RuntimeStart, DescendantsAreSuspendedResumedAndKilledWhenControlled) {
    TempSlot slot;
    MmapBlock block(slot.path());
    write_init_data(slot.file("init_data.xml"), -1);
    int pid = start_child(slot.path(), [] {
        TALOX_OPTIONS o = harness_options(true);
        o.control_descendants = 1;
        if (talox_init_options(&o)) return 50;
        pid_t grandchild = fork();
        if (grandchild == 0) {
            // A fork copies only the calling thread and no interval timer, so the grandchild has
            // nothing that could react to the client. If it stops or ends, the runtime in its
            // parent did it.
            for (;;) pause();
        }
        write_file("grandchild", std::to_string(grandchild));
        return idle();
    });
    ASSERT_TRUE(wait_until([&] { return !read_file(slot.file("grandchild")).empty(); }, 5));
    int grandchild = std::stoi(read_file(slot.file("grandchild")));
    SHARED_MEM* shm = block.shm();
    send(shm->process_control_request, "<suspend/>");
    // 'T' is the state of a stopped process.
    EXPECT_TRUE(wait_until([&] { return process_state(grandchild) == 'T'; }, 5));
    send(shm->process_control_request, "<resume/>");
    EXPECT_TRUE(wait_until([&] { return process_state(grandchild) != 'T'; }, 5));
    send(shm->process_control_request, "<quit/>");
    EXPECT_EQ(0, exit_code(wait_child(pid, 10)));
    EXPECT_TRUE(wait_until(
        [&] {
            // 0 means that the process is gone, 'Z' that it has ended but isn't reaped yet. Its
            // parent has exited by now, so reaping is up to another process and may come late.
            char s = process_state(grandchild);
            return s == 0 || s == 'Z';
        },
        5));
    // Keeps a failed test from leaving the grandchild paused for good.
    if (process_state(grandchild) != 0) kill(grandchild, SIGKILL);
}

TEST(RuntimeExit, ParallelModeSupervisorHandlesQuitAndAbort) {
    for (const EndRequest& c : kEndRequests) {
        TempSlot slot;
        MmapBlock block(slot.path());
        write_init_data(slot.file("init_data.xml"), -1);
        int pid = start_child(slot.path(), [] {
            if (talox_init_parallel()) return 50;
            // Written by the worker, so this pid differs from the one start_child returned, which
            // is the supervisor's.
            write_file("worker", std::to_string(getpid()));
            return idle();
        });
        ASSERT_TRUE(wait_until([&] { return !read_file(slot.file("worker")).empty(); }, 5));
        int worker = std::stoi(read_file(slot.file("worker")));
        send(block.shm()->process_control_request, "<suspend/>");
        // The worker is stopped as a whole process here, not held in a signal handler, while the
        // supervisor goes on reading requests.
        EXPECT_TRUE(wait_until([&] { return process_state(worker) == 'T'; }, 5));
        send(block.shm()->process_control_request, "<resume/>");
        send(block.shm()->process_control_request, c.msg);
        EXPECT_EQ(c.status, exit_code(wait_child(pid, 10))) << c.msg;
        // The worker isn't a child of the test and can't be waited for, so its state is polled
        // until it has ended.
        EXPECT_TRUE(wait_until(
            [&] {
                char s = process_state(worker);
                return s == 0 || s == 'Z';
            },
            5));
        EXPECT_FALSE(file_exists(slot.file("talox_lockfile")));
    }
}
