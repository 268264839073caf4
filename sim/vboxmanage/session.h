// The control channel between VBoxManage and a running VM process: a Unix
// stream socket in the abstract namespace named after the machine's UUID, so
// it needs no file and vanishes with the process. One request per
// connection: a line "<verb> [args]\n"; the answer is one line, "ok [data]"
// or "err <hex code> <message>". For "poweroff" and "savestate" the VM
// process closes the connection only when it exits.
#pragma once

#include <string>

namespace vboxsim {

// Connects to the VM process of `uuid`; -1 when none is listening or its
// backlog stays full for 2 s (a stopped process), so a caller never blocks.
int session_connect(const std::string& uuid);
// True when a VM process for `uuid` listens (even one too busy to accept).
bool session_alive(const std::string& uuid);
// Sends one request and reads the answer line into `reply` (without the
// newline). With `wait_exit`, also waits (up to `timeout` s) until the VM
// process has closed the connection. False when no VM process answered.
bool session_request(const std::string& uuid, const std::string& request, std::string& reply,
                     bool wait_exit = false, double timeout = 30);

// Server side: a non-blocking listening socket, or -1.
int session_listen(const std::string& uuid);

// Longest request line the VM process reads; a peer that sends more without
// a newline gets no answer.
constexpr size_t kMaxRequestBytes = 4096;

// A request: the verb and the rest of the line, trimmed.
struct Request {
    std::string verb, arg;
};
// Takes the first line of what a peer sent; false while no complete line
// (within kMaxRequestBytes) has arrived.
bool parse_request(const std::string& received, Request& req);
// The argument of "cap": a whole number of percent, 1 to 100.
bool parse_cap(const std::string& arg, int& percent);

}  // namespace vboxsim
