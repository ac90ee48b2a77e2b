// The trend analytics core: pure computations on forward-adjusted daily bars.
//
//   prepare_daily_bars       loosely formed rows -> one clean bar per date, ascending
//   add_wilder_atr_pct       Wilder average true range as a fraction of the close
//   detect_trends            alternating up and down trends of one trend level
//   analyze_against_history  the current trend against completed trends of peers
//   annualized_volatility,   60-day volatility and the peers closest to it
//   select_similar_volatility_peers, cache_identity
//
// Nothing here reads files, keeps state or logs; every function may be called
// from any number of threads at once. No value is rounded for display.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/json_scalar.h"

namespace corvanel {

// Identify the algorithms; results and reference data carry them.
inline constexpr std::string_view ALGORITHM_VERSION = "trend-life-v1";
inline constexpr std::string_view PEER_RULE_VERSION = "industry-volatility-v1";
inline constexpr std::string_view STATISTICS_VERSION = "joint-duration-amplitude-v2";

// ---------------------------------------------------------------------------
// Daily bars and Wilder ATR

// One prepared bar: a YYYY-MM-DD date and finite positive prices with
// low <= min(open, close) and high >= max(open, close).
struct DailyBar {
  std::string date;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  bool operator==(const DailyBar&) const = default;
};

// A prepared bar with its Wilder ATR divided by its close (a fraction, 0.023
// is 2.3 %); nothing for the bars before the first full period.
struct AtrBar : DailyBar {
  std::optional<double> atr_pct;
};

// Rows are JSON objects with `date` (else `trade_date`, else `time`), `open`,
// `high`, `low` and `close`; prices may be numbers or numeric texts. Rows
// that are unusable in any way, including elements that are not objects, are
// dropped silently; of several usable rows of one date the last one wins. With
// a usable `as_of_date`, bars after it are dropped. A `rows` value that is not
// an array yields an empty series.
std::vector<DailyBar> prepare_daily_bars(const Json& rows, std::string_view as_of_date = {});

// One member value of a row read from a text without a document, as
// preparation reads it: given unless blank (not truthy()), a date from its
// text, a number from number() when finite.
using RowValue = JsonScalar;

// The members of a row object that preparation reads; the others do not
// matter.
struct RowValues {
  RowValue date, trade_date, time, open, high, low, close;
};

// prepare_daily_bars() one row at a time, for rows that are read from a text
// as they arrive.
class DailyBarPreparation {
 public:
  explicit DailyBarPreparation(std::string_view as_of_date = {});
  // One element of the rows, as prepare_daily_bars() takes it.
  void add(const Json& row);
  // One row object, by the members it has.
  void add(const RowValues& row);
  // The prepared series; the preparation is then empty again.
  std::vector<DailyBar> finish();

 private:
  std::string cutoff_;
  std::vector<DailyBar> bars_;
};

// Throws ValidationError "ATR周期必须不少于2" when period < 2.
// No caller in the program; the analytics use wilder_atr_fractions.
std::vector<AtrBar> add_wilder_atr_pct(std::span<const DailyBar> bars, int period = 20);

// {"date", "open", "high", "low", "close"} (and "atr_pct", null when absent).
// No caller in the program.
Json bar_to_json(const DailyBar& bar);
Json bar_to_json(const AtrBar& bar);

// ---------------------------------------------------------------------------
// Trend detection

// One trend level. Thresholds are fractions of price.
struct TrendConfig {
  std::string key;
  std::string label;
  double floor_reversal = 0.0;
  double atr_multiple = 0.0;
  double ceiling_reversal = 1.0;
};

// Short-term, then medium-term; callers iterate in this order.
inline const std::array<TrendConfig, 2> DEFAULT_CONFIGS = {
    TrendConfig{"short", "短期", 0.05, 2.0, 1.0},
    TrendConfig{"medium", "中期", 0.1, 4.0, 1.0},
};

// A YYYY-MM-DD date held inline (at most ten characters), so that a million
// events stay small; empty stands for no date.
class DateText {
 public:
  DateText() = default;
  // Keeps at most the first ten characters.
  explicit DateText(std::string_view text);
  std::string_view view() const { return {chars_.data(), size_}; }
  bool empty() const { return size_ == 0; }
  bool operator==(const DateText& other) const { return view() == other.view(); }

 private:
  std::array<char, 10> chars_{};
  std::uint8_t size_ = 0;
};

enum class TrendDirection : std::uint8_t { kUp, kDown };
enum class TrendStatus : std::uint8_t { kCompleted, kOngoing };
enum class TrendPhase : std::uint8_t {
  kContinuing,
  kPullback,
  kDeepPullback,
  kRebound,
  kStrongRebound,
  kConfirmedReversal,
};

std::string_view direction_text(TrendDirection direction);  // "up", "down"
std::string_view status_text(TrendStatus status);           // "completed", "ongoing"
std::string_view phase_text(TrendPhase phase);              // "continuing", ...

// One detected trend. Percentages are full doubles (13.4 means 13.4 %).
struct TrendEvent {
  std::string stock_code;  // empty where a stored event has none
  std::string level;
  std::string level_label;
  TrendDirection direction = TrendDirection::kUp;
  TrendStatus status = TrendStatus::kCompleted;
  TrendPhase phase = TrendPhase::kContinuing;
  DateText start_date;
  DateText extreme_date;
  DateText confirmation_date;  // empty while the trend runs
  // A whole number of bars; NaN where a stored event has no numeric value.
  double trading_days = 0.0;
  double start_price = 0.0;
  double extreme_price = 0.0;
  double amplitude_pct = 0.0;  // NaN where a stored event has no numeric value
  double threshold_pct = 0.0;
  double counter_move_pct = 0.0;
  double current_price = 0.0;
  double current_amplitude_pct = 0.0;

  // The mapping form, members in the order of the fields' meaning:
  // stock_code, level, level_label, direction, start_date, start_price,
  // extreme_date, extreme_price, confirmation_date, trading_days,
  // amplitude_pct, threshold_pct, counter_move_pct, current_price, status,
  // current_amplitude_pct, phase.
  Json to_dict() const;
};

// Reads an event in mapping form (as stored in a reference library). Numbers
// are read as prepared prices are; a missing or non-numeric `trading_days` or
// `amplitude_pct` becomes NaN, a missing `stock_code` empty, and dates keep
// at most ten characters. Nothing when `direction` or `status` is not one of
// their texts or `level` is no text, since such an event can never take part
// in a comparison.
std::optional<TrendEvent> event_from_dict(const Json& mapping);

// Completed trends in the order of their confirmation bars, then the running
// trend when `include_ongoing` and a trend runs at the last bar. Rows are
// prepared first (with the cut-off `as_of_date`); too little data gives an
// empty list.
std::vector<TrendEvent> detect_trends(std::string_view stock_code, const Json& rows,
                                      const TrendConfig& config, std::string_view as_of_date = {},
                                      bool include_ongoing = true);
// The same on a series that prepare_daily_bars has already produced.
std::vector<TrendEvent> detect_trends(std::string_view stock_code,
                                      std::span<const DailyBar> prepared, const TrendConfig& config,
                                      std::string_view as_of_date = {},
                                      bool include_ongoing = true);

// ---------------------------------------------------------------------------
// History statistics

// Places `current` (a running trend) among the completed events of the same
// level and direction from other securities. Returns the statistics mapping:
// sample_size, peer_count, sufficient, duration_percentile,
// amplitude_percentile, position_label, quantiles, [distributions],
// remaining_life, joint_position.
Json analyze_against_history(const TrendEvent& current,
                             std::span<const TrendEvent* const> completed_events);
Json analyze_against_history(const TrendEvent& current,
                             std::span<const TrendEvent> completed_events);

// The label of a duration percentile and an amplitude percentile (0 to 100).
std::string position_label(double duration_percentile, double amplitude_percentile);

// ---------------------------------------------------------------------------
// Volatility and peers

// Annualised population deviation of the last `window` daily log returns of
// the close; nothing with fewer than window + 1 bars.
std::optional<double> annualized_volatility(const Json& rows, int window = 60);
std::optional<double> annualized_volatility(std::span<const DailyBar> prepared, int window = 60);

struct PeerRecord {
  std::string stock_code;
  double volatility_60 = 0.0;
  double distance = 0.0;
  Json to_dict() const;  // {"stock_code", "volatility_60", "distance"}
};

// (code, rows) in the order of the caller's mapping; codes are compared in
// their text form.
using PeerRows = std::vector<std::pair<Json, Json>>;

// Peers by closeness of volatility to the target's, ties by code text, at
// most the integer part of `limit`. No caller in the program: the local trend
// reference picks its peers from stored volatilities.
std::vector<PeerRecord> select_similar_volatility_peers(const Json& target_code,
                                                        const Json& target_rows,
                                                        const PeerRows& peer_rows,
                                                        double limit = 30);

// "{code}_{YYYYMMDD}_{ALGORITHM_VERSION}_{PEER_RULE_VERSION}_qfq". No caller
// in the program.
std::string cache_identity(std::string_view stock_code, std::string_view data_date);

// ---------------------------------------------------------------------------
// Building blocks, shared by the parts above and open to tests.
namespace trend_internal {

// A YYYY-MM-DD date text of a value, or empty text when it is no usable date.
std::string date_text(const Json& value);
// The same for a text: a calendar date, eight digits, or an ISO date-time
// (its first ten characters when they form a date).
std::string date_of_text(std::string_view text);
// trim(), with no work in the common case of nothing to trim.
std::string trimmed(std::string_view text);
// A double from a number, a boolean (1 or 0) or a text holding a decimal
// numeral, "inf", "infinity" or "nan" (any case, signed, surrounding white
// space allowed); else nothing. Decimal overflow gives an infinity.
std::optional<double> float_value(const Json& value);
// float_value when it is finite; else nothing.
std::optional<double> number(const Json& value);
bool finite_positive(const Json& value);
// The text form of a scalar: texts as they are, numbers in decimal.
std::string text_form(const Json& value);

double threshold(std::optional<double> atr_pct, const TrendConfig& config);
// The Wilder ATR fraction of each bar; NaN where add_wilder_atr_pct gives
// nothing.
std::vector<double> wilder_atr_fractions(std::span<const DailyBar> bars, int period);
// One event from bar positions; `confirmation` is absent for a running trend.
TrendEvent event(std::string_view stock_code, std::span<const DailyBar> bars,
                 const TrendConfig& config, TrendDirection direction, size_t pivot, size_t extreme,
                 std::optional<size_t> confirmation, double threshold);

double percentile(std::span<const double> values, double current);
double linear_quantile(std::span<const double> ordered, double q);
Json quantile_summary(std::vector<double> values);
Json histogram_summary(std::vector<double> values, int bins = 16);
Json remaining_life(std::span<const TrendEvent* const> pool, double current_days);
Json joint_position(std::span<const TrendEvent* const> pool, double current_days,
                    double current_amplitude);

}  // namespace trend_internal

}  // namespace corvanel
