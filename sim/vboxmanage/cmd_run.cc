// Run-time commands: startvm, controlvm, snapshot, debugvm.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/vboxmanage/commands.h"
#include "sim/vboxmanage/guest.h"
#include "sim/vboxmanage/output.h"
#include "sim/vboxmanage/profile.h"
#include "sim/vboxmanage/session.h"
#include "sim/vboxmanage/simutil.h"

namespace vboxsim {

namespace {

// Loads the machine under the lock and tells whether its VM process runs;
// `reg` (when given) gets the registry it was found in.
bool load_live(Ctx& c, const std::string& name, Machine& m, bool& alive, int& rc,
               const char* context, Registry* reg = nullptr) {
    HomeLock lock(c.home);
    Registry r;
    load_registry(c.home, r);
    if (!load_vm(r, name, m, context, rc)) return false;
    alive = check_session(m);
    if (reg) *reg = r;
    return true;
}

// Power-up opens every attached disk: one whose file now carries another
// UUID than the registry's fails the start. -1 when all match.
int check_disks(Ctx& c, const Registry& r, const Machine& m) {
    for (const Attachment& a : m.attachments) {
        const Medium* md = a.type == "hdd" ? r.find_medium(a.medium) : nullptr;
        if (!md || !file_exists(md->path)) continue;
        std::string header = header_uuid(r, md->path);  // "" unreadable: the guest finds no disk
        if (!header.empty() && header != md->uuid)
            return medium_uuid_mismatch(c.home, *md, header, "ConsoleWrap", "IConsole");
    }
    return -1;
}

// The machine of a controlvm call (args[0]) when its VM process runs; false
// after printing why not (unknown machine, not running) with the status in `rc`.
bool load_running(Ctx& c, Machine& m, int& rc) {
    bool alive = false;
    if (!load_live(c, c.args[0], m, alive, rc,
                   "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())"))
        return false;
    if (!alive) rc = not_running(m);
    return alive;
}

// Answers "err <hex> <message>" as the real tool prints a console error.
int console_error(const std::string& reply, const char* context) {
    std::string rest = reply.size() > 4 ? reply.substr(4) : "";
    size_t sp = rest.find(' ');
    unsigned code = static_cast<unsigned>(strtoul(rest.substr(0, sp).c_str(), nullptr, 16));
    std::string msg = sp == std::string::npos ? "Unknown error" : rest.substr(sp + 1);
    return com_error(msg, code ? code : kFailure,
                     {"ConsoleWrap", "IConsole", context, 207, "VBoxManageControlVM.cpp"});
}

// True once `pid` has exited (gone, or a zombie its keeper has yet to reap).
bool process_gone(int pid) {
    std::string stat;
    if (pid <= 0 || !read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return true;
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
           stat[close + 2] == 'X';
}

// The VM process closes its control connection while it exits; the exit
// itself completes a moment later. Bounded, so a stuck process can't hang us.
void wait_process_gone(int pid, double seconds) {
    double deadline = mono_now() + seconds;
    while (!process_gone(pid) && mono_now() < deadline) usleep(2000);
}

// Standard streams on /dev/null, every other descriptor but `keep` closed.
void detach_descriptors(int keep) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
    }
    long max_fd = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max_fd > 0 && max_fd < 4096 ? max_fd : 4096); ++fd)
        if (fd != keep) close(fd);
}

[[noreturn]] void exec_vm_process(const std::string& uuid, const std::string& home, int status_fd,
                                  const FaultSet& f) {
    detach_descriptors(status_fd);
    std::string exe = self_dir() + "/VBoxHeadless";
    std::vector<std::string> args = {
        exe, "--startvm", uuid, "--home", home, "--status-fd", std::to_string(status_fd)};
    for (auto& t : f.start_failures) args.insert(args.end(), {"--fail", t});
    for (auto& t : f.vbox_log_lines) args.insert(args.end(), {"--logline", t});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
}

// Starts the VM process detached from the caller (own session, no inherited
// descriptors). A small parent stays with it and reaps it the moment it
// dies, as VirtualBox's service does, so a dead VM process vanishes at once.
// Returns what it reported on the status pipe: "ok", "fail <text>", or ""
// if it died first.
std::string launch(const std::string& uuid, const std::string& home, const FaultSet& f) {
    int p[2];
    if (pipe(p) != 0) return "";
    fcntl(p[0], F_SETFD, FD_CLOEXEC);
    pid_t keeper = fork();
    if (keeper == 0) {
        setsid();
        signal(SIGHUP, SIG_IGN);
        pid_t vm = fork();
        if (vm == 0) exec_vm_process(uuid, home, p[1], f);
        detach_descriptors(-1);
        while (vm > 0 && waitpid(vm, nullptr, 0) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(p[1]);
    std::string out;
    double deadline = mono_now() + 30;
    while (keeper > 0 && out.find('\n') == std::string::npos && mono_now() < deadline) {
        pollfd pf{p[0], POLLIN, 0};
        if (poll(&pf, 1, 200) <= 0) continue;
        char buf[512];
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    return trim(out.substr(0, out.find('\n')));
}

// "controlvm VM natpf1 <rule>" / "natpf1 delete <name>": the running VM's
// NAT engine changes, and so does the machine's stored rule list.
int controlvm_natpf(Ctx& c) {
    bool del = c.args.size() == 4 && c.args[2] == "delete";
    if (c.args.size() != 3 && !del)
        return syntax_error("controlvm", "Incorrect number of parameters");
    Machine m;
    int rc = 0;
    if (!load_running(c, m, rc)) return rc;
    std::string request;
    bool found = update_machine(c.home, m.uuid, [&](Machine& x) {
        bool done = del ? delete_natpf(x, c.args[3], rc) : add_natpf(x, c.args[2], "controlvm", rc);
        if (done) request = del ? "natpf-delete " + c.args[3] : "natpf-add " + x.natpf.back();
        return done;
    });
    if (!found)
        return vm_not_found(c.args[0], "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())");
    if (rc) return rc;
    std::string reply;
    session_request(m.uuid, request, reply);
    return 0;
}

}  // namespace

int cmd_startvm(Ctx& c) {
    std::vector<Opt> opts;
    std::vector<std::string> pos;
    int rc = 0;
    if (!scan_options("startvm", c.args, 0, {"--type", "--putenv", "-E"}, opts, pos, rc)) return rc;
    for (auto& o : opts) {
        if (o.name == "--type" && !(o.value == "headless" || o.value == "gui" || o.value == "sdl" ||
                                    o.value == "separate"))
            return syntax_error("startvm", "Invalid session type '" + o.value + "'");
        if (o.name != "--type" && o.name != "--putenv" && o.name != "-E")
            return syntax_error("startvm", "Unknown option: " + o.name);
    }
    if (pos.size() != 1) return syntax_error("startvm", "Incorrect number of parameters");
    Machine m;
    Registry reg;
    bool alive = false;
    if (!load_live(c, pos[0], m, alive, rc, "FindMachine(Bstr(pszVM).raw(), machine.asOutParam())",
                   &reg))
        return rc;
    if (alive)
        return com_error(
            "The machine '" + m.name +
                "' is already locked by a session (or being locked or unlocked)",
            kInvalidObjectState,
            {"MachineWrap", "IMachine",
             "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
             "progress.asOutParam())",
             881, "VBoxManageMisc.cpp"});
    if (host().arm)  // every guest the simulator knows is an x86 one
        return com_error(
            "Cannot run the machine because its platform architecture x86 is not "
            "supported on ARM",
            kPlatformArchNotSupported,
            {"MachineWrap", "IMachine",
             "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
             "progress.asOutParam())",
             881, "VBoxManageMisc.cpp"});
    printf("Waiting for VM \"%s\" to power on...\n", pos[0].c_str());
    fflush(stdout);
    if ((rc = check_disks(c, reg, m)) >= 0) return rc;
    std::string status = launch(m.uuid, c.home, c.faults);
    if (status == "ok") {
        printf("VM \"%s\" has been successfully started.\n", pos[0].c_str());
        HomeLock lock(c.home);
        Registry r;
        load_registry(c.home, r);
        svc_log(c.home, r, "Machine '" + m.name + "' started");
        return 0;
    }
    if (starts_with(status, "fail "))
        return com_error(status.substr(5), kFailure, {"ConsoleWrap", "IConsole", nullptr, 0, ""});
    return com_error("The virtual machine '" + m.name +
                         "' has terminated unexpectedly during startup with exit code 1 (0x1)",
                     kFailure, {"MachineWrap", "IMachine", nullptr, 0, ""});
}

int cmd_controlvm(Ctx& c) {
    if (c.args.size() < 2) return syntax_error("controlvm", "Not enough parameters");
    const std::string& op = c.args[1];
    std::string request;
    const char* context = "";
    if (op == "pause" || op == "resume" || op == "poweroff" || op == "savestate") {
        request = op;
        context = op == "pause"      ? "Pause()"
                  : op == "resume"   ? "Resume()"
                  : op == "poweroff" ? "PowerDown(progress.asOutParam())"
                                     : "SaveState(progress.asOutParam())";
    } else if (op == "acpipowerbutton") {
        request = "poweroff";
        context = "PowerButton()";
    } else if (op == "cpuexecutioncap" || op == "setlinkstate1" || op == "vrdeport") {
        long long v = 0;
        bool good = c.args.size() == 3 &&
                    (op == "cpuexecutioncap" ? parse_int(c.args[2], v) && v >= 1 && v <= 100
                     : op == "vrdeport"      ? parse_int(c.args[2], v) && v >= 0 && v <= 65535
                                             : c.args[2] == "on" || c.args[2] == "off");
        if (!good) return syntax_error("controlvm", "Invalid " + op + " argument");
        request = (op == "cpuexecutioncap" ? "cap "
                   : op == "vrdeport"      ? "vrdeport "
                                           : "cable ") +
                  c.args[2];
    } else if (op == "natpf1") {
        return controlvm_natpf(c);
    } else {
        return syntax_error("controlvm", "Invalid parameter '" + op + "'");
    }
    if (c.args.size() > (request.find(' ') == std::string::npos ? 2u : 3u))
        return syntax_error("controlvm", "Too many parameters");
    Machine m;
    int rc = 0;
    if (!load_running(c, m, rc)) return rc;
    if (request == "savestate" && c.faults.disk_full)  // the VM goes on running
        return com_error("Failed to save the machine state to '" + m.dir() + "/Snapshots/" +
                             iso_time_ms(wall_now()) + "Z.sav' (VERR_DISK_FULL)",
                         kFileError, {"ConsoleWrap", "IConsole", nullptr, 0, ""});
    bool exits = request == "poweroff" || request == "savestate";
    std::string reply;
    if (!session_request(m.uuid, request, reply, exits))
        return com_error("The object is not ready", kFailure,
                         {"ConsoleWrap", "IConsole", context, 207, "VBoxManageControlVM.cpp"});
    if (!starts_with(reply, "ok")) return console_error(reply, context);
    if (exits) {
        wait_process_gone(m.session_pid, 5);
        progress_bar();
    }
    if (op == "cpuexecutioncap" || op == "setlinkstate1" || op == "vrdeport")
        update_machine(c.home, m.uuid, [&](Machine& x) {
            x.settings[op == "setlinkstate1" ? "cableconnected1" : op] = c.args[2];
            return true;
        });
    return 0;
}

// ---- snapshot --------------------------------------------------------------

namespace {

// A snapshot or state change whose machine file could not be written (a
// full disk): nothing changed, the progress reports the file's error.
int state_not_saved(const Machine& m, int err) {
    return settings_not_saved(m.cfgfile, err, {"SessionMachine", "IMachine", nullptr, 0, ""});
}

int no_snapshots() {
    printf("This machine does not have any snapshots\n");
    return 1;
}

int snapshot_not_found(const std::string& name) {
    return com_error(
        "Could not find a snapshot named '" + name + "'", kObjectNotFound,
        {"MachineWrap", "IMachine", "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())",
         487, "VBoxManageSnapshot.cpp"});
}

void print_tree(const Machine& m, const std::string& parent, int depth, bool details) {
    for (auto& s : m.snapshots) {
        if (s.parent != parent) continue;
        std::string indent(3 + 3 * depth, ' ');
        printf("%sName: %s (UUID: %s)%s\n", indent.c_str(), s.name.c_str(), s.uuid.c_str(),
               s.uuid == m.current_snapshot ? " *" : "");
        if (details && !s.description.empty())
            printf("%sDescription:\n%s\n", indent.c_str(), s.description.c_str());
        print_tree(m, s.uuid, depth + 1, details);
    }
}

int snapshot_take(Ctx& c, const Machine& m0, bool alive, const std::vector<std::string>& rest) {
    std::vector<Opt> opts;
    std::vector<std::string> pos;
    int rc = 0;
    if (!scan_options("snapshot", rest, 0, {"--description", "--uniquename"}, opts, pos, rc))
        return rc;
    Snapshot s;
    for (auto& o : opts) {
        if (o.name == "--description")
            s.description = o.value;
        else if (o.name != "--live" && o.name != "--uniquename")
            return syntax_error("snapshot", "Unknown option: " + o.name);
    }
    if (pos.size() != 1) return syntax_error("snapshot", "Missing snapshot name");
    s.name = pos[0];
    s.uuid = new_uuid();
    s.time = wall_now();
    std::string reply;
    if (alive) {
        if (!session_request(m0.uuid, "position", reply) || !starts_with(reply, "ok "))
            return com_error("Failed to take snapshot", kFailure,
                             {"SessionMachine", "IMachine", nullptr, 0, ""});
        s.online = true;
        s.position = reply.substr(3);
    }
    int err = 0;
    bool found = update_machine(
        c.home, m0.uuid,
        [&](Machine& m) {
            if (!alive && m.state == "saved") {
                s.online = true;
                s.position = m.saved_position;
            }
            s.machine_state = s.online ? "saved" : "poweroff";
            s.parent = m.current_snapshot;
            m.snapshots.push_back(s);
            m.current_snapshot = s.uuid;
            return true;
        },
        &err);
    if (!found)
        return vm_not_found(m0.name, "FindMachine(Bstr(a->argv[0]).raw(), pMachine.asOutParam())");
    if (err) return state_not_saved(m0, err);
    progress_bar();
    printf("Snapshot taken. UUID: %s\n", s.uuid.c_str());
    return 0;
}

int snapshot_delete(Ctx& c, const Machine& m0, const std::string& key) {
    int rc = 0, err = 0;
    bool found = update_machine(
        c.home, m0.uuid,
        [&](Machine& m) {
            const Snapshot* s = m.find_snapshot(key);
            if (!s) {
                rc = snapshot_not_found(key);
                return false;
            }
            Snapshot gone = *s;
            int children = 0;
            for (auto& x : m.snapshots) children += x.parent == gone.uuid;
            if (children > 1) {
                rc = com_error("Snapshot '" + gone.name + "' has more than one child snapshot",
                               kInvalidObjectState, {"SnapshotWrap", "ISnapshot", nullptr, 0, ""});
                return false;
            }
            for (auto& x : m.snapshots)
                if (x.parent == gone.uuid) x.parent = gone.parent;
            if (m.current_snapshot == gone.uuid) m.current_snapshot = gone.parent;
            for (size_t i = 0; i < m.snapshots.size(); ++i)
                if (m.snapshots[i].uuid == gone.uuid)
                    m.snapshots.erase(m.snapshots.begin() + static_cast<long>(i--));
            return true;
        },
        &err);
    if (!found)
        return vm_not_found(m0.name, "FindMachine(Bstr(a->argv[0]).raw(), pMachine.asOutParam())");
    if (err) return state_not_saved(m0, err);
    if (rc == 0) progress_bar();
    return rc;
}

int snapshot_restore(Ctx& c, const Machine& m0, const std::string& key) {
    int rc = 0, err = 0;
    std::string uuid;
    update_machine(
        c.home, m0.uuid,
        [&](Machine& m) {
            if (m.snapshots.empty()) {
                rc = no_snapshots();
                return false;
            }
            const Snapshot* s = m.find_snapshot(key.empty() ? m.current_snapshot : key);
            if (!s) {
                rc = snapshot_not_found(key);
                return false;
            }
            uuid = s->uuid;
            m.current_snapshot = s->uuid;
            m.state = s->online ? "saved" : "poweroff";
            m.saved_position = s->online ? s->position : "";
            m.state_time = wall_now();
            return true;
        },
        &err);
    if (rc) return rc;
    if (err) return state_not_saved(m0, err);
    printf("Restoring snapshot %s\n", uuid.c_str());
    fflush(stdout);
    progress_bar();
    return 0;
}

}  // namespace

int cmd_snapshot(Ctx& c) {
    if (c.args.size() < 2) return syntax_error("snapshot", "Not enough parameters");
    const std::string& sub = c.args[1];
    std::vector<std::string> rest(c.args.begin() + 2, c.args.end());
    Machine m;
    bool alive = false;
    int rc = 0;
    if (!load_live(c, c.args[0], m, alive, rc,
                   "FindMachine(Bstr(a->argv[0]).raw(), pMachine.asOutParam())"))
        return rc;
    if (sub == "take") return snapshot_take(c, m, alive, rest);
    if (sub == "list") {
        if (m.snapshots.empty()) return no_snapshots();
        bool details = false, machine_readable = false;
        for (auto& a : rest) {
            details = details || a == "--details";
            machine_readable = machine_readable || a == "--machinereadable";
        }
        if (machine_readable)
            snapshot_lines(m);
        else
            print_tree(m, "", 0, details);
        return 0;
    }
    if (sub == "delete") {
        if (rest.size() != 1) return syntax_error("snapshot", "Missing snapshot name");
        return snapshot_delete(c, m, rest[0]);
    }
    if (sub == "restorecurrent" || sub == "restore") {
        if ((sub == "restore") != (rest.size() == 1) || rest.size() > 1)
            return syntax_error("snapshot", "Incorrect number of parameters");
        if (alive)
            return session_locked(m, "LockMachine(a->session, LockType_Write)",
                                  "VBoxManageSnapshot.cpp");
        return snapshot_restore(c, m, rest.empty() ? "" : rest[0]);
    }
    return syntax_error("snapshot", "Invalid parameter '" + sub + "'");
}

// ---- debugvm ---------------------------------------------------------------

int cmd_debugvm(Ctx& c) {
    if (c.args.size() < 2 || c.args[1] != "statistics")
        return syntax_error("debugvm", c.args.size() < 2 ? "Not enough parameters"
                                                         : "Invalid parameter '" + c.args[1] + "'");
    std::vector<Opt> opts;
    std::vector<std::string> pos;
    int rc = 0;
    if (!scan_options("debugvm", c.args, 2, {"--pattern"}, opts, pos, rc)) return rc;
    std::string pattern = "*";
    for (auto& o : opts) {
        if (o.name == "--pattern")
            pattern = o.value;
        else if (o.name != "--reset" && o.name != "--descriptions")
            return syntax_error("debugvm", "Unknown option: " + o.name);
    }
    if (!pos.empty()) return syntax_error("debugvm", "Invalid parameter '" + pos[0] + "'");
    Machine m;
    bool alive = false;
    if (!load_live(c, c.args[0], m, alive, rc,
                   "FindMachine(Bstr(a->argv[0]).raw(), ptrMachine.asOutParam())"))
        return rc;
    std::string reply;
    if (!alive || !session_request(m.uuid, "stats", reply) || !starts_with(reply, "ok ")) {
        error_lines("Machine '" + m.name + "' is not currently running.");
        return 1;
    }
    double tx = 0, rx = 0;
    sscanf(reply.c_str() + 3, "%lf %lf", &tx, &rx);
    struct Counter {
        const char* name;
        double value;
    } counters[] = {{"/Devices/e1000#0/ReceiveBytes", rx},
                    {"/Devices/e1000#0/TransmitBytes", tx},
                    {"/Public/NetAdapter/0/BytesReceived", rx},
                    {"/Public/NetAdapter/0/BytesTransmitted", tx}};
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    std::vector<std::string> pats;
    size_t start = 0;
    for (size_t bar; (bar = pattern.find('|', start)) != std::string::npos; start = bar + 1)
        pats.push_back(pattern.substr(start, bar - start));
    pats.push_back(pattern.substr(start));
    for (auto& k : counters) {
        bool hit = false;
        for (auto& p : pats) hit = hit || glob_match(p.c_str(), k.name);
        char line[256];
        snprintf(line, sizeof line, "<Counter c=\"%.0f\" unit=\"bytes\" name=\"%s\"/>\n", k.value,
                 k.name);
        if (hit) out += line;
    }
    printf("%s</Statistics>\n\n", out.c_str());
    return 0;
}

}  // namespace vboxsim
