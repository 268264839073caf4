// Feeds arbitrary bytes to the controller's readers of VirtualBox output: the
// result code of a command, the snapshot list walk, counter sums, the version
// text, the failure texts, and the VM log (process id, tail, guest-log echo).
// Checks the properties the callers rely on; a broken one aborts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "controller/vbox_vboxmanage.h"
#include "fuzz/quiet_stderr.h"

namespace {

std::string work_dir, start_dir;

void remove_work_dir() {
    for (const char* f : {"fz/Logs/VBox.log", "VBox.log"}) unlink((work_dir + "/" + f).c_str());
    rmdir((work_dir + "/fz/Logs").c_str());
    rmdir((work_dir + "/fz").c_str());
    rmdir(work_dir.c_str());
}

// A private slot directory holding the VM folder "fz". The fuzzer itself
// reads its corpus by relative paths, so the slot is entered only per input.
bool set_up() {
    char tmpl[] = "/tmp/gw_vbox_output_fuzz_XXXXXX";
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || !mkdtemp(tmpl)) return false;
    start_dir = cwd;
    work_dir = tmpl;
    atexit(remove_work_dir);
    mkdir((work_dir + "/fz").c_str(), 0755);
    mkdir((work_dir + "/fz/Logs").c_str(), 0755);
    return true;
}

void check(bool ok) {
    if (!ok) abort();
}

// The quoted text, read back as the shell would: one argument, unchanged.
void check_quote(const std::string& s) {
    std::string q = vbox_quote(s), back;
    check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
    for (size_t i = 1; i + 1 < q.size(); i++) {
        char c = q[i];
        if (c == '\\') {
            char n = q[++i];
            check(i + 1 < q.size() && (n == '"' || n == '\\' || n == '$' || n == '`'));
            c = n;
        } else {
            check(c != '"' && c != '$' && c != '`');
        }
        back += c;
    }
    check(back == s);
}

void check_snapshot_walk(const std::string& s) {
    std::vector<std::string> keep = vbox_stale_snapshots(s, false);
    std::vector<std::string> all = vbox_stale_snapshots(s, true);
    check(keep.size() <= all.size());
    for (const std::string& id : all)
        check(id.find('\n') == std::string::npos && id.find(')') == std::string::npos);
}

void check_vm_log(vboxmanage::VBOX_VM& vm, const std::string& s) {
    FILE* f = fopen("fz/Logs/VBox.log", "w");
    if (!f) return;
    fwrite(s.data(), 1, s.size(), f);
    fclose(f);
    vm.vm_pid = 0;
    int r = vm.get_vm_process_id();
    check(r == 0 ? vm.vm_pid > 0 : vm.vm_pid == 0);
    std::string tail;
    unsigned int size = s.empty() ? 0 : static_cast<unsigned char>(s[0]) * 64u;
    vm.get_vm_log(tail, true, size);
    check(tail.size() <= size || size == 0);
    // The echoed guest lines go to the harness log; keep them off the
    // fuzzer's output.
    QUIET_STDERR quiet;
    vm.dump_vmguestlog_entries();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = set_up();
    if (!ready) return 0;
    std::string s(reinterpret_cast<const char*>(data), size);
    // A result comes from a code in parentheses or from one of the two names
    // the reader knows without a code (the service gone, the call failed).
    int r = vbox_parse_result(s);
    check(r == 0 || s.find("(0x") != std::string::npos ||
          s.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos ||
          s.find("NS_ERROR_CALL_FAILED") != std::string::npos);
    check_quote(s);
    check_snapshot_walk(s);
    vbox_counter_sum(s);
    vbox_number_text(s);

    vboxmanage::VBOX_VM vm;
    vm.vm_master_name = vm.vm_name = "fz";
    vm.virtualbox_version = "VirtualBox VboxManage Interface (Version: " + s + ")";
    vm.is_virtualbox_version_newer(4, 2, 0);
    vm.vm_log = s;
    vm.is_logged_failure_vm_extensions_disabled();
    vm.is_logged_failure_host_out_of_memory();
    if (chdir(work_dir.c_str()) == 0) {
        check_vm_log(vm, s);
        check(chdir(start_dir.c_str()) == 0);
    }
    return 0;
}
