#include "server/kline_server.h"

#include "server/ai_api_key_store.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

// Beast's parser trips GCC's -Wmaybe-uninitialized on boost::optional in
// sanitizer builds, a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/errors.h"

namespace corvanel {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// What the request threads share with the server. Each thread holds its own
// reference, so a closed or destroyed server never pulls it from under them.
struct ServerShared {
  CloudMarketGateway* gateway = nullptr;
  fs::path web_dir;
  fs::path guide_path;
  std::shared_ptr<ApiKeyStore> api_key_store;
  HandlerType handler_type;
};

namespace {

// The request line and the headers together; the request line alone may use
// all of it.
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
// A request must arrive whole, and its reply leave, within this time.
constexpr auto kConnectionTimeout = std::chrono::seconds(30);

std::string reason_phrase(int status) {
  if (status < 100 || status > 999) return "";
  auto phrase = http::obsolete_reason(http::int_to_status(status));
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
  std::string extension = to_lower_ascii(path.extension().string());
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return std::string(type);
  }
  return "application/octet-stream";
}

fs::path utf8_path(const char* name) {
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(name)));
}

std::string path_text(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The status line and the header block; the body goes out with it in the
// same write.
std::string serialize_head(int status, std::string_view reason, const Headers& headers) {
  std::string out;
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

// The whole file in one read; nothing when it cannot be read.
std::optional<std::string> read_whole_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  std::string content(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(content.data(), size)) return std::nullopt;
  return content;
}

// The status of the refusal for a request that could not be read; 0 when the
// peer went away or timed out, which gets no reply.
int refusal_status(const error_code& ec, const http::request_parser<http::string_body>& parser) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return 0;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
      return 0;
    case http::error::header_limit:
      // The target is known once the request line has been read whole.
      return parser.get().target().empty() ? 414 : 431;
    case http::error::body_limit:
      return 413;
    default:
      return 400;
  }
}

// An accepted socket with the I/O context of its own thread.
struct PendingConnection {
  asio::io_context context{1};
  tcp::socket socket{context};
};

// One connection on its own thread: every operation runs under a deadline.
class Connection {
 public:
  explicit Connection(std::unique_ptr<PendingConnection> pending)
      : pending_(std::move(pending)), stream_(std::move(pending_->socket)) {
    error_code ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
  }

  error_code read(http::request_parser<http::string_body>& parser) {
    error_code result;
    stream_.expires_after(kConnectionTimeout);
    http::async_read(stream_, buffer_, parser, [&](const error_code& ec, size_t) { result = ec; });
    run();
    return result;
  }

  // Head and body leave in one gathered write. A reply that cannot be
  // delivered is dropped: the peer has gone.
  void write(std::string_view head, std::string_view body) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                              asio::buffer(body.data(), body.size())};
    stream_.expires_after(kConnectionTimeout);
    asio::async_write(stream_, buffers, [](const error_code&, size_t) {});
    run();
  }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

 private:
  void run() {
    pending_->context.restart();
    pending_->context.run();
  }

  std::unique_ptr<PendingConnection> pending_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

void split_target(std::string_view target, std::string_view* path, std::string_view* query) {
  size_t end = target.find_first_of("?#");
  *path = target.substr(0, end);
  *query = std::string_view();
  if (end != target.npos && target[end] == '?') {
    std::string_view rest = target.substr(end + 1);
    *query = rest.substr(0, rest.find('#'));
  }
}

}  // namespace

// Builds a Handler for each connection and feeds it the request.
struct HandlerAccess {
  static void serve(const ServerShared& shared, Connection& connection) {
    Handler handler(shared, [&](std::string_view head, std::string_view body) {
      connection.write(head, body);
    });
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(Handler::kMaxBodyBytes);
    if (error_code ec = connection.read(parser)) {
      if (int status = refusal_status(ec, parser)) handler.send_error(status);
      return;
    }
    take_request(handler, parser.release());
    const HandlerType& type = shared.handler_type;
    const std::string& method = handler.method();
    if (method == "GET") {
      type.do_GET(handler);
    } else if (method == "POST") {
      type.do_POST(handler);
    } else if (method == "DELETE") {
      type.do_DELETE(handler);
    } else {
      handler.send_error(501, "Unsupported method ('" + method + "')");
    }
  }

  static void take_request(Handler& handler, http::request<http::string_body>&& request) {
    handler.method_ = std::string(request.method_string());
    handler.target_ = std::string(request.target());
    handler.path_ = normalise_path(handler.target_);
    if (handler.method_ == "GET") {
      std::string_view path;
      std::string_view query;
      split_target(handler.target_, &path, &query);
      handler.query_ = parse_query(query);
    }
    for (const auto& field : request) {
      handler.headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    handler.body_ = std::move(request.body());
  }
};

namespace {

void run_connection(std::shared_ptr<const ServerShared> shared,
                    std::unique_ptr<PendingConnection> pending) {
  try {
    Connection connection(std::move(pending));
    HandlerAccess::serve(*shared, connection);
    connection.close();
  } catch (...) {
    // An error that escapes a route ends this request alone: the connection
    // closes without a complete reply and the server goes on.
  }
}

// Runs every accepted connection on a thread of its own, with no bound on
// their number. A thread that has finished its connection waits a little
// for the next one before it ends: creating a thread and tearing its stack
// down again costs more than many a reply (the teardown interrupts every
// processor), and a page asks for several files at once.
class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  explicit ConnectionThreads(std::shared_ptr<const ServerShared> shared)
      : shared_(std::move(shared)) {}

  // Throws std::system_error when a new thread is needed and none can be had.
  void run(std::unique_ptr<PendingConnection> pending) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(pending));
      if (idle_ >= waiting_.size()) {
        ready_.notify_one();
        return;
      }
    }
    try {
      std::thread([self = shared_from_this()] { self->serve_until_idle(); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex_);
      waiting_.pop_back();
      throw;
    }
  }

 private:
  static constexpr auto kIdleLimit = std::chrono::seconds(2);

  void serve_until_idle() {
    while (std::unique_ptr<PendingConnection> pending = next()) {
      run_connection(shared_, std::move(pending));
    }
  }

  // The next waiting connection; nothing once none came within the limit.
  std::unique_ptr<PendingConnection> next() {
    std::unique_lock lock(mutex_);
    ++idle_;
    bool arrived = ready_.wait_for(lock, kIdleLimit, [this] { return !waiting_.empty(); });
    --idle_;
    if (!arrived) return nullptr;
    std::unique_ptr<PendingConnection> pending = std::move(waiting_.front());
    waiting_.pop_front();
    return pending;
  }

  std::shared_ptr<const ServerShared> shared_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<PendingConnection>> waiting_;
  size_t idle_ = 0;
};

}  // namespace

// ---- Handler

Handler::Handler(const ServerShared& shared, Writer writer)
    : shared_(shared), writer_(std::move(writer)) {}

std::optional<std::string> Handler::header(std::string_view name) const {
  for (const auto& [field, value] : headers_) {
    if (beast::iequals(field, beast::string_view(name.data(), name.size()))) return value;
  }
  return std::nullopt;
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

void Handler::send_reply(int status, std::string_view reason, Headers headers,
                         std::string_view body) {
  if (replied_) throw std::logic_error("a request gets one reply");
  replied_ = true;
  if (shared_.handler_type.end_headers) shared_.handler_type.end_headers(*this, headers);
  writer_(serialize_head(status, reason, headers), method_ == "HEAD" ? "" : body);
}

void Handler::send_json(const Json& payload, int status) {
  send_json_text(write_json(payload, JsonStyle::kReply), status);
}

void Handler::send_json_text(std::string_view body, int status) {
  send_reply(status, reason_phrase(status),
             {{"Content-Type", "application/json; charset=utf-8"},
              {"Content-Length", std::to_string(body.size())},
              {"Cache-Control", "no-store"}},
             body);
}

void Handler::send_html(std::string_view text, int status) {
  send_reply(status, reason_phrase(status),
             {{"Content-Type", "text/html; charset=utf-8"},
              {"Content-Length", std::to_string(text.size())},
              {"Cache-Control", "no-store"}},
             text);
}

void Handler::send_file(const fs::path& path) {
  std::optional<std::string> content = read_whole_file(path);
  if (!content) return send_error(404);
  send_reply(200, "OK",
             {{"Content-Type", media_type(path)},
              {"Content-Length", std::to_string(content->size())},
              {"Cache-Control", "no-cache"}},
             *content);
}

void Handler::send_error(int status, std::string_view text) {
  std::string reason = text.empty() ? reason_phrase(status) : std::string(text);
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

std::string Handler::one(const QueryPairs& query, std::string_view key, std::string_view fallback) {
  for (const auto& [name, value] : query) {
    if (name == key) return trim(value);
  }
  return std::string(fallback);
}

long long Handler::integer(std::string_view text, long long fallback) {
  return parse_integer(text).value_or(fallback);
}

// ---- Routing

std::string normalise_path(std::string_view target) {
  std::string path = strip_trailing_slashes(target.substr(0, target.find_first_of("?#")));
  return path.empty() ? "/" : path;
}

void dispatch_route(Handler& handler) {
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

struct KlineServer::Loop {
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::shared_ptr<const ServerShared> shared;

  std::mutex mutex;
  std::condition_variable stopped;
  bool shutdown_requested = false;
  bool serving = false;
  bool closed = false;

  std::unique_ptr<PendingConnection> next;
  std::shared_ptr<ConnectionThreads> threads;

  bool stop_requested() {
    std::lock_guard lock(mutex);
    return shutdown_requested;
  }

  void accept_next() {
    next = std::make_unique<PendingConnection>();
    acceptor.async_accept(next->socket, [this](const error_code& ec) { on_accept(ec); });
  }

  void on_accept(const error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) start_connection_thread(std::move(next));
    if (!stop_requested()) accept_next();
  }

  void start_connection_thread(std::unique_ptr<PendingConnection> pending) {
    try {
      if (!threads) threads = std::make_shared<ConnectionThreads>(shared);
      threads->run(std::move(pending));
    } catch (const std::system_error&) {
      // No thread to be had: this connection closes unanswered, the next
      // one may fare better.
    }
  }
};

KlineServer::KlineServer(int port, CloudMarketGateway* gateway, fs::path web_dir,
                         fs::path guide_path, std::shared_ptr<ApiKeyStore> api_key_store)
    : shared_(std::make_shared<ServerShared>()), loop_(std::make_unique<Loop>()) {
  shared_->gateway = gateway;
  shared_->web_dir = std::move(web_dir);
  shared_->guide_path = std::move(guide_path);
  shared_->api_key_store = std::move(api_key_store);
  shared_->handler_type = {dispatch_route, dispatch_route, dispatch_route,
                           [](Handler&, Headers&) {}};
  loop_->shared = shared_;
  if (port < 0 || port > 65535) throw ValidationError("端口必须在 0 到 65535 之间");

  tcp::acceptor& acceptor = loop_->acceptor;
  error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) {
    acceptor.bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw IoError(ec.value(), ec.message());
  port_ = acceptor.local_endpoint().port();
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

void KlineServer::serve_forever(std::chrono::duration<double> poll_interval) {
  Loop& loop = *loop_;
  {
    std::lock_guard lock(loop.mutex);
    if (loop.shutdown_requested || loop.serving) return;
    loop.serving = true;
  }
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

  auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(poll_interval);
  loop.context.restart();
  loop.accept_next();
  while (!loop.stop_requested()) {
    loop.context.run_for(interval);
    if (loop.context.stopped()) loop.context.restart();
  }
  // A connection already accepted is still served.
  error_code ignored;
  loop.acceptor.cancel(ignored);
  loop.context.restart();
  loop.context.poll();
}

void KlineServer::shutdown() {
  Loop& loop = *loop_;
  std::unique_lock lock(loop.mutex);
  loop.shutdown_requested = true;
  loop.context.stop();
  loop.stopped.wait(lock, [&] { return !loop.serving; });
}

void KlineServer::close() {
  shutdown();
  std::lock_guard lock(loop_->mutex);
  if (loop_->closed) return;
  loop_->closed = true;
  error_code ignored;
  loop_->acceptor.close(ignored);
}

std::unique_ptr<KlineServer> build_server(int port, CloudMarketGateway* gateway,
                                          const fs::path& web_dir,
                                          const std::optional<fs::path>& guide_path,
                                          std::shared_ptr<ApiKeyStore> api_key_store) {
  std::error_code ec;
  if (!fs::is_regular_file(web_dir / utf8_path(kChartPageFile), ec)) {
    throw ValidationError("未找到K线网页资源：" + path_text(web_dir));
  }
  fs::path guide = guide_path ? *guide_path : web_dir / utf8_path(kDeepSeekGuideFile);
  if (!fs::is_regular_file(guide, ec)) {
    throw ValidationError("未找到 DeepSeek 配置教程：" + path_text(guide));
  }
  if (!api_key_store) api_key_store = std::make_shared<NullApiKeyStore>();
  return std::make_unique<KlineServer>(port, gateway, web_dir, guide, std::move(api_key_store));
}

}  // namespace corvanel
