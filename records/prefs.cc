/*
 * Reads, resets and writes computing preferences as XML, and decides whether a moment falls inside
 * the permitted hours. A file goes through parse_file to parse, which resets the record, and on to
 * parse_override, which loops over tags and hands plain values to the table-driven parse_value.
 * The mask filled alongside records which elements were accepted, and write_subset later uses it
 * to choose what to write. Reading, masking and writing have separate tables, so a new preference
 * needs an entry in several of them.
 */
#include "records/prefs.h"

#include <cstring>
#include <ctime>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "records/prefs_util.h"

// Pointer to one flag of the mask, which lets the tables below name a flag without having a mask
// object at hand.
typedef bool GLOBAL_PREFS_MASK::*MaskMember;

// clear(), set_all() and are_prefs_set() see the mask through this table alone. A flag added to
// the struct but not here would stay uninitialized after construction, since the constructor does
// nothing but call clear(), and it would not count as set.
static const MaskMember kMaskMembers[] = {
    &GLOBAL_PREFS_MASK::battery_charge_min_pct,
    &GLOBAL_PREFS_MASK::battery_max_temperature,
    &GLOBAL_PREFS_MASK::confirm_before_connecting,
    &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes,
    &GLOBAL_PREFS_MASK::cpu_usage_limit,
    &GLOBAL_PREFS_MASK::daily_xfer_limit_mb,
    &GLOBAL_PREFS_MASK::daily_xfer_period_days,
    &GLOBAL_PREFS_MASK::disk_interval,
    &GLOBAL_PREFS_MASK::disk_max_used_gb,
    &GLOBAL_PREFS_MASK::disk_max_used_pct,
    &GLOBAL_PREFS_MASK::disk_min_free_gb,
    &GLOBAL_PREFS_MASK::dont_verify_images,
    &GLOBAL_PREFS_MASK::end_hour,
    &GLOBAL_PREFS_MASK::hangup_if_dialed,
    &GLOBAL_PREFS_MASK::idle_time_to_run,
    &GLOBAL_PREFS_MASK::leave_apps_in_memory,
    &GLOBAL_PREFS_MASK::max_bytes_sec_down,
    &GLOBAL_PREFS_MASK::max_bytes_sec_up,
    &GLOBAL_PREFS_MASK::max_cpus,
    &GLOBAL_PREFS_MASK::max_ncpus_pct,
    &GLOBAL_PREFS_MASK::net_end_hour,
    &GLOBAL_PREFS_MASK::net_start_hour,
    &GLOBAL_PREFS_MASK::network_wifi_only,
    &GLOBAL_PREFS_MASK::ram_max_used_busy_pct,
    &GLOBAL_PREFS_MASK::ram_max_used_idle_pct,
    &GLOBAL_PREFS_MASK::run_if_user_active,
    &GLOBAL_PREFS_MASK::run_gpu_if_user_active,
    &GLOBAL_PREFS_MASK::run_on_batteries,
    &GLOBAL_PREFS_MASK::start_hour,
    &GLOBAL_PREFS_MASK::suspend_cpu_usage,
    &GLOBAL_PREFS_MASK::suspend_if_no_recent_input,
    &GLOBAL_PREFS_MASK::vm_max_used_pct,
    &GLOBAL_PREFS_MASK::work_buf_additional_days,
    &GLOBAL_PREFS_MASK::work_buf_min_days,
};

// Read by are_simple_prefs_set() alone. These flags must also stay in kMaskMembers, because
// clearing goes through that table.
static const MaskMember kSimpleMaskMembers[] = {
    &GLOBAL_PREFS_MASK::cpu_usage_limit,    &GLOBAL_PREFS_MASK::disk_max_used_gb,
    &GLOBAL_PREFS_MASK::end_hour,           &GLOBAL_PREFS_MASK::idle_time_to_run,
    &GLOBAL_PREFS_MASK::net_end_hour,       &GLOBAL_PREFS_MASK::net_start_hour,
    &GLOBAL_PREFS_MASK::run_if_user_active, &GLOBAL_PREFS_MASK::run_on_batteries,
    &GLOBAL_PREFS_MASK::start_hour,
};

GLOBAL_PREFS_MASK::GLOBAL_PREFS_MASK() { clear(); }

void GLOBAL_PREFS_MASK::clear() {
    for (MaskMember m : kMaskMembers) this->*m = false;
}

void GLOBAL_PREFS_MASK::set_all() {
    for (MaskMember m : kMaskMembers) this->*m = true;
    // Has to follow the loop, which has just set this flag too. As a result, write_subset() with a
    // mask from set_all() leaves out suspend_cpu_usage.
    suspend_cpu_usage = false;
}

bool GLOBAL_PREFS_MASK::are_prefs_set() const {
    for (MaskMember m : kMaskMembers)
        if (this->*m) return true;
    return false;
}

bool GLOBAL_PREFS_MASK::are_simple_prefs_set() const {
    for (MaskMember m : kSimpleMaskMembers)
        if (this->*m) return true;
    return false;
}

// ---- time windows

bool TIME_SPAN::suspended(double hour) const {
    // Covers the 0/0 hours of a cleared record, so preferences without hours impose no
    // restriction.
    if (start_hour == end_hour) return false;
    if (start_hour == 0 && end_hour == 24) return false;
    if (start_hour == 24 && end_hour == 0) return true;
    // Plain window within one day: with 9 to 17, hour 8.5 is suspended and hour 12 is not.
    if (start_hour < end_hour) return hour < start_hour || hour > end_hour;
    // Window across midnight: with 22 to 6, hour 23 fails the second test and may run, while hour
    // 12 passes both and is suspended. The suspended part is the gap between end and start.
    return hour >= end_hour && hour < start_hour;
}

// Sorts the hours into the same special cases as suspended(), so the two must be changed together.
// It looks at the hours alone and does not consult `present`.
int TIME_SPAN::mode() const {
    if (start_hour == end_hour || (start_hour == 0 && end_hour == 24)) return Always;
    if (start_hour == 24 && end_hour == 0) return Never;
    return Between;
}

void WEEK_PREFS::clear() {
    for (TIME_SPAN& d : days) d = TIME_SPAN();
}

void WEEK_PREFS::set(int day, double start, double end) {
    if (day < 0 || day > 6) return;
    // The two-argument constructor sets `present`, and that is what makes the entry replace the
    // general hours.
    days[day] = TIME_SPAN(start, end);
}

void WEEK_PREFS::set(int day, TIME_SPAN* span) {
    // Copies the hours but not the span's own `present`, so the entry ends up present even if the
    // span was not. Callers test that flag first, as parse_day() does. A null span changes
    // nothing.
    if (span) set(day, span->start_hour, span->end_hour);
}

void WEEK_PREFS::unset(int day) {
    if (day < 0 || day > 6) return;
    // The hours stay behind in the entry, but suspended() and write_day_prefs() check `present`
    // before using them.
    days[day].present = false;
}

void TIME_PREFS::clear() {
    start_hour = 0;
    end_hour = 0;
    week.clear();
}

bool TIME_PREFS::suspended(double t) const {
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected as
    // well. The test must come before the cast, because converting an out-of-range double to an
    // integer type is undefined.
    if (!(t > -1e15 && t < 1e15)) return false;  // not a time localtime can take
    time_t seconds = static_cast<time_t>(t);
    struct tm local;
    // A moment that cannot be converted to local time counts as not suspended, so work goes on.
    if (!localtime_r(&seconds, &local)) return false;
    // Fraction of the local day in hours: 13:30:00 gives 48600 / 3600 = 13.5.
    double hour = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 3600.;
    const TIME_SPAN& day = week.days[local.tm_wday];
    // The qualified name matters for the record's own hours: a bare suspended(hour) would call
    // this method again and take the hour for seconds since the epoch. The weekday entry replaces
    // the general window completely; the two are not combined.
    return day.present ? day.TIME_SPAN::suspended(hour) : TIME_SPAN::suspended(hour);
}

// ---- preferences: life cycle

GLOBAL_PREFS::GLOBAL_PREFS() {
    compute_times.clear();
    network_times.clear();
    // Set here because neither init() nor defaults() touches it, so a record that is parsed again
    // keeps the flag its owner gave it.
    override_file_present = false;
    init();
}

void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    // Drops the weekday entries together with the daily hours. A matching venue therefore does not
    // inherit day windows from the general section.
    compute_times.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    network_times.clear();
    network_wifi_only = false;
    // Memory limits are held as fractions, unlike disk_max_used_pct, which stays a percentage. The
    // division by 100 happens in fix_value() and the multiplication back in kPrefLines.
    ram_max_used_busy_fraction = 0.5;
    ram_max_used_idle_fraction = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_fraction = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

void GLOBAL_PREFS::enabled_defaults() {
    defaults();
    disk_max_used_gb = 100;
    disk_min_free_gb = 1;
    daily_xfer_limit_mb = 10000;
    daily_xfer_period_days = 30;
    max_bytes_sec_down = 102400;
    max_bytes_sec_up = 102400;
    compute_times.start_hour = 0;
    // 23.983 is about 23:58:59. The window is thus a real one: mode() reports Between, not Always,
    // and roughly the last minute of the day is suspended.
    compute_times.end_hour = 23.983;
    network_times.start_hour = 0;
    network_times.end_hour = 23.983;
}

// Must run after defaults(), which would otherwise overwrite these values. Some of them differ
// from the defaults: run_if_user_active goes from true to false and network_wifi_only from false
// to true, so a parsed file that omits them ends up with the values set here.
void GLOBAL_PREFS::init_bools() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

void GLOBAL_PREFS::init() {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
}

// ---- preferences: reading

namespace {

// How a double element's value is stored.
enum Fix {
    kAsRead,
    kNotNegative,      // below 0 becomes 0
    kPercent,          // clamped to 0..100
    kPeriod,           // below 0.0001 becomes 60
    kFraction,         // divided by 100
    kFractionZeroAll,  // 0 counts as 100, then divided by 100
    kDropNegative,     // a negative value is ignored, mask included
};

// Ties an element name to the field that receives its value, the mask flag to raise and the rule
// to apply first. parse_value() walks the table and takes the first name that matches.
struct DoublePref {
    const char* name;
    double GLOBAL_PREFS::*field;
    MaskMember mask;
    Fix fix;
};

// For preferences whose element, field and mask flag share one name. The memory percentages are
// spelled out in the table because their fields are named as fractions.
#define GW_DOUBLE(n, fix) \
    { #n, &GLOBAL_PREFS::n, &GLOBAL_PREFS_MASK::n, fix }
const DoublePref kDoublePrefs[] = {
    GW_DOUBLE(battery_charge_min_pct, kAsRead),
    GW_DOUBLE(battery_max_temperature, kAsRead),
    GW_DOUBLE(idle_time_to_run, kAsRead),
    GW_DOUBLE(suspend_if_no_recent_input, kAsRead),
    GW_DOUBLE(suspend_cpu_usage, kAsRead),
    GW_DOUBLE(work_buf_min_days, kNotNegative),
    GW_DOUBLE(work_buf_additional_days, kNotNegative),
    GW_DOUBLE(max_ncpus_pct, kPercent),
    GW_DOUBLE(disk_interval, kNotNegative),
    GW_DOUBLE(cpu_scheduling_period_minutes, kPeriod),
    GW_DOUBLE(disk_max_used_gb, kAsRead),
    GW_DOUBLE(disk_max_used_pct, kAsRead),
    GW_DOUBLE(disk_min_free_gb, kAsRead),
    {"vm_max_used_pct", &GLOBAL_PREFS::vm_max_used_fraction, &GLOBAL_PREFS_MASK::vm_max_used_pct,
     kFraction},
    {"ram_max_used_busy_pct", &GLOBAL_PREFS::ram_max_used_busy_fraction,
     &GLOBAL_PREFS_MASK::ram_max_used_busy_pct, kFractionZeroAll},
    {"ram_max_used_idle_pct", &GLOBAL_PREFS::ram_max_used_idle_fraction,
     &GLOBAL_PREFS_MASK::ram_max_used_idle_pct, kFractionZeroAll},
    GW_DOUBLE(max_bytes_sec_up, kNotNegative),
    GW_DOUBLE(max_bytes_sec_down, kNotNegative),
    GW_DOUBLE(cpu_usage_limit, kPercent),
    GW_DOUBLE(daily_xfer_limit_mb, kDropNegative),
};
#undef GW_DOUBLE

// Like DoublePref but without a rule, as a boolean has no range to enforce.
struct BoolPref {
    const char* name;
    bool GLOBAL_PREFS::*field;
    MaskMember mask;  // null: no mask member
};

#define GW_BOOL(n) \
    { #n, &GLOBAL_PREFS::n, &GLOBAL_PREFS_MASK::n }
const BoolPref kBoolPrefs[] = {
    GW_BOOL(run_on_batteries),
    GW_BOOL(run_if_user_active),
    GW_BOOL(run_gpu_if_user_active),
    GW_BOOL(leave_apps_in_memory),
    GW_BOOL(confirm_before_connecting),
    GW_BOOL(hangup_if_dialed),
    GW_BOOL(dont_verify_images),
    GW_BOOL(network_wifi_only),
    {"host_specific", &GLOBAL_PREFS::host_specific, nullptr},
};
#undef GW_BOOL

// Needs two member pointers: `times` picks the computing or network record, and `hour` picks the
// start or end that the record inherits from TIME_SPAN.
struct HourPref {
    const char* name;
    TIME_PREFS GLOBAL_PREFS::*times;
    double TIME_SPAN::*hour;
    MaskMember mask;
};

const HourPref kHourPrefs[] = {
    {"start_hour", &GLOBAL_PREFS::compute_times, &TIME_SPAN::start_hour,
     &GLOBAL_PREFS_MASK::start_hour},
    {"end_hour", &GLOBAL_PREFS::compute_times, &TIME_SPAN::end_hour, &GLOBAL_PREFS_MASK::end_hour},
    {"net_start_hour", &GLOBAL_PREFS::network_times, &TIME_SPAN::start_hour,
     &GLOBAL_PREFS_MASK::net_start_hour},
    {"net_end_hour", &GLOBAL_PREFS::network_times, &TIME_SPAN::end_hour,
     &GLOBAL_PREFS_MASK::net_end_hour},
};

// Applies the element's rule to `v`; false when the value is to be ignored.
// A NaN passes no range check, so a bounded element ignores it.
bool fix_value(Fix fix, double& v) {
    // NaN is the one value that differs from itself. Without this test it would slip through the
    // comparisons below, since each of them is false for NaN.
    if (fix != kAsRead && v != v) return false;
    switch (fix) {
        case kAsRead:
            break;
        case kNotNegative:
            if (v < 0) v = 0;
            break;
        case kPercent:
            // For example, -5 becomes 0 and 150 becomes 100.
            v = v < 0 ? 0 : (v > 100 ? 100 : v);
            break;
        case kPeriod:
            // Catches zero and negative periods as well; 60 is also the value defaults() uses.
            if (v < 0.0001) v = 60;
            break;
        case kFraction:
            v /= 100;
            break;
        case kFractionZeroAll:
            // An element value of 0 yields 1.0, meaning the whole of memory, while 50 yields 0.5.
            v = (v == 0 ? 100 : v) / 100;
            break;
        case kDropNegative:
            // On false the caller leaves both the field and the mask flag as they were.
            return v >= 0;
    }
    return true;
}

// Tries the numeric and boolean elements in turn; true when one was read.
bool parse_value(XML_PARSER& xp, GLOBAL_PREFS& p, GLOBAL_PREFS_MASK& mask) {
    for (const DoublePref& d : kDoublePrefs) {
        // Read into a local first, so that a value fix_value() rejects does not overwrite the
        // current one.
        double v;
        if (!xp.parse_double(d.name, v)) continue;
        if (fix_value(d.fix, v)) {
            p.*d.field = v;
            mask.*d.mask = true;
        }
        // Returns true even for a rejected value, because the element has been consumed. With
        // false, parse_override() would go on to treat it as unknown and skip it.
        return true;
    }
    for (const BoolPref& b : kBoolPrefs) {
        if (!xp.parse_bool(b.name, p.*b.field)) continue;
        if (b.mask) mask.*b.mask = true;
        return true;
    }
    for (const HourPref& h : kHourPrefs) {
        // Groups as (p.*h.times).*h.hour: first the time record within the preferences, then the
        // hour within that record.
        if (!xp.parse_double(h.name, p.*h.times.*h.hour)) continue;
        mask.*h.mask = true;
        return true;
    }
    int n;
    if (xp.parse_int("max_cpus", n)) {
        // A negative count becomes 0, the default, for which write() omits the element.
        p.max_cpus = n < 0 ? 0 : n;
        mask.max_cpus = true;
        return true;
    }
    if (xp.parse_int("daily_xfer_period_days", n)) {
        // A negative period is consumed but ignored, leaving the value and its flag alone, like
        // kDropNegative for the matching transfer limit.
        if (n >= 0) {
            p.daily_xfer_period_days = n;
            mask.daily_xfer_period_days = true;
        }
        return true;
    }
    return false;
}

}  // namespace

int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* venue_name, bool& venue_matched,
                        GLOBAL_PREFS_MASK& mask) {
    init();
    // Comes after init(), whose defaults() would undo it. parse_override() skips both resets so
    // that a second file can be laid over values already read.
    init_bools();
    return parse_override(xp, venue_name, venue_matched, mask);
}

int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* venue_name, bool& venue_matched,
                                 GLOBAL_PREFS_MASK& mask) {
    char attrs[256];
    // in_venue means the loop is between a venue's tags; in_matching_venue tells whether that
    // venue is the requested one. The second is meaningful only while the first is true.
    bool in_venue = false, in_matching_venue = false;
    venue_matched = false;
    mask.clear();
    while (!xp.get_tag(attrs, sizeof attrs)) {
        if (!xp.is_tag()) continue;
        // Taken before any of the element readers below is tried, so that skip_element() has the
        // position of this tag if none of them accepts it.
        const INPUT_MARK mark(xp);
        const char* tag = xp.current_item;
        // The start tag is tolerated, so the reader works whether or not the caller has already
        // consumed it.
        if (!strcmp(tag, "global_preferences")) continue;
        if (!strcmp(tag, "/global_preferences")) return 0;
        if (in_venue) {
            if (!strcmp(tag, "/venue")) {
                // The matching venue ends the read at once. Anything after it, including further
                // general elements, stays unread and cannot override the venue's values.
                if (in_matching_venue) return 0;
                in_venue = false;
                continue;
            }
            // Inside another venue, tags are passed over until its end tag, so its values do not
            // leak into the record.
            if (!in_matching_venue) continue;
        } else if (strstr(tag, "venue")) {
            char name[256];
            parse_attr(attrs, "name", name, sizeof name);
            // A null venue_name is compared as an empty name, because strcmp() must not be given
            // null.
            in_matching_venue = !strcmp(name, venue_name ? venue_name : "");
            if (in_matching_venue) {
                // Uses defaults() rather than init() to keep the sources, mod_time and
                // host_specific already read from the general section. Preferences do not carry
                // over: if that section had max_cpus 4 and the venue does not mention it, the
                // result is 0.
                defaults();
                init_bools();
                // From here the mask describes the venue's own elements, matching the values that
                // were just reset.
                mask.clear();
                venue_matched = true;
            }
            in_venue = true;
            continue;
        }
        if (parse_cut_str(xp, "source_project", source_project, sizeof source_project)) continue;
        if (parse_cut_str(xp, "source_scheduler", source_scheduler, sizeof source_scheduler))
            continue;
        if (xp.parse_double("mod_time", mod_time)) {
            double now = dtime();
            // A time stamp ahead of this machine's clock is pulled back to the present.
            if (mod_time > now) mod_time = now;
            continue;
        }
        if (xp.match_tag("day_prefs")) {
            // The result is dropped on purpose of continuing: a block with a bad day loses just
            // its own entry and the loop goes on. Weekday entries have no mask flag.
            parse_day(xp);
            continue;
        }
        if (parse_value(xp, *this, mask)) continue;
        // Last resort, reached when no reader above recognized the element.
        skip_element(xp, mark, "GLOBAL_PREFS::parse_override");
    }
    return ERR_XML_PARSE;
}

int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    // Starts out of range so that a block without day_of_week is rejected at its end tag.
    int day = -1;
    // Hours are collected here and stored at the end tag, since day_of_week may come after them.
    // An hour that is not given stays 0: start_hour 8 alone makes the window 8 to 0, which runs
    // from 8 until midnight.
    TIME_SPAN compute, network;
    while (!xp.get_tag()) {
        if (!xp.is_tag()) continue;
        if (xp.match_tag("/day_prefs")) {
            if (day < 0 || day > 6) return ERR_XML_PARSE;
            // Stores just the kind of window the block mentioned; the other record keeps whatever
            // entry it has for that day.
            if (compute.present) compute_times.week.set(day, &compute);
            if (network.present) network_times.week.set(day, &network);
            return 0;
        }
        if (xp.parse_int("day_of_week", day)) continue;
        if (xp.parse_double("start_hour", compute.start_hour) ||
            xp.parse_double("end_hour", compute.end_hour)) {
            compute.present = true;
            continue;
        }
        if (xp.parse_double("net_start_hour", network.start_hour) ||
            xp.parse_double("net_end_hour", network.end_hour)) {
            network.present = true;
            continue;
        }
        xp.skip_unexpected(xp.current_item, true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_PARSE;
}

int GLOBAL_PREFS::parse_file(const char* filename, const char* venue_name, bool& venue_matched) {
    FILE* f = talox_fopen(filename, "r");
    // Returns before parse() can reset anything, so venue_matched is not assigned in this case
    // either.
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    // parse() requires a mask, but it is discarded here; callers that need to know which elements
    // were set must call parse() themselves.
    GLOBAL_PREFS_MASK mask;
    int retval = parse(xp, venue_name, venue_matched, mask);
    fclose(f);
    return retval;
}

// ---- preferences: writing

namespace {

// One preference line "   <name>value</name>": %d for ints and bools, %f
// for doubles (percentages as fraction times 100).
struct PrefLine {
    const char* name;
    MaskMember mask;  // null: written by write() only
    bool is_int;
    // One signature serves doubles, ints and bools, as a double holds any 32-bit int or bool
    // exactly. The lambdas in the table capture nothing, which is what lets them convert to this
    // plain function pointer.
    double (*value)(const GLOBAL_PREFS&);
};

// `expr` is evaluated inside the lambda and must refer to the record as `p`. The name is given
// without quotes because it serves both as element text and as mask member.
#define GW_LINE(n, is_int, expr)                                                                \
    {                                                                                           \
#n, &GLOBAL_PREFS_MASK::n, is_int, [](const GLOBAL_PREFS& p) -> double { return expr; } \
    }
// In the order of write().
const PrefLine kPrefLines[] = {
    {"mod_time", nullptr, false, [](const GLOBAL_PREFS& p) { return p.mod_time; }},
    GW_LINE(battery_charge_min_pct, false, p.battery_charge_min_pct),
    GW_LINE(battery_max_temperature, false, p.battery_max_temperature),
    GW_LINE(run_on_batteries, true, p.run_on_batteries),
    GW_LINE(run_if_user_active, true, p.run_if_user_active),
    GW_LINE(run_gpu_if_user_active, true, p.run_gpu_if_user_active),
    GW_LINE(suspend_if_no_recent_input, false, p.suspend_if_no_recent_input),
    GW_LINE(suspend_cpu_usage, false, p.suspend_cpu_usage),
    GW_LINE(start_hour, false, p.compute_times.start_hour),
    GW_LINE(end_hour, false, p.compute_times.end_hour),
    GW_LINE(net_start_hour, false, p.network_times.start_hour),
    GW_LINE(net_end_hour, false, p.network_times.end_hour),
    GW_LINE(leave_apps_in_memory, true, p.leave_apps_in_memory),
    GW_LINE(confirm_before_connecting, true, p.confirm_before_connecting),
    GW_LINE(hangup_if_dialed, true, p.hangup_if_dialed),
    GW_LINE(dont_verify_images, true, p.dont_verify_images),
    GW_LINE(work_buf_min_days, false, p.work_buf_min_days),
    GW_LINE(work_buf_additional_days, false, p.work_buf_additional_days),
    GW_LINE(max_ncpus_pct, false, p.max_ncpus_pct),
    GW_LINE(cpu_scheduling_period_minutes, false, p.cpu_scheduling_period_minutes),
    GW_LINE(disk_interval, false, p.disk_interval),
    GW_LINE(disk_max_used_gb, false, p.disk_max_used_gb),
    GW_LINE(disk_max_used_pct, false, p.disk_max_used_pct),
    GW_LINE(disk_min_free_gb, false, p.disk_min_free_gb),
    GW_LINE(vm_max_used_pct, false, p.vm_max_used_fraction * 100),
    GW_LINE(ram_max_used_busy_pct, false, p.ram_max_used_busy_fraction * 100),
    GW_LINE(ram_max_used_idle_pct, false, p.ram_max_used_idle_fraction * 100),
    GW_LINE(idle_time_to_run, false, p.idle_time_to_run),
    GW_LINE(max_bytes_sec_up, false, p.max_bytes_sec_up),
    GW_LINE(max_bytes_sec_down, false, p.max_bytes_sec_down),
    GW_LINE(cpu_usage_limit, false, p.cpu_usage_limit),
    GW_LINE(daily_xfer_limit_mb, false, p.daily_xfer_limit_mb),
    GW_LINE(daily_xfer_period_days, true, p.daily_xfer_period_days),
    {"override_file_present", nullptr, true,
     [](const GLOBAL_PREFS& p) -> double { return p.override_file_present; }},
    GW_LINE(network_wifi_only, true, p.network_wifi_only),
    GW_LINE(max_cpus, true, p.max_cpus),
};
#undef GW_LINE

// Order of write_subset(), which differs from that of write(). A name with no exact match in
// kPrefLines is silently left out of the output. Lines with a null mask, such as mod_time, must
// not be listed, because write_subset() applies the mask pointer without testing it.
const char* const kSubsetOrder[] = {
    "run_on_batteries",
    "run_if_user_active",
    "run_gpu_if_user_active",
    "idle_time_to_run",
    "suspend_if_no_recent_input",
    "suspend_cpu_usage",
    "start_hour",
    "end_hour",
    "net_start_hour",
    "net_end_hour",
    "leave_apps_in_memory",
    "battery_charge_min_pct",
    "battery_max_temperature",
    "confirm_before_connecting",
    "hangup_if_dialed",
    "dont_verify_images",
    "work_buf_min_days",
    "work_buf_additional_days",
    "max_ncpus_pct",
    "max_cpus",
    "cpu_scheduling_period_minutes",
    "disk_interval",
    "disk_max_used_gb",
    "disk_max_used_pct",
    "disk_min_free_gb",
    "vm_max_used_pct",
    "ram_max_used_busy_pct",
    "ram_max_used_idle_pct",
    "max_bytes_sec_up",
    "max_bytes_sec_down",
    "cpu_usage_limit",
    "daily_xfer_limit_mb",
    "daily_xfer_period_days",
    "network_wifi_only",
};

void write_line(MIOFILE& out, const PrefLine& line, const GLOBAL_PREFS& p) {
    double v = line.value(p);
    // The cast is required: %d needs an int argument, and passing the double would be undefined.
    // Doubles come out with six decimals, so a fraction of 0.75 is written as 75.000000 and reads
    // back as 0.75.
    if (line.is_int)
        out.printf("   <%s>%d</%s>\n", line.name, static_cast<int>(v), line.name);
    else
        out.printf("   <%s>%f</%s>\n", line.name, v, line.name);
}

const PrefLine* find_line(const char* name) {
    for (const PrefLine& line : kPrefLines)
        if (!strcmp(line.name, name)) return &line;
    return nullptr;
}

}  // namespace

int GLOBAL_PREFS::write(MIOFILE& out) {
    // The project's URL comes from outside: escaped, so it cannot add elements.
    char project[2048];
    // source_project holds at most 255 characters, so the buffer has room for each of them to grow
    // to eight bytes.
    xml_escape(source_project, project, sizeof project);
    out.printf("<global_preferences>\n   <source_project>%s</source_project>\n", project);
    for (const PrefLine& line : kPrefLines) {
        // The line is recognized by its mask pointer. Omitting it loses nothing, since parse()
        // starts from max_cpus 0.
        if (line.mask == &GLOBAL_PREFS_MASK::max_cpus && max_cpus == 0) continue;
        write_line(out, line, *this);
    }
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

int GLOBAL_PREFS::write_subset(MIOFILE& out, GLOBAL_PREFS_MASK& mask) {
    // Tested before any output, so an empty mask does not leave an empty element behind.
    if (!mask.are_prefs_set()) return 0;
    out.printf("<global_preferences>\n");
    for (const char* name : kSubsetOrder) {
        const PrefLine* line = find_line(name);
        // Unlike write(), this writes max_cpus even when it is 0, provided its flag is set: the
        // mask alone decides.
        if (line && mask.*line->mask) write_line(out, *line, *this);
    }
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

void GLOBAL_PREFS::write_day_prefs(MIOFILE& out) {
    for (int i = 0; i < 7; i++) {
        const TIME_SPAN& compute = compute_times.week.days[i];
        const TIME_SPAN& network = network_times.week.days[i];
        if (!compute.present && !network.present) continue;
        // The array index is the day number that parse_day() reads back and that localtime_r()
        // reports in tm_wday.
        out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", i);
        // Compute and network hours are written independently, so reading the block back marks
        // just the windows that were present. Weekday hours are rounded to two decimals, 8.5
        // becoming 8.50, whereas the daily hours in kPrefLines get six.
        if (compute.present)
            out.printf("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n",
                       compute.start_hour, compute.end_hour);
        if (network.present)
            out.printf(
                "      <net_start_hour>%.02f</net_start_hour>\n"
                "      <net_end_hour>%.02f</net_end_hour>\n",
                network.start_hour, network.end_hour);
        out.printf("   </day_prefs>\n");
    }
}
