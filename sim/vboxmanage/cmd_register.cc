// Registration commands: createvm, registervm, unregistervm, closemedium,
// setproperty.
#include <unistd.h>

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

int cmd_createvm(Ctx& c) {
  std::vector<Opt> opts;
  std::vector<std::string> pos;
  int rc = 0;
  if (!scan_options("createvm", c.args, 0, {"--name", "--basefolder", "--ostype", "--groups", "--uuid", "--default"},
                    opts, pos, rc))
    return rc;
  std::string name, base, ostype = "Other", uuid;
  bool reg = false;
  for (auto& o : opts) {
    if (o.name == "--name") name = o.value;
    else if (o.name == "--basefolder") base = o.value;
    else if (o.name == "--ostype") ostype = o.value;
    else if (o.name == "--uuid") uuid = o.value;
    else if (o.name == "--register") reg = true;
    else if (o.name != "--groups") return syntax_error("createvm", "Unknown option: " + o.name);
  }
  if (name.empty() || !pos.empty()) return syntax_error("createvm", "Parameter --name is required");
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
  const char* ctx = "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), "
                    "bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())";
  if (file_exists(m.cfgfile))
    return com_error("Machine settings file '" + m.cfgfile + "' already exists", kFileError,
                     {"MachineWrap", "IMachine", ctx, 318, "VBoxManageMisc.cpp"});
  Machine other;
  if (reg && find_machine(r, name, other))
    return com_error("Machine '" + name + "' with UUID {" + other.uuid + "} already exists",
                     kFileError, {"VirtualBoxWrap", "IVirtualBox", ctx, 318, "VBoxManageMisc.cpp"});
  if (!save_machine_file(m))
    return com_error("Could not create the machine folder '" + m.dir() + "' (VERR_ACCESS_DENIED)",
                     kFileError, {"MachineWrap", "IMachine", ctx, 318, "VBoxManageMisc.cpp"});
  if (reg) {
    r.machines.push_back(MachineEntry{m.uuid, m.cfgfile});
    save_registry(c.home, r);
    svc_log(c.home, r, "Machine '" + name + "' registered {" + m.uuid + "}");
  }
  printf("Virtual machine '%s' is created%s.\n", name.c_str(), reg ? " and registered" : "");
  printf("UUID: %s\nSettings file: '%s'\n", m.uuid.c_str(), m.cfgfile.c_str());
  return 0;
}

// Puts every medium a machine attaches into the media registry.
static void register_media(Registry& r, const Machine& m) {
  for (auto& a : m.attachments) {
    if (a.medium == "emptydrive" || r.find_medium(a.medium)) continue;
    r.media.push_back(Medium{a.uuid, a.medium, a.type});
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
    return com_error("Trying to open a VM config '" + path + "' which has the same UUID as an "
                     "existing virtual machine",
                     kObjectInUse, {"VirtualBoxWrap", "IVirtualBox", "RegisterMachine(machine)", 96,
                                    "VBoxManageMisc.cpp"});
  if (is_session_state(m.state)) m.state = "aborted";
  m.session_pid = 0;
  save_machine_file(m);
  r.machines.push_back(MachineEntry{m.uuid, path});
  register_media(r, m);
  save_registry(c.home, r);
  svc_log(c.home, r, "Machine '" + m.name + "' registered {" + m.uuid + "}");
  return 0;
}

static void remove_tree_known(const Machine& m) {
  std::string d = m.dir();
  unlink(m.cfgfile.c_str());
  unlink((m.cfgfile + "-prev").c_str());
  unlink((m.log_dir() + "/VBox.log").c_str());
  for (int i = 1; i <= 3; ++i) unlink((m.log_dir() + "/VBox.log." + std::to_string(i)).c_str());
  rmdir(m.log_dir().c_str());
  rmdir((d + "/Snapshots").c_str());
  rmdir(d.c_str());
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
  if (!load_vm(r, pos[0], m, "FindMachine(Bstr(VMName).raw(), machine.asOutParam())", rc)) return rc;
  if (check_session(m))
    return com_error("Cannot unregister the machine '" + m.name + "' while it is locked",
                     kInvalidObjectState,
                     {"MachineWrap", "IMachine",
                      "Unregister(fDeleteAll ? CleanupMode_DetachAllReturnHardDisksAndVMRemovable "
                      ":CleanupMode_DetachAllReturnHardDisksOnly, ComSafeArrayAsOutParam(aMedia))",
                      236, "VBoxManageMisc.cpp"});
  for (size_t i = 0; i < r.machines.size(); ++i)
    if (r.machines[i].uuid == m.uuid) r.machines.erase(r.machines.begin() + static_cast<long>(i--));
  if (del) {
    progress_bar();
    for (auto& a : m.attachments) {
      if (a.medium == "emptydrive") continue;
      for (size_t i = 0; i < r.media.size(); ++i)
        if (r.media[i].path == a.medium) r.media.erase(r.media.begin() + static_cast<long>(i--));
      if (a.type == "hdd") unlink(a.medium.c_str());
    }
    remove_tree_known(m);
  }
  save_registry(c.home, r);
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
                     kObjectInUse, {"MediumWrap", "IMedium", "Close()", 1786, "VBoxManageDisk.cpp"});
  for (size_t i = 0; i < r.media.size(); ++i)
    if (r.media[i].path == path) r.media.erase(r.media.begin() + static_cast<long>(i--));
  save_registry(c.home, r);
  if (del) {
    progress_bar();
    unlink(path.c_str());
  }
  return 0;
}

int cmd_setproperty(Ctx& c) {
  if (c.args.size() != 2) return syntax_error("setproperty", "Incorrect number of parameters");
  HomeLock lock(c.home);
  Registry r;
  load_registry(c.home, r);
  r.properties[c.args[0]] = c.args[0] == "machinefolder" ? absolute_path(c.args[1]) : c.args[1];
  save_registry(c.home, r);
  return 0;
}

}  // namespace vboxsim
