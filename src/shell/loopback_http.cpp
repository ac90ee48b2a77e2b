#include "shell/loopback_http.h"

#include <cerrno>
#include <functional>
#include <optional>

#include <utility>  // before Boost 1.74's awaitable.hpp, which needs it

#include <boost/asio.hpp>

#include "core/errors.h"
#include "core/text.h"

namespace corvanel {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

IoError io_error(const boost::system::error_code& error) {
  return IoError(error.value(), error.message());
}

// Runs one asynchronous step on `io` for at most `timeout`; a step that does
// not finish in time is cancelled and fails as timed out.
void run_step(asio::io_context& io, tcp::socket& socket, std::chrono::milliseconds timeout,
              const std::function<void(std::function<void(boost::system::error_code)>)>& start) {
  // Still empty after run_for means that the handler never ran, which is how a timeout is told
  // from a completed step. The restart is needed because a context that ran out of work in the
  // previous step stays stopped and would return at once.
  std::optional<boost::system::error_code> outcome;
  io.restart();
  start([&outcome](boost::system::error_code error) { outcome = error; });
  io.run_for(timeout);
  if (!outcome) {
    boost::system::error_code ignored;
    // Closing makes the pending operation complete as aborted. Its handler refers to the local
    // `outcome` and to the caller's buffers, so it must run before the throw ends their lifetime.
    socket.close(ignored);
    io.restart();
    io.run();  // lets the cancelled operation finish
    throw IoError(ETIMEDOUT, "timed out");
  }
  // End of file is no failure here: the read loop takes it as the end of the reply.
  if (*outcome && *outcome != asio::error::eof) throw io_error(*outcome);
}

LoopbackReply parse_reply(const std::string& data) {
  size_t head_end = data.find("\r\n\r\n");
  // rfind from position 0 is a starts-with test. A peer that closes without sending anything also
  // ends up here.
  if (head_end == std::string::npos || data.rfind("HTTP/", 0) != 0) {
    throw IoError(EPROTO, "Remote end closed connection without response");
  }
  LoopbackReply reply;
  size_t line_end = data.find("\r\n");
  std::string status_line = data.substr(0, line_end);
  size_t space = status_line.find(' ');
  // In "HTTP/1.0 200 OK" the space is at 8, so the three characters from 9 give 200. Without a
  // space, npos + 1 wraps to 0 and substr stays in range; a code that does not parse becomes 0.
  reply.status = static_cast<int>(parse_integer(status_line.substr(space + 1, 3)).value_or(0));
  size_t at = line_end + 2;
  // The search for a line end succeeds on each pass, since the last header line ends at head_end
  // itself. With no headers `at` starts beyond head_end and the loop is skipped.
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
  // A peer that dies mid-body has closed too: only the announced length
  // tells a whole body from a cut one.
  if (std::optional<std::string> length = reply.header("Content-Length")) {
    std::optional<long long> expected = parse_integer(*length);
    if (!expected || *expected < 0) throw IoError(EPROTO, "Invalid Content-Length");
    auto announced = static_cast<unsigned long long>(*expected);
    if (reply.body.size() < announced) {
      throw IoError(EPROTO, "IncompleteRead(" + std::to_string(reply.body.size()) +
                                " bytes read, " + std::to_string(announced - reply.body.size()) +
                                " more expected)");
    }
    // Bytes beyond the announced length are dropped: a length of 2 with "hello" leaves "he".
    reply.body.resize(static_cast<size_t>(announced));
  }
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
  // The read loop depends on the peer closing after its reply, which is HTTP/1.0's default way to
  // end one.
  std::string request =
      method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;

  asio::io_context io;
  tcp::socket socket(io);
  tcp::endpoint server(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  run_step(io, socket, timeout, [&](auto done) { socket.async_connect(server, done); });
  run_step(io, socket, timeout, [&](auto done) {
    asio::async_write(socket, asio::buffer(request), [done](auto error, size_t) { done(error); });
  });
  // Every wait for data is bounded on its own, as a read of the whole reply.
  std::string data;
  char buffer[64 * 1024];
  for (bool finished = false; !finished;) {
    run_step(io, socket, timeout, [&](auto done) {
      // The handler runs on this thread inside run_for, so `data` and `finished` need no lock. At
      // end of file n is 0 and the append adds nothing.
      socket.async_read_some(asio::buffer(buffer), [&, done](auto error, size_t n) {
        data.append(buffer, n);
        finished = error == asio::error::eof;
        done(error);
      });
    });
  }
  return parse_reply(data);
}

LoopbackReply loopback_get(int port, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::chrono::milliseconds timeout) {
  return loopback_request(port, "GET", target, headers, "", timeout);
}

}  // namespace corvanel
