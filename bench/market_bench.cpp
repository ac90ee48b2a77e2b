// The market gateway's K-line path on the sample cloud's real answer (2,000
// and 500 daily bars of XSHG:600519, numbers as text), each figure beside
// its floor measured in the same run:
//
//   floor: RapidJSON reads the same body into a document and writes the
//   equivalent reply (every bar with its eight members), nothing else.
//
// Fresh:  kline_reply() in process (what the page waits for), and with the
//         snapshot write that follows; over HTTP, the page route's added
//         latency over a direct GET of the same body from the same cloud.
// Stale:  the reply from the stored snapshot, in process and over HTTP;
//         its floor reads the snapshot file with RapidJSON and writes the
//         equivalent reply.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.h"
#include "core/files.h"
#include "market/cloud_market_gateway.h"
#include "server/kline_server.h"
#include "testing/stub_server.h"
#include "testing/temporary_folder.h"
#include "testing/web_folder.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;
using bench::Figures;
using bench::seconds_of;

constexpr unsigned kRapidFlags =
    rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag;
// The six numeric members; write_floor_reply() adds time and date to make the eight of a bar.
const char* const kBarKeys[] = {"open", "high", "low", "close", "volume", "amount"};

// Fetches a body once per bar count and keeps it until the program ends. Later insertions do not
// move map elements, so the references handed out stay valid, which Bench relies on. An empty
// answer is not kept as final: the next call asks again.
const std::string& cloud_body(long long bars) {
  static std::map<long long, std::string> bodies;
  std::string& body = bodies[bars];
  if (body.empty()) {
    body = bench::SampleCloud::instance().body("/api/v1/market/kline/XSHG:600519?period=1d&limit=" +
                                               std::to_string(bars));
  }
  return body;
}

// Takes a JSON number or a string. The text "1500.25" gives 1500.25, and text that does not begin
// with a number leaves 0.
double number_of(const rapidjson::Value& value) {
  if (value.IsNumber()) return value.GetDouble();
  double number = 0;
  std::from_chars(value.GetString(), value.GetString() + value.GetStringLength(), number);
  return number;
}

// The bars and the members around them, as the page gets them.
template <typename Writer>
void write_floor_reply(Writer& writer, const rapidjson::Value& bars, const char* stamp_key) {
  writer.StartObject();
  writer.Key("ok");
  writer.Bool(true);
  writer.Key("bars");
  writer.StartArray();
  for (const rapidjson::Value& bar : bars.GetArray()) {
    const rapidjson::Value& stamp = bar[stamp_key];
    writer.StartObject();
    writer.Key("time");
    writer.String(stamp.GetString(), stamp.GetStringLength());
    writer.Key("date");
    // The date is the first ten characters of the stamp, so "2025-06-30T00:00:00" gives
    // "2025-06-30"; a shorter stamp is used whole.
    writer.String(stamp.GetString(), std::min<rapidjson::SizeType>(10, stamp.GetStringLength()));
    for (const char* key : kBarKeys) {
      writer.Key(key);
      // A bar without the member still gets one, as 0.0, so every bar is written with the same
      // eight keys.
      writer.Double(bar.HasMember(key) ? number_of(bar[key]) : 0.0);
    }
    writer.EndObject();
  }
  writer.EndArray();
  // Fixed text will do for both: a few bytes at the end do not count beside hundreds of bars.
  for (const char* key : {"period", "source"}) {
    writer.Key(key);
    writer.String("daily");
  }
  writer.Key("cached");
  writer.Bool(false);
  writer.Key("data_status");
  writer.StartObject();
  writer.Key("state");
  writer.String("fresh");
  writer.EndObject();
  writer.EndObject();
}

// Reads either of two shapes: the cloud's body, with bars under data.items stamped by trade_date,
// or a stored snapshot, with bars at the top stamped by time.
std::string floor_reply(const std::string& text, bool cloud_body) {
  rapidjson::Document document;
  document.Parse<kRapidFlags>(text.data(), text.size());
  const rapidjson::Value& bars = cloud_body ? document["data"]["items"] : document["bars"];
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  write_floor_reply(writer, bars, cloud_body ? "trade_date" : "time");
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The floor of a fresh answer as the page gets it: the reply and the
// snapshot text written from one parse, and the snapshot stored the one way
// the program stores a file (whole, flushed, renamed into place).
std::string floor_reply_and_snapshot(const std::string& text, const fs::path& snapshot) {
  rapidjson::Document document;
  document.Parse<kRapidFlags>(text.data(), text.size());
  const rapidjson::Value& bars = document["data"]["items"];
  rapidjson::StringBuffer reply;
  rapidjson::Writer<rapidjson::StringBuffer> reply_writer(reply);
  write_floor_reply(reply_writer, bars, "trade_date");
  rapidjson::StringBuffer stored;
  rapidjson::Writer<rapidjson::StringBuffer> stored_writer(stored);
  write_floor_reply(stored_writer, bars, "trade_date");
  replace_file_atomically(snapshot, std::string_view(stored.GetString(), stored.GetSize()));
  return std::string(reply.GetString(), reply.GetSize());
}

// Reading the file is part of the floor, since a stale reply has to come from the disk as well.
std::string floor_stale(const fs::path& snapshot) {
  return floor_reply(read_file(snapshot).value_or(""), false);
}

// A gateway whose cloud is a prepared body (or down), and the page server
// around it when asked.
struct Bench {
  explicit Bench(const std::string& body, bool with_server = false)
      : cloud([&](const testing::ReceivedRequest&) {
          return up ? testing::http_reply(200, body) : std::string();
        }),
        gateway(cloud.url(), cache.path(), [] { return std::string("bench"); },
                {12.0, [&](const std::string& url, double timeout, const HttpHeaders& headers) {
                   if (!up) throw CloudApiError("NETWORK_ERROR", "无法连接云端服务");
                   return in_process ? std::make_pair(200, body)
                                     : default_transport()(url, timeout, headers);
                 }}) {
    if (with_server) {
      server = build_server(0, &gateway, web.path());
      thread = std::thread([this] { server->serve_forever(std::chrono::milliseconds(100)); });
    }
  }
  ~Bench() {
    if (server) {
      server->shutdown();
      server->close();
      thread.join();
    }
  }
  std::string page_url(long long limit) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) +
           "/api/chart/kline?code=600519&type=stock&period=daily&limit=" + std::to_string(limit);
  }
  fs::path snapshot(long long limit) const {
    return gateway.cache_root() / "XSHG_600519" / "1d" /
           ("latest_" + std::to_string(limit) + ".json");
  }
  // One fresh answer kept as the snapshot, then the cloud goes away; the
  // snapshot's path.
  fs::path store_and_go_down(long long limit) {
    gateway.kline_reply("600519", "stock", "daily", limit);  // stores its snapshot
    up = false;
    return snapshot(limit);
  }

  // Declared before the cloud and the gateway, as members are initialized in this order and the
  // callbacks of both read the flag. The cache folder likewise has to exist before the gateway
  // takes its path.
  bool up = true;
  bool in_process = true;
  testing::TempFolder cache;
  testing::WebFolder web;
  testing::StubServer cloud;
  CloudMarketGateway gateway;
  std::unique_ptr<KlineServer> server;
  std::thread thread;
};

void BM_KlineFresh(benchmark::State& state) {
  long long limit = state.range(0);
  const std::string& body = cloud_body(limit);
  Bench bench(body);
  Figures figures;
  for (auto _ : state) {
    GatewayReply reply;
    // The reply comes with its snapshot stored: the write is timed apart
    // by the same writer on the same text.
    double path =
        seconds_of([&] { reply = bench.gateway.kline_reply("600519", "stock", "daily", limit); });
    std::string stored = read_file(bench.snapshot(limit)).value_or("");
    double write =
        seconds_of([&] { replace_file_atomically(bench.cache.path() / "again.json", stored); });
    double floor = seconds_of([&] { benchmark::DoNotOptimize(floor_reply(body, true)); });
    figures.add(
        "cpu_reply_and_snapshot", bench::cpu_seconds_of([&] {
          benchmark::DoNotOptimize(bench.gateway.kline_reply("600519", "stock", "daily", limit));
        }));
    figures.add("cpu_floor",
                bench::cpu_seconds_of([&] { benchmark::DoNotOptimize(floor_reply(body, true)); }));
    if (!reply.ok || reply.body.find("\"cached\": false") == std::string::npos) {
      state.SkipWithError("no fresh reply");
      break;
    }
    double floor_with_write = seconds_of([&] {
      benchmark::DoNotOptimize(floor_reply_and_snapshot(body, bench.cache.path() / "floor.json"));
    });
    state.SetIterationTime(path);
    figures.add("reply", path);
    figures.add("snapshot_write", write);
    figures.add("floor", floor);
    figures.add("floor_with_write", floor_with_write);
    // Without the disk: the reply less its write, beside the floor's text alone.
    figures.add("reply_without_write", path - write);
  }
  state.counters["body_KB"] = static_cast<double>(body.size()) / 1024.0;
  figures.report(state, "reply_without_write", "floor", "ratio_without_write");
  figures.report(state, "reply", "floor_with_write");
}
BENCHMARK(BM_KlineFresh)->Arg(2000)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KlineFreshOverHttp(benchmark::State& state) {
  long long limit = state.range(0);
  const std::string& body = cloud_body(limit);
  Bench bench(body, true);
  // The gateway must fetch over a socket too, or subtracting the direct GET would remove a cost
  // that the route did not have.
  bench.in_process = false;
  // The stub answers any request with the same body, so the query can be left off.
  std::string direct = bench.cloud.url() + "/api/v1/market/kline/XSHG:600519";
  Figures figures;
  for (auto _ : state) {
    HttpGetResult page;
    double route = seconds_of([&] { page = http_get(bench.page_url(limit), {}, 30); });
    double cloud = seconds_of([&] { benchmark::DoNotOptimize(http_get(direct, {}, 30)); });
    double floor = seconds_of([&] { benchmark::DoNotOptimize(floor_reply(body, true)); });
    if (page.status != 200) {
      state.SkipWithError("the route did not answer 200");
      break;
    }
    state.SetIterationTime(route);
    figures.add("route", route);
    figures.add("direct_get", cloud);
    // With 9 ms for the route and 4 ms for the direct GET, 5 ms were added. The difference is
    // taken within one iteration, and the report uses the median of these differences.
    figures.add("added", route - cloud);
    figures.add("floor", floor);
  }
  figures.report(state, "added", "floor");
}
BENCHMARK(BM_KlineFreshOverHttp)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KlineStale(benchmark::State& state) {
  long long limit = state.range(0);
  Bench bench(cloud_body(limit));
  // Done once before the loop, so each iteration answers from the same stored file.
  fs::path snapshot = bench.store_and_go_down(limit);
  Figures figures;
  for (auto _ : state) {
    GatewayReply reply;
    double path =
        seconds_of([&] { reply = bench.gateway.kline_reply("600519", "stock", "daily", limit); });
    double floor = seconds_of([&] { benchmark::DoNotOptimize(floor_stale(snapshot)); });
    // Makes sure that the answer came from the snapshot; a fresh one would be timed under the
    // wrong name.
    if (!reply.ok || reply.body.find("\"cached\": true") == std::string::npos) {
      state.SkipWithError("no reply from the snapshot");
      break;
    }
    state.SetIterationTime(path);
    figures.add("reply", path);
    figures.add("floor", floor);
  }
  state.counters["snapshot_KB"] = static_cast<double>(fs::file_size(snapshot)) / 1024.0;
  figures.report(state, "reply", "floor");
}
BENCHMARK(BM_KlineStale)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KlineStaleOverHttp(benchmark::State& state) {
  long long limit = state.range(0);
  // in_process stays true, yet no body is served from memory: the transport tests the up flag
  // first.
  Bench bench(cloud_body(limit), true);
  fs::path snapshot = bench.store_and_go_down(limit);
  Figures figures;
  for (auto _ : state) {
    HttpGetResult page;
    double route = seconds_of([&] { page = http_get(bench.page_url(limit), {}, 30); });
    // This floor has no HTTP in it, so the ratio also carries the cost of the connection and the
    // page server.
    double floor = seconds_of([&] { benchmark::DoNotOptimize(floor_stale(snapshot)); });
    if (page.status != 200) {
      state.SkipWithError("the route did not answer 200");
      break;
    }
    state.SetIterationTime(route);
    figures.add("route", route);
    figures.add("floor", floor);
  }
  figures.report(state, "route", "floor");
}
BENCHMARK(BM_KlineStaleOverHttp)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvanel

BENCHMARK_MAIN();
