// vboxmanage::VBOX_VM: resource control (network cable, CPU cap, bandwidth,
// priority) and accounting (process id, CPU time, traffic, exit status).

#include <sys/resource.h>

#include <cstdlib>

#include "controller/vbox_vboxmanage.h"
#include "controller/vbox_vboxmanage_steps.h"
#include "job/vboxlogging.h"
#include "lib/error_numbers.h"
#include "lib/process.h"
#include "lib/util.h"
#include "runtime/proc_control.h"

namespace vboxmanage {

// A running (or paused) VM's session holds the machine's settings: its cable
// is plugged through the session (controlvm setlinkstate1); modifyvm would
// be refused as locked. A VM without a session takes the setting.
int VBOX_VM::set_network_access(bool enabled) {
    // Recorded before the command runs, so it reflects the request even if VBoxManage fails.
    network_suspended = !enabled;
    vboxlog_msg("%s",
                enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
    std::string vm = vbox_quote(vm_name);
    std::string command =
        online ? "controlvm " + vm + " setlinkstate1 " + (enabled ? "on " : "off ")
               : "modifyvm " + vm + " --cableconnected1 " + (enabled ? "on " : "off ");
    return vbm_run(*this, command, enabled ? "enable network" : "disable network", kVbmChecked);
}

int VBOX_VM::set_cpu_usage(int percentage) {
    vboxlog_msg("Setting CPU throttle for VM. (%d%%)", percentage);
    // controlvm works on a live session, so this needs a running or paused VM; unlike
    // set_network_access it has no modifyvm form for a stopped one.
    return vbm_run(
        *this,
        "controlvm " + vbox_quote(vm_name) + " cpuexecutioncap " + std::to_string(percentage) + " ",
        "CPU throttle", kVbmChecked);
}

int VBOX_VM::set_network_usage(int kilobytes) {
    // 0 stands for no throttle and becomes the 1024G that add_bandwidth_group starts with; 250
    // becomes "--limit 250K".
    if (kilobytes) {
        vboxlog_msg("Setting network throttle for VM. (%dKB)", kilobytes);
    } else {
        vboxlog_msg("Setting network throttle for VM. (1024GB)");
    }
    std::string vm = vbox_quote(vm_name);
    // Without bandwidth groups the card's own speed setting is used. The test mirrors the one in
    // add_bandwidth_group, so a group is addressed only where creation made one.
    if (!is_virtualbox_version_newer(4, 2, 0)) {
        return vbm_run(*this, "modifyvm " + vm + " --nicspeed1 " + std::to_string(kilobytes) + " ",
                       "network throttle", kVbmChecked);
    }
    std::string set = "bandwidthctl " + vm + " set " + vbox_quote(vm_name + "_net") + " --limit ";
    if (kilobytes) {
        return vbm_run(*this, set + std::to_string(kilobytes) + "K ", "network throttle (set)",
                       kVbmChecked);
    }
    return vbm_run(*this, set + "1024G ", "network throttle (set default value)", kVbmChecked);
}

namespace {

// The wildcard takes in every device that has the counter, and their values are added up. On
// failure `bytes` keeps the caller's value.
int network_bytes(VBOX_VM& vm, const char* counter, const char* item, double& bytes) {
    std::string out;
    int r = vbm_run(vm,
                    "debugvm " + vbox_quote(vm.vm_name) + " statistics --pattern \"/Devices/*/" +
                        counter + "\" ",
                    item, kVbmChecked, &out);
    if (r == 0) bytes = vbox_counter_sum(out);
    return r;
}

}  // namespace

int VBOX_VM::get_vm_network_bytes_sent(double& bytes) {
    return network_bytes(*this, "TransmitBytes", "get bytes sent", bytes);
}

int VBOX_VM::get_vm_network_bytes_received(double& bytes) {
    return network_bytes(*this, "ReceiveBytes", "get bytes received", bytes);
}

// Only a positive decimal number is taken as the VM's process id: vm_pid
// is later signalled, and 0 or a negative id would address process groups.
int VBOX_VM::get_vm_process_id() {
    std::string log, text;
    get_vm_log(log, false, 8192);
    size_t p = log.find("Process ID: ");
    if (p == std::string::npos) return kVmNotFound;
    size_t e = log.find('\n', p);
    // 12 is the length of "Process ID: ". For "Process ID: 4321" and a newline, e - p - 12 is 4
    // and the text "4321".
    text = log.substr(p + 12, e == std::string::npos ? e : e - p - 12);
    strip_whitespace(text);
    // Nine digits at most fit an int, so atoi can't overflow; signs and inner blanks fail the
    // digit test.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return kVmNotFound;
    }
    int pid = atoi(text.c_str());
    // Still needed for texts such as "0" or "000", which pass the digit test.
    if (pid <= 0) return kVmNotFound;
    // Set only after all checks, so a failed lookup leaves an earlier id in place.
    vm_pid = pid;
    return 0;
}

int VBOX_VM::get_vm_exit_code(unsigned long& exit_code) {
    int status = 0;
    exit_code = 0;
    // The exit code stays 0 when no process id is known or proc_wait returns something other than
    // 1, so a caller can't tell these cases from an exit with 0.
    if (vm_pid > 0 && proc_wait(vm_pid, status, 0) == 1) {
        exit_code = static_cast<unsigned long>(status);
    }
    return 0;
}

double VBOX_VM::get_vm_cpu_time() {
    double t = vm_pid > 0 ? process_tree_cpu_time(vm_pid) : 0;
    // The sum over the process tree can drop when a child process ends. Keeping the highest value
    // seen stops the reported time from running backwards: 120 followed by 95 still gives 120.
    if (t > current_cpu_time) current_cpu_time = t;
    return current_cpu_time;
}

void VBOX_VM::lower_vm_process_priority() {
    // The guard keeps an unset id of 0 from being passed on as if it were a process.
    if (vm_pid > 0) proc_set_priority(vm_pid, 10);
}

void VBOX_VM::reset_vm_process_priority() {
    if (vm_pid > 0) proc_set_priority(vm_pid, 0);
}

}  // namespace vboxmanage

double vbox_counter_sum(const std::string& statistics) {
    double sum = 0;
    const std::string& s = statistics;
    // For c="1500" and c="500" the sum is 2000: atof starts behind the opening quote and stops at
    // the closing one. Output without counters gives 0.
    for (size_t p = s.find("c=\""); p != std::string::npos; p = s.find("c=\"", p + 3)) {
        sum += atof(s.c_str() + p + 3);
    }
    return sum;
}
