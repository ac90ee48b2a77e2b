// GET and POST /api/trend-life and GET /api/client/atr-channel through the
// real server on a loopback port, with the cloud as a substitute transport.
#include "server/analytics_routes.h"

#include <cmath>
#include <fstream>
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
#include "testing/trend_reference.h"

namespace corvanel {
namespace {

constexpr const char* kUnreachable = "无法连接云端服务";
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;

// `count` daily cloud bars, 10.0 to 10.0 + count - 1, one a day.
Json cloud_bars(int count) {
  Json bars = Json::array();
  for (int i = 0; i < count; ++i) {
    char date[16];
    // Months are given 28 days so that each date exists: index 19 is 2024-01-20 and index 28 is
    // 2024-02-01. This holds for up to 336 bars, after which the month would pass 12.
    std::snprintf(date, sizeof date, "2024-%02d-%02d", 1 + i / 28, 1 + i % 28);
    // Each close is one above the last and each bar spans close - 1 to close + 1. Both high minus
    // low and high minus the previous close are then 2, which makes the true range easy to
    // predict.
    double close = 10.0 + i;
    bars.push_back({{"trade_date", date},
                    {"open", close},
                    {"high", close + 1},
                    {"low", close - 1},
                    {"close", close}});
  }
  return bars;
}

// Gives each test a real server in its own thread, with an empty cache and a cloud that is
// unreachable until the test sets an answer. The server uses a plain pointer to the gateway, so
// the gateway is declared first and destroyed after it.
class AnalyticsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reference_file_ = cache_.path() / "trend-reference.json";
    testing::write_trend_reference(reference_file_);
    gateway_ = std::make_unique<CloudMarketGateway>(
        "http://cloud.test", cache_.path() / "cache", [] { return std::nullopt; },
        GatewayOptions{12.0, cloud_.transport()},
        std::make_shared<LocalTrendReference>(reference_file_));
    // Port 0 lets the system choose a free port; requests ask the server which one it got.
    server_ = build_server(0, gateway_.get(), web_.path());
    // serve_forever blocks until shutdown, hence the thread.
    thread_ = std::thread([this] { server_->serve_forever(std::chrono::milliseconds(50)); });
  }
  void TearDown() override {
    // The order matters: joining before shutdown would wait forever on serve_forever, and
    // destroying a thread that was not joined ends the process.
    server_->shutdown();
    server_->close();
    thread_.join();
  }
  // (status, parsed JSON body); null when the body is not JSON.
  std::pair<int, Json> call(std::string_view method, std::string_view target,
                            std::string_view body = "", std::string_view extra = "") {
    testing::Reply reply = testing::request(server_->port(), method, target, extra, body);
    // Checked with EXPECT because ASSERT cannot be used in a function that returns a value; the
    // caller then gets a null document.
    std::optional<Json> value = parse_json(reply.body);
    EXPECT_TRUE(value) << reply.raw.substr(0, 300);
    return {reply.status, value.value_or(Json())};
  }
  std::pair<int, Json> post(const Json& body) {
    return call("POST", "/api/trend-life", write_json(body));
  }

  testing::WebFolder web_;
  testing::TempFolder cache_;
  std::filesystem::path reference_file_;
  testing::SubstituteCloud cloud_;
  std::unique_ptr<CloudMarketGateway> gateway_;
  std::unique_ptr<KlineServer> server_;
  std::thread thread_;
};

Json failure(const std::string& error) {
  return {{"ok", false}, {"error", error}};
}

TEST_F(AnalyticsRoutesTest, TrendLifeGetAsksTheCloud) {
  // Five digits are refused as a code, and so is a missing code, before the cloud matters.
  EXPECT_EQ(call("GET", "/api/trend-life?code=60000"),
            std::make_pair(400, failure("请输入6位证券代码")));
  EXPECT_EQ(call("GET", "/api/trend-life").first, 400);

  // The message joins two reasons: the local analysis has no bars, since a GET brings none, and
  // the cloud cannot be reached.
  EXPECT_EQ(call("GET", "/api/trend-life?code=600000"),
            std::make_pair(503, failure("趋势寿命暂不可用：当前图表尚未提供有效日K；" +
                                        std::string(kUnreachable))));

  Json document = {{"security_id", "XSHE:000001"},
                   {"data_date", "2024-05-31"},
                   {"levels", {{{"level", "medium"}}}}};
  cloud_.answer_data(document);
  // The encoded space before the code is trimmed. With type=index, 000001 belongs to Shanghai, so
  // the document for XSHE:000001 does not fit the request.
  auto [status, reply] = call("GET", "/api/trend-life?code=%20000001&type=index");
  EXPECT_EQ(status, 503);  // an index 000001 is XSHG:000001: not the document's id
  EXPECT_EQ(cloud_.last_url(), "http://cloud.test/api/v1/analysis/trend-life/XSHG:000001");
  EXPECT_EQ(reply["error"], "趋势寿命暂不可用：当前图表尚未提供有效日K；趋势寿命返回结构无效");

  // The same document now fits, because without a type the code is read as a stock, which gives
  // XSHE:000001.
  auto [ok, fresh] = call("GET", "/api/trend-life?code=000001");
  EXPECT_EQ(ok, 200);
  // Compared as written text, so the order of the members is checked too.
  EXPECT_EQ(write_json(fresh),
            write_json({{"ok", true}, {"result", document}, {"cached", false}, {"stale", false}}));
}

// Valid JSON without an array under "bars" gets the first message, whatever its outer type. A body
// that is not JSON, or a code that is no security code, gets the second. The code 0 counts as
// empty and so ends there as well.
TEST_F(AnalyticsRoutesTest, TrendLifePostRefusesBadRequests) {
  const std::pair<std::string, const char*> cases[] = {
      {R"({"code": "600000"})", "趋势寿命请求缺少日K"},
      {R"({"code": "600000", "bars": {"0": 1}})", "趋势寿命请求缺少日K"},
      {R"({"code": "600000", "bars": null})", "趋势寿命请求缺少日K"},
      {R"([{"bars": []}])", "趋势寿命请求缺少日K"},
      {"\"bars\"", "趋势寿命请求缺少日K"},
      {"{not json", "趋势寿命请求内容无效"},
      {"", "趋势寿命请求内容无效"},
      {"\xEF\xBB\xBF{\"bars\": []}", "趋势寿命请求内容无效"},
      {"{\"bars\": [], \"code\": \"\xFF\"}", "趋势寿命请求内容无效"},
      {R"({"bars": [], "code": "12345"})", "趋势寿命请求内容无效"},
      {R"({"bars": [], "code": 0})", "趋势寿命请求内容无效"},
      // Nesting far beyond any real document, a lone surrogate, a number
      // that only looks like one: none of them is JSON.
      {std::string(40000, '['), "趋势寿命请求内容无效"},
      {R"({"code": "600000", "bars": )" + std::string(40000, '[') + std::string(40000, ']') + "}",
       "趋势寿命请求内容无效"},
      {R"({"code": "600000", "bars": [], "type": "\udc00"})", "趋势寿命请求内容无效"},
      {R"({"code": "600000", "bars": [Infe308]})", "趋势寿命请求内容无效"},
  };
  for (const auto& [body, error] : cases) {
    EXPECT_EQ(call("POST", "/api/trend-life", body), std::make_pair(400, failure(error))) << body;
  }
  // None of these requests may reach the cloud.
  EXPECT_TRUE(cloud_.urls().empty());
}

TEST_F(AnalyticsRoutesTest, TrendLifePostComputesLocallyThenGetServesTheStoredResult) {
  Json bars = testing::walk_bars(300);
  std::filesystem::path stored_path =
      snapshot_path(gateway_->cache_root(), "XSHG:600000", "trend-life", 1, std::nullopt);
  auto [status, reply] = post({{"code", 600000}, {"bars", bars}});
  ASSERT_EQ(status, 200) << reply;
  EXPECT_EQ(reply["calculation_mode"], "local");
  EXPECT_EQ(reply["result"]["security_id"], testing::kReferenceTarget);
  // Stored before the reply was sent, also when the result was cached.
  for (int round = 0; round < 20; ++round) {
    std::optional<Json> snapshot = parse_json(read_file(stored_path).value_or(""));
    ASSERT_TRUE(snapshot) << "round " << round << ": no trend-life snapshot with the reply";
    EXPECT_EQ((*snapshot)["result"]["levels"], reply["result"]["levels"]);
    std::filesystem::remove(stored_path);
    EXPECT_EQ(post({{"code", "600000"}, {"bars", bars}}).first, 200);
  }
  EXPECT_EQ(post({{"code", "600000"}, {"type", ""}, {"bars", bars}}).second["cached"], true);
  EXPECT_TRUE(cloud_.urls().empty());

  auto [stored_status, stored] = call("GET", "/api/trend-life?code=600000");
  EXPECT_EQ(stored_status, 200);
  EXPECT_EQ(stored["cached"], true);
  EXPECT_EQ(stored["stale"], true);
  EXPECT_EQ(stored["fallback_error"], kUnreachable);
  EXPECT_EQ(stored["result"]["levels"], reply["result"]["levels"]);
}

// A reference whose volatilities hold NaN and Infinity (the file may carry
// those words) gives a document whose peers' figures are null in the reply
// and in the stored result, which a browser's JSON.parse can read.
TEST_F(AnalyticsRoutesTest, NonFiniteVolatilitiesReachPageAndSnapshotAsNull) {
  Json file = *parse_json(*read_file(reference_file_));
  file["volatility_60"]["XSHE:100001"] = std::nan("");
  file["volatility_60"]["XSHE:100002"] = INFINITY;
  std::ofstream(reference_file_, std::ios::binary) << write_json(file, JsonStyle::kIndented);

  testing::Reply reply =
      testing::request(server_->port(), "POST", "/api/trend-life", "",
                       write_json({{"code", "600000"}, {"bars", testing::walk_bars(300)}}));
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  EXPECT_NE(reply.body.find(R"({"stock_code": "XSHE:100001", "volatility_60": null, )"
                            R"("distance": null})"),
            std::string::npos);
  EXPECT_NE(reply.body.find(R"({"stock_code": "XSHE:100002", "volatility_60": null, )"
                            R"("distance": null})"),
            std::string::npos);
  std::optional<std::string> stored =
      read_file(cache_.path() / "cache/cloud_market/XSHG_600000/trend-life/latest_1.json");
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(R"("stock_code":"XSHE:100002","volatility_60":null,"distance":null)"),
            std::string::npos);
  auto [stale_status, stale] = call("GET", "/api/trend-life?code=600000");
  EXPECT_EQ(stale_status, 200);
  for (const std::string& text : {reply.body, *stored}) {
    EXPECT_EQ(text.find("NaN"), std::string::npos);
    EXPECT_EQ(text.find("Infinity"), std::string::npos);
  }
}

// Whatever the posted bars hold, the request ends in a JSON reply: the local
// analysis fails and the cloud is asked.
TEST_F(AnalyticsRoutesTest, TrendLifePostSurvivesHostileBars) {
  std::string many_junk = "[";
  while (many_junk.size() < kBodyLimit - 200) many_junk += "1,\"x\",[],{},";
  many_junk += "null]";
  const std::string cases[] = {
      R"({"code": "600000", "bars": [1, "x", null, [], true]})",
      R"({"code": "600000", "bars": [{"date": "2024-01-02", "open": "abc", "high": "1e999",)"
      R"( "low": NaN, "close": Infinity}, {"date": 5, "close": -Infinity}]})",
      R"({"code": "600000", "bars": [{"date": "2024-01-02", "open": "10", "high": "11",)"
      R"( "low": "9", "close": "10.5"}]})",
      R"({"code": "600000", "bars": )" + many_junk + "}",
  };
  for (const std::string& body : cases) {
    auto [status, reply] = call("POST", "/api/trend-life", body);
    EXPECT_EQ(status, 503) << body.substr(0, 200);
    EXPECT_EQ(reply["error"],
              "趋势寿命暂不可用：当前股票日K不足250条；" + std::string(kUnreachable));
  }
}

// A body is read up to 4 MiB and no further: the route answers from those
// bytes, and the client can read that answer although it sent more.
TEST_F(AnalyticsRoutesTest, TrendLifePostReadsTheFirstFourMebibytesAndAnswers) {
  std::string document = write_json({{"code", "600000"}, {"bars", Json::array()}});
  const std::pair<std::string, int> cases[] = {
      {std::string(kBodyLimit + 1, ' '), 400},
      {document + std::string(kBodyLimit - document.size(), ' ') + "garbage", 503},
      {"{\"code\": \"600000\", \"bars\": [" + std::string(kBodyLimit, ' ') + "]}", 400},
  };
  for (const auto& [body, status] : cases) {
    auto [answered, reply] = call("POST", "/api/trend-life", body);
    EXPECT_EQ(answered, status);
    if (status == 400) {
      EXPECT_EQ(reply, failure("趋势寿命请求内容无效"));
    }
  }
}

// An empty address and no reference leave the gateway with neither source, so GET and POST must
// give the same two reasons.
TEST_F(AnalyticsRoutesTest, TrendLifeWithoutReferenceOrCloud) {
  CloudMarketGateway bare("", cache_.path() / "other", [] { return std::nullopt; });
  std::unique_ptr<KlineServer> server = build_server(0, &bare, web_.path());
  std::thread thread([&] { server->serve_forever(std::chrono::milliseconds(50)); });
  const std::string expected =
      "趋势寿命暂不可用：本地趋势参考库尚未安装；客户端尚未配置云端数据服务";
  testing::Reply get = testing::request(server->port(), "GET", "/api/trend-life?code=600000");
  testing::Reply post = testing::request(server->port(), "POST", "/api/trend-life", "",
                                         R"({"code": "600000", "bars": []})");
  // The thread refers to the local server, so it is stopped and joined before the server goes out
  // of scope.
  server->shutdown();
  server->close();
  thread.join();
  for (const testing::Reply& reply : {get, post}) {
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(parse_json(reply.body), failure(expected));
  }
}

TEST_F(AnalyticsRoutesTest, AtrChannelStatuses) {
  EXPECT_EQ(call("GET", "/api/client/atr-channel?code=60051"),
            std::make_pair(400, failure("请输入6位证券代码")));
  // The code is checked before any request goes out.
  EXPECT_TRUE(cloud_.urls().empty());

  // Nothing is stored for this code yet, so an unreachable cloud leaves no bars at all.
  auto [down, unavailable] = call("GET", "/api/client/atr-channel?code=600519");
  EXPECT_EQ(down, 503);
  EXPECT_EQ(unavailable["error"], "云端行情暂不可用：" + std::string(kUnreachable));
  EXPECT_EQ(unavailable["data_status"]["state"], "unavailable");

  // A true range needs the previous close, so 14 ranges take 15 bars; 14 bars are one too few.
  cloud_.answer_data(Json{{"items", cloud_bars(14)}});
  EXPECT_EQ(call("GET", "/api/client/atr-channel?code=300750"),
            std::make_pair(422, failure("至少需要 15 根有效日 K 才能计算 ATR_14")));
  Json zero = cloud_bars(20);
  // Only the last of the 20 bars is spoiled, so the count suffices and the prices are what is
  // refused.
  zero[19]["open"] = 0;
  zero[19]["low"] = 0;
  cloud_.answer_data(Json{{"items", zero}});
  EXPECT_EQ(call("GET", "/api/client/atr-channel?code=300750"),
            std::make_pair(422, failure("日 K 包含无效 OHLC 数据")));

  // 20 bars, closes 10 ... 29: every true range is 2, the last close 29.
  cloud_.answer_data(Json{{"items", cloud_bars(20)}});
  auto [status, reply] = call("GET", "/api/client/atr-channel?code=300750&type=stock");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(cloud_.last_url(),
            "http://cloud.test/api/v1/market/kline/XSHE:300750?period=1d&limit=80");
  std::vector<std::string> keys;
  for (const auto& entry : reply.items()) keys.push_back(entry.key());
  // Compares the keys as a list, so a change in their order fails as well.
  EXPECT_EQ(keys, std::vector<std::string>({"ok", "channel", "data_status", "cached"}));
  const Json& channel = reply["channel"];
  EXPECT_EQ(channel["code"], "300750");
  // The last bar has index 19, which cloud_bars dates the 20th of January.
  EXPECT_EQ(channel["source_date"], "2024-01-20");
  EXPECT_DOUBLE_EQ(channel["atr14"].get<double>(), 2.0);
  // The last close of 29 plus 20 percent, 34.8: codes beginning with 300 have a daily limit of 20
  // percent.
  EXPECT_NEAR(channel["limit_up"].get<double>(), 29 * 1.2, 1e-9);
  EXPECT_EQ(channel["market_risk"], "未接入");
  EXPECT_EQ(reply["data_status"]["state"], "fresh");
  EXPECT_EQ(reply["cached"], false);

  // The gateway's snapshot of that request serves when the cloud is gone.
  cloud_.go_away();
  auto [cached_status, cached] = call("GET", "/api/client/atr-channel?code=300750");
  EXPECT_EQ(cached_status, 200);
  // The channel is built again from the stored bars and has to match the fresh one exactly; only
  // the status members tell the two replies apart.
  EXPECT_EQ(cached["channel"], channel);
  EXPECT_EQ(cached["cached"], true);
  EXPECT_EQ(cached["data_status"]["state"], "cached");
  EXPECT_EQ(cached["data_status"]["fallback_error"], kUnreachable);
}

}  // namespace
}  // namespace corvanel
