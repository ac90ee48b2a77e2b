// Daily bars, Wilder ATR, the shared readers and the record forms.
#include "analytics/trend_lifecycle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "analytics/exact_math.h"
#include "core/errors.h"
#include "core/text.h"

namespace corvanel {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_digit);
}

int digits_value(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// The first `count` characters (code points) of UTF-8 text.
std::string_view first_characters(std::string_view text, size_t count) {
  size_t i = 0;
  while (i < text.size() && count > 0) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --count;
  }
  return text.substr(0, i);
}

bool valid_calendar_date(int year, int month, int day) {
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

// "YYYY-MM-DD" exactly, as a real calendar date.
std::optional<std::string> iso_calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::string_view year = text.substr(0, 4), month = text.substr(5, 2), day = text.substr(8, 2);
  if (!all_digits(year) || !all_digits(month) || !all_digits(day)) return std::nullopt;
  if (!valid_calendar_date(digits_value(year), digits_value(month), digits_value(day))) {
    return std::nullopt;
  }
  return std::string(text);
}

// Reads hours, minutes and seconds (each two digits, with colons or without)
// and an optional fraction of the seconds; `limit` caps the hours.
bool read_clock(std::string_view text, size_t& pos, int hour_limit) {
  auto two_digits = [&](int limit) {
    if (pos + 2 > text.size() || !is_digit(text[pos]) || !is_digit(text[pos + 1])) return false;
    int value = digits_value(text.substr(pos, 2));
    pos += 2;
    return value <= limit;
  };
  if (!two_digits(hour_limit)) return false;
  bool extended = pos < text.size() && text[pos] == ':';
  for (int part = 0; part < 2; ++part) {
    if (extended) {
      if (pos >= text.size() || text[pos] != ':') return true;
      ++pos;
    } else if (pos + 1 >= text.size() || !is_digit(text[pos]) || !is_digit(text[pos + 1])) {
      return true;
    }
    if (!two_digits(59)) return false;
    if (part == 1 && pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
      size_t start = ++pos;
      while (pos < text.size() && is_digit(text[pos])) ++pos;
      if (pos == start) return false;
    }
  }
  return true;
}

// A date, optionally followed by one separator character, a time of day and
// a zone offset; gives the calendar date (the zone is not applied).
std::optional<std::string> iso_date_time(std::string_view text) {
  std::string date;
  size_t pos;
  if (text.size() >= 10 && text[4] == '-') {
    auto extended = iso_calendar_date(text.substr(0, 10));
    if (!extended) return std::nullopt;
    date = *extended;
    pos = 10;
  } else {
    if (text.size() < 8 || !all_digits(text.substr(0, 8))) return std::nullopt;
    date = std::string(text.substr(0, 4)) + "-" + std::string(text.substr(4, 2)) + "-" +
           std::string(text.substr(6, 2));
    if (!iso_calendar_date(date)) return std::nullopt;
    pos = 8;
  }
  if (pos == text.size()) return date;
  pos += first_characters(text.substr(pos), 1).size();  // any one separator
  if (!read_clock(text, pos, 23)) return std::nullopt;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    ++pos;
    if (!read_clock(text, pos, 23)) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  return date;
}

bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

// Trimmed text; the common case of nothing to trim costs no copy.
std::string trimmed(std::string_view text) {
  if (!text.empty()) {
    unsigned char first = text.front(), last = text.back();
    if (first < 0x80 && last < 0x80 && !is_ascii_space(first) && !is_ascii_space(last)) {
      return std::string(text);
    }
  }
  return trim(text);
}

std::string date_text_of_text(std::string_view text) {
  if (text.empty()) return "";
  if (auto plain = iso_calendar_date(text)) return *plain;
  std::string cut(first_characters(trimmed(text), 10));
  if (cut.size() == 8 && all_digits(cut)) {
    cut = cut.substr(0, 4) + "-" + cut.substr(4, 2) + "-" + cut.substr(6, 2);
  }
  if (auto date = iso_calendar_date(cut)) return *date;
  if (auto date = iso_date_time(text)) return *date;
  return "";
}

// Absent, null, false, zero, empty text and empty containers do not count
// as a date source.
bool is_blank(const Json* value) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number()) return value->get<double>() == 0.0;
  return value->empty() || (value->is_string() && value->get_ref<const std::string&>().empty());
}

// The same of a value read without a document.
bool is_blank(const RowValue* value) {
  using Kind = RowValue::Kind;
  switch (value->kind) {
    case Kind::kBool:
      return !value->boolean;
    case Kind::kInteger:
      return static_cast<double>(value->integer) == 0.0;
    case Kind::kUnsigned:
      return static_cast<double>(value->unsigned_integer) == 0.0;
    case Kind::kReal:
      return value->real == 0.0;
    case Kind::kText:
      return value->text.empty();
    case Kind::kContainer:
      return false;
    default:
      return true;
  }
}

// A value read without a document as the document value it stands for, for
// the rare readings that want one; containers are never read this way.
Json as_json(const RowValue& value) {
  using Kind = RowValue::Kind;
  switch (value.kind) {
    case Kind::kBool:
      return value.boolean;
    case Kind::kInteger:
      return value.integer;
    case Kind::kUnsigned:
      return value.unsigned_integer;
    case Kind::kReal:
      return value.real;
    case Kind::kText:
      return value.text;
    default:
      return nullptr;
  }
}

std::string date_text_of(const Json* value) {
  return trend_internal::date_text(*value);
}

std::string date_text_of(const RowValue* value) {
  if (value->kind == RowValue::Kind::kText) return date_text_of_text(value->text);
  if (value->kind == RowValue::Kind::kContainer) return "";
  return trend_internal::date_text(as_json(*value));
}

std::optional<double> number_of(const Json* value) {
  return value == nullptr ? std::nullopt : trend_internal::number(*value);
}

std::optional<double> number_of(const RowValue* value) {
  using Kind = RowValue::Kind;
  std::optional<double> number;
  switch (value->kind) {
    case Kind::kBool:
      number = value->boolean ? 1.0 : 0.0;
      break;
    case Kind::kInteger:
      number = static_cast<double>(value->integer);
      break;
    case Kind::kUnsigned:
      number = static_cast<double>(value->unsigned_integer);
      break;
    case Kind::kReal:
      number = value->real;
      break;
    case Kind::kText:
      number = parse_decimal(value->text);
      break;
    default:
      break;
  }
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// The members that preparation reads: pointers to documents (null where
// absent) or to values read without one.
template <typename Value>
struct RowFields {
  Value date = nullptr;
  Value trade_date = nullptr;
  Value time = nullptr;
  Value open = nullptr;
  Value high = nullptr;
  Value low = nullptr;
  Value close = nullptr;
};

RowFields<const Json*> row_fields(const Json& row) {
  RowFields<const Json*> fields;
  for (const auto& [name, value] : row.get_ref<const Json::object_t&>()) {
    std::string_view key = name;  // compares sizes before characters
    if (key == "date")
      fields.date = &value;
    else if (key == "open")
      fields.open = &value;
    else if (key == "high")
      fields.high = &value;
    else if (key == "low")
      fields.low = &value;
    else if (key == "close")
      fields.close = &value;
    else if (key == "trade_date")
      fields.trade_date = &value;
    else if (key == "time")
      fields.time = &value;
  }
  return fields;
}

RowFields<const RowValue*> row_fields(const RowValues& row) {
  return {&row.date, &row.trade_date, &row.time, &row.open, &row.high, &row.low, &row.close};
}

template <typename Value>
std::optional<double> positive_price(Value value) {
  std::optional<double> price = number_of(value);
  if (!price || !(*price > 0.0)) return std::nullopt;
  return price;
}

template <typename Value>
std::optional<DailyBar> prepare_fields(const RowFields<Value>& fields, const std::string& cutoff) {
  Value source = nullptr;
  for (Value value : {fields.date, fields.trade_date, fields.time}) {
    if (!is_blank(value)) {
      source = value;
      break;
    }
  }
  if (source == nullptr) return std::nullopt;
  std::string date = date_text_of(source);
  if (date.empty() || (!cutoff.empty() && date > cutoff)) return std::nullopt;
  auto open = positive_price(fields.open);
  auto high = positive_price(fields.high);
  auto low = positive_price(fields.low);
  auto close = positive_price(fields.close);
  if (!open || !high || !low || !close) return std::nullopt;
  if (*low > std::min(*open, *close) || *high < std::max(*open, *close) || *high < *low) {
    return std::nullopt;
  }
  return DailyBar{std::move(date), *open, *high, *low, *close};
}

std::optional<DailyBar> prepare_row(const Json& row, const std::string& cutoff) {
  if (!row.is_object()) return std::nullopt;
  return prepare_fields(row_fields(row), cutoff);
}

// Sorts by date, keeping of each date the bar that came last in the input.
void sort_unique_by_date(std::vector<DailyBar>& bars) {
  auto earlier = [](const DailyBar& a, const DailyBar& b) { return a.date < b.date; };
  bool ascending = std::adjacent_find(bars.begin(), bars.end(), [](auto& a, auto& b) {
                     return !(a.date < b.date);
                   }) == bars.end();
  if (ascending) return;
  std::stable_sort(bars.begin(), bars.end(), earlier);
  size_t kept = 0;
  for (size_t i = 0; i < bars.size(); ++i) {
    if (i + 1 < bars.size() && bars[i + 1].date == bars[i].date) continue;
    if (kept != i) bars[kept] = std::move(bars[i]);
    ++kept;
  }
  bars.resize(kept);
}

}  // namespace

namespace trend_internal {

std::string date_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return date_text_of_text(value.get_ref<const std::string&>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>() == 0.0 ? "" : date_text_of_text(text_form(value));
    default:
      return "";  // null, booleans and containers are never dates
  }
}

std::optional<double> float_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string:
      return parse_decimal(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::optional<double> number(const Json& value) {
  std::optional<double> converted = float_value(value);
  if (!converted || !std::isfinite(*converted)) return std::nullopt;
  return converted;
}

bool finite_positive(const Json& value) {
  std::optional<double> parsed = number(value);
  return parsed && *parsed > 0.0;
}

std::string text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double number = value.get<double>();
      if (std::isnan(number)) return "nan";
      if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
      return format_double(number);
    }
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::null:
      return "None";
    default:
      return write_json(value, JsonStyle::kCompact);
  }
}

}  // namespace trend_internal

DailyBarPreparation::DailyBarPreparation(std::string_view as_of_date)
    : cutoff_(date_text_of_text(as_of_date)) {}

void DailyBarPreparation::add(const Json& row) {
  if (auto bar = prepare_row(row, cutoff_)) bars_.push_back(std::move(*bar));
}

void DailyBarPreparation::add(const RowValues& row) {
  if (auto bar = prepare_fields(row_fields(row), cutoff_)) bars_.push_back(std::move(*bar));
}

std::vector<DailyBar> DailyBarPreparation::finish() {
  sort_unique_by_date(bars_);
  return std::move(bars_);
}

std::vector<DailyBar> prepare_daily_bars(const Json& rows, std::string_view as_of_date) {
  if (!rows.is_array()) return {};
  DailyBarPreparation preparation(as_of_date);
  for (const Json& row : rows) preparation.add(row);
  return preparation.finish();
}

namespace trend_internal {

std::vector<double> wilder_atr_fractions(std::span<const DailyBar> bars, int period) {
  if (period < 2) throw ValidationError("ATR周期必须不少于2");
  std::vector<double> fractions(bars.size(), std::numeric_limits<double>::quiet_NaN());
  std::vector<double> seed;
  seed.reserve(period);
  std::optional<double> atr;
  for (size_t i = 0; i < bars.size(); ++i) {
    const DailyBar& bar = bars[i];
    double range = bar.high - bar.low;
    if (i > 0) {
      double previous = bars[i - 1].close;
      range = std::max({range, std::fabs(bar.high - previous), std::fabs(bar.low - previous)});
    }
    if (i < static_cast<size_t>(period)) seed.push_back(range);
    if (i + 1 == static_cast<size_t>(period)) {
      atr = exact_sum(seed) / period;
    } else if (i >= static_cast<size_t>(period)) {
      atr = ((period - 1) * *atr + range) / period;
    }
    if (atr && bar.close > 0.0) fractions[i] = *atr / bar.close;
  }
  return fractions;
}

}  // namespace trend_internal

std::vector<AtrBar> add_wilder_atr_pct(std::span<const DailyBar> bars, int period) {
  std::vector<double> fractions = trend_internal::wilder_atr_fractions(bars, period);
  std::vector<AtrBar> result;
  result.reserve(bars.size());
  for (size_t i = 0; i < bars.size(); ++i) {
    AtrBar enriched{bars[i], std::nullopt};
    // A ratio of finite positive prices is never NaN.
    if (!std::isnan(fractions[i])) enriched.atr_pct = fractions[i];
    result.push_back(std::move(enriched));
  }
  return result;
}

Json bar_to_json(const DailyBar& bar) {
  return Json{{"date", bar.date},
              {"open", bar.open},
              {"high", bar.high},
              {"low", bar.low},
              {"close", bar.close}};
}

Json bar_to_json(const AtrBar& bar) {
  Json result = bar_to_json(static_cast<const DailyBar&>(bar));
  result["atr_pct"] = bar.atr_pct ? Json(*bar.atr_pct) : Json(nullptr);
  return result;
}

std::string cache_identity(std::string_view stock_code, std::string_view data_date) {
  std::string date = date_text_of_text(data_date);
  std::erase(date, '-');
  std::string identity(stock_code);
  identity += "_" + date + "_";
  identity += ALGORITHM_VERSION;
  identity += "_";
  identity += PEER_RULE_VERSION;
  identity += "_qfq";
  return identity;
}

}  // namespace corvanel
