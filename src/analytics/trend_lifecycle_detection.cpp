// Trend detection: the three-state machine over the closes of one level.
#include <algorithm>
#include <cmath>

#include "analytics/trend_lifecycle.h"

namespace corvanel {
namespace {

using trend_internal::number;

// Splits a series of closes into alternating up and down trends, and converts the resulting events
// to and from their JSON form. Bars pass through the date cut-off and the ATR calculation into a
// detector, which walks them once and keeps only bar positions and the threshold in force. Each
// reversal closes one trend and opens the next at the same turning bar, so neighbouring trends
// share that bar. Events are built from positions in one place, for completed and running trends
// alike.
Json date_or_null(const DateText& date) {
  return date.empty() ? Json(nullptr) : Json(std::string(date.view()));
}

// The ratio is the counter move divided by the threshold: a fall of 7 % from the high against a
// threshold of 10 % gives 0.7, a deep pullback in an up trend. A confirmed event is a reversal
// whatever its ratio.
TrendPhase phase_of(TrendDirection direction, bool confirmed, double ratio) {
  bool up = direction == TrendDirection::kUp;
  if (confirmed || ratio >= 1.0) return TrendPhase::kConfirmedReversal;
  if (ratio >= 0.6) return up ? TrendPhase::kDeepPullback : TrendPhase::kStrongRebound;
  if (ratio >= 0.25) return up ? TrendPhase::kPullback : TrendPhase::kRebound;
  return TrendPhase::kContinuing;
}

double number_or_nan(const Json& mapping, const char* key) {
  auto found = mapping.find(key);
  if (found == mapping.end()) return std::nan("");
  return number(*found).value_or(std::nan(""));
}

std::string text_member(const Json& mapping, const char* key) {
  auto found = mapping.find(key);
  if (found == mapping.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

enum class Mode { kSearching, kUp, kDown };

// Serves one run, since run() does not reset the mode. It holds views of the bars and the ATR
// values and a reference to the config, so all three must outlive it, and both series must have
// the same length.
class Detector {
 public:
  Detector(std::string_view code, std::span<const DailyBar> bars, std::span<const double> atr,
           const TrendConfig& config)
      : code_(code), bars_(bars), atr_(atr), config_(config) {}

  std::vector<TrendEvent> run(bool include_ongoing) {
    std::vector<TrendEvent> events;
    auto first = std::find_if(atr_.begin(), atr_.end(),
                              [](double atr) { return std::isfinite(atr) && atr > 0.0; });
    // Needs three bars counted from the first usable ATR. With a period of 20 that ATR is at
    // position 19 at the earliest, so fewer than 22 bars give no events.
    if (first == atr_.end() || atr_.end() - first < 3) return events;
    size_t f = first - atr_.begin();
    // Starting at the first usable ATR keeps the low, high and pivot off the earlier bars, whose
    // ATR is NaN and would reduce the threshold to its floor.
    low_ = high_ = pivot_ = extreme_ = f;
    for (size_t i = f + 1; i < bars_.size(); ++i) step(i, events);
    if (include_ongoing && mode_ != Mode::kSearching) {
      events.push_back(make(direction(), std::nullopt));
    }
    return events;
  }

 private:
  double close(size_t i) const { return bars_[i].close; }
  double threshold_at(size_t i) const { return trend_internal::threshold(atr_[i], config_); }
  TrendDirection direction() const {
    return mode_ == Mode::kUp ? TrendDirection::kUp : TrendDirection::kDown;
  }
  TrendEvent make(TrendDirection direction, std::optional<size_t> confirmation) const {
    return trend_internal::event(code_, bars_, config_, direction, pivot_, extreme_, confirmation,
                                 threshold_);
  }

  void step(size_t i, std::vector<TrendEvent>& events) {
    switch (mode_) {
      case Mode::kSearching:
        return search(i);
      case Mode::kUp:
        // An equal close moves the extreme to the later bar, which lengthens the trend. The update
        // comes before the reversal test, so a bar that sets a new extreme is measured against
        // itself and shows no counter move.
        if (close(i) >= close(extreme_)) extreme_ = i;
        // With the high at 110 and a threshold of 0.08, a close of 101 is a fall of about 0.082
        // and ends the trend, while 102 is about 0.073 and does not.
        if (1.0 - close(i) / close(extreme_) >= threshold_) reverse(i, Mode::kDown, events);
        return;
      case Mode::kDown:
        if (close(i) <= close(extreme_)) extreme_ = i;
        if (close(i) / close(extreme_) - 1.0 >= threshold_) reverse(i, Mode::kUp, events);
        return;
    }
  }

  void search(size_t i) {
    if (close(i) <= close(low_)) low_ = i;
    if (close(i) >= close(high_)) high_ = i;
    // Each side is judged by the ATR at its own candidate turning bar, not at the current bar.
    double up_threshold = threshold_at(low_);
    double down_threshold = threshold_at(high_);
    bool up = close(i) / close(low_) - 1.0 >= up_threshold;
    bool down = 1.0 - close(i) / close(high_) >= down_threshold;
    if (up && down) {
      // When both tests pass, the more recent turning bar decides: a low after the high starts an
      // up trend, otherwise a down trend starts.
      up = low_ > high_;
      down = !up;
    }
    if (up) {
      // The current bar is the highest close since the low, because an earlier one as high would
      // have crossed the same threshold first.
      mode_ = Mode::kUp, pivot_ = low_, extreme_ = i, threshold_ = up_threshold;
    } else if (down) {
      mode_ = Mode::kDown, pivot_ = high_, extreme_ = i, threshold_ = down_threshold;
    }
  }

  void reverse(size_t i, Mode next, std::vector<TrendEvent>& events) {
    // The event must be built before any state changes, since make() and direction() read the
    // mode, pivot, extreme and threshold of the trend that ends.
    events.push_back(make(direction(), i));
    mode_ = next;
    // The old extreme must be saved as the new pivot before it is overwritten. With pivot 30,
    // extreme 42 and confirmation 47, the next trend has pivot 42 and extreme 47.
    pivot_ = extreme_;
    extreme_ = i;
    threshold_ = threshold_at(pivot_);
  }

  std::string_view code_;
  std::span<const DailyBar> bars_;
  std::span<const double> atr_;  // NaN before the first full period
  const TrendConfig& config_;
  Mode mode_ = Mode::kSearching;
  size_t low_ = 0, high_ = 0, pivot_ = 0, extreme_ = 0;
  // A fraction of price, fixed for the whole trend from the ATR at its pivot; later changes in
  // volatility do not move it.
  double threshold_ = 0.0;
};

}  // namespace

DateText::DateText(std::string_view text) {
  size_ = static_cast<std::uint8_t>(std::min(text.size(), chars_.size()));
  std::copy_n(text.begin(), size_, chars_.begin());
}

std::string_view direction_text(TrendDirection direction) {
  return direction == TrendDirection::kUp ? "up" : "down";
}

std::string_view status_text(TrendStatus status) {
  return status == TrendStatus::kCompleted ? "completed" : "ongoing";
}

std::string_view phase_text(TrendPhase phase) {
  switch (phase) {
    case TrendPhase::kContinuing:
      return "continuing";
    case TrendPhase::kPullback:
      return "pullback";
    case TrendPhase::kDeepPullback:
      return "deep_pullback";
    case TrendPhase::kRebound:
      return "rebound";
    case TrendPhase::kStrongRebound:
      return "strong_rebound";
    case TrendPhase::kConfirmedReversal:
      return "confirmed_reversal";
  }
  return "continuing";
}

// Only the confirmation date turns into null when empty; empty start and extreme dates stay empty
// texts.
Json TrendEvent::to_dict() const {
  return Json{{"stock_code", stock_code},
              {"level", level},
              {"level_label", level_label},
              {"direction", direction_text(direction)},
              {"start_date", std::string(start_date.view())},
              {"start_price", start_price},
              {"extreme_date", std::string(extreme_date.view())},
              {"extreme_price", extreme_price},
              {"confirmation_date", date_or_null(confirmation_date)},
              {"trading_days", whole_or_double(trading_days)},
              {"amplitude_pct", amplitude_pct},
              {"threshold_pct", threshold_pct},
              {"counter_move_pct", counter_move_pct},
              {"current_price", current_price},
              {"status", status_text(status)},
              {"current_amplitude_pct", current_amplitude_pct},
              {"phase", phase_text(phase)}};
}

std::optional<TrendEvent> event_from_dict(const Json& mapping) {
  if (!mapping.is_object()) return std::nullopt;
  TrendEvent event;
  std::string direction = text_member(mapping, "direction");
  std::string status = text_member(mapping, "status");
  auto level = mapping.find("level");
  if (direction != "up" && direction != "down") return std::nullopt;
  if (status != "completed" && status != "ongoing") return std::nullopt;
  if (level == mapping.end() || !level->is_string()) return std::nullopt;
  event.direction = direction == "up" ? TrendDirection::kUp : TrendDirection::kDown;
  event.status = status == "completed" ? TrendStatus::kCompleted : TrendStatus::kOngoing;
  event.level = level->get<std::string>();
  event.level_label = text_member(mapping, "level_label");
  auto code = mapping.find("stock_code");
  // A code stored as a number is accepted and becomes text.
  if (code != mapping.end() && !code->is_null())
    event.stock_code = trend_internal::text_form(*code);
  event.start_date = DateText(text_member(mapping, "start_date"));
  event.extreme_date = DateText(text_member(mapping, "extreme_date"));
  event.confirmation_date = DateText(text_member(mapping, "confirmation_date"));
  event.trading_days = number_or_nan(mapping, "trading_days");
  event.start_price = number_or_nan(mapping, "start_price");
  event.extreme_price = number_or_nan(mapping, "extreme_price");
  event.amplitude_pct = number_or_nan(mapping, "amplitude_pct");
  event.threshold_pct = number_or_nan(mapping, "threshold_pct");
  event.counter_move_pct = number_or_nan(mapping, "counter_move_pct");
  event.current_price = number_or_nan(mapping, "current_price");
  event.current_amplitude_pct = number_or_nan(mapping, "current_amplitude_pct");
  std::string phase = text_member(mapping, "phase");
  // A missing or unknown phase matches no candidate and leaves the default, continuing.
  for (auto candidate :
       {TrendPhase::kContinuing, TrendPhase::kPullback, TrendPhase::kDeepPullback,
        TrendPhase::kRebound, TrendPhase::kStrongRebound, TrendPhase::kConfirmedReversal}) {
    if (phase == phase_text(candidate)) event.phase = candidate;
  }
  return event;
}

namespace trend_internal {

// An absent, non-finite or non-positive ATR counts as zero and so yields the floor. With a floor
// of 0.05 and a multiple of 2, an ATR of 0.023 gives 0.046 and is raised to 0.05, while 0.04 gives
// 0.08. The ceiling is applied last and wins over a higher floor.
double threshold(std::optional<double> atr_pct, const TrendConfig& config) {
  double a = atr_pct && std::isfinite(*atr_pct) && *atr_pct > 0.0 ? *atr_pct : 0.0;
  double scaled = config.atr_multiple * a;
  double floored = scaled > config.floor_reversal ? scaled : config.floor_reversal;
  return floored < config.ceiling_reversal ? floored : config.ceiling_reversal;
}

// Needs at least one bar, since the last position is the size minus one, and positive closes at
// the pivot and extreme, which are divisors. Amplitudes are positive in the trend's own direction:
// a down trend from 100 to 80 has 20 %. For a completed trend the current price is the close of
// the confirmation bar, not of the last bar.
TrendEvent event(std::string_view stock_code, std::span<const DailyBar> bars,
                 const TrendConfig& config, TrendDirection direction, size_t pivot, size_t extreme,
                 std::optional<size_t> confirmation, double threshold) {
  size_t last = bars.size() - 1;
  double start = bars[pivot].close;
  double peak = bars[extreme].close;
  double current = bars[confirmation.value_or(last)].close;
  bool up = direction == TrendDirection::kUp;
  double amplitude = up ? peak / start - 1.0 : 1.0 - peak / start;
  double current_amplitude = up ? current / start - 1.0 : 1.0 - current / start;
  double counter_move = std::max(0.0, up ? 1.0 - current / peak : current / peak - 1.0);
  double ratio = threshold > 0.0 ? counter_move / threshold : 0.0;

  TrendEvent event;
  event.stock_code = std::string(stock_code);
  event.level = config.key;
  event.level_label = config.label;
  event.direction = direction;
  event.status = confirmation ? TrendStatus::kCompleted : TrendStatus::kOngoing;
  event.phase = phase_of(direction, confirmation.has_value(), ratio);
  event.start_date = DateText(bars[pivot].date);
  event.extreme_date = DateText(bars[extreme].date);
  if (confirmation) event.confirmation_date = DateText(bars[*confirmation].date);
  // Both ends count. With pivot 30 and extreme 42, a completed trend lasts 13 bars, without the
  // bars up to its confirmation; a trend still running at last bar 47 lasts 18.
  event.trading_days = static_cast<double>((confirmation ? extreme : last) - pivot + 1);
  event.start_price = start;
  event.extreme_price = peak;
  event.amplitude_pct = amplitude * 100.0;
  event.threshold_pct = threshold * 100.0;
  event.counter_move_pct = counter_move * 100.0;
  event.current_price = current;
  event.current_amplitude_pct = current_amplitude * 100.0;
  return event;
}

}  // namespace trend_internal

std::vector<TrendEvent> detect_trends(std::string_view stock_code,
                                      std::span<const DailyBar> prepared, const TrendConfig& config,
                                      std::string_view as_of_date, bool include_ongoing) {
  std::string cutoff = trend_internal::date_text(Json(as_of_date));
  // An unusable date gives an empty text and no cut. The binary search relies on ascending bars
  // and on YYYY-MM-DD texts sorting by time; a bar dated on the cut-off itself stays.
  if (!cutoff.empty()) {
    auto end = std::upper_bound(
        prepared.begin(), prepared.end(), cutoff,
        [](const std::string& date, const DailyBar& bar) { return date < bar.date; });
    prepared = prepared.first(end - prepared.begin());
  }
  std::vector<double> atr = trend_internal::wilder_atr_fractions(prepared, 20);
  return Detector(stock_code, prepared, atr, config).run(include_ongoing);
}

std::vector<TrendEvent> detect_trends(std::string_view stock_code, const Json& rows,
                                      const TrendConfig& config, std::string_view as_of_date,
                                      bool include_ongoing) {
  std::vector<DailyBar> prepared = prepare_daily_bars(rows, as_of_date);
  // The cut-off was applied during preparation, so none is passed on.
  return detect_trends(stock_code, std::span<const DailyBar>(prepared), config, {},
                       include_ongoing);
}

}  // namespace corvanel
