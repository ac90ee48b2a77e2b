// The market gateway between the page server and the cloud API.
//
// It maps the page's six-digit codes and period names onto the cloud's,
// checks and normalises every bar, keeps every good cloud answer as a
// snapshot below "{cache folder}/cloud_market", and when the cloud fails
// answers from the last snapshot of the same request (marked cached and
// stale), for bars then from a legacy cache file, else with a failure reply.
//
// Trend-life results come from the local trend reference first, then from
// the cloud, then from the last stored result of the security.
//
// Bars are read from the cloud's answer, a snapshot or a legacy file straight
// into checked records, and replies and snapshots are written from those, so
// that a series of bars never becomes a document tree. A fresh answer stands
// whether or not its snapshot can be written: a failed write is logged once
// per file and the previous snapshot stays.
//
// A gateway holds only its configuration, the local trend reference (which
// guards its own state), the log of failed writes, the cancellation of its
// cloud exchanges and the K-line exchanges in flight (each guarding its own
// state): it is shared by all request threads. Every call builds its own
// client with the token of the moment; snapshot files are published by
// atomic rename.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "analytics/local_trend_reference.h"
#include "core/json.h"
#include "market/cloud_api/client.h"

namespace corvanel {

struct KlineRecord;
struct TrendResult;
class SnapshotWriter;
template <typename Value>
class SingleFlight;

// The current bearer token, or nothing.
using TokenProvider = std::function<std::optional<std::string>()>;

struct GatewayOptions {
  double timeout = 12.0;
  // The HTTP exchange of every client the gateway builds; empty means the
  // default transport.
  Transport transport;
  // The gateway clock, "2025-03-03T15:04:05+08:00"; empty means the machine's
  // local time.
  std::function<std::string()> clock = {};
  // Where the gateway tells what it cannot tell the page (the startup log):
  // a snapshot that could not be written, once per file. Empty: nowhere.
  std::function<void(const std::string&)> log = {};
  // The whole exchange of the default transport at most; past it the
  // attempt fails as an unreachable cloud and the fallback answers.
  std::chrono::milliseconds exchange_deadline = kCloudExchangeDeadline;
};

// A reply as the page receives it: its text in reply style, and whether its
// `ok` is true. A fresh trend-life answer also carries the snapshot it
// leaves, which keep_snapshot() writes before the reply is sent (a fresh
// K-line answer comes with its snapshot already stored); the fresh answer
// stands whether or not the write works.
struct GatewayReply {
  bool ok = false;
  std::string body;
  std::filesystem::path snapshot_path = {};
  std::function<std::string()> snapshot = {};  // its text; empty: none to write
};

// Where a gateway built without a trend reference of its own discovers one
// (LocalTrendReference::discover). Left empty, the reference is unavailable.
struct TrendReferenceLocation {
  std::optional<std::string> env_value;  // VEXOR_TREND_REFERENCE as read at start-up
  std::filesystem::path default_path;    // the shipped trend_data file
};

// The daily bars a page posts with a trend-life request, prepared as they
// were read (prepare_daily_bars).
struct PostedBars {
  bool none = true;  // nothing, or an empty array
  std::vector<DailyBar> prepared = {};

  static PostedBars from_json(const Json& bars);
};

// The body of POST /api/trend-life.
struct TrendLifeRequest {
  Json rest;                       // the object without its bars: code, type
  std::optional<PostedBars> bars;  // nothing: not an object, or bars no array
};

class CloudMarketGateway {
 public:
  // `cache_folder` is the data folder's "cache"; legacy files lie directly in
  // it, snapshots below its "cloud_market".
  // The local trend reference is discovered at `trend_reference_location`,
  // or is the one given.
  CloudMarketGateway(std::string cloud_api_base, std::filesystem::path cache_folder,
                     TokenProvider token_provider, GatewayOptions options = {},
                     const TrendReferenceLocation& trend_reference_location = {});
  CloudMarketGateway(std::string cloud_api_base, std::filesystem::path cache_folder,
                     TokenProvider token_provider, GatewayOptions options,
                     std::shared_ptr<LocalTrendReference> trend_reference);
  ~CloudMarketGateway();  // waits for the work start_background_work() began

  // What the program does once at start, on a thread of its own, each step
  // told to the log: removes temporary files that an interrupted write left
  // in the cache folders more than an hour ago (a younger one may be another
  // instance's), then loads the local trend reference (a request that comes
  // earlier waits for it).
  void start_background_work();

  // At shutdown: the default transport's exchanges in progress end at once
  // (within a second), and every later one fails as an unreachable cloud, so
  // that routes waiting on the cloud answer from stored data and return.
  void cancel_cloud_exchanges() { cancellation_->cancel(); }

  // "XSHG:600519" from ("600519", "stock"); a code with ":" is taken over
  // trimmed and upper-cased. Throws ValidationError "请输入6位证券代码".
  static std::string security_id(std::string_view code, std::string_view security_type = "stock");

  // Page period -> cloud period ("1d" for anything unknown), and back
  // ("daily" for anything unknown).
  static std::string cloud_period(std::string_view page_period);
  static std::string page_period(std::string_view cloud_period);

  // The K-line payload {ok true, bars, period, history, cached, stale,
  // source, data_status}, or the unavailable reply {ok false, error,
  // data_status}. Throws only the ValidationError of security_id.
  // Identical requests in flight share one cloud exchange: those asked
  // (`asked_at`, when the request arrived) while it runs get its answer.
  GatewayReply kline_reply(
      std::string_view code, std::string_view security_type, std::string_view period,
      long long limit = 500, const std::optional<std::string>& before = {},
      std::chrono::steady_clock::time_point asked_at = std::chrono::steady_clock::now()) const;
  // Writes the snapshot a reply carries (a failure is logged, once per file)
  // and drops it from the reply.
  void keep_snapshot(GatewayReply& reply) const;

  // kline_reply() with its snapshot kept, as a document.
  Json fetch_kline(std::string_view code, std::string_view security_type, std::string_view period,
                   long long limit = 500, const std::optional<std::string>& before = {}) const;

  // {ok, items, cached, data_status} or {ok false, error}.
  Json search(std::string_view query, long long limit = 20) const;

  // {ok true, data} with the cloud's data status, or {ok false, error}.
  Json data_status() const;

  // The trend-life result of one security, from the local reference for the
  // daily `bars` (null: none), else the cloud, else the stored result:
  // {ok, result, cached, stale[, calculation_mode "local" | fallback_error]}
  // or {ok false, error "趋势寿命暂不可用：{reasons joined by ；}"}. Throws only
  // the ValidationError of security_id.
  Json fetch_trend_life(std::string_view code, std::string_view security_type = "stock",
                        const Json& bars = nullptr) const;
  // The same as the route sends it, with its snapshot still to keep; `bars`
  // null for none.
  GatewayReply trend_life_reply(std::string_view code, std::string_view security_type,
                                const PostedBars* bars) const;
  // A POST body read in one pass, its bars prepared on the way; nothing when
  // it is not JSON.
  static std::optional<TrendLifeRequest> read_trend_life_request(std::string_view body);

  const std::string& cloud_api_base() const { return cloud_api_base_; }
  const std::filesystem::path& cache_root() const { return cache_root_; }
  double timeout() const { return options_.timeout; }
  LocalTrendReference& trend_reference() const { return *trend_reference_; }

 private:
  CloudApiClient client() const;
  std::string now() const;
  std::filesystem::path cache_path(std::string_view key, std::string_view period_segment,
                                   long long limit,
                                   const std::optional<std::string>& end_date) const;
  std::optional<KlineRecord> read_legacy_cache(std::string_view code,
                                               std::string_view security_type,
                                               const std::string& cloud_period, long long limit,
                                               const std::optional<std::string>& end_date) const;
  KlineRecord fetch_kline_from_cloud(const std::string& security_id,
                                     const std::string& cloud_period,
                                     std::string_view client_period, long long limit,
                                     const std::optional<std::string>& before) const;
  GatewayReply trend_life_from_reference(const std::string& security_id, const PostedBars* bars,
                                         const std::filesystem::path& path) const;
  GatewayReply trend_life_from_cloud(const std::string& security_id,
                                     const std::filesystem::path& path) const;
  GatewayReply fresh_trend_reply(TrendResult result,
                                 std::initializer_list<std::pair<const char*, Json>> after,
                                 std::filesystem::path path) const;
  // The stored trend-life snapshot with its result accepted again; nothing
  // when it is missing, damaged or its result is rejected.
  static std::optional<Json> read_trend_cache(const std::filesystem::path& path,
                                              const std::string& security_id);

  std::string cloud_api_base_;
  std::filesystem::path cache_folder_;
  std::filesystem::path cache_root_;
  TokenProvider token_provider_;
  GatewayOptions options_;
  std::shared_ptr<SnapshotWriter> snapshots_;
  std::shared_ptr<LocalTrendReference> trend_reference_;  // never null
  std::shared_ptr<Cancellation> cancellation_ = std::make_shared<Cancellation>();
  // Identical K-line requests in flight share one cloud exchange.
  std::shared_ptr<SingleFlight<std::shared_ptr<const KlineRecord>>> kline_flights_;
  std::shared_ptr<std::jthread> background_;
};

}  // namespace corvanel
