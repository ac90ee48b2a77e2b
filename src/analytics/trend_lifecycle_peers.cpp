// Volatility and peers.
#include <algorithm>
#include <cmath>

#include "analytics/exact_math.h"
#include "analytics/trend_lifecycle.h"

namespace corvanel {

// A return needs the close before it, so a window of 60 takes the last 61 bars. Bars must be in
// date order with positive closes.
std::optional<double> annualized_volatility(std::span<const DailyBar> prepared, int window) {
  size_t n = prepared.size();
  // The window is checked first, so the cast never sees a negative number.
  if (window < 2 || n < static_cast<size_t>(window) + 1) return std::nullopt;
  std::vector<double> returns;
  returns.reserve(window);
  for (size_t k = n - window; k < n; ++k) {
    returns.push_back(std::log(prepared[k].close / prepared[k - 1].close));
  }
  double deviation = exact_population_deviation(returns);
  // Returns alternating between +ln 1.1 and -ln 1.1 deviate by 0.0953, and 0.0953 × 15.81 gives
  // about 1.507.
  double volatility = deviation * std::sqrt(250.0);
  // Closes so far apart that a ratio overflows leave no usable measure.
  if (!std::isfinite(volatility)) return std::nullopt;
  return volatility;
}

std::optional<double> annualized_volatility(const Json& rows, int window) {
  return annualized_volatility(prepare_daily_bars(rows), window);
}

Json PeerRecord::to_dict() const {
  return Json{{"stock_code", stock_code}, {"volatility_60", volatility_60}, {"distance", distance}};
}

// A target without a volatility has nothing to measure distance from, so the list is empty.
std::vector<PeerRecord> select_similar_volatility_peers(const Json& target_code,
                                                        const Json& target_rows,
                                                        const PeerRows& peer_rows, double limit) {
  std::vector<PeerRecord> peers;
  std::optional<double> target = annualized_volatility(target_rows);
  if (!target) return peers;
  std::string target_text = trend_internal::text_form(target_code);
  for (const auto& [code, rows] : peer_rows) {
    std::string code_text = trend_internal::text_form(code);
    if (code_text == target_text) continue;
    std::optional<double> volatility = annualized_volatility(rows);
    if (!volatility) continue;
    peers.push_back({std::move(code_text), *volatility, std::fabs(*volatility - *target)});
  }
  // Both volatilities are finite, so no distance is NaN and the ordering stays consistent. Equal
  // distances fall back to the code.
  std::stable_sort(peers.begin(), peers.end(), [](const PeerRecord& a, const PeerRecord& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.stock_code < b.stock_code;
  });
  // A limit of 2.9 keeps two peers, while -1 and NaN keep none. Comparing as doubles first means
  // an infinite limit is never cast to an integer.
  double count = std::isnan(limit) ? 0.0 : std::max(0.0, std::trunc(limit));
  if (count < static_cast<double>(peers.size())) peers.resize(static_cast<size_t>(count));
  return peers;
}

// "2024-05-31" and "20240531" both yield 20240531. An unreadable date leaves that part empty,
// which shows as two underscores in a row.
std::string cache_identity(std::string_view stock_code, std::string_view data_date) {
  std::string date = trend_internal::date_of_text(data_date);
  std::erase(date, '-');
  std::string identity(stock_code);
  identity += "_" + date + "_";
  identity += ALGORITHM_VERSION;
  identity += "_";
  identity += PEER_RULE_VERSION;
  identity += "_qfq";
  return identity;
}

}  // namespace corvanel
