/*
 * Runs one application in a slot folder and plays the client to it: it prepares the slot and the
 * message block, starts the program, feeds it control messages and heartbeats, and records what
 * comes back. run() drives everything from a single loop: setup, start_app, then a tick about ten
 * times a second until wait_app sees the exit. After an exit, the marker files decide between
 * another run and the end. Outgoing messages pass through two queues that flush_queues empties
 * into the block as room appears, while incoming ones update the counters and lists that the
 * summary prints at the end. Event times are seconds since the first start, and cleanup() gives
 * back the terminal, the processes and the block on each way out.
 */
#include "sim/client/client.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "lib/platform/descriptors.h"
#include "sim/client/checks.h"
#include "sim/client/run_report.h"
#include "sim/client/slot.h"

namespace client {

namespace {

// Set by request_stop and polled by the loops in run(). The type is one that a signal handler may
// write, and nothing here sets it back to 0, so a stop request holds for good.
volatile sig_atomic_t g_stop = 0;

// Wall-clock seconds with a microsecond fraction. This clock can be set back while the client
// runs, which is why count_app_elapsed clamps its differences at 0.
double now_s() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// Finds the first plain <tag> and returns the text up to its closing tag, so "<a>5</a>" with tag
// "a" gives "5". A missing tag and an empty element both give "", and without a closing tag the
// rest of the text is returned. An opening tag with attributes does not match.
std::string xml_value(const std::string& text, const std::string& tag) {
    std::string open = "<" + tag + ">";
    size_t b = text.find(open);
    if (b == std::string::npos) return "";
    b += open.size();
    size_t e = text.find("</" + tag + ">", b);
    return text.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

const char* channel_name(int c) {
    switch (c) {
        case kProcessControl:
            return "process_control";
        case kGraphicsReply:
            return "graphics_reply";
        case kHeartbeat:
            return "heartbeat";
        case kAppStatus:
            return "app_status";
        case kTrickleUp:
            return "trickle_up";
        case kTrickleDown:
            return "trickle_down";
        default:
            return "?";
    }
}

// What a message the client sends means, in words for the event log.
std::string sent_in_words(const std::string& msg) {
    static const struct {
        const char* message;
        const char* words;
    } kWords[] = {{"<suspend/>", "asked the application to suspend"},
                  {"<resume/>", "asked the application to resume"},
                  {"<quit/>", "asked the application to quit"},
                  {"<abort/>", "asked the application to abort"},
                  {"<reread_app_info/>", "asked the application to re-read init_data.xml"},
                  {"<network_available/>", "told the application the network is available"},
                  {"<have_trickle_down/>", "told the application a trickle-down is waiting"},
                  {"<upload_file_status/>", "told the application an upload status is ready"}};
    // The match is on the whole message, so one with extra content falls through to the raw "sent
    // ..." form below and is still logged.
    for (const auto& w : kWords)
        if (msg == w.message) return w.words;
    return "sent " + msg;
}

// Flattens a message for one log line: "a\nb\n" becomes "a b".
std::string one_line(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// A marker's first line (status or delay) and its message, and whether that
// is shown to the volunteer as a notice: "86400 s", "0, message 'done' (a notice)".
std::string marker_words(const std::string& text, const char* unit) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.empty()) return "(empty marker)";
    // The word notice counts only as the last line. It is removed here so that it does not end up
    // in the message built from the lines after the first.
    const bool notice = lines.back() == "notice";
    if (notice) lines.pop_back();
    std::string message;
    for (size_t i = 1; i < lines.size(); ++i)
        if (!lines[i].empty()) message += (message.empty() ? "" : " ") + lines[i];
    std::string words = lines[0] + unit;
    if (!message.empty()) words += ", message '" + message + "'" + (notice ? " (a notice)" : "");
    return words;
}

// The folder of the simulator's programs: libexec/guestwarden beside the
// installed bin/, or the build tree's folder that holds talox-client itself.
std::string simulator_dir() {
    char self[4096];
    // readlink does not terminate the string, so one byte of the buffer is held back for the 0
    // written below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return "";
    self[n] = 0;
    std::string bin = self;
    bin = bin.substr(0, bin.rfind('/'));
    // For /opt/x/bin/talox-client, bin is /opt/x/bin and prefix is /opt/x, so
    // /opt/x/libexec/guestwarden is tried first and /opt/x/bin second. A folder counts only if it
    // holds an executable VBoxManage; with neither, the result is "".
    std::string prefix = bin.substr(0, bin.rfind('/'));
    for (const std::string& d : {prefix + "/libexec/guestwarden", bin})
        if (access((d + "/VBoxManage").c_str(), X_OK) == 0) return d;
    return "";
}

// Refuses an output file that can't be written before anything runs.
bool check_writable(const std::string& path, const char* what, std::string* err) {
    if (path.empty() || path == "-") return true;
    // Append mode tests for write permission without truncating an existing file. A file that does
    // not exist yet is created, empty.
    FILE* f = fopen(path.c_str(), "a");
    if (!f) {
        *err = std::string("can't write ") + what + " " + path + ": " + strerror(errno);
        return false;
    }
    fclose(f);
    return true;
}

// Each XML fragment must be well-formed; the message says where it is not.
bool fragments_parse(const Options& o, std::string* err) {
    // Stops at the first faulty file, so *err describes that one. An option left empty, or a file
    // that read_file can't read, is passed over here.
    for (const std::string* path :
         {&o.prefs_xml, &o.host_xml, &o.proxy_xml, &o.project_prefs_xml}) {
        std::string text;
        if (!path->empty() && read_file(*path, &text) && !check_fragment_syntax(*path, text, err))
            return false;
    }
    return true;
}

}  // namespace

// Does no more than set the flag, so a signal handler can call it. The killing and reporting
// happen later, when run() next looks at the flag.
void Client::request_stop() { g_stop = 1; }

Client::~Client() { cleanup(); }

// A timeout of 0 or less means no limit. The time runs from the first start and covers restarts
// and the waits between them.
bool Client::past_timeout() const { return o_.timeout > 0 && since_start() >= o_.timeout; }

// Reads 0 until the first successful start_app sets t0_, so anything reported during setup is
// stamped 0. Restarts leave t0_ alone, which keeps one time line over all runs.
double Client::since_start() const { return t0_ == 0 ? 0 : now_s() - t0_; }

std::string Client::state() const {
    // With no process, runs_ is ahead of restarts_ once a run has ended (1 against 0 after the
    // first), which means a restart is pending. Before the first start both are 0, hence
    // "waiting".
    if (app_ <= 0) return restarts_ < runs_ ? "restarting" : "waiting";
    return suspended_ ? "suspended" : "running";
}

bool Client::put_simulator_on_path(std::string* err) {
    std::string dir = simulator_dir();
    if (dir.empty()) {
        *err = "--sim: no simulated VBoxManage in libexec/guestwarden beside talox-client's folder";
        return false;
    }
    const char* path = getenv("PATH");
    // The simulator's folder goes in front so that its VBoxManage is found before an installed
    // one. The colon is added only when PATH has content, since an empty entry at the end would
    // mean the current directory. The application inherits the new value when it is forked.
    std::string value = dir + (path && *path ? ":" + std::string(path) : "");
    setenv("PATH", value.c_str(), 1);
    rep_.event(0, "note", JsonObject().str("simulator", dir), "using the simulator in " + dir);
    return true;
}

// The steps build on each other: the report is opened first because later steps log to it, and the
// output files are tested before the slot is touched. On failure it returns with whatever it has
// made so far still in place; run() then calls cleanup().
bool Client::setup(std::string* err) {
    if (!rep_.open(o_.timeline, o_.quiet, !o_.report.empty(), err)) return false;
    if (!check_writable(o_.summary, "summary", err) || !check_writable(o_.report, "report", err))
        return false;
    if (o_.sim && !put_simulator_on_path(err)) return false;
    if (!place_inputs(o_, err)) return false;
    // Must come before the application starts, because clean_up_vms later treats as the
    // application's own those VMs that were not there at this point.
    watch_vms_ = vms_.note_before(o_.slot);
    SlotSetup s;
    s.shm_key = o_.sysv ? o_.shm_key : -1;
    s.client_pid = 0;
    if (o_.client_pid == Options::kGive) s.client_pid = static_cast<int>(getpid());
    if (o_.client_pid == Options::kPlaceholder) {
        pid_t parent = getpid();
        placeholder_ = fork();
        if (placeholder_ < 0) {
            *err = std::string("fork: ") + strerror(errno);
            return false;
        }
        if (placeholder_ == 0) {
            // Lives until killed, or until the client itself is gone.
            while (getppid() == parent) sleep(1);
            // _exit leaves without running the exit handlers or flushing the stdio buffers copied
            // from the client, which would otherwise be written twice.
            _exit(0);
        }
        s.client_pid = static_cast<int>(placeholder_);
    }
    if (!fragments_parse(o_, err) || !write_init_data(o_, s, err)) return false;
    bool ok = o_.sysv ? shm_.create_sysv(o_.shm_key, err)
                      : shm_.create_mmap(o_.slot + "/talox_mmap_file", err);
    if (!ok) return false;
    actions_ = o_.actions;
    // tick() walks this list with a single index and stops at the first action that is not due, so
    // it must be ordered by time. The stable sort keeps actions with equal times in the order they
    // were given: a suspend and a resume both at 5 stay in that order.
    std::stable_sort(
        actions_.begin(), actions_.end(),
        [](const ScheduledAction& a, const ScheduledAction& b) { return a.at < b.at; });
    heartbeat_on_ = o_.heartbeat;
    // Comes last so that a setup that fails has not switched the terminal's mode.
    start_interactive();
    return true;
}

// Forks and execs the application and learns through a pipe whether exec worked. Both ends are
// close-on-exec: a successful exec closes the child's write end and the parent reads end of file,
// while a failure sends errno as one int. So the call returns only once the outcome is known, and
// app_, runs_ and t0_ change only on success.
bool Client::start_app(std::string* err) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        *err = std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::vector<std::string> args;
    args.push_back(o_.app);
    args.insert(args.end(), o_.app_args.begin(), o_.app_args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must therefore not change or go away
    // before exec.
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char app_abs[4096];
    std::string app = o_.app;
    // The child changes into the slot before exec, so a relative path such as ./app is resolved
    // here, against the client's own directory. A bare name is left alone for execvp to look up in
    // PATH. argv[0] keeps the form the user gave.
    if (app.find('/') != std::string::npos && realpath(app.c_str(), app_abs)) app = app_abs;

    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) {
        // The signal mask survives exec; without this the application would start with its signals
        // blocked.
        sigprocmask(SIG_SETMASK, &old, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);  // an ignored disposition would survive exec
        // Gives the application a process group whose id is its pid, so that kill(-pid) also
        // reaches the children it leaves in that group. It also keeps a Ctrl-C on the terminal
        // from going straight to the application, so the client decides how the run ends.
        setpgid(0, 0);
        // Nothing of the client, or of whoever started it, reaches the application.
        platform_close_descriptors_from(3, pipefd[1]);
        // The application runs in a background process group: a read from the
        // terminal would stop it, and the terminal's input is the client's.
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0 && null_fd != STDIN_FILENO) {
            dup2(null_fd, STDIN_FILENO);
            close(null_fd);
        }
        int e = 0;
        if (chdir(o_.slot.c_str()) != 0) {
            e = errno;
        } else {
            if (app.find('/') != std::string::npos)
                execv(app.c_str(), argv.data());
            else
                execvp(app.c_str(), argv.data());
            e = errno;
        }
        ssize_t w = write(pipefd[1], &e, sizeof(e));
        (void)w;
        // Reached only when chdir or exec failed. The parent takes the error from the pipe, not
        // from this status.
        _exit(127);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    // The parent's copy of the write end must be closed before the read below, or end of file
    // would never arrive and the read would hang after a successful exec.
    close(pipefd[1]);
    if (pid < 0) {
        close(pipefd[0]);
        *err = std::string("fork: ") + strerror(errno);
        return false;
    }
    int e = 0;
    ssize_t n = read(pipefd[0], &e, sizeof(e));
    close(pipefd[0]);
    if (n == static_cast<ssize_t>(sizeof(e))) {
        // Collects the failed child so that it does not stay behind as a zombie.
        waitpid(pid, nullptr, 0);
        *err = "can't start " + o_.app + ": " + strerror(e);
        return false;
    }
    app_ = pid;
    runs_++;
    // Set on the first run only; a restart must not move the origin of the event times.
    if (t0_ == 0) t0_ = now_s();
    rep_.event(since_start(), "start", JsonObject().integer("run", runs_).integer("pid", pid),
               "started " + o_.app + " (pid " + std::to_string(pid) + ", run " +
                   std::to_string(runs_) + ")");
    return true;
}

// Queues first and then tries to send, so a new message can't overtake older ones still waiting on
// the same channel.
void Client::queue_control(double now, const std::string& msg) {
    control_queue_.push_back(msg);
    flush_queues(now);
}

void Client::flush_queues(double now) {
    // Messages for an application that is not running wait for the next
    // start: the block is cleared before it.
    if (app_ <= 0) return;
    auto flush = [&](std::vector<std::string>* q, int channel) {
        // A message leaves its queue only after send has accepted it. If the channel refuses, the
        // loop ends and the message stays in front for the next tick, which keeps the order within
        // a channel. The two queues are independent, so no order holds between them.
        while (!q->empty() && shm_.send(channel, q->front())) {
            rep_.event(now, "send",
                       JsonObject().str("channel", channel_name(channel)).str("text", q->front()),
                       sent_in_words(q->front()));
            q->erase(q->begin());
        }
    };
    flush(&control_queue_, kProcessControl);
    flush(&trickle_down_queue_, kTrickleDown);
}

// Carries out one named action from the --at schedule or from the keyboard. A name it does not
// know does nothing, so run_command checks the word beforehand.
void Client::run_action(double now, const std::string& a) {
    if (a == "suspend" || a == "resume" || a == "quit" || a == "abort" || a == "reread_app_info" ||
        a == "network_available") {
        // Lets wait_app and the summary tell an exit the client asked for from a crash of the
        // application's own accord.
        if (a == "abort") abort_sent_ = true;
        if (a == "suspend") suspended_ = true;
        if (a == "resume") suspended_ = false;
        queue_control(now, "<" + a + "/>");
    } else if (a == "trickle_down") {
        // Counts on through restarts, so the files are trickle_down_1.xml, trickle_down_2.xml and
        // so on, and no later one replaces an earlier one within the session.
        trickle_downs_++;
        std::string name = "trickle_down_" + std::to_string(trickle_downs_) + ".xml";
        // Written under a hidden name and renamed, so the application never
        // finds a half-written file.
        std::string tmp = o_.slot + "/.partial", path = o_.slot + "/" + name;
        FILE* f = fopen(tmp.c_str(), "w");
        bool ok = f != nullptr;
        if (f) {
            fprintf(f, "<trickle_down>\n<variety>desk</variety>\n<n>%d</n>\n</trickle_down>\n",
                    trickle_downs_);
            // Buffered text may reach the disk only at fclose, so a full disk can show up here;
            // the rename takes place only if that succeeded.
            ok = fclose(f) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
        }
        if (!ok) {
            unlink(tmp.c_str());
            rep_.event(now, "error", JsonObject().str("file", name),
                       "can't write " + path + ": " + strerror(errno));
            return;
        }
        rep_.event(now, "trickle_down", JsonObject().str("file", name), "dropped " + name);
        // Announced only after the rename, so the file is in place when the application hears of
        // it. With no application running, the message waits in the queue.
        trickle_down_queue_.push_back("<have_trickle_down/>");
        flush_queues(now);
    } else if (a == "heartbeat_stop" || a == "heartbeat_start") {
        heartbeat_on_ = a == "heartbeat_start";
        rep_.event(now, a, JsonObject(),
                   heartbeat_on_ ? "heartbeats resumed" : "heartbeats stopped");
    } else if (a == "kill_client") {
        if (placeholder_ <= 0) {
            rep_.event(now, "note", JsonObject().str("action", a),
                       "kill_client: no placeholder client (start with --client-pid placeholder)");
        } else {
            kill(placeholder_, SIGKILL);
            // Until it is waited for, a killed process remains as a zombie and its pid still looks
            // alive to anyone probing it. The wait makes the pid really disappear.
            waitpid(placeholder_, nullptr, 0);
            rep_.event(now, "client_gone", JsonObject().integer("pid", placeholder_),
                       "placeholder client process ended");
            // Keeps cleanup() from signalling a pid that the system may have given to another
            // process, and makes a second kill_client end in the note above.
            placeholder_ = -1;
        }
    }
}

// Sends at most one heartbeat a second. Negative wss and max_wss mean not given and leave the
// element out, while 0 is sent; with wss 1000000 the message is
// <heartbeat/><wss>1000000.000000</wss>.
void Client::heartbeat(double now) {
    if (!heartbeat_on_ || now - last_heartbeat_ < 1.0) return;
    std::string msg = "<heartbeat/>";
    char b[128];
    if (o_.wss >= 0) {
        snprintf(b, sizeof(b), "<wss>%f</wss>", o_.wss);
        msg += b;
    }
    if (o_.max_wss >= 0) {
        snprintf(b, sizeof(b), "<max_wss>%f</max_wss>", o_.max_wss);
        msg += b;
    }
    if (o_.suspend_network) msg += "<suspend_network>1</suspend_network>";
    if (shm_.send(kHeartbeat, msg)) {
        // Moves only when the block accepted the message, so a refused heartbeat is tried again on
        // the next tick instead of a second later.
        last_heartbeat_ = now;
        rep_.event(now, "send", JsonObject().str("channel", "heartbeat").str("text", msg), "");
    }
}

// Takes at most one message from each channel per call. It also runs once after an exit, to pick
// up what the application left in the block since the last tick.
void Client::read_app_channels(double now) {
    std::string m;
    if (shm_.take(kAppStatus, &m)) {
        status_messages_++;
        // The last known value goes in as the fallback, so a status message that lacks a field
        // leaves that figure as it was.
        cpu_ = xml_number(m, "current_cpu_time", cpu_);
        checkpoint_cpu_ = xml_number(m, "checkpoint_cpu_time", checkpoint_cpu_);
        fraction_ = xml_number(m, "fraction_done", fraction_);
        bytes_sent_ = xml_number(m, "bytes_sent", bytes_sent_);
        bytes_received_ = xml_number(m, "bytes_received", bytes_received_);
        rep_.event(now, "recv", JsonObject().str("channel", "app_status").str("text", m), "");
    }
    if (shm_.take(kGraphicsReply, &m)) {
        std::string url = xml_value(m, "web_graphics_url");
        std::string rdp = xml_value(m, "remote_desktop_addr");
        // A reply may carry only one of the two addresses; the other keeps its earlier value.
        if (!url.empty()) web_url_ = url;
        if (!rdp.empty()) rdp_addr_ = rdp;
        std::string words;
        if (!url.empty()) words = "web address " + url;
        if (!rdp.empty())
            words += (words.empty() ? "remote desktop at " : ", remote desktop at ") + rdp;
        rep_.event(
            now, "recv", JsonObject().str("channel", "graphics_reply").str("text", m),
            "the application reports its " + (words.empty() ? "graphics: " + one_line(m) : words));
    }
    if (shm_.take(kTrickleUp, &m)) {
        // The trickle-up and upload events that follow say what it announced.
        rep_.event(now, "recv", JsonObject().str("channel", "trickle_up").str("text", m), "");
        handle_trickle_up_notice(now, m);
    }
}

// Works from the files in the slot, and the text only says which kinds to look for. That lets
// run() call it after an exit with both notices made up. If no file is found, nothing is recorded.
void Client::handle_trickle_up_notice(double now, const std::string& text) {
    if (text.find("<have_new_trickle_up/>") != std::string::npos) {
        std::string path = o_.slot + "/trickle_up.xml", body;
        if (read_protocol_file(path, &body)) {
            trickles_.push_back(body);
            // Removed once read, so that a later notice, or the final look after the exit, does
            // not count the same trickle twice.
            unlink(path.c_str());
            std::string variety = xml_value(body, "variety");
            rep_.event(now, "trickle_up", JsonObject().str("text", body),
                       "trickle-up" + (variety.empty() ? "" : " '" + variety + "'") +
                           " received (" + std::to_string(body.size()) +
                           " bytes; the text is in the timeline)");
        }
    }
    if (text.find("<have_new_upload_file/>") != std::string::npos) scan_upload_requests(now);
}

void Client::scan_upload_requests(double now) {
    DIR* d = opendir(o_.slot.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name, logical;
        if (!upload_request_name(n, &logical)) continue;
        // Deleting the request file is what keeps the next scan from recording it again.
        unlink((o_.slot + "/" + n).c_str());
        // The answer falls due upload_delay seconds from now: a request seen at 3.0 with a delay
        // of 2 is answered by the first tick at or after 5.0.
        uploads_.push_back(Upload{logical, now + o_.upload_delay, false, o_.upload_status});
        rep_.event(now, "upload_request", JsonObject().str("name", logical),
                   "upload requested: " + logical);
    }
    closedir(d);
}

void Client::answer_uploads(double now) {
    bool any = false;
    for (Upload& u : uploads_) {
        if (u.answered || now < u.answer_at) continue;
        FILE* f = fopen((o_.slot + "/talox_ufs_" + u.name).c_str(), "w");
        // The upload stays unanswered and is tried again on the next tick.
        if (!f) continue;
        fprintf(f, "<status>%d</status>\n", u.status);
        fclose(f);
        u.answered = true;
        any = true;
        rep_.event(now, "upload_status",
                   JsonObject().str("name", u.name).integer("status", u.status),
                   "upload of " + u.name + " done, status " + std::to_string(u.status));
    }
    // One message covers all the uploads answered in this pass, and it goes out after their status
    // files have been written and closed.
    if (any) {
        trickle_down_queue_.push_back("<upload_file_status/>");
        flush_queues(now);
    }
}

void Client::start_interactive() {
    // -1 means the user did not choose, so commands are read only if standard input is a terminal.
    if (o_.interactive == -1) o_.interactive = isatty(STDIN_FILENO) ? 1 : 0;
    // When commands were asked for but the input is a pipe or file, this returns with
    // o_.interactive still 1: read_stdin then takes commands from it, and no terminal mode is
    // changed. The tcgetattr call also saves the settings that stop_interactive puts back.
    if (o_.interactive != 1 || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_tty_) != 0)
        return;
    // Characters are read one by one and echoed on the status line, which is
    // redrawn every tick and would otherwise wipe what the user types.
    struct termios raw = saved_tty_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // With both values 0, a read returns at once with whatever has been typed, so the main loop is
    // not held up.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tty_raw_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

// Can be called repeatedly: after the first call tty_raw_ is false and the terminal is left alone.
// Both the end of input and cleanup() come through here.
void Client::stop_interactive() {
    if (tty_raw_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_tty_);
    tty_raw_ = false;
}

void Client::run_command(double now, std::string word) {
    // Trims both ends, so "  quit \r" becomes "quit". For a blank line find_first_not_of gives
    // npos and everything is erased; the next line then computes npos + 1, which is 0, and erases
    // nothing more.
    word.erase(0, word.find_first_not_of(" \t"));
    word.erase(word.find_last_not_of(" \t\r") + 1);
    if (word.empty()) return;
    static const char* kKnown[] = {
        "suspend",           "resume",       "quit",           "abort",           "reread_app_info",
        "network_available", "trickle_down", "heartbeat_stop", "heartbeat_start", "kill_client"};
    if (std::find(std::begin(kKnown), std::end(kKnown), word) != std::end(kKnown)) {
        run_action(now, word);
        return;
    }
    rep_.end_status_line();
    if (word != "help") fprintf(stderr, "unknown command '%s'; ", word.c_str());
    fprintf(stderr,
            "commands: suspend resume quit abort reread_app_info network_available "
            "trickle_down heartbeat_stop heartbeat_start kill_client\n");
}

// Collects typed characters in input_ over as many ticks as it takes and runs the line at a
// newline or carriage return. After "\r\n" the second character yields an empty command, which
// run_command ignores.
void Client::read_stdin(double now) {
    if (o_.interactive != 1) return;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    // A zero timeout makes this a mere look. POLLHUP is let through because a closed pipe has to
    // be read to find its end.
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return;
    char buf[256];
    ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    bool eof = n <= 0;
    for (ssize_t i = 0; i < n && !eof; i++) {
        char c = buf[i];
        if (c == '\n' || c == '\r') {
            run_command(now, input_);
            input_.clear();
        } else if (c == 0x7f || c == '\b') {
            if (!input_.empty()) input_.pop_back();
        } else if (c == 0x04) {  // end of input typed on a terminal
            // Ctrl-D ends the input only on an empty line; in the middle of a line it is ignored.
            eof = input_.empty();
        } else if (static_cast<unsigned char>(c) >= 0x20 && input_.size() < 200) {
            input_ += c;
        }
    }
    if (!eof) return;
    // A last line without a newline still counts, so piped input that ends in a bare "quit" is
    // obeyed. Setting o_.interactive to 0 below then stops further polling of a stream that has
    // ended.
    run_command(now, input_);
    input_.clear();
    o_.interactive = 0;
    stop_interactive();
}

void Client::count_app_elapsed(double now) {
    // The application's own elapsed time stands still while it is suspended
    // and between runs; the live line shows the same.
    if (app_ > 0 && !suspended_ && last_count_ >= 0)
        app_elapsed_ += std::max(0.0, now - last_count_);
    last_count_ = now;
}

// One step of the main loop, also used while waiting for a restart. The elapsed time is counted
// first, before an action can change suspended_ and so misjudge the interval that just ended.
// Flushing comes last to retry what earlier steps could not send.
void Client::tick(double now) {
    count_app_elapsed(now);
    while (next_action_ < actions_.size() && actions_[next_action_].at <= now) {
        run_action(now, actions_[next_action_++].action);
    }
    read_stdin(now);
    heartbeat(now);
    read_app_channels(now);
    answer_uploads(now);
    flush_queues(now);
    rep_.status_line(state(), fraction_, cpu_, app_elapsed_,
                     o_.interactive == 1 && tty_raw_ ? "type a command (help): " + input_ : "");
}

// Checks without blocking whether the application has ended. While it runs the result is 0 and
// *exited is false, so the return value means something only when *exited is true.
int Client::wait_app(double now, bool* exited) {
    int st = 0;
    *exited = false;
    pid_t r = waitpid(app_, &st, WNOHANG);
    if (r != app_) return 0;
    *exited = true;
    // Once waitpid has collected the process, its pid may be reused; clearing app_ keeps kill_app
    // away from it. The group kill below uses r for that reason.
    app_ = -1;
    if (WIFEXITED(st)) {
        exit_status_ = WEXITSTATUS(st);
        exit_signal_ = 0;
    } else if (WIFSIGNALED(st)) {
        exit_signal_ = WTERMSIG(st);
        // The shell's convention: an application killed by signal 9 is reported with status 137.
        exit_status_ = 128 + exit_signal_;
    }
    // Kill whatever the application left in its process group.
    kill(-static_cast<pid_t>(r), SIGKILL);
    JsonObject fields;
    fields.integer("status", exit_status_).integer("signal", exit_signal_);
    std::string human = exit_signal_
                            ? "application killed by signal " + std::to_string(exit_signal_)
                            : "application exited with status " + std::to_string(exit_status_);
    if (abort_sent_) {
        // The runtime answers <abort/> with a diagnostic report in stderr.txt;
        // it reads like a crash, but this client asked for it.
        fields.boolean("requested_by_client", true);
        human +=
            " after the client's abort request (the report in stderr.txt was written at that "
            "request)";
    }
    rep_.event(now, "exit", fields, human);
    return exit_status_;
}

// Both flags are set afresh from the slot, so they describe the run that has just ended and not an
// earlier one.
void Client::read_markers(double now) {
    std::string text;
    have_temp_exit_ = read_protocol_file(o_.slot + "/talox_temporary_exit", &text);
    if (have_temp_exit_) {
        temp_exit_marker_ = text;
        // Deleted so that the next run's exit is not mistaken for another request to restart. The
        // finish marker stays in the slot.
        unlink((o_.slot + "/talox_temporary_exit").c_str());
        rep_.event(now, "marker",
                   JsonObject().str("file", "talox_temporary_exit").str("text", text),
                   "temporary exit: restart wanted after " + marker_words(text, " s"));
    }
    have_finish_ = read_protocol_file(o_.slot + "/talox_finish_called", &text);
    if (have_finish_) {
        finish_marker_ = text;
        rep_.event(now, "marker", JsonObject().str("file", "talox_finish_called").str("text", text),
                   "finished with status " + marker_words(text, ""));
    }
}

void Client::kill_app() {
    if (app_ <= 0) return;
    // The negative pid addresses the whole process group, the second call the application itself.
    // SIGKILL can't be caught or ignored, so the blocking wait below ends once the kernel has torn
    // the process down.
    kill(-app_, SIGKILL);
    kill(app_, SIGKILL);
    int st;
    waitpid(app_, &st, 0);
    app_ = -1;
}

void Client::note_in_app_log(const std::string& line) {
    FILE* f = fopen((o_.slot + "/stderr.txt").c_str(), "a");
    if (!f) return;
    fprintf(f, "talox-client: %s\n", line.c_str());
    fclose(f);
}

// Ends a run from the client's side. The note goes into stderr.txt after the kill, so the
// application can't write behind it, and the VMs come last because a live application could still
// be using them. The time is read again there, since the kill may have taken a while.
void Client::stop_run(double now, const char* event, const std::string& why) {
    rep_.event(now, event, JsonObject(), why + "; killing the application");
    kill_app();
    note_in_app_log(why + ": the application was killed");
    clean_up_vms(since_start());
}

// The harness is gone by now; its VM process lives in a session of its own
// and would run on, registered, until someone removes it.
void Client::clean_up_vms(double now) {
    // Without the list from setup there is no telling new VMs from those that were there before,
    // so none is touched.
    if (!watch_vms_) return;
    const std::string home = VmCleanup::home();
    // One VM that can't be removed does not stop the others from being handled; each outcome goes
    // both to the timeline and to the application's log.
    for (const std::string& vm : vms_.new_vms()) {
        std::string human, err;
        if (o_.keep_vm) {
            human = "left VM " + vm + " as it was in " + home +
                    " (--keep-vm); remove it with: VBoxManage controlvm " + vm +
                    " poweroff; VBoxManage unregistervm " + vm + " --delete";
            rep_.event(now, "vm_kept", JsonObject().str("vm", vm).str("home", home), human);
        } else if (vms_.remove(vm, &err)) {
            human = "powered off and unregistered VM " + vm + " (with its media) in " + home;
            rep_.event(now, "vm_removed", JsonObject().str("vm", vm).str("home", home), human);
        } else {
            human = "could not remove VM " + vm + " in " + home + ": " + err;
            rep_.event(now, "error", JsonObject().str("vm", vm).str("home", home), human);
        }
        note_in_app_log(human);
    }
}

// Runs after a failed start, at the end of run() and again from the destructor. The steps for the
// terminal and the processes reset their own state, so a repeat finds nothing left to do there.
void Client::cleanup() {
    stop_interactive();
    kill_app();
    if (placeholder_ > 0) {
        kill(placeholder_, SIGKILL);
        waitpid(placeholder_, nullptr, 0);
        placeholder_ = -1;
    }
    shm_.destroy();
}

// Returns the client's exit code: 1 if a start failed, 130 after a stop signal, 124 after the
// timeout, otherwise the application's status or kExitNotFinished. The summary's exit_status field
// holds the application's own status, which can differ from it.
int Client::run() {
    std::string err;
    if (!setup(&err) || !start_app(&err)) {
        fprintf(stderr, "talox-client: %s\n", err.c_str());
        cleanup();
        return 1;
    }
    int status = 0;
    for (;;) {
        double now = since_start();
        if (g_stop) {
            stopped_ = true;
            stop_run(now, "stopped", "stopped by signal");
            status = 130;
            break;
        }
        if (past_timeout()) {
            timed_out_ = true;
            stop_run(now, "timeout", "timeout");
            status = 124;
            break;
        }
        bool exited = false;
        // Must precede wait_app, which clears app_ on an exit; the last stretch of the run would
        // otherwise not be counted.
        count_app_elapsed(now);
        status = wait_app(now, &exited);
        if (!exited) {
            tick(now);
            usleep(100000);
            continue;
        }
        // Picks up messages written between the last tick and the exit, before a restart clears
        // the block.
        read_app_channels(now);
        // A trickle-up or upload request written in the application's last
        // second is on disk even though its notice never came.
        handle_trickle_up_notice(now, "<have_new_trickle_up/><have_new_upload_file/>");
        read_markers(now);
        // The marker file decides, not the exit status: without it the session is over whatever
        // the status. With max_restarts at 0 the first exit ends the session as well.
        if (!have_temp_exit_ || restarts_ >= o_.max_restarts) break;
        // The marker starts with a bare number, so a made-up <d> tag in front lets xml_number read
        // it. A negative delay counts as 0. If 86400 is asked for and the cap is 5, delay becomes
        // 5 and the event shows both figures.
        double asked = std::max(0.0, xml_number("<d>" + temp_exit_marker_, "d", 0));
        double delay = std::min(asked, o_.max_restart_delay);
        char human[128];
        snprintf(human, sizeof(human), "restarting in %.1f s%s", delay,
                 delay < asked ? " (capped by --max-restart-delay)" : "");
        rep_.event(now, "restart", JsonObject().num("delay", delay).num("requested", asked), human);
        double until = now + delay;
        // Ticking goes on during the wait so that scheduled actions, typed commands and due
        // uploads are still handled. Messages they produce stay queued, as flush_queues holds them
        // back while app_ is not set.
        while (since_start() < until && !g_stop && !past_timeout()) {
            tick(since_start());
            usleep(100000);
        }
        if (g_stop || past_timeout()) continue;  // reported at the top of the loop
        restarts_++;
        suspended_ = false;
        abort_sent_ = false;
        // The block may still hold heartbeats sent during the wait and leftovers of the last run,
        // which the new process should not find.
        shm_.reset();
        // Makes the next heartbeat due at once, so the new process does not have to wait for its
        // first.
        last_heartbeat_ = -1;
        if (!start_app(&err)) {
            fprintf(stderr, "talox-client: %s\n", err.c_str());
            status = 1;
            break;
        }
    }
    // The application exited with 0 but asked to be started again and no restarts were left. The
    // separate code keeps a script from taking that for finished work.
    if (have_temp_exit_ && !timed_out_ && !stopped_ && status == 0) status = kExitNotFinished;
    rep_.end_status_line();
    cleanup();
    // Must come before write_report, so that the closing event is among those the report shows.
    // Both follow cleanup(), when the application can no longer add to stderr.txt.
    report_end(since_start());
    write_report();
    return write_summary(since_start(), status);
}

// The order is the precedence. A timeout or stop wins over whatever markers an earlier run left, a
// fatal signal wins over the markers, and a request to restart wins over a finish marker.
const char* Client::outcome() const {
    return timed_out_        ? "timeout"
           : stopped_        ? "stopped"
           : exit_signal_    ? "signaled"
           : have_temp_exit_ ? "temporary_exit"
           : have_finish_    ? "finished"
                             : "exited";
}

void Client::report_end(double now) {
    // Builds "1 run", "2 runs" or "0 restarts".
    auto count = [](size_t n, const char* what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    std::string human = std::string("outcome: ") + outcome() + ", exit status " +
                        std::to_string(exit_status_) + " (" + count(runs_, "run") + ", " +
                        count(restarts_, "restart") + ", " + count(trickles_.size(), "trickle-up") +
                        ", " + count(uploads_.size(), "upload") + ")";
    rep_.event(now, "end",
               JsonObject().str("outcome", outcome()).integer("exit_status", exit_status_), human);
}

void Client::write_report() {
    if (o_.report.empty()) return;
    std::string app_err, err;
    // The result is not checked: without a stderr.txt the report is written with an empty log.
    read_file(o_.slot + "/stderr.txt", &app_err);
    // rfind gives npos for a name without a slash, and npos + 1 is 0, so the whole name is kept;
    // /opt/app/run gives "run".
    std::string title = o_.app.substr(o_.app.rfind('/') + 1) + " in " + o_.slot;
    if (!write_run_report(o_.report, rep_.events(), app_err, title, &err))
        fprintf(stderr, "talox-client: %s\n", err.c_str());
}

// Hands status back unchanged even when the file can't be written, so a lost summary does not
// disguise how the run ended.
int Client::write_summary(double now, int status) {
    if (o_.summary.empty()) return status;
    Json trickles = Json::array();
    for (const std::string& t : trickles_) trickles.push_back(t);
    Json uploads = Json::array();
    // Requests found only after the last exit are listed too, with answered false, because no tick
    // came to answer them.
    for (const Upload& u : uploads_)
        uploads.push_back(JsonObject()
                              .str("name", u.name)
                              .integer("status", u.status)
                              .boolean("answered", u.answered)
                              .json());
    const char* kind = outcome();
    JsonObject s;
    s.str("outcome", kind).integer("exit_status", exit_status_).integer("signal", exit_signal_);
    s.boolean("aborted_by_client", abort_sent_);
    // null says there was no marker, which a reader can tell from a marker that was present but
    // empty.
    if (have_finish_)
        s.str("finish_marker", finish_marker_);
    else
        s.null("finish_marker");
    if (have_temp_exit_)
        s.str("temporary_exit_marker", temp_exit_marker_);
    else
        s.null("temporary_exit_marker");
    s.integer("runs", runs_).integer("restarts", restarts_);
    s.value("last_status", JsonObject()
                               .num("current_cpu_time", cpu_)
                               .num("checkpoint_cpu_time", checkpoint_cpu_)
                               .num("fraction_done", fraction_)
                               .num("bytes_sent", bytes_sent_)
                               .num("bytes_received", bytes_received_)
                               .json());
    s.integer("status_messages", status_messages_);
    s.str("web_graphics_url", web_url_).str("remote_desktop_addr", rdp_addr_);
    // elapsed covers the whole session with suspensions and waits between runs, while app_elapsed
    // below leaves those out.
    s.value("trickles", trickles).value("uploads", uploads).num("elapsed", now);
    s.num("app_elapsed", app_elapsed_);
    FILE* f = o_.summary == "-" ? stdout : fopen(o_.summary.c_str(), "w");
    if (!f) {
        fprintf(stderr, "talox-client: can't write summary %s: %s\n", o_.summary.c_str(),
                strerror(errno));
        return status;
    }
    fprintf(f, "%s\n", s.text().c_str());
    // stdout belongs to the whole process and stays open; only a file opened here is closed.
    if (f != stdout) fclose(f);
    return status;
}

}  // namespace client
