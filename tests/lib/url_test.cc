#include "lib/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(ParseUrl, Table) {
    struct {
        const char* url;
        int protocol;
        const char* user;
        const char* password;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"https://me:secret@example.org:8080/x/y", 2, "me", "secret", "example.org", 8080, "x/y"},
        {"example.org", 0, "", "", "example.org", 80, ""},
        {"https://example.org/", 2, "", "", "example.org", 443, ""},
        {"http://u@h/p:q", 1, "u", "", "h", 80, "p:q"},
        {"socks://proxy:1080", 3, "", "", "proxy", 1080, ""},
        {"ftp://h:21/a", 0, "", "", "ftp", 0, "/h:21/a"},
        {"http://h:99999999999999999999/", 1, "", "", "h", 2147483647, ""},
    };
    for (const auto& c : cases) {
        PARSED_URL p;
        memset(&p, 'x', sizeof p);
        parse_url(c.url, p);
        EXPECT_EQ(c.protocol, p.protocol) << c.url;
        EXPECT_STREQ(c.user, p.user) << c.url;
        EXPECT_STREQ(c.password, p.password) << c.url;
        EXPECT_STREQ(c.host, p.host) << c.url;
        EXPECT_EQ(c.port, p.port) << c.url;
        EXPECT_STREQ(c.path, p.path) << c.url;
    }
}

TEST(ParseUrl, LongUrlIsCut) {
    std::string url = "http://" + std::string(400, 'h');
    PARSED_URL p;
    parse_url(url.c_str(), p);
    EXPECT_EQ(255u, strlen(p.host));
}

TEST(Escaping, EscapeUrl) {
    char out[64];
    escape_url("a b", out, sizeof out);
    EXPECT_STREQ("a%20b", out);
    escape_url("\xC3z", out, sizeof out);
    EXPECT_STREQ("%C3z", out);
    // Stops once len - 3 characters are written.
    escape_url("abcdef", out, 6);
    EXPECT_STREQ("abc", out);
    escape_url("ab cd", out, 6);
    EXPECT_STREQ("ab%20", out);
    std::string s = "x/y";
    escape_url(s);
    EXPECT_EQ("x%2Fy", s);
    char hex[4] = "255";
    c2x(hex);
    EXPECT_STREQ("FF", hex);
    strcpy(hex, "10");
    c2x(hex);
    EXPECT_STREQ("0A", hex);
}

TEST(Escaping, UnescapeUrl) {
    struct {
        const char* in;
        int len;
        const char* out;
    } cases[] = {
        {"a%20b", 100, "a b"},       {"%2f%2F", 100, "//"}, {"%41BC", 2, "AB"},
        {"ab%2", 100, "ab%2"},       {"x%", 100, "x%"},     {"plain", 100, "plain"},
        {"%c3%A9", 100, "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        char buf[32];
        strcpy(buf, c.in);
        unescape_url(buf, c.len);
        EXPECT_STREQ(c.out, buf) << c.in;
    }
    std::string s = "a%3Cb%3E";
    unescape_url(s);
    EXPECT_EQ("a<b>", s);
    std::string round = "key=v a/l&u\xC3\xA9";
    std::string escaped = round;
    escape_url(escaped);
    unescape_url(escaped);
    EXPECT_EQ(round, escaped);
}

TEST(ProjectUrls, ReadableAndDirectoryNames) {
    char out[128];
    escape_url_readable("http://www.example.org/proj/", out);
    EXPECT_STREQ("www.example.org_proj_", out);
    escape_project_url("http://www.example.org/proj/", out);
    EXPECT_STREQ("www.example.org_proj", out);
    escape_project_url("plain-name_x", out);
    EXPECT_STREQ("plain-name_x", out);
    escape_project_url("", out);
    EXPECT_STREQ("", out);
}

TEST(ProjectUrls, Canonicalize) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://example.org//proj", "https://example.org/proj/"},
        {"example.org", "http://example.org/"},
        {"http://a.b////c/", "http://a.b/c/"},
        {"ftp://a.b/", "http://a.b/"},
        {"", "http:///"},
    };
    for (const auto& c : cases) {
        char buf[1024];
        strcpy(buf, c.in);
        canonicalize_master_url(buf, sizeof buf);
        EXPECT_STREQ(c.out, buf) << c.in;
        std::string s = c.in;
        canonicalize_master_url(s);
        EXPECT_EQ(c.out, s);
    }
    char small[10] = "a.b/c";
    canonicalize_master_url(small, sizeof small);
    EXPECT_STREQ("http://a.", small);
}

TEST(ProjectUrls, ValidMasterUrl) {
    struct {
        const char* url;
        bool valid;
    } cases[] = {
        {"http://example.org/", true}, {"https://example.org/proj/", true},
        {"http://example.org", false}, {"http://.example.org/", false},
        {"ftp://example.org/", false}, {"http://example./", false},
        {"http://localhost/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.valid, valid_master_url(c.url)) << c.url;
    EXPECT_TRUE(is_https("https://x"));
    EXPECT_FALSE(is_https("http://x"));
}

}  // namespace
