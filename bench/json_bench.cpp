// Reading and writing a 2,000-bar K-line document, the gateway's hot path.
//
// Each figure comes with its floor measured in the same run: for reading,
// building the same document by copying it (the allocations any reader
// makes) and one UTF-8 check of the text (the bytes any reader looks at).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "core/json.h"
#include "core/text.h"

namespace {

// Builds the same document for every call with the same count, so the parse, event and write
// figures rest on the same bars.
corvanel::Json bar_document(int count) {
  corvanel::Json bars = corvanel::Json::array();
  for (int i = 0; i < count; ++i) {
    // Closes repeat every 97 bars and run from 1500.0 to 1535.52 (96 * 0.37 added); bars 1 and 98
    // both close at 1500.37. Most need decimals, so number conversion gets real work.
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

// The fastest of a few runs of `work`, in seconds.
template <typename Work>
double fastest_seconds(Work work) {
  // Larger than a run can plausibly take, so the first run replaces it.
  double best = 1e9;
  for (int run = 0; run < 30; ++run) {
    auto start = std::chrono::steady_clock::now();
    work();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Interruptions can only add time, so the minimum is the steadiest estimate of the floor. The
    // paths set against it are means, which makes the printed ratios lean high.
    best = std::min(best, took.count());
  }
  return best;
}

// Adds two counters for one floor. With the name "copy", a floor of 0.002 s and an iteration of
// 0.005 s give copy_ms = 2 and x_copy = 2.5. The floor is a divisor, so it has to be above zero.
void report_against(benchmark::State& state, const char* name, double floor_seconds,
                    double seconds_per_iteration) {
  state.counters[std::string(name) + "_ms"] = floor_seconds * 1e3;
  state.counters[std::string("x_") + name] = seconds_per_iteration / floor_seconds;
}

void BM_Parse(benchmark::State& state) {
  corvanel::Json document = bar_document(2000);
  std::string text = corvanel::write_json(document, corvanel::JsonStyle::kCompact);
  // DoNotOptimize keeps the compiler from dropping a copy that nobody reads.
  double copy = fastest_seconds([&] { benchmark::DoNotOptimize(corvanel::Json(document)); });
  double scan = fastest_seconds([&] { benchmark::DoNotOptimize(corvanel::is_valid_utf8(text)); });
  // Started after both floors are measured, so their runs stay out of the mean per iteration.
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(corvanel::parse_json(text));
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  double per_iteration = took.count() / static_cast<double>(state.iterations());
  report_against(state, "copy", copy, per_iteration);
  report_against(state, "utf8", scan, per_iteration);
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// One object of 380,000 members, about the 4 MiB that a posted body may hold:
// reading it must stay linear.
void BM_ParseWideObject(benchmark::State& state) {
  corvanel::Json document = corvanel::Json::object();
  auto& members = document.get_ref<corvanel::Json::object_t&>();
  // Appends straight to the member container. The keys k0 to k379999 are distinct by construction,
  // so no search for an existing key is needed.
  for (int i = 0; i < 380000; ++i) members.emplace_back("k" + std::to_string(i), 0);
  std::string text = corvanel::write_json(document, corvanel::JsonStyle::kCompact);
  double copy = fastest_seconds([&] { benchmark::DoNotOptimize(corvanel::Json(document)); });
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(corvanel::parse_json(text));
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  report_against(state, "copy", copy, took.count() / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseWideObject)->Unit(benchmark::kMillisecond);

// The reader alone: every event reaches a handler that keeps nothing.
class CountingHandler final : public corvanel::JsonEvents {
 public:
  // Each handler returns the new count as a bool. The count is at least 1 after the first event,
  // so no event reports false.
  bool null() override { return ++count; }
  bool boolean(bool) override { return ++count; }
  bool integer(std::int64_t) override { return ++count; }
  bool unsigned_integer(std::uint64_t) override { return ++count; }
  bool real(double) override { return ++count; }
  bool string(std::string_view) override { return ++count; }
  bool key(std::string_view) override { return ++count; }
  bool start_object() override { return ++count; }
  bool end_object() override { return ++count; }
  bool start_array() override { return ++count; }
  bool end_array() override { return ++count; }
  // A bar accounts for 18 events: eight keys, eight values, and the start and end of its object.
  long count = 0;
};

// The UTF-8 scan is the one floor here: the handler builds no document, so a copy would be no fair
// measure.
void BM_ReadEvents(benchmark::State& state) {
  std::string text = corvanel::write_json(bar_document(2000), corvanel::JsonStyle::kCompact);
  double scan = fastest_seconds([&] { benchmark::DoNotOptimize(corvanel::is_valid_utf8(text)); });
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // A new handler for each iteration, so that the count starts from zero.
    CountingHandler handler;
    benchmark::DoNotOptimize(corvanel::read_json_events(text, handler));
    benchmark::DoNotOptimize(handler.count);
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  report_against(state, "utf8", scan, took.count() / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ReadEvents)->Unit(benchmark::kMillisecond);

void BM_WriteCompact(benchmark::State& state) {
  corvanel::Json document = bar_document(2000);
  double copy = fastest_seconds([&] { benchmark::DoNotOptimize(corvanel::Json(document)); });
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The returned text is built and freed inside the timed span, so its allocation is part of the
    // figure.
    benchmark::DoNotOptimize(corvanel::write_json(document, corvanel::JsonStyle::kCompact));
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  report_against(state, "copy", copy, took.count() / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
