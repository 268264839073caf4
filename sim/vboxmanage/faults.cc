#include "sim/vboxmanage/faults.h"

#include <cmath>
#include <cstdlib>

#include "sim/vboxmanage/simutil.h"
#include "sim/vboxmanage/store.h"

namespace vboxsim {

static bool next_token(const std::string& s, size_t& i, std::string& tok) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) return false;
    tok.clear();
    if (s[i] == '"') {
        for (++i; i < s.size() && s[i] != '"'; ++i) {
            if (s[i] == '\\' && i + 1 < s.size()) ++i;
            tok += s[i];
        }
        if (i >= s.size()) return false;  // unterminated quote
        ++i;
        return true;
    }
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') tok += s[i++];
    return true;
}

bool parse_fault_rule(const std::string& line, FaultRule& rule) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') return false;
    size_t i = 0;
    std::string count;
    rule = FaultRule();
    if (!next_token(t, i, count) || !next_token(t, i, rule.pattern) ||
        !next_token(t, i, rule.action))
        return false;
    if (count != "*" && (!parse_int(count, rule.count) || rule.count < 0)) return false;
    rule.argument = trim(t.substr(i));
    return true;
}

// A waiting time: a finite number of seconds, at most a day.
static bool seconds_arg(const std::string& text, double& s) {
    return parse_double(text, s) && std::isfinite(s) && s >= 0 && s <= 86400;
}

bool apply_fault_rule(const FaultRule& r, FaultSet& f) {
    const std::string& a = r.action;
    double secs = 0;
    if ((a == "delay" || a == "hang") && !seconds_arg(r.argument, secs)) return false;
    if (a == "delay")
        f.delay += secs;
    else if (a == "hang")
        f.hang = secs;
    else if (a == "silent")
        f.silent = true;
    else if (a == "rpc")
        f.rpc = true;
    else if (a == "code") {
        size_t sp = r.argument.find(' ');
        std::string hex = r.argument.substr(0, sp);
        char* end = nullptr;
        unsigned long v = strtoul(hex.c_str(), &end, 16);
        if (hex.empty() || *end) return false;
        f.code = true;
        f.code_value = static_cast<unsigned>(v);
        f.code_message = sp == std::string::npos ? "" : trim(r.argument.substr(sp));
    } else if (a == "version")
        f.version = r.argument;
    else if (a == "no-processor-count")
        f.no_processor_count = true;
    else if (a == "vboxdrv-warning") {
        std::string kind = r.argument.empty() ? "module" : r.argument;
        if (kind != "module" && kind != "chardev" && kind != "libxml") return false;
        f.wrapper_warnings.push_back(kind);
    } else if (a == "vmstate") {
        if (r.argument.empty() || r.argument.find_first_of(" \"") != std::string::npos)
            return false;
        f.vm_state = r.argument;
    } else if (a == "no-extpack")
        f.no_extpack = true;
    else if (a == "no-guest-additions")
        f.no_guest_additions = true;
    else if (a == "not-ready")
        f.not_ready = true;
    else if (a == "disk-full")
        f.disk_full = true;
    else if (a == "startfail")
        f.start_failures.push_back(r.argument);
    else if (a == "vboxlog")
        f.vbox_log_lines.push_back(r.argument);
    else
        return false;
    return true;
}

FaultSet take_faults(const std::string& home, const std::string& call) {
    FaultSet f;
    std::string path = home + "/fault-rules.txt";
    if (!file_exists(path)) return f;
    HomeLock lock(home);
    std::string text;
    if (!read_file(path, text)) return f;
    std::string out;
    bool changed = false;
    for (auto& line : split_lines(text)) {
        FaultRule r;
        if (!parse_fault_rule(line, r) || r.count == 0 ||
            !glob_match(r.pattern.c_str(), call.c_str()) || !apply_fault_rule(r, f)) {
            out += line + "\n";
            continue;
        }
        if (r.count > 0) {
            changed = true;
            size_t i = 0;
            std::string skip;
            next_token(line, i, skip);  // replace the count, keep the rest verbatim
            out += std::to_string(r.count - 1) + line.substr(i) + "\n";
        } else {
            out += line + "\n";
        }
    }
    if (changed) write_file_atomic(path, out);
    return f;
}

}  // namespace vboxsim
