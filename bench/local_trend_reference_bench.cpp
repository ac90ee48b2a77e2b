// Local trend reference on a whole-market library: 6,000 securities and
// 1,000,000 completed trends (about 0.5 GB), generated once into /tmp.
//
// Reports the load (parse and validation) time and the peak resident size
// after it, and the analysis of 1,250 daily bars computed afresh and answered
// from the result cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "analytics/local_trend_reference.h"
#include "analytics/trend_lifecycle.h"

namespace corvanel {
namespace {

namespace fs = std::filesystem;

constexpr int kSecurities = 6000;
constexpr int kEvents = 1000000;
const fs::path kFile = "/tmp/corvanel-bench-trend-reference.json";

std::string security_id(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "%s:%06d", i % 2 ? "XSHE" : "XSHG", 100000 + i);
  return id;
}

std::string date_of(int day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", 2000 + day / 336, 1 + (day / 28) % 12,
                1 + day % 28);
  return text;
}

void write_securities(FILE* out, std::mt19937& random) {
  std::fputs("\"securities\":[", out);
  for (int i = 0; i < kSecurities; ++i) {
    const char* special = i % 97 == 0 ? "ST" : "Normal";
    std::fprintf(out,
                 "%s{\"security_id\":\"%s\",\"name\":\"证券%d\",\"industry_code\":\"C%02d\","
                 "\"industry_name\":\"行业%d\",\"special_type\":\"%s\"}",
                 i ? "," : "", security_id(i).c_str(), i, i % 80, i % 80, special);
  }
  std::fputs("],\"volatility_60\":{", out);
  std::uniform_real_distribution<double> volatility(0.12, 0.75);
  for (int i = 0; i < kSecurities; ++i) {
    std::fprintf(out, "%s\"%s\":%.17g", i ? "," : "", security_id(i).c_str(), volatility(random));
  }
  std::fputs("},", out);
}

void write_events(FILE* out, std::mt19937& random) {
  std::uniform_int_distribution<int> days(3, 120);
  std::uniform_real_distribution<double> amplitude(5.0, 80.0);
  std::fputs("\"events\":[", out);
  for (int e = 0; e < kEvents; ++e) {
    int security = e % kSecurities;
    int step = e / kSecurities;
    bool medium = step % 2;
    int start = step * 12;
    std::fprintf(out,
                 "%s{\"stock_code\":\"%s\",\"level\":\"%s\",\"level_label\":\"%s\","
                 "\"direction\":\"%s\",\"start_date\":\"%s\",\"start_price\":%.15g,"
                 "\"extreme_date\":\"%s\",\"extreme_price\":%.15g,\"confirmation_date\":\"%s\","
                 "\"trading_days\":%d,\"amplitude_pct\":%.15g,\"threshold_pct\":%.15g,"
                 "\"counter_move_pct\":%.15g,\"current_price\":%.15g,\"status\":\"completed\","
                 "\"current_amplitude_pct\":%.15g,\"phase\":\"confirmed_reversal\"}",
                 e ? "," : "", security_id(security).c_str(), medium ? "medium" : "short",
                 medium ? "中期" : "短期", (step / 2) % 2 ? "down" : "up", date_of(start).c_str(),
                 12.3456789 + security * 0.001, date_of(start + 9).c_str(), 13.456789012345,
                 date_of(start + 12).c_str(), days(random), amplitude(random), 5.123456789012,
                 5.67890123456, 12.9876543210, 3.45678901234);
  }
  std::fputs("]", out);
}

const fs::path& reference_file() {
  static const fs::path& path = []() -> const fs::path& {
    if (fs::exists(kFile)) return kFile;
    std::mt19937 random(2024);
    fs::path partial = kFile;
    partial += ".part";
    FILE* out = std::fopen(partial.c_str(), "wb");
    std::fputs(
        "{\"schema_version\":\"1.0\",\"algorithm_version\":\"trend-life-v1\","
        "\"dataset_version\":\"bench-2024\",\"data_date\":\"2024-05-31\",",
        out);
    write_securities(out, random);
    write_events(out, random);
    std::fputs("}", out);
    std::fclose(out);
    fs::rename(partial, kFile);
    return kFile;
  }();
  return path;
}

long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

Json walk_bars(int count) {
  std::mt19937 random(5);
  std::normal_distribution<double> step(0.0003, 0.02);
  Json rows = Json::array();
  double close = 20.0;
  for (int i = 0; i < count; ++i) {
    close *= std::exp(step(random));
    double c = close;
    std::string date = date_of(i);
    rows.push_back(Json{{"time", date},
                        {"date", date},
                        {"open", c},
                        {"high", c * 1.01},
                        {"low", c * 0.99},
                        {"close", c},
                        {"volume", 1000 + i},
                        {"amount", 20000.5 + i}});
  }
  return rows;
}

LocalTrendReference& loaded_reference() {
  static LocalTrendReference reference(reference_file());
  reference.status();
  return reference;
}

void BM_LoadAndValidate(benchmark::State& state) {
  const fs::path& file = reference_file();
  for (auto _ : state) {
    LocalTrendReference reference(file);
    auto started = std::chrono::steady_clock::now();
    std::string status = reference.status();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (status != "ready") state.SkipWithError(reference.error().c_str());
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
  state.counters["VmHWM_MB"] = static_cast<double>(vm_hwm_kib()) / 1024.0;
}
BENCHMARK(BM_LoadAndValidate)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Analyze1250Uncached(benchmark::State& state) {
  LocalTrendReference& reference = loaded_reference();
  Json rows = walk_bars(1250);
  double base = rows.back()["close"].get<double>();
  static long round = 0;  // the framework runs this function more than once
  for (auto _ : state) {
    // A new last close each round, so that every analysis computes afresh.
    state.PauseTiming();
    rows.back()["close"] = base + 1e-6 * static_cast<double>(++round);
    state.ResumeTiming();
    Json doc = reference.analyze("XSHG:100000", rows);
    if (doc["cached"].get<bool>()) state.SkipWithError("answered from the cache");
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_Analyze1250Uncached)->Unit(benchmark::kMillisecond);

void BM_Analyze1250Cached(benchmark::State& state) {
  LocalTrendReference& reference = loaded_reference();
  Json rows = walk_bars(1250);
  reference.analyze("XSHG:100000", rows);
  for (auto _ : state) {
    Json doc = reference.analyze("XSHG:100000", rows);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_Analyze1250Cached)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvanel

BENCHMARK_MAIN();
