// The client's link files: a slot file that stands for an input or output
// file elsewhere holds its path in a "<soft_link>" element on its first line.
//
// This module sits above both the basic helpers (lib/util.h) and the XML
// reader (lib/parse.h) that it uses, so neither of those depends on it. It
// holds no state and is safe to call from any thread.
#pragma once

#include <string>

// Maps a logical file name in the slot directory to the physical file: a
// symbolic link, a missing or unreadable file, or a file whose first line
// (511 characters) holds no "<soft_link>" element gives the logical name
// itself; a link file gives the path in its "<soft_link>" element
// (whitespace stripped, XML escapes undone). `physical` holds `len` bytes;
// names are cut to fit. Returns 0, or ERR_NULL for a null logical name
// (or a null physical buffer / len < 1).
int talox_resolve_filename(const char* logical, char* physical, int len);
// The same with a string result (names up to 1023 characters).
int talox_resolve_filename_s(const char* logical, std::string& physical);
