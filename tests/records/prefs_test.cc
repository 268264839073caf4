/*
 * Checks how GLOBAL_PREFS is parsed, written and reset, and how its time windows decide whether
 * activity is suspended. Text is wrapped by element() and parsed by read_prefs() into a fresh
 * record together with a mask of the elements accepted; prefs_text() goes the other way. The tests
 * separate three starting points: parse() begins from defaults, parse_override() works over the
 * values already present, and a matching venue resets the preferences in both. Time checks use
 * local wall-clock hours, and file reading uses a temporary file.
 */
#include "records/prefs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "tests/support/record_text.h"
#include "tests/support/temp_dir.h"

namespace {

// Gathers everything one parse produces. The result starts at 1, so a parse that never ran cannot
// pass for success.
struct PrefsRead {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool venue_matched = false;
    int result = 1;
};

// Unlike the host reader, this passes on the text with its start tag. The empty default venue is
// itself a name that can match, namely a venue element that has no name attribute.
PrefsRead read_prefs(const std::string& text, const char* venue = "") {
    PrefsRead r;
    r.result = read_text(
        text, [&](XML_PARSER& xp) { return r.prefs.parse(xp, venue, r.venue_matched, r.mask); });
    return r;
}

// The record is taken by non-const reference, so a const one has to be copied before it can be
// written.
std::string prefs_text(GLOBAL_PREFS& p) {
    return written_text([&](MIOFILE& out) { p.write(out); });
}

std::string element(const std::string& body) {
    return "<global_preferences>\n" + body + "</global_preferences>\n";
}

// Local time of a day in December 2026 (the 23rd is a Wednesday).
double local_time(int mday, int hour, int min) {
    struct tm t = {};
    // Years count from 1900 and months from 0, so 126 and 11 give December 2026.
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    // A negative value lets mktime work out daylight saving, so the hour given is the wall-clock
    // hour in whatever time zone the test runs.
    t.tm_isdst = -1;
    return static_cast<double>(mktime(&t));
}

// Six booleans come out false when the element is empty, so for them a missing element means no.
// network_wifi_only comes out true instead, although defaults() alone sets it to false. The
// numbers keep their defaults.
TEST(GlobalPrefs, EmptyElementGivesDefaultsWithFileBooleansCleared) {
    PrefsRead r = read_prefs(element(""));
    ASSERT_EQ(r.result, 0);
    const GLOBAL_PREFS& p = r.prefs;
    EXPECT_FALSE(p.run_if_user_active);
    EXPECT_FALSE(p.confirm_before_connecting);
    EXPECT_FALSE(p.run_on_batteries);
    EXPECT_FALSE(p.leave_apps_in_memory);
    EXPECT_FALSE(p.hangup_if_dialed);
    EXPECT_FALSE(p.dont_verify_images);
    EXPECT_TRUE(p.network_wifi_only);
    EXPECT_EQ(p.cpu_usage_limit, 100);
    EXPECT_EQ(p.disk_min_free_gb, 0.1);
    EXPECT_EQ(p.ram_max_used_busy_fraction, 0.5);
    EXPECT_EQ(p.mod_time, 0);
    // Only an accepted element sets a mask flag; a default value does not.
    EXPECT_FALSE(r.mask.are_prefs_set());
    EXPECT_FALSE(r.venue_matched);
}

TEST(GlobalPrefs, ValuesAreClampedOrIgnored) {
    // The getter returns double so that one table can cover integer and floating-point fields.
    // masked says whether the element counts as given.
    struct Case {
        const char* body;
        std::function<double(const GLOBAL_PREFS&)> field;
        double expected;
        bool masked;
    };
    auto cpu = [](const GLOBAL_PREFS& p) { return p.cpu_usage_limit; };
    auto busy = [](const GLOBAL_PREFS& p) { return p.ram_max_used_busy_fraction; };
    // Out-of-range values mostly still count as given: 150 becomes 100 and -5 becomes 0, a
    // scheduling period of 0 falls back to 60, and a busy percentage of 0 becomes the fraction
    // 1.0. The daily transfer fields differ, since a negative value is ignored there and leaves
    // the mask alone. That is why 7 survives between two entries of -1.
    const Case cases[] = {
        {"<cpu_usage_limit>150</cpu_usage_limit>", cpu, 100, true},
        {"<cpu_usage_limit>-5</cpu_usage_limit>", cpu, 0, true},
        {"<cpu_usage_limit>42.5</cpu_usage_limit>", cpu, 42.5, true},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
         [](const GLOBAL_PREFS& p) { return p.cpu_scheduling_period_minutes; }, 60, true},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", busy, 1.0, true},
        {"<ram_max_used_busy_pct>50</ram_max_used_busy_pct>", busy, 0.5, true},
        {"<vm_max_used_pct>80</vm_max_used_pct>",
         [](const GLOBAL_PREFS& p) { return p.vm_max_used_fraction; }, 0.8, true},
        {"<max_ncpus_pct>250</max_ncpus_pct>",
         [](const GLOBAL_PREFS& p) { return p.max_ncpus_pct; }, 100, true},
        {"<work_buf_min_days>-1</work_buf_min_days>",
         [](const GLOBAL_PREFS& p) { return p.work_buf_min_days; }, 0, true},
        {"<disk_interval>-3</disk_interval>", [](const GLOBAL_PREFS& p) { return p.disk_interval; },
         0, true},
        {"<max_bytes_sec_up>-1</max_bytes_sec_up>",
         [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_up; }, 0, true},
        {"<max_cpus>-4</max_cpus>", [](const GLOBAL_PREFS& p) { return p.max_cpus; }, 0, true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>",
         [](const GLOBAL_PREFS& p) { return p.daily_xfer_limit_mb; }, 0, false},
        {"<daily_xfer_period_days>-2</daily_xfer_period_days>",
         [](const GLOBAL_PREFS& p) { return p.daily_xfer_period_days; }, 0, false},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb><daily_xfer_limit_mb>7</daily_xfer_limit_mb>"
         "<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>",
         [](const GLOBAL_PREFS& p) { return p.daily_xfer_limit_mb; }, 7, true},
        // "nan" and "inf" convert, but are no numbers: a limit the harness
        // turns into an int must stay one, so the element is ignored.
        {"<cpu_usage_limit>nan</cpu_usage_limit>", cpu, 100, false},
        {"<max_bytes_sec_down>-nan</max_bytes_sec_down>",
         [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_down; }, 0, false},
        {"<cpu_scheduling_period_minutes>nan</cpu_scheduling_period_minutes>",
         [](const GLOBAL_PREFS& p) { return p.cpu_scheduling_period_minutes; }, 60, false},
        {"<ram_max_used_busy_pct>nan</ram_max_used_busy_pct>", busy, 0.5, false},
        {"<cpu_usage_limit>inf</cpu_usage_limit>", cpu, 100, false},
    };
    for (const Case& c : cases) {
        PrefsRead r = read_prefs(element(c.body));
        ASSERT_EQ(r.result, 0) << c.body;
        // Percentages are stored as fractions, so 80 becomes 0.8, which is better compared with a
        // tolerance.
        EXPECT_DOUBLE_EQ(c.field(r.prefs), c.expected) << c.body;
        // The record and mask are new for each body, so an unset mask means that nothing in it was
        // accepted.
        EXPECT_EQ(r.mask.are_prefs_set(), c.masked) << c.body;
    }
}

// The field holds 0.5, so the writer has to multiply by 100 to produce a text that reads back as
// the same fraction.
TEST(GlobalPrefs, PercentagesAreWrittenBackFromFractions) {
    PrefsRead r = read_prefs(element("<ram_max_used_busy_pct>50</ram_max_used_busy_pct>"));
    EXPECT_NE(
        prefs_text(r.prefs).find("   <ram_max_used_busy_pct>50.000000</ram_max_used_busy_pct>\n"),
        std::string::npos);
}

TEST(GlobalPrefs, FutureModTimeBecomesNow) {
    // With the clock at 2e9, a stamp of 3e9 lies ahead and is pulled back to 2e9, while 1e9 is in
    // the past and stays.
    FAKE_CLOCK clock(2e9);
    EXPECT_EQ(read_prefs(element("<mod_time>3e9</mod_time>")).prefs.mod_time, 2e9);
    EXPECT_EQ(read_prefs(element("<mod_time>1e9</mod_time>")).prefs.mod_time, 1e9);
}

TEST(GlobalPrefs, VenueSelection) {
    // One setting stands before the venue, one inside and one after it, so each result shows which
    // parts were used. For home, the 50 is reset to 100, 2 is read, and the 7 is never reached,
    // leaving disk_interval at 60. For work, the venue is skipped whole and both outer values
    // apply.
    const std::string text = element(
        "<cpu_usage_limit>50</cpu_usage_limit>\n"
        "<venue name=\"home\">\n<max_cpus>2</max_cpus>\n</venue>\n"
        "<disk_interval>7</disk_interval>\n");
    struct Case {
        const char* venue;
        double cpu_usage_limit;
        int max_cpus;
        bool matched;
        double disk_interval;
    };
    const Case cases[] = {
        {"home", 100, 2, true, 60},  // reset on match; reading ends with the venue
        {"work", 50, 0, false, 7},
    };
    for (const Case& c : cases) {
        PrefsRead r = read_prefs(text, c.venue);
        ASSERT_EQ(r.result, 0) << c.venue;
        EXPECT_EQ(r.prefs.cpu_usage_limit, c.cpu_usage_limit) << c.venue;
        EXPECT_EQ(r.prefs.max_cpus, c.max_cpus) << c.venue;
        EXPECT_EQ(r.venue_matched, c.matched) << c.venue;
        EXPECT_EQ(r.prefs.disk_interval, c.disk_interval) << c.venue;
        // The reset covers the mask too: after a match, the flag for the earlier cpu_usage_limit
        // is gone and only what the venue gave remains.
        EXPECT_EQ(r.mask.cpu_usage_limit, !c.matched) << c.venue;
        EXPECT_EQ(r.mask.max_cpus, c.matched) << c.venue;
    }
    // A venue element without a name matches the empty venue, and it resets the earlier 50 just as
    // a named one does.
    PrefsRead unnamed = read_prefs(
        element("<cpu_usage_limit>50</cpu_usage_limit><venue><max_cpus>3</max_cpus></venue>"), "");
    EXPECT_TRUE(unnamed.venue_matched);
    EXPECT_EQ(unnamed.prefs.max_cpus, 3);
    EXPECT_EQ(unnamed.prefs.cpu_usage_limit, 100);
}

// The text stops inside max_cpus. The call fails, but the limit read before that stays, so a
// caller that needs the old values on failure must keep its own copy.
TEST(GlobalPrefs, InputEndingEarlyKeepsWhatWasRead) {
    PrefsRead r = read_prefs("<global_preferences><cpu_usage_limit>30</cpu_usage_limit><max_cpus>");
    EXPECT_EQ(r.result, ERR_XML_PARSE);
    EXPECT_EQ(r.prefs.cpu_usage_limit, 30);
}

// Neither an unknown element nor a value that is no number ends the parse, and "lots" leaves both
// the default of 0 and the mask flag as they were.
TEST(GlobalPrefs, UnknownAndMalformedElementsAreSkipped) {
    PrefsRead r =
        read_prefs(element("<unknown><cpu_usage_limit>5</cpu_usage_limit></unknown>"
                           "<max_cpus>lots</max_cpus><cpu_usage_limit>20</cpu_usage_limit>"));
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.prefs.cpu_usage_limit, 20);
    EXPECT_EQ(r.prefs.max_cpus, 0);
    EXPECT_FALSE(r.mask.max_cpus);
}

TEST(GlobalPrefs, ParseOverrideReadsOverCurrentValues) {
    // These are the values the override is laid over. They differ from the defaults, so keeping
    // them and resetting them give different results.
    const std::string base = element(
        "<source_project>proj</source_project><mod_time>5</mod_time>"
        "<cpu_usage_limit>40</cpu_usage_limit><run_on_batteries>1</run_on_batteries>"
        "<network_wifi_only>0</network_wifi_only>"
        "<day_prefs><day_of_week>2</day_of_week><start_hour>8</start_hour>"
        "<end_hour>9</end_hour></day_prefs>");
    struct Case {
        const char* body;
        bool matched;  // a matching venue resets the preferences, not the sources
    };
    const Case cases[] = {
        {"<max_cpus>3</max_cpus><day_prefs><day_of_week>4</day_of_week>"
         "<start_hour>1</start_hour><end_hour>2</end_hour></day_prefs>",
         false},
        {"<cpu_usage_limit>70</cpu_usage_limit>"
         "<venue name=\"home\"><max_cpus>3</max_cpus></venue>",
         true},
    };
    for (const Case& c : cases) {
        PrefsRead r = read_prefs(base);
        ASSERT_EQ(r.result, 0);
        GLOBAL_PREFS_MASK mask;
        // Set beforehand to show that flags from an earlier parse do not carry over. Neither body
        // leaves this one set: the first lacks the element, and in the second the venue match
        // clears it.
        mask.cpu_usage_limit = true;
        // Starts as the opposite of the expected answer, so the call has to assign it in both
        // cases.
        bool matched = !c.matched;
        GLOBAL_PREFS& p = r.prefs;
        ASSERT_EQ(0, read_text(element(c.body),
                               [&](XML_PARSER& xp) {
                                   return p.parse_override(xp, "home", matched, mask);
                               }))
            << c.body;
        EXPECT_EQ(matched, c.matched) << c.body;
        EXPECT_EQ(p.max_cpus, 3) << c.body;
        EXPECT_TRUE(mask.max_cpus) << c.body;
        EXPECT_FALSE(mask.cpu_usage_limit) << c.body;  // the mask starts cleared
        EXPECT_STREQ(p.source_project, "proj") << c.body;
        EXPECT_EQ(p.mod_time, 5) << c.body;
        // Without a venue, the base value of 40 stays. With one, the match discards both the 40
        // and the 70 that precedes it, giving the default of 100.
        EXPECT_EQ(p.cpu_usage_limit, c.matched ? 100 : 40) << c.body;
        // An override does not clear booleans first as parse() does, so the 1 from the base
        // survives unless a venue matches.
        EXPECT_EQ(p.run_on_batteries, !c.matched) << c.body;
        // After a match this is true although the base said 0, the same value an empty element
        // gives.
        EXPECT_EQ(p.network_wifi_only, c.matched) << c.body;
        // Weekday entries add up: day 2 from the base stays beside day 4 from the override. A
        // venue match removes the base entry.
        EXPECT_EQ(p.compute_times.week.days[2].present, !c.matched) << c.body;
        EXPECT_EQ(p.compute_times.week.days[4].present, !c.matched) << c.body;
    }
}

TEST(GlobalPrefs, DayPrefs) {
    // The message for an unrecognized tag goes to stderr, so capture has to start before the parse
    // and end before the log is searched.
    testing::internal::CaptureStderr();
    // Day 3 gives compute hours only and day 5 network hours only, so each must land in just one
    // week. Day 9 is out of range and the last entry names no day; both are dropped without an
    // error.
    PrefsRead r = read_prefs(element(
        "<day_prefs><day_of_week>3</day_of_week><start_hour>8</start_hour>"
        "<end_hour>17</end_hour><bogus>1</bogus></day_prefs>"
        "<day_prefs><day_of_week>5</day_of_week><net_start_hour>2</net_start_hour></day_prefs>"
        "<day_prefs><day_of_week>9</day_of_week><start_hour>1</start_hour></day_prefs>"
        "<day_prefs><start_hour>1</start_hour></day_prefs>"));
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.result, 0);
    EXPECT_NE(log.find("Unrecognized XML tag '<bogus>' in GLOBAL_PREFS::parse_day; skipping"),
              std::string::npos)
        << log;
    const WEEK_PREFS& compute = r.prefs.compute_times.week;
    const WEEK_PREFS& network = r.prefs.network_times.week;
    EXPECT_TRUE(compute.days[3].present);
    EXPECT_EQ(compute.days[3].start_hour, 8);
    EXPECT_EQ(compute.days[3].end_hour, 17);
    EXPECT_FALSE(network.days[3].present);
    EXPECT_TRUE(network.days[5].present);
    EXPECT_EQ(network.days[5].start_hour, 2);
    EXPECT_EQ(network.days[5].end_hour, 0);  // the missing hour reads as 0
    EXPECT_FALSE(compute.days[5].present);
    // Day 0 is in the list to show that an entry without a day_of_week is not filed under day 0.
    for (int d : {0, 1, 2, 4, 6}) EXPECT_FALSE(compute.days[d].present) << d;
    EXPECT_FALSE(r.mask.are_prefs_set());  // weekday entries are not masked
}

// Equal ends, or 0 to 24, mean always, and 24 to 0 means never. Any other pair is a window, which
// runs over midnight when the start is later than the end.
TEST(TimeSpan, SuspendedAndMode) {
    struct Case {
        double start, end, hour;
        bool suspended;
        int mode;
    };
    // The end hour counts differently in the two kinds of window: 8 to 17 still allows 17, but 22
    // to 6 is already suspended at 6. The start hour is allowed in both.
    const Case cases[] = {
        {0, 0, 12, false, TIME_SPAN::Always},    {5, 5, 3, false, TIME_SPAN::Always},
        {0, 24, 12, false, TIME_SPAN::Always},   {24, 0, 12, true, TIME_SPAN::Never},
        {8, 17, 7.99, true, TIME_SPAN::Between}, {8, 17, 8, false, TIME_SPAN::Between},
        {8, 17, 17, false, TIME_SPAN::Between},  {8, 17, 18, true, TIME_SPAN::Between},
        {22, 6, 12, true, TIME_SPAN::Between},   {22, 6, 23, false, TIME_SPAN::Between},
        {22, 6, 5, false, TIME_SPAN::Between},   {22, 6, 6, true, TIME_SPAN::Between},
        {22, 6, 22, false, TIME_SPAN::Between},
    };
    for (const Case& c : cases) {
        TIME_SPAN s(c.start, c.end);
        EXPECT_EQ(s.suspended(c.hour), c.suspended) << c.start << "-" << c.end << " at " << c.hour;
        EXPECT_EQ(s.mode(), c.mode) << c.start << "-" << c.end;
    }
}

// A weekday entry takes the place of the daily window for its day; the two are not combined. Days
// without an entry use start_hour and end_hour.
TEST(TimePrefs, WeekdayEntryReplacesTheDailyWindow) {
    TIME_PREFS t;
    t.clear();
    t.week.set(3, 8, 17);
    // Day 9 has no slot in a week of seven, so the call must leave the array alone.
    t.week.set(9, 1, 2);  // ignored
    EXPECT_TRUE(t.suspended(local_time(23, 18, 0)));
    EXPECT_TRUE(t.suspended(local_time(23, 7, 59)));
    EXPECT_FALSE(t.suspended(local_time(23, 12, 0)));
    EXPECT_FALSE(t.suspended(local_time(24, 18, 0)));  // Thursday: no restriction
    // The daily window now runs over midnight: Thursday noon falls outside 22 to 6, while 23:00
    // and 5:00 on the same date fall inside.
    t.start_hour = 22;
    t.end_hour = 6;
    EXPECT_TRUE(t.suspended(local_time(24, 12, 0)));
    EXPECT_FALSE(t.suspended(local_time(24, 23, 0)));
    EXPECT_FALSE(t.suspended(local_time(24, 5, 0)));
    EXPECT_FALSE(t.suspended(local_time(23, 12, 0)));  // Wednesday keeps its entry
    // Without its own entry, Wednesday falls back to 22 to 6, so the noon that was allowed just
    // above is now suspended.
    t.week.unset(3);
    EXPECT_TRUE(t.suspended(local_time(23, 12, 0)));
}

TEST(GlobalPrefs, WriteOmitsZeroMaxCpusAndEmptySubsetWritesNothing) {
    GLOBAL_PREFS p;
    std::string text = prefs_text(p);
    EXPECT_EQ(text.find("max_cpus"), std::string::npos);
    // Position 0 makes this a check on how the text begins. An empty source_project is still
    // written, unlike a max_cpus of 0.
    EXPECT_EQ(text.find("<global_preferences>\n   <source_project></source_project>\n"
                        "   <mod_time>0.000000</mod_time>\n"),
              0u)
        << text;
    EXPECT_EQ(text.find("day_prefs"), std::string::npos);
    p.max_cpus = 3;
    p.compute_times.week.set(2, 1, 2);
    // max_cpus appears between network_wifi_only and the weekday entries once it is above 0.
    EXPECT_NE(prefs_text(p).find("   <network_wifi_only>0</network_wifi_only>\n"
                                 "   <max_cpus>3</max_cpus>\n   <day_prefs>"),
              std::string::npos);

    GLOBAL_PREFS_MASK mask;
    // An empty mask gives no text at all, not even the enclosing element, although a weekday entry
    // is set at this point.
    EXPECT_EQ(written_text([&](MIOFILE& out) { p.write_subset(out, mask); }), "");
}

// The lines follow the writer's order, not the order of assignment here. A max_cpus of 0 is
// written because its flag is set, unlike in write(). Weekday entries have no flag and come along
// once anything is written, with hours to two decimals, so 10.5 becomes 10.50.
TEST(GlobalPrefs, WriteSubsetWritesMaskedLinesInOrder) {
    GLOBAL_PREFS p;
    p.max_cpus = 0;
    p.cpu_usage_limit = 40;
    p.vm_max_used_fraction = 0.25;
    p.compute_times.week.set(1, 9, 10.5);
    GLOBAL_PREFS_MASK mask;
    mask.cpu_usage_limit = mask.max_cpus = mask.vm_max_used_pct = true;
    EXPECT_EQ(written_text([&](MIOFILE& out) { p.write_subset(out, mask); }),
              "<global_preferences>\n"
              "   <max_cpus>0</max_cpus>\n"
              "   <vm_max_used_pct>25.000000</vm_max_used_pct>\n"
              "   <cpu_usage_limit>40.000000</cpu_usage_limit>\n"
              "   <day_prefs>\n"
              "      <day_of_week>1</day_of_week>\n"
              "      <start_hour>9.00</start_hour>\n"
              "      <end_hour>10.50</end_hour>\n"
              "   </day_prefs>\n"
              "</global_preferences>\n");
}

// There are three levels of reset. defaults() restores the preferences but keeps where they came
// from, enabled_defaults() puts real limits in place, and init() clears the origin as well.
TEST(GlobalPrefs, DefaultsKeepSourcesAndEnabledDefaultsSetLimits) {
    GLOBAL_PREFS p;
    p.mod_time = 5;
    snprintf(p.source_project, sizeof p.source_project, "%s", "http://p/");
    snprintf(p.source_scheduler, sizeof p.source_scheduler, "%s", "http://s/");
    p.host_specific = p.override_file_present = p.network_wifi_only = true;
    p.cpu_usage_limit = 3;
    p.network_times.end_hour = 4;
    p.compute_times.week.set(1, 2, 3);
    p.defaults();
    EXPECT_EQ(p.mod_time, 5);
    EXPECT_STREQ(p.source_project, "http://p/");
    EXPECT_STREQ(p.source_scheduler, "http://s/");
    // These two describe the record rather than a preference, so defaults() leaves them set, while
    // network_wifi_only goes back to false.
    EXPECT_TRUE(p.host_specific && p.override_file_present);
    EXPECT_FALSE(p.network_wifi_only);
    EXPECT_EQ(p.cpu_usage_limit, 100);
    EXPECT_EQ(p.network_times.end_hour, 0);
    EXPECT_FALSE(p.compute_times.week.days[1].present);

    p.enabled_defaults();
    EXPECT_EQ(p.disk_max_used_gb, 100);
    EXPECT_EQ(p.disk_min_free_gb, 1);
    EXPECT_EQ(p.daily_xfer_limit_mb, 10000);
    EXPECT_EQ(p.daily_xfer_period_days, 30);
    EXPECT_EQ(p.max_bytes_sec_down, 102400);
    EXPECT_EQ(p.max_bytes_sec_up, 102400);
    EXPECT_EQ(p.compute_times.start_hour, 0);
    // The fraction .983 of an hour is about 59 minutes, so the window ends just short of midnight.
    EXPECT_EQ(p.compute_times.end_hour, 23.983);
    EXPECT_EQ(p.network_times.start_hour, 0);
    EXPECT_EQ(p.network_times.end_hour, 23.983);
    // This limit is still at the value from defaults(), so enabled_defaults() did not touch it.
    EXPECT_EQ(p.cpu_usage_limit, 100);

    p.init();
    EXPECT_EQ(p.mod_time, 0);
    EXPECT_STREQ(p.source_project, "");
    EXPECT_STREQ(p.source_scheduler, "");
    EXPECT_FALSE(p.host_specific);
    // init() clears host_specific but not this flag, so code that reuses a record has to reset it
    // separately.
    EXPECT_TRUE(p.override_file_present);
    EXPECT_EQ(p.disk_max_used_gb, 0);
}

TEST(GlobalPrefsMask, SetAllAndSimplePrefs) {
    GLOBAL_PREFS_MASK m;
    EXPECT_FALSE(m.are_prefs_set());
    m.suspend_cpu_usage = true;
    EXPECT_TRUE(m.are_prefs_set());
    // suspend_cpu_usage counts for are_prefs_set() but is not one of the simple preferences,
    // whereas net_start_hour below is.
    EXPECT_FALSE(m.are_simple_prefs_set());
    m.set_all();
    // It was true before the call, so set_all() switches this flag off rather than merely leaving
    // it out.
    EXPECT_FALSE(m.suspend_cpu_usage);
    EXPECT_TRUE(m.work_buf_min_days && m.battery_charge_min_pct && m.are_simple_prefs_set());
    m.clear();
    m.net_start_hour = true;
    EXPECT_TRUE(m.are_simple_prefs_set());
}

// Every written field set to a value of its own, so a slip between two
// fields shows in the comparison.
GLOBAL_PREFS filled_prefs() {
    GLOBAL_PREFS p;
    snprintf(p.source_project, sizeof p.source_project, "%s", "http://project.example/");
    p.mod_time = 1.25e9;
    p.battery_charge_min_pct = 81;
    p.battery_max_temperature = 42;
    p.run_on_batteries = true;
    p.run_if_user_active = false;
    p.run_gpu_if_user_active = true;
    p.suspend_if_no_recent_input = 11;
    p.suspend_cpu_usage = 12;
    p.compute_times.start_hour = 1.5;
    p.compute_times.end_hour = 13;
    p.network_times.start_hour = 2.5;
    p.network_times.end_hour = 14;
    p.leave_apps_in_memory = true;
    p.confirm_before_connecting = false;
    p.hangup_if_dialed = true;
    p.dont_verify_images = true;
    p.work_buf_min_days = 0.3;
    p.work_buf_additional_days = 0.7;
    p.max_ncpus_pct = 55;
    p.cpu_scheduling_period_minutes = 33;
    p.disk_interval = 17;
    p.disk_max_used_gb = 19;
    p.disk_max_used_pct = 71;
    p.disk_min_free_gb = 2.5;
    p.vm_max_used_fraction = 0.6;
    p.ram_max_used_busy_fraction = 0.4;
    p.ram_max_used_idle_fraction = 0.8;
    p.idle_time_to_run = 4;
    p.max_bytes_sec_up = 1000;
    p.max_bytes_sec_down = 2000;
    p.cpu_usage_limit = 66;
    p.daily_xfer_limit_mb = 500;
    p.daily_xfer_period_days = 9;
    // Chosen as false because parsing yields true when the element is missing; the round trip
    // would otherwise pass without the value being read.
    p.network_wifi_only = false;
    // Must not be 0, since write() would then leave the element out.
    p.max_cpus = 6;
    // Hours are written with two decimals, so values such as 7.25 and 3.75 come back exactly. Day
    // 0 has entries in both weeks with different hours, which would show a mix-up between compute
    // and network times.
    p.compute_times.week.set(0, 7.25, 9.5);
    p.network_times.week.set(0, 1, 2);
    p.network_times.week.set(6, 3.75, 4);
    return p;
}

TEST(GlobalPrefs, RoundTripKeepsEveryField) {
    GLOBAL_PREFS p = filled_prefs();
    const std::string text = prefs_text(p);
    PrefsRead r = read_prefs(text);
    ASSERT_EQ(r.result, 0) << text;
    const GLOBAL_PREFS& b = r.prefs;
    EXPECT_STREQ(b.source_project, p.source_project);
    EXPECT_EQ(b.mod_time, p.mod_time);
    EXPECT_EQ(b.battery_charge_min_pct, p.battery_charge_min_pct);
    EXPECT_EQ(b.battery_max_temperature, p.battery_max_temperature);
    EXPECT_EQ(b.run_on_batteries, p.run_on_batteries);
    EXPECT_EQ(b.run_if_user_active, p.run_if_user_active);
    EXPECT_EQ(b.run_gpu_if_user_active, p.run_gpu_if_user_active);
    EXPECT_EQ(b.suspend_if_no_recent_input, p.suspend_if_no_recent_input);
    EXPECT_EQ(b.suspend_cpu_usage, p.suspend_cpu_usage);
    EXPECT_EQ(b.compute_times.start_hour, p.compute_times.start_hour);
    EXPECT_EQ(b.compute_times.end_hour, p.compute_times.end_hour);
    EXPECT_EQ(b.network_times.start_hour, p.network_times.start_hour);
    EXPECT_EQ(b.network_times.end_hour, p.network_times.end_hour);
    EXPECT_EQ(b.leave_apps_in_memory, p.leave_apps_in_memory);
    EXPECT_EQ(b.confirm_before_connecting, p.confirm_before_connecting);
    EXPECT_EQ(b.hangup_if_dialed, p.hangup_if_dialed);
    EXPECT_EQ(b.dont_verify_images, p.dont_verify_images);
    EXPECT_EQ(b.work_buf_min_days, p.work_buf_min_days);
    EXPECT_EQ(b.work_buf_additional_days, p.work_buf_additional_days);
    EXPECT_EQ(b.max_ncpus_pct, p.max_ncpus_pct);
    EXPECT_EQ(b.cpu_scheduling_period_minutes, p.cpu_scheduling_period_minutes);
    EXPECT_EQ(b.disk_interval, p.disk_interval);
    EXPECT_EQ(b.disk_max_used_gb, p.disk_max_used_gb);
    EXPECT_EQ(b.disk_max_used_pct, p.disk_max_used_pct);
    EXPECT_EQ(b.disk_min_free_gb, p.disk_min_free_gb);
    // These three are multiplied by 100 when written and divided by 100 when read, which can
    // change the last bits, so they are compared with a tolerance.
    EXPECT_DOUBLE_EQ(b.vm_max_used_fraction, p.vm_max_used_fraction);
    EXPECT_DOUBLE_EQ(b.ram_max_used_busy_fraction, p.ram_max_used_busy_fraction);
    EXPECT_DOUBLE_EQ(b.ram_max_used_idle_fraction, p.ram_max_used_idle_fraction);
    EXPECT_EQ(b.idle_time_to_run, p.idle_time_to_run);
    EXPECT_EQ(b.max_bytes_sec_up, p.max_bytes_sec_up);
    EXPECT_EQ(b.max_bytes_sec_down, p.max_bytes_sec_down);
    EXPECT_EQ(b.cpu_usage_limit, p.cpu_usage_limit);
    EXPECT_EQ(b.daily_xfer_limit_mb, p.daily_xfer_limit_mb);
    EXPECT_EQ(b.daily_xfer_period_days, p.daily_xfer_period_days);
    EXPECT_EQ(b.network_wifi_only, p.network_wifi_only);
    EXPECT_EQ(b.max_cpus, p.max_cpus);
    // All seven days are compared, not just those that were set, so an entry that turns up on a
    // wrong day is noticed.
    for (int d = 0; d < 7; d++) {
        // Pointers to members let one loop body check the compute and the network week.
        for (auto times : {&GLOBAL_PREFS::compute_times, &GLOBAL_PREFS::network_times}) {
            const TIME_SPAN& want = (p.*times).week.days[d];
            const TIME_SPAN& got = (b.*times).week.days[d];
            EXPECT_EQ(got.present, want.present) << d;
            EXPECT_EQ(got.start_hour, want.start_hour) << d;
            EXPECT_EQ(got.end_hour, want.end_hour) << d;
        }
    }
    // The copy is needed because the writer takes a non-const record. Equal text also shows that
    // the rounding allowed above does not show at six decimals.
    GLOBAL_PREFS again = b;
    EXPECT_EQ(prefs_text(again), text);
}

TEST(GlobalPrefs, SourceProjectCannotAddElements) {
    GLOBAL_PREFS p;
    // The value contains the closing tag of its own element followed by another element. Unless
    // the writer escapes it, the text would end early and the parser would read host_specific as
    // 1.
    const char* url = "http://x/?a=1&b=</source_project><host_specific>1</host_specific>";
    snprintf(p.source_project, sizeof p.source_project, "%s", url);
    PrefsRead r = read_prefs(prefs_text(p));
    ASSERT_EQ(r.result, 0);
    EXPECT_STREQ(r.prefs.source_project, url);
    EXPECT_FALSE(r.prefs.host_specific);
}

TEST(GlobalPrefs, ParseFile) {
    std::string path_text = temp_template("prefs_test");
    // mkstemp writes the final name into the buffer it is given, so it needs the string's own
    // characters rather than a const pointer.
    char* path = &path_text[0];
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = element(
        "<cpu_usage_limit>50</cpu_usage_limit><venue name=\"work\"><max_cpus>4</max_cpus></venue>");
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    GLOBAL_PREFS p;
    bool matched = false;
    // The venue resets the outer limit of 50 to 100 here too, so reading a file follows the same
    // rules as parse().
    EXPECT_EQ(p.parse_file(path, "work", matched), 0);
    EXPECT_TRUE(matched);
    EXPECT_EQ(p.max_cpus, 4);
    EXPECT_EQ(p.cpu_usage_limit, 100);
    unlink(path);

    p.cpu_usage_limit = 12;
    // With the file gone, the call fails before it resets anything: the 12 set just above
    // survives, whereas a successful parse would have started from defaults.
    EXPECT_EQ(p.parse_file(path, "work", matched), ERR_FOPEN);
    EXPECT_EQ(p.cpu_usage_limit, 12);
}

}  // namespace
