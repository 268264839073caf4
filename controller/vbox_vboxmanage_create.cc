// vboxmanage::VBOX_VM::create_vm: the fixed sequence of VBoxManage commands
// that builds the task's VM. Essential steps end the sequence on failure;
// optional ones (description, device switches) ignore their result.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "controller/vbox_vboxmanage.h"
#include "controller/vbox_vboxmanage_steps.h"
#include "job/floppyio.h"
#include "job/vboxlogging.h"
#include "lib/error_numbers.h"
#include "lib/network.h"
#include "records/app_init_data.h"
#include "runtime/talox_api.h"

namespace {

// The port after the last ':' before " -> " of a NAT line; 0 when that is
// not a port.
int nat_host_port(const std::string& line, size_t from) {
    const size_t arrow = line.find(" -> ", from);
    const size_t colon = arrow == std::string::npos ? arrow : line.rfind(':', arrow);
    // The backward search covers the whole line, so a colon before `from`, such as the one in
    // "NAT:", would otherwise be taken for the address separator.
    if (colon == std::string::npos || colon < from) return 0;
    const char* digits = line.c_str() + colon + 1;
    // strtol would accept leading blanks or a sign; demanding a digit first rules both out.
    if (*digits < '0' || *digits > '9') return 0;
    char* end = nullptr;
    errno = 0;
    const long port = strtol(digits, &end, 10);
    // Parsing has to end exactly at the arrow, so "80x -> " gives 0, and a number too long for a
    // long is caught through errno.
    if (errno || end != line.c_str() + arrow || port < 1 || port > 65535) return 0;
    return static_cast<int>(port);
}

}  // namespace

// Ports are collected in log order, and one logged twice appears twice. A remote desktop failure
// is only a flag: its port is not read from the line.
VBOX_UNBOUND_PORTS vbox_unbound_ports(const std::string& log) {
    VBOX_UNBOUND_PORTS u;
    static const char kNat[] = "NAT: Failed to redirect TCP ";
    size_t start = 0;
    while (start < log.size()) {
        size_t nl = log.find('\n', start);
        // A last line without a newline is still examined: substr takes the rest, and `start`
        // moves to the end of the log so that the loop stops.
        std::string line = log.substr(start, nl == std::string::npos ? nl : nl - start);
        start = nl == std::string::npos ? log.size() : nl + 1;
        // Messages printed by the guest share this log. They are dropped before any matching, so
        // guest text that resembles a host failure has no effect.
        if (vbm_contains(line, "Guest Log:")) continue;
        size_t p = line.find(kNat);
        if (p != std::string::npos) {
            // sizeof counts the terminating NUL, hence the -1 to land on the address. A line
            // without a usable port adds nothing.
            if (const int port = nat_host_port(line, p + sizeof kNat - 1))
                u.forwards.push_back(port);
            continue;
        }
        bool vrde = vbm_contains(line, "VRDP") || vbm_contains(line, "VRDE") ||
                    vbm_contains(line, "Remote Desktop");
        // The failure words must stand on the same line as a remote desktop word, since both also
        // occur in unrelated messages.
        bool failed = vbm_contains(line, "VERR_NET_ADDRESS_IN_USE") ||
                      vbm_contains(line, "failed") || vbm_contains(line, "Failed");
        if (vrde && failed) u.remote_desktop = true;
    }
    return u;
}

namespace vboxmanage {

namespace {

// State handed by reference through the creation steps. `vm` is itself a reference, so ports and
// objects a step stores there outlive the creation. create_vm fills `dir` and `q` before the first
// step, and its brace initialisation depends on the order of these members.
struct CREATE_CONTEXT {
    VBOX_VM& vm;
    APP_INIT_DATA aid;
    std::string dir;
    std::string q;  // the quoted VM name

    // The caller has to pass a non-zero result up, as this only runs the command and does not stop
    // the sequence by itself.
    int essential(const std::string& command, const char* item) {
        return vbm_run(vm, command, item, kVbmChecked);
    }
    int modify(const std::string& options, const char* item) {
        return essential("modifyvm " + q + " " + options, item);
    }
    // The result is dropped, but vbm_run still stores a failure's output in
    // vm.last_failure_output.
    void optional(const std::string& options, const char* item) {
        vbm_run(vm, "modifyvm " + q + " " + options, item, kVbmQuiet);
    }
    // The result is already quoted and goes into a command as it is; quoting it again would spoil
    // the path.
    std::string slot_path(const std::string& file) const { return vbox_quote(dir + "/" + file); }
};

// Megabytes truncated to an int; sizes beyond an int are clamped rather than
// converted out of range.
int whole_megabytes(double mb) {
    // The negated comparison also holds for NaN, which then fails `mb < 0` and becomes 0. An
    // ordinary 2048.9 passes both checks and becomes 2048.
    if (!(mb > -2147483648.0)) return mb < 0 ? INT_MIN : 0;  // also NaN
    if (mb >= 2147483647.0) return INT_MAX;
    return static_cast<int>(mb);
}

// createvm with --register has to come first: the later commands address the machine by name,
// which VirtualBox knows only once it is registered.
int create_machine(CREATE_CONTEXT& c) {
    VBOX_VM& vm = c.vm;
    int r = c.essential("createvm --name " + c.q + " --basefolder " + vbox_quote(c.dir) +
                            " --ostype " + vbox_quote(vm.os_name) + " --register",
                        "create");
    if (r) return r;
    c.optional("--description " + vbox_quote(vm.vm_master_description) + " ", "modifydescription");
    int memory = whole_megabytes(vm.memory_size_mb);
    vboxlog_msg("Setting Memory Size for VM. (%dMB)", memory);
    if ((r = c.modify("--memory " + std::to_string(memory) + " ", "modifymem"))) return r;
    vboxlog_msg("Setting CPU Count for VM. (%s)", vm.vm_cpu_count.c_str());
    if ((r = c.modify("--cpus " + vbox_number_text(vm.vm_cpu_count) + " ", "modifycpu"))) return r;
    vboxlog_msg("Setting Chipset Options for VM.");
    if ((r = c.modify("--acpi on --ioapic on ", "modifychipset"))) return r;
    vboxlog_msg("Setting Boot Options for VM.");
    // A VM without a bootable hard disk goes on to the DVD drive, where attach_media puts the ISO
    // image.
    return c.modify("--boot1 disk --boot2 dvd --boot3 none --boot4 none ", "modifyboot");
}

// The card starts with its cable unplugged in either mode, and the last command sets the wanted
// state. A failure in between therefore leaves the guest disconnected.
int configure_network(CREATE_CONTEXT& c) {
    VBOX_VM& vm = c.vm;
    int r;
    if (vm.network_bridged_mode) {
        vboxlog_msg("Setting Network Configuration for Bridged Mode.");
        if ((r = c.modify("--nic1 bridged --cableconnected1 off ", "set bridged mode"))) return r;
        std::string iface;
        vm.get_default_network_interface(iface);
        vboxlog_msg("Setting Bridged Interface. (%s)", iface.c_str());
        // A bridged card needs the name of a host adapter, so the interface is looked up in this
        // mode only. NAT needs none.
        if ((r = c.modify("--bridgeadapter1 " + vbox_quote(iface) + " ",
                          "set bridged interface"))) {
            return r;
        }
    } else {
        vboxlog_msg("Setting Network Configuration for NAT.");
        if ((r = c.modify("--nic1 nat --natdnsproxy1 on --cableconnected1 off ", "set nat mode"))) {
            return r;
        }
    }
    if (vm.enable_network) {
        vboxlog_msg("Enabling VM Network Access.");
        return c.modify("--cableconnected1 on ", "enable network");
    }
    vboxlog_msg("Disabling VM Network Access.");
    return c.modify("--cableconnected1 off ", "disable network");
}

void disable_devices(CREATE_CONTEXT& c) {
    static const struct {
        const char* log;
        const char* item;
        const char* options;
    } devices[] = {
        {"Disabling USB Support for VM.", "modifyusb", "--usb off "},
        {"Disabling COM Port Support for VM.", "modifycom", "--uart1 off --uart2 off "},
        {"Disabling LPT Port Support for VM.", "modifylpt", "--lpt1 off --lpt2 off "},
        {"Disabling Audio Support for VM.", "modifyaudio", "--audio none "},
        {"Disabling Clipboard Support for VM.", "modifyclipboard", "--clipboard disabled "},
        {"Disabling Drag and Drop Support for VM.", "modifydragdrop", "--draganddrop disabled "},
    };
    // Each switch is its own command, so one that VirtualBox rejects does not keep the others from
    // being applied.
    for (const auto& d : devices) {
        vboxlog_msg("%s", d.log);
        c.optional(d.options, d.item);
    }
}

// Whether VirtualBox must run the guest without hardware virtualisation.
bool acceleration_unusable(CREATE_CONTEXT& c) {
    // "vmx" is the CPU flag of Intel VT-x and "svm" that of AMD-V; "hypervisor" shows that the
    // host is itself a virtual machine. The checks don't return early, so every reason that
    // applies gets logged.
    const char* features = c.aid.host_info.p_features;
    bool disable = false;
    if (!strstr(features, "vmx") && !strstr(features, "svm")) {
        disable = true;
        vboxlog_msg(
            "Hardware acceleration CPU extensions not detected. Disabling VirtualBox "
            "hardware acceleration support.");
    }
    if (strstr(features, "hypervisor")) {
        disable = true;
        vboxlog_msg(
            "Running under Hypervisor. Disabling VirtualBox hardware acceleration support.");
    }
    // Clients that pass this check report an earlier acceleration failure through
    // vm_extensions_disabled. For the others, a VM with a single CPU is taken as the sign of it.
    if (is_talox_client_version_newer(c.aid, 7, 2, 16)) {
        if (c.aid.vm_extensions_disabled) {
            disable = true;
            vboxlog_msg(
                "Hardware acceleration failed with previous execution. Disabling "
                "VirtualBox hardware acceleration support.");
        }
    } else if (c.vm.vm_cpu_count == "1") {
        vboxlog_msg(
            "Legacy fallback configuration detected. Disabling VirtualBox hardware "
            "acceleration support.");
        disable = true;
        vboxlog_msg(
            "NOTE: Upgrading to TALOX 7.2.16 or better may re-enable hardware "
            "acceleration.");
    }
    return disable;
}

// VirtualBox 6.1 and later have no software mode: "--hwvirtex off" is
// accepted and ignored, so a guest runs with hardware acceleration or not at
// all (start-up has refused a host whose VirtualBox reports no VT-x/AMD-V).
// Older ones ignore the setting for a VM of more than one CPU or of a 64-bit
// guest type: such a VM on a host without the extensions could never start.
int configure_acceleration(CREATE_CONTEXT& c) {
    VBOX_VM& vm = c.vm;
    // Evaluated ahead of the version test so that the reasons are logged even where VirtualBox
    // can't act on them.
    bool disable = acceleration_unusable(c);
    bool is_64_bit = vm.os_name.find("_64") != std::string::npos;
    if (vm.is_virtualbox_version_at_least(6, 1, 0)) {
        if (disable) {
            vboxlog_msg(
                "NOTE: VirtualBox 6.1 and later have no software virtualisation: the VM runs "
                "with hardware acceleration.");
        }
        return 0;
    }
    // The count is text: "2" makes this true, while "1" and an empty count do not.
    bool smp = vm.vm_cpu_count != "1" && !vm.vm_cpu_count.empty();
    // Only a host value of 0 ends the creation here; with another value the decision rests on
    // `disable`.
    if ((smp || is_64_bit) && vm.host_hw_virtualization == 0) {
        vboxlog_msg("%s", kNoHardwareVirtualisationNote);
        return kVboxHostLacksHardwareVirtualisation;
    }
    if (!disable) return 0;
    // A 64-bit guest gets here when the host value is not 0 but acceleration was ruled out for
    // another reason, such as a failed earlier run. Turning acceleration off would leave it unable
    // to run, so creation ends with an error.
    if (is_64_bit) {
        vboxlog_msg(
            "ERROR: Invalid configuration.  VM type requires acceleration but the "
            "current configuration cannot support it.");
        return kVmNeedsAcceleration;
    }
    vboxlog_msg("Disabling hardware acceleration support for virtualization.");
    return c.modify("--hwvirtex off ", "VT-x/AMD-V support");
}

int add_storage_controllers(CREATE_CONTEXT& c) {
    VBOX_VM& vm = c.vm;
    const std::string& type = vm.vm_disk_controller_type;
    vboxlog_msg("Adding storage controller(s) to VM.");
    // The controller names are the keys by which attach and attach_floppy find these controllers,
    // so a name changed here must change there too.
    std::string cmd = "storagectl " + c.q + " --name \"Hard Disk Controller\" --add " +
                      vbox_quote(type) + " --controller " +
                      vbox_quote(vm.vm_disk_controller_model) + " ";
    // At most one spelling equals the type, so the option is added once or not at all. Types
    // outside the list keep VirtualBox's default for host caching.
    for (const char* t : {"sata", "SATA", "scsi", "SCSI", "sas", "SAS"}) {
        if (type == t) cmd += "--hostiocache off ";
    }
    if (type == "sata" || type == "SATA") {
        // Three ports cover the numbers 0 to 2 that attach_media uses. Older VirtualBox versions
        // know the option under its longer name.
        cmd += vm.is_virtualbox_version_newer(4, 3, 0) ? "--portcount 3" : "--sataportcount 3";
    }
    int r = c.essential(cmd, "add storage controller (fixed disk)");
    if (r || !vm.enable_floppyio) return r;
    return c.essential("storagectl " + c.q + " --name \"Floppy Controller\" --add floppy ",
                       "add storage controller (floppy)");
}

// `medium` is appended as given, so callers pass it quoted. `port` must exist on the controller
// made by add_storage_controllers.
int attach(CREATE_CONTEXT& c, int port, const char* type, bool set_uuid, const std::string& medium,
           const char* item) {
    std::string cmd = "storageattach " + c.q + " --storagectl \"Hard Disk Controller\" --port " +
                      std::to_string(port) + " --device 0 --type " + type + " ";
    if (set_uuid) cmd += "--setuuid \"\" ";
    return c.essential(cmd + "--medium " + medium + " ", item);
}

int attach_guest_additions(CREATE_CONTEXT& c, int port) {
    // No image configured counts as success. A configured path is used as it stands, not placed
    // under the slot directory.
    if (c.vm.virtualbox_guest_additions.empty()) return 0;
    vboxlog_msg("Adding VirtualBox Guest Additions to VM.");
    return attach(c, port, "dvddrive", false, vbox_quote(c.vm.virtualbox_guest_additions),
                  "storage attach (guest additions image)");
}

// With a disk image, port 0 holds the disk and port 1 the guest additions. With an ISO, port 0
// holds the ISO, port 1 the cache disk and port 2 the additions, so no two media claim the same
// port.
int attach_media(CREATE_CONTEXT& c) {
    VBOX_VM& vm = c.vm;
    int r;
    if (!vm.enable_isocontextualization) {
        vboxlog_msg("Adding virtual disk drive to VM. (%s)", vm.image_filename.c_str());
        r = attach(c, 0, "hdd", true, c.slot_path(vm.image_filename),
                   "storage attach (fixed disk)");
        return r ? r : attach_guest_additions(c, 1);
    }
    vboxlog_msg("Adding virtual ISO 9660 disk drive to VM. (%s)", vm.iso_image_filename.c_str());
    r = attach(c, 0, "dvddrive", false, c.slot_path(vm.iso_image_filename),
               "storage attach (ISO 9660 image)");
    if (r || (r = attach_guest_additions(c, 2))) return r;
    if (!vm.enable_cache_disk) return 0;
    vboxlog_msg("Adding virtual cache disk drive to VM. (%s)", vm.cache_disk_filename.c_str());
    return attach(c, 1, "hdd", true, c.slot_path(vm.cache_disk_filename),
                  "storage attach (cached disk)");
}

int attach_floppy(CREATE_CONTEXT& c) {
    VBOX_VM& vm = c.vm;
    if (!vm.enable_floppyio) return 0;
    // A creation that is tried again may find the object of its first try; it is released before
    // the pointer is replaced, as the VM owns it.
    delete vm.floppy_io;
    vm.floppy_io = new FloppyIONS::FloppyIO(vm.floppy_image_filename.c_str(), 0);
    // The image has to be ready before storageattach names it, so a failure ends the step before
    // any command runs.
    if (!vm.floppy_io->ready()) {
        vboxlog_msg("Creating virtual floppy image failed.");
        vboxlog_msg("Error Code '%d' Error Message '%s'", vm.floppy_io->error_code,
                    vm.floppy_io->error_message.c_str());
        return kVmFloppyImageFailed;
    }
    vboxlog_msg("Adding virtual floppy disk drive to VM.");
    return c.essential("storageattach " + c.q +
                           " --storagectl \"Floppy Controller\" --port 0 --device 0 --medium " +
                           c.slot_path(vm.floppy_image_filename) + " ",
                       "storage attach (floppy disk)");
}

// A group limits only the cards attached to it: the VM's card joins it, so
// that the throttle's limit reaches the guest's traffic.
int add_bandwidth_group(CREATE_CONTEXT& c) {
    // The version test and the "_net" suffix must match those in set_network_usage, which later
    // changes the limit of this very group. 1024G is so high that it amounts to no throttle until
    // then.
    if (!c.vm.is_virtualbox_version_newer(4, 2, 0)) return 0;
    vboxlog_msg("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
    std::string group = vbox_quote(c.vm.vm_name + "_net");
    int r = c.essential("bandwidthctl " + c.q + " add " + group + " --type network --limit 1024G ",
                        "network throttle group (add)");
    if (r) return r;
    // The group must exist before the card can join it, hence this order.
    return c.modify("--nicbandwidthgroup1 " + group + " ", "network throttle group (attach)");
}

}  // namespace

// talox_get_port, but never a port this VM already has: once a chosen port's
// socket is closed the system may hand out the same port again at once.
int choose_host_port(const VBOX_VM& vm, int& port) {
    int r = 0;
    for (int attempt = 0; attempt < 8; attempt++) {
        if ((r = talox_get_port(false, port))) return r;
        // The VM's own records are consulted because VirtualBox binds these ports only when the VM
        // starts: until then, a port given to a forward still looks free to the system when the
        // remote desktop asks for one.
        bool used = port == vm.rd_host_port || port == vm.pf_host_port;
        for (const VBOX_PORT_FORWARD& pf : vm.port_forwards) used = used || pf.host_port == port;
        if (!used) break;
    }
    return 0;
}

namespace {

int add_port_forwards(CREATE_CONTEXT& c) {
    VBOX_VM& vm = c.vm;
    if (!vm.enable_network) return 0;
    // A creation tried once more (after a stale registration was removed)
    // finds the rule of its first try in place.
    bool have_rule = false;
    for (const VBOX_PORT_FORWARD& pf : vm.port_forwards) {
        // A host port of 0 means that none was chosen yet, so it can't count as an existing rule.
        have_rule = have_rule || (vm.pf_host_port && pf.host_port == vm.pf_host_port &&
                                  pf.guest_port == vm.pf_guest_port);
    }
    if (vm.pf_guest_port && !have_rule) {
        VBOX_PORT_FORWARD pf;
        pf.guest_port = vm.pf_guest_port;
        pf.host_port = vm.pf_host_port;
        if (!pf.host_port) {
            int port = 0;
            int r = choose_host_port(vm, port);
            if (r) return r;
            // The chosen flag lets repair_host_ports move this port later. A host port that was
            // set beforehand skips this block and stays fixed.
            pf.host_port = vm.pf_host_port = port;
            vm.pf_host_port_chosen = true;
        }
        // Added to the list before the loop below, which then sends it along with the other rules.
        // On a second try the whole list is sent again, because the new machine has no rules yet.
        vm.port_forwards.push_back(pf);
    }
    for (const VBOX_PORT_FORWARD& pf : vm.port_forwards) {
        vboxlog_msg("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port);
        std::string rule = ",tcp," + std::string(pf.is_remote ? "" : "127.0.0.1") + "," +
                           std::to_string(pf.host_port) + ",," + std::to_string(pf.guest_port);
        int r = c.modify("--natpf1 " + vbox_quote(rule) + " ", "add updated port forwarding rule");
        if (r) return r;
    }
    return 0;
}

// The server listens on the loopback interface only: its authentication is
// off, and the harness publishes it as a localhost address.
int enable_remote_desktop(CREATE_CONTEXT& c) {
    VBOX_VM& vm = c.vm;
    if (!vm.enable_remotedesktop) return 0;
    vboxlog_msg("Enabling remote desktop for VM.");
    // From 7.2.6 the remote desktop server is part of VirtualBox itself.
    if (!vm.is_virtualbox_version_at_least(7, 2, 6) && !vm.is_extpack_installed()) {
        vboxlog_msg("Required extension pack not installed, remote desktop not enabled.");
        return 0;
    }
    int port = 0;
    int r = choose_host_port(vm, port);
    if (r) return r;
    // Recorded so that later choices avoid this port; repair_host_ports also reads a value of 0 as
    // no remote desktop.
    vm.rd_host_port = port;
    vm.rd_host_port_chosen = true;
    return c.modify(
        "--vrde on --vrdeextpack default --vrdeauthlibrary default "
        "--vrdeauthtype null --vrdeport " +
            std::to_string(vm.rd_host_port) + " --vrdeaddress 127.0.0.1 ",
        "remote desktop");
}

int add_shared_folder(CREATE_CONTEXT& c) {
    if (!c.vm.enable_shared_directory) return 0;
    vboxlog_msg("Enabling shared directory for VM.");
    // The guest mounts the folder by the name "shared"; on the host it is the slot's subdirectory
    // of the same name.
    return c.essential(
        "sharedfolder add " + c.q + " --name \"shared\" --hostpath " + c.slot_path("shared"),
        "enable shared dir");
}

}  // namespace

namespace {

// The name VirtualBox gave the NAT rule of host port `host` and guest port
// `guest` (its machine-readable "Forwarding(N)=\"name,tcp,ip,host,ip,guest\""
// line); the name it gives an unnamed rule in the simulator's and 6.x's
// reading ("tcp_<host>_<guest>") when the line can't be had.
std::string forward_rule_name(VBOX_VM& vm, int host, int guest) {
    std::string out, tail = "," + std::to_string(host) + ",";
    std::string fallback = "tcp_" + std::to_string(host) + "_" + std::to_string(guest);
    if (vbm_run(vm, "showvminfo " + vbox_quote(vm.vm_name) + " --machinereadable ", "VM state",
                kVbmQuiet, &out) != 0) {
        return fallback;
    }
    std::string rule;
    for (size_t p = out.find("Forwarding("); p != std::string::npos;
         p = out.find("Forwarding(", p + 1)) {
        if (!vbm_text_after(out.substr(p), "=\"", '"', rule)) continue;
        std::string guest_end = "," + std::to_string(guest);
        // The host port is matched with a comma on both sides, so 4915 doesn't match 49152. The
        // guest port must end the rule after a comma, so 80 doesn't match 8080. The size check
        // keeps the unsigned subtraction from wrapping.
        bool same = vbm_contains(rule, ",tcp,") && vbm_contains(rule, tail.c_str()) &&
                    rule.size() >= guest_end.size() &&
                    rule.compare(rule.size() - guest_end.size(), guest_end.size(), guest_end) == 0;
        if (same) return rule.substr(0, rule.find(','));
    }
    return fallback;
}

}  // namespace

// A running VM's forwards and remote desktop port change through its
// session (controlvm): modifyvm is refused while the VM runs.
int VBOX_VM::repair_host_ports(int& changed) {
    changed = 0;
    std::string log;
    get_vm_log(log, false, 0);
    VBOX_UNBOUND_PORTS u = vbox_unbound_ports(log);
    std::string q = vbox_quote(vm_name);
    // A port logged twice is moved once: after the first pass the forward holds its new port, so
    // the second finds no match and `changed` isn't raised again.
    for (int port : u.forwards) {
        for (VBOX_PORT_FORWARD& pf : port_forwards) {
            if (pf.host_port != port) continue;
            // Only the forward whose port add_port_forwards picked itself may move. One with a
            // preset port is just noted in the log, and the loop goes on.
            bool ours =
                pf_host_port_chosen && port == pf_host_port && pf.guest_port == pf_guest_port;
            if (!ours) {
                vboxlog_msg(
                    "NOTE: Host port %d is taken by another program: guest port %d can't be "
                    "reached from the host.",
                    port, pf.guest_port);
                continue;
            }
            int fresh = 0;
            // The records still hold the failed port at this point, so it counts as used and is
            // not chosen again.
            int r = choose_host_port(*this, fresh);
            if (r) return r;
            vboxlog_msg("Host port %d was taken: forwarding host port %d to guest port %d", port,
                        fresh, pf.guest_port);
            // The name is looked up while the old rule still exists, as the delete command accepts
            // only a name.
            std::string name = forward_rule_name(*this, port, pf.guest_port);
            r = vbm_run(*this, "controlvm " + q + " natpf1 delete " + vbox_quote(name) + " ",
                        "remove port forwarding rule", kVbmChecked);
            if (r) return r;
            std::string rule = ",tcp," + std::string(pf.is_remote ? "" : "127.0.0.1") + "," +
                               std::to_string(fresh) + ",," + std::to_string(pf.guest_port);
            r = vbm_run(*this, "controlvm " + q + " natpf1 " + vbox_quote(rule) + " ",
                        "add updated port forwarding rule", kVbmChecked);
            if (r) return r;
            // The records change only after both commands succeeded; an early return leaves them
            // and `changed` as they were for this rule.
            pf.host_port = pf_host_port = fresh;
            changed++;
        }
    }
    if (!u.remote_desktop || rd_host_port == 0) return 0;
    int fresh = 0;
    // Runs after the forwards were moved, so their new ports are excluded here as well.
    int r = choose_host_port(*this, fresh);
    if (r) return r;
    vboxlog_msg("Remote desktop port %d was taken: the server moves to port %d.", rd_host_port,
                fresh);
    r = vbm_run(*this, "controlvm " + q + " vrdeport " + std::to_string(fresh) + " ",
                "remote desktop port", kVbmChecked);
    if (r) return r;
    rd_host_port = fresh;
    changed++;
    return 0;
}

int VBOX_VM::create_vm() {
    CREATE_CONTEXT c{*this, APP_INIT_DATA(), "", ""};
    talox_get_init_data_p(&c.aid);
    vboxlog_msg("Create VM. (%s, slot#%d)", vm_master_name.c_str(), c.aid.slot);
    if (!vbm_slot_directory(*this, c.dir, "creating the VM")) return kVmNoSlotDirectory;
    vm_name = vm_master_name;
    // Must follow the assignment of vm_name, since the commands of all later steps carry this
    // quoted copy.
    c.q = vbox_quote(vm_name);
    // PIIX4 is an IDE controller with ports 0 and 1 only, while the ISO layout of attach_media
    // uses port 2 too. The change is stored in the VM and has to precede add_storage_controllers.
    if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
        vboxlog_msg("Updating drive controller type and model for desired configuration.");
        vm_disk_controller_type = "sata";
        vm_disk_controller_model = "IntelAHCI";
    }
    int r = create_machine(c);
    if (r || (r = configure_network(c))) return r;
    disable_devices(c);
    // The order matters: controllers come before the media attached to them, and the forwards
    // before the remote desktop, whose port choice must avoid theirs. The first failure ends the
    // loop, and nothing already created is undone here.
    for (int (*step)(CREATE_CONTEXT&) :
         {configure_acceleration, add_storage_controllers, attach_media, attach_floppy,
          add_bandwidth_group, add_port_forwards, enable_remote_desktop, add_shared_folder}) {
        if ((r = step(c))) return r;
    }
    return 0;
}

}  // namespace vboxmanage
