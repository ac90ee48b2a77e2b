/*
 * Wraps the socket calls whose names, flags or error reporting differ between Winsock and POSIX.
 * listen_loopback builds on open_tcp_socket, and accept_client takes connections from the listener
 * it returns. Handles are plain values without an owner object, so whoever receives one must pass
 * it to close_socket.
 */
#include "testing/sockets.h"

#include <cerrno>
#include <stdexcept>

namespace corvanel::testing {

SocketHandle open_tcp_socket() {
#ifdef _WIN32
  // The static runs WSAStartup once, even when several threads call; a failed start is remembered
  // and makes later calls throw too.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
  return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

void close_socket(SocketHandle socket) {
#ifdef _WIN32
  ::closesocket(socket);
#else
  ::close(socket);
#endif
}

void shutdown_socket(SocketHandle socket) {
#ifdef _WIN32
  ::shutdown(socket, SD_BOTH);
#else
  ::shutdown(socket, SHUT_RDWR);
#endif
}

int poll_socket(SocketHandle socket, short events, int timeout_ms) {
  pollfd entry{socket, events, 0};
#ifdef _WIN32
  return ::WSAPoll(&entry, 1, timeout_ms);
#else
  return ::poll(&entry, 1, timeout_ms);
#endif
}

// Ask right after the failed call: another call may overwrite the error code.
bool interrupted() {
#ifdef _WIN32
  return ::WSAGetLastError() == WSAEINTR;
#else
  return errno == EINTR;
#endif
}

void set_receive_timeout(SocketHandle socket, std::chrono::milliseconds timeout) {
#ifdef _WIN32
  DWORD value = static_cast<DWORD>(timeout.count());
#else
  // 2500 ms becomes 2 s and 500000 microseconds.
  timeval value{static_cast<time_t>(timeout.count() / 1000),
                static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
#endif
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
               sizeof value);
}

SocketHandle accept_client(SocketHandle listener) {
#ifdef _WIN32
  return ::accept(listener, nullptr, nullptr);
#else
  // The accepted socket does not inherit close-on-exec from the listener, so it is set here.
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

SocketHandle listen_loopback(int backlog, int* port) {
  SocketHandle listener = open_tcp_socket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address asks for port 0, any free port; getsockname then overwrites it with the
  // port chosen.
  if (listener == kNoSocket ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener != kNoSocket) close_socket(listener);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  *port = ntohs(address.sin_port);
  return listener;
}

}  // namespace corvanel::testing
