// Feeds arbitrary bytes to the controller's readers of the service log
// (VBoxSVC.log in VirtualBox's home, copied into the slot) and the trace
// (vbox_trace.txt in the slot), as whole files and as tails of a size taken
// from the first two bytes. A tail is never longer than asked, is the end of
// the file, and starts at the start of a line unless it is the whole file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "controller/vbox_vboxmanage.h"
#include "fuzz/scratch_dir.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void put(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

void check_tail(const std::string& file, const std::string& tail, unsigned int size) {
    check(tail.size() <= size && tail.size() <= file.size());
    check(file.compare(file.size() - tail.size(), tail.size(), tail) == 0);
    check(tail.empty() || tail.size() == file.size() ||
          file[file.size() - tail.size() - 1] == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string home = scratch_dir() + "/home", slot = scratch_dir() + "/slot";
    static const std::string start = [] {
        mkdir(home.c_str(), 0700);
        mkdir(slot.c_str(), 0700);
        char cwd[4096];
        return std::string(getcwd(cwd, sizeof cwd) ? cwd : "");
    }();
    if (size < 2 || start.empty()) return 0;
    const unsigned int tail_size = 1u + data[0] + 256u * data[1];
    const std::string file(reinterpret_cast<const char*>(data) + 2, size - 2);
    put(home + "/VBoxSVC.log", file);
    put(slot + "/vbox_trace.txt", file);

    vboxmanage::VBOX_VM vm;
    vm.virtualbox_home_directory = home;
    if (chdir(slot.c_str())) abort();
    std::string log;
    vm.get_system_log(log, true, tail_size);
    check_tail(file, log, tail_size);
    log.clear();
    vm.get_trace_log(log, true, tail_size);
    check_tail(file, log, tail_size);
    std::string whole;
    vm.get_system_log(whole, false, tail_size);
    vm.get_trace_log(whole, false, tail_size);
    if (chdir(start.c_str())) abort();
    return 0;
}
