#include "shell/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/text.h"

namespace corvanel {
namespace {

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw IoError::from_errno(errno);
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void throw_timeout() {
  throw IoError(ETIMEDOUT, "timed out");
}

// Waits until `fd` is ready for `events`, at most `timeout`.
void wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) throw IoError::from_errno(errno);
  if (ready == 0) throw_timeout();
}

void connect_loopback(const Socket& socket, int port, std::chrono::milliseconds timeout) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int flags = ::fcntl(socket.fd(), F_GETFL);
  ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) throw IoError::from_errno(errno);
    wait_for(socket.fd(), POLLOUT, timeout);
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) throw IoError::from_errno(error);
  }
}

void send_all(const Socket& socket, std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    ssize_t n = ::send(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        wait_for(socket.fd(), POLLOUT, timeout);
        continue;
      }
      throw IoError::from_errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string receive_all(const Socket& socket, std::chrono::milliseconds timeout) {
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    wait_for(socket.fd(), POLLIN, timeout);
    ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    if (n == 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

LoopbackReply parse_reply(const std::string& data) {
  size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos || data.rfind("HTTP/", 0) != 0) {
    throw IoError(EPROTO, "Remote end closed connection without response");
  }
  LoopbackReply reply;
  size_t line_end = data.find("\r\n");
  std::string status_line = data.substr(0, line_end);
  size_t space = status_line.find(' ');
  reply.status = static_cast<int>(parse_integer(status_line.substr(space + 1, 3)).value_or(0));
  size_t at = line_end + 2;
  while (at < head_end) {
    size_t end = data.find("\r\n", at);
    std::string line = data.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      reply.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    at = end + 2;
  }
  reply.body = data.substr(head_end + 4);
  return reply;
}

}  // namespace

std::optional<std::string> LoopbackReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (to_lower_ascii(key) == to_lower_ascii(name)) return value;
  }
  return std::nullopt;
}

LoopbackReply loopback_request(int port, const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::string& body, std::chrono::milliseconds timeout) {
  Socket socket;
  connect_loopback(socket, port, timeout);
  std::string request =
      method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  send_all(socket, request, timeout);
  return parse_reply(receive_all(socket, timeout));
}

LoopbackReply loopback_get(int port, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::chrono::milliseconds timeout) {
  return loopback_request(port, "GET", target, headers, "", timeout);
}

}  // namespace corvanel
