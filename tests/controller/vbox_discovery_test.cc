// Hypervisor discovery against the simulator: the per-user directory, the
// version text, guest additions, host readiness, extension pack, interface.

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "lib/clock.h"
#include "records/app_init_data.h"
#include "tests/support/controller_fixture.h"

namespace {

// Runs VBOX_VM's discovery calls against a simulated VBoxManage whose answers are bent by fault
// rules and version profiles. A test first sets the rules, the profile, the environment or the
// init data, then calls initialize or a single query, and compares the return code, the fields
// left in the object, the log text and the commands recorded. HOME and VBOX_USER_HOME belong to
// the whole process, so a test that changes them has to put them back. Loops that call initialize
// build a new VBOX_VM each round, so that no field from an earlier round can satisfy a check.
class DiscoveryTest : public ControllerTest {
  protected:
    // A fresh controller's initialize (which must succeed) and readiness;
    // what they logged goes to `log`.
    bool initialized_and_ready(vboxmanage::VBOX_VM& fresh, std::string& message, std::string& log) {
        bool ready = true;
        log = logged([&] {
            // ASSERT_EQ needs a void function to return from, which the lambda is and this helper
            // is not. If it fails, only the lambda ends: readiness is not asked, the helper still
            // returns the initial true, and the test is marked failed.
            ASSERT_EQ(fresh.initialize(), 0);
            ready = fresh.is_system_ready(message);
        });
        return ready;
    }
    vboxmanage::VBOX_VM vm;
};

TEST_F(DiscoveryTest, InitializeReadsVersionAndGuestAdditions) {
    set_fault_rules("1 --version version 5.0.20r106931\n");
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_home_directory, home);
    EXPECT_EQ(getenv("VBOX_USER_HOME"), home);
    EXPECT_EQ(vm.virtualbox_install_directory, "");
    EXPECT_EQ(vm.virtualbox_version, "VirtualBox VboxManage Interface (Version: 5.0.20r106931)");
    EXPECT_EQ(vm.virtualbox_guest_additions,
              std::string(GW_BINARY_DIR) + "/sim/bin/VBoxGuestAdditions.iso");
    EXPECT_TRUE(vm.is_virtualbox_version_newer(4, 2, 0));
    // The exact list pins the order and the number of commands: one version query, then one query
    // of the system properties for the guest additions, and nothing else.
    EXPECT_EQ(sim_call_lines(), (std::vector<std::string>{"--version", "list systemproperties"}));
}

TEST_F(DiscoveryTest, HomeDirectoryFromHomeOrSandbox) {
    unsetenv("VBOX_USER_HOME");
    std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", root.c_str(), 1);
    vm.initialize();
    EXPECT_EQ(vm.virtualbox_home_directory, root + "/.VirtualBox");
    // The folder under HOME is used without being exported: VBOX_USER_HOME stays unset here, while
    // the sandboxed case below sets it.
    EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr);

    // Sandboxed: the project's sibling folder, even with VBOX_USER_HOME set.
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    // The expected path runs through project/.., which resolves only if the project folder exists;
    // without it the virtualbox folder could be neither created nor found by stat.
    mkdir((root + "/project").c_str(), 0755);
    APP_INIT_DATA aid;
    snprintf(aid.project_dir, sizeof aid.project_dir, "%s/project", root.c_str());
    aid.using_sandbox = true;
    write_init_data(aid);
    // A second object, built after the init data is written: vm already holds the directory found
    // in the first half.
    vboxmanage::VBOX_VM sandboxed;
    sandboxed.initialize();
    std::string expected = root + "/project/../virtualbox";
    EXPECT_EQ(sandboxed.virtualbox_home_directory, expected);
    EXPECT_EQ(getenv("VBOX_USER_HOME"), expected);
    struct stat st;
    EXPECT_EQ(stat(expected.c_str(), &st), 0);
    setenv("HOME", old_home.c_str(), 1);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
}

// Without HOME the sandbox folder is used even when nothing asks for a
// sandbox, and VBOX_USER_HOME is pointed at it.
TEST_F(DiscoveryTest, MissingHomeForcesTheSandboxDirectory) {
    // The text is copied before unsetenv, because the pointer from getenv need not stay valid
    // after the environment changes. Later h serves only to tell whether HOME was set at all, so
    // an unset HOME is not restored as an empty one.
    const char* h = getenv("HOME");
    std::string old_home = h ? h : "";
    unsetenv("HOME");
    mkdir((root + "/project").c_str(), 0755);
    EXPECT_EQ(vm.initialize(), 0);
    std::string expected = root + "/project/../virtualbox";
    EXPECT_EQ(vm.virtualbox_home_directory, expected);
    // A null pointer cannot be compared with a std::string, so an unset variable is turned into
    // empty text, which fails the check instead of crashing.
    const char* now = getenv("VBOX_USER_HOME");
    EXPECT_EQ(now ? now : "", expected);
    struct stat st;
    EXPECT_EQ(stat(expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    if (h) setenv("HOME", old_home.c_str(), 1);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
}

// A client running as a service may have no HOME; with an empty project
// directory there is nowhere sound for VirtualBox's data.
TEST_F(DiscoveryTest, NoHomeAndNoProjectDirectoryIsRefused) {
    use_fake_vboxmanage();
    const char* h = getenv("HOME");
    std::string old_home = h ? h : "";
    // Two ways to need the project directory: HOME is missing, or a sandbox is asked for although
    // HOME is set. In both rows project_dir is left unfilled, so the result must be a refusal.
    struct {
        bool has_home;
        bool sandbox;
    } cases[] = {{false, false}, {true, true}};
    for (const auto& c : cases) {
        if (c.has_home) {
            setenv("HOME", root.c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        // Cleared in each round, so the later check for null shows that a refused initialize
        // exports no directory.
        unsetenv("VBOX_USER_HOME");
        APP_INIT_DATA aid;
        aid.using_sandbox = c.sandbox;
        write_init_data(aid);
        vboxmanage::VBOX_VM fresh;
        std::string log = logged([&] { EXPECT_EQ(fresh.initialize(), kVmNotFound); });
        EXPECT_EQ(count_of(log, "No directory for VirtualBox's per-user data: "), 1) << log;
        EXPECT_EQ(count_of(log, "the project directory is empty."), 1) << log;
        EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr);
        // Joining an empty project directory with the sandbox suffix would give /../virtualbox, a
        // folder at the root of the file system; that path must not be left in the object.
        EXPECT_EQ(fresh.virtualbox_home_directory.find("/../virtualbox"), std::string::npos);
        EXPECT_TRUE(fake_calls().empty());
    }
    if (h) setenv("HOME", old_home.c_str(), 1);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
}

// A broken installation prints warnings, or some text, and no version: no
// VM can be set up with options that depend on it, so the hypervisor counts
// as not found (the harness exits temporarily) and no version is recorded.
TEST_F(DiscoveryTest, OutputWithoutAVersionIsNoHypervisor) {
    for (const char* rules : {"* --version version unknown build\n",
                              "* --version vboxdrv-warning module\n* --version version (none)\n"}) {
        set_fault_rules(rules);
        vboxmanage::VBOX_VM fresh;
        std::string log = logged([&] { EXPECT_EQ(fresh.initialize(), ERR_NOT_FOUND) << rules; });
        EXPECT_EQ(fresh.virtualbox_version, "") << rules;
        EXPECT_EQ(fresh.virtualbox_guest_additions, "") << rules;
        EXPECT_EQ(count_of(log, "VirtualBox printed no version"), 1) << rules << log;
        // With no version recorded the comparison answers false even against 0.0.0, which any real
        // version above zero would beat.
        EXPECT_FALSE(fresh.is_virtualbox_version_newer(0, 0, 0));
    }
}

// On Linux hosts whose kernel driver is missing the wrapper script prints its
// warnings before the version line.
TEST_F(DiscoveryTest, VersionAfterDriverWarnings) {
    // In each row the version must be found behind the warnings. Readiness depends on which
    // warning it was: the module and chardev texts mean an unusable kernel driver, while the
    // libxml text leaves the host ready. The last row also shows that a suffix such as _Ubuntu
    // does not upset the comparison: 4.1.2 is not newer than 6.0.0.
    struct {
        const char* rules;
        const char* version;
        bool newer_than_6_0;
        bool ready;
    } cases[] = {
        {"* * vboxdrv-warning module\n", "6.1.38r153438", true, false},
        {"* * vboxdrv-warning chardev\n", "6.1.38r153438", true, false},
        // Only the version query warns: readiness still sees it.
        {"* --version vboxdrv-warning chardev\n", "6.1.38r153438", true, false},
        {"* --version vboxdrv-warning libxml\n", "6.1.38r153438", true, true},
        {"* --version vboxdrv-warning module\n* --version version 4.1.2_Ubuntur38459\n",
         "4.1.2_Ubuntur38459", false, false},
    };
    // Rows without a version rule of their own report this profile's version, 6.1.38r153438.
    set_profile("6.1");
    for (const auto& c : cases) {
        set_fault_rules(c.rules);
        vboxmanage::VBOX_VM fresh;
        std::string message, log;
        bool ready = initialized_and_ready(fresh, message, log);
        EXPECT_EQ(fresh.virtualbox_version,
                  std::string("VirtualBox VboxManage Interface (Version: ") + c.version + ")")
            << c.rules;
        EXPECT_EQ(fresh.is_virtualbox_version_newer(6, 0, 0), c.newer_than_6_0) << c.rules;
        EXPECT_EQ(ready, c.ready) << c.rules << log;
        if (!c.ready) {
            EXPECT_EQ(message, "Please update/recompile VirtualBox kernel drivers.") << c.rules;
            // Under the rules for all commands both the version query and the readiness query meet
            // the warning, yet the log may carry it only once.
            EXPECT_EQ(count_of(log, "WARNING: Please update/recompile VirtualBox kernel drivers."),
                      1)
                << c.rules;
        }
    }
}

TEST_F(DiscoveryTest, FailedVersionQuerySkipsGuestAdditions) {
    FAKE_CLOCK clock;
    set_fault_rules("* --version code 80004005\n");
    // The code does not fit a positive int: 0x80004005 becomes -2147467259, and the cast gives the
    // expected value the same type and sign as the returned one.
    std::string log = logged([&] { EXPECT_EQ(vm.initialize(), static_cast<int>(0x80004005u)); });
    EXPECT_EQ(vm.virtualbox_version, "");
    EXPECT_EQ(count_of(log, "Error in version check for VM:"), 1);
    // Repeated version queries are accepted, but any other command fails the check: nothing more
    // may be asked once the version query has failed.
    for (const std::string& c : sim_call_lines()) EXPECT_EQ(c, "--version");
}

TEST_F(DiscoveryTest, GuestAdditionsMissing) {
    // Starts with text in it to show that a failed lookup empties the path instead of leaving an
    // old one behind.
    std::string path = "before";
    set_fault_rules("1 \"list systemproperties\" no-guest-additions\n");
    EXPECT_EQ(vm.get_guest_additions(path), kVmNotFound);
    EXPECT_EQ(path, "");
}

TEST_F(DiscoveryTest, SystemReadiness) {
    // Silence and a missing processor count give the caller the same message; only the log tells
    // them apart, by adding the out-of-memory hint for silence.
    struct {
        const char* rule;
        bool ready;
        const char* message;
        const char* logged;
    } cases[] = {
        {"", true, "", ""},
        {"* \"list hostinfo\" silent", false, "Communication with VM Hypervisor failed.",
         "WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory)."},
        {"* \"list hostinfo\" no-processor-count", false,
         "Communication with VM Hypervisor failed.",
         "WARNING: Communication with VM Hypervisor failed."},
        {"* \"list hostinfo\" vboxdrv-warning", false,
         "Please update/recompile VirtualBox kernel drivers.",
         "WARNING: Please update/recompile VirtualBox kernel drivers."},
    };
    for (const auto& c : cases) {
        set_fault_rules(std::string(c.rule) + "\n");
        std::string message;
        bool ready = true;
        std::string log = logged([&] { ready = vm.is_system_ready(message); });
        EXPECT_EQ(ready, c.ready) << c.rule;
        EXPECT_EQ(message, c.message) << c.rule;
        // The first row's empty text is found in any log, so that row checks the result and the
        // message but not what was logged.
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.rule;
    }
    EXPECT_EQ(sim_call_lines().back(), "list hostinfo");
}

// A host whose VirtualBox reports no VT-x/AMD-V: from 6.1 no VM can start,
// so the host is not ready; older series run one-CPU guests in software.
TEST_F(DiscoveryTest, HostWithoutHardwareVirtualisation) {
    struct {
        const char* profile;
        const char* host;
        bool ready;
        int hw;
    } cases[] = {
        {"5.2", "no-vtx", true, 0},    {"6.0", "amd no-vtx", true, 0},
        {"6.1", "no-vtx", false, 0},   {"7.0", "amd no-vtx", false, 0},
        {"7.2.6", "no-vtx", false, 0}, {"7.2.6", "", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.host);
        set_profile(c.profile, c.host);
        vboxmanage::VBOX_VM fresh;
        std::string message, log;
        bool ready = initialized_and_ready(fresh, message, log);
        EXPECT_EQ(ready, c.ready) << log;
        // The field records what the host reports, apart from readiness: with 5.2 and 6.0 it is 0
        // although the host is ready. Code that needs hardware virtualisation must therefore read
        // this field and not the readiness result.
        EXPECT_EQ(fresh.host_hw_virtualization, c.hw);
        EXPECT_EQ(message, c.ready ? ""
                                   : "VirtualBox needs hardware virtualisation (VT-x/AMD-V), which "
                                     "this computer does not offer.");
        EXPECT_EQ(count_of(log, "offers no hardware virtualisation"), c.ready ? 0 : 1);
    }
}

TEST_F(DiscoveryTest, ExtensionPackAndInterface) {
    set_profile("7.1");  // the pack's name of 7.1 and later, with its VRDE module
    EXPECT_TRUE(vm.is_extpack_installed());
    set_profile("7.2.6");  // the module moved into VirtualBox
    EXPECT_FALSE(vm.is_extpack_installed());
    // Leaves the 7.2.6 profile, so that the next false answer comes from the rule and not from
    // that profile's missing module.
    set_profile("");
    set_fault_rules("1 \"list extpacks\" no-extpack\n");
    EXPECT_FALSE(vm.is_extpack_installed());
    std::string name;
    EXPECT_EQ(vm.get_default_network_interface(name), 0);
    EXPECT_EQ(name, "eth0");
    set_fault_rules("1 \"list bridgedifs\" silent\n");
    // Unlike the guest additions path, the interface name is left as it was when the lookup fails,
    // so a caller must go by the return code.
    name = "kept";
    EXPECT_EQ(vm.get_default_network_interface(name), kVmNotFound);
    EXPECT_EQ(name, "kept");
}

}  // namespace
