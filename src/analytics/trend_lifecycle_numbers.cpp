// The trend number readers and the text forms of scalars.
#include "analytics/trend_lifecycle.h"

#include <cmath>
#include <limits>

#include "core/text.h"

namespace corvanel {
namespace trend_internal {

// Boolean, numeric and string values give a double, and strings go through parse_decimal. The
// result may be NaN or infinite, so code that needs a usable quantity should call number()
// instead. Null, arrays and objects give no value.
std::optional<double> float_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      // Integers beyond 2^53 may round here, since a double has 53 significant bits.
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
  // The empty test must come first, because the second test dereferences the optional.
  if (!converted || !std::isfinite(*converted)) return std::nullopt;
  return converted;
}

bool finite_positive(const Json& value) {
  std::optional<double> parsed = number(value);
  return parsed && *parsed > 0.0;
}

// Peer selection compares codes through this form, so the number 600519 and the string "600519"
// become the same text.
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
      // Non-finite values are spelled out here, so format_double only receives finite numbers.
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
