// The local cost of the market gateway: a fresh K-line request (parse the
// cloud's reply, check and normalise the bars, write the snapshot, build the
// page payload) with the cloud replaced by a prepared body, and a fallback
// read of the stored snapshot.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "market/cloud_market_gateway.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;

std::string cloud_body(int bars) {
  Json items = Json::array();
  for (int i = 0; i < bars; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT15:00:00+08:00", 2000 + i / 300,
                  1 + (i / 25) % 12, 1 + i % 25);
    double close = 100.0 + (i % 37) * 0.37;
    items.push_back({{"bar_time", stamp},
                     {"open", close - 0.5},
                     {"high", close + 1.25},
                     {"low", close - 1.75},
                     {"close", close},
                     {"volume", 123456.0 + i},
                     {"amount", 98765432.1 + i}});
  }
  return write_json({{"api_version", "v1"}, {"data", {{"items", items}, {"has_more", true}}}},
                    JsonStyle::kCompact);
}

void BM_FetchKlineFresh(benchmark::State& state) {
  testing::TempFolder scratch;
  std::string body = cloud_body(static_cast<int>(state.range(0)));
  CloudMarketGateway gateway("http://cloud.test", scratch.path(), [] { return std::string("tok"); },
                             {12.0, [&](const std::string&, double, const HttpHeaders&) {
                                return std::make_pair(200, body);
                              }});
  for (auto _ : state) {
    Json reply = gateway.fetch_kline("600519", "stock", "daily", state.range(0));
    if (reply["cached"] != false) state.SkipWithError("not fresh");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_FetchKlineFresh)->Arg(2000)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_FetchKlineFallback(benchmark::State& state) {
  testing::TempFolder scratch;
  std::string body = cloud_body(static_cast<int>(state.range(0)));
  bool up = true;
  CloudMarketGateway gateway("http://cloud.test", scratch.path(), [] { return std::nullopt; },
                             {12.0, [&](const std::string&, double, const HttpHeaders&) {
                                if (!up)
                                  throw CloudApiError("NETWORK_ERROR", "无法连接云端服务",
                                                      std::nullopt, true);
                                return std::make_pair(200, body);
                              }});
  gateway.fetch_kline("600519", "stock", "daily", state.range(0));
  up = false;
  for (auto _ : state) {
    Json reply = gateway.fetch_kline("600519", "stock", "daily", state.range(0));
    if (reply["cached"] != true) state.SkipWithError("no fallback");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_FetchKlineFallback)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvanel

BENCHMARK_MAIN();
