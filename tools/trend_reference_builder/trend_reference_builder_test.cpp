// The builder as a user runs it: the real binary on real files and against
// the real sample cloud, its output read back by the program's own loader.
#include "trend_reference_builder.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analytics/local_trend_reference.h"
#include "analytics/trend_lifecycle.h"
#include "cloud_series.h"
#include "core/files.h"
#include "sample_market.h"
#include "sample_universe.h"
#include "testing/subprocess.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanel::testing::Subprocess;
using corvanel::testing::TempFolder;
using ::testing::HasSubstr;
using ::testing::Not;

struct BuilderRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Standard output is read to its end before the wait, and the error text is fetched after it. A
// status of -1 means that wait() gave no exit status.
BuilderRun run_builder(const std::vector<std::string>& args) {
  Subprocess builder(testing::build_dir() / "bin" / "corvanel-trend-reference", args);
  BuilderRun run;
  while (std::optional<std::string> line = builder.read_line(120s)) run.out += *line + "\n";
  run.status = builder.wait(120s).value_or(-1);
  run.err = builder.stderr_text();
  return run;
}

// A file that cannot be read and one that cannot be parsed both come back as a null value.
Json load_json(const fs::path& file) {
  std::optional<std::string> text = read_file(file);
  std::optional<Json> json = text ? parse_json(*text) : std::nullopt;
  return json.value_or(Json());
}

// Weekday bars of a random walk from 2021-01-04.
Json walk_bars(int count, unsigned seed) {
  // The seed fixes the walk, so a test can build the same rows again. It also varies the step size
  // between 0.020 and 0.032: seed 100 gives 100 % 7 = 2 and so 0.024.
  std::mt19937 random(seed);
  std::normal_distribution<double> step(0.0, 0.02 + 0.002 * (seed % 7));
  Json rows = Json::array();
  std::chrono::sys_days day = std::chrono::year{2021} / 1 / 4;
  double close = 20.0;
  // Counts bars and not calendar days, as weekends move the day on without adding a row.
  while (static_cast<int>(rows.size()) < count) {
    std::chrono::weekday weekday(day);
    if (weekday != std::chrono::Saturday && weekday != std::chrono::Sunday) {
      // The exponential keeps the price above zero whatever the step. With the 0.5 percent margins
      // below, high then stays above open and close, and low stays below both.
      double next = close * std::exp(step(random));
      std::chrono::year_month_day date(day);
      char text[16];
      std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
      rows.push_back({{"date", text},
                      {"open", close},
                      {"high", std::max(close, next) * 1.005},
                      {"low", std::min(close, next) * 0.995},
                      {"close", next}});
      // The next bar opens at this close, so the walk has no gaps between bars.
      close = next;
    }
    day += std::chrono::days(1);
  }
  return rows;
}

// The test of exact trends and volatility also covers the securities stored as CSV, so
// format_double has to write prices that read back as the same numbers.
std::string csv_of(const Json& rows) {
  std::string text = "Date,Open,High,Low,Close,Volume\r\n";
  for (const Json& row : rows) {
    text += row["date"].get<std::string>() + "," + format_double(row["open"]) + "," +
            format_double(row["high"]) + "," + format_double(row["low"]) + "," +
            format_double(row["close"]) + ",1000\r\n";
  }
  return text;
}

// Binary mode keeps the line endings as given, both "\r\n" and "\n". The stream is a temporary, so
// the file is closed when the statement ends.
void write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// 420 weekdays are 84 full weeks, from Monday 2021-01-04 to Friday 2022-08-12. The early data date
// used below falls well inside that span.
constexpr int kBars = 420;
constexpr int kGoodFiles = 12;

// Gives the eleven-character form the builder accepts, for example "XSHG:600005" for 5. The number
// must stay within five digits.
std::string id_of(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "XSHG:6%05d", i);
  return text;
}

// Twelve good securities in all three forms, and four damaged files.
class BarsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path bars = dir_.path() / "bars";
    fs::create_directory(bars);
    // The remainder of i picks the form: 0, 3, 6 and 9 become CSV, 1, 4, 7 and 10 a bare JSON
    // array, and 2, 5, 8 and 11 an object with its own security data.
    for (int i = 0; i < kGoodFiles; ++i) {
      std::string id = id_of(i);
      std::string stem = "XSHG_" + id.substr(5);
      Json rows = walk_bars(kBars, 100 + i);
      // Kept so that tests can compute their expectations from the very rows that went into the
      // files.
      rows_[id] = rows;
      if (i % 3 == 0) write(bars / (stem + ".csv"), csv_of(rows));
      if (i % 3 == 1) write(bars / (stem + ".json"), write_json(rows));
      if (i % 3 == 2) {
        Json document = {{"security", {{"security_id", id}, {"name", "样本" + std::to_string(i)}}},
                         {"bars", rows}};
        // This form also varies the file name, with a lower-case exchange and a hyphen:
        // "xshg-600002.json".
        write(bars / ("xshg-" + id.substr(5) + ".json"), write_json(document));
      }
    }
    // Describes the first security only. The name and industry must reach the output, and the
    // extra key must not.
    write(bars / "securities.json", write_json(Json::array({{{"security_id", id_of(0)},
                                                             {"name", "元数据名"},
                                                             {"industry_code", "C27"},
                                                             {"ignored_key", 1}}})));
    write(bars / "XSHE_000001.json", "{\"bars\": [");                           // not JSON
    write(bars / "XSHE_000002.csv", "date,open,high,low\n2024-01-02,1,1,1\n");  // no close
    write(bars / "notes.csv", csv_of(walk_bars(30, 1)));                        // name is no id
    write(bars / "XSHE_000004.json", "[{\"date\": \"x\"}, 5]");                 // no usable bar
    // Other seed and other length than the CSV of the same id, so the exact comparison of trends
    // would fail if this file were the one kept.
    write(bars / "XSHG_600000.json", write_json(walk_bars(300, 9)));  // duplicate of a .csv
    bars_ = bars;
  }

  // `extra` follows the common arguments, so each test names only the options it is about.
  BuilderRun build(const fs::path& output, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--bars-dir", bars_.string(), "--output", output.string(),
                                     "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_builder(args);
  }

  TempFolder dir_;
  fs::path bars_;
  std::map<std::string, Json> rows_;
};

TEST_F(BarsFolder, BuildsAReferenceTheProgramLoadsAndAnalyzesWith) {
  fs::path output = dir_.path() / "trend-reference.json";
  BuilderRun run = build(output);
  ASSERT_EQ(run.status, 0) << run.err;
  // The notes on skipped files are expected even though build() passes --quiet.
  for (const char* damaged : {"XSHE_000001.json", "XSHE_000002.csv", "notes.csv",
                              "XSHE_000004.json", "XSHG_600000.json"}) {
    EXPECT_THAT(run.err, HasSubstr(std::string("跳过 ") + damaged)) << run.err;
  }
  // The folder holds 12 + 5 = 17 bar files; securities.json is counted on neither side.
  EXPECT_THAT(run.out, HasSubstr("证券 12 只，跳过 5 只"));

  LocalTrendReference reference(output);
  ASSERT_EQ(reference.status(), "ready") << reference.error();
  Json document = reference.analyze(id_of(5), rows_[id_of(5)]);
  // 600000 has its own industry from securities.json; the other ten share none.
  EXPECT_EQ(document["peer_scope"], "same_industry");
  // Twelve securities less the analysed one and the one with an industry of its own: 12 - 1 - 1 =
  // 10.
  EXPECT_EQ(document["peer_count"], 10);
  for (const Json& peer : document["peers"]) EXPECT_NE(peer["stock_code"], id_of(0));
  EXPECT_EQ(document["levels"][0]["state"], "ready");
  // All good files end on the same day, so any of them could supply this date.
  EXPECT_EQ(document["reference_date"], rows_[id_of(0)].back()["date"]);

  Json file = load_json(output);
  ASSERT_EQ(file["securities"].size(), 12u);
  EXPECT_EQ(file["securities"][0]["name"], "元数据名");  // securities.json
  EXPECT_EQ(file["securities"][0]["industry_code"], "C27");
  EXPECT_FALSE(file["securities"][0].contains("ignored_key"));
  EXPECT_EQ(file["securities"][2]["name"], "样本2");  // the file's own security object
  EXPECT_EQ(file["dataset_version"], "bars-" + file["data_date"].get<std::string>());
}

TEST_F(BarsFolder, HoldsExactlyTheProgramsCompletedTrendsAndVolatility) {
  fs::path output = dir_.path() / "trend-reference.json";
  ASSERT_EQ(build(output).status, 0);
  Json file = load_json(output);
  for (const auto& [id, rows] : rows_) {
    // The expectation uses the same analytics functions on the rows in memory. The test therefore
    // checks reading, assembling and writing, not whether the detection itself is right.
    std::vector<DailyBar> bars = prepare_daily_bars(rows);
    Json expected = Json::array();
    for (const TrendConfig& config : DEFAULT_CONFIGS) {
      for (const TrendEvent& event : detect_trends(id, bars, config, {}, false)) {
        expected.push_back(event.to_dict());
      }
    }
    Json actual = Json::array();
    // Picks out one security's events in file order. JSON arrays compare element by element, so
    // the order, short before medium, is checked as well.
    for (const Json& event : file["events"]) {
      if (event["stock_code"] == id) actual.push_back(event);
    }
    // Without this, two empty lists would count as a match.
    EXPECT_GT(actual.size(), 0u) << id;
    EXPECT_EQ(actual, expected) << id;
    // Compared without tolerance. This needs the default window of annualized_volatility() to give
    // the same result as the 60 that analyze_security() passes.
    EXPECT_EQ(file["volatility_60"][id].get<double>(), *annualized_volatility(bars)) << id;
  }
}

TEST_F(BarsFolder, DataDateCutsTheBarsAndTheEvents) {
  fs::path output = dir_.path() / "early.json";
  // The cut leaves 194 of the 420 bars: 38 full weeks and the four days from Monday to Thursday,
  // 2021-09-30.
  ASSERT_EQ(build(output, {"--data-date", "2021-09-30", "--dataset-version", "v7"}).status, 0);
  Json file = load_json(output);
  EXPECT_EQ(file["data_date"], "2021-09-30");
  EXPECT_EQ(file["dataset_version"], "v7");
  for (const Json& event : file["events"]) {
    // Dates in this form sort as text in calendar order, so a string comparison is enough.
    EXPECT_LE(event["confirmation_date"].get<std::string>(), "2021-09-30");
  }
  ASSERT_EQ(build(dir_.path() / "full.json").status, 0);
  // Strictly fewer events show that the cut took effect, which the loop above would not show for
  // an empty list.
  EXPECT_LT(file["events"].size(), load_json(dir_.path() / "full.json")["events"].size());
}

// The folder holds two files for XSHG:600000, so the choice between them must not depend on which
// thread finishes first.
TEST_F(BarsFolder, OutputIsByteIdenticalWhateverTheNumberOfThreads) {
  ASSERT_EQ(build(dir_.path() / "a.json", {"--jobs", "1"}).status, 0);
  ASSERT_EQ(build(dir_.path() / "b.json", {"--jobs", "8"}).status, 0);
  EXPECT_EQ(read_file(dir_.path() / "a.json"), read_file(dir_.path() / "b.json"));
}

TEST_F(BarsFolder, AFailedBuildLeavesThePreviousFileAndNoTemporaryFile) {
  fs::path output = dir_.path() / "out" / "trend-reference.json";
  fs::create_directory(output.parent_path());
  write(output, "previous");
  // The damaged files that an ordinary build skips have to fail this one.
  BuilderRun strict = build(output, {"--strict"});
  EXPECT_EQ(strict.status, 1);
  EXPECT_THAT(strict.err, HasSubstr("--strict"));
  // The folder read here holds nothing but the old output, whose text "previous" is no bar data,
  // so the build ends without a single usable history.
  BuilderRun empty = run_builder(
      {"--bars-dir", (dir_.path() / "out").string(), "--output", output.string(), "--quiet"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_THAT(empty.err, HasSubstr("没有可用的证券日K数据"));
  EXPECT_EQ(read_file(output), "previous");
  // One directory entry means that only the old output is left and no temporary file stayed beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(output.parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(BarsFolder, AReaderNeverSeesAHalfWrittenFile) {
  fs::path output = dir_.path() / "trend-reference.json";
  ASSERT_EQ(build(output).status, 0);
  // Shared by the test and the reader thread, hence atomic.
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0, broken = 0;
  std::thread reader([&] {
    while (!done) {
      std::optional<std::string> text = read_file(output);
      std::optional<Json> json = text ? parse_json(*text) : std::nullopt;
      ++reads;
      // Counts a file that is missing, cut short or lacking its events, the states a reader could
      // meet if the target were rewritten in place.
      if (!json || !json->contains("events")) ++broken;
    }
  });
  // Each run replaces the file while the reader is going. The versions run from v0 to v3, so the
  // last one must be found at the end.
  for (int i = 0; i < 4; ++i) build(output, {"--dataset-version", "v" + std::to_string(i)});
  done = true;
  // The reader has to end before the counters are judged and before the variables it captured by
  // reference go out of scope.
  reader.join();
  // Guards against a pass in which the reader never got to read.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(load_json(output)["dataset_version"], "v3");
}

// The sample cloud on a free port, with a bearer token.
class SampleCloudRun : public ::testing::Test {
 protected:
  // A fixed day keeps the sample data and the expected dates below independent of the real clock.
  static constexpr const char* kToday = "2025-06-30";
  static constexpr const char* kToken = "builder-test-token";

  void SetUp() override {
    // Port 0 lets the system choose a free port, so the address is known only from the line the
    // server prints.
    cloud_ = std::make_unique<Subprocess>(
        testing::build_dir() / "bin" / "corvanel-sample-cloud",
        std::vector<std::string>{"--port", "0", "--today", kToday, "--token", kToken});
    // No line gives an empty address, which the assertion below turns into a failed set-up.
    url_ = cloud_->read_line(30s).value_or("");
    ASSERT_THAT(url_, ::testing::StartsWith("http://127.0.0.1:"));
  }

  // Each call makes a new client with the token the server was started with.
  CloudApiClient client() const {
    CloudApiClient client(url_, 30.0);
    client.set_access_token(std::string(kToken));
    return client;
  }

  TempFolder dir_;
  std::unique_ptr<Subprocess> cloud_;
  std::string url_;
};

TEST_F(SampleCloudRun, ListingReachesEverySecurityOfTheUniverse) {
  std::set<std::string> expected;
  for (const SampleSecurity& security : build_sample_universe()) {
    expected.insert(security.security_id);
  }
  std::set<std::string> listed;
  for (const Json& entry : list_cloud_securities(client())) listed.insert(entry["security_id"]);
  // Sets make the order of the listing irrelevant, while a missing or an extra id still fails.
  EXPECT_EQ(listed, expected);
}

TEST_F(SampleCloudRun, PagingGathersTheWholeHistoryInOrder) {
  SampleMarket market(*parse_date(kToday));
  const SampleSecurity& security = *market.find("XSHG:600519");
  std::vector<SampleBar> bars = market.bars(security, Period::k1d);
  // The page size must not show in the result: equal rows for 333 and 2000 mean that none is lost
  // or repeated where two pages meet.
  Json small_pages = fetch_daily_history(client(), security.security_id, 333);
  Json large_pages = fetch_daily_history(client(), security.security_id, 2000);
  ASSERT_EQ(small_pages.size(), bars.size());
  EXPECT_EQ(small_pages, large_pages);
  EXPECT_EQ(small_pages.front()["trade_date"], bars.front().trade_date);
  EXPECT_EQ(small_pages.back()["trade_date"], bars.back().trade_date);
}

TEST_F(SampleCloudRun, BuildsAReferenceTheProgramLoads) {
  std::vector<std::string> args = {"--cloud", url_, "--token", kToken, "--quiet"};
  std::vector<std::string> ids = {"XSHG:600519", "XSHE:000001", "XSHE:300750", "XSHG:510300",
                                  "XSHE:159915"};
  for (const SampleSecurity& security : build_sample_universe()) {
    // Fills the list up to 14 ids. The universe may offer one of the five above again, so the
    // expected number of securities is taken from a set.
    if (security.security_type == "stock" && ids.size() < 14) ids.push_back(security.security_id);
  }
  for (const std::string& id : ids) args.insert(args.end(), {"--security", id});
  std::vector<std::string> first = args, second = args;
  first.insert(first.end(), {"--output", (dir_.path() / "a.json").string()});
  // Differs from the first run in its output path and thread count only, and neither may change
  // the bytes.
  second.insert(second.end(), {"--output", (dir_.path() / "b.json").string(), "--jobs", "3"});
  BuilderRun run = run_builder(first);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run_builder(second).status, 0);
  EXPECT_EQ(read_file(dir_.path() / "a.json"), read_file(dir_.path() / "b.json"));

  LocalTrendReference reference(dir_.path() / "a.json");
  ASSERT_EQ(reference.status(), "ready") << reference.error();
  Json file = load_json(dir_.path() / "a.json");
  EXPECT_EQ(file["dataset_version"], "sample-2025-06-30");
  EXPECT_EQ(file["data_date"], kToday);
  EXPECT_EQ(file["securities"].size(), std::set<std::string>(ids.begin(), ids.end()).size());
  // A position of 0 means that the name begins with this text.
  EXPECT_EQ(file["securities"][0]["name"].get<std::string>().find("示例"), 0u);
}

TEST_F(SampleCloudRun, AWrongTokenFailsWithTheCloudsMessage) {
  BuilderRun run = run_builder({"--cloud", url_, "--token", "wrong", "--output",
                                (dir_.path() / "x.json").string(), "--quiet"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("访问令牌无效或缺失"));
  // The refused token must not be repeated in the error output.
  EXPECT_THAT(run.err, Not(HasSubstr("wrong")));
  // A build that fails before it has data must not create the output file.
  EXPECT_FALSE(fs::exists(dir_.path() / "x.json"));
}

}  // namespace
}  // namespace corvanel
