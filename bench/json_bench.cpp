// Reading and writing a 2,000-bar K-line document, the gateway's hot path.
#include <benchmark/benchmark.h>

#include "core/json.h"

namespace {

corvanel::Json bar_document(int count) {
  corvanel::Json bars = corvanel::Json::array();
  for (int i = 0; i < count; ++i) {
    double close = 1500.0 + (i % 97) * 0.37;
    bars.push_back({{"time", "2025-03-03T00:00:00+08:00"},
                    {"date", "2025-03-03"},
                    {"open", close - 1.25},
                    {"high", close + 3.5},
                    {"low", close - 4.75},
                    {"close", close},
                    {"volume", 123456.0 + i},
                    {"amount", 185184000.55 + i}});
  }
  return {{"ok", true}, {"bars", bars}, {"data_status", {{"state", "ready"}, {"source", "示例"}}}};
}

void BM_Parse(benchmark::State& state) {
  std::string text = corvanel::write_json(bar_document(2000), corvanel::JsonStyle::kCompact);
  for (auto _ : state) benchmark::DoNotOptimize(corvanel::parse_json(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_WriteCompact(benchmark::State& state) {
  corvanel::Json document = bar_document(2000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvanel::write_json(document, corvanel::JsonStyle::kCompact));
  }
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
