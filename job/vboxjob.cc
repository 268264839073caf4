/*
 * Reads an XML job description into a VBOX_JOB by table lookup, and scans the command line for
 * values, one of which can replace the job's memory size. The parse loops take one item at a time
 * from the XML parser; read_known finds its name in a table of member pointers, stores the value
 * and reports it, and what is left goes to report_unexpected. A port_forward element starts a
 * nested loop on the same parser and listener, and its range is unfolded into single rules.
 * Records pass through a listener that caps the unexpected ones before they reach the caller's
 * listener or the log.
 */
#include "job/vboxjob.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "job/vboxlogging.h"
#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/resolve.h"
#include "lib/util.h"

namespace {

const long long kMaxPort = 65535;
// These names go into the reader field of the records; the prefix of a log line and the choice of
// table in vbox_job_element_names depend on them.
const char* const kJobReader = "vbox_job";
const char* const kRuleReader = "port_forward";

// Logs each record that tells of a problem, as it is found.
class LOGGING_LISTENER : public VBOX_JOB_LISTENER {
  public:
    void found(const VBOX_JOB_RECORD& record) override {
        // An empty text means there is nothing to log. The text is passed as an argument to %s
        // because content from the job file may hold percent signs.
        const std::string text = vbox_job_log_text(record);
        if (!text.empty()) vboxlog_msg("%s", text.c_str());
    }
};

// Where an item began in the file.
struct SPOT {
    long line = 0, column = 0;
};

// One reading: its parser and its listener.
struct READING {
    // Both are references, so the parser and the listener must outlive the reading. A nested rule
    // is given the same two, which keeps its records in the same stream.
    XML_PARSER& xp;
    VBOX_JOB_LISTENER& listener;

    // Where the item in current_item began.
    SPOT here() const { return SPOT{xp.item_line, xp.item_column}; }

    void report(VBOX_JOB_FOUND what, const char* reader, const std::string& element,
                const std::string& text, SPOT at, long long count = 0, long long first = 0,
                long long kept = 0) const {
        VBOX_JOB_RECORD r;
        r.what = what;
        r.reader = reader;
        r.element = element;
        r.text = text;
        r.line = at.line;
        r.column = at.column;
        r.count = count;
        r.first = first;
        r.kept = kept;
        listener.found(r);
    }
};

// The name a tag item stands for: its '/' of an end tag or of a
// self-closing tag left off.
std::string tag_name(const char* item) {
    // Both "/x" and "x/" give "x". The checks for empty keep the access to front and back valid,
    // also after a lone "/" has been erased to nothing.
    std::string name = item;
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    if (!name.empty() && name.back() == '/') name.pop_back();
    return name;
}

// One element a reader knows, and where its value goes in a record of type
// T: a text, a number, a flag, a whole number, a list of texts, or read by
// a function of its own.
template <class T>
struct ELEMENT {
    // The helper functions below set exactly one of the pointers that follow. read_element takes
    // the first that is not null, and an entry with none set would end in a call through a null
    // own.
    const char* name;
    std::string T::*text;
    double T::*number;
    bool T::*flag;
    int T::*whole;
    std::vector<std::string> T::*texts;
    bool (*own)(READING&, T&);
};

template <class T>
ELEMENT<T> text_element(const char* name, std::string T::*m) {
    return {name, m, nullptr, nullptr, nullptr, nullptr, nullptr};
}
template <class T>
ELEMENT<T> number_element(const char* name, double T::*m) {
    return {name, nullptr, m, nullptr, nullptr, nullptr, nullptr};
}
template <class T>
ELEMENT<T> flag_element(const char* name, bool T::*m) {
    return {name, nullptr, nullptr, m, nullptr, nullptr, nullptr};
}
template <class T>
ELEMENT<T> whole_element(const char* name, int T::*m) {
    return {name, nullptr, nullptr, nullptr, m, nullptr, nullptr};
}
template <class T>
ELEMENT<T> list_element(const char* name, std::vector<std::string> T::*m) {
    return {name, nullptr, nullptr, nullptr, nullptr, m, nullptr};
}
template <class T>
ELEMENT<T> own_element(const char* name, bool (*read)(READING&, T&)) {
    return {name, nullptr, nullptr, nullptr, nullptr, nullptr, read};
}

std::string number_text(double v) {
    char buf[64];
    // 17 significant digits are enough to bring a double back exactly: 600 prints as 600, and 0.1
    // as 0.10000000000000001.
    snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Reads the element in current_item into `into`; false when its value is
// refused. `value` receives the value read, as text.
template <class T>
bool read_element(READING& r, const ELEMENT<T>& e, T& into, std::string& value) {
    XML_PARSER& xp = r.xp;
    if (e.text) {
        if (!xp.parse_string(e.name, into.*e.text)) return false;
        value = into.*e.text;
    } else if (e.number) {
        if (!xp.parse_double(e.name, into.*e.number)) return false;
        value = number_text(into.*e.number);
    } else if (e.flag) {
        if (!xp.parse_bool(e.name, into.*e.flag)) return false;
        value = into.*e.flag ? "1" : "0";
    } else if (e.whole) {
        if (!xp.parse_int(e.name, into.*e.whole)) return false;
        value = std::to_string(into.*e.whole);
    } else if (e.texts) {
        // Parsed into value first, so a refused element adds nothing to the list.
        if (!xp.parse_string(e.name, value)) return false;
        (into.*e.texts).push_back(value);
    } else {
        // value stays empty on this path: the function stores its result itself, and the VALUE
        // record carries no text.
        return e.own(r, into);
    }
    return true;
}

// What became of a tag looked up in a reader's table.
struct LOOKUP {
    enum { NOT_KNOWN, READ, REFUSED } outcome;
    std::string element, item;  // the element's name, the tag as read
    SPOT at;                    // where the tag began
};

// Looks the tag in current_item up in `table` and reads it into `into`;
// the value read is reported at once, a refused one left to the caller.
template <class T, size_t N>
LOOKUP read_known(READING& r, const ELEMENT<T> (&table)[N], const char* reader, T& into) {
    // Name, tag and place are copied before anything is read, since reading the value can move the
    // parser on, and here() would then give a later spot.
    LOOKUP l{LOOKUP::NOT_KNOWN, tag_name(r.xp.current_item), r.xp.current_item, r.here()};
    // An end tag is not looked up, even under a known name: with its '/' stripped, "/os_name"
    // would otherwise match os_name and be read as a start tag.
    if (l.item[0] == '/') return l;
    for (const ELEMENT<T>& e : table) {
        if (l.element != e.name) continue;
        std::string value;
        if (!read_element(r, e, into, value)) {
            l.outcome = LOOKUP::REFUSED;
            return l;
        }
        l.outcome = LOOKUP::READ;
        // For a port_forward this record follows those of the rule's content, though its line and
        // column are those of the start tag.
        r.report(VBOX_JOB_FOUND::VALUE, reader, l.element, value, l.at);
        return l;
    }
    return l;
}

bool read_rule(READING& r, VBOX_JOB& job);
bool read_upload(READING& r, VBOX_JOB& job);

// The job's elements. Their readers try each in turn after a start tag.
const ELEMENT<VBOX_JOB> kJobElements[] = {
    text_element("vm_disk_controller_type", &VBOX_JOB::vm_disk_controller_type),
    text_element("vm_disk_controller_model", &VBOX_JOB::vm_disk_controller_model),
    text_element("os_name", &VBOX_JOB::os_name),
    number_element("memory_size_mb", &VBOX_JOB::memory_size_mb),
    number_element("job_duration", &VBOX_JOB::job_duration),
    number_element("minimum_checkpoint_interval", &VBOX_JOB::minimum_checkpoint_interval),
    text_element("fraction_done_filename", &VBOX_JOB::fraction_done_filename),
    flag_element("enable_cern_dataformat", &VBOX_JOB::enable_cern_dataformat),
    flag_element("enable_network", &VBOX_JOB::enable_network),
    flag_element("network_bridged_mode", &VBOX_JOB::network_bridged_mode),
    flag_element("enable_shared_directory", &VBOX_JOB::enable_shared_directory),
    flag_element("enable_floppyio", &VBOX_JOB::enable_floppyio),
    flag_element("enable_cache_disk", &VBOX_JOB::enable_cache_disk),
    flag_element("enable_isocontextualization", &VBOX_JOB::enable_isocontextualization),
    flag_element("enable_remotedesktop", &VBOX_JOB::enable_remotedesktop),
    flag_element("enable_quib", &VBOX_JOB::enable_quib),
    flag_element("enable_graphics_support", &VBOX_JOB::enable_graphics_support),
    flag_element("enable_vm_savestate_usage", &VBOX_JOB::enable_vm_savestate_usage),
    flag_element("disable_automatic_checkpoints", &VBOX_JOB::disable_automatic_checkpoints),
    whole_element("pf_guest_port", &VBOX_JOB::pf_guest_port),
    whole_element("pf_host_port", &VBOX_JOB::pf_host_port),
    list_element("copy_to_shared", &VBOX_JOB::copy_to_shared),
    list_element("trickle_trigger_file", &VBOX_JOB::trickle_trigger_files),
    text_element("completion_trigger_file", &VBOX_JOB::completion_trigger_file),
    text_element("temporary_exit_trigger_file", &VBOX_JOB::temporary_exit_trigger_file),
    own_element("intermediate_upload_file", &read_upload),
    own_element("port_forward", &read_rule),
};

// The elements of one port_forward rule.
const ELEMENT<VBOX_PORT_FORWARD> kRuleElements[] = {
    flag_element("is_remote", &VBOX_PORT_FORWARD::is_remote),
    whole_element("host_port", &VBOX_PORT_FORWARD::host_port),
    whole_element("guest_port", &VBOX_PORT_FORWARD::guest_port),
    whole_element("nports", &VBOX_PORT_FORWARD::nports),
};

// Appends the rule, or the range of rules it stands for. A range is cut where
// either side would pass the highest port, so it stays finite and no port
// number wraps.
void add_port_forward(READING& r, SPOT at, std::vector<VBOX_PORT_FORWARD>& list,
                      const VBOX_PORT_FORWARD& pf) {
    if (pf.nports < 0) {
        r.report(VBOX_JOB_FOUND::RANGE_IGNORED, kJobReader, kRuleReader, "", at, pf.nports,
                 pf.host_port);
        return;
    }
    if (pf.nports == 0) {
        list.push_back(pf);
        return;
    }
    // i is a long long, so adding it to a port can't overflow an int. With host port 65534, guest
    // port 80 and 5 ports, i = 0 and 1 give host ports 65534 and 65535, and i = 2 would give
    // 65536: two rules stay and the record's kept is 2. The test on i itself bounds ranges that
    // start at zero or below, which would otherwise run longer.
    for (long long i = 0; i < pf.nports; ++i) {
        if (pf.host_port + i > kMaxPort || pf.guest_port + i > kMaxPort || i >= kMaxPort) {
            r.report(VBOX_JOB_FOUND::RANGE_CUT, kJobReader, kRuleReader, "", at, pf.nports,
                     pf.host_port, i);
            return;
        }
        VBOX_PORT_FORWARD one = pf;
        one.host_port = static_cast<int>(pf.host_port + i);
        one.guest_port = static_cast<int>(pf.guest_port + i);
        one.nports = 0;
        list.push_back(one);
    }
}

// A rule is read whatever its body holds; only "<port_forward/>" is refused.
// Its range records stand at its start tag.
bool read_rule(READING& r, VBOX_JOB& job) {
    // read_known strips the closing '/', so "port_forward/" gets here too. It has no body, and
    // parsing one would swallow the job's own elements up to the end tag of a later rule.
    if (strcmp(r.xp.current_item, "port_forward") != 0) return false;
    const SPOT at = r.here();
    VBOX_PORT_FORWARD pf;
    // The result is not used: a rule that lacks a port or is cut short by the end of the input is
    // still added with the fields it got.
    pf.parse(r.xp, &r.listener);
    add_port_forward(r, at, job.port_forwards, pf);
    return true;
}

bool read_upload(READING& r, VBOX_JOB& job) {
    std::string file;
    // Read into a local first, so a refused element adds no entry. The constructor starts a new
    // entry with requested and done off.
    if (!r.xp.parse_string("intermediate_upload_file", file)) return false;
    VBOX_INTERMEDIATE_UPLOAD iu;
    iu.file = file;
    job.intermediate_upload_files.push_back(iu);
    return true;
}

// Reads one value argument for an option; false when the option stands last.
bool option_value(int argc, char** argv, int& i, const char* option, int& missing) {
    // Moves i on to the value, which the caller then reads as argv[i]. For an option that stands
    // last i stays put, and the false result keeps the option from being read as its own value.
    if (i + 1 < argc) {
        ++i;
        return true;
    }
    vboxlog_msg("WARNING: Command line option %s has no value; ignored.", option);
    ++missing;
    return false;
}

// An item no element of the reader took, or a value it refused.
void report_unexpected(const READING& r, const char* reader, const LOOKUP& l) {
    // A refused value's reader may have read on, past its tag.
    if (l.outcome == LOOKUP::NOT_KNOWN && !r.xp.item_is_tag) {
        // An item that was not known was not read past, so the parser still stands on it and
        // here() gives its start.
        r.report(VBOX_JOB_FOUND::UNEXPECTED_TEXT, reader, "", r.xp.current_item, r.here());
        return;
    }
    r.report(l.outcome == LOOKUP::REFUSED ? VBOX_JOB_FOUND::REFUSED_VALUE
                                          : VBOX_JOB_FOUND::UNEXPECTED_TAG,
             reader, l.element, l.item, l.at);
}

}  // namespace

std::string vbox_job_log_text(const VBOX_JOB_RECORD& r) {
    // Compared by content, not by pointer. LEFT_OUT and CANT_OPEN records keep the default reader
    // and so get the job's prefix.
    const bool rule = !strcmp(r.reader, kRuleReader);
    const std::string prefix = rule ? "VBOX_PORT_FORWARD::parse(): " : "VBOX_JOB::parse(): ";
    // Used only by the records with numbers: up to three long long values of at most 20 characters
    // each, plus the fixed words, fit in 160.
    char buf[160];
    switch (r.what) {
        case VBOX_JOB_FOUND::ROOT:
        case VBOX_JOB_FOUND::VALUE:
            return "";
        case VBOX_JOB_FOUND::UNEXPECTED_TAG:
        case VBOX_JOB_FOUND::UNEXPECTED_TEXT:
        case VBOX_JOB_FOUND::REFUSED_VALUE:
            return prefix + "unexpected text " + vboxlog_escape(r.text);
        case VBOX_JOB_FOUND::NO_HOST_PORT:
            return prefix + "unspecified host port";
        case VBOX_JOB_FOUND::NO_GUEST_PORT:
            return prefix + "unspecified guest port";
        case VBOX_JOB_FOUND::RANGE_IGNORED:
            snprintf(buf, sizeof buf, "port range of %lld ports from %lld ignored", r.count,
                     r.first);
            return prefix + buf;
        case VBOX_JOB_FOUND::RANGE_CUT:
            snprintf(buf, sizeof buf, "port range of %lld ports from %lld cut after %lld ports",
                     r.count, r.first, r.kept);
            return prefix + buf;
        case VBOX_JOB_FOUND::LEFT_OUT:
            snprintf(buf, sizeof buf, "%lld more unexpected items left out of the log", r.count);
            return prefix + buf;
        case VBOX_JOB_FOUND::CANT_OPEN:
            return prefix + "can't open job file " + r.text;
    }
    // Reached only by a value outside the enumeration. As the switch has no default case, a
    // compiler can warn about a kind that is not handled.
    return "";
}

// The pointers returned are the string literals held in the tables, so they stay valid for the
// whole run.
std::vector<const char*> vbox_job_element_names(const char* reader) {
    std::vector<const char*> names;
    if (!strcmp(reader, kJobReader)) {
        for (const auto& e : kJobElements) names.push_back(e.name);
    } else if (!strcmp(reader, kRuleReader)) {
        for (const auto& e : kRuleElements) names.push_back(e.name);
    }
    return names;
}

void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp, VBOX_JOB_LISTENER* listener) {
    LOGGING_LISTENER logging;
    READING r{xp, listener ? *listener : logging};
    const SPOT start = r.here();  // the rule's start tag, just read
    while (!xp.get_tag()) {
        if (xp.item_is_tag && !strcmp(xp.current_item, "/port_forward")) {
            // Zero stands for not given, also when the file says 0. With both ports missing only
            // the host port is reported.
            if (!host_port || !guest_port) {
                r.report(host_port ? VBOX_JOB_FOUND::NO_GUEST_PORT : VBOX_JOB_FOUND::NO_HOST_PORT,
                         kRuleReader, kRuleReader, "", start);
                return ERR_XML_PARSE;
            }
            return 0;
        }
        // Text has no name to look up, so it goes on as NOT_KNOWN with empty fields.
        LOOKUP l{LOOKUP::NOT_KNOWN, "", "", {}};
        if (xp.item_is_tag) {
            l = read_known(r, kRuleElements, kRuleReader, *this);
            if (l.outcome == LOOKUP::READ) continue;
        }
        report_unexpected(r, kRuleReader, l);
    }
    return ERR_XML_PARSE;
}

void VBOX_INTERMEDIATE_UPLOAD::clear() {
    file.clear();
    requested = false;
    done = false;
}

// The numbers and flags have no initialisers of their own, so without this call they would be
// indeterminate.
VBOX_JOB::VBOX_JOB() { clear(); }

void VBOX_JOB::clear() {
    os_name.clear();
    vm_disk_controller_type = "ide";
    vm_disk_controller_model = "PIIX4";
    memory_size_mb = 0;
    enable_cern_dataformat = false;
    enable_isocontextualization = false;
    enable_cache_disk = false;
    enable_network = false;
    network_bridged_mode = false;
    enable_shared_directory = false;
    enable_floppyio = false;
    enable_remotedesktop = false;
    enable_quib = false;
    enable_graphics_support = false;
    enable_vm_savestate_usage = false;
    disable_automatic_checkpoints = false;
    job_duration = 0;
    fraction_done_filename.clear();
    pf_guest_port = 0;
    pf_host_port = 0;
    port_forwards.clear();
    minimum_checkpoint_interval = 600;
    intermediate_upload_files.clear();
    completion_trigger_file.clear();
    temporary_exit_trigger_file.clear();
}

namespace {

// A job file may hold any number of unknown items, in its own elements and
// in its rules: the first few are passed on, the rest only counted, in one
// record at the end.
class BOUNDED_LISTENER : public VBOX_JOB_LISTENER {
  public:
    explicit BOUNDED_LISTENER(VBOX_JOB_LISTENER& to) : to_(to) {}
    ~BOUNDED_LISTENER() override {
        // Runs when the reading ends, whichever return ended it, so to_ must outlive this object.
        if (!left_out_) return;
        VBOX_JOB_RECORD r;
        r.what = VBOX_JOB_FOUND::LEFT_OUT;
        r.element = kJobReader;
        r.count = left_out_;
        to_.found(r);
    }
    void found(const VBOX_JOB_RECORD& r) override {
        const bool unexpected = r.what == VBOX_JOB_FOUND::UNEXPECTED_TAG ||
                                r.what == VBOX_JOB_FOUND::UNEXPECTED_TEXT ||
                                r.what == VBOX_JOB_FOUND::REFUSED_VALUE;
        // Only unexpected items are capped; values and the records on ports and ranges still go
        // through past the limit. With 53 unexpected items 50 are passed on and left_out_ ends at
        // 3.
        if (unexpected && passed_ >= kPassed) {
            left_out_++;
            return;
        }
        if (unexpected) passed_++;
        to_.found(r);
    }

  private:
    static constexpr long long kPassed = 50;
    VBOX_JOB_LISTENER& to_;
    long long passed_ = 0, left_out_ = 0;
};

}  // namespace

int VBOX_JOB::parse(VBOX_JOB_LISTENER* listener) {
    char path[1024];
    talox_resolve_filename("vbox_job.xml", path, sizeof(path));
    FILE* f = talox_fopen(path, "r");
    if (!f) {
        VBOX_JOB_RECORD r;
        r.what = VBOX_JOB_FOUND::CANT_OPEN;
        r.element = "vbox_job.xml";
        r.text = path;
        LOGGING_LISTENER logging;
        (listener ? *listener : logging).found(r);
        return ERR_FOPEN;
    }
    const int retval = parse(f, listener);
    fclose(f);
    return retval;
}

int VBOX_JOB::parse(FILE* f, VBOX_JOB_LISTENER* listener) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    // With another root the reading stops before any record is made, so the listener hears
    // nothing.
    if (!xp.parse_start("vbox_job")) return ERR_XML_PARSE;
    LOGGING_LISTENER logging;
    // Declared after logging so that it is destroyed first: its destructor may still send a
    // LEFT_OUT record there.
    BOUNDED_LISTENER bounded(listener ? *listener : logging);
    READING r{xp, bounded};
    r.report(VBOX_JOB_FOUND::ROOT, kJobReader, kJobReader, "", r.here());
    while (!xp.get_tag()) {
        LOOKUP l{LOOKUP::NOT_KNOWN, "", "", {}};
        if (xp.item_is_tag) {
            // Checked before the table, as this end tag is the only way to success; running out of
            // input leaves the loop for the error below.
            if (!strcmp(xp.current_item, "/vbox_job")) return 0;
            l = read_known(r, kJobElements, kJobReader, *this);
            if (l.outcome == LOOKUP::READ) continue;
        }
        report_unexpected(r, kJobReader, l);
    }
    return ERR_XML_PARSE;
}

void VBOX_COMMAND_LINE::clear() {
    trickle_period = 0;
    ncpus = 0;
    memory_size_mb = 0;
    vm_image = 0;
    register_only = false;
}

void VBOX_COMMAND_LINE::apply_memory_size(VBOX_JOB& job) const {
    // Written as a negated test so that a NaN, which atof returns for "nan", also leaves the job
    // alone.
    if (!(memory_size_mb > 0)) return;
    // 2047.2 becomes 2048. The log line has to come before the assignment because it also prints
    // the job file's value.
    const double mb = std::ceil(memory_size_mb);
    vboxlog_msg("Feature: Memory size from the command line (%.0f MB, job file %.0f MB)", mb,
                job.memory_size_mb);
    job.memory_size_mb = mb;
}

int vbox_scan_command_line(int argc, char** argv, VBOX_COMMAND_LINE& cl) {
    int missing = 0;
    for (int i = 1; i < argc; ++i) {
        // option_value runs only when the name matches, as && stops at the first false, so i moves
        // only for an option that is there.
        if (!strcmp(argv[i], "--trickle") && option_value(argc, argv, i, "--trickle", missing)) {
            // atof gives 0 for a word that is no number, the same as for an absent option. A
            // repeated option overwrites the earlier value.
            cl.trickle_period = atof(argv[i]);
        }
        if (!strcmp(argv[i], "--ncpus") && option_value(argc, argv, i, "--ncpus", missing)) {
            cl.ncpus = atof(argv[i]);
        }
        if (!strcmp(argv[i], "--memory_size_mb") &&
            option_value(argc, argv, i, "--memory_size_mb", missing)) {
            cl.memory_size_mb = atof(argv[i]);
        }
        if (!strcmp(argv[i], "--vmimage") && option_value(argc, argv, i, "--vmimage", missing)) {
            cl.vm_image = atoi(argv[i]);
        }
        if (!strcmp(argv[i], "--register_only")) cl.register_only = true;
    }
    return missing;
}
