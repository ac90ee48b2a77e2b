// The trend number readers and the text forms of scalars.
#include "analytics/trend_lifecycle.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.h"

namespace corvanel {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Where the first significant digit of a decimal numeral sits (10^result),
// for telling an underflow from an overflow.
long long leading_decimal_exponent(std::string_view digits_part, long long exponent) {
  size_t point = digits_part.find('.');
  std::string_view whole = digits_part.substr(0, point);
  std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : digits_part.substr(point + 1);
  size_t first = whole.find_first_not_of('0');
  if (first != std::string_view::npos) {
    return static_cast<long long>(whole.size() - first - 1) + exponent;
  }
  first = fraction.find_first_not_of('0');
  return -static_cast<long long>(first + 1) + exponent;
}

// "inf", "infinity" and "nan" in any letter case, after the sign.
std::optional<double> special_value(std::string_view word, bool negative) {
  std::string lower = to_lower_ascii(word);
  double infinity = std::numeric_limits<double>::infinity();
  if (lower == "inf" || lower == "infinity") return negative ? -infinity : infinity;
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// A decimal numeral (sign, digits with an optional point, optional exponent)
// or a special value; overflow gives an infinity, underflow a zero.
std::optional<double> parse_float(std::string_view text) {
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  if (auto special = special_value(text.substr(pos), negative)) return special;
  size_t start = pos;
  size_t digits = 0;
  while (pos < text.size() && is_digit(text[pos])) ++pos, ++digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos, ++digits;
  }
  if (digits == 0) return std::nullopt;
  size_t mantissa_end = pos;
  long long exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool exponent_negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      exponent_negative = text[pos++] == '-';
    }
    size_t exponent_start = pos;
    while (pos < text.size() && is_digit(text[pos])) {
      exponent = std::min(exponent * 10 + (text[pos] - '0'), 1LL << 40);
      ++pos;
    }
    if (pos == exponent_start) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (pos != text.size()) return std::nullopt;
  double value = 0.0;
  auto result = std::from_chars(text.data() + start, text.data() + text.size(), value);
  if (result.ptr != text.data() + text.size()) return std::nullopt;
  if (result.ec == std::errc::result_out_of_range) {
    std::string_view mantissa = text.substr(start, mantissa_end - start);
    bool overflow = leading_decimal_exponent(mantissa, exponent) >= 0;
    value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (result.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

namespace trend_internal {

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
      return parse_float(trimmed(value.get_ref<const std::string&>()));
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
}  // namespace corvanel
