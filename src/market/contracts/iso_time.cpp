/*
 * Turns ISO-8601 text into calendar dates and wall-clock times, and formats them back.
 * parse_iso_date_time cuts the text at the date separator, then cuts the remainder at the first
 * zone sign, and hands the pieces to parse_iso_date, parse_time and parse_offset. Malformed text
 * ends in nullopt, which digits_at signals lower down as -1. The wall time stays as written; its
 * offset is stored beside it and not applied.
 */
#include "market/contracts/iso_time.h"

#include <cstdio>
#include <cstdlib>

#include "core/local_time.h"
#include "core/text.h"

namespace corvanel {
namespace {

using namespace std::chrono;

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// The value of `count` digits at `pos`, or -1 when they are not all digits.
int digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  // Tested before substr, which throws when pos lies past the end.
  if (pos + count > text.size()) return -1;
  std::string_view part = text.substr(pos, count);
  if (!all_digits(part)) return -1;
  int value = 0;
  for (char c : part) value = value * 10 + (c - '0');
  return value;
}

// The Monday of ISO week 1: the week that holds 4 January.
sys_days first_iso_monday(int y) {
  sys_days jan4 = sys_days(year(y) / January / 4);
  // Weekday subtraction works modulo 7 and gives 0 to 6 days, so this steps back or stays put. 4
  // January 2024 is a Thursday, 3 days after Monday, which gives 1 January.
  return jan4 - (weekday(jan4) - Monday);
}

std::optional<year_month_day> week_date(int y, int w, int d) {
  if (y < 1 || w < 1 || d < 1 || d > 7) return std::nullopt;
  // The Mondays lie 364 or 371 days apart, so a year has 52 or 53 weeks. For 2020 they are 30
  // December 2019 and 4 January 2021: 371 / 7 = 53.
  int weeks_in_year = (first_iso_monday(y + 1) - first_iso_monday(y)).count() / 7;
  if (w > weeks_in_year) return std::nullopt;
  year_month_day date{first_iso_monday(y) + days((w - 1) * 7 + (d - 1))};
  // A week date can fall in a neighbouring calendar year: 9999-W52-6 would be 1 January 10000.
  if (int(date.year()) < 1 || int(date.year()) > 9999) return std::nullopt;
  return date;
}

// "HH", "HH:MM", "HH:MM:SS[.f]", "HHMM", "HHMMSS[.f]".
std::optional<Microseconds> parse_time(std::string_view text) {
  int hour = digits_at(text, 0, 2);
  if (hour < 0 || hour > 23) return std::nullopt;
  int minute = 0, second = 0;
  long long micros = 0;
  std::size_t pos = 2;
  bool extended = text.size() > pos && text[pos] == ':';
  // Succeeds with value left at 0 when the text has ended, which is how "HH" and "HH:MM" pass. The
  // style chosen after the hour binds the later parts, so "12:3045" fails.
  auto next_part = [&](int& value, int limit) {
    if (pos == text.size()) return true;
    if (extended) {
      if (text[pos] != ':') return false;
      ++pos;
    }
    value = digits_at(text, pos, 2);
    pos += 2;
    return value >= 0 && value <= limit;
  };
  if (!next_part(minute, 59) || !next_part(second, 59)) return std::nullopt;
  if (pos < text.size()) {
    // Only seconds take a fraction; anything else left over is not a time.
    if (text[pos] != '.' && text[pos] != ',') return std::nullopt;
    std::string_view fraction = text.substr(pos + 1);
    if (!all_digits(fraction)) return std::nullopt;
    // Pads or cuts the fraction to six digits: ".5" gives 500000, ".1234567" gives 123456.
    for (std::size_t i = 0; i < 6; ++i) {
      micros = micros * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    }
  }
  return hours(hour) + minutes(minute) + seconds(second) + Microseconds(micros);
}

// "Z", "±HH", "±HH:MM", "±HHMM".
std::optional<minutes> parse_offset(std::string_view text) {
  if (text == "Z") return minutes(0);
  if (text.size() != 3 && text.size() != 5 && text.size() != 6) return std::nullopt;
  int sign = text[0] == '+' ? 1 : text[0] == '-' ? -1 : 0;
  int hh = digits_at(text, 1, 2);
  std::size_t minute_pos = text.size() == 6 ? 4 : 3;
  if (text.size() == 6 && text[3] != ':') return std::nullopt;
  int mm = text.size() == 3 ? 0 : digits_at(text, minute_pos, 2);
  if (sign == 0 || hh < 0 || hh > 23 || mm < 0 || mm > 59) return std::nullopt;
  // The sign covers hours and minutes together: "-03:30" gives -(3 * 60 + 30) = -210.
  return minutes(sign * (hh * 60 + mm));
}

}  // namespace

std::optional<year_month_day> parse_iso_date(std::string_view text) {
  int y = digits_at(text, 0, 4);
  if (y < 0) return std::nullopt;
  std::string_view rest = text.substr(4);
  bool extended = !rest.empty() && rest[0] == '-';
  if (extended) rest.remove_prefix(1);
  if (!rest.empty() && rest[0] == 'W') {
    // Week date: Www then the weekday, with "-" between them in the extended form.
    if (rest.size() != (extended ? 5u : 4u) || (extended && rest[3] != '-')) return std::nullopt;
    return week_date(y, digits_at(rest, 1, 2), digits_at(rest, extended ? 4 : 3, 1));
  }
  if (rest.size() != (extended ? 5u : 4u) || (extended && rest[2] != '-')) return std::nullopt;
  return calendar_date(y, digits_at(rest, 0, 2), digits_at(rest, extended ? 3 : 2, 2));
}

std::optional<IsoDateTime> parse_iso_date_time(std::string_view text) {
  std::size_t separator = text.find_first_of("T ");
  auto date = parse_iso_date(text.substr(0, separator));
  if (!date) return std::nullopt;
  IsoDateTime result{local_days(*date), std::nullopt};
  if (separator == std::string_view::npos) return result;
  std::string_view rest = text.substr(separator + 1);
  // Searched only after the separator, since the hyphens of a date would match too.
  std::size_t zone = rest.find_first_of("+-Z");
  auto time = parse_time(rest.substr(0, zone));
  if (!time) return std::nullopt;
  result.wall += *time;
  if (zone != std::string_view::npos) {
    result.offset = parse_offset(rest.substr(zone));
    if (!result.offset) return std::nullopt;
  }
  return result;
}

std::string format_iso_date(year_month_day date) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(date.year()), unsigned(date.month()),
                unsigned(date.day()));
  return text;
}

std::string format_iso_seconds(const IsoDateTime& time) {
  // floor goes to the earlier day before 1970 as well, so the time of day never turns negative.
  auto day_start = floor<days>(time.wall);
  hh_mm_ss<seconds> clock{floor<seconds>(time.wall - day_start)};
  char text[64];
  std::snprintf(text, sizeof text, "%sT%02d:%02d:%02d",
                format_iso_date(year_month_day(local_days(day_start))).c_str(),
                int(clock.hours().count()), int(clock.minutes().count()),
                int(clock.seconds().count()));
  std::string result = text;
  if (time.offset) {
    int total = int(time.offset->count());
    // The sign is printed apart because division loses it below one hour: -30 / 60 is 0, yet the
    // text must read "-00:30".
    std::snprintf(text, sizeof text, "%c%02d:%02d", total < 0 ? '-' : '+', std::abs(total) / 60,
                  std::abs(total) % 60);
    result += text;
  }
  return result;
}

IsoDateTime utc_now() {
  // The UTC count is relabelled as wall time; with offset 0, instant() returns the same count.
  auto now = floor<Microseconds>(system_clock::now());
  return IsoDateTime{local_time<Microseconds>(now.time_since_epoch()), minutes(0)};
}

}  // namespace corvanel
