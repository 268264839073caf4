// Registration commands: createvm, registervm, unregistervm, closemedium,
// setproperty.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sim/vboxmanage/commands.h"
#include "sim/vboxmanage/output.h"
#include "sim/vboxmanage/simutil.h"

namespace vboxsim {

namespace {

// Arguments whose only option is "--delete"; false after a syntax error.
bool scan_delete_flag(const std::string& cmd, const std::vector<std::string>& args,
                      std::vector<std::string>& pos, bool& del, int& rc) {
    std::vector<Opt> opts;
    if (!scan_options(cmd, args, 0, {}, opts, pos, rc)) return false;
    for (auto& o : opts) {
        if (o.name != "--delete") {
            rc = syntax_error(cmd, "Unknown option: " + o.name);
            return false;
        }
        del = true;
    }
    return true;
}

}  // namespace

// ---- createvm / registervm / unregistervm ----------------------------------

// A machine name becomes a folder and a file name under the base folder, so
// it must be one path component that stays there.
static bool valid_machine_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Takes away the folders a failed command made, innermost first.
static void remove_made_dirs(const std::vector<std::string>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
}

static const char kCreateCtx[] =
    "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), "
    "bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())";

// Writes a new machine's definition file and, with `reg`, its registration;
// on any failure nothing of it stays on disk.
static int create_machine_files(Ctx& c, Registry& r, const Machine& m, bool reg) {
    std::vector<std::string> made;
    if (!save_machine_file(m, &made)) {
        int err = errno;
        remove_made_dirs(made);
        if (!dir_exists(m.dir()))
            return com_error(
                "Could not create the machine folder '" + m.dir() + "' (VERR_ACCESS_DENIED)",
                kFileError, {"MachineWrap", "IMachine", kCreateCtx, 318, "VBoxManageMisc.cpp"});
        return settings_not_saved(
            m.cfgfile, err, {"MachineWrap", "IMachine", kCreateCtx, 318, "VBoxManageMisc.cpp"});
    }
    if (!reg) return 0;
    r.machines.push_back(MachineEntry{m.uuid, m.cfgfile});
    if (!save_registry(c.home, r)) {
        int err = errno;
        unlink(m.cfgfile.c_str());
        remove_made_dirs(made);
        return settings_not_saved(c.home + "/VirtualBox.xml", err,
                                  {"VirtualBoxWrap", "IVirtualBox", "RegisterMachine(machine)", 335,
                                   "VBoxManageMisc.cpp"});
    }
    svc_log(c.home, r, "Machine '" + m.name + "' registered {" + m.uuid + "}");
    return 0;
}

int cmd_createvm(Ctx& c) {
    std::vector<Opt> opts;
    std::vector<std::string> pos;
    int rc = 0;
    if (!scan_options("createvm", c.args, 0,
                      {"--name", "--basefolder", "--ostype", "--groups", "--uuid", "--default"},
                      opts, pos, rc))
        return rc;
    std::string name, base, ostype = "Other", uuid;
    bool reg = false;
    for (auto& o : opts) {
        if (o.name == "--name")
            name = o.value;
        else if (o.name == "--basefolder")
            base = o.value;
        else if (o.name == "--ostype")
            ostype = o.value;
        else if (o.name == "--uuid")
            uuid = o.value;
        else if (o.name == "--register")
            reg = true;
        else if (o.name != "--groups")
            return syntax_error("createvm", "Unknown option: " + o.name);
    }
    if (name.empty() || !pos.empty())
        return syntax_error("createvm", "Parameter --name is required");
    if (!valid_machine_name(name))
        return com_error(
            "Invalid machine name '" + name + "': it may not be '.' or '..' nor contain '/'",
            kInvalidArg, {"VirtualBoxWrap", "IVirtualBox", kCreateCtx, 318, "VBoxManageMisc.cpp"});
    HomeLock lock(c.home);
    Registry r;
    load_registry(c.home, r);
    if (base.empty()) base = default_machine_folder(r);
    Machine m;
    m.cfgfile = absolute_path(base) + "/" + name + "/" + name + ".vbox";
    m.uuid = looks_like_uuid(uuid) ? uuid : new_uuid();
    m.name = name;
    m.ostype = ostype;
    m.state_time = wall_now();
    if (file_exists(m.cfgfile))
        return com_error("Machine settings file '" + m.cfgfile + "' already exists", kFileError,
                         {"MachineWrap", "IMachine", kCreateCtx, 318, "VBoxManageMisc.cpp"});
    Machine other;
    if (reg && find_machine(r, name, other))
        return com_error("Machine '" + name + "' with UUID {" + other.uuid + "} already exists",
                         kFileError,
                         {"VirtualBoxWrap", "IVirtualBox", kCreateCtx, 318, "VBoxManageMisc.cpp"});
    rc = create_machine_files(c, r, m, reg);
    if (rc != 0) return rc;
    printf("Virtual machine '%s' is created%s.\n", name.c_str(), reg ? " and registered" : "");
    printf("UUID: %s\nSettings file: '%s'\n", m.uuid.c_str(), m.cfgfile.c_str());
    return 0;
}

// The error of a registry change that did not reach the disk; returns 1.
static int registry_not_saved(const Ctx& c, const char* context, int line, const char* file) {
    return settings_not_saved(c.home + "/VirtualBox.xml", errno,
                              {"VirtualBoxWrap", "IVirtualBox", context, line, file});
}

// Puts every medium a machine attaches into the media registry.
static void register_media(Registry& r, const Machine& m) {
    for (auto& a : m.attachments) {
        if (a.medium == "emptydrive" || r.find_medium(a.medium)) continue;
        r.media.push_back(Medium{a.uuid, a.medium, a.type, file_identity(a.medium)});
    }
}

int cmd_registervm(Ctx& c) {
    if (c.args.size() != 1) return syntax_error("registervm", "Incorrect number of parameters");
    std::string path = absolute_path(c.args[0]);
    HomeLock lock(c.home);
    Registry r;
    load_registry(c.home, r);
    Machine m;
    const char* ctx = "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())";
    if (!load_machine_file(path, m)) {
        std::string why = file_exists(path) ? "-22 (Invalid parameter)" : "-102 (File not found.)";
        return com_error("Runtime error opening '" + path + "' for reading: " + why +
                             ".\n/build/virtualbox/src/VBox/Main/src-server/MachineImpl.cpp[754] "
                             "(nsresult Machine::i_registeredInit())",
                         kFailure, {"MachineWrap", "IMachine", ctx, 90, "VBoxManageMisc.cpp"});
    }
    Machine other;
    if (find_machine(r, m.uuid, other) || find_machine(r, m.name, other))
        return com_error("Trying to open a VM config '" + path +
                             "' which has the same UUID as an "
                             "existing virtual machine",
                         kObjectInUse,
                         {"VirtualBoxWrap", "IVirtualBox", "RegisterMachine(machine)", 96,
                          "VBoxManageMisc.cpp"});
    if (is_session_state(m.state) || m.session_pid != 0) {
        if (is_session_state(m.state)) m.state = "aborted";
        m.session_pid = 0;
        if (!save_machine_file(m))
            return settings_not_saved(path, errno,
                                      {"MachineWrap", "IMachine", ctx, 90, "VBoxManageMisc.cpp"});
    }
    r.machines.push_back(MachineEntry{m.uuid, path});
    register_media(r, m);
    if (!save_registry(c.home, r))
        return registry_not_saved(c, "RegisterMachine(machine)", 96, "VBoxManageMisc.cpp");
    svc_log(c.home, r, "Machine '" + m.name + "' registered {" + m.uuid + "}");
    return 0;
}

// The files and folders of a machine that unregistervm --delete removes, in
// removal order (folders marked by a trailing '/').
static void machine_files(const Machine& m, std::vector<std::string>& out) {
    out.push_back(m.cfgfile);
    out.push_back(m.cfgfile + "-prev");
    out.push_back(m.log_dir() + "/VBox.log");
    for (int i = 1; i <= 3; ++i) out.push_back(m.log_dir() + "/VBox.log." + std::to_string(i));
    out.push_back(m.log_dir() + "/");
    out.push_back(m.dir() + "/Snapshots/");
    out.push_back(m.dir() + "/");
}

int cmd_unregistervm(Ctx& c) {
    std::vector<std::string> pos;
    bool del = false;
    int rc = 0;
    if (!scan_delete_flag("unregistervm", c.args, pos, del, rc)) return rc;
    if (pos.size() != 1) return syntax_error("unregistervm", "Incorrect number of parameters");
    HomeLock lock(c.home);
    Registry r;
    load_registry(c.home, r);
    Machine m;
    if (!load_vm(r, pos[0], m, "FindMachine(Bstr(VMName).raw(), machine.asOutParam())", rc))
        return rc;
    const char* ctx =
        "Unregister(fDeleteAll ? CleanupMode_DetachAllReturnHardDisksAndVMRemovable "
        ":CleanupMode_DetachAllReturnHardDisksOnly, ComSafeArrayAsOutParam(aMedia))";
    if (check_session(m))
        return com_error("Cannot unregister the machine '" + m.name + "' while it is locked",
                         kInvalidObjectState,
                         {"MachineWrap", "IMachine", ctx, 236, "VBoxManageMisc.cpp"});
    for (size_t i = 0; i < r.machines.size(); ++i)
        if (r.machines[i].uuid == m.uuid)
            r.machines.erase(r.machines.begin() + static_cast<long>(i--));
    if (del) {
        for (auto& a : m.attachments) {
            if (a.medium == "emptydrive") continue;
            for (size_t i = 0; i < r.media.size(); ++i)
                if (r.media[i].path == a.medium)
                    r.media.erase(r.media.begin() + static_cast<long>(i--));
            if (a.type == "hdd") r.pending_deletions.push_back(a.medium);
        }
        machine_files(m, r.pending_deletions);
        remove_stale_temps(m.cfgfile);
    }
    // The registry goes first: a command stopped after it leaves files that
    // the list of pending deletions names, never a registration without files.
    if (!save_registry(c.home, r)) return registry_not_saved(c, ctx, 236, "VBoxManageMisc.cpp");
    if (del) {
        progress_bar();
        finish_pending_deletions(c.home, r);
    }
    svc_log(c.home, r, "Machine '" + m.name + "' unregistered {" + m.uuid + "}");
    return 0;
}

// ---- closemedium -----------------------------------------------------------

int cmd_closemedium(Ctx& c) {
    std::vector<std::string> pos;
    bool del = false;
    int rc = 0;
    if (!scan_delete_flag("closemedium", c.args, pos, del, rc)) return rc;
    if (!pos.empty() && one_of(pos[0], {"disk", "dvd", "floppy"})) pos.erase(pos.begin());
    if (pos.size() != 1) return syntax_error("closemedium", "Incorrect number of parameters");
    HomeLock lock(c.home);
    Registry r;
    load_registry(c.home, r);
    Medium* md = r.find_medium(pos[0]);
    std::string path = md ? md->path : absolute_path(pos[0]);
    if (!md && !file_exists(path)) return medium_file_missing(path);
    std::vector<Machine> users = machines_using(r, path);
    if (!users.empty())
        return com_error("Medium '" + path + "' cannot be closed because it is still attached to " +
                             std::to_string(users.size()) + " virtual machines",
                         kObjectInUse,
                         {"MediumWrap", "IMedium", "Close()", 1786, "VBoxManageDisk.cpp"});
    for (size_t i = 0; i < r.media.size(); ++i)
        if (r.media[i].path == path) r.media.erase(r.media.begin() + static_cast<long>(i--));
    if (del) r.pending_deletions.push_back(path);
    if (!save_registry(c.home, r))
        return registry_not_saved(c, "Close()", 1786, "VBoxManageDisk.cpp");
    if (del) {
        progress_bar();
        finish_pending_deletions(c.home, r);
    }
    return 0;
}

int cmd_setproperty(Ctx& c) {
    if (c.args.size() != 2) return syntax_error("setproperty", "Incorrect number of parameters");
    HomeLock lock(c.home);
    Registry r;
    load_registry(c.home, r);
    r.properties[c.args[0]] = c.args[0] == "machinefolder" ? absolute_path(c.args[1]) : c.args[1];
    if (!save_registry(c.home, r))
        return registry_not_saved(
            c, "systemProperties->COMSETTER(DefaultMachineFolder)(Bstr(a->argv[1]).raw())", 2021,
            "VBoxManageMisc.cpp");
    return 0;
}

}  // namespace vboxsim
