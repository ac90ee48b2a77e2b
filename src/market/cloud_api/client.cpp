#include "market/cloud_api/client.h"

#include <curl/curl.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <string_view>

#include "core/http_get.h"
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

CloudApiError network_error() {
  return CloudApiError("NETWORK_ERROR", "无法连接云端服务", std::nullopt, true);
}

// --- libcurl transport -------------------------------------------------------

// A URL the HTTP client cannot use at all is a value error, not an
// unreachable cloud.
void check_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* scheme = nullptr;
  bool usable = parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  std::string name = scheme ? to_lower_ascii(scheme) : "";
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
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) lines.push_back(name + ": " + value);
  HttpGetResult reply = http_get(url, lines, timeout_seconds);
  if (reply.code == CURLE_OK) return {static_cast<int>(reply.status), std::move(reply.body)};
  if (reply.code == CURLE_OPERATION_TIMEDOUT || (reply.status == 0 && is_no_reply(reply.code))) {
    throw network_error();
  }
  throw IoError(EIO, "云端回复读取失败：" + reply.error);
}

}  // namespace

Transport default_transport() {
  return curl_get;
}

CloudApiClient::CloudApiClient(const std::string& base_url, double timeout, Transport transport)
    : base_url_(strip_trailing_slashes(base_url)),
      timeout_(timeout),
      transport_(transport ? std::move(transport) : default_transport()) {}

void CloudApiClient::set_access_token(const std::optional<std::string>& token) {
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

namespace {

std::vector<std::pair<std::string, std::string>> kline_query(
    const std::string& period, long long limit, const std::optional<std::string>& before) {
  std::vector<std::pair<std::string, std::string>> query = {{"period", period},
                                                            {"limit", std::to_string(limit)}};
  if (before && !before->empty()) query.emplace_back("before", *before);
  return query;
}

// The envelope rules, on the envelope without its `data`.
void check_envelope(int status, const Json& envelope) {
  if (!envelope.is_object() || !envelope.contains("api_version") ||
      envelope["api_version"] != "v1") {
    throw CloudApiError("INCOMPATIBLE_API", "云端API版本不兼容", status, false);
  }
  const Json& error = envelope.contains("error") ? envelope["error"] : Json();
  if (status >= 400 || is_truthy(error)) {
    Json detail = error.is_object() ? error : Json::object();
    Json code = detail.value("code", Json());
    Json message = detail.value("message", Json());
    throw CloudApiError(
        is_truthy(code) ? to_text(code) : "HTTP_ERROR",
        is_truthy(message) ? to_text(message) : "云端请求失败(" + std::to_string(status) + ")",
        status, is_truthy(detail.value("retryable", Json())), envelope.value("request_id", Json()));
  }
}

}  // namespace

Json CloudApiClient::get_kline(const std::string& security_id, const std::string& period,
                               long long limit, const std::optional<std::string>& before) const {
  return get("/api/v1/market/kline/" + encode(security_id, true, false),
             kline_query(period, limit, before));
}

void CloudApiClient::get_kline(const std::string& security_id, const std::string& period,
                               long long limit, const std::optional<std::string>& before,
                               RestartableJsonEvents& data) const {
  get("/api/v1/market/kline/" + encode(security_id, true, false),
      kline_query(period, limit, before), data);
}

Json CloudApiClient::get_trend_life(const std::string& security_id) const {
  return get("/api/v1/analysis/trend-life/" + encode(security_id, true, false), {});
}

Json CloudApiClient::get(const std::string& path, const Query& query) const {
  JsonValueCapture data;  // null when the envelope has none
  get(path, query, data);
  return data.take();
}

void CloudApiClient::get(const std::string& path, const Query& query,
                         RestartableJsonEvents& data) const {
  std::string url = base_url_ + path;
  for (size_t i = 0; i < query.size(); ++i) {
    url += i == 0 ? '?' : '&';
    url += encode(query[i].first, false, true) + "=" + encode(query[i].second, false, true);
  }
  HttpHeaders headers = {{"Accept", "application/json"}};
  if (access_token_) headers["Authorization"] = "Bearer " + *access_token_;

  auto [status, body] = transport_(url, timeout_, headers);
  JsonMemberSplit envelope("data", data);
  if (!read_json_events(body, envelope)) {
    throw CloudApiError("INVALID_RESPONSE", "云端返回了无法解析的数据", status, true);
  }
  check_envelope(status, envelope.take_rest());
}

}  // namespace corvanel
