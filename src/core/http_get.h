// One HTTP GET with the program's safe settings, on libcurl: http and https
// only, also after a redirect (at most 10); TLS verified against the system's
// trust store; the system's and the environment's proxies; headers such as
// Authorization never sent on to another host after a redirect; the time-out
// bounding the connection and, as a stall below 1 byte/s counted in whole
// seconds, each wait for data.
#pragma once

#include <string>
#include <vector>

#include <curl/curl.h>

namespace corvanel {

struct HttpGetResult {
  CURLcode code = CURLE_OK;  // CURLE_OK: a whole reply arrived
  long status = 0;           // the final status; 0 when no reply began
  std::string body;
  std::string error;  // libcurl's text for a failure
};

// `header_lines` are "Name: value". Never throws for a network failure: the
// caller decides what a failure means.
HttpGetResult http_get(const std::string& url, const std::vector<std::string>& header_lines,
                       double timeout_seconds);

}  // namespace corvanel
