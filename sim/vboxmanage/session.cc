/*
 * Implements both ends of the per-machine socket: a listener binds an abstract name built from the
 * UUID, and a client rebuilds the same name to reach it. A client call connects within a time
 * limit, sends one line and polls for the reply against a single deadline. Bytes collected on the
 * listening side go to parse_request, which splits off the verb. No state is kept between calls.
 */
#include "sim/vboxmanage/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "sim/vboxmanage/simutil.h"

namespace vboxsim {

constexpr double kConnectSeconds = 2;

// The returned length covers just the bytes in use, because in the abstract namespace every byte
// inside the length belongs to the name; passing sizeof addr would name another socket. A
// 36-character UUID gives 8 + 36 = 44 name bytes after the leading NUL.
static socklen_t session_address(const std::string& uuid, sockaddr_un& addr) {
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string name = "vboxsim-" + uuid;
    size_t n = std::min(name.size(), sizeof addr.sun_path - 2);
    memcpy(addr.sun_path + 1, name.data(), n);  // leading NUL: abstract namespace
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// A blocking connect waits for as long as the listener's backlog stays full
// (a stopped VM process never drains it), so connect without blocking and
// retry for a bounded time. `busy` tells a full backlog from no listener.
static int connect_bounded(const std::string& uuid, bool& busy) {
    sockaddr_un addr;
    socklen_t len = session_address(uuid, addr);
    busy = false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    double deadline = mono_now() + kConnectSeconds;
    while (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // A refused connection sets another errno, so `busy` stays false and the loop ends at
        // once.
        busy = errno == EAGAIN;
        if ((errno != EAGAIN && errno != EINTR) || mono_now() > deadline) {
            close(fd);
            return -1;
        }
        usleep(5000);
    }
    busy = false;
    // Back to blocking mode, so that callers can send without handling EAGAIN.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int session_connect(const std::string& uuid) {
    bool busy = false;
    return connect_bounded(uuid, busy);
}

bool session_alive(const std::string& uuid) {
    bool busy = false;
    int fd = connect_bounded(uuid, busy);
    if (fd < 0) return busy;  // a listener that can't keep up is still there
    close(fd);
    return true;
}

// Reads until a newline or EOF or the deadline; returns false on timeout.
static bool read_until(int fd, std::string& buf, bool want_eof, double deadline) {
    for (;;) {
        if (!want_eof && buf.find('\n') != std::string::npos) return true;
        double left = deadline - mono_now();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // Adding 1 ms stops a remainder such as 0.0004 s from becoming a zero timeout and a busy
        // loop.
        int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char tmp[512];
        ssize_t n = read(fd, tmp, sizeof tmp);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;  // EOF (or error): the peer is gone
        buf.append(tmp, static_cast<size_t>(n));
    }
}

bool session_request(const std::string& uuid, const std::string& request, std::string& reply,
                     bool wait_exit, double timeout) {
    int fd = session_connect(uuid);
    if (fd < 0) return false;
    std::string line = request + "\n";
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a fatal SIGPIPE.
    bool ok = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    std::string buf;
    double deadline = mono_now() + timeout;
    ok = ok && read_until(fd, buf, false, deadline);
    size_t nl = buf.find('\n');
    ok = ok && nl != std::string::npos;
    if (ok) {
        reply = buf.substr(0, nl);
        // The wait shares the reply's deadline and its result is ignored: an answer counts even if
        // the peer hasn't closed in time.
        if (wait_exit && starts_with(reply, "ok")) read_until(fd, buf, true, deadline);
    }
    close(fd);
    return ok;
}

// While another process holds the name, bind fails, so a UUID has one listener at a time.
int session_listen(const std::string& uuid) {
    sockaddr_un addr;
    socklen_t len = session_address(uuid, addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace vboxsim

namespace vboxsim {

// A blank line is complete too and yields an empty verb. "cap  50\r\n" gives "cap" and "50".
bool parse_request(const std::string& received, Request& req) {
    size_t nl = received.find('\n');
    if (nl == std::string::npos || nl >= kMaxRequestBytes) return false;
    std::string line = trim(received.substr(0, nl));
    size_t sp = line.find_first_of(" \t");
    req.verb = line.substr(0, sp);
    req.arg = sp == std::string::npos ? "" : trim(line.substr(sp));
    return true;
}

// `percent` changes only on success: "100" is taken, "0" and "101" are refused.
bool parse_cap(const std::string& arg, int& percent) {
    long long v = 0;
    if (!parse_int(arg, v) || v < 1 || v > 100) return false;
    percent = static_cast<int>(v);
    return true;
}

}  // namespace vboxsim
