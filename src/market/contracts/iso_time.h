// Package vexor_contracts: ISO-8601 dates and date-times as the market
// contracts accept them. No caller in the program but the contracts.
//
// Dates: 2024-01-02, 20240102, 2024-W01-2, 2024W012 (years 1 to 9999).
// Date-times: a date, then "T" or a space and a time (HH, HH:MM, HH:MM:SS,
// HHMM, HHMMSS, seconds with a fraction after "." or ","), then optionally an
// offset (Z, ±HH, ±HH:MM, ±HHMM). A date alone reads as midnight without an
// offset.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel {

using Microseconds = std::chrono::microseconds;

struct IsoDateTime {
  std::chrono::local_time<Microseconds> wall;  // the date and time as written
  std::optional<std::chrono::minutes> offset;  // nothing for a time without offset

  // The instant this names; only meaningful with an offset.
  std::chrono::sys_time<Microseconds> instant() const {
    auto since_epoch = wall.time_since_epoch() - offset.value_or(std::chrono::minutes(0));
    return std::chrono::sys_time<Microseconds>(since_epoch);
  }
};

std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text);
std::optional<IsoDateTime> parse_iso_date_time(std::string_view text);

// YYYY-MM-DD.
std::string format_iso_date(std::chrono::year_month_day date);

// YYYY-MM-DDTHH:MM:SS±HH:MM, the fraction of a second dropped; an absent
// offset is left out.
std::string format_iso_seconds(const IsoDateTime& time);

// The current time in UTC (offset +00:00).
IsoDateTime utc_now();

}  // namespace corvanel
