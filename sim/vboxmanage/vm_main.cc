// VBoxHeadless: the simulated VM process. Started detached by
// "VBoxManage startvm"; writes Logs/VBox.log, runs the guest scenario found
// on the attached disk image with real CPU use, and answers the control
// channel of session.h until the guest or a command ends it.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/vboxmanage/guest.h"
#include "sim/vboxmanage/output.h"
#include "sim/vboxmanage/profile.h"
#include "sim/vboxmanage/session.h"
#include "sim/vboxmanage/simutil.h"
#include "sim/vboxmanage/store.h"

using namespace vboxsim;

namespace {

// The handler does nothing but set this flag, since little else is allowed in a signal handler.
// serve_until and the main loop in run() look at it and shut the VM down from normal code.
volatile sig_atomic_t g_terminate = 0;
void on_term(int) { g_terminate = 1; }

constexpr double kSlice = 0.02;  // scheduling slice of the CPU duty cycle
// Layout of the floppy image: area A takes bytes 0 to 14334, area B bytes 14335 to 28669, and the
// two sync bytes follow at 28670 and 28671, which makes 28672 in all. Changing one number means
// changing the others.
constexpr int kFloppySize = 28672, kAreaSize = 14335, kAreaB = 14335;
constexpr int kSyncA = 28670, kSyncB = 28671;

// Everything the process knows about its one VM. configure() fills it from the machine definition,
// load_guest() adds the steps, and after that the single main loop changes it through advance()
// and handle(), so no locking is needed.
struct Vm {
    std::string home, uuid, name, log_path, disk, floppy, shared;
    // Origin of the time stamps in VBox.log, on the monotonic clock so that setting the host's
    // clock doesn't disturb them.
    double start_mono = 0;
    std::string state = "running";  // running, paused, gurumeditation
    bool cable = true, nic = true;
    int cap = 100;
    std::string bw_group;                 // the bandwidth group NIC 1 is attached to ("" none)
    double bw_limit = -1;                 // its limit in bytes per second; < 0: no limit
    std::map<std::string, int> forwards;  // NAT rule name -> held host port
    bool vrde = false;                    // the remote desktop server is enabled
    int vrde_fd = -1;
    std::vector<Step> steps;
    GuestPosition pos;
    // Monotonic time up to which the guest has been given its time; advance() hands out the
    // difference to now.
    double last_advance = 0;
    double tx = 0, rx = 0;
    double last_home_check = 0;
    ProcessGuest program;                         // an exec step's program
    // Starts at a value that is no step's index, so the first exec step sees that its program
    // isn't running yet.
    size_t program_pc = static_cast<size_t>(-1);  // the step it runs for
};

void vlog(Vm& vm, const std::string& line) {
    append_file(vm.log_path, elapsed_stamp(mono_now() - vm.start_mono) + " " + line + "\n");
}

void rotate_logs(const std::string& dir) {
    std::string base = dir + "/VBox.log";
    // Oldest first: .3 is dropped, .2 becomes .3, .1 becomes .2 and the current log becomes .1. In
    // the other order each rename would overwrite the log that is to be moved next. A log that
    // doesn't exist makes its rename fail, which does no harm.
    unlink((base + ".3").c_str());
    for (int i = 2; i >= 1; --i)
        rename((base + "." + std::to_string(i)).c_str(),
               (base + "." + std::to_string(i + 1)).c_str());
    rename(base.c_str(), (base + ".1").c_str());
}

void log_header(Vm& vm) {
    utsname u{};
    uname(&u);
    std::string ver = profile().version() + " r" + profile().revision;
    vlog(vm, "VirtualBox VM " + ver + " linux.amd64 (Sep  1 2022 14:50:12) release log");
    vlog(vm, "Log opened " + iso_time_z(wall_now()));
    vlog(vm, "Build Type: release");
    vlog(vm, "OS Product: Linux");
    vlog(vm, std::string("OS Release: ") + u.release);
    vlog(vm, std::string("OS Version: ") + u.version);
    vlog(vm, "Executable: " + self_dir() + "/VBoxHeadless");
    vlog(vm, "Process ID: " + std::to_string(getpid()));
    vlog(vm, "Package type: LINUX_64BITS_GENERIC");
    vlog(vm, "Installed Extension Packs:");
    vlog(vm, "  " + extpack_name() + " (Version: " + ver + "; VRDE Module: " + vrde_module() + ")");
    vlog(vm, "Console: Machine state changed to 'Starting'");
}

void vm_state_change(Vm& vm, const char* from, const char* to) {
    vlog(vm, std::string("Changing the VM state from '") + from + "' to '" + to + "'");
}

// Logs the VMM's state chain a -> b -> c and the console's new state.
void transition(Vm& vm, const char* a, const char* b, const char* c, const char* console) {
    vm_state_change(vm, a, b);
    vm_state_change(vm, b, c);
    vlog(vm, std::string("Console: Machine state changed to '") + console + "'");
}

// Writes the machine's runtime state; the VM process owns it while it runs.
void persist(Vm& vm, const std::string& state, const std::string& saved = "", int pid = -1) {
    // update_machine loads the definition afresh under the home's lock, so settings that another
    // process changed meanwhile are kept and just these four fields are replaced. Leaving out
    // `saved` clears an earlier saved position. A negative pid stands for this process, and 0
    // gives the session up.
    update_machine(vm.home, vm.uuid, [&](Machine& m) {
        m.state = state;
        m.state_time = wall_now();
        m.saved_position = saved;
        m.session_pid = pid < 0 ? getpid() : pid;
        return true;
    });
}

bool connected(const Vm& vm) { return vm.nic && vm.cable; }

std::string shared_path(const Vm& vm, const std::string& file) { return vm.shared + "/" + file; }

void guest_log(Vm& vm, const std::string& text) { vlog(vm, "VMMDev: Guest Log: " + text); }

// A disk image that is no scenario holds any bytes; VBox.log gets them as
// "\xNN" so that it stays a text file.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        // The backslash is escaped too, so that a literal "\x41" in the input can't be mistaken
        // for an escaped byte. A newline becomes "\x0a", which keeps the text on one log line.
        out += c >= 0x20 && c < 0x7f && c != '\\' ? std::string(1, static_cast<char>(c)) : hex;
    }
    return out;
}

void statistics_dump(Vm& vm) {
    vlog(vm, "************************* Statistics *************************");
    char buf[160];
    snprintf(buf, sizeof buf, "/Devices/E1k0/ReceiveBytes              %.0f bytes", vm.rx);
    vlog(vm, buf);
    snprintf(buf, sizeof buf, "/Devices/E1k0/TransmitBytes             %.0f bytes", vm.tx);
    vlog(vm, buf);
    vlog(vm, "*********************** End of statistics ********************");
}

// The one way out for a normal end. The log is completed before persist() publishes the final
// state with pid 0, so whoever sees that state finds the whole log. _exit then skips destructors,
// and the kernel closes the session socket and the held ports.
[[noreturn]] void finish(Vm& vm, const std::string& state, const std::string& saved, int status) {
    vm.program.kill_all();  // a powered-off or saved guest runs nothing
    if (state == "saved")
        transition(vm, "SUSPENDED", "SAVING", "SUSPENDED", "Saved");
    else
        transition(vm, "RUNNING", "POWERING_OFF", "OFF", "PoweredOff");
    vm_state_change(vm, "OFF", "DESTROYING");
    statistics_dump(vm);
    persist(vm, state, saved, 0);
    _exit(status);
}

// ---- floppy channel, guest side -------------------------------------------

bool floppy_peek(const Vm& vm, int offset, unsigned char& byte) {
    int fd = open_regular(vm.floppy, O_RDONLY);
    if (fd < 0) return false;
    // An image too short to hold this offset reads 0 bytes and counts as a failure, not as a sync
    // byte of 0.
    bool ok = pread(fd, &byte, 1, offset) == 1;
    close(fd);
    return ok;
}

bool floppy_take_a(Vm& vm, std::string& text) {
    int fd = open_regular(vm.floppy, O_RDWR);
    if (fd < 0) return false;
    // One byte more than the area, left at zero, so that the text is terminated even when the area
    // is full. The text ends at the first zero byte.
    std::vector<char> buf(kAreaSize + 1, 0);
    bool ok = pread(fd, buf.data(), kAreaSize, 0) == kAreaSize;
    unsigned char zero = 0;
    // Clearing the sync byte tells the other side that area A may be filled again, so it comes
    // after the read, and not at all when the read fell short.
    ok = ok && pwrite(fd, &zero, 1, kSyncA) == 1;
    close(fd);
    text = buf.data();
    return ok;
}

bool floppy_put_b(Vm& vm, const std::string& text) {
    int fd = open_regular(vm.floppy, O_RDWR);
    if (fd < 0) return false;
    std::vector<char> buf(kAreaSize, 0);
    // Copies at most 14334 bytes, so a zero byte remains at the end of the area; longer text is
    // cut. Writing the whole buffer also wipes what is left of a longer earlier message.
    memcpy(buf.data(), text.data(), std::min<size_t>(text.size(), kAreaSize - 1));
    unsigned char one = 1;
    bool ok = file_size(vm.floppy) >= kFloppySize || ftruncate(fd, kFloppySize) == 0;
    ok = ok && pwrite(fd, buf.data(), kAreaSize, kAreaB) == kAreaSize;
    // The sync byte goes last: a reader that waits for 1 then finds area B complete.
    ok = ok && pwrite(fd, &one, 1, kSyncB) == 1;
    close(fd);
    return ok;
}

// ---- guest steps -----------------------------------------------------------

bool write_shared(Vm& vm, const Step& s, bool append) {
    // Without a shared folder the path would start at the host's root directory, so the step is
    // refused and logged instead.
    if (vm.shared.empty()) {
        guest_log(vm, "scenario: no shared folder for " + s.file);
        return false;
    }
    std::string path = shared_path(vm, s.file);
    bool ok = append ? append_file(path, s.text) : write_file_atomic(path, s.text);
    if (!ok) guest_log(vm, "scenario: cannot write " + path + ": " + strerror(errno));
    return ok;
}

// Carries out a step that takes no guest time. Trouble with a file goes to the log and the
// scenario carries on. Power-off and crash don't return, while the host-memory and guru steps
// change vm.state, which ends the loop in advance().
void do_instant(Vm& vm, const Step& s) {
    switch (s.op) {
        case Op::kLog:
            guest_log(vm, s.text);
            break;
        case Op::kVboxLog:
            vlog(vm, s.text);
            break;
        case Op::kWrite:
            write_shared(vm, s, false);
            break;
        case Op::kAppend:
            write_shared(vm, s, true);
            break;
        case Op::kRemove:
            unlink(shared_path(vm, s.file).c_str());
            break;
        case Op::kFloppyWrite:
            if (!floppy_put_b(vm, s.text)) guest_log(vm, "floppy: cannot write area B");
            break;
        case Op::kPowerOff:
            guest_log(vm, "scenario: powering off with status " + std::to_string(s.status));
            finish(vm, "poweroff", "", s.status);
        case Op::kCrash:
            // SIGKILL gives this process no chance to tidy up, so the step's program is ended
            // first. persist() isn't called: the definition still says "running" with this pid, as
            // after a real crash.
            vm.program.kill_all();
            kill(getpid(), SIGKILL);
            _exit(137);
        case Op::kHostOom:
            vlog(vm,
                 "PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY rcAlloc=VINF_SUCCESS "
                 "rcSeed=VINF_SUCCESS cHandyPages=0x0");
            vlog(vm, "VM: Raising runtime error 'HostMemoryLow' (fFlags=0x2)");
            vlog(
                vm,
                "Console: VM runtime error: fatal=false, errorID=HostMemoryLow message=\"Unable to "
                "allocate and lock memory. The virtual machine will be paused. Please close "
                "applications to free up memory or close the VM\"");
            transition(vm, "RUNNING", "SUSPENDING", "SUSPENDED", "Paused");
            // advance() still moves past this step, so a later resume goes on with the one after
            // it and doesn't run out of memory again.
            vm.state = "paused";
            persist(vm, vm.state);
            break;
        case Op::kGuru:
            vlog(vm, "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
            vlog(vm, "!!");
            vlog(vm, "!!         VCPU0: Guru Meditation -2701 (VERR_TRPM_PANIC)");
            if (!s.text.empty()) vlog(vm, "!! " + s.text);
            vm_state_change(vm, "RUNNING", "GURU_MEDITATION");
            vlog(vm, "Console: Machine state changed to 'Stuck'");
            vm.state = "gurumeditation";
            persist(vm, vm.state);
            break;
        default:
            break;
    }
}

bool is_instant(Op op) {
    // Has to agree with the cases in do_instant. An operation listed here but not handled there
    // would be skipped silently; one missing here would be treated by advance() as a timed step.
    return op == Op::kLog || op == Op::kVboxLog || op == Op::kWrite || op == Op::kAppend ||
           op == Op::kRemove || op == Op::kFloppyWrite || op == Op::kPowerOff || op == Op::kCrash ||
           op == Op::kGuru || op == Op::kHostOom;
}

// A waiting step: done when its condition holds; gives up after `seconds`.
bool wait_done(Vm& vm, const Step& s) {
    if (s.op == Op::kWait) return file_exists(shared_path(vm, s.file));
    unsigned char b = 0;
    // Sync byte A is 1 while a message waits for the guest. An unreadable image counts as no
    // message yet, so the step keeps waiting until its timeout.
    if (!floppy_peek(vm, kSyncA, b) || b != 1) return false;
    std::string text;
    floppy_take_a(vm, text);
    guest_log(vm, "floppy: read " + std::to_string(text.size()) + " bytes");
    // The name "-" means that the message is taken off the floppy and logged by size, but stored
    // nowhere.
    if (s.file != "-") write_shared(vm, Step{Op::kWrite, s.line, s.file, text}, false);
    return true;
}

// Spends up to `budget` guest seconds on a timed step; true when it is done.
bool timed(Vm& vm, const Step& s, double& budget) {
    // Example: 1000 bytes in 10 seconds is 100 bytes per second. With a limit of 50 the factor is
    // 0.5, so a budget of 4 seconds moves the step's clock by 2 seconds and counts 200 bytes,
    // which is 4 seconds at 50.
    bool net = s.op == Op::kSend || s.op == Op::kRecv;
    if (net && !connected(vm)) {
        budget = 0;  // traffic stalls while the cable is out
        return false;
    }
    // A card in a bandwidth group moves at most the group's limit: the step's
    // own clock runs slower by that factor.
    double factor = 1;
    if (net && vm.bw_limit >= 0 && s.bytes / s.seconds > vm.bw_limit)
        factor = vm.bw_limit / (s.bytes / s.seconds);
    // A limit of 0 stops the traffic altogether. Returning here also keeps the factor from being a
    // divisor of zero below.
    if (factor <= 0) {
        budget = 0;
        return false;
    }
    double left = s.seconds - vm.pos.step_time;
    double used = std::min(budget, left / factor);
    // When the budget covers the rest, `left` is taken as it is; used * factor could miss it by a
    // rounding error.
    double progress = used >= left / factor ? left : used * factor;
    if (net) {
        // Both ends are worked out from the position in the step and not added up per slice, so
        // the finished step has counted s.bytes and no rounding drift.
        double before = s.bytes * vm.pos.step_time / s.seconds;
        double after =
            progress >= left ? s.bytes : s.bytes * (vm.pos.step_time + progress) / s.seconds;
        (s.op == Op::kSend ? vm.tx : vm.rx) += after - before;
    }
    // What the step didn't use stays in the caller's budget and goes to the next step, so a chain
    // of short steps doesn't lose time to the slice length.
    budget -= used;
    vm.pos.step_time += progress;
    return vm.pos.step_time >= s.seconds - 1e-9;
}

void next_step(Vm& vm) {
    // program_pc stays at the old index, so an exec step that follows directly starts its own
    // program.
    ++vm.pos.pc;
    vm.pos.step_time = 0;
}

// The exec step's program: started when the step begins, and afresh when
// the VM starts again inside the step (a saved state or snapshot can't hold
// a running process); its output lines are guest log lines. False once it
// has ended or could not be started.
bool program_runs(Vm& vm, const Step& s) {
    std::string at = "scenario: line " + std::to_string(s.line) + ": ";
    if (vm.program_pc != vm.pos.pc) {
        std::vector<std::string> argv = s.argv;
        // main() has changed to "/", so a relative path with a slash needs a base of its own. A
        // bare name such as "sh" is passed on unchanged.
        if (argv[0].find('/') != std::string::npos && argv[0][0] != '/')
            argv[0] = dir_name(vm.disk) + "/" + argv[0];  // beside the disk image
        // Time already spent in a step whose program this process hasn't started means that the
        // position came from a saved state.
        if (vm.pos.step_time > 0) guest_log(vm, at + "starting " + s.argv[0] + " afresh");
        std::string error;
        // Noted before the start is tried. A failed start returns false and advance() goes on to
        // the next step, so it isn't tried again.
        vm.program_pc = vm.pos.pc;
        if (!vm.program.start(
                argv, {"GUESTWARDEN_SHARED=" + vm.shared, "GUESTWARDEN_FLOPPY=" + vm.floppy},
                error)) {
            guest_log(vm, at + "cannot run " + printable(s.argv[0]) + ": " + error);
            return false;
        }
    }
    int status = 0;
    // Asked before the output is read. In the other order, lines written between the two calls
    // would be lost when the program turns out to have ended, as the step is over then.
    bool ended = vm.program.ended(status);
    std::vector<std::string> lines;
    vm.program.read_output(lines, ended);
    for (const std::string& l : lines) guest_log(vm, printable(l));
    if (!ended) return true;
    vm.program.kill_all();
    guest_log(vm, at + printable(s.argv[0]) + " ended with status " + std::to_string(status));
    return false;
}

// Gives the guest the host time that has passed since the last call and plays as many steps as fit
// in it. Instant steps cost nothing, timed ones use the budget up, and a waiting or exec step
// takes all of it while it lasts. With no steps left the VM stays up and idle until a command or
// signal ends it.
void advance(Vm& vm) {
    double now = mono_now();
    double budget = now - vm.last_advance;
    // Moved on even when the guest isn't running, so paused time is dropped and not made up for on
    // resume.
    vm.last_advance = now;
    if (vm.state != "running") return;
    vm.pos.uptime += budget;
    // The state is tested on every round because an instant step may pause the guest or leave it
    // stuck.
    while (vm.pos.pc < vm.steps.size() && vm.state == "running") {
        const Step& s = vm.steps[vm.pos.pc];
        if (is_instant(s.op)) {
            do_instant(vm, s);
            if (s.op != Op::kGuru) next_step(vm);  // a stuck guest stays on its step
            continue;
        }
        if (s.op == Op::kWait || s.op == Op::kFloppyRead) {
            if (wait_done(vm, s)) {
                // The wait was over before this slice was charged to it, so the next step gets the
                // whole budget.
                next_step(vm);
                continue;
            }
            vm.pos.step_time += budget;
            // A timeout of 0 or less waits without end. With 5 seconds, 4.99 waited and a budget
            // of 0.02, the step ends at 5.01 and 0.01 goes on to the next one.
            if (s.seconds > 0 && vm.pos.step_time >= s.seconds) {
                guest_log(vm, "scenario: line " + std::to_string(s.line) + ": wait timed out");
                budget = vm.pos.step_time - s.seconds;  // only the overshoot goes on
                next_step(vm);
                continue;
            }
            return;
        }
        if (s.op == Op::kExec) {
            if (!program_runs(vm, s)) {
                next_step(vm);
                continue;
            }
            vm.pos.step_time += budget;
            return;
        }
        if (!timed(vm, s, budget)) return;
        next_step(vm);
    }
}

double busy_percent(const Vm& vm) {
    // Just a work step burns host CPU; its percentage is limited by the execution cap, so 80 under
    // a cap of 50 gives 50. The main loop turns the result into spinning time.
    if (vm.state != "running" || vm.pos.pc >= vm.steps.size()) return 0;
    const Step& s = vm.steps[vm.pos.pc];
    return s.op == Op::kWork ? std::min<double>(s.percent, vm.cap) : 0;
}

// ---- control channel -------------------------------------------------------

std::string stats_reply(const Vm& vm) {
    char buf[96];
    snprintf(buf, sizeof buf, "ok %.0f %.0f", vm.tx, vm.rx);
    return buf;
}

std::string invalid_state(const Vm& vm) {
    const char* name = vm.state == "paused"    ? "Paused"
                       : vm.state == "running" ? "Running"
                                               : "Stuck";
    return "err 80bb0002 Invalid machine state: " + std::string(name);
}

void set_paused(Vm& vm, bool paused) {
    // Settles the time up to now under the old state: before a pause the guest still gets its
    // share, before a resume the paused time is thrown away.
    advance(vm);
    if (paused)
        transition(vm, "RUNNING", "SUSPENDING", "SUSPENDED", "Paused");
    else
        transition(vm, "SUSPENDED", "RESUMING", "RUNNING", "Running");
    vm.state = paused ? "paused" : "running";
    if (paused)
        vm.program.stop();
    else
        vm.program.resume();
    persist(vm, vm.state);
    // persist() may have waited for the home's lock; restarting the clock keeps that wait out of
    // the guest's time.
    vm.last_advance = mono_now();
}

void open_forward(Vm& vm, const std::string& rule);
void close_forward(Vm& vm, const std::string& name);
void open_vrde(Vm& vm, const std::string& port);

// Answers one request; the exits answer first and never return.
std::string handle(Vm& vm, int fd, const Request& req) {
    const std::string& verb = req.verb;
    const std::string& arg = req.arg;
    auto reply_and = [&](const std::string& state, const std::string& saved) {
        // finish() doesn't return, so serve_one would get no chance to send the answer.
        // MSG_NOSIGNAL turns a client that has already gone into an ignored error.
        send(fd, "ok\n", 3, MSG_NOSIGNAL);
        finish(vm, state, saved, 0);
    };
    if (verb == "ping") return "ok";
    if (verb == "pause") {
        if (vm.state != "running") return invalid_state(vm);
        set_paused(vm, true);
        return "ok";
    }
    if (verb == "resume") {
        if (vm.state != "paused") return invalid_state(vm);
        set_paused(vm, false);
        return "ok";
    }
    if (verb == "cap") {
        if (!parse_cap(arg, vm.cap)) return "err 80070057 Invalid CPU execution cap '" + arg + "'";
        vlog(vm, "CPU execution cap set to " + std::to_string(vm.cap) + "%");
        return "ok";
    }
    if (verb == "cable") {
        // Any argument other than "on" takes the link down. Steps that send or receive then stall
        // in timed() and go on where they were once it is up again.
        vm.cable = arg == "on";
        vlog(vm, std::string("E1000#0: Link is ") + (vm.cable ? "up" : "down"));
        return "ok";
    }
    if (verb == "bwlimit") {  // "<group> <bytes per second>"
        // Split at the last blank, since a group's name may contain blanks: "my net 5000" is group
        // "my net" with limit 5000. A request for another group is answered with "ok" and changes
        // nothing.
        size_t sp = arg.rfind(' ');
        if (sp != std::string::npos && arg.substr(0, sp) == vm.bw_group)
            vm.bw_limit = atof(arg.c_str() + sp + 1);
        return "ok";
    }
    if (verb == "natpf-add") {
        // The answer is "ok" even when the host port is taken; the failure shows up in VBox.log,
        // as it does at start-up.
        open_forward(vm, arg);
        return "ok";
    }
    if (verb == "natpf-delete") {
        close_forward(vm, arg);
        return "ok";
    }
    if (verb == "vrdeport") {
        open_vrde(vm, arg);
        return "ok";
    }
    if (verb == "position") {
        // Brings the guest up to date first, so the answer is where it is now and not where the
        // last slice left it.
        advance(vm);
        return "ok " + position_text(vm.pos);
    }
    if (verb == "stats") return stats_reply(vm);
    if (verb == "poweroff") reply_and("poweroff", "");
    if (verb == "savestate") {
        // A stuck guest can't be saved, but a running or a paused one can.
        if (vm.state == "gurumeditation") return invalid_state(vm);
        advance(vm);
        reply_and("saved", position_text(vm.pos));
    }
    return "err 80070057 Unknown request '" + verb + "'";
}

void serve_one(Vm& vm, int listen_fd) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // An abstract socket has no file permissions: only the VM's own user may
    // control it.
    struct ucred peer;
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != geteuid()) {
        close(fd);
        return;
    }
    std::string received;
    Request req;
    // Requests are served by the same thread that runs the guest, so a client that connects and
    // sends nothing may hold it up for about 2 seconds and no longer. The guest gets that time
    // back in the next advance().
    double deadline = mono_now() + 2;
    bool complete = false;
    while (!(complete = parse_request(received, req)) && received.size() < kMaxRequestBytes &&
           mono_now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        received.append(buf, static_cast<size_t>(n));
    }
    // A request that was cut off, too long or too slow gets no answer, just a closed connection.
    if (complete) {
        std::string reply = handle(vm, fd, req) + "\n";
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    close(fd);
}

void serve_until(Vm& vm, int listen_fd, double until) {
    // At least one look per slice, so a fully busy guest still answers.
    for (bool first = true;; first = false) {
        double left = until - mono_now();
        if ((left <= 0 && !first) || g_terminate) return;
        pollfd p{listen_fd, POLLIN, 0};
        // Rounded up to whole milliseconds: 0.4 ms left becomes 1, where rounding down to 0 would
        // make the loop spin until the time is up. A signal interrupts poll, and the next round
        // sees g_terminate.
        int r = poll(&p, 1, left > 0 ? static_cast<int>(std::ceil(left * 1000)) : 0);
        if (r > 0) serve_one(vm, listen_fd);
    }
}

void spin_until(double t) {
    // volatile forces the compiler to keep the additions, which are there for the CPU time they
    // cost. The clock is read once per 2000 of them.
    volatile unsigned long x = 0;
    while (mono_now() < t)
        for (int i = 0; i < 2000; ++i) x = x + static_cast<unsigned long>(i);
}

// ---- start-up --------------------------------------------------------------

const Attachment* first_of(const Machine& m, const std::string& type, const std::string& skip) {
    // The order of the controllers decides first, then that of the attachments on each. An
    // attachment whose controller isn't in the list is passed over. The result points into `m` and
    // is valid as long as its attachments aren't changed.
    for (auto& c : m.controllers)
        for (auto& a : m.attachments)
            if (a.controller == c.name && a.type == type && a.medium != "emptydrive" &&
                (skip.empty() || base_name(a.medium) != skip))
                return &a;
    return nullptr;
}

void configure(Vm& vm, const Machine& m) {
    vm.name = m.name;
    vm.log_path = m.log_dir() + "/VBox.log";
    const Attachment* disk = first_of(m, "hdd", "");
    // The scenario may also come from a DVD, but the Guest Additions image is no scenario and must
    // not be picked for one.
    if (!disk) disk = first_of(m, "dvd", "VBoxGuestAdditions.iso");
    if (disk) vm.disk = disk->medium;
    if (const Attachment* f = first_of(m, "floppy", "")) vm.floppy = f->medium;
    // The first folder is the fallback, and one named "shared" replaces it wherever it stands in
    // the list.
    for (auto& f : m.folders)
        if (vm.shared.empty() || f.name == "shared") vm.shared = f.path;
    std::string nic = m.setting("nic1", "nat");
    vm.nic = nic != "none" && nic != "null";
    vm.cable = m.setting("cableconnected1", "on") == "on";
    vm.cap = atoi(m.setting("cpuexecutioncap", "100").c_str());
    vm.bw_group = m.setting("nicbandwidthgroup1", "");
    // Without a matching group of type "network" bw_limit keeps its -1, which means no limit. A
    // disk group of the same name doesn't count.
    for (auto& g : m.bwgroups)
        if (g.name == vm.bw_group && g.type == "network")
            vm.bw_limit = static_cast<double>(g.limit);
    // Also catches text that is no number, which atoi turns into 0.
    if (vm.cap < 1 || vm.cap > 100) vm.cap = 100;
}

void load_guest(Vm& vm, const Machine& m) {
    std::string text;
    bool cut = false;
    // A VM without a readable disk still starts: it has no steps and idles, like a machine that
    // halts in its BIOS.
    if (vm.disk.empty() || !read_file_head(vm.disk, text, kMaxScenarioBytes, cut)) {
        guest_log(vm, "BIOS: No bootable medium found! System halted.");
        return;
    }
    std::vector<std::string> problems;
    vm.steps = parse_scenario(text, problems);
    if (cut)
        problems.push_back("the scenario is longer than " + std::to_string(kMaxScenarioBytes) +
                           " bytes; the rest is not read");
    // Problems in the scenario don't stop the VM; the steps that parse_scenario returned are
    // played.
    for (auto& p : problems) guest_log(vm, "scenario: " + printable(p));
    // Continues at the step and time stored with the saved state. In any other state the guest
    // begins at its first step.
    if (m.state == "saved") parse_position(m.saved_position, vm.pos);
}

void report(int fd, const std::string& msg) {
    // The descriptor is -1 when no --status-fd was given. It is closed after the message, so each
    // path through the start-up may report once.
    if (fd < 0) return;
    std::string line = msg + "\n";
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

[[noreturn]] void power_up_failure(Vm& vm, int status_fd, const std::string& text) {
    std::string vrc = "VERR_GENERAL_FAILURE";
    // Takes the code from the last pair of parentheses: "VT-x is not available (VERR_VMX_NO_VMX)"
    // gives VERR_VMX_NO_VMX. A text without any keeps the general code.
    size_t open = text.rfind('('), close = text.rfind(')');
    if (open != std::string::npos && close > open) vrc = text.substr(open + 1, close - open - 1);
    vlog(vm,
         "ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) "
         "aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
         "aComponent={ConsoleWrap} aText={" +
             text + "}, preserve=false aResultDetail=-1");
    vlog(vm, "Console: Machine state changed to 'PoweredOff'");
    vlog(vm, "Power up failed (vrc=" + vrc + ", " + power_up_result_key() +
                 "=NS_ERROR_FAILURE (0X80004005))");
    // Saved before the report, so that the process waiting on the descriptor finds the final state
    // when it reads the message.
    persist(vm, "poweroff", "", 0);
    report(status_fd, "fail " + text);
    _exit(1);
}

// Listens on 127.0.0.1:port for as long as it is held, so another VM or
// program can't have the port meanwhile. -1 if the port is taken.
int hold_port(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets a port be taken again at once while old connections to it are still in TIME_WAIT. On
    // Linux it doesn't let two listeners share the port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0) return fd;
    close(fd);
    return -1;
}

std::vector<std::string> rule_fields(const std::string& rule) {
    // Starts with one empty field and adds one per comma, so empty fields keep their place:
    // "ssh,tcp,,2222,,22" gives six, with the third and fifth empty.
    std::vector<std::string> f(1);
    for (char ch : rule) {
        if (ch == ',')
            f.emplace_back();
        else
            f.back().push_back(ch);
    }
    return f;
}

// Binds a TCP forward's host port, as VirtualBox's NAT engine does. A port
// that can't be bound does not stop the VM: the forward is missing and
// VBox.log says so. Every port is held on the loopback address, whatever
// address the rule names, so simulated VMs never listen outside this host.
void open_forward(Vm& vm, const std::string& rule) {
    std::vector<std::string> f = rule_fields(rule);
    // A UDP rule or one without six fields is passed over without a log line. A name that is
    // already held keeps its present port.
    if (f.size() != 6 || f[1] != "tcp" || vm.forwards.count(f[0])) return;
    int fd = hold_port(atoi(f[3].c_str()));
    if (fd >= 0) {
        vm.forwards[f[0]] = fd;
        return;
    }
    vlog(vm, "NAT: Failed to redirect TCP " + (f[2].empty() ? "0.0.0.0" : f[2]) + ":" + f[3] +
                 " -> " + (f[4].empty() ? "0.0.0.0" : f[4]) + ":" + f[5] + " (Unknown error)");
}

// Closing the descriptor frees the host port for others. A name that isn't held, such as one whose
// port was taken at the start, is ignored.
void close_forward(Vm& vm, const std::string& name) {
    auto it = vm.forwards.find(name);
    if (it == vm.forwards.end()) return;
    close(it->second);
    vm.forwards.erase(it);
}

// The remote desktop server's port: a taken one leaves the VM running
// without the server, with a warning in VBox.log.
void open_vrde(Vm& vm, const std::string& port) {
    if (!vm.vrde) return;  // the port is only a setting then
    // The old port is released first; otherwise setting the same port again would fail against
    // this process's own listener.
    if (vm.vrde_fd >= 0) close(vm.vrde_fd);
    vm.vrde_fd = hold_port(atoi(port.c_str()));
    if (vm.vrde_fd < 0)
        vlog(vm,
             "VRDE: Warning - VirtualBox Remote Desktop Extension server can't bind to the port " +
                 port + ": VERR_NET_ADDRESS_IN_USE");
}

void hold_host_ports(Vm& vm, const Machine& m) {
    for (const std::string& rule : m.natpf) open_forward(vm, rule);
    // Has to be set before open_vrde, which does nothing while the server is disabled.
    vm.vrde = m.setting("vrde", "off") == "on";
    open_vrde(vm, m.setting("vrdeport", "3389"));
}

// Why the host's processor can't run this VM, or "" when it can. From 6.1
// there is no software execution; 5.x/6.0 fall back to it unless hardware
// virtualisation is forced (more than one CPU, or a 64-bit guest).
std::string hw_virt_failure(Vm& vm, const Machine& m) {
    const HostFacts& h = host();
    // Two things can stand in the way: the processor lacks the feature, or another hypervisor has
    // it in use. The first is tested before the second further down, so it decides the message
    // when both hold.
    if (!h.no_vtx && !h.hypervisor) return "";
    if (!profile().at_least(6, 1)) {
        // Example for a version before 6.1: one CPU and ostype "Linux26" falls back and starts,
        // while "Linux26_64" or two CPUs go on to the errors below.
        bool forced =
            atoi(m.setting("cpus", "1").c_str()) > 1 || m.ostype.find("_64") != std::string::npos;
        if (!forced) {
            vlog(vm, std::string("HM: HMR3Init: Falling back to raw-mode: ") +
                         (h.no_vtx ? (h.amd ? "AMD-V is not available" : "VT-x is not available")
                                   : (h.amd ? "AMD-V is being used by another hypervisor"
                                            : "VT-x is being used by another hypervisor")));
            return "";
        }
    }
    if (h.no_vtx)
        return h.amd ? "AMD-V is not available (VERR_SVM_NO_SVM)"
                     : "VT-x is not available (VERR_VMX_NO_VMX)";
    if (!h.amd)
        return "VirtualBox can't operate in VMX root mode. Please disable the KVM kernel "
               "extension, "
               "recompile your kernel and reboot (VERR_VMX_IN_VMX_ROOT_MODE)";
    if (profile().at_least(7, 2)) {
        vlog(vm, "VMSetError: Host API has not enabled SVME bit in EFER MSR.");
        return "Host API has not enabled SVME bit in EFER MSR. (VERR_SVM_HOST_SVME_NOT_ENABLED)";
    }
    return "VirtualBox can't enable the AMD-V extension. Please disable the KVM kernel extension, "
           "recompile your kernel and reboot (VERR_SVM_IN_USE)";
}

bool home_gone(Vm& vm) {
    double now = mono_now();
    // Looks at the disk at most once every 2 seconds, since the main loop asks about fifty times a
    // second. In between the answer is false.
    if (now - vm.last_home_check < 2) return false;
    vm.last_home_check = now;
    return !dir_exists(vm.home) || !file_exists(vm.log_path);
}

int run(Vm& vm, int status_fd, const std::vector<std::string>& fails,
        const std::vector<std::string>& lines) {
    Machine m;
    {
        // Held just for the lookup. It is released before persist(), which takes the home's lock
        // again through update_machine.
        HomeLock lock(vm.home);
        Registry r;
        load_registry(vm.home, r);
        if (!find_machine(r, vm.uuid, m)) {
            report(status_fd,
                   "fail Could not find a registered machine with UUID {" + vm.uuid + "}");
            return 1;
        }
    }
    // Sets log_path, which vlog needs, so it comes before any log line. The old logs are then
    // moved away before the header opens the new one.
    configure(vm, m);
    make_dirs(m.log_dir());
    rotate_logs(m.log_dir());
    log_header(vm);
    for (auto& l : lines) vlog(vm, l);
    // Failures requested on the command line come after the extra log lines, so the log shows
    // both. The first one is used.
    if (!fails.empty()) power_up_failure(vm, status_fd, fails.front());
    std::string hw = hw_virt_failure(vm, m);
    if (!hw.empty()) power_up_failure(vm, status_fd, hw);
    // The listening socket doubles as the session lock: a second process for the same machine
    // can't get it and ends here.
    int listen_fd = session_listen(vm.uuid);
    if (listen_fd < 0) {
        report(status_fd, "fail The machine '" + vm.name + "' is already locked by a session");
        return 1;
    }
    hold_host_ports(vm, m);
    vlog(vm, "Guest OS type: '" + m.ostype + "'");
    load_guest(vm, m);
    vm_state_change(vm, m.state == "saved" ? "LOADING" : "POWERING_ON", "RUNNING");
    vlog(vm, "Console: Machine state changed to 'Running'");
    // The state is on disk before "ok" is reported, so a command that follows startvm at once sees
    // a running machine.
    persist(vm, "running");
    report(status_fd, "ok");
    // Time spent starting up isn't guest time.
    vm.last_advance = mono_now();
    for (;;) {
        double start = mono_now();
        double pct = busy_percent(vm);
        // Each round lasts 20 ms. At 50 percent the process spins for 10 ms and then waits for
        // requests for the other 10, which shows up on the host as half a CPU.
        if (pct > 0) spin_until(start + kSlice * pct / 100);
        serve_until(vm, listen_fd, start + kSlice);
        advance(vm);
        if (g_terminate) finish(vm, "poweroff", "", 0);
        if (home_gone(vm)) {
            // With its home or log removed the VM has nowhere to record a state, so it ends its
            // program and leaves without persist().
            vm.program.kill_all();
            _exit(0);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Vm vm;
    vm.start_mono = mono_now();
    int status_fd = -1;
    std::vector<std::string> fails, lines;
    // Arguments come in pairs of option and value. An unknown option is skipped together with its
    // value, and a last argument without a partner is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--startvm")
            vm.uuid = v;
        else if (k == "--home")
            vm.home = v;
        else if (k == "--status-fd")
            status_fd = atoi(v.c_str());
        else if (k == "--fail")
            fails.push_back(v);
        else if (k == "--logline")
            lines.push_back(v);
    }
    if (vm.uuid.empty() || vm.home.empty()) {
        fprintf(stderr, "usage: VBoxHeadless --startvm <uuid> --home <dir> [--status-fd n]\n");
        return 2;
    }
    // Zeroed flags mean no SA_RESTART, so a signal also interrupts a blocking call and the loop
    // notices it promptly.
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A closed terminal must not end a detached VM, and a reader that has gone away from the
    // status descriptor must give a write error, not a fatal signal.
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    std::string profile_error;
    // Comes before run(), where the log header and the hardware check read profile().
    if (!init_profile(vm.home, profile_error)) return 1;  // VBoxManage checked it already
    if (chdir("/") != 0) return 1;                        // hold no directory of the caller's
    return run(vm, status_fd, fails, lines);
}
