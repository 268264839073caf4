// MD5 message digest (RFC 1321) of a memory block, a string or a file, and the
// digest text: 32 lowercase hexadecimal characters and a terminator (33
// bytes). Everything works only on its arguments and may run on any thread.
#pragma once

#include <cstdint>
#include <string>

struct md5_state_s {
    uint32_t count[2];  // bits processed, low word first
    uint32_t abcd[4];   // chaining words
    unsigned char buf[64];
};

// The incremental computation: init, any number of appends, finish (16 bytes).
void md5_init(md5_state_s* state);
void md5_append(md5_state_s* state, const unsigned char* data, int nbytes);
void md5_finish(md5_state_s* state, unsigned char digest[16]);

// Digest text of len bytes into out (33 bytes); returns 0.
int md5_block(const unsigned char* data, int len, char* out);

// Digest text of len bytes.
std::string md5_string(const unsigned char* data, int len);
// Digest text of a string's bytes.
std::string md5_string(const std::string& s);

// Digest text of a file into out (33 bytes); nbytes receives the bytes read.
// With is_gzip, the first 10 bytes must be a gzip header (1f 8b 08) and are
// counted in nbytes but left out of the digest. 0; ERR_FOPEN (after messages
// on stderr); ERR_BAD_FORMAT for a missing gzip header.
int md5_file(const char* path, char* out, double& nbytes, bool is_gzip = false);
