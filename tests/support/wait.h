// Waiting on what a test can observe: a file that appears, a log line, a
// process state, a count reached. The one polling loop of the tests; a test
// that waits for an event uses it with a generous deadline and fails with a
// message of its own when the deadline passes, instead of sleeping for a
// time that stands in for the event.
#pragma once

#include <functional>

// Polls pred every poll_ms milliseconds until it holds or timeout_s seconds
// have passed; returns pred's last value.
bool wait_until(const std::function<bool()>& pred, double timeout_s, int poll_ms = 10);
