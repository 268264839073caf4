// Settings commands: modifyvm, storagectl, storageattach, sharedfolder,
// bandwidthctl.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "sim/vboxmanage/commands.h"
#include "sim/vboxmanage/output.h"
#include "sim/vboxmanage/profile.h"
#include "sim/vboxmanage/session.h"
#include "sim/vboxmanage/simutil.h"

namespace vboxsim {

namespace {

// The commands here all open the machine through Edit, so a locked session is reported with this
// one call text, and just the source file name differs between them.
const char kModifyCtx[] = "LockMachine(a->session, LockType_Write)";

// Which machine states a settings change accepts besides powered off.
enum class Allow { kStopped, kSaved, kAny };

// Loads registry and machine for a settings change under the lock; fails
// while a VM process holds the session, and for most changes in the saved
// state, as the real service does.
struct Edit {
    // Declared first, so the lock is taken before the registry and machine are read and released
    // after they are destroyed. Moving it below reg or m would change that order. It is held as
    // long as the Edit lives, which is why callers choose the scope of their Edit with care.
    HomeLock lock;
    Registry reg;
    Machine m;
    int rc = 0;
    // Stays false until each check in the constructor has passed. Callers test it first and return
    // rc when it is false, since m may not hold a usable machine by then.
    bool ok = false;
    Edit(Ctx& c, const std::string& name, const char* file, Allow allow = Allow::kSaved)
        : lock(c.home) {
        load_registry(c.home, reg);
        if (!load_vm(reg, name, m, "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", rc))
            return;
        // check_session stands before the test of allow, so it runs for kAny as well; kAny just
        // ignores its answer. The default, kSaved, stops here when a VM process holds the session
        // but passes the saved-state test below.
        if (check_session(m) && allow != Allow::kAny) {
            rc = session_locked(m, kModifyCtx, file);
            return;
        }
        if (m.state == "saved" && allow == Allow::kStopped) {
            rc = com_error("The machine is not mutable (state is Saved)", kInvalidVmState,
                           {"SessionMachine", "IMachine", nullptr, 0, ""});
            return;
        }
        ok = true;
    }
    // Writes the changed definition; 0, or the error's status when it failed.
    int save() {
        // Only here do changes to m reach the disk, so a command that returns before save leaves
        // the machine file as it was. Changes to reg are not written by this call and need
        // save_registry. errno is read straight after the failed write; a call put in between
        // could overwrite it.
        if (save_machine_file(m)) return 0;
        return settings_not_saved(m.cfgfile, errno, {"SessionMachine", "IMachine", nullptr, 0, ""});
    }
};

}  // namespace

// ---- modifyvm --------------------------------------------------------------

namespace {

// Checks one modifyvm option; returns "" when valid, else the syntax error.
std::string check_modify(const Opt& o) {
    const std::string& n = o.name;
    const std::string& v = o.value;
    // Built up front as the shared answer for a bad value. The checks look at the value's form
    // only; whether it suits the machine, such as a named bandwidth group being there, is left to
    // cmd_modifyvm once the machine is loaded.
    std::string bad = "Invalid " + n + " argument '" + v + "'";
    if (one_of(n, {"--acpi", "--ioapic", "--usb", "--hwvirtex", "--vrde", "--natdnsproxy1",
                   "--cableconnected1", "--pae", "--nestedpaging", "--usbehci", "--usbxhci"}))
        return on_off(v) ? "" : bad;
    if (one_of(n, {"--memory", "--vram", "--nicspeed1"}))
        return is_number(v, 0, 4194304) ? "" : bad;
    if (n == "--cpus") return is_number(v, 1, 32) ? "" : bad;
    if (n == "--cpuexecutioncap") return is_number(v, 1, 100) ? "" : bad;
    if (n == "--vrdeport") return !v.empty() ? "" : bad;
    // An empty address passes, while a blank, a tab or a double quote is refused. The port check
    // above is the other way round: it takes any text but the empty one.
    if (n == "--vrdeaddress") return v.find_first_of(" \t\"") == std::string::npos ? "" : bad;
    if (one_of(n, {"--boot1", "--boot2", "--boot3", "--boot4"}))
        return one_of(v, {"none", "floppy", "dvd", "disk", "net"}) ? "" : bad;
    if (n == "--nic1")
        return one_of(v, {"none", "null", "nat", "bridged", "intnet", "hostonly", "generic",
                          "natnetwork"})
                   ? ""
                   : bad;
    // The serial and parallel ports can be switched off but not configured: "off" is the one value
    // taken.
    if (one_of(n, {"--uart1", "--uart2", "--lpt1", "--lpt2"})) return v == "off" ? "" : bad;
    if (n == "--audio")
        return one_of(v, {"none", "null", "pulse", "alsa", "oss", "coreaudio"}) ? "" : bad;
    if (one_of(n, {"--clipboard", "--draganddrop"}))
        return one_of(v, {"disabled", "hosttoguest", "guesttohost", "bidirectional"}) ? "" : bad;
    if (n == "--vrdeauthtype") return one_of(v, {"null", "external", "guest"}) ? "" : bad;
    // These pass with any text here. --natpf1 is taken apart later by add_natpf or delete_natpf,
    // and --nicbandwidthgroup1 is looked up among the machine's groups.
    if (one_of(n, {"--description", "--bridgeadapter1", "--vrdeextpack", "--vrdeauthlibrary",
                   "--ostype", "--natpf1", "--nictype1", "--macaddress1", "--nicbandwidthgroup1"}))
        return "";
    return "Unknown option: " + n;
}

// Tells scan_options which options are followed by a value. A new option needs an entry here and a
// branch in check_modify, which otherwise answers "Unknown option" for it.
const std::vector<std::string> kModifyWithValue = {"--description",
                                                   "--memory",
                                                   "--cpus",
                                                   "--acpi",
                                                   "--ioapic",
                                                   "--boot1",
                                                   "--boot2",
                                                   "--boot3",
                                                   "--boot4",
                                                   "--nic1",
                                                   "--natdnsproxy1",
                                                   "--bridgeadapter1",
                                                   "--cableconnected1",
                                                   "--usb",
                                                   "--uart1",
                                                   "--uart2",
                                                   "--lpt1",
                                                   "--lpt2",
                                                   "--audio",
                                                   "--clipboard",
                                                   "--draganddrop",
                                                   "--hwvirtex",
                                                   "--natpf1",
                                                   "--vrde",
                                                   "--vrdeextpack",
                                                   "--vrdeauthlibrary",
                                                   "--vrdeauthtype",
                                                   "--vrdeport",
                                                   "--vrdeaddress",
                                                   "--nicspeed1",
                                                   "--cpuexecutioncap",
                                                   "--vram",
                                                   "--ostype",
                                                   "--pae",
                                                   "--nestedpaging",
                                                   "--nictype1",
                                                   "--macaddress1",
                                                   "--nicbandwidthgroup1",
                                                   "--usbehci",
                                                   "--usbxhci"};

}  // namespace

// Adds a rule given as six fields: name, protocol, host address, host port, guest address, guest
// port. "ssh,tcp,,2222,,22" splits into ssh, tcp, an empty field, 2222, an empty field and 22;
// both addresses may be empty. On failure the error has been reported, rc holds its status and m
// is unchanged.
bool add_natpf(Machine& m, const std::string& spec, const char* cmd, int& rc) {
    std::vector<std::string> f;
    std::string cur;
    // The comma added at the end pushes the last field out of cur; without it the guest port would
    // be lost and the count would be 5.
    for (char ch : spec + ",") {
        if (ch == ',') {
            f.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    // The count has to be tested first, as the other conditions index into f.
    if (f.size() != 6 || !one_of(f[1], {"tcp", "udp"}) || !is_number(f[3], 1, 65535) ||
        !is_number(f[5], 1, 65535)) {
        rc = syntax_error(cmd, std::string("Invalid ") +
                                   (cmd == std::string("modifyvm") ? "--natpf1" : "natpf1") +
                                   " argument '" + spec + "'");
        return false;
    }
    // An unnamed rule gets a name from its protocol and ports: ",tcp,,2222,,22" becomes
    // tcp_2222_22. This comes before the duplicate check, so adding the same unnamed rule twice is
    // refused.
    if (f[0].empty()) f[0] = f[1] + "_" + f[3] + "_" + f[5];
    for (auto& r : m.natpf) {
        // The name is the text before the first comma of a stored rule. It cannot hold a comma
        // itself, because the split above would have cut it there. delete_natpf relies on the same
        // layout.
        if (r.substr(0, r.find(',')) == f[0]) {
            rc = com_error("A NAT rule of this name already exists", kInvalidArg,
                           {"NATEngineWrap", "INATEngine",
                            "AddRedirect(Bstr(strName).raw(), proto, Bstr(strHostIp).raw(), "
                            "RTStrToUInt16(strHostPort), Bstr(strGuestIp).raw(), "
                            "RTStrToUInt16(strGuestPort))",
                            1836, "VBoxManageModifyVM.cpp"});
            return false;
        }
    }
    m.natpf.push_back(f[0] + "," + f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "," + f[5]);
    return true;
}

bool delete_natpf(Machine& m, const std::string& name, int& rc) {
    for (size_t i = 0; i < m.natpf.size(); ++i) {
        if (m.natpf[i].substr(0, m.natpf[i].find(',')) == name) {
            // Stopping at the first match is enough, since add_natpf refuses a second rule of the
            // same name. Returning at once also means that the loop does not go on over the
            // shifted vector.
            m.natpf.erase(m.natpf.begin() + static_cast<long>(i));
            return true;
        }
    }
    rc = com_error("A NAT rule of this name does not exist", kInvalidArg,
                   {"NATEngineWrap", "INATEngine", "RemoveRedirect(Bstr(ValueUnion.psz).raw())",
                    1853, "VBoxManageModifyVM.cpp"});
    return false;
}

namespace {

// The pointer leads into m.bwgroups and holds only until that vector changes; null when no group
// has the name.
const BandwidthGroup* find_bwgroup(const Machine& m, const std::string& name) {
    for (auto& g : m.bwgroups)
        if (g.name == name) return &g;
    return nullptr;
}

int bwgroup_missing(const std::string& name) {
    return com_error("The bandwidth group '" + name + "' does not exist", kObjectNotFound,
                     {"BandwidthControlWrap", "IBandwidthControl",
                      "GetBandwidthGroup(name.raw(), bwGroup.asOutParam())", 184,
                      "VBoxManageBandwidthControl.cpp"});
}

}  // namespace

// Works in two stages. Options are first scanned, brought to one spelling and checked without
// touching the machine, so most syntax errors are reported before the lock is taken. Then an Edit
// applies them in memory and saves once. args[0] is the VM's name, so scanning starts at 1.
int cmd_modifyvm(Ctx& c) {
    if (c.args.empty()) return syntax_error("modifyvm", "Not enough parameters");
    std::vector<Opt> opts;
    std::vector<std::string> pos;
    int rc = 0;
    std::vector<std::string> with_value = kModifyWithValue;
    // The other spellings take a value too, so they have to be in the list before scanning; they
    // are turned into the canonical names only afterwards.
    for (const std::string& a : all_option_aliases()) with_value.push_back(a);
    if (!scan_options("modifyvm", c.args, 1, with_value, opts, pos, rc)) return rc;
    for (auto& o : opts) {  // the series' other spellings stand for the old ones
        std::string canonical = canonical_option(o.name);
        if (canonical.empty()) return syntax_error("modifyvm", "Unknown option: " + o.name);
        // Asked with the name as typed, so this must come before o.name is replaced. From then on
        // the code compares canonical names only.
        std::string warning = deprecation_warning(o.name);
        if (!warning.empty()) warning_line(warning);
        o.name = canonical;
    }
    // The cable and the speed may change in the saved state; nothing while a
    // VM process holds the session (that is what controlvm is for).
    bool saved_ok = true;
    for (auto& o : opts) {
        std::string err = check_modify(o);
        if (!err.empty()) return syntax_error("modifyvm", err);
        // One other option is enough to lose the saved state: "--nicspeed1 1000" alone may be
        // applied to a saved machine, but with "--memory 512" beside it the whole command needs a
        // stopped one.
        saved_ok = saved_ok && (o.name == "--cableconnected1" || o.name == "--nicspeed1");
    }
    // "--natpf1 delete NAME": the rule's name is the word after "delete".
    for (auto& o : opts) {
        if (o.name != "--natpf1" || o.value != "delete") continue;
        if (pos.empty()) return syntax_error("modifyvm", "Missing argument to '--natpf1 delete'");
        // The scan leaves "delete" as the value and the rule's name among the positional words.
        // Joining them gives "delete ssh", from which the apply loop cuts the first 7 characters
        // to get ssh. Several deletions take their names from the front of pos in the order given.
        o.value += " " + pos.front();
        pos.erase(pos.begin());
    }
    // Checked after the deletions have taken their names, so a word still left in pos belongs to
    // no option. Before that step a valid "--natpf1 delete ssh" would be refused here.
    if (!pos.empty() || opts.empty())
        return syntax_error("modifyvm", pos.empty() ? "Not enough parameters"
                                                    : "Invalid parameter '" + pos[0] + "'");
    {
        Edit e(c, c.args[0], "VBoxManageModifyVM.cpp", saved_ok ? Allow::kSaved : Allow::kStopped);
        if (!e.ok) return e.rc;
        // Options take effect in the order given, so deleting a NAT rule and adding one of the
        // same name works in a single command. If a later option fails, the return skips save and
        // the earlier changes are dropped with e.
        for (auto& o : opts) {
            if (o.name == "--description")
                e.m.description = o.value;
            else if (o.name == "--ostype")
                e.m.ostype = o.value;
            else if (o.name == "--natpf1") {
                bool done = starts_with(o.value, "delete ")
                                ? delete_natpf(e.m, o.value.substr(7), rc)
                                : add_natpf(e.m, o.value, "modifyvm", rc);
                if (!done) return rc;
            } else if (o.name == "--nicbandwidthgroup1") {
                // "none" removes the setting instead of storing the word, and needs no group of
                // that name. Any other name must be an existing group of this machine.
                if (o.value == "none") {
                    e.m.settings.erase("nicbandwidthgroup1");
                    continue;
                }
                if (!find_bwgroup(e.m, o.value)) return bwgroup_missing(o.value);
                e.m.settings["nicbandwidthgroup1"] = o.value;
            } else {
                // The remaining options are stored as text under their name without the two
                // dashes: "--memory 512" sets settings["memory"] to "512". The key comes from the
                // canonical name, so either spelling of an option changes the same entry.
                std::string key = o.name.substr(2);
                e.m.settings[key] = o.value;
            }
        }
        return e.save();
    }
}

// ---- storagectl / storageattach --------------------------------------------

namespace {

// Port count of a new controller when --portcount is not given. slot_in_range turns it into the
// highest port, so a sata controller with 30 ports takes ports 0 to 29. The last line covers ide
// as well as usb, pcie and virtio.
int default_ports(const std::string& bus) {
    if (bus == "sata") return 30;
    if (bus == "scsi") return 16;
    if (bus == "sas") return 8;
    if (bus == "floppy") return 1;
    return 2;
}

std::string default_chipset(const std::string& bus) {
    if (bus == "sata") return "IntelAhci";
    if (bus == "scsi") return "LsiLogic";
    if (bus == "sas") return "LSILogicSAS";
    if (bus == "floppy") return "I82078";
    return "PIIX4";
}

// Letter case is ignored, so "IntelAHCI" fits sata. A bus without a line here accepts any chipset
// name.
bool chipset_fits(const std::string& bus, const std::string& chip) {
    std::string l = lower(chip);
    if (bus == "ide") return one_of(l, {"piix3", "piix4", "ich6"});
    if (bus == "sata") return l == "intelahci";
    if (bus == "scsi") return one_of(l, {"lsilogic", "buslogic"});
    if (bus == "sas") return l == "lsilogicsas";
    if (bus == "floppy") return l == "i82078";
    return true;
}

const char kStorageFile[] = "VBoxManageStorageController.cpp";

// `context` is the call that looked the controller up.
int no_controller(const std::string& name, const char* context, int line) {
    return com_error("Could not find a storage controller named '" + name + "'", kObjectNotFound,
                     {"SessionMachine", "IMachine", context, line, kStorageFile});
}

}  // namespace

// One command with three uses: --remove deletes a controller, --add creates one, and with neither
// an existing one is changed. --remove is tested first and so wins when both are given. ctl
// collects the options and becomes the new controller itself in the --add case.
int cmd_storagectl(Ctx& c) {
    if (c.args.empty()) return syntax_error("storagectl", "Not enough parameters");
    std::vector<Opt> opts;
    std::vector<std::string> pos;
    int rc = 0;
    if (!scan_options(
            "storagectl", c.args, 1,
            {"--name", "--add", "--controller", "--hostiocache", "--portcount", "--bootable"}, opts,
            pos, rc))
        return rc;
    Controller ctl;
    bool add = false, remove = false;
    std::string count;
    for (auto& o : opts) {
        if (o.name == "--name")
            ctl.name = o.value;
        else if (o.name == "--add") {
            add = true;
            // Put in lower case once, so that the bus comparisons here and in slot_in_range can
            // use plain equality.
            ctl.bus = lower(o.value);
        } else if (o.name == "--controller")
            ctl.chipset = o.value;
        else if (o.name == "--hostiocache")
            ctl.hostiocache = o.value;
        else if (o.name == "--portcount")
            count = o.value;
        else if (o.name == "--bootable")
            ctl.bootable = o.value == "on";
        else if (o.name == "--remove")
            remove = true;
        else
            return syntax_error("storagectl", "Unknown option: " + o.name);
    }
    if (ctl.name.empty() || !pos.empty())
        return syntax_error("storagectl", "Storage controller name not specified");
    if (add && !one_of(ctl.bus, {"ide", "sata", "scsi", "floppy", "sas", "usb", "pcie", "virtio"}))
        return syntax_error("storagectl", "Invalid --add argument '" + ctl.bus + "'");
    // The bus is known from --add alone, so the chipset can be matched against it only then.
    if (!ctl.chipset.empty() && add && !chipset_fits(ctl.bus, ctl.chipset))
        return syntax_error("storagectl", "Invalid --controller argument '" + ctl.chipset + "'");
    if (!on_off(ctl.hostiocache))
        return syntax_error("storagectl",
                            "Invalid --hostiocache argument '" + ctl.hostiocache + "'");
    if (!count.empty() && !is_number(count, 1, 30))
        return syntax_error("storagectl", "Invalid --portcount argument '" + count + "'");
    Edit e(c, c.args[0], "VBoxManageStorageController.cpp", Allow::kStopped);
    if (!e.ok) return e.rc;
    if (remove) {
        if (!e.m.find_controller(ctl.name))
            return no_controller(ctl.name, "RemoveStorageController(Bstr(pszCtl).raw())", 1148);
        // The old index goes to erase and i steps back, so that the loop's ++i looks at the
        // element that moved into the gap. At index 0 the unsigned i wraps round and ++i brings it
        // back to 0.
        for (size_t i = 0; i < e.m.controllers.size(); ++i)
            if (e.m.controllers[i].name == ctl.name)
                e.m.controllers.erase(e.m.controllers.begin() + static_cast<long>(i--));
        // The attachments refer to their controller by name. Left in place, they would point to a
        // controller that is gone, or turn up on a later one of the same name.
        for (size_t i = 0; i < e.m.attachments.size(); ++i)
            if (e.m.attachments[i].controller == ctl.name)
                e.m.attachments.erase(e.m.attachments.begin() + static_cast<long>(i--));
    } else if (add) {
        if (e.m.find_controller(ctl.name))
            return com_error("Storage controller named '" + ctl.name + "' already exists",
                             kObjectInUse,
                             {"SessionMachine", "IMachine",
                              "AddStorageController(Bstr(pszCtl).raw(), enmBus, ctl.asOutParam())",
                              1078, kStorageFile});
        if (ctl.chipset.empty()) ctl.chipset = default_chipset(ctl.bus);
        // count has passed the 1 to 30 check above when it is not empty, so atoi gets a plain
        // number.
        ctl.portcount = count.empty() ? default_ports(ctl.bus) : atoi(count.c_str());
        e.m.controllers.push_back(ctl);
    } else {
        // x points into e.m, so changes made through it are what save writes.
        Controller* x = e.m.find_controller(ctl.name);
        if (!x)
            return no_controller(
                ctl.name, "GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())", 1183);
        x->hostiocache = ctl.hostiocache;
        if (!count.empty()) x->portcount = atoi(count.c_str());
    }
    return e.save();
}

namespace {

// Turns the --type word into the type stored with media and attachments. An empty result marks an
// unknown word, and cmd_storageattach tests for it.
std::string medium_type(const std::string& t) {
    if (t == "hdd") return "hdd";
    if (t == "dvddrive") return "dvd";
    if (t == "fdd") return "floppy";
    return "";
}

// Checks the place against this controller's own limits; false with the error reported and its
// status in rc. A sata controller with 30 ports gives max_port 29 and max_dev 0, so port 0, device
// 1 is refused. On ide with 2 ports, ports 0 and 1 each take devices 0 and 1. A floppy controller
// has port 0 only, whatever its port count, with two devices.
bool slot_in_range(const Controller& ctl, int port, int device, int& rc) {
    int max_dev = ctl.bus == "ide" || ctl.bus == "floppy" ? 1 : 0;
    int max_port = ctl.bus == "floppy" ? 0 : ctl.portcount - 1;
    if (port >= 0 && port <= max_port && device >= 0 && device <= max_dev) return true;
    char buf[256];
    snprintf(
        buf, sizeof buf,
        "The port and/or device parameter are out of range: port=%d (must be in range [0, %d]), "
        "device=%d (must be in range [0, %d])",
        port, max_port, device, max_dev);
    rc = com_error(buf, kInvalidArg,
                   {"SessionMachine", "IMachine",
                    "AttachDevice(Bstr(pszCtl).raw(), port, device, devType, pMedium2Mount)", 795,
                    kStorageFile});
    return false;
}

// Empties one place in memory; nothing happens when it is already empty. The index steps back
// after an erase as in cmd_storagectl, and a must not be used after the erase.
void detach(Machine& m, const std::string& ctl, int port, int device) {
    for (size_t i = 0; i < m.attachments.size(); ++i) {
        auto& a = m.attachments[i];
        if (a.controller == ctl && a.port == port && a.device == device)
            m.attachments.erase(m.attachments.begin() + static_cast<long>(i--));
    }
}

}  // namespace

// Fills, replaces or empties one place on a controller. A medium not yet in the registry is
// registered on the way, so this command may write two files: the registry and then the machine
// definition.
int cmd_storageattach(Ctx& c) {
    if (c.args.empty()) return syntax_error("storageattach", "Not enough parameters");
    std::vector<Opt> opts;
    std::vector<std::string> pos;
    int rc = 0;
    if (!scan_options("storageattach", c.args, 1,
                      {"--storagectl", "--port", "--device", "--type", "--medium", "--setuuid",
                       "--mtype", "--nonrotational", "--discard", "--hotpluggable"},
                      opts, pos, rc))
        return rc;
    // Port and device start as "0", so leaving them out means the first place on the controller.
    std::string ctl_name, type, medium, port_s = "0", dev_s = "0";
    bool setuuid = false;
    for (auto& o : opts) {
        if (o.name == "--storagectl")
            ctl_name = o.value;
        else if (o.name == "--port")
            port_s = o.value;
        else if (o.name == "--device")
            dev_s = o.value;
        else if (o.name == "--type")
            type = o.value;
        else if (o.name == "--medium")
            medium = o.value;
        else if (o.name == "--setuuid")
            setuuid = true;
        else if (!one_of(o.name, {"--mtype", "--nonrotational", "--discard", "--hotpluggable"}))
            return syntax_error("storageattach", "Unknown option: " + o.name);
    }
    if (ctl_name.empty())
        return syntax_error("storageattach", "Storage controller name not specified");
    // A first check that needs no machine: it bounds the numbers for any controller and ensures
    // that atoi below gets digits. The exact limits follow in slot_in_range once the controller is
    // known.
    if (!is_number(port_s, 0, 29) || !is_number(dev_s, 0, 1))
        return syntax_error("storageattach", "Invalid --port or --device argument");
    if (!type.empty() && medium_type(type).empty())
        return syntax_error("storageattach", "Invalid --type argument '" + type + "'");
    if (medium.empty()) return syntax_error("storageattach", "Argument --medium must be specified");
    Edit e(c, c.args[0], "VBoxManageStorageController.cpp", Allow::kStopped);
    if (!e.ok) return e.rc;
    Controller* ctl = e.m.find_controller(ctl_name);
    if (!ctl)
        return no_controller(
            ctl_name, "GetStorageControllerByName(Bstr(pszCtl).raw(), storageCtl.asOutParam())",
            321);
    int port = atoi(port_s.c_str()), device = atoi(dev_s.c_str());
    if (!slot_in_range(*ctl, port, device, rc)) return rc;
    // Only a floppy controller implies the type. On the others a missing --type leaves mt empty
    // and is an error, even with "--medium none". The bus is needed to decide this, so it waits
    // until the machine is loaded.
    std::string mt = type.empty() ? (ctl->bus == "floppy" ? "floppy" : "") : medium_type(type);
    if (mt.empty()) return syntax_error("storageattach", "Argument --type must be specified");
    // What was in the place goes first, so attaching over an occupied place replaces its medium.
    // This is still in memory: if the new medium is refused below, the old attachment stays in the
    // file.
    detach(e.m, ctl_name, port, device);
    if (medium == "none") {
        return e.save();
    }
    // Starts as an empty drive without a UUID. With "emptydrive" it is stored like this and the
    // registry is neither searched nor written.
    Attachment a{ctl_name, port, device, mt, "emptydrive", ""};
    if (medium != "emptydrive") {
        // Media are looked up by path, so a relative path is made absolute first; otherwise the
        // same file named from two directories would count as two media.
        a.medium = absolute_path(medium);
        if (!file_exists(a.medium)) return medium_file_missing(a.medium);
        Medium* md = e.reg.find_medium(a.medium);
        if (md && md->type != mt)
            return com_error(
                "Medium '" + a.medium + "' is already registered as a different type", kInvalidArg,
                {"VirtualBoxWrap", "IVirtualBox",
                 "OpenMedium(Bstr(pszMedium).raw(), devTypeRequested, AccessMode_ReadWrite, "
                 "fForceNewUuidOnOpen, pMedium2Mount.asOutParam())",
                 719, kStorageFile});
        if (!md) {
            // A disk carries its UUID in its header: a copy of a registered image
            // collides with it unless --setuuid gives the copy a new one.
            std::string uuid = mt == "hdd" && !setuuid ? header_uuid(e.reg, a.medium) : new_uuid();
            // The path was not found above, so a match on the UUID is another registered file. For
            // example, a.vdi is registered and b.vdi is a plain copy: both headers carry the same
            // UUID, and b.vdi is refused.
            if (const Medium* other = e.reg.find_medium(uuid))
                return com_error(
                    "Cannot register the hard disk '" + a.medium + "' {" + uuid +
                        "} because a hard disk '" + other->path + "' with UUID {" + uuid +
                        "} already exists",
                    kInvalidArg,
                    {"VirtualBoxWrap", "IVirtualBox",
                     "OpenMedium(Bstr(pszMedium).raw(), devTypeRequested, AccessMode_ReadWrite, "
                     "fForceNewUuidOnOpen, pMedium2Mount.asOutParam())",
                     719, kStorageFile});
            e.reg.media.push_back(Medium{uuid, a.medium, mt, file_identity(a.medium)});
            // Taken after push_back, which may move the vector's elements; other is not used again
            // either.
            md = &e.reg.media.back();
        } else if (setuuid && machines_using(e.reg, a.medium).empty()) {
            // A medium already registered changes its UUID only while no machine uses it, because
            // attachments keep a copy of the UUID that would no longer match.
            md->uuid = new_uuid();
            md->identity = file_identity(a.medium);
        }
        a.uuid = md->uuid;
        // The registry is written before the machine file, so the machine is not saved with a
        // medium that the registry lacks. If the second write fails, what remains is a registered
        // medium without this attachment.
        if (!save_registry(c.home, e.reg))
            return settings_not_saved(
                c.home + "/VirtualBox.xml", errno,
                {"VirtualBoxWrap", "IVirtualBox", "OpenMedium(...)", 719, kStorageFile});
    }
    e.m.attachments.push_back(a);
    return e.save();
}

// ---- sharedfolder ----------------------------------------------------------

int cmd_sharedfolder(Ctx& c) {
    // args[0] is the action and args[1] the VM, the reverse of bandwidthctl, so options are
    // scanned from index 2.
    if (c.args.size() < 2 || !one_of(c.args[0], {"add", "remove"}))
        return syntax_error("sharedfolder", "Not enough parameters");
    std::vector<Opt> opts;
    std::vector<std::string> pos;
    int rc = 0;
    if (!scan_options("sharedfolder", c.args, 2, {"--name", "--hostpath", "--auto-mount-point"},
                      opts, pos, rc))
        return rc;
    SharedFolder f;
    bool transient = false;
    for (auto& o : opts) {
        if (o.name == "--name")
            f.name = o.value;
        else if (o.name == "--hostpath")
            f.path = o.value;
        else if (o.name == "--readonly")
            f.writable = false;
        else if (o.name == "--automount")
            f.automount = true;
        else if (o.name == "--transient")
            transient = true;
        else if (o.name != "--auto-mount-point")
            return syntax_error("sharedfolder", "Unknown option: " + o.name);
    }
    bool add = c.args[0] == "add";
    // Removing a folder needs its name only; --hostpath is required for add alone.
    if (f.name.empty() || (add && f.path.empty()) || !pos.empty())
        return syntax_error("sharedfolder", "Parameters --name and --hostpath are required");
    // --transient lets the change through while a VM process holds the session; without it the
    // command is refused then. The saved state is accepted either way.
    Edit e(c, c.args[1], "VBoxManageMisc.cpp", transient ? Allow::kAny : Allow::kSaved);
    if (!e.ok) return e.rc;
    // One search serves both actions: remove needs a match, and add needs none, which keeps folder
    // names unique within the machine.
    auto it = e.m.folders.begin();
    while (it != e.m.folders.end() && it->name != f.name) ++it;
    if (!add) {
        if (it == e.m.folders.end())
            return com_error("Could not find a shared folder named '" + f.name + "'.",
                             kObjectNotFound,
                             {"SessionMachine", "IMachine", "RemoveSharedFolder(Bstr(name).raw())",
                              1163, "VBoxManageMisc.cpp"});
        e.m.folders.erase(it);
    } else {
        const char* ctx =
            "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, fAutoMount)";
        if (it != e.m.folders.end())
            return com_error("Shared folder named '" + f.name + "' already exists", kObjectInUse,
                             {"SessionMachine", "IMachine", ctx, 1090, "VBoxManageMisc.cpp"});
        // The path is not empty here, as add was refused above without one, so looking at its
        // first character is valid.
        if (f.path[0] != '/')
            return com_error(
                "Shared folder path '" + f.path + "' is not absolute", kInvalidArg,
                {"SharedFolderWrap", "ISharedFolder", ctx, 1090, "VBoxManageMisc.cpp"});
        e.m.folders.push_back(f);
    }
    return e.save();
}

// ---- bandwidthctl ----------------------------------------------------------

// "--limit" text to bytes per second: default MiB, K/M/G bytes, k/m/g bits.
static bool parse_limit(const std::string& s, long long& bytes) {
    // On failure bytes is left as it was. Examples: "10" has no unit and gives 10 * 1048576 =
    // 10485760, and "100m" gives 100 * 125000 = 12500000.
    if (s.empty()) return false;
    std::string digits = s;
    long long mult = 1024 * 1024;
    char u = s.back();
    // The cast matters: isdigit is undefined for a negative char, which a byte above 127 can be.
    if (!isdigit(static_cast<unsigned char>(u))) {
        digits = s.substr(0, s.size() - 1);
        switch (u) {
            case 'K':
                mult = 1024;
                break;
            case 'M':
                mult = 1024LL * 1024;
                break;
            case 'G':
                mult = 1024LL * 1024 * 1024;
                break;
            case 'k':
                // 1000 bits are 125 bytes. The bit units count in thousands and the byte units in
                // 1024s, so "8k" is 1000 bytes while "1K" is 1024.
                mult = 125;
                break;
            case 'm':
                mult = 125000;
                break;
            case 'g':
                mult = 125000000;
                break;
            default:
                return false;
        }
    }
    long long n = 0;
    if (!parse_int(digits, n) || n < 0) return false;
    bytes = n * mult;
    return true;
}

// args[0] is the VM and args[1] the action. The arguments are checked before the machine is
// opened; the Edit then lives in a block of its own, so that its lock is released before a running
// VM is told of a new limit.
int cmd_bandwidthctl(Ctx& c) {
    if (c.args.size() < 2) return syntax_error("bandwidthctl", "Not enough parameters");
    const std::string& sub = c.args[1];
    if (!one_of(sub, {"add", "set", "remove", "list"}))
        return syntax_error("bandwidthctl", "Invalid parameter '" + sub + "'");
    std::vector<Opt> opts;
    std::vector<std::string> pos;
    int rc = 0;
    if (!scan_options("bandwidthctl", c.args, 2, {"--type", "--limit"}, opts, pos, rc)) return rc;
    BandwidthGroup g;
    std::string limit;
    for (auto& o : opts) {
        if (o.name == "--type")
            g.type = o.value;
        else if (o.name == "--limit")
            limit = o.value;
        else if (o.name != "--machinereadable")
            return syntax_error("bandwidthctl", "Unknown option: " + o.name);
    }
    if (sub != "list" && pos.size() != 1)
        return syntax_error("bandwidthctl", "Incorrect number of parameters");
    // The parsed limit goes straight into g, in bytes per second. The text in limit is kept,
    // because later steps tell "not given" from a limit of 0 by whether it is empty.
    if (!limit.empty() && !parse_limit(limit, g.limit))
        return syntax_error("bandwidthctl", "Limit '" + limit + "' is invalid");
    if (sub == "add" && (!one_of(g.type, {"disk", "network"}) || limit.empty()))
        return syntax_error("bandwidthctl", "Invalid type or missing limit");
    std::string live;  // the running VM process's UUID when a card's limit changed
    {
        // kAny because list and set also work while the VM runs; add and remove are turned away by
        // the running check below.
        Edit e(c, c.args[0], "VBoxManageBandwidthControl.cpp", Allow::kAny);
        if (!e.ok) return e.rc;
        if (sub == "list") {
            for (size_t i = 0; i < e.m.bwgroups.size(); ++i) {
                const BandwidthGroup& b = e.m.bwgroups[i];
                const char* type = b.type == "disk" ? "Disk" : "Network";
                // The two output forms use different units, and integer division rounds down. A
                // limit of 12500000 prints as 95 Mbps (11 MiB/s) in the first form and as 97656
                // kbits/sec in the second.
                if (profile().at_least(7, 0))
                    printf("#%zu: Name: '%s', Type: %s, Limit: %lld Mbps (%lld MiB/s)\n", i,
                           b.name.c_str(), type, b.limit * 8 / (1024 * 1024),
                           b.limit / (1024 * 1024));
                else
                    printf("Name: '%s', Type: %s, Limit: %lld kbits/sec\n", b.name.c_str(), type,
                           b.limit * 8 / 1024);
            }
            return 0;
        }
        bool running = is_session_state(e.m.state);
        if (sub != "set" && running) {
            error_lines(std::string("Bandwidth groups cannot be ") +
                        (sub == "add" ? "created" : "deleted") + " while the VM is running");
            return 0;
        }
        // pos holds exactly one word here, as list has returned and the other actions were checked
        // above.
        g.name = pos[0];
        auto it = e.m.bwgroups.begin();
        while (it != e.m.bwgroups.end() && it->name != g.name) ++it;
        if (sub == "add") {
            if (it != e.m.bwgroups.end())
                return com_error(
                    "Bandwidth group named '" + g.name + "' already exists", kObjectInUse,
                    {"BandwidthControlWrap", "IBandwidthControl",
                     "CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)", 115,
                     "VBoxManageBandwidthControl.cpp"});
            e.m.bwgroups.push_back(g);
        } else if (it == e.m.bwgroups.end()) {
            return bwgroup_missing(g.name);
        } else if (sub == "remove") {
            e.m.bwgroups.erase(it);
        } else if (!limit.empty()) {
            // A set without --limit skips this and saves the definition unchanged. The UUID is
            // copied out because e is gone by the time the VM is told.
            it->limit = g.limit;
            if (running) live = e.m.uuid;
        }
        // Saved first: when the write fails, the running VM is not told and keeps its limit in
        // line with the file.
        if ((rc = e.save()) != 0) return rc;
    }
    // The VM process is told after the lock is gone: it may be waiting for it.
    std::string reply;
    if (!live.empty())
        session_request(live, "bwlimit " + pos[0] + " " + std::to_string(g.limit), reply);
    return 0;
}

}  // namespace vboxsim
