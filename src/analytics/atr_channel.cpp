/*
 * Turns the newest fifteen daily bars into one JSON document of reference prices. Each bar is
 * validated before any arithmetic, so the later division by the close never meets zero. The true
 * ranges are averaged, the channel is centred midway between the last open and close, and its
 * levels are cut off at the price limits. A failure leaves as an exception, never as a partial
 * document.
 */
#include "analytics/atr_channel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>

#include "analytics/trend_lifecycle.h"
#include "core/errors.h"
#include "core/text.h"

namespace corvanel {
namespace {

constexpr size_t kWindow = 15;  // 14 true ranges need one bar before them

struct Prices {
  double open, high, low, close;
};

// A price-limit fraction by board (code prefix) first, then by special
// treatment (the name), else the main-board limit.
double price_limit_fraction(const std::string& code, const std::string& upper_name) {
  for (std::string_view prefix : {"688", "300", "301", "8", "9"}) {
    if (code.starts_with(prefix)) return 0.2;
  }
  // Only upper case matches, so the caller must convert the name first. The match may lie
  // anywhere, which covers "*ST" too.
  if (upper_name.find("ST") != std::string::npos) return 0.05;
  return 0.1;
}

// Case is ignored; an unknown word, an empty text and no value all share the last label.
std::string_view risk_label(std::optional<std::string_view> market_risk) {
  std::string risk = market_risk ? to_lower_ascii(*market_risk) : "";
  if (risk == "high") return "🚨 高危";
  if (risk == "mid") return "⚠️ 警戒";
  if (risk == "low") return "✅ 平稳";
  return "未接入";
}

// Checks one bar, in the order whose first failure names the reason.
Prices checked_prices(const Json& bar) {
  std::array<double, 4> values{};
  // Same order as the fields of Prices, which is filled by position below.
  const char* keys[] = {"open", "high", "low", "close"};
  for (size_t k = 0; k < values.size(); ++k) {
    std::optional<double> value;
    if (bar.is_object()) {
      auto found = bar.find(keys[k]);
      if (found != bar.end()) value = trend_internal::float_value(*found);
    }
    if (!value) throw ValidationError("日 K 缺少有效 OHLC 数据");
    values[k] = *value;
  }
  for (double value : values) {
    // This must precede the relation tests: comparisons with NaN are false, so a NaN would pass
    // them.
    if (!std::isfinite(value) || !(value > 0.0)) throw ValidationError("日 K 包含无效 OHLC 数据");
  }
  Prices p{values[0], values[1], values[2], values[3]};
  if (p.high < std::max({p.open, p.close, p.low})) throw ValidationError("日 K 最高价关系无效");
  if (p.low > std::min({p.open, p.close, p.high})) throw ValidationError("日 K 最低价关系无效");
  return p;
}

bool is_blank(const Json* value) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number()) return value->get<double>() == 0.0;
  if (value->is_string()) return value->get_ref<const std::string&>().empty();
  return value->empty();  // an empty list or object
}

// The first key with a non-blank value wins, and a number such as 20240513 is taken in its text
// form.
std::string source_date(const Json& bar) {
  if (!bar.is_object()) return "";
  for (const char* key : {"time", "date"}) {
    auto found = bar.find(key);
    if (found != bar.end() && !is_blank(&*found)) return trim(trend_internal::text_form(*found));
  }
  return "";
}

}  // namespace

Json build_atr_channel(const Json& bars, std::string_view code, std::string_view name,
                       std::optional<std::string_view> market_risk) {
  // The size test also keeps the subtraction that finds the first bar from wrapping around.
  if (!bars.is_array() || bars.size() < kWindow) {
    throw ValidationError("至少需要 15 根有效日 K 才能计算 ATR_14");
  }
  std::array<Prices, kWindow> window;
  size_t first = bars.size() - kWindow;
  // Bars are checked oldest first, so the oldest faulty one gives the reason.
  for (size_t i = 0; i < kWindow; ++i) window[i] = checked_prices(bars[first + i]);

  double total = 0.0;  // oldest first
  for (size_t i = 1; i < kWindow; ++i) {
    const Prices& bar = window[i];
    double previous = window[i - 1].close;
    // After a close of 10, a bar from 8 to 9 spans 1 itself but counts as 2, its distance down
    // from that close.
    total += std::max(
        {bar.high - bar.low, std::fabs(bar.high - previous), std::fabs(bar.low - previous)});
  }
  // The divisor is kWindow - 1 and must change with it.
  double atr14 = total / 14;
  const Prices& last = window.back();
  double pivot = (last.open + last.close) / 2;
  std::string trimmed_code = trim(code);
  double fraction = price_limit_fraction(trimmed_code, to_upper_ascii(trim(name)));
  double limit_down = last.close * (1 - fraction);
  double limit_up = last.close * (1 + fraction);
  // Upper levels are capped only from above, lower ones only from below. With pivot 10, ATR 2 and
  // limits 9.45 and 11.55, upper_2 drops from 12 to 11.55 while upper_1 stays at 11.
  Json levels = {{"upper_2", std::min(pivot + 1.0 * atr14, limit_up)},
                 {"upper_1", std::min(pivot + 0.5 * atr14, limit_up)},
                 {"lower_1", std::max(pivot - 0.5 * atr14, limit_down)},
                 {"lower_2", std::max(pivot - 0.7 * atr14, limit_down)}};
  return Json{{"code", trimmed_code},
              {"source_date", source_date(bars.back())},
              {"open", last.open},
              {"close", last.close},
              {"pivot", pivot},
              {"atr14", atr14},
              {"atr_pct", atr14 / last.close * 100},
              {"market_risk", risk_label(market_risk)},
              {"limit_down", limit_down},
              {"limit_up", limit_up},
              {"levels", std::move(levels)}};
}

}  // namespace corvanel
