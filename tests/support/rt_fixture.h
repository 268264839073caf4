// In-process fixture for the runtime's tick-level tests: fresh runtime state,
// a temporary slot as working directory and a zeroed shared block attached
// as the runtime's, on which the test plays the client. No timer thread runs;
// tests drive timer_tick() and the handlers themselves.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/runtime_state.h"
#include "tests/support/rt_test_util.h"

class RuntimeTest : public testing::Test {
  protected:
    void SetUp() override {
        talox_rt::reset_state();
        memset(&block_, 0, sizeof block_);
        handle_.shm = &block_;
        talox_rt::state.app_client_shm = &handle_;
        talox_rt::records.aid.clear();
        talox_rt::records.aid.fraction_done_end = 1;
        talox_rt::state.fraction_done_end = 1;
    }
    void TearDown() override { talox_rt::reset_state(); }

    // Runs n ticks of the timer thread.
    void ticks(int n) {
        for (int i = 0; i < n; i++) talox_rt::timer_tick();
    }
    // Takes the message waiting on a channel ("" when empty).
    static std::string take(MSG_CHANNEL& ch) {
        char buf[MSG_CHANNEL_SIZE];
        return ch.get_msg(buf) ? std::string(buf) : std::string();
    }

    TempSlot slot_;
    SHARED_MEM block_;
    APP_CLIENT_SHM handle_;
};
