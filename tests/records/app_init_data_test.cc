#include "records/app_init_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "lib/error_numbers.h"
#include "tests/support/files.h"

namespace {

std::string write_aid(APP_INIT_DATA& a) {
    return printed_text([&](FILE* f) { EXPECT_EQ(write_init_data_file(f, a), 0); });
}

// Parses `text`; the standard-error messages go to *log when given.
int read_aid(APP_INIT_DATA& a, const std::string& text, std::string* log = nullptr) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    testing::internal::CaptureStderr();
    const int r = parse_init_data_file(f, a);
    const std::string err = testing::internal::GetCapturedStderr();
    if (log) *log = err;
    fclose(f);
    return r;
}

std::string fixture() {
    std::ifstream in(std::string(GW_SOURCE_DIR) + "/tests/fixtures/records/init_data.xml");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void expect_fixture_fields(const APP_INIT_DATA& a) {
    EXPECT_EQ(a.major_version, 7);
    EXPECT_EQ(a.minor_version, 22);
    EXPECT_EQ(a.release, 2);
    EXPECT_EQ(a.app_version, 2634);
    EXPECT_EQ(a.userid, 11873);
    EXPECT_EQ(a.teamid, 42);
    EXPECT_EQ(a.hostid, 992100);
    EXPECT_STREQ(a.app_name, "guestwarden_job");
    EXPECT_STREQ(a.symstore, "http://symbols.example.org/store/");
    EXPECT_STREQ(a.acct_mgr_url, "https://accounts.example.net/");
    EXPECT_STREQ(a.team_name, "Ch&eese <Lovers>");
    EXPECT_STREQ(a.user_name, "J&B");  // "&amp;amp;" unescaped twice
    EXPECT_STREQ(a.project_dir, "/var/lib/talox/projects/physics.example.org_vm");
    EXPECT_STREQ(a.talox_dir, "/var/lib/talox");
    EXPECT_STREQ(a.authenticator, "0123456789abcdef0123456789abcdef");
    EXPECT_STREQ(a.wu_name, "sim_2279-4162-35_0");
    EXPECT_STREQ(a.result_name, "sim_2279-4162-35_0_1");
    EXPECT_EQ(a.shm_key, 1694566017);
    EXPECT_EQ(a.slot, 7);
    EXPECT_EQ(a.client_pid, 4711);
    EXPECT_EQ(a.wu_cpu_time, 1234.5);
    EXPECT_EQ(a.starting_elapsed_time, 2345.25);
    EXPECT_TRUE(a.using_sandbox);
    EXPECT_FALSE(a.vm_extensions_disabled);
    EXPECT_EQ(a.user_total_credit, 98765.4321);
    EXPECT_EQ(a.user_expavg_credit, 123.45);
    EXPECT_EQ(a.host_total_credit, 5432.1);
    EXPECT_EQ(a.host_expavg_credit, 12.34);
    EXPECT_EQ(a.resource_share_fraction, 0.25);
    EXPECT_EQ(a.checkpoint_period, 300);
    EXPECT_EQ(a.fraction_done_start, 0.1);
    EXPECT_EQ(a.fraction_done_end, 0.9);
    EXPECT_STREQ(a.gpu_type, "NVIDIA");
    EXPECT_EQ(a.gpu_device_num, 1);
    EXPECT_EQ(a.gpu_opencl_dev_index, 0);
    EXPECT_EQ(a.gpu_usage, 0.5);
    EXPECT_EQ(a.ncpus, 4);
    EXPECT_EQ(a.rsc_fpops_est, 3.6e13);
    EXPECT_EQ(a.rsc_fpops_bound, 3.6e14);
    EXPECT_EQ(a.rsc_memory_bound, 2147483648.0);
    EXPECT_EQ(a.rsc_disk_bound, 8e9);
    EXPECT_EQ(a.computation_deadline, 1767225600);
    EXPECT_FALSE(a.vbox_window);
    // Nested records: their own suites check them in depth.
    EXPECT_EQ(a.host_info.p_ncpus, 8);
    EXPECT_STREQ(a.host_info.p_features, "fpu vme sse2 vmx");
    EXPECT_STREQ(a.host_info.virtualbox_version, "7.0.14");
    EXPECT_EQ(a.host_info.coprocs.count, 2);  // the CPU and one GPU
    EXPECT_EQ(a.host_info.coprocs.nvidia.count, 1);
    EXPECT_STREQ(a.host_info.coprocs.nvidia.name, "NVIDIA GeForce GTX 1080");
    EXPECT_TRUE(a.proxy_info.present);
    EXPECT_TRUE(a.proxy_info.use_http_proxy);
    EXPECT_TRUE(a.proxy_info.use_http_auth);
    EXPECT_FALSE(a.proxy_info.use_socks_proxy);
    EXPECT_STREQ(a.proxy_info.http_server_name, "proxy.example.org");
    EXPECT_EQ(a.proxy_info.http_server_port, 3128);
    EXPECT_EQ(a.proxy_info.socks_server_port, 1080);
    EXPECT_STREQ(a.proxy_info.http_user_name, "volunteer");
    EXPECT_STREQ(a.proxy_info.http_user_passwd, "s3cr&t");
    EXPECT_STREQ(a.proxy_info.no_proxy, "localhost,.example.org");
    EXPECT_STREQ(a.global_preferences.source_project, "http://physics.example.org/vm/");
    EXPECT_EQ(a.global_preferences.cpu_usage_limit, 100);  // the venue is not ours
    EXPECT_EQ(a.global_preferences.max_bytes_sec_down, 250000);
    EXPECT_EQ(a.global_preferences.max_bytes_sec_up, 64000);
    EXPECT_EQ(a.global_preferences.compute_times.start_hour, 22);
    EXPECT_EQ(a.global_preferences.compute_times.end_hour, 6);
    EXPECT_TRUE(a.global_preferences.run_if_user_active);
    EXPECT_FALSE(a.global_preferences.run_on_batteries);
}

TEST(AppInitData, RealisticFileReadsEveryField) {
    APP_INIT_DATA a;
    std::string log;
    ASSERT_EQ(read_aid(a, fixture(), &log), 0);
    EXPECT_EQ(log, "");
    expect_fixture_fields(a);
    ASSERT_NE(a.project_preferences, nullptr);
    EXPECT_NE(strstr(a.project_preferences, "<color_scheme>Harbour Dusk</color_scheme>\n"),
              nullptr);
}

TEST(AppInitData, EmptyFileGivesClearedRecord) {
    APP_INIT_DATA a;
    a.slot = 3;
    strcpy(a.user_name, "x");
    a.global_preferences.cpu_usage_limit = 10;
    ASSERT_EQ(read_aid(a, "<app_init_data>\n</app_init_data>\n"), 0);
    EXPECT_EQ(a.slot, 0);
    EXPECT_STREQ(a.user_name, "");
    EXPECT_EQ(a.project_preferences, nullptr);
    EXPECT_EQ(a.fraction_done_start, 0);
    EXPECT_EQ(a.fraction_done_end, 1);
    EXPECT_EQ(a.gpu_device_num, -1);
    EXPECT_EQ(a.gpu_opencl_dev_index, -1);
    EXPECT_EQ(a.global_preferences.cpu_usage_limit, 100);
    EXPECT_EQ(a.proxy_info.http_server_port, 80);
}

TEST(AppInitData, WriteReadWriteIsStable) {
    APP_INIT_DATA a;
    ASSERT_EQ(read_aid(a, fixture()), 0);
    free(a.project_preferences);  // see ProjectPreferencesAreWrappedOnWrite
    a.project_preferences = nullptr;
    const std::string first = write_aid(a);
    APP_INIT_DATA b;
    ASSERT_EQ(read_aid(b, first), 0);
    EXPECT_EQ(write_aid(b), first);
    expect_fixture_fields(b);
    EXPECT_EQ(b.project_preferences, nullptr);
    a.project_preferences = strdup("<p>1</p>\n");
    b = a;
    expect_fixture_fields(b);
    EXPECT_STREQ(b.project_preferences, "<p>1</p>\n");
}

TEST(AppInitData, WriterFormatAndOmissions) {
    APP_INIT_DATA a;
    a.major_version = 7;
    a.userid = 42;
    strcpy(a.symstore, "s");
    a.project_preferences = strdup("");  // present but empty: not written
    strcpy(a.user_name, "A & B <c>");
    strcpy(a.team_name, "&lt;");
    a.fraction_done_end = 1;
    a.using_sandbox = true;
    const std::string text = write_aid(a);
    const std::string head =
        "<app_init_data>\n<major_version>7</major_version>\n<minor_version>0</minor_version>\n"
        "<release>0</release>\n<app_version>0</app_version>\n<userid>42</userid>\n"
        "<teamid>0</teamid>\n<hostid>0</hostid>\n<symstore>s</symstore>\n"
        "<team_name>&amp;lt;</team_name>\n<user_name>A &amp; B &lt;c></user_name>\n"
        "<shm_key>0</shm_key>\n<slot>0</slot>\n<client_pid>0</client_pid>\n"
        "<wu_cpu_time>0.000000</wu_cpu_time>\n"
        "<starting_elapsed_time>0.000000</starting_elapsed_time>\n"
        "<using_sandbox>1</using_sandbox>\n<vm_extensions_disabled>0</vm_extensions_disabled>\n"
        "<user_total_credit>0.000000</user_total_credit>\n"
        "<user_expavg_credit>0.000000</user_expavg_credit>\n"
        "<host_total_credit>0.000000</host_total_credit>\n"
        "<host_expavg_credit>0.000000</host_expavg_credit>\n"
        "<resource_share_fraction>0.000000</resource_share_fraction>\n"
        "<checkpoint_period>0.000000</checkpoint_period>\n"
        "<fraction_done_start>0.000000</fraction_done_start>\n"
        "<fraction_done_end>1.000000</fraction_done_end>\n"
        "<gpu_type></gpu_type>\n<gpu_device_num>-1</gpu_device_num>\n"
        "<gpu_opencl_dev_index>-1</gpu_opencl_dev_index>\n<gpu_usage>0.000000</gpu_usage>\n"
        "<ncpus>0.000000</ncpus>\n<rsc_fpops_est>0.000000</rsc_fpops_est>\n"
        "<rsc_fpops_bound>0.000000</rsc_fpops_bound>\n"
        "<rsc_memory_bound>0.000000</rsc_memory_bound>\n"
        "<rsc_disk_bound>0.000000</rsc_disk_bound>\n"
        "<computation_deadline>0.000000</computation_deadline>\n"
        "<vbox_window>0</vbox_window>\n<host_info>\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    const size_t host = text.find("<host_info>"), proxy = text.find("<proxy_info>"),
                 prefs = text.find("<global_preferences>");
    EXPECT_TRUE(host < proxy && proxy < prefs && prefs != std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 39), "</global_preferences>\n</app_init_data>\n");

    // Both names come back; the literal "&lt;" of team_name is unescaped twice.
    APP_INIT_DATA b;
    ASSERT_EQ(read_aid(b, text), 0);
    EXPECT_STREQ(b.user_name, "A & B <c>");
    EXPECT_STREQ(b.team_name, "<");
}

TEST(AppInitData, ProjectPreferencesAreWrappedOnWrite) {
    APP_INIT_DATA a;
    ASSERT_EQ(read_aid(a,
                       "<app_init_data>\n<project_preferences>\n<x>1</x>\n"
                       "</project_preferences>\n<slot>2</slot>\n</app_init_data>\n"),
              0);
    ASSERT_NE(a.project_preferences, nullptr);
    const std::string stored = a.project_preferences;
    EXPECT_EQ(stored.find("<project_preferences>\n"), 0u);
    EXPECT_NE(stored.find("<x>1</x>\n</project_preferences>\n"), std::string::npos);
    EXPECT_EQ(a.slot, 2);
    const std::string text = write_aid(a);
    EXPECT_NE(text.find("<project_preferences>\n" + stored + "</project_preferences>\n"),
              std::string::npos);

    // A second element replaces the first (which is released, not leaked).
    ASSERT_EQ(read_aid(a,
                       "<app_init_data>\n<project_preferences>\n<x>1</x>\n"
                       "</project_preferences>\n<project_preferences>\n<y>2</y>\n"
                       "</project_preferences>\n</app_init_data>\n"),
              0);
    EXPECT_EQ(strstr(a.project_preferences, "<x>"), nullptr);
    EXPECT_NE(strstr(a.project_preferences, "<y>2</y>"), nullptr);
}

// Each way of copying, into a record that holds nothing of the source: a
// field the copy drops shows as its cleared value. The writer puts out every
// field, so equal texts mean equal records; the fixture's two false flags are
// set so that every field differs from its cleared value.
TEST(AppInitData, CopiesIntoAClearedRecordKeepEveryField) {
    APP_INIT_DATA src;
    ASSERT_EQ(read_aid(src, fixture()), 0);
    src.vm_extensions_disabled = true;
    src.vbox_window = true;
    const std::string want = write_aid(src);
    using MADE = std::unique_ptr<APP_INIT_DATA>;
    const struct {
        const char* how;
        std::function<MADE()> make;
    } ways[] = {
        {"assignment",
         [&] {
             MADE d(new APP_INIT_DATA);
             *d = src;
             return d;
         }},
        {"copy()",
         [&] {
             MADE d(new APP_INIT_DATA);
             d->copy(src);
             return d;
         }},
        {"copy constructor", [&] { return MADE(new APP_INIT_DATA(src)); }},
    };
    for (const auto& way : ways) {
        const MADE d = way.make();
        EXPECT_EQ(write_aid(*d), want) << way.how;
        EXPECT_TRUE(d->proxy_info.present) << way.how;  // not an element: not in the text
        ASSERT_NE(d->project_preferences, nullptr) << way.how;
        EXPECT_NE(d->project_preferences, src.project_preferences) << way.how;
        EXPECT_STREQ(d->project_preferences, src.project_preferences) << way.how;
    }
}

TEST(AppInitData, CopiesOwnTheirPreferences) {
    APP_INIT_DATA* src = new APP_INIT_DATA;
    src->project_preferences = strdup("<p/>\n");
    strcpy(src->wu_name, "wu");
    src->host_info.p_ncpus = 3;
    APP_INIT_DATA copy(*src);
    APP_INIT_DATA assigned;
    assigned.project_preferences = strdup("old");
    assigned = *src;
    delete src;
    EXPECT_STREQ(copy.project_preferences, "<p/>\n");
    EXPECT_STREQ(assigned.project_preferences, "<p/>\n");
    EXPECT_STREQ(copy.wu_name, "wu");
    EXPECT_EQ(assigned.host_info.p_ncpus, 3);

    APP_INIT_DATA& self = assigned;
    assigned = self;
    EXPECT_STREQ(assigned.project_preferences, "<p/>\n");
    APP_INIT_DATA none;
    assigned = none;
    EXPECT_EQ(assigned.project_preferences, nullptr);
}

TEST(AppInitData, StrayTextAndUnknownElements) {
    APP_INIT_DATA a;
    std::string log;
    ASSERT_EQ(read_aid(a,
                       "<app_init_data>junk<future><slot>9</slot></future>"
                       "<slot>4</slot></app_init_data>",
                       &log),
              0);
    EXPECT_EQ(a.slot, 4);  // the nested slot went with the unknown element
    EXPECT_NE(log.find(": unexpected text in init_data.xml: junk\n"), std::string::npos);
}

// A known element whose value is malformed (here an empty boolean, whose
// reader takes the end tag with it) must not hide the elements after it.
TEST(AppInitData, MalformedValueDoesNotHideTheRest) {
    struct Case {
        const char* fragment;
        std::function<bool(const APP_INIT_DATA&)> read_on;
    };
    const Case cases[] = {
        {"<using_sandbox></using_sandbox>\n<vbox_window>1</vbox_window>\n"
         "<using_sandbox>1</using_sandbox>\n",
         [](const APP_INIT_DATA& a) { return a.vbox_window && a.using_sandbox; }},
        {"<host_info>\n<p_vm_extensions_disabled></p_vm_extensions_disabled>\n"
         "<p_ncpus>8</p_ncpus>\n</host_info>\n",
         [](const APP_INIT_DATA& a) { return a.host_info.p_ncpus == 8; }},
        {"<host_info>\n<coprocs>\n<coproc_cuda>\n<have_cuda></have_cuda>\n<count>1</count>\n"
         "</coproc_cuda>\n</coprocs>\n</host_info>\n",
         [](const APP_INIT_DATA& a) { return a.host_info.coprocs.nvidia.count == 1; }},
        {"<host_info>\n<coprocs>\n<coproc>\n<non_gpu></non_gpu>\n<type>asic</type>\n</coproc>\n"
         "</coprocs>\n</host_info>\n",
         [](const APP_INIT_DATA& a) { return a.host_info.coprocs.count == 2; }},
        {"<host_info>\n<opencl_cpu_prop>\n<opencl_cpu_info>\n<warn_bad_cuda></warn_bad_cuda>\n"
         "<max_compute_units>4</max_compute_units>\n</opencl_cpu_info>\n"
         "<platform_vendor>v</platform_vendor>\n</opencl_cpu_prop>\n</host_info>\n",
         [](const APP_INIT_DATA& a) { return a.host_info.opencl_cpu_prop_count == 1; }},
        {"<global_preferences>\n<run_on_batteries></run_on_batteries>\n"
         "<cpu_usage_limit>50</cpu_usage_limit>\n</global_preferences>\n",
         [](const APP_INIT_DATA& a) { return a.global_preferences.cpu_usage_limit == 50; }},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA a;
        const std::string text =
            std::string("<app_init_data>\n") + c.fragment + "<slot>3</slot>\n</app_init_data>\n";
        EXPECT_EQ(read_aid(a, text), 0) << c.fragment;
        EXPECT_TRUE(c.read_on(a)) << c.fragment;
        EXPECT_EQ(a.slot, 3) << c.fragment;
    }
}

TEST(AppInitData, OverlongNamesAreCutToFit) {
    const std::string name(400, 'u');
    APP_INIT_DATA a;
    ASSERT_EQ(read_aid(a, "<app_init_data><user_name>" + name + "</user_name><gpu_type>" + name +
                              "</gpu_type></app_init_data>"),
              0);
    EXPECT_EQ(std::string(a.user_name), name.substr(0, 255));
    EXPECT_EQ(std::string(a.gpu_type), name.substr(0, 63));
}

TEST(AppInitData, Failures) {
    struct Case {
        const char* text;
        const char* message;  // the stderr line, or "" for none
        int slot;             // a bad root leaves the record alone
    };
    const Case cases[] = {
        {"<init_data><slot>5</slot></init_data>", ": no start tag in app init data\n", 1},
        {"<app_init_data><slot>5</slot><userid>", ": parse_init_data_file: no end tag\n", 5},
        // Errors of these two nested parts end the read at once.
        {"<app_init_data>\n<slot>5</slot>\n<project_preferences>\n<x>1</x>\n", "", 5},
        {"<app_init_data><slot>5</slot><global_preferences><cpu_usage_limit>", "", 5},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA a;
        a.slot = 1;
        std::string log;
        EXPECT_EQ(read_aid(a, c.text, &log), ERR_XML_PARSE) << c.text;
        if (c.message[0]) {
            EXPECT_NE(log.find(c.message), std::string::npos) << c.text;
        } else {
            EXPECT_EQ(log.find("no end tag"), std::string::npos) << c.text;
        }
        EXPECT_EQ(a.slot, c.slot) << c.text;
    }
}

}  // namespace
