/*
 * Tests socket creation and flags, the choice of a free port, address parsing and comparison, name
 * lookup and the resolver error texts. It uses real sockets, but the addresses are literals,
 * `localhost` or a name that is refused before a query, so no outside server is needed.
 */
#include "lib/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/error_numbers.h"

namespace {

// Builds an IPv4 address in the generic storage type the helpers take. Zeroing it first leaves no
// random bytes in the unused part, and htons puts the port into network byte order.
sockaddr_storage ipv4(const char* text, int port) {
    sockaddr_storage s;
    memset(&s, 0, sizeof s);
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, text, &a.sin_addr);
    return s;
}

TEST(Sockets, CreateFlagsAndClose) {
    int fd = -1;
    ASSERT_EQ(0, talox_socket(fd, AF_INET));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // An unrelated flag, set to show that switching non-blocking mode on keeps the other flags.
    int other = fcntl(fd, F_GETFL) | O_APPEND;
    fcntl(fd, F_SETFL, other);
    EXPECT_EQ(0, talox_socket_asynch(fd, true));
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND);
    EXPECT_EQ(0, talox_socket_asynch(fd, false));
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, get_socket_error(fd));
    EXPECT_EQ(0, talox_close_socket(fd));
    // The descriptor has just been closed, so its flags cannot be read or set.
    EXPECT_EQ(ERR_FCNTL, talox_socket_asynch(fd, true));
    EXPECT_EQ(ERR_SOCKET, talox_socket(fd, -1));
    // A failed call overwrites fd, so the number of the closed socket does not linger.
    EXPECT_EQ(-1, fd);
}

TEST(Sockets, GetPortIsFreeOnLoopback) {
    int port = 0;
    ASSERT_EQ(0, talox_get_port(false, port));
    EXPECT_GT(port, 0);
    EXPECT_LT(port, 65536);
    int fd;
    ASSERT_EQ(0, talox_socket(fd, AF_INET));
    sockaddr_storage addr = ipv4("127.0.0.1", port);
    // Binding would fail if talox_get_port still held the port through an open socket.
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(sockaddr_in)));
    talox_close_socket(fd);
    int any = 0;
    EXPECT_EQ(0, talox_get_port(true, any));
    EXPECT_GT(any, 0);
}

TEST(Sockets, GetPortWithoutDescriptorsLeft) {
    // In a child, so the descriptor limit does not reach other tests.
    auto run = [] {
        // With a limit of 0 no new descriptor can be opened, while those already open, such as
        // stderr, keep working.
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        int port = 4711;
        int rv = talox_get_port(false, port);
        // The exit status carries both checks out of the child: the right error code, and port
        // still at 4711.
        _exit(rv == ERR_SOCKET && port == 4711 ? 0 : 1);
    };
    // Also requires the word "socket" in what the child wrote to stderr.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "socket");
}

TEST(Addresses, LiteralsLocalhostAndComparison) {
    sockaddr_storage a;
    ASSERT_EQ(0, resolve_hostname_or_ip_addr("::1", a));
    EXPECT_EQ(AF_INET6, a.ss_family);
    EXPECT_TRUE(is_localhost(a));
    ASSERT_EQ(0, resolve_hostname_or_ip_addr("127.0.0.1", a));
    EXPECT_EQ(AF_INET, a.ss_family);
    EXPECT_TRUE(is_localhost(a));
    ASSERT_EQ(0, resolve_hostname_or_ip_addr("10.1.2.3", a));
    EXPECT_FALSE(is_localhost(a));
    ASSERT_EQ(0, resolve_hostname_or_ip_addr("::2", a));
    EXPECT_FALSE(is_localhost(a));
    // Family 0 is neither IPv4 nor IPv6: such an address is not local and does not even equal
    // itself.
    sockaddr_storage unspec;
    memset(&unspec, 0, sizeof unspec);
    EXPECT_FALSE(is_localhost(unspec));

    // The ports differ on purpose, since the comparison looks at the address alone.
    sockaddr_storage p1 = ipv4("127.0.0.1", 1), p2 = ipv4("127.0.0.1", 2);
    sockaddr_storage other = ipv4("127.0.0.2", 1), v6;
    resolve_hostname_or_ip_addr("::1", v6);
    EXPECT_TRUE(same_ip_addr(p1, p2));
    EXPECT_FALSE(same_ip_addr(p1, other));
    EXPECT_FALSE(same_ip_addr(p1, v6));
    EXPECT_TRUE(same_ip_addr(v6, v6));
    EXPECT_FALSE(same_ip_addr(unspec, unspec));
}

TEST(Addresses, ResolveLocalNameAndFailure) {
    sockaddr_storage a;
    ASSERT_EQ(0, resolve_hostname("localhost", a));
    // The lookup gives IPv4 here, whereas the literal ::1 above keeps its IPv6 family.
    EXPECT_EQ(AF_INET, a.ss_family);
    EXPECT_TRUE(is_localhost(a));
    // A label over 63 characters is refused before any query goes out, so
    // the test does not wait on a name server.
    const std::string bad = std::string(70, 'a') + ".invalid";
    EXPECT_EQ(ERR_GETADDRINFO, resolve_hostname(bad.c_str(), a));
    reset_dns();
}

TEST(Addresses, ResolverErrorTexts) {
    // Codes 1 to 4 are the standard h_errno values; 77 is unknown and falls back to a text with
    // its number.
    struct {
        int code;
        const char* text;
    } cases[] = {{1, "host not found"},
                 {2, "host not found or server failure"},
                 {3, "a nonrecoverable error occurred"},
                 {4, "valid name, no data record of requested type"},
                 {77, "error 77"}};
    for (const auto& c : cases) {
        h_errno = c.code;
        EXPECT_STREQ(c.text, socket_error_str());
    }
    // In netdb.h -1 means an internal error whose cause is in errno, so the 5 set below has to
    // appear in the text.
    h_errno = -1;
    errno = 5;
    EXPECT_STREQ("network internal error 5", socket_error_str());
}

}  // namespace
