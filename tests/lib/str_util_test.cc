/*
 * Checks the string and time formatting, table lookups, in-place text edits and small parsers of
 * the string library against exact expected texts. Most tests walk a local table of inputs and
 * expected results and print the input on a mismatch. The tests that depend on local time run in a
 * fixture that switches the process to UTC and puts the former zone back afterwards. One helper
 * turns the parser's writable buffer and pointer array into plain strings so that its cases fit on
 * one line. The expected texts include cut-off buffers, fallback texts and NaN, so changing a
 * format or a limit means changing them too.
 */
#include "lib/str_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/error_numbers.h"

namespace {

// Local time formatting is checked in UTC.
class UtcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        // Copied into a string before setenv below, because setenv may invalidate the pointer
        // getenv returned.
        if (tz) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        // Changing the variable alone is not enough: localtime_r, for one, need not look at TZ
        // again until tzset has been called.
        tzset();
    }
    void TearDown() override {
        if (had_tz_) {
            setenv("TZ", old_tz_.c_str(), 1);
        } else {
            // A variable that was not set is removed again rather than set to some text, so later
            // tests in this process see the environment as it was.
            unsetenv("TZ");
        }
        // Makes the restored zone take effect; without it the C library could go on using UTC
        // after the fixture is done.
        tzset();
    }

  private:
    // Tells a TZ that was unset from one that was set to an empty text; old_tz_ is empty in both
    // cases.
    bool had_tz_ = false;
    std::string old_tz_;
};

// 2015-03-01 12:00:00 UTC
const double kNoon = 1425211200.0;

// The whole table, compared exactly: other modules name errors by these texts.
TEST(Taloxerror, EveryKnownCodeHasItsExactText) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "Success"},
        {-100, "select() failed"},
        {-101, "malloc() failed"},
        {-102, "read() failed"},
        {-103, "write() failed"},
        {-104, "fread() failed"},
        {-105, "fwrite() failed"},
        {-106, "system I/O error"},
        {-107, "connect() failed"},
        {-108, "fopen() failed"},
        {-109, "rename() failed"},
        {-110, "unlink() failed"},
        {-111, "opendir() failed"},
        {-112, "unexpected XML tag or syntax"},
        {-113, "can't resolve hostname"},
        {-114, "file download timed out"},
        {-115, "file upload timed out"},
        {-116, "unexpected null pointer"},
        {-117, "unexpected negative value"},
        {-118, "buffer overflow"},
        {-119, "md5 checksum failed for file"},
        {-120, "RSA key check failed for file"},
        {-121, "open() failed"},
        {-122, "dup() failed"},
        {-123, "no signature"},
        {-124, "thread failure"},
        {-125, "caught signal"},
        {-126, "bad file format"},
        {-127, "transient upload error"},
        {-128, "permanent upload error"},
        {-129, "user preferences say can't start work"},
        {-130, "already attached to project"},
        {-131, "file size too big"},
        {-132, "getrusage() failed"},
        {-133, "benchmark failed"},
        {-134, "hex format key data bad"},
        {-135, "getaddrinfo() failed"},
        {-136, "no database rows found in lookup/enumerate"},
        {-137, "database lookup not unique"},
        {-138, "can't connect to database"},
        {-139, "gets()/fgets() failedj"},
        {-140, "scanf()/fscanf() failed"},
        {-143, "readdir() failed"},
        {-144, "shmget() failed"},
        {-145, "shmctl() failed"},
        {-146, "shmat() failed"},
        {-147, "fork() failed"},
        {-148, "exec() failed"},
        {-149, "process didn't exit"},
        {-150, "system call not implemented"},
        {-151, "gethostname() failed"},
        {-152, "netopen() failed"},
        {-153, "socket() failed"},
        {-154, "fcntl() failed"},
        {-155, "authentication error"},
        {-156, "scheduler shared memory contents bad"},
        {-157, "async select() failed"},
        {-158, "bad result state"},
        {-159, "can't init database"},
        {-160, "state files have redundant entries"},
        {-161, "not found"},
        {-162, "no exit status in scheduler request"},
        {-163, "file missing"},
        {-164, "kill() or TerminateProcess() failed"},
        {-165, "semget() failed"},
        {-166, "semctl() failed"},
        {-167, "semop() failed"},
        {-168, "ftok() failed"},
        {-169, "SOCKS: unknown error"},
        {-170, "SOCKS: request failed"},
        {-171, "SOCKS: bad user password"},
        {-172, "SOCKS: unknown server version"},
        {-173, "SOCKS: unsupported"},
        {-174, "SOCKS: can't reach host"},
        {-175, "SOCKS: connection refused"},
        {-176, "timer init"},
        {-178, "invalid parameter"},
        {-179, "signal op"},
        {-180, "bind() failed"},
        {-181, "listen() failed"},
        {-182, "timeout"},
        {-183, "project down"},
        {-184, "transient HTTP error"},
        {-185, "result start failed"},
        {-186, "result download failed"},
        {-187, "result upload failed"},
        {-189, "invalid URL"},
        {-190, "bad major version"},
        {-191, "no option"},
        {-192, "mkdir() failed"},
        {-193, "invalid event"},
        {-194, "already running"},
        {-195, "no app version"},
        {-196, "user already did result for this workunit"},
        {-197, "result aborted via GUI"},
        {-198, "insufficient resources"},
        {-199, "retry"},
        {-200, "wrong size"},
        {-201, "user permission"},
        {-202, "can't get shared mem segment name"},
        {-203, "no available network connection"},
        {-204, "operation in progress"},
        {-205, "bad email address"},
        {-206, "bad password"},
        {-208, "account creation disabled"},
        {-209, "Couldn't start master page download"},
        {-210, "Couldn't download master page"},
        {-211, "Couldn't parse master page"},
        {-212, "Invalid account key"},
        {-213, "Couldn't write account file"},
        {-216, "fflush() failed"},
        {-217, "fsync() failed"},
        {-218, "truncate() failed"},
        {-222, "getgrnam() failed"},
        {-223, "chown() failed"},
        {-224, "permanent HTTP error"},
        {-225, "file name is empty or has '..'"},
        {-226, "application exited too many times"},
        {-227, "rmdir() failed"},
        {-229, "symlink() failed"},
        {-230, "DB connection lost during enumeration"},
        {-231, "encryption error"},
        {-232, "job was aborted on client exit"},
        {-235, "a /proc entry was not parsed correctly"},
        {-237, "pipe() failed"},
        {-238, "HTTPS needed"},
        {404, "HTTP file not found"},
        {407, "HTTP proxy authentication failure"},
        {416, "HTTP range request error"},
        {417, "HTTP expectation failed"},
        {500, "HTTP internal server error"},
        {501, "HTTP not implemented"},
        {502, "HTTP bad gateway"},
        {503, "HTTP service unavailable"},
        {504, "HTTP gateway timeout"},
    };
    // The same total is reached in the next test by counting codes, so a new code needs its row
    // here and the new total in both places.
    EXPECT_EQ(135u, sizeof(cases) / sizeof(cases[0]));
    for (const auto& c : cases) EXPECT_STREQ(c.text, taloxerror(c.code)) << c.code;
    // Ties the symbolic constant to its text, which the numeric rows above cannot do.
    EXPECT_STREQ("unexpected XML tag or syntax", taloxerror(ERR_XML_PARSE));
    // A number without a text falls back to "Error " and the number itself, whether it lies in a
    // gap of the negative range or is positive.
    EXPECT_STREQ("Error -141", taloxerror(-141));
    EXPECT_STREQ("Error 1", taloxerror(1));
}

// Finds codes that gained or lost a text without the table above being updated. The range holds
// 139 codes, of which 14 are gaps, leaving 125 known; the ten codes outside the range bring the
// total to 135.
TEST(Taloxerror, EveryCodeFromMinus100ToMinus238HasTextUnlessAGap) {
    const std::vector<int> gaps = {-141, -142, -177, -188, -207, -214, -215,
                                   -219, -220, -221, -228, -233, -234, -236};
    int known = 0;
    for (int code = -100; code >= -238; code--) {
        std::string text = taloxerror(code);
        bool gap = std::find(gaps.begin(), gaps.end(), code) != gaps.end();
        // Checks both directions at once: a gap must give exactly the fallback, as -141 gives
        // "Error -141", and a code that is not listed as a gap must give something else.
        EXPECT_EQ(gap, text == "Error " + std::to_string(code)) << code;
        if (!gap) known++;
    }
    for (int code : {0, 404, 407, 416, 417, 500, 501, 502, 503, 504}) {
        EXPECT_NE(std::string("Error ") + std::to_string(code), taloxerror(code));
        known++;
    }
    EXPECT_EQ(135, known);
}

// The lookups share one signature, so a single table can drive them all. The fallback wording
// differs between functions, in capitals and in the word "reason", and is compared exactly. For
// suspend reasons, 3 and 6 have no text although the larger 32 has one, so a plain upper limit
// would not tell known values from unknown ones.
TEST(StateNames, TablesAndFallbacks) {
    struct {
        const char* (*fn)(int);
        int value;
        const char* text;
    } cases[] = {
        {network_status_string, 3, "reference site lookup pending"},
        {network_status_string, 4, "unknown"},
        {rpc_reason_string, 7, "Requested by project"},
        {rpc_reason_string, 0, "Unknown reason"},
        {suspend_reason_string, 4100, "GUI not active"},
        {suspend_reason_string, 32, "need disk space - check preferences"},
        {suspend_reason_string, 3, "unknown reason"},
        {suspend_reason_string, 6, "unknown reason"},
        {run_mode_string, 2, "according to prefs"},
        {run_mode_string, 0, "unknown"},
        {battery_state_string, 4, "overheated"},
        {result_client_state_string, 7, "upload failed"},
        {result_client_state_string, -1, "unknown"},
        {result_scheduler_state_string, 2, "scheduled"},
        {active_task_state_string, 10, "COPY_PENDING"},
        {active_task_state_string, 11, "Unknown"},
        {batch_state_string, 4, "retired"},
        {batch_state_string, 5, "unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.text, c.fn(c.value)) << c.value;
}

TEST_F(UtcTest, PrecisionTimeToString) {
    // A quarter is exact in binary, so the four decimals expected here do not depend on rounding.
    EXPECT_STREQ("2015-03-01 12:00:00.2500", precision_time_to_string(kNoon + 0.25));
    EXPECT_STREQ("2015-03-01 12:00:00.0000", precision_time_to_string(kNoon));
    // 0.99999 * 10000 truncates to 9999; it never shows 10000.
    EXPECT_STREQ("2015-03-01 12:00:00.9999", precision_time_to_string(kNoon + 0.99999));
    // Times no calendar holds still give a terminated text.
    for (double t : {1e300, -1e300, std::nan("")}) {
        EXPECT_LT(strlen(precision_time_to_string(t)), 100u);
    }
}

// Fractions of a second are dropped, not rounded: 59.9 stays at 59 seconds. The day part appears
// only from 86400 on, and reads "days" even for one. 90061 is 86400 + 3600 + 60 + 1, hence one of
// each unit.
TEST(TimediffFormat, Boundaries) {
    struct {
        double d;
        const char* text;
    } cases[] = {{0, "00:00:00"},
                 {59.9, "00:00:59"},
                 {60, "00:01:00"},
                 {3599, "00:59:59"},
                 {3600, "01:00:00"},
                 {86399, "23:59:59"},
                 {86400, "1 days 00:00:00"},
                 {90061, "1 days 01:01:01"}};
    for (const auto& c : cases) EXPECT_EQ(c.text, timediff_format(c.d)) << c.d;
    // The value is limited to the largest signed 64-bit number of seconds: 106751991167300 days of
    // 86400 seconds plus 15:30:07, which is 55807 seconds, make 9223372036854775807.
    EXPECT_EQ("106751991167300 days 15:30:07", timediff_format(1e300));
    EXPECT_EQ("00:00:00", timediff_format(std::nan("")));
}

TEST_F(UtcTest, MysqlTimestampAndHmsf) {
    char out[32];
    mysql_timestamp(kNoon + 61, out);
    EXPECT_STREQ("20150301120101", out);
    // A year past the range of int is still counted right, cut to 14 digits.
    mysql_timestamp(67768004603232000.0, out);
    // The year is 2147484547; its ten digits with month 01 and day 01 already fill the 14 places,
    // so no time of day is left in the text.
    EXPECT_STREQ("21474845470101", out);
    secs_to_hmsf(3725.256, out);
    // The last field is hundredths, cut and not rounded: .256 gives 25, where rounding would give
    // 26.
    EXPECT_STREQ("1h02m05s25", out);
    secs_to_hmsf(-5, out);
    // A negative duration is shown as zero.
    EXPECT_STREQ("0h00m00s00", out);
}

// The unit is the smallest one shown and carries the decimals; larger units come before it as
// whole numbers. With 1.5 days, unit 2 gives "1 days 12.00 hr" and unit 3 gives "1.50 days". With
// -1 the units that are zero are left out and the seconds are whole: 2.5 minutes become "2 min 30
// sec". A year counts 365.25 days, so 730.5 days are exactly 2.
TEST(NdaysToString, Units) {
    struct {
        double x;
        int unit;
        const char* text;
    } cases[] = {
        {1.5, 0, "1 days 12 hr 0.00 sec "},
        {1.5, -1, "1 days 12 hr "},
        {1.5, 2, "1 days 12.00 hr "},
        {1.5, 3, "1.50 days "},
        {0.5, 3, "0.50 day "},
        {730.5, 4, "2.000 yr "},
        {730.5, 3, "2 yr 0.00 day "},
        {1.0 / 1440 * 2.5, -1, "2 min 30 sec "},
        {0, 0, "0.00 sec "},
    };
    char out[256];
    for (const auto& c : cases) {
        EXPECT_EQ(0, ndays_to_string(c.x, c.unit, out));
        EXPECT_STREQ(c.text, out) << c.x << " " << c.unit;
    }
    // A negative number of days is refused with the same code as a missing buffer.
    EXPECT_EQ(ERR_NULL, ndays_to_string(-1, 0, out));
    EXPECT_EQ(ERR_NULL, ndays_to_string(1, 0, nullptr));
}

TEST(NdaysToString, HugeValueStaysInItsBuffer) {
    char out[256];
    EXPECT_EQ(0, ndays_to_string(1e300, 4, out));
    // 1e300 days are still a number of 298 digits in years, so the text is cut to the 255
    // characters that fit before the terminator, and the call still reports success.
    EXPECT_EQ(255u, strlen(out));
    EXPECT_EQ(0, ndays_to_string(1e300, -1, out));
}

// When a total is given, it picks the unit for both numbers: 1536 of 1048576 is shown in MB and so
// reads 0.00, while 1536 alone reads 1.50 KB. Plain byte counts have no decimals.
TEST(NbytesToString, UnitsAndLength) {
    struct {
        double n, total;
        const char* text;
    } cases[] = {
        {512, 0, "512 bytes"},
        {1536, 1048576, "0.00/1.00 MB"},
        {1536, 0, "1.50 KB"},
        {3 * 1073741824.0, 0, "3.00 GB"},
        {1099511627776.0, 0, "1.00 TB"},
        {100, 1000, "100/1000 bytes"},
    };
    char out[64];
    for (const auto& c : cases) {
        nbytes_to_string(c.n, c.total, out, sizeof out);
        EXPECT_STREQ(c.text, out);
    }
    // The length includes the terminator: four bytes hold "512" and the unit is cut off.
    nbytes_to_string(512, 0, out, 4);
    EXPECT_STREQ("512", out);
}

TEST(InPlaceEditing, StripTranslationAndOverlap) {
    // The second mark is nested in another one, so removing only the outer layer would leave a
    // mark in the text.
    char s[] = "_(\"Hello\") and _(\"_(\"x\")\")";
    strip_translation(s);
    EXPECT_STREQ("Hello and x", s);
    char t[] = "abcdef";
    // Source and target share the same array, which plain strcpy does not allow. The "def" at
    // index 3 moves to index 1, behind the untouched "a".
    strcpy_overlap(t + 1, t + 3);
    EXPECT_STREQ("adef", t);
}

TEST(InPlaceEditing, LfTerminate) {
    for (const char* in : {"", "abc", "abc\n"}) {
        char* p = strdup(in);
        // The strdup block for "abc" has four bytes and the result needs five, so the text may
        // have to move. Only the returned pointer is used from here on, and it is the one freed.
        p = lf_terminate(p);
        std::string expect = in;
        if (expect.empty() || expect.back() != '\n') expect += '\n';
        EXPECT_EQ(expect, p);
        free(p);
    }
}

TEST(StringSubstitute, ReplacesAndRefusesOverflow) {
    char out[16];
    EXPECT_EQ(0, string_substitute("a$Xb$X", out, sizeof out, "$X", "yy"));
    EXPECT_STREQ("ayybyy", out);
    // Matching goes left to right without overlap: the first two letters become "b" and the third
    // is copied.
    EXPECT_EQ(0, string_substitute("aaa", out, sizeof out, "aa", "b"));
    EXPECT_STREQ("ba", out);
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, string_substitute("ab$Xcd", out, 10, "$X", "toolong"));
    // On overflow the output keeps what was written before the refused step, with a terminator.
    EXPECT_STREQ("ab", out);
    // The room check counts the replacement's length even for plain copies.
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, string_substitute("abcd", out, 5, "$", "xyz"));
    // After "a", one character written plus the three of the replacement make four, which is
    // already too many for five bytes, though the next step would copy only "b".
    EXPECT_STREQ("a", out);
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, string_substitute("abcd", out, 4, "$", ""));
    // With an empty replacement, four bytes take three characters and the terminator; the fourth
    // character is refused, while the three-character input below just fits.
    EXPECT_STREQ("abc", out);
    EXPECT_EQ(0, string_substitute("abc", out, 4, "$", ""));
    EXPECT_STREQ("abc", out);
}

// An empty piece is kept at the start and between separators, but not at the end: "a," gives one
// piece, and an empty text gives none.
TEST(Split, Pieces) {
    using V = std::vector<std::string>;
    EXPECT_EQ((V{"a", "b"}), split("a,b", ','));
    EXPECT_EQ(V{}, split("", ','));
    EXPECT_EQ((V{"a"}), split("a,", ','));
    EXPECT_EQ((V{"a", "", "b"}), split("a,,b", ','));
    EXPECT_EQ((V{"", "a"}), split(",a", ','));
}

// Gives the parser a writable copy of the text and returns the words as strings of their own, made
// while that copy still exists.
std::vector<std::string> command_line(const char* text) {
    std::vector<char> buf(text, text + strlen(text) + 1);
    // A word and its separator take at least two characters. "a b c" is six bytes with its
    // terminator, which gives 6 / 2 + 2 = 5 slots: three words, the closing null and one spare.
    std::vector<char*> argv(buf.size() / 2 + 2, nullptr);
    int n = parse_command_line(buf.data(), argv.data());
    EXPECT_EQ(nullptr, argv[n]);
    return std::vector<std::string>(argv.begin(), argv.begin() + n);
}

TEST(ParseCommandLine, QuotesAndWhitespace) {
    using V = std::vector<std::string>;
    EXPECT_EQ((V{"a", "b c", "d"}), command_line("a \"b c\" 'd'"));
    EXPECT_EQ(V{}, command_line(" \t\n "));
    // A quote counts only at the start of a word, so the one inside x"y is an ordinary character,
    // and an apostrophe does not end a word opened by a double quote.
    EXPECT_EQ((V{"x\"y", "it's"}), command_line("  x\"y\t\"it's\"  "));
    // The first two quotes form an empty word; the third opens a new one that is never closed and
    // so runs to the end of the text.
    EXPECT_EQ((V{"", "a"}), command_line("'''a"));
    EXPECT_EQ((V{"unterminated rest"}), command_line("\"unterminated rest"));
    EXPECT_EQ((V{"a", ""}), command_line("a '"));
    EXPECT_EQ((V{"a", "b", "c"}), command_line("a b c"));
}

// Chunks are sorted by the name after the bracket, and those that are neither client nor vbox are
// joined in the coprocessor text in their order. The chunk after the blank ends up in none of the
// outputs.
TEST(ParseSerialnum, SortsChunks) {
    const char* in = "[TALOX|7.2][vbox|6.1][CUDA|x][INTEL|y] [late]";
    char client[64], vbox[64], coproc[64];
    parse_serialnum(in, client, vbox, coproc);
    EXPECT_STREQ("[TALOX|7.2]", client);
    EXPECT_STREQ("[vbox|6.1]", vbox);
    EXPECT_STREQ("[CUDA|x][INTEL|y]", coproc);
    // The buffers still hold the texts of the first call, so this also shows that the outputs are
    // emptied when nothing is found.
    parse_serialnum("no brackets", client, vbox, coproc);
    EXPECT_STREQ("", client);
    EXPECT_STREQ("", coproc);
    parse_serialnum("[vbox][open", client, vbox, coproc);
    EXPECT_STREQ("[vbox]", vbox);
    // A chunk without its closing bracket is kept as it stands, up to the end of the text.
    EXPECT_STREQ("[open", coproc);
}

}  // namespace
