/*
 * Checks a job description by reading it with the harness's own parser while the log is diverted
 * into a collector. The logged lines are split back into start tags, end tags and messages, and
 * explained as problems. If the read succeeds, the parsed VBOX_JOB is then examined for values
 * that would be changed, ignored or refused, and for files that aren't there. Problems gather in
 * one PROBLEMS object in the order found, without repeats. The command-line entry works out which
 * file, directory and disk image to check, prints the lines and turns them into an exit status.
 */
#include "harness/guestwarden_check.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "harness/guestwarden_triggers.h"
#include "harness/vboxjob.h"
#include "harness/vboxlogging.h"
#include "lib/error_numbers.h"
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
// These lists have to follow the readers. A refused value of an element that is absent here would
// be reported as an unknown element, not as a value that wasn't accepted.
const char* const kPortForwardElements[] = {"is_remote", "host_port", "guest_port", "nports"};

// Who logged a line: the job's reader or the reader of one port_forward.
struct LOG_SOURCE {
    const char* prefix;
    const char* element;  // the element the source reads
    const char* const* known;
    // known has no terminator, so this count bounds the search.
    size_t nknown;
};
// The job's reader must stay at index 0, because explain_unexpected recognises it by that address.
// LOGGED items point into this array and are compared by pointer.
const LOG_SOURCE kSources[] = {
    {"VBOX_JOB::parse(): ", "vbox_job", kJobElements, sizeof kJobElements / sizeof *kJobElements},
    {"VBOX_PORT_FORWARD::parse(): ", "port_forward", kPortForwardElements,
     sizeof kPortForwardElements / sizeof *kPortForwardElements},
};
// The trailing space belongs to the match; what follows it is the bare item, such as "foo", "/foo"
// or "foo/".
const char* const kUnexpected = "unexpected text ";

// One line of the harness log, split into its source and its message.
struct LOGGED {
    const LOG_SOURCE* source;  // null: a line of neither reader
    std::string text;          // after the reader's prefix
    bool unexpected;           // "unexpected text X": text is X
};

// Keeps the lines in the order logged, which the pairing of start and end tags relies on.
class COLLECTOR : public VBOXLOG_SINK {
  public:
    std::vector<std::string> lines;
    void line(const std::string& message) override { lines.push_back(message); }
};

// The vector keeps the order of discovery and the set drops repeats. Two port_forward entries that
// both have host port 70000 give one line, since element and text are the same.
class PROBLEMS {
  public:
    std::vector<std::string> lines;
    void add(const std::string& element, const std::string& what) {
        std::string line = element + ": " + what;
        if (seen_.insert(line).second) lines.push_back(line);
    }

  private:
    std::set<std::string> seen_;
};

// Both numbers are passed to snprintf each time; a format with one conversion ignores the second.
// Integers arrive as doubles, so formats must use %g or %.0f, never %d. Text beyond 159 characters
// is cut.
std::string format(const char* fmt, double a, double b = 0) {
    char buf[160];
    snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// A name as it may stand in one output line: control characters replaced,
// long names cut.
std::string shown(const std::string& name) {
    std::string s;
    // Where char is signed, bytes of UTF-8 sequences are negative; the c >= 0 test lets them
    // through instead of turning them into question marks.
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

// For example "VBOX_JOB::parse(): unexpected text /foo" becomes the job's source, text "/foo" and
// unexpected set. Since unexpected is set only after a prefix matched, an unexpected item has a
// non-null source.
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
    // Safe to dereference because the caller passes only items marked unexpected, and split gives
    // those a source.
    const LOG_SOURCE& src = *log[i].source;
    std::string item = log[i].text;
    // A self-closing element is logged with its slash, as "foo/". It has no end tag to look for,
    // so it accounts for just its own line.
    const bool self_closing = !item.empty() && item.back() == '/';
    if (self_closing) item.pop_back();
    // Elements of the nested reader get a path, so a refused host_port is reported as
    // "port_forward/host_port".
    const std::string element = &src == &kSources[0] ? item : std::string(src.element) + "/" + item;
    if (!item.empty() && item[0] == '/') {
        p.add(src.element, "end tag <" + item + "> without its start tag; ignored");
        return i;
    }
    if (is_known(src, item)) {
        p.add(element,
              "value not accepted (malformed, out of range or too long); the element "
              "is ignored");
        // Skipping to the end tag swallows the lines logged for the refused value in between, so
        // one bad element gives one problem. Without an end tag only this item is consumed, and
        // the lines after it are explained on their own.
        const size_t end = self_closing ? i : find_end_tag(log, i, item);
        return end == std::string::npos ? i : end;
    }
    // The end tag is what tells an unknown element from stray text. Items "foo", "bar", "/foo"
    // give the single problem "foo: unknown element; ignored" and the index of "/foo"; a lone
    // "bar" falls through to the unexpected-text problem below.
    const size_t end = self_closing ? i : find_end_tag(log, i, item);
    if (end != std::string::npos) {
        p.add(element, "unknown element; ignored");
        return end;
    }
    p.add(src.element, "unexpected text " + shown(log[i].text) + "; ignored");
    return i;
}

// The element a reader's other lines are about.
std::string element_of_line(const LOGGED& l) {
    // The counts 10 and 19 are the lengths of the literals beside them and must change with them.
    // The reader's prefix is already gone from the text here.
    if (l.text.compare(0, 10, "port range") == 0) return "port_forward";
    if (l.text.compare(0, 19, "can't open job file") == 0) return "vbox_job.xml";
    return l.source ? l.source->element : "vbox_job";
}

void explain_log(const std::vector<std::string>& lines, PROBLEMS& p) {
    // The lines are split in a first pass because explaining a start tag looks ahead for its end
    // tag.
    std::vector<LOGGED> log;
    for (const std::string& line : lines) log.push_back(split(line));
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].unexpected) {
            // The returned index is the last item dealt with, and the loop's own increment then
            // moves past it.
            i = explain_unexpected(log, i, p);
        } else {
            p.add(element_of_line(log[i]), log[i].text);
        }
    }
}

int read_job(const GW_CHECK_INPUT& in, VBOX_JOB& job, PROBLEMS& p) {
    COLLECTOR collector;
    // Until the sink is put back below, harness log lines land in the collector. An early return
    // added in between would leave the log pointing at a destroyed local object.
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
            // Logged under the job reader's prefix on purpose: split then recognises the line and
            // element_of_line files it under vbox_job.xml. The wording has to match the text
            // tested there.
            vboxlog_msg("VBOX_JOB::parse(): can't open job file %s", in.job_file.c_str());
            r = ERR_FOPEN;
        }
    }
    vboxlog_set_sink(previous);
    explain_log(collector.lines, p);
    // Follows explain_log so that the specific complaints come before this general one. A file
    // that couldn't be opened is already covered by its logged line.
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
    // Written as a negation so that a NaN is caught along with zero and negative sizes; mb <= 0
    // would let it pass.
    if (!(mb > 0)) {
        p.add("memory_size_mb",
              format("not set or not positive (%g); VirtualBox refuses the VM", mb));
    } else if (mb >= 2147483647.0) {
        p.add("memory_size_mb", format("%g MB is clamped to 2147483647 MB", mb));
    } else if (mb != std::floor(mb)) {
        // Since mb is positive here, floor equals cutting off the fraction: 512.5 is reported as
        // cut to 512, and 0.5 as cut to 0.
        p.add("memory_size_mb", format("%g MB is cut to %.0f MB", mb, std::floor(mb)));
    }
}

void check_port(const char* element, const char* side, int port, PROBLEMS& p) {
    if (port < 0 || port > kMaxPort) {
        // The side makes the subject of the sentence, as in "host port 70000 is not a port",
        // because port_forward has two ports under one element name.
        p.add(element, std::string(side) + format(" %.0f is not a port (1..65535); VirtualBox "
                                                  "refuses the rule",
                                                  port));
    }
}

void check_ports(const VBOX_JOB& job, PROBLEMS& p) {
    if (job.pf_host_port) {
        p.add("pf_host_port",
              "ignored; the host port comes from the checkpoint record or is "
              "chosen when the VM is created");
    }
    // The range tests run before the network test, so a job without a network can get both a
    // bad-port line and an "ignored" line for the same element.
    check_port("pf_guest_port", "guest port", job.pf_guest_port, p);
    for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
        check_port("port_forward", "host port", pf.host_port, p);
        check_port("port_forward", "guest port", pf.guest_port, p);
    }
    // What follows applies to jobs without a network, where the forwarding settings have no
    // effect.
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

// The two tests are independent, so one name can give two problems: the guest has nowhere to write
// the file, and the harness wouldn't use that name.
void check_guest_name(const GUEST_NAME& g, const std::string& name, const VBOX_JOB& job,
                      PROBLEMS& p) {
    if (!job.enable_shared_directory) {
        p.add(g.element, "the guest can't write it: enable_shared_directory is not set");
    }
    if (!gw_is_safe_trigger_name(name)) {
        p.add(g.element,
              shown(name) + " is not a plain file name of at most 255 characters; " + g.refusal);
    }
}

void check_guest_names(const VBOX_JOB& job, PROBLEMS& p) {
    const GUEST_NAME reads[] = {
        {"completion_trigger_file", "the harness refuses to read it"},
        {"temporary_exit_trigger_file", "the harness refuses to read it"},
        {"fraction_done_filename", "the harness refuses to read it"},
    };
    // Runs parallel to reads: entry i here belongs to entry i there. A new name needs a line in
    // both arrays and a higher bound in the loop below.
    const std::string* values[] = {&job.completion_trigger_file, &job.temporary_exit_trigger_file,
                                   &job.fraction_done_filename};
    for (size_t i = 0; i < 3; ++i) {
        // An empty string stands for an element that isn't in use and isn't checked. The entries
        // of the two lists below get no such exemption.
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
        // Nothing is copied without the shared directory, so missing source files aren't worth a
        // line each.
        return;
    }
    for (const std::string& f : job.copy_to_shared) {
        if (!gw_is_safe_trigger_name(f)) {
            p.add("copy_to_shared", shown(f) +
                                        " is not a plain file name; its copy would not "
                                        "land directly in shared/");
        }
        // A copy already in shared/ counts as present. The test also runs for a name refused just
        // above, so a bad name that doesn't exist either gives two lines.
        if (!exists_in(dir, f) && !exists_in(dir, "shared/" + f)) {
            p.add("copy_to_shared", shown(f) + " is missing");
        }
    }
}

void require_file(const std::string& dir, const char* element, const std::string& name,
                  PROBLEMS& p) {
    if (!exists_in(dir, name)) p.add(element, name + " is missing");
}

void check_disks(const VBOX_JOB& job, const GW_CHECK_INPUT& in, PROBLEMS& p) {
    if (job.enable_isocontextualization) {
        require_file(in.dir, "enable_isocontextualization", "vm_isocontext.iso", p);
        if (job.enable_cache_disk) require_file(in.dir, "enable_cache_disk", "vm_cache.vdi", p);
        // With the ISO the ordinary disk image isn't required, so its check below is skipped.
        return;
    }
    if (job.enable_cache_disk) {
        p.add("enable_cache_disk",
              "ignored: the cache disk is attached only with "
              "enable_isocontextualization");
    }
    // Index 0 means the plain name; index 3 gives "vm_image_3.vdi".
    const std::string image = in.vm_image ? "vm_image_" + std::to_string(in.vm_image) + ".vdi"
                                          : std::string("vm_image.vdi");
    require_file(in.dir, "disk image", image, p);
}

// The word after --check when it names a file rather than another option.
std::string check_file_argument(int argc, char** argv) {
    // The bound i + 1 < argc keeps the look at the next word inside argv. "--check job/a.xml"
    // gives "job/a.xml", while "--check --vmimage 2" gives an empty string, which selects the
    // slot's own file.
    for (int i = 1; i + 1 < argc; ++i) {
        if (!strcmp(argv[i], "--check") && strncmp(argv[i + 1], "--", 2) != 0) return argv[i + 1];
    }
    return "";
}

// "job/a.xml" gives "job" and "a.xml" gives ".". "/a.xml" needs its own case, because the text
// before its slash is empty and wouldn't name the root.
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> gw_check_job(const GW_CHECK_INPUT& in) {
    PROBLEMS p;
    VBOX_JOB job;
    // The fields of a job that failed to read can't be relied on, so the checks below would report
    // problems that aren't the job's.
    if (read_job(in, job, p) != 0) return p.lines;
    check_memory(job, p);
    check_durations(job, p);
    check_ports(job, p);
    check_guest_names(job, p);
    check_copies(job, in.dir, p);
    check_disks(job, in, p);
    return p.lines;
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
    // Uses the shared command-line scanner for the image index, so --vmimage needs no parsing of
    // its own here.
    vbox_scan_command_line(argc, argv, cl);
    in.vm_image = cl.vm_image;
    const std::vector<std::string> problems = gw_check_job(in);
    for (const std::string& line : problems) printf("%s\n", line.c_str());
    // This default is just the label for the closing message; the check itself has already run
    // with the empty name.
    const std::string name = in.job_file.empty() ? "vbox_job.xml" : in.job_file;
    if (problems.empty()) printf("%s: no problems found\n", name.c_str());
    fflush(stdout);
    return problems.empty() ? 0 : 1;
}
