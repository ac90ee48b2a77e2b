// A plain HTTP/1.0 request straight to 127.0.0.1, never through a proxy: how the
// launcher probes its own server and how the self-tests call it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvanel {

struct LoopbackReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// One request over a fresh connection: `method` on `target` with `headers`
// and, when not empty, `body` with its Content-Length. The whole reply is read
// and the connection closed. `timeout` bounds the connection and each wait for
// data. Throws IoError when no complete reply arrives ("[Errno 111] Connection
// refused", "[Errno 110] timed out", ...).
LoopbackReply loopback_request(int port, const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::string& body, std::chrono::milliseconds timeout);

// loopback_request with GET and no body.
LoopbackReply loopback_get(int port, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::chrono::milliseconds timeout);

}  // namespace corvanel
