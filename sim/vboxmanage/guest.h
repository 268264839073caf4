// The guest scenario language. The disk image attached to a simulated VM is
// a text file; each non-blank line that does not start with "#" is one step
// "<op> [arguments]". The VM process runs the steps in order against guest
// time (the time the VM has spent running: it stands still while paused or
// saved). The operations and their arguments are documented in
// sim/vboxmanage/README.md; parse_scenario checks them. "repeat <n>" ...
// "end" blocks are unrolled while parsing, so positions stay step indices.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vboxsim {

enum class Op {
    kLog,          // log <text>            "VMMDev: Guest Log: <text>"
    kVboxLog,      // vboxlog <text>        raw VBox.log line
    kWork,         // work <s> [<pct>]      busy for s guest seconds at pct % CPU
    kIdle,         // idle <s>
    kWrite,        // write <file> <text>   shared folder file, replaced
    kAppend,       // append <file> <text>
    kRemove,       // remove <file>
    kWait,         // wait <file> [<s>]     until the file exists (or s passed)
    kFloppyRead,   // floppy-read [<file>|-] [<s>]  wait for area A, consume it
    kFloppyWrite,  // floppy-write <text>   area B plus its control byte
    kSend,         // send <bytes> [<s>]    counted only while the cable is in
    kRecv,         // recv <bytes> [<s>]
    kPowerOff,     // poweroff [<status>]
    kCrash,        // crash                 the VM process dies (SIGKILL)
    kGuru,         // guru [<text>]         guru meditation, the guest stops
    kHostOom,      // host-oom              host memory runs out: the VM pauses itself
    kExec,         // exec <program> [<arg>...]  runs a program as the guest until it ends
};

struct Step {
    Op op = Op::kLog;
    int line = 0;
    std::string file;    // write/append/remove/wait/floppy-read
    std::string text;    // log/vboxlog/write/append/floppy-write/guru
    double seconds = 0;  // work/idle/wait/floppy-read/send/recv (0 = no limit for waits)
    double percent = 100;
    double bytes = 0;
    int status = 0;
    std::vector<std::string> argv;  // exec
};

// Limits of a scenario: steps in all (after unrolling repeat blocks), and
// the bytes of the disk image that are read at all.
constexpr size_t kMaxScenarioSteps = 100000;
constexpr size_t kMaxScenarioBytes = 8u << 20;

// Parses a scenario. Unknown or malformed lines are not steps: each one adds
// "line N: <problem>" to `problems` and is skipped. Reading stops at the
// first step beyond kMaxScenarioSteps (with a problem saying so).
std::vector<Step> parse_scenario(const std::string& text, std::vector<std::string>& problems);

// Where the guest is: the step index, guest time spent in that step, and the
// guest's uptime. Kept in saved states and snapshots as "pc=.. t=.. up=..".
struct GuestPosition {
    size_t pc = 0;
    double step_time = 0;
    double uptime = 0;
};
std::string position_text(const GuestPosition& p);
// False (and `p` untouched) for text that isn't a position.
bool parse_position(const std::string& text, GuestPosition& p);

// A shared-folder file name a guest may use: relative, no "..".
bool safe_guest_name(const std::string& name);

// A program that runs as the guest ("exec"), on the host, as a child of the
// VM process with no more than its privileges: in a process group of its
// own, standard input /dev/null, standard output and error one pipe, no
// other descriptor, no way to gain privileges (no_new_privs), default signal
// handling, working directory "/", and an environment of only PATH, HOME,
// USER, LOGNAME, LANG, LC_*, TZ, TMPDIR and GUESTWARDEN_* of the VM process
// plus the given variables. It dies with the VM process (parent-death
// signal); when the program ends, what it left running in its process group
// is killed too. Used by the VM process's thread only.
class ProcessGuest {
  public:
    ProcessGuest() = default;
    ~ProcessGuest() { kill_all(); }
    ProcessGuest(const ProcessGuest&) = delete;
    ProcessGuest& operator=(const ProcessGuest&) = delete;

    // Starts argv[0] (a path without "/" is looked for on PATH) with `env`
    // ("NAME=value") added. False, with `error` set, when the program could
    // not be started (nothing is left running then).
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::string& error);
    bool running() const { return pid_ > 0; }
    // SIGSTOP / SIGCONT to the process group; stop returns once the program
    // itself has stopped (or ended).
    void stop();
    void resume();
    // SIGKILL to the process group; returns once the program is reaped.
    void kill_all();
    // Complete output lines so far (a line over kMaxLineBytes comes in pieces);
    // with `flush` also the last, unterminated one.
    void read_output(std::vector<std::string>& lines, bool flush = false);
    // True once the program has ended (its group killed, it reaped):
    // `status` is its exit status, or 128 + the signal that ended it.
    bool ended(int& status);

    static constexpr size_t kMaxLineBytes = 4096;

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string partial_;
};

}  // namespace vboxsim
