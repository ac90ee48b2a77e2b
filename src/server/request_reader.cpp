/*
 * Turns the bytes of a request head into a Handler and calls the entry point for its method.
 * find_head_end tells where the head is complete, parse_request_head checks it line by line, and
 * serve fills the handler and calls through the shared handler type, so a wrapper installed there
 * runs before the routes. A head that does not parse is answered by refuse. lane looks at the
 * request line alone and tells from the route table what kind of work the request will be.
 */
#include "server/request_reader.h"

#include <limits>

#include "server/connection.h"
#include "server/kline_server.h"
#include "server/kline_server_connections.h"

namespace corvanel {
namespace {

// Takes an unsigned char, so that bytes beyond ASCII compare as 128 and up and not as negative
// numbers.
bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Visible characters and bytes beyond ASCII; no spaces or controls.
bool is_target(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// An empty value passes. A lone CR or LF is below 0x20 and fails, so no value can hold a line
// break.
bool is_field_value(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

bool is_version(std::string_view text) {
  // The size is tested first, which makes the fixed positions valid; HTTP/1.10 has nine characters
  // and fails.
  return text.size() == 8 && text.starts_with("HTTP/") && text[5] >= '0' && text[5] <= '9' &&
         text[6] == '.' && text[7] >= '0' && text[7] <= '9';
}

std::string_view trim_whitespace(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  // For blank text; substr would throw on a start of npos.
  if (start == text.npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// Allows exactly two spaces: in "GET /a b HTTP/1.1" the third part is "b HTTP/1.1", which is no
// version.
bool parse_request_line(std::string_view line, RequestHead& head) {
  size_t first = line.find(' ');
  if (first == line.npos) return false;
  size_t second = line.find(' ', first + 1);
  if (second == line.npos) return false;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  if (!is_token(method) || !is_target(target) || !is_version(line.substr(second + 1))) {
    return false;
  }
  head.method = std::string(method);
  head.target = std::string(target);
  return true;
}

bool parse_header_line(std::string_view line, RequestHead& head) {
  size_t colon = line.find(':');
  if (colon == line.npos) return false;  // also a folded line, which starts with a space
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  // The name is checked untrimmed, so "Host : x" is refused for its space.
  if (!is_token(name) || !is_field_value(value)) return false;
  head.headers.emplace_back(std::string(name), std::string(trim_whitespace(value)));
  return true;
}

void split_target(std::string_view target, std::string_view* query) {
  // Whichever mark comes first decides: "/a?x=1#f" gives "x=1", while "/a#f?x=1" gives an empty
  // query. The result is a view into target and lives no longer than it.
  size_t end = target.find_first_of("?#");
  *query = std::string_view();
  if (end != target.npos && target[end] == '?') {
    std::string_view rest = target.substr(end + 1);
    *query = rest.substr(0, rest.find('#'));
  }
}

// The most body the request may still send: what Content-Length announces,
// unbounded when it says nothing usable.
std::size_t announced_body(const Handler& handler) {
  return handler.content_length().value_or(std::numeric_limits<std::size_t>::max());
}

}  // namespace

std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t searched) {
  // Steps back three bytes, since the four-byte mark may have been cut by the end of the last
  // search, as after "\r\n\r".
  size_t at = bytes.find("\r\n\r\n", searched >= 3 ? searched - 3 : 0);
  if (at == bytes.npos) return std::nullopt;
  return at + 4;
}

// Returns 0 on success, else the status to refuse with; head may then be partly filled.
int parse_request_head(std::string_view bytes, RequestHead& head) {
  constexpr int kBadRequest = 400;
  size_t end = bytes.find("\r\n");
  if (end == bytes.npos || !parse_request_line(bytes.substr(0, end), head)) return kBadRequest;
  for (size_t start = end + 2;; start = end + 2) {
    end = bytes.find("\r\n", start);
    if (end == bytes.npos) return kBadRequest;
    if (end == start) return 0;  // the empty line that ends the head
    if (!parse_header_line(bytes.substr(start, end - start), head)) return kBadRequest;
  }
}

int oversized_head_status(std::string_view bytes) {
  // Without a line end the request line itself is too long (414); otherwise the header fields are
  // (431).
  return bytes.find("\r\n") == bytes.npos ? 414 : 431;
}

void RequestReader::serve(const ServerShared& shared, Connection& connection,
                          std::string_view bytes, std::size_t head_size) {
  RequestHead head;
  if (int status = parse_request_head(bytes.substr(0, head_size), head)) {
    return refuse(shared, connection, status);
  }
  Handler handler(shared, connection);
  handler.method_ = std::move(head.method);
  handler.target_ = std::move(head.target);
  // Both forms derive from target_, which must be set by now: one path is decoded, the other is
  // what routes are matched on.
  handler.decoded_path_ = request_path(handler.target_);
  handler.path_ = route_path(handler.target_);
  if (handler.method_ == "GET") {
    std::string_view query;
    split_target(handler.target_, &query);
    handler.query_ = parse_query(query);
  }
  handler.headers_ = std::move(head.headers);
  handler.received_at_ = connection.head_received_at();
  // Reads Content-Length through the handler, so headers_ has to be filled before this.
  connection.announce_body(announced_body(handler));

  const HandlerType& type = shared.handler_type;
  try {
    if (handler.method_ == "GET") {
      type.do_GET(handler);
    } else if (handler.method_ == "POST") {
      type.do_POST(handler);
    } else if (handler.method_ == "DELETE") {
      type.do_DELETE(handler);
    } else {
      // HEAD ends here as well, without passing an entry point.
      handler.send_error(501, "Unsupported method ('" + handler.method_ + "')");
    }
  } catch (...) {
    // The edge of a request: an error that escapes a route ends this request
    // alone, its connection closes without a complete reply, and the server
    // goes on.
  }
}

RouteLane RequestReader::lane(std::string_view bytes) {
  RequestHead head;  // the request line is enough to find the route
  // An unreadable line will only be refused, which needs no more than memory.
  if (!parse_request_line(bytes.substr(0, bytes.find("\r\n")), head)) return RouteLane::kMemory;
  std::string path = route_path(head.target);
  for (const Route& route : route_table()) {
    if (route.method != head.method) continue;
    if (route.prefix ? path.starts_with(route.path) : path == route.path) {
      // The first matching route decides, and calls_cloud outranks from_memory when both are set.
      return route.calls_cloud   ? RouteLane::kCloud
             : route.from_memory ? RouteLane::kMemory
                                 : RouteLane::kRequest;
    }
  }
  return RouteLane::kMemory;  // refused: 404, 405, 501
}

void RequestReader::refuse(const ServerShared& shared, Connection& connection, int status) {
  // No length can be relied on in a refused head, so the body counts as unbounded.
  connection.announce_body(std::numeric_limits<std::size_t>::max());
  Handler handler(shared, connection);
  try {
    handler.send_error(status);
  } catch (...) {
    // As for a route: this connection closes without a reply.
  }
}

}  // namespace corvanel
