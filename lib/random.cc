/*
 * Hashes bytes from the random device with MD5, touching the result only after a full read.
 */
#include "lib/random.h"

#include <cstdio>

#include "lib/md5.h"

int make_random_string(char* out) {
    FILE* f = fopen("/dev/random", "rb");
    if (!f) return -1;
    unsigned char buf[32];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    if (n != sizeof buf) return -1;
    md5_block(buf, sizeof buf, out);
    return 0;
}
