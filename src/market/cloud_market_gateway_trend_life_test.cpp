// Trend-life retrieval: local reference, then cloud, then the stored result.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "core/files.h"
#include "market/cloud_market_gateway.h"
#ifndef _WIN32
#include "testing/full_disk.h"
#endif
#include "testing/substitute_cloud.h"
#include "testing/temporary_folder.h"
#include "testing/trend_reference.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;
using testing::kReferenceTarget;

// The same text stands alone in fallback_error when a stored result is served, and after "；" in a
// failure reply, where the local reason comes first.
constexpr const char* kUnreachable = "无法连接云端服务";
constexpr const char* kNotInstalled = "本地趋势参考库尚未安装";

// A trend-life document as the cloud might send it.
Json cloud_document(const std::string& id = kReferenceTarget) {
  // This document passes the acceptance rules unchanged, so tests can compare a served result with
  // it as a whole. Its "cached" is true because the reply takes its own "cached" from it, and
  // "extra" shows that members unknown to the client are kept.
  return {{"security_id", id},
          {"data_date", "2024-05-31"},
          {"levels", {{{"level", "short"}, {"state", "ready"}}}},
          {"cached", true},
          {"extra", {1, 2}}};
}

// Gateways made within one test share cache_ and cloud_, so a snapshot stored through one gateway
// can be read through the next. That is how the tests tell disk storage from what a single gateway
// remembers.
class TrendLifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.path();
    // The folder is named here but not created; RejectedCodeFailsBeforeAnyAttempt relies on its
    // absence to show that nothing was written.
    cache_ = root_ / "cache";
    testing::write_trend_reference(root_ / "trend-reference.json");
  }

  // A gateway whose reference is the fixture file (`ready`) or is not
  // installed; `base` empty means no cloud configured.
  CloudMarketGateway gateway(bool ready, std::string base = "http://cloud.test") {
    TrendReferenceLocation location{std::nullopt, root_ / "trend-reference.json"};
    // Nothing creates missing.json, so this gateway has to report the reference as not installed
    // and go on to the cloud.
    if (!ready) location.default_path = root_ / "missing.json";
    return CloudMarketGateway(
        base, cache_, [] { return "tok"; }, {12.0, cloud_.transport()}, location);
  }
  fs::path snapshot_file() const {
    // The folder name has "_" where the id XSHG:600000 has ":". The path is spelled out here, so a
    // change of the gateway's storage layout breaks these tests until it is changed here too.
    return cache_ / "cloud_market" / "XSHG_600000" / "trend-life" / "latest_1.json";
  }
  // Puts raw text where the gateway looks for its snapshot, so a test can plant content the
  // gateway would not store itself. Each call replaces the previous text, and binary mode keeps
  // the bytes exactly as given.
  void write_snapshot_text(const std::string& text) const {
    fs::create_directories(snapshot_file().parent_path());
    std::ofstream(snapshot_file(), std::ios::binary) << text;
  }

  testing::TempFolder folder_;

  fs::path root_;
  fs::path cache_;
  testing::SubstituteCloud cloud_;
};

TEST_F(TrendLifeTest, LocalResultIsServedStoredAndCached) {
  // One gateway serves the whole test, because the second request must meet the result cache that
  // the first one filled.
  CloudMarketGateway gw = gateway(true);
  // Stops here with the reference's own error if the fixture does not load; otherwise the request
  // would move on to the cloud and fail for a misleading reason.
  ASSERT_EQ(gw.trend_reference().status(), "ready") << gw.trend_reference().error();
  // 300 bars clear the minimum of 250 that the gateway's error text names; the failure cases use
  // 20 to fall below it.
  Json bars = testing::walk_bars(300);

  Json first = gw.fetch_trend_life("600000", "stock", bars);
  ASSERT_TRUE(first["ok"]) << first;
  EXPECT_EQ(first["result"]["security_id"], kReferenceTarget);
  std::vector<std::string> keys;
  for (const auto& entry : first.items()) keys.push_back(entry.key());
  // Comparing lists of keys fixes the order of the reply's members as well as their presence.
  EXPECT_EQ(keys,
            std::vector<std::string>({"ok", "result", "cached", "stale", "calculation_mode"}));
  EXPECT_EQ(first["cached"], false);
  EXPECT_EQ(first["stale"], false);
  EXPECT_EQ(first["calculation_mode"], "local");
  for (const Json& level : first["result"]["levels"]) {
    EXPECT_TRUE(level["level"] == "short" || level["level"] == "medium") << level;
  }
  EXPECT_TRUE(cloud_.urls().empty());

  // The temporary ifstream lives until the end of the full expression, so its buffer stays valid
  // while the string is being built from it.
  std::optional<Json> stored = parse_json(
      std::string(std::istreambuf_iterator<char>(std::ifstream(snapshot_file()).rdbuf()), {}));
  ASSERT_TRUE(stored);
  std::vector<std::string> stored_keys;
  for (const auto& entry : stored->items()) stored_keys.push_back(entry.key());
  EXPECT_EQ(stored_keys, std::vector<std::string>({"schema_version", "saved_at", "result"}));
  EXPECT_EQ((*stored)["schema_version"], 1);
  EXPECT_EQ((*stored)["result"], first["result"]);

  // The same bars again come from the reference's result cache.
  Json again = gw.fetch_trend_life("600000", "stock", bars);
  // "cached" with a calculation_mode means a remembered local calculation. A stored snapshot,
  // checked below, has no calculation_mode and is marked stale.
  EXPECT_EQ(again["cached"], true);
  EXPECT_EQ(again["calculation_mode"], "local");

  // With the cloud unreachable, the stored local document is what a request
  // without bars gets.
  Json fallback = gw.fetch_trend_life("600000");
  EXPECT_EQ(fallback["cached"], true);
  EXPECT_EQ(fallback["stale"], true);
  EXPECT_EQ(fallback["fallback_error"], kUnreachable);
  EXPECT_FALSE(fallback.contains("calculation_mode"));
  // The latest success replaced the snapshot.
  EXPECT_EQ(fallback["result"], again["result"]);
}

TEST_F(TrendLifeTest, LocalFailuresAskTheCloudAndShowOnlyInTheFailureReply) {
  struct Case {
    const char* name;
    bool ready;
    Json bars;
    std::string base;
    std::string error;
  };
  // Four entries that yield no usable bar. The array is not empty, so the expected reason is too
  // few bars and not the absence of bars.
  Json junk = Json::array({1, "x", nullptr, {{"open", "abc"}, {"close", NAN}}});
  // The expected error is the prefix, the local reason, "；" and the cloud's reason. Null and an
  // empty array give the same local reason.
  const Case cases[] = {
      {"ready, no bars", true, nullptr, "http://cloud.test",
       "趋势寿命暂不可用：当前图表尚未提供有效日K；无法连接云端服务"},
      {"ready, empty bars", true, Json::array(), "http://cloud.test",
       "趋势寿命暂不可用：当前图表尚未提供有效日K；无法连接云端服务"},
      {"ready, few bars", true, testing::walk_bars(20), "http://cloud.test",
       "趋势寿命暂不可用：当前股票日K不足250条；无法连接云端服务"},
      {"ready, junk bars", true, junk, "http://cloud.test",
       "趋势寿命暂不可用：当前股票日K不足250条；无法连接云端服务"},
      {"not installed, no cloud", false, testing::walk_bars(300), "",
       "趋势寿命暂不可用：本地趋势参考库尚未安装；客户端尚未配置云端数据服务"},
  };
  for (const Case& c : cases) {
    // No case succeeds, so no snapshot is stored that could turn a later case into a stale
    // success. Comparing the whole reply also rules out additional members.
    Json reply = gateway(c.ready, c.base).fetch_trend_life("600000", "stock", c.bars);
    EXPECT_EQ(reply, Json({{"ok", false}, {"error", c.error}})) << c.name;
  }
  // Every case with a cloud asked it, for the requested id.
  EXPECT_EQ(cloud_.urls(), std::vector<std::string>(
                               4, "http://cloud.test/api/v1/analysis/trend-life/XSHG:600000"));

  // A security the reference does not cover is answered by the cloud.
  cloud_.answer_data(cloud_document("XSHG:600519"));
  Json cloud = gateway(true).fetch_trend_life("600519", "stock", testing::walk_bars(300));
  EXPECT_EQ(cloud["ok"], true);
  EXPECT_FALSE(cloud.contains("calculation_mode"));
}

TEST_F(TrendLifeTest, CloudResultIsAcceptedAndStored) {
  Json document = cloud_document();
  // The unsupported "long" stands between two supported levels, to show that filtering keeps the
  // order and the other members of those that remain.
  document["levels"] = {
      {{"level", "short"}, {"n", 1}}, {{"level", "long"}}, {{"level", "medium"}, {"n", 2}}};
  cloud_.answer_data(document);
  // The spaces around the code are dropped before the id is built, so the answer for XSHG:600000
  // matches.
  Json reply = gateway(false).fetch_trend_life(" 600000 ");
  Json accepted = document;
  accepted["levels"] = {{{"level", "short"}, {"n", 1}}, {{"level", "medium"}, {"n", 2}}};
  // Comparing the written text makes the order of members count, along with their values.
  EXPECT_EQ(write_json(reply),
            write_json({{"ok", true}, {"result", accepted}, {"cached", true}, {"stale", false}}));
  // The reply's "cached" is a boolean derived from the document's member, so the number 0 comes
  // out as false.
  document["cached"] = 0;
  cloud_.answer_data(document);
  EXPECT_EQ(gateway(false).fetch_trend_life("600000")["cached"], false);
  EXPECT_TRUE(fs::exists(snapshot_file()));
}

TEST_F(TrendLifeTest, AcceptanceRulesRejectCloudDocuments) {
  // Replaces a single member of a valid document, so that each case built with it breaks one rule
  // and the message can be tied to that rule.
  auto with = [](const char* key, Json value) {
    Json document = cloud_document();
    document[key] = std::move(value);
    return document;
  };
  // Ids and level names are compared exactly, so "xshg:600000" and "SHORT" do not match. One entry
  // that is no object rejects the whole list, while "long" is well formed but not supported. An
  // empty, zero or null data_date counts as absent.
  const std::pair<Json, const char*> cases[] = {
      {Json::array({cloud_document()}), "趋势寿命返回结构无效"},
      {cloud_document("XSHG:600519"), "趋势寿命返回结构无效"},
      {with("security_id", "xshg:600000"), "趋势寿命返回结构无效"},
      {with("levels", Json::array()), "趋势寿命缺少周期结果"},
      {with("levels", Json::object()), "趋势寿命缺少周期结果"},
      {with("levels", {{{"level", "short"}}, "short"}), "趋势寿命周期结果无效"},
      {with("levels", {{{"level", "long"}}, {{"level", "SHORT"}}}), "趋势寿命缺少客户端支持的周期"},
      {with("data_date", ""), "趋势寿命缺少数据日期"},
      {with("data_date", 0), "趋势寿命缺少数据日期"},
      {with("data_date", nullptr), "趋势寿命缺少数据日期"},
  };
  for (const auto& [document, message] : cases) {
    cloud_.answer_data(document);
    EXPECT_EQ(gateway(false).fetch_trend_life("600000")["error"],
              std::string("趋势寿命暂不可用：") + kNotInstalled + "；" + message)
        << document;
  }
  // A rejected document must not be stored, or the next failure would serve it as a fallback.
  EXPECT_FALSE(fs::exists(snapshot_file()));
}

TEST_F(TrendLifeTest, StoredResultServesWhenTheCloudFails) {
  cloud_.answer_data(cloud_document());
  // Called for its side effect, the stored snapshot. The next request goes through a new gateway,
  // so its result has to come from disk.
  gateway(false).fetch_trend_life("600000");

  // A rejected cloud answer falls back with its own reason only.
  cloud_.answer_data(cloud_document("XSHG:600519"));
  Json reply = gateway(false).fetch_trend_life("600000");
  Json expected = {{"ok", true},
                   {"result", cloud_document()},
                   {"cached", true},
                   {"stale", true},
                   {"fallback_error", "趋势寿命返回结构无效"}};
  EXPECT_EQ(write_json(reply), write_json(expected));

  // The stored result is checked again when read; whatever fails is absent.
  cloud_.go_away();
  const std::string unavailable =
      std::string("趋势寿命暂不可用：") + kNotInstalled + "；" + kUnreachable;
  // In order: broken JSON, a document that is no object, nesting 100000 deep that must end in an
  // ordinary failure and not exhaust the stack, another security's result, and a snapshot without
  // a result.
  for (std::string text :
       {std::string("{not json"), std::string("[1]"), std::string(100000, '['),
        write_json({{"schema_version", 1}, {"result", cloud_document("XSHG:600519")}}),
        write_json({{"schema_version", 1}})}) {
    write_snapshot_text(text);
    EXPECT_EQ(gateway(false).fetch_trend_life("600000")["error"], unavailable) << text;
  }
  // The stored levels are filtered again.
  Json document = cloud_document();
  document["levels"] = {{{"level", "x"}}, {{"level", "medium"}}};
  // This snapshot has no schema_version and is still served, so reading does not depend on that
  // member.
  write_snapshot_text(write_json({{"result", document}}));
  EXPECT_EQ(gateway(false).fetch_trend_life("600000")["result"]["levels"],
            Json({{{"level", "medium"}}}));
}

// A new document whose snapshot cannot be written is served all the same;
// the failure is logged once per file and the stored snapshot stays.
TEST_F(TrendLifeTest, FailedSnapshotWriteServesTheNewDocument) {
  // Declared before the gateways because their log callback holds a reference to it.
  std::vector<std::string> log;
  auto logging_gateway = [&](bool ready) {
    TrendReferenceLocation location{std::nullopt, root_ / (ready ? "trend-reference.json" : "no")};
    return CloudMarketGateway(
        "http://cloud.test", cache_, [] { return "tok"; },
        {12.0, cloud_.transport(), {}, [&](const std::string& entry) { log.push_back(entry); }},
        location);
  };
  cloud_.answer_data(cloud_document());

  // A file where the security's folder belongs: no snapshot can be written.
  fs::create_directories(cache_ / "cloud_market");
  // A regular file occupies the name of the folder the snapshot needs, so the folder cannot be
  // created and the write fails on any platform.
  std::ofstream(cache_ / "cloud_market" / "XSHG_600000") << "x";
  Json local = logging_gateway(true).fetch_trend_life("600000", "stock", testing::walk_bars(300));
  EXPECT_EQ(local["calculation_mode"], "local") << local;
  EXPECT_TRUE(cloud_.urls().empty());
  Json cloud = logging_gateway(false).fetch_trend_life("600000");
  EXPECT_EQ(cloud["result"], cloud_document()) << cloud;
  EXPECT_EQ(cloud["stale"], false);
  ASSERT_EQ(log.size(), 2u);  // once per gateway, each for the one file
  EXPECT_NE(log[0].find(snapshot_file().string()), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("[Errno "), std::string::npos) << log[0];

#ifndef _WIN32
  // A full disk leaves the stored snapshot as it was (a tmpfs mount: POSIX).
  fs::remove_all(cache_);
  testing::TinyFileSystem disk(cache_, 64 * 1024);
  if (!disk.mounted()) {
    // The first half of the test has already run by now; without the right to mount, just the
    // full-disk part is left out.
    std::printf("no right to mount a tmpfs: the full disk is not tried\n");
    return;
  }
  CloudMarketGateway gw = logging_gateway(true);
  Json bars = testing::walk_bars(300);
  // Stores a good snapshot while there is still room; the disk is filled afterwards, so the next
  // writes meet an existing file.
  gw.fetch_trend_life("600000", "stock", bars);
  std::string stored = read_file(snapshot_file()).value();
  disk.fill();
  // Drops the two entries of the earlier gateways, so the count below belongs to this one.
  log.clear();
  for (int i = 0; i < 2; ++i) {
    Json again = gw.fetch_trend_life("600000", "stock", bars);
    // The result comes from the cache, yet each round tries to write it again. Two failed writes
    // must leave one log entry.
    EXPECT_EQ(again["cached"], true) << again;
  }
  EXPECT_EQ(read_file(snapshot_file()).value(), stored);
  ASSERT_EQ(log.size(), 1u);
  // Error 28 is ENOSPC on Linux, no space left on the device.
  EXPECT_NE(log[0].find("[Errno 28] "), std::string::npos) << log[0];
#endif
}

// The one pass over a POST body prepares the bars as prepare_daily_bars()
// prepares the same rows from the document.
TEST(TrendLifeRequest, RowsPreparedAsFromTheDocument) {
  // The rows vary where the date stands and how it is typed, give prices as text, booleans,
  // objects and out-of-range numbers, repeat a date and a member, and end with the earliest date
  // so that order matters too.
  const std::string rows[] = {
      R"({"date":"2024-01-02","open":1,"high":2,"low":0.5,"close":1.5})",
      R"({"time":"2024-01-03T09:30:00+08:00","open":"1.5","high":" 2 ","low":true,"close":1})",
      R"({"date":"","trade_date":20240104,"open":1,"high":1,"low":1,"close":1})",
      R"({"date":0,"trade_date":[],"time":"2024/01/05","open":1,"high":1,"low":1,"close":1})",
      R"({"date":[1],"time":"2024-01-06","open":1,"high":1,"low":1,"close":1})",
      R"({"date":"2024-01-07","open":{},"high":1,"low":1,"close":1})",
      R"({"date":"2024-01-08","open":-1,"high":1,"low":-2,"close":1})",
      R"({"date":"2024-01-02","open":3,"high":3,"low":3,"close":3,"close":3.5,"high":4})",
      R"({"date":"2024-01-09","open":1e400,"high":1,"low":1,"close":1})",
      R"({"date":"2024-01-10","open":"NaN","high":1,"low":1,"close":1})",
      R"({"date":"2024-01-11","open":1,"high":1,"low":1,"close":1,"extra":{"date":"x"}})",
      R"({"date":true,"trade_date":"2024-01-12","open":1,"high":1,"low":1,"close":1})",
      R"({"date":20240113.0,"open":1,"high":1,"low":1,"close":1})",
      R"(7)",
      R"(["2024-01-14",1,1,1,1])",
      R"({"date":"2023-12-31","open":2,"high":2,"low":2,"close":2})",
  };
  std::string all;
  // The comma goes before each row but the first, since a trailing one would make the body invalid
  // JSON.
  for (const std::string& row : rows) all += (all.empty() ? "" : ",") + row;
  struct Case {
    std::string body;
    bool bars;    // an object with a bars array
    bool none;    // no bars at all
    size_t kept;  // prepared bars
  };
  // {"bars":[7]} differs from an empty array: it has an entry, so `none` is false although no bar
  // is kept. With a repeated "bars" the last one counts, so "x" gives way to the array.
  const Case cases[] = {
      {R"({"code":"600000","bars":[)" + all + "]}", true, false, 5},
      {R"({"bars":[],"code":1})", true, true, 0},
      {R"({"bars":[7]})", true, false, 0},
      {R"({"bars":{"date":"2024-01-02"}})", false, false, 0},
      {R"({"code":"600000"})", false, false, 0},
      {R"([{"bars":[]}])", false, false, 0},
      {R"({"bars":"x","bars":[)" + rows[0] + "]}", true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::optional<TrendLifeRequest> request = CloudMarketGateway::read_trend_life_request(c.body);
    // A body of the wrong shape is still a request, just one without bars; nothing is returned
    // when the body is not valid JSON, as the last two checks show.
    ASSERT_TRUE(request);
    ASSERT_EQ(request->bars.has_value(), c.bars);
    if (!c.bars) continue;
    Json document = parse_json(c.body).value();
    EXPECT_EQ(request->bars->none, c.none);
    EXPECT_EQ(request->bars->prepared.size(), c.kept);
    // The result of parsing the whole document first is the yardstick; the expected count guards
    // against both ways losing the same rows.
    EXPECT_EQ(request->bars->prepared, prepare_daily_bars(document["bars"]));
    document.erase("bars");
    EXPECT_EQ(request->rest, document);
  }
  EXPECT_FALSE(CloudMarketGateway::read_trend_life_request(R"({"bars":[1,]})"));
  EXPECT_FALSE(CloudMarketGateway::read_trend_life_request(""));
}

TEST_F(TrendLifeTest, RejectedCodeFailsBeforeAnyAttempt) {
  // One digit short, empty, and six characters with a letter. The reference is ready and the bars
  // suffice, so nothing but the code can stop the request.
  for (const char* code : {"12345", "", "60000a"}) {
    EXPECT_THROW(gateway(true).fetch_trend_life(code, "stock", testing::walk_bars(300)),
                 ValidationError);
  }
  EXPECT_TRUE(cloud_.urls().empty());
  EXPECT_FALSE(fs::exists(cache_));
}

}  // namespace
}  // namespace corvanel
