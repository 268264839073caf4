/*
 * Keeps the simulator's lasting state in two kinds of text file: a registry in the home folder
 * that lists machines and media, and a definition file for each machine. Records pass through
 * Elem, a tag with ordered attributes, which elem_line writes as one XML-like line and
 * parse_elem_line reads back. Loading rebuilds the structures and saving rewrites the whole file,
 * so a change is a load, an edit and a save under one HomeLock. Lookups try the UUID before the
 * name or path, and machine lookups follow the registry's entries to the definition files.
 */
#include "sim/vboxmanage/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/vboxmanage/simutil.h"

namespace vboxsim {

// The first attribute with the key wins. An attribute that is present but empty returns "", not
// the default.
std::string Elem::get(const std::string& key, const std::string& dflt) const {
    for (auto& kv : attrs)
        if (kv.first == key) return kv.second;
    return dflt;
}

// Appends without looking for an existing key, so setting a key twice leaves the first value
// visible to get. Returns the element for chaining.
Elem& Elem::set(const std::string& key, const std::string& value) {
    attrs.emplace_back(key, value);
    return *this;
}

// Line breaks must be escaped as well as markup: the readers split the file into lines before
// parsing, so a raw newline in a description would tear its element in two. Quotes must go because
// parse_elem_line ends a value at the first one.
std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '\t':
                out += "&#9;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Decodes in a single pass and never rescans its output, so "&amp;lt;" gives the text "&lt;" and
// not "<". An entity outside the table stays as it is. The table has to cover everything
// xml_escape produces.
static std::string xml_unescape(const std::string& s) {
    static const std::pair<const char*, char> kEnt[] = {
        {"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'}, {"&quot;", '"'},
        {"&#10;", '\n'}, {"&#13;", '\r'}, {"&#9;", '\t'}};
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        bool hit = false;
        if (s[i] == '&') {
            for (auto& e : kEnt) {
                if (s.compare(i, strlen(e.first), e.first) == 0) {
                    out += e.second;
                    // The loop's own ++i steps over the last character of the entity.
                    i += strlen(e.first) - 1;
                    hit = true;
                    break;
                }
            }
        }
        if (!hit) out += s[i];
    }
    return out;
}

std::string elem_line(const Elem& e) {
    std::string s = "<" + e.tag;
    for (auto& kv : e.attrs) s += " " + kv.first + "=\"" + xml_escape(kv.second) + "\"";
    return s + "/>\n";
}

// Accepts just a self-closing element on one line. The XML declaration and the opening and closing
// VirtualBox lines don't end in "/>", so they return false and the loaders skip them. `e` is reset
// once the outer shape fits, so a reused element carries nothing over from the previous line.
bool parse_elem_line(const std::string& line0, Elem& e) {
    std::string line = trim(line0);
    if (line.size() < 3 || line[0] != '<' || line.compare(line.size() - 2, 2, "/>") != 0)
        return false;
    e = Elem();
    size_t i = 1, end = line.size() - 2;
    while (i < end && line[i] != ' ') e.tag += line[i++];
    while (i < end) {
        while (i < end && line[i] == ' ') ++i;
        size_t eq = line.find("=\"", i);
        if (eq == std::string::npos || eq >= end) break;
        std::string key = line.substr(i, eq - i);
        // A raw quote can't occur inside a value, since xml_escape replaced it, so the next one
        // closes the value.
        size_t close = line.find('"', eq + 2);
        if (close == std::string::npos || close > end) return false;
        e.attrs.emplace_back(key, xml_unescape(line.substr(eq + 2, close - eq - 2)));
        i = close + 1;
    }
    return !e.tag.empty();
}

// Text without a leading number, including the "" of an absent attribute, reads as 0.
static int to_int(const std::string& s) { return atoi(s.c_str()); }
// Writes six decimals, so times keep microseconds in the files.
static std::string num(double d) { return std::to_string(d); }

// Derived from cfgfile, so that must be set before the folder is asked for.
std::string Machine::dir() const { return dir_name(cfgfile); }
std::string Machine::log_dir() const { return dir() + "/Logs"; }

// The default applies only to an absent key; a stored empty value is returned as it is.
std::string Machine::setting(const std::string& key, const std::string& dflt) const {
    auto it = settings.find(key);
    return it == settings.end() ? dflt : it->second;
}

// The pointer refers into `controllers` and is valid only until that list changes.
Controller* Machine::find_controller(const std::string& n) {
    for (auto& c : controllers)
        if (c.name == n) return &c;
    return nullptr;
}

// Searches all UUIDs before any name, so a snapshot named like another's UUID can't hide it.
// Braces are removed for the UUID comparison only; names are compared with the key as given, and
// the first of several equal names wins.
const Snapshot* Machine::find_snapshot(const std::string& key) const {
    std::string k = key;
    if (k.size() == 38 && k.front() == '{') k = k.substr(1, 36);
    for (auto& s : snapshots)
        if (s.uuid == k) return &s;
    for (auto& s : snapshots)
        if (s.name == key) return &s;
    return nullptr;
}

const Medium* Registry::find_medium(const std::string& key) const {
    // Casting const away is sound because the other overload only reads, and the result is const
    // again.
    return const_cast<Registry*>(this)->find_medium(key);
}

// Device and inode numbers tell one file from another under the same path: replacing a file
// through a rename changes the identity, while writing into it doesn't. Returns "" when the file
// can't be examined.
std::string file_identity(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// A registered medium keeps its registered UUID as long as the same file is still at its path.
// Otherwise the UUID is computed from the size and the first 64 KiB, so two files that agree in
// both get the same one. Returns "" when the file can't be read.
std::string header_uuid(const Registry& r, const std::string& path) {
    const Medium* md = r.find_medium(path);
    std::string id = file_identity(path);
    // The path is compared again because find_medium also matches UUIDs, and `path` could look
    // like one. An empty stored identity is accepted without comparison.
    if (md && md->path == absolute_path(path) && (md->identity.empty() || md->identity == id))
        return md->uuid;
    std::string head;
    bool cut = false;
    if (!read_file_head(path, head, 64 * 1024, cut)) return "";
    return uuid_from_text("medium " + std::to_string(file_size(path)) + " " + head);
}

// The path comparison uses the normalised form of the key, so a relative path finds its medium if
// the stored location is absolute and normalised. Links aren't followed. The pointer is valid
// until `media` changes.
Medium* Registry::find_medium(const std::string& key) {
    std::string k = key;
    if (k.size() == 38 && k.front() == '{') k = k.substr(1, 36);
    for (auto& m : media)
        if (m.uuid == k) return &m;
    std::string p = absolute_path(key);
    for (auto& m : media)
        if (m.path == p) return &m;
    return nullptr;
}

// Tags and attribute names here must match those in apply_machine_elem, which reads a missing one
// as empty or zero without complaint. Lists are written in their own order, and reading appends in
// file order, so the order survives a round trip.
std::string machine_text(const Machine& m) {
    std::string s = "<?xml version=\"1.0\"?>\n<VirtualBox version=\"1.16-linux\">\n";
    Elem me{"Machine", {}};
    me.set("uuid", m.uuid).set("name", m.name).set("OSType", m.ostype);
    me.set("description", m.description).set("state", m.state);
    me.set("stateTime", num(m.state_time)).set("savedPosition", m.saved_position);
    me.set("sessionPid", std::to_string(m.session_pid));
    me.set("currentSnapshot", m.current_snapshot);
    s += elem_line(me);
    for (auto& kv : m.settings)
        s += elem_line(Elem{"Setting", {{"key", kv.first}, {"value", kv.second}}});
    for (auto& r : m.natpf) s += elem_line(Elem{"Forwarding", {{"rule", r}}});
    for (auto& c : m.controllers)
        s += elem_line(Elem{"StorageController",
                            {{"name", c.name},
                             {"bus", c.bus},
                             {"type", c.chipset},
                             {"hostIOCache", c.hostiocache},
                             {"PortCount", std::to_string(c.portcount)},
                             {"Bootable", c.bootable ? "true" : "false"}}});
    for (auto& a : m.attachments)
        s += elem_line(Elem{"AttachedDevice",
                            {{"controller", a.controller},
                             {"port", std::to_string(a.port)},
                             {"device", std::to_string(a.device)},
                             {"type", a.type},
                             {"medium", a.medium},
                             {"uuid", a.uuid}}});
    for (auto& f : m.folders)
        s += elem_line(Elem{"SharedFolder",
                            {{"name", f.name},
                             {"hostPath", f.path},
                             {"writable", f.writable ? "true" : "false"},
                             {"autoMount", f.automount ? "true" : "false"}}});
    for (auto& b : m.bwgroups)
        s += elem_line(Elem{
            "BandwidthGroup",
            {{"name", b.name}, {"type", b.type}, {"maxBytesPerSec", std::to_string(b.limit)}}});
    for (auto& sn : m.snapshots)
        s += elem_line(Elem{"Snapshot",
                            {{"uuid", sn.uuid},
                             {"name", sn.name},
                             {"parent", sn.parent},
                             {"description", sn.description},
                             {"timeStamp", num(sn.time)},
                             {"online", sn.online ? "true" : "false"},
                             {"position", sn.position},
                             {"machineState", sn.machine_state}}});
    return s + "</VirtualBox>\n";
}

// Adds one element to the machine, so `m` must start empty or the lists would double. Unknown tags
// are ignored. The brace initialisers go by position and depend on the field order of the
// structures.
static void apply_machine_elem(const Elem& e, Machine& m) {
    if (e.tag == "Machine") {
        m.uuid = e.get("uuid");
        m.name = e.get("name");
        m.ostype = e.get("OSType");
        m.description = e.get("description");
        // A definition without a state counts as powered off.
        m.state = e.get("state", "poweroff");
        m.state_time = atof(e.get("stateTime").c_str());
        m.saved_position = e.get("savedPosition");
        m.session_pid = to_int(e.get("sessionPid"));
        m.current_snapshot = e.get("currentSnapshot");
    } else if (e.tag == "Setting") {
        m.settings[e.get("key")] = e.get("value");
    } else if (e.tag == "Forwarding") {
        m.natpf.push_back(e.get("rule"));
    } else if (e.tag == "StorageController") {
        m.controllers.push_back(Controller{e.get("name"), e.get("bus"), e.get("type"),
                                           e.get("hostIOCache"), to_int(e.get("PortCount")),
                                           e.get("Bootable") == "true"});
    } else if (e.tag == "AttachedDevice") {
        m.attachments.push_back(Attachment{e.get("controller"), to_int(e.get("port")),
                                           to_int(e.get("device")), e.get("type"), e.get("medium"),
                                           e.get("uuid")});
    } else if (e.tag == "SharedFolder") {
        m.folders.push_back(SharedFolder{e.get("name"), e.get("hostPath"),
                                         e.get("writable") == "true",
                                         e.get("autoMount") == "true"});
    } else if (e.tag == "BandwidthGroup") {
        m.bwgroups.push_back(
            BandwidthGroup{e.get("name"), e.get("type"), atoll(e.get("maxBytesPerSec").c_str())});
    } else if (e.tag == "Snapshot") {
        m.snapshots.push_back(Snapshot{e.get("uuid"), e.get("name"), e.get("parent"),
                                       e.get("description"), atof(e.get("timeStamp").c_str()),
                                       e.get("online") == "true", e.get("position"),
                                       e.get("machineState")});
    }
}

// Clears `m` first but keeps cfgfile, which isn't part of the text. The result is true only if a
// Machine element with a UUID was found; after a failure `m` holds whatever was parsed.
bool parse_machine_text(const std::string& text, Machine& m) {
    std::string cfg = m.cfgfile;
    m = Machine();
    m.cfgfile = cfg;
    Elem e;
    bool seen = false;
    for (auto& line : split_lines(text)) {
        if (!parse_elem_line(line, e)) continue;
        seen = seen || e.tag == "Machine";
        apply_machine_elem(e, m);
    }
    return seen && !m.uuid.empty();
}

bool load_machine_file(const std::string& path, Machine& m) {
    std::string text;
    if (!read_file(path, text)) return false;
    // Set before parsing, which carries it over the reset.
    m.cfgfile = path;
    return parse_machine_text(text, m);
}

// The caller must hold the home's lock, as remove_stale_temps would otherwise delete the temporary
// file of a writer still at work. New folders are reported through `created` if it is given, even
// when the write then fails.
bool save_machine_file(const Machine& m, std::vector<std::string>* created) {
    std::vector<std::string> made;
    if (!make_dirs(m.dir(), created ? *created : made)) return false;
    remove_stale_temps(m.cfgfile);
    return write_file_atomic(m.cfgfile, machine_text(m));
}

// One handler for the whole process; null means that a failed lock goes unreported.
static LockFailureHandler g_lock_failure = nullptr;

void set_lock_failure_handler(LockFailureHandler fn) { g_lock_failure = fn; }

// Waits without a time limit until the current holder lets go. With start and length zero the lock
// covers the whole file. The kernel drops it when the process ends, so a killed holder blocks
// nobody.
static int lock_home(const std::string& home) {
    // The result isn't needed: without the folder, opening the lock file fails.
    make_dirs(home);
    int fd = open_regular(home + "/.simlock", O_RDWR | O_CREAT);
    if (fd < 0) return -1;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &fl) != 0) {
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// If the handler returns, the object exists without a lock and its destructor does nothing. Such
// record locks belong to the process, and closing any descriptor of the file releases them, so
// don't nest two of these for one home.
HomeLock::HomeLock(const std::string& home) : fd_(lock_home(home)) {
    if (fd_ < 0 && g_lock_failure) g_lock_failure(home);
}

HomeLock::~HomeLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the record lock
}

// Returns false with an empty `r` if the file can't be read, as in a home without a registry. For
// a repeated property name the last value stays.
bool load_registry(const std::string& home, Registry& r) {
    r = Registry();
    std::string text;
    if (!read_file(home + "/VirtualBox.xml", text)) return false;
    Elem e;
    for (auto& line : split_lines(text)) {
        if (!parse_elem_line(line, e)) continue;
        if (e.tag == "MachineEntry")
            r.machines.push_back(MachineEntry{e.get("uuid"), e.get("src")});
        if (e.tag == "Medium")
            r.media.push_back(
                Medium{e.get("uuid"), e.get("location"), e.get("type"), e.get("identity")});
        if (e.tag == "Property") r.properties[e.get("name")] = e.get("value");
        if (e.tag == "Service") r.svc_start = atof(e.get("started").c_str());
        if (e.tag == "PendingDeletion") r.pending_deletions.push_back(e.get("path"));
    }
    return true;
}

// The counterpart of load_registry: a new field needs a line in both. Replaces the whole file, so
// `r` must have been loaded under the same lock, or entries saved by others in between are lost.
bool save_registry(const std::string& home, const Registry& r) {
    std::string s = "<?xml version=\"1.0\"?>\n<VirtualBox version=\"1.16-linux\">\n";
    s += elem_line(Elem{"Service", {{"started", num(r.svc_start)}}});
    for (auto& kv : r.properties)
        s += elem_line(Elem{"Property", {{"name", kv.first}, {"value", kv.second}}});
    for (auto& me : r.machines)
        s += elem_line(Elem{"MachineEntry", {{"uuid", me.uuid}, {"src", me.cfgfile}}});
    for (auto& md : r.media)
        s += elem_line(Elem{"Medium",
                            {{"uuid", md.uuid},
                             {"location", md.path},
                             {"type", md.type},
                             {"identity", md.identity}}});
    for (auto& p : r.pending_deletions) s += elem_line(Elem{"PendingDeletion", {{"path", p}}});
    s += "</VirtualBox>\n";
    make_dirs(home);
    remove_stale_temps(home + "/VirtualBox.xml");
    return write_file_atomic(home + "/VirtualBox.xml", s);
}

// Carries out deletions that were noted in the registry beforehand. The list is cleared only after
// the loop, so a process that dies halfway leaves it in place and the next run repeats it; paths
// already gone do no harm.
bool finish_pending_deletions(const std::string& home, Registry& r) {
    if (r.pending_deletions.empty()) return true;
    for (auto& p : r.pending_deletions) {
        // A trailing slash marks a folder. rmdir removes only empty ones, so a folder has to be
        // listed after its files.
        if (!p.empty() && p.back() == '/')
            rmdir(p.c_str());
        else
            unlink(p.c_str());
    }
    r.pending_deletions.clear();
    return save_registry(home, r);
}

// Names aren't in the registry, so a search by name loads the definition files one after another
// until one fits. With duplicate names the entry registered first wins.
bool find_machine(const Registry& r, const std::string& key, Machine& m) {
    std::string k = key;
    if (k.size() == 38 && k.front() == '{') k = k.substr(1, 36);
    for (auto& e : r.machines)
        if (e.uuid == k && load_machine_file(e.cfgfile, m)) return true;
    for (auto& e : r.machines) {
        // Loads into a local copy, so that machines that don't match never reach `m`.
        Machine c;
        if (load_machine_file(e.cfgfile, c) && c.name == key) {
            m = c;
            return true;
        }
    }
    return false;
}

// Compares the text exactly, so `path` must be spelled as in the attachment. Machines whose file
// can't be loaded are left out.
std::vector<Machine> machines_using(const Registry& r, const std::string& path) {
    std::vector<Machine> out;
    for (auto& e : r.machines) {
        Machine m;
        if (!load_machine_file(e.cfgfile, m)) continue;
        for (auto& a : m.attachments) {
            if (a.medium == path) {
                out.push_back(m);
                // One match is enough; a machine with the medium attached twice is listed once.
                break;
            }
        }
    }
    return out;
}

// The comparison is exact and in lower case. States not in the table, such as "poweroff", give
// false, so a new state with a live process must be added here.
bool is_session_state(const std::string& s) {
    static const char* kStates[] = {"running",
                                    "paused",
                                    "starting",
                                    "stopping",
                                    "saving",
                                    "restoring",
                                    "livesnapshotting",
                                    "gurumeditation",
                                    "deletingsnapshotlive",
                                    "deletingsnapshotlivepaused",
                                    "onlinesnapshotting",
                                    "teleporting",
                                    "teleportingpausedvm",
                                    "teleportingin"};
    for (auto* k : kStates)
        if (s == k) return true;
    return false;
}

}  // namespace vboxsim
