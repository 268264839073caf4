#include "tests/support/rt_test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

TempSlot::TempSlot() : TEMP_DIR("gw_rt") {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) abort();
    old_cwd_ = cwd;
    if (chdir(path().c_str())) abort();
}

TempSlot::~TempSlot() {
    if (chdir(old_cwd_.c_str())) perror("chdir");
}

void write_init_data(const std::string& path, int shm_key, const std::string& extra) {
    write_file(path, "<app_init_data>\n<shm_key>" + std::to_string(shm_key) + "</shm_key>\n" +
                         extra + "</app_init_data>\n");
}

int run_in_child(const std::string& dir, const std::function<int()>& fn, double timeout_s) {
    return wait_child(start_child(dir, fn), timeout_s);
}

int start_child(const std::string& dir, const std::function<int()>& fn) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str())) _exit(120);
        _exit(fn());
    }
    return pid;
}

int wait_child(int pid, double timeout_s) {
    int status = 0;
    pid_t r = 0;
    if (wait_until(
            [&] {
                r = waitpid(pid, &status, WNOHANG);
                return r == pid || (r < 0 && errno != EINTR);
            },
            timeout_s))
        return r == pid ? status : -1;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "child timed out";
    return status;
}

MmapBlock::MmapBlock(const std::string& dir) {
    void* p = nullptr;
    std::string path = dir + "/talox_mmap_file";
    if (create_shmem_mmap(path.c_str(), sizeof(SHARED_MEM), &p)) abort();
    shm_ = (SHARED_MEM*)p;
}

MmapBlock::~MmapBlock() { detach_shmem_mmap(shm_, sizeof(SHARED_MEM)); }
