#include "lib/util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/resolve.h"
#include "lib/syscalls.h"
#include "tests/support/temp_dir.h"

namespace {

class UtilFiles : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        std::string tmpl_text = temp_template("gw_util");
        char* tmpl = &tmpl_text[0];
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        sys_calls_reset();
        ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    void write_file(const char* name, const std::string& text) const {
        FILE* f = fopen(path(name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
};

}  // namespace

TEST(TaloxSleep, PassesOnTheFakeClock) {
    struct CASE {
        double seconds;
        std::vector<double> passes;
    } cases[] = {
        {0, {0}}, {0.5, {0.5}}, {3, {3}}, {2.5, {2, 0.49}}, {1.25, {1, 0.24}},
    };
    for (const CASE& c : cases) {
        FAKE_CLOCK clock(1.5e9);
        talox_sleep(c.seconds);
        EXPECT_EQ(clock.sleeps(), std::vector<double>{c.seconds});
        const std::vector<double> got = clock.passes();
        ASSERT_GE(got.size(), c.passes.size()) << c.seconds;
        for (size_t i = 0; i < c.passes.size(); ++i)
            EXPECT_NEAR(got[i], c.passes[i], 2e-6) << c.seconds;
        // Float rounding may leave a last pass of a microsecond, never more.
        for (size_t i = c.passes.size(); i < got.size(); ++i) EXPECT_LE(got[i], 2e-6) << c.seconds;
        EXPECT_LE(got.size(), c.passes.size() + 1) << c.seconds;
    }
}

namespace {
volatile sig_atomic_t g_alarms = 0;
void on_alarm(int) { g_alarms = g_alarms + 1; }
}  // namespace

TEST(TaloxSleep, ResumesAfterSignalsCutAPassShort) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: the signal interrupts nanosleep
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    struct itimerval tick = {{0, 20000}, {0, 20000}}, off = {};
    g_alarms = 0;
    ASSERT_EQ(setitimer(ITIMER_REAL, &tick, nullptr), 0);
    const double start = dtime();
    talox_sleep(0.2);
    const double took = dtime() - start;
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(g_alarms, 3);
    EXPECT_GE(took, 0.185);
    EXPECT_LT(took, 1.0);
}

TEST(StripWhitespace, BothForms) {
    const char* cases[][2] = {
        {"  a b \n", "a b"}, {" \t\n\r\v\f", ""}, {"", ""}, {"x", "x"}, {"\n\nx y\t", "x y"},
    };
    for (auto& c : cases) {
        char buf[64];
        strcpy(buf, c[0]);
        strip_whitespace(buf);
        EXPECT_STREQ(buf, c[1]) << '"' << c[0] << '"';
        std::string s = c[0];
        strip_whitespace(s);
        EXPECT_EQ(s, c[1]) << '"' << c[0] << '"';
    }
}

TEST(TimeToString, ZeroDashesOtherwiseLocalTimeInWholeSeconds) {
    EXPECT_STREQ(time_to_string(0), "---");
    const time_t t = 1425211200;  // 1 March 2015
    struct tm tm;
    localtime_r(&t, &tm);
    char want[100];
    strftime(want, sizeof(want), "%d-%b-%Y %H:%M:%S", &tm);
    EXPECT_STREQ(time_to_string(t + 0.9), want);
    EXPECT_EQ(strlen(want), 20u);
}

namespace {
// A fopen that fails its first `g_failures` calls with `g_errno`.
int g_failures = 0, g_errno = 0, g_calls = 0;
FILE* failing_fopen(const char* path, const char* mode) {
    if (g_calls++ < g_failures) {
        errno = g_errno;
        return nullptr;
    }
    return fopen(path, mode);
}
}  // namespace

TEST_F(UtilFiles, FopenOfMissingFileForReadingFailsAtOnce) {
    FAKE_CLOCK clock;
    EXPECT_EQ(talox_fopen(path("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(talox_fopen(path("missing").c_str(), "r+"), nullptr);
    EXPECT_TRUE(clock.sleeps().empty());
    FILE* f = talox_fopen(path("new").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fclose(f);
    EXPECT_TRUE(talox_file_exists(path("new").c_str()));
}

TEST_F(UtilFiles, FopenReadsRegularFilesOnly) {
    // A FIFO without a writer would block the open; a directory is no record.
    FAKE_CLOCK clock;
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    for (const char* name : {"fifo", "dir"}) {
        for (const char* mode : {"r", "rb", "r+"}) {
            errno = 0;
            EXPECT_EQ(talox_fopen(path(name).c_str(), mode), nullptr) << name << " " << mode;
            EXPECT_EQ(errno, EINVAL) << name << " " << mode;
        }
    }
    EXPECT_TRUE(clock.sleeps().empty());
    FILE* w = talox_fopen(path("plain").c_str(), "w");
    ASSERT_NE(w, nullptr);
    fclose(w);
    ASSERT_EQ(symlink(path("plain").c_str(), path("link").c_str()), 0);
    FILE* f = talox_fopen(path("link").c_str(), "r");
    ASSERT_NE(f, nullptr) << "a link to a regular file is read";
    fclose(f);
}

TEST_F(UtilFiles, FopenRetriesInterruptedOpensOnly) {
    struct CASE {
        int failures, err;
        bool opens;
        size_t pauses;
    } cases[] = {
        {0, EINTR, true, 0},  {1, EINTR, true, 1},   {5, EINTR, true, 5},
        {6, EINTR, false, 5}, {1, EACCES, false, 1}, {3, ENOENT, false, 1},
    };
    sys_calls.fopen = failing_fopen;
    for (const CASE& c : cases) {
        FAKE_CLOCK clock;
        g_failures = c.failures;
        g_errno = c.err;
        g_calls = 0;
        FILE* f = talox_fopen(path("f").c_str(), "w");
        EXPECT_EQ(f != nullptr, c.opens) << c.failures << " " << c.err;
        EXPECT_EQ(clock.sleeps().size(), c.pauses) << c.failures << " " << c.err;
        for (double s : clock.sleeps()) EXPECT_LE(s, 1.0);
        if (f) fclose(f);
    }
}

TEST_F(UtilFiles, ExistsFollowsLinksIsSymlinkDoesNot) {
    write_file("plain", "x");
    ASSERT_EQ(symlink(path("plain").c_str(), path("good").c_str()), 0);
    ASSERT_EQ(symlink(path("gone").c_str(), path("dangling").c_str()), 0);
    struct CASE {
        const char* name;
        bool exists, link;
    } cases[] = {
        {"plain", true, false}, {"good", true, true}, {"dangling", false, true},
        {"gone", false, false}, {"", true, false},  // the directory itself
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(talox_file_exists(path(c.name).c_str()), c.exists) << c.name;
        EXPECT_EQ(is_symlink(path(c.name).c_str()), c.link) << c.name;
    }
}

TEST_F(UtilFiles, ResolveFilename) {
    write_file("linkfile", "<soft_link> ../../projects/p/in&amp;put.dat </soft_link>\n");
    write_file("data", "12 34 <other>x</other>\n");
    write_file("open_tag", "<soft_link>no end on this line\nnext</soft_link>\n");
    ASSERT_EQ(symlink(path("linkfile").c_str(), path("sym").c_str()), 0);
    struct CASE {
        const char* name;
        std::string want;
    } cases[] = {
        {"linkfile", "../../projects/p/in&put.dat"},
        {"data", path("data")},
        {"missing", path("missing")},
        {"sym", path("sym")},
        {"open_tag", path("open_tag")},
    };
    for (const CASE& c : cases) {
        char buf[1024];
        EXPECT_EQ(talox_resolve_filename(path(c.name).c_str(), buf, sizeof(buf)), 0);
        EXPECT_EQ(buf, c.want) << c.name;
        std::string s;
        EXPECT_EQ(talox_resolve_filename_s(path(c.name).c_str(), s), 0);
        EXPECT_EQ(s, c.want) << c.name;
    }
    char small[8];
    EXPECT_EQ(talox_resolve_filename(path("linkfile").c_str(), small, sizeof(small)), 0);
    EXPECT_STREQ(small, "../../");  // cut to the buffer, then stripped
    std::string s = "kept";
    EXPECT_EQ(talox_resolve_filename(nullptr, small, sizeof(small)), ERR_NULL);
    EXPECT_EQ(talox_resolve_filename_s(nullptr, s), ERR_NULL);
    EXPECT_EQ(s, "kept");
}
