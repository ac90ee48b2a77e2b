// Any JSON text as each of the five v1 market records, and every text in it
// as an ISO-8601 time and as a decimal.
//
// Properties: from_dict refuses only with ContractError; a record it builds
// gives a to_dict that it builds again into the same record; prices keep
// their order (low <= open, close <= high); a cache record expires at its
// expiry and not when cached; a time that parses formats to a text that
// parses to the same second and offset; two decimal texts compare equal
// exactly when they differ only in trailing fraction zeros, and the order
// is antisymmetric.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "fuzz_support.h"
#include "market/contracts/iso_time.h"
#include "market/contracts/models.h"

namespace corvanel::fuzz {
namespace {
using namespace std::chrono;

// Builds the record from `data`; when it is accepted, rebuilds it from its
// own to_dict and runs `check` on it.
template <typename Record, typename Check>
void try_record(const Json& data, Check check) {
  Record record;
  try {
    record = Record::from_dict(data);
  } catch (const ContractError&) {
    return;
  }
  Json dict = record.to_dict();
  std::string text = write_json(dict);
  Json again;
  try {
    again = Record::from_dict(dict).to_dict();
  } catch (const ContractError& error) {
    require(false, "a record's own dict builds it again", text + "\n" + error.what());
  }
  require(same_value(again, dict), "a record's own dict builds the same record", text);
  check(record, text);
}

bool ordered(std::string_view a, std::string_view b) {
  return compare_decimal_texts(a, b) <= 0;
}

void check_prices(const std::string& low, const std::string& high,
                  const std::vector<std::string>& inside, const std::string& text) {
  for (const std::string& price : inside) {
    require(ordered(low, price) && ordered(price, high), "low and high bound the prices", text);
  }
}

std::string_view without_trailing_fraction_zeros(std::string_view text) {
  if (text.find('.') == text.npos) return text;
  size_t end = text.find_last_not_of('0');
  if (text[end] == '.') --end;
  return text.substr(0, end + 1);
}

// (0|[1-9][0-9]*)(\.[0-9]+)?, the contract's decimal text.
bool is_decimal_text(std::string_view text) {
  size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == part.npos;
  };
  if (!digits(whole) || (whole.size() > 1 && whole[0] == '0')) return false;
  return point == text.npos || digits(text.substr(point + 1));
}

void check_decimals(const std::vector<std::string>& texts) {
  std::vector<std::string_view> decimals;
  for (const std::string& text : texts) {
    if (is_decimal_text(text)) decimals.push_back(text);
  }
  for (std::string_view a : decimals) {
    for (std::string_view b : decimals) {
      std::string pair = std::string(a) + " " + std::string(b);
      int order = compare_decimal_texts(a, b);
      require(order == -compare_decimal_texts(b, a), "the decimal order is antisymmetric", pair);
      require((order == 0) ==
                  (without_trailing_fraction_zeros(a) == without_trailing_fraction_zeros(b)),
              "decimals are equal exactly when they have the same digits", pair);
    }
  }
}

void check_time(const std::string& text) {
  std::optional<IsoDateTime> time = parse_iso_date_time(text);
  if (!time) return;
  std::string formatted = format_iso_seconds(*time);
  std::optional<IsoDateTime> again = parse_iso_date_time(formatted);
  require(again.has_value(), "a formatted time parses", text + " -> " + formatted);
  require(again->wall == floor<seconds>(time->wall) && again->offset == time->offset,
          "a formatted time keeps its second and offset", text + " -> " + formatted);
  if (std::optional<year_month_day> date = parse_iso_date(text)) {
    std::string day = format_iso_date(*date);
    require(parse_iso_date(day) == date, "a formatted date parses to itself", text + " -> " + day);
  }
}

// Every text among the members and the members of arrays in `data`.
std::vector<std::string> texts_in(const Json& data) {
  std::vector<std::string> texts;
  for (const Json& value : data) {
    if (value.is_string()) texts.push_back(value);
    if (!value.is_array()) continue;
    for (const Json& item : value) {
      if (item.is_string()) texts.push_back(item);
    }
  }
  return texts;
}

void check_all_records(const Json& data) {
  try_record<Security>(data, [](const Security&, const std::string&) {});
  try_record<DataProvenance>(data, [](const DataProvenance&, const std::string&) {});
  try_record<MarketCacheMetadata>(
      data, [](const MarketCacheMetadata& record, const std::string& text) {
        std::optional<IsoDateTime> expires = parse_iso_date_time(record.expires_at);
        std::optional<IsoDateTime> cached = parse_iso_date_time(record.cached_at);
        require(expires && cached, "a cache record's times parse", text);
        require(record.is_expired(*expires), "a cache record expires at its expiry", text);
        require(!record.is_expired(*cached), "a cache record is not expired when cached", text);
      });
  try_record<KlineBar>(data, [](const KlineBar& bar, const std::string& text) {
    check_prices(bar.low, bar.high, {bar.open, bar.close}, text);
    require(parse_iso_date(bar.trade_date).has_value() && bar.trade_date.size() == 10,
            "a bar's trade date is YYYY-MM-DD", text);
  });
  try_record<Quote>(data, [](const Quote& quote, const std::string& text) {
    check_prices(quote.low, quote.high, {quote.open, quote.last}, text);
  });
}

}  // namespace
}  // namespace corvanel::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvanel::fuzz::limit_stack_to_request_thread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanel;
  std::optional<Json> value =
      parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  fuzz::check_all_records(*value);
  if (!value->is_object() && !value->is_array()) return 0;
  std::vector<std::string> texts = fuzz::texts_in(*value);
  for (const std::string& text : texts) fuzz::check_time(text);
  fuzz::check_decimals(texts);
  return 0;
}
