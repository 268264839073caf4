// Helpers for the runtime tests: a temporary slot directory that the test
// works in, small file helpers, a shared block that the test plays the
// client on, and running a piece of code in a forked child (the runtime's
// exits end the process).
#pragma once

#include <functional>
#include <string>

#include "runtime/app_ipc.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

// Creates a temporary directory and makes it the working directory; the
// destructor goes back and removes the directory with everything in it.
class TempSlot : public TEMP_DIR {
  public:
    TempSlot();
    ~TempSlot();

  private:
    std::string old_cwd_;
};

// A minimal init_data.xml with the given shared-memory key and extra lines.
void write_init_data(const std::string& path, int shm_key, const std::string& extra = "");

// Runs fn in a forked child whose working directory is dir; the child ends
// with fn's result unless fn ends the process itself. Returns the child's
// raw wait status; a child still running after timeout_s is killed (the
// status then shows SIGKILL).
int run_in_child(const std::string& dir, const std::function<int()>& fn, double timeout_s = 20);
// The two halves of run_in_child, for tests that play the client while the
// child runs.
int start_child(const std::string& dir, const std::function<int()>& fn);
int wait_child(int pid, double timeout_s = 20);

// A client-side view of a block created as "talox_mmap_file" in dir.
class MmapBlock {
  public:
    explicit MmapBlock(const std::string& dir);
    ~MmapBlock();
    SHARED_MEM* shm() const { return shm_; }

  private:
    SHARED_MEM* shm_ = nullptr;
};
