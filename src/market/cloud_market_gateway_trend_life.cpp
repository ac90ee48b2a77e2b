// Trend-life retrieval of CloudMarketGateway: the local trend reference
// first, then the cloud, then the last stored result of the security.
//
// Local, cloud and stored documents all pass the same acceptance rules, and
// every newly obtained document replaces the security's one trend-life
// snapshot, whichever way it came. A document from the local reference's
// result cache is written into the reply as the cache holds it, never copied.
#include <utility>

#include "core/errors.h"
#include "core/json_member.h"
#include "market/cloud_attempt.h"
#include "market/cloud_market_gateway.h"
#include "market/snapshot_cache.h"

namespace corvanel {
namespace fs = std::filesystem;

// An accepted document, with the `cached` member that a document from the
// local reference gets only when it is written.
struct TrendResult {
  // Shared and const, so a document owned by the reference's result cache can be held here and
  // written out without being copied or changed.
  std::shared_ptr<const Json> document;
  // Set for a local document only. When empty, the document is written as it stands and its own
  // `cached` member, if it has one, counts.
  std::optional<bool> local_cached;

  bool cached() const {
    return local_cached ? *local_cached : is_truthy(member(*document, "cached"));
  }
  void write(JsonWriter& writer) const {
    if (!local_cached) {
      writer.value(*document);
      return;
    }
    // The shared document cannot take a new member, so its members are written one by one into a
    // fresh object and the flag is added last.
    writer.begin_object();
    for (const auto& [name, value] : document->items()) writer.key(name).value(value);
    writer.key("cached").boolean(*local_cached);
    writer.end_object();
  }
};

namespace {

constexpr const char* kTrendLifeSegment = "trend-life";
constexpr const char* kNoBars = "当前图表尚未提供有效日K";

bool is_client_level(const Json& level) {
  const Json& name = member(level, "level");
  return name == "short" || name == "medium";
}

// The acceptance rules: the document when they keep it whole, else a copy
// whose levels keep only the short and medium entries, in their order.
// Throws ValidationError.
std::shared_ptr<const Json> accept_trend_life(std::shared_ptr<const Json> document,
                                              const std::string& security_id) {
  // The id is compared as well as the shape, so a document about another security can neither be
  // returned nor end up under this security's snapshot path.
  if (!document->is_object() || member(*document, "security_id") != Json(security_id)) {
    throw ValidationError("趋势寿命返回结构无效");
  }
  const Json& levels = member(*document, "levels");
  if (!levels.is_array() || levels.empty()) throw ValidationError("趋势寿命缺少周期结果");
  size_t kept = 0;
  for (const Json& level : levels) {
    if (!level.is_object()) throw ValidationError("趋势寿命周期结果无效");
    // The bool adds 0 or 1. With the levels short, medium and long, `kept` ends at 2 of 3 and a
    // filtered copy is made; with short and medium alone it is 2 of 2 and the same pointer goes
    // back.
    kept += is_client_level(level);
  }
  if (kept == 0) throw ValidationError("趋势寿命缺少客户端支持的周期");
  if (!is_truthy(member(*document, "data_date"))) throw ValidationError("趋势寿命缺少数据日期");
  if (kept == levels.size()) return document;
  Json accepted = *document;
  // `levels` still refers to the original document, not to the copy, so emptying the copy's array
  // here does not disturb the loop that refills it.
  Json& filtered = accepted["levels"];
  filtered = Json::array();
  for (const Json& level : levels) {
    if (is_client_level(level)) filtered.push_back(level);
  }
  return std::make_shared<const Json>(std::move(accepted));
}

Json normalize_trend_life(const Json& document, const std::string& security_id) {
  return *accept_trend_life(std::make_shared<const Json>(document), security_id);
}

// {"ok": true, "result": ..., then `after`}.
std::string result_reply(const TrendResult& result,
                         std::initializer_list<std::pair<const char*, Json>> after) {
  std::string out;
  JsonWriter writer(JsonStyle::kReply, out);
  writer.begin_object().key("ok").boolean(true).key("result");
  result.write(writer);
  for (const auto& [name, value] : after) writer.key(name).value(value);
  writer.end_object();
  return out;
}

GatewayReply unavailable_reply(const std::string& local_reason, const std::string& cloud_reason) {
  std::string error = "趋势寿命暂不可用：";
  // The separator is empty until a reason has been written. Reasons A and B give "A；B", while an
  // empty local reason gives just "B" with no leading mark.
  const char* separator = "";
  for (const std::string* reason : {&local_reason, &cloud_reason}) {
    if (reason->empty()) continue;
    error += separator + *reason;
    separator = "；";
  }
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = std::move(error);
  return {false, write_json(reply)};
}

// The elements of a posted `bars` array, prepared as they arrive. Of each
// element only an object's members that preparation reads are kept.
class PostedRowsReader final : public RestartableJsonEvents {
 public:
  bool null() override {
    return scalar([](RowValue& to) { to.null(); });
  }
  bool boolean(bool value) override {
    return scalar([&](RowValue& to) { to.boolean(value); });
  }
  bool integer(std::int64_t value) override {
    return scalar([&](RowValue& to) { to.integer(value); });
  }
  bool unsigned_integer(std::uint64_t value) override {
    return scalar([&](RowValue& to) { to.unsigned_integer(value); });
  }
  bool real(double value) override {
    return scalar([&](RowValue& to) { to.real(value); });
  }
  bool string(std::string_view value) override {
    return scalar([&](RowValue& to) { to.string(value); });
  }
  // At depth 2 a key picks the row member that the next value fills, and an unread name sets null
  // so that its whole value is skipped. Deeper keys belong to a nested value and are passed on
  // only while a read member is open.
  bool key(std::string_view name) override {
    if (depth_ == 2 && in_row_) member_ = member_of(name);
    if (depth_ > 2 && member_) member_->key(name);
    return true;
  }
  bool start_object() override { return open(true); }
  bool start_array() override { return open(false); }
  bool end_object() override { return close(true); }
  bool end_array() override { return close(false); }
  // Assigning a new reader resets depth, counts and preparation together. Its `member_` is null,
  // so no pointer into the temporary's row is carried over.
  void restart() override { *this = PostedRowsReader(); }

  // Nothing when the value was no array.
  std::optional<PostedBars> take() {
    if (!array_) return std::nullopt;
    // `rows_` counts elements of every kind, so `[1, 2]` is not reported as empty although no row
    // of it was prepared. PostedBars::from_json likewise decides by the array being empty.
    return PostedBars{rows_ == 0, preparation_.finish()};
  }

 private:
  // The member of the row whose value comes next; null for one that is not read.
  RowValue* member_of(std::string_view name) {
    if (name == "date") return &row_.date;
    if (name == "open") return &row_.open;
    if (name == "high") return &row_.high;
    if (name == "low") return &row_.low;
    if (name == "close") return &row_.close;
    if (name == "trade_date") return &row_.trade_date;
    if (name == "time") return &row_.time;
    return nullptr;
  }
  // `event` is given to the member's value when it is one of a row's.
  template <typename Event>
  bool scalar(Event event) {
    if (depth_ == 1 && array_) ++rows_;  // an element that is no object: dropped
    if (depth_ >= 2 && member_) event(*member_);
    return true;
  }
  // Depth is tested before it grows, and close() lowers it before testing, so both ends of a value
  // see the same number: 0 for the array, 1 for a row, 2 or more for a value inside a row.
  bool open(bool object) {
    if (depth_ == 0) {
      array_ = !object;
    } else if (depth_ == 1 && array_) {
      ++rows_;
      // An array or object both count as elements, but only an object becomes a row. Inside a
      // nested array `in_row_` stays false, so its contents choose no member and are ignored.
      in_row_ = object;
      member_ = nullptr;
    } else if (depth_ >= 2 && member_) {
      object ? member_->start_object() : member_->start_array();
    }
    ++depth_;
    return true;
  }
  bool close(bool object) {
    --depth_;
    if (depth_ >= 2 && member_) object ? member_->end_object() : member_->end_array();
    if (depth_ == 1 && in_row_) {
      // Back at depth 1 the row is complete. It is added first and then cleared, as `row_` is
      // reused and a member missing from the next row would otherwise keep this row's value.
      preparation_.add(row_);
      for (RowValue* value : {&row_.date, &row_.trade_date, &row_.time, &row_.open, &row_.high,
                              &row_.low, &row_.close}) {
        value->clear();
      }
      in_row_ = false;
    }
    return true;
  }

  // The number of arrays and objects now open, counting the `bars` value itself.
  int depth_ = 0;
  bool array_ = false;
  size_t rows_ = 0;
  bool in_row_ = false;
  RowValue* member_ = nullptr;  // of row_, while its value is read
  RowValues row_;
  DailyBarPreparation preparation_;
};

}  // namespace

PostedBars PostedBars::from_json(const Json& bars) {
  if (bars.is_null()) return {};
  // A value that is no array is not marked as `none`, so trend_life_from_reference passes it to
  // the analysis with nothing prepared instead of stopping at kNoBars.
  if (!bars.is_array()) return {false, {}};
  return {bars.empty(), prepare_daily_bars(bars)};
}

// Reads the body in one pass, sending `bars` to the row reader and the other members to `rest`. An
// unreadable body gives nothing; a body without a `bars` array gives a request whose `bars` is
// unset.
std::optional<TrendLifeRequest> CloudMarketGateway::read_trend_life_request(std::string_view body) {
  PostedRowsReader rows;
  JsonMemberSplit split("bars", rows);
  if (!read_json_events(body, split)) return std::nullopt;
  TrendLifeRequest request{split.take_rest(), std::nullopt};
  if (request.rest.is_object() && split.member_seen()) request.bars = rows.take();
  return request;
}

Json CloudMarketGateway::fetch_trend_life(std::string_view code, std::string_view security_type,
                                          const Json& bars) const {
  PostedBars posted = PostedBars::from_json(bars);
  GatewayReply reply = trend_life_reply(code, security_type, &posted);
  // trend_life_reply only attaches the snapshot to its reply, so it has to be handed on here for
  // the result to be kept.
  keep_snapshot(reply);
  return *parse_json(reply.body);
}

GatewayReply CloudMarketGateway::trend_life_reply(std::string_view code,
                                                  std::string_view security_type,
                                                  const PostedBars* bars) const {
  std::string id = security_id(code, security_type);
  fs::path path = cache_path(id, kTrendLifeSegment, 1, std::nullopt);
  LocalTrendReference& reference = trend_reference();
  std::string local_reason;
  // Each source is tried only after the one before it has failed. The three error types caught
  // below become the local reason and let the cloud be asked; any other exception leaves the
  // method.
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
    // A stored result was saved through TrendResult::write, so a local flag is already among its
    // members and none is added. The reply carries no snapshot, which leaves the stored one as it
    // is.
    TrendResult result{std::make_shared<const Json>(std::move((*stored)["result"])), std::nullopt};
    return {true,
            result_reply(result,
                         {{"cached", true}, {"stale", true}, {"fallback_error", cloud_reason}})};
  }
  return unavailable_reply(local_reason, cloud_reason);
}

// The reply of a new document, carrying the snapshot it leaves.
GatewayReply CloudMarketGateway::fresh_trend_reply(
    TrendResult result, std::initializer_list<std::pair<const char*, Json>> after,
    fs::path path) const {
  // The body must be written before `result` is moved into the snapshot function below.
  GatewayReply reply{true, result_reply(result, after)};
  reply.snapshot_path = std::move(path);
  // The function owns its result and writes the snapshot text only when called, possibly after
  // this method has returned. `saved_at` is taken now, so it gives the time of the reply, not of
  // the writing.
  reply.snapshot = [result = std::move(result), saved_at = now()] {
    std::string out;
    JsonWriter writer(JsonStyle::kCompact, out);
    writer.begin_object().key("schema_version").integer(1).key("saved_at").string(saved_at);
    result.write(writer.key("result"));
    writer.end_object();
    return out;
  };
  return reply;
}

GatewayReply CloudMarketGateway::trend_life_from_reference(const std::string& security_id,
                                                           const PostedBars* bars,
                                                           const fs::path& path) const {
  // Missing or empty bars are raised as an error that trend_life_reply catches, so such a request
  // goes on to the cloud with kNoBars as its local reason.
  if (bars == nullptr || bars->none) throw LocalTrendReferenceError(kNoBars);
  LocalTrendReference::Analysis analysis =
      trend_reference().analyze_prepared(security_id, bars->prepared);
  TrendResult result{accept_trend_life(std::move(analysis.document), security_id), analysis.cached};
  // Read before the call, because the order in which arguments are evaluated is not fixed and
  // `result` may already have been moved from.
  bool cached = result.cached();
  return fresh_trend_reply(std::move(result),
                           {{"cached", cached}, {"stale", false}, {"calculation_mode", "local"}},
                           path);
}

// Needs no bars, as the cloud is asked by security id alone. A rejected document throws inside the
// attempt, just as a local one does inside its try block.
GatewayReply CloudMarketGateway::trend_life_from_cloud(const std::string& security_id,
                                                       const fs::path& path) const {
  TrendResult result{
      accept_trend_life(std::make_shared<const Json>(client().get_trend_life(security_id)),
                        security_id),
      std::nullopt};
  bool cached = result.cached();
  return fresh_trend_reply(std::move(result), {{"cached", cached}, {"stale", false}}, path);
}

// Stored results are checked again on reading. One that fails the rules counts as no snapshot;
// otherwise only `result` is replaced by its accepted form and the other members stay.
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
