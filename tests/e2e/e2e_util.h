// Helpers for end-to-end runs: a temporary slot, running talox-client, and
// reading the flat JSON summary it writes.
#pragma once

#include <string>
#include <vector>

namespace e2e {

// A temporary directory for one test under $TMPDIR (else /tmp), removed with
// everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string sim_bin(const std::string& program);

// Starts talox-client with args; its standard error goes to err_log, its
// standard input comes from in (default /dev/null) and its standard output
// goes to out (default: the test's); env holds NAME=VALUE entries set in
// its environment on top of the test's. Returns the process id, -1 on failure.
int spawn_client(const std::vector<std::string>& args, const std::string& err_log,
                 const std::string& in = "/dev/null", const std::string& out = "",
                 const std::vector<std::string>& env = {});
// Waits for a spawned client; its exit status, -1 if it did not exit.
int wait_client(int pid);
// spawn_client and wait_client in one.
int run_client(const std::vector<std::string>& args, const std::string& err_log,
               const std::string& in = "/dev/null", const std::string& out = "",
               const std::vector<std::string>& env = {});

bool read_file(const std::string& path, std::string* text);
bool exists(const std::string& path);

// Values of the top-level (or first nested) key in a JSON text written by
// talox-client; "null" strings come back as absent.
bool json_has(const std::string& json, const std::string& key);
long json_int(const std::string& json, const std::string& key);
double json_num(const std::string& json, const std::string& key);
std::string json_str(const std::string& json, const std::string& key);

// Process ids of every "start" event of a timeline file.
std::vector<int> started_pids(const std::string& timeline);
bool process_alive(int pid);
// Process ids of this user's processes whose environment holds the entry
// NAME=VALUE exactly (as they were started).
std::vector<int> processes_with_env(const std::string& entry);

}  // namespace e2e
