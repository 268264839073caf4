// Small file helpers shared by the suites.
#pragma once

#include <string>

// The file's contents; empty when it can't be read.
std::string read_file(const std::string& path);
// The same into *text; false when the file can't be read.
bool read_file(const std::string& path, std::string* text);
// Writes text as the whole file; false when it can't be written.
bool write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
// Occurrences of needle in text (overlapping ones counted).
int count_of(const std::string& text, const std::string& needle);
