// History statistics: the current trend against completed trends of peers.
#include <algorithm>
#include <cmath>

#include "analytics/exact_math.h"
#include "analytics/trend_lifecycle.h"

namespace corvanel {
namespace {

using Pool = std::vector<const TrendEvent*>;

// Minimum sample sizes. The pool limits gate the percentiles and labels, the survivor limits gate
// the remaining-life blocks, and the observed limit gates the joint position.
constexpr size_t kPoolEvents = 50;
constexpr size_t kPoolStocks = 10;
constexpr size_t kSurvivorEvents = 20;
constexpr size_t kSurvivorStocks = 5;
constexpr size_t kObservedEvents = 50;

// Distinct non-empty codes among the events.
size_t stock_count(std::span<const TrendEvent* const> events) {
  // The views point into the events' own strings, so they are valid only while the events live.
  std::vector<std::string_view> codes;
  codes.reserve(events.size());
  for (const TrendEvent* event : events) {
    // Events of one security mostly come together: skip repeats early.
    std::string_view code = event->stock_code;
    if (!code.empty() && (codes.empty() || codes.back() != code)) codes.push_back(code);
  }
  // The early skip catches neighbours only. Codes arriving as A, B, A still hold a repeat, and
  // std::unique needs it adjacent.
  std::sort(codes.begin(), codes.end());
  return std::unique(codes.begin(), codes.end()) - codes.begin();
}

// 100 × part ÷ whole, in that order.
double percent(size_t part, size_t whole) {
  // Multiplying first is exact for ordinary counts, so only the division rounds: 3 of 5 gives
  // 60.0. A whole of zero would give NaN, so callers rule it out beforehand.
  return 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// An empty set has no mean and gives null rather than the NaN of 0 ÷ 0.
Json mean_or_null(const std::vector<double>& values) {
  if (values.empty()) return nullptr;
  return exact_sum(values) / static_cast<double>(values.size());
}

bool has_number(double value) {
  return std::isfinite(value);
}

}  // namespace

namespace trend_internal {

// The share of values at or below the current one, ties included. For 3, 5, 8, 10, 12 and a
// current value of 6, two of five match and the result is 40. Order doesn't matter, but the values
// must not be empty.
double percentile(std::span<const double> values, double current) {
  size_t at_or_below = std::count_if(values.begin(), values.end(),
                                     [current](double value) { return value <= current; });
  return percent(at_or_below, values.size());
}

// Interpolates between the two ranks around (n - 1) × q. For 10, 20, 30, 40 and q = 0.25 the rank
// is 0.75, so the result is 10 × 0.25 + 20 × 0.75 = 17.5. The input must be ascending and
// non-empty, because size() - 1 wraps around at zero.
double linear_quantile(std::span<const double> ordered, double q) {
  double h = static_cast<double>(ordered.size() - 1) * q;
  double lo = std::floor(h);
  double hi = std::ceil(h);
  // A whole rank names one element, which is returned without arithmetic. A single value takes
  // this path for any q from 0 to 1.
  if (lo == hi) return ordered[static_cast<size_t>(lo)];
  double w = h - lo;
  return ordered[static_cast<size_t>(lo)] * (1.0 - w) + ordered[static_cast<size_t>(hi)] * w;
}

// Takes a copy so that it can sort without touching the caller's data. An empty set gives an empty
// object, not null quantiles.
Json quantile_summary(std::vector<double> values) {
  if (values.empty()) return Json::object();
  if (!std::is_sorted(values.begin(), values.end())) std::sort(values.begin(), values.end());
  return Json{{"p25", linear_quantile(values, 0.25)},
              {"p50", linear_quantile(values, 0.5)},
              {"p75", linear_quantile(values, 0.75)},
              {"p90", linear_quantile(values, 0.9)}};
}

// Splits the range from the minimum to a display maximum into equal buckets and counts the long
// tail separately. The number of bins must be positive, since it divides the range and sizes the
// counts.
Json histogram_summary(std::vector<double> values, int bins) {
  // NaN has no place in an ordering, so it must go before the sort and the quantile.
  std::erase_if(values, [](double value) { return !std::isfinite(value); });
  if (values.empty()) {
    return Json{
        {"min", nullptr}, {"display_max", nullptr}, {"max", nullptr}, {"buckets", Json::array()}};
  }
  if (!std::is_sorted(values.begin(), values.end())) std::sort(values.begin(), values.end());
  double low = values.front();
  double high = values.back();
  // Ending the axis at the 95th percentile keeps a few long values from squeezing the rest
  // together. For 1 to 20 it ends at 19.05, and the 20 is overflow.
  double q95 = linear_quantile(values, 0.95);
  double display_max = q95 > low ? q95 : low;
  // When most values equal the minimum, the percentile leaves no width. Twenty 5s and a 9 then
  // stretch the axis to 9, and a set of only 5s gets the range 5 to 6.
  if (!(display_max > low)) display_max = high > low ? high : low + 1.0;
  double width = (display_max - low) / bins;
  std::vector<size_t> counts(bins, 0);
  size_t overflow = 0;
  for (double value : values) {
    if (value > display_max) {
      ++overflow;
      continue;
    }
    // A value equal to the display maximum lands at position `bins` and belongs to the last
    // bucket. NaN and large positions are handled before the cast, because converting them to int
    // is undefined.
    double position = (value - low) / width;
    int bucket = std::isnan(position) ? 0
                 : position >= bins   ? bins - 1
                                      : static_cast<int>(position);
    ++counts[std::clamp(bucket, 0, bins - 1)];
  }
  Json buckets = Json::array();
  for (int k = 0; k < bins; ++k) {
    // Shares are taken of the whole sample, overflow included, so they can add up to less than
    // 100.
    buckets.push_back(Json{{"start", low + k * width},
                           {"end", low + (k + 1) * width},
                           {"count", counts[k]},
                           {"share_pct", percent(counts[k], values.size())}});
  }
  return Json{{"min", low},
              {"display_max", display_max},
              {"max", high},
              {"sample_size", values.size()},
              {"overflow_count", overflow},
              {"buckets", std::move(buckets)}};
}

// Looks only at events that lasted at least as long as the current trend and measures how much
// longer they ran. Durations 3, 5, 8, 10, 12 at day 6 leave three survivors with 2, 4 and 6 days
// to go: a survival rate of 60% and a mean of 4.
Json remaining_life(std::span<const TrendEvent* const> pool, double current_days) {
  size_t observed = 0;
  Pool survivors;
  std::vector<double> lives;
  for (const TrendEvent* event : pool) {
    if (!has_number(event->trading_days)) continue;
    ++observed;
    // An event that ended on exactly the current day count is a survivor with zero days left.
    if (event->trading_days >= current_days) {
      survivors.push_back(event);
      lives.push_back(std::max(0.0, event->trading_days - current_days));
    }
  }
  size_t stocks = stock_count(survivors);
  // The figures are written even when the sample is too small; readers must check "sufficient"
  // themselves.
  return Json{{"sufficient", survivors.size() >= kSurvivorEvents && stocks >= kSurvivorStocks},
              {"sample_size", survivors.size()},
              {"peer_count", stocks},
              {"survival_rate_pct",
               observed == 0 ? Json(nullptr) : Json(percent(survivors.size(), observed))},
              {"method", "conditioned_on_surviving_to_current_day"},
              {"quantiles", quantile_summary(lives)},
              {"mean", mean_or_null(lives)}};
}

// Like remaining_life, but an event must match or exceed the current trend in both duration and
// amplitude. Events lacking either number are left out of the population, so it can be smaller
// than the pool.
Json joint_position(std::span<const TrendEvent* const> pool, double current_days,
                    double current_amplitude) {
  size_t observed = 0;
  Pool matched;
  std::vector<double> lives;
  for (const TrendEvent* event : pool) {
    if (!has_number(event->trading_days) || !has_number(event->amplitude_pct)) continue;
    ++observed;
    if (event->trading_days >= current_days && event->amplitude_pct >= current_amplitude) {
      matched.push_back(event);
      lives.push_back(std::max(0.0, event->trading_days - current_days));
    }
  }
  size_t stocks = stock_count(matched);
  Json rate = nullptr;
  Json rank = nullptr;
  if (observed > 0) {
    double achievement = percent(matched.size(), observed);
    rate = achievement;
    // The rank is the complement of the achievement rate: if 2 of 5 events got this far, the rate
    // is 40 and the rank 60.
    rank = 100.0 - achievement;
  }
  // The two "sufficient" flags answer different questions. The outer one needs enough observed
  // events, the inner one enough matches from enough stocks.
  return Json{{"method", "empirical_joint_survival"},
              {"sufficient", observed >= kObservedEvents},
              {"population_size", observed},
              {"matched_sample_size", matched.size()},
              {"peer_count", stocks},
              {"achievement_rate_pct", rate},
              {"percentile", rank},
              {"criteria", Json{{"duration_gte", whole_or_double(current_days)},
                                {"amplitude_gte", current_amplitude}}},
              {"remaining_life",
               Json{{"method", "conditioned_on_joint_duration_and_amplitude"},
                    {"sufficient", matched.size() >= kSurvivorEvents && stocks >= kSurvivorStocks},
                    {"sample_size", matched.size()},
                    {"peer_count", stocks},
                    {"quantiles", quantile_summary(lives)},
                    {"mean", mean_or_null(lives)}}}};
}

}  // namespace trend_internal

std::string position_label(double duration_percentile, double amplitude_percentile) {
  double d = duration_percentile;
  double a = amplitude_percentile;
  // This test must stay first: a pair of 95 and 10 would otherwise be labelled by the slow-trend
  // rule below.
  if (std::max(d, a) >= 90) return "单项极端";
  if (a >= 75 && d < 25) return "快速行情";
  if (d >= 75 && a < 25) return "缓慢行情";
  if (d >= 75 && a >= 75) return "历史较成熟位置";
  if (d < 25 && a < 25) return "历史较早位置";
  // Reached by middling pairs such as 50 and 80, and by 25 and 75, since 25 is not below 25.
  return "历史常见区间";
}

Json analyze_against_history(const TrendEvent& current,
                             std::span<const TrendEvent* const> completed_events) {
  using namespace trend_internal;
  Pool pool;
  for (const TrendEvent* event : completed_events) {
    // Only finished trends of the same level and direction count, and a stock is not compared with
    // its own past.
    if (event->status == TrendStatus::kCompleted && event->level == current.level &&
        event->direction == current.direction && event->stock_code != current.stock_code) {
      pool.push_back(event);
    }
  }
  std::vector<double> durations;
  std::vector<double> amplitudes;
  for (const TrendEvent* event : pool) {
    // The two lists are filtered separately and may differ in length. An event without a usable
    // number still counts in the pool size and the stock count.
    if (has_number(event->trading_days)) durations.push_back(event->trading_days);
    if (has_number(event->amplitude_pct)) amplitudes.push_back(event->amplitude_pct);
  }
  // Sorted once here, so that each summary finds its copy in order.
  std::sort(durations.begin(), durations.end());
  std::sort(amplitudes.begin(), amplitudes.end());
  size_t stocks = stock_count(pool);
  double days = current.trading_days;
  double amplitude = current.amplitude_pct;
  // Computed before the sample check because both result forms carry these blocks.
  Json remaining = remaining_life(pool, days);
  Json joint = joint_position(pool, days, amplitude);

  // A pool without any numeric duration or amplitude has no sample to place
  // the current trend in, whatever its size.
  if (pool.size() < kPoolEvents || stocks < kPoolStocks || durations.empty() ||
      amplitudes.empty()) {
    // This form has null percentiles and no "distributions" key, so readers must not assume that
    // key exists.
    return Json{{"sample_size", pool.size()},
                {"peer_count", stocks},
                {"sufficient", false},
                {"duration_percentile", nullptr},
                {"amplitude_percentile", nullptr},
                {"position_label", "样本不足"},
                {"quantiles", Json::object()},
                {"remaining_life", std::move(remaining)},
                {"joint_position", std::move(joint)}};
  }
  double duration_rank = percentile(durations, days);
  double amplitude_rank = percentile(amplitudes, amplitude);
  return Json{{"sample_size", pool.size()},
              {"peer_count", stocks},
              {"sufficient", true},
              {"duration_percentile", duration_rank},
              {"amplitude_percentile", amplitude_rank},
              {"position_label", position_label(duration_rank, amplitude_rank)},
              {"quantiles", Json{{"duration", quantile_summary(durations)},
                                 {"amplitude", quantile_summary(amplitudes)}}},
              {"distributions", Json{{"duration", histogram_summary(durations)},
                                     {"amplitude", histogram_summary(amplitudes)}}},
              {"remaining_life", std::move(remaining)},
              {"joint_position", std::move(joint)}};
}

Json analyze_against_history(const TrendEvent& current,
                             std::span<const TrendEvent> completed_events) {
  // The pointers refer to the caller's events and are used only during this call.
  Pool pointers;
  pointers.reserve(completed_events.size());
  for (const TrendEvent& event : completed_events) pointers.push_back(&event);
  return analyze_against_history(current, std::span<const TrendEvent* const>(pointers));
}

}  // namespace corvanel
