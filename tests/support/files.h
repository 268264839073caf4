// Small file helpers shared by the suites.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The file's contents; empty when it can't be read.
std::string read_file(const std::string& path);
// The same into *text; false when the file can't be read.
bool read_file(const std::string& path, std::string* text);
// Writes text as the whole file; false when it can't be written.
bool write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
// Names in a directory (without "." and ".."), in the order read.
std::vector<std::string> dir_entries(const std::string& dir);
// What print wrote to the stream it was given.
std::string printed_text(const std::function<void(FILE*)>& print);
// Occurrences of needle in text (overlapping ones counted).
int count_of(const std::string& text, const std::string& needle);
