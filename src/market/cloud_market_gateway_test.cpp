/*
 * Runs the gateway's public calls against a scripted cloud and a temporary cache folder, and
 * checks the replies together with the files left behind. A typical test sets the cloud's answer,
 * fetches once so that a snapshot is stored, then makes the cloud fail and asks again to see which
 * fallback answers. The fixture shares the folder, the substitute cloud and the token between the
 * test and the gateways it builds. Tests about deadlines, shared exchanges or undecodable bodies
 * use a stub HTTP server instead, and the last one starts the sample cloud program. Many
 * expectations compare exact text, so key order and number format count too.
 */
#include "market/cloud_market_gateway.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/text.h"
#include "market/normalized_bars.h"
#include "market/snapshot_cache.h"
#ifndef _WIN32
#include "testing/full_disk.h"
#endif
#include "testing/stub_server.h"
#include "testing/subprocess.h"
#include "testing/substitute_cloud.h"
#include "testing/temporary_folder.h"
#include "testing/trend_reference.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;

// Daily bars with ascending stamps "1000-01-01", "1001-01-01", ...
Json make_bars(int count, double close = 10.0) {
  // The stamps ascend as text up to a count of 9000, whose last year is 9999; a fifth digit would
  // break the order that the bar checks demand.
  Json bars = Json::array();
  for (int i = 0; i < count; ++i) {
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%04d-01-01", 1000 + i);
    // High and low lie one above and one below the close, so a close of 10 gives 11 and 9 and
    // every bar passes the OHLC checks. The integers here come back from the gateway as doubles,
    // 100 as 100.0.
    bars.push_back({{"trade_date", stamp},
                    {"open", close},
                    {"high", close + 1},
                    {"low", close - 1},
                    {"close", close},
                    {"volume", 100},
                    {"amount", 1000}});
  }
  return bars;
}

// Builds the same versioned wrapper that the hand-written answers use, for tests that send raw
// bodies through a stub server or a transport of their own.
std::string envelope(const Json& data) {
  return write_json({{"api_version", "v1"}, {"data", data}}, JsonStyle::kCompact);
}

// Holds what a test and its gateways share. Members are destroyed in reverse order, so the
// temporary folder, declared first, goes last. The cloud and the token must outlive any gateway
// built here, because the gateway reads the token through the fixture.
class GatewayTest : public ::testing::Test {
 protected:
  // Sets the paths without creating the cache folder; the invalid-code test relies on that when it
  // checks that the folder still does not exist.
  void SetUp() override {
    root_ = folder_.path();
    cache_ = root_ / "cache";
  }

  // The token lambda captures the fixture, not a copy of the token, so a test can change token_
  // after building the gateway and the next exchange uses the new value. Two gateways from here
  // have no in-memory state in common through their own members, but they do share the cache
  // folder.
  CloudMarketGateway gateway(std::string base = "http://cloud.test/") {
    return CloudMarketGateway(base, cache_, [this] { return token_; }, {12.0, cloud_.transport()});
  }
  fs::path snapshot(const std::string& relative) const {
    return cache_ / "cloud_market" / relative;
  }
  // Creates the parent folders first, so a snapshot can be planted before the gateway has written
  // any. Binary mode keeps the bytes as given on Windows, and the temporary stream closes at the
  // end of the statement, so the text can be read back at once.
  void write_text(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Finds temporary files left by writes, recognised by the ".pending_" prefix; tests expect none
  // once writing has ended, whether it worked or failed. The early return matters because
  // iterating over a folder that does not exist would throw.
  std::vector<fs::path> pending_files() const {
    std::vector<fs::path> found;
    if (!fs::exists(cache_)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(cache_)) {
      if (entry.path().filename().string().rfind(".pending_", 0) == 0)
        found.push_back(entry.path());
    }
    return found;
  }

  testing::TempFolder folder_;

  fs::path root_;
  fs::path cache_;
  testing::SubstituteCloud cloud_;
  // Without a value the request carries no Authorization header at all, as the token test checks.
  std::optional<std::string> token_ = "tok";
};

// --- codes, periods, limits ---------------------------------------------------

TEST(SecurityId, FromCodeAndType) {
  struct Case {
    const char* code;
    const char* type;
    const char* id;
  };
  // The type decides where the digits do not: 000001 is XSHE as a stock and XSHG as an index, and
  // " Index " shows that the type is trimmed and its case ignored. A code with a colon skips the
  // six-digit rule and the type, so " xbse:abc " becomes "XBSE:ABC".
  const Case cases[] = {
      {"600519", "stock", "XSHG:600519"},      {" 600519 ", "stock", "XSHG:600519"},
      {"510300", "etf", "XSHG:510300"},        {"000001", "stock", "XSHE:000001"},
      {"000001", " Index ", "XSHG:000001"},    {"399001", "index", "XSHE:399001"},
      {"159915", "etf", "XSHE:159915"},        {"830799", "stock", "XSHE:830799"},
      {"430047", "stock", "XSHE:430047"},      {"900901", "", "XSHG:900901"},
      {"xshe:000001", "stock", "XSHE:000001"}, {" xbse:abc ", "index", "XBSE:ABC"},
  };
  for (const Case& c : cases) EXPECT_EQ(CloudMarketGateway::security_id(c.code, c.type), c.id);
  // One digit too few, one too many, a letter among the digits, nothing, and blanks that trim to
  // nothing.
  for (const char* bad : {"60051", "6005190", "60051a", "", "  "}) {
    SCOPED_TRACE(bad);
    try {
      CloudMarketGateway::security_id(bad);
      // Reached when nothing was thrown; without it an accepted bad code would pass unnoticed.
      ADD_FAILURE();
    } catch (const ValidationError& error) {
      EXPECT_STREQ(error.what(), "请输入6位证券代码");
    }
  }
}

TEST_F(GatewayTest, PeriodsAndLimitsAsRequestedAndAnswered) {
  struct Case {
    const char* period;
    long long limit;
    const char* query;
    const char* reply_period;
  };
  // Page names match in any case, but the cloud's "1w" is no page name and falls back to daily,
  // while "60m" is accepted and answered as "60". For limits, 0 means the default 500, -5 is
  // raised to 1 and 5000 is cut to 2000.
  const Case cases[] = {
      {"WEEK", 500, "period=1w&limit=500", "week"},
      {"1w", 500, "period=1d&limit=500", "daily"},
      {"weekly", 500, "period=1d&limit=500", "daily"},
      {"", 500, "period=1d&limit=500", "daily"},
      {"Month", 500, "period=1mo&limit=500", "month"},
      {"5", 500, "period=5m&limit=500", "5"},
      {"60m", 500, "period=60m&limit=500", "60"},
      {"day", 0, "period=1d&limit=500", "daily"},
      {"daily", -5, "period=1d&limit=1", "daily"},
      {"daily", 5000, "period=1d&limit=2000", "daily"},
  };
  cloud_.answer_data({{"items", make_bars(2)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    Json reply = gateway().fetch_kline("600519", "stock", c.period, c.limit);
    // The base was given with a trailing slash, so this also checks that joining it to the path
    // leaves a single one.
    EXPECT_EQ(cloud_.last_url(),
              std::string("http://cloud.test/api/v1/market/kline/XSHG:600519?") + c.query);
    EXPECT_EQ(reply["period"], c.reply_period);
  }
  EXPECT_EQ(cloud_.headers().back().at("Authorization"), "Bearer tok");
}

TEST_F(GatewayTest, InvalidCodeFailsBeforeAnyCloudOrDiskAccess) {
  // The exception must come before the gateway asks the cloud or creates the cache folder, so a
  // mistyped code leaves no trace on disk.
  EXPECT_THROW(gateway().fetch_kline("60051", "stock", "daily"), ValidationError);
  EXPECT_TRUE(cloud_.urls().empty());
  EXPECT_FALSE(fs::exists(cache_));
}

// --- bar checks ---------------------------------------------------------------

TEST_F(GatewayTest, BarSeriesRejectedWhole) {
  // A valid bar stands first in the pairs below, so the rejection can come only from the second
  // one and shows that a single bad bar discards the whole series.
  const std::string good = R"({"time":"2024-01-02","open":1,"high":2,"low":0.5,"close":1.5})";
  auto items = [&](const std::string& second) { return "[" + good + "," + second + "]"; };
  struct Case {
    std::string data;  // the envelope's data as JSON text
    const char* error;
  };
  // The cases go from the envelope inwards: structure, empty list, record type, dates, unreadable
  // fields, values that are not finite, and last the relations between the prices. Passing the
  // good bar twice gives a repeated date. A bar with an empty time and a date of 0 has no usable
  // date and is reported as a date error. In the last group a high of 1.2 lies below the close of
  // 1.5, and a low of 1.2 lies above the open of 1.
  const Case cases[] = {
      {R"({"items":{}})", "云端K线结构无效"},
      {"[1]", "云端K线结构无效"},
      {"null", "云端K线结构无效"},
      {R"({"items":[]})", "云端未返回可用K线"},
      {R"({"items":)" + items("7") + "}", "K线包含非法记录"},
      {R"({"items":)" + items(good) + "}", "K线日期存在重复或顺序异常"},
      {R"({"items":)" + items(R"({"date":"2024-01-01","open":1,"high":1,"low":1,"close":1})") + "}",
       "K线日期存在重复或顺序异常"},
      {R"({"items":[{"time":"","date":0,"open":1,"high":1,"low":1,"close":1}]})",
       "K线日期存在重复或顺序异常"},
      {R"({"items":)" + items(R"({"time":"2024-01-03","high":2,"low":0.5,"close":1.5})") + "}",
       "K线OHLC字段无效"},
      {R"({"items":)" + items(R"({"time":"2024-01-03","open":null,"high":2,"low":0.5,"close":1})") +
           "}",
       "K线OHLC字段无效"},
      {R"({"items":)" +
           items(R"({"time":"2024-01-03","open":"1,5","high":2,"low":0.5,"close":1})") + "}",
       "K线OHLC字段无效"},
      {R"({"items":)" +
           items(R"({"time":"2024-01-03","open":1,"high":2,"low":0.5,"close":1,"volume":[1]})") +
           "}",
       "K线OHLC字段无效"},
      {R"({"items":)" + items(R"({"time":"2024-01-03","open":NaN,"high":2,"low":0.5,"close":1})") +
           "}",
       "K线包含非数值字段"},
      {R"({"items":)" +
           items(R"({"time":"2024-01-03","open":1,"high":"inf","low":0.5,"close":1})") + "}",
       "K线包含非数值字段"},
      {R"({"items":)" +
           items(
               R"({"time":"2024-01-03","open":1,"high":2,"low":0.5,"close":1,"amount":-Infinity})") +
           "}",
       "K线包含非数值字段"},
      // Numbers beyond a double read as infinities, in JSON and in text alike.
      {R"({"items":)" +
           items(R"({"time":"2024-01-03","open":1e400,"high":2,"low":0.5,"close":1})") + "}",
       "K线包含非数值字段"},
      {R"({"items":)" +
           items(R"({"time":"2024-01-03","open":1,"high":".5e400","low":0.5,"close":1})") + "}",
       "K线包含非数值字段"},
      {R"({"items":)" +
           items(R"({"time":"2024-01-03","open":1,"high":2,"low":0.5,"close":1,"volume":-1e400})") +
           "}",
       "K线包含非数值字段"},
      {R"({"items":)" +
           items(R"({"time":"2024-01-03","open":1,"high":1.2,"low":0.5,"close":1.5})") + "}",
       "K线OHLC或成交量校验失败"},
      {R"({"items":)" + items(R"({"time":"2024-01-03","open":1,"high":2,"low":1.2,"close":1.5})") +
           "}",
       "K线OHLC或成交量校验失败"},
      {R"({"items":)" +
           items(R"({"time":"2024-01-03","open":1,"high":2,"low":0.5,"close":1,"volume":-1})") +
           "}",
       "K线OHLC或成交量校验失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // The body is put together as text because it must hold NaN, -Infinity and 1e400 just as a
    // cloud would write them. They have to get past the parser, since the expected error is the
    // bar check's and not the one for undecodable data.
    cloud_.answer(R"({"api_version":"v1","data":)" + c.data + "}");
    Json reply = gateway().fetch_kline("600519", "stock", "daily");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], std::string("云端行情暂不可用：") + c.error);
  }
  // No case may leave a snapshot. A stored one would also let a later case answer from the cache
  // instead of failing with its own error.
  EXPECT_FALSE(fs::exists(snapshot("XSHG_600519")));
}

TEST_F(GatewayTest, BarsNormalised) {
  // The first bar has an empty bar_time, so its trade_date is taken and trimmed; " 12 " and
  // "1.3e1" are read as 12 and 13, true as 1, and the null volume and absent amount become 0. The
  // second shows that negative prices are allowed as long as low and high enclose open and close.
  // The third holds numbers too small for a double, which become zero instead of failing the
  // series.
  cloud_.answer(R"({"api_version":"v1","data":{"items":[)"
                R"({"bar_time":"","trade_date":" 2024-01-02T09:35:00+08:00 ","open":" 12 ",)"
                R"("high":"1.3e1","low":true,"close":12,"volume":null},)"
                R"({"bar_time":"2024-01-02T09:40:00+08:00","open":-1,"high":0,"low":-2,)"
                R"("close":0,"volume":"5","amount":0.25},)"
                R"({"bar_time":"2024-01-02T09:45:00+08:00","open":1e-400,"high":1,"low":0e-310,)"
                R"("close":"-1e-400","volume":0e-310,"amount":"1e-400"}]}})");
  Json reply = gateway().fetch_kline("600519", "stock", "5");
  ASSERT_EQ(reply["ok"], true) << reply;
  // Compared as text because -0.0 equals 0.0 as a number; text also shows that integers such as 12
  // leave as 12.0.
  EXPECT_EQ(write_json(reply["bars"], JsonStyle::kCompact),
            R"([{"time":"2024-01-02T09:35:00+08:00","date":"2024-01-02","open":12.0,)"
            R"("high":13.0,"low":1.0,"close":12.0,"volume":0.0,"amount":0.0},)"
            R"({"time":"2024-01-02T09:40:00+08:00","date":"2024-01-02","open":-1.0,)"
            R"("high":0.0,"low":-2.0,"close":0.0,"volume":5.0,"amount":0.25},)"
            R"({"time":"2024-01-02T09:45:00+08:00","date":"2024-01-02","open":0.0,)"
            R"("high":1.0,"low":0.0,"close":-0.0,"volume":0.0,"amount":0.0}])");
}

// --- fresh replies and snapshot files ------------------------------------------

TEST_F(GatewayTest, FreshReplyAndItsSnapshotFile) {
  // The number 1 for has_more must come out as true in the reply and the snapshot. The quality
  // report is stored whole, while the data status takes only its status text.
  cloud_.answer_data({{"items", make_bars(2)},
                      {"has_more", 1},
                      {"quality_report", {{"status", "已复核"}, {"note", "完整"}}}});
  Json reply = gateway().fetch_kline("600519", "stock", "Daily");
  std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  // The gateway uses the machine's clock here, so the time cannot be known beforehand. Its shape
  // is checked, and the value is then expected again in both status fields and in the snapshot.
  std::string saved_at = reply["data_status"]["updated_at"];
  EXPECT_TRUE(std::regex_match(saved_at, stamp)) << saved_at;
  Json expected_status = {{"state", "fresh"},
                          {"source", "Cloud API"},
                          {"updated_at", saved_at},
                          {"fetched_at", saved_at},
                          {"source_bar_date", "1001-01-01"},
                          {"quality", "已复核"},
                          {"cached", false},
                          {"stale", false},
                          {"message", "云端数据已校验。"},
                          {"fallback_error", nullptr}};
  // Comparing the written text makes the order of the keys part of the check.
  EXPECT_EQ(write_json(reply["data_status"]), write_json(expected_status));
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "bars", "period", "history", "cached", "stale",
                                            "source", "data_status"}));
  EXPECT_EQ(reply["history"], Json({{"has_more", true}, {"earliest_date", "1000-01-01"}}));
  EXPECT_EQ(reply["cached"], false);
  EXPECT_EQ(reply["stale"], false);

  std::optional<std::string> file = read_file(snapshot("XSHG_600519/1d/latest_500.json"));
  ASSERT_TRUE(file);
  // The replacement below fills every %s, so one date serves both time and date, as it does for a
  // daily bar.
  std::string bar = R"({"time":"%s","date":"%s","open":10.0,"high":11.0,"low":9.0,"close":10.0,)"
                    R"("volume":100.0,"amount":1000.0})";
  auto bar_of = [&](const char* date) { return std::regex_replace(bar, std::regex("%s"), date); };
  // The whole file is compared, which fixes the key order, the compact style and the doubles. The
  // cloud period "1d" stands beside "Daily", the period name exactly as the page sent it.
  EXPECT_EQ(*file, R"({"schema_version":1,"saved_at":")" + saved_at +
                       R"(","security_id":"XSHG:600519","period":"1d","client_period":"Daily",)"
                       R"("bars":[)" +
                       bar_of("1000-01-01") + "," + bar_of("1001-01-01") +
                       R"(],"has_more":true,"quality":{"status":"已复核","note":"完整"},)"
                       R"("source":"Cloud API"})");
  EXPECT_TRUE(pending_files().empty());
}

TEST_F(GatewayTest, SnapshotPaths) {
  cloud_.answer_data({{"items", make_bars(1)}});
  auto g = gateway();
  // The end date becomes part of the file name, with slashes turned into underscores, and an empty
  // one counts as none and gives "latest". The limit in the name is the one after adjustment: 0 is
  // stored as 500 and 9999 as 2000.
  g.fetch_kline("600519", "stock", "daily", 500, "2024-01-31");
  g.fetch_kline("600519", "stock", "daily", 500, "2024/01/31");
  g.fetch_kline("600519", "stock", "daily", 500, "");
  g.fetch_kline("000001", "index", "week", 0);
  // A code with a colon may hold any characters, so the slash and the colon must be replaced for
  // the result to stay one folder name below the snapshot root.
  g.fetch_kline("xshe:../..", "stock", "1", 9999);
  for (const char* path :
       {"XSHG_600519/1d/2024-01-31_500.json", "XSHG_600519/1d/2024_01_31_500.json",
        "XSHG_600519/1d/latest_500.json", "XSHG_000001/1w/latest_500.json",
#ifndef _WIN32
        // Windows drops the trailing dots of a folder name.
        "XSHE_.._../1m/latest_2000.json"
#endif
       }) {
    EXPECT_TRUE(fs::is_regular_file(snapshot(path))) << path;
  }
  // A run of characters outside the ASCII letters, digits, dot, dash and underscore shrinks to one
  // underscore. The four Chinese characters therefore add one to the underscore already there, and
  // "//" becomes a single one.
  EXPECT_EQ(safe_name("search_贵州茅台"), "search__");
  EXPECT_EQ(safe_name("a b//c-d.e_f"), "a_b_c-d.e_f");
}

// A cloud that answers 200,000 bars for limit=500 leaves the latest 500 in
// the reply and the snapshot, with more history to ask for; a snapshot that
// holds more than its limit (an older program wrote it) is served the same way.
TEST_F(GatewayTest, KeepsAtMostTheRequestedNumberOfBarsTheLatestOnes) {
  using namespace std::chrono;
  std::string items = "[";
  for (int i = 0; i < 200000; ++i) {
    // Bars run over consecutive days from 1500-01-01. Index 199999 falls on 2047-07-31 and index
    // 199500, the first of the latest 500, on 2046-03-19.
    year_month_day day{sys_days(year(1500) / 1 / 1) + days(i)};
    char bar[128];
    std::snprintf(bar, sizeof bar,
                  R"(%s{"trade_date":"%04d-%02u-%02u","open":1,"high":2,"low":0.5,"close":%d})",
                  i ? "," : "", int(day.year()), unsigned(day.month()), unsigned(day.day()),
                  1 + i % 2);
    items += bar;
  }
  items += "]";
  // The cloud claims that there is no more history, but the gateway cuts off 199,500 older bars
  // itself, so reply and snapshot must both say true.
  cloud_.answer(R"({"api_version":"v1","data":{"has_more":false,"items":)" + items + "}}");
  auto g = gateway();
  Json reply = g.fetch_kline("600519", "stock", "daily", 500);
  ASSERT_EQ(reply["bars"].size(), 500u);
  EXPECT_EQ(reply["bars"].back()["date"], "2047-07-31");
  EXPECT_EQ(reply["history"], Json({{"has_more", true}, {"earliest_date", "2046-03-19"}}));
  std::optional<BarDocument> stored =
      read_bar_document(*read_file(snapshot("XSHG_600519/1d/latest_500.json")), "bars");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bars.size(), 500u);
  EXPECT_EQ(stored->bars.front().time, "2046-03-19");
  EXPECT_EQ(stored->rest["has_more"], true);

  // Plants an oversized snapshot under the name for limit 20. It has no has_more, security or
  // period field, so the version, the time and valid bars are enough for it to be served, and the
  // cut to 20 bars alone makes has_more true.
  write_text(snapshot("XSHG_600519/1d/latest_20.json"),
             R"({"schema_version":1,"saved_at":"s","bars":)" + items + "}");
  cloud_.go_away();
  Json cached = g.fetch_kline("600519", "stock", "daily", 20);
  ASSERT_EQ(cached["bars"].size(), 20u);
  EXPECT_EQ(cached["bars"].back()["date"], "2047-07-31");
  EXPECT_EQ(cached["history"]["has_more"], true);
  EXPECT_EQ(cached["cached"], true);
}

// --- fallbacks -----------------------------------------------------------------

TEST_F(GatewayTest, FallsBackToSnapshotThenLegacyThenUnavailable) {
  auto g = gateway();
  cloud_.answer_data({{"items", make_bars(3)}});
  // This fetch leaves the snapshot that the next one, with the cloud gone, must find.
  Json fresh = g.fetch_kline("600519", "stock", "daily");
  cloud_.go_away();

  Json cached = g.fetch_kline("600519", "stock", "daily");
  EXPECT_EQ(cached["ok"], true);
  EXPECT_EQ(cached["bars"], fresh["bars"]);
  EXPECT_EQ(cached["cached"], true);
  EXPECT_EQ(cached["stale"], true);
  Json status = cached["data_status"];
  EXPECT_EQ(status["state"], "cached");
  EXPECT_EQ(status["updated_at"], fresh["data_status"]["updated_at"]);
  EXPECT_EQ(status["message"], "云端不可用，正在显示上次成功数据。");
  EXPECT_EQ(status["fallback_error"], "无法连接云端服务");
  EXPECT_EQ(status["cached"], true);

  // A snapshot whose bars no longer pass the checks is absent as a whole.
  fs::path stored = snapshot("XSHG_600519/1d/latest_500.json");
  std::string text = *read_file(stored);
  // Raises every low from 9 to 99, above the high of 11. The file stays valid JSON, so it is the
  // bar checks, not the parser, that must refuse it and let the legacy file answer.
  write_text(stored, std::regex_replace(text, std::regex(R"("low":9.0)"), R"("low":99.0)"));
  // The legacy file carries an ok of 0, which does not rule it out; the legacy rules test shows
  // that false does.
  write_text(
      cache_ / "600519_stock.json",
      write_json(
          {{"ok", 0}, {"bars", make_bars(800)}, {"updated_at", "2023-05-06"}, {"source", "旧版"}}));
  Json legacy = g.fetch_kline("600519", "stock", "daily");
  EXPECT_EQ(legacy["ok"], true);
  EXPECT_EQ(legacy["bars"].size(), 500u);
  // The 800 bars cover the years 1000 to 1799, so the latest 500 start at 1300.
  EXPECT_EQ(legacy["bars"][0]["date"], "1300-01-01");
  EXPECT_EQ(legacy["history"], Json({{"has_more", true}, {"earliest_date", "1300-01-01"}}));
  EXPECT_EQ(legacy["source"], "legacy-local:旧版");
  EXPECT_EQ(legacy["data_status"]["updated_at"], "2023-05-06");
  EXPECT_EQ(legacy["data_status"]["source_bar_date"], "1799-01-01");
  EXPECT_EQ(legacy["data_status"]["fallback_error"], "无法连接云端服务");
  // With limit 800 nothing is cut off, so no more history is reported. No snapshot exists for that
  // limit either, so the legacy file answers again.
  EXPECT_EQ(g.fetch_kline("600519", "stock", "daily", 800)["history"]["has_more"], false);

  // The damaged snapshot is still there, so once the legacy file is gone the gateway has to pass
  // over the snapshot and report that nothing is available.
  fs::remove(cache_ / "600519_stock.json");
  Json none = g.fetch_kline("600519", "stock", "daily");
  EXPECT_EQ(write_json(none),
            R"({"ok": false, "error": "云端行情暂不可用：无法连接云端服务", "data_status": )"
            R"({"state": "unavailable", "source": "Cloud API", "updated_at": null, )"
            R"("message": "未取得可回退的本地成功数据。"}})");
}

// A cloud that answers the first request at once and then drips (one byte
// every 0.4 s, a reply that would take minutes): past the deadline the
// attempt fails as an unreachable cloud and the snapshot answers.
TEST_F(GatewayTest, SlowCloudPastTheDeadlineServesTheSnapshot) {
  std::string answer = testing::http_reply(200, envelope({{"items", make_bars(3)}}));
  auto drip = testing::dripping(answer, std::chrono::milliseconds(400));
  std::atomic<int> asked{0};
  testing::StubServer cloud(
      [&](const testing::ReceivedRequest& request, testing::ReplyStream& stream) {
        // The first request gets the whole answer, which stores the snapshot; later ones get the
        // dripping reply. The counter is atomic because the handler need not run on the test's
        // thread.
        if (asked++ == 0) return void(stream.send(answer));
        drip(request, stream);
      });
  // No transport is set, since the deadline applies to the default one.
  GatewayOptions options;
  options.exchange_deadline = std::chrono::milliseconds(1000);
  CloudMarketGateway g(
      cloud.url(), cache_, [] { return std::nullopt; }, options);
  Json fresh = g.fetch_kline("600519", "stock", "daily");
  ASSERT_EQ(fresh["cached"], false) << fresh;

  auto start = std::chrono::steady_clock::now();
  Json cached = g.fetch_kline("600519", "stock", "daily");
  // Five seconds leaves room above the one-second deadline on a slow machine and is still far
  // below the minutes that the whole dripping reply would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(cached["cached"], true) << cached;
  EXPECT_EQ(cached["bars"], fresh["bars"]);
  EXPECT_EQ(cached["data_status"]["fallback_error"], "无法连接云端服务");
}

// Twelve identical requests while the cloud takes a second share its one
// answer; one that comes after it has ended asks again.
TEST_F(GatewayTest, IdenticalRequestsInFlightShareOneCloudExchange) {
  std::string answer = testing::http_reply(200, envelope({{"items", make_bars(3)}}));
  testing::StubServer cloud([&](const testing::ReceivedRequest&, testing::ReplyStream& stream) {
    if (stream.pause(std::chrono::milliseconds(1000))) stream.send(answer);
  });
  CloudMarketGateway g(cloud.url(), cache_, [] { return std::string("tok"); });
  // The vector has its full size before a thread starts and is not resized, so the references stay
  // valid. Each thread writes its own element, which needs no lock.
  std::vector<Json> replies(12);
  std::vector<std::thread> threads;
  for (Json& reply : replies) {
    threads.emplace_back([&] { reply = g.fetch_kline("600519", "stock", "daily"); });
  }
  for (std::thread& thread : threads) thread.join();
  // One exchange is expected as long as all twelve threads ask within the second during which the
  // cloud holds its answer back.
  EXPECT_EQ(cloud.requests().size(), 1u);
  for (const Json& reply : replies) {
    EXPECT_EQ(reply["cached"], false);
    EXPECT_EQ(reply["bars"], replies[0]["bars"]);
  }
  // Another request, or the same one later, has its own exchange.
  std::thread other([&] { g.fetch_kline("600519", "stock", "daily", 400); });
  g.fetch_kline("600519", "stock", "daily");
  other.join();
  // One exchange shared by the twelve, one for limit 400, which is a different request, and one
  // for the repeat made after the shared exchange had ended.
  EXPECT_EQ(cloud.requests().size(), 3u);
}

// A cloud answer that is not JSON (nested 100,000 deep, a lone surrogate, a
// word that only starts like a number) never reaches the snapshot: the data
// status says so and the bars fall back to the stored ones, which stay intact.
TEST_F(GatewayTest, CloudAnswersThatAreNotJsonTakeTheFallback) {
  cloud_.answer_data({{"items", make_bars(3)}});
  Json fresh = gateway().fetch_kline("600519", "stock", "daily");
  const fs::path stored = snapshot("XSHG_600519/1d/latest_500.json");
  // Kept to show later that a bad answer leaves the stored file unchanged byte for byte.
  const std::string stored_text = *read_file(stored);
  // Makes a body with one bar that would be valid but for the time or close passed in, so the
  // fault lies in the JSON and not in the bar.
  auto bar = [](const std::string& time, const std::string& close) {
    return R"({"api_version":"v1","data":{"items":[{"time":")" + time +
           R"(","open":1,"high":2,"low":0.5,"close":)" + close + "}]}}";
  };
  const std::string answers[] = {
      std::string(100000, '['),
      bar("2024-01-02\\udc00", "1"),
      bar("2024-01-02", "Infe308"),
      bar("2024-01-02", "NaNe5"),
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer.substr(0, 120));
    testing::StubServer hostile([&](const testing::ReceivedRequest&) {
      return testing::http_reply(200, answer, "Content-Type: application/json\r\n");
    });
    CloudMarketGateway g(hostile.url() + "/", cache_, [this] { return token_; });

    EXPECT_EQ(g.data_status(), Json({{"ok", false}, {"error", "云端返回了无法解析的数据"}}));
    Json cached = g.fetch_kline("600519", "stock", "daily");
    EXPECT_EQ(cached["cached"], true);
    EXPECT_EQ(cached["bars"], fresh["bars"]);
    EXPECT_EQ(cached["data_status"]["fallback_error"], "云端返回了无法解析的数据");
    // One request for the data status and one for the bars, so an undecodable answer is not asked
    // for again.
    EXPECT_EQ(hostile.requests().size(), 2u);
    EXPECT_EQ(*read_file(stored), stored_text);
  }
}

// A stored file that is not JSON, however deep, is absent.
TEST_F(GatewayTest, DeeplyNestedSnapshotIsAbsent) {
  auto g = gateway();
  cloud_.answer_data({{"items", make_bars(3)}});
  g.fetch_kline("600519", "stock", "daily");
  cloud_.answer_data({{"items", Json::array({{{"code", "600519"}}})}});
  g.search("600519");
  cloud_.go_away();
  // Checks that the paths overwritten below are the ones the gateway really uses. With a wrong
  // path the test would damage files that nobody reads.
  ASSERT_TRUE(fs::exists(snapshot("XSHG_600519/1d/latest_500.json")));
  ASSERT_TRUE(fs::exists(snapshot("search_600519/catalog/latest_20.json")));
  std::string nested(100000, '[');
  write_text(snapshot("XSHG_600519/1d/latest_500.json"), nested);
  write_text(snapshot("search_600519/catalog/latest_20.json"), nested);
  // The legacy file is damaged as well, because it would otherwise be a possible source once the
  // snapshot is refused.
  write_text(cache_ / "600519_stock.json", nested);

  EXPECT_EQ(g.fetch_kline("600519", "stock", "daily")["error"],
            "云端行情暂不可用：无法连接云端服务");
  EXPECT_EQ(g.search("600519")["error"], "云端证券目录暂不可用：无法连接云端服务");
}

TEST_F(GatewayTest, LegacyFileRules) {
  cloud_.go_away();
  auto g = gateway();
  struct Case {
    const char* file;
    Json content;
    const char* code;
    const char* type;
    const char* period;
    std::optional<std::string> end_date;
    std::optional<std::string> source;  // nothing: no legacy data expected
    std::string saved_at;
  };
  Json bars = make_bars(3);
  // The first two files are accepted: the name joins code and type, with "_5m" added for
  // five-minute bars, and a numeric updated_at becomes text while an absent one becomes empty. The
  // others give no data because of an ok of false, an end date in the request, a weekly request
  // against the daily file, an empty bar list, or an array at the top.
  const Case cases[] = {
      {"600519_stock_5m.json",
       {{"bars", bars}},
       "600519",
       " STOCK ",
       "5",
       {},
       "legacy-local:unknown",
       ""},
      {"000001_index.json",
       {{"bars", bars}, {"ok", true}, {"updated_at", 20230101}},
       "000001",
       "index",
       "day",
       {},
       "legacy-local:unknown",
       "20230101"},
      {"600519_stock.json",
       {{"bars", bars}, {"ok", false}},
       "600519",
       "stock",
       "daily",
       {},
       {},
       ""},
      {"600519_stock.json", {{"bars", bars}}, "600519", "stock", "daily", "2024-01-31", {}, ""},
      {"600519_stock.json", {{"bars", bars}}, "600519", "stock", "week", {}, {}, ""},
      {"600519_stock.json", {{"bars", Json::array()}}, "600519", "stock", "daily", {}, {}, ""},
      {"600519_stock.json", Json::array({bars}), "600519", "stock", "daily", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + std::string(" ") + c.period);
    // Empties the cache so that the file of this case is the one thing the gateway can fall back
    // to.
    fs::remove_all(cache_);
    write_text(cache_ / c.file, write_json(c.content));
    Json reply = g.fetch_kline(c.code, c.type, c.period, 500, c.end_date);
    if (!c.source) {
      EXPECT_EQ(reply["ok"], false);
      continue;
    }
    EXPECT_EQ(reply["source"], *c.source);
    EXPECT_EQ(reply["data_status"]["updated_at"], c.saved_at);
    EXPECT_EQ(reply["data_status"]["quality"], "validated");
  }
}

#ifndef _WIN32
// Windows file names cannot hold ":", so the file beside the folder cannot be made there.
TEST_F(GatewayTest, LegacyNameFromTheRequestStaysInTheCacheFolder) {
  // The colon lets this code past the six-digit check, so the legacy file name has to be guarded
  // separately.
  cloud_.go_away();
  // "../x:600519_stock.json" would name a file beside the cache folder.
  write_text(root_ / "x:600519_stock.json", write_json({{"bars", make_bars(3)}}));
  // Makes the cache folder exist. A path through "cache/.." cannot be resolved while "cache" is
  // missing, and the test would then pass without proving anything.
  write_text(cache_ / "keep.txt", "");
  Json reply = gateway().fetch_kline("../x:600519", "stock", "daily");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "云端行情暂不可用：无法连接云端服务");
}
#endif

#ifndef _WIN32
// File size limits and tmpfs mounts are POSIX.
// A fresh answer whose snapshot cannot be written is still served fresh; the
// stored snapshot stays as it was, and the failure is logged once per file.
TEST_F(GatewayTest, FailedSnapshotWriteServesTheFreshAnswer) {
  struct Case {
    const char* name;
    const char* error;  // how the write fails
  };
  // The numbers are the Linux errno values for a file that is too large (27) and a device without
  // space (28); the log entry must contain them.
  for (const Case& c : {Case{"file size limit", "[Errno 27] "}, Case{"full disk", "[Errno 28] "}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_);
    // Declared before the gateway, so the small file system outlives the gateway that writes to
    // it.
    std::unique_ptr<testing::TinyFileSystem> disk;
    if (std::string(c.name) == "full disk") {
      disk = std::make_unique<testing::TinyFileSystem>(cache_, 64 * 1024);
      if (!disk->mounted()) {
        std::printf("no right to mount a tmpfs: the full disk is not tried\n");
        continue;
      }
    }
    std::vector<std::string> log;
    CloudMarketGateway g(
        "http://cloud.test", cache_, [] { return std::nullopt; },
        {12.0, cloud_.transport(), {}, [&](const std::string& entry) { log.push_back(entry); }});
    cloud_.answer_data({{"items", make_bars(1)}});
    g.fetch_kline("600519", "stock", "daily");
    fs::path target = snapshot("XSHG_600519/1d/latest_500.json");
    // The snapshot with one bar, which has to survive the failed attempts to replace it with 50
    // bars.
    std::string before = *read_file(target);

    cloud_.answer_data({{"items", make_bars(50)}});
    std::vector<Json> replies;
    {
      std::unique_ptr<testing::FileSizeLimit> limit;
      if (disk) {
        disk->fill();
      } else {
        // Sixteen bytes more than the old file, so far too little for 50 bars: the write starts
        // and then fails partway. The inner scope ends the limit's life before the results are
        // checked.
        limit = std::make_unique<testing::FileSizeLimit>(before.size() + 16);
      }
      replies.push_back(g.fetch_kline("600519", "stock", "daily"));
      // Repeats the request so that the same file fails twice; the log must still hold one entry
      // for it, while limit 400 below names a second file and gets its own.
      replies.push_back(g.fetch_kline("600519", "stock", "daily"));
      replies.push_back(g.fetch_kline("600519", "stock", "daily", 400));
    }
    for (const Json& reply : replies) {
      EXPECT_EQ(reply["cached"], false);
      EXPECT_EQ(reply["bars"].size(), 50u);
      EXPECT_EQ(reply["data_status"]["fallback_error"], nullptr);
    }
    EXPECT_EQ(*read_file(target), before);
    EXPECT_FALSE(fs::exists(snapshot("XSHG_600519/1d/latest_400.json")));
    EXPECT_TRUE(pending_files().empty());
    ASSERT_EQ(log.size(), 2u);  // once for each of the two files
    EXPECT_NE(log[0].find(target.string()), std::string::npos) << log[0];
    EXPECT_NE(log[0].find(c.error), std::string::npos) << log[0];
    EXPECT_NE(log[1].find("latest_400.json"), std::string::npos) << log[1];
  }
}
#endif

TEST_F(GatewayTest, ConcurrentWritersNeverTearTheSnapshot) {
  auto g = gateway();
  const fs::path target = snapshot("XSHG_600519/1d/latest_2000.json");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::vector<std::thread> threads;
  // Each writer's transport answers with its own series length.
  std::vector<std::string> bodies;
  // The series have 100, 250, 400, 550, 700 and 850 bars. All leave a remainder of 100 when
  // divided by 150, and all are below the limit of 2000, so none is cut.
  for (int w = 0; w < 6; ++w) bodies.push_back(envelope({{"items", make_bars(100 + 150 * w)}}));
  for (int w = 0; w < 6; ++w) {
    threads.emplace_back([&, w] {
      // Every thread has its own gateway, so the requests cannot share an exchange and really
      // compete for the one snapshot file.
      CloudMarketGateway writer("http://cloud.test", cache_, [] { return std::nullopt; },
                                {12.0, [&, w](const std::string&, double, const HttpHeaders&) {
                                   return std::make_pair(200, bodies[w]);
                                 }});
      for (int i = 0; i < 40; ++i) {
        bool written = writer.fetch_kline("600519", "stock", "daily", 2000)["cached"] == false;
#ifdef _WIN32
        // Windows may refuse a rename onto a file that a reader holds open;
        // the writer then fails whole, which the cache allows there.
        (void)written;
#else
        if (!written) ++torn;
#endif
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!done) {
        std::optional<std::string> text = read_file(target);
        // Before the first write is published there is no file to read, which does not count as a
        // torn one.
        if (!text) continue;
        ++reads;
        std::optional<Json> value = parse_json(*text);
        // A file that does not parse, or whose bar count is not one of the writers' lengths by the
        // remainder of 100, was seen half written or mixed.
        if (!value || (*value)["bars"].size() % 150 != 100) ++torn;
      }
    });
  }
  // The writers are the first six threads. They must finish before done is set, because the
  // readers behind them loop until then and should watch the whole time.
  for (int w = 0; w < 6; ++w) threads[w].join();
  done = true;
  for (size_t t = 6; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(torn, 0);
  // Without a single successful read, a torn count of zero would mean nothing.
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(pending_files().empty());
}

// --- work at start -----------------------------------------------------------------

TEST_F(GatewayTest, AtStartStaleTemporariesGoAndTheReferenceLoadsTellingTheLog) {
  fs::path reference = root_ / "trend-reference.json";
  testing::write_trend_reference(reference);
  auto now = fs::file_time_type::clock::now();
  struct Temporary {
    fs::path path;
    std::chrono::minutes age;
    bool stays;
  };
  // The ages lie on both sides of the one-hour limit: 61 minutes goes and 50 stays. The old
  // latest_500.json stays because its name is not that of a temporary file, and the old one
  // directly in the cache folder because the clean-up does not cover that level.
  const Temporary temporaries[] = {
      {snapshot("XSHG_600519/1d/.pending_0a1b.json"), std::chrono::minutes(61), false},
      {cache_ / "trend_reference" / ".pending_2c3d.bin", std::chrono::minutes(600), false},
      {snapshot("XSHG_600519/1d/.pending_4e5f.json"), std::chrono::minutes(50), true},
      {snapshot("XSHG_600519/1d/latest_500.json"), std::chrono::minutes(600), true},
      {cache_ / ".pending_6a7b.json", std::chrono::minutes(600), true},  // not a cache folder
  };
  for (const Temporary& t : temporaries) {
    write_text(t.path, "{}");
    // Backdates the file from the single instant taken above, so the ages do not drift while the
    // files are being made.
    fs::last_write_time(t.path, now - t.age);
  }
  std::vector<std::string> log;
  // The background thread writes the log. After each start() the gateway is gone and its thread
  // has ended, so the checks below read the log without the lock.
  std::mutex log_mutex;
  auto start = [&](const TrendReferenceLocation& location) {
    CloudMarketGateway g(
        "http://cloud.test", cache_, [] { return std::nullopt; },
        {12.0,
         cloud_.transport(),
         {},
         [&](const std::string& entry) {
           std::lock_guard lock(log_mutex);
           log.push_back(entry);
         }},
        location);
    g.start_background_work();
    EXPECT_EQ(g.trend_reference().status(), g.trend_reference().path() ? "ready" : "unavailable");
  };  // the gateway waits for its work when it goes
  start({std::nullopt, reference});
  // The second start finds the compact form that the first one saved, which is why its log entry
  // names a different way of loading.
  start({std::nullopt, reference});
  start({std::nullopt, root_ / "missing.json"});
  for (const Temporary& t : temporaries) EXPECT_EQ(fs::exists(t.path), t.stays) << t.path;
  // The first start logs the clean-up and the load, the second its load alone because no stale
  // files are left, and the third that the reference is missing: 2 + 1 + 1.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "已清理缓存目录中 2 个中断写入留下的临时文件");
  // The path as written (a Windows one has backslashes), then the time taken.
  auto ready = [&](const std::string& entry, const char* how) {
    // The time taken varies, so the fixed beginning is compared as plain text and only the rest by
    // pattern. The path then needs no escaping for the regular expression.
    std::string path_part = "本地趋势参考库已就绪：" + reference.string() + "，用时 ";
    return entry.starts_with(path_part) &&
           std::regex_match(entry.substr(path_part.size()),
                            std::regex("\\d+\\.\\d{3} 秒（" + std::string(how) + "）"));
  };
  EXPECT_TRUE(ready(log[1], "解析参考库文件")) << log[1];
  EXPECT_TRUE(ready(log[2], "读取已保存的紧凑形式")) << log[2];
  EXPECT_EQ(log[3], "本地趋势参考库不可用：本地趋势参考库尚未安装");
}

// --- search and data status ---------------------------------------------------

TEST_F(GatewayTest, SearchFreshCachedAndFailing) {
  auto g = gateway();
  // A query of blanks is refused before the cloud is asked, which the empty list of URLs confirms.
  EXPECT_EQ(g.search("  "), Json({{"ok", false}, {"error", "请输入股票、ETF或指数代码/名称"}}));
  EXPECT_TRUE(cloud_.urls().empty());

  Json items = {{{"code", "600519"}, {"name", "贵州茅台"}, {"security_type", "stock"}}};
  cloud_.answer_data({{"items", items}});
  // The query is trimmed, and the limit of 100 is cut to 50 for the cloud, but the snapshot's name
  // keeps 100 as asked, unlike the K-line names, which use the adjusted limit.
  Json fresh = g.search(" 600519 ", 100);
  EXPECT_EQ(cloud_.last_url(), "http://cloud.test/api/v1/securities/search?q=600519&limit=50");
  EXPECT_EQ(fresh["items"], items);
  EXPECT_EQ(fresh["cached"], false);
  EXPECT_EQ(fresh["data_status"]["state"], "fresh");
  EXPECT_EQ(fresh["data_status"]["source_bar_date"], nullptr);
  std::string file = *read_file(snapshot("search_600519/catalog/latest_100.json"));
  EXPECT_NE(file.find(R"("items":[{"code":"600519","name":"贵州茅台","security_type":"stock"}],)"
                      R"("source":"Cloud API"})"),
            std::string::npos)
      << file;

  cloud_.answer_data({{"items", "not a list"}});
  // Items that are no array become an empty list in an answer that still counts as good and is
  // stored. The limit of 0 goes to the cloud as 1 while the file is named latest_0.
  EXPECT_EQ(g.search("茅台", 0)["items"], Json::array());
  EXPECT_TRUE(fs::exists(snapshot("search__/catalog/latest_0.json")));
  EXPECT_EQ(cloud_.last_url(),
            "http://cloud.test/api/v1/securities/search?q=%E8%8C%85%E5%8F%B0&limit=1");

  cloud_.go_away();
  Json cached = g.search("600519", 100);
  EXPECT_EQ(cached["items"], items);
  EXPECT_EQ(cached["cached"], true);
  EXPECT_EQ(cached["data_status"]["state"], "cached");
  EXPECT_EQ(cached["data_status"]["fallback_error"], "无法连接云端服务");
  // The stored answer belongs to limit 100. The same query with limit 10 is another request with
  // no snapshot of its own, so it fails.
  EXPECT_EQ(g.search("600519", 10),
            Json({{"ok", false}, {"error", "云端证券目录暂不可用：无法连接云端服务"}}));
}

TEST_F(GatewayTest, DataStatusAndTheTokenOfTheMoment) {
  // One gateway serves all three tokens below, which shows that the provider is asked for each
  // exchange and not once when the gateway is built.
  auto g = gateway();
  cloud_.answer_data({{"trade_date", "2024-05-06"}, {"fresh", true}});
  EXPECT_EQ(g.data_status(),
            Json({{"ok", true}, {"data", {{"trade_date", "2024-05-06"}, {"fresh", true}}}}));
  token_ = std::nullopt;
  g.data_status();
  token_ = "next";
  g.data_status();
  auto headers = cloud_.headers();
  EXPECT_EQ(headers[0].at("Authorization"), "Bearer tok");
  EXPECT_EQ(headers[1].count("Authorization"), 0u);
  EXPECT_EQ(headers[2].at("Authorization"), "Bearer next");
  // With an error envelope the cloud's own message reaches the page, not a general text for the
  // status code.
  cloud_.answer(R"({"api_version":"v1","error":{"code":"X","message":"维护中"}})", 503);
  EXPECT_EQ(g.data_status(), Json({{"ok", false}, {"error", "维护中"}}));
}

TEST_F(GatewayTest, UnconfiguredCloud) {
  // An empty base address means that no cloud is configured. The calls fail without an exchange,
  // and since nothing is stored the reason appears directly in the error.
  auto g = gateway("");
  EXPECT_EQ(g.data_status(), Json({{"ok", false}, {"error", "客户端尚未配置云端数据服务"}}));
  EXPECT_EQ(g.fetch_kline("600519", "stock", "daily")["error"],
            "云端行情暂不可用：客户端尚未配置云端数据服务");
  EXPECT_EQ(g.search("600519")["error"], "云端证券目录暂不可用：客户端尚未配置云端数据服务");
  EXPECT_TRUE(cloud_.urls().empty());
}

// --- over real HTTP against the sample cloud -----------------------------------

// The sample cloud program on a free loopback port, stopped when destroyed.
class SampleCloudProcess {
 public:
  // Port 0 lets the system pick a free port, and the program tells the address it got on its first
  // output line, waited for up to ten seconds. If the program is missing or prints nothing, the
  // URL stays empty and the test is skipped.
  explicit SampleCloudProcess(std::vector<std::string> args) {
    fs::path program = testing::sample_cloud_path();
    if (!fs::exists(program)) return;
    args.insert(args.begin(), {"--port", "0"});
    process_ = std::make_unique<testing::Subprocess>(program, args);
    url_ = trim(process_->read_line(std::chrono::seconds(10)).value_or(""));
  }
  ~SampleCloudProcess() { stop(); }
  // Can be called twice: the process is dropped after the first stop, so the destructor finds
  // nothing left to do when the test has already stopped it.
  void stop() {
    if (!process_) return;
    process_->signal(SIGTERM);
    process_->wait(std::chrono::seconds(10));
    process_.reset();
  }
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<testing::Subprocess> process_;
  std::string url_;
};

TEST_F(GatewayTest, AgainstTheSampleCloud) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine cannot stop a host program it started; the Windows self-tests cover the "
                  "gateway against the sample cloud";
#endif
  SampleCloudProcess cloud({"--token", "T0k", "--fault", "/api/v1/securities=notjson"});
  if (cloud.url().empty()) GTEST_SKIP() << "corvanel-sample-cloud is not built";
  // The blanks around the token are deliberate; the cloud must still accept the request.
  token_ = " T0k ";
  CloudMarketGateway g(cloud.url() + "/", cache_, [this] { return token_; });

  Json fresh = g.fetch_kline("600519", "stock", "daily", 30);
  ASSERT_EQ(fresh["ok"], true) << fresh;
  EXPECT_EQ(fresh["cached"], false);
  EXPECT_EQ(fresh["bars"].size(), 30u);
  EXPECT_TRUE(fresh["bars"][0]["close"].is_number_float());
  EXPECT_TRUE(fs::exists(snapshot("XSHG_600519/1d/latest_30.json")));
  EXPECT_EQ(g.data_status()["ok"], true);

  // A refused token counts as a failed cloud like any other: the snapshot from the first fetch
  // answers, with the refusal as the reason.
  token_ = "wrong";
  Json refused = g.fetch_kline("600519", "stock", "daily", 30);
  EXPECT_EQ(refused["cached"], true);
  EXPECT_EQ(refused["bars"], fresh["bars"]);
  EXPECT_EQ(refused["data_status"]["fallback_error"], "访问令牌无效或缺失");

  token_ = "T0k";
  // The token is valid again, so this failure comes from the fault set at start, which makes the
  // securities path answer with something that is not JSON.
  EXPECT_EQ(g.search("600519")["error"], "云端证券目录暂不可用：云端返回了无法解析的数据");

  // From here the port refuses connections, so the same request moves from a cloud that answers
  // with an error to one that cannot be reached, and the snapshot serves both.
  cloud.stop();
  Json gone = g.fetch_kline("600519", "stock", "daily", 30);
  EXPECT_EQ(gone["cached"], true);
  EXPECT_EQ(gone["data_status"]["fallback_error"], "无法连接云端服务");
}

}  // namespace
}  // namespace corvanel
