// The local page server: the one HTTP server of the program, on 127.0.0.1.
//
// Its cost is bounded whatever its clients do: a fixed pool of request
// threads, a cap on open connections, deadlines on every read and write, and
// no error that ends the accept loop (kline_server_connections.h). Every
// connection carries one request; replies are HTTP/1.0 and the connection
// closes after the reply. A request reaches the route table through the
// handler type's entry point for its method (GET, POST, DELETE); any other
// method is refused with 501 before any entry point is called.
//
// Adding a route: write `void f(Handler&)` in your module, declare it in your
// header, include that header in kline_server_routes.cpp and add one line to
// the table there. GET routes are tried in table order; a prefix route must
// stay after every exact route.
#pragma once

#include <chrono>
#include <cstddef>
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
class Connection;
class Handler;
struct DesktopServices;
struct ServerShared;

// The web folder's file names, set in cmake/web_folder.cmake.
inline constexpr const char* kChartPageFile = CORVANEL_CHART_PAGE_FILE;
inline constexpr const char* kChartLibraryFile = CORVANEL_CHART_LIBRARY_FILE;
inline constexpr const char* kDeepSeekGuideFile = CORVANEL_GUIDE_FILE;
// Where the page asks for the chart library.
inline constexpr const char* kChartLibraryRoute = "/kline/" CORVANEL_CHART_LIBRARY_FILE;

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

// One request on one connection, on the request thread that serves it.
class Handler {
 public:
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  const std::string& method() const { return method_; }
  // The request target exactly as received.
  const std::string& target() const { return target_; }
  // The target's path, decoded once (request_path()): what the gate sees.
  const std::string& decoded_path() const { return decoded_path_; }
  // The target's path as received, without trailing "/", "/" when empty
  // (route_path()): what the routes see.
  const std::string& path() const { return path_; }
  // The decoded query pairs of a GET request; empty for other methods.
  const QueryPairs& query() const { return query_; }
  // The first header of that name (case-insensitive); nothing when absent.
  std::optional<std::string> header(std::string_view name) const;
  // The port the server listens on.
  int server_port() const;
  // When the request head had all arrived (the request may then have waited
  // for a thread).
  std::chrono::steady_clock::time_point received_at() const { return received_at_; }

  // The first value of `key` in the query, trimmed; `fallback` when absent.
  std::string query_value(std::string_view key, std::string_view fallback = "") const;
  // `text` as a base-10 integer (sign and surrounding whitespace allowed);
  // `fallback` for any other text.
  static long long integer(std::string_view text, long long fallback);

  // The length of the body as Content-Length gives it: 0 when the header is
  // absent or empty; nothing when it is not a whole number or is negative.
  std::optional<std::size_t> content_length() const;
  // The request body: as many bytes as content_length() gives but never
  // more than `limit`; what lies beyond is not read. Nothing when
  // content_length() gives nothing.
  // Read on the first call, within a deadline: bytes that do not come in
  // time are missing from it.
  std::optional<std::string_view> body(std::size_t limit);
  // The body as a JSON document; nothing when body() gives nothing or the
  // bytes are not UTF-8 JSON (an empty body included).
  std::optional<Json> json_body(std::size_t limit);

  CloudMarketGateway* gateway() const;  // may be null
  const std::filesystem::path& web_dir() const;
  const std::filesystem::path& guide_path() const;
  ApiKeyStore* api_key_store() const;  // may be null
  // What the launcher lets the page ask of the program (desktop_routes.h);
  // empty services when none were given.
  const DesktopServices& desktop_services() const;

  // Writers. A request gets at most one reply (a second one throws
  // std::logic_error).
  void send_json(const Json& payload, int status = 200);
  // A JSON text already written in reply style, sent as send_json() sends.
  void send_json_text(std::string body, int status = 200);
  void send_html(std::string_view text, int status = 200);
  // The file with the media type of its extension and "no-cache"; 404 when
  // it cannot be read. The web folder's files are served from memory.
  void send_file(const std::filesystem::path& path);
  // The standard error reply: `text` (default: the code's reason phrase) in
  // the status line, a short HTML page, and "Connection: close".
  void send_error(int status, std::string_view text = {});
  // Any reply; the end_headers hook still runs. HEAD replies carry no body.
  void send_reply(int status, std::string_view reason, Headers headers, std::string_view body);
  bool replied() const { return replied_; }

  // Set by the session gate when this request was admitted by its token;
  // cleared once the cookie has been sent.
  bool vexor_issue_session_cookie = false;

 private:
  friend struct RequestReader;
  Handler(const ServerShared& shared, Connection& connection);
  // `body_file`, when not -1, holds the body's bytes for sending without a copy.
  void send(int status, std::string_view reason, Headers headers,
            std::shared_ptr<const std::string> body, int body_file = -1);

  const ServerShared& shared_;
  Connection& connection_;
  std::string method_;
  std::string target_;
  std::string decoded_path_;
  std::string path_;
  QueryPairs query_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> body_;
  std::chrono::steady_clock::time_point received_at_;
  bool replied_ = false;
};

// The route table (kline_server_routes.cpp). An exact route matches the
// normalised path; a prefix route every path that begins with `path`. A
// route that answers from memory, never waiting on a file, the network or
// a lock, may run on the thread that accepted its connection; one that may
// wait on the cloud runs on a cloud thread, never on a request thread.
struct Route {
  std::string_view method;
  std::string_view path;
  void (*function)(Handler&);
  bool prefix = false;
  bool from_memory = false;
  bool calls_cloud = false;
};
std::span<const Route> route_table();

// Runs the first matching route; 404 for other GET paths, 405 "Method Not
// Allowed" for other POST and DELETE paths.
void dispatch_route(Handler& handler);

// The gate's path of a request target: the part before "?" or "#",
// percent-escapes decoded as UTF-8 (invalid sequences become U+FFFD).
std::string request_path(std::string_view target);

// The route table's path of a request target: the part before "?" or "#"
// as received, percent-escapes left alone, so that "/%6Bline" is not
// "/kline"; normalised.
std::string route_path(std::string_view target);

// A path without trailing "/"; "/" when nothing remains.
std::string normalise_path(std::string_view path);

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
  // Where faults of the server itself are reported (an accept that fails,
  // for one); each kind once. Set before serving.
  void set_error_log(std::function<void(const std::string&)> log);
  // The desktop services of desktop_routes.h. Set before serving.
  void set_desktop_services(DesktopServices services);

  // Accepts connections until shut down, looking for a shutdown request at
  // least every `poll_interval`. Returns at once after shutdown or close: a
  // server serves at most once.
  void serve_forever(std::chrono::duration<double> poll_interval = std::chrono::milliseconds(500));
  // Stops the serving loop and returns once it has stopped; at once when it
  // has already stopped or never ran. The gateway's cloud exchanges in
  // progress are cancelled, so their routes answer from stored data; the
  // loop waits for the routes in progress a few seconds at most
  // (ConnectionPool::stop). Safe from any thread, any number of times (not
  // from a request thread).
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
