// The VirtualBox release the simulator plays, and the host it pretends to
// run on. One profile per process, chosen once at start-up:
//
//   VBOXSIM_PROFILE (environment)  wins over  <home>/sim-profile (one line)
//
// A profile is a series ("5.2", "6.1", "7.2") or a full version ("7.0.14",
// "7.2.6"); a series stands for its representative build (kSeries in
// profile.cc). Without either the simulator plays the current 7.2 build.
// Host facts come from VBOXSIM_HOST (wins) or <home>/sim-host: words
// separated by blanks or newlines (see README.md, "Profiles and host facts").
// Everything here is read-only after init_profile; single-threaded programs.
#pragma once

#include <string>
#include <vector>

namespace vboxsim {

struct Profile {
    int major = 7, minor = 2, build = 6;
    std::string revision = "172322";
    std::string version() const;       // "7.2.6"
    std::string version_line() const;  // "7.2.6r172322"
    // True when this build is `maj.min.bld` or later.
    bool at_least(int maj, int min, int bld = 0) const;
};

struct HostFacts {
    bool amd = false;             // "amd": AMD-V processor (default Intel VT-x)
    bool no_vtx = false;          // "no-vtx": the processor lacks VT-x/AMD-V
    bool hypervisor = false;      // "hypervisor": another hypervisor holds the extensions
    bool arm = false;             // "arm": an ARM host (x86 guests can't run)
    bool broken_install = false;  // "broken-install": --version prints no version
};

// Parses a profile name; false (p untouched) for anything that is not a
// known series or a full version of one.
bool parse_profile(const std::string& text, Profile& p);
// Parses host fact words; false (and `bad` set to the first unknown word)
// when a word is not a known fact.
bool parse_host_facts(const std::string& text, HostFacts& h, std::string& bad);

// Reads the environment and the home's files. False, with `error` set, when
// a profile or host-fact text is unusable (the caller reports it: a test
// set-up error must not go unnoticed).
bool init_profile(const std::string& home, std::string& error);
const Profile& profile();
const HostFacts& host();

// Texts that depend on the profile.
std::string extpack_name();  // "Oracle VM VirtualBox Extension Pack" up to 7.0
std::string vrde_module();   // "VBoxVRDP", empty from 7.2.6
// "rc" before 7.0.18, "hrc" from it: the key of the result in the power-up line.
const char* power_up_result_key();
// modifyvm's other spellings: the option a spelling stands for in this
// series ("--cable-connected1" -> "--cableconnected1" from 7.0), the
// spelling itself when it is no alias, "" when the series lacks it.
std::string canonical_option(const std::string& spelling);
// The alias spellings this series accepts, for its help text; every alias
// any series knows (all take a value).
std::vector<std::string> option_aliases();
std::vector<std::string> all_option_aliases();
// The deprecation warning the series prints for an old spelling, or "".
std::string deprecation_warning(const std::string& spelling);
// True when `state` is a VMState value this series reports.
bool state_known(const std::string& state);

}  // namespace vboxsim
