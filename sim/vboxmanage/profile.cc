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
const Series kSeries[] = {
    {5, 0, 40, "115130"}, {5, 1, 38, "122592"}, {5, 2, 44, "139111"}, {6, 0, 24, "139119"},
    {6, 1, 38, "153438"}, {7, 0, 22, "165102"}, {7, 1, 16, "168907"}, {7, 2, 4, "170995"},
};

Profile g_profile;
HostFacts g_host;

bool small_number(const std::string& s, int& v) {
  long long n = 0;
  if (s.empty() || s.size() > 3 || !parse_int(s, n) || n < 0) return false;
  v = static_cast<int>(n);
  return true;
}

// The file's first line, or the variable when it is set; "" when neither.
std::string setting_text(const char* env, const std::string& path) {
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

bool Profile::at_least(int maj, int min, int bld) const {
  if (major != maj) return major > maj;
  if (minor != min) return minor > min;
  return build >= bld;
}

bool parse_profile(const std::string& text0, Profile& p) {
  std::string text = trim(text0);
  std::vector<std::string> parts(1);
  for (char ch : text) {
    if (ch == '.') parts.emplace_back();
    else parts.back() += ch;
  }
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
    if (bld >= 0 && bld != s.build) p.revision = std::to_string(atoi(s.revision) + 1000 + bld);
    return true;
  }
  return false;
}

bool parse_host_facts(const std::string& text, HostFacts& h, std::string& bad) {
  std::istringstream in(text);
  std::string w;
  HostFacts out;
  while (in >> w) {
    if (w[0] == '#') {
      std::getline(in, w);  // comment to the end of the line
      continue;
    }
    if (w == "amd") out.amd = true;
    else if (w == "intel") out.amd = false;
    else if (w == "no-vtx") out.no_vtx = true;
    else if (w == "hypervisor") out.hypervisor = true;
    else if (w == "arm") out.arm = true;
    else if (w == "broken-install") out.broken_install = true;
    else {
      bad = w;
      return false;
    }
  }
  h = out;
  return true;
}

bool init_profile(const std::string& home, std::string& error) {
  std::string name = trim(split_lines(setting_text("VBOXSIM_PROFILE", home + "/sim-profile") + "\n")[0]);
  if (!name.empty() && !parse_profile(name, g_profile)) {
    error = "unknown simulator profile '" + name + "' (expected a series such as 6.1 or a version such as 7.2.6)";
    return false;
  }
  std::string bad;
  if (!parse_host_facts(setting_text("VBOXSIM_HOST", home + "/sim-host"), g_host, bad)) {
    error = "unknown simulator host fact '" + bad + "'";
    return false;
  }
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

std::string vrde_module() { return profile().at_least(7, 2, 6) ? "" : "VBoxVRDP"; }

const char* power_up_result_key() { return profile().at_least(7, 0, 18) ? "hrc" : "rc"; }

bool state_known(const std::string& s) {
  static const char* kStates[] = {
      "poweroff", "saved", "teleported", "aborted", "running", "paused", "gurumeditation",
      "teleporting", "livesnapshotting", "starting", "stopping", "saving", "restoring",
      "teleportingpausedvm", "teleportingin", "deletingsnapshotlive", "deletingsnapshotlivepaused",
      "onlinesnapshotting", "restoringsnapshot", "deletingsnapshot", "settingup", "snapshotting",
      "unknown"};
  if (s == "aborted-saved") return profile().at_least(7, 0);
  if (s == "faulttolerantsyncing") return !profile().at_least(6, 1);
  for (const char* k : kStates)
    if (s == k) return true;
  return false;
}

}  // namespace vboxsim
