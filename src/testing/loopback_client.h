// A raw HTTP client on loopback sockets, for tests that check the bytes on the
// wire.
#pragma once

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/kline_server.h"
#include "testing/sockets.h"

namespace corvanel::testing {

// A connected loopback socket; reads give up after `timeout_seconds` (long
// enough for a sanitizer build on a busy machine).
inline SocketHandle connect_loopback(int port, int timeout_seconds = 30) {
  SocketHandle fd = open_tcp_socket();
  if (fd == kNoSocket) throw std::runtime_error("socket failed");
  set_receive_timeout(fd, std::chrono::seconds(timeout_seconds));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close_socket(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

inline void send_all(SocketHandle fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd, bytes.data(), static_cast<int>(bytes.size()), kNoSigpipe);
    if (n < 0 && interrupted()) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the peer sends until it closes (or the read times out).
inline std::string receive_all(SocketHandle fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && interrupted()) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Sends `request` on a new connection and returns the whole raw reply.
inline std::string round_trip(int port, std::string_view request) {
  SocketHandle fd = connect_loopback(port);
  send_all(fd, request);
  std::string reply = receive_all(fd);
  close_socket(fd);
  return reply;
}

struct Reply {
  std::string raw;
  std::string status_line;
  int status = 0;
  Headers headers;
  std::string body;

  // The first header of that name; nothing when absent.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& entry : headers) n += entry.first == name;
    return n;
  }
};

inline Reply parse_reply(std::string raw) {
  Reply reply;
  reply.raw = std::move(raw);
  size_t head_end = reply.raw.find("\r\n\r\n");
  std::string_view head(reply.raw.data(), head_end == std::string::npos ? 0 : head_end);
  if (head_end != std::string::npos) reply.body = reply.raw.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  reply.status_line = std::string(head.substr(0, line_end));
  if (reply.status_line.size() > 12) reply.status = std::atoi(reply.status_line.c_str() + 9);
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t colon = line.find(": ");
    if (colon != std::string_view::npos) {
      reply.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(line.substr(colon + 2)));
    }
  }
  return reply;
}

// One request of `method` on `target` with `extra` header lines ("Name: value").
inline Reply request(int port, std::string_view method, std::string_view target,
                     std::string_view extra = "", std::string_view body = "") {
  std::string text =
      std::string(method) + " " + std::string(target) + " HTTP/1.0\r\n" + std::string(extra);
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return parse_reply(round_trip(port, text));
}

}  // namespace corvanel::testing
