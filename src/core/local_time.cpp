#include "core/local_time.h"

#include <cstdio>
#include <ctime>

namespace corvanel {
namespace {

std::tm local_tm(SystemTime when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

std::string format(SystemTime when, const char* pattern) {
  std::tm tm = local_tm(when);
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
  return std::string(buffer, n);
}

}  // namespace

std::string log_timestamp(SystemTime when) {
  return format(when, "%Y-%m-%d %H:%M:%S");
}

std::string file_timestamp(SystemTime when) {
  return format(when, "%Y%m%d_%H%M%S");
}

std::string iso_local_timestamp(SystemTime when) {
  std::tm tm = local_tm(when);
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
  return format(when, "%Y-%m-%dT%H:%M:%S") + zone;
}

std::optional<std::chrono::year_month_day> calendar_date(int year, int month, int day) {
  if (year < 1 || month < 1 || day < 1) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace corvanel
