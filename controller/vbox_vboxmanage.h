// The controller that drives VirtualBox through its command-line tool: every
// operation VBOX_BASE leaves pure is one or a few "VBoxManage" command lines
// run through vbm_popen, their output read for the values the harness needs.
// This is the class the harness instantiates (with new, default constructor);
// its one field of its own keeps the warnings the version query printed.
// Contracts of the operations are on their declarations
// in controller/vbox_common.h.
#pragma once

#include <string>
#include <vector>

#include "controller/vbox_common.h"

struct APP_INIT_DATA;

namespace vboxmanage {

class VBOX_VM;
// A free TCP port on the loopback address that is none of vm's host ports yet.
int choose_host_port(const VBOX_VM& vm, int& port);

class VBOX_VM : public ::VBOX_VM {
  public:
    VBOX_VM();
    ~VBOX_VM() override;

    int initialize() override;
    int create_vm() override;
    int register_vm() override;
    int deregister_vm(bool delete_media) override;
    int deregister_stale_vm() override;
    int poll(bool log_state) override;
    int start() override;
    int repair_host_ports(int& changed) override;
    int stop() override;
    int poweroff() override;
    int pause() override;
    int resume() override;
    int create_snapshot(double elapsed_time) override;
    int cleanup_snapshots(bool delete_active) override;
    int restore_snapshot() override;
    void dump_hypervisor_status_reports() override;
    int is_registered() override;
    bool is_system_ready(std::string& message) override;
    bool is_disk_image_registered() override;
    bool is_extpack_installed() override;
    int get_guest_additions(std::string& path) override;
    int get_default_network_interface(std::string& name) override;
    int get_vm_network_bytes_sent(double& bytes) override;
    int get_vm_network_bytes_received(double& bytes) override;
    int get_vm_process_id() override;
    int get_vm_exit_code(unsigned long& exit_code) override;
    double get_vm_cpu_time() override;
    int set_network_access(bool enabled) override;
    int set_cpu_usage(int percentage) override;
    int set_network_usage(int kilobytes) override;
    void lower_vm_process_priority() override;
    void reset_vm_process_priority() override;

    // "VBoxManage --version": version = "VirtualBox VboxManage Interface
    // (Version: <v>)" on success, <v> being the first output line that starts
    // with digits and a full stop (CR removed); the other lines go to
    // virtualbox_version_warnings. Without such a line <v> is the whole
    // output without CR/LF and there are no warnings. The runner's result;
    // version and warnings unchanged on failure.
    int get_version_information(std::string& version);

    // Lines the version query printed besides the version (the Linux
    // wrapper's driver warnings); is_system_ready reads them too.
    std::string virtualbox_version_warnings;
};

}  // namespace vboxmanage

// True only if the client's version (major_version.minor_version.release of
// the init data) is strictly newer than major.minor.release.
bool is_talox_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release);

// Identifiers of the snapshots a "snapshot list" answer names, in the order
// they are to be deleted: its lines from the last complete one up, stopping
// at "does not have any snapshots", skipping lines without "(UUID: " and,
// unless delete_active, the current one (marked "*").
std::vector<std::string> vbox_stale_snapshots(const std::string& listing, bool delete_active);

// Sum of the counter values (the numbers after each c=") of a "debugvm
// statistics" answer; 0 when it holds none.
double vbox_counter_sum(const std::string& statistics);

// The host ports a VM log names as not bound. NAT forwards: "NAT: Failed to
// redirect TCP 127.0.0.1:2222 -> 0.0.0.0:22 (...)" gives 2222 (a line whose
// host port is not a port, 1..65535, gives nothing). The remote desktop
// server: a VRDP/VRDE line telling of a failure or of the address in use.
// Lines the guest wrote ("Guest Log:") are left out.
struct VBOX_UNBOUND_PORTS {
    std::vector<int> forwards;
    bool remote_desktop = false;
};
VBOX_UNBOUND_PORTS vbox_unbound_ports(const std::string& log);
