// The trend date readers: calendar dates, ISO date-times and the date text
// of a row's value.
#include "analytics/trend_lifecycle.h"

#include <algorithm>
#include <string>

#include "core/local_time.h"
#include "core/text.h"

namespace corvanel {
namespace {

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_digit);
}

int digits_value(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// "YYYY-MM-DD" exactly, as a real calendar date.
std::optional<std::string> iso_calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::string_view year = text.substr(0, 4), month = text.substr(5, 2), day = text.substr(8, 2);
  if (!all_digits(year) || !all_digits(month) || !all_digits(day)) return std::nullopt;
  if (!calendar_date(digits_value(year), digits_value(month), digits_value(day))) {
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

}  // namespace

namespace trend_internal {

std::string trimmed(std::string_view text) {
  if (!text.empty()) {
    unsigned char first = text.front(), last = text.back();
    if (first < 0x80 && last < 0x80 && !is_ascii_space(first) && !is_ascii_space(last)) {
      return std::string(text);
    }
  }
  return trim(text);
}

std::string date_of_text(std::string_view text) {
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

std::string date_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return date_of_text(value.get_ref<const std::string&>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>() == 0.0 ? "" : date_of_text(text_form(value));
    default:
      return "";  // null, booleans and containers are never dates
  }
}

}  // namespace trend_internal
}  // namespace corvanel
