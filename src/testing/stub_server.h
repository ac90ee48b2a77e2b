// A small HTTP server on 127.0.0.1 for tests: it answers each request with
// the raw bytes a responder builds, or that a streaming responder sends at
// its own pace, and records what it received. Each connection has a thread
// of its own; the destructor ends them all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/text.h"
#include "testing/sockets.h"

namespace corvanel::testing {

struct ReceivedRequest {
  std::string request_line;
  std::vector<std::string> header_lines;  // as received, without CRLF

  // The request target: the request line's second word.
  std::string target() const;
  // Whether a header line starts with `prefix` (letter case aside).
  bool has_header(const std::string& prefix) const;
  // The value of the first header of that name; empty when absent.
  std::string header(const std::string& name) const;
};

// "HTTP/1.1 {status} X" with Content-Length, Connection: close, any extra
// header lines ("Name: value\r\n" each), then the body.
std::string http_reply(int status, const std::string& body, const std::string& extra_headers = "");

// What a responder returns to hold the connection open without a word until
// the server is destroyed. An empty reply closes the connection unanswered.
inline constexpr std::string_view kHoldOpen = "<hold the connection open>";

class StubServer;

// The connection a streaming responder writes its reply to.
class ReplyStream {
 public:
  // Sends all of `bytes`; false once the peer has gone or the server stops.
  bool send(std::string_view bytes);
  // Waits `pause`; false when the server begins to stop meanwhile.
  bool pause(std::chrono::milliseconds pause);

 private:
  friend class StubServer;
  ReplyStream(StubServer& server, SocketHandle client) : server_(server), client_(client) {}
  StubServer& server_;
  SocketHandle client_;
};

class StubServer {
 public:
  using Responder = std::function<std::string(const ReceivedRequest&)>;
  using StreamingResponder = std::function<void(const ReceivedRequest&, ReplyStream&)>;

  explicit StubServer(Responder responder);
  explicit StubServer(StreamingResponder responder);
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}{path}".
  std::string url(std::string_view path = "") const;
  std::vector<ReceivedRequest> requests() const;
  // The target of every request so far, in order.
  std::vector<std::string> targets() const;

 private:
  friend class ReplyStream;
  void accept_loop();
  void answer(SocketHandle client);

  StreamingResponder responder_;
  SocketHandle listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<ReceivedRequest> requests_;
  std::set<SocketHandle> open_clients_;
  std::vector<std::thread> handlers_;  // touched by the acceptor only until it ends
  std::thread acceptor_;
};

// A responder that answers each target with its raw reply, any other with
// `otherwise`.
StubServer::Responder fixed_replies(std::map<std::string, std::string> replies,
                                    std::string otherwise = http_reply(404, ""));

// A cloud that drips: it sends `reply` one byte at a time, `pause` apart.
StubServer::StreamingResponder dripping(std::string reply, std::chrono::milliseconds pause);

// A cloud whose 200 reply has a chunked body that never ends: the start of a
// JSON text, then filler, until the peer goes, the server stops or
// `give_up_after` bytes have gone (a guard for a client without a limit).
StubServer::StreamingResponder endless_chunked_body(std::size_t give_up_after);

// A responder that serves HTML pages by target and 404 for any other.
StubServer::Responder html_pages(const std::map<std::string, std::string>& pages);

}  // namespace corvanel::testing
