/*
 * Holds, copies, writes and reads the record stored as an app_init_data element. Writing goes in a
 * fixed order: write_identity opens the element, write_run adds the numeric fields, the nested
 * records follow and the closing tag comes last. Reading accepts elements in any order: each tag
 * is offered to parse_nested, then parse_texts, then parse_numbers, and is skipped if none takes
 * it. The record owns project_preferences as a malloc string, which clear(), copy() and
 * parse_nested replace and the destructor frees. A new field has to be added to clear(), copy(), a
 * writer and a parser alike.
 */
#include "records/app_init_data.h"

#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/util.h"
#include "records/prefs_util.h"

namespace {

// N is deduced from the destination, so this accepts only real arrays, and a pointer does not
// compile. A longer src is cut to N - 1 characters and terminated.
template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
    snprintf(dst, N, "%s", src);
}

// The result comes from strdup, so it is released with free, like every other value of
// project_preferences.
char* dup_or_null(const char* s) { return s ? strdup(s) : nullptr; }

// Reads a text field cut to fit, with one more round of unescaping: the
// writer escapes the stored name once, and the stored form may itself hold
// escapes as literal text.
bool parse_name(XML_PARSER& xp, const char* name, char* buf, int len) {
    // The whole text is unescaped in a string before it is cut to len, so the end of buf cannot
    // split an escape sequence and leave half of it as literal text.
    std::string s;
    if (!xp.parse_string(name, s)) return false;
    xml_unescape(s);
    snprintf(buf, len, "%s", s.c_str());
    return true;
}

// The member name doubles as the tag name, so renaming a member changes the file format. The
// member must be an array, since sizeof gives the limit for the cut. Needs xp and a in scope.
#define TEXT(field) parse_cut_str(xp, #field, a.field, sizeof(a.field))

// The chain stops at the first call that returns true, so one tag fills one field. False means
// that none of these fields matched and the caller may try the next group.
bool parse_texts(XML_PARSER& xp, APP_INIT_DATA& a) {
    return xp.parse_int("major_version", a.major_version) ||
           xp.parse_int("minor_version", a.minor_version) || xp.parse_int("release", a.release) ||
           xp.parse_int("app_version", a.app_version) || TEXT(app_name) || TEXT(symstore) ||
           TEXT(acct_mgr_url) || xp.parse_int("userid", a.userid) ||
           xp.parse_int("teamid", a.teamid) || xp.parse_int("hostid", a.hostid) ||
           parse_name(xp, "user_name", a.user_name, sizeof(a.user_name)) ||
           parse_name(xp, "team_name", a.team_name, sizeof(a.team_name)) || TEXT(project_dir) ||
           TEXT(talox_dir) || TEXT(authenticator) || TEXT(wu_name) || TEXT(result_name) ||
           xp.parse_int("shm_key", a.shm_key) || xp.parse_int("slot", a.slot) ||
           xp.parse_int("client_pid", a.client_pid);
}

// As with TEXT, the member name is the tag name.
#define DOUBLE(field) xp.parse_double(#field, a.field)

// The second group of plain fields, tried only after parse_texts has declined the tag. Besides
// numbers it takes the flags and the text field gpu_type.
bool parse_numbers(XML_PARSER& xp, APP_INIT_DATA& a) {
    return DOUBLE(user_total_credit) || DOUBLE(user_expavg_credit) || DOUBLE(host_total_credit) ||
           DOUBLE(host_expavg_credit) || DOUBLE(resource_share_fraction) || DOUBLE(rsc_fpops_est) ||
           DOUBLE(rsc_fpops_bound) || DOUBLE(rsc_memory_bound) || DOUBLE(rsc_disk_bound) ||
           DOUBLE(computation_deadline) || DOUBLE(wu_cpu_time) || DOUBLE(starting_elapsed_time) ||
           xp.parse_bool("using_sandbox", a.using_sandbox) ||
           xp.parse_bool("vm_extensions_disabled", a.vm_extensions_disabled) ||
           DOUBLE(checkpoint_period) || TEXT(gpu_type) ||
           xp.parse_int("gpu_device_num", a.gpu_device_num) ||
           xp.parse_int("gpu_opencl_dev_index", a.gpu_opencl_dev_index) || DOUBLE(gpu_usage) ||
           DOUBLE(ncpus) || DOUBLE(fraction_done_start) || DOUBLE(fraction_done_end) ||
           xp.parse_bool("vbox_window", a.vbox_window);
}

#undef TEXT
#undef DOUBLE

// The nested records and project_preferences. Sets retval and returns true
// when the tag was one of them.
bool parse_nested(FILE* f, XML_PARSER& xp, APP_INIT_DATA& a, int& retval) {
    retval = 0;
    if (xp.match_tag("project_preferences")) {
        // A repeated element replaces the text of the earlier one.
        char* text = nullptr;
        // Reads on from f directly, so f must be the stream that xp is parsing.
        retval = dup_element(f, "project_preferences", &text);
        // The old text is released only once the new one has been read; after a failure the record
        // keeps what it had, and the error goes back through retval.
        if (!retval) {
            free(a.project_preferences);
            a.project_preferences = text;
        }
        return true;
    }
    if (xp.match_tag("global_preferences")) {
        // parse() requires both of these, but their contents are not used afterwards; only its
        // return value is passed on.
        bool venue_matched = false;
        GLOBAL_PREFS_MASK mask;
        retval = a.global_preferences.parse(xp, "", venue_matched, mask);
        return true;
    }
    // For host_info and proxy_info retval stays 0, so neither can end the reading of the file.
    if (xp.match_tag("host_info")) {
        a.host_info.parse(xp, false);
        return true;
    }
    if (xp.match_tag("proxy_info")) {
        a.proxy_info.parse(xp);
        return true;
    }
    return false;
}

// An empty value writes no element. The reader starts from a cleared record, so the field still
// comes back empty.
void write_text(FILE* f, const char* name, const char* value) {
    if (value[0]) fprintf(f, "<%s>%s</%s>\n", name, value, name);
}

// For the names that parse_name reads back. As in write_text, an empty value writes no element.
void write_escaped(FILE* f, const char* name, const char* value) {
    if (!value[0]) return;
    char buf[2048];
    xml_escape(value, buf, sizeof(buf));
    fprintf(f, "<%s>%s</%s>\n", name, buf, name);
}

// Must run first, because its format string opens the app_init_data element that
// write_init_data_file closes at the end.
void write_identity(FILE* f, const APP_INIT_DATA& a) {
    fprintf(f,
            "<app_init_data>\n<major_version>%d</major_version>\n"
            "<minor_version>%d</minor_version>\n<release>%d</release>\n"
            "<app_version>%d</app_version>\n<userid>%d</userid>\n<teamid>%d</teamid>\n"
            "<hostid>%d</hostid>\n",
            a.major_version, a.minor_version, a.release, a.app_version, a.userid, a.teamid,
            a.hostid);
    write_text(f, "app_name", a.app_name);
    write_text(f, "symstore", a.symstore);
    write_text(f, "acct_mgr_url", a.acct_mgr_url);
    // Null and empty are treated alike: no element. The text goes out as stored, with the closing
    // tag directly after it and no newline added.
    if (a.project_preferences && a.project_preferences[0]) {
        fprintf(f, "<project_preferences>\n%s</project_preferences>\n", a.project_preferences);
    }
    write_escaped(f, "team_name", a.team_name);
    write_escaped(f, "user_name", a.user_name);
    write_text(f, "project_dir", a.project_dir);
    write_text(f, "talox_dir", a.talox_dir);
    write_text(f, "authenticator", a.authenticator);
    write_text(f, "wu_name", a.wu_name);
    write_text(f, "result_name", a.result_name);
}

// The arguments must stay in the order of the tags in the format strings. Doubles are written with
// %f, thus with six decimals: 0.12345678 is stored as 0.123457 and reads back as that. Flags are
// written as 1 or 0.
void write_run(FILE* f, const APP_INIT_DATA& a) {
    fprintf(f,
            "<shm_key>%d</shm_key>\n<slot>%d</slot>\n<client_pid>%d</client_pid>\n"
            "<wu_cpu_time>%f</wu_cpu_time>\n<starting_elapsed_time>%f</starting_elapsed_time>\n"
            "<using_sandbox>%d</using_sandbox>\n"
            "<vm_extensions_disabled>%d</vm_extensions_disabled>\n"
            "<user_total_credit>%f</user_total_credit>\n"
            "<user_expavg_credit>%f</user_expavg_credit>\n"
            "<host_total_credit>%f</host_total_credit>\n"
            "<host_expavg_credit>%f</host_expavg_credit>\n"
            "<resource_share_fraction>%f</resource_share_fraction>\n"
            "<checkpoint_period>%f</checkpoint_period>\n"
            "<fraction_done_start>%f</fraction_done_start>\n"
            "<fraction_done_end>%f</fraction_done_end>\n",
            a.shm_key, a.slot, a.client_pid, a.wu_cpu_time, a.starting_elapsed_time,
            a.using_sandbox ? 1 : 0, a.vm_extensions_disabled ? 1 : 0, a.user_total_credit,
            a.user_expavg_credit, a.host_total_credit, a.host_expavg_credit,
            a.resource_share_fraction, a.checkpoint_period, a.fraction_done_start,
            a.fraction_done_end);
    // gpu_type is written here even when it is empty, unlike the texts that go through write_text.
    fprintf(f,
            "<gpu_type>%s</gpu_type>\n<gpu_device_num>%d</gpu_device_num>\n"
            "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n<gpu_usage>%f</gpu_usage>\n"
            "<ncpus>%f</ncpus>\n<rsc_fpops_est>%f</rsc_fpops_est>\n"
            "<rsc_fpops_bound>%f</rsc_fpops_bound>\n<rsc_memory_bound>%f</rsc_memory_bound>\n"
            "<rsc_disk_bound>%f</rsc_disk_bound>\n"
            "<computation_deadline>%f</computation_deadline>\n"
            "<vbox_window>%d</vbox_window>\n",
            a.gpu_type, a.gpu_device_num, a.gpu_opencl_dev_index, a.gpu_usage, a.ncpus,
            a.rsc_fpops_est, a.rsc_fpops_bound, a.rsc_memory_bound, a.rsc_disk_bound,
            a.computation_deadline, a.vbox_window ? 1 : 0);
}

}  // namespace

// The pointer must be null before clear() runs, because clear() frees it.
APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) { clear(); }

// copy() also frees the old pointer, so it has to start as null here too.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& a) : project_preferences(nullptr) { copy(a); }

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& a) {
    if (this != &a) copy(a);
    return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() { free(project_preferences); }

// Gives this record its own duplicate of the preferences text, so the two records can be changed
// and destroyed independently. A field left out here would silently not be copied.
void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
    // Copying onto itself would make copy_text print a buffer into itself, which snprintf does not
    // allow.
    if (this == &a) return;
    char* prefs = dup_or_null(a.project_preferences);
    // From here until prefs is stored below, the member points to freed memory, so nothing in
    // between may read it or leave the function.
    free(project_preferences);
    major_version = a.major_version;
    minor_version = a.minor_version;
    release = a.release;
    app_version = a.app_version;
    copy_text(app_name, a.app_name);
    copy_text(symstore, a.symstore);
    copy_text(acct_mgr_url, a.acct_mgr_url);
    project_preferences = prefs;
    userid = a.userid;
    teamid = a.teamid;
    hostid = a.hostid;
    copy_text(user_name, a.user_name);
    copy_text(team_name, a.team_name);
    copy_text(project_dir, a.project_dir);
    copy_text(talox_dir, a.talox_dir);
    copy_text(wu_name, a.wu_name);
    copy_text(result_name, a.result_name);
    copy_text(authenticator, a.authenticator);
    slot = a.slot;
    client_pid = a.client_pid;
    user_total_credit = a.user_total_credit;
    user_expavg_credit = a.user_expavg_credit;
    host_total_credit = a.host_total_credit;
    host_expavg_credit = a.host_expavg_credit;
    resource_share_fraction = a.resource_share_fraction;
    host_info = a.host_info;
    proxy_info = a.proxy_info;
    global_preferences = a.global_preferences;
    starting_elapsed_time = a.starting_elapsed_time;
    using_sandbox = a.using_sandbox;
    vm_extensions_disabled = a.vm_extensions_disabled;
    rsc_fpops_est = a.rsc_fpops_est;
    rsc_fpops_bound = a.rsc_fpops_bound;
    rsc_memory_bound = a.rsc_memory_bound;
    rsc_disk_bound = a.rsc_disk_bound;
    computation_deadline = a.computation_deadline;
    fraction_done_start = a.fraction_done_start;
    fraction_done_end = a.fraction_done_end;
    copy_text(gpu_type, a.gpu_type);
    gpu_device_num = a.gpu_device_num;
    gpu_opencl_dev_index = a.gpu_opencl_dev_index;
    gpu_usage = a.gpu_usage;
    ncpus = a.ncpus;
    vbox_window = a.vbox_window;
    checkpoint_period = a.checkpoint_period;
    shm_key = a.shm_key;
    wu_cpu_time = a.wu_cpu_time;
}

// Releases the preferences and resets every field. project_preferences must be null or a malloc
// string at this point, so the constructor sets it before calling.
void APP_INIT_DATA::clear() {
    major_version = minor_version = release = app_version = 0;
    app_name[0] = symstore[0] = acct_mgr_url[0] = 0;
    free(project_preferences);
    // Without this, the next clear() or the destructor would free the same block again.
    project_preferences = nullptr;
    userid = teamid = hostid = 0;
    user_name[0] = team_name[0] = project_dir[0] = talox_dir[0] = 0;
    wu_name[0] = result_name[0] = authenticator[0] = 0;
    slot = client_pid = 0;
    user_total_credit = user_expavg_credit = host_total_credit = host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear_host_info();
    proxy_info.clear();
    global_preferences.defaults();
    starting_elapsed_time = 0;
    using_sandbox = vm_extensions_disabled = false;
    rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = fraction_done_end = 0;
    gpu_type[0] = 0;
    // -1 rather than 0 keeps a record that names no device distinct from one that names device 0.
    gpu_device_num = gpu_opencl_dev_index = -1;
    gpu_usage = ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

// The nested records are written through an MIOFILE over the same f, so they land between the
// fields of write_run and the closing tag. The calls must keep this order for the element to be
// well formed.
int write_init_data_file(FILE* f, APP_INIT_DATA& a) {
    write_identity(f, a);
    write_run(f, a);
    MIOFILE mf;
    mf.init_file(f);
    a.host_info.write(mf, true, true);
    a.proxy_info.write(mf);
    a.global_preferences.write(mf);
    fprintf(f, "</app_init_data>\n");
    return 0;
}

// Returns 0 only when the closing tag is reached. Without a start tag the record is left
// untouched; after any later failure it holds whatever was read up to then.
int parse_init_data_file(FILE* f, APP_INIT_DATA& a) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "%s: no start tag in app init data\n", time_to_string(dtime()));
        return ERR_XML_PARSE;
    }
    a.clear();
    // Defaults for a file without these elements: the range from 0 to 1. clear() sets both ends to
    // 0, so this has to follow it.
    a.fraction_done_start = 0;
    a.fraction_done_end = 1;
    while (!xp.get_tag()) {
        // Stray text between elements is logged and passed over; it does not fail the read.
        if (!xp.item_is_tag) {
            fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n", time_to_string(dtime()),
                    xp.current_item);
            continue;
        }
        if (xp.match_tag("/app_init_data")) return 0;
        // Taken anew for each tag and before any parser consumes input, so that skip_element can
        // refer to where this element began.
        const INPUT_MARK mark(xp);
        int retval = 0;
        if (parse_nested(f, xp, a, retval)) {
            // The tag was recognised but its content could not be read, so reading ends with that
            // error instead of trying the other groups.
            if (retval) return retval;
            continue;
        }
        if (parse_texts(xp, a) || parse_numbers(xp, a)) continue;
        // An element that no group knows is skipped, so a file with additional elements still
        // loads.
        skip_element(xp, mark, "parse_init_data_file");
    }
    // The input ended before the closing tag, as with a file cut short. This counts as an error
    // even if every field had been read.
    fprintf(stderr, "%s: parse_init_data_file: no end tag\n", time_to_string(dtime()));
    return ERR_XML_PARSE;
}
