// POST /api/trend-life with the 1,250 daily bars the page shows for
// XSHG:600519, against the sample trend reference (both from the sample
// cloud with its "today" fixed), each figure beside its floor measured in
// the same run:
//
//   floor: RapidJSON reads the same request body into a document and writes
//   the same reply text, nothing else.
//
// End to end: the route over loopback, the reply read to its last byte (as a
// browser does, by its Content-Length), answered from the result cache and
// computed afresh; the snapshot write that follows the reply is timed on its
// own. In process: from the body's bytes to the reply's, from the cache.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "core/files.h"
#include "market/cloud_market_gateway.h"
#include "server/kline_server.h"
#include "testing/loopback_client.h"
#include "testing/temporary_folder.h"
#include "testing/web_folder.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;
using bench::Figures;
using bench::seconds_of;

const char* const kToday = "2025-06-30";

// The sample trend reference of kToday, built once into /tmp.
const fs::path& sample_reference() {
  static const fs::path path = [] {
    fs::path file =
        fs::path("/tmp") / (std::string("corvanel-bench-sample-reference-") + kToday + ".json");
    if (fs::exists(file)) return file;
    fs::path bin = testing::build_dir() / "bin";
    testing::Subprocess builder(fs::path(CORVANEL_SOURCE_DIR) / "scripts" / "build-trend-reference",
                                {"--builder", (bin / "corvanel-trend-reference").string(),
                                 "--sample-cloud", (bin / "corvanel-sample-cloud").string(),
                                 "--today", kToday, "--output", file.string(), "--quiet"});
    builder.wait(std::chrono::minutes(5));
    return file;
  }();
  return path;
}

// The request body the page posts: its last 1,250 daily bars.
std::string request_body(const CloudMarketGateway& gateway, double close_shift = 0.0) {
  static Json bars = [&] {
    Json reply = gateway.fetch_kline("600519", "stock", "daily", 1250);
    return reply["bars"];
  }();
  Json shifted = bars;
  if (close_shift != 0.0) {
    double close = shifted.back()["close"].get<double>() + close_shift;
    shifted.back()["close"] = close;
    shifted.back()["high"] = std::max(shifted.back()["high"].get<double>(), close);
  }
  return write_json({{"code", "600519"}, {"type", "stock"}, {"bars", shifted}},
                    JsonStyle::kCompact);
}

// A POST on a new loopback connection; the reply's status and body, read up
// to its Content-Length.
std::pair<int, std::string> post(int port, const std::string& target, const std::string& body) {
  int fd = testing::connect_loopback(port);
  testing::send_all(fd, "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string reply;
  char buffer[65536];
  size_t need = std::string::npos;
  while (reply.size() < need) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
    size_t head = reply.find("\r\n\r\n");
    size_t length = reply.find("Content-Length: ");
    if (need == std::string::npos && head != std::string::npos && length < head) {
      need = head + 4 + std::stoul(reply.substr(length + 16));
    }
  }
  ::close(fd);
  testing::Reply parsed = testing::parse_reply(reply);
  return {parsed.status, parsed.body};
}

// The floor: RapidJSON reads the body and writes `reply` again.
std::string floor_of(const std::string& body, const std::string& reply) {
  rapidjson::Document request;
  request.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag>(body.data(),
                                                                                     body.size());
  rapidjson::Document answer;
  answer.Parse(reply.data(), reply.size());
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  answer.Accept(writer);
  benchmark::DoNotOptimize(request["bars"].Size());
  return std::string(buffer.GetString(), buffer.GetSize());
}

struct Bench {
  Bench()
      : gateway(
            bench::SampleCloud::instance().url(), cache.path(), [] { return std::string("bench"); },
            {}, std::make_shared<LocalTrendReference>(sample_reference())),
        server(build_server(0, &gateway, web.path())),
        thread([this] { server->serve_forever(std::chrono::milliseconds(100)); }) {}
  ~Bench() {
    server->shutdown();
    server->close();
    thread.join();
  }
  testing::TempFolder cache;
  testing::WebFolder web;
  CloudMarketGateway gateway;
  std::unique_ptr<KlineServer> server;
  std::thread thread;
};

Bench& shared_bench() {
  static Bench* bench = new Bench();  // lives until the process ends
  return *bench;
}

void BM_TrendLifeCachedEndToEnd(benchmark::State& state) {
  Bench& bench = shared_bench();
  std::string body = request_body(bench.gateway);
  auto [status, first] = post(bench.server->port(), "/api/trend-life", body);
  if (status != 200 || first.find("\"calculation_mode\": \"local\"") == std::string::npos) {
    state.SkipWithError(("no local result: " + first.substr(0, 200)).c_str());
    return;
  }
  fs::path snapshot = bench.gateway.cache_root() / "XSHG_600519" / "trend-life" / "latest_1.json";
  std::string snapshot_text = read_file(snapshot).value_or("");
  Figures figures;
  for (auto _ : state) {
    std::pair<int, std::string> reply;
    double route = seconds_of([&] { reply = post(bench.server->port(), "/api/trend-life", body); });
    double floor = seconds_of([&] { benchmark::DoNotOptimize(floor_of(body, reply.second)); });
    double write = seconds_of([&] { replace_file_atomically(snapshot, snapshot_text); });
    if (reply.first != 200 ||
        reply.second.find("\"cached\": true, \"stale\"") == std::string::npos) {
      state.SkipWithError("no cached answer");
      break;
    }
    state.SetIterationTime(route);
    figures.add("route", route);
    figures.add("body_floor", floor);
    figures.add("snapshot_write", write);
    figures.add("budget_2x_floor_plus_write", 2 * floor + write);
  }
  state.counters["body_KB"] = static_cast<double>(body.size()) / 1024.0;
  figures.report(state, "route", "budget_2x_floor_plus_write", "ratio_to_budget");
  state.counters["ratio_to_floor"] = figures.median("route") / figures.median("body_floor");
}
BENCHMARK(BM_TrendLifeCachedEndToEnd)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TrendLifeUncachedEndToEnd(benchmark::State& state) {
  Bench& bench = shared_bench();
  Figures figures;
  static int round = 0;
  for (auto _ : state) {
    // A last close of its own each time: computed afresh.
    std::string body = request_body(bench.gateway, 1e-6 * ++round);
    std::pair<int, std::string> reply;
    double route = seconds_of([&] { reply = post(bench.server->port(), "/api/trend-life", body); });
    if (reply.first != 200 ||
        reply.second.find("\"cached\": false, \"stale\"") == std::string::npos) {
      state.SkipWithError("not computed afresh");
      break;
    }
    state.SetIterationTime(route);
    figures.add("route", route);
    figures.add("body_floor",
                seconds_of([&] { benchmark::DoNotOptimize(floor_of(body, reply.second)); }));
  }
  figures.report(state, "route", "body_floor", "ratio_to_floor");
}
BENCHMARK(BM_TrendLifeUncachedEndToEnd)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TrendLifeCachedInProcess(benchmark::State& state) {
  Bench& bench = shared_bench();
  std::string body = request_body(bench.gateway);
  Figures figures;
  for (auto _ : state) {
    GatewayReply reply;
    double path = seconds_of([&] {
      std::optional<TrendLifeRequest> request = CloudMarketGateway::read_trend_life_request(body);
      reply = bench.gateway.trend_life_reply("600519", "stock", &*request->bars);
    });
    double floor = seconds_of([&] { benchmark::DoNotOptimize(floor_of(body, reply.body)); });
    if (reply.body.find("\"cached\": true, \"stale\"") == std::string::npos) {
      state.SkipWithError("no cached answer");
      break;
    }
    state.SetIterationTime(path);
    figures.add("body_to_reply", path);
    figures.add("body_floor", floor);
  }
  figures.report(state, "body_to_reply", "body_floor", "ratio_to_floor");
}
BENCHMARK(BM_TrendLifeCachedInProcess)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_AnalyzeCachedInProcess(benchmark::State& state) {
  Bench& bench = shared_bench();
  std::string body = request_body(bench.gateway);
  std::optional<TrendLifeRequest> request = CloudMarketGateway::read_trend_life_request(body);
  LocalTrendReference& reference = bench.gateway.trend_reference();
  Figures figures;
  for (auto _ : state) {
    LocalTrendReference::Analysis analysis;
    double path = seconds_of(
        [&] { analysis = reference.analyze_prepared("XSHG:600519", request->bars->prepared); });
    if (!analysis.cached) {
      state.SkipWithError("no cached answer");
      break;
    }
    state.SetIterationTime(path);
    figures.add("analyze", path);
  }
  figures.report(state, "analyze", "analyze");
}
BENCHMARK(BM_AnalyzeCachedInProcess)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvanel

BENCHMARK_MAIN();
