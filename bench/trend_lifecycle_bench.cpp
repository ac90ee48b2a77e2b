// Trend analytics core: detection and a whole local analysis.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "analytics/atr_channel.h"
#include "analytics/trend_lifecycle.h"

namespace corvanel {
namespace {

// A random walk of daily bars with realistic ranges, as the page posts them.
Json random_bars(int count, unsigned seed) {
  // A fixed seed gives the same bars on each run with the same standard library, so timings stay
  // comparable.
  std::mt19937 random(seed);
  std::normal_distribution<double> step(0.0003, 0.02);
  std::uniform_real_distribution<double> wick(0.0, 0.012);
  Json rows = Json::array();
  double close = 20.0;
  for (int i = 0; i < count; ++i) {
    // Each bar opens at the previous close, and the exponential step keeps prices above zero.
    double open = close;
    close = open * std::exp(step(random));
    // The wicks only widen the range around open and close, so low <= open, close <= high holds
    // for each bar.
    double high = std::max(open, close) * (1 + wick(random));
    double low = std::min(open, close) * (1 - wick(random));
    char date[32];
    // Months of 28 days keep every date valid and strictly rising; a year is 12 * 28 = 336 bars.
    // Bar 400 gives year 2000 + 1, month 1 + 14 % 12 = 3 and day 1 + 8 = 9: 2001-03-09.
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2000 + i / 336, 1 + (i / 28) % 12,
                  1 + i % 28);
    rows.push_back(Json{{"time", date},
                        {"date", date},
                        {"open", open},
                        {"high", high},
                        {"low", low},
                        {"close", close},
                        {"volume", 1000 + i},
                        {"amount", 20000.5 + i}});
  }
  return rows;
}

void BM_DetectTrendsPrepared2500(benchmark::State& state) {
  // Prepared outside the loop, so only detection is timed.
  std::vector<DailyBar> bars = prepare_daily_bars(random_bars(2500, 1));
  for (auto _ : state) {
    auto events = detect_trends("XSHG:600519", bars, DEFAULT_CONFIGS[0]);
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_DetectTrendsPrepared2500)->Unit(benchmark::kMicrosecond);

void BM_DetectTrendsFromRows2500(benchmark::State& state) {
  // The same count and seed as the prepared case: the gap between the two results is the cost of
  // starting from rows.
  Json rows = random_bars(2500, 1);
  for (auto _ : state) {
    auto events = detect_trends("XSHG:600519", rows, DEFAULT_CONFIGS[0]);
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_DetectTrendsFromRows2500)->Unit(benchmark::kMicrosecond);

// 50 peers with 200 completed events each, both levels and directions.
std::vector<TrendEvent> peer_history() {
  std::vector<TrendEvent> events;
  std::mt19937 random(3);
  std::uniform_int_distribution<int> days(3, 120);
  std::uniform_real_distribution<double> amplitude(5.0, 80.0);
  for (int peer = 0; peer < 50; ++peer) {
    for (int k = 0; k < 200; ++k) {
      TrendEvent e;
      e.stock_code = "XSHE:" + std::to_string(100000 + peer);
      // Level alternates with k and direction with every second k: 0 and 1 are down, 2 and 3 up,
      // one per level. Each peer thus has 50 events of each combination.
      const TrendConfig& config = DEFAULT_CONFIGS[k % 2];
      e.level = config.key;
      e.level_label = config.label;
      e.direction = (k / 2) % 2 ? TrendDirection::kUp : TrendDirection::kDown;
      e.status = TrendStatus::kCompleted;
      e.trading_days = days(random);
      e.amplitude_pct = amplitude(random);
      events.push_back(e);
    }
  }
  return events;
}

void BM_LocalAnalysis1250(benchmark::State& state) {
  Json rows = random_bars(1250, 2);
  std::vector<TrendEvent> history = peer_history();
  // These point into history, which must neither grow nor go away while they are in use.
  std::vector<const TrendEvent*> pointers;
  for (const TrendEvent& e : history) pointers.push_back(&e);
  for (auto _ : state) {
    // Preparation is inside the loop because it is part of the analysis being timed.
    std::vector<DailyBar> bars = prepare_daily_bars(rows);
    auto volatility = annualized_volatility(bars);
    benchmark::DoNotOptimize(volatility);
    for (const TrendConfig& config : DEFAULT_CONFIGS) {
      auto events = detect_trends("XSHG:600519", bars, config, bars.back().date);
      // The empty check must come first, since back() needs an element. A level whose last trend
      // has ended skips the statistics, so the measured work depends on the seeded walk.
      if (events.empty() || events.back().status != TrendStatus::kOngoing) continue;
      Json statistics = analyze_against_history(events.back(), pointers);
      benchmark::DoNotOptimize(statistics);
    }
  }
}
BENCHMARK(BM_LocalAnalysis1250)->Unit(benchmark::kMicrosecond);

void BM_AnnualizedVolatility(benchmark::State& state) {
  std::vector<DailyBar> bars = prepare_daily_bars(random_bars(250, 4));
  for (auto _ : state) benchmark::DoNotOptimize(annualized_volatility(bars));
}
BENCHMARK(BM_AnnualizedVolatility)->Unit(benchmark::kMicrosecond);

// The route's request: the latest 80 daily bars.
void BM_BuildAtrChannel80(benchmark::State& state) {
  Json bars = random_bars(80, 5);
  for (auto _ : state) benchmark::DoNotOptimize(build_atr_channel(bars, "600519"));
}
BENCHMARK(BM_BuildAtrChannel80)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvanel

BENCHMARK_MAIN();
