// The VBoxManage sub-commands. Each handler gets the arguments after the
// command word and returns the process exit status (0 success, 1 failure,
// 2 syntax error), printing what the real tool prints.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "sim/vboxmanage/faults.h"
#include "sim/vboxmanage/output.h"
#include "sim/vboxmanage/store.h"

namespace vboxsim {

struct Ctx {
    std::string home;
    std::vector<std::string> args;  // after the command word
    FaultSet faults;
};

using Handler = int (*)(Ctx&);
// The handler for a command word, or nullptr.
Handler find_command(const std::string& word);

int cmd_version(Ctx&);
int cmd_list(Ctx&);
int cmd_showvminfo(Ctx&);
int cmd_showhdinfo(Ctx&);
int cmd_createvm(Ctx&);
int cmd_modifyvm(Ctx&);
int cmd_storagectl(Ctx&);
int cmd_storageattach(Ctx&);
int cmd_registervm(Ctx&);
int cmd_unregistervm(Ctx&);
int cmd_closemedium(Ctx&);
int cmd_sharedfolder(Ctx&);
int cmd_bandwidthctl(Ctx&);
int cmd_setproperty(Ctx&);
int cmd_startvm(Ctx&);
int cmd_controlvm(Ctx&);
int cmd_snapshot(Ctx&);
int cmd_debugvm(Ctx&);

// Shared pieces of the handlers.
int vm_not_found(const std::string& name, const char* context);
int session_locked(const Machine& m, const char* context, const char* file);
int not_running(const Machine& m);
// Refreshes a machine whose VM process died into "aborted" (saved under the
// lock held by the caller). True when a VM process holds the session.
bool check_session(Machine& m);
// Loads a registered machine under the caller's lock; false after printing
// the not-found error (status in `rc`).
bool load_vm(const Registry& r, const std::string& name, Machine& m, const char* context, int& rc);
// The "could not find file for the medium" error; returns 1.
int medium_file_missing(const std::string& path);
// The error of a registered disk whose file now carries another UUID
// (`header`): a file replaced since it was registered. Returns 1.
int medium_uuid_mismatch(const std::string& home, const Medium& md, const std::string& header,
                         const char* component, const char* interface);
std::string default_machine_folder(const Registry& r);
// The machine-readable snapshot keys ("SnapshotName-1=...", "Current...").
void snapshot_lines(const Machine& m);
// The error of a settings file (registry or machine definition) that could
// not be written, with the IPRT status for errno `err`; returns 1.
int settings_not_saved(const std::string& path, int err, const ErrorSite& site);
// Stops VBoxManage when its home can't be used (no home known, or its lock
// can't be had), as the real tool does when it can't reach its settings.
[[noreturn]] void home_unusable(const std::string& home);
// Runs before every command but --version, under the lock: completes what a
// killed VBoxManage left half-done (pending deletions, temporary files).
void recover_home(const std::string& home);
// Logs a line to <home>/VBoxSVC.log (created with its header when missing).
void svc_log(const std::string& home, Registry& r, const std::string& text);
// Starts the service log if it does not exist yet (any command but --version).
void ensure_service_log(const std::string& home);

// NAT rules of NIC 1 ("name,proto,hostip,hostport,guestip,guestport"): an
// empty name becomes "<proto>_<hostport>_<guestport>". False after printing
// the error of `cmd` (a syntax error, or a name taken / not found).
bool add_natpf(Machine& m, const std::string& spec, const char* cmd, int& rc);
bool delete_natpf(Machine& m, const std::string& name, int& rc);

// Value checks: "on"/"off"; one of a list; a decimal integer in [lo, hi].
bool on_off(const std::string& v);
bool one_of(const std::string& v, std::initializer_list<const char*> list);
bool is_number(const std::string& v, long long lo, long long hi);

// Option scanning: "--x value" and "--x=value".
struct Opt {
    std::string name, value;
    bool has_value = false;
};
// Reads options from args[start..]; options in `with_value` take a value.
// Positional words land in `positional`. False (with a syntax error printed)
// on a missing value.
bool scan_options(const std::string& cmd, const std::vector<std::string>& args, size_t start,
                  const std::vector<std::string>& with_value, std::vector<Opt>& opts,
                  std::vector<std::string>& positional, int& rc);

}  // namespace vboxsim
