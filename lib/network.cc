/*
 * Wraps the socket calls for creating stream sockets, finding and testing ports, and resolving and
 * comparing addresses. Addresses travel in a sockaddr_storage whose ss_family tells which view,
 * IPv4 or IPv6, applies. Text addresses are parsed directly and other names go to the resolver,
 * which is asked for IPv4 only. Most failures come back as ERR_ codes, and failed socket creation
 * or lookup also prints a timestamped message.
 */
#include "lib/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/util.h"

namespace {

void perror_with_time(const char* what) {
    char msg[256];
    snprintf(msg, sizeof msg, "%s: %s", time_to_string(dtime()), what);
    perror(msg);
}

// These only reinterpret the storage, so the family must be known before the fields are used.
sockaddr_in& as_ipv4(sockaddr_storage& s) { return reinterpret_cast<sockaddr_in&>(s); }
sockaddr_in6& as_ipv6(sockaddr_storage& s) { return reinterpret_cast<sockaddr_in6&>(s); }

}  // namespace

int talox_socket(int& fd, int family) {
    fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
        perror_with_time("socket");
        return ERR_SOCKET;
    }
    // Keeps the descriptor from staying open in programs started later through exec.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return 0;
}

int talox_socket_asynch(int fd, bool asynch) {
    // The current flags are read first so that only O_NONBLOCK changes and the others survive.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return ERR_FCNTL;
    flags = asynch ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) < 0 ? ERR_FCNTL : 0;
}

int talox_close_socket(int fd) { return close(fd); }

int get_socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so a second call returns 0 unless a new error has occurred.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
}

int talox_get_port(bool any_interface, int& port) {
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    // Port 0 makes bind pick an unused port, which getsockname then reads back. Closing the socket
    // releases it for the caller to bind.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(any_interface ? INADDR_ANY : INADDR_LOOPBACK);
    int sock;
    int rv = talox_socket(sock, AF_INET);
    if (rv) return rv;
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        talox_close_socket(sock);
        return ERR_BIND;
    }
    socklen_t len = sizeof addr;
    getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    talox_close_socket(sock);
    return 0;
}

bool talox_port_is_free(int port) {
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock;
    // The range test comes before bind because the 16-bit cast above wraps: 65536 would become 0,
    // and binding port 0 succeeds. Failure to create a socket also counts as not free.
    if (port <= 0 || port > 65535 || talox_socket(sock, AF_INET)) return false;
    bool free = bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    talox_close_socket(sock);
    return free;
}

int resolve_hostname(const char* name, sockaddr_storage& addr) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) {
        perror_with_time("getaddrinfo");
        return ERR_GETADDRINFO;
    }
    // Takes the first address outside 127.x.x.x. Each pass overwrites addr, so if all are loopback
    // addresses, the last one stays.
    for (addrinfo* p = res; p; p = p->ai_next) {
        memset(&addr, 0, sizeof addr);
        memcpy(&addr, p->ai_addr, std::min(sizeof addr, static_cast<size_t>(p->ai_addrlen)));
        const unsigned char* bytes =
            reinterpret_cast<const unsigned char*>(&as_ipv4(addr).sin_addr);
        if (bytes[0] != 127) break;
    }
    freeaddrinfo(res);
    return 0;
}

int resolve_hostname_or_ip_addr(const char* name, sockaddr_storage& addr) {
    in_addr v4;
    in6_addr v6;
    // Numeric addresses need no lookup, and a loopback one is accepted as it stands. The port is
    // left 0 for the caller to fill in.
    if (inet_pton(AF_INET, name, &v4) == 1) {
        memset(&addr, 0, sizeof addr);
        as_ipv4(addr).sin_family = AF_INET;
        as_ipv4(addr).sin_addr = v4;
        return 0;
    }
    if (inet_pton(AF_INET6, name, &v6) == 1) {
        memset(&addr, 0, sizeof addr);
        as_ipv6(addr).sin6_family = AF_INET6;
        as_ipv6(addr).sin6_addr = v6;
        return 0;
    }
    return resolve_hostname(name, addr);
}

bool is_localhost(sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        return ntohl(as_ipv4(addr).sin_addr.s_addr) == INADDR_LOOPBACK;
    }
    if (addr.ss_family == AF_INET6) {
        return memcmp(&as_ipv6(addr).sin6_addr, &in6addr_loopback, sizeof(in6_addr)) == 0;
    }
    return false;
}

// Ports are ignored. Addresses of different families never match, nor do two of a family other
// than IPv4 and IPv6.
bool same_ip_addr(sockaddr_storage& a, sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        return memcmp(&as_ipv4(a).sin_addr, &as_ipv4(b).sin_addr, 4) == 0;
    }
    if (a.ss_family == AF_INET6) {
        return memcmp(&as_ipv6(a).sin6_addr, &as_ipv6(b).sin6_addr, 16) == 0;
    }
    return false;
}

const char* socket_error_str() {
    // Holds the formatted messages, so such a result lasts only until the next call that formats
    // one.
    static char buf[80];
    switch (h_errno) {
        case HOST_NOT_FOUND:
            return "host not found";
        case TRY_AGAIN:
            return "host not found or server failure";
        case NO_RECOVERY:
            return "a nonrecoverable error occurred";
        case NO_DATA:
            return "valid name, no data record of requested type";
        case -1:
            snprintf(buf, sizeof buf, "network internal error %d", errno);
            return buf;
        default:
            snprintf(buf, sizeof buf, "error %d", h_errno);
            return buf;
    }
}

void reset_dns() {}
