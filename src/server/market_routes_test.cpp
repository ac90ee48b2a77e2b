/*
 * Runs the market routes end to end: a GET over real HTTP reaches a server with a real gateway,
 * whose transport is a substitute cloud. A test calls start() first, sets what the cloud answers,
 * then checks the status and JSON of the reply and often the URL the gateway asked for. After
 * go_away() the cloud cannot be reached, and replies come from the snapshots in the cache folder
 * or fail with 503.
 */
#include "server/market_routes.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "market/cloud_market_gateway.h"
#include "market/snapshot_cache.h"
#include "server/kline_server.h"
#include "testing/running_server.h"
#include "testing/substitute_cloud.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {

namespace fs = std::filesystem;

// The order of the members matters: they are destroyed from the last to the first, so the server
// goes before the gateway it points to, and the gateway before the cloud and the folder it uses.
class MarketRoutesTest : public ::testing::Test {
 protected:
  // Called by each test rather than by SetUp, so that a test can choose the cloud address; an
  // empty one stands for a client without a configured cloud.
  void start(const std::string& cloud_base = "http://cloud.test") {
    gateway_ = std::make_unique<CloudMarketGateway>(
        cloud_base, cache_.path(), [] { return std::nullopt; },
        GatewayOptions{12.0, cloud_.transport()});
    // Port 0 lets the system pick a free port; get() asks the server which one it is.
    server_ = build_server(0, gateway_.get(), web_.path());
    // serve_forever blocks until shutdown(), so it needs a thread of its own.
    thread_ = std::thread([this] { server_->serve_forever(std::chrono::milliseconds(50)); });
  }
  void TearDown() override {
    // Without start() there is no server to stop and no thread to join.
    if (!server_) return;
    // Ends serve_forever; without it join() would wait forever, and a thread left unjoined would
    // end the program when it is destroyed.
    server_->shutdown();
    server_->close();
    thread_.join();
  }
  // (status, parsed body) of a GET through real HTTP.
  std::pair<int, Json> get(const std::string& target) {
    // Gives back error statuses like any other, so 400, 404 and 503 replies can be checked with
    // their bodies.
    auto [status, body] = default_transport()(
        "http://127.0.0.1:" + std::to_string(server_->port()) + target, 5.0, {});
    std::optional<Json> value = parse_json(body);
    EXPECT_TRUE(value) << body;
    return {status, value.value_or(Json())};
  }

  testing::WebFolder web_;
  testing::TempFolder cache_;
  testing::SubstituteCloud cloud_;
  std::unique_ptr<CloudMarketGateway> gateway_;
  std::unique_ptr<KlineServer> server_;
  std::thread thread_;
};

// The first query shows each value being put in order: the space before 600519 is dropped, WEEK
// becomes week for the page and 1w for the cloud, limit=abc falls back to 500, and an end_date of
// one space (+) adds no "before".
TEST_F(MarketRoutesTest, KlineQueryReadAndStatuses) {
  start();
  cloud_.answer_data(
      {{"items", {{{"date", "2024-01-02"}, {"open", 1}, {"high", 2}, {"low", 1}, {"close", 2}}}}});
  auto [status, reply] = get("/api/chart/kline?code=%20600519&period=WEEK&limit=abc&end_date=+");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply["period"], "week");
  EXPECT_EQ(cloud_.last_url(),
            "http://cloud.test/api/v1/market/kline/XSHG:600519?period=1w&limit=500");

  get("/api/chart/kline?code=000001&type=index&limit=-5&end_date=2024-01-31");
  // A limit of -5 is raised to 1, and end_date travels as "before".
  EXPECT_EQ(
      cloud_.last_url(),
      "http://cloud.test/api/v1/market/kline/XSHG:000001?period=1d&limit=1&before=2024-01-31");

  EXPECT_EQ(get("/api/chart/kline?code=60051"),
            std::make_pair(400, Json({{"ok", false}, {"error", "请输入6位证券代码"}})));
  // An absent code is refused like the five digits above.
  EXPECT_EQ(get("/api/chart/kline").first, 400);

  cloud_.go_away();
  auto [down, unavailable] = get("/api/chart/kline?code=600000");
  EXPECT_EQ(down, 503);
  EXPECT_EQ(unavailable["error"], "云端行情暂不可用：无法连接云端服务");
  EXPECT_EQ(unavailable["data_status"].size(), 4u);
}

// The snapshot of a fresh answer is on disk when the page has the reply, and
// it is what the next request serves once the cloud is gone.
TEST_F(MarketRoutesTest, KlineSnapshotIsStoredBeforeTheReply) {
  start();
  cloud_.answer_data(
      {{"items",
        {{{"date", "2024-01-02"}, {"open", 1}, {"high", 2}, {"low", 1}, {"close", 2}},
         {{"date", "2024-01-03"}, {"open", 2}, {"high", 3}, {"low", 1}, {"close", 3}}}}});
  // The key has to match what the route passes on for a bare code: day as 1d, its default limit of
  // 500 and no end date.
  fs::path path = snapshot_path(gateway_->cache_root(), "XSHG:600519", "1d", 500, std::nullopt);
  // A snapshot written just after the reply could still be found in a single round by luck; twenty
  // make that unlikely. Removing the file first ensures that what is read belongs to this round.
  for (int round = 0; round < 20; ++round) {
    fs::remove(path);
    auto [status, reply] = get("/api/chart/kline?code=600519");
    ASSERT_EQ(status, 200);
    std::optional<std::string> stored = read_file(path);
    ASSERT_TRUE(stored) << "round " << round << ": no snapshot when the reply arrived";
    std::optional<Json> snapshot = parse_json(*stored);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["bars"], reply["bars"]);
  }
  std::string written = *read_file(path);
  cloud_.go_away();
  auto [status, stale] = get("/api/chart/kline?code=600519");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(stale["stale"], true);
  EXPECT_EQ(stale["bars"].size(), 2u);
  // Serving the stored bars leaves the snapshot unchanged, byte for byte.
  EXPECT_EQ(read_file(path), written);
}

// The string "junk" is skipped, 600000 does not match, and the number 600519 does. That item has
// neither name nor type, so its name falls back to the code and its type to the query's etf.
TEST_F(MarketRoutesTest, SecurityPicksTheMatchingItem) {
  start();
  Json first = {{"code", "600000"}, {"name", "浦发银行"}, {"security_type", "stock"}};
  Json second = {{"code", 600519}};
  cloud_.answer_data({{"items", {"junk", first, second}}});
  auto [status, reply] = get("/api/chart/security?code=600519&type=etf");
  EXPECT_EQ(status, 200);
  // Compared as text, which also fixes the order of the keys and shows the code unquoted, still a
  // number.
  EXPECT_EQ(write_json(reply),
            R"({"ok": true, "found": true, "name": 600519, "type": "etf", "code": 600519, )"
            R"("security": {"code": 600519}, "data_status": )" +
                write_json(reply["data_status"]) + "}");
  EXPECT_EQ(cloud_.last_url(), "http://cloud.test/api/v1/securities/search?q=600519&limit=10");

  cloud_.answer_data({{"items", {first, second}}});
  // No item matches 000001, so the first one answers.
  auto [other, fallback] = get("/api/chart/security?code=000001");
  EXPECT_EQ(other, 200);
  EXPECT_EQ(fallback["name"], "浦发银行");
  EXPECT_EQ(fallback["type"], "stock");

  cloud_.answer_data({{"items", {"junk", first}}});
  // Nothing matches here either, but the first item is a string, which cannot be described: 404.
  EXPECT_EQ(get("/api/chart/security?code=1").first, 404);
  cloud_.answer_data({{"items", Json::array()}});
  EXPECT_EQ(get("/api/chart/security?code=000001"),
            std::make_pair(404, Json({{"ok", false}, {"error", "未找到该标的"}})));
  // An empty code fails in the search itself, so the reply is 503 and not 404.
  EXPECT_EQ(
      get("/api/chart/security?code="),
      std::make_pair(503, Json({{"ok", false}, {"error", "请输入股票、ETF或指数代码/名称"}})));
}

TEST_F(MarketRoutesTest, SearchAnswersTheGatewayReply) {
  start();
  Json item = {{"code", "600519"}, {"name", "贵州茅台"}, {"security_type", "stock"}};
  cloud_.answer_data({{"items", {item}}});
  auto [status, reply] = get("/api/chart/search?q=%E8%B4%B5%E5%B7%9E");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply["items"], Json::array({item}));
  EXPECT_EQ(reply["cached"], false);
  EXPECT_EQ(reply["data_status"]["state"], "fresh");
  // The query is decoded on the way in and encoded again for the cloud.
  EXPECT_EQ(cloud_.last_url(),
            "http://cloud.test/api/v1/securities/search?q=%E8%B4%B5%E5%B7%9E&limit=10");

  get("/api/chart/search?q=600&limit=3");
  EXPECT_EQ(cloud_.last_url(), "http://cloud.test/api/v1/securities/search?q=600&limit=3");

  // The cloud gone: the stored answer of the same query and limit, marked cached.
  cloud_.go_away();
  auto [cached_status, cached] = get("/api/chart/search?q=%E8%B4%B5%E5%B7%9E");
  EXPECT_EQ(cached_status, 200);
  EXPECT_EQ(cached["cached"], true);
  EXPECT_EQ(cached["data_status"]["fallback_error"], "无法连接云端服务");
  // 601 was not searched before the cloud went, so there is no stored answer to fall back on.
  EXPECT_EQ(get("/api/chart/search?q=601"),
            std::make_pair(
                503, Json({{"ok", false}, {"error", "云端证券目录暂不可用：无法连接云端服务"}})));
  EXPECT_EQ(
      get("/api/chart/search?q=+"),
      std::make_pair(503, Json({{"ok", false}, {"error", "请输入股票、ETF或指数代码/名称"}})));
}

// The browser's JSON.parse refuses NaN and Infinity, and a stored reply
// that holds them would keep the panel broken while the cloud is down: the
// fresh reply, the snapshot and the stale reply carry null there.
TEST_F(MarketRoutesTest, NonFiniteFiguresReachPageAndSnapshotAsNull) {
  start();
  // Given as raw text, because NaN and Infinity are not valid JSON.
  cloud_.answer(R"({"api_version":"v1","data":{"items":[{"code":"600519","name":"贵州茅台",)"
                R"("lot_size":NaN,"ratio":[Infinity,-Infinity,1.5]}]}})");
  // The body as sent, unparsed, so that the spelling of the figures can be checked.
  auto body = [&](const std::string& target) {
    return default_transport()("http://127.0.0.1:" + std::to_string(server_->port()) + target, 5.0,
                               {})
        .second;
  };
  const std::string expected_item =
      R"({"code": "600519", "name": "贵州茅台", "lot_size": null, "ratio": [null, null, 1.5]})";
  std::string fresh = body("/api/chart/security?code=600519");
  EXPECT_NE(fresh.find(R"("security": )" + expected_item), std::string::npos) << fresh;
  std::string search = body("/api/chart/search?q=600519");
  EXPECT_NE(search.find(R"("items": [)" + expected_item + "]"), std::string::npos) << search;

  // Both requests above searched for 600519 with limit 10, which is the snapshot read here. It is
  // written without spaces, unlike the replies.
  std::optional<std::string> snapshot =
      read_file(cache_.path() / "cloud_market/search_600519/catalog/latest_10.json");
  ASSERT_TRUE(snapshot);
  EXPECT_NE(snapshot->find(R"("lot_size":null,"ratio":[null,null,1.5])"), std::string::npos)
      << *snapshot;

  cloud_.go_away();
  std::string stale = body("/api/chart/security?code=600519");
  EXPECT_NE(stale.find(R"("security": )" + expected_item), std::string::npos) << stale;
  for (const std::string& text : {fresh, search, *snapshot, stale}) {
    EXPECT_EQ(text.find("NaN"), std::string::npos) << text;
    EXPECT_EQ(text.find("Infinity"), std::string::npos) << text;
  }
}

TEST_F(MarketRoutesTest, DataStatus) {
  start();
  cloud_.answer_data({{"latest", "2024-05-06"}});
  EXPECT_EQ(get("/api/client/data-status"),
            std::make_pair(200, Json({{"ok", true}, {"data", {{"latest", "2024-05-06"}}}})));
}

TEST_F(MarketRoutesTest, DataStatusWithoutCloud) {
  start("");
  EXPECT_EQ(get("/api/client/data-status"),
            std::make_pair(503, Json({{"ok", false}, {"error", "客户端尚未配置云端数据服务"}})));
}

}  // namespace
}  // namespace corvanel
