// Package vexor_cloud_sdk, module client: the client of the cloud market-data
// API, version "v1".
//
// Every operation sends one GET request, unwraps the response envelope and
// returns its `data` member; every failure is a CloudApiError, apart from the
// transport's own pass-through failures (IoError for a connection broken
// while the reply is read, ValidationError for a URL the HTTP client cannot
// use). The client neither retries nor caches: that is the gateway's job.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/cancellation.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/json_member.h"

namespace corvanel {

using HttpHeaders = std::map<std::string, std::string>;

// One HTTP GET exchange: (url, time-out in seconds, headers) -> (final
// status, whole body). Every reply that arrives is returned, whatever its
// status. When no reply can be obtained (unreachable, refused, TLS failure,
// time-out) it throws CloudApiError "NETWORK_ERROR"; when a proxy refuses to
// pass the request on without credentials, "PROXY_AUTH_REQUIRED".
using Transport = std::function<std::pair<int, std::string>(
    const std::string& url, double timeout_seconds, const HttpHeaders& headers)>;

// Where the default transport tells why an exchange with the cloud failed
// (the HTTP client's code and text, or the status of a failure reply): the
// first failure of each kind, then again once a minute has passed since that
// kind was last told. The text never holds a header, so never the token.
// Safe from every request thread.
class ExchangeFailureLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kInterval{60};

  explicit ExchangeFailureLog(std::function<void(const std::string&)> sink,
                              Clock clock = std::chrono::steady_clock::now);

  // Writes "云端请求失败：{reason}" unless `kind` was told less than
  // kInterval ago.
  void record(const std::string& kind, const std::string& reason);

 private:
  std::function<void(const std::string&)> sink_;
  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_told_;
};

// The largest body the cloud honestly sends (2,000 bars) is a few
// megabytes; a larger one is refused as it arrives.
inline constexpr std::size_t kMaxCloudBodyBytes = 64 * 1024 * 1024;
// The whole exchange at most, whatever its waits.
inline constexpr std::chrono::milliseconds kCloudExchangeDeadline = std::chrono::seconds(30);

// What bounds an exchange of the default transport beyond its time-out.
struct CloudExchangeLimits {
  std::chrono::milliseconds deadline = kCloudExchangeDeadline;
  std::size_t max_body = kMaxCloudBodyBytes;
  std::shared_ptr<const Cancellation> cancellation = nullptr;  // none: never cancelled
};

// The transport of core/http_get.h: TLS verified against the system trust
// store, the system's proxy settings, redirects followed to http and https
// only, and a time-out that bounds the connection and each wait for data.
// An exchange past its deadline or cancelled fails as an unreachable cloud
// (NETWORK_ERROR); a body past its limit is an invalid answer
// (INVALID_RESPONSE); a proxy that answers 407 fails with CloudApiError
// "PROXY_AUTH_REQUIRED" "代理服务器要求身份验证". With `failures`, every failed
// exchange and every reply with a status of 400 or more is told there.
Transport default_transport(CloudExchangeLimits limits = {},
                            std::shared_ptr<ExchangeFailureLog> failures = nullptr);

class CloudApiClient {
 public:
  // Trailing "/" of `base_url` are dropped. An empty transport means the
  // default one.
  explicit CloudApiClient(const std::string& base_url, double timeout = 10.0,
                          Transport transport = {});

  // Nothing, or a value that is empty after trimming, clears the token.
  void set_access_token(const std::optional<std::string>& token);

  // No caller in the program; the API offers it.
  Json meta() const;
  Json data_status() const;
  Json search_securities(const std::string& query, long long limit = 20) const;
  // `before` is sent only when given and not empty.
  Json get_kline(const std::string& security_id, const std::string& period = "1d",
                 long long limit = 500, const std::optional<std::string>& before = {}) const;
  // The same request, its `data` member read by `data` as it arrives (the
  // envelope is checked as for every other operation once it is all read).
  void get_kline(const std::string& security_id, const std::string& period, long long limit,
                 const std::optional<std::string>& before, RestartableJsonEvents& data) const;
  Json get_trend_life(const std::string& security_id) const;

  const std::string& base_url() const { return base_url_; }
  double timeout() const { return timeout_; }

 private:
  using Query = std::vector<std::pair<std::string, std::string>>;
  Json get(const std::string& path, const Query& query) const;
  void get(const std::string& path, const Query& query, RestartableJsonEvents& data) const;

  std::string base_url_;
  double timeout_;
  Transport transport_;
  std::optional<std::string> access_token_;
};

}  // namespace corvanel
