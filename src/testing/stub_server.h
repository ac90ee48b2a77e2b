// A small HTTP server on 127.0.0.1 for tests: it answers every request with
// the raw bytes a callback builds and records what it received.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "testing/sockets.h"

namespace corvanel::testing {

// The head of one request, split into lines; a body is not kept.
struct ReceivedRequest {
  std::string request_line;
  std::vector<std::string> header_lines;  // as received, without CRLF

  // Compares the start of the whole line, without regard to case: "Content" also matches
  // "Content-Type: text/html", while "Content:" does not.
  bool has_header(const std::string& prefix) const {
    for (const std::string& line : header_lines) {
      if (line.size() >= prefix.size() &&
          to_lower_ascii(line.substr(0, prefix.size())) == to_lower_ascii(prefix)) {
        return true;
      }
    }
    return false;
  }
  // The colon must follow the name directly, so "Content" does not find "Content-Type". The first
  // matching line wins, and spaces before its value are skipped.
  std::string header(const std::string& name) const {
    for (const std::string& line : header_lines) {
      if (line.size() > name.size() && line[name.size()] == ':' &&
          to_lower_ascii(line.substr(0, name.size())) == to_lower_ascii(name)) {
        size_t start = line.find_first_not_of(' ', name.size() + 1);
        return start == std::string::npos ? "" : line.substr(start);
      }
    }
    return "";
  }
};

// "HTTP/1.1 {status} X" with Content-Length, Connection: close, any extra
// header lines, then the body.
inline std::string http_reply(int status, const std::string& body,
                              const std::string& extra_headers = "") {
  // http_reply(200, "ok") announces Content-Length: 2, counted in bytes, and ends its head with an
  // empty line before "ok".
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra_headers + "\r\n" + body;
}

// Answers connections one after another on a single thread, so the responder is never called twice
// at once and requests_ keeps the order in which heads were read.
class LoopbackHttpServer {
 public:
  // Returns the raw reply; an empty text closes the connection unanswered.
  using Responder = std::function<std::string(const ReceivedRequest&)>;

  explicit LoopbackHttpServer(Responder responder) : responder_(std::move(responder)) {
    // Listening starts before the thread does: port_ is set once the constructor returns, and
    // early clients wait in the backlog. If this throws, no thread is left to join.
    fd_ = listen_loopback(64, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    // The thread must have ended before the listener is closed, since serve() still polls and
    // accepts on it.
    stop_ = true;
    thread_.join();
    close_socket(fd_);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, because the server thread may be appending meanwhile.
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      // The 50 ms limit lets an idle loop notice stop_ without a connection to wake it.
      if (poll_socket(fd_, POLLIN, 50) <= 0) continue;
      SocketHandle client = accept_client(fd_);
      if (client == kNoSocket) continue;
      // answer() has several early returns, so the client is closed here, once for all of them.
      answer(client);
      close_socket(client);
    }
  }
  void answer(SocketHandle client) {
    std::string head;
    char buffer[4096];
    // The head may arrive in pieces, and its end may be split between two reads, so the whole text
    // is searched each time.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<size_t>(n));
    }
    ReceivedRequest request;
    size_t start = 0;
    // For "GET / HTTP/1.1\r\nHost: x\r\n\r\n", end is 14, then 23; at start 25 the CRLF is found
    // at 25 itself, which ends the loop.
    for (size_t end; (end = head.find("\r\n", start)) != start; start = end + 2) {
      std::string line = head.substr(start, end - start);
      if (request.request_line.empty()) {
        request.request_line = line;
      } else {
        request.header_lines.push_back(line);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stored before the responder runs, which is outside the lock and may therefore call
      // requests() itself.
      requests_.push_back(request);
    }
    std::string reply = responder_(request);
    // send may take only part of the reply, so the rest is offered again from sent onward.
    for (size_t sent = 0; sent < reply.size();) {
      auto n =
          ::send(client, reply.data() + sent, static_cast<int>(reply.size() - sent), kNoSigpipe);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  Responder responder_;
  SocketHandle fd_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

// Serves fixed HTML pages on 127.0.0.1, one connection at a time.
class PageServer {
 public:
  // pages_ is filled before the thread starts and only read afterwards, so it needs no lock.
  explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    listener_ = listen_loopback(16, &port_);
    thread_ = std::thread([this] { serve(); });
  }

  ~PageServer() {
    // The loop sees the flag after its current poll or client, so the join can wait for an answer
    // in progress.
    stopping_ = true;
    thread_.join();
    close_socket(listener_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    while (!stopping_) {
      if (poll_socket(listener_, POLLIN, 50) != 1) continue;
      SocketHandle client = accept_client(listener_);
      // answer() closes the client itself.
      if (client != kNoSocket) answer(client);
    }
  }

  void answer(SocketHandle client) {
    // A speculative connection that never sends must not hold up the rest.
    set_receive_timeout(client, std::chrono::seconds(2));
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto got = ::recv(client, buffer, sizeof buffer, 0);
      // Leaves the loop but still replies: a client that sent nothing yields an empty path and,
      // unless a page has that key, a 404.
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string path = request.substr(0, request.find("\r\n"));
    // "GET /a HTTP/1.1" becomes "/a HTTP/1.1" here and "/a" on the next line. A query stays part
    // of the path, so it must be in the page's key too.
    path = path.substr(path.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    auto page = pages_.find(path);
    std::string status = page == pages_.end() ? "404 Not Found" : "200 OK";
    std::string body = page == pages_.end() ? "" : page->second;
    std::string reply = "HTTP/1.1 " + status +
                        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(client, reply.data(), static_cast<int>(reply.size()), kNoSigpipe);
    close_socket(client);
  }

  std::map<std::string, std::string> pages_;
  SocketHandle listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace corvanel::testing
