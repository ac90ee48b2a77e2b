/*
 * Builds GET requests for the cloud's endpoints and unwraps the JSON envelope of each reply. The
 * public calls differ only in path and query; all of them end in get(), which adds the headers,
 * calls the transport and returns the envelope's "data" or throws. The transport is a replaceable
 * function from URL, time-out and headers to status and body, with libcurl as the default. It
 * hands back any HTTP status as a normal result, and get() decides what counts as an error.
 */
#include "market/vexor_cloud_sdk/client.h"

#include <curl/curl.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <string_view>

#include "core/text.h"

namespace corvanel {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~';
}

// Percent-encodes the UTF-8 bytes of `text`; `colon_safe` keeps ":" (path
// segments), `space_as_plus` writes a space as "+" (form encoding).
std::string encode(std::string_view text, bool colon_safe, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned bytes keep both hex indexes within 0 to 15: 0xE4 gives kHex[14] and kHex[4], so
  // "%E4".
  for (unsigned char c : text) {
    if (is_unreserved(c) || (colon_safe && c == ':')) {
      out += static_cast<char>(c);
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// No status is given because no usable reply exists; the final true marks the error as worth a
// retry.
CloudApiError network_error() {
  return CloudApiError("NETWORK_ERROR", "无法连接云端服务", std::nullopt, true);
}

// --- libcurl transport -------------------------------------------------------

void ensure_curl_initialised() {
  // curl_global_init is not safe to race; a function-local static runs once.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

// libcurl calls this once per received piece, and a return value other than the piece's size would
// abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// A URL the HTTP client cannot use at all is a value error, not an
// unreachable cloud.
void check_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* scheme = nullptr;
  // With flags 0 libcurl neither guesses nor adds a scheme, so "example.com/x" is refused here.
  bool usable = parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  std::string name = scheme ? to_lower_ascii(scheme) : "";
  // The scheme is libcurl's allocation and is freed before the throw below; freeing null is
  // allowed.
  curl_free(scheme);
  if (!usable || (name != "http" && name != "https")) {
    throw ValidationError("云端服务地址无效：" + url);
  }
}

// Failures where no reply was obtained at all.
bool is_no_reply(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

std::pair<int, std::string> curl_get(const std::string& url, double timeout_seconds,
                                     const HttpHeaders& headers) {
  check_url(url);
  ensure_curl_initialised();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw IoError(ENOMEM, "无法创建云端连接");
  curl_slist* list = nullptr;
  // Owns the header list until after the transfer, since libcurl keeps only the pointer it is
  // given.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(nullptr,
                                                                         curl_slist_free_all);
  for (const auto& [name, value] : headers) {
    curl_slist* next = curl_slist_append(list, (name + ": " + value).c_str());
    if (!next) throw IoError(ENOMEM, "无法创建云端请求");
    list = next;
    // Appending returns the same head once the list is not empty. Without the release, reset()
    // would free the very list it is about to hold.
    list_guard.release();
    list_guard.reset(list);
  }
  std::string body;
  char error_text[CURL_ERROR_SIZE] = "";
  // The time-out bounds the connection attempt, and, as a stall of the
  // transfer below 1 byte/s, each wait for data; it is not a limit on the
  // whole exchange. The stall bound counts whole seconds, at least one.
  long timeout_ms = std::lround(std::max(timeout_seconds, 0.001) * 1000.0);
  // A time-out of 2.3 gives 2300 ms for connecting and 3 s for a stall; 0.2 gives 200 ms and 1 s.
  // The lower bounds matter because libcurl reads 0 as its default connect time-out and as no
  // stall check.
  long stall_seconds = std::max(1L, static_cast<long>(std::ceil(timeout_seconds)));
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Custom Authorization headers are dropped on a redirect to another host or
  // port; keep it that way.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  CURLcode result = curl_easy_perform(h);
  // Stays 0 when no response status line arrived, which the test for an unreachable cloud below
  // relies on.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (result == CURLE_OK) return {static_cast<int>(status), std::move(body)};
  // A time-out counts as a network error even after the status arrived. The other codes do so only
  // without one: a receive error after status 200 becomes the IoError below.
  if (result == CURLE_OPERATION_TIMEDOUT || (status == 0 && is_no_reply(result))) {
    throw network_error();
  }
  // The buffer holds the more specific text but may stay empty, so the general text for the code
  // stands in.
  std::string detail = error_text[0] ? error_text : curl_easy_strerror(result);
  throw IoError(EIO, "云端回复读取失败：" + detail);
}

}  // namespace

Transport default_transport() {
  return curl_get;
}

// Trailing slashes go because each path starts with one, and an empty transport selects libcurl.
CloudApiClient::CloudApiClient(const std::string& base_url, double timeout, Transport transport)
    : base_url_(strip_trailing_slashes(base_url)),
      timeout_(timeout),
      transport_(transport ? std::move(transport) : default_transport()) {}

void CloudApiClient::set_access_token(const std::optional<std::string>& token) {
  // Cleared first, so a missing or blank token removes the earlier one and later requests carry no
  // Authorization header.
  access_token_.reset();
  if (!token) return;
  std::string trimmed = trim(*token);
  if (!trimmed.empty()) access_token_ = std::move(trimmed);
}

Json CloudApiClient::meta() const {
  return get("/api/v1/meta", {});
}

Json CloudApiClient::data_status() const {
  return get("/api/v1/data/status", {});
}

Json CloudApiClient::search_securities(const std::string& query, long long limit) const {
  return get("/api/v1/securities/search", {{"q", query}, {"limit", std::to_string(limit)}});
}

Json CloudApiClient::get_kline(const std::string& security_id, const std::string& period,
                               long long limit, const std::optional<std::string>& before) const {
  Query query = {{"period", period}, {"limit", std::to_string(limit)}};
  if (before && !before->empty()) query.emplace_back("before", *before);
  // The identifier stays one path segment: "XSHG:600519" keeps its colon, while a "/" would become
  // "%2F".
  return get("/api/v1/market/kline/" + encode(security_id, true, false), query);
}

Json CloudApiClient::get_trend_life(const std::string& security_id) const {
  return get("/api/v1/analysis/trend-life/" + encode(security_id, true, false), {});
}

// Checks the reply in a fixed order: readable JSON, then the API version, then the error, then the
// data. An HTML page sent with status 502 is therefore INVALID_RESPONSE rather than HTTP_ERROR,
// with 502 kept as the status.
Json CloudApiClient::get(const std::string& path, const Query& query) const {
  std::string url = base_url_ + path;
  for (size_t i = 0; i < query.size(); ++i) {
    url += i == 0 ? '?' : '&';
    url += encode(query[i].first, false, true) + "=" + encode(query[i].second, false, true);
  }
  HttpHeaders headers = {{"Accept", "application/json"}};
  if (access_token_) headers["Authorization"] = "Bearer " + *access_token_;

  auto [status, body] = transport_(url, timeout_, headers);
  std::optional<Json> envelope = parse_json(body);
  if (!envelope) {
    throw CloudApiError("INVALID_RESPONSE", "云端返回了无法解析的数据", status, true);
  }
  // Tested before the error member, whose layout is only relied on for "v1". A retry would meet
  // the same version, hence not retryable.
  if (!envelope->is_object() || !envelope->contains("api_version") ||
      (*envelope)["api_version"] != "v1") {
    throw CloudApiError("INCOMPATIBLE_API", "云端API版本不兼容", status, false);
  }
  const Json& error = envelope->contains("error") ? (*envelope)["error"] : Json();
  // Either sign is enough: a filled error member fails the call even with status 200, and status
  // 404 fails it even without one.
  if (status >= 400 || is_truthy(error)) {
    // An error that is no object, such as a plain string, is replaced by an empty one, so the
    // lookups below fall back: with status 500 the code is "HTTP_ERROR" and the message ends in
    // "(500)".
    Json detail = error.is_object() ? error : Json::object();
    Json code = detail.value("code", Json());
    Json message = detail.value("message", Json());
    throw CloudApiError(
        is_truthy(code) ? to_text(code) : "HTTP_ERROR",
        is_truthy(message) ? to_text(message) : "云端请求失败(" + std::to_string(status) + ")",
        status, is_truthy(detail.value("retryable", Json())),
        envelope->value("request_id", Json()));
  }
  // A successful envelope without "data" gives a null Json, not an exception.
  return envelope->value("data", Json());
}

}  // namespace corvanel
