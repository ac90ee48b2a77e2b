// One HTTP GET with the program's safe settings: http and https only, also
// after a redirect (at most 10); TLS verified against the system's trust
// store; the system's proxy settings; headers such as Authorization never
// sent on to another host after a redirect; the time-out bounding the
// connection and each wait for data, a deadline the whole exchange, and a
// limit the body, checked as it arrives. libcurl on Linux (which also reads
// the environment's proxy variables), WinHTTP on Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "core/cancellation.h"

namespace corvanel {

enum class HttpFailure {
  kNone,         // a whole reply arrived
  kBadUrl,       // not an http or https URL the client can use; nothing was sent
  kNoReply,      // no reply began: unresolved, refused, TLS failure, closed unanswered
  kTimeout,      // connecting or a wait for data took longer than the time-out, or the
                 // whole exchange longer than its deadline
  kBrokenReply,  // a reply began and broke off, or a redirect led to no usable URL
  kTooLarge,     // the body grew past its limit; what came is dropped
  kCancelled,    // the cancellation was raised before the exchange ended
  kProxyAuth,    // a proxy answered 407: it wants credentials the program does not have
};

struct HttpGetResult {
  HttpFailure failure = HttpFailure::kNone;
  long status = 0;  // the final status; 0 when no reply began
  std::string body;
  std::string error;  // the HTTP client's text for a failure
  // What failed, without details, for a log that names each kind once:
  // "libcurl 7", "WinHTTP 12175", "HTTP 407"; empty when nothing failed.
  std::string failure_kind;

  bool ok() const { return failure == HttpFailure::kNone; }
};

inline constexpr int kMaxRedirects = 10;

struct HttpGetLimits {
  double timeout_seconds = 10.0;  // connecting, and each wait for data
  // The whole exchange, redirects included; zero: none.
  std::chrono::milliseconds deadline{0};
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
  // Looked at while the exchange waits (at least once a second); none: never.
  const Cancellation* cancellation = nullptr;
};

// `header_lines` are "Name: value". Never throws for a network failure: the
// caller decides what a failure means. A 407 from a proxy, to the request or
// to the tunnel of an https URL, is kProxyAuth with status 407.
HttpGetResult http_get(const std::string& url, const std::vector<std::string>& header_lines,
                       const HttpGetLimits& limits);
// With no deadline, no body limit and no cancellation.
inline HttpGetResult http_get(const std::string& url, const std::vector<std::string>& header_lines,
                              double timeout_seconds) {
  return http_get(url, header_lines, HttpGetLimits{timeout_seconds});
}

}  // namespace corvanel
