// Test fixture for the VirtualBox simulator: a temporary VirtualBox home and
// slot directory per test, a runner for VBoxManage (argument vector or shell
// line, output merged), and a teardown that kills and reaps every VM process
// (the test process is their subreaper) and removes the directories.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/wait.h"

struct RunResult {
    int status = -1;
    std::string out;
};

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs VBoxManage with "-q" and these arguments.
    RunResult vbm(const std::vector<std::string>& args);
    // The same, with `in_child` run in the child before the program starts
    // (to change its environment or limits).
    RunResult vbm_in(const std::function<void()>& in_child, const std::vector<std::string>& args);
    // Runs a shell command line with the simulator first on PATH.
    RunResult shell(const std::string& line);
    // Creates a VM named `name` in the slot with `scenario` as its disk, a
    // shared folder and a floppy image; returns false on any failed step.
    bool make_vm(const std::string& name, const std::string& scenario, bool floppy = false);
    std::string vm_state(const std::string& name);
    int vm_pid(const std::string& name);  // from VBox.log, 0 if none
    std::string vbox_log(const std::string& name);
    std::string shared_file(const std::string& file);
    bool shared_exists(const std::string& file);
    void write_rules(const std::string& text);
    // Lets `seconds` of guest time pass on a reference VM of its own
    // (started, run until its guest has idled that long, then removed): the
    // span in which a running guest would have gone on, for a check that
    // nothing happens meanwhile.
    void guest_time_passes(double seconds);
    std::vector<std::string> command_log();

    std::string home_, slot_, shared_;
};

// Runs a program (argv[0] a path) with its standard output and error merged
// into the result; in_child, when given, runs in the child first (to change
// its environment or limits).
RunResult run_program(const std::vector<std::string>& argv,
                      const std::function<void()>& in_child = nullptr);
// CPU seconds (user + system) of a process, -1 if it is gone.
double process_cpu(int pid);
bool process_alive(int pid);
double now_seconds();
