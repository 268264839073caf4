/*
 * Checks the harness log writer and its escaping of untrusted text. A fake clock fixes the time,
 * so whole lines can be compared with their prefix of local time and process id.
 */
#include "job/vboxlogging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "lib/clock.h"

TEST(VboxlogMsg, LineIsLocalTimePidMessageNewline) {
    struct tm tm = {};
    tm.tm_year = 2015 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 1;
    tm.tm_hour = 12;
    // Lets mktime decide about daylight saving, so the test holds in any time zone.
    tm.tm_isdst = -1;
    // The extra 0.75 seconds must be cut off, not rounded to 12:00:01.
    FAKE_CLOCK clock(static_cast<double>(mktime(&tm)) + 0.75);
    testing::internal::CaptureStderr();
    const int n = vboxlog_msg("x");
    const int m = vboxlog_msg("Status Report: %s %d%%", "cpu", 42);
    const std::string out = testing::internal::GetCapturedStderr();
    const std::string prefix = "2015-03-01 12:00:00 (" + std::to_string(getpid()) + "): ";
    EXPECT_EQ(out, prefix + "x\n" + prefix + "Status Report: cpu 42%\n");
    EXPECT_EQ(n, 1);
    // Length of the formatted message alone, without prefix or newline: "Status Report: cpu 42%"
    // has 22 characters.
    EXPECT_EQ(m, 22);
}

TEST(VboxlogMsg, NullFormatWritesNothing) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(vboxlog_msg(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Text a guest controls can't start a log line of its own or reach the
// terminal as a control sequence.
TEST(VboxlogEscape, ControlCharactersBecomeHex) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text, 100% safe", "plain text, 100% safe"},
        {"a\nb", "a\\x0ab"},
        {"\r\x1b[2J\t", "\\x0d\\x1b[2J\\x09"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) EXPECT_EQ(vboxlog_escape(c.in), c.out) << c.in;
}
