// The few BSD socket calls that the tests' own HTTP peers and raw clients
// use, on POSIX and on Winsock alike.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <chrono>

namespace corvanel::testing {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline constexpr SocketHandle kNoSocket = INVALID_SOCKET;
inline constexpr int kNoSigpipe = 0;  // Winsock raises no signal
using socklen_t = int;
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
inline constexpr int kNoSigpipe = MSG_NOSIGNAL;
#endif

// A TCP socket; Winsock is started on first use.
SocketHandle open_tcp_socket();
void close_socket(SocketHandle socket);
// Ends both directions, so that a blocked read on it returns.
void shutdown_socket(SocketHandle socket);
// poll() of one socket.
int poll_socket(SocketHandle socket, short events, int timeout_ms);
// Whether the last socket call failed because a signal came first. A read
// on a socket with a receive timeout is then never restarted, whatever the
// handler asked: a process with a periodic timer (a fuzzer's) sees it.
bool interrupted();
// Reads on `socket` give up after `timeout`.
void set_receive_timeout(SocketHandle socket, std::chrono::milliseconds timeout);

// The next connection of a listening socket; kNoSocket on failure.
SocketHandle accept_client(SocketHandle listener);

// A socket listening on 127.0.0.1 at a port the system picks; its port.
SocketHandle listen_loopback(int backlog, int* port);

}  // namespace corvanel::testing
