#include "core/local_time.h"

#include <cstdio>
#include <ctime>

namespace corvanel {

std::tm local_calendar(SystemTime when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &seconds);
#else
  localtime_r(&seconds, &tm);
#endif
  return tm;
}

namespace {

// Seconds east of UTC in the local time `tm` of the moment `when`.
long utc_offset_seconds(std::tm tm, SystemTime when) {
#ifdef _WIN32
  // Local time read as if it were UTC, less the moment itself.
  return static_cast<long>(_mkgmtime(&tm) - std::chrono::system_clock::to_time_t(when));
#else
  (void)when;
  return tm.tm_gmtoff;
#endif
}

std::string format(SystemTime when, const char* pattern) {
  std::tm tm = local_calendar(when);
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
  std::tm tm = local_calendar(when);
  long offset = utc_offset_seconds(tm, when);
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
  return format(when, "%Y-%m-%dT%H:%M:%S") + zone;
}

}  // namespace corvanel
