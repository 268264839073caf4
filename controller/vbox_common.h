// The VM controller: the one object through which the harness drives
// VirtualBox. VBOX_BASE is the job description (it derives from VBOX_JOB) plus
// the names, image files and state flags of the task's virtual machine, the
// VBoxManage command runner, and the operations that need no VBoxManage
// command of their own (run/cleanup sequencing, logs, failure tests, the
// floppy channel). Every other operation is pure here and implemented by
// vboxmanage::VBOX_VM (controller/vbox_vboxmanage.h).
//
// Ownership: the harness creates exactly one controller and never deletes it;
// the controller owns its floppy channel object. Threads: the harness's main
// thread only. The controller holds no open file or pipe between operations.
//
// Result codes: every int operation returns 0 on success; otherwise an ERR_*
// code of lib/error_numbers.h (negative) or a VirtualBox result code read
// from a command's output (32-bit, high bit set, so negative as int).
#pragma once

#include <string>
#include <vector>

#include "job/vboxjob.h"
#include "lib/error_numbers.h"
#include "lib/file_mirror.h"

namespace FloppyIONS {
class FloppyIO;
}

// VirtualBox result codes the controller names, as int. The service's codes
// come in two forms: COM on Windows, XPCOM on Linux and macOS.
constexpr int kVboxSessionLocked = static_cast<int>(0x80BB0007u);         // -2135228409
constexpr int kVboxServiceUnreachable = static_cast<int>(0x80080005u);    // -2146959355
constexpr int kVboxFactoryNotRegistered = static_cast<int>(0x80040154u);  // -2147221164
constexpr int kVboxRpcServerUnavailable = static_cast<int>(0x800706BAu);  // -2147023174
constexpr int kVboxCallFailed = static_cast<int>(0x800706BEu);            // -2147023170
// The result of a command that exited with a failure status but printed no
// result code in an error block of its own.
constexpr int kVboxCommandFailed = ERR_EXEC;

// The controller's own results, named where they are produced (the launch
// table and the tests match these names; the values are those of
// lib/error_numbers.h, and -1000).
// run: the client is to clean up the environment and run the task later
// (the registration check timed out, a media registry conflict persisted,
// or the client asked to quit before the start).
constexpr int kVmNeedsCleanup = -1000;
// run: an earlier VM of the task was still running and would not power off.
constexpr int kVmStillRunning = ERR_NOT_EXITED;  // -149
// run with register_only: the VM was registered, not started.
constexpr int kVmRegisteredOnly = ERR_FOPEN;  // -108
// create_vm: the guest type needs hardware acceleration the host lacks.
constexpr int kVmNeedsAcceleration = ERR_INVALID_PARAM;  // -178
// poll: the VM's state could not be read; launch_vboxsvc: nothing to start.
constexpr int kVmStateUnknown = ERR_EXEC;  // -148
// start: no process id appeared; the runner: a command ran past its limit.
constexpr int kVmTimedOut = ERR_TIMEOUT;  // -182
// What an operation looks for (a value in an answer, a log, a file) is not
// there.
constexpr int kVmNotFound = ERR_NOT_FOUND;  // -161
// The operation needs the slot directory and there is none.
constexpr int kVmNoSlotDirectory = ERR_FILE_MISSING;  // -163
// stop/poweroff: the VM's process could not be killed (or is unknown).
constexpr int kVmKillFailed = ERR_KILL;  // -164
// The runner: a command line refused, or a program that can't be started.
constexpr int kVmCommandRefused = ERR_FOPEN;  // -108
// launch_vboxvm: the front end could not be forked.
constexpr int kVmForkFailed = ERR_FORK;  // -147
// create_vm: the floppy image could not be written.
constexpr int kVmFloppyImageFailed = ERR_FWRITE;  // -105

// VirtualBox's service could not be started or reached: 0x80080005 (COM) or
// NS_ERROR_FACTORY_NOT_REGISTERED 0x80040154 (XPCOM). The runner adds its note
// and retries with doubling intervals.
bool vbox_is_service_unreachable(int result);
// VirtualBox's service vanished during a call: 0x800706BA
// (RPC_S_SERVER_UNAVAILABLE, COM) or NS_ERROR_CALL_FAILED 0x800706BE (XPCOM).
bool vbox_is_service_gone(int result);

// VirtualBox refuses x86 guests on an ARM host (7.1 and later):
// VBOX_E_PLATFORM_ARCH_NOT_SUPPORTED.
constexpr int kVboxPlatformArchNotSupported = static_cast<int>(0x80BB0012u);
// create_vm's result when the guest would need hardware virtualisation that
// the host's processor does not offer (VirtualBox 6.1 and later have no
// software mode; older ones force hardware mode for more than one CPU).
constexpr int kVboxHostLacksHardwareVirtualisation = ERR_INSUFFICIENT_RESOURCE;  // -198

// A media registry conflict in a command's output: a disk whose UUID is
// already registered under another path (REGISTERED_ELSEWHERE; `other` is
// that path), or a disk whose UUID changed since it was registered
// (UUID_CHANGED; `other` is the disk's path). NONE otherwise.
struct VBOX_MEDIA_CONFLICT {
    enum KIND { NONE, REGISTERED_ELSEWHERE, UUID_CHANGED };
    KIND kind = NONE;
    std::string other;
};
VBOX_MEDIA_CONFLICT vbox_media_conflict(const std::string& output);

// True if a failed command's output shows VirtualBox's service unusable as
// a whole ("Failed to create the VirtualBox object!": a broken VirtualBox.xml
// or an installation whose service can't start).
bool vbox_is_service_broken(const std::string& output);
// True if a failed query's output is the transient "The object is not ready"
// of a VM that is changing state.
bool vbox_is_object_not_ready(const std::string& output);

// Time stamp of a VM log line ("%d:%d:%d.%d").
struct VBOX_TIMESTAMP {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int fraction = 0;
};

class VBOX_BASE : public VBOX_JOB {
  public:
    VBOX_BASE();
    // Deletes the floppy object if there is one.
    virtual ~VBOX_BASE();
    VBOX_BASE(const VBOX_BASE&) = delete;
    VBOX_BASE& operator=(const VBOX_BASE&) = delete;

    // ---- virtual operations, in slot order ----

    // Chooses the per-user VirtualBox directory, reads the version and the
    // guest additions image. 0, the version query's result, or kVmNotFound
    // (logged, nothing created, no command run) when the directory would have
    // to come from an empty project directory.
    virtual int initialize() = 0;
    // Creates and registers the VM from the job description. 0, the failing
    // step's result, kVmNeedsAcceleration (64-bit guest without
    // acceleration), kVboxHostLacksHardwareVirtualisation, kVmFloppyImageFailed,
    // a port choice's error, or kVmNoSlotDirectory (logged, no command run);
    // register_vm, deregister_vm and deregister_stale_vm refuse in the same
    // way.
    virtual int create_vm() = 0;
    // Registers the machine definition left in the slot directory. 0 or the
    // command's result.
    virtual int register_vm() = 0;
    // Removes snapshots, bandwidth group, controllers, the VM and its media
    // (deleting the media files when delete_media). 0 (kVmNoSlotDirectory as
    // above).
    virtual int deregister_vm(bool delete_media) = 0;
    // Removes a stale registration of the slot's disk image. 0 or the disk
    // query's result.
    virtual int deregister_stale_vm() = 0;
    // Reads VMState and sets online/saving/restoring/suspended/crashed.
    // 0, or kVmStateUnknown (flags unchanged) when the state can't be read.
    virtual int poll(bool log_state) = 0;
    // Starts the VM and waits for its process id. 0, the command's result,
    // or kVmTimedOut when no process id appears.
    virtual int start() = 0;
    // Saves the VM's state; a VM still online after a failed command or 300 s
    // has its process killed. 0, or kVmKillFailed when that kill fails or
    // vm_pid is unknown (<= 0: then no signal is sent at all).
    virtual int stop() = 0;
    // Powers the VM off, with the same fallback and results as stop.
    virtual int poweroff() = 0;
    // Pause/resume; set/clear `suspended` on success. The command's result.
    virtual int pause() = 0;
    virtual int resume() = 0;
    // Takes snapshot "talox_<seconds>" and deletes older ones. 0 (also when
    // checkpoints are disabled) or the failing command's result.
    virtual int create_snapshot(double elapsed_time) = 0;
    // Deletes listed snapshots, the current one too when delete_active.
    // 0 or the failing command's result.
    virtual int cleanup_snapshots(bool delete_active) = 0;
    // Restores the current snapshot. 0 (also when disabled) or the result.
    virtual int restore_snapshot() = 0;
    // Brings the VM to started, registering or creating it first. 0,
    // kVmNeedsCleanup (temporary exit wanted), kVmRegisteredOnly, kVmStillRunning
    // (VM still running and not powered off), or the failing step's result.
    virtual int run(bool do_restore_snapshot);
    // poweroff, deregister_vm(true), 5 s pause. Results not checked.
    virtual void cleanup();
    // Writes the three log tails (when include_error_logs) and a non-zero VM
    // exit status to stderr.
    virtual void dump_hypervisor_logs(bool include_error_logs);
    // Does nothing on this platform.
    virtual void dump_hypervisor_status_reports() = 0;
    // Echoes VM log lines holding "Guest Log:" newer than last_guest_log_time
    // (from the VM log's tail of kGuestLogTail bytes).
    virtual void dump_vmguestlog_entries();
    // What a poll of an online VM reads: refreshes the slot's copy of the VM
    // log once, sets vm_log to its tail of kVmLogTail bytes and echoes the
    // guest lines of its tail of kGuestLogTail bytes, as get_vm_log(vm_log,
    // true, kVmLogTail) followed by dump_vmguestlog_entries() would. Without
    // a copy vm_log is left as it was and nothing is echoed.
    void read_vm_log_tails();
    static constexpr unsigned int kVmLogTail = 8192;
    static constexpr unsigned int kGuestLogTail = 16384;
    // 0 registered (or undecided), kVmNotFound unknown, kVmTimedOut, or the
    // runner result.
    virtual int is_registered() = 0;
    // True if VirtualBox can run a VM; otherwise message explains why.
    virtual bool is_system_ready(std::string& message) = 0;
    // True if <slot>/<master>/<master>.vbox exists.
    virtual bool is_vm_machine_configuration_available();
    // True if the slot's disk image (or cache disk) is known to VirtualBox.
    virtual bool is_disk_image_registered() = 0;
    // True if the remote desktop extension pack is installed.
    virtual bool is_extpack_installed() = 0;
    // Failure texts searched in the lines of vm_log that VirtualBox wrote
    // itself (lines holding "Guest Log:" are the guest's and are left out);
    // the guest job's out-of-memory test reads the guest's lines too. False
    // for an empty vm_log.
    virtual bool is_logged_failure_vm_extensions_disabled();
    virtual bool is_logged_failure_vm_extensions_in_use();
    virtual bool is_logged_failure_vm_extensions_not_supported();
    virtual bool is_logged_failure_vm_powerup();
    virtual bool is_logged_failure_host_out_of_memory();
    virtual bool is_logged_failure_guest_job_out_of_memory();
    // True only if the version in virtualbox_version is strictly newer;
    // false when it can't be read.
    virtual bool is_virtualbox_version_newer(int major, int minor, int release);
    // True if the version is major.minor.release or later; false when it
    // can't be read.
    bool is_virtualbox_version_at_least(int major, int minor, int release);
    // Default guest additions ISO. 0 / runner result; kVmNotFound (path
    // emptied) if unknown or missing.
    virtual int get_guest_additions(std::string& path) = 0;
    // dir = current working directory, of any length. False (and dir empty)
    // when it can't be had; every operation that places files in the slot
    // then fails (or reads nothing) instead of working at the root.
    virtual bool get_slot_directory(std::string& dir);
    // First bridged interface. Runner result, or kVmNotFound if none.
    virtual int get_default_network_interface(std::string& name) = 0;
    // Sums of the VM's network counters; bytes untouched on failure.
    virtual int get_vm_network_bytes_sent(double& bytes) = 0;
    virtual int get_vm_network_bytes_received(double& bytes) = 0;
    // Sets vm_pid from the VM log's "Process ID: ". 0, or kVmNotFound (vm_pid
    // unchanged) when absent or not a positive number.
    virtual int get_vm_process_id() = 0;
    // Non-blocking wait status of vm_pid (0 if none). Always 0.
    virtual int get_vm_exit_code(unsigned long& exit_code) = 0;
    // CPU seconds of the VM's process tree, never decreasing.
    virtual double get_vm_cpu_time() = 0;
    // Copies the VirtualBox log into the slot directory and reads that copy
    // (its tail of buffer_size bytes minus a partial first line, when
    // tail_only), zero bytes included. log unchanged when there is no copy.
    // 0, or kVmNoSlotDirectory (log unchanged, nothing copied).
    virtual int get_system_log(std::string& log, bool tail_only, unsigned int buffer_size);
    virtual int get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size);
    // The same on vbox_trace.txt; kVmNotFound (log untouched) if it doesn't
    // exist, kVmNoSlotDirectory without a slot directory.
    virtual int get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size);
    // Plug/unplug the network cable; network_suspended = !enabled.
    virtual int set_network_access(bool enabled) = 0;
    // Cap the VM's CPU at percentage %. The command's result.
    virtual int set_cpu_usage(int percentage) = 0;
    // Limit bandwidth to kilobytes KB/s (0: 1024 GB). The command's result.
    virtual int set_network_usage(int kilobytes) = 0;
    // Floppy channel: 0, or 1 (data untouched) without a floppy channel.
    virtual int read_floppy(std::string& data);
    virtual int write_floppy(std::string& data);
    // Nice value 10 / 0 for vm_pid; nothing while vm_pid <= 0.
    virtual void lower_vm_process_priority() = 0;
    virtual void reset_vm_process_priority() = 0;
    // After the VM came online: finds the forwarded host ports and the remote
    // desktop port that VirtualBox could not bind (its VM log says so; the VM
    // runs without them). A port create_vm chose is chosen afresh and applied
    // to the running VM; a port the job names is logged as unreachable.
    // `changed` counts the ports chosen afresh. 0, or the first failing
    // command's result. The base has no VM to ask: 0.
    virtual int repair_host_ports(int& changed);
    // Does nothing on this platform: kVmStateUnknown.
    virtual int launch_vboxsvc();
    // Forks and execs the VirtualBox front end for vm_name; vm_pid = child.
    // 0, or kVmForkFailed when the fork fails.
    virtual int launch_vboxvm();

    // ---- command runner ----

    // Runs "VBoxManage -q " + command (command is rewritten to that full
    // line) with the retry policy for transient VirtualBox failures (a usage
    // error, vbox_is_usage_error, is never retried); output
    // gets everything printed. timeout is a limit in seconds per attempt, 0
    // for none. Returns 0 or the last attempt's result; with log_error a
    // failure is logged once with item, command, output and notes.
    int vbm_popen(std::string& command, std::string& output, const char* item,
                  bool log_error = true, bool retry_failures = true, unsigned int timeout = 45,
                  bool log_trace = true);
    // One attempt: the command line split by vbox_split_command and run
    // directly (no shell; the program looked up on PATH, LC_ALL=C, standard
    // error joined to the output) in the current directory. Returns
    // vbox_parse_result of the output and the exit status, kVmCommandRefused
    // when the line is refused or the program can't be started, or kVmTimedOut
    // when it ran past timeout seconds (its process group is killed).
    int vbm_popen_raw(std::string& command, std::string& output, unsigned int timeout);
    // Appends a record to vbox_replay.txt / vbox_trace.txt in the current
    // directory; silently skipped if a file can't be opened.
    static void vbm_trace(std::string& command, std::string& output, int result);
    static void vbm_replay(std::string& command);

    // ---- fields, in order ----
    std::string virtualbox_home_directory;
    std::string virtualbox_install_directory;
    std::string virtualbox_guest_additions;
    std::string virtualbox_version;
    FloppyIONS::FloppyIO* floppy_io = nullptr;
    std::string vm_log;
    VBOX_TIMESTAMP last_guest_log_time;
    std::string vm_master_name;
    std::string vm_master_description;
    std::string vm_name;
    std::string vm_cpu_count;
    std::string image_filename;
    std::string iso_image_filename;
    std::string cache_disk_filename;
    std::string floppy_image_filename;
    double current_cpu_time = 0;
    bool suspended = false;
    bool network_suspended = false;
    bool online = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    bool register_only = false;
    int rd_host_port = 0;
    // Set by create_vm when it chose the port itself (the job left it
    // open): such a port may be chosen again if it is taken at start.
    bool pf_host_port_chosen = false;
    bool rd_host_port_chosen = false;
    bool headless = true;
    int vm_pid = 0;
    // What VirtualBox's "list hostinfo" said of hardware virtualisation:
    // 1 supported, 0 not, -1 not asked or not said.
    int host_hw_virtualization = -1;
    // Output of the last command of this controller that failed (through
    // the vboxmanage steps), for the diagnosis of run's failures.
    std::string last_failure_output;

    // The guest's log echo of this process: at most kGuestEchoLineLimit lines
    // or kGuestEchoByteLimit bytes; what is left out is counted.
    static constexpr unsigned long kGuestEchoLineLimit = 20000;
    static constexpr unsigned long kGuestEchoByteLimit = 4ul << 20;
    unsigned long guest_lines_echoed = 0, guest_bytes_echoed = 0;
    unsigned long guest_lines_left_out = 0, guest_bytes_left_out = 0;
    // Logs how many guest lines were left out since the last such line.
    void log_guest_lines_left_out();

  private:
    // run's first step for a VM VirtualBox does not know: registers its
    // definition or creates it, retrying once after a media registry
    // conflict (kVmNeedsCleanup when the conflict persists).
    int register_or_create();
    // Logs the stale entry and, for a disk registered under another path,
    // has VirtualBox forget that path (closemedium, the file kept).
    int release_stale_medium(const VBOX_MEDIA_CONFLICT& c);

    // Echoes the lines of `log` holding "Guest Log:" newer than
    // last_guest_log_time, advancing it.
    void echo_guest_lines(const std::string& log);
    // One guest line, escaped, within the echo's bound.
    void echo_guest_line(const std::string& text);

    // Incremental copies of VirtualBox's logs into the slot directory, and
    // the buffers a poll reads into (kept, so a poll reuses their memory).
    FILE_MIRROR vm_log_mirror;
    FILE_MIRROR system_log_mirror;
    std::string guest_log_tail;
    std::string log_path, copy_path;
};

// The type through which the harness's free functions see the controller.
class VBOX_VM : public VBOX_BASE {
  public:
    VBOX_VM();
    ~VBOX_VM() override;
};

// Value quoted for a shell command line: wrapped in double quotes, with each
// double quote, backslash, dollar sign and backquote preceded by a backslash.
std::string vbox_quote(const std::string& value);

// A number given as text: unchanged when it is all decimal digits, otherwise
// quoted as above.
std::string vbox_number_text(const std::string& value);

// A command line split into its arguments: `text` holds them one after the
// other, each ended by a zero byte; `argv` points into it and ends with null.
// Kept by the caller between commands, so that splitting reuses its memory.
struct VBOX_ARGV {
    std::string text;
    std::vector<char*> argv;
};

// Splits a command line formed by the controller (fixed option texts, and
// values quoted by vbox_quote) into the arguments a shell would have handed
// to the program. Strict: words are separated by spaces; outside double
// quotes only letters, digits and "-_.,/:=+@%" may stand; inside them a
// backslash must precede one of '"', '\\', '$', '`' and a '$' or '`' must
// not stand bare. True with `out` filled; false (out unspecified) for
// anything else, an empty line included.
bool vbox_split_command(const std::string& line, VBOX_ARGV& out);

// True for VirtualBox's answer to a command it could not make sense of: exit
// status 2 (its syntax-error status) with its usage text ("Syntax error: ..."
// or a line beginning "Usage"). Running it again gives the same answer.
bool vbox_is_usage_error(const std::string& output, int exit_status);

// The result an attempt's output and exit status stand for. Only VirtualBox's
// own error lines count (lines starting "VBoxManage: error: " or
// "VBoxManage.exe: error: "): the code of the first "Details: code NAME
// (0x...)" or "Code NAME (0x...)" line among them (the hexadecimal number up
// to the next ")"; 0 when no digits follow, 0xFFFFFFFF when it is wider than
// 32 bits). 0x800706BA whenever an error line holds
// "RPC_S_SERVER_UNAVAILABLE", else 0x800706BE whenever one holds
// "NS_ERROR_CALL_FAILED". With no code (or a code of 0) a non-zero exit
// status gives kVboxCommandFailed, a zero one 0.
int vbox_parse_result(const std::string& output, int exit_status = 0);

// True only if version have[0].have[1].have[2] is strictly greater than
// major.minor.release (compared number by number, left to right).
bool vbox_version_greater(const int have[3], int major, int minor, int release);
