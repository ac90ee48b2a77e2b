// Deterministic sample market data: a fixed universe of securities and their
// bars, the same on every run for the same "today".
//
// Bars are generated on request from a seeded walk that starts at a fixed
// epoch, so the bar of a given day never depends on the day the program runs.
// Prices, volumes and amounts are whole numbers of cents and shares; every
// derived period is built from the one below it, so minute bars add up to
// their day and days to their week and month.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel {

using Date = std::chrono::sys_days;

std::string format_date(Date date);
// "YYYY-MM-DD" or "YYYYMMDD"; nothing when it is not a calendar date.
std::optional<Date> parse_date(std::string_view text);
// The last exchange date (UTC+08:00) whose session has closed.
Date exchange_today();
// Weekdays apart from a fixed list of holidays (1 Jan, 1-3 May, 1-7 Oct).
bool is_trading_day(Date date);

struct SampleSecurity {
  std::string security_id;  // "XSHG:600519"
  std::string code;
  std::string exchange;       // "XSHG", "XSHE" or "XBSE"
  std::string security_type;  // "stock", "etf", "fund" or "index"
  std::string name;           // always contains "示例"
  std::string pinyin;         // upper-case initials of the name: "SLMT"
  int lot_size = 100;
  Date listed;
};

enum class Period { k1m, k5m, k15m, k30m, k60m, k1d, k1w, k1mo };

// Minutes in a trading day's sessions, 09:30-11:30 and 13:00-15:00.
constexpr int kSessionMinutes = 240;

std::optional<Period> parse_period(std::string_view name);
std::string period_name(Period period);
bool is_minute_period(Period period);

struct SampleBar {
  std::string trade_date;  // "2024-01-02"
  std::string bar_time;    // minute bars only: "2024-01-02T09:35:00+08:00"
  int64_t open = 0;        // cents
  int64_t high = 0;
  int64_t low = 0;
  int64_t close = 0;
  int64_t volume = 0;  // shares
  int64_t amount = 0;  // cents
  // What paging compares: bar_time for minute bars, else trade_date.
  const std::string& stamp() const { return bar_time.empty() ? trade_date : bar_time; }
};

class SampleMarket {
 public:
  explicit SampleMarket(Date today);

  Date today() const { return today_; }
  // The last trading day on or before today.
  Date data_date() const { return data_date_; }
  const std::vector<SampleSecurity>& securities() const { return securities_; }

  // Exact id; a Shenzhen id of a Beijing code also finds the Beijing security,
  // because codes starting with 4 or 8 reach us as "XSHE:" ids.
  const SampleSecurity* find(std::string_view security_id) const;

  // Matches code, id, name or pinyin initials, ignoring ASCII case: exact
  // matches first, then prefixes, then anything containing the query.
  std::vector<const SampleSecurity*> search(std::string_view query, size_t limit) const;

  // The whole series of a period, ascending: ten years of days, weeks and
  // months; minute bars for the most recent trading days. Of the data date's
  // session, the first `traded_minutes` (0 to kSessionMinutes) have traded:
  // its bars are built from those minutes alone, as during a session; with 0
  // the session has not opened and the date has no bars yet.
  std::vector<SampleBar> bars(const SampleSecurity& security, Period period,
                              int traded_minutes = kSessionMinutes) const;

 private:
  Date today_;
  Date data_date_;
  std::vector<SampleSecurity> securities_;
};

// "12.30" from 1230 cents.
std::string format_cents(int64_t cents);

}  // namespace corvanel
