// Any bytes as one request to the real page server on loopback, behind the
// local session gate, with a gateway whose cloud cannot be reached.
//
// Properties: every reply is one well-formed HTTP/1.0 reply whose body is as
// long as its Content-Length says (none for HEAD); a request reaches a route only when it
// carries the token (in the query or in the cookie, as written or decoded);
// only such a request is given the cookie; a request that does not reach a
// route gets a refusal (400, 403, 413, 414, 431 or 501) or nothing; and a
// route always answers.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "core/errors.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "market/cloud_market_gateway.h"
#include "server/kline_server.h"
#include "server/local_session_gate.h"
#include "testing/loopback_client.h"
#include "testing/running_server.h"
#include "testing/web_folder.h"

namespace corvanel::fuzz {
namespace {

const std::string& kToken = testing::kSessionToken;

std::pair<int, std::string> unreachable_cloud(const std::string&, double, const HttpHeaders&) {
  throw CloudApiError("NETWORK_ERROR", "无法连接云端服务", std::nullopt, true);
}

// The program's server, built once for the whole run.
class GatedServer {
 public:
  GatedServer()
      : gateway_(
            "http://cloud.invalid", cache_.path(), [] { return std::nullopt; },
            GatewayOptions{1.0, unreachable_cloud}),
        server_(build_server(0, &gateway_, web_.path())) {
    HandlerType& type = server_->handler_type();
    type.do_GET = counted(std::move(type.do_GET));
    type.do_POST = counted(std::move(type.do_POST));
    type.do_DELETE = counted(std::move(type.do_DELETE));
    install_local_session_gate(type, kToken);
    thread_ = std::thread([this] { server_->serve_forever(std::chrono::milliseconds(100)); });
  }

  int port() const { return server_->port(); }
  long routed() const { return routed_.load(); }

 private:
  std::function<void(Handler&)> counted(std::function<void(Handler&)> route) {
    return [this, route = std::move(route)](Handler& handler) {
      ++routed_;
      route(handler);
    };
  }

  testing::WebFolder web_;
  testing::TempFolder cache_;
  CloudMarketGateway gateway_;
  std::unique_ptr<KlineServer> server_;
  std::atomic<long> routed_{0};
  std::thread thread_;  // serves until the process ends
};

GatedServer* server = nullptr;

std::string without_backslashes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\\') out += c;
  }
  return out;
}

// The token in any form the gate could read it from: a query value is
// percent-decoded, a quoted cookie value loses its backslashes.
bool carries_token(std::string_view request) {
  return request.find(kToken) != request.npos ||
         without_backslashes(request).find(kToken) != std::string::npos ||
         percent_decode(request, true).find(kToken) != std::string::npos;
}

// A connection to the server. Loopback ports run short for a while when the
// machine has made many connections, so a refused one is tried again.
int connect_to_server() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    try {
      return testing::connect_loopback(server->port(), 15);
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  require(false, "the server accepts connections");
  return -1;
}

// Everything the server sends back after the request and the end of it. The
// connection is then reset rather than closed, so that neither end keeps it
// in TIME_WAIT: a long run makes millions.
std::string exchange(std::string_view request) {
  int fd = connect_to_server();
  testing::send_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  std::string reply = testing::receive_all(fd);
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return reply;
}

void check_reply(const testing::Reply& reply, std::string_view request) {
  std::string_view raw = reply.raw;
  require(raw.starts_with("HTTP/1.0 ") && reply.status >= 100 && reply.status <= 999,
          "a reply begins with an HTTP/1.0 status line", raw);
  require(raw.find("\r\n\r\n") != raw.npos, "a reply has a whole header block", raw);
  std::optional<std::string> length = reply.header("Content-Length");
  require(length.has_value(), "a reply says its length", raw);
  // A HEAD request that was read whole is answered without the body.
  bool bodiless = request.starts_with("HEAD ") && reply.body.empty();
  require(bodiless || *length == std::to_string(reply.body.size()),
          "the body is as long as announced", raw);
  if (reply.header("Set-Cookie")) {
    require(carries_token(request), "only the token earns the cookie", request);
  }
}

}  // namespace
}  // namespace corvanel::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvanel::fuzz::server = new corvanel::fuzz::GatedServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanel;
  using fuzz::require;
  std::string_view request(reinterpret_cast<const char*>(data), size);
  long routed_before = fuzz::server->routed();
  std::string raw = fuzz::exchange(request);
  bool routed = fuzz::server->routed() != routed_before;

  if (routed) {
    require(fuzz::carries_token(request), "only a request with the token reaches a route", request);
    require(!raw.empty(), "a route always answers", request);
  }
  if (raw.empty()) return 0;
  testing::Reply reply = testing::parse_reply(raw);
  fuzz::check_reply(reply, request);
  if (!routed) {
    int status = reply.status;
    require(status == 400 || status == 403 || status == 413 || status == 414 || status == 431 ||
                status == 501,
            "a request kept from the routes is refused", raw);
  }
  return 0;
}
