/*
 * Validates market records given as JSON and writes them back as JSON. Each from_dict starts with
 * check_envelope, then passes the members through small readers that either return a usable value
 * or throw ContractError through fail, so a record is returned only when every check has passed.
 * The order of the checks decides which error a record with several faults reports. Prices and
 * volumes stay decimal text from input to output and are compared digit by digit, which avoids
 * floating-point rounding. Timestamps keep their original text, while dates are rewritten in one
 * form.
 */
#include "market/contracts/models.h"

#include <algorithm>
#include <initializer_list>
#include <span>

#include "core/text.h"

namespace corvanel {
namespace {

using Names = std::span<const std::string_view>;

constexpr std::string_view kSecurityTypes[] = {"stock", "etf", "fund", "index", "other"};
constexpr std::string_view kSecurityStatuses[] = {"listed", "suspended", "delisted", "unknown"};
constexpr std::string_view kPeriods[] = {"1m", "5m", "15m", "30m", "60m", "1d", "1w", "1mo"};
// The periods whose bars must carry a bar_time. It is a subset of kPeriods, so a new minute period
// belongs in both lists.
constexpr std::string_view kMinutePeriods[] = {"1m", "5m", "15m", "30m", "60m"};
constexpr std::string_view kAdjustments[] = {"none", "forward", "backward"};
constexpr std::string_view kQualities[] = {"fresh", "stale", "delayed", "partial", "unavailable"};
// Narrower than kQualities: cache metadata marked "stale" or "unavailable" is rejected.
constexpr std::string_view kCacheQualities[] = {"fresh", "delayed", "partial"};
constexpr std::string_view kMarketStatuses[] = {"pre_open", "trading",   "break",
                                                "closed",   "suspended", "unknown"};
// Names here must be four characters long, because parse_security_id compares the first four
// characters of the id.
constexpr std::string_view kExchanges[] = {"XSHG", "XSHE", "XBSE"};

constexpr const char* kSchemaVersion = "1.0";

// Never returns, so callers may use an optional or a typed reference right after the check that
// guards it.
[[noreturn]] void fail(const std::string& message) {
  throw ContractError(message);
}

bool contains(Names names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A missing member reads as null.
bool is_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// Text in single quotes; anything else as JSON.
std::string debug_form(const Json& value) {
  // Quotes and backslashes inside the text are escaped, so it's appears as 'it\'s' and the end of
  // the value stays visible in the message.
  if (!value.is_string()) return write_json(value);
  std::string quoted = "'";
  for (char c : value.get_ref<const std::string&>()) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// Object, schema version, then no member outside `defined`.
void check_envelope(const Json& data, std::initializer_list<std::string_view> defined) {
  if (!data.is_object()) fail("领域对象必须是JSON对象");
  auto version = data.find("schema_version");
  if (version == data.end()) fail("缺少字段: schema_version");
  // The version is judged before unknown members, so a record of another version is reported as
  // such and not by its additional fields. The version must be text; the number 1.0 fails.
  if (!is_text(*version, kSchemaVersion)) {
    fail("不支持的schema_version: " + debug_form(*version));
  }
  // Gathers all unknown names before failing, and sorts them so that the message does not depend
  // on member order. Absent members are not noticed here; they surface later, when a reader meets
  // null.
  std::vector<std::string> extra;
  for (const auto& item : data.items()) {
    if (std::find(defined.begin(), defined.end(), item.key()) == defined.end()) {
      extra.push_back(item.key());
    }
  }
  if (extra.empty()) return;
  std::sort(extra.begin(), extra.end());
  std::string names;
  for (const auto& name : extra) names += (names.empty() ? "" : ", ") + name;
  fail("包含v1未定义字段: " + names);
}

std::string enumerated(const Json& data, const char* name, Names allowed) {
  const Json& value = member(data, name);
  // The match is exact and case-sensitive. A missing member reads as null and fails here too.
  if (!value.is_string() || !contains(allowed, value.get_ref<const std::string&>())) {
    fail(std::string(name) + "不在允许范围内: " + debug_form(value));
  }
  return value.get<std::string>();
}

std::string nonempty_text(const Json& data, const char* name) {
  const Json& value = member(data, name);
  // trim serves the test alone: text of nothing but blanks fails, while accepted text is returned
  // with its surrounding blanks intact.
  if (!value.is_string() || trim(value.get_ref<const std::string&>()).empty()) {
    fail(std::string(name) + "必须是非空字符串");
  }
  return value.get<std::string>();
}

// True for empty text, so callers must rule out emptiness or fix the length themselves.
bool all_of(std::string_view text, bool (*accept)(char)) {
  return std::all_of(text.begin(), text.end(), accept);
}

// (0|[1-9][0-9]*)(\.[0-9]+)?
bool is_decimal_text(std::string_view text) {
  // "0", "10" and "0.50" pass; "007", ".5", "5." and "1e3" do not. No sign is accepted either, so
  // values are never negative. compare_decimal_texts depends on the ban on leading zeros.
  std::size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  if (whole.empty() || !all_of(whole, is_digit) || (whole.size() > 1 && whole[0] == '0')) {
    return false;
  }
  if (point == std::string_view::npos) return true;
  std::string_view fraction = text.substr(point + 1);
  return !fraction.empty() && all_of(fraction, is_digit);
}

std::string decimal_text(const Json& data, const char* name) {
  const Json& value = member(data, name);
  // A JSON number is refused even when its value would fit: "12.5" passes, 12.5 fails. The digits
  // therefore reach the record exactly as sent, trailing zeros included.
  if (!value.is_string() || !is_decimal_text(value.get_ref<const std::string&>())) {
    fail(std::string(name) + "必须使用十进制字符串");
  }
  return value.get<std::string>();
}

std::optional<std::string> optional_decimal_text(const Json& data, const char* name) {
  // Only null or a missing member counts as absent; any other value must pass decimal_text.
  if (member(data, name).is_null()) return std::nullopt;
  return decimal_text(data, name);
}

std::string positive_decimal_text(const Json& data, const char* name) {
  std::string text = decimal_text(data, name);
  // Compared by value, so "0.00" is rejected just like "0".
  if (compare_decimal_texts(text, "0") <= 0) fail(std::string(name) + "数值范围错误");
  return text;
}

std::string date_text(const Json& data, const char* name) {
  const Json& value = member(data, name);
  if (!value.is_string()) fail(std::string(name) + "必须是日期字符串");
  auto date = parse_iso_date(value.get_ref<const std::string&>());
  if (!date) fail(std::string(name) + "必须为YYYY-MM-DD");
  // Formatting the parsed date again brings the accepted spellings to one form: "20240102" and
  // "2024-W01-2" both become "2024-01-02".
  return format_iso_date(*date);
}

// Pairs a timestamp as received with the instant it names, so that times with different offsets
// can be ordered while the record keeps the sender's text.
struct ZonedText {
  std::string text;
  std::chrono::sys_time<Microseconds> instant;
};

ZonedText zoned_text(const Json& data, const char* name) {
  const Json& value = member(data, name);
  if (!value.is_string()) fail(std::string(name) + "必须是带时区时间字符串");
  const std::string& text = value.get_ref<const std::string&>();
  auto parsed = parse_iso_date_time(text);
  if (!parsed) fail(std::string(name) + "不是有效ISO 8601时间");
  // Must precede instant(), which counts a missing offset as zero and would pass local time off as
  // UTC. A date alone fails here as well, since it parses without an offset.
  if (!parsed->offset) fail(std::string(name) + "必须包含时区");
  return {text, parsed->instant()};
}

struct SecurityId {
  std::string text, exchange, code;
};

SecurityId parse_security_id(const Json& data) {
  const Json& value = member(data, "security_id");
  if (!value.is_string()) fail("security_id必须是字符串");
  const std::string& text = value.get_ref<const std::string&>();
  std::string_view exchange = std::string_view(text).substr(0, 4);
  // Four exchange characters, a colon and six digits make 11. The length is tested first, which
  // keeps text[4] and substr(5) within range for short input.
  bool valid = text.size() == 11 && contains(kExchanges, exchange) && text[4] == ':' &&
               all_of(std::string_view(text).substr(5), is_digit);
  if (!valid) fail("security_id格式必须类似XSHG:600519");
  return {text, std::string(exchange), text.substr(5)};
}

// A JSON whole number at least `minimum`; booleans and doubles are not.
std::optional<std::uint64_t> whole_number_at_least(const Json& value, std::int64_t minimum) {
  // Unsigned values also answer true to is_number_integer, so they are taken first; read as
  // int64_t, a value above its maximum would not survive.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    // The first test keeps a negative minimum from being cast to a huge unsigned number.
    if (minimum <= 0 || number >= std::uint64_t(minimum)) return number;
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= minimum) {
    // Callers pass a minimum of 0 or 1, so the value is not negative and the cast preserves it.
    return std::uint64_t(value.get<std::int64_t>());
  }
  return std::nullopt;
}

bool is_product_id_char(char c) {
  return (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '_' || c == '-';
}

bool is_product_id(std::string_view text) {
  // One to 64 characters, starting with a lower-case letter or a digit. The empty test comes first
  // because text[0] is read next.
  return !text.empty() && text.size() <= 64 && text[0] != '.' && text[0] != '_' && text[0] != '-' &&
         all_of(text, is_product_id_char);
}

bool is_lower_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f');
}

// low <= min(a, b) and high >= max(a, b), exactly.
bool within(const std::string& low, const std::string& high, const std::string& a,
            const std::string& b) {
  auto below = [](const std::string& x, const std::string& y) {
    return compare_decimal_texts(x, y) <= 0;
  };
  // Equality is allowed, so a flat bar with four equal prices passes. high >= low needs no test of
  // its own: low <= a <= high implies it.
  return below(low, a) && below(low, b) && below(a, high) && below(b, high);
}

// Absent values are written as null instead of being left out, and from_dict reads null back as
// absent.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// Returns -1, 0 or 1 for a below, equal to or above b. Both texts must have the form
// is_decimal_text accepts. No number is ever built, so length and precision are unlimited.
int compare_decimal_texts(std::string_view a, std::string_view b) {
  std::string_view a_whole = a.substr(0, a.find('.'));
  std::string_view b_whole = b.substr(0, b.find('.'));
  // Without leading zeros, a longer whole part is the larger number.
  if (a_whole.size() != b_whole.size()) return a_whole.size() < b_whole.size() ? -1 : 1;
  // With equal lengths, character order is numeric order.
  if (int order = a_whole.compare(b_whole); order != 0) return order < 0 ? -1 : 1;
  // Adds 1 to step over the point if there is one: "12.5" starts at 2 + 1 = 3 and gives "5", while
  // "12" starts at 2 + 0 and gives an empty fraction.
  std::string_view a_fraction = a.substr(a_whole.size() + (a_whole.size() < a.size()));
  std::string_view b_fraction = b.substr(b_whole.size() + (b_whole.size() < b.size()));
  for (std::size_t i = 0; i < std::max(a_fraction.size(), b_fraction.size()); ++i) {
    // Missing digits count as 0, so "1.5" equals "1.50". Digits are weighed from the left: "1.05"
    // is below "1.5" because 0 < 5 in the first place.
    char a_digit = i < a_fraction.size() ? a_fraction[i] : '0';
    char b_digit = i < b_fraction.size() ? b_fraction[i] : '0';
    if (a_digit != b_digit) return a_digit < b_digit ? -1 : 1;
  }
  return 0;
}

// Needs both the "open" and the "last" entry. The winner is returned in its original spelling, and
// open wins a tie.
std::string prices_decimal_min(const PriceTexts& prices) {
  const std::string& open = prices.at("open");
  const std::string& last = prices.at("last");
  return compare_decimal_texts(last, open) < 0 ? last : open;
}

std::string prices_decimal_max(const PriceTexts& prices) {
  const std::string& open = prices.at("open");
  const std::string& last = prices.at("last");
  return compare_decimal_texts(last, open) > 0 ? last : open;
}

Security Security::from_dict(const Json& data) {
  check_envelope(data, {"schema_version", "security_id", "code", "exchange", "security_type",
                        "name", "currency", "lot_size", "status"});
  Security record;
  record.schema_version = kSchemaVersion;
  // An absent id gets its own message; one that is present but null goes on to parse_security_id
  // and fails there for not being a string.
  if (!data.contains("security_id")) fail("缺少字段: security_id");
  SecurityId id = parse_security_id(data);
  // code and exchange repeat parts of the id and must agree with it: "XSHG:600519" demands
  // exchange "XSHG" and code "600519", both as text.
  if (!is_text(member(data, "code"), id.code) || !is_text(member(data, "exchange"), id.exchange)) {
    fail("security_id、code和exchange不一致");
  }
  record.security_id = id.text;
  record.code = id.code;
  record.exchange = id.exchange;
  // 100 passes; 0, 100.0, true and a missing member do not.
  auto lot_size = whole_number_at_least(member(data, "lot_size"), 1);
  if (!lot_size) fail("lot_size必须是正整数");
  record.lot_size = *lot_size;
  if (!is_text(member(data, "currency"), "CNY")) fail("v1只支持CNY");
  record.currency = "CNY";
  record.security_type = enumerated(data, "security_type", kSecurityTypes);
  record.name = nonempty_text(data, "name");
  record.status = enumerated(data, "status", kSecurityStatuses);
  return record;
}

// Writes the same member names that from_dict lists for check_envelope. A new member must go into
// both places, or from_dict rejects this output as having an undefined field.
Json Security::to_dict() const {
  return {{"schema_version", schema_version},
          {"security_id", security_id},
          {"code", code},
          {"exchange", exchange},
          {"security_type", security_type},
          {"name", name},
          {"currency", currency},
          {"lot_size", lot_size},
          {"status", status}};
}

DataProvenance DataProvenance::from_dict(const Json& data) {
  check_envelope(data, {"schema_version", "source", "source_version", "as_of", "generated_at",
                        "quality", "warnings"});
  DataProvenance record;
  record.schema_version = kSchemaVersion;
  const Json& warnings = member(data, "warnings");
  // An empty array passes, but null or a missing member does not. The array test must come first,
  // as the elements are examined only after it.
  bool all_text = warnings.is_array() && std::all_of(warnings.begin(), warnings.end(),
                                                     [](const Json& w) { return w.is_string(); });
  if (!all_text) fail("warnings必须是字符串数组");
  record.warnings = warnings.get<std::vector<std::string>>();
  const Json& source_version = member(data, "source_version");
  if (!source_version.is_null() && !source_version.is_string()) {
    fail("source_version必须是字符串或null");
  }
  if (source_version.is_string()) record.source_version = source_version.get<std::string>();
  record.source = nonempty_text(data, "source");
  // Only the text is kept. Each of the two times must be valid by itself; no order between them is
  // required.
  record.as_of = zoned_text(data, "as_of").text;
  record.generated_at = zoned_text(data, "generated_at").text;
  record.quality = enumerated(data, "quality", kQualities);
  return record;
}

Json DataProvenance::to_dict() const {
  return {{"schema_version", schema_version},
          {"source", source},
          {"source_version", optional_text(source_version)},
          {"as_of", as_of},
          {"generated_at", generated_at},
          {"quality", quality},
          {"warnings", warnings}};
}

MarketCacheMetadata MarketCacheMetadata::from_dict(const Json& data) {
  check_envelope(data, {"schema_version", "product_id", "dataset_version", "source", "published_at",
                        "cached_at", "expires_at", "quality", "content_sha256"});
  MarketCacheMetadata record;
  record.schema_version = kSchemaVersion;
  record.product_id = nonempty_text(data, "product_id");
  if (!is_product_id(record.product_id)) fail("product_id格式错误");
  record.dataset_version = nonempty_text(data, "dataset_version");
  if (character_count(record.dataset_version) > 128) fail("dataset_version过长");
  record.source = nonempty_text(data, "source");
  if (character_count(record.source) > 64) fail("source过长");
  record.published_at = zoned_text(data, "published_at").text;
  ZonedText cached_at = zoned_text(data, "cached_at");
  ZonedText expires_at = zoned_text(data, "expires_at");
  // Compares instants, not text: 09:00+08:00 is 01:00 UTC and so comes before 02:00+00:00 on the
  // same date, although it sorts after it as text. Equal instants are rejected, so an entry is
  // valid for some time.
  if (expires_at.instant <= cached_at.instant) fail("expires_at必须晚于cached_at");
  record.cached_at = cached_at.text;
  record.expires_at = expires_at.text;
  const Json& digest = member(data, "content_sha256");
  // Checks the form only: 64 characters, each a digit or a to f. Upper-case hex fails. The type
  // test comes first because get_ref throws on a value that is not a string.
  if (!digest.is_string() || digest.get_ref<const std::string&>().size() != 64 ||
      !all_of(digest.get_ref<const std::string&>(), is_lower_hex)) {
    fail("content_sha256必须是64位小写SHA-256");
  }
  record.content_sha256 = digest.get<std::string>();
  record.quality = enumerated(data, "quality", kCacheQualities);
  return record;
}

Json MarketCacheMetadata::to_dict() const {
  return {{"schema_version", schema_version},   {"product_id", product_id},
          {"dataset_version", dataset_version}, {"source", source},
          {"published_at", published_at},       {"cached_at", cached_at},
          {"expires_at", expires_at},           {"quality", quality},
          {"content_sha256", content_sha256}};
}

bool MarketCacheMetadata::is_expired(const IsoDateTime& now) const {
  // Without an offset, instant() would silently take the wall time as UTC and move the expiry by
  // hours.
  if (!now.offset) fail("now必须包含时区");
  // The record stores expiry as text, so it is parsed anew on each call.
  auto expires = parse_iso_date_time(expires_at);
  if (!expires || !expires->offset) fail("expires_at必须包含时区");
  // The expiry instant itself counts as expired: with expires_at at 10:00+08:00, a now of
  // 02:00+00:00 on the same date returns true.
  return now.instant() >= expires->instant();
}

KlineBar KlineBar::from_dict(const Json& data) {
  check_envelope(
      data, {"schema_version", "security_id", "period", "trade_date", "bar_time", "open", "high",
             "low", "close", "volume", "amount", "adjustment", "source", "quality"});
  KlineBar record;
  record.schema_version = kSchemaVersion;
  record.security_id = parse_security_id(data).text;
  record.period = enumerated(data, "period", kPeriods);
  // A bar_time that is given must be valid for any period; leaving it out is allowed only for
  // "1d", "1w" and "1mo". record.period has to be read beforehand for this test.
  if (!member(data, "bar_time").is_null()) {
    record.bar_time = zoned_text(data, "bar_time").text;
  } else if (contains(kMinutePeriods, record.period)) {
    fail("分钟K线必须包含bar_time");
  }
  record.open = positive_decimal_text(data, "open");
  record.high = positive_decimal_text(data, "high");
  record.low = positive_decimal_text(data, "low");
  record.close = positive_decimal_text(data, "close");
  // With open 10 and close 11, a low of 9.9 and a high of 11 pass, while a high of 10.9 fails.
  if (!within(record.low, record.high, record.open, record.close)) fail("OHLC关系错误");
  record.amount = optional_decimal_text(data, "amount");
  record.trade_date = date_text(data, "trade_date");
  // Volume is required but may be "0", unlike the prices; amount above may be null.
  record.volume = decimal_text(data, "volume");
  record.adjustment = enumerated(data, "adjustment", kAdjustments);
  record.source = nonempty_text(data, "source");
  record.quality = enumerated(data, "quality", kQualities);
  return record;
}

Json KlineBar::to_dict() const {
  return {{"schema_version", schema_version},
          {"security_id", security_id},
          {"period", period},
          {"trade_date", trade_date},
          {"bar_time", optional_text(bar_time)},
          {"open", open},
          {"high", high},
          {"low", low},
          {"close", close},
          {"volume", volume},
          {"amount", optional_text(amount)},
          {"adjustment", adjustment},
          {"source", source},
          {"quality", quality}};
}

Quote Quote::from_dict(const Json& data) {
  check_envelope(data, {"schema_version", "security_id", "quote_time", "last", "open", "high",
                        "low", "previous_close", "volume", "amount", "source", "quality",
                        "delay_seconds", "market_status"});
  Quote record;
  record.schema_version = kSchemaVersion;
  record.security_id = parse_security_id(data).text;
  // Zero is accepted here, for a quote without delay.
  auto delay = whole_number_at_least(member(data, "delay_seconds"), 0);
  if (!delay) fail("delay_seconds必须是非负整数");
  record.delay_seconds = *delay;
  record.amount = optional_decimal_text(data, "amount");
  record.last = positive_decimal_text(data, "last");
  record.open = positive_decimal_text(data, "open");
  record.high = positive_decimal_text(data, "high");
  record.low = positive_decimal_text(data, "low");
  record.previous_close = positive_decimal_text(data, "previous_close");
  // Only open and last bound the range check below, under the two keys that prices_decimal_min and
  // prices_decimal_max look up.
  PriceTexts prices = {{"open", record.open}, {"last", record.last}};
  // With open 10 and last 10.5, low may be at most 10 and high must be at least 10.5.
  if (compare_decimal_texts(record.low, prices_decimal_min(prices)) > 0 ||
      compare_decimal_texts(record.high, prices_decimal_max(prices)) < 0) {
    fail("Quote高低价关系错误");  // previous_close may lie outside the day's range
  }
  record.quote_time = zoned_text(data, "quote_time").text;
  record.volume = decimal_text(data, "volume");
  record.source = nonempty_text(data, "source");
  record.quality = enumerated(data, "quality", kQualities);
  record.market_status = enumerated(data, "market_status", kMarketStatuses);
  return record;
}

// Prices, volume and amount leave as text, delay_seconds as a JSON number, matching what from_dict
// demands of each.
Json Quote::to_dict() const {
  return {{"schema_version", schema_version},
          {"security_id", security_id},
          {"quote_time", quote_time},
          {"last", last},
          {"open", open},
          {"high", high},
          {"low", low},
          {"previous_close", previous_close},
          {"volume", volume},
          {"amount", optional_text(amount)},
          {"source", source},
          {"quality", quality},
          {"delay_seconds", delay_seconds},
          {"market_status", market_status}};
}

}  // namespace corvanel
