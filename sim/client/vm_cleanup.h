// The VMs a stopped run leaves behind. The harness starts its VM process in a
// session of its own, so killing the harness (Ctrl-C, SIGTERM, --timeout)
// leaves the VM running and registered. VmCleanup notes the harness's VMs
// (names starting "talox_") registered and running in the VirtualBox home
// before the first start, and after a stop powers off and unregisters, with
// their media, those registered since and those started since (a VM an
// earlier run left registered and this run started again), of those whose
// definition lies in this run's slot (the harness builds its VM there): a VM
// of another task in the same home is never touched. It asks the VBoxManage first on PATH, under
// the environment's VBOX_USER_HOME; without a VBoxManage there it does nothing. The client's loop
// thread only.
#pragma once

#include <string>
#include <vector>

namespace client {

class VmCleanup {
  public:
    // Notes the VMs present now, for the slot `slot`. False (and nothing
    // noted) without a VBoxManage on PATH.
    bool note_before(const std::string& slot);

    // The harness's VMs registered or started since note_before, by name.
    std::vector<std::string> new_vms() const;

    // Powers off (when running) and unregisters `name` with --delete.
    // True on success; *err holds VBoxManage's message otherwise.
    bool remove(const std::string& name, std::string* err) const;

    // The VirtualBox home the commands act on, as the user would name it.
    static std::string home();

  private:
    std::vector<std::string> list_vms(const char* which) const;
    int vboxmanage(const std::vector<std::string>& args, std::string* out) const;

    bool in_slot(const std::string& name) const;

    std::string tool_;  // path of VBoxManage; empty before note_before
    std::string slot_;  // the slot's real path, with a trailing '/'
    std::vector<std::string> registered_before_, running_before_;
};

// The harness's VM names in the output of "VBoxManage list vms".
std::vector<std::string> harness_vms_in_list(const std::string& list_output);

}  // namespace client
