// Trend-life retrieval of CloudMarketGateway: the local trend reference
// first, then the cloud, then the last stored result of the security.
//
// Local, cloud and stored documents all pass the same acceptance rules, and
// every newly obtained document replaces the security's one trend-life
// snapshot, whichever way it came.
#include <utility>

#include "core/errors.h"
#include "market/cloud_attempt.h"
#include "market/cloud_market_gateway.h"
#include "market/snapshot_cache.h"

namespace corvanel {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTrendLifeSegment = "trend-life";
constexpr const char* kNoBars = "当前图表尚未提供有效日K";

const Json& member(const Json& object, const char* key) {
  static const Json kAbsent;
  auto found = object.find(key);
  return found == object.end() ? kAbsent : *found;
}

// The acceptance rules: a copy of `document` whose levels keep only the
// short and medium entries, in their order. Throws ValidationError.
Json normalize_trend_life(const Json& document, const std::string& security_id) {
  if (!document.is_object() || member(document, "security_id") != Json(security_id)) {
    throw ValidationError("趋势寿命返回结构无效");
  }
  const Json& levels = member(document, "levels");
  if (!levels.is_array() || levels.empty()) throw ValidationError("趋势寿命缺少周期结果");
  Json kept = Json::array();
  for (const Json& level : levels) {
    if (!level.is_object()) throw ValidationError("趋势寿命周期结果无效");
    const Json& name = member(level, "level");
    if (name == "short" || name == "medium") kept.push_back(level);
  }
  if (kept.empty()) throw ValidationError("趋势寿命缺少客户端支持的周期");
  if (!is_truthy(member(document, "data_date"))) throw ValidationError("趋势寿命缺少数据日期");
  Json accepted = document;
  accepted["levels"] = std::move(kept);
  return accepted;
}

void write_trend_snapshot(const fs::path& path, const Json& result, std::string saved_at) {
  Json snapshot = Json::object();
  snapshot["schema_version"] = 1;
  snapshot["saved_at"] = std::move(saved_at);
  snapshot["result"] = result;
  write_snapshot(path, write_json(snapshot, JsonStyle::kCompact));
}

Json fresh_reply(Json&& result) {
  bool cached = is_truthy(member(result, "cached"));
  Json reply = Json::object();
  reply["ok"] = true;
  reply["result"] = std::move(result);
  reply["cached"] = cached;
  reply["stale"] = false;
  return reply;
}

Json stored_reply(Json&& snapshot, const std::string& failure) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["result"] = std::move(snapshot["result"]);
  reply["cached"] = true;
  reply["stale"] = true;
  reply["fallback_error"] = failure;
  return reply;
}

Json unavailable_reply(const std::string& local_reason, const std::string& cloud_reason) {
  std::string error = "趋势寿命暂不可用：";
  const char* separator = "";
  for (const std::string* reason : {&local_reason, &cloud_reason}) {
    if (reason->empty()) continue;
    error += separator + *reason;
    separator = "；";
  }
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = std::move(error);
  return reply;
}

}  // namespace

Json CloudMarketGateway::fetch_trend_life(std::string_view code, std::string_view security_type,
                                          const Json& bars) const {
  std::string id = security_id(code, security_type);
  fs::path path = cache_path(id, kTrendLifeSegment, 1, std::nullopt);
  LocalTrendReference& reference = trend_reference();
  std::string local_reason;
  if (reference.status() == "ready") {
    try {
      return trend_life_from_reference(id, bars, path);
    } catch (const LocalTrendReferenceError& error) {
      local_reason = error.what();
    } catch (const IoError& error) {
      local_reason = error.what();
    } catch (const ValidationError& error) {
      local_reason = error.what();
    }
  } else {
    local_reason = reference.error();
  }
  std::string cloud_reason;
  if (auto fresh =
          try_cloud_attempt([&] { return trend_life_from_cloud(id, path); }, cloud_reason)) {
    return std::move(*fresh);
  }
  if (std::optional<Json> stored = read_trend_cache(path, id)) {
    return stored_reply(std::move(*stored), cloud_reason);
  }
  return unavailable_reply(local_reason, cloud_reason);
}

Json CloudMarketGateway::trend_life_from_reference(const std::string& security_id, const Json& bars,
                                                   const fs::path& path) const {
  if (bars.is_null() || (bars.is_array() && bars.empty())) {
    throw LocalTrendReferenceError(kNoBars);
  }
  Json result = normalize_trend_life(trend_reference().analyze(security_id, bars), security_id);
  write_trend_snapshot(path, result, now());
  Json reply = fresh_reply(std::move(result));
  reply["calculation_mode"] = "local";
  return reply;
}

Json CloudMarketGateway::trend_life_from_cloud(const std::string& security_id,
                                               const fs::path& path) const {
  Json result = normalize_trend_life(client().get_trend_life(security_id), security_id);
  write_trend_snapshot(path, result, now());
  return fresh_reply(std::move(result));
}

std::optional<Json> CloudMarketGateway::read_trend_cache(const fs::path& path,
                                                         const std::string& security_id) {
  std::optional<Json> snapshot = read_snapshot_object(path);
  if (!snapshot) return std::nullopt;
  try {
    (*snapshot)["result"] = normalize_trend_life(member(*snapshot, "result"), security_id);
  } catch (const ValidationError&) {
    return std::nullopt;
  }
  return snapshot;
}

}  // namespace corvanel
