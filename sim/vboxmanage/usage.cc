/*
 * Prints the simulator's help to standard output from one constant table, which pairs each command
 * with its ready-made text. print_usage looks a command up and hands its entry to print_entry,
 * which puts the program name before each form of the command and indents the continuation lines.
 * Without a match it goes through the table in order. The modifyvm entry gets a further list that
 * is not in the table but is fetched from option_aliases() at print time. print_help writes an
 * introduction with the version from profile(), then asks print_usage for everything.
 */
#include "sim/vboxmanage/usage.h"

#include <cstdio>

#include "sim/vboxmanage/profile.h"

namespace vboxsim {

namespace {

// The two pointers refer to string literals, so an entry owns nothing and can be handed around by
// address for the whole run.
struct Usage {
    const char* command;
    // The newline at the end matters: print_entry prefixes a line after seeing one, so an entry
    // without it would run into the text that follows. A leading blank marks a continuation line.
    // The text is written character by character and not as a format, so a percent sign needs no
    // doubling.
    const char* text;  // lines after "VBoxManage ", each ending in '\n'
};

// Kept in step with the handlers: an option listed here is one the handler
// accepts; values in <a|b> are the only ones it takes.
const Usage kUsage[] = {
    {"--version", "--version                      print the simulated VirtualBox version\n"},
    {"list",
     "list hostinfo|systemproperties|extpacks|bridgedifs|vms|runningvms|\n"
     "     hdds|dvds|floppies\n"},
    {"showvminfo", "showvminfo <vm> [--machinereadable] [--details] [--log <n>]\n"},
    {"showhdinfo", "showhdinfo <file or uuid>             (or showmediuminfo)\n"},
    {"createvm",
     "createvm --name <name> [--basefolder <dir>] [--ostype <type>] [--uuid <uuid>]\n"
     "         [--groups <groups>] [--default] [--register]\n"},
    {"registervm", "registervm <file.vbox>\n"},
    {"unregistervm", "unregistervm <vm> [--delete]\n"},
    {"modifyvm",
     "modifyvm <vm> [--memory <MB>] [--vram <MB>] [--cpus <1-32>]\n"
     "         [--cpuexecutioncap <1-100>] [--ostype <type>] [--description <text>]\n"
     "         [--acpi|--ioapic|--pae|--nestedpaging|--hwvirtex on|off]\n"
     "         [--usb|--usbehci|--usbxhci on|off] [--boot<1-4> none|floppy|dvd|disk|net]\n"
     "         [--nic1 none|null|nat|bridged|intnet|hostonly|generic|natnetwork]\n"
     "         [--nictype1 <type>] [--macaddress1 <mac>] [--nicspeed1 <kbps>]\n"
     "         [--cableconnected1 on|off] [--natdnsproxy1 on|off]\n"
     "         [--bridgeadapter1 <interface>] [--nicbandwidthgroup1 <group>]\n"
     "         [--natpf1 <name>,tcp|udp,<hostip>,<hostport>,<guestip>,<guestport>]\n"
     "         [--uart1|--uart2|--lpt1|--lpt2 off]\n"
     "         [--audio none|null|pulse|alsa|oss|coreaudio]\n"
     "         [--clipboard|--draganddrop\n"
     "          disabled|hosttoguest|guesttohost|bidirectional]\n"
     "         [--vrde on|off] [--vrdeport <ports>] [--vrdeaddress <host>]\n"
     "         [--vrdeextpack <name>] [--vrdeauthlibrary <lib>]\n"
     "         [--vrdeauthtype null|external|guest]\n"},
    {"storagectl",
     "storagectl <vm> --name <name> [--add ide|sata|scsi|floppy|sas|usb|pcie|virtio]\n"
     "         [--controller <type>] [--portcount <n>] [--hostiocache on|off]\n"
     "         [--bootable on|off] [--remove]\n"},
    {"storageattach",
     "storageattach <vm> --storagectl <name> [--port <0-29>] [--device <0-1>]\n"
     "         [--type hdd|dvddrive|fdd] [--medium <file>|none|emptydrive]\n"
     "         [--setuuid <uuid>] [--mtype <type>] [--nonrotational on|off]\n"
     "         [--discard on|off] [--hotpluggable on|off]\n"},
    {"closemedium", "closemedium [disk|dvd|floppy] <file or uuid> [--delete]\n"},
    {"sharedfolder",
     "sharedfolder add <vm> --name <name> --hostpath <dir> [--readonly]\n"
     "         [--automount] [--auto-mount-point <path>] [--transient]\n"
     "sharedfolder remove <vm> --name <name> [--transient]\n"},
    {"bandwidthctl",
     "bandwidthctl <vm> add <name> --type disk|network --limit <n>[k|m|g]\n"
     "bandwidthctl <vm> set <name> --limit <n>[k|m|g]\n"
     "bandwidthctl <vm> remove <name>\n"
     "bandwidthctl <vm> list [--machinereadable]\n"},
    {"setproperty", "setproperty <name> <value>      (e.g. machinefolder <dir>)\n"},
    {"startvm", "startvm <vm> [--type headless|gui|sdl|separate] [--putenv|-E <NAME=VALUE>]\n"},
    {"controlvm",
     "controlvm <vm> pause|resume|poweroff|savestate|acpipowerbutton\n"
     "controlvm <vm> cpuexecutioncap <1-100>\n"
     "controlvm <vm> setlinkstate1 on|off\n"
     "controlvm <vm> natpf1 [<name>],tcp|udp,[<hostip>],<hostport>,[<guestip>],<guestport>\n"
     "controlvm <vm> natpf1 delete <name>\n"
     "controlvm <vm> vrdeport <port>\n"},
    {"snapshot",
     "snapshot <vm> take <name> [--description <text>] [--live] [--uniquename <how>]\n"
     "snapshot <vm> list [--details|--machinereadable]\n"
     "snapshot <vm> delete <name or uuid>\n"
     "snapshot <vm> restore <name or uuid>\n"
     "snapshot <vm> restorecurrent\n"},
    {"debugvm", "debugvm <vm> statistics [--pattern <pattern>] [--reset] [--descriptions]\n"},
};

// Compares whole words, case included, and returns a pointer into kUsage, or nullptr for an
// unknown or empty command.
const Usage* find_usage(const std::string& command) {
    // The second spelling shares the showhdinfo entry, so the table holds one text for both.
    std::string word = command == "showmediuminfo" ? "showhdinfo" : command;
    for (const Usage& u : kUsage)
        if (word == u.command) return &u;
    return nullptr;
}

void print_entry(const Usage& u) {
    bool line_start = true;
    for (const char* p = u.text; *p; ++p) {
        // The first character of a line decides its prefix: a blank gets more indentation,
        // anything else starts a new form of the command. The newline that ends the text prints no
        // prefix, because the loop stops before it looks at another character.
        if (line_start) fputs(*p == ' ' ? "           " : "VBoxManage ", stdout);
        line_start = *p == '\n';
        putchar(*p);
    }
    // The aliases are spellings of modifyvm options, so the other entries are complete here.
    if (std::string(u.command) != "modifyvm") return;
    std::vector<std::string> aliases = option_aliases();
    if (aliases.empty()) return;
    std::string line = "                    other spellings:";
    for (const std::string& a : aliases) {
        // Wraps before an alias that would make the line too long. The sum leaves out the blank
        // added below, so a line can reach 79 characters. An alias longer than that is not split.
        if (line.size() + a.size() > 78) {
            printf("%s\n", line.c_str());
            line = "                     ";
        }
        line += " " + a;
    }
    printf("%s\n", line.c_str());
}

}  // namespace

// The result tells the caller whether the word was known, while something useful is printed in
// either case: "list" prints one entry and gives true, "lst" prints the whole table and gives
// false.
bool print_usage(const std::string& command) {
    const Usage* u = find_usage(command);
    printf("Usage:\n\n");
    if (u) {
        print_entry(*u);
        return true;
    }
    for (const Usage& e : kUsage) print_entry(e);
    // An empty command also finds no entry, but there it is a request for the whole table and not
    // a mistake, hence true.
    return command.empty();
}

void print_help() {
    printf(
        "This VBoxManage is a simulator for tests and desk runs: it keeps VMs, media\n"
        "and snapshots under VBOX_USER_HOME (or ~/.VirtualBox) and runs each VM as a\n"
        "process that plays the guest scenario attached as its disk. It knows only\n"
        "the commands and options below, as VirtualBox %s accepts them.\n\n"
        "Global options (before the command): -q, --nologo (accepted, no effect)\n"
        "Help: VBoxManage --help | help [<command>] | <command> --help\n\n",
        profile().version().c_str());
    // The empty command selects the whole table; the result is true for it and needs no check.
    print_usage("");
}

}  // namespace vboxsim
