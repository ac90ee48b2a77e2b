/*
 * Builds price series on demand: a seeded random walk yields one security's daily bars, runs of
 * days merge into weeks and months, and a day's bar is split into 240 minutes whose path stays
 * inside it. SampleMarket::bars drives this and caches nothing, so equal arguments on one market
 * give equal series. The market itself holds only its two dates and the securities listed by the
 * data date, all set in the constructor. Because each generator hands out one sequence of draws,
 * adding, removing or reordering a draw changes the data that comes after it.
 */
#include "sample_market.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>

#include "core/text.h"
#include "sample_random.h"
#include "sample_universe.h"

namespace corvanel {
namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

// Every walk starts here (or at its listing), so the bar of a day is the same
// whichever day the program runs.
const Date kWalkEpoch{year{2012} / month{1} / day{4}};
// Limits what the daily, weekly and monthly series return, not the walk, which still runs from its
// own start to give each bar the right predecessor.
constexpr int kHistoryYears = 10;
// 120, the length of the morning and of the afternoon; minute 120 ends at 11:30 and minute 121 at
// 13:01.
constexpr int kHalfDayMinutes = kSessionMinutes / 2;

// Drawn once at the start of a security's walk and constant from then on; what varies over time is
// in Regime.
struct WalkModel {
  double sigma;   // daily volatility of the log price
  double price;   // yuan, at the start of the walk
  double volume;  // typical shares a day
  double limit;   // the daily price limit as a fraction of the previous close
};

// A stretch of trading days sharing one drift and one volatility factor. The default of zero
// remaining days makes daily_walk draw a real regime before its first bar.
struct Regime {
  int remaining = 0;
  double drift = 0.0;
  double scale = 1.0;
};

// The exchange is tested first, so an XBSE security gets 30% whatever its code. Among the others,
// a stock coded 688xxx or 30xxxx gets 20%, and 600519 falls through to 10%.
double price_limit(const SampleSecurity& security) {
  if (security.exchange == "XBSE") return 0.30;
  if (security.security_type == "stock" &&
      (security.code.starts_with("688") || security.code.starts_with("30"))) {
    return 0.20;
  }
  return 0.10;
}

// The draws stand in braced lists, which C++ evaluates left to right, so sigma, price and volume
// take their numbers in a fixed order. They must come before the first bar's draws from the same
// generator.
WalkModel walk_model(const SampleSecurity& security, SampleRandom& random) {
  const std::string& type = security.security_type;
  WalkModel model{};
  if (type == "index") {
    model = {random.uniform(0.008, 0.014), random.uniform(1000, 10000),
             std::exp(random.uniform(std::log(5e9), std::log(4e10))), 0.11};
  } else if (type == "etf" || type == "fund") {
    model = {random.uniform(0.008, 0.016), random.uniform(0.8, 5.0),
             std::exp(random.uniform(std::log(2e6), std::log(5e8))), 0.10};
  } else {
    // Drawing the logarithm evenly favours low values: half of the starting prices fall below
    // about 15.5 yuan, the geometric middle of 4 and 60. Volumes are drawn the same way.
    model = {random.uniform(0.013, 0.032), std::exp(random.uniform(std::log(4), std::log(60))),
             std::exp(random.uniform(std::log(2e6), std::log(8e7))), price_limit(security)};
  }
  return model;
}

// Trends of varying length and direction; the direction leans back towards
// the starting price so that prices stay plausible over the years.
Regime next_regime(SampleRandom& random, double sigma, double displacement) {
  Regime regime;
  // An exponential length with a mean of 30 days, capped at 155, plus 5, so a regime lasts 5 to
  // 160 trading days. A draw of 0.5 gives 0.693 * 30 = 20.8, cut to 20, hence 25 days. Taking 1
  // minus the draw keeps the logarithm's argument above zero.
  regime.remaining = 5 + static_cast<int>(std::min(155.0, -std::log(1.0 - random.uniform()) * 30));
  // One regime in five is a quiet one: no drift and 70% of the usual volatility.
  if (random.uniform() < 0.2) {
    regime.scale = 0.7;
    return regime;
  }
  // Displacement is the log distance from the starting price. At 0 the chance of rising is 0.5; at
  // +0.5 (about 65% above the start) it is 0.5 - 0.4 * 0.76, or about 0.2. It stays between 0.1
  // and 0.9, so either direction remains possible.
  double up = 0.5 - 0.4 * std::tanh(displacement / 0.5);
  double size = random.uniform(0.1, 0.4) * sigma;
  regime.drift = random.uniform() < up ? size : -size;
  regime.scale = random.uniform(0.8, 1.3);
  return regime;
}

// The band is measured from the previous close, not from the day's open, so open, close, high and
// low share the same bounds.
double within_limit(double price, double previous, double limit) {
  return std::clamp(price, previous * (1.0 - limit), previous * (1.0 + limit));
}

// The floor of one cent keeps prices positive, as the logarithms and the division by the previous
// close require.
int64_t to_cents(double yuan) {
  return std::max<int64_t>(1, std::llround(yuan * 100.0));
}

// Volume times the mean of the four prices. Volumes here are multiples of 100, hence of 4, so the
// integer division is exact: 300 shares at 1000, 1020, 990 and 1010 cents give 300 * 4020 / 4 =
// 301500.
int64_t typical_amount(int64_t volume, int64_t open, int64_t high, int64_t low, int64_t close) {
  return volume * (open + high + low + close) / 4;
}

// One generator serves the model and then the days in order, so a later `last` only appends bars
// and leaves earlier ones unchanged. The result is ascending, and empty when the security is
// listed after `last`.
std::vector<SampleBar> daily_walk(const SampleSecurity& security, Date last) {
  // The salt 1 keeps this sequence apart from those of one_minute_bars, which salts with the
  // date's day number (15343 at the walk's epoch).
  SampleRandom random(stable_hash(security.security_id, 1));
  WalkModel model = walk_model(security, random);
  double anchor = std::log(model.price);
  double previous = model.price;
  Regime regime;
  std::vector<SampleBar> bars;
  bars.reserve(4096);
  for (Date date = std::max(kWalkEpoch, security.listed); date <= last; date += days{1}) {
    if (!is_trading_day(date)) continue;
    if (regime.remaining == 0) {
      regime = next_regime(random, model.sigma, std::log(previous) - anchor);
    }
    --regime.remaining;
    double sigma = model.sigma * regime.scale;
    // The overnight gap has a quarter of the day's volatility; the drift acts only on the move
    // from open to close.
    double open =
        within_limit(previous * std::exp(0.25 * sigma * random.normal()), previous, model.limit);
    double close = within_limit(open * std::exp(regime.drift + sigma * random.normal()), previous,
                                model.limit);
    double high =
        within_limit(std::max(open, close) * std::exp(0.4 * sigma * std::abs(random.normal())),
                     previous, model.limit);
    double low =
        within_limit(std::min(open, close) * std::exp(-0.4 * sigma * std::abs(random.normal())),
                     previous, model.limit);
    SampleBar bar;
    bar.trade_date = format_date(date);
    bar.open = to_cents(open);
    bar.close = to_cents(close);
    // Holds low <= open, close <= high in whole cents, which the clamps and the stretching in
    // intraday_path depend on.
    bar.high = std::max({to_cents(high), bar.open, bar.close});
    bar.low = std::min({to_cents(low), bar.open, bar.close});
    // Trading swells with the size of the day's move: a 5% change in either direction multiplies
    // the volume by 1.3.
    double shares = model.volume * std::exp(0.35 * random.normal()) *
                    (1.0 + 6.0 * std::abs(close / previous - 1.0));
    // Rounds to lots of 100 with at least one lot, so 12345 shares become 12300. minute_volumes
    // counts on whole lots.
    bar.volume = std::max<int64_t>(1, std::llround(shares / 100.0)) * 100;
    bar.amount = typical_amount(bar.volume, bar.open, bar.high, bar.low, bar.close);
    bars.push_back(std::move(bar));
    // The next day starts from the close in rounded cents, so its price limit refers to the close
    // that the bar shows. It is read from `bars` because `bar` has been moved from.
    previous = static_cast<double>(bars.back().close) / 100.0;
  }
  return bars;
}

// Merges runs of consecutive bars that share a key into one bar stamped
// like the last of them.
template <typename KeyOf>
std::vector<SampleBar> merge_runs(const std::vector<SampleBar>& bars, KeyOf key_of) {
  // Relies on ascending input, since only neighbouring bars are compared. The open stays that of
  // the run's first bar, and `current` is not consulted until a first bar has set it.
  std::vector<SampleBar> merged;
  long long current = 0;
  for (const SampleBar& bar : bars) {
    long long key = key_of(bar);
    if (merged.empty() || key != current) {
      merged.push_back(bar);
      current = key;
      continue;
    }
    SampleBar& into = merged.back();
    into.high = std::max(into.high, bar.high);
    into.low = std::min(into.low, bar.low);
    into.close = bar.close;
    into.volume += bar.volume;
    into.amount += bar.amount;
    into.trade_date = bar.trade_date;
    into.bar_time = bar.bar_time;
  }
  return merged;
}

long long week_of(const SampleBar& bar) {
  // 1970-01-01 was a Thursday; weeks start on Monday.
  long long serial = parse_date(bar.trade_date)->time_since_epoch().count();
  // Thursday 1970-01-01 is day 0 and gives 3 / 7 = 0, Sunday is day 3 and gives 6 / 7 = 0, and
  // Monday is day 4 and gives 7 / 7 = 1.
  return (serial + 3) / 7;
}

// Keys stay distinct across a year's end: 2023-12 gives 24288 and 2024-01 gives 24289.
long long month_of(const SampleBar& bar) {
  year_month_day date{*parse_date(bar.trade_date)};
  return static_cast<int>(date.year()) * 12LL + static_cast<unsigned>(date.month());
}

// Prices and amount in cents, volume in shares; the minute is the index in its array, so no stamp
// is stored.
struct MinuteBar {
  int64_t open, high, low, close, volume, amount;
};

// A Brownian bridge from the day's open to its close, stretched monotonically
// so that it spans exactly the day's low and high.
std::array<int64_t, kSessionMinutes + 1> intraday_path(const SampleBar& day, SampleRandom& random) {
  // Holds 241 points for 240 minutes: minute i opens at point i and closes at point i + 1, so
  // neighbouring minutes join without a gap.
  std::array<double, kSessionMinutes + 1> walk{};
  for (int i = 1; i <= kSessionMinutes; ++i) walk[i] = walk[i - 1] + random.normal();
  double from = std::log(static_cast<double>(day.open));
  double to = std::log(static_cast<double>(day.close));
  // The minimum keeps some movement in the bridge on a day whose high equals its low; the final
  // clamp then flattens it to that price.
  double range = std::max(0.002, std::log(static_cast<double>(day.high) / day.low));
  double scale = range / std::sqrt(static_cast<double>(kSessionMinutes));
  std::array<double, kSessionMinutes + 1> values{};
  for (int i = 0; i <= kSessionMinutes; ++i) {
    double t = static_cast<double>(i) / kSessionMinutes;
    // Subtracting the walk's end in proportion to t brings the noise to zero at both ends, leaving
    // a straight line in log price plus a wobble.
    values[i] = std::exp(from + (to - from) * t + scale * (walk[i] - walk[kSessionMinutes] * t));
  }
  // Restores the exact ends after the trip through log and exp, before the extremes are taken, so
  // `bottom` is never above `a` and `top` never below `b`.
  values[0] = static_cast<double>(day.open);
  values[kSessionMinutes] = static_cast<double>(day.close);
  auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
  double bottom = *lowest, top = *highest;
  double a = static_cast<double>(std::min(day.open, day.close));
  double b = static_cast<double>(std::max(day.open, day.close));
  std::array<int64_t, kSessionMinutes + 1> path{};
  for (int i = 0; i <= kSessionMinutes; ++i) {
    double v = values[i];
    // Values between open and close stay as they are; those below are scaled from [bottom, a] onto
    // [low, a]. With a = 1000, bottom = 980 and low = 990, the value 990 becomes 990 + 10 / 20 *
    // 10 = 995. The next line does the same above `b`.
    if (v < a) v = bottom < a ? day.low + (v - bottom) / (a - bottom) * (a - day.low) : a;
    if (v > b) v = top > b ? b + (v - b) / (top - b) * (day.high - b) : b;
    path[i] = std::clamp<int64_t>(std::llround(v), day.low, day.high);
  }
  path[0] = day.open;
  path[kSessionMinutes] = day.close;
  return path;
}

// The day's volume in whole lots over its minutes, busiest at the opening of
// each session and towards its end.
std::array<int64_t, kSessionMinutes> minute_volumes(int64_t volume, SampleRandom& random) {
  std::array<double, kSessionMinutes> weights{};
  double total = 0.0;
  for (int i = 0; i < kSessionMinutes; ++i) {
    int j = i % kHalfDayMinutes;
    // Within each half day the weight falls from about 2.5 in the first minute towards 1 and
    // climbs to about 1.8 in the last, before the random factor.
    weights[i] = (1.0 + 1.5 * std::exp(-j / 12.0) + 0.8 * std::exp((j - 119) / 12.0)) *
                 std::exp(0.4 * random.normal());
    total += weights[i];
  }
  int64_t lots = volume / 100;
  std::array<int64_t, kSessionMinutes> shares{};
  int64_t given = 0;
  for (int i = 0; i < kSessionMinutes; ++i) {
    // Rounding down means the shares never exceed the day's lots.
    int64_t share = static_cast<int64_t>(std::floor(lots * weights[i] / total));
    shares[i] = share * 100;
    given += share;
  }
  // Hands out the lots lost to rounding one by one from the first minute, so the minutes add up to
  // the day's volume exactly.
  for (int64_t i = 0; given < lots; ++i, ++given) shares[i % kSessionMinutes] += 100;
  return shares;
}

// Seeded by security and date, so each minute period and each partial day cuts up the same 240
// minutes. `day` must be the full day's bar: another high, low, close or volume would give other
// minutes.
std::array<MinuteBar, kSessionMinutes> one_minute_bars(const SampleSecurity& security,
                                                       const SampleBar& day, Date date) {
  SampleRandom random(stable_hash(security.security_id, date.time_since_epoch().count()));
  auto path = intraday_path(day, random);
  auto volumes = minute_volumes(day.volume, random);
  std::array<MinuteBar, kSessionMinutes> bars{};
  int highest = 0, lowest = 0;
  for (int i = 0; i < kSessionMinutes; ++i) {
    MinuteBar& bar = bars[i];
    bar.open = path[i];
    bar.close = path[i + 1];
    // Wicks reach equally far above and below the body, scaled to the day's range and cut off at
    // its high and low.
    int64_t spread = std::llround((day.high - day.low) * 0.06 * std::abs(random.normal()));
    bar.high = std::min(day.high, std::max(bar.open, bar.close) + spread);
    bar.low = std::max(day.low, std::min(bar.open, bar.close) - spread);
    if (std::max(bar.open, bar.close) > std::max(bars[highest].open, bars[highest].close)) {
      highest = i;
    }
    if (std::min(bar.open, bar.close) < std::min(bars[lowest].open, bars[lowest].close)) {
      lowest = i;
    }
  }
  // The day's extremes are reached in some minute.
  bars[highest].high = day.high;
  // The path alone may miss an extreme, for instance when the bridge never dips below both open
  // and close. The minute with the lowest body therefore takes the day's low, as the one with the
  // highest body takes its high.
  bars[lowest].low = day.low;
  // A separate pass, because the amounts depend on highs and lows that are final only now.
  for (int i = 0; i < kSessionMinutes; ++i) {
    MinuteBar& bar = bars[i];
    bar.volume = volumes[i];
    bar.amount = typical_amount(bar.volume, bar.open, bar.high, bar.low, bar.close);
  }
  return bars;
}

// "2024-01-02T09:35:00+08:00" for the end of minute `minute` (1 to 240).
std::string minute_stamp(const std::string& date, int minute) {
  // Minute 5 is 575 minutes after midnight, 09:35; minute 120 is 11:30, minute 121 is 13:01 and
  // minute 240 is 15:00.
  int clock =
      minute <= kHalfDayMinutes ? 9 * 60 + 30 + minute : 13 * 60 + (minute - kHalfDayMinutes);
  char text[32];
  std::snprintf(text, sizeof text, "T%02d:%02d:00+08:00", clock / 60, clock % 60);
  return date + text;
}

// One bar of the minutes [begin, end) of a day.
SampleBar merge_minutes(const std::array<MinuteBar, kSessionMinutes>& minutes, int begin, int end) {
  // Needs begin < end, as it reads the first and last minute of the span. The caller fills in the
  // stamps.
  SampleBar bar;
  bar.open = minutes[begin].open;
  bar.close = minutes[end - 1].close;
  bar.high = bar.open;
  bar.low = bar.open;
  for (int i = begin; i < end; ++i) {
    bar.high = std::max(bar.high, minutes[i].high);
    bar.low = std::min(bar.low, minutes[i].low);
    bar.volume += minutes[i].volume;
    bar.amount += minutes[i].amount;
  }
  return bar;
}

// The day's bars of `width` minutes over its first `traded` minutes; the
// last one may be still open, stamped with the end of its span.
void append_minute_bars(const SampleSecurity& security, const SampleBar& day, int width, int traded,
                        std::vector<SampleBar>& out) {
  // With width 5 and 7 minutes traded, this yields [0, 5) stamped 09:35 and [5, 7) stamped 09:40.
  // The widths in use divide 120, so no bar spans the midday break.
  auto minutes = one_minute_bars(security, day, *parse_date(day.trade_date));
  for (int start = 0; start < traded; start += width) {
    SampleBar bar = merge_minutes(minutes, start, std::min(start + width, traded));
    bar.trade_date = day.trade_date;
    bar.bar_time = minute_stamp(day.trade_date, start + width);
    out.push_back(std::move(bar));
  }
}

// The day as it stands after its first `traded` minutes.
SampleBar day_so_far(const SampleSecurity& security, const SampleBar& day, int traded) {
  // Needs at least one traded minute. bar_time stays empty, so stamp() returns the date as for
  // other daily bars.
  SampleBar bar =
      merge_minutes(one_minute_bars(security, day, *parse_date(day.trade_date)), 0, traded);
  bar.trade_date = day.trade_date;
  return bar;
}

struct MinuteSpan {
  int width;  // minutes per bar
  int days;   // how many recent trading days are served
};

// The default serves 60m; bars() returns the day, week and month series before it gets here. Wider
// bars reach further back, which keeps a full series between 1920 and 4800 bars.
MinuteSpan minute_span(Period period) {
  switch (period) {
    case Period::k1m:
      return {1, 20};
    case Period::k5m:
      return {5, 60};
    case Period::k15m:
      return {15, 120};
    case Period::k30m:
      return {30, 250};
    default:
      return {60, 500};
  }
}

Date years_before(Date date, int count) {
  year_month_day ymd{date};
  year_month_day back{ymd.year() - std::chrono::years{count}, ymd.month(), ymd.day()};
  // 29 February may not exist in the target year: ten years before 2024-02-29 becomes 2014-02-28.
  if (!back.ok()) back = back.year() / back.month() / std::chrono::last;
  return Date{back};
}

// Dates in YYYY-MM-DD form sort as text in calendar order, so a binary search finds the first bar
// to keep. A merged bar is judged by its last day.
std::vector<SampleBar> since(std::vector<SampleBar> bars, const std::string& first_date) {
  auto keep = std::lower_bound(
      bars.begin(), bars.end(), first_date,
      [](const SampleBar& bar, const std::string& date) { return bar.trade_date < date; });
  bars.erase(bars.begin(), keep);
  return bars;
}

// 0 exact, 1 prefix, 2 contained, -1 no match.
int match_rank(const SampleSecurity& security, const std::string& query) {
  // Only the name is upper-cased here, so the query must arrive in upper case. An empty query is a
  // prefix of every key and thus matches every security.
  std::string name = to_upper_ascii(security.name);
  const std::array<const std::string*, 4> keys{&security.code, &security.security_id, &name,
                                               &security.pinyin};
  int rank = -1;
  for (const std::string* key : keys) {
    int found = *key == query                           ? 0
                : key->starts_with(query)               ? 1
                : key->find(query) != std::string::npos ? 2
                                                        : -1;
    if (found >= 0 && (rank < 0 || found < rank)) rank = found;
  }
  return rank;
}

}  // namespace

std::string format_date(Date date) {
  year_month_day ymd{date};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

// The digit check has to precede std::stoi, which throws on text without a number. A well-formed
// but impossible date such as 2024-02-30 is caught by ok().
std::optional<Date> parse_date(std::string_view text) {
  std::string digits;
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    digits = std::string(text.substr(0, 4)) + std::string(text.substr(5, 2)) +
             std::string(text.substr(8, 2));
  } else if (text.size() == 8) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  if (!std::all_of(digits.begin(), digits.end(), is_digit)) {
    return std::nullopt;
  }
  year_month_day ymd{year{std::stoi(digits.substr(0, 4))},
                     month{static_cast<unsigned>(std::stoi(digits.substr(4, 2)))},
                     day{static_cast<unsigned>(std::stoi(digits.substr(6, 2)))}};
  if (!ymd.ok()) return std::nullopt;
  return Date{ymd};
}

// At 06:59 UTC, 14:59 on the exchange, the shifted clock reads 23:59 of the day before; at 07:00
// UTC it reaches the current date. Weekends and holidays are not skipped here but in
// SampleMarket's constructor.
Date exchange_today() {
  // The sample's days are whole sessions, so "today" is the last exchange
  // date (UTC+08:00) whose session has closed at 15:00: before the close a
  // day that has not traded yet must not appear as if it had.
  return std::chrono::floor<days>(std::chrono::system_clock::now() + std::chrono::hours{8} -
                                  std::chrono::hours{15});
}

// Also steers the random walk, which draws nothing on closed days: changing a holiday shifts the
// draws and so the bars that follow it.
bool is_trading_day(Date date) {
  std::chrono::weekday weekday{date};
  if (weekday == std::chrono::Saturday || weekday == std::chrono::Sunday) return false;
  year_month_day ymd{date};
  unsigned m = static_cast<unsigned>(ymd.month());
  unsigned d = static_cast<unsigned>(ymd.day());
  return !((m == 1 && d == 1) || (m == 5 && d <= 3) || (m == 10 && d <= 7));
}

namespace {
// Serves both parse_period and period_name; a period left out would be unknown to the first and
// named "1d" by the second.
constexpr std::array<std::pair<Period, std::string_view>, 8> kPeriodNames = {{
    {Period::k1m, "1m"},
    {Period::k5m, "5m"},
    {Period::k15m, "15m"},
    {Period::k30m, "30m"},
    {Period::k60m, "60m"},
    {Period::k1d, "1d"},
    {Period::k1w, "1w"},
    {Period::k1mo, "1mo"},
}};
}  // namespace

std::optional<Period> parse_period(std::string_view name) {
  for (const auto& [period, text] : kPeriodNames) {
    if (text == name) return period;
  }
  return std::nullopt;
}

std::string period_name(Period period) {
  for (const auto& [known, text] : kPeriodNames) {
    if (known == period) return std::string(text);
  }
  return "1d";
}

bool is_minute_period(Period period) {
  return period != Period::k1d && period != Period::k1w && period != Period::k1mo;
}

// The sign is printed apart because integer division drops it for amounts under one yuan: -5 cents
// gives "-0.05".
std::string format_cents(int64_t cents) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%lld.%02lld", cents < 0 ? "-" : "",
                static_cast<long long>(std::llabs(cents) / 100),
                static_cast<long long>(std::llabs(cents) % 100));
  return text;
}

// Steps back over closed days: for 2024-10-07, a holiday, the data date is 2024-09-30, while
// today() still returns the date given.
SampleMarket::SampleMarket(Date today) : today_(today), data_date_(today) {
  while (!is_trading_day(data_date_)) data_date_ -= days{1};
  for (SampleSecurity& security : build_sample_universe()) {
    if (security.listed <= data_date_) securities_.push_back(std::move(security));
  }
}

// The result points into securities_, so it must not outlive the market. The exact id is tried on
// the whole list first, so a genuine XSHE security wins over the rewritten id, as when XSHE:830001
// becomes XBSE:830001.
const SampleSecurity* SampleMarket::find(std::string_view security_id) const {
  std::string id = to_upper_ascii(security_id);
  std::string alias = id;
  if (id.starts_with("XSHE:") && id.size() == 11 && (id[5] == '4' || id[5] == '8')) {
    alias.replace(0, 4, "XBSE");
  }
  for (const SampleSecurity& security : securities_) {
    if (security.security_id == id) return &security;
  }
  for (const SampleSecurity& security : securities_) {
    if (security.security_id == alias) return &security;
  }
  return nullptr;
}

std::vector<const SampleSecurity*> SampleMarket::search(std::string_view query,
                                                        size_t limit) const {
  std::string wanted = to_upper_ascii(query);
  std::vector<std::pair<int, const SampleSecurity*>> found;
  for (const SampleSecurity& security : securities_) {
    int rank = match_rank(security, wanted);
    if (rank >= 0) found.emplace_back(rank, &security);
  }
  // The stable sort keeps list order among equal ranks, and the limit is applied afterwards so
  // that it cuts the weakest matches.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const SampleSecurity*> items;
  for (size_t i = 0; i < found.size() && i < limit; ++i) items.push_back(found[i].second);
  return items;
}

std::vector<SampleBar> SampleMarket::bars(const SampleSecurity& security, Period period,
                                          int traded_minutes) const {
  int traded = std::clamp(traded_minutes, 0, kSessionMinutes);
  std::vector<SampleBar> daily = daily_walk(security, data_date_);
  // The data date's bar as the walk closed it, when the security traded then.
  std::optional<SampleBar> session;
  // Copied before the daily bar is dropped or replaced below, because the minute bars still need
  // the full day.
  if (!daily.empty() && daily.back().trade_date == format_date(data_date_)) session = daily.back();
  if (session && traded == 0) {
    daily.pop_back();
  } else if (session && traded < kSessionMinutes) {
    // Done before any merging, so the current week and month also reflect only the minutes traded
    // so far.
    daily.back() = day_so_far(security, *session, traded);
  }
  std::string first_date = format_date(years_before(today_, kHistoryYears));
  switch (period) {
    case Period::k1d:
      return since(std::move(daily), first_date);
    case Period::k1w:
      // Merging before the cut keeps the first week or month whole, even if it began before the
      // first date.
      return since(merge_runs(daily, week_of), first_date);
    case Period::k1mo:
      return since(merge_runs(daily, month_of), first_date);
    default:
      break;
  }
  MinuteSpan span = minute_span(period);
  // The comparison guards the unsigned subtraction, which would wrap around for a security with
  // fewer days than the span.
  size_t first = daily.size() > static_cast<size_t>(span.days) ? daily.size() - span.days : 0;
  std::vector<SampleBar> minutes;
  minutes.reserve((daily.size() - first) * (kSessionMinutes / span.width));
  for (size_t i = first; i < daily.size(); ++i) {
    // With nothing traded, the last daily bar is an earlier day and is served in full. Otherwise
    // the minutes come from `session`, since daily.back() may hold only the partial day and would
    // produce a different path.
    bool today = session && traded > 0 && i + 1 == daily.size();
    append_minute_bars(security, today ? *session : daily[i], span.width,
                       today ? traded : kSessionMinutes, minutes);
  }
  return minutes;
}

}  // namespace corvanel
