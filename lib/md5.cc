/*
 * Computes MD5 digests incrementally. Input is cut into 64-byte blocks, process_block folds each
 * one into the four chaining words, and md5_finish pads the last block and writes those words out.
 * All state between calls is in the caller's md5_state_s, so md5_init must come first, and
 * splitting the input differently over appends does not change the digest. md5_finish itself
 * appends to the state, which therefore needs md5_init before another message. The block, string
 * and file functions run this sequence on a local state and turn the result into hexadecimal text.
 */
#include "lib/md5.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"

namespace {

// Per-round shift amounts and the sine-derived constants T[i] of RFC 1321.
const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Builds the word byte by byte, so neither the host's byte order nor the alignment of p matters:
// bytes 01 02 03 04 give 0x04030201.
uint32_t load_le(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The round function and message-word index of step i.
uint32_t mix(int i, uint32_t b, uint32_t c, uint32_t d, int& k) {
    // The multipliers 5, 3 and 7 are odd, so k takes each value 0 to 15 once in every round of 16
    // steps. Step 17, for example, uses word (5 * 17 + 1) % 16 = 6.
    switch (i / 16) {
        case 0:
            k = i;
            return (b & c) | (~b & d);
        case 1:
            k = (5 * i + 1) % 16;
            return (b & d) | (c & ~d);
        case 2:
            k = (3 * i + 5) % 16;
            return b ^ c ^ d;
        default:
            k = (7 * i) % 16;
            return c ^ (b | ~d);
    }
}

void process_block(md5_state_s* st, const unsigned char* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = load_le(block + 4 * i);
    uint32_t a = st->abcd[0], b = st->abcd[1], c = st->abcd[2], d = st->abcd[3];
    for (int i = 0; i < 64; i++) {
        int k;
        uint32_t f = mix(i, b, c, d, k);
        // These sums must wrap modulo 2^32, which the unsigned type guarantees.
        uint32_t next = b + rotl(a + f + x[k] + kT[i], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The result is added to the earlier chaining words, not stored over them, so each block
    // depends on all before it.
    st->abcd[0] += a;
    st->abcd[1] += b;
    st->abcd[2] += c;
    st->abcd[3] += d;
}

void digest_text(const unsigned char digest[16], char* out) {
    // Size 3 leaves room for two digits and a NUL. The next pair overwrites that NUL, and the last
    // one lands in out[32], hence the 33 bytes.
    for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

}  // namespace

void md5_init(md5_state_s* st) {
    st->count[0] = st->count[1] = 0;
    st->abcd[0] = 0x67452301;
    st->abcd[1] = 0xefcdab89;
    st->abcd[2] = 0x98badcfe;
    st->abcd[3] = 0x10325476;
}

void md5_append(md5_state_s* st, const unsigned char* data, int nbytes) {
    if (nbytes <= 0) return;
    size_t n = static_cast<size_t>(nbytes);
    // count holds bits, so shifting by 3 gives bytes and the mask gives the fill of buf: 800 bits
    // are 100 bytes, of which 36 are waiting.
    size_t used = (st->count[0] >> 3) & 63;
    uint32_t bits_lo = static_cast<uint32_t>(n << 3);
    // n << 3 keeps only the low 32 bits of the bit count; n >> 29 is the part that belongs in the
    // high word.
    st->count[1] += static_cast<uint32_t>(n >> 29);
    st->count[0] += bits_lo;
    // A sum smaller than what was added has wrapped, so a carry goes into the high word.
    if (st->count[0] < bits_lo) st->count[1]++;
    if (used) {
        size_t take = std::min(n, 64 - used);
        memcpy(st->buf + used, data, take);
        data += take;
        n -= take;
        // All input went into a block that is still incomplete; it waits in buf for the next
        // append.
        if (used + take < 64) return;
        process_block(st, st->buf);
    }
    // buf holds nothing pending here, so whole blocks are hashed straight from data and the
    // remainder starts at buf[0].
    for (; n >= 64; data += 64, n -= 64) process_block(st, data);
    if (n) memcpy(st->buf, data, n);
}

void md5_finish(md5_state_s* st, unsigned char digest[16]) {
    unsigned char length[8];
    // The message length has to be saved before padding, because md5_append counts the padding
    // bytes too.
    store_le(length, st->count[0]);
    store_le(length + 4, st->count[1]);
    static const unsigned char kPad[64] = {0x80};
    size_t used = (st->count[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving 8 for the length. With 3 bytes used the pad is 53; with
    // 60 used it is 60, running into a second block. The result is between 1 and 64, so the 0x80
    // byte is always added and kPad is long enough.
    int pad = static_cast<int>(used < 56 ? 56 - used : 120 - used);
    md5_append(st, kPad, pad);
    md5_append(st, length, 8);
    for (int i = 0; i < 4; i++) store_le(digest + 4 * i, st->abcd[i]);
}

int md5_block(const unsigned char* data, int len, char* out) {
    md5_state_s st;
    unsigned char digest[16];
    md5_init(&st);
    md5_append(&st, data, len);
    md5_finish(&st, digest);
    digest_text(digest, out);
    return 0;
}

std::string md5_string(const unsigned char* data, int len) {
    char out[33];
    md5_block(data, len, out);
    return out;
}

std::string md5_string(const std::string& s) {
    return md5_string(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
}

int md5_file(const char* path, char* out, double& nbytes, bool is_gzip) {
    nbytes = 0;
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "md5_file: can't open %s\n", path);
        perror("md5_file");
        return ERR_FOPEN;
    }
    unsigned char buf[4096];
    if (is_gzip) {
        size_t n = fread(buf, 1, 10, f);
        // A file shorter than 10 bytes fails here as well. nbytes is still 0 on this return and
        // out is not written.
        if (n != 10 || buf[0] != 0x1f || buf[1] != 0x8b || buf[2] != 0x08) {
            fclose(f);
            return ERR_BAD_FORMAT;
        }
        nbytes = 10;
    }
    md5_state_s st;
    md5_init(&st);
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        nbytes += static_cast<double>(n);
        md5_append(&st, buf, static_cast<int>(n));
    }
    unsigned char digest[16];
    md5_finish(&st, digest);
    digest_text(digest, out);
    fclose(f);
    return 0;
}
