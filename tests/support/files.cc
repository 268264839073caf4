/*
 * Reads and writes whole files, lists directories and captures stream output for tests, reporting
 * trouble through a false or empty result.
 */
#include "tests/support/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

std::string read_file(const std::string& path) {
    std::string text;
    return read_file(path, &text) ? text : std::string();
}

bool read_file(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    // Copying an empty file sets the fail bit of ss, not of in; the text is then empty and the
    // result still true.
    ss << in.rdbuf();
    *text = ss.str();
    return true;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a write error such as a full disk shows in the state tested
    // next.
    out.close();
    return static_cast<bool>(out);
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    // Moving on by one finds overlaps: aa occurs twice in aaa.
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
}

std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

std::string printed_text(const std::function<void(FILE*)>& print) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    if (!f) return "";
    print(f);
    // text and size are settled only once the stream is closed; the buffer is then the caller's to
    // free.
    fclose(f);
    std::string s(text, size);
    free(text);
    return s;
}
