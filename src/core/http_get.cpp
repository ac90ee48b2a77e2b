/*
 * Runs one blocking GET on a libcurl easy handle made for this call: the header lines become a
 * curl list, the options are set, and the transfer appends the reply to the result's body through
 * a callback. The handle and the list are freed on every return path by their owners. A failure is
 * told by the result's code and error text.
 */
#include "core/http_get.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace corvanel {
namespace {

void ensure_curl_initialised() {
  // curl_global_init is not safe to race; a function-local static runs once.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

size_t collect_body(char* data, size_t size, size_t count, void* sink) {
  // libcurl takes a count other than the one it offered as a write error and ends the transfer, so
  // the full size is returned.
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

struct HeaderList {
  ~HeaderList() { curl_slist_free_all(list); }
  curl_slist* list = nullptr;
};

}  // namespace

HttpGetResult http_get(const std::string& url, const std::vector<std::string>& header_lines,
                       double timeout_seconds) {
  ensure_curl_initialised();
  HttpGetResult result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  HeaderList headers;
  for (const std::string& line : header_lines) {
    curl_slist* next = curl_slist_append(headers.list, line.c_str());
    // A failed append leaves the old list intact. Dropping the handle leads to the out-of-memory
    // return below, and keeping the old head lets HeaderList free it.
    if (!next) curl.reset();
    headers.list = next ? next : headers.list;
  }
  if (!curl) {
    result.code = CURLE_OUT_OF_MEMORY;
    result.error = curl_easy_strerror(result.code);
    return result;
  }
  char error_text[CURL_ERROR_SIZE] = "";
  // For 2.5 s this gives 2500 ms to connect and 3 s without data; the floor of 1 ms matters
  // because libcurl reads 0 as its own default.
  long timeout_ms = std::lround(std::max(timeout_seconds, 0.001) * 1000.0);
  long stall_seconds = std::max(1L, static_cast<long>(std::ceil(timeout_seconds)));
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  result.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  if (result.code != CURLE_OK) {
    result.error = error_text[0] ? error_text : curl_easy_strerror(result.code);
  }
  return result;
}

}  // namespace corvanel
