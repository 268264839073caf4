// VBOX_BASE: VirtualBox's logs as copies in the slot directory, their tails,
// the guest-log echo and the failure texts searched in the VM log.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "controller/vbox_common.h"
#include "job/vboxlogging.h"
#include "lib/error_numbers.h"
#include "lib/file_mirror.h"
#include "lib/filesys.h"
#include "lib/proc_util.h"
#include "lib/util.h"

namespace {

// The tail rule: a text of at least buffer_size - 115 bytes loses everything
// up to and including its first line feed (all of it when it has none), the
// line the tail most likely starts inside.
void drop_partial_first_line(std::string& text, unsigned int buffer_size) {
    if (static_cast<long long>(text.size()) < static_cast<long long>(buffer_size) - 115) return;
    size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? std::string::npos : nl + 1);
}

// Reads the copy at path into log (its tail of buffer_size bytes without the
// partial first line, when tail_only), zero bytes included: the guest writes
// the text of its log lines, and a zero byte in one must not end the text
// read there. log unchanged when the copy can't be opened.
void read_log_copy(const std::string& path, std::string& log, bool tail_only,
                   unsigned int buffer_size) {
    if (read_file_tail(path.c_str(), log, tail_only ? buffer_size : 0) == ERR_FOPEN) return;
    if (tail_only) drop_partial_first_line(log, buffer_size);
}

// A failing copy is ignored: the earlier copy, if any, is read.
void refresh_and_read(FILE_MIRROR& mirror, const std::string& source, const std::string& copy,
                      std::string& log, bool tail_only, unsigned int buffer_size) {
    mirror.refresh(source.c_str(), copy.c_str());
    read_log_copy(copy, log, tail_only, buffer_size);
}

bool later(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b) {
    if (a.hours != b.hours) return a.hours > b.hours;
    if (a.minutes != b.minutes) return a.minutes > b.minutes;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.fraction > b.fraction;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* n : needles) {
        if (text.find(n) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

int VBOX_BASE::get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string dir;
    if (!get_slot_directory(dir)) return kVmNoSlotDirectory;
    refresh_and_read(system_log_mirror, virtualbox_home_directory + "/VBoxSVC.log",
                     dir + "/VBoxSVC.log", log, tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string dir;
    if (!get_slot_directory(dir)) return kVmNoSlotDirectory;
    refresh_and_read(vm_log_mirror, dir + "/" + vm_master_name + "/Logs/VBox.log",
                     dir + "/VBox.log", log, tail_only, buffer_size);
    return 0;
}

// Both tails come from one read of the copy's last kGuestLogTail bytes: the
// last kVmLogTail of them are the VM log tail's bytes.
void VBOX_BASE::read_vm_log_tails() {
    std::string& raw = guest_log_tail;
    if (!get_slot_directory(copy_path)) return;  // no slot directory: no log to read
    log_path.assign(copy_path).append("/").append(vm_master_name).append("/Logs/VBox.log");
    copy_path.append("/VBox.log");
    int read_rv = 0;
    vm_log_mirror.refresh_and_read_tail(log_path.c_str(), copy_path.c_str(), raw, kGuestLogTail,
                                        read_rv);
    if (read_rv == ERR_FOPEN) {
        raw.clear();  // no copy: vm_log stays, no guest line to echo
    } else {
        vm_log.assign(raw, raw.size() > kVmLogTail ? raw.size() - kVmLogTail : 0);
        drop_partial_first_line(vm_log, kVmLogTail);
        drop_partial_first_line(raw, kGuestLogTail);
    }
    echo_guest_lines(raw);
}

int VBOX_BASE::get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string dir;
    if (!get_slot_directory(dir)) return kVmNoSlotDirectory;
    std::string path = dir + "/vbox_trace.txt";
    if (!talox_file_exists(path.c_str())) return kVmNotFound;
    read_log_copy(path, log, tail_only, buffer_size);
    return 0;
}

void VBOX_BASE::dump_hypervisor_logs(bool include_error_logs) {
    std::string system_log, vm_execution_log, trace_log;
    unsigned long exit_code = 0;
    get_system_log(system_log, true, 8192);
    get_vm_log(vm_execution_log, true, 8192);
    get_trace_log(trace_log, true, 8192);
    get_vm_exit_code(exit_code);
    if (include_error_logs) {
        // Written as bytes: a zero byte inside a log must not cut off the rest.
        auto put = [](const std::string& text) { fwrite(text.data(), 1, text.size(), stderr); };
        fputs("\n    Hypervisor System Log:\n\n", stderr);
        put(system_log);
        fputs("\n    VM Execution Log:\n\n", stderr);
        put(vm_execution_log);
        fputs("\n    VM Trace Log:\n\n", stderr);
        put(trace_log);
    }
    if (exit_code) {
        fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", static_cast<int>(exit_code),
                static_cast<unsigned int>(exit_code));
    }
}

void VBOX_BASE::dump_vmguestlog_entries() {
    guest_log_tail.clear();  // no copy: nothing to echo
    get_vm_log(guest_log_tail, true, kGuestLogTail);
    echo_guest_lines(guest_log_tail);
}

// A line whose start is no time stamp is never echoed: it can't be ordered
// against the lines already shown, and echoing it on every poll would repeat
// it. The time stamp is read from the text before "Guest Log:" only, which
// is all sscanf could consume ('G' ends every conversion), through a small
// copy so that no line is copied whole.
void VBOX_BASE::echo_guest_lines(const std::string& log) {
    static const char kTag[] = "Guest Log:";
    size_t start = 0;
    for (size_t nl = log.find('\n'); nl != std::string::npos; nl = log.find('\n', start)) {
        const char* line = log.data() + start;
        const size_t len = nl - start;
        start = nl + 1;
        const char* g = static_cast<const char*>(memmem(line, len, kTag, sizeof kTag - 1));
        if (!g) continue;
        // The echo, like the parse, sees the line up to a zero byte in it.
        const size_t head = std::min(static_cast<size_t>(g - line), strnlen(line, len));
        char stamp[64];
        VBOX_TIMESTAMP t;
        int fields;
        if (head < sizeof stamp) {
            memcpy(stamp, line, head);
            stamp[head] = 0;
            fields = sscanf(stamp, "%d:%d:%d.%d", &t.hours, &t.minutes, &t.seconds, &t.fraction);
        } else {
            std::string long_head(line, head);
            fields = sscanf(long_head.c_str(), "%d:%d:%d.%d", &t.hours, &t.minutes, &t.seconds,
                            &t.fraction);
        }
        if (fields != 4 || !later(t, last_guest_log_time)) continue;
        last_guest_log_time = t;
        const size_t shown = strnlen(g, len - static_cast<size_t>(g - line));
        echo_guest_line(std::string(g, shown));
    }
}

// A guest may log without end: the echo of one run is bounded, and what is
// left out is counted and told when the VM stops.
void VBOX_BASE::echo_guest_line(const std::string& text) {
    if (guest_lines_echoed >= kGuestEchoLineLimit || guest_bytes_echoed >= kGuestEchoByteLimit) {
        if (guest_lines_left_out++ == 0) {
            vboxlog_msg(
                "Guest log echo limit reached (%lu lines or %lu bytes per run): further "
                "guest lines are left out.",
                kGuestEchoLineLimit, kGuestEchoByteLimit);
        }
        guest_bytes_left_out += text.size();
        return;
    }
    guest_lines_echoed++;
    guest_bytes_echoed += text.size();
    vboxlog_msg("%s", vboxlog_escape(text).c_str());
}

void VBOX_BASE::log_guest_lines_left_out() {
    if (guest_lines_left_out == 0) return;
    vboxlog_msg(
        "Guest log echo: %lu lines (%lu bytes) of the guest's log were left out in this "
        "run.",
        guest_lines_left_out, guest_bytes_left_out);
    guest_lines_left_out = guest_bytes_left_out = 0;
}

namespace {

// True if a line of the VM log that VirtualBox wrote itself matches. The
// guest's own lines ("Guest Log:") are left out: a guest can print any text,
// and a host diagnosis must not follow from it. The last line counts even
// without its line feed.
template <typename MATCH>
bool vbox_line_matches(const std::string& log, MATCH match) {
    size_t start = 0;
    while (start < log.size()) {
        size_t nl = log.find('\n', start);
        std::string line = log.substr(start, nl == std::string::npos ? nl : nl - start);
        start = nl == std::string::npos ? log.size() : nl + 1;
        if (line.find("Guest Log:") == std::string::npos && match(line)) return true;
    }
    return false;
}

bool vbox_logged_any(const std::string& log, std::initializer_list<const char*> needles) {
    return vbox_line_matches(log,
                             [&](const std::string& line) { return contains_any(line, needles); });
}

// The power-up failure line: "Power up failed (vrc=VERR_..., rc=NS_ERROR_FAILURE
// (0X80004005))" up to 6.1, "hrc=" in place of "rc=" from 7.0.18, and the
// Windows forms with "E_FAIL (0X80004005)" (also after vrc=VINF_SUCCESS).
bool is_powerup_failure_line(const std::string& line) {
    size_t p = line.find("Power up failed (vrc=");
    if (p == std::string::npos) return false;
    for (const char* form :
         {", rc=NS_ERROR_FAILURE (0X80004005))", ", hrc=NS_ERROR_FAILURE (0X80004005))",
          ", rc=E_FAIL (0X80004005))", ", hrc=E_FAIL (0X80004005))"}) {
        if (line.find(form, p) != std::string::npos) return true;
    }
    return false;
}

// Another hypervisor holding the processor's extensions: KVM on Linux
// (VERR_SVM_HOST_SVME_NOT_ENABLED on 7.2 with AMD, VERR_VMX_IN_VMX_ROOT_MODE
// with Intel, VERR_SVM_IN_USE on older series), Hyper-V on Windows (the NEM
// fallback and its failure).
const std::initializer_list<const char*> kExtensionsInUse = {"VERR_VMX_IN_VMX_ROOT_MODE",
                                                             "VERR_SVM_IN_USE",
                                                             "VERR_SVM_HOST_SVME_NOT_ENABLED",
                                                             "VERR_NEM_VM_CREATE_FAILED",
                                                             "VERR_SUPDRV_NO_RAW_MODE_HYPER_V_ROOT",
                                                             "Attempting fall back to NEM"};

}  // namespace

bool VBOX_BASE::is_logged_failure_vm_extensions_disabled() {
    return vbox_logged_any(
        vm_log,
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED", "VERR_VMX_MSR_VMXON_DISABLED",
         "VERR_VMX_MSR_SMX_VMXON_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED"});
}

bool VBOX_BASE::is_logged_failure_vm_extensions_in_use() {
    return vbox_logged_any(vm_log, kExtensionsInUse);
}

// Where Hyper-V holds the extensions, VirtualBox logs them as missing before
// it falls back to Hyper-V's interface: that is no processor without them.
bool VBOX_BASE::is_logged_failure_vm_extensions_not_supported() {
    return vbox_logged_any(vm_log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"}) &&
           !vbox_logged_any(vm_log, kExtensionsInUse);
}

bool VBOX_BASE::is_logged_failure_vm_powerup() {
    return vbox_line_matches(vm_log, is_powerup_failure_line);
}

bool VBOX_BASE::is_logged_failure_host_out_of_memory() {
    return vbox_logged_any(vm_log, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY", "VERR_NO_LOW_MEMORY",
                                    "HostMemoryLow", "Host Memory Low"});
}

// The guest's own report of its job running out of memory: this one is meant
// to be read from the guest's lines.
bool VBOX_BASE::is_logged_failure_guest_job_out_of_memory() {
    return contains_any(vm_log, {"EXIT_OUT_OF_MEMORY"});
}
