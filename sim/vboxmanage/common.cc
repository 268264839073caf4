#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "sim/vboxmanage/commands.h"
#include "sim/vboxmanage/output.h"
#include "sim/vboxmanage/profile.h"
#include "sim/vboxmanage/session.h"
#include "sim/vboxmanage/simutil.h"

namespace vboxsim {

Handler find_command(const std::string& w) {
    static const struct {
        const char* word;
        Handler fn;
    } kTable[] = {
        {"--version", cmd_version},
        {"-v", cmd_version},
        {"-V", cmd_version},
        {"-version", cmd_version},
        {"list", cmd_list},
        {"showvminfo", cmd_showvminfo},
        {"showhdinfo", cmd_showhdinfo},
        {"showmediuminfo", cmd_showhdinfo},
        {"createvm", cmd_createvm},
        {"modifyvm", cmd_modifyvm},
        {"storagectl", cmd_storagectl},
        {"storageattach", cmd_storageattach},
        {"registervm", cmd_registervm},
        {"unregistervm", cmd_unregistervm},
        {"closemedium", cmd_closemedium},
        {"sharedfolder", cmd_sharedfolder},
        {"bandwidthctl", cmd_bandwidthctl},
        {"setproperty", cmd_setproperty},
        {"startvm", cmd_startvm},
        {"controlvm", cmd_controlvm},
        {"snapshot", cmd_snapshot},
        {"debugvm", cmd_debugvm},
    };
    for (auto& e : kTable)
        if (w == e.word) return e.fn;
    return nullptr;
}

int vm_not_found(const std::string& name, const char* context) {
    std::string msg = looks_like_uuid(name)
                          ? "Could not find a registered machine with UUID {" + name + "}"
                          : "Could not find a registered machine named '" + name + "'";
    return com_error(msg, kObjectNotFound,
                     {"VirtualBoxWrap", "IVirtualBox", context, 2781, "VBoxManageInfo.cpp"});
}

int session_locked(const Machine& m, const char* context, const char* file) {
    return com_error(
        "The machine '" + m.name + "' is already locked for a session (or being unlocked)",
        kInvalidObjectState, {"MachineWrap", "IMachine", context, 531, file});
}

int not_running(const Machine& m) {
    error_lines("Machine '" + m.name + "' is not currently running");
    return 1;
}

bool check_session(Machine& m) {
    if (!is_session_state(m.state)) return false;
    if (session_alive(m.uuid)) return true;
    m.state = "aborted";
    m.state_time = wall_now();
    m.session_pid = 0;
    save_machine_file(m);
    return false;
}

bool load_vm(const Registry& r, const std::string& name, Machine& m, const char* context, int& rc) {
    if (find_machine(r, name, m)) return true;
    rc = vm_not_found(name, context);
    return false;
}

void svc_log(const std::string& home, Registry& r, const std::string& text) {
    std::string path = home + "/VBoxSVC.log";
    if (r.svc_start == 0 || !file_exists(path)) {
        r.svc_start = wall_now();
        save_registry(home, r);
        std::string ver = profile().version() + " r" + profile().revision;
        std::string h;
        auto line = [&](const std::string& s) {
            h += elapsed_stamp(0.002) + " main     " + s + "\n";
        };
        line("VirtualBox XPCOM Server " + ver + " linux.amd64 (Sep  1 2022 14:50:12) release log");
        line("Log opened " + iso_time_z(r.svc_start));
        line("Build Type: release");
        line("OS Product: Linux");
        line("Executable: " + self_dir() + "/VBoxSVC");
        line("Process ID: " + std::to_string(getpid()));
        line("Package type: LINUX_64BITS_GENERIC");
        append_file(path, h);
    }
    if (!text.empty())
        append_file(path, elapsed_stamp(wall_now() - r.svc_start) + " main     " + text + "\n");
}

// IPRT's name for a failed write's errno.
static const char* iprt_status(int err) {
    switch (err) {
        case ENOSPC:
        case EDQUOT:
            return "VERR_DISK_FULL";
        case EFBIG:
            return "VERR_FILE_TOO_BIG";
        case EROFS:
            return "VERR_WRITE_PROTECT";
        case EACCES:
        case EPERM:
            return "VERR_ACCESS_DENIED";
        case ENOENT:
        case ENOTDIR:
            return "VERR_PATH_NOT_FOUND";
        default:
            return "VERR_GENERAL_FAILURE";
    }
}

int settings_not_saved(const std::string& path, int err, const ErrorSite& site) {
    return com_error("Could not save the settings file '" + path + "' (" + iprt_status(err) + ")",
                     kFileError, site);
}

void home_unusable(const std::string& home) {
    fflush(stdout);
    if (home.empty())
        error_lines(
            "Failed to initialize COM because the global settings directory is not set "
            "(neither VBOX_USER_HOME nor HOME is defined)!");
    else
        error_lines("Failed to initialize COM because the global settings directory '" + home +
                    "' is not accessible!");
    exit(1);
}

void recover_home(const std::string& home) {
    HomeLock lock(home);
    Registry r;
    remove_stale_temps(home + "/VirtualBox.xml");
    if (load_registry(home, r)) finish_pending_deletions(home, r);
}

bool on_off(const std::string& v) { return v == "on" || v == "off"; }

bool one_of(const std::string& v, std::initializer_list<const char*> list) {
    for (auto* x : list)
        if (v == x) return true;
    return false;
}

bool is_number(const std::string& v, long long lo, long long hi) {
    long long n = 0;
    return parse_int(v, n) && n >= lo && n <= hi;
}

void ensure_service_log(const std::string& home) {
    if (file_exists(home + "/VBoxSVC.log")) return;
    HomeLock lock(home);
    Registry r;
    load_registry(home, r);
    svc_log(home, r, "");
}

bool scan_options(const std::string& cmd, const std::vector<std::string>& args, size_t start,
                  const std::vector<std::string>& with_value, std::vector<Opt>& opts,
                  std::vector<std::string>& positional, int& rc) {
    for (size_t i = start; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') {
            positional.push_back(a);
            continue;
        }
        Opt o;
        size_t eq = a.find('=');
        o.name = a.substr(0, eq);
        bool needs = false;
        for (auto& w : with_value) needs = needs || w == o.name;
        if (eq != std::string::npos) {
            o.value = a.substr(eq + 1);
            o.has_value = true;
        } else if (needs) {
            if (i + 1 >= args.size()) {
                rc = syntax_error(cmd, "Missing argument to '" + o.name + "'");
                return false;
            }
            o.value = args[++i];
            o.has_value = true;
        }
        opts.push_back(o);
    }
    return true;
}

}  // namespace vboxsim
