// Test fixture for the controller: a fresh slot directory as the current
// directory, a private VirtualBox home (VBOX_USER_HOME), the simulator's
// programs first on PATH, and helpers to read what VBoxManage was asked.
// Everything is removed again in TearDown, VMs of the simulator included.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "controller/vbox_vboxmanage.h"
#include "records/app_init_data.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override { set_up_state(); }
    void TearDown() override { tear_down_state(); }
    // What SetUp and TearDown do, for a fixture that starts afresh.
    void set_up_state();
    void tear_down_state();

    // Puts tests/fixtures/controller/fakebin first on PATH instead of the
    // simulator: a VBoxManage that prints fake_output() and records calls.
    void use_fake_vboxmanage();
    // What the fake VBoxManage prints next on its output and error streams
    // (and how long it sleeps first).
    void set_fake_output(const std::string& text, int sleep_seconds = 0,
                         const std::string& error_text = "");
    // The argument lines the fake VBoxManage was called with, in order.
    std::vector<std::string> fake_calls();

    // Writes the simulator's fault rules file.
    void set_fault_rules(const std::string& rules);
    // The VirtualBox release the simulator plays (its sim-profile, such as
    // "6.1" or "7.2.6"; "" for its default) and the host facts it assumes
    // (its sim-host, such as "amd no-vtx"; "" for none). Controllers made
    // afterwards read the release's version.
    void set_profile(const std::string& profile, const std::string& host = "");
    // Argument vectors the simulator was called with (global options such as
    // -q left out), one vector per call, in order.
    std::vector<std::vector<std::string>> sim_calls();
    // The same joined with single spaces.
    std::vector<std::string> sim_call_lines();
    // Forgets the calls recorded so far.
    void clear_sim_calls();

    // Writes init_data.xml into the slot and has the runtime read it.
    void write_init_data(const char* features, int major = 7, int minor = 4, int release = 0,
                         bool vm_extensions_disabled = false, int slot = 3);
    void write_init_data(APP_INIT_DATA& aid);

    // Writes a guest scenario as the disk image `name` in the slot.
    void write_disk(const std::string& name, const std::string& scenario);

    // A controller named `name` for a NAT VM on disk image "vm_image.vdi",
    // after initialize().
    void make_vm(vboxmanage::VBOX_VM& vm, const std::string& name = "gwtest_vm");

    // What f wrote to the standard error stream (the harness log).
    std::string logged(const std::function<void()>& f);

    std::string root;  // temp dir holding slot/ and home/
    std::string slot;  // current directory during the test
    std::string home;  // VBOX_USER_HOME
    std::string old_cwd, old_path, old_vbox_home;
    bool had_vbox_home = false;
    bool fake = false;  // the fake VBoxManage is on PATH
};

// Listens on 127.0.0.1:port until destroyed, as another program would (no
// socket for a port of 0 or below, or when the port can't be had).
struct HELD_PORT {
    explicit HELD_PORT(int port);
    ~HELD_PORT();
    HELD_PORT(const HELD_PORT&) = delete;
    HELD_PORT& operator=(const HELD_PORT&) = delete;
    int fd = -1;
};
