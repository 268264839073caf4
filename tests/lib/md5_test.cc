/*
 * Checks the MD5 helpers against published digests, then against one another when the same data
 * arrives in pieces or from a file. The first test ties the one-shot md5_string to the known
 * vectors, so the later ones can use it as the reference for data that has no published digest.
 * The last test covers the random string maker, whose result has the same 32-digit hex form.
 */
#include "lib/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/random.h"
#include "tests/support/temp_dir.h"

namespace {

const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The test suite of RFC 1321, appendix A.5.
const struct {
    const char* text;
    const char* digest;
} kRfcVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, RfcTestSuite) {
    for (const auto& v : kRfcVectors) {
        // Room for 32 hex digits and the NUL.
        char out[33];
        EXPECT_EQ(0, md5_block(reinterpret_cast<const unsigned char*>(v.text),
                               static_cast<int>(strlen(v.text)), out));
        EXPECT_STREQ(v.digest, out) << v.text;
        EXPECT_EQ(v.digest, md5_string(v.text));
    }
}

TEST(Md5, PiecewiseAppendsMatchOneBlock) {
    // Lengths around the 56- and 64-byte padding boundaries, fed in uneven pieces.
    for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
        std::string data;
        for (size_t i = 0; i < len; i++) data += static_cast<char>(i * 7 + 3);
        md5_state_s st;
        md5_init(&st);
        // Steps grow as 1, 3, 7, 15, 31, and min() trims the last one: for 55 bytes the pieces are
        // 1, 3, 7, 15 and 29.
        for (size_t pos = 0, step = 1; pos < len; pos += step, step = step * 2 + 1) {
            md5_append(&st, bytes(data) + pos, static_cast<int>(std::min(step, len - pos)));
        }
        unsigned char digest[16];
        md5_finish(&st, digest);
        char hex[33];
        // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands
        // at hex[32].
        for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_EQ(md5_string(data), hex) << len;
    }
}

TEST(Md5File, PlainGzipAndErrors) {
    TEMP_DIR dir;
    char out[33];
    // Starts at -1 so that the size 0 of an empty file is seen to be stored.
    double n = -1;
    std::string empty = dir.write("empty", "");
    EXPECT_EQ(0, md5_file(empty.c_str(), out, n));
    EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", out);
    EXPECT_EQ(0, n);
    EXPECT_EQ(ERR_BAD_FORMAT, md5_file(empty.c_str(), out, n, true));

    std::string big(10000, 'q');
    std::string f = dir.write("big", big);
    EXPECT_EQ(0, md5_file(f.c_str(), out, n, false));
    EXPECT_EQ(md5_string(big), out);
    EXPECT_EQ(10000, n);
    EXPECT_EQ(ERR_BAD_FORMAT, md5_file(f.c_str(), out, n, true));

    // The explicit length is needed because the header contains NUL bytes, at which a plain C
    // string would end.
    std::string header("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
    std::string body = "compressed bytes stand-in";
    std::string gz = dir.write("x.gz", header + body);
    EXPECT_EQ(0, md5_file(gz.c_str(), out, n, true));
    EXPECT_EQ(md5_string(body), out);
    // The digest leaves out the 10 header bytes, but the size counts them: 10 + 25 = 35.
    EXPECT_EQ(static_cast<double>(header.size() + body.size()), n);

    std::string short_gz = dir.write("short.gz", "\x1f\x8b\x08");
    EXPECT_EQ(ERR_BAD_FORMAT, md5_file(short_gz.c_str(), out, n, true));
    EXPECT_EQ(ERR_FOPEN, md5_file((dir / "none").c_str(), out, n));
    EXPECT_EQ(0, n);
}

TEST(RandomString, HexAndDifferent) {
    char a[33], b[33];
    // ASSERT rather than EXPECT, since after a failure strlen would read an uninitialized array.
    ASSERT_EQ(0, make_random_string(a));
    ASSERT_EQ(0, make_random_string(b));
    EXPECT_EQ(32u, strlen(a));
    EXPECT_EQ(strspn(a, "0123456789abcdef"), 32u);
    EXPECT_STRNE(a, b);
}

}  // namespace
