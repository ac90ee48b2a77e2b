#include "market/cloud_market_gateway.h"

#include "market/cloud_attempt.h"

#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "core/local_time.h"
#include "core/text.h"
#include "market/snapshot_cache.h"

namespace corvanel {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCloudSource = "Cloud API";

// --- bar normalisation -------------------------------------------------------

std::optional<double> to_real(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) return parse_decimal(value.get_ref<const std::string&>());
  return std::nullopt;
}

// The first non-empty of the time-stamp members, as trimmed text.
std::string bar_stamp(const Json& bar) {
  for (const char* key : {"bar_time", "trade_date", "time", "date"}) {
    auto found = bar.find(key);
    if (found != bar.end() && is_truthy(*found)) return trim(to_text(*found));
  }
  return "";
}

// The first `count` characters of UTF-8 text.
std::string first_characters(const std::string& text, size_t count) {
  size_t end = 0;
  for (size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

double bar_value(const Json& bar, const char* key, bool required) {
  auto found = bar.find(key);
  if (!required && (found == bar.end() || !is_truthy(*found))) return 0.0;
  std::optional<double> value = found == bar.end() ? std::nullopt : to_real(*found);
  if (!value) throw ValidationError("K线OHLC字段无效");
  return *value;
}

// Checks every bar and returns the normalised series; the first bad bar
// rejects it whole.
Json normalize_bars(const Json& items) {
  if (!items.is_array()) throw ValidationError("云端K线结构无效");
  Json bars = Json::array();
  bars.get_ref<Json::array_t&>().reserve(items.size());
  std::string previous;
  for (const Json& item : items) {
    if (!item.is_object()) throw ValidationError("K线包含非法记录");
    std::string stamp = bar_stamp(item);
    if (stamp.empty() || (!bars.empty() && stamp <= previous)) {
      throw ValidationError("K线日期存在重复或顺序异常");
    }
    double open = bar_value(item, "open", true);
    double high = bar_value(item, "high", true);
    double low = bar_value(item, "low", true);
    double close = bar_value(item, "close", true);
    double volume = bar_value(item, "volume", false);
    double amount = bar_value(item, "amount", false);
    for (double v : {open, high, low, close, volume, amount}) {
      if (!std::isfinite(v)) throw ValidationError("K线包含非数值字段");
    }
    if (low > std::min(open, close) || high < std::max(open, close) || high < low || volume < 0 ||
        amount < 0) {
      throw ValidationError("K线OHLC或成交量校验失败");
    }
    Json bar = Json::object();
    bar.get_ref<Json::object_t&>().reserve(8);
    bar["time"] = stamp;
    bar["date"] = first_characters(stamp, 10);
    bar["open"] = open;
    bar["high"] = high;
    bar["low"] = low;
    bar["close"] = close;
    bar["volume"] = volume;
    bar["amount"] = amount;
    bars.push_back(std::move(bar));
    previous = std::move(stamp);
  }
  return bars;
}

// --- records and replies -----------------------------------------------------

// The member `key` of an object; null when it is absent.
const Json& member(const Json& object, const char* key) {
  static const Json kAbsent;
  auto found = object.find(key);
  return found == object.end() ? kAbsent : *found;
}

Json data_status_block(const Json& snapshot, bool cached, const std::string& failure = "") {
  const Json& updated_at = member(snapshot, "saved_at");
  const Json& source = member(snapshot, "source");
  const Json& bars = member(snapshot, "bars");
  Json bar_date;
  if (bars.is_array() && !bars.empty() && bars.back().is_object()) {
    const Json& time = member(bars.back(), "time");
    const Json& date = member(bars.back(), "date");
    bar_date = is_truthy(time) ? time : is_truthy(date) ? date : Json();
  }
  const Json& quality = member(snapshot, "quality");
  Json status = quality.is_object() ? member(quality, "status") : Json();
  Json block = Json::object();
  block["state"] = cached ? "cached" : "fresh";
  block["source"] = is_truthy(source) ? source : Json(kCloudSource);
  block["updated_at"] = updated_at;
  block["fetched_at"] = updated_at;
  block["source_bar_date"] = bar_date;
  block["quality"] = is_truthy(status) ? status : Json("validated");
  block["cached"] = cached;
  block["stale"] = cached;
  block["message"] = cached ? "云端不可用，正在显示上次成功数据。" : "云端数据已校验。";
  block["fallback_error"] = cached ? Json(failure) : Json();
  return block;
}

// Takes the snapshot's bars over into the payload.
Json kline_payload(Json&& snapshot, bool cached, const std::string& failure = "") {
  const Json& period = member(snapshot, "period");
  const Json& source = member(snapshot, "source");
  Json payload = Json::object();
  payload["ok"] = true;
  payload["bars"] = nullptr;
  payload["period"] =
      CloudMarketGateway::page_period(is_truthy(period) ? to_text(period) : std::string("1d"));
  payload["history"] = {{"has_more", is_truthy(member(snapshot, "has_more"))},
                        {"earliest_date", member(snapshot["bars"].front(), "date")}};
  payload["cached"] = cached;
  payload["stale"] = cached;
  payload["source"] = is_truthy(source) ? source : Json(kCloudSource);
  payload["data_status"] = data_status_block(snapshot, cached, failure);
  payload["bars"] = std::move(snapshot["bars"]);
  return payload;
}

Json unavailable_reply(const std::string& failure) {
  Json status = Json::object();
  status["state"] = "unavailable";
  status["source"] = kCloudSource;
  status["updated_at"] = nullptr;
  status["message"] = "未取得可回退的本地成功数据。";
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = "云端行情暂不可用：" + failure;
  reply["data_status"] = std::move(status);
  return reply;
}

Json failure_reply(const std::string& error) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = error;
  return reply;
}

// The stored K-line snapshot with its bars checked again; nothing when it is
// missing, damaged or has no bars.
std::optional<Json> read_kline_snapshot(const fs::path& path) {
  std::optional<Json> snapshot = read_snapshot_object(path);
  if (!snapshot) return std::nullopt;
  try {
    Json bars = normalize_bars(member(*snapshot, "bars"));
    if (bars.empty()) return std::nullopt;
    (*snapshot)["bars"] = std::move(bars);
  } catch (const ValidationError&) {
    return std::nullopt;
  }
  return snapshot;
}

long long clamp_kline_limit(long long limit) {
  if (limit == 0) limit = 500;
  return std::clamp(limit, 1LL, 2000LL);
}

}  // namespace

CloudMarketGateway::CloudMarketGateway(std::string cloud_api_base, fs::path cache_folder,
                                       TokenProvider token_provider, GatewayOptions options,
                                       const TrendReferenceLocation& trend_reference_location)
    : CloudMarketGateway(std::move(cloud_api_base), std::move(cache_folder),
                         std::move(token_provider), std::move(options),
                         LocalTrendReference::discover(trend_reference_location.env_value,
                                                       trend_reference_location.default_path)) {}

CloudMarketGateway::CloudMarketGateway(std::string cloud_api_base, fs::path cache_folder,
                                       TokenProvider token_provider, GatewayOptions options,
                                       std::shared_ptr<LocalTrendReference> trend_reference)
    : cloud_api_base_(strip_trailing_slashes(cloud_api_base)),
      cache_folder_(std::move(cache_folder)),
      cache_root_(cache_folder_ / "cloud_market"),
      token_provider_(std::move(token_provider)),
      options_(std::move(options)),
      trend_reference_(trend_reference ? std::move(trend_reference)
                                       : std::make_shared<LocalTrendReference>(std::nullopt)) {}

std::string CloudMarketGateway::security_id(std::string_view code, std::string_view security_type) {
  std::string id = trim(code);
  std::transform(id.begin(), id.end(), id.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  if (id.find(':') != std::string::npos) return id;
  bool six_digits = id.size() == 6 &&
                    std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!six_digits) throw ValidationError("请输入6位证券代码");
  std::string type = to_lower_ascii(trim(security_type));
  if (type.empty()) type = "stock";
  bool shanghai = id[0] == '5' || id[0] == '6' || id[0] == '9' || (type == "index" && id[0] == '0');
  return (shanghai ? "XSHG:" : "XSHE:") + id;
}

std::string CloudMarketGateway::cloud_period(std::string_view page_period) {
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      {"1m", "1m"},  {"1", "1m"},     {"5m", "5m"},  {"5", "5m"},    {"15m", "15m"},
      {"15", "15m"}, {"30m", "30m"},  {"30", "30m"}, {"60m", "60m"}, {"60", "60m"},
      {"day", "1d"}, {"daily", "1d"}, {"1d", "1d"},  {"week", "1w"}, {"month", "1mo"}};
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
  for (const auto& [cloud, page] : kMap) {
    if (cloud_period == cloud) return std::string(page);
  }
  return "daily";
}

CloudApiClient CloudMarketGateway::client() const {
  if (cloud_api_base_.empty()) {
    throw CloudApiError("CLOUD_UNCONFIGURED", "客户端尚未配置云端数据服务");
  }
  CloudApiClient client(cloud_api_base_, options_.timeout, options_.transport);
  client.set_access_token(token_provider_ ? token_provider_() : std::nullopt);
  return client;
}

std::string CloudMarketGateway::now() const {
  return options_.clock ? options_.clock() : iso_local_timestamp();
}

fs::path CloudMarketGateway::cache_path(std::string_view key, std::string_view period_segment,
                                        long long limit,
                                        const std::optional<std::string>& end_date) const {
  return snapshot_path(cache_root_, key, period_segment, limit, end_date);
}

Json CloudMarketGateway::fetch_kline(std::string_view code, std::string_view security_type,
                                     std::string_view period, long long limit,
                                     const std::optional<std::string>& before) const {
  std::string id = security_id(code, security_type);
  std::string cloud = cloud_period(period);
  long long clamped = clamp_kline_limit(limit);
  fs::path path = cache_path(id, cloud, clamped, before);
  std::string failure;
  if (auto fresh = try_cloud_attempt(
          [&] { return fetch_kline_from_cloud(id, cloud, period, clamped, before, path); },
          failure)) {
    return std::move(*fresh);
  }
  if (std::optional<Json> stored = read_kline_snapshot(path)) {
    return kline_payload(std::move(*stored), true, failure);
  }
  if (std::optional<Json> legacy = read_legacy_cache(code, security_type, cloud, clamped, before)) {
    return kline_payload(std::move(*legacy), true, failure);
  }
  return unavailable_reply(failure);
}

Json CloudMarketGateway::fetch_kline_from_cloud(const std::string& security_id,
                                                const std::string& cloud_period,
                                                std::string_view client_period, long long limit,
                                                const std::optional<std::string>& before,
                                                const fs::path& path) const {
  Json data = client().get_kline(security_id, cloud_period, limit, before);
  Json bars = normalize_bars(member(data, "items"));
  if (bars.empty()) throw CloudApiError("EMPTY_KLINE", "云端未返回可用K线", std::nullopt, true);
  const Json& quality = member(data, "quality_report");
  Json snapshot = Json::object();
  snapshot["schema_version"] = 1;
  snapshot["saved_at"] = now();
  snapshot["security_id"] = security_id;
  snapshot["period"] = cloud_period;
  snapshot["client_period"] = client_period.empty() ? "daily" : std::string(client_period);
  snapshot["bars"] = std::move(bars);
  snapshot["has_more"] = data.is_object() && is_truthy(member(data, "has_more"));
  snapshot["quality"] = quality.is_object() ? quality : Json::object();
  snapshot["source"] = kCloudSource;
  write_snapshot(path, snapshot);
  return kline_payload(std::move(snapshot), false);
}

std::optional<Json> CloudMarketGateway::read_legacy_cache(
    std::string_view code, std::string_view security_type, const std::string& cloud_period,
    long long limit, const std::optional<std::string>& end_date) const {
  if (end_date && !end_date->empty()) return std::nullopt;
  std::optional<fs::path> path =
      legacy_cache_path(cache_folder_, code, security_type, cloud_period);
  if (!path) return std::nullopt;
  std::optional<Json> file = read_snapshot_object(*path);
  if (!file || member(*file, "ok") == Json(false)) return std::nullopt;
  Json bars;
  std::string id;
  try {
    bars = normalize_bars(member(*file, "bars"));
    id = security_id(code, security_type);
  } catch (const ValidationError&) {
    return std::nullopt;
  }
  if (bars.empty()) return std::nullopt;
  bool dropped = static_cast<long long>(bars.size()) > limit;
  if (dropped) bars.erase(bars.begin(), bars.end() - limit);
  Json updated_at = member(*file, "updated_at");
  Json source = member(*file, "source");
  Json snapshot = Json::object();
  snapshot["schema_version"] = 1;
  snapshot["saved_at"] = is_truthy(updated_at) ? to_text(updated_at) : "";
  snapshot["security_id"] = id;
  snapshot["period"] = cloud_period;
  snapshot["client_period"] = page_period(cloud_period);
  snapshot["bars"] = std::move(bars);
  snapshot["has_more"] = dropped;
  snapshot["quality"] = {{"status", "validated"}};
  snapshot["source"] = "legacy-local:" + (is_truthy(source) ? to_text(source) : "unknown");
  return snapshot;
}

Json CloudMarketGateway::search(std::string_view query, long long limit) const {
  std::string text = trim(query);
  if (text.empty()) return failure_reply("请输入股票、ETF或指数代码/名称");
  fs::path path = cache_path("search_" + text, "catalog", limit, std::nullopt);
  std::string failure;
  auto fresh = try_cloud_attempt(
      [&] {
        Json data = client().search_securities(text, std::clamp(limit, 1LL, 50LL));
        Json items = data.is_object() ? member(data, "items") : Json();
        Json snapshot = Json::object();
        snapshot["schema_version"] = 1;
        snapshot["saved_at"] = now();
        snapshot["items"] = items.is_array() ? items : Json::array();
        snapshot["source"] = kCloudSource;
        write_snapshot(path, snapshot);
        Json reply = {{"ok", true}, {"items", snapshot["items"]}, {"cached", false}};
        reply["data_status"] = data_status_block(snapshot, false);
        return reply;
      },
      failure);
  if (fresh) return std::move(*fresh);
  std::optional<Json> stored = read_snapshot_object(path);
  if (!stored) return failure_reply("云端证券目录暂不可用：" + failure);
  Json items = member(*stored, "items");
  Json reply = {
      {"ok", true}, {"items", items.is_array() ? items : Json::array()}, {"cached", true}};
  reply["data_status"] = data_status_block(*stored, true, failure);
  return reply;
}

Json CloudMarketGateway::data_status() const {
  std::string failure;
  if (auto data = try_cloud_attempt([this] { return client().data_status(); }, failure)) {
    return {{"ok", true}, {"data", std::move(*data)}};
  }
  return failure_reply(failure);
}

}  // namespace corvanel
