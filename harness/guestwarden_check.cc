/*
 * Reads a job file with the harness's own job reader and reports what is wrong in it, or in the
 * files it needs, with a line and column for each finding. The reader's listener stores a record
 * of each item it reports; the records are first turned into problems, then serve as the index
 * that gives later checks a place in the file. The checks on the parsed values all add to one
 * PROBLEMS object, which drops repeats. read_job has to run first, since it sets the record
 * pointer, and its failure stops the other checks.
 */
#include "harness/guestwarden_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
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

// What the job's reader came upon, in file order.
class RECORDS : public VBOX_JOB_LISTENER {
  public:
    std::vector<VBOX_JOB_RECORD> all;
    void found(const VBOX_JOB_RECORD& r) override { all.push_back(r); }
};

// Where in the job file a problem stands (from 1); 0: at the file's start.
struct PLACE {
    long line = 0, column = 0;
};

PLACE place_of(const VBOX_JOB_RECORD& r) { return PLACE{r.line, r.column}; }

// Values, refused values and unexpected tags mark a start; an unexpected tag whose text begins
// with '/' is an end tag. An empty text is fine here, since text[0] then reads the terminating
// NUL.
bool is_start_of(const VBOX_JOB_RECORD& r, const std::string& tag) {
    if (r.element != tag) return false;
    return r.what == VBOX_JOB_FOUND::VALUE || r.what == VBOX_JOB_FOUND::REFUSED_VALUE ||
           (r.what == VBOX_JOB_FOUND::UNEXPECTED_TAG && r.text[0] != '/');
}

class PROBLEMS {
  public:
    std::vector<GW_CHECK_PROBLEM> found;
    // Borrowed, not owned: the RECORDS it points into must outlive each at_tag call. While it is
    // null, at_tag answers 0:0.
    const std::vector<VBOX_JOB_RECORD>* records = nullptr;

    // The start tag of `tag` (the first whose value holds `holding`, when
    // given); the root element when there is none.
    PLACE at_tag(const std::string& tag, const std::string& holding = "") const {
        if (!records) return PLACE{};
        const VBOX_JOB_RECORD* first = nullptr;
        const VBOX_JOB_RECORD* root = nullptr;
        // One walk finds three candidates in falling order of use: a start tag whose text contains
        // `holding`, the first start tag of that name, the root. With host_port values 80 and
        // 70000, asking for "70000" gives the place of the second. An empty tag matches no start,
        // so it asks for the root.
        for (const VBOX_JOB_RECORD& r : *records) {
            if (r.what == VBOX_JOB_FOUND::ROOT && !root) root = &r;
            if (tag.empty() || !is_start_of(r, tag)) continue;
            if (holding.empty() || r.text.find(holding) != std::string::npos) return place_of(r);
            if (!first) first = &r;
        }
        if (first) return place_of(*first);
        return root ? place_of(*root) : PLACE{};
    }

    void add(const std::string& element, const std::string& what, PLACE at) {
        add_item(element, what, at, false);
    }
    // The element name doubles as the tag to look up, so a problem whose label is not a tag name
    // lands on the root.
    void add(const std::string& element, const std::string& what) {
        add(element, what, at_tag(element));
    }
    void note(const std::string& element, const std::string& what, PLACE at) {
        add_item(element, what, at, true);
    }
    // Notes are left out, so a caller of gw_check_job sees only real problems.
    std::vector<std::string> lines() const {
        std::vector<std::string> l;
        for (const GW_CHECK_PROBLEM& i : found)
            if (!i.is_note) l.push_back(i.element + ": " + i.what);
        return l;
    }

  private:
    void add_item(const std::string& element, const std::string& what, PLACE at, bool is_note) {
        // Repeats are judged by element and words, not by place: two port_forward rules without a
        // host port give one problem, placed at the first of them.
        if (!seen_.insert(element + ": " + what).second) return;
        GW_CHECK_PROBLEM i;
        i.element = element;
        i.what = what;
        i.is_note = is_note;
        // An unknown place (0) or one too large for an int becomes 1, so the printed position
        // stays a valid one counted from 1.
        i.line = at.line > 0 && at.line <= INT_MAX ? static_cast<int>(at.line) : 1;
        i.column = at.column > 0 && at.column <= INT_MAX ? static_cast<int>(at.column) : 1;
        found.push_back(i);
    }
    std::set<std::string> seen_;
};

// fmt may hold at most two conversions, both for doubles; printf ignores the spare argument when
// there is only one. Integers arrive converted to double, so callers print them with %.0f. Longer
// results are cut at 159 characters.
std::string format(const char* fmt, double a, double b = 0) {
    char buf[160];
    snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// A name as it may stand in one output line: control characters replaced,
// long names cut.
std::string shown(const std::string& name) {
    std::string s;
    // The test c >= 0 keeps bytes above 127 where char is signed, so UTF-8 names aren't turned
    // into question marks. The limit counts bytes, not characters.
    for (char c : name.substr(0, kShownNameLimit)) s += (c >= 0 && c < ' ') || c == 127 ? '?' : c;
    if (name.size() > kShownNameLimit) s += "...";
    return "'" + s + "'";
}

// Edits (insert, delete, replace one character) that turn a into b.
size_t edit_distance(const std::string& a, const std::string& b) {
    // A single row stands for the whole table: after round i, row[j] is the distance from the
    // first i characters of a to the first j of b. `diagonal` saves the value of the previous
    // round at j - 1 before it is overwritten. Case is ignored, and two swapped letters cost two
    // edits: "memroy" to "memory" is 2.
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

// The element of `reader` a misspelt name most likely meant, or "" when
// none is close (at most two edits, and fewer than a third of the name).
std::string closest_known(const char* reader, const std::string& name) {
    std::string best;
    // Starting at 3 with a strict comparison allows at most two edits, and keeps the earlier name
    // on a tie.
    size_t best_distance = 3;
    for (const char* known : vbox_job_element_names(reader)) {
        const size_t d = edit_distance(name, known);
        // Short names need a closer match: one edit needs a known name of at least 4 characters,
        // two edits at least 7. "memory_size_bm" is 2 edits from "memory_size_mb", and 6 < 14, so
        // it is suggested.
        if (d < best_distance && d * 3 < strlen(known)) {
            best = known;
            best_distance = d;
        }
    }
    return best;
}

bool is_unexpected(const VBOX_JOB_RECORD& r) {
    return r.what == VBOX_JOB_FOUND::UNEXPECTED_TAG || r.what == VBOX_JOB_FOUND::UNEXPECTED_TEXT ||
           r.what == VBOX_JOB_FOUND::REFUSED_VALUE;
}

// The index of the end tag of `name` from the same reader after `from`, or
// npos: the items between belong to the element.
size_t find_end_tag(const std::vector<VBOX_JOB_RECORD>& all, size_t from, const std::string& name) {
    for (size_t j = from + 1; j < all.size(); ++j) {
        const VBOX_JOB_RECORD& r = all[j];
        // The reader has to match as well, so an end tag of the same name met by another reader
        // doesn't close this element.
        if (r.what == VBOX_JOB_FOUND::UNEXPECTED_TAG && !strcmp(r.reader, all[from].reader) &&
            r.text == "/" + name)
            return j;
    }
    return std::string::npos;
}

// Turns one unexpected item (and the items of the element it opens) into a
// problem. Returns the index of the last record it accounts for.
size_t explain_unexpected(const std::vector<VBOX_JOB_RECORD>& all, size_t i, PROBLEMS& p) {
    const VBOX_JOB_RECORD& r = all[i];
    // Items met by a nested reader are labelled "reader/element", so the same tag name at the top
    // level stays a separate problem.
    const bool top = !strcmp(r.reader, "vbox_job");
    const PLACE at = place_of(r);
    if (r.what == VBOX_JOB_FOUND::UNEXPECTED_TEXT) {
        p.add(r.reader,
              "unexpected text " + shown(top ? vboxlog_escape(r.text) : r.text) + "; ignored", at);
        return i;
    }
    const std::string element = top ? r.element : std::string(r.reader) + "/" + r.element;
    // An end tag that closes an unknown element was already passed over together with its start
    // tag, so one that arrives here has no such start.
    if (r.text[0] == '/') {
        p.add(r.reader, "end tag <" + r.text + "> without its start tag; ignored", at);
        return i;
    }
    const bool self_closing = !r.text.empty() && r.text.back() == '/';
    // A self-closing tag ends at its own record. Otherwise the end tag, when there is one, marks
    // how many records the caller skips: for an unknown element at record 4 with text at 5 and its
    // end tag at 6, the result is 6 and explain goes on at 7.
    const size_t end = self_closing ? i : find_end_tag(all, i, r.element);
    if (r.what == VBOX_JOB_FOUND::REFUSED_VALUE) {
        p.add(element,
              "value not accepted (malformed, out of range or too long); the element "
              "is ignored",
              at);
        // The end tag of a refused value may have no record; then only this record is used up.
        return end == std::string::npos ? i : end;
    }
    if (self_closing || end != std::string::npos) {
        const std::string near = closest_known(r.reader, r.element);
        p.add(element,
              "unknown element; ignored" + (near.empty() ? "" : "; did you mean <" + near + ">?"),
              at);
        return end == std::string::npos ? i : end;
    }
    // A tag that is neither self-closing nor closed later is taken as stray text, not as an
    // element, so what follows it is still explained item by item.
    p.add(r.reader, "unexpected text " + shown(top ? vboxlog_escape(r.text) : r.text) + "; ignored",
          at);
    return i;
}

// What the reader's other records say, in the checker's words.
void explain_other(const VBOX_JOB_RECORD& r, PROBLEMS& p) {
    char buf[160];
    switch (r.what) {
        case VBOX_JOB_FOUND::NO_HOST_PORT:
            p.add("port_forward", "unspecified host port", place_of(r));
            break;
        case VBOX_JOB_FOUND::NO_GUEST_PORT:
            p.add("port_forward", "unspecified guest port", place_of(r));
            break;
        case VBOX_JOB_FOUND::RANGE_IGNORED:
            snprintf(buf, sizeof buf, "port range of %lld ports from %lld ignored", r.count,
                     r.first);
            p.add("port_forward", buf, place_of(r));
            break;
        case VBOX_JOB_FOUND::RANGE_CUT:
            snprintf(buf, sizeof buf, "port range of %lld ports from %lld cut after %lld ports",
                     r.count, r.first, r.kept);
            p.add("port_forward", buf, place_of(r));
            break;
        case VBOX_JOB_FOUND::LEFT_OUT:
            snprintf(buf, sizeof buf, "%lld more unexpected items left out of the log", r.count);
            // The left-out items have no single place, so the root element stands in for them.
            p.add("vbox_job", buf, p.at_tag(""));
            break;
        case VBOX_JOB_FOUND::CANT_OPEN:
            p.add("vbox_job.xml", "can't open job file " + r.text, PLACE{});
            break;
        // The remaining kinds, such as ROOT and VALUE, are no problems; they are kept for at_tag
        // to find places.
        default:
            break;
    }
}

void explain(const std::vector<VBOX_JOB_RECORD>& all, PROBLEMS& p) {
    for (size_t i = 0; i < all.size(); ++i) {
        if (is_unexpected(all[i])) {
            // Jumping to the last record used keeps the contents of an unknown element from being
            // reported one by one.
            i = explain_unexpected(all, i, p);
        } else {
            explain_other(all[i], p);
        }
    }
}

// Returns the reader's result; anything but 0 makes check_all stop. With no file named, VBOX_JOB
// finds its job file itself.
int read_job(const GW_CHECK_INPUT& in, VBOX_JOB& job, RECORDS& records, PROBLEMS& p) {
    int r;
    if (in.job_file.empty()) {
        r = job.parse(&records);
    } else {
        FILE* f = talox_fopen(in.job_file.c_str(), "r");
        if (f) {
            r = job.parse(f, &records);
            fclose(f);
        } else {
            // The reader never ran, so the record it would leave is made here, and the failure is
            // explained the same way as the others.
            VBOX_JOB_RECORD cant;
            cant.what = VBOX_JOB_FOUND::CANT_OPEN;
            cant.element = "vbox_job.xml";
            cant.text = in.job_file;
            records.found(cant);
            r = ERR_FOPEN;
        }
    }
    // Has to precede explain and every later check: they look up places through this pointer.
    p.records = &records.all;
    explain(records.all, p);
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
    // Written as a negation so that NaN is caught along with zero and negative sizes. Only the
    // first case that fits is reported, so a fraction is mentioned only below the clamp: 2048.5
    // gives "2048.5 MB is cut to 2048 MB".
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
    // 0 passes, since check_ports treats a pf_guest_port of 0 as not set.
    if (port < 0 || port > kMaxPort) {
        const bool rule = !strcmp(element, "port_forward");
        // A rule's problem is filed under port_forward but placed at its host_port or guest_port
        // tag. The number picks the right rule among several: 70000 leads to the tag whose value
        // holds "70000".
        const PLACE spot = rule ? p.at_tag(strcmp(side, "host port") ? "guest_port" : "host_port",
                                           std::to_string(port))
                                : p.at_tag(element);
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
    // The numbers were checked before this, so with the network off a bad port is reported both as
    // invalid and as ignored.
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

// The two tests are independent, so one name can give two problems. The first has the same words
// for each name of an element and therefore shows up once; the second carries the name, and is
// placed at the tag that holds it.
void check_guest_name(const GUEST_NAME& g, const std::string& name, const VBOX_JOB& job,
                      PROBLEMS& p) {
    if (!job.enable_shared_directory) {
        p.add(g.element, "the guest can't write it: enable_shared_directory is not set");
    }
    if (!gw_is_safe_trigger_name(name)) {
        p.add(g.element,
              shown(name) + " is not a plain file name of at most 255 characters; " + g.refusal,
              p.at_tag(g.element, name));
    }
}

void check_guest_names(const VBOX_JOB& job, PROBLEMS& p) {
    const GUEST_NAME reads[] = {
        {"completion_trigger_file", "the harness refuses to read it"},
        {"temporary_exit_trigger_file", "the harness refuses to read it"},
        {"fraction_done_filename", "the harness refuses to read it"},
    };
    // Paired with `reads` by position, so both lists need the same order and the loop bound has to
    // follow their length. An empty value means the element was not set and is skipped.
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
    // With the shared directory off, one problem covers the whole list and the files themselves
    // are not looked at.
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
                p.at_tag("copy_to_shared", f));
        }
        // Either place will do: for "in.dat" in directory ".", ./in.dat or ./shared/in.dat. A name
        // can be both unfit and missing, which gives two problems.
        if (!exists_in(dir, f) && !exists_in(dir, "shared/" + f)) {
            p.add("copy_to_shared", shown(f) + " is missing", p.at_tag("copy_to_shared", f));
        }
    }
}

// The signatures of the image formats VirtualBox reads, at their offsets.
struct IMAGE_MAGIC {
    const char* format;
    size_t offset;  // from the start; kFromEnd: in the last 512 bytes
    const char* bytes;
    // Stored rather than measured, because strlen would stop short at the NUL that ends the QED
    // signature.
    size_t length;
};
// The largest size_t, which no real offset in the table comes near.
const size_t kFromEnd = static_cast<size_t>(-1);
// One matching row is enough, so a format may have several. A new format also has to be named in
// the text of kDisk, and its signature has to lie within kSniffBytes or at kFromEnd.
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
// Just enough for the farthest signature: 0x8001 + 5 = 0x8006, or 32774 bytes.
const size_t kSniffBytes = 0x8006;

struct IMAGE_KIND {
    const char* what;  // e.g. "disk image"
    // Used only in the message; it has to name the same formats as the table behind `magic`.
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
        // The size test comes first, so a file too short to hold a signature simply doesn't match.
        // For kFromEnd the signature has to begin at the first byte of the tail.
        if (where.size() >= at + m.length && where.compare(at, m.length, m.bytes, m.length) == 0)
            return true;
    }
    return false;
}

// Looks at no more than 4096 bytes. Bytes from 128 up pass, so UTF-8 counts as text. An empty head
// would pass too, but sniff has already refused empty files.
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
    // Tested before the file is opened, because opening a FIFO for reading waits for a writer.
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    FILE* f = talox_fopen(path.c_str(), "rb");
    if (!f) return std::string("can't be read: ") + strerror(errno);
    std::vector<char> buf(kSniffBytes);
    // assign copies the bytes out, so the same buffer can serve for the tail.
    head.assign(buf.data(), fread(buf.data(), 1, buf.size(), f));
    // A file under 512 bytes leaves the tail empty, and then no signature at the end can match.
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
    // An element starting with '<' marks an image that no element of the job names: the problem is
    // placed at the root and labelled with the kind, such as "disk image".
    const PLACE spot = element[0] == '<' ? p.at_tag("") : p.at_tag(element);
    const std::string label = element[0] == '<' ? kind.what : element;
    std::string head, tail;
    const std::string why = sniff(dir + "/" + name, head, tail);
    if (!why.empty()) {
        // The signature test has to come before the text test: a VMDK descriptor is itself text,
        // and would otherwise get the note meant for simulator scenarios.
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
    // The two ways to start are exclusive: with enable_isocontextualization the ISO is checked,
    // plus the cache disk if enabled, and vm_image.vdi is not looked for.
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
    // 0 means no number was given: 0 gives vm_image.vdi, 3 gives vm_image_3.vdi.
    const std::string image = in.vm_image ? "vm_image_" + std::to_string(in.vm_image) + ".vdi"
                                          : std::string("vm_image.vdi");
    check_image(in.dir, "<root>", image, kDisk, p);
}

// The word after --check when it names a file rather than another option.
std::string check_file_argument(int argc, char** argv) {
    // "--check job.xml" gives "job.xml"; "--check --vmimage 2", or --check as the last word, gives
    // "" and so the slot's own job file.
    for (int i = 1; i + 1 < argc; ++i) {
        if (!strcmp(argv[i], "--check") && strncmp(argv[i + 1], "--", 2) != 0) return argv[i + 1];
    }
    return "";
}

// "job.xml" gives ".", "/job.xml" gives "/", and "a/b/job.xml" gives "a/b".
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace {

void check_all(const GW_CHECK_INPUT& in, RECORDS& records, PROBLEMS& p) {
    VBOX_JOB job;
    // A job that could not be read to its end is not judged further, since values still at their
    // defaults would bring up false problems.
    if (read_job(in, job, records, p) != 0) return;
    check_memory(job, p);
    check_durations(job, p);
    check_ports(job, p);
    check_guest_names(job, p);
    check_copies(job, in.dir, p);
    check_disks(job, in, p);
}

}  // namespace

std::vector<std::string> gw_check_job(const GW_CHECK_INPUT& in) {
    RECORDS records;
    PROBLEMS p;
    check_all(in, records, p);
    return p.lines();
}

// Unlike gw_check_job it keeps the notes and the places. job_path is set even when the job could
// not be read, so the caller can still print where the problem is.
std::vector<GW_CHECK_PROBLEM> gw_check_job_located(const GW_CHECK_INPUT& in,
                                                   std::string& job_path) {
    RECORDS records;
    PROBLEMS p;
    check_all(in, records, p);
    job_path = in.job_file;
    if (job_path.empty()) talox_resolve_filename_s("vbox_job.xml", job_path);
    return p.found;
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
        // Takes the file name by the same rule as check_file_argument; if the two differed, the
        // file would be listed as an unknown word.
        if (!strcmp(argv[i], "--check")) {
            known = true;
            if (i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0) ++i;
            continue;
        }
        // There is no break after a match, so a value word is compared with the rest of the table.
        // In "--trickle --ncpus 4" the value --ncpus still matches its later row and takes the 4.
        // In "--ncpus --trickle 5" the row of --trickle is already past, so 5 is reported as
        // unknown.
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
    // Each word is quoted, with a space between: 'foo' 'bar'.
    for (const std::string& w : unknown) words += (words.empty() ? "'" : " '") + w + "'";
    vboxlog_msg(
        "Command line: ignoring %s, not an option of this version (guestwarden --help lists them).",
        words.c_str());
}

// The word counts wherever it stands, even where another option would take it as its value.
bool gw_check_requested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--check")) return true;
    }
    return false;
}

int gw_check_main(int argc, char** argv) {
    GW_CHECK_INPUT in;
    in.job_file = check_file_argument(argc, argv);
    // Images and copied files are looked for beside the named job file: "--check
    // jobs/a/vbox_job.xml" checks the files in jobs/a.
    in.dir = in.job_file.empty() ? "." : directory_of(in.job_file);
    VBOX_COMMAND_LINE cl;
    vbox_scan_command_line(argc, argv, cl);
    // Only the image number is used from the command line; the other options don't change what is
    // checked.
    in.vm_image = cl.vm_image;
    std::string path;
    size_t problems = 0;
    for (const GW_CHECK_PROBLEM& p : gw_check_job_located(in, path)) {
        printf("%s:%d:%d: %s%s: %s\n", path.c_str(), p.line, p.column, p.is_note ? "note: " : "",
               p.element.c_str(), p.what.c_str());
        // Notes are printed but not counted, so a job with notes alone still gets the "no problems
        // found" line and exit status 0.
        if (!p.is_note) ++problems;
    }
    const std::string name = in.job_file.empty() ? "vbox_job.xml" : in.job_file;
    if (!problems) printf("%s: no problems found\n", name.c_str());
    fflush(stdout);
    return problems ? 1 : 0;
}
