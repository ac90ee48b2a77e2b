/*
 * Answers requests for K-lines, security searches and the data status from the cloud, and falls
 * back on stored data when the cloud fails. A K-line request is first reduced to an id, a cloud
 * period and a clamped limit; identical requests then share one exchange, which builds a
 * KlineRecord and hands it to the snapshot writer. When try_cloud_attempt catches a failure, the
 * snapshot under the same path answers, then a legacy file, then an "unavailable" reply. A search
 * has only its snapshot to fall back on, and the data status has nothing. A background thread
 * clears old temporary files and reports on the local trend reference.
 */
#include "market/cloud_market_gateway.h"

#include "market/cloud_attempt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/errors.h"
#include "core/files.h"
#include "core/local_time.h"
#include "core/text.h"
#include "market/normalized_bars.h"
#include "market/single_flight.h"
#include "market/snapshot_cache.h"

namespace corvanel {
namespace fs = std::filesystem;

// What a K-line payload is built from: a snapshot's members but its bars
// (with "bars" in their place when it is written), and its bars.
struct KlineRecord {
  // In a record built here "bars" is null and only marks the place where write_with_bars puts the
  // series.
  Json members;
  // kline_payload takes the first and last bar without a check, so whoever builds a record must
  // refuse an empty series first.
  BarSeries bars;  // at least one
};

namespace {

constexpr const char* kCloudSource = "Cloud API";
// The cache folder's folder for the local trend reference's compiled form.
constexpr const char* kReferenceFolder = "trend_reference";

// --- records and replies -----------------------------------------------------

// Writes `object` with the series in place of its member "bars".
std::string write_with_bars(const Json& object, const BarSeries& bars, JsonStyle style) {
  std::string out;
  // An estimate that saves regrowing the text: 500 bars reserve 81024 bytes. A longer text still
  // fits, at the cost of another allocation.
  out.reserve(bars.size() * 160 + 1024);
  JsonWriter writer(style, out);
  writer.begin_object();
  for (const auto& [name, value] : object.items()) {
    writer.key(name);
    // The stored value of "bars" is ignored. An object without that member would be written
    // without its bars, which is why the builders set it to null.
    if (name == "bars") {
      write_bars(writer, bars);
    } else {
      writer.value(value);
    }
  }
  writer.end_object();
  return out;
}

// `source_bar_date` is the last bar's stamp; null for records without bars.
Json data_status_block(const Json& snapshot, const Json& source_bar_date, bool cached,
                       const std::string& failure = "") {
  const Json& updated_at = member(snapshot, "saved_at");
  const Json& source = member(snapshot, "source");
  const Json& quality = member(snapshot, "quality");
  // A quality that isn't an object has no status to read, and the block then says "validated".
  Json status = quality.is_object() ? member(quality, "status") : Json();
  Json block = Json::object();
  // "state", "cached" and "stale" all follow the one flag, as do the message and the failure text:
  // a fresh block has null for "fallback_error".
  block["state"] = cached ? "cached" : "fresh";
  block["source"] = is_truthy(source) ? source : Json(kCloudSource);
  block["updated_at"] = updated_at;
  block["fetched_at"] = updated_at;
  block["source_bar_date"] = source_bar_date;
  block["quality"] = is_truthy(status) ? status : Json("validated");
  block["cached"] = cached;
  block["stale"] = cached;
  block["message"] = cached ? "云端不可用，正在显示上次成功数据。" : "云端数据已校验。";
  block["fallback_error"] = cached ? Json(failure) : Json();
  return block;
}

GatewayReply kline_payload(const KlineRecord& record, bool cached,
                           const std::string& failure = "") {
  // Turns a record, fresh or stored, into the page's reply. Both go through here, so they have the
  // same shape and differ in the flags and the status block.
  const Json& snapshot = record.members;
  const Json& period = member(snapshot, "period");
  const Json& source = member(snapshot, "source");
  Json payload = Json::object();
  payload["ok"] = true;
  payload["bars"] = nullptr;  // written from the record
  // Back from the cloud's name to the page's: "1d" becomes "daily", and so does a record without a
  // period.
  payload["period"] =
      CloudMarketGateway::page_period(is_truthy(period) ? to_text(period) : std::string("1d"));
  // The bars run from oldest to newest: the first gives the start of the history, the last the
  // date in the status block.
  payload["history"] = {{"has_more", is_truthy(member(snapshot, "has_more"))},
                        {"earliest_date", record.bars.front().date()}};
  payload["cached"] = cached;
  payload["stale"] = cached;
  payload["source"] = is_truthy(source) ? source : Json(kCloudSource);
  payload["data_status"] =
      data_status_block(snapshot, Json(record.bars.back().time), cached, failure);
  return {true, write_with_bars(payload, record.bars, JsonStyle::kReply)};
}

// The last resort of a K-line request. The false beside the body repeats the "ok" inside it, so a
// caller needn't parse the text to know.
GatewayReply unavailable_reply(const std::string& failure) {
  Json status = Json::object();
  status["state"] = "unavailable";
  status["source"] = kCloudSource;
  status["updated_at"] = nullptr;
  status["message"] = "未取得可回退的本地成功数据。";
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = "云端行情暂不可用：" + failure;
  reply["data_status"] = std::move(status);
  return {false, write_json(reply)};
}

// The stamp of the last bar of a document's "bars", for a search snapshot
// (which normally has none): its time, else its date, else null.
Json last_bar_date(const Json& snapshot) {
  const Json& bars = member(snapshot, "bars");
  // Each test protects the next: back() needs a non-empty array, and the members below need an
  // object.
  if (!bars.is_array() || bars.empty() || !bars.back().is_object()) return Json();
  const Json& time = member(bars.back(), "time");
  const Json& date = member(bars.back(), "date");
  return is_truthy(time) ? time : is_truthy(date) ? date : Json();
}

// Has no "data_status", unlike the failure reply for K-lines.
Json failure_reply(const std::string& error) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = error;
  return reply;
}

// A stored K-line snapshot or legacy file: its bars checked again, its other
// members as stored; nothing when it is missing, damaged, not an object or
// has no good bars. Of a snapshot, the latest `keep_latest` bars are kept
// (and then `has_more` is true when older ones were left out).
std::optional<KlineRecord> read_bar_file(const fs::path& path, size_t keep_latest = SIZE_MAX) {
  std::optional<std::string> text = read_file(path);
  if (!text) return std::nullopt;
  std::optional<BarDocument> document = read_bar_document(*text, "bars", keep_latest);
  // A single failed condition rejects the whole file, so the caller moves on to its next source
  // and doesn't show part of a damaged one.
  if (!document || !document->rest.is_object() || document->failure || document->bars.empty()) {
    return std::nullopt;
  }
  // Only ever raises the flag: when nothing was left out, the stored `has_more` stands.
  if (document->dropped_older) document->rest["has_more"] = true;
  return KlineRecord{std::move(document->rest), std::move(document->bars)};
}

// The startup log's entry for the load of the local trend reference.
std::string reference_log_text(const LocalTrendReference& reference,
                               const LocalTrendReference::LoadReport& report) {
  // Returns before path() is dereferenced, so only a ready reference needs to have one.
  if (!report.ready) return "本地趋势参考库不可用：" + report.error;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", report.seconds);
  return "本地趋势参考库已就绪：" + reference.path()->string() + "，用时 " + seconds + " 秒（" +
         (report.from_compiled ? "读取已保存的紧凑形式" : "解析参考库文件") + "）";
}

// Everything a K-line cloud attempt depends on: the request and the token
// it goes with.
std::string kline_flight_key(const std::string& security_id, const std::string& cloud_period,
                             std::string_view client_period, long long limit,
                             const std::optional<std::string>& before,
                             const std::optional<std::string>& token) {
  // The client's period is part of the key because the record stores it: "day" and "daily" both
  // ask the cloud for 1d but don't share an exchange. The token is there so that a caller isn't
  // given what another token fetched. The prefixes keep an empty value ("before:") apart from an
  // absent one.
  std::string key = security_id + '\n' + cloud_period + '\n' + std::string(client_period) + '\n' +
                    std::to_string(limit) + '\n' + (before ? "before:" + *before : "") + '\n' +
                    (token ? "token:" + *token : "");
  return key;
}

long long clamp_kline_limit(long long limit) {
  // Zero stands for the default: 0 gives 500, while -3 gives 1 and 5000 gives 2000.
  if (limit == 0) limit = 500;
  return std::clamp(limit, 1LL, 2000LL);
}

}  // namespace

// `cache_folder` is copied and not moved, because the last argument reads it too and the order in
// which arguments are evaluated isn't fixed.
CloudMarketGateway::CloudMarketGateway(std::string cloud_api_base, fs::path cache_folder,
                                       TokenProvider token_provider, GatewayOptions options,
                                       const TrendReferenceLocation& trend_reference_location)
    : CloudMarketGateway(std::move(cloud_api_base), cache_folder, std::move(token_provider),
                         std::move(options),
                         LocalTrendReference::discover(trend_reference_location.env_value,
                                                       trend_reference_location.default_path,
                                                       cache_folder / kReferenceFolder)) {}

// Members are initialized in the order the class declares them, so cache_folder_ has to stay ahead
// of cache_root_, and options_ ahead of snapshots_. A null reference becomes one without a path,
// which lets later code use trend_reference_ without a null check.
CloudMarketGateway::CloudMarketGateway(std::string cloud_api_base, fs::path cache_folder,
                                       TokenProvider token_provider, GatewayOptions options,
                                       std::shared_ptr<LocalTrendReference> trend_reference)
    : cloud_api_base_(strip_trailing_slashes(cloud_api_base)),
      cache_folder_(std::move(cache_folder)),
      cache_root_(cache_folder_ / "cloud_market"),
      token_provider_(std::move(token_provider)),
      options_(std::move(options)),
      snapshots_(std::make_shared<SnapshotWriter>(options_.log)),
      trend_reference_(trend_reference ? std::move(trend_reference)
                                       : std::make_shared<LocalTrendReference>(std::nullopt)),
      kline_flights_(std::make_shared<SingleFlight<std::shared_ptr<const KlineRecord>>>()) {
  // A transport from the caller is used as it is: the deadline, the body limit and the
  // cancellation below apply only to the default one.
  if (!options_.transport) {
    // Why an exchange failed goes to the log, once a minute per kind.
    auto failures = options_.log ? std::make_shared<ExchangeFailureLog>(options_.log) : nullptr;
    options_.transport = default_transport(
        {options_.exchange_deadline, kMaxCloudBodyBytes, cancellation_}, std::move(failures));
  }
}

// If this is the last owner of background_, the jthread's destructor joins it. Destruction then
// waits until the clean-up and the load report are done, since the thread's function takes no stop
// token.
CloudMarketGateway::~CloudMarketGateway() = default;

void CloudMarketGateway::start_background_work() {
  // A second call does nothing, so the work starts once per gateway.
  if (background_) return;
  std::vector<fs::path> folders = {cache_root_, cache_folder_ / kReferenceFolder};
  // The thread gets its own copies of the folders, the reference and the log and doesn't hold
  // `this`.
  background_ =
      std::make_shared<std::jthread>([folders, reference = trend_reference_, log = options_.log] {
        size_t removed = 0;
        for (const fs::path& folder : folders) {
          // Passes a minimum age of one hour, so that the file of a write still in progress isn't
          // taken for a leftover.
          removed += remove_stale_temporaries(folder, std::chrono::hours(1));
        }
        if (log && removed > 0) {
          log("已清理缓存目录中 " + std::to_string(removed) + " 个中断写入留下的临时文件");
        }
        // Asked for here, on the background thread, so that the caller of start_background_work
        // doesn't wait for the load.
        LocalTrendReference::LoadReport report = reference->load_report();
        if (log) log(reference_log_text(*reference, report));
      });
}

std::string CloudMarketGateway::security_id(std::string_view code, std::string_view security_type) {
  std::string id = trim(code);
  // Changes ASCII letters only and doesn't depend on the locale.
  std::transform(id.begin(), id.end(), id.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  // Text with a colon counts as a finished id and skips the digit check: "xshe:000001" returns as
  // "XSHE:000001".
  if (id.find(':') != std::string::npos) return id;
  bool six_digits = id.size() == 6 && std::all_of(id.begin(), id.end(), is_digit);
  if (!six_digits) throw ValidationError("请输入6位证券代码");
  std::string type = to_lower_ascii(trim(security_type));
  if (type.empty()) type = "stock";
  // The first digit decides, and for a leading 0 the type as well: "600519" gives XSHG:600519,
  // "000001" as a stock gives XSHE:000001, and "000001" as an index gives XSHG:000001.
  bool shanghai = id[0] == '5' || id[0] == '6' || id[0] == '9' || (type == "index" && id[0] == '0');
  return (shanghai ? "XSHG:" : "XSHE:") + id;
}

std::string CloudMarketGateway::cloud_period(std::string_view page_period) {
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      {"1m", "1m"},  {"1", "1m"},     {"5m", "5m"},  {"5", "5m"},    {"15m", "15m"},
      {"15", "15m"}, {"30m", "30m"},  {"30", "30m"}, {"60m", "60m"}, {"60", "60m"},
      {"day", "1d"}, {"daily", "1d"}, {"1d", "1d"},  {"week", "1w"}, {"month", "1mo"}};
  // Upper and lower case are treated alike, so "Daily" finds "1d". A period that isn't in the
  // table gives 1d and not an error.
  std::string key = to_lower_ascii(page_period);
  for (const auto& [page, cloud] : kMap) {
    if (key == page) return std::string(cloud);
  }
  return "1d";
}

std::string CloudMarketGateway::page_period(std::string_view cloud_period) {
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      {"1m", "1"},   {"5m", "5"},     {"15m", "15"},  {"30m", "30"},
      {"60m", "60"}, {"1d", "daily"}, {"1w", "week"}, {"1mo", "month"}};
  // Compares exactly, without folding case; what doesn't match becomes "daily".
  for (const auto& [cloud, page] : kMap) {
    if (cloud_period == cloud) return std::string(page);
  }
  return "daily";
}

CloudApiClient CloudMarketGateway::client() const {
  // Thrown as a CloudApiError so that try_cloud_attempt catches it: a gateway without a cloud
  // address still answers from stored data.
  if (cloud_api_base_.empty()) {
    throw CloudApiError("CLOUD_UNCONFIGURED", "客户端尚未配置云端数据服务");
  }
  CloudApiClient client(cloud_api_base_, options_.timeout, options_.transport);
  // Each client is new and asks the provider for the token, so a changed token takes effect with
  // the next request. Without a provider, requests go out with no token.
  client.set_access_token(token_provider_ ? token_provider_() : std::nullopt);
  return client;
}

std::string CloudMarketGateway::now() const {
  // The clock in the options, if there is one, replaces the local time in "saved_at".
  return options_.clock ? options_.clock() : iso_local_timestamp();
}

fs::path CloudMarketGateway::cache_path(std::string_view key, std::string_view period_segment,
                                        long long limit,
                                        const std::optional<std::string>& end_date) const {
  // Writing and reading must pass the same arguments here; otherwise a fallback would look for
  // another file than the one stored.
  return snapshot_path(cache_root_, key, period_segment, limit, end_date);
}

GatewayReply CloudMarketGateway::kline_reply(std::string_view code, std::string_view security_type,
                                             std::string_view period, long long limit,
                                             const std::optional<std::string>& before,
                                             std::chrono::steady_clock::time_point asked_at) const {
  // Outside the attempt on purpose of its effect: a bad code throws ValidationError to the caller
  // and doesn't lead to stored data.
  std::string id = security_id(code, security_type);
  std::string cloud = cloud_period(period);
  long long clamped = clamp_kline_limit(limit);
  // Uses the clamped limit, so 0 and 500 share one snapshot. The same path serves the write below
  // and the fallback after it.
  fs::path path = cache_path(id, cloud, clamped, before);
  std::string failure;
  auto shared_fetch = [&] {
    // Read before joining an exchange because the token is part of the key.
    std::optional<std::string> token = token_provider_ ? token_provider_() : std::nullopt;
    std::string key = kline_flight_key(id, cloud, period, clamped, before, token);
    // The one exchange of identical requests stores its snapshot once,
    // before any of them answers.
    return kline_flights_->run(key, asked_at, [&] {
      // The record is const and shared: all callers who join the exchange read the same one, and
      // each builds its own reply from it.
      auto record = std::make_shared<const KlineRecord>(
          fetch_kline_from_cloud(id, cloud, period, clamped, before));
      snapshots_->write(path, write_with_bars(record->members, record->bars, JsonStyle::kCompact));
      return record;
    });
  };
  // Two dereferences: one for the optional, one for the shared pointer inside it.
  if (auto fresh = try_cloud_attempt(shared_fetch, failure)) return kline_payload(**fresh, false);
  // The clamped limit is at least 1, so the cast to size_t can't wrap round.
  if (std::optional<KlineRecord> stored = read_bar_file(path, static_cast<size_t>(clamped))) {
    return kline_payload(*stored, true, failure);
  }
  // Reached only when there is no usable snapshot. The original code and type are passed on, since
  // the legacy file's path is built from them.
  if (std::optional<KlineRecord> legacy =
          read_legacy_cache(code, security_type, cloud, clamped, before)) {
    return kline_payload(*legacy, true, failure);
  }
  return unavailable_reply(failure);
}

Json CloudMarketGateway::fetch_kline(std::string_view code, std::string_view security_type,
                                     std::string_view period, long long limit,
                                     const std::optional<std::string>& before) const {
  GatewayReply reply = kline_reply(code, security_type, period, limit, before);
  keep_snapshot(reply);
  // Parses the text this gateway has just written itself, so the result is dereferenced without a
  // check.
  return *parse_json(reply.body);
}

void CloudMarketGateway::keep_snapshot(GatewayReply& reply) const {
  // A reply without a pending snapshot is left alone. After a write the function is cleared, so a
  // second call on the same reply writes nothing.
  if (!reply.snapshot) return;
  snapshots_->write(reply.snapshot_path, reply.snapshot());
  reply.snapshot = nullptr;
}

KlineRecord CloudMarketGateway::fetch_kline_from_cloud(
    const std::string& security_id, const std::string& cloud_period, std::string_view client_period,
    long long limit, const std::optional<std::string>& before) const {
  // A cloud that answers more bars than asked for gives its latest ones.
  BarSeriesReader items(static_cast<size_t>(limit));
  // Splits the reply while it is read: "items" goes to the bar reader, and the other members are
  // kept as JSON. Both objects must be alive during the call and are emptied only after it.
  JsonMemberSplit data("items", items);
  client().get_kline(security_id, cloud_period, limit, before, data);
  BarSeries bars = items.take();
  // An answer without bars counts as a failure, so that the caller falls back on stored bars and
  // no empty snapshot replaces them.
  if (bars.empty()) throw CloudApiError("EMPTY_KLINE", "云端未返回可用K线", std::nullopt, true);
  Json rest = data.take_rest();
  const Json& quality = member(rest, "quality_report");
  Json snapshot = Json::object();
  snapshot["schema_version"] = 1;
  snapshot["saved_at"] = now();
  snapshot["security_id"] = security_id;
  snapshot["period"] = cloud_period;
  snapshot["client_period"] = client_period.empty() ? "daily" : std::string(client_period);
  snapshot["bars"] = nullptr;  // written from the series
  // True if either side left bars out. With a limit of 80 and 100 bars in the answer, the latest
  // 80 stay and older ones exist, whatever the cloud says.
  snapshot["has_more"] =
      items.dropped_older() || (rest.is_object() && is_truthy(member(rest, "has_more")));
  // A report of another type is replaced by an empty object, which data_status_block later shows
  // as "validated".
  snapshot["quality"] = quality.is_object() ? quality : Json::object();
  snapshot["source"] = kCloudSource;
  return {std::move(snapshot), std::move(bars)};
}

std::optional<KlineRecord> CloudMarketGateway::read_legacy_cache(
    std::string_view code, std::string_view security_type, const std::string& cloud_period,
    long long limit, const std::optional<std::string>& end_date) const {
  // A legacy file answers only requests for the latest bars; one that asks for bars before a date
  // gets nothing from it.
  if (end_date && !end_date->empty()) return std::nullopt;
  std::optional<fs::path> path =
      legacy_cache_path(cache_folder_, code, security_type, cloud_period);
  if (!path) return std::nullopt;
  // Reads all the bars; the limit is applied further down, where it is also noted whether any were
  // dropped.
  std::optional<KlineRecord> file = read_bar_file(*path);
  // A file that records a failed reply is no use as a fallback, even if it holds bars.
  if (!file || member(file->members, "ok") == Json(false)) return std::nullopt;
  std::string id;
  // A bad code means "no legacy data" here and must not escape as an exception from a fallback.
  try {
    id = security_id(code, security_type);
  } catch (const ValidationError&) {
    return std::nullopt;
  }
  BarSeries& bars = file->bars;
  bool dropped = static_cast<long long>(bars.size()) > limit;
  // Drops the oldest bars: of 800 with a limit of 500, the first 300 go. The limit must be at
  // least 1 for the series to keep a bar, which the caller's clamping ensures.
  if (dropped) bars.erase(bars.begin(), bars.end() - limit);
  const Json& updated_at = member(file->members, "updated_at");
  const Json& source = member(file->members, "source");
  Json snapshot = Json::object();
  snapshot["schema_version"] = 1;
  // A legacy file without a time gives an empty text, not the present moment, so old data isn't
  // shown as just saved.
  snapshot["saved_at"] = is_truthy(updated_at) ? to_text(updated_at) : "";
  snapshot["security_id"] = id;
  snapshot["period"] = cloud_period;
  snapshot["client_period"] = page_period(cloud_period);
  snapshot["bars"] = nullptr;
  snapshot["has_more"] = dropped;
  snapshot["quality"] = {{"status", "validated"}};
  // The prefix marks the origin of the data in the reply: a source "abc" becomes
  // "legacy-local:abc".
  snapshot["source"] = "legacy-local:" + (is_truthy(source) ? to_text(source) : "unknown");
  return KlineRecord{std::move(snapshot), std::move(bars)};
}

Json CloudMarketGateway::search(std::string_view query, long long limit) const {
  std::string text = trim(query);
  if (text.empty()) return failure_reply("请输入股票、ETF或指数代码/名称");
  // The prefix and the "catalog" segment set searches apart from K-line snapshots in the same
  // folder.
  fs::path path = cache_path("search_" + text, "catalog", limit, std::nullopt);
  std::string failure;
  auto fresh = try_cloud_attempt(
      [&] {
        // The cloud is asked for 1 to 50 results: a limit of 0 asks for 1, and 200 asks for 50.
        Json data = client().search_securities(text, std::clamp(limit, 1LL, 50LL));
        Json items = data.is_object() ? member(data, "items") : Json();
        Json snapshot = Json::object();
        snapshot["schema_version"] = 1;
        snapshot["saved_at"] = now();
        // An answer without a usable list counts as a search with no hits: it succeeds and is
        // stored as such.
        snapshot["items"] = items.is_array() ? items : Json::array();
        snapshot["source"] = kCloudSource;
        return snapshot;
      },
      failure);
  if (fresh) {
    // Follows the attempt and runs only on success, so a failed search leaves the earlier snapshot
    // in place for the fallback below.
    snapshots_->write(path, write_json(*fresh, JsonStyle::kCompact));
    Json reply = {{"ok", true}, {"items", (*fresh)["items"]}, {"cached", false}};
    reply["data_status"] = data_status_block(*fresh, last_bar_date(*fresh), false);
    return reply;
  }
  // The path is the one a success writes to, so only the same text and limit can be answered from
  // it.
  std::optional<Json> stored = read_snapshot_object(path);
  if (!stored) return failure_reply("云端证券目录暂不可用：" + failure);
  Json items = member(*stored, "items");
  // "ok" is true for stored results too; the page learns from "cached" and the status block that
  // the cloud failed.
  Json reply = {
      {"ok", true}, {"items", items.is_array() ? items : Json::array()}, {"cached", true}};
  reply["data_status"] = data_status_block(*stored, last_bar_date(*stored), true, failure);
  return reply;
}

Json CloudMarketGateway::data_status() const {
  std::string failure;
  // Nothing is stored for this request, so each failure is reported as one.
  if (auto data = try_cloud_attempt([this] { return client().data_status(); }, failure)) {
    return {{"ok", true}, {"data", std::move(*data)}};
  }
  return failure_reply(failure);
}

}  // namespace corvanel
