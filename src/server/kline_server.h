// The local page server: the one HTTP server of the program, on 127.0.0.1.
//
// Every accepted connection is handled on a detached thread of its own (a
// thread whose connection has ended may take the next one) and carries one
// request; replies are HTTP/1.0 and the connection closes after
// the reply. A request reaches the route table through the handler type's
// entry point for its method (GET, POST, DELETE); any other method is refused
// with 501 before any entry point is called.
//
// Adding a route: write `void f(Handler&)` in your module, declare it in your
// header, include that header in kline_server_routes.cpp and add one line to
// the table there. GET routes are tried in table order; a prefix route must
// stay after every exact route.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/text.h"

namespace corvanel {

class CloudMarketGateway;
class ApiKeyStore;
class Handler;
struct ServerShared;

inline constexpr const char* kChartPageFile = "个股Corvanel模块_原型.html";
inline constexpr const char* kChartLibraryFile =
    "assets_lightweight-charts.standalone.production.js";
inline constexpr const char* kDeepSeekGuideFile = "DeepSeek_API_Key配置教程.pdf";

// The header lines of one reply, in the order they are sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The seams of request handling. The three entry points start out as the route
// table; `end_headers` runs on every reply (standard error replies included)
// just before its header block ends and may append lines. Wrap these only
// before the server begins to serve: request threads read them unlocked.
struct HandlerType {
  std::function<void(Handler&)> do_GET;
  std::function<void(Handler&)> do_POST;
  std::function<void(Handler&)> do_DELETE;
  std::function<void(Handler&, Headers&)> end_headers;
  bool vexor_local_gate_installed = false;
};

// One request on one connection, on that connection's thread.
class Handler {
 public:
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  const std::string& method() const { return method_; }
  // The request target exactly as received.
  const std::string& target() const { return target_; }
  // The target's path, not decoded, without trailing "/"; "/" when empty.
  const std::string& path() const { return path_; }
  // The decoded query pairs of a GET request; empty for other methods.
  const QueryPairs& query() const { return query_; }
  // The first header of that name (case-insensitive); nothing when absent.
  std::optional<std::string> header(std::string_view name) const;
  // The request body (POST), at most kMaxBodyBytes.
  const std::string& body() const { return body_; }

  CloudMarketGateway* gateway() const;  // may be null
  const std::filesystem::path& web_dir() const;
  const std::filesystem::path& guide_path() const;
  ApiKeyStore* api_key_store() const;  // may be null

  // Writers. Each sends one whole reply in a single write; a request gets at
  // most one reply (a second one throws std::logic_error).
  void send_json(const Json& payload, int status = 200);
  // A JSON text already written in reply style, sent as send_json() sends.
  void send_json_text(std::string_view body, int status = 200);
  void send_html(std::string_view text, int status = 200);
  // The file with the media type of its extension and "no-cache"; 404 when
  // it cannot be read.
  void send_file(const std::filesystem::path& path);
  // The standard error reply: `text` (default: the code's reason phrase) in
  // the status line, a short HTML page, and "Connection: close".
  void send_error(int status, std::string_view text = {});
  // Any reply; the end_headers hook still runs. HEAD replies carry no body.
  void send_reply(int status, std::string_view reason, Headers headers, std::string_view body);
  bool replied() const { return replied_; }

  // The first value of `key` in `query`, trimmed; `fallback` when absent.
  static std::string one(const QueryPairs& query, std::string_view key,
                         std::string_view fallback = "");
  // `text` as a base-10 integer (sign and surrounding whitespace allowed);
  // `fallback` for any other text.
  static long long integer(std::string_view text, long long fallback);

  static constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;

  // Set by the session gate when this request was admitted by its token;
  // cleared once the cookie has been sent.
  bool vexor_issue_session_cookie = false;

 private:
  friend struct HandlerAccess;
  using Writer = std::function<void(std::string_view head, std::string_view body)>;
  Handler(const ServerShared& shared, Writer writer);

  const ServerShared& shared_;
  Writer writer_;
  std::string method_;
  std::string target_;
  std::string path_;
  QueryPairs query_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool replied_ = false;
};

// The route table (kline_server_routes.cpp). An exact route matches the
// normalised path; a prefix route every path that begins with `path`.
struct Route {
  std::string_view method;
  std::string_view path;
  void (*function)(Handler&);
  bool prefix = false;
};
std::span<const Route> route_table();

// Runs the first matching route; 404 for other GET paths, 405 "Method Not
// Allowed" for other POST and DELETE paths.
void dispatch_route(Handler& handler);

// Path normalisation of the route table: the path part of `target`, not
// decoded, without trailing "/"; "/" when nothing remains.
std::string normalise_path(std::string_view target);

class KlineServer {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) with address reuse and starts
  // listening; connections wait in the backlog until serving starts. Throws
  // IoError when the address cannot be bound.
  KlineServer(int port, CloudMarketGateway* gateway, std::filesystem::path web_dir,
              std::filesystem::path guide_path, std::shared_ptr<ApiKeyStore> api_key_store);
  ~KlineServer();  // closes
  KlineServer(const KlineServer&) = delete;
  KlineServer& operator=(const KlineServer&) = delete;

  CloudMarketGateway* gateway() const;
  const std::filesystem::path& web_dir() const;
  const std::filesystem::path& guide_path() const;
  const std::shared_ptr<ApiKeyStore>& api_key_store() const;
  int port() const { return port_; }
  HandlerType& handler_type();

  // Accepts connections until shut down, looking for a shutdown request at
  // least every `poll_interval`. Returns at once after shutdown or close: a
  // server serves at most once.
  void serve_forever(std::chrono::duration<double> poll_interval = std::chrono::milliseconds(500));
  // Stops the serving loop and returns once it has stopped; at once when it
  // has already stopped or never ran. Requests in progress go on. Safe from
  // any thread, any number of times (not from a request thread).
  void shutdown();
  // Shuts down, then releases the listening socket; safe to repeat.
  void close();

 private:
  struct Loop;
  std::shared_ptr<ServerShared> shared_;
  std::unique_ptr<Loop> loop_;
  int port_ = 0;
};

// Checks the web folder and the guide, then builds the server bound to
// `port`. Throws ValidationError "未找到K线网页资源：{web_dir}" or
// "未找到 DeepSeek 配置教程：{guide}", or IoError when binding fails. The guide
// defaults to kDeepSeekGuideFile in `web_dir`.
std::unique_ptr<KlineServer> build_server(
    int port, CloudMarketGateway* gateway, const std::filesystem::path& web_dir,
    const std::optional<std::filesystem::path>& guide_path = std::nullopt,
    std::shared_ptr<ApiKeyStore> api_key_store = nullptr);

}  // namespace corvanel
