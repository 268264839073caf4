/*
 * Prepares a slot folder for a run: clears the message files of an earlier run, places the inputs,
 * and writes init_data.xml. The init data starts as a record of defaults, is turned into text, has
 * the user's XML fragments and single values spliced in, and is then parsed and written once more,
 * so that what lands in the slot has passed the system's own reader and writer. The folder must
 * exist before the init data is written, and placing the inputs creates it. Failures come back as
 * false with a reason in the caller's string.
 */
#include "sim/client/slot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "lib/parse.h"
#include "records/app_init_data.h"

namespace client {

namespace {

// The scalar elements of init_data.xml with their kinds: i int, d double,
// b bool, s text (with the field's capacity).
struct FieldKind {
    char kind;
    // Counts the closing zero, so a text may hold at most capacity - 1 bytes; it is 0 for the
    // kinds that don't use it.
    size_t capacity;
};

// Names missing from this table are refused by check_init_data_field, so a new field can't be set
// until it is listed here with its kind. The map is built on the first call and shared by later
// ones.
const std::map<std::string, FieldKind>& scalar_fields() {
    const FieldKind i{'i', 0}, d{'d', 0}, b{'b', 0}, s{'s', 256};
    static const std::map<std::string, FieldKind> m = {{"major_version", i},
                                                       {"minor_version", i},
                                                       {"release", i},
                                                       {"app_version", i},
                                                       {"app_name", s},
                                                       {"symstore", s},
                                                       {"acct_mgr_url", s},
                                                       {"userid", i},
                                                       {"teamid", i},
                                                       {"hostid", i},
                                                       {"user_name", s},
                                                       {"team_name", s},
                                                       {"project_dir", s},
                                                       {"talox_dir", s},
                                                       {"authenticator", s},
                                                       {"wu_name", s},
                                                       {"result_name", s},
                                                       {"shm_key", i},
                                                       {"slot", i},
                                                       {"client_pid", i},
                                                       {"user_total_credit", d},
                                                       {"user_expavg_credit", d},
                                                       {"host_total_credit", d},
                                                       {"host_expavg_credit", d},
                                                       {"resource_share_fraction", d},
                                                       {"rsc_fpops_est", d},
                                                       {"rsc_fpops_bound", d},
                                                       {"rsc_memory_bound", d},
                                                       {"rsc_disk_bound", d},
                                                       {"computation_deadline", d},
                                                       {"wu_cpu_time", d},
                                                       {"starting_elapsed_time", d},
                                                       {"using_sandbox", b},
                                                       {"vm_extensions_disabled", b},
                                                       {"checkpoint_period", d},
                                                       {"gpu_type", {'s', 64}},
                                                       {"gpu_device_num", i},
                                                       {"gpu_opencl_dev_index", i},
                                                       {"gpu_usage", d},
                                                       {"ncpus", d},
                                                       {"fraction_done_start", d},
                                                       {"fraction_done_end", d},
                                                       {"vbox_window", b}};
    return m;
}

// The writer escapes only these two text fields; any other text holding '<'
// would come out of the record as broken XML.
bool escaped_field(const std::string& field) {
    return field == "user_name" || field == "team_name";
}

// Numbers must use up the whole string: for "12x" strtol stops at the x, *end is not 0 and the
// value is refused. The test for an empty string is needed because there *end is 0 as well.
bool valid_value(const std::string& field, FieldKind k, const std::string& v) {
    char* end = nullptr;
    errno = 0;
    switch (k.kind) {
        case 'i': {
            long x = strtol(v.c_str(), &end, 10);
            // A long can be wider than an int, so errno alone would let through values that don't
            // fit an int, such as 3000000000.
            return !v.empty() && *end == 0 && errno == 0 && x >= INT_MIN && x <= INT_MAX;
        }
        case 'd': {
            double x = strtod(v.c_str(), &end);
            // strtod also accepts "inf" and "nan", which only isfinite turns away.
            return !v.empty() && *end == 0 && errno == 0 && std::isfinite(x);
        }
        case 'b':
            return v == "0" || v == "1";
        default:
            return v.size() < k.capacity &&
                   (escaped_field(field) || v.find('<') == std::string::npos);
    }
}

// The system's own escaping, so that its reader gets back exactly the text.
std::string xml_text(const std::string& v) {
    std::vector<char> out(v.size() * 6 + 8);  // "&#255;" is the longest form of a byte
    xml_escape(v.c_str(), out.data(), static_cast<int>(out.size()));
    return out.data();
}

// Replaces the element <tag>...</tag> (or <tag/>) in text by repl, or inserts
// repl before the closing </app_init_data> when the element is absent.
void put_element(std::string* text, const std::string& tag, const std::string& repl) {
    std::string open = "<" + tag + ">", close = "</" + tag + ">", empty = "<" + tag + "/>";
    // The closing bracket is part of the search, so a tag can't match the beginning of a longer
    // tag name. Only the first match is replaced.
    size_t b = text->find(open);
    size_t e = std::string::npos;
    if (b != std::string::npos) {
        e = text->find(close, b);
        if (e != std::string::npos) e += close.size();
    } else if ((b = text->find(empty)) != std::string::npos) {
        e = b + empty.size();
    }
    if (b == std::string::npos || e == std::string::npos) {
        size_t at = text->rfind("</app_init_data>");
        // A text without the closing tag gets the element at its very end.
        text->insert(at == std::string::npos ? text->size() : at, repl + "\n");
        return;
    }
    // The replacement brings its own newline, so the old one is removed with the element;
    // otherwise each replacement would add a blank line.
    if (e < text->size() && (*text)[e] == '\n') e++;
    text->replace(b, e - b, repl + "\n");
}

// Renders the record in memory with the same writer that makes the final file, so the text can be
// edited before it is parsed again.
bool record_to_text(APP_INIT_DATA& aid, std::string* text) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f) return false;
    write_init_data_file(f, aid);
    // buf and len are only final once the stream is closed, so the text is copied after this. The
    // buffer then belongs to the caller and must be freed.
    fclose(f);
    text->assign(buf, len);
    free(buf);
    return true;
}

void fill_defaults(const Options& o, const SlotSetup& s, APP_INIT_DATA* aid) {
    aid->clear();
    aid->major_version = 7;
    aid->minor_version = 24;
    aid->release = 0;
    aid->app_version = 100;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept;
    // "bin/app" gives "app".
    std::string base = o.app.substr(o.app.rfind('/') + 1);
    snprintf(aid->app_name, sizeof(aid->app_name), "%s", base.c_str());
    aid->userid = 1;
    aid->teamid = 0;
    aid->hostid = 1;
    snprintf(aid->user_name, sizeof(aid->user_name), "desk user");
    snprintf(aid->team_name, sizeof(aid->team_name), "desk");
    char cwd[PATH_MAX];
    std::string slot_abs = o.slot;
    // The folders in the record are made absolute, since a relative path would depend on the
    // reader's working directory.
    if (slot_abs[0] != '/' && getcwd(cwd, sizeof(cwd))) slot_abs = std::string(cwd) + "/" + o.slot;
    // For "/home/slots/0" the parent is "/home/slots", which serves as talox_dir and holds
    // projects/desk.
    std::string parent = slot_abs.substr(0, slot_abs.rfind('/'));
    snprintf(aid->project_dir, sizeof(aid->project_dir), "%s/projects/desk", parent.c_str());
    snprintf(aid->talox_dir, sizeof(aid->talox_dir), "%s", parent.c_str());
    snprintf(aid->wu_name, sizeof(aid->wu_name), "desk_wu");
    snprintf(aid->result_name, sizeof(aid->result_name), "desk_wu_0");
    aid->shm_key = s.shm_key;
    aid->slot = 0;
    aid->client_pid = s.client_pid;
    aid->checkpoint_period = 60;
    aid->fraction_done_start = 0;
    aid->fraction_done_end = 1;
    aid->ncpus = 1;
    aid->rsc_fpops_est = 1e12;
    aid->rsc_fpops_bound = 1e13;
    aid->rsc_memory_bound = 512.0 * 1024 * 1024;
    aid->rsc_disk_bound = 1e9;
    // The deadline is seven days from now, in seconds since the epoch.
    aid->computation_deadline = static_cast<double>(time(nullptr)) + 7 * 86400;
}

bool apply_fragment(const std::string& path, const std::string& tag, std::string* text,
                    std::string* err) {
    // An empty path means no fragment was given, which counts as success and leaves the text
    // alone.
    if (path.empty()) return true;
    std::string frag;
    if (!read_file(path, &frag)) {
        *err = "can't read " + path;
        return false;
    }
    if (frag.find("<" + tag) == std::string::npos ||
        frag.find("</" + tag + ">") == std::string::npos) {
        *err = path + " must hold one <" + tag + "> element";
        return false;
    }
    while (!frag.empty() && (frag.back() == '\n' || frag.back() == ' ')) frag.pop_back();
    // The fragment goes in whole, its own tags included, in place of any element the defaults
    // produced. Its trailing newlines and spaces are gone by now because put_element adds one
    // newline itself.
    put_element(text, tag, frag);
    return true;
}

// The reader keeps the whole element as the record's text and the writer
// wraps that text in the element again, so a record read back and written
// once more would nest the project's preferences one level deeper. The
// record gets the fragment's content instead, which the writer wraps once.
void keep_single_project_prefs_level(const std::string& path, APP_INIT_DATA* aid) {
    std::string frag;
    if (!read_file(path, &frag)) return;
    const std::string open = "<project_preferences>", close = "</project_preferences>";
    // The last closing tag is taken, so the content reaches to the end of the outermost element
    // even if the same tag occurs inside it.
    size_t b = frag.find(open), e = frag.rfind(close);
    if (b == std::string::npos || e == std::string::npos || e < b + open.size()) return;
    b += open.size();
    // Dropping the newline after the opening tag and making sure of one at the end leaves just the
    // content lines: an element holding the line "abc" on its own gives "abc" and a newline.
    if (b < e && frag[b] == '\n') b++;
    std::string inner = frag.substr(b, e - b);
    if (!inner.empty() && inner.back() != '\n') inner += '\n';
    // The record owns this text as malloc memory, so the old one is freed and the new one has to
    // come from strdup.
    free(aid->project_preferences);
    aid->project_preferences = strdup(inner.c_str());
}

// Opens the slot folder itself: a slot that is a symbolic link is refused,
// so nothing the client places can land in the link's target. Every file is
// then made relative to this descriptor, which a later swap of the path
// can't redirect. -1 with *err on failure.
int open_slot(const std::string& slot, std::string* err) {
    int fd = open(slot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    // The open above has already refused the link; lstat only serves to give a clearer reason.
    struct stat st;
    if (lstat(slot.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        *err = "slot " + slot + " is a symbolic link; give the folder itself";
    else
        *err = "can't open slot " + slot + ": " + strerror(errno);
    return -1;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than asked, so the loop goes on from done. An interrupted
        // call is repeated, and a result of 0 counts as failure, which keeps the loop from
        // spinning.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes name in the slot through "<name>.tmp" and a rename; on failure the
// temporary file is gone again (errno of the failed call kept).
bool write_atomically(int slot_fd, const std::string& name, const std::string& text) {
    std::string tmp = name + ".tmp";
    int fd =
        openat(slot_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, text);
    // close comes first in the expression so that it runs even after a failed write, and its own
    // failure counts too, since some write errors are only reported there.
    ok = (close(fd) == 0) && ok;
    // Both names are in the same folder, so the rename swaps the file in one step and a reader
    // finds either the old content or the complete new one.
    if (ok && renameat(slot_fd, tmp.c_str(), slot_fd, name.c_str()) == 0) return true;
    // unlinkat may change errno, and the callers build their message from it.
    int saved = errno;
    unlinkat(slot_fd, tmp.c_str(), 0);
    errno = saved;
    return false;
}

}  // namespace

// Checks the name first and then the value against the field's kind. write_init_data calls it
// again for each setting, so a bad one is refused there even if the caller made no check before.
bool check_init_data_field(const std::string& field, const std::string& value, std::string* err) {
    auto it = scalar_fields().find(field);
    if (it == scalar_fields().end()) {
        *err = "--set: " + field + " is not a scalar field of the init data";
        return false;
    }
    if (!valid_value(field, it->second, value)) {
        const char* want = it->second.kind == 'i'   ? "an integer"
                           : it->second.kind == 'd' ? "a finite number"
                           : it->second.kind == 'b' ? "0 or 1"
                           : escaped_field(field)   ? "text"
                                                    : "text without '<'";
        *err = "--set: bad value '" + value + "' for " + field + " (want " + want;
        if (it->second.kind == 's')
            *err += " of at most " + std::to_string(it->second.capacity - 1) + " characters";
        *err += ")";
        return false;
    }
    return true;
}

bool read_file(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    // An empty file puts ss into a failed state here, but that isn't tested, so the result is an
    // empty text and true.
    ss << in.rdbuf();
    *text = ss.str();
    return true;
}

bool read_protocol_file(const std::string& path, std::string* text, size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, and O_NOFOLLOW
    // refuses a symbolic link.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // The check is made on the open descriptor, so it holds for the very file that is read below,
    // whatever happens to the path meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    text->clear();
    char buf[65536];
    while (text->size() < limit) {
        // Each read asks for no more than is left of the limit: with a limit of 100000 the first
        // asks for 65536 bytes, and after a full read the next asks for 34464. A longer file is
        // cut there and the call still returns true.
        ssize_t n = read(fd, buf, std::min(sizeof buf, limit - text->size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool upload_request_name(const std::string& file_name, std::string* logical) {
    static const std::string kPrefix = "talox_ufr_";
    // The bare prefix is refused too, so the logical name is never empty; "talox_ufr_out" gives
    // "out".
    if (file_name.size() <= kPrefix.size() || file_name.compare(0, kPrefix.size(), kPrefix) != 0)
        return false;
    *logical = file_name.substr(kPrefix.size());
    return true;
}

void remove_protocol_files(const std::string& slot) {
    DIR* d = opendir(slot.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Both prefixes compared below are 10 characters long, the count passed to compare; a
        // changed prefix needs a changed count. For trickle_down a match anywhere in the name is
        // enough.
        bool ours = n == "talox_finish_called" || n == "talox_temporary_exit" ||
                    n == "trickle_up.xml" || n.compare(0, 10, "talox_ufr_") == 0 ||
                    n.compare(0, 10, "talox_ufs_") == 0 ||
                    n.find("trickle_down") != std::string::npos;
        if (ours) unlink((slot + "/" + n).c_str());
    }
    closedir(d);
}

bool place_inputs(const Options& o, std::string* err) {
    // An existing slot is fine. EEXIST is also given when the path is a file or a link, which
    // open_slot then refuses.
    if (mkdir(o.slot.c_str(), 0777) != 0 && errno != EEXIST) {
        *err = "can't create slot " + o.slot + ": " + strerror(errno);
        return false;
    }
    int slot_fd = open_slot(o.slot, err);
    if (slot_fd < 0) return false;
    // This has to come before the inputs are placed, or an input whose name fits one of the
    // patterns would be deleted again.
    remove_protocol_files(o.slot);
    bool ok = true;
    for (const InputFile& in : o.inputs) {
        std::string dst = o.slot + "/" + in.name;
        char abs[PATH_MAX];
        // The absolute path is needed because a link or soft_link text is followed from inside the
        // slot, where a relative source would point elsewhere. A missing source also fails here,
        // before the old file in the slot is removed.
        if (!realpath(in.source.c_str(), abs)) {
            *err = "input file " + in.source + ": " + strerror(errno);
            ok = false;
            break;
        }
        // symlinkat fails when the name exists, so a file left from an earlier run must go first.
        // The result is ignored because normally there is nothing to remove.
        unlinkat(slot_fd, in.name.c_str(), 0);
        if (in.mode == InputFile::kCopy) {
            std::string data;
            ok = read_file(abs, &data) && write_atomically(slot_fd, in.name, data);
        } else if (in.mode == InputFile::kSymlink) {
            ok = symlinkat(abs, slot_fd, in.name.c_str()) == 0;
        } else {
            // The path is escaped because characters such as '&' in it would break the XML.
            ok = write_atomically(slot_fd, in.name,
                                  "<soft_link>" + xml_text(abs) + "</soft_link>\n");
        }
        if (!ok) {
            *err = "can't place " + in.source + " as " + dst + ": " + strerror(errno);
            // The first failure ends the loop; inputs placed before it stay in the slot.
            break;
        }
    }
    close(slot_fd);
    return ok;
}

bool write_init_data(const Options& o, const SlotSetup& s, std::string* err) {
    APP_INIT_DATA aid;
    fill_defaults(o, s, &aid);
    std::string text;
    if (!record_to_text(aid, &text)) {
        *err = "can't build init data";
        return false;
    }
    // The first fragment that fails ends the chain, so *err holds the reason for that one.
    if (!apply_fragment(o.prefs_xml, "global_preferences", &text, err) ||
        !apply_fragment(o.host_xml, "host_info", &text, err) ||
        !apply_fragment(o.proxy_xml, "proxy_info", &text, err) ||
        !apply_fragment(o.project_prefs_xml, "project_preferences", &text, err)) {
        return false;
    }
    // Settings come after the fragments and are applied in order, so when a field is given twice
    // the last value wins.
    for (const auto& kv : o.sets) {
        if (!check_init_data_field(kv.first, kv.second, err)) return false;
        put_element(&text, kv.first,
                    "<" + kv.first + ">" + xml_text(kv.second) + "</" + kv.first + ">");
    }
    // The stream reads straight from the memory of text, which must stay unchanged until fclose.
    // Mode "r" means nothing is written through the cast pointer.
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!f) {
        *err = "can't read back init data";
        return false;
    }
    APP_INIT_DATA merged;
    // Fragments were only searched for their tags so far; this parse finds broken ones while the
    // slot's init_data.xml is still untouched.
    int rc = parse_init_data_file(f, merged);
    fclose(f);
    if (rc != 0) {
        *err = "the init data does not parse (error " + std::to_string(rc) +
               "); check the XML fragments";
        return false;
    }
    // This must happen between the parse, which fills in the nested text, and the second writing,
    // which adds the outer tags.
    if (!o.project_prefs_xml.empty()) keep_single_project_prefs_level(o.project_prefs_xml, &merged);
    std::string final_text;
    if (!record_to_text(merged, &final_text)) {
        *err = "can't build init data";
        return false;
    }
    // open_slot doesn't create the folder, so place_inputs or something else must have made it by
    // now.
    int slot_fd = open_slot(o.slot, err);
    if (slot_fd < 0) return false;
    bool ok = write_atomically(slot_fd, "init_data.xml", final_text);
    if (!ok) *err = "can't write " + o.slot + "/init_data.xml: " + strerror(errno);
    close(slot_fd);
    return ok;
}

}  // namespace client
