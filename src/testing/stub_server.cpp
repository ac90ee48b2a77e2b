/*
 * Accepts loopback connections on one thread and gives each its own handler thread, which reads a
 * request head, records it and lets the responder write the reply before the socket is closed.
 * Plain responders are wrapped as streaming ones, so both kinds take the same path through
 * ReplyStream. The mutex guards the recorded requests and the set of open sockets, and also backs
 * the condition variable that cuts pauses short at shutdown. The builders at the end produce
 * ready-made responders.
 */
#include "testing/stub_server.h"

#include <cstdio>
#include <stdexcept>

#include "core/text.h"

namespace corvanel::testing {

std::string ReceivedRequest::target() const {
  size_t start = request_line.find(' ') + 1;
  // For "GET /a?b=1 HTTP/1.1" start is 4 and the next space is at 10, so six characters, "/a?b=1",
  // are taken. Without any space, npos + 1 wraps to 0 and the whole line is returned.
  return request_line.substr(start, request_line.find(' ', start) - start);
}

bool ReceivedRequest::has_header(const std::string& prefix) const {
  for (const std::string& line : header_lines) {
    if (line.size() >= prefix.size() &&
        to_lower_ascii(line.substr(0, prefix.size())) == to_lower_ascii(prefix)) {
      return true;
    }
  }
  return false;
}

std::string ReceivedRequest::header(const std::string& name) const {
  for (const std::string& line : header_lines) {
    // Requiring the colon right after the name keeps "Content" from matching "Content-Length: 5".
    if (line.size() > name.size() && line[name.size()] == ':' &&
        to_lower_ascii(line.substr(0, name.size())) == to_lower_ascii(name)) {
      size_t start = line.find_first_not_of(' ', name.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

std::string http_reply(int status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra_headers + "\r\n" + body;
}

bool ReplyStream::send(std::string_view bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    if (server_.stopping_) return false;
    auto n =
        ::send(client_, bytes.data() + sent, static_cast<int>(bytes.size() - sent), kNoSigpipe);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool ReplyStream::pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(server_.mutex_);
  // The wait releases the mutex, so other connections can still record requests meanwhile. It
  // yields the predicate's value, hence the negation: true means the full pause passed.
  return !server_.stopped_.wait_for(lock, pause, [this] { return server_.stopping_.load(); });
}

StubServer::StubServer(Responder responder)
    : StubServer(StreamingResponder(
          [responder = std::move(responder)](const ReceivedRequest& request, ReplyStream& stream) {
            std::string reply = responder(request);
            if (reply == kHoldOpen) {
              while (stream.pause(std::chrono::hours(1))) {
              }
              return;
            }
            stream.send(reply);
          })) {}

StubServer::StubServer(StreamingResponder responder) : responder_(std::move(responder)) {
  listener_ = listen_loopback(64, &port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Joining the acceptor first means no socket or handler can be added
// afterwards. Shutting the sockets down wakes handlers blocked in a read or send. Taking the mutex
// after setting the flag also ensures that a handler which saw the old flag in pause() is already
// waiting when notify_all() comes.
StubServer::~StubServer() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (SocketHandle client : open_clients_) shutdown_socket(client);
  }
  stopped_.notify_all();
  for (std::thread& handler : handlers_) handler.join();
  close_socket(listener_);
}

std::string StubServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> StubServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> StubServer::targets() const {
  std::vector<std::string> out;
  for (const ReceivedRequest& request : requests()) out.push_back(request.target());
  return out;
}

void StubServer::accept_loop() {
  while (!stopping_) {
    // The 50 ms limit lets the loop notice stopping_ even when nobody connects; the destructor's
    // join relies on it.
    if (poll_socket(listener_, POLLIN, 50) != 1) continue;
    SocketHandle client = accept_client(listener_);
    if (client == kNoSocket) continue;
    {
      std::lock_guard lock(mutex_);
      open_clients_.insert(client);
    }
    handlers_.emplace_back([this, client] {
      answer(client);
      // Erasing and closing under one lock keeps the destructor from shutting down a handle that
      // was already closed and perhaps reused.
      std::lock_guard lock(mutex_);
      open_clients_.erase(client);
      close_socket(client);
    });
  }
}

void StubServer::answer(SocketHandle client) {
  // A speculative connection that never sends must not hold up the end.
  set_receive_timeout(client, std::chrono::seconds(2));
  std::string head;
  char buffer[4096];
  // The whole head is searched each time because the blank line may be split between two reads. A
  // peer that closes or times out before it leaves no record.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  ReceivedRequest request;
  size_t start = 0;
  // Stops at the blank line, where the next CRLF sits exactly at start.
  for (size_t end; (end = head.find("\r\n", start)) != start; start = end + 2) {
    std::string line = head.substr(start, end - start);
    if (request.request_line.empty()) {
      request.request_line = line;
    } else {
      request.header_lines.push_back(line);
    }
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  ReplyStream stream(*this, client);
  // Called without the mutex, which pause() takes itself. Connections may run the same responder
  // at the same time, so any state it shares needs its own protection.
  responder_(request, stream);
}

StubServer::Responder fixed_replies(std::map<std::string, std::string> replies,
                                    std::string otherwise) {
  return [replies = std::move(replies),
          otherwise = std::move(otherwise)](const ReceivedRequest& request) {
    auto found = replies.find(request.target());
    return found == replies.end() ? otherwise : found->second;
  };
}

StubServer::StreamingResponder dripping(std::string reply, std::chrono::milliseconds pause) {
  return [reply = std::move(reply), pause](const ReceivedRequest&, ReplyStream& stream) {
    for (char byte : reply) {
      if (!stream.send(std::string_view(&byte, 1)) || !stream.pause(pause)) return;
    }
  };
}

StubServer::StreamingResponder endless_chunked_body(std::size_t give_up_after) {
  return [give_up_after](const ReceivedRequest&, ReplyStream& stream) {
    auto chunk = [](std::string_view data) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return std::string(size) + std::string(data) + "\r\n";
    };
    if (!stream.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n" +
                     chunk(R"({"api_version":"v1","data":")"))) {
      return;
    }
    const std::string filler = chunk(std::string(64 * 1024, 'x'));
    // Chunk framing counts too: each filler is 65545 bytes, "10000\r\n" plus 65536 plus CRLF, so a
    // limit of 100000 sends two.
    for (std::size_t sent = 0; sent < give_up_after; sent += filler.size()) {
      if (!stream.send(filler)) return;
    }
    stream.send(chunk(R"("})") + "0\r\n\r\n");
  };
}

StubServer::Responder html_pages(const std::map<std::string, std::string>& pages) {
  std::map<std::string, std::string> replies;
  for (const auto& [target, page] : pages) {
    replies[target] = http_reply(200, page, "Content-Type: text/html; charset=utf-8\r\n");
  }
  return fixed_replies(std::move(replies));
}

}  // namespace corvanel::testing
