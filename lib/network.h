// Socket helpers: stream sockets, the non-blocking flag, a free TCP port
// chosen by the operating system, name resolution and address comparison.
// socket_error_str and the time prefix of the messages use static buffers;
// everything else works only on its arguments and may run on any thread.
#pragma once

#include <sys/socket.h>

// A close-on-exec stream socket of the family into fd. 0, or ERR_SOCKET after
// perror with the time prefix ("<time>: socket: ..."); fd then holds -1.
int talox_socket(int& fd, int family);

// Sets (asynch) or clears O_NONBLOCK, keeping the other flags. 0 or ERR_FCNTL.
int talox_socket_asynch(int fd, bool asynch);

// Closes fd; returns what close returns.
int talox_close_socket(int fd);

// The socket's pending error (SO_ERROR).
int get_socket_error(int fd);

// A TCP port free at the moment, on 127.0.0.1 (or any interface). 0 with port
// set; ERR_SOCKET or ERR_BIND with port unchanged.
int talox_get_port(bool any_interface, int& port);
// True if a TCP socket can be bound on 127.0.0.1:port right now (nothing
// else has it); the socket is closed again at once.
bool talox_port_is_free(int port);

// IPv4 address of a name, preferring one outside 127/8. 0, or ERR_GETADDRINFO
// after perror with the time prefix.
int resolve_hostname(const char* name, sockaddr_storage& addr);

// A literal IPv4 or IPv6 address as it stands (0), else resolve_hostname.
int resolve_hostname_or_ip_addr(const char* name, sockaddr_storage& addr);

// True for 127.0.0.1 and ::1.
bool is_localhost(sockaddr_storage& addr);

// Same family and address bytes (ports ignored).
bool same_ip_addr(sockaddr_storage& a, sockaddr_storage& b);

// Text of the resolver's last error (h_errno); the numeric forms go into a
// static buffer.
const char* socket_error_str();

// Nothing to do on this platform.
void reset_dns();
