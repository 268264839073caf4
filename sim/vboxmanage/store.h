// The simulator's persistent state: the registry of machines and media in
// <home>/VirtualBox.xml and each machine's definition in
// <basefolder>/<name>/<name>.vbox. Both files are written as one element per
// line (`<Tag key="value" .../>`, values XML-escaped), which keeps them easy
// to read back without an XML library. Every read-modify-write happens under
// an exclusive fcntl lock on <home>/.simlock, so any number of VBoxManage
// invocations and VM processes may work on one home at once; a process that
// can't get the lock does not go on without it.
//
// Both files are replaced by a rename, so a process killed at any point
// leaves the old or the new text. A change that removes files as well
// (unregistervm --delete) is first written to the registry with the files
// listed as pending deletions; the files go afterwards and the list is
// cleared. finish_pending_deletions completes such a list that a killed
// process left, so the registry and the disk agree again.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vboxsim {

// One element line: tag and attributes in order.
struct Elem {
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string get(const std::string& key, const std::string& dflt = "") const;
    Elem& set(const std::string& key, const std::string& value);
};
std::string elem_line(const Elem& e);
// Parses `<Tag a="b" .../>`; false for anything else (comments, closers).
bool parse_elem_line(const std::string& line, Elem& e);
std::string xml_escape(const std::string& s);

struct Controller {
    std::string name, bus, chipset, hostiocache = "off";
    int portcount = 0;
    bool bootable = true;
};

struct Attachment {
    std::string controller;
    int port = 0, device = 0;
    std::string type;    // "hdd", "dvd" or "floppy"
    std::string medium;  // absolute path, or "emptydrive"
    std::string uuid;
};

struct SharedFolder {
    std::string name, path;
    bool writable = true, automount = false;
};

struct BandwidthGroup {
    std::string name, type;
    long long limit = 0;  // bytes per second
};

struct Snapshot {
    std::string uuid, name, parent, description;
    double time = 0;
    bool online = false;   // taken from a running VM: holds a guest position
    std::string position;  // guest position (see guest.h) when online
    std::string machine_state;
};

struct Machine {
    std::string uuid, name, ostype, cfgfile, description;
    std::map<std::string, std::string> settings;  // modifyvm options, no "--"
    std::vector<std::string> natpf;               // "name,proto,hip,hport,gip,gport"
    std::vector<Controller> controllers;
    std::vector<Attachment> attachments;
    std::vector<SharedFolder> folders;
    std::vector<BandwidthGroup> bwgroups;
    std::vector<Snapshot> snapshots;  // parents before children
    std::string current_snapshot;     // uuid or empty
    std::string state = "poweroff";
    double state_time = 0;
    std::string saved_position;  // guest position while "saved"
    int session_pid = 0;         // VM process while it holds the session

    std::string dir() const;  // folder of the definition file
    std::string log_dir() const;
    std::string setting(const std::string& key, const std::string& dflt = "") const;
    Controller* find_controller(const std::string& name);
    const Snapshot* find_snapshot(const std::string& name_or_uuid) const;
};

struct Medium {
    std::string uuid, path, type;  // type: "hdd", "dvd" or "floppy"
    // The file (device:inode) that carried `uuid` in its header when it was
    // registered; "" when not known.
    std::string identity;
};

struct MachineEntry {
    std::string uuid, cfgfile;
};

struct Registry {
    std::vector<MachineEntry> machines;
    std::vector<Medium> media;
    std::map<std::string, std::string> properties;  // setproperty values
    double svc_start = 0;
    // Files (and, with a trailing '/', empty folders) whose removal was
    // committed with the last change but may not have happened yet.
    std::vector<std::string> pending_deletions;
    Medium* find_medium(const std::string& path_or_uuid);
    const Medium* find_medium(const std::string& path_or_uuid) const;
};

// A disk image's header UUID as the simulator models it: the registered
// UUID while the registered file is still the one at `path` (same device
// and inode), else one derived from the file's contents, so that copies of
// one image share a UUID as real copies do. "" when the file can't be read.
std::string header_uuid(const Registry& r, const std::string& path);
std::string file_identity(const std::string& path);

// Serialisation of the two file kinds.
std::string machine_text(const Machine& m);
bool parse_machine_text(const std::string& text, Machine& m);
bool load_machine_file(const std::string& path, Machine& m);
// Writes the definition file; `created` (when given) gets the folders it
// had to make. False with errno of the failed call.
bool save_machine_file(const Machine& m, std::vector<std::string>* created = nullptr);

// Holds the home's lock from construction to destruction. When the lock
// can't be had, ok() is false, after the failure handler (if one is set)
// had its say: VBoxManage sets one that reports the error and exits.
class HomeLock {
  public:
    explicit HomeLock(const std::string& home);
    ~HomeLock();
    HomeLock(const HomeLock&) = delete;
    HomeLock& operator=(const HomeLock&) = delete;
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

using LockFailureHandler = void (*)(const std::string& home);
void set_lock_failure_handler(LockFailureHandler fn);

// Registry of one home. Callers hold the HomeLock around load .. save.
// save_registry is false (errno set) when the new registry was not written.
bool load_registry(const std::string& home, Registry& r);
bool save_registry(const std::string& home, const Registry& r);
// Removes the files listed as pending deletions, then saves the registry
// without them. Callers hold the lock. False when the save failed.
bool finish_pending_deletions(const std::string& home, Registry& r);

// Looks up a registered machine by name or UUID (braces allowed) and loads
// its definition; false when none is registered under that name.
bool find_machine(const Registry& r, const std::string& name_or_uuid, Machine& m);
// The registered machine that attaches a medium (by absolute path), if any.
std::vector<Machine> machines_using(const Registry& r, const std::string& path);

// Locks the home, loads the machine with this UUID, applies fn and saves it
// when fn returns true. False when the machine is gone. A save that failed
// leaves its errno in `*save_error` (when given; 0 otherwise).
template <typename Fn>
bool update_machine(const std::string& home, const std::string& uuid, Fn fn,
                    int* save_error = nullptr) {
    if (save_error) *save_error = 0;
    HomeLock lock(home);
    if (!lock.ok()) return false;
    Registry r;
    load_registry(home, r);
    Machine m;
    if (!find_machine(r, uuid, m)) return false;
    if (fn(m) && !save_machine_file(m) && save_error) *save_error = errno;
    return true;
}

// States in which a VM process holds the machine's session.
bool is_session_state(const std::string& state);

}  // namespace vboxsim
