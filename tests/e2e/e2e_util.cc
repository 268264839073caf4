#include "e2e_util.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>

namespace e2e {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/gw-e2e-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* p = mkdtemp(buf.data());
    path_ = p ? p : "";
}

static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

TempDir::~TempDir() {
    if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string sim_bin(const std::string& program) { return std::string(GW_SIM_BIN) + "/" + program; }

int spawn_client(const std::vector<std::string>& args, const std::string& err_log,
                 const std::string& in, const std::string& out, const std::vector<std::string>& env) {
    std::vector<std::string> all = {sim_bin("talox-client")};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid < 0 ? -1 : static_cast<int>(pid);
    for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
    int fd = open(err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 2);
    int in_fd = open(in.c_str(), O_RDONLY);
    if (in_fd >= 0) dup2(in_fd, 0);
    if (!out.empty()) {
        int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd >= 0) dup2(out_fd, 1);
    }
    execv(argv[0], argv.data());
    _exit(127);
}

int wait_client(int pid) {
    int st = 0;
    if (pid <= 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int run_client(const std::vector<std::string>& args, const std::string& err_log,
               const std::string& in, const std::string& out, const std::vector<std::string>& env) {
    return wait_client(spawn_client(args, err_log, in, out, env));
}

bool read_file(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

static size_t value_at(const std::string& json, const std::string& key) {
    std::string k = "\"" + key + "\":";
    size_t p = json.find(k);
    return p == std::string::npos ? p : p + k.size();
}

bool json_has(const std::string& json, const std::string& key) {
    size_t p = value_at(json, key);
    return p != std::string::npos && json.compare(p, 4, "null") != 0;
}

long json_int(const std::string& json, const std::string& key) {
    size_t p = value_at(json, key);
    return p == std::string::npos ? -999 : strtol(json.c_str() + p, nullptr, 10);
}

double json_num(const std::string& json, const std::string& key) {
    size_t p = value_at(json, key);
    return p == std::string::npos ? -999 : strtod(json.c_str() + p, nullptr);
}

std::string json_str(const std::string& json, const std::string& key) {
    size_t p = value_at(json, key);
    if (p == std::string::npos || json[p] != '"') return "";
    std::string out;
    for (size_t i = p + 1; i < json.size() && json[i] != '"'; i++) {
        if (json[i] != '\\' || i + 1 >= json.size()) {
            out += json[i];
            continue;
        }
        char c = json[++i];
        if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == 'r') out += '\r';
        else if (c == 'u' && i + 4 < json.size()) {
            out += static_cast<char>(strtol(json.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
        } else out += c;
    }
    return out;
}

std::vector<int> started_pids(const std::string& timeline) {
    std::vector<int> pids;
    std::ifstream in(timeline);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"event\":\"start\"") != std::string::npos) pids.push_back(json_int(line, "pid"));
    }
    return pids;
}

bool process_alive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

std::vector<int> processes_with_env(const std::string& entry) {
    std::vector<int> pids;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        std::string env_text;
        if (!read_file(std::string("/proc/") + e->d_name + "/environ", &env_text)) continue;
        size_t at = 0;
        while (at < env_text.size()) {
            size_t stop = env_text.find('\0', at);
            if (stop == std::string::npos) stop = env_text.size();
            if (env_text.compare(at, stop - at, entry) == 0) {
                pids.push_back(static_cast<int>(pid));
                break;
            }
            at = stop + 1;
        }
    }
    closedir(d);
    return pids;
}

}  // namespace e2e
