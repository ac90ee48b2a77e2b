/*
 * Sends GET requests to the cloud API and turns each reply into its `data` member or an exception.
 * The public operations only choose a path and a query; the streaming get() builds the URL and
 * headers, calls the transport and parses the body. While parsing, `data` goes straight to the
 * receiver and the other members are kept for the envelope check. That check runs last, so a
 * receiver may already hold data when get() throws, and its content counts only once get() has
 * returned.
 */
#include "market/cloud_api/client.h"

#include <cerrno>
#include <string_view>
#include <vector>

#include "core/http_get.h"
#include "core/text.h"

namespace corvanel {
namespace {

// There is no status because no usable reply exists, and the error is marked retryable.
CloudApiError network_error() {
  return CloudApiError("NETWORK_ERROR", "无法连接云端服务", std::nullopt, true);
}

// --- the HTTP transport --------------------------------------------------------

std::pair<int, std::string> http_transport(const std::string& url, double timeout_seconds,
                                           const HttpHeaders& headers,
                                           const CloudExchangeLimits& limits,
                                           ExchangeFailureLog* failures) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) lines.push_back(name + ": " + value);
  // The raw cancellation pointer stays valid during the call because `limits` keeps its share of
  // the object.
  HttpGetResult reply = http_get(
      url, lines,
      HttpGetLimits{timeout_seconds, limits.deadline, limits.max_body, limits.cancellation.get()});
  // This comes before the switch because the failure branches throw. A bad URL and a cancellation
  // are left out of the log.
  if (failures && reply.failure != HttpFailure::kNone && reply.failure != HttpFailure::kBadUrl &&
      reply.failure != HttpFailure::kCancelled) {
    failures->record(reply.failure_kind, reply.error);
  }
  switch (reply.failure) {
    case HttpFailure::kNone:
      // Kind and reason are the same text, such as "HTTP 503", so each status has its own quiet
      // interval. The reply is still returned, since its body may carry the error details that
      // check_envelope() reads.
      if (failures && reply.status >= 400) {
        std::string kind = "HTTP " + std::to_string(reply.status);
        failures->record(kind, kind);
      }
      return {static_cast<int>(reply.status), std::move(reply.body)};
    case HttpFailure::kBadUrl:
      // A URL the HTTP client cannot use at all is a value error, not an
      // unreachable cloud.
      throw ValidationError("云端服务地址无效：" + url);
    case HttpFailure::kNoReply:
    case HttpFailure::kTimeout:
    case HttpFailure::kCancelled:
      throw network_error();
    case HttpFailure::kProxyAuth:
      throw CloudApiError("PROXY_AUTH_REQUIRED", "代理服务器要求身份验证", 407, false);
    // A status of 0 means none is known and is passed on as an empty optional.
    case HttpFailure::kTooLarge:
      throw CloudApiError(
          "INVALID_RESPONSE", "云端返回了无法解析的数据",
          reply.status ? std::optional<int>(static_cast<int>(reply.status)) : std::nullopt, true);
    // Leaves the switch for the IoError below, which keeps a reply broken midway apart from the
    // CloudApiError cases.
    case HttpFailure::kBrokenReply:
      break;
  }
  throw IoError(EIO, "云端回复读取失败：" + reply.error);
}

}  // namespace

// The sink may be empty, as record() tests it, but the clock must be callable.
ExchangeFailureLog::ExchangeFailureLog(std::function<void(const std::string&)> sink, Clock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {}

// The lock covers only the table of times. The sink runs after it is released, so a slow sink does
// not block other threads, but it may be called by several at once.
void ExchangeFailureLog::record(const std::string& kind, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    auto now = clock_();
    auto [last, first] = last_told_.try_emplace(kind, now);
    if (!first) {
      // A suppressed failure leaves the stored time alone. Told at 0 s, a kind is silent at 59 s
      // and told again at 60 s, even if it fails constantly in between.
      if (now - last->second < kInterval) return;
      last->second = now;
    }
  }
  if (sink_) sink_("云端请求失败：" + reason);
}

Transport default_transport(CloudExchangeLimits limits,
                            std::shared_ptr<ExchangeFailureLog> failures) {
  // The closure owns its limits and a share of the log, so the transport can outlive the caller's
  // own copies.
  return [limits = std::move(limits), failures = std::move(failures)](
             const std::string& url, double timeout_seconds, const HttpHeaders& headers) {
    return http_transport(url, timeout_seconds, headers, limits, failures.get());
  };
}

CloudApiClient::CloudApiClient(const std::string& base_url, double timeout, Transport transport)
    : base_url_(strip_trailing_slashes(base_url)),
      timeout_(timeout),
      transport_(transport ? std::move(transport) : default_transport()) {}

// The old token is dropped first, so a missing or blank value leaves none and no Authorization
// header is sent.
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

// Values are passed raw because get() encodes them; encoding here would do it twice.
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
  // The version is checked before the status, so a 404 whose JSON lacks "api_version" is reported
  // as INCOMPATIBLE_API, not as an HTTP error.
  if (!envelope.is_object() || !envelope.contains("api_version") ||
      envelope["api_version"] != "v1") {
    throw CloudApiError("INCOMPATIBLE_API", "云端API版本不兼容", status, false);
  }
  const Json& error = envelope.contains("error") ? envelope["error"] : Json();
  // Either sign is enough: an error member fails a reply with status 200, and status 503 without
  // details gives "HTTP_ERROR" with the status in the message.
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

// The colon in "SH:600519" is kept, while a "/" becomes %2F and cannot add a path segment.
Json CloudApiClient::get_kline(const std::string& security_id, const std::string& period,
                               long long limit, const std::optional<std::string>& before) const {
  return get("/api/v1/market/kline/" + percent_encode(security_id, true),
             kline_query(period, limit, before));
}

void CloudApiClient::get_kline(const std::string& security_id, const std::string& period,
                               long long limit, const std::optional<std::string>& before,
                               RestartableJsonEvents& data) const {
  get("/api/v1/market/kline/" + percent_encode(security_id, true),
      kline_query(period, limit, before), data);
}

Json CloudApiClient::get_trend_life(const std::string& security_id) const {
  return get("/api/v1/analysis/trend-life/" + percent_encode(security_id, true), {});
}

// Runs the streaming form with a capturing receiver, so both forms share the same checks.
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
    url += percent_encode(query[i].first, false, true) + "=" +
           percent_encode(query[i].second, false, true);
  }
  HttpHeaders headers = {{"Accept", "application/json"}};
  if (access_token_) headers["Authorization"] = "Bearer " + *access_token_;

  auto [status, body] = transport_(url, timeout_, headers);
  JsonMemberSplit envelope("data", data);
  // Text that is not JSON fails here whatever its status, so an HTML page sent with a 502 becomes
  // INVALID_RESPONSE carrying 502.
  if (!read_json_events(body, envelope)) {
    throw CloudApiError("INVALID_RESPONSE", "云端返回了无法解析的数据", status, true);
  }
  // The rest of the envelope is complete only after the whole body has been read.
  check_envelope(status, envelope.take_rest());
}

}  // namespace corvanel
