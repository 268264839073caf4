#include "harness/guestwarden_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "harness/guestwarden_triggers.h"
#include "job/vboxjob.h"
#include "job/vboxlogging.h"
#include "lib/error_numbers.h"
#include "lib/resolve.h"
#include "lib/util.h"

namespace {

const int kMaxPort = 65535;
const size_t kShownNameLimit = 60;

// The elements VBOX_JOB::parse knows. A known element logged as unexpected
// held a value its reader refused.
const char* const kJobElements[] = {"vm_disk_controller_type",
                                    "vm_disk_controller_model",
                                    "os_name",
                                    "memory_size_mb",
                                    "job_duration",
                                    "minimum_checkpoint_interval",
                                    "fraction_done_filename",
                                    "enable_cern_dataformat",
                                    "enable_network",
                                    "network_bridged_mode",
                                    "enable_shared_directory",
                                    "enable_floppyio",
                                    "enable_cache_disk",
                                    "enable_isocontextualization",
                                    "enable_remotedesktop",
                                    "enable_quib",
                                    "enable_graphics_support",
                                    "enable_vm_savestate_usage",
                                    "disable_automatic_checkpoints",
                                    "pf_guest_port",
                                    "pf_host_port",
                                    "copy_to_shared",
                                    "trickle_trigger_file",
                                    "completion_trigger_file",
                                    "temporary_exit_trigger_file",
                                    "intermediate_upload_file",
                                    "port_forward"};
const char* const kPortForwardElements[] = {"is_remote", "host_port", "guest_port", "nports"};

// Who logged a line: the job's reader or the reader of one port_forward.
struct LOG_SOURCE {
    const char* prefix;
    const char* element;  // the element the source reads
    const char* const* known;
    size_t nknown;
};
const LOG_SOURCE kSources[] = {
    {"VBOX_JOB::parse(): ", "vbox_job", kJobElements, sizeof kJobElements / sizeof *kJobElements},
    {"VBOX_PORT_FORWARD::parse(): ", "port_forward", kPortForwardElements,
     sizeof kPortForwardElements / sizeof *kPortForwardElements},
};
const char* const kUnexpected = "unexpected text ";

// One line of the harness log, split into its source and its message.
struct LOGGED {
    const LOG_SOURCE* source;  // null: a line of neither reader
    std::string text;          // after the reader's prefix
    bool unexpected;           // "unexpected text X": text is X
};

class COLLECTOR : public VBOXLOG_SINK {
  public:
    std::vector<std::string> lines;
    void line(const std::string& message) override { lines.push_back(message); }
};

// Where in the job file a problem stands: the start tag of `tag` (the first
// whose text holds `holding`, when given), or the raw text `text`; neither:
// the root element.
struct SPOT {
    std::string tag, holding, text;
};

SPOT at_tag(const std::string& tag, const std::string& holding = "") {
    return SPOT{tag, holding, ""};
}
SPOT at_text(const std::string& text) { return SPOT{"", "", text}; }

class PROBLEMS {
  public:
    struct ITEM {
        GW_CHECK_PROBLEM problem;
        SPOT spot;
    };
    std::vector<ITEM> found;

    void add(const std::string& element, const std::string& what, const SPOT& spot) {
        add_item(element, what, spot, false);
    }
    void add(const std::string& element, const std::string& what) {
        add(element, what, at_tag(element));
    }
    void note(const std::string& element, const std::string& what, const SPOT& spot) {
        add_item(element, what, spot, true);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> l;
        for (const ITEM& i : found)
            if (!i.problem.is_note) l.push_back(i.problem.element + ": " + i.problem.what);
        return l;
    }

  private:
    void add_item(const std::string& element, const std::string& what, const SPOT& spot,
                  bool is_note) {
        if (!seen_.insert(element + ": " + what).second) return;
        ITEM i;
        i.problem.element = element;
        i.problem.what = what;
        i.problem.is_note = is_note;
        i.spot = spot;
        found.push_back(i);
    }
    std::set<std::string> seen_;
};

// Line and column (from 1) of byte `at` of `text`.
void line_and_column(const std::string& text, size_t at, GW_CHECK_PROBLEM& p) {
    p.line = 1;
    p.column = 1;
    for (size_t i = 0; i < at && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 1;
        } else {
            ++p.column;
        }
    }
}

// The offset of the start tag <tag ...> (the first whose text up to the next
// tag holds `holding`), npos when there is none.
size_t find_start_tag(const std::string& text, const std::string& tag, const std::string& holding) {
    for (size_t at = text.find("<" + tag); at != std::string::npos;
         at = text.find("<" + tag, at + 1)) {
        const size_t after = at + 1 + tag.size();
        if (after < text.size() && !strchr(" \t\r\n/>", text[after])) continue;
        if (holding.empty()) return at;
        const size_t body = text.find('>', after);
        const size_t next = body == std::string::npos ? body : text.find('<', body);
        if (body != std::string::npos &&
            text.substr(body, next - body).find(holding) != std::string::npos)
            return at;
    }
    return std::string::npos;
}

// Where the spot stands in the job file's text; the root element (or the
// file's start) when it can't be found.
size_t locate(const std::string& text, const SPOT& spot) {
    size_t at = std::string::npos;
    if (!spot.text.empty()) at = text.find(spot.text);
    if (at == std::string::npos && !spot.tag.empty())
        at = find_start_tag(text, spot.tag, spot.holding);
    if (at == std::string::npos && !spot.holding.empty()) at = find_start_tag(text, spot.tag, "");
    if (at == std::string::npos) at = find_start_tag(text, "vbox_job", "");
    return at == std::string::npos ? 0 : at;
}

std::string format(const char* fmt, double a, double b = 0) {
    char buf[160];
    snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// A name as it may stand in one output line: control characters replaced,
// long names cut.
std::string shown(const std::string& name) {
    std::string s;
    for (char c : name.substr(0, kShownNameLimit)) s += (c >= 0 && c < ' ') || c == 127 ? '?' : c;
    if (name.size() > kShownNameLimit) s += "...";
    return "'" + s + "'";
}

bool is_known(const LOG_SOURCE& src, const std::string& name) {
    for (size_t i = 0; i < src.nknown; ++i) {
        if (name == src.known[i]) return true;
    }
    return false;
}

// Edits (insert, delete, replace one character) that turn a into b.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const bool same = tolower(static_cast<unsigned char>(a[i - 1])) ==
                              tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known element a misspelt name most likely meant, or "" when none is
// close (at most two edits, and fewer than a third of the name).
std::string closest_known(const LOG_SOURCE& src, const std::string& name) {
    std::string best;
    size_t best_distance = 3;
    for (size_t i = 0; i < src.nknown; ++i) {
        const size_t d = edit_distance(name, src.known[i]);
        if (d < best_distance && d * 3 < strlen(src.known[i])) {
            best = src.known[i];
            best_distance = d;
        }
    }
    return best;
}

LOGGED split(const std::string& line) {
    for (const LOG_SOURCE& src : kSources) {
        const size_t n = strlen(src.prefix);
        if (line.compare(0, n, src.prefix) != 0) continue;
        LOGGED l{&src, line.substr(n), false};
        if (l.text.compare(0, strlen(kUnexpected), kUnexpected) == 0) {
            l.text.erase(0, strlen(kUnexpected));
            l.unexpected = true;
        }
        return l;
    }
    return LOGGED{nullptr, line, false};
}

// The index of the end tag "/name" from the same reader after `from`, or npos.
size_t find_end_tag(const std::vector<LOGGED>& log, size_t from, const std::string& name) {
    for (size_t j = from + 1; j < log.size(); ++j) {
        if (log[j].unexpected && log[j].source == log[from].source && log[j].text == "/" + name) {
            return j;
        }
    }
    return std::string::npos;
}

// Turns one "unexpected text" item (and the items of the element it opens)
// into a problem. Returns the index of the last item it accounts for.
size_t explain_unexpected(const std::vector<LOGGED>& log, size_t i, PROBLEMS& p) {
    const LOG_SOURCE& src = *log[i].source;
    std::string item = log[i].text;
    const bool self_closing = !item.empty() && item.back() == '/';
    if (self_closing) item.pop_back();
    const std::string element = &src == &kSources[0] ? item : std::string(src.element) + "/" + item;
    if (!item.empty() && item[0] == '/') {
        p.add(src.element, "end tag <" + item + "> without its start tag; ignored",
              at_text("<" + item));
        return i;
    }
    if (is_known(src, item)) {
        p.add(element,
              "value not accepted (malformed, out of range or too long); the element "
              "is ignored",
              at_tag(item));
        const size_t end = self_closing ? i : find_end_tag(log, i, item);
        return end == std::string::npos ? i : end;
    }
    const size_t end = self_closing ? i : find_end_tag(log, i, item);
    if (end != std::string::npos) {
        const std::string near = closest_known(src, item);
        p.add(element,
              "unknown element; ignored" + (near.empty() ? "" : "; did you mean <" + near + ">?"),
              at_tag(item));
        return end;
    }
    p.add(src.element, "unexpected text " + shown(log[i].text) + "; ignored", at_text(log[i].text));
    return i;
}

// The element a reader's other lines are about.
std::string element_of_line(const LOGGED& l) {
    if (l.text.compare(0, 10, "port range") == 0) return "port_forward";
    if (l.text.compare(0, 19, "can't open job file") == 0) return "vbox_job.xml";
    return l.source ? l.source->element : "vbox_job";
}

void explain_log(const std::vector<std::string>& lines, PROBLEMS& p) {
    std::vector<LOGGED> log;
    for (const std::string& line : lines) log.push_back(split(line));
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].unexpected) {
            i = explain_unexpected(log, i, p);
        } else {
            const std::string element = element_of_line(log[i]);
            p.add(element, log[i].text, at_tag(element == "vbox_job.xml" ? "" : element));
        }
    }
}

// The start of a file (the job file's locations are looked up in it).
void read_bounded(const std::string& path, std::string& text) {
    const size_t kLimit = 16 << 20;
    FILE* f = path.empty() ? nullptr : talox_fopen(path.c_str(), "r");
    if (!f) return;
    std::vector<char> buf(65536);
    size_t n;
    while (text.size() < kLimit && (n = fread(buf.data(), 1, buf.size(), f)) > 0)
        text.append(buf.data(), n);
    fclose(f);
}

int read_job(const GW_CHECK_INPUT& in, VBOX_JOB& job, PROBLEMS& p) {
    COLLECTOR collector;
    VBOXLOG_SINK* previous = vboxlog_set_sink(&collector);
    int r;
    if (in.job_file.empty()) {
        r = job.parse();
    } else {
        FILE* f = talox_fopen(in.job_file.c_str(), "r");
        if (f) {
            r = job.parse(f);
            fclose(f);
        } else {
            vboxlog_msg("VBOX_JOB::parse(): can't open job file %s", in.job_file.c_str());
            r = ERR_FOPEN;
        }
    }
    vboxlog_set_sink(previous);
    explain_log(collector.lines, p);
    if (r == ERR_XML_PARSE) {
        p.add("vbox_job",
              "the file has no <vbox_job> root or ends before </vbox_job>; the "
              "harness ends the task with " +
                  std::to_string(r));
    }
    return r;
}

void check_memory(const VBOX_JOB& job, PROBLEMS& p) {
    const double mb = job.memory_size_mb;
    if (!(mb > 0)) {
        p.add("memory_size_mb",
              format("not set or not positive (%g); VirtualBox refuses the VM", mb));
    } else if (mb >= 2147483647.0) {
        p.add("memory_size_mb", format("%g MB is clamped to 2147483647 MB", mb));
    } else if (mb != std::floor(mb)) {
        p.add("memory_size_mb", format("%g MB is cut to %.0f MB", mb, std::floor(mb)));
    }
}

void check_port(const char* element, const char* side, int port, PROBLEMS& p) {
    if (port < 0 || port > kMaxPort) {
        const bool rule = !strcmp(element, "port_forward");
        const SPOT spot = rule ? at_tag(strcmp(side, "host port") ? "guest_port" : "host_port",
                                        std::to_string(port))
                               : at_tag(element);
        p.add(element,
              std::string(side) +
                  format(" %.0f is not a port (1..65535); VirtualBox refuses the rule", port),
              spot);
    }
}

void check_ports(const VBOX_JOB& job, PROBLEMS& p) {
    if (job.pf_host_port) {
        p.add("pf_host_port",
              "ignored; the host port comes from the checkpoint record or is "
              "chosen when the VM is created");
    }
    check_port("pf_guest_port", "guest port", job.pf_guest_port, p);
    for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
        check_port("port_forward", "host port", pf.host_port, p);
        check_port("port_forward", "guest port", pf.guest_port, p);
    }
    if (job.enable_network) return;
    if (job.pf_guest_port) p.add("pf_guest_port", "ignored: enable_network is not set");
    if (!job.port_forwards.empty()) p.add("port_forward", "ignored: enable_network is not set");
}

void check_durations(const VBOX_JOB& job, PROBLEMS& p) {
    if (job.job_duration < 0) {
        p.add("job_duration", format("negative (%g); the task would end at once with status 197",
                                     job.job_duration));
    }
}

// The guest's file names: each must be one plain path component.
struct GUEST_NAME {
    const char* element;
    const char* refusal;  // what the harness does with an unusable name
};

void check_guest_name(const GUEST_NAME& g, const std::string& name, const VBOX_JOB& job,
                      PROBLEMS& p) {
    if (!job.enable_shared_directory) {
        p.add(g.element, "the guest can't write it: enable_shared_directory is not set");
    }
    if (!gw_is_safe_trigger_name(name)) {
        p.add(g.element,
              shown(name) + " is not a plain file name of at most 255 characters; " + g.refusal,
              at_tag(g.element, name));
    }
}

void check_guest_names(const VBOX_JOB& job, PROBLEMS& p) {
    const GUEST_NAME reads[] = {
        {"completion_trigger_file", "the harness refuses to read it"},
        {"temporary_exit_trigger_file", "the harness refuses to read it"},
        {"fraction_done_filename", "the harness refuses to read it"},
    };
    const std::string* values[] = {&job.completion_trigger_file, &job.temporary_exit_trigger_file,
                                   &job.fraction_done_filename};
    for (size_t i = 0; i < 3; ++i) {
        if (!values[i]->empty()) check_guest_name(reads[i], *values[i], job, p);
    }
    const GUEST_NAME trickle = {"trickle_trigger_file", "ignored"};
    for (const std::string& name : job.trickle_trigger_files)
        check_guest_name(trickle, name, job, p);
    const GUEST_NAME upload = {"intermediate_upload_file", "ignored"};
    for (const VBOX_INTERMEDIATE_UPLOAD& up : job.intermediate_upload_files) {
        check_guest_name(upload, up.file, job, p);
    }
}

bool exists_in(const std::string& dir, const std::string& name) {
    return talox_file_exists((dir + "/" + name).c_str());
}

void check_copies(const VBOX_JOB& job, const std::string& dir, PROBLEMS& p) {
    if (job.copy_to_shared.empty()) return;
    if (!job.enable_shared_directory) {
        p.add("copy_to_shared", "ignored: enable_shared_directory is not set");
        return;
    }
    for (const std::string& f : job.copy_to_shared) {
        if (!gw_is_safe_trigger_name(f)) {
            p.add(
                "copy_to_shared",
                shown(f) + " is not a plain file name; its copy would not land directly in shared/",
                at_tag("copy_to_shared", f));
        }
        if (!exists_in(dir, f) && !exists_in(dir, "shared/" + f)) {
            p.add("copy_to_shared", shown(f) + " is missing", at_tag("copy_to_shared", f));
        }
    }
}

// The signatures of the image formats VirtualBox reads, at their offsets.
struct IMAGE_MAGIC {
    const char* format;
    size_t offset;  // from the start; kFromEnd: in the last 512 bytes
    const char* bytes;
    size_t length;
};
const size_t kFromEnd = static_cast<size_t>(-1);
const IMAGE_MAGIC kDiskFormats[] = {
    {"VDI", 64, "\x7f\x10\xda\xbe", 4},
    {"VMDK", 0, "KDMV", 4},
    {"VMDK", 0, "# Disk DescriptorFile", 21},
    {"VHD", 0, "conectix", 8},
    {"VHD", kFromEnd, "conectix", 8},
    {"VHDX", 0, "vhdxfile", 8},
    {"QCOW", 0, "QFI\xfb", 4},
    {"QED", 0, "QED\0", 4},
    {"Parallels", 0, "WithoutFreeSpace", 16},
    {"Parallels", 0, "WithouFreSpacExt", 16},
};
const IMAGE_MAGIC kIsoFormats[] = {
    {"ISO 9660", 0x8001, "CD001", 5},
    {"UDF", 0x8001, "BEA01", 5},
};
const size_t kSniffBytes = 0x8006;

struct IMAGE_KIND {
    const char* what;  // e.g. "disk image"
    const char* formats;
    const IMAGE_MAGIC* magic;
    size_t nmagic;
};
const IMAGE_KIND kDisk = {"disk image", "VDI, VMDK, VHD, VHDX, QCOW, QED or Parallels",
                          kDiskFormats, sizeof kDiskFormats / sizeof *kDiskFormats};
const IMAGE_KIND kIso = {"ISO image", "ISO 9660 or UDF", kIsoFormats,
                         sizeof kIsoFormats / sizeof *kIsoFormats};

bool has_magic(const IMAGE_KIND& kind, const std::string& head, const std::string& tail) {
    for (size_t i = 0; i < kind.nmagic; ++i) {
        const IMAGE_MAGIC& m = kind.magic[i];
        const std::string& where = m.offset == kFromEnd ? tail : head;
        const size_t at = m.offset == kFromEnd ? 0 : m.offset;
        if (where.size() >= at + m.length && where.compare(at, m.length, m.bytes, m.length) == 0)
            return true;
    }
    return false;
}

bool looks_like_text(const std::string& head) {
    for (unsigned char c : head.substr(0, 4096)) {
        if (c == 0 || (c < ' ' && c != '\n' && c != '\r' && c != '\t')) return false;
    }
    return true;
}

// Reads the start (and the last 512 bytes) of a regular file without
// blocking on a FIFO. "" on success, else why it can't be read.
std::string sniff(const std::string& path, std::string& head, std::string& tail) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "is missing";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    FILE* f = talox_fopen(path.c_str(), "rb");
    if (!f) return std::string("can't be read: ") + strerror(errno);
    std::vector<char> buf(kSniffBytes);
    head.assign(buf.data(), fread(buf.data(), 1, buf.size(), f));
    if (st.st_size >= 512 && fseeko(f, st.st_size - 512, SEEK_SET) == 0) {
        tail.assign(buf.data(), fread(buf.data(), 1, 512, f));
    }
    fclose(f);
    return head.empty() ? "is empty" : "";
}

// A missing, unreadable or foreign image stops VirtualBox only after the VM
// was built; here it is found before. The simulator reads its guest from a
// text file given as the image: that passes, with a note.
void check_image(const std::string& dir, const char* element, const std::string& name,
                 const IMAGE_KIND& kind, PROBLEMS& p) {
    const SPOT spot = element[0] == '<' ? at_tag("") : at_tag(element);
    const std::string label = element[0] == '<' ? kind.what : element;
    std::string head, tail;
    const std::string why = sniff(dir + "/" + name, head, tail);
    if (!why.empty()) {
        p.add(label, name + " " + why, spot);
    } else if (has_magic(kind, head, tail)) {
        return;
    } else if (looks_like_text(head)) {
        p.note(label,
               name + " is text, not a " + kind.what +
                   ": only the simulator runs it (as its guest "
                   "scenario); VirtualBox would refuse it",
               spot);
    } else {
        p.add(label,
              name + " does not start like a " + kind.what + " VirtualBox reads (" + kind.formats +
                  ")",
              spot);
    }
}

void check_disks(const VBOX_JOB& job, const GW_CHECK_INPUT& in, PROBLEMS& p) {
    if (job.enable_isocontextualization) {
        check_image(in.dir, "enable_isocontextualization", "vm_isocontext.iso", kIso, p);
        if (job.enable_cache_disk)
            check_image(in.dir, "enable_cache_disk", "vm_cache.vdi", kDisk, p);
        return;
    }
    if (job.enable_cache_disk) {
        p.add("enable_cache_disk",
              "ignored: the cache disk is attached only with "
              "enable_isocontextualization");
    }
    const std::string image = in.vm_image ? "vm_image_" + std::to_string(in.vm_image) + ".vdi"
                                          : std::string("vm_image.vdi");
    check_image(in.dir, "<root>", image, kDisk, p);
}

// The word after --check when it names a file rather than another option.
std::string check_file_argument(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (!strcmp(argv[i], "--check") && strncmp(argv[i + 1], "--", 2) != 0) return argv[i + 1];
    }
    return "";
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace {

void check_all(const GW_CHECK_INPUT& in, PROBLEMS& p) {
    VBOX_JOB job;
    if (read_job(in, job, p) != 0) return;
    check_memory(job, p);
    check_durations(job, p);
    check_ports(job, p);
    check_guest_names(job, p);
    check_copies(job, in.dir, p);
    check_disks(job, in, p);
}

}  // namespace

std::vector<std::string> gw_check_job(const GW_CHECK_INPUT& in) {
    PROBLEMS p;
    check_all(in, p);
    return p.lines();
}

std::vector<GW_CHECK_PROBLEM> gw_check_job_located(const GW_CHECK_INPUT& in,
                                                   std::string& job_path) {
    PROBLEMS p;
    check_all(in, p);
    job_path = in.job_file;
    if (job_path.empty()) talox_resolve_filename_s("vbox_job.xml", job_path);
    std::string text;
    read_bounded(job_path, text);
    std::vector<GW_CHECK_PROBLEM> out;
    for (PROBLEMS::ITEM& i : p.found) {
        line_and_column(text, locate(text, i.spot), i.problem);
        out.push_back(i.problem);
    }
    return out;
}

std::vector<std::string> gw_unknown_options(int argc, char** argv) {
    // The scan's own order: a value word taken by one option is compared with
    // the options after it, as vbox_scan_command_line does.
    static const struct {
        const char* name;
        bool takes_value;
    } kOptions[] = {{"--trickle", true}, {"--ncpus", true},          {"--memory_size_mb", true},
                    {"--vmimage", true}, {"--register_only", false}, {"--help", false},
                    {"-h", false},       {"--version", false},       {"-V", false}};
    std::vector<std::string> unknown;
    for (int i = 1; i < argc; ++i) {
        bool known = false;
        if (!strcmp(argv[i], "--check")) {
            known = true;
            if (i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0) ++i;
            continue;
        }
        for (const auto& o : kOptions) {
            if (strcmp(argv[i], o.name) != 0) continue;
            known = true;
            if (o.takes_value && i + 1 < argc) ++i;
        }
        if (!known) unknown.push_back(argv[i]);
    }
    return unknown;
}

void gw_log_unknown_options(int argc, char** argv) {
    const std::vector<std::string> unknown = gw_unknown_options(argc, argv);
    if (unknown.empty()) return;
    std::string words;
    for (const std::string& w : unknown) words += (words.empty() ? "'" : " '") + w + "'";
    vboxlog_msg(
        "Command line: ignoring %s, not an option of this version (guestwarden --help lists them).",
        words.c_str());
}

bool gw_check_requested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--check")) return true;
    }
    return false;
}

int gw_check_main(int argc, char** argv) {
    GW_CHECK_INPUT in;
    in.job_file = check_file_argument(argc, argv);
    in.dir = in.job_file.empty() ? "." : directory_of(in.job_file);
    VBOX_COMMAND_LINE cl;
    vbox_scan_command_line(argc, argv, cl);
    in.vm_image = cl.vm_image;
    std::string path;
    size_t problems = 0;
    for (const GW_CHECK_PROBLEM& p : gw_check_job_located(in, path)) {
        printf("%s:%d:%d: %s%s: %s\n", path.c_str(), p.line, p.column, p.is_note ? "note: " : "",
               p.element.c_str(), p.what.c_str());
        if (!p.is_note) ++problems;
    }
    const std::string name = in.job_file.empty() ? "vbox_job.xml" : in.job_file;
    if (!problems) printf("%s: no problems found\n", name.c_str());
    fflush(stdout);
    return problems ? 1 : 0;
}
