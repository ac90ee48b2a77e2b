/*
 * Answers the requests of a sample market-data service, turning a method, target and authorization
 * text into a finished reply without touching a socket. handle() sends control requests to
 * control(); for the others it looks up an injected fault, which either is the whole answer or
 * only marks a delay, and then calls route(). The helpers behind route() build JSON data or throw
 * CloudApiError, which route() turns into an error envelope. Requests share the fault list,
 * guarded by a mutex, and two atomics, the request counter and the traded minutes; what control()
 * changes there shows in later answers. Delays and drops are only marked in the reply, for the
 * caller to carry out.
 */
#include "sample_cloud.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/crypto.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"

namespace corvanel {
namespace {

const char* const kSource = "示例数据（非真实行情）";
// meta_data() announces these two limits and read_limit() enforces them, so a change here keeps
// both in step.
constexpr long long kMaxKlineLimit = 2000;
constexpr long long kMaxSearchLimit = 50;

using Query = std::map<std::string, std::string>;

// First value of every parameter.
Query read_query(std::string_view text) {
  Query query;
  // emplace leaves a name that is already there alone, so "limit=5&limit=9" reads as 5.
  for (auto& [name, value] : parse_query(text)) query.emplace(std::move(name), std::move(value));
  return query;
}

CloudApiError bad_parameter(const std::string& message) {
  return CloudApiError("INVALID_PARAMETER", message, 400, false);
}

// Only an absent limit gets the fallback. One that is present but not a number, or outside 1 to
// `most`, is refused rather than clamped: with most = 50, "51" is an error, not 50. Callers rely
// on the result being at least 1.
long long read_limit(const Query& query, long long fallback, long long most) {
  auto found = query.find("limit");
  if (found == query.end()) return fallback;
  std::optional<long long> limit = parse_integer(found->second);
  if (!limit || *limit < 1 || *limit > most) {
    throw bad_parameter("limit必须是1到" + std::to_string(most) + "之间的整数");
  }
  return *limit;
}

// Callers pass null for either data or error, so a client can tell success from failure by which
// one is filled. The version differs from "v1" only for the kBadVersion fault.
std::string envelope(const Json& data, const Json& error, const std::string& request_id,
                     const char* version = "v1") {
  Json body = {
      {"api_version", version}, {"data", data}, {"error", error}, {"request_id", request_id}};
  return write_json(body);
}

SampleReply error_reply(const CloudApiError& error, const std::string& request_id) {
  Json detail = {
      {"code", error.code()}, {"message", error.what()}, {"retryable", error.retryable()}};
  // An error that carries no HTTP status of its own goes out as 500.
  return {error.status().value_or(500), "application/json; charset=utf-8",
          envelope(nullptr, detail, request_id)};
}

SampleReply data_reply(const Json& data, const std::string& request_id) {
  return {200, "application/json; charset=utf-8", envelope(data, nullptr, request_id)};
}

// Constant-time, so that the check tells nothing about how much matched.
bool same_secret(const std::string& given, const std::string& expected) {
  return constant_time_equal(given, expected);
}

Json period_names() {
  Json names = Json::array();
  for (Period period : {Period::k1m, Period::k5m, Period::k15m, Period::k30m, Period::k60m,
                        Period::k1d, Period::k1w, Period::k1mo}) {
    names.push_back(period_name(period));
  }
  return names;
}

Json meta_data(const SampleMarket& market) {
  return {{"service", "示例云端行情服务"},
          {"api_version", "v1"},
          {"source", kSource},
          {"sample", true},
          {"latest_trade_date", format_date(market.data_date())},
          {"periods", period_names()},
          {"security_types", {"stock", "etf", "fund", "index"}},
          {"exchanges", {"XSHG", "XSHE", "XBSE"}},
          {"max_kline_limit", kMaxKlineLimit},
          {"max_search_limit", kMaxSearchLimit}};
}

// The shape of a published data set's status.
Json status_data(const SampleMarket& market) {
  // No clock is read here: the version, the publication time and the latest trade date all follow
  // from the market's data date. For 2024-01-31 they are "sample-2024-01-31",
  // "2024-01-31T15:30:00+08:00" and "2024-01-31".
  std::string date = format_date(market.data_date());
  return {{"mode", "published"},
          {"stale_after_seconds", 86400},
          {"dataset_version", "sample-" + date},
          {"source", kSource},
          {"published_at", date + "T15:30:00+08:00"},
          {"quality", "fresh"},
          {"latest_trade_date", date},
          {"security_count", market.securities().size()},
          {"sample", true},
          {"notice", "本服务提供确定性生成的示例行情，仅供开发与测试，不代表真实市场。"}};
}

Json security_json(const SampleSecurity& security) {
  return {{"schema_version", "1.0"},
          {"security_id", security.security_id},
          {"code", security.code},
          {"exchange", security.exchange},
          {"security_type", security.security_type},
          {"name", security.name},
          {"currency", "CNY"},
          {"lot_size", security.lot_size},
          {"status", "listed"},
          {"pinyin", security.pinyin}};
}

Json search_data(const SampleMarket& market, const Query& query) {
  auto found = query.find("q");
  std::string text = found == query.end() ? "" : trim(found->second);
  // A missing q and one of nothing but blanks end in the same error.
  if (text.empty()) throw bad_parameter("缺少查询参数q");
  long long limit = read_limit(query, 20, kMaxSearchLimit);
  Json items = Json::array();
  // The cast cannot wrap, as read_limit() has already refused zero and negative numbers.
  for (const SampleSecurity* security : market.search(text, static_cast<size_t>(limit))) {
    items.push_back(security_json(*security));
  }
  return {{"query", text}, {"items", std::move(items)}};
}

// Prices, volume and amount go out as text, not as JSON numbers, so no reader rounds them through
// floating point. A bar without a time of day has a null bar_time.
Json bar_json(const SampleBar& bar, const std::string& security_id, const std::string& period) {
  return {{"schema_version", "1.0"},
          {"security_id", security_id},
          {"period", period},
          {"trade_date", bar.trade_date},
          {"bar_time", bar.bar_time.empty() ? Json(nullptr) : Json(bar.bar_time)},
          {"open", format_cents(bar.open)},
          {"high", format_cents(bar.high)},
          {"low", format_cents(bar.low)},
          {"close", format_cents(bar.close)},
          {"volume", std::to_string(bar.volume)},
          {"amount", format_cents(bar.amount)},
          {"adjustment", "none"},
          {"source", kSource},
          {"quality", "fresh"}};
}

bool is_security_id(const std::string& id) {
  // Four letters, a colon and six digits make 11 characters, as in "XSHG:600519". The length is
  // checked first because the index and the iterator offset below rely on it.
  if (id.size() != 11 || id[4] != ':') return false;
  std::string exchange = id.substr(0, 4);
  if (exchange != "XSHG" && exchange != "XSHE" && exchange != "XBSE") return false;
  return std::all_of(id.begin() + 5, id.end(), is_digit);
}

// `before` as the page sends it: a date (2024-01-31 or 20240131) or a full
// stamp that begins with one.
std::string read_before(const Query& query) {
  auto found = query.find("before");
  // Empty means that the parameter is absent; a "before=" without a value fails the length check
  // below and is an error.
  if (found == query.end()) return "";
  std::string before = trim(found->second);
  // The compact form is rewritten with dashes because kline_data() compares it with bar stamps as
  // text: "20240131" becomes "2024-01-31". Eight characters that are no date fall through to the
  // error, being shorter than 10.
  if (before.size() == 8 && parse_date(before)) return format_date(*parse_date(before));
  if (before.size() < 10 || !parse_date(std::string_view(before).substr(0, 10))) {
    throw bad_parameter("before参数无效，应为YYYY-MM-DD日期");
  }
  return before;
}

// The id of a request path, decoded and upper-cased. Throws CloudApiError.
std::string read_security_id(std::string_view path_id) {
  std::string id = trim(percent_decode(path_id));
  // The cast to unsigned char is needed: decoded bytes above 127 can be negative as char, and
  // std::toupper is undefined for those.
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!is_security_id(id)) {
    throw CloudApiError("INVALID_SECURITY_ID", "证券代码格式无效，应类似XSHG:600519", 400, false);
  }
  return id;
}

// The reference points into the market, so it must not outlive it. The security found may carry
// another id than the one asked for, which trend_life_data() allows for.
const SampleSecurity& find_security(const SampleMarket& market, const std::string& id) {
  const SampleSecurity* security = market.find(id);
  if (!security) throw CloudApiError("SECURITY_NOT_FOUND", "未找到该证券：" + id, 404, false);
  return *security;
}

const SampleSecurity& read_security(const SampleMarket& market, std::string_view path_id) {
  return find_security(market, read_security_id(path_id));
}

// Serves one page of bars, counted back from `before` or from the newest bar. With 1200 bars and
// limit 500, the first page is bars 700 to 1199 and next_before is the stamp of bar 700; sent back
// as `before`, it yields bars 200 to 699, and then 0 to 199 with has_more false.
Json kline_data(const SampleMarket& market, std::string_view path_id, const Query& query,
                int traded_minutes) {
  const SampleSecurity& security = read_security(market, path_id);
  auto period_text = query.find("period");
  std::optional<Period> period =
      parse_period(period_text == query.end() ? "1d" : trim(period_text->second));
  if (!period) throw CloudApiError("INVALID_PERIOD", "不支持的K线周期", 400, false);
  long long limit = read_limit(query, 500, kMaxKlineLimit);
  std::string before = read_before(query);

  std::vector<SampleBar> bars = market.bars(security, *period, traded_minutes);
  // The binary search needs the bars in ascending order of stamp. It stops at the first bar not
  // earlier than `before`, which is itself left out, so consecutive pages do not overlap.
  auto end = before.empty() ? bars.end()
                            : std::lower_bound(bars.begin(), bars.end(), before,
                                               [](const SampleBar& bar, const std::string& b) {
                                                 return bar.stamp() < b;
                                               });
  // Taking the smaller of limit and the bars available keeps begin inside the vector. When no bar
  // is earlier than `before`, begin and end are both the start: the page is empty and has_more is
  // false.
  auto begin = end - std::min<long long>(limit, end - bars.begin());
  bool has_more = begin != bars.begin();
  std::string name = period_name(*period);
  Json items = Json::array();
  for (auto bar = begin; bar != end; ++bar)
    items.push_back(bar_json(*bar, security.security_id, name));
  // Built before items is moved into the reply below, since checked_bars needs its size. Where
  // has_more is true, more than `limit` bars precede end and limit is at least 1, so begin points
  // at a real bar and its stamp can be read.
  Json quality = {{"status", "validated"},
                  {"checked_bars", items.size()},
                  {"issues", Json::array()},
                  {"source", kSource}};
  return {{"security_id", security.security_id},
          {"period", name},
          {"items", std::move(items)},
          {"has_more", has_more},
          {"next_before", has_more ? Json(begin->stamp()) : Json(nullptr)},
          {"quality_report", std::move(quality)}};
}

// The daily bars exactly as the K-line endpoint serves them.
Json daily_rows(const SampleMarket& market, const SampleSecurity& security, int traded_minutes) {
  Json rows = Json::array();
  for (const SampleBar& bar : market.bars(security, Period::k1d, traded_minutes)) {
    rows.push_back({{"date", bar.trade_date},
                    {"open", format_cents(bar.open)},
                    {"high", format_cents(bar.high)},
                    {"low", format_cents(bar.low)},
                    {"close", format_cents(bar.close)}});
  }
  return rows;
}

SampleReply plain_json(int status, const Json& body) {
  return {status, "application/json; charset=utf-8", write_json(body)};
}

// Gives the kind without its number: a fault set as "status:503" is reported as "status", with 503
// in a separate value field.
const char* kind_name(SampleFault::Kind kind) {
  switch (kind) {
    case SampleFault::Kind::kStatus:
      return "status";
    case SampleFault::Kind::kNotJson:
      return "notjson";
    case SampleFault::Kind::kDelay:
      return "delay";
    case SampleFault::Kind::kDrop:
      return "drop";
    case SampleFault::Kind::kBadVersion:
      return "badversion";
    case SampleFault::Kind::kEmpty:
      return "empty";
  }
  return "";
}

}  // namespace

std::optional<SampleFault> make_fault(std::string path_prefix, std::string_view kind) {
  if (!path_prefix.starts_with("/")) return std::nullopt;
  SampleFault fault{std::move(path_prefix)};
  // Gives no number both when the lead differs and when the rest is not an integer. A bad
  // "status:abc" or an out-of-range "status:99" therefore matches none of the branches below and
  // ends in nullopt.
  auto number_after = [&](std::string_view lead) -> std::optional<long long> {
    if (!kind.starts_with(lead)) return std::nullopt;
    return parse_integer(kind.substr(lead.size()));
  };
  if (auto status = number_after("status:"); status && *status >= 100 && *status <= 599) {
    fault.kind = SampleFault::Kind::kStatus;
    fault.value = static_cast<int>(*status);
  } else if (auto delay = number_after("delay:"); delay && *delay >= 0 && *delay <= 600000) {
    fault.kind = SampleFault::Kind::kDelay;
    fault.value = static_cast<int>(*delay);
  } else if (kind == "notjson") {
    fault.kind = SampleFault::Kind::kNotJson;
  } else if (kind == "drop") {
    fault.kind = SampleFault::Kind::kDrop;
  } else if (kind == "badversion") {
    fault.kind = SampleFault::Kind::kBadVersion;
  } else if (kind == "empty") {
    fault.kind = SampleFault::Kind::kEmpty;
  } else {
    return std::nullopt;
  }
  return fault;
}

std::optional<SampleFault> parse_fault(std::string_view option) {
  // The last equals sign divides the two, as no kind contains one while a prefix may.
  // "/api/v1/meta=status:503" gives the prefix "/api/v1/meta" and the kind "status:503".
  size_t equals = option.rfind('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return make_fault(std::string(option.substr(0, equals)), option.substr(equals + 1));
}

SampleCloud::SampleCloud(SampleMarket market, SampleCloudOptions options)
    : market_(std::move(market)),
      token_(std::move(options.token)),
      control_(options.control),
      trend_reference_(options.trend_reference
                           ? std::make_unique<LocalTrendReference>(options.trend_reference)
                           : nullptr),
      faults_(std::move(options.faults)) {}

std::string SampleCloud::next_request_id() {
  char text[32];
  // The atomic increment gives concurrent requests different numbers, starting with
  // "sample-00000001". Eight digits are a minimum width; even the 20 digits of the largest 64-bit
  // count fit into the buffer.
  std::snprintf(text, sizeof text, "sample-%08llu", ++requests_);
  return text;
}

// The longest matching prefix wins and faults do not add up: with a delay on "/api/" and a drop on
// "/api/v1/meta", the meta path is only dropped. Of two faults with the same prefix the later one
// counts. The result is a copy, because control() may change the list once the lock is released.
std::optional<SampleFault> SampleCloud::fault_for(std::string_view path) {
  std::lock_guard lock(faults_mutex_);
  const SampleFault* chosen = nullptr;
  for (const SampleFault& fault : faults_) {
    if (path.starts_with(fault.path_prefix) &&
        (!chosen || fault.path_prefix.size() >= chosen->path_prefix.size())) {
      chosen = &fault;
    }
  }
  if (!chosen) return std::nullopt;
  return *chosen;
}

SampleReply SampleCloud::handle(const SampleRequest& request) {
  std::string_view target = request.target;
  size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);
  // Comes before the fault lookup, so that a fault on "/" cannot block the request that clears it.
  // With control disabled, such a path is treated like any other.
  if (control_ && path.starts_with("/__control/")) return control(request, path, query);

  std::string request_id = next_request_id();
  // Faults come before the method and token checks in route(), so a faulted path shows its fault
  // even to a request without a token.
  std::optional<SampleFault> fault = fault_for(path);
  int delay_ms = 0;
  if (fault) {
    switch (fault->kind) {
      case SampleFault::Kind::kStatus:
        // Injected statuses from 500 up are marked retryable and lower ones are not, so a client's
        // retry logic can be tested both ways.
        return error_reply(
            CloudApiError("SAMPLE_FAULT", "示例云端故障(" + std::to_string(fault->value) + ")",
                          fault->value, fault->value >= 500),
            request_id);
      case SampleFault::Kind::kNotJson:
        return {200, "text/html; charset=utf-8", "<html><body>示例云端：这不是JSON</body></html>"};
      case SampleFault::Kind::kDrop:
        return {0, "", "", 0, true};
      case SampleFault::Kind::kBadVersion:
        return {200, "application/json; charset=utf-8",
                envelope(Json::object(), nullptr, request_id, "v0")};
      case SampleFault::Kind::kEmpty:
        return data_reply({{"items", Json::array()}, {"has_more", false}}, request_id);
      case SampleFault::Kind::kDelay:
        // The one kind that goes on to route(): the normal answer, or the normal error, is built
        // now and carries the delay with it.
        delay_ms = fault->value;
        break;
    }
  }
  SampleReply reply = route(request, path, query, request_id);
  reply.delay_ms = delay_ms;
  return reply;
}

SampleReply SampleCloud::route(const SampleRequest& request, std::string_view path,
                               std::string_view query_text, const std::string& request_id) const {
  // Only CloudApiError becomes a reply here; any other exception passes on to the caller of
  // handle().
  try {
    if (request.method != "GET") {
      throw CloudApiError("METHOD_NOT_ALLOWED", "只支持GET请求", 405, false);
    }
    if (!token_.empty() && !same_secret(request.authorization, "Bearer " + token_)) {
      throw CloudApiError("UNAUTHORIZED", "访问令牌无效或缺失", 401, false);
    }
    Query query = read_query(query_text);
    if (path == "/api/v1/meta") return data_reply(meta_data(market_), request_id);
    if (path == "/api/v1/data/status") return data_reply(status_data(market_), request_id);
    if (path == "/api/v1/securities/search") {
      return data_reply(search_data(market_, query), request_id);
    }
    constexpr std::string_view kKline = "/api/v1/market/kline/";
    if (path.starts_with(kKline)) {
      // The atomic is read once, into an int argument, so a session change during the request
      // cannot mix two states in one answer.
      return data_reply(kline_data(market_, path.substr(kKline.size()), query, traded_minutes_),
                        request_id);
    }
    constexpr std::string_view kTrendLife = "/api/v1/analysis/trend-life/";
    if (path.starts_with(kTrendLife)) {
      return data_reply(trend_life_data(path.substr(kTrendLife.size())), request_id);
    }
    throw CloudApiError("NOT_FOUND", "接口不存在", 404, false);
  } catch (const CloudApiError& error) {
    return error_reply(error, request_id);
  }
}

// The reference knows a security by its own id; the document answers for the
// id that was asked, which for a Beijing code may be its Shenzhen form.
Json SampleCloud::trend_life_data(std::string_view path_id) const {
  // The id is checked before the reference, so a malformed or unknown id gives 400 or 404 even
  // where no reference is configured.
  std::string asked = read_security_id(path_id);
  const SampleSecurity& security = find_security(market_, asked);
  if (!trend_reference_) {
    throw CloudApiError("TREND_REFERENCE_UNAVAILABLE", "示例云端未配置趋势参考库", 503, false);
  }
  // Unlike a reference that was never configured, one that is not ready is reported as retryable,
  // since loading is tried again.
  if (trend_reference_->status() != "ready") {
    throw CloudApiError("TREND_REFERENCE_UNAVAILABLE",
                        "示例云端趋势参考库不可用：" + trend_reference_->error(), 503, true);
  }
  try {
    Json document = trend_reference_->analyze(security.security_id,
                                              daily_rows(market_, security, traded_minutes_));
    document["security_id"] = asked;
    document["calculation_mode"] = "cloud";  // computed here, not on the client
    return document;
  } catch (const LocalTrendReferenceError& error) {
    throw CloudApiError("TREND_LIFE_UNAVAILABLE", error.what(), 422, false);
  }
}

SampleReply SampleCloud::control(const SampleRequest& request, std::string_view path,
                                 std::string_view query_text) {
  if (!request.from_loopback) return plain_json(403, {{"ok", false}, {"error", "仅限本机"}});
  if (request.method != "POST") return plain_json(405, {{"ok", false}, {"error", "只支持POST"}});
  Query query = read_query(query_text);
  // Held until the reply is built, so control_reply() reports the state this request left behind.
  // fault_for() locks the same non-recursive mutex and must not be called from here.
  std::lock_guard lock(faults_mutex_);
  if (path == "/__control/session") {
    std::optional<long long> minutes =
        parse_integer(query.count("minutes") ? query["minutes"] : "");
    if (!minutes || *minutes < 0 || *minutes > kSessionMinutes) {
      return plain_json(400, {{"ok", false}, {"error", "minutes须为0到240之间的整数"}});
    }
    traded_minutes_ = static_cast<int>(*minutes);
    return control_reply();
  }
  if (path == "/__control/reset") {
    faults_.clear();
    traded_minutes_ = kSessionMinutes;
  } else if (path == "/__control/fault") {
    std::string prefix = query.count("path") ? query["path"] : "";
    std::string kind = query.count("kind") ? query["kind"] : "";
    std::optional<SampleFault> fault = make_fault(prefix, kind);
    // "none" yields no fault from make_fault() but is let through if its prefix is valid. Anything
    // else invalid returns here, before the erase, and leaves the existing faults as they were.
    if (!fault && (kind != "none" || !prefix.starts_with("/"))) {
      return plain_json(400, {{"ok", false}, {"error", "故障参数无效"}});
    }
    // Only an identical prefix is replaced or cleared: "none" on "/api/v1/" leaves a fault on
    // "/api/" in force.
    std::erase_if(faults_, [&](const SampleFault& old) { return old.path_prefix == prefix; });
    if (fault) faults_.push_back(*fault);
  } else {
    return plain_json(404, {{"ok", false}, {"error", "未知的控制接口"}});
  }
  return control_reply();
}

// What the control endpoints have set; called with the faults' lock held.
SampleReply SampleCloud::control_reply() const {
  Json faults = Json::array();
  for (const SampleFault& fault : faults_) {
    faults.push_back(
        {{"path", fault.path_prefix}, {"kind", kind_name(fault.kind)}, {"value", fault.value}});
  }
  return plain_json(
      200,
      {{"ok", true}, {"faults", std::move(faults)}, {"session_minutes", traded_minutes_.load()}});
}

}  // namespace corvanel
