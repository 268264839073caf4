// Computing preferences: when work may run (batteries, user activity, daily
// and per-weekday hour windows) and how much CPU, memory, disk and network it
// may use.  The client passes them as the <global_preferences> element of the
// init data file; the harness throttles the VM with cpu_usage_limit,
// max_bytes_sec_down and max_bytes_sec_up.
//
// All records here are plain values (no pointers) and are copied by plain
// copy.  Readers are entered after the element's start tag and return at its
// end tag.  Nothing here is shared between threads.
#pragma once

#include "lib/miofile.h"
#include "lib/parse.h"

// Which preference elements a file actually set: one member per element,
// true when an element of that name was read.
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct;
    bool battery_max_temperature;
    bool confirm_before_connecting;
    bool cpu_scheduling_period_minutes;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool dont_verify_images;
    bool end_hour;
    bool hangup_if_dialed;
    bool idle_time_to_run;
    bool leave_apps_in_memory;
    bool max_bytes_sec_down;
    bool max_bytes_sec_up;
    bool max_cpus;
    bool max_ncpus_pct;
    bool net_end_hour;
    bool net_start_hour;
    bool network_wifi_only;
    bool ram_max_used_busy_pct;
    bool ram_max_used_idle_pct;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    bool run_on_batteries;
    bool start_hour;
    bool suspend_cpu_usage;
    bool suspend_if_no_recent_input;
    bool vm_max_used_pct;
    bool work_buf_additional_days;
    bool work_buf_min_days;

    GLOBAL_PREFS_MASK();  // all false
    void clear();         // all false
    // Every member true except suspend_cpu_usage, which becomes false.
    void set_all();
    // True when any member is set.
    bool are_prefs_set() const;
    // True when any of the preferences shown in a simple view is set:
    // cpu_usage_limit, disk_max_used_gb, end_hour, idle_time_to_run,
    // net_end_hour, net_start_hour, run_if_user_active, run_on_batteries,
    // start_hour.
    bool are_simple_prefs_set() const;
};

// One daily window of allowed hours (0-24 after local midnight).
struct TIME_SPAN {
    enum TimeMode { Always = 7000, Never = 7001, Between = 7002 };

    bool present;  // the window applies (for per-weekday entries)
    double start_hour;
    double end_hour;

    TIME_SPAN() : present(false), start_hour(0), end_hour(0) {}
    TIME_SPAN(double start, double end) : present(true), start_hour(start), end_hour(end) {}

    // True when `hour` lies outside the window.  Equal hours or 0..24 never
    // suspend; 24..0 always does; a window with start > end runs across
    // midnight.
    bool suspended(double hour) const;
    // Always (7000) for no restriction, Never (7001) for start 24 and end 0,
    // Between (7002) otherwise.
    int mode() const;
};

// Seven per-weekday windows, index 0 = Sunday .. 6 = Saturday (as localtime).
struct WEEK_PREFS {
    TIME_SPAN days[7];

    void clear();  // every entry absent with hours 0
    // Marks the day's entry present with the given hours; a day outside 0-6
    // is ignored.
    void set(int day, double start, double end);
    void set(int day, TIME_SPAN* span);
    // Marks the day's entry absent; a day outside 0-6 is ignored.
    void unset(int day);
};

// A daily window (the inherited hours) with per-weekday replacements.
struct TIME_PREFS : public TIME_SPAN {
    WEEK_PREFS week;

    TIME_PREFS() {}
    TIME_PREFS(double start, double end) : TIME_SPAN(start, end) {}

    // Zeroes the hours and all seven weekday entries.
    void clear();
    // True when the moment `t` (seconds since the epoch, local time) falls
    // outside the window of its weekday: the weekday's entry when present,
    // else the record's own hours.
    bool suspended(double t) const;
};

struct GLOBAL_PREFS {
    double mod_time;
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_PREFS compute_times;
    double cpu_usage_limit;  // percent
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;  // 0: no limit
    double max_bytes_sec_up;    // 0: no limit
    int max_cpus;
    double max_ncpus_pct;
    TIME_PREFS network_times;
    bool network_wifi_only;
    double ram_max_used_busy_fraction;  // element ram_max_used_busy_pct / 100
    double ram_max_used_idle_fraction;  // element ram_max_used_idle_pct / 100
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_fraction;  // element vm_max_used_pct / 100
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];  // read, never written
    bool host_specific;          // read, never written
    bool override_file_present;  // written as held, never read

    // Both time records zeroed, then init(); override_file_present false.
    GLOBAL_PREFS();

    // Every preference to its default; leaves mod_time, source_project,
    // source_scheduler, host_specific and override_file_present alone.
    void defaults();
    // defaults(), then the limits of a freshly enabled preference set (disk
    // 100 GB / 1 GB free, 10000 MB per 30 days, 102400 B/s both ways, hours
    // 0 to 23.983 for computing and network).
    void enabled_defaults();
    // The booleans a file must set explicitly: run_on_batteries,
    // run_if_user_active, leave_apps_in_memory, confirm_before_connecting,
    // hangup_if_dialed, dont_verify_images false; network_wifi_only true.
    void init_bools();
    // defaults(), empty sources, mod_time 0, host_specific false.
    void init();

    // init(), init_bools(), then parse_override().  Same results.
    int parse(XML_PARSER& xp, const char* venue_name, bool& venue_matched, GLOBAL_PREFS_MASK& mask);
    // Reads preference elements over the current values, clamping
    // out-of-range ones.  A <venue name="..."> equal to `venue_name` resets
    // the record and the mask, sets `venue_matched`, and its elements replace
    // the general ones; other venues are skipped.  Returns 0 at the end tag
    // of global_preferences or of the matching venue, ERR_XML_PARSE (-112)
    // when the input ends first (values read so far stay).
    int parse_override(XML_PARSER& xp, const char* venue_name, bool& venue_matched,
                       GLOBAL_PREFS_MASK& mask);
    // Reads one <day_prefs> element into the weekday entries.  Returns 0, or
    // ERR_XML_PARSE when the input ends or day_of_week is not 0-6 (the entry
    // is then dropped).
    int parse_day(XML_PARSER& xp);
    // Reads a whole preferences file.  ERR_FOPEN (-108) when it cannot be
    // opened (record unchanged); otherwise parse()'s result.
    int parse_file(const char* filename, const char* venue_name, bool& venue_matched);

    // Writes the full <global_preferences> element (source_project
    // XML-escaped).  Returns 0.
    int write(MIOFILE& out);
    // Writes only the masked elements plus all weekday entries; writes
    // nothing when the mask is empty.  Returns 0.
    int write_subset(MIOFILE& out, GLOBAL_PREFS_MASK& mask);
    // Writes one <day_prefs> block per weekday with a compute or network
    // entry present.
    void write_day_prefs(MIOFILE& out);
};
