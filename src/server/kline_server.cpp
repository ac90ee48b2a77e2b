/*
 * Turns a route's answer into one HTTP/1.0 reply, picks the route for a request, and starts and
 * stops the server around a connection pool. Control runs from the pool through the handler type's
 * entry points to dispatch_route, whose route reads the request and replies through writers that
 * all end in Handler::send. The settings, hooks and preloaded files live in one ServerShared,
 * which is filled before serving and read by handlers without a lock. Starting and stopping meet
 * in Loop, whose mutex guards the flags that serve_forever, shutdown and close use to wait for one
 * another.
 */
#include "server/kline_server.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "core/errors.h"
#include "core/files.h"
#include "server/ai_api_key_store.h"
#include "server/connection_pool.h"

namespace corvanel {
namespace fs = std::filesystem;

namespace {

std::string reason_phrase(int status) {
  // Checked first because int_to_status throws for values above 999. Codes in range that Beast
  // does not know come back as "<unknown-status>" and also end as an empty phrase.
  if (status < 100 || status > 999) return "";
  auto phrase = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  std::string reason(phrase.data(), phrase.size());
  return reason == "<unknown-status>" ? "" : reason;
}

std::string media_type(const fs::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},      {".htm", "text/html"},   {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},    {".json", "application/json"},
      {".pdf", "application/pdf"}, {".png", "image/png"},   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},     {".gif", "image/gif"},   {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},    {".webp", "image/webp"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"},    {".txt", "text/plain"},  {".map", "application/json"},
  };
  // The extension keeps its dot and is only the last one: "Chart.HTML" gives ".html" and
  // text/html, while "a.tar.gz" gives ".gz" and falls through to the default.
  std::string extension = to_lower_ascii(path.extension().string());
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return std::string(type);
  }
  return "application/octet-stream";
}

// Goes through u8string so that the text is UTF-8 on every platform, whatever the native path
// encoding; the characters are copied because char8_t strings do not convert to std::string.
std::string path_text(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The status line and the header block; the body goes out with it in the
// same write.
std::string serialize_head(int status, std::string_view reason, const Headers& headers) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

// ---- Handler

Handler::Handler(const ServerShared& shared, Connection& connection)
    : shared_(shared), connection_(connection) {}

std::optional<std::string> Handler::header(std::string_view name) const {
  for (const auto& [field, value] : headers_) {
    if (boost::beast::iequals(field, boost::beast::string_view(name.data(), name.size()))) {
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> Handler::content_length() const {
  std::optional<std::string> value = header("Content-Length");
  // No body and a bad length stay apart: an absent or blank header gives 0, while "-5" or "abc"
  // gives nothing, which makes body() and json_body() give nothing too.
  if (!value || trim(*value).empty()) return 0;
  std::optional<long long> length = parse_integer(*value);
  if (!length || *length < 0) return std::nullopt;
  return static_cast<std::size_t>(*length);
}

int Handler::server_port() const {
  return shared_.port;
}
CloudMarketGateway* Handler::gateway() const {
  return shared_.gateway;
}
const fs::path& Handler::web_dir() const {
  return shared_.web_dir;
}
const fs::path& Handler::guide_path() const {
  return shared_.guide_path;
}
ApiKeyStore* Handler::api_key_store() const {
  return shared_.api_key_store.get();
}
const DesktopServices& Handler::desktop_services() const {
  return shared_.desktop;
}

std::string Handler::query_value(std::string_view key, std::string_view fallback) const {
  for (const auto& [name, value] : query_) {
    // A key that is present with a blank value returns empty text, not the fallback.
    if (name == key) return trim(value);
  }
  return std::string(fallback);
}

long long Handler::integer(std::string_view text, long long fallback) {
  return parse_integer(text).value_or(fallback);
}

std::optional<std::string_view> Handler::body(std::size_t limit) {
  // The body leaves the connection once, so the first call's limit settles how much is kept: with
  // 50 bytes announced, body(10) reads up to 10, and a later body(100) returns those same bytes.
  // The view points into body_ and lasts as long as the handler.
  if (!body_) {
    std::optional<std::size_t> length = content_length();
    if (!length) return std::nullopt;
    body_.emplace();
    connection_.read_body(std::min(*length, limit), *body_);
  }
  // Cuts again for a later call whose limit is smaller than the first one's.
  return std::string_view(*body_).substr(0, limit);
}

std::optional<Json> Handler::json_body(std::size_t limit) {
  std::optional<std::string_view> bytes = body(limit);
  if (!bytes) return std::nullopt;
  return parse_json(*bytes);
}

void Handler::send(int status, std::string_view reason, Headers headers,
                   std::shared_ptr<const std::string> body, int body_file) {
  if (replied_) throw std::logic_error("a request gets one reply");
  // Set before the hook and the write, so a reply that fails in either still counts and no second
  // one can follow it on the connection.
  replied_ = true;
  // The hook must run before serialize_head, which turns the headers into their final text.
  if (shared_.handler_type.end_headers) shared_.handler_type.end_headers(*this, headers);
  // Dropped only after the caller has set the headers, so Content-Length still gives the size of
  // the full body.
  if (method_ == "HEAD") body = nullptr;
  connection_.write_reply(serialize_head(status, reason, headers), std::move(body),
                          body ? body_file : -1);
}

void Handler::send_reply(int status, std::string_view reason, Headers headers,
                         std::string_view body) {
  // The bytes are copied into a shared string, so the caller's view need only last for this call.
  send(status, reason, std::move(headers), std::make_shared<const std::string>(body));
}

void Handler::send_json(const Json& payload, int status) {
  send_json_text(write_json(payload, JsonStyle::kReply), status);
}

void Handler::send_json_text(std::string body, int status) {
  // Built before the body is moved below; the size must be taken while the text is still here.
  Headers headers = {{"Content-Type", "application/json; charset=utf-8"},
                     {"Content-Length", std::to_string(body.size())},
                     {"Cache-Control", "no-store"}};
  send(status, reason_phrase(status), std::move(headers),
       std::make_shared<const std::string>(std::move(body)));
}

void Handler::send_html(std::string_view text, int status) {
  send_reply(status, reason_phrase(status),
             {{"Content-Type", "text/html; charset=utf-8"},
              {"Content-Length", std::to_string(text.size())},
              {"Cache-Control", "no-store"}},
             text);
}

void Handler::send_file(const fs::path& path) {
  std::shared_ptr<const FileContent> content;
  // Found by comparing paths, so a caller must form the path as the constructor did to get the
  // preloaded copy. Any other path is read through a temporary StaticFile, whose content outlives
  // it through the shared pointer.
  if (const StaticFile* file = shared_.static_file(path)) {
    content = file->content();
  } else {
    content = StaticFile(path).content();
  }
  if (!content) return send_error(404);
  Headers headers = {{"Content-Type", media_type(path)},
                     {"Content-Length", std::to_string(content->bytes().size())},
                     {"Cache-Control", "no-cache"}};
  int unnamed_file = content->unnamed_file();
  // The body shares the content's life, and with it its unnamed file's.
  std::shared_ptr<const std::string> body(content, &content->bytes());
  send(200, "OK", std::move(headers), std::move(body), unnamed_file);
}

void Handler::send_error(int status, std::string_view text) {
  std::string reason = text.empty() ? reason_phrase(status) : std::string(text);
  // Escaped for the HTML page only; the status line carries the reason as given. For a plain 404
  // the title is "404 Not Found".
  std::string title = escape_html(std::to_string(status) + " " + reason);
  std::string body =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head><meta charset=\"utf-8\"><title>" + title +
      "</title></head>\n<body><h1>" + title + "</h1></body>\n</html>\n";
  send_reply(status, reason,
             {{"Connection", "close"},
              {"Content-Type", "text/html; charset=utf-8"},
              {"Content-Length", std::to_string(body.size())}},
             body);
}

// ---- Routing

std::string request_path(std::string_view target) {
  // Cut before decoding, so an escaped "?" stays in the path: "/a%3Fb?c=1" gives "/a?b".
  return percent_decode(target.substr(0, target.find_first_of("?#")));
}

std::string route_path(std::string_view target) {
  return normalise_path(target.substr(0, target.find_first_of("?#")));
}

std::string normalise_path(std::string_view path) {
  std::string normalised = strip_trailing_slashes(path);
  return normalised.empty() ? "/" : normalised;
}

void dispatch_route(Handler& handler) {
  // The first match wins, so table order decides between routes that overlap. Since the path has
  // lost its trailing slashes, a request for "/a/" arrives as "/a" and does not match a prefix
  // route "/a/".
  for (const Route& route : route_table()) {
    if (route.method != handler.method()) continue;
    bool match =
        route.prefix ? handler.path().starts_with(route.path) : handler.path() == route.path;
    if (match) return route.function(handler);
  }
  if (handler.method() == "GET") return handler.send_error(404);
  handler.send_error(405, "Method Not Allowed");
}

// ---- KlineServer

// The serving state. The thread that calls serve_forever waits here while
// the pool accepts and serves.
struct KlineServer::Loop {
  std::shared_ptr<ConnectionPool> pool;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable stopped;
  // Never reset, which is why a server that was shut down before serving returns from
  // serve_forever at once.
  bool shutdown_requested = false;
  // True from entry to serve_forever until the pool has stopped; shutdown waits for it to turn
  // false.
  bool serving = false;
  bool closed = false;
};

KlineServer::KlineServer(int port, CloudMarketGateway* gateway, fs::path web_dir,
                         fs::path guide_path, std::shared_ptr<ApiKeyStore> api_key_store)
    : shared_(std::make_shared<ServerShared>()), loop_(std::make_unique<Loop>()) {
  shared_->gateway = gateway;
  shared_->web_dir = std::move(web_dir);
  shared_->guide_path = std::move(guide_path);
  shared_->api_key_store = std::move(api_key_store);
  // All three methods start at the same table, which tells them apart by the handler's method; the
  // header hook starts as one that adds nothing.
  shared_->handler_type = {dispatch_route, dispatch_route, dispatch_route,
                           [](Handler&, Headers&) {}};
  for (const fs::path& file :
       {shared_->web_dir / utf8_path(kChartPageFile),
        shared_->web_dir / utf8_path(kChartLibraryFile), shared_->guide_path}) {
    shared_->files.push_back(std::make_unique<StaticFile>(file));
    shared_->files.back()->content();  // read now: serving then needs no descriptor for it
  }
  if (port < 0 || port > 65535) throw ValidationError("端口必须在 0 到 65535 之间");
  loop_->pool = std::make_shared<ConnectionPool>(shared_);
  // With port 0 the system chooses, so the port that listen returns is kept, here and for the
  // handlers, instead of the one asked for.
  port_ = loop_->pool->listen(port);
  shared_->port = port_;
}

KlineServer::~KlineServer() {
  close();
}

CloudMarketGateway* KlineServer::gateway() const {
  return shared_->gateway;
}
const fs::path& KlineServer::web_dir() const {
  return shared_->web_dir;
}
const fs::path& KlineServer::guide_path() const {
  return shared_->guide_path;
}
const std::shared_ptr<ApiKeyStore>& KlineServer::api_key_store() const {
  return shared_->api_key_store;
}
HandlerType& KlineServer::handler_type() {
  return shared_->handler_type;
}
void KlineServer::set_error_log(std::function<void(const std::string&)> log) {
  loop_->pool->set_error_log(std::move(log));
}
void KlineServer::set_desktop_services(DesktopServices services) {
  shared_->desktop = std::move(services);
}

void KlineServer::serve_forever(std::chrono::duration<double> poll_interval) {
  Loop& loop = *loop_;
  {
    std::lock_guard lock(loop.mutex);
    // Tested and set under one lock, so of two threads calling at once only one serves and the
    // other returns.
    if (loop.shutdown_requested || loop.serving) return;
    loop.serving = true;
  }
  // Clears the serving flag on every way out, exceptions from the pool included; otherwise
  // shutdown would wait forever. It is declared before the pool starts and so runs after the
  // pool's stop.
  struct Stopped {
    Loop& loop;
    ~Stopped() {
      {
        std::lock_guard lock(loop.mutex);
        loop.serving = false;
      }
      loop.stopped.notify_all();
    }
  } stopped{loop};

  loop.pool->start();
  {
    // The flag is tested before the first wait, so a shutdown requested while the pool was
    // starting is not missed. The wait releases the mutex, and the interval limits how long a wait
    // lasts without a wake.
    std::unique_lock lock(loop.mutex);
    while (!loop.shutdown_requested) loop.wake.wait_for(lock, poll_interval);
  }
  // Called after the lock is released, because stopping may take seconds and other callers need
  // the mutex meanwhile.
  loop.pool->stop();
}

void KlineServer::shutdown() {
  Loop& loop = *loop_;
  std::unique_lock lock(loop.mutex);
  loop.shutdown_requested = true;
  loop.wake.notify_all();
  loop.stopped.wait(lock, [&] { return !loop.serving; });
}

void KlineServer::close() {
  // Must come before the lock below: shutdown takes the same mutex, which is not recursive, and
  // the listener may only be released once serving has ended.
  shutdown();
  loop_->pool->stop();  // never started: marks it stopped
  std::lock_guard lock(loop_->mutex);
  if (loop_->closed) return;
  loop_->closed = true;
  loop_->pool->close_listener();
}

std::unique_ptr<KlineServer> build_server(int port, CloudMarketGateway* gateway,
                                          const fs::path& web_dir,
                                          const std::optional<fs::path>& guide_path,
                                          std::shared_ptr<ApiKeyStore> api_key_store) {
  // The error_code overloads report a path that cannot be examined as not a regular file, so it
  // ends in the ValidationError below, not in a filesystem exception.
  std::error_code ec;
  if (!fs::is_regular_file(web_dir / utf8_path(kChartPageFile), ec)) {
    throw ValidationError("未找到K线网页资源：" + path_text(web_dir));
  }
  fs::path guide = guide_path ? *guide_path : web_dir / utf8_path(kDeepSeekGuideFile);
  if (!fs::is_regular_file(guide, ec)) {
    throw ValidationError("未找到 DeepSeek 配置教程：" + path_text(guide));
  }
  // A missing store becomes a NullApiKeyStore, so servers built here have one; only direct
  // construction can leave it null.
  if (!api_key_store) api_key_store = std::make_shared<NullApiKeyStore>();
  return std::make_unique<KlineServer>(port, gateway, web_dir, guide, std::move(api_key_store));
}

}  // namespace corvanel
