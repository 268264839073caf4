#include "sim/client/checks.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

namespace client {

namespace {

// Both bounds are inclusive. The wording in what ends the error message after "want", so it has to
// change together with the numbers.
struct Range {
    double lo, hi;
    const char* what;
};

// Times and sizes beyond 1e15 have no meaning and would be written as long
// runs of digits.
constexpr double kBig = 1e15;

// Callers compare an iterator from one call with end() from another, which works only because each
// call returns the same static map.
const std::map<std::string, Range>& set_ranges() {
    static const std::map<std::string, Range> m = {
        {"ncpus", {0, 1024, "a CPU count from 0 to 1024"}},
        {"fraction_done_start", {0, 1, "a fraction from 0 to 1"}},
        {"fraction_done_end", {0, 1, "a fraction from 0 to 1"}},
        {"resource_share_fraction", {0, 1, "a fraction from 0 to 1"}},
        {"checkpoint_period", {0, kBig, "seconds from 0 to 1e15"}},
        {"wu_cpu_time", {0, kBig, "seconds from 0 to 1e15"}},
        {"starting_elapsed_time", {0, kBig, "seconds from 0 to 1e15"}},
        {"gpu_usage", {0, 1024, "a GPU count from 0 to 1024"}},
        {"rsc_fpops_est", {0, 1e30, "a count from 0 to 1e30"}},
        {"rsc_fpops_bound", {0, 1e30, "a count from 0 to 1e30"}},
        {"rsc_memory_bound", {0, kBig, "bytes from 0 to 1e15"}},
        {"rsc_disk_bound", {0, kBig, "bytes from 0 to 1e15"}},
    };
    return m;
}

// Numeric elements of each fragment, as the record readers take them.
enum NumKind { kInt, kDouble };
const std::map<std::string, std::map<std::string, NumKind>>& fragment_numbers() {
    static const std::map<std::string, std::map<std::string, NumKind>> m = {
        {"host_info",
         {{"timezone", kInt},
          {"p_ncpus", kInt},
          {"p_fpops", kDouble},
          {"p_iops", kDouble},
          {"p_membw", kDouble},
          {"p_calculated", kDouble},
          {"m_nbytes", kDouble},
          {"m_cache", kDouble},
          {"m_swap", kDouble},
          {"d_total", kDouble},
          {"d_free", kDouble}}},
        {"proxy_info", {{"http_server_port", kInt}, {"socks_server_port", kInt}}},
        {"global_preferences",
         {{"max_cpus", kInt},
          {"daily_xfer_period_days", kInt},
          {"day_of_week", kInt},
          {"mod_time", kDouble},
          {"start_hour", kDouble},
          {"end_hour", kDouble},
          {"net_start_hour", kDouble},
          {"net_end_hour", kDouble},
          {"battery_charge_min_pct", kDouble},
          {"battery_max_temperature", kDouble},
          {"idle_time_to_run", kDouble},
          {"suspend_if_no_recent_input", kDouble},
          {"suspend_cpu_usage", kDouble},
          {"work_buf_min_days", kDouble},
          {"work_buf_additional_days", kDouble},
          {"max_ncpus_pct", kDouble},
          {"disk_interval", kDouble},
          {"cpu_scheduling_period_minutes", kDouble},
          {"disk_max_used_gb", kDouble},
          {"disk_max_used_pct", kDouble},
          {"disk_min_free_gb", kDouble},
          {"max_bytes_sec_up", kDouble},
          {"max_bytes_sec_down", kDouble},
          {"cpu_usage_limit", kDouble},
          {"daily_xfer_limit_mb", kDouble},
          {"vm_max_used_pct", kDouble},
          {"ram_max_used_busy_pct", kDouble},
          {"ram_max_used_idle_pct", kDouble}}},
    };
    return m;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The whole trimmed text must be consumed: for "2.5" as kInt, strtoll stops at the '.', so *end is
// not 0 and the value fails. Clearing errno first is needed because the conversions set it on
// overflow but never reset it. The isfinite test turns away "inf" and "nan", which strtod accepts.
bool number_of_kind(const std::string& text, NumKind kind) {
    std::string v = trim(text);
    if (v.empty()) return false;
    char* end = nullptr;
    errno = 0;
    if (kind == kInt) {
        long long x = strtoll(v.c_str(), &end, 10);
        return *end == 0 && errno == 0 && x >= INT_MIN && x <= INT_MAX;
    }
    double x = strtod(v.c_str(), &end);
    return *end == 0 && errno == 0 && std::isfinite(x);
}

int line_of(const std::string& text, size_t pos) {
    int n = 1;
    for (size_t i = 0; i < pos && i < text.size(); i++) n += text[i] == '\n';
    return n;
}

// Line numbers for positions met in increasing order: each byte is counted
// once, so a scan of a large fragment stays linear.
struct Lines {
    const std::string& text;
    size_t pos = 0;
    int line = 1;
    int at(size_t p) {
        for (; pos < p && pos < text.size(); pos++) line += text[pos] == '\n';
        return line;
    }
};

// The name of the tag starting at text[p] (after '<' or "</").
std::string tag_name(const std::string& text, size_t p) {
    size_t e = text.find_first_of(" \t\r\n/>", p);
    return text.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// A start tag still waiting for its end tag; the line is kept so that a mismatch can name both
// places.
struct Open {
    std::string name;
    int line;
};

// One markup item at text[p] == '<'; returns the position after it, or
// npos with *why set when it is malformed.
size_t markup(const std::string& text, size_t p, Lines* lines, std::vector<Open>* open,
              std::string* why) {
    auto at = [&](const char* s) { return text.compare(p, std::string(s).size(), s) == 0; };
    const char* closer = at("<!--") ? "-->" : at("<?") ? "?>" : at("<!") ? ">" : nullptr;
    if (closer) {
        size_t e = text.find(closer, p);
        if (e == std::string::npos) *why = "comment or declaration never closed";
        return e == std::string::npos ? e : e + std::string(closer).size();
    }
    size_t gt = text.find('>', p);
    bool end_tag = at("</");
    std::string name = tag_name(text, p + (end_tag ? 2 : 1));
    if (gt == std::string::npos || name.empty()) {
        *why = "'<' does not start a tag";
        return std::string::npos;
    }
    if (end_tag) {
        if (open->empty())
            *why = "</" + name + "> closes nothing";
        else if (open->back().name != name)
            *why = "</" + name + "> closes <" + open->back().name + "> opened on line " +
                   std::to_string(open->back().line);
        if (!why->empty()) return std::string::npos;
        open->pop_back();
    } else if (text[gt - 1] != '/') {
        open->push_back({name, lines->at(p)});
    }
    return gt + 1;
}

}  // namespace

bool check_set_range(const std::string& field, const std::string& value, std::string* err) {
    auto it = set_ranges().find(field);
    if (it == set_ranges().end()) return true;
    double v = strtod(value.c_str(), nullptr);
    // Written as a test for being inside the range, so a NaN, for which every comparison is false,
    // is refused.
    if (v >= it->second.lo && v <= it->second.hi) return true;
    *err = "--set: value '" + value + "' for " + field + " is out of range (want " +
           it->second.what + ")";
    return false;
}

bool check_fragment_values(const std::string& option, const std::string& path,
                           const std::string& tag, const std::string& text, std::string* err) {
    auto kinds = fragment_numbers().find(tag);
    if (kinds == fragment_numbers().end()) return true;
    for (size_t p = text.find('<'); p != std::string::npos; p = text.find('<', p + 1)) {
        std::string name = tag_name(text, p + 1);
        auto k = kinds->second.find(name);
        if (k == kinds->second.end()) continue;
        // The value ends at the next markup, which must close the element;
        // looking further would rescan the rest of the text for every element.
        size_t b = text.find('>', p);
        size_t e = b == std::string::npos ? b : text.find('<', b);
        if (e == std::string::npos || text[b - 1] == '/' ||
            text.compare(e, name.size() + 3, "</" + name + ">") != 0) {
            continue;
        }
        std::string value = text.substr(b + 1, e - b - 1);
        if (number_of_kind(value, k->second)) continue;
        *err = option + " " + path + ": line " + std::to_string(line_of(text, p)) + ": <" + name +
               "> holds '" + trim(value) + "', not " +
               (k->second == kInt ? "an integer" : "a finite number");
        return false;
    }
    return true;
}

bool check_fragment_syntax(const std::string& path, const std::string& text, std::string* err) {
    std::vector<Open> open;
    std::string why;
    Lines lines{text};
    size_t p = text.find('<');
    while (p != std::string::npos) {
        size_t next = markup(text, p, &lines, &open, &why);
        if (next == std::string::npos) {
            *err = path + " does not parse: line " + std::to_string(line_of(text, p)) + ": " + why;
            return false;
        }
        p = text.find('<', next);
    }
    if (open.empty()) return true;
    *err = path + " does not parse: line " + std::to_string(line_of(text, text.size())) + ": <" +
           open.back().name + "> opened on line " + std::to_string(open.back().line) +
           " is never closed";
    return false;
}

}  // namespace client
