// Feeds arbitrary argument vectors (NUL-separated words) to VBoxManage's
// option scanner: every word ends up an option or a positional word, a
// value-taking option gets its value, and a failure is always a syntax error.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/vboxmanage/commands.h"

namespace {

// The scanner prints its syntax errors; keep them off the fuzzer's output.
struct QuietStdout {
    QuietStdout() {
        saved = stdout;
        stdout = fopen("/dev/null", "w");
    }
    ~QuietStdout() {
        fclose(stdout);
        stdout = saved;
    }
    FILE* saved;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    static const std::vector<std::string> kWithValue = {"--name", "--basefolder", "--ostype",
                                                        "--uuid"};
    std::vector<vboxsim::Opt> opts;
    std::vector<std::string> positional;
    int rc = 0;
    bool ok;
    {
        QuietStdout quiet;
        ok = vboxsim::scan_options("createvm", args, 0, kWithValue, opts, positional, rc);
    }
    if (!ok) {
        if (rc != 2) __builtin_trap();
        return 0;
    }
    // Each option is one word ("--x=v") or two ("--x v"); nothing is lost.
    size_t least = positional.size() + opts.size(), most = least;
    for (auto& o : opts) {
        if (o.name.empty() || o.name[0] != '-' || o.name.find('=') != std::string::npos)
            __builtin_trap();
        bool takes = false;
        for (auto& w : kWithValue) takes = takes || w == o.name;
        if (takes && !o.has_value) __builtin_trap();
        if (o.has_value) ++most;
    }
    if (least > args.size() || most < args.size()) __builtin_trap();
    for (auto& p : positional)
        if (p.size() >= 2 && p[0] == '-') __builtin_trap();
    return 0;
}
