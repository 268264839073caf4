#include "runtime/talox_api.h"

#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/proc_util.h"
#include "lib/process.h"
#include "lib/syscalls.h"
#include "lib/util.h"
#include "runtime/diagnostics.h"
#include "runtime/proc_control.h"
#include "runtime/runtime_state.h"

#define LOCKFILE "talox_lockfile"
#define INIT_DATA_FILE "init_data.xml"
#define MMAPPED_FILE_NAME "talox_mmap_file"
#define FINISH_CALLED_FILE "talox_finish_called"
#define TEMPORARY_EXIT_FILE "talox_temporary_exit"

static const int kLockRetryWait = 35;
static const int kHeartbeatGiveupTicks = 300;

TALOX_STATUS talox_status;
const char* talox_api_version = "API_VERSION_7.5.0";

// Atomics can't be copied as a whole, so each field is loaded and stored by itself. The copy is
// therefore not one snapshot: the timer thread may change a later field while an earlier one is
// being copied.
TALOX_STATUS& TALOX_STATUS::operator=(const TALOX_STATUS& s) {
    no_heartbeat = s.no_heartbeat.load();
    suspended = s.suspended.load();
    quit_request = s.quit_request.load();
    reread_app_info = s.reread_app_info.load();
    abort_request = s.abort_request.load();
    wss = s.wss.load();
    max_wss = s.max_wss.load();
    network_suspended = s.network_suspended.load();
    return *this;
}

namespace talox_rt {

RUNTIME_STATE state;
RUNTIME_RECORDS records;
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

void reset_state() {
    reset_whole(state);
    reset_whole(records);
    reset_whole(talox_status);
}

// SIGALRM is blocked before the mutex is taken. Otherwise the handler could hold a suspended
// worker that owns the mutex, and the timer thread, waiting for the same mutex, could never apply
// the resume. The mutex is not recursive, so a thread must not build a second lock while it holds
// one.
RuntimeLock::RuntimeLock() : held_(true) {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, &saved_);
    pthread_mutex_lock(&mutex);
}

RuntimeLock::~RuntimeLock() { unlock(); }

// held_ lets a caller release early and the destructor run later without a second unlock. The
// signal mask comes last, so a pending SIGALRM is delivered with the mutex already free. The saved
// mask is restored rather than SIGALRM unblocked, because the timer thread keeps it blocked.
void RuntimeLock::unlock() {
    if (!held_) return;
    held_ = false;
    pthread_mutex_unlock(&mutex);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

// Whole seconds of a period read from the client's file; one that doesn't
// fit an int (converting it would be undefined) is cut to the range.
static int whole_seconds(double period) {
    // The negated test also sends NaN to 0, since NaN > 0 is false.
    if (!(period > 0)) return 0;
    return period >= INT_MAX ? INT_MAX : (int)period;
}

// The larger of the application's minimum and the client's period wins; 300 is used when both are
// 0. A minimum of 120 with a client period of 60.9 gives 120, and no minimum gives 60.
int checkpoint_period_seconds() {
    int p = std::max(state.app_min_checkpoint_period.load(),
                     whole_seconds(records.aid.checkpoint_period));
    return p ? p : 300;
}

double total_cpu_time(double base) {
    double t = 0;
    talox_calling_thread_cpu_time(t);
    return t + base;
}

// The timer code reads these values from state and not from the init data record, so a new reading
// of the file has to be followed by this copy.
static void refresh_timer_copies() {
    state.client_pid = records.aid.client_pid;
    state.fraction_done_start = records.aid.fraction_done_start;
    state.fraction_done_end = records.aid.fraction_done_end;
}

// The attached block's size in bytes; 0 when it can't be read.
static size_t block_size() {
    if (records.aid.shm_key == -1) {
        struct stat sb;
        return stat(MMAPPED_FILE_NAME, &sb) ? 0 : (size_t)sb.st_size;
    }
    struct shmid_ds ds;
    int id = shmget(records.aid.shm_key, 0, 0);
    return id < 0 || shmctl(id, IPC_STAT, &ds) ? 0 : (size_t)ds.shm_segsz;
}

// Attaches the client's block; one shorter than the eight channels, which
// would fault on first use, is refused like a missing one.
static int attach_block(void** pp) {
    int retval = records.aid.shm_key == -1 ? attach_shmem_mmap(MMAPPED_FILE_NAME, pp)
                                           : attach_shmem(records.aid.shm_key, pp);
    if (retval) return retval;
    size_t size = block_size();
    if (size >= sizeof(SHARED_MEM)) return 0;
    if (records.aid.shm_key == -1) {
        detach_shmem_mmap(*pp, size);
    } else {
        detach_shmem(*pp);
    }
    *pp = nullptr;
    return ERR_SHMGET;
}

// On failure the holder is deleted and the pointer set back to null, because a null app_client_shm
// is what the tick and the senders test before they touch a channel.
static void attach_shared_block() {
    state.app_client_shm = new APP_CLIENT_SHM;
    void* p = nullptr;
    int retval = attach_block(&p);
    if (retval) {
        delete state.app_client_shm;
        state.app_client_shm = nullptr;
        fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                PREFIX().s, -1);
        state.standalone = true;
        return;
    }
    state.app_client_shm->shm = (SHARED_MEM*)p;
}

// The client writes init_data.xml and, for a memory-mapped block, its file
// before it starts the application: either one marks the slot as the
// client's, even when the init data can't be read.
static bool client_prepared_slot() {
    return talox_file_or_symlink_exists(INIT_DATA_FILE) ||
           talox_file_or_symlink_exists(MMAPPED_FILE_NAME);
}

// 0 once the slot lock is held. When another process keeps it, the process
// ends with a temporary exit; the lock error is returned only if even the
// marker can't be written.
static int lock_slot() {
    int retval = records.file_lock.lock(LOCKFILE);
    if (!retval) return 0;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n", PREFIX().s, retval,
            kLockRetryWait);
    talox_sleep(kLockRetryWait);
    retval = records.file_lock.lock(LOCKFILE);
    if (!retval) return 0;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n", PREFIX().s, retval);
    talox_temporary_exit(600, "Waiting to acquire lock", false);
    return retval;
}

int talox_init_options_general(TALOX_OPTIONS& opt) {
    records.options = opt;
    if (!diagnostics_is_initialized()) {
        int retval = talox_init_diagnostics(TALOX_DIAG_DEFAULTS);
        if (retval) return retval;
    }
    talox_status.no_heartbeat = 0;
    talox_status.suspended = 0;
    talox_status.quit_request = 0;
    talox_status.abort_request = 0;

    if (records.options.owns_slot) {
        int retval = lock_slot();
        if (retval) return retval;
    }

    // A write past the file-size limit fails with EFBIG instead of killing
    // the process without a word.
    signal(SIGXFSZ, SIG_IGN);

    const bool prepared = client_prepared_slot();
    int parse_result = talox_parse_init_data_file();
    if (parse_result) {
        state.standalone = true;
        if (prepared) state.init_data_failure = parse_result;
    } else if (state.standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n", PREFIX().s);
    } else {
        attach_shared_block();
    }

    state.initial_wu_cpu_time = records.aid.wu_cpu_time;
    state.last_checkpoint_cpu_time = records.aid.wu_cpu_time;
    state.last_wu_cpu_time = records.aid.wu_cpu_time;
    state.fraction_done = -1;
    state.time_until_checkpoint = checkpoint_period_seconds();
    if (state.standalone) records.options.watch_client = 0;
    state.heartbeat_giveup_count = state.interrupt_count + kHeartbeatGiveupTicks;
    return 0;
}

void talox_exit(int status) {
    if (records.options.owns_slot && records.file_lock.locked) {
        int retval = records.file_lock.unlock(LOCKFILE);
        if (retval) {
            fprintf(stderr, "%s Can't unlock lockfile (%d)\n", PREFIX().s, retval);
            perror("file unlock failed");
        }
    }
    // The timer thread sets descendants_killed when it has killed them before handing over the
    // exit, so it isn't done twice.
    if (records.options.control_descendants && !state.descendants_killed) kill_descendants(0);
    talox_finish_diag();
    // _exit runs no atexit handlers or static destructors and flushes no stdio, so buffered output
    // has to be written here.
    fflush(nullptr);
    _exit(status);
}

// ---- parallel mode ----

// Decodes the child's wait status: a child that exited gives its exit code
// (passing the raw word to exit would turn exit(1), 256, into status 0).
static int child_exit_status(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : wait_status;
}

// One control message for the supervised child: -1 to go on, 0 to end
// supervision.
static int supervise_control(pid_t child) {
    char buf[MSG_CHANNEL_SIZE];
    if (!state.app_client_shm->shm->process_control_request.get_msg(buf)) return -1;
    if (strstr(buf, "<suspend/>")) {
        proc_signal(child, SIGSTOP);
    } else if (strstr(buf, "<resume/>")) {
        proc_signal(child, SIGCONT);
    } else if (strstr(buf, "<quit/>")) {
        return 0;
    } else if (strstr(buf, "<abort/>")) {
        proc_signal(child, SIGKILL);
        talox_exit(194);
    }
    return -1;
}

[[noreturn]] static void supervise_child(pid_t child) {
    for (;;) {
        talox_sleep(0.1);
        // The parent runs no timer thread, so it advances the tick itself; the heartbeat deadline
        // and the client pid probe are measured in it.
        ++state.interrupt_count;
        if (state.app_client_shm) {
            handle_heartbeat_msg();
            if (supervise_control(child) == 0) break;
            if (client_dead()) break;
        }
        if (state.interrupt_count % 10 == 0) {
            int status;
            // Asked on each tenth round of 0.1 s. The child's end becomes the task's end, and this
            // process writes the finish marker if it owns the slot.
            if (proc_wait(child, status, 0) == 1) talox_finish(child_exit_status(status));
        }
    }
    proc_signal(child, SIGKILL);
    talox_exit(0);
}

// Forks before this start creates the timer thread, since fork copies the calling thread alone.
// The child gives up the lock, heartbeat and control duties, so the parent is the one reader of
// those channels; it also clears fork_worker, or its talox_init_options call would fork again. It
// keeps report_progress, which the parent gives up, so one process sends the progress messages.
static int start_parallel() {
    pid_t child = proc_fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) {
        TALOX_OPTIONS& o = records.options;
        o.owns_slot = o.watch_client = o.accept_control = 0;
        o.fork_worker = o.control_descendants = 0;
        return talox_init_options(&o);
    }
    records.options.report_progress = 0;
    int retval = talox_init_options_general(records.options);
    if (retval) {
        proc_signal(child, SIGKILL);
        return retval;
    }
    supervise_child(child);
}

}  // namespace talox_rt

using namespace talox_rt;

static TALOX_OPTIONS default_options() {
    TALOX_OPTIONS o = TALOX_OPTIONS();
    o.owns_slot = o.watch_client = o.accept_control = 1;
    o.report_progress = o.act_on_control = 1;
    return o;
}

static int start_interval_timer() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = worker_signal_handler;
    // The signal arrives ten times a second; with SA_RESTART, system calls that can be restarted
    // go on instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGALRM, &sa, nullptr)) {
        perror("talox start_timer_thread() sigaction");
        return -1;
    }
    struct itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = 100000;
    value.it_interval = value.it_value;
    if (setitimer(ITIMER_REAL, &value, nullptr)) {
        perror("talox start_timer_thread() setitimer");
        return -1;
    }
    return 0;
}

int talox_init_options(TALOX_OPTIONS* opt) {
    if (records.options.fork_worker) return start_parallel();
    int retval = talox_init_options_general(*opt);
    if (retval) return retval;
    // Started after the general part has filled state and records, since the ticks read them.
    retval = start_timer_thread();
    if (retval) return retval;
    return start_interval_timer();
}

int talox_init() {
    if (!diagnostics_is_initialized()) {
        int retval = talox_init_diagnostics(TALOX_DIAG_DEFAULTS);
        if (retval) return retval;
    }
    TALOX_OPTIONS o = default_options();
    return talox_init_options(&o);
}

// The fork decision is taken on the options in force, so they are put in
// force before the start: this start does run the work in a child.
int talox_init_parallel() {
    records.options = default_options();
    records.options.fork_worker = 1;
    return talox_init_options(&records.options);
}

int talox_parse_init_data_file() {
    records.aid.clear();
    records.aid.checkpoint_period = 300;
    FILE* f = talox_fopen(INIT_DATA_FILE, "r");
    if (!f) {
        static bool told = false;  // the start reads the file, then the application again
        if (!told)
            fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                    PREFIX().s);
        told = true;
        refresh_timer_copies();
        return ERR_FOPEN;
    }
    int retval = parse_init_data_file(f, records.aid);
    fclose(f);
    refresh_timer_copies();
    if (retval) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n", PREFIX().s);
        return retval;
    }
    return 0;
}

int talox_get_init_data(APP_INIT_DATA& app_init_data) {
    app_init_data = records.aid;
    return 0;
}

int talox_get_init_data_p(APP_INIT_DATA* app_init_data) {
    *app_init_data = records.aid;
    return 0;
}

int talox_is_standalone() { return state.standalone ? 1 : 0; }

int talox_init_data_failure() { return state.init_data_failure; }

int talox_finish(int status) { talox_finish_message(status, nullptr, false); }

// The end markers are written whole or not at all: a client that finds a
// marker empty or cut would read a delay of 0 or a wrong status.
static void write_finish_marker(int status, const char* msg, bool is_notice) {
    std::string text = std::to_string(status) + "\n";
    if (msg) text += std::string(msg) + "\n" + (is_notice ? "notice" : "") + "\n";
    int retval = talox_replace_file(FINISH_CALLED_FILE, text);
    if (retval) {
        fprintf(stderr, "%s Can't write %s (%d); exiting with the status alone\n", PREFIX().s,
                FINISH_CALLED_FILE, retval);
    }
}

// The fraction is set before finishing, so the tick that sees finishing sends 1 as the last
// fraction. The 2 s wait spans about twenty ticks, which leaves time for that message; the timer
// thread is then switched off, the marker written and the process ended.
int talox_finish_message(int status, const char* msg, bool is_notice) {
    state.fraction_done = 1;
    fprintf(stderr, "%s called talox_finish(%d)\n", PREFIX().s, status);
    state.finishing = true;
    talox_sleep(2.0);
    state.talox_disable_timer_thread = true;
    if (records.options.owns_slot) write_finish_marker(status, msg, is_notice);
    talox_exit(status);
}

int talox_temporary_exit(int delay, const char* reason, bool is_notice) {
    std::string text = std::to_string(delay) + "\n";
    if (reason) {
        text += std::string(reason) + "\n";
        if (is_notice) text += "notice\n";
    }
    int retval = talox_replace_file(TEMPORARY_EXIT_FILE, text);
    if (retval) return retval;
    talox_exit(0);
}

// localtime_r and the caller's buffer avoid shared storage, so both threads can build prefixes at
// once. A size of 0 or less leaves buf untouched.
const char* talox_msg_prefix(char* buf, int size) {
    if (size <= 0) return buf;
    char tbuf[64];
    const char* text = nullptr;
    time_t x = time(nullptr);
    struct tm tm;
    if (x == (time_t)-1) {
        text = "time() failed";
    } else if (!localtime_r(&x, &tm)) {
        text = "localtime() failed";
    } else if (!strftime(tbuf, sizeof tbuf, "%H:%M:%S", &tm)) {
        text = "strftime() failed";
    } else if (snprintf(buf, size, "%s (%d):", tbuf, (int)getpid()) < 0) {
        text = "sprintf() failed";
    }
    if (text) snprintf(buf, size, "%s", text);
    return buf;
}
