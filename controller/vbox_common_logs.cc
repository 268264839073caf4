// VBOX_BASE: VirtualBox's logs as copies in the slot directory, their tails,
// the guest-log echo and the failure texts searched in the VM log.

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "controller/vbox_common.h"
#include "harness/vboxlogging.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/proc_util.h"
#include "lib/util.h"

namespace {

// Reads the file (its tail of buffer_size bytes without the partial first
// line, when tail_only) into log; log unchanged when it can't be read.
// The whole file, or its last `tail` bytes, zero bytes included: the guest
// writes the text of its log lines, and a zero byte in one must not end the
// text read there. False when the file can't be opened.
bool read_bytes(const std::string& path, std::string& text, unsigned int tail) {
    FILE* f = talox_fopen(path.c_str(), "rb");
    if (!f) return false;
    if (tail && fseeko(f, 0, SEEK_END) == 0) {
        off_t size = ftello(f);
        fseeko(f, size > static_cast<off_t>(tail) ? size - static_cast<off_t>(tail) : 0, SEEK_SET);
    }
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && (!tail || text.size() < tail)) {
        text.append(buf, tail ? std::min<size_t>(n, tail - text.size()) : n);
    }
    fclose(f);
    return true;
}

void read_log_copy(const std::string& path, std::string& log, bool tail_only,
                   unsigned int buffer_size) {
    std::string text;
    if (!read_bytes(path, text, tail_only ? buffer_size : 0)) return;
    if (tail_only && static_cast<long long>(text.size()) >= static_cast<long long>(buffer_size) - 115) {
        size_t nl = text.find('\n');
        text.erase(0, nl == std::string::npos ? std::string::npos : nl + 1);
    }
    log = text;
}

void refresh_and_read(const std::string& source, const std::string& copy, std::string& log,
                      bool tail_only, unsigned int buffer_size) {
    if (talox_file_exists(source.c_str())) talox_copy(source.c_str(), copy.c_str());
    if (talox_file_exists(copy.c_str())) read_log_copy(copy, log, tail_only, buffer_size);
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
    if (!get_slot_directory(dir)) return ERR_FILE_MISSING;
    refresh_and_read(virtualbox_home_directory + "/VBoxSVC.log", dir + "/VBoxSVC.log", log,
                     tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string dir;
    if (!get_slot_directory(dir)) return ERR_FILE_MISSING;
    refresh_and_read(dir + "/" + vm_master_name + "/Logs/VBox.log", dir + "/VBox.log", log,
                     tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string dir;
    if (!get_slot_directory(dir)) return ERR_FILE_MISSING;
    std::string path = dir + "/vbox_trace.txt";
    if (!talox_file_exists(path.c_str())) return ERR_NOT_FOUND;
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

// A line whose start is no time stamp is never echoed: it can't be ordered
// against the lines already shown, and echoing it on every poll would repeat it.
void VBOX_BASE::dump_vmguestlog_entries() {
    std::string log;
    get_vm_log(log, true, 16384);
    size_t start = 0;
    for (size_t nl = log.find('\n'); nl != std::string::npos; nl = log.find('\n', start)) {
        std::string line = log.substr(start, nl - start);
        start = nl + 1;
        size_t g = line.find("Guest Log:");
        if (g == std::string::npos) continue;
        VBOX_TIMESTAMP t;
        if (sscanf(line.c_str(), "%d:%d:%d.%d", &t.hours, &t.minutes, &t.seconds, &t.fraction) != 4) {
            continue;
        }
        if (!later(t, last_guest_log_time)) continue;
        last_guest_log_time = t;
        vboxlog_msg("%s", line.c_str() + g);
    }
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
    return vbox_line_matches(log, [&](const std::string& line) { return contains_any(line, needles); });
}

// The power-up failure line in its Windows form and in the Linux/macOS form
// "Power up failed (vrc=VERR_..., rc=NS_ERROR_FAILURE (0X80004005))".
bool is_powerup_failure_line(const std::string& line) {
    if (line.find("Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))") != std::string::npos) {
        return true;
    }
    size_t p = line.find("Power up failed (vrc=VERR_");
    return p != std::string::npos &&
           line.find(", rc=NS_ERROR_FAILURE (0X80004005))", p) != std::string::npos;
}

}  // namespace

bool VBOX_BASE::is_logged_failure_vm_extensions_disabled() {
    return vbox_logged_any(vm_log, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                                    "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
                                    "VERR_VMX_MSR_ALL_VMX_DISABLED"});
}

bool VBOX_BASE::is_logged_failure_vm_extensions_in_use() {
    return vbox_logged_any(vm_log, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_BASE::is_logged_failure_vm_extensions_not_supported() {
    return vbox_logged_any(vm_log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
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
