// The bytes of the market and trend-life replies and of the snapshot files
// they leave, over the whole sample universe and over a table of unusual
// cloud answers and stored files, compared with the digests recorded in
// tests/golden/market_bytes_{test}.tsv. Set CORVANEL_RECORD_GOLDEN=1 to
// record them anew from the program as it stands.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/http_get.h"
#include "core/json.h"
#include "core/text.h"
#include "market/cloud_market_gateway.h"
#include "market/snapshot_cache.h"
#include "sample_universe.h"
#include "server/kline_server.h"
#include "testing/loopback_client.h"
#include "testing/stub_server.h"
#include "testing/subprocess.h"
#include "testing/temporary_folder.h"
#include "testing/web_folder.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Passed to both the reference builder and the sample cloud, so the generated data does not change
// with the day the test is run.
const char* const kToday = "2025-06-30";
// The gateway's clock returns this fixed text, which keeps times taken from it identical from run
// to run; with the real clock the digests could not be compared.
const char* const kClock = "2025-07-01T09:30:00+08:00";

// The folder of the sample cloud and the trend reference builder. They are
// this test's peers, not what it checks: a checking build takes them from the
// plain build it names, when that has them, since under a sanitizer they
// would spend minutes making the whole market's data.
fs::path peer_bin_dir() {
  // The build supplies this path, and it may be empty; then the programs of the present build are
  // used.
  std::string peer = CORVANEL_PEER_BUILD_DIR;
  if (!peer.empty()) {
    fs::path bin = fs::path(peer) / "bin";
    // Both programs have to be there before the peer folder is chosen, so the two are always taken
    // from the same build.
    if (fs::exists(bin / "corvanel-sample-cloud") && fs::exists(bin / "corvanel-trend-reference")) {
      return bin;
    }
  }
  return testing::build_dir() / "bin";
}

// The digest file of the running test.
fs::path golden_path() {
  // The test's own name selects the file: SampleUniverse uses market_bytes_SampleUniverse.tsv.
  // Renaming a test therefore means renaming or re-recording its digests. current_test_info() is
  // null outside a running test, so this must be called from within one.
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return fs::path(CORVANEL_SOURCE_DIR) / "tests" / "golden" / ("market_bytes_" + test + ".tsv");
}

std::string sha256_hex(std::string_view bytes) {
  return to_hex(sha256(bytes));
}

// What one run produced: case name -> bytes.
class Record {
 public:
  void put(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    bytes_[name] = std::move(bytes);
  }
  void reply(const std::string& name, const testing::Reply& reply) {
    put(name, std::to_string(reply.status) + "\n" + reply.body);
  }
  void file(const std::string& name, const fs::path& path) {
    put(name, read_file(path).value_or("(absent)"));
  }
  const std::map<std::string, std::string>& bytes() const { return bytes_; }

 private:
  std::mutex mutex_;
  // The map is ordered by name, so the digest file comes out sorted whatever order the threads
  // finished in, and two recordings can be compared line by line.
  std::map<std::string, std::string> bytes_;
};

// A file that cannot be opened gives an empty map, which compare() turns into a failure.
std::map<std::string, std::string> read_golden() {
  std::map<std::string, std::string> digests;
  std::ifstream in(golden_path());
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    // Splits at the first tab into case name and digest; a line without a tab is passed over.
    if (tab != std::string::npos) digests[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return digests;
}

void write_golden(const Record& record) {
  fs::create_directories(golden_path().parent_path());
  // Opening the file truncates it, so cases that no longer exist disappear from a new recording.
  std::ofstream out(golden_path(), std::ios::binary);
  for (const auto& [name, bytes] : record.bytes()) out << name << '\t' << sha256_hex(bytes) << '\n';
}

// Runs `work(i)` for i in [0, count) on a few threads.
void in_parallel(size_t count, const std::function<void(size_t)>& work) {
  // The shared counter hands out the indexes. Threads take the next one when they are free, so
  // slow items do not hold up a fixed share, and the order of the calls is not defined: work(i)
  // must not depend on another index.
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      // i takes the value before the increment, so no index is given out twice. With count 3, the
      // calls get 0, 1 and 2, and each thread stops at the first value of 3 or more.
      for (size_t i; (i = next++) < count;) work(i);
    });
  }
  // The threads use `next` and `work` by reference, so they have to end before this function
  // returns. Callers also rely on this: after the call all results are in place.
  for (std::thread& thread : threads) thread.join();
}

// A gateway and the page server around it, on a loopback port.
class Service {
 public:
  // The server is ready for requests when the constructor returns, since build_server has already
  // set up the port that get() and post() read; the thread then runs the serving loop.
  Service(const std::string& cloud, const fs::path& cache,
          std::shared_ptr<LocalTrendReference> reference)
      : gateway_(
            cloud, cache, [] { return std::string("sample"); },
            GatewayOptions{12.0, {}, [] { return std::string(kClock); }}, std::move(reference)),
        server_(build_server(0, &gateway_, web_.path())),
        thread_([this] { server_->serve_forever(std::chrono::milliseconds(100)); }) {}
  // Stops the loop first, then closes the server and joins the thread. This has to happen before
  // the members are destroyed: the thread still uses server_, and destroying a std::thread that
  // was not joined ends the process.
  ~Service() {
    server_->shutdown();
    server_->close();
    thread_.join();
  }

  testing::Reply get(const std::string& target) const {
    return testing::request(server_->port(), "GET", target);
  }
  testing::Reply post(const std::string& target, const std::string& body) const {
    return testing::request(server_->port(), "POST", target, "", body);
  }
  // Taken from the gateway itself, so the snapshot paths the tests work out start at the same root
  // the gateway uses.
  const fs::path& cache_root() const { return gateway_.cache_root(); }

 private:
  // Members are built in the order declared here. The server takes the address of gateway_ and the
  // path of web_, and the thread uses server_, so each must stand before its user. Destruction
  // runs the other way round.
  testing::WebFolder web_;
  CloudMarketGateway gateway_;
  std::unique_ptr<KlineServer> server_;
  std::thread thread_;
};

struct KlineCase {
  std::string code;
  std::string type;
  std::string period;
  long long limit;
  std::string end_date;

  std::string name() const {
    return code + "/" + type + "/" + period + "/" + std::to_string(limit) + "/" + end_date;
  }
  std::string target() const {
    std::string target = "/api/chart/kline?code=" + percent_encode(code) +
                         "&type=" + percent_encode(type) + "&period=" + percent_encode(period) +
                         "&limit=" + std::to_string(limit);
    if (!end_date.empty()) target += "&end_date=" + end_date;
    return target;
  }
  fs::path snapshot(const fs::path& cache_root) const {
    long long clamped = std::clamp(limit == 0 ? 500 : limit, 1LL, 2000LL);
    return snapshot_path(cache_root, CloudMarketGateway::security_id(code, type),
                         CloudMarketGateway::cloud_period(period), clamped,
                         end_date.empty() ? std::nullopt : std::optional<std::string>(end_date));
  }
};

// The second request of the i-th security: every period in turn, with limits
// and an end date that the page can send.
KlineCase second_case(const SampleSecurity& security, size_t i) {
  // The order matters: a security's position in the universe selects the row, so moving or adding
  // rows changes the case names and calls for a new recording.
  static const struct {
    const char* period;
    long long limit;
    const char* end_date;
  } kRotation[] = {
      {"week", 500, ""}, {"month", 120, ""}, {"1", 2000, ""},  {"5", 800, ""},
      {"15", 300, ""},   {"30", 500, ""},    {"60", 1000, ""}, {"daily", 250, "2024-01-31"}};
  // There are eight rows, so security 10 gets row 2, the one-minute period with limit 2000, and
  // security 7 gets the last row, the one with an end date.
  const auto& pick = kRotation[i % std::size(kRotation)];
  return {security.code, security.security_type, pick.period, pick.limit, pick.end_date};
}

// The bars are passed on just as the K-line reply held them, as the page would send them back.
std::string trend_body(const SampleSecurity& security, const Json& bars) {
  return write_json({{"code", security.code}, {"type", security.security_type}, {"bars", bars}});
}

// The last `count` bars of a K-line reply.
Json last_bars(const testing::Reply& reply, size_t count) {
  // A reply that is not JSON or has no bars yields an empty array, so the trend request is still
  // sent and its answer recorded.
  std::optional<Json> body = parse_json(reply.body);
  if (!body || !body->contains("bars")) return Json::array();
  Json bars = (*body)["bars"];
  // Removes from the front: of 2000 bars with count 200, the first 1800 go. The size check keeps
  // the end of the range from falling before the start of the array.
  if (bars.size() > count) bars.erase(bars.begin(), bars.end() - static_cast<long>(count));
  return bars;
}

// The tests fill record_ while they run and call compare() as their last step. Nothing is judged
// before that, so one run can show differences from many cases at once.
class MarketBytes : public ::testing::Test {
 protected:
  // Builds the sample trend reference of kToday.
  void build_reference() {
    fs::path bin = peer_bin_dir();
    reference_ = folder_.path() / "trend-reference.json";
    // A script drives the two peer programs; the fixed day makes its result repeatable.
    testing::Subprocess builder(fs::path(CORVANEL_SOURCE_DIR) / "scripts" / "build-trend-reference",
                                {"--builder", (bin / "corvanel-trend-reference").string(),
                                 "--sample-cloud", (bin / "corvanel-sample-cloud").string(),
                                 "--today", kToday, "--output", reference_.string(), "--quiet"});
    // A failed ASSERT leaves only this helper, not the test that called it; the caller needs
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(builder.wait(300s), 0) << builder.stderr_text();
    // The reference is recorded like any other result, which lets compare() check this input
    // before the replies that rest on it.
    record_.file("trend-reference", reference_);
  }

  void compare() {
    // Recording is chosen by a value that starts with '1'. The test is then reported as skipped,
    // not passed, since nothing was compared.
    if (const char* flag = std::getenv("CORVANEL_RECORD_GOLDEN"); flag && *flag == '1') {
      write_golden(record_);
      GTEST_SKIP() << "recorded " << record_.bytes().size() << " digests in " << golden_path();
    }
    std::map<std::string, std::string> golden = read_golden();
    // Without this check a missing file would show up as one failure per case instead of one clear
    // message.
    ASSERT_FALSE(golden.empty()) << "no digests in " << golden_path();
    // Replies depend on the reference, so a different one would make many cases differ. Stopping
    // here names the cause instead of listing its effects. The test without a reference has no
    // such entry and passes by.
    if (record_.bytes().count("trend-reference")) {
      ASSERT_EQ(golden["trend-reference"], sha256_hex(record_.bytes().at("trend-reference")))
          << "the sample trend reference is not the one the digests were recorded with";
    }
    // Counts all differing cases but prints the first 20. differ++ stands behind &&, so it runs
    // only for a digest that does not match: 25 differences give 20 messages and a final count of
    // 25.
    int differ = 0;
    for (const auto& [name, bytes] : record_.bytes()) {
      auto expected = golden.find(name);
      if (expected == golden.end()) {
        ADD_FAILURE() << "no recorded digest for " << name;
      } else if (expected->second != sha256_hex(bytes) && differ++ < 20) {
        // The golden file holds digests alone, so the old bytes cannot be shown; the first 600
        // bytes of the new ones help to find the change.
        ADD_FAILURE() << name << " differs from the recorded bytes; now:\n" << bytes.substr(0, 600);
      }
    }
    // The loop above finds new and changed cases; this one finds recorded cases that the run did
    // not produce, for instance after a table was shortened.
    for (const auto& [name, digest] : golden) {
      EXPECT_TRUE(record_.bytes().count(name)) << "recorded case not produced: " << name;
    }
    EXPECT_EQ(differ, 0) << "cases that differ";
  }

  testing::TempFolder folder_;
  // Set by build_reference() to a file inside folder_, so it lives as long as the fixture. It
  // stays empty in a test that does not build a reference.
  fs::path reference_;
  Record record_;
};

// --- the sample universe --------------------------------------------------------

TEST_F(MarketBytes, SampleUniverse) {
  ASSERT_NO_FATAL_FAILURE(build_reference());
  testing::Subprocess cloud(
      peer_bin_dir() / "corvanel-sample-cloud",
      {"--port", "0", "--today", kToday, "--trend-reference", reference_.string()});
  std::optional<std::string> url = cloud.read_line(20s);
  ASSERT_TRUE(url) << cloud.stderr_text();
  fs::path cache = folder_.path() / "cache";
  Service service(*url, cache, std::make_shared<LocalTrendReference>(reference_));
  std::vector<SampleSecurity> universe = build_sample_universe();
  std::vector<std::string> raw_items(universe.size());

  in_parallel(universe.size(), [&](size_t i) {
    const SampleSecurity& security = universe[i];
    for (const KlineCase& c : {KlineCase{security.code, security.security_type, "daily", 2000, ""},
                               second_case(security, i)}) {
      testing::Reply reply = service.get(c.target());
      record_.reply("kline/fresh/" + c.name(), reply);
      record_.file("kline/snapshot/" + c.name(), c.snapshot(service.cache_root()));
      if (c.period != "daily" || !c.end_date.empty()) continue;
      // Local trend life for the bars the page shows, asked twice; with too
      // few bars the cloud answers instead.
      size_t count = i % 7 == 3 ? 200 : 1250;
      std::string body = trend_body(security, last_bars(reply, count));
      std::string name = security.code + "/" + security.security_type;
      record_.reply("trend/first/" + name, service.post("/api/trend-life", body));
      record_.reply("trend/again/" + name, service.post("/api/trend-life", body));
      record_.file(
          "trend/snapshot/" + name,
          snapshot_path(service.cache_root(),
                        CloudMarketGateway::security_id(security.code, security.security_type),
                        "trend-life", 1, std::nullopt));
    }
    if (i % 10 == 0) {
      // The cloud's own items, for a legacy file below.
      HttpGetResult raw =
          http_get(*url + "/api/v1/market/kline/" + security.security_id + "?period=1d&limit=800",
                   {"Authorization: Bearer sample"}, 30);
      std::optional<Json> envelope = parse_json(raw.body);
      if (envelope) raw_items[i] = write_json((*envelope)["data"]["items"]);
    }
  });

  cloud.signal(SIGTERM);
  ASSERT_TRUE(cloud.wait(20s));
  in_parallel(universe.size(), [&](size_t i) {
    const SampleSecurity& security = universe[i];
    for (const KlineCase& c : {KlineCase{security.code, security.security_type, "daily", 2000, ""},
                               second_case(security, i)}) {
      record_.reply("kline/stale/" + c.name(), service.get(c.target()));
    }
    std::string name = security.code + "/" + security.security_type;
    record_.reply("trend/stored/" + name, service.get("/api/trend-life?code=" + security.code +
                                                      "&type=" + security.security_type));
    if (raw_items[i].empty()) return;
    std::optional<fs::path> legacy =
        legacy_cache_path(cache, security.code, security.security_type, "1d");
    ASSERT_TRUE(legacy);
    testing::write_text_file(*legacy, R"({"ok": true, "updated_at": "2024-03-01 10:00:00", )"
                                      R"("source": "旧版导出", "bars": )" +
                                          raw_items[i] + "}");
    KlineCase c{security.code, security.security_type, "day", 500, ""};
    record_.reply("kline/legacy/" + c.name(), service.get(c.target()));
  });
  compare();
}

// --- unusual cloud answers and stored files --------------------------------------

// Cloud K-line answers that keep to the rules in unusual ways, and some that
// break them; the code 6000NN gets the N-th.
const std::vector<std::string>& odd_kline_bodies() {
  static const std::vector<std::string> bodies = {
      // numbers of every form
      R"({"api_version":"v1","data":{"items":[)"
      R"({"trade_date":"2024-01-02","open":10,"high":12.5,"low":9.25e0,"close":1.1E1,)"
      R"("volume":123456789012345678901234567890,"amount":18446744073709551615},)"
      R"({"trade_date":"2024-01-03","open":-0,"high":0.30000000000000004,"low":-0.0,)"
      R"("close":1e-7,"volume":9223372036854775808,"amount":5e-324},)"
      R"({"trade_date":"2024-01-04","open":1e15,"high":1e16,"low":123456.789,)"
      R"("close":9999999999999998,"volume":1e300,"amount":0.0001}],"has_more":false}})",
      // numbers as text, booleans, empty and zero volumes
      R"({"api_version":"v1","data":{"items":[)"
      R"({"trade_date":"2024-01-02","open":" 12 ","high":"+1.35e1","low":"10.","close":".12e2",)"
      R"("volume":"","amount":"0"},)"
      R"({"time":"2024-01-03","open":"\t11.5\n","high":"12","low":true,"close":"1.1E+1",)"
      R"("volume":false,"amount":"-0"},)"
      R"({"date":"2024-01-04","open":1,"high":true,"low":false,"close":0.5,"volume":"7e-3",)"
      R"("amount":null}]}})",
      // stamps from every member, past members that count as empty
      R"({"api_version":"v1","data":{"items":[)"
      R"({"bar_time":null,"trade_date":" 2024-01-02 ","open":1,"high":1,"low":1,"close":1},)"
      R"({"bar_time":"2024-01-02T09:35:00+08:00","trade_date":"x","open":1,"high":1,"low":1,)"
      R"("close":1},)"
      R"({"bar_time":"","trade_date":0,"time":"2024-01-03","open":1,"high":1,"low":1,"close":1},)"
      R"({"time":"2024-01-04 09:30:00.5","open":1,"high":1,"low":1,"close":1},)"
      R"({"bar_time":[],"trade_date":{},"time":false,"date":"2025-01-04 15:00Z",)"
      R"("open":1,"high":1,"low":1,"close":1},)"
      R"({"time":"\u0032025-01-05T09:30:00-0130","open":1,"high":1,"low":1,"close":1}]}})",
      // repeated keys: the last value wins
      R"({"api_version":"v0","data":{"items":[]},"api_version":"v1","data":{"items":[)"
      R"({"trade_date":"2024-01-02","open":1,"open":2,"high":3,"low":1,"close":9,"close":2.5}],)"
      R"("items":[{"trade_date":"2024-01-05","open":4,"high":5,"low":3,"close":4,)"
      R"("trade_date":"2024-01-06"},{"trade_date":"2024-01-07","open":4,"high":5,"low":3,)"
      R"("close":4,"volume":1,"volume":2}],"has_more":0,"has_more":1}})",
      // has_more and quality_report variants
      R"({"api_version":"v1","data":{"has_more":"0","quality_report":{"status":"已复核",)"
      R"("checked":[1,2,{"a":null}],"note":"行1\n行2\t\"引号\" \\ \u0001 \u00e9 \ud83d\ude00 😀"},)"
      R"("items":[{"trade_date":"2024-01-02","open":1,"high":2,"low":1,"close":2}]}})",
      R"({"api_version":"v1","data":{"has_more":[0],"quality_report":[1],)"
      R"("items":[{"trade_date":"2024-01-02","open":1,"high":2,"low":1,"close":2}]}})",
      R"({"api_version":"v1","data":{"has_more":{},"quality_report":{"status":""},)"
      R"("items":[{"trade_date":"2024-01-02","open":1,"high":2,"low":1,"close":2}]}})",
      R"({"api_version":"v1","data":{"has_more":0.0,"quality_report":{"status":5},)"
      R"("items":[{"trade_date":"2024-01-02","open":1,"high":2,"low":1,"close":2}]}})",
      R"({"api_version":"v1","data":{"quality_report":{"status":null},"has_more":"false",)"
      R"("items":[{"trade_date":"2024-01-02","open":1,"high":2,"low":1,"close":2}]}})",
      R"({"api_version":"v1","data":{"quality_report":{"status":{"level":2}},"has_more":{"a":0},)"
      R"("items":[{"trade_date":"2024-01-02","open":1,"high":2,"low":1,"close":2}]}})",
      // members that are not read, nested deep, and an envelope in another order
      R"({"request_id":"r-1","meta":{"x":[1,2,[3,[4]]]},"data":{"extra":[{"a":[]}],"items":[)"
      R"({"trade_date":"2024-01-02","extra":{"deep":[[[{"x":"\u4e2d"}]]]},"open":1,)"
      R"("high":2,"low":1,"close":2,"note":"a\\b","flag":true,"none":null}]},)"
      R"("error":null,"api_version":"v1"} )",
      // broken rules: each falls back (nothing is stored for these codes)
      R"({"api_version":"v1","data":{"items":[{"trade_date":"2024-01-02","open":1,"high":1,)"
      R"("low":1,"close":1},{"trade_date":"2024-01-02","open":1,"high":1,"low":1,"close":1}]}})",
      R"({"api_version":"v1","data":{"items":[{"trade_date":"2024-01-02","open":"NaN",)"
      R"("high":1,"low":1,"close":1}]}})",
      R"({"api_version":"v1","data":{"items":[{"trade_date":"2024-01-02","open":"abc",)"
      R"("high":1,"low":1,"close":1}]}})",
      R"({"api_version":"v1","data":{"items":[{"trade_date":"2024-01-02","open":1,"high":1,)"
      R"("low":2,"close":1}]}})",
      R"({"api_version":"v1","data":{"items":{"trade_date":"2024-01-02"}}})",
      R"({"api_version":"v1","data":{"items":[]}})",
      R"({"api_version":"v1","data":{"items":[{"trade_date":"2024-01-02","open":1,"high":1,)"
      R"("low":1,"close":1}]}} x)",
      R"({"api_version":"v2","data":{"items":[{"trade_date":"2024-01-02","open":"bad"}]}})",
      R"({"api_version":"v1","error":{"code":"E1","message":"维护中"},"data":{"items":[7]}})",
      R"({"api_version":"v1","data":null})",
      R"({"api_version":"v1","data":{"items":[{"trade_date":"2024-01-02","open":1,"high":1,)"
      R"("low":1,"close":1},3]}})",
      R"({"api_version":"v1","data":{"items":[{"trade_date":"2024-01-02","open":1,"high":1,)"
      R"("low":1,"close":1,"volume":-1}]}})",
      R"({"api_version":"v1","data":{"items":[{"trade_date":"2024-01-02","open":NaN,"high":1,)"
      R"("low":1,"close":1},{"trade_date":"2024-01-03","open":1,"high":-Infinity,"low":1,)"
      R"("close":1}]}})",
      R"({"api_version":"v1","data":{"items":[{"trade_date":"2024-01-02","open":1,"high":1,)"
      R"("low":1,"close":1},{"open":1,"high":1,"low":1,"close":1}]}})",
      R"({"api_version":"v1","data":{"items":[{"trade_date":"2024-01-02","high":1,"low":1,)"
      R"("close":1,"volume":[1]}]}})",
      R"({"api_version":"v1","data":{"items":[{"trade_date":"2024-01-02","open":1,"high":1,)"
      R"("low":1,"close":1,"amount":{}},{"trade_date":"2024-01-01","open":1,"high":1,"low":1,)"
      R"("close":1}]}})",
      R"(not json)",
      // stamps that are no real date or clock time, of every type
      R"({"api_version":"v1","data":{"items":[{"trade_date":"2024-02-30","open":1,"high":1,)"
      R"("low":1,"close":1}]}})",
      R"({"api_version":"v1","data":{"items":[{"trade_date":"2024-01-02","open":1,"high":1,)"
      R"("low":1,"close":1},{"time":"2024-01-02T25:00","open":1,"high":1,"low":1,"close":1}]}})",
      R"({"api_version":"v1","data":{"items":[{"time":20240103,"open":1,"high":1,"low":1,)"
      R"("close":1}]}})",
      R"({"api_version":"v1","data":{"items":[{"date":"2025-01-04 全天","open":1,"high":1,)"
      R"("low":1,"close":1}]}})",
      R"({"api_version":"v1","data":{"items":[{"time":[1,"a",{"b":null}],"open":1,"high":1,)"
      R"("low":1,"close":1}]}})",
      R"({"api_version":"v1","data":{"items":[{"time":"２０２４-01-02","open":1,"high":1,)"
      R"("low":1,"close":1}]}})",
  };
  return bodies;
}

// Snapshot files as a person or an older program may have left them; read
// for the code 6001NN with the cloud down.
const std::vector<std::string>& odd_snapshots() {
  // The texts are written to disk unchanged, including a leading byte order mark, text after the
  // closing brace and a top-level array. All are asked for as daily bars with limit 500, even
  // where the file itself names a period such as "7d", "1w" or "60m".
  static const std::vector<std::string> files = {
      R"({"schema_version":1,"saved_at":"2024-01-01T00:00:00+08:00","security_id":"X",)"
      R"("period":"1d","client_period":"daily","bars":[{"time":"2024-01-02","date":"2024-01-02",)"
      R"("open":1.0,"high":2.0,"low":0.5,"close":1.5,"volume":10.0,"amount":20.0}],)"
      R"("has_more":true,"quality":{"status":"ok"},"source":"Cloud API","extra":[1,{"a":"b"}]})",
      R"({"saved_at":20240101,"source":{"name":"自建"},"period":"7d","quality":"x","has_more":"0",)"
      R"("bars":[{"trade_date":"2024-01-02","open":"1","high":"2","low":"0.5","close":"1.5"},)"
      R"({"bar_time":"2024-01-03T10:00:00+08:00","open":1,"high":2,"low":0.5,"close":1.5}]})",
      R"({"quality":{"status":""},"bars":[{"time":"","date":"2024-01-05","open":1,"high":1,)"
      R"("low":1,"close":1,"volume":0,"amount":0}]})",
      "{\n  \"bars\": [1],\n  \"period\": \"1w\",\n  \"bars\": [\n    {\"time\": \"2024-01-02\", "
      "\"open\": 1, \"high\": 1, \"low\": 1, \"close\": 1}\n  ],\n  \"saved_at\": null,\n  "
      "\"source\": \"\"\n}\n",
      R"({"bars":[{"time":"2024-01-02","open":1,"high":1,"low":2,"close":1}]})",
      R"({"bars":[]})",
      R"([{"bars":[{"time":"2024-01-02","open":1,"high":1,"low":1,"close":1}]}])",
      R"({"bars":[{"time":"2024-01-02","open":1,"high":1,"low":1,"close":1}]} trailing)",
      "\xEF\xBB\xBF{\"bars\":[{\"time\":\"2024-01-02\",\"open\":1,\"high\":1,\"low\":1,"
      "\"close\":1}]}",
      R"({"saved_at":"\u4e2d\n","bars":[{"time":"2024\u002d01\u002d02\t","open":1e-7,)"
      R"("high":123456789012,"low":-5e-324,"close":0.1,"volume":1e21,"amount":12345678.9}],)"
      R"("period":"60m","quality":{"status":"已复核","n":[1.5,2]}})",
      R"({"bars":"none"})",
  };
  return files;
}

// Cloud trend-life documents for the code 6002NN.
const std::vector<std::string>& odd_trend_documents() {
  static const std::vector<std::string> documents = {
      R"({"security_id":"XSHG:600200","extra":{"a":[1,2.5,"三"]},"levels":[)"
      R"({"level":"short","state":"ready","x":1.0},{"level":"long"},{"level":"medium",)"
      R"("statistics":{"q":[0.1,0.25,1e-7]}}],"data_date":"2024-05-31","cached":true})",
      R"({"levels":[{"level":"medium","state":"data_insufficient"}],"cached":"yes",)"
      R"("data_date":20240101,"security_id":"XSHG:600201","note":"\ud83d\ude00\n"})",
      R"({"security_id":"XSHG:600000","levels":[{"level":"short"}],"data_date":"2024-05-31"})",
      R"({"security_id":"XSHG:600203","levels":[1,{"level":"short"}],"data_date":"2024-05-31"})",
      R"({"security_id":"XSHG:600204","levels":[{"level":"short"}],"data_date":""})",
      R"({"security_id":"XSHG:600205","levels":[{"level":"long"}],"data_date":"2024-05-31"})",
      R"({"security_id":"XSHG:600206","levels":[],"data_date":"2024-05-31"})",
      R"({"security_id":"XSHG:600207","levels":[{"level":"short","cached":false}],)"
      R"("data_date":"2024-05-31","cached":0})",
      // figures the page cannot read: null in the reply and the snapshot
      R"({"security_id":"XSHG:600208","levels":[{"level":"short","share":NaN}],)"
      R"("peers":[{"volatility_60":Infinity,"distance":-Infinity}],"data_date":"2024-05-31"})",
  };
  return documents;
}

// Trend-life snapshots as they may lie on disk, for the code 6003NN.
const std::vector<std::string>& odd_trend_snapshots() {
  static const std::vector<std::string> files = {
      R"({"schema_version":1,"saved_at":"2024-01-01T00:00:00+08:00","result":{"security_id":)"
      R"("XSHG:600300","levels":[{"level":"long"},{"level":"short","n":1.50}],)"
      R"("data_date":"2024-05-31","cached":false},"extra":true})",
      R"({"result":{"security_id":"XSHG:600000","levels":[{"level":"short"}],"data_date":"x"}})",
      R"({"result":{"security_id":"XSHG:600302","levels":[{"level":"medium"}],"data_date":1},)"
      R"("result":{"security_id":"XSHG:600302","levels":[{"level":"short"}],"data_date":2}})",
      R"({"result":[]})",
      R"({"result":{"security_id":"XSHG:600304","levels":[{"level":"short","x":NaN}],)"
      R"("data_date":"2024-05-31","y":[Infinity]}})",
  };
  return files;
}

// "600{block}{n:02}".
std::string code_of(int block, size_t n) {
  // code_of(2, 7) is "600207". The block must be one digit and n below 100, or the code grows past
  // the six characters that OddCloud reads.
  return "600" + std::to_string(block) + (n < 10 ? "0" : "") + std::to_string(n);
}

// The cloud as the odd tables above, answering by security id; while down,
// every request gets 503 with an error envelope.
class OddCloud {
 public:
  // The handler uses this object through `this`, so an OddCloud has to stay where it was built for
  // as long as its server runs.
  OddCloud()
      : server_([this](const testing::ReceivedRequest& request) { return answer(request); }) {}
  // There is no way back up: a test does its fresh requests first and its offline ones after this
  // call.
  void go_down() { up_ = false; }
  std::string url() const { return server_.url(); }

 private:
  std::string answer(const testing::ReceivedRequest& request) {
    // Checked before the request line is looked at, so K-line and trend requests fail alike,
    // whatever their code.
    if (!up_) {
      return testing::http_reply(
          503, R"({"api_version":"v1","error":{"code":"DOWN","message":"云端维护中"}})");
    }
    std::string line = request.request_line;
    size_t colon = line.find(':');
    std::string code = colon == std::string::npos ? "" : line.substr(colon + 1, 6);
    // The last two digits of the code are the table index: for XSHG:600207 the code is "600207",
    // the text from position 4 is "07" and n is 7.
    size_t n = static_cast<size_t>(std::atoi(code.c_str() + 4));
    // The path selects the table and the block digit plays no part. While the cloud is up, a
    // K-line request for 600103 would thus get entry 3 of the K-line answers, which is why the
    // codes with stored files are asked for only after go_down().
    const std::vector<std::string>& table = line.find("/analysis/trend-life/") != std::string::npos
                                                ? odd_trend_documents()
                                                : odd_kline_bodies();
    if (n >= table.size()) return testing::http_reply(404, "{}");
    std::string body = table[n];
    // Both functions return a reference to one static list, so comparing addresses tells which
    // table was chosen. Trend documents still need their envelope; the K-line answers bring their
    // own, since some of them test it.
    if (&table == &odd_trend_documents()) {
      body = R"({"api_version":"v1","data":)" + body + "}";
    }
    return testing::http_reply(200, body);
  }

  // Declared before server_, so the flag is set before a request can arrive and outlives the
  // server. It is atomic because the test changes it while the handler may be reading it.
  std::atomic<bool> up_{true};
  testing::StubServer server_;
};

TEST_F(MarketBytes, UnusualAnswersAndFiles) {
  OddCloud cloud;
  Service service(cloud.url(), folder_.path() / "cache", nullptr);
  static const struct {
    const char* period;
    long long limit;
  } kRequests[] = {{"daily", 500}, {"WEEK", 0}, {"", 7}, {"5", 2000}, {"month", -3}, {"1", 9999}};

  for (size_t n = 0; n < odd_kline_bodies().size(); ++n) {
    const auto& request = kRequests[n % std::size(kRequests)];
    KlineCase c{code_of(0, n), "stock", request.period, request.limit, ""};
    testing::Reply reply = service.get(c.target());
    record_.reply("odd/fresh/" + c.name(), reply);
    record_.file("odd/snapshot/" + c.name(), c.snapshot(service.cache_root()));
  }
  for (size_t n = 0; n < odd_trend_documents().size(); ++n) {
    std::string target = "/api/trend-life?code=" + code_of(2, n);
    testing::Reply reply = service.get(target);
    record_.reply("odd/trend/" + code_of(2, n), reply);
    record_.file("odd/trend-snapshot/" + code_of(2, n),
                 snapshot_path(service.cache_root(), "XSHG:" + code_of(2, n), "trend-life", 1,
                               std::nullopt));
  }
  for (size_t n = 0; n < odd_snapshots().size(); ++n) {
    KlineCase c{code_of(1, n), "stock", "daily", 500, ""};
    fs::path path = c.snapshot(service.cache_root());
    fs::create_directories(path.parent_path());
    testing::write_text_file(path, odd_snapshots()[n]);
  }
  for (size_t n = 0; n < odd_trend_snapshots().size(); ++n) {
    fs::path path =
        snapshot_path(service.cache_root(), "XSHG:" + code_of(3, n), "trend-life", 1, std::nullopt);
    fs::create_directories(path.parent_path());
    testing::write_text_file(path, odd_trend_snapshots()[n]);
  }

  cloud.go_down();
  for (size_t n = 0; n < odd_kline_bodies().size(); ++n) {
    const auto& request = kRequests[n % std::size(kRequests)];
    KlineCase c{code_of(0, n), "stock", request.period, request.limit, ""};
    record_.reply("odd/stale/" + c.name(), service.get(c.target()));
  }
  for (size_t n = 0; n < odd_snapshots().size(); ++n) {
    KlineCase c{code_of(1, n), "stock", "daily", 500, ""};
    record_.reply("odd/stored/" + c.name(), service.get(c.target()));
  }
  for (size_t n = 0; n < odd_trend_documents().size(); ++n) {
    record_.reply("odd/trend-stored/" + code_of(2, n),
                  service.get("/api/trend-life?code=" + code_of(2, n)));
  }
  for (size_t n = 0; n < odd_trend_snapshots().size(); ++n) {
    record_.reply("odd/trend-file/" + code_of(3, n),
                  service.get("/api/trend-life?code=" + code_of(3, n)));
  }
  compare();
}

}  // namespace
}  // namespace corvanel
