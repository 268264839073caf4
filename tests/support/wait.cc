#include "tests/support/wait.h"

#include <chrono>
#include <thread>

bool wait_until(const std::function<bool()>& pred, double timeout_s, int poll_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return true;
}
