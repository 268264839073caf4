// Small helpers shared by the simulated VBoxManage and its VM process:
// text, paths, time stamps, identifiers and whole-file I/O. Self-contained
// (standard library and POSIX only) so the simulator never shares code with
// the system it is used to test.
#pragma once

#include <string>
#include <vector>

namespace vboxsim {

// Monotonic seconds (for durations) and wall-clock seconds since the epoch.
double mono_now();
double wall_now();

// "2023-04-11T08:15:42.318000000" (UTC, milliseconds significant, no "Z").
std::string iso_time_ms(double wall);
// "2023-04-11T08:15:42.318000000Z" (UTC, microseconds significant, with "Z").
std::string iso_time_z(double wall);
// "HH:MM:SS.ffffff" for an elapsed time in seconds.
std::string elapsed_stamp(double seconds);

// A random version-4 UUID in lower case, 8-4-4-4-12.
std::string new_uuid();
// A UUID derived from a text (stable for the same text).
std::string uuid_from_text(const std::string& text);
bool looks_like_uuid(const std::string& s);

// Lexically normalised absolute path: relative paths are taken from the
// current directory; "." and duplicate slashes vanish, ".." climbs.
std::string absolute_path(const std::string& path);
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);

bool file_exists(const std::string& path);
bool dir_exists(const std::string& path);
long long file_size(const std::string& path);

// Every file the simulator reads or appends to may have been put there by a
// test, a guest or another user: it is opened without blocking (a FIFO never
// stalls a command) and only a regular file is accepted (errno EINVAL for
// anything else). The descriptor is blocking again on return; -1 on failure.
int open_regular(const std::string& path, int flags);

// Largest file read_file takes by default: far above any registry, machine
// definition or rules file the simulator writes.
constexpr size_t kReadLimit = 16u << 20;
// Reads the whole regular file; false when it can't be opened, isn't a
// regular file or is longer than `limit` bytes.
bool read_file(const std::string& path, std::string& out, size_t limit = kReadLimit);
// Reads at most `limit` bytes of a regular file; `cut` tells whether more
// followed. False when it can't be opened or isn't a regular file.
bool read_file_head(const std::string& path, std::string& out, size_t limit, bool& cut);
// Writes through a temporary file "<path>.tmp<pid>" and a rename; false on
// any failure, with errno of the failed call and no temporary file left.
bool write_file_atomic(const std::string& path, const std::string& data);
// From now on every write_file_atomic of this process fails with ENOSPC, as
// on a full disk (the disk-full fault rule).
void simulate_disk_full(bool full);
// Removes the temporary files of write_file_atomic that writers killed
// before their rename left beside `path`. Only for files written under a
// lock that the caller holds, so that no live writer's file goes.
void remove_stale_temps(const std::string& path);
bool append_file(const std::string& path, const std::string& data);
// mkdir -p; true when the directory exists afterwards.
bool make_dirs(const std::string& path);
// mkdir -p that records the folders it made (outermost first), so that a
// failed operation can take them away again.
bool make_dirs(const std::string& path, std::vector<std::string>& created);

std::vector<std::string> split_lines(const std::string& text);
std::string trim(const std::string& s);
bool starts_with(const std::string& s, const std::string& prefix);
std::string lower(std::string s);
// Shell-style glob with '*' and '?' over the whole text.
bool glob_match(const char* pattern, const char* text);
// Strict integer / number parsing of a whole token.
bool parse_int(const std::string& s, long long& v);
bool parse_double(const std::string& s, double& v);
// Text with "\n", "\t" and "\\" escapes turned into their characters.
std::string unescape_text(const std::string& s);

// Path of the running executable's folder ("" when unknown).
std::string self_dir();

// VirtualBox's per-user directory: VBOX_USER_HOME, else HOME/.VirtualBox;
// "" when neither variable is set (no shared fallback folder is guessed).
std::string user_home();

}  // namespace vboxsim
