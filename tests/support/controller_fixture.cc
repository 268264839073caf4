/*
 * Gives a controller test its own slot and home directories under one temporary root and points
 * the process at them through the working directory, PATH and VBOX_USER_HOME. Tests steer the
 * simulator through files in home and read back its command log there; the alternative fake
 * VBoxManage works through files in root. set_up_state has to come first, since the other fixture
 * helpers build on the paths and the old PATH it stores, and tear_down_state puts the process
 * back. This state is process-wide, so two such tests cannot overlap in one process.
 */
#include "tests/support/controller_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "records/app_init_data.h"
#include "runtime/talox_api.h"
#include "tests/support/temp_dir.h"

namespace {

void set_env(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

}  // namespace

void ControllerTest::set_up_state() {
    std::string tmpl_text = temp_template("gw_ct");
    // mkdtemp fills in the template in place, so it needs this writable buffer.
    char* tmpl = &tmpl_text[0];
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    slot = root + "/slot";
    home = root + "/home";
    mkdir(slot.c_str(), 0755);
    mkdir(home.c_str(), 0755);
    char buf[4096];
    old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
    // From here on relative names land in the slot; write_init_data at the end relies on this for
    // init_data.xml.
    ASSERT_EQ(chdir(slot.c_str()), 0);
    const char* vh = getenv("VBOX_USER_HOME");
    // Kept apart from the value so that teardown can tell an unset variable from an empty one.
    had_vbox_home = vh != nullptr;
    if (vh) old_vbox_home = vh;
    old_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    set_env("VBOX_USER_HOME", home);
    set_env("PATH", std::string(GW_BINARY_DIR) + "/sim/bin:" + old_path);
    write_init_data("fpu sse2 vmx");
}

void ControllerTest::set_profile(const std::string& profile, const std::string& host) {
    for (const auto& f :
         {std::make_pair("/sim-profile", profile), std::make_pair("/sim-host", host)}) {
        std::string path = home + f.first;
        // An empty argument removes the file, so no value from an earlier call stays in force.
        if (f.second.empty()) {
            unlink(path.c_str());
        } else {
            std::ofstream(path) << f.second << "\n";
        }
    }
}

void ControllerTest::tear_down_state() {
    // Power off whatever still runs in this home, without the test's faults.
    unlink((home + "/fault-rules.txt").c_str());
    std::string cmd = "VBoxManage -q list runningvms 2>/dev/null";
    // This must run while PATH and VBOX_USER_HOME still point at the test's simulator and home,
    // hence before they are restored.
    FILE* p = fake ? nullptr : popen(cmd.c_str(), "r");
    if (p) {
        char line[512];
        while (fgets(line, sizeof line, p)) {
            std::string s = line;
            // Searched from the end because a VM name may hold braces too: "a{b}" {1234} yields
            // 1234.
            size_t a = s.rfind('{'), b = s.rfind('}');
            if (a == std::string::npos || b <= a) continue;
            std::string off = "VBoxManage -q controlvm '" + s.substr(a + 1, b - a - 1) +
                              "' poweroff >/dev/null 2>&1";
            // A failed power-off is passed over so that the remaining VMs still get theirs.
            if (system(off.c_str()) != 0) {
            }
        }
        pclose(p);
    }
    if (chdir(old_cwd.c_str()) != 0) {
    }
    set_env("PATH", old_path);
    if (had_vbox_home) {
        set_env("VBOX_USER_HOME", old_vbox_home);
    } else {
        unsetenv("VBOX_USER_HOME");
    }
    std::string rm = "rm -rf '" + root + "'";
    if (system(rm.c_str()) != 0) {
    }
}

// Builds on old_path rather than the current PATH, which drops the simulator's directory again.
// The flag makes teardown skip its search for running VMs.
void ControllerTest::use_fake_vboxmanage() {
    set_env("PATH", std::string(GW_SOURCE_DIR) + "/tests/fixtures/controller/fakebin:" + old_path);
    set_env("FAKE_VBM_DIR", root);
    fake = true;
    set_fake_output("");
}

// Rewrites all three files, so a delay or error text from an earlier call does not carry over.
void ControllerTest::set_fake_output(const std::string& text, int sleep_seconds,
                                     const std::string& error_text) {
    write_file(root + "/fake_output", text);
    write_file(root + "/fake_stderr", error_text);
    write_file(root + "/fake_sleep", std::to_string(sleep_seconds));
}

std::vector<std::string> ControllerTest::fake_calls() {
    std::vector<std::string> calls;
    std::istringstream in(read_file(root + "/fake_calls"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
}

void ControllerTest::set_fault_rules(const std::string& rules) {
    write_file(home + "/fault-rules.txt", rules);
}

namespace {

// One line of the simulator's command log: a JSON array of strings.
std::vector<std::string> parse_json_strings(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while ((i = line.find('"', i)) != std::string::npos) {
        std::string s;
        for (i++; i < line.size() && line[i] != '"'; i++) {
            if (line[i] != '\\' || i + 1 >= line.size()) {
                s += line[i];
            } else if (line[++i] == 'u') {
                s += static_cast<char>(strtol(line.substr(i + 1, 4).c_str(), nullptr, 16));
                i += 4;
            } else {
                s += line[i];
            }
        }
        out.push_back(s);
        // Steps over the closing quote, which the next find would otherwise take for an opening
        // one.
        i++;
    }
    return out;
}

}  // namespace

std::vector<std::vector<std::string>> ControllerTest::sim_calls() {
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(read_file(home + "/command-log.txt"));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> args = parse_json_strings(line);
        // Leading global options are dropped so that tests compare from the subcommand on: -q
        // controlvm x becomes controlvm x.
        while (!args.empty() && (args[0] == "-q" || args[0] == "--nologo"))
            args.erase(args.begin());
        calls.push_back(args);
    }
    return calls;
}

// Joining loses the argument boundaries: "a b" as one argument reads like two. Use sim_calls where
// that matters.
std::vector<std::string> ControllerTest::sim_call_lines() {
    std::vector<std::string> lines;
    for (const auto& args : sim_calls()) {
        std::string s;
        for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
        lines.push_back(s);
    }
    return lines;
}

void ControllerTest::clear_sim_calls() { unlink((home + "/command-log.txt").c_str()); }

void ControllerTest::write_init_data(const char* features, int major, int minor, int release,
                                     bool vm_extensions_disabled, int slot_number) {
    APP_INIT_DATA aid;
    aid.major_version = major;
    aid.minor_version = minor;
    aid.release = release;
    aid.slot = slot_number;
    aid.vm_extensions_disabled = vm_extensions_disabled;
    snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "%s", features);
    snprintf(aid.project_dir, sizeof aid.project_dir, "%s/project", root.c_str());
    write_init_data(aid);
}

void ControllerTest::write_init_data(APP_INIT_DATA& aid) {
    FILE* f = fopen("init_data.xml", "w");
    ASSERT_NE(f, nullptr);
    write_init_data_file(f, aid);
    // Closed before parsing, because buffered text may not have reached the file until then.
    fclose(f);
    ASSERT_EQ(talox_parse_init_data_file(), 0);
}

void ControllerTest::write_disk(const std::string& name, const std::string& scenario) {
    write_file(slot + "/" + name, scenario);
}

void ControllerTest::make_vm(vboxmanage::VBOX_VM& vm, const std::string& name) {
    vm.vm_master_name = name;
    vm.vm_master_description = "test VM";
    vm.vm_name = name;
    vm.os_name = "Linux26";
    vm.memory_size_mb = 256;
    vm.vm_cpu_count = "2";
    vm.image_filename = "vm_image.vdi";
    vm.iso_image_filename = "vm_isocontext.iso";
    vm.cache_disk_filename = "vm_cache.vdi";
    vm.floppy_image_filename = "vm_floppy.img";
    // An image the test wrote beforehand is kept, so a custom scenario has to be written before
    // this call.
    if (!file_exists(slot + "/vm_image.vdi")) write_disk("vm_image.vdi", "work 600 1\n");
    ASSERT_EQ(vm.initialize(), 0);
}

// GoogleTest allows one stderr capture at a time, so f must not call logged itself.
std::string ControllerTest::logged(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

HELD_PORT::HELD_PORT(int port) {
    if (port <= 0) return;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If the port cannot be bound or listened on, fd becomes -1, which also keeps the destructor
    // from closing it again.
    if (fd >= 0 &&
        (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0)) {
        close(fd);
        fd = -1;
    }
}

HELD_PORT::~HELD_PORT() {
    if (fd >= 0) close(fd);
}
