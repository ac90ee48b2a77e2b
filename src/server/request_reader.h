// The request reader: turns the bytes of one connection into a Handler and
// runs it through the handler type's entry point for its method.
//
// A request head is the request line and the header lines up to the empty
// line, at most kMaxHeadBytes in all. The body is not read here: a route
// reads what it needs through Handler::body(), after the gate has decided.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel {

class Connection;
struct ServerShared;

// The request line and the headers together; the request line alone may use
// all of it.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

struct RequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
};

// The length of the head at the start of `bytes`, up to and including the
// empty line (CR LF CR LF); nothing while it is incomplete. `searched` is how
// many bytes an earlier call saw without finding the end.
std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t searched = 0);

// Parses a complete head (as find_head_end delimits it). Gives 0 and fills
// `head`, or the status of the refusal (400) for a head that is not
// HTTP/1.x: a request line other than "METHOD SP target SP HTTP/d.d", a
// method or header name that is not a token, control characters, a folded
// or colonless header line, a bare line feed.
int parse_request_head(std::string_view bytes, RequestHead& head);

// The status of the refusal of a head that did not end within kMaxHeadBytes:
// 414 while the request line itself is incomplete, else 431.
int oversized_head_status(std::string_view bytes);

// The threads that may serve a request, by its route.
enum class RouteLane {
  kMemory,   // answers from memory, never waiting: any thread, an accepting one too
  kRequest,  // may wait on a file or the key store: a request thread
  kCloud,    // may wait on the cloud: a cloud thread, so that a request thread
             // is always left for the others
};

struct RequestReader {
  // Serves the request whose head is the first `head_size` bytes read on
  // `connection`: refuses a malformed head, otherwise builds the Handler and
  // calls do_GET, do_POST or do_DELETE, or refuses any other method with
  // 501. An error that escapes a route ends the request without a reply.
  static void serve(const ServerShared& shared, Connection& connection, std::string_view bytes,
                    std::size_t head_size);
  // The lane of the route for this complete head: kMemory for the web
  // folder's files, the built-in answers and refusals of any kind.
  static RouteLane lane(std::string_view head);
  // Answers a request that cannot be read with the standard error reply.
  static void refuse(const ServerShared& shared, Connection& connection, int status);
};

}  // namespace corvanel
