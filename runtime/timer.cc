#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crash/backtrace.h"
#include "lib/filesys.h"
#include "lib/parse.h"
#include "lib/proc_util.h"
#include "lib/util.h"
#include "runtime/diagnostics.h"
#include "runtime/proc_control.h"
#include "runtime/runtime_state.h"

namespace talox_rt {

static const double kTick = 0.1;
static const int kHeartbeatGiveupTicks = 300;
// Ten seconds. check_client calls client_dead on multiples of ten ticks, so this should stay one
// too: with 105 the two would meet only every 210 ticks.
static const int kClientPidProbeTicks = 100;

// The sanitizers' runtimes need far more stack than the thread itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
static const size_t kStackSize = TIMER_THREAD_STACK_SIZE * 16;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
static const size_t kStackSize = TIMER_THREAD_STACK_SIZE * 16;
#else
static const size_t kStackSize = TIMER_THREAD_STACK_SIZE;
#endif
#else
static const size_t kStackSize = TIMER_THREAD_STACK_SIZE;
#endif

// SIGALRM goes to a thread that doesn't block it. The handler may hold its thread while suspended,
// so it must not run on the thread that applies the resume.
static void block_sigalrm() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

// ---- heartbeat and liveness ----

// Stores the finite number after `tag` in `out`; anything else is ignored.
static void read_number(const char* msg, const char* tag, std::atomic<double>& out) {
    const char* p = strstr(msg, tag);
    if (!p) return;
    p += strlen(tag);
    char* end;
    // strtod reports overflow through errno but doesn't reset it, so it is cleared first. An
    // overflow such as 1e999, text without a number, nan and inf leave out unchanged.
    errno = 0;
    double x = strtod(p, &end);
    if (end != p && errno == 0 && talox_is_finite(x)) out = x;
}

static void apply_heartbeat(const char* msg) {
    // Cleared on each message, so one without suspend_network lifts an earlier network suspension.
    talox_status.network_suspended = 0;
    if (strstr(msg, "<heartbeat/>"))
        state.heartbeat_giveup_count = state.interrupt_count + kHeartbeatGiveupTicks;
    read_number(msg, "<wss>", talox_status.wss);
    read_number(msg, "<max_wss>", talox_status.max_wss);
    bool b;
    if (parse_bool(msg, "suspend_network", b)) talox_status.network_suspended = b;
}

// ---- process control ----

static void apply_suspend() {
    if (!records.options.act_on_control) {
        talox_status.suspended = 1;
    } else if (state.in_critical_section) {
        state.suspend_request = true;
    } else {
        talox_status.suspended = 1;
        state.suspend_request = false;
        if (records.options.control_descendants) suspend_or_resume_descendants(false);
    }
}

// With act_on_control, a suspend still waiting for a critical section to end is cancelled, so the
// worker won't stop when it leaves. Clearing suspended at the end releases a worker held in the
// handler or in suspend_if_requested.
static void apply_resume() {
    if (records.options.act_on_control) {
        if (talox_status.suspended) {
            if (records.options.control_descendants) suspend_or_resume_descendants(true);
        } else if (state.suspend_request) {
            state.suspend_request = false;
        }
    }
    talox_status.suspended = 0;
}

static bool may_exit_now() { return records.options.act_on_control && !state.in_critical_section; }

// ---- once a second ----

static void count_down_checkpoint() {
    if (state.ready_to_checkpoint) return;
    // fetch_sub returns the old value, so 1 is taken off again for the test: at 1 it returns 1,
    // and 1 - 1 = 0 makes the checkpoint due. It is atomic because the worker may raise the value
    // at the same time.
    if (state.time_until_checkpoint.fetch_sub(1) - 1 <= 0) state.ready_to_checkpoint = true;
}

static void check_client() {
    if (!records.options.watch_client || !client_dead()) return;
    fprintf(stderr, "%s timer handler: client dead, exiting\n", PREFIX().s);
    if (may_exit_now()) exit_from_timer_thread(0);
    talox_status.no_heartbeat = 1;
}

static void report_progress() {
    if (!records.options.report_progress || talox_status.suspended) return;
    state.last_wu_cpu_time = total_cpu_time(state.initial_wu_cpu_time);
    update_app_progress(state.last_wu_cpu_time, state.last_checkpoint_cpu_time);
}

static void once_a_second() {
    count_down_checkpoint();
    check_client();
    report_progress();
    send_trickle_up_notice();
    // Loaded once, so the pointer tested is the pointer called even if the worker registers
    // another meanwhile. The callback runs on the timer thread, and a slow one delays the ticks.
    if (FUNC_PTR cb = state.timer_callback.load()) cb();
    send_graphics_addresses();
}

// ---- upload results ----

// The integer after "<status>" (base from its form) into status.
static bool parse_upload_status(const char* line, int& status) {
    const char* p = strstr(line, "<status>");
    if (!p) return false;
    p += strlen("<status>");
    char* end;
    // Base 0 reads 0x10 as 16 and 010 as 8.
    long v = strtol(p, &end, 0);
    if (end == p) return false;
    status = (int)v;
    return true;
}

// Opens a regular file for reading. Anything else in the slot under such a
// name (a pipe would block this thread in open, a device in read) is null.
static FILE* open_regular_file(const char* name) {
    // O_NONBLOCK lets the open of a pipe return at once. The type is checked on the open
    // descriptor, so the file checked is the file read. After a successful fdopen the stream owns
    // the descriptor; otherwise it is closed here.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat sb;
    FILE* f = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) ? fdopen(fd, "r") : nullptr;
    if (!f) close(fd);
    return f;
}

static void read_upload_status_file(const std::string& fname) {
    FILE* f = open_regular_file(fname.c_str());
    if (!f) {
        fprintf(stderr, "%s handle_file_upload_status: can't open %s\n", PREFIX().s, fname.c_str());
        return;
    }
    char line[256];
    char* got = fgets(line, sizeof line, f);
    fclose(f);
    int status;
    if (!got || !parse_upload_status(line, status)) {
        fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n", PREFIX().s,
                got ? line : fname.c_str());
        return;
    }
    // Drops the ten characters of the prefix, so talox_ufs_out.zip is recorded as out.zip. The
    // lock is taken here for the list alone, so callers must not hold it.
    UPLOAD_FILE_STATUS ufs{fname.substr(10, 255), status};
    RuntimeLock lock;
    records.upload_file_status.push_back(ufs);
}

// Returns the exit status, or -1 to go on. Quit and abort are kept in talox_status and tested
// again with each message, so one put off by a critical section can still be carried out by a
// later message. Quit is tested first: with both set and an exit allowed, the status is 0.
int apply_control_msg(const char* msg) {
    if (strstr(msg, "<suspend/>")) apply_suspend();
    if (strstr(msg, "<resume/>")) apply_resume();
    if (talox_status.quit_request || strstr(msg, "<quit/>")) {
        talox_status.quit_request = 1;
        if (may_exit_now()) return 0;
    }
    if (talox_status.abort_request || strstr(msg, "<abort/>")) {
        talox_status.abort_request = 1;
        if (may_exit_now()) {
            diagnostics_set_aborted_via_gui();
            PrintBacktrace();
            return 194;
        }
    }
    if (strstr(msg, "<reread_app_info/>")) talox_status.reread_app_info = 1;
    if (strstr(msg, "<network_available/>")) state.network_requested = false;
    return -1;
}

// The mutex is released before the exit is handed over, so that nothing the
// worker does before its next SIGALRM can block on it.
void handle_process_control_msg() {
    // An empty channel is one flag test: the lock (and its signal-mask calls)
    // is only taken when a message waits. Only this thread takes messages
    // off the channel, so it can't empty between the test and the take.
    if (!state.app_client_shm->shm->process_control_request.has_msg()) return;
    char buf[MSG_CHANNEL_SIZE];
    RuntimeLock lock;
    if (!state.app_client_shm->shm->process_control_request.get_msg(buf)) return;
    int exit_status = apply_control_msg(buf);
    lock.unlock();
    if (exit_status >= 0) exit_from_timer_thread(exit_status);
}

void handle_upload_file_status() {
    DirScanner dir(".");
    std::string name;
    while (dir.scan(name)) {
        if (name.compare(0, 10, "talox_ufs_") == 0) read_upload_status_file(name);
    }
}

void handle_trickle_down_msg() {
    char buf[MSG_CHANNEL_SIZE];
    if (!state.app_client_shm->shm->trickle_down.get_msg(buf)) return;
    if (strstr(buf, "<have_trickle_down/>")) state.have_trickle_down = true;
    if (strstr(buf, "<upload_file_status/>")) handle_upload_file_status();
}

void update_app_progress(double cpu_t, double cp_cpu_t) {
    if (state.standalone || !state.app_client_shm) return;
    char msg[MSG_CHANNEL_SIZE];
    msg[0] = 0;
    msg_append(msg, sizeof msg,
               "<current_cpu_time>%e</current_cpu_time>\n"
               "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
               cpu_t, cp_cpu_t);
    if (state.want_network) msg_append(msg, sizeof msg, "<want_network>1</want_network>\n");
    double fd = state.fraction_done;
    if (fd >= 0) {
        // Maps the task's own 0 to 1 onto its range from the init data: with start 0.2 and end
        // 0.6, a fraction of 0.5 is sent as 0.4.
        double start = state.fraction_done_start, end = state.fraction_done_end;
        msg_append(msg, sizeof msg, "<fraction_done>%e</fraction_done>\n",
                   start + fd * (end - start));
    }
    if (state.bytes_sent != 0)
        msg_append(msg, sizeof msg, "<bytes_sent>%f</bytes_sent>\n", state.bytes_sent.load());
    if (state.bytes_received != 0) {
        msg_append(msg, sizeof msg, "<bytes_received>%f</bytes_received>\n",
                   state.bytes_received.load());
    }
    state.app_client_shm->shm->app_status.send_msg(msg);
}

// A flag is taken before its notice goes out and put back if the channel
// was full, so a flag raised meanwhile by the worker is never lost.
void send_trickle_up_notice() {
    if (state.standalone || !state.app_client_shm) return;
    if (!state.have_new_trickle_up && !state.have_new_upload_file) return;
    bool tu = state.have_new_trickle_up.exchange(false);
    bool uf = state.have_new_upload_file.exchange(false);
    char msg[MSG_CHANNEL_SIZE];
    msg[0] = 0;
    if (tu) msg_append(msg, sizeof msg, "<have_new_trickle_up/>\n");
    if (uf) msg_append(msg, sizeof msg, "<have_new_upload_file/>\n");
    if (state.app_client_shm->shm->trickle_up.send_msg(msg)) return;
    if (tu) state.have_new_trickle_up = true;
    if (uf) state.have_new_upload_file = true;
}

// Both addresses share one channel. If the first was just sent, has_msg holds the second back
// until a later second, once the client has read; the flag is cleared only after the text is
// placed.
static void send_address(std::atomic<bool>& flag, const char* fmt, const char* text) {
    MSG_CHANNEL& ch = state.app_client_shm->shm->graphics_reply;
    if (!flag || ch.has_msg()) return;
    char msg[MSG_CHANNEL_SIZE];
    snprintf(msg, sizeof msg, fmt, text);
    if (ch.send_msg(msg)) flag = false;
}

void send_graphics_addresses() {
    if (!state.app_client_shm) return;
    RuntimeLock lock;
    send_address(state.send_web_graphics_url, "<web_graphics_url>%s</web_graphics_url>",
                 state.web_graphics_url);
    send_address(state.send_remote_desktop_addr, "<remote_desktop_addr>%s</remote_desktop_addr>",
                 state.remote_desktop_addr);
}

// The client's requests as the worker reads them from talox_status, one bit
// each.
enum : unsigned {
    kSuspended = 1,
    kNetworkSuspended = 2,
    kQuit = 4,
    kAbort = 8,
    kReread = 16,
    kNoHeartbeat = 32,
};

static unsigned request_bits() {
    return (talox_status.suspended ? kSuspended : 0u) |
           (talox_status.network_suspended ? kNetworkSuspended : 0u) |
           (talox_status.quit_request ? kQuit : 0u) | (talox_status.abort_request ? kAbort : 0u) |
           (talox_status.reread_app_info ? kReread : 0u) |
           (talox_status.no_heartbeat ? kNoHeartbeat : 0u);
}

// A request the worker acts on appeared, or a suspension (of the task or of
// the network) ended. A flag the worker clears itself (the re-read request)
// wakes nobody, nor does a heartbeat that repeats what the last one said.
static bool requests_changed(unsigned before, unsigned after) {
    const unsigned both_ways = kSuspended | kNetworkSuspended;
    return (after & ~before) != 0 || ((before ^ after) & both_ways) != 0;
}

static void tick_work() {
    ++state.interrupt_count;
    if (!talox_status.suspended) ++state.running_interrupt_count;
    if (state.app_client_shm) {
        if (records.options.watch_client) handle_heartbeat_msg();
        if (state.handle_trickle_downs) handle_trickle_down_msg();
        if (records.options.accept_control) handle_process_control_msg();
    }
    if (state.interrupt_count % 10 == 0) once_a_second();
}

void timer_tick() {
    if (state.talox_disable_timer_thread) return;
    if (state.finishing) {
        if (records.options.report_progress) {
            state.last_wu_cpu_time = total_cpu_time(state.initial_wu_cpu_time);
            update_app_progress(state.last_wu_cpu_time, state.last_checkpoint_cpu_time);
        }
        state.talox_disable_timer_thread = true;
        return;
    }
    // The worker's sleep between passes ends at once on a new request, so
    // that it is acted on now rather than after the rest of its second.
    const unsigned before = request_bits();
    tick_work();
    if (requests_changed(before, request_bits())) talox_wake();
}

}  // namespace talox_rt

using namespace talox_rt;

void handle_heartbeat_msg() {
    char buf[MSG_CHANNEL_SIZE];
    if (!state.app_client_shm || !state.app_client_shm->shm->heartbeat.get_msg(buf)) return;
    apply_heartbeat(buf);
}

// A known pid decides alone, probed every 100 ticks; between probes the answer is false. Without a
// pid the deadline must be passed, not just reached: set at tick 0 it is 300, and with no
// heartbeat the once-a-second check first reports the client gone at 310.
bool client_dead() {
    if (int pid = state.client_pid) {
        if (state.interrupt_count % kClientPidProbeTicks == 0 && !process_exists(pid)) {
            fprintf(stderr, "%s TALOX client no longer exists - exiting\n", PREFIX().s);
            return true;
        }
        return false;
    }
    if (state.interrupt_count > state.heartbeat_giveup_count) {
        fprintf(stderr, "%s No heartbeat from client for 30 sec - exiting\n", PREFIX().s);
        return true;
    }
    return false;
}

void exit_from_timer_thread(int status) {
    if (records.options.control_descendants) {
        kill_descendants(0);
        state.descendants_killed = true;
    }
    // The status is stored before the flag, because the handler reads the flag first and then the
    // status. pthread_exit ends this thread alone; the process goes on until the worker's next
    // SIGALRM.
    state.worker_thread_exit_status = status;
    state.worker_thread_exit_flag = true;
    pthread_exit(nullptr);
}

// While the worker is held here SIGALRM stays blocked, so an exit that the
// timer thread hands over meanwhile is carried out from inside the wait.
void worker_signal_handler(int) {
    // The handler can interrupt the application between a failed call and its look at errno.
    int saved_errno = errno;
    if (state.worker_thread_exit_flag) talox_exit(state.worker_thread_exit_status);
    if (records.options.act_on_control) {
        // A worker that has opened a critical section since suspended was set isn't held here; a
        // later SIGALRM holds it once it has left.
        while (talox_status.suspended && !state.in_critical_section) {
            talox_sleep(1);
            if (state.worker_thread_exit_flag) talox_exit(state.worker_thread_exit_status);
        }
    }
    errno = saved_errno;
}

void* timer_thread(void*) {
    block_sigalrm();
    for (;;) {
        talox_sleep(kTick);
        timer_tick();
    }
}

int start_timer_thread() {
    // Without act_on_control the SIGALRM handler has nothing to do on the
    // worker (no exit is handed over, no suspension held): the worker then
    // blocks the signal too, and the interval timer wakes no thread at all.
    if (!records.options.act_on_control) block_sigalrm();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_t thread;
    int retval = pthread_create(&thread, &attr, timer_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (retval) {
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d", PREFIX().s, retval);
        return retval;
    }
    pthread_detach(thread);
    return 0;
}
