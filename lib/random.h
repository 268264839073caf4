// Random text from the system's random device.
#pragma once

// Writes the digest text of 32 bytes of "/dev/random" into out (33 bytes: 32
// hexadecimal characters and a terminator). 0, or -1 when the device can't be
// opened or gives fewer than 32 bytes (out untouched).
int make_random_string(char* out);
