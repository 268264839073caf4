/*
 * Gives a test a throwaway working directory, plain file helpers, a forked child for code that may
 * end the process, and a mapped block to reach that child through. A failed setup step aborts the
 * test program, since later steps would act on the wrong directory or block. Children are polled
 * for, so a hung one costs a bounded time and counts as a test failure. Each started child needs
 * one wait, which also reaps it.
 */
#include "tests/runtime/rt_test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fixtures/lib/temp_dir.h"

TempSlot::TempSlot() {
    std::string tmpl_text = temp_template("gw_rt");
    // mkdtemp writes the final name into the template, so it needs a writable buffer.
    char* tmpl = &tmpl_text[0];
    char* d = mkdtemp(tmpl);
    if (!d) abort();
    path_ = d;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) abort();
    old_cwd_ = cwd;
    if (chdir(path_.c_str())) abort();
}

TempSlot::~TempSlot() {
    // Leaves the directory before removing it; the error code overload keeps the destructor from
    // throwing.
    if (chdir(old_cwd_.c_str())) perror("chdir");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool file_exists(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

void write_init_data(const std::string& path, int shm_key, const std::string& extra) {
    write_file(path, "<app_init_data>\n<shm_key>" + std::to_string(shm_key) + "</shm_key>\n" +
                         extra + "</app_init_data>\n");
}

int run_in_child(const std::string& dir, const std::function<int()>& fn, double timeout_s) {
    return wait_child(start_child(dir, fn), timeout_s);
}

int start_child(const std::string& dir, const std::function<int()>& fn) {
    // Pending stdio text would be copied by fork and printed twice if the child ends through
    // exit().
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str())) _exit(120);
        // _exit skips the destructors and exit handlers the child inherited from the test program.
        _exit(fn());
    }
    return pid;
}

int wait_child(int pid, double timeout_s) {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "child timed out";
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool wait_until(const std::function<bool()>& pred, double timeout_s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!pred()) {
        // One last look catches a condition that came true during the final sleep.
        if (std::chrono::steady_clock::now() > deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

MmapBlock::MmapBlock(const std::string& dir) {
    void* p = nullptr;
    std::string path = dir + "/talox_mmap_file";
    if (create_shmem_mmap(path.c_str(), sizeof(SHARED_MEM), &p)) abort();
    shm_ = (SHARED_MEM*)p;
}

MmapBlock::~MmapBlock() { detach_shmem_mmap(shm_, sizeof(SHARED_MEM)); }
