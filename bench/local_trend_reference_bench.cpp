// Local trend reference on a whole-market library: 6,000 securities and
// 1,000,000 completed trends (about 0.5 GB), generated once into /tmp.
//
// Loads run in a fresh child process each (this program started again with
// --load), so that each one starts cold in memory and its peak resident size
// is its own:
//   first start: the file parsed and the compact form written; floor: a
//     naive full parse of the same file by RapidJSON's SAX reader with the
//     same flags (UTF-8 validated, NaN and Infinity, full precision), and
//     without UTF-8 validation;
//   later start: the compact form read back.
// Then the analysis of 1,250 daily bars, computed afresh and answered from
// the result cache: from rows as documents (preparation and a copy of the
// document included) and from prepared bars, as the trend-life route asks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <rapidjson/filereadstream.h>
#include <rapidjson/reader.h>

#include "analytics/local_trend_reference.h"
#include "analytics/trend_lifecycle.h"
#include "bench_support.h"
#include "testing/subprocess.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {

namespace fs = std::filesystem;

// 1,000,000 events dealt over 6,000 securities give 166 each, with one more for the first 4,000.
constexpr int kSecurities = 6000;
constexpr int kEvents = 1000000;
// Kept between runs and reused whenever it exists. After a change to the generator or to the
// counts above, delete it, or the old data is measured.
const fs::path kFile = "/tmp/corvanel-bench-trend-reference.json";

// Even numbers go to XSHG and odd ones to XSHE: 0 gives XSHG:100000, the security that the
// analysis benchmarks ask for, and 5999 gives XSHE:105999. The 11 characters and their terminator
// fit the buffer.
std::string security_id(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "%s:%06d", i % 2 ? "XSHE" : "XSHG", 100000 + i);
  return id;
}

// Counts in a calendar of 12 months with 28 days, 336 days a year, so that each result is a valid
// date and later days sort later. Day 400 gives year 2000 + 1, month 1 + 14 % 12 = 3 and day 1 + 8
// = 9: 2001-03-09.
std::string date_of(int day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", 2000 + day / 336, 1 + (day / 28) % 12,
                1 + day % 28);
  return text;
}

// Writes a fragment of the top-level object and ends it with a comma, so another member has to
// follow. It draws from the generator that write_events() uses next, so swapping the two calls
// changes the data.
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
    // 17 significant digits carry a double through text without loss, and give the parser long
    // numbers to read.
    std::fprintf(out, "%s\"%s\":%.17g", i ? "," : "", security_id(i).c_str(), volatility(random));
  }
  std::fputs("},", out);
}

// Deals the events round the securities, so neighbours in the file belong to different ones. Event
// 6001 is security 1, step 1: a medium upward trend that starts on day 12 (2000-01-13), has its
// extreme on day 21 and is confirmed on day 24.
void write_events(FILE* out, std::mt19937& random) {
  std::uniform_int_distribution<int> days(3, 120);
  std::uniform_real_distribution<double> amplitude(5.0, 80.0);
  std::fputs("\"events\":[", out);
  for (int e = 0; e < kEvents; ++e) {
    int security = e % kSecurities;
    int step = e / kSecurities;
    // The level changes at each step and the direction at every second one, so four steps cover
    // short up, medium up, short down and medium down.
    bool medium = step % 2;
    // A security's next trend starts on the day its last one was confirmed. The last step, 166,
    // starts on day 1992 and is confirmed on 2005-12-17, well before the file's data_date.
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

// The initializer of the static runs once per process; later calls return the path without looking
// at the disk.
const fs::path& reference_file() {
  static const fs::path& path = []() -> const fs::path& {
    if (fs::exists(kFile)) return kFile;
    std::mt19937 random(2024);
    // Written under another name and renamed at the end, so that an interrupted run does not leave
    // a half-written file that the exists() test would accept next time.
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

// Peak resident size of this process in KiB, as Linux reports it, or -1 if the line is absent. The
// number is found after the six characters of the label; stol skips the blanks before it.
long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A random walk on the logarithm of the price, which keeps closes positive. The seed is fixed
// inside the function, so calls with the same count in one program return the same bars.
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
  // One instance serves the three analysis benchmarks, so what one of them leaves in its cache is
  // there for the next.
  static LocalTrendReference reference(reference_file());
  // Called here so that whatever work it sets off falls outside the timed loops.
  reference.status();
  return reference;
}

// --- loads in child processes -------------------------------------------------------

struct LoadFigures {
  // load_in_child() sets this to -1 when the child gave no usable line; callers test for a
  // negative value before using the other figures.
  double seconds = 0;
  bool from_compiled = false;
  double peak_mb = 0;
};

// The child's part: one load, its figures on standard output.
int load_once(const fs::path& file, const fs::path& compiled_folder) {
  LocalTrendReference reference(file, compiled_folder);
  LocalTrendReference::LoadReport report = reference.load_report();
  if (!report.ready) {
    std::fprintf(stderr, "%s\n", report.error.c_str());
    return 1;
  }
  // One line with three fields, which load_in_child() reads back by the same order: "12.500000 0
  // 900.0" means 12.5 s, parsed from the source file, 900 MiB at the peak. Change both formats
  // together.
  std::printf("%.6f %d %.1f\n", report.seconds, report.from_compiled ? 1 : 0,
              static_cast<double>(vm_hwm_kib()) / 1024.0);
  return 0;
}

// The link names the running binary whatever argv[0] or the working folder is.
std::string self_path() {
  return fs::read_symlink("/proc/self/exe").string();
}

LoadFigures load_in_child(const fs::path& compiled_folder) {
  // reference_file() runs in the parent first, so generating the file is not part of the child's
  // load.
  testing::Subprocess child(self_path(),
                            {"--load", reference_file().string(), compiled_folder.string()});
  std::optional<std::string> line = child.read_line(std::chrono::minutes(5));
  // The child has to be gone before the next measurement, or its memory and its exit would disturb
  // it.
  child.wait(std::chrono::minutes(1));
  LoadFigures figures;
  int compiled = 0;
  // Anything short of three converted fields counts as failure, even if the seconds were already
  // read.
  if (!line || std::sscanf(line->c_str(), "%lf %d %lf", &figures.seconds, &compiled,
                           &figures.peak_mb) != 3) {
    figures.seconds = -1;
  }
  figures.from_compiled = compiled != 0;
  return figures;
}

// RapidJSON reads the whole file through its SAX reader, building nothing.
struct NullHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {};

// RapidJSON takes its parse flags as a template argument, so each set of flags needs its own
// instance.
template <unsigned kFlags>
double rapidjson_seconds(const fs::path& file) {
  return bench::seconds_of([&] {
    FILE* in = std::fopen(file.c_str(), "rb");
    std::vector<char> buffer(1 << 20);
    rapidjson::FileReadStream stream(in, buffer.data(), buffer.size());
    NullHandler handler;
    rapidjson::Reader reader;
    // A parse that stops early would pass for a very fast floor, so the program ends instead.
    if (reader.Parse<kFlags>(stream, handler).IsError()) std::abort();
    std::fclose(in);
  });
}

constexpr unsigned kNaiveFlags = rapidjson::kParseFullPrecisionFlag |
                                 rapidjson::kParseNanAndInfFlag |
                                 rapidjson::kParseValidateEncodingFlag;

void BM_FirstStart(benchmark::State& state) {
  const fs::path& file = reference_file();
  bench::Figures figures;
  for (auto _ : state) {
    // A new empty folder for each iteration; with a kept one the second load would find the
    // compact form.
    testing::TempFolder compiled;
    LoadFigures load = load_in_child(compiled.path());
    if (load.seconds < 0 || load.from_compiled) {
      state.SkipWithError("the child did not load the file");
      break;
    }
    // The child's own measure of the load, which leaves out starting the process and reading its
    // output.
    state.SetIterationTime(load.seconds);
    figures.add("load", load.seconds);
    figures.add_value("peak_RSS_MB", load.peak_mb);
    figures.add("floor_rapidjson", rapidjson_seconds<kNaiveFlags>(file));
    figures.add("rapidjson_no_utf8_check",
                rapidjson_seconds<kNaiveFlags & ~rapidjson::kParseValidateEncodingFlag>(file));
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
  figures.report(state, "load", "floor_rapidjson");
}
BENCHMARK(BM_FirstStart)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LaterStart(benchmark::State& state) {
  const fs::path& file = reference_file();
  testing::TempFolder compiled;
  // Untimed: this load leaves the compact form in the folder that the loop's children share.
  LoadFigures first = load_in_child(compiled.path());
  bench::Figures figures;
  for (auto _ : state) {
    LoadFigures load = load_in_child(compiled.path());
    // A load that fell back to parsing the source file is refused, as it would be counted as a
    // later start.
    if (first.seconds < 0 || load.seconds < 0 || !load.from_compiled) {
      state.SkipWithError("the child did not read the compact form");
      break;
    }
    state.SetIterationTime(load.seconds);
    figures.add("load", load.seconds);
    figures.add_value("peak_RSS_MB", load.peak_mb);
    figures.add("floor_rapidjson", rapidjson_seconds<kNaiveFlags>(file));
  }
  figures.report(state, "load", "floor_rapidjson");
}
BENCHMARK(BM_LaterStart)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Analyze1250Uncached(benchmark::State& state) {
  LocalTrendReference& reference = loaded_reference();
  Json rows = walk_bars(1250);
  double base = rows.back()["close"].get<double>();
  // The count goes on across those calls. If one ends at round 500, the next begins at 501 and so
  // does not repeat a close that is already cached.
  static long round = 0;  // the framework runs this function more than once
  for (auto _ : state) {
    // A new last close each round, so that every analysis computes afresh.
    state.PauseTiming();
    // The offset is added to the original close, not to the last one, so the bars stay practically
    // the same while the input differs.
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
  // Fills the cache before timing starts, so the first iteration is not a full analysis.
  reference.analyze("XSHG:100000", rows);
  for (auto _ : state) {
    Json doc = reference.analyze("XSHG:100000", rows);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_Analyze1250Cached)->Unit(benchmark::kMicrosecond);

// The same answer from the cache for bars already prepared, as the
// trend-life route asks it: no document is copied.
void BM_Analyze1250CachedPrepared(benchmark::State& state) {
  LocalTrendReference& reference = loaded_reference();
  // Prepared once outside the loop, so the figure holds the lookup without the cost of turning
  // rows into bars.
  std::vector<DailyBar> bars = prepare_daily_bars(walk_bars(1250));
  reference.analyze_prepared("XSHG:100000", bars);
  for (auto _ : state) {
    LocalTrendReference::Analysis analysis = reference.analyze_prepared("XSHG:100000", bars);
    if (!analysis.cached) state.SkipWithError("not from the cache");
    benchmark::DoNotOptimize(analysis);
  }
}
BENCHMARK(BM_Analyze1250CachedPrepared)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvanel

int main(int argc, char** argv) {
  // Tested before the framework starts, because a child must do its one load and exit without
  // reading benchmark flags or running benchmarks.
  if (argc == 4 && std::string(argv[1]) == "--load") {
    return corvanel::load_once(argv[2], argv[3]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
