// The sample cloud's answers: the cloud market-data API, version "v1", over
// the sample market, with its response envelope, its bearer-token check and
// faults injected by path for tests.
//
// API (every answer is {"api_version": "v1", "data", "error", "request_id"}):
//   GET /api/v1/meta
//   GET /api/v1/data/status
//   GET /api/v1/securities/search?q=&limit=       limit 1-50, default 20
//   GET /api/v1/market/kline/{id}?period=&limit=&before=
//       period 1m 5m 15m 30m 60m 1d 1w 1mo (default 1d); limit 1-2000
//       (default 500); before: only bars stamped earlier than it, the latest
//       `limit` of them, ascending; has_more tells whether older ones exist.
//   GET /api/v1/analysis/trend-life/{id}
//       the trend-life document of the security's sample daily bars, computed
//       against the trend reference given with the options; 503
//       TREND_REFERENCE_UNAVAILABLE without one.
//
// Test control, only when enabled and only from a loopback peer:
//   POST /__control/fault?path=PREFIX&kind=KIND   sets (kind "none" clears)
//   POST /__control/session?minutes=N             the data date's session has
//       traded N minutes (0-240): its bars change as N grows, as they do
//       while the exchanges trade; 0 is a session not yet opened, 240 a
//       closed one
//   POST /__control/reset                         clears every fault and
//       closes the session
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/local_trend_reference.h"
#include "sample_market.h"

namespace corvanel {

// What requests under `path_prefix` get instead of (or before) their answer.
struct SampleFault {
  enum class Kind {
    kStatus,      // that status with an error envelope
    kNotJson,     // status 200 with an HTML body
    kDelay,       // waits `value` ms, then answers normally
    kDrop,        // closes the connection without a reply
    kBadVersion,  // a well-formed envelope with api_version "v0"
    kEmpty,       // success with an empty `items`
  };
  std::string path_prefix;
  Kind kind = Kind::kStatus;
  int value = 0;  // the status, or the delay in milliseconds
};

// KIND is status:NNN, notjson, delay:MS, drop, badversion or empty.
std::optional<SampleFault> make_fault(std::string path_prefix, std::string_view kind);
// "PREFIX=KIND", the form of the command line.
std::optional<SampleFault> parse_fault(std::string_view option);

struct SampleRequest {
  std::string method;
  std::string target;
  std::string authorization;
  bool from_loopback = false;
};

struct SampleReply {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  int delay_ms = 0;   // wait before answering
  bool drop = false;  // close without answering
};

struct SampleCloudOptions {
  std::string token;  // when not empty, every API request must carry "Bearer {token}"
  std::vector<SampleFault> faults;
  bool control = false;  // enables /__control/
  // The trend reference file behind the trend-life endpoint; loaded on first
  // use, and tried again while it is missing or invalid.
  std::optional<std::filesystem::path> trend_reference;
};

// Shared by all connection threads.
class SampleCloud {
 public:
  SampleCloud(SampleMarket market, SampleCloudOptions options);

  SampleReply handle(const SampleRequest& request);

 private:
  SampleReply control(const SampleRequest& request, std::string_view path, std::string_view query);
  std::optional<SampleFault> fault_for(std::string_view path);
  SampleReply route(const SampleRequest& request, std::string_view path, std::string_view query,
                    const std::string& request_id) const;
  SampleReply control_reply() const;
  std::string next_request_id();
  Json trend_life_data(std::string_view path_id) const;

  const SampleMarket market_;
  const std::string token_;
  const bool control_;
  const std::unique_ptr<LocalTrendReference> trend_reference_;  // null: none given
  std::mutex faults_mutex_;
  std::vector<SampleFault> faults_;
  std::atomic<unsigned long long> requests_{0};
  std::atomic<int> traded_minutes_{kSessionMinutes};
};

}  // namespace corvanel
