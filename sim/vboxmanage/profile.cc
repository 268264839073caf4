/*
 * Keeps the simulated version and the host facts for the whole process and answers the questions
 * that depend on them: names, option spellings, deprecations and VM states. init_profile fills
 * both globals from the environment or from files in the home directory, and the other functions
 * read them through profile() and host(). It therefore has to succeed before any command runs;
 * until then the answers come from the default member values. Version differences are decided by
 * Profile::at_least, mostly against tables that give the first series having a feature.
 */
#include "sim/vboxmanage/profile.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim/vboxmanage/simutil.h"

namespace vboxsim {

namespace {

// Each series and the build that stands for it (revisions are shapes only).
struct Series {
    int major, minor, build;
    const char* revision;
};
// One row per supported series; parse_profile refuses a major.minor pair that has no row here.
const Series kSeries[] = {
    {5, 0, 40, "115130"}, {5, 1, 38, "122592"}, {5, 2, 44, "139111"}, {6, 0, 24, "139119"},
    {6, 1, 38, "153438"}, {7, 0, 22, "165102"}, {7, 1, 16, "168907"}, {7, 2, 4, "170995"},
};
// Builds with a revision of their own (the default profile among them).
const Series kBuilds[] = {{7, 2, 6, "172322"}};

// Keeps its default values when no profile name is set.
Profile g_profile;
HostFacts g_host;

// Accepts 0 to 999, in at most three characters, and leaves `v` alone on failure.
bool small_number(const std::string& s, int& v) {
    long long n = 0;
    if (s.empty() || s.size() > 3 || !parse_int(s, n) || n < 0) return false;
    v = static_cast<int>(n);
    return true;
}

// The file's first line, or the variable when it is set; "" when neither.
std::string setting_text(const char* env, const std::string& path) {
    // A variable that is set but empty still wins over the file. The text is returned whole:
    // init_profile cuts the profile to its first line, while host facts may span several lines.
    const char* e = getenv(env);
    if (e) return e;
    std::string text;
    if (!read_file(path, text, 4096)) return "";
    return text;
}

}  // namespace

std::string Profile::version() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

std::string Profile::version_line() const { return version() + "r" + revision; }

// Compares part by part, and a lower part counts only when the higher ones are equal: 7.2.4 is at
// least 7.1.16 because 2 > 1, whatever the builds are.
bool Profile::at_least(int maj, int min, int bld) const {
    if (major != maj) return major > maj;
    if (minor != min) return minor > min;
    return build >= bld;
}

// Takes "major.minor" or "major.minor.build"; `p` is written only once a series has matched, so a
// failure leaves it unchanged.
bool parse_profile(const std::string& text0, Profile& p) {
    std::string text = trim(text0);
    // Starts with one empty part, so a stray dot leaves an empty string ("7..6" gives "7", "",
    // "6") that small_number refuses.
    std::vector<std::string> parts(1);
    for (char ch : text) {
        if (ch == '.')
            parts.emplace_back();
        else
            parts.back() += ch;
    }
    // -1 marks a build that was not given, as 0 is a valid one; the series' own build is then
    // used.
    int maj = 0, min = 0, bld = -1;
    if (parts.size() < 2 || parts.size() > 3 || !small_number(parts[0], maj) ||
        !small_number(parts[1], min) || (parts.size() == 3 && !small_number(parts[2], bld)))
        return false;
    for (const Series& s : kSeries) {
        if (s.major != maj || s.minor != min) continue;
        p.major = maj;
        p.minor = min;
        p.build = bld < 0 ? s.build : bld;
        p.revision = s.revision;
        // A build other than the series' own gets a made-up revision that differs per build:
        // 7.1.10 gives 168907 + 1000 + 10 = 169917.
        if (bld >= 0 && bld != s.build) p.revision = std::to_string(atoi(s.revision) + 1000 + bld);
        // Runs last so that a listed build overrides the computed revision: 7.2.6 would get 172001
        // but ends with 172322.
        for (const Series& b : kBuilds)
            if (b.major == maj && b.minor == min && b.build == p.build) p.revision = b.revision;
        return true;
    }
    return false;
}

// Collects into a fresh HostFacts and copies it out only when every word is known, so `h` is never
// half changed. Empty text gives the defaults, and of "amd" and "intel" the later word wins.
bool parse_host_facts(const std::string& text, HostFacts& h, std::string& bad) {
    std::istringstream in(text);
    std::string w;
    HostFacts out;
    while (in >> w) {
        // Only a word that begins with "#" opens a comment; in "amd#x" it is part of the word,
        // which is then unknown.
        if (w[0] == '#') {
            std::getline(in, w);  // comment to the end of the line
            continue;
        }
        if (w == "amd")
            out.amd = true;
        else if (w == "intel")
            out.amd = false;
        else if (w == "no-vtx")
            out.no_vtx = true;
        else if (w == "hypervisor")
            out.hypervisor = true;
        else if (w == "arm")
            out.arm = true;
        else if (w == "broken-install")
            out.broken_install = true;
        else {
            bad = w;
            return false;
        }
    }
    h = out;
    return true;
}

// Returns false with `error` set at the first problem. The globals may already be partly updated
// by then, so the caller must stop, as main does.
bool init_profile(const std::string& home, std::string& error) {
    // Taking [0] relies on split_lines giving at least one line, hence the added newline for an
    // empty setting.
    std::string name =
        trim(split_lines(setting_text("VBOXSIM_PROFILE", home + "/sim-profile") + "\n")[0]);
    if (!name.empty() && !parse_profile(name, g_profile)) {
        error = "unknown simulator profile '" + name +
                "' (expected a series such as 6.1 or a version such as 7.2.6)";
        return false;
    }
    std::string bad;
    if (!parse_host_facts(setting_text("VBOXSIM_HOST", home + "/sim-host"), g_host, bad)) {
        error = "unknown simulator host fact '" + bad + "'";
        return false;
    }
    // Needs both settings, so it can only come after the two have been parsed.
    if (g_host.arm && !g_profile.at_least(7, 1)) {
        error = "VirtualBox " + g_profile.version() + " has no build for ARM hosts";
        return false;
    }
    return true;
}

const Profile& profile() { return g_profile; }
const HostFacts& host() { return g_host; }

std::string extpack_name() {
    return profile().at_least(7, 1) ? "Oracle VirtualBox Extension Pack"
                                    : "Oracle VM VirtualBox Extension Pack";
}

// The change falls inside a series: 7.2.4 still gives "VBoxVRDP", 7.2.6 gives an empty name.
std::string vrde_module() { return profile().at_least(7, 2, 6) ? "" : "VBoxVRDP"; }

// Another change inside a series: 7.0.16 gives "rc", 7.0.22 gives "hrc".
const char* power_up_result_key() { return profile().at_least(7, 0, 18) ? "hrc" : "rc"; }

namespace {

// Spellings added by later series; the old ones stay accepted.
struct Spelling {
    const char* alias;
    const char* option;
    int major, minor;  // first series that accepts the alias
};
// Each alias appears once, because canonical_option stops at the first match. Several aliases may
// share an option, as "--usbohci" and "--usb-ohci" both do with "--usb".
const Spelling kSpellings[] = {
    {"--clipboard-mode", "--clipboard", 6, 1},
    {"--usbohci", "--usb", 6, 1},
    {"--cable-connected1", "--cableconnected1", 7, 0},
    {"--nic-bandwidth-group1", "--nicbandwidthgroup1", 7, 0},
    {"--nested-paging", "--nestedpaging", 7, 0},
    {"--os-type", "--ostype", 7, 0},
    {"--cpu-execution-cap", "--cpuexecutioncap", 7, 0},
    {"--nat-pf1", "--natpf1", 7, 0},
    {"--nat-dns-proxy1", "--natdnsproxy1", 7, 0},
    {"--bridge-adapter1", "--bridgeadapter1", 7, 0},
    {"--nic-speed1", "--nicspeed1", 7, 0},
    {"--nic-type1", "--nictype1", 7, 0},
    {"--mac-address1", "--macaddress1", 7, 0},
    {"--vrde-port", "--vrdeport", 7, 0},
    {"--vrde-address", "--vrdeaddress", 7, 0},
    {"--vrde-auth-type", "--vrdeauthtype", 7, 0},
    {"--vrde-extpack", "--vrdeextpack", 7, 0},
    {"--vrde-auth-library", "--vrdeauthlibrary", 7, 0},
    {"--usb-ohci", "--usb", 7, 0},
    {"--usb-ehci", "--usbehci", 7, 0},
    {"--usb-xhci", "--usbxhci", 7, 0},
    {"--drag-and-drop", "--draganddrop", 7, 0},
    {"--audio-driver", "--audio", 7, 0},
    {"--x86-hwvirtex", "--hwvirtex", 7, 1},
    {"--x86-pae", "--pae", 7, 1},
    {"--x86-nested-paging", "--nestedpaging", 7, 1},
};

}  // namespace

// An alias newer than the profile gives "", for example "--clipboard-mode" under 6.0. Text that is
// no alias comes back unchanged even if no such option exists, so the caller still has to check
// it.
std::string canonical_option(const std::string& spelling) {
    for (const Spelling& s : kSpellings)
        if (spelling == s.alias) return profile().at_least(s.major, s.minor) ? s.option : "";
    return spelling;
}

// Only the aliases the current profile accepts; all_option_aliases ignores the profile.
std::vector<std::string> option_aliases() {
    std::vector<std::string> out;
    for (const Spelling& s : kSpellings)
        if (profile().at_least(s.major, s.minor)) out.push_back(s.alias);
    return out;
}

std::vector<std::string> all_option_aliases() {
    std::vector<std::string> out;
    for (const Spelling& s : kSpellings) out.push_back(s.alias);
    return out;
}

// Needs the spelling as typed, not the result of canonical_option: that turns "--clipboard-mode"
// into "--clipboard", which would bring up a warning against the very option it recommends.
std::string deprecation_warning(const std::string& spelling) {
    static const struct {
        const char* old_spelling;
        const char* instead;
        int major, minor;
    } kDeprecated[] = {
        {"--audio", "--audio-driver", 7, 0},
        {"--clipboard", "--clipboard-mode", 6, 1},
        {"--usb", "--usbohci", 6, 1},
    };
    for (auto& d : kDeprecated)
        if (spelling == d.old_spelling && profile().at_least(d.major, d.minor))
            return std::string(d.old_spelling) + " is deprecated and will be removed soon. Use " +
                   d.instead + " instead!";
    return "";
}

// An exact, case-sensitive match. The two states that depend on the series are settled before the
// list is searched: "aborted-saved" exists from 7.0 on, "faulttolerantsyncing" only before 6.1.
bool state_known(const std::string& s) {
    static const char* kStates[] = {"poweroff",
                                    "saved",
                                    "teleported",
                                    "aborted",
                                    "running",
                                    "paused",
                                    "gurumeditation",
                                    "teleporting",
                                    "livesnapshotting",
                                    "starting",
                                    "stopping",
                                    "saving",
                                    "restoring",
                                    "teleportingpausedvm",
                                    "teleportingin",
                                    "deletingsnapshotlive",
                                    "deletingsnapshotlivepaused",
                                    "onlinesnapshotting",
                                    "restoringsnapshot",
                                    "deletingsnapshot",
                                    "settingup",
                                    "snapshotting",
                                    "unknown"};
    if (s == "aborted-saved") return profile().at_least(7, 0);
    if (s == "faulttolerantsyncing") return !profile().at_least(6, 1);
    for (const char* k : kStates)
        if (s == k) return true;
    return false;
}

}  // namespace vboxsim
