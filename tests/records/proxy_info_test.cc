/*
 * Exercises how PROXY_INFO is cleared, read and written, entirely on in-memory text. One helper
 * feeds a string to parse or parse_config, another collects what write prints, and round_trip
 * chains them so a record can be compared after passing through its own text form. Both readers
 * start just after the opening tag, so the inputs begin with the first child element. Plain parse
 * takes the use flags from the text, while parse_config also derives them from the server and user
 * names.
 */
#include "records/proxy_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/mfile.h"
#include "lib/miofile.h"
#include "lib/parse.h"

namespace {

// Reads the content of a proxy_info element (start tag already consumed).
int read_proxy(PROXY_INFO& p, const std::string& body, bool config = false) {
    MIOFILE mf;
    mf.init_buf_read(body.c_str());
    XML_PARSER xp(&mf);
    return config ? p.parse_config(xp) : p.parse(xp);
}

std::string write_proxy(PROXY_INFO& p) {
    MFILE m;
    MIOFILE mf;
    mf.init_mfile(&m);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so
    // don't compile in a function that returns a string.
    EXPECT_EQ(p.write(mf), 0);
    return std::string(m.buffer, m.length);
}

// Writes p and reads the element back (skipping its start tag).
PROXY_INFO round_trip(PROXY_INFO& p) {
    const std::string text = write_proxy(p);
    PROXY_INFO back;
    // Cuts the 12 characters of the start tag, which the reader expects to be consumed already.
    // The newline that write prints after the tag stays in the input, so the parser has to skip
    // it.
    EXPECT_EQ(read_proxy(back, text.substr(strlen("<proxy_info>"))), 0) << text;
    return back;
}

TEST(ProxyInfo, ClearSetsPortsTo80) {
    PROXY_INFO p;
    // Move these fields away from their cleared values first; otherwise the checks on them could
    // pass even if clear did nothing.
    p.use_http_proxy = true;
    strcpy(p.http_server_name, "x");
    p.socks_server_port = 1;
    p.clear();
    EXPECT_FALSE(p.use_http_proxy);
    EXPECT_STREQ(p.http_server_name, "");
    EXPECT_EQ(p.http_server_port, 80);
    EXPECT_EQ(p.socks_server_port, 80);
    EXPECT_EQ(p.autodetect_port, 80);
    EXPECT_EQ(p.autodetect_protocol, 0);
}

TEST(ProxyInfo, HttpServerOnlyAndDerivedFlags) {
    // An unknown element and loose text stand before the end tag; the reader must pass over both
    // and still return 0.
    const std::string body =
        "<http_server_name>proxy.example.org</http_server_name>"
        "<http_server_port>3128</http_server_port><bogus>1</bogus>text</proxy_info>";
    PROXY_INFO p;
    ASSERT_EQ(read_proxy(p, body), 0);
    EXPECT_TRUE(p.present);
    // Naming a server makes the proxy present but doesn't switch it on: the text has no
    // use_http_proxy element, and plain parse adds none of its own.
    EXPECT_FALSE(p.use_http_proxy);
    EXPECT_STREQ(p.http_server_name, "proxy.example.org");
    EXPECT_EQ(p.http_server_port, 3128);
    EXPECT_EQ(p.socks_server_port, 0);  // parse zeroes, unlike clear

    // The same text through parse_config turns use_http_proxy on because an HTTP server is named.
    // With no SOCKS server and no HTTP user name, the other two flags stay off.
    PROXY_INFO c;
    ASSERT_EQ(read_proxy(c, body + "", true), 0);
    EXPECT_TRUE(c.use_http_proxy);
    EXPECT_FALSE(c.use_socks_proxy);
    EXPECT_FALSE(c.use_http_auth);

    // The derivations are independent of each other: the HTTP user name alone gives use_http_auth,
    // although no HTTP server is named and use_http_proxy stays off.
    PROXY_INFO s;
    ASSERT_EQ(read_proxy(s,
                         "<socks_server_name>s</socks_server_name>"
                         "<http_user_name>u</http_user_name></proxy_info>",
                         true),
              0);
    EXPECT_TRUE(s.use_socks_proxy);
    EXPECT_TRUE(s.use_http_auth);
    EXPECT_FALSE(s.use_http_proxy);
}

// `present` follows the server names alone, SOCKS as much as HTTP; flags,
// ports and credentials without a server name don't make a proxy.
TEST(ProxyInfo, PresentWhenAServerIsNamed) {
    const struct {
        const char* body;
        bool present;
    } cases[] = {
        {"<socks_server_name>socks.example.org</socks_server_name>"
         "<socks_server_port>1080</socks_server_port></proxy_info>",
         true},
        {"<use_socks_proxy/><socks_server_name>s</socks_server_name>"
         "<socks5_user_name>u</socks5_user_name><socks5_user_passwd>p</socks5_user_passwd>"
         "</proxy_info>",
         true},
        {"<http_server_name>h</http_server_name></proxy_info>", true},
        {"<use_socks_proxy/><socks_server_port>1080</socks_server_port>"
         "<socks5_user_name>u</socks5_user_name></proxy_info>",
         false},
        {"<use_http_proxy/><http_server_port>3128</http_server_port></proxy_info>", false},
        {"</proxy_info>", false},
    };
    for (const auto& c : cases) {
        for (bool config : {false, true}) {
            PROXY_INFO p;
            // Start from the opposite of the expected value, so the reader has to assign present
            // itself: a stale true must be cleared when no server is named, and a false must be
            // raised when one is.
            p.present = !c.present;
            ASSERT_EQ(read_proxy(p, c.body, config), 0) << c.body;
            EXPECT_EQ(p.present, c.present) << c.body << (config ? " (config)" : "");
        }
    }
}

TEST(ProxyInfo, TruncatedElementFails) {
    // The input stops inside the second start tag. The first name was complete and is already
    // stored, so a failed read leaves a partly filled record; the return code, not the fields,
    // tells whether the read succeeded.
    PROXY_INFO p;
    EXPECT_EQ(read_proxy(p, "<http_server_name>h</http_server_name><http_ser", true),
              ERR_XML_PARSE);
    EXPECT_STREQ(p.http_server_name, "h");
    EXPECT_FALSE(p.present);
    EXPECT_FALSE(p.use_http_proxy);  // parse_config derives nothing on failure
}

TEST(ProxyInfo, WriteFormat) {
    // Few fields are set, so the expected text also shows the defaults: a flag that is off has no
    // line at all, empty strings still get their element, and the untouched HTTP port prints as
    // 80.
    PROXY_INFO p;
    p.use_socks_proxy = true;
    strcpy(p.socks_server_name, "socks.example.org");
    p.socks_server_port = 1080;
    strcpy(p.socks5_user_passwd, "a&b<c");
    strcpy(p.no_proxy, "localhost");
    EXPECT_EQ(write_proxy(p),
              "<proxy_info>\n"
              "    <use_socks_proxy/>\n"
              "    <socks_server_name>socks.example.org</socks_server_name>\n"
              "    <socks_server_port>1080</socks_server_port>\n"
              "    <http_server_name></http_server_name>\n"
              "    <http_server_port>80</http_server_port>\n"
              "    <socks5_user_name></socks5_user_name>\n"
              "    <socks5_user_passwd>a&amp;b&lt;c</socks5_user_passwd>\n"
              "    <http_user_name></http_user_name>\n"
              "    <http_user_passwd></http_user_passwd>\n"
              "    <no_proxy>localhost</no_proxy>\n"
              "</proxy_info>\n");
}

TEST(ProxyInfo, RoundTrip) {
    PROXY_INFO p;
    p.use_http_proxy = p.use_socks_proxy = p.use_http_auth = true;
    strcpy(p.http_server_name, "h");
    p.http_server_port = 3128;
    strcpy(p.http_user_name, "user & co");
    strcpy(p.http_user_passwd, "p<w>d");
    strcpy(p.socks_server_name, "s");
    p.socks_server_port = 1080;
    strcpy(p.socks5_user_name, "su");
    // This password looks like an escape itself. Write has to escape its ampersand again, or
    // reading would turn the five characters into a single ampersand.
    strcpy(p.socks5_user_passwd, "&amp;");
    strcpy(p.no_proxy, "a,b");
    const PROXY_INFO back = round_trip(p);
    EXPECT_TRUE(back.present);
    EXPECT_TRUE(back.use_http_proxy && back.use_socks_proxy && back.use_http_auth);
    EXPECT_STREQ(back.http_server_name, "h");
    EXPECT_EQ(back.http_server_port, 3128);
    EXPECT_STREQ(back.http_user_name, "user & co");
    EXPECT_STREQ(back.http_user_passwd, "p<w>d");
    EXPECT_STREQ(back.socks_server_name, "s");
    EXPECT_EQ(back.socks_server_port, 1080);
    EXPECT_STREQ(back.socks5_user_name, "su");
    EXPECT_STREQ(back.socks5_user_passwd, "&amp;");
    EXPECT_STREQ(back.no_proxy, "a,b");
}

TEST(ProxyInfo, AutodetectIsWrittenButNotRead) {
    PROXY_INFO p;
    EXPECT_EQ(write_proxy(p).find("autodetect"), std::string::npos);
    p.autodetect_protocol = 2;
    strcpy(p.autodetect_server_name, "wpad.example.org");
    p.autodetect_port = 8080;
    const std::string text = write_proxy(p);
    EXPECT_NE(text.find("    <autodetect_protocol>2</autodetect_protocol>\n"
                        "    <autodetect_server_name>wpad.example.org</autodetect_server_name>\n"
                        "    <autodetect_port>8080</autodetect_port>\n"
                        "</proxy_info>\n"),
              std::string::npos);
    // The autodetect lines in the text are ignored on reading, so the fields keep what parse
    // resets them to; that makes the port 0, neither the written 8080 nor the 80 that clear sets.
    const PROXY_INFO back = round_trip(p);
    EXPECT_EQ(back.autodetect_protocol, 0);
    EXPECT_STREQ(back.autodetect_server_name, "");
    EXPECT_EQ(back.autodetect_port, 0);
}

TEST(ProxyInfo, OverlongNameIsCutToFit) {
    // 300 characters are more than the field holds: the first 255 are kept, leaving room for the
    // terminator, and the read still succeeds instead of reporting an error.
    const std::string name(300, 'n');
    PROXY_INFO p;
    ASSERT_EQ(read_proxy(p, "<http_server_name>" + name + "</http_server_name></proxy_info>"), 0);
    EXPECT_EQ(std::string(p.http_server_name), name.substr(0, 255));
    EXPECT_TRUE(p.present);
}

}  // namespace
