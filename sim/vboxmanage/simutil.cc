/*
 * Supplies the base layer that the other sources build on: clocks and time texts, UUIDs, paths,
 * guarded file access, and text and number parsing. The time stamps share one UTC formatter, and
 * both UUID makers end in one function that sets the fixed bits. Whole-file reads pass through
 * open_regular and a size limit; replacing writes go through a temporary file and a rename, while
 * appends go straight to the target. The number parsers leave their output alone on failure. The
 * only state is the disk-full switch that write_file_atomic consults.
 */
#include "sim/vboxmanage/simutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>

namespace vboxsim {

double mono_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double wall_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Splits the time into whole seconds for the text and microseconds for the caller. The fraction is
// cut, not rounded, and clamped to 0..999999, so it can't spill into a seventh digit or print a
// minus sign.
static std::string utc_date_time(double wall, long& frac_us) {
    time_t secs = static_cast<time_t>(wall);
    frac_us = static_cast<long>((wall - static_cast<double>(secs)) * 1e6);
    if (frac_us < 0) frac_us = 0;
    if (frac_us > 999999) frac_us = 999999;
    tm t{};
    gmtime_r(&secs, &t);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
    return buf;
}

std::string iso_time_ms(double wall) {
    long us = 0;
    std::string s = utc_date_time(wall, us);
    char buf[32];
    // Whole milliseconds plus six fixed zeros make nine digits: 42500 us prints as ".042000000".
    snprintf(buf, sizeof buf, ".%03ld000000", us / 1000);
    return s + buf;
}

std::string iso_time_z(double wall) {
    long us = 0;
    std::string s = utc_date_time(wall, us);
    char buf[32];
    snprintf(buf, sizeof buf, ".%06ld000Z", us);
    return s + buf;
}

// Hours aren't wrapped at 24 and simply grow wider past 99. 3661.5 s is 3661500000 us, which
// divides into 1 h, 1 min, 1 s and 500000 us: "01:01:01.500000". Negative input counts as zero.
std::string elapsed_stamp(double seconds) {
    if (seconds < 0) seconds = 0;
    long long us = static_cast<long long>(seconds * 1e6);
    char buf[48];
    snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%06lld", us / 3600000000LL,
             us / 60000000LL % 60, us / 1000000LL % 60, us % 1000000LL);
    return buf;
}

// Overwrites the version nibble (4) and the two variant bits, so the third group starts with 4 and
// the fourth with 8, 9, a or b, whatever the input bytes were.
static std::string format_uuid(unsigned char b[16]) {
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char buf[40];
    snprintf(buf, sizeof buf,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
    return buf;
}

std::string new_uuid() {
    std::random_device rd;
    unsigned char b[16];
    for (int i = 0; i < 16; i += 4) {
        unsigned v = rd();
        memcpy(b + i, &v, 4);
    }
    return format_uuid(b);
}

// Identifiers derived here must come out the same in every run, so changing the constants or the
// hashing order changes the UUID of every text. The second pass differs only in its seed.
std::string uuid_from_text(const std::string& text) {
    // Two FNV-1a passes with different seeds fill the 128 bits.
    unsigned char b[16];
    for (int half = 0; half < 2; ++half) {
        unsigned long long h = 1469598103934665603ULL ^ (half * 0x9e3779b97f4a7c15ULL);
        for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
        memcpy(b + half * 8, &h, 8);
    }
    return format_uuid(b);
}

// Accepts upper and lower case digits, bare (36 characters) or in braces (38). Dashes are required
// at offsets 8, 13, 18 and 23 and refused elsewhere.
bool looks_like_uuid(const std::string& s0) {
    std::string s = s0;
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash ? s[i] != '-' : !isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// Works on the text alone, so symbolic links aren't resolved and the path needn't exist.
// "/a/./b//../c" becomes "/a/c", and ".." at the root is dropped.
std::string absolute_path(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
        full = std::string(cwd) + "/" + path;
    }
    std::vector<std::string> parts;
    std::stringstream ss(full);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". Repeated calls therefore settle at "/" or
// ".", which ends the recursion in make_dirs.
std::string dir_name(const std::string& path) {
    size_t p = path.rfind('/');
    if (p == std::string::npos) return ".";
    return p == 0 ? "/" : path.substr(0, p);
}

std::string base_name(const std::string& path) {
    size_t p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool dir_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

long long file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

int open_regular(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st {};
    // The check is made on the open descriptor, not the path, so the file can't be swapped between
    // check and use.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Set after close, which may change errno itself.
        errno = EINVAL;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Reads up to `limit` bytes and then one more to learn whether the file is
// longer; false on a read error.
static bool read_up_to(int fd, std::string& out, size_t limit, bool& cut) {
    out.clear();
    cut = false;
    char buf[65536];
    for (;;) {
        // Asks for one byte beyond the room left. With limit 10, a 12-byte file returns 11 bytes,
        // of which 10 are kept and `cut` is set; a 10-byte file returns 10, then 0, and isn't cut.
        size_t want = std::min(sizeof buf, limit - out.size() + 1);
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        size_t take = std::min(static_cast<size_t>(n), limit - out.size());
        out.append(buf, take);
        if (take < static_cast<size_t>(n)) {
            cut = true;
            return true;
        }
    }
}

bool read_file_head(const std::string& path, std::string& out, size_t limit, bool& cut) {
    int fd = open_regular(path, O_RDONLY);
    if (fd < 0) return false;
    bool ok = read_up_to(fd, out, limit, cut);
    close(fd);
    return ok;
}

// Reads into a local text first, so `out` keeps its old content when the file is unreadable or too
// long.
bool read_file(const std::string& path, std::string& out, size_t limit) {
    bool cut = false;
    std::string text;
    if (!read_file_head(path, text, limit, cut) || cut) return false;
    out.swap(text);
    return true;
}

// Continues after partial writes, since write may take fewer bytes than asked.
static bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

static bool g_disk_full = false;

void simulate_disk_full(bool full) { g_disk_full = full; }

bool write_file_atomic(const std::string& path, const std::string& data) {
    if (g_disk_full) {
        errno = ENOSPC;
        return false;
    }
    // The temporary file sits in the target's own folder because rename can't cross file systems.
    // The pid keeps two processes from writing the same one.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, data);
    // close runs even after a failed write, and its own error counts, as some file systems report
    // write errors only there.
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        // unlink could overwrite the errno that the caller is to see.
        int err = errno;
        unlink(tmp.c_str());
        errno = err;
        return false;
    }
    return true;
}

// Takes only names whose suffix after ".tmp" is one or more digits: "x.tmp123" goes, "x.tmp" and
// "x.tmp12a" stay.
void remove_stale_temps(const std::string& path) {
    std::string prefix = base_name(path) + ".tmp";
    DIR* d = opendir(dir_name(path).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > prefix.size() && starts_with(n, prefix) &&
            n.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
            unlink((dir_name(path) + "/" + n).c_str());
    }
    closedir(d);
}

bool append_file(const std::string& path, const std::string& data) {
    int fd = open_regular(path, O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0) return false;
    bool ok = write_all(fd, data);
    return (close(fd) == 0) && ok;
}

// Creates the parents first. The test against `path` stops the recursion at a folder that is its
// own parent, such as "/".
bool make_dirs(const std::string& path, std::vector<std::string>& created) {
    if (path.empty() || dir_exists(path)) return true;
    std::string parent = dir_name(path);
    if (parent != path && !make_dirs(parent, created)) return false;
    if (mkdir(path.c_str(), 0755) == 0) {
        created.push_back(path);
        return true;
    }
    // mkdir also fails when another process made the folder meanwhile. That is success, but the
    // folder isn't recorded in `created`, as it isn't this call's to remove.
    return dir_exists(path);
}

bool make_dirs(const std::string& path) {
    std::vector<std::string> created;
    return make_dirs(path, created);
}

// A final newline adds no empty line, while blank lines inside the text are kept: "a\r\n\nb" gives
// "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            if (!cur.empty() && cur.back() == '\r') cur.pop_back();
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Goes back only to the latest '*': on a mismatch that star takes one more character and matching
// resumes behind it. For "a*bc" against "abbc" the star first takes nothing, fails at the second
// b, then takes one b and matches "bc".
bool glob_match(const char* p, const char* t) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*t) {
        if (*p == '?' || (*p && *p != '*' && *p == *t)) {
            ++p;
            ++t;
        } else if (*p == '*') {
            star = p++;
            resume = t;
        } else if (star) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == 0;
}

// errno is cleared first because strtoll reports overflow only through it. Trailing characters, as
// in "12x", make the call fail.
bool parse_int(const std::string& s, long long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long x = strtoll(s.c_str(), &end, 10);
    if (errno || *end) return false;
    v = x;
    return true;
}

bool parse_double(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    double x = strtod(s.c_str(), &end);
    if (*end) return false;
    v = x;
    return true;
}

// An unknown escape loses its backslash ("\q" becomes "q"); a lone backslash at the end is kept.
std::string unescape_text(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

std::string self_dir() {
    char buf[4096];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    return dir_name(buf);
}

// A variable set to the empty string counts as unset.
std::string user_home() {
    const char* h = getenv("VBOX_USER_HOME");
    if (h && *h) return absolute_path(h);
    const char* home = getenv("HOME");
    if (!home || !*home) return "";
    return absolute_path(std::string(home) + "/.VirtualBox");
}

}  // namespace vboxsim
