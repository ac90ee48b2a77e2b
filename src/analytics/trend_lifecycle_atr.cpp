// Wilder's average true range of prepared bars.
#include "analytics/trend_lifecycle.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analytics/exact_math.h"
#include "core/errors.h"

namespace corvanel {
namespace trend_internal {

// Averages the true ranges of the first period bars into a seed, then blends each later bar's
// range into the running value and divides it by the close. The result is as long as the input,
// with NaN before the seed, which the second function turns into empty optionals.
std::vector<double> wilder_atr_fractions(std::span<const DailyBar> bars, int period) {
  if (period < 2) throw ValidationError("ATR周期必须不少于2");
  std::vector<double> fractions(bars.size(), std::numeric_limits<double>::quiet_NaN());
  std::vector<double> seed;
  seed.reserve(period);
  std::optional<double> atr;
  for (size_t i = 0; i < bars.size(); ++i) {
    const DailyBar& bar = bars[i];
    double range = bar.high - bar.low;
    if (i > 0) {
      double previous = bars[i - 1].close;
      // Counts a gap from the previous close: after a close of 10, a bar from 11 to 12 has a range
      // of 2.
      range = std::max({range, std::fabs(bar.high - previous), std::fabs(bar.low - previous)});
    }
    if (i < static_cast<size_t>(period)) seed.push_back(range);
    if (i + 1 == static_cast<size_t>(period)) {
      atr = exact_sum(seed) / period;
    } else if (i >= static_cast<size_t>(period)) {
      // With period 20, an average of 2 and a new range of 4 give (19 * 2 + 4) / 20 = 2.1.
      atr = ((period - 1) * *atr + range) / period;
    }
    if (atr && bar.close > 0.0) fractions[i] = *atr / bar.close;
  }
  return fractions;
}

}  // namespace trend_internal

std::vector<AtrBar> add_wilder_atr_pct(std::span<const DailyBar> bars, int period) {
  std::vector<double> fractions = trend_internal::wilder_atr_fractions(bars, period);
  std::vector<AtrBar> result;
  result.reserve(bars.size());
  for (size_t i = 0; i < bars.size(); ++i) {
    AtrBar enriched{bars[i], std::nullopt};
    // A ratio of finite positive prices is never NaN.
    if (!std::isnan(fractions[i])) enriched.atr_pct = fractions[i];
    result.push_back(std::move(enriched));
  }
  return result;
}

}  // namespace corvanel
