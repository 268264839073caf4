// Query commands: --version, list, showvminfo, showhdinfo.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "sim/vboxmanage/commands.h"
#include "sim/vboxmanage/output.h"
#include "sim/vboxmanage/profile.h"
#include "sim/vboxmanage/simutil.h"

namespace vboxsim {

int cmd_version(Ctx& c) {
    if (host().broken_install) {
        // The wrapper finds no working installation: its warning, no version.
        if (c.faults.wrapper_warnings.empty()) wrapper_warnings({"module"});
        return 0;
    }
    printf("%s\n",
           c.faults.version.empty() ? profile().version_line().c_str() : c.faults.version.c_str());
    return 0;
}

// ---- list ------------------------------------------------------------------

static std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (starts_with(line, "model name")) return trim(line.substr(line.find(':') + 1));
    return "Virtual CPU";
}

static int list_hostinfo(Ctx& c) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    struct sysinfo si {};
    sysinfo(&si);
    utsname u{};
    uname(&u);
    unsigned long long unit = si.mem_unit ? si.mem_unit : 1;
    printf("Host Information:\n\nHost time: %s\n", iso_time_z(wall_now()).c_str());
    printf("Processor online count: %ld\n", n);
    if (!c.faults.no_processor_count) printf("Processor count: %ld\n", n);
    printf("Processor online core count: %ld\nProcessor core count: %ld\n", n, n);
    const HostFacts& h = host();
    bool hw = !h.no_vtx && !h.arm;
    printf("Processor supports HW virtualization: %s\n", hw ? "yes" : "no");
    printf("Processor supports PAE: %s\nProcessor supports long mode: %s\n", h.arm ? "no" : "yes",
           h.arm ? "no" : "yes");
    printf("Processor supports nested paging: %s\n", hw ? "yes" : "no");
    if (profile().at_least(6, 0)) {
        printf("Processor supports unrestricted guest: %s\n", hw && !h.amd ? "yes" : "no");
        printf("Processor supports nested HW virtualization: %s\n", hw ? "yes" : "no");
    }
    if (profile().at_least(7, 0))
        printf("Processor supports virt. vmsave/vmload: %s\n", hw && h.amd ? "yes" : "no");
    std::string model = cpu_model();
    for (long i = 0; i < n; ++i)
        printf("Processor#%ld speed: unknown\nProcessor#%ld description: %s\n", i, i,
               model.c_str());
    printf("Memory size: %llu MByte\n", si.totalram * unit / (1024 * 1024));
    printf("Memory available: %llu MByte\n", si.freeram * unit / (1024 * 1024));
    printf("Operating system: Linux\nOperating system version: %s\n", u.release);
    return 0;
}

std::string default_machine_folder(const Registry& r) {
    auto it = r.properties.find("machinefolder");
    if (it != r.properties.end()) return it->second;
    const char* home = getenv("HOME");
    return std::string(home ? home : "/tmp") + "/VirtualBox VMs";
}

static void prop(const char* label, const std::string& value) {
    printf("%-33s%s\n", label, value.c_str());
}

static int list_systemproperties(Ctx& c) {
    Registry r;
    {
        HomeLock lock(c.home);
        load_registry(c.home, r);
    }
    std::string iso = self_dir() + "/VBoxGuestAdditions.iso";
    prop("API version:", std::to_string(profile().major) + "_" + std::to_string(profile().minor));
    prop("Minimum guest RAM size:", "4 Megabytes");
    prop("Maximum guest RAM size:", "2097152 Megabytes");
    prop("Minimum video RAM size:", "0 Megabytes");
    prop("Maximum video RAM size:", "256 Megabytes");
    prop("Minimum guest CPU count:", "1");
    prop("Maximum guest CPU count:", "32");
    prop("Virtual disk limit (info):", "2199022206976 Bytes");
    prop("Maximum Serial Port count:", "4");
    prop("Maximum Parallel Port count:", "2");
    prop("Maximum Boot Position:", "4");
    prop("Default machine folder:", default_machine_folder(r));
    prop("Raw-mode Supported:", "no");
    prop("Exclusive HW virtualization use:", "on");
    prop("Default hard disk format:", "VDI");
    prop("VRDE auth library:", "VBoxAuth");
    prop("Webservice auth. library:", "VBoxAuth");
    // From 7.2.6 the remote desktop server is part of the base package.
    bool pack_vrde = !c.faults.no_extpack && !profile().at_least(7, 2, 6);
    prop("Remote desktop ExtPack:", pack_vrde ? extpack_name() : "");
    prop("Log history count:", "3");
    prop("Default frontend:", "");
    prop("Default audio driver:", "PulseAudio");
    prop("Autostart database path:", "");
    prop("Default Guest Additions ISO:", c.faults.no_guest_additions ? "" : iso);
    prop("Logging Level:", "all");
    return 0;
}

static int list_extpacks(Ctx& c) {
    if (c.faults.no_extpack) {
        printf("Extension Packs: 0\n");
        return 0;
    }
    // 7.x widens the labels from 14 to 16 characters and adds the crypto module.
    int w = profile().at_least(7, 0) ? 16 : 14;
    auto label = [w](const char* l, const std::string& v) { printf("%-*s%s\n", w, l, v.c_str()); };
    printf("Extension Packs: 1\n");
    printf("Pack no.%2d:   %s\n", 0, extpack_name().c_str());
    label("Version:", profile().version());
    label("Revision:", profile().revision);
    label("Edition:", "");
    label("Description:", std::string(profile().at_least(7, 2, 6) ? "" : "VirtualBox RDP, ") +
                              "USB 2.0 and USB 3.0 Host Controller, Host Webcam, PXE ROM, Disk "
                              "Encryption, NVMe.");
    label("VRDE Module:", vrde_module());
    if (profile().at_least(7, 0)) label("Crypto Module:", "VBoxPuelCrypto");
    label("Usable:", "true");
    label("Why unusable:", "");
    return 0;
}

static void print_bridged(const std::string& name, const std::string& ip, const std::string& mask,
                          bool up) {
    unsigned char g[4] = {0, 0, 0, 0};
    memcpy(g, name.data(), std::min<size_t>(4, name.size()));
    printf("Name:            %s\n", name.c_str());
    printf("GUID:            %02x%02x%02x%02x-0000-4000-8000-080027000000\n", g[0], g[1], g[2],
           g[3]);
    printf("DHCP:            Disabled\nIPAddress:       %s\nNetworkMask:     %s\n", ip.c_str(),
           mask.c_str());
    printf("IPV6Address:     \nIPV6NetworkMaskPrefixLength: 0\n");
    printf("HardwareAddress: 08:00:27:00:00:00\nMediumType:      Ethernet\nWireless:        No\n");
    printf("Status:          %s\nVBoxNetworkName: HostInterfaceNetworking-%s\n\n",
           up ? "Up" : "Down", name.c_str());
}

static int list_bridgedifs(Ctx&) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    std::map<std::string, std::pair<std::string, std::string>> ifs;
    std::map<std::string, bool> up;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name || (a->ifa_flags & IFF_LOOPBACK)) continue;
        up[a->ifa_name] = (a->ifa_flags & IFF_UP) != 0;
        auto& e = ifs[a->ifa_name];
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
            char ip[64] = "", mask[64] = "";
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, ip,
                      sizeof ip);
            if (a->ifa_netmask)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, mask,
                          sizeof mask);
            e = {ip, mask};
        }
    }
    freeifaddrs(list);
    for (auto& kv : ifs) print_bridged(kv.first, kv.second.first, kv.second.second, up[kv.first]);
    return 0;
}

static int list_vms(Ctx& c, bool running_only) {
    HomeLock lock(c.home);
    Registry r;
    load_registry(c.home, r);
    for (auto& e : r.machines) {
        Machine m;
        if (!load_machine_file(e.cfgfile, m)) {
            printf("\"<inaccessible>\" {%s}\n", e.uuid.c_str());
            continue;
        }
        if (running_only && !check_session(m)) continue;
        printf("\"%s\" {%s}\n", m.name.c_str(), m.uuid.c_str());
    }
    return 0;
}

static int list_media(Ctx& c, const std::string& type) {
    HomeLock lock(c.home);
    Registry r;
    load_registry(c.home, r);
    bool first = true;
    for (auto& md : r.media) {
        if (md.type != type) continue;
        if (!first) printf("\n");
        first = false;
        printf("UUID:           %s\nParent UUID:    base\nState:          created\n",
               md.uuid.c_str());
        printf("Type:           normal (base)\nLocation:       %s\nStorage format: VDI\n",
               md.path.c_str());
    }
    return 0;
}

int cmd_list(Ctx& c) {
    std::string what;
    for (auto& a : c.args)
        if (a[0] != '-') what = a;
    if (what == "hostinfo") return list_hostinfo(c);
    if (what == "systemproperties") return list_systemproperties(c);
    if (what == "extpacks") return list_extpacks(c);
    if (what == "bridgedifs") return list_bridgedifs(c);
    if (what == "vms") return list_vms(c, false);
    if (what == "runningvms") return list_vms(c, true);
    if (what == "hdds") return list_media(c, "hdd");
    if (what == "dvds") return list_media(c, "dvd");
    if (what == "floppies") return list_media(c, "floppy");
    return syntax_error("list",
                        what.empty() ? "Missing subcommand" : "Invalid parameter '" + what + "'");
}

// ---- showvminfo ------------------------------------------------------------

static std::string q(const std::string& v) {
    std::string out = "\"";
    for (char ch : v) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

static void kv(const std::string& key, const std::string& value) {
    printf("%s=%s\n", key.c_str(), q(value).c_str());
}

static void kn(const std::string& key, const std::string& value) {
    printf("%s=%s\n", key.c_str(), value.c_str());
}

static std::string bus_type(const Controller& c) {
    std::string l = lower(c.chipset);
    if (l == "intelahci") return "IntelAhci";
    if (l == "piix3") return "PIIX3";
    if (l == "piix4") return "PIIX4";
    if (l == "ich6") return "ICH6";
    if (l == "lsilogic") return "LsiLogic";
    if (l == "buslogic") return "BusLogic";
    if (l == "lsilogicsas") return "LsiLogicSas";
    if (l == "i82078") return "I82078";
    return c.chipset;
}

static void storage_lines(const Machine& m) {
    for (size_t i = 0; i < m.controllers.size(); ++i) {
        const Controller& c = m.controllers[i];
        std::string n = std::to_string(i);
        kv("storagecontrollername" + n, c.name);
        kv("storagecontrollertype" + n, bus_type(c));
        kv("storagecontrollerinstance" + n, "0");
        kv("storagecontrollermaxportcount" + n,
           c.bus == "sata" ? "30" : std::to_string(c.portcount));
        kv("storagecontrollerportcount" + n, std::to_string(c.portcount));
        kv("storagecontrollerbootable" + n, c.bootable ? "on" : "off");
    }
    for (auto& c : m.controllers) {
        int devices = c.bus == "ide" || c.bus == "floppy" ? 2 : 1;
        int ports = c.bus == "floppy" ? 1 : c.portcount;
        for (int p = 0; p < ports; ++p) {
            for (int d = 0; d < devices; ++d) {
                std::string slot = std::to_string(p) + "-" + std::to_string(d);
                const Attachment* at = nullptr;
                for (auto& a : m.attachments)
                    if (a.controller == c.name && a.port == p && a.device == d) at = &a;
                printf("%s=%s\n", q(c.name + "-" + slot).c_str(),
                       q(at ? at->medium : "none").c_str());
                if (at && at->medium != "emptydrive")
                    printf("%s=%s\n", q(c.name + "-ImageUUID-" + slot).c_str(),
                           q(at->uuid).c_str());
                if (at && at->type == "dvd") {
                    printf("%s=\"off\"\n", q(c.name + "-tempeject").c_str());
                    printf("%s=\"off\"\n", q(c.name + "-IsEjected").c_str());
                }
            }
        }
    }
}

// The attachment line before the MAC address and the nic1 value, per type.
struct Attach {
    const char* type;
    const char* key;  // nullptr: no attachment line
    const char* setting;
    const char* dflt;
    const char* shown;
};
const Attach kAttach[] = {
    {"nat", "natnet1", "natnet1", "nat", "nat"},
    {"bridged", "bridgeadapter1", "bridgeadapter1", "", "bridged"},
    {"intnet", "intnet1", "intnet1", "intnet", "intnet"},
    {"hostonly", "hostonlyadapter1", "hostonlyadapter1", "", "hostonly"},
    {"generic", "generic1", "nicgenericdrv1", "", "Generic"},
    {"natnetwork", "nat-network1", "nat-network1", "NatNetwork", "natnetwork"},
    {"null", nullptr, nullptr, nullptr, "null"},
};

static void nic_lines(const Machine& m) {
    std::string nic = m.setting("nic1", "nat");
    if (nic == "none") {
        kv("nic1", "none");
    } else {
        std::string shown = nic;
        for (auto& a : kAttach) {
            if (nic != a.type) continue;
            if (a.key) kv(a.key, m.setting(a.setting, a.dflt));
            shown = a.shown;
        }
        kv("macaddress1", m.setting("macaddress1", "080027A1B2C3"));
        kv("cableconnected1", m.setting("cableconnected1", "on"));
        kv("nic1", shown);
        kv("nictype1", m.setting("nictype1", "82540EM"));
        kv("nicspeed1", m.setting("nicspeed1", "0"));
        if (nic == "nat") {
            kv("mtu", "0");
            kv("sockSnd", "64");
            kv("sockRcv", "64");
            kv("tcpWndSnd", "64");
            kv("tcpWndRcv", "64");
            for (size_t i = 0; i < m.natpf.size(); ++i)
                kv("Forwarding(" + std::to_string(i) + ")", m.natpf[i]);
        }
    }
    for (int i = 2; i <= 8; ++i) kv("nic" + std::to_string(i), "none");
}

// Depth-first snapshot tree keys: "SnapshotName", "-1", "-1-1", ...
static void snapshot_keys(const Machine& m, const std::string& parent, const std::string& suffix,
                          std::string& current_key) {
    int n = 0;
    for (auto& s : m.snapshots) {
        if (s.parent != parent) continue;
        std::string suf = parent.empty() ? "" : suffix + "-" + std::to_string(++n);
        kv("SnapshotName" + suf, s.name);
        kv("SnapshotUUID" + suf, s.uuid);
        if (!s.description.empty()) kv("SnapshotDescription" + suf, s.description);
        if (s.uuid == m.current_snapshot) current_key = "SnapshotName" + suf;
        snapshot_keys(m, s.uuid, suf, current_key);
    }
}

void snapshot_lines(const Machine& m) {
    std::string current_key;
    snapshot_keys(m, "", "", current_key);
    if (const Snapshot* cur = m.find_snapshot(m.current_snapshot)) {
        kv("CurrentSnapshotName", cur->name);
        kv("CurrentSnapshotUUID", cur->uuid);
        kv("CurrentSnapshotNode", current_key);
    }
}

// showvminfo names the guest type by its description, not its id.
static std::string os_description(const std::string& id) {
    static const struct {
        const char* id;
        const char* text;
    } kTypes[] = {
        {"Other", "Other/Unknown"},
        {"Other_64", "Other/Unknown (64-bit)"},
        {"Linux26", "Linux 2.6 / 3.x / 4.x (32-bit)"},
        {"Linux26_64", "Linux 2.6 / 3.x / 4.x (64-bit)"},
        {"Ubuntu", "Ubuntu (32-bit)"},
        {"Ubuntu_64", "Ubuntu (64-bit)"},
        {"Debian", "Debian (32-bit)"},
        {"Debian_64", "Debian (64-bit)"},
        {"Fedora", "Fedora (32-bit)"},
        {"Fedora_64", "Fedora (64-bit)"},
        {"RedHat", "Red Hat (32-bit)"},
        {"RedHat_64", "Red Hat (64-bit)"},
        {"Windows10_64", "Windows 10 (64-bit)"},
    };
    for (auto& t : kTypes)
        if (id == t.id) return t.text;
    return id;
}

// "<SnapFldr>/2023-04-11T08-15-42-318000000Z.sav", named after the save time.
static std::string saved_state_file(const Machine& m) {
    std::string t = iso_time_ms(m.state_time) + "Z";
    for (auto& ch : t)
        if (ch == ':' || ch == '.') ch = '-';
    return m.dir() + "/Snapshots/" + t + ".sav";
}

// Fixed display, teleporter, tracing and autostart settings.
static void display_and_runtime_keys() {
    for (const char* k : {"accelerate3d", "accelerate2dvideo", "teleporterenabled"}) kv(k, "off");
    kn("teleporterport", "0");
    kv("teleporteraddress", "");
    kv("teleporterpassword", "");
    kv("tracing-enabled", "off");
    kv("tracing-allow-vm-access", "off");
    kv("tracing-config", "");
    kv("autostart-enabled", "off");
    kn("autostart-delay", "0");
    kv("defaultfrontend", "");
    kv("vmprocpriority", "default");
}

static void machine_readable(const Machine& m, bool session, const std::string& state) {
    kv("name", m.name);
    kv("groups", "/");
    kv("ostype", os_description(m.ostype));
    kv("UUID", m.uuid);
    kv("CfgFile", m.cfgfile);
    kv("SnapFldr", m.dir() + "/Snapshots");
    kv("LogFldr", m.log_dir());
    kv("hardwareuuid", m.uuid);
    kn("memory", m.setting("memory", "128"));
    kv("pagefusion", "off");
    kn("vram", m.setting("vram", "8"));
    kn("cpuexecutioncap", m.setting("cpuexecutioncap", "100"));
    kv("hpet", "off");
    kv("cpu-profile", "host");
    kv("chipset", "piix3");
    kv("firmware", "BIOS");
    kn("cpus", m.setting("cpus", "1"));
    kv("pae", "on");
    kv("longmode", m.ostype.find("_64") != std::string::npos ? "on" : "off");
    kv("triplefaultreset", "off");
    kv("apic", "on");
    kv("x2apic", "on");
    kv("nested-hw-virt", "off");
    kn("cpuid-portability-level", "0");
    kv("bootmenu", "messageandmenu");
    for (int i = 1; i <= 4; ++i) {
        static const char* kDefaults[] = {"floppy", "dvd", "disk", "none"};
        std::string b = "boot" + std::to_string(i);
        kv(b, m.setting(b, kDefaults[i - 1]));
    }
    kv("acpi", m.setting("acpi", "on"));
    kv("ioapic", m.setting("ioapic", "on"));
    kv("biosapic", "apic");
    kn("biossystemtimeoffset", "0");
    kv("rtcuseutc", "off");
    kv("hwvirtex", m.setting("hwvirtex", "on"));
    kv("nestedpaging", "on");
    kv("largepages", "off");
    kv("vtxvpid", "on");
    kv("vtxux", "on");
    kv("paravirtprovider", "default");
    kv("effparavirtprovider", "kvm");
    kv("VMState", state);
    kv("VMStateChangeTime", iso_time_ms(m.state_time));
    if (m.state == "saved") kv("VMStateFile", saved_state_file(m));
    kv("graphicscontroller", "vboxvga");
    kn("monitorcount", "1");
    display_and_runtime_keys();
    storage_lines(m);
    nic_lines(m);
    kv("hidpointing", "ps2mouse");
    kv("hidkeyboard", "ps2kbd");
    for (const char* k : {"uart1", "uart2", "uart3", "uart4", "lpt1", "lpt2"})
        kv(k, m.setting(k, "off"));
    kv("audio", m.setting("audio", "pulse"));
    kv("clipboard", m.setting("clipboard", "disabled"));
    kv("draganddrop", m.setting("draganddrop", "disabled"));
    if (session) {
        kv("SessionName", "headless");
        printf("VideoMode=\"720,400,0\"@0,0 1\n");
    }
    kv("vrde", m.setting("vrde", "off"));
    if (m.setting("vrde", "off") == "on") {
        kv("vrdeport", m.setting("vrdeport", "3389"));
        kv("vrdeaddress", m.setting("vrdeaddress", "0.0.0.0"));
        kv("vrdeauthtype", m.setting("vrdeauthtype", "null"));
    }
    kv("usb", m.setting("usb", "off"));
    kv("ehci", "off");
    kv("xhci", "off");
    for (size_t i = 0; i < m.folders.size(); ++i) {
        kv("SharedFolderNameMachineMapping" + std::to_string(i + 1), m.folders[i].name);
        kv("SharedFolderPathMachineMapping" + std::to_string(i + 1), m.folders[i].path);
    }
    for (size_t i = 0; i < m.bwgroups.size(); ++i)
        printf("BandwidthGroup%zu=%s,%s,%lld\n", i, m.bwgroups[i].name.c_str(),
               m.bwgroups[i].type == "disk" ? "Disk" : "Network",
               m.bwgroups[i].limit / (1024 * 1024));
    if (session) {
        kv("VRDEActiveConnection", "off");
        kn("VRDEClients", "0");
    }
    kv("recording_enabled", "off");
    if (!m.description.empty()) kv("description", m.description);
    snapshot_lines(m);
    kn("GuestMemoryBalloon", "0");
}

static void human_readable(const Machine& m) {
    auto line = [](const char* label, const std::string& v) {
        printf("%-17s%s\n", label, v.c_str());
    };
    line("Name:", m.name);
    line("Groups:", "/");
    line("Guest OS:", os_description(m.ostype));
    line("UUID:", m.uuid);
    line("Config file:", m.cfgfile);
    line("Memory size:", m.setting("memory", "128") + "MB");
    line("Number of CPUs:", m.setting("cpus", "1"));
    line("State:", m.state + " (since " + iso_time_ms(m.state_time) + ")");
}

int cmd_showvminfo(Ctx& c) {
    std::vector<Opt> opts;
    std::vector<std::string> pos;
    int rc = 0;
    if (!scan_options("showvminfo", c.args, 0, {"--log"}, opts, pos, rc)) return rc;
    bool mr = false;
    for (auto& o : opts) {
        if (o.name == "--machinereadable")
            mr = true;
        else if (o.name != "--details")
            return syntax_error("showvminfo", "Unknown option: " + o.name);
    }
    if (pos.size() != 1) return syntax_error("showvminfo", "Incorrect number of parameters");
    HomeLock lock(c.home);
    Registry r;
    load_registry(c.home, r);
    Machine m;
    if (!load_vm(r, pos[0], m, "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())", rc))
        return rc;
    bool session = check_session(m);
    // A forced state the series does not know is not shown.
    bool forced = !c.faults.vm_state.empty() && state_known(c.faults.vm_state);
    if (mr)
        machine_readable(m, session, forced ? c.faults.vm_state : m.state);
    else
        human_readable(m);
    return 0;
}

// ---- showhdinfo ------------------------------------------------------------

static const char kOpenMediumCtx[] =
    "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
    "fForceNewUuidOnOpen, pMedium.asOutParam())";

int medium_file_missing(const std::string& path) {
    return com_error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                     kFileError,
                     {"MediumWrap", "IMedium", kOpenMediumCtx, 187, "VBoxManageDisk.cpp"});
}

int medium_uuid_mismatch(const std::string& home, const Medium& md, const std::string& header,
                         const char* component, const char* interface) {
    return com_error("UUID {" + header + "} of the medium '" + md.path +
                         "' does not match the value {" + md.uuid +
                         "} stored in the media registry ('" + home + "/VirtualBox.xml')",
                     kFailure, {component, interface, nullptr, 0, ""});
}

int cmd_showhdinfo(Ctx& c) {
    std::vector<std::string> pos;
    for (auto& a : c.args)
        if (a != "disk" && a != "dvd" && a != "floppy") pos.push_back(a);
    if (pos.size() != 1) return syntax_error("showhdinfo", "Incorrect number of parameters");
    HomeLock lock(c.home);
    Registry r;
    load_registry(c.home, r);
    Medium* md = r.find_medium(pos[0]);
    Medium probe;
    if (!md) {
        if (looks_like_uuid(pos[0]))
            return com_error(
                "Could not find an open hard disk with UUID {" + pos[0] + "}", kObjectNotFound,
                {"VirtualBoxWrap", "IVirtualBox", kOpenMediumCtx, 187, "VBoxManageDisk.cpp"});
        probe = Medium{header_uuid(r, pos[0]), absolute_path(pos[0]), "hdd", ""};
        md = &probe;
    }
    if (!file_exists(md->path)) return medium_file_missing(md->path);
    std::string header = md->type == "hdd" ? header_uuid(r, md->path) : "";
    if (md != &probe && !header.empty() && header != md->uuid)
        return medium_uuid_mismatch(c.home, *md, header, "MediumWrap", "IMedium");
    long long mb = (file_size(md->path) + 1048575) / 1048576;
    std::vector<Machine> users = machines_using(r, md->path);
    bool locked = false;
    for (auto& m : users) locked = check_session(m) || locked;
    printf("UUID:           %s\nParent UUID:    base\nState:          %s\n", md->uuid.c_str(),
           locked ? "locked write" : "created");
    printf("Type:           normal (base)\nLocation:       %s\n", md->path.c_str());
    printf("Storage format: VDI\nFormat variant: dynamic default\n");
    printf("Capacity:       %lld MBytes\nSize on disk:   %lld MBytes\n", mb, mb);
    printf("Encryption:     disabled\nProperty:       AllocationBlockSize=1048576\n");
    bool first = true;
    for (auto& m : users) {
        printf("%s%s (UUID: %s)\n", first ? "In use by VMs:  " : "                ", m.name.c_str(),
               m.uuid.c_str());
        first = false;
    }
    return 0;
}

}  // namespace vboxsim
