/*
 * Drives the server over real loopback sockets and checks its replies, down to the status line,
 * the header order and the body bytes. The KlineServerTest cases share one running server and web
 * folder; the other tests make their own, because they replace handler hooks, change files on disk
 * or stop the server. Hooks are set between building the server and serving: the port is bound by
 * then, but no request is answered yet. The later tests put a deliberately slow stub cloud behind
 * the gateway, to check that waiting requests neither starve other routes nor hold up a shutdown.
 * Where a test runs the serving thread itself, it calls shutdown and close before it joins that
 * thread.
 */
#include "server/kline_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "market/cloud_market_gateway.h"
#include "server/kline_server_connections.h"
#include "testing/running_server.h"
#include "testing/stub_server.h"
#include "testing/subprocess.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {

using testing::parse_reply;
using testing::request;
using testing::RunningServer;
using testing::WebFolder;

// Must equal the route's JSON byte for byte, with the spaces after colons and commas. The 12
// Chinese characters take 36 bytes in UTF-8, so the whole is 62 bytes though only 38 characters;
// the expected Content-Length is the byte count.
constexpr std::string_view kFocusBody = R"({"ok": false, "error": "研究数据云端接口尚未发布"})";

// One server serves all the cases of this fixture, so a case must leave the web folder and the
// handler hooks as it found them. A test that changes either makes its own RunningServer.
class KlineServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    web_ = new WebFolder();
    server_ = new RunningServer(web_->path());
    server_->start();
  }
  static void TearDownTestSuite() {
    // The server goes first: it serves files from the folder, which must stay until the server has
    // ended.
    delete server_;
    delete web_;
  }
  static int port() { return server_->port(); }

  // Plain pointers, so that both objects live exactly from SetUpTestSuite to TearDownTestSuite and
  // not from program start to program exit.
  static WebFolder* web_;
  static RunningServer* server_;
};
WebFolder* KlineServerTest::web_ = nullptr;
RunningServer* KlineServerTest::server_ = nullptr;

TEST_F(KlineServerTest, RoutesByNormalisedPathWithoutDecodingOrCaseFolding) {
  struct Case {
    std::string target;
    int status;
    std::string content_type;  // of a 200 reply
  };
  // The query is cut off, then trailing slashes: "/kline//" becomes "/kline", and "?tab=x" leaves
  // an empty path that counts as "/". Nothing is decoded, so "/kline%2F" stays as it is and
  // matches no route. "/kline/missing.js" shows that "/kline" is matched whole, not as a prefix.
  const Case cases[] = {
      {"/kline", 200, "text/html"},
      {"/kline/", 200, "text/html"},
      {"/kline//", 200, "text/html"},
      {"/kline?code=600519&period=daily", 200, "text/html"},
      {"/", 200, "text/html"},
      {"?tab=x", 200, "text/html"},  // empty path
      {kChartLibraryRoute, 200, "text/javascript"},
      {"/help/deepseek-api-key", 200, "application/pdf"},
      {"/KLINE", 404, ""},
      {"/%6Bline", 404, ""},  // the routes compare the path as sent
      {"/kline%2F", 404, ""},
      {"/api/client/data%2Dstatus", 404, ""},
      {"/kline/missing.js", 404, ""},
      {"/api/chart/nothing", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    testing::Reply reply = request(port(), "GET", c.target);
    ASSERT_EQ(reply.status, c.status);
    // What follows describes a served file, so a 404 is checked by its status alone.
    if (c.status != 200) continue;
    EXPECT_EQ(reply.header("Content-Type"), c.content_type);
    EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    // The content type tells which file was asked for; what is neither HTML nor PDF here is the
    // chart library. The library is optional in a WebFolder, and the dereference relies on the
    // default folder having one.
    const std::string& expected = c.content_type == "text/html"         ? web_->page
                                  : c.content_type == "application/pdf" ? web_->guide
                                                                        : *web_->library;
    EXPECT_EQ(reply.body, expected);
  }
}

TEST_F(KlineServerTest, IndustryFocusPrefixAnswersFixedJsonWithByteLengthAndHeaderOrder) {
  // Compared as raw bytes, so that an added header or a changed order fails too, which a lookup by
  // header name would miss.
  std::string expected =
      "HTTP/1.0 503 Service Unavailable\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(kFocusBody.size()) +
      "\r\n"
      "Cache-Control: no-store\r\n"
      "\r\n" +
      std::string(kFocusBody);
  // The prefix need not end at a slash: "/api/industry_focusx" matches as well, and its query
  // plays no part.
  for (std::string target :
       {"/api/industry_focus", "/api/industry_focus/sectors", "/api/industry_focusx?x=1"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(request(port(), "GET", target).raw, expected);
  }
}

TEST_F(KlineServerTest, OtherMethodsAreRefused) {
  struct Case {
    std::string method;
    std::string target;
    std::string status_line;
    bool has_body;
  };
  // A method that the route table uses somewhere, such as POST or DELETE, gets 405 on a path that
  // lacks it. A method the server does not know at all gets 501. Methods are compared with case,
  // so "get" is unknown.
  const Case cases[] = {
      {"POST", "/kline", "HTTP/1.0 405 Method Not Allowed", true},
      {"POST", "/api/industry_focus", "HTTP/1.0 405 Method Not Allowed", true},
      {"DELETE", "/api/chart/kline", "HTTP/1.0 405 Method Not Allowed", true},
      {"HEAD", "/kline", "HTTP/1.0 501 Unsupported method ('HEAD')", false},
      {"PUT", "/kline", "HTTP/1.0 501 Unsupported method ('PUT')", true},
      {"get", "/kline", "HTTP/1.0 501 Unsupported method ('get')", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    testing::Reply reply = request(port(), c.method, c.target);
    EXPECT_EQ(reply.status_line, c.status_line);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    ASSERT_TRUE(reply.header("Content-Length"));
    // The HEAD reply announces the length of the body it leaves out, so its length is not zero
    // although its body is empty.
    EXPECT_NE(*reply.header("Content-Length"), "0");
    EXPECT_EQ(reply.body.empty(), !c.has_body);
    if (c.has_body) {
      EXPECT_EQ(*reply.header("Content-Length"), std::to_string(reply.body.size()));
    }
  }
}

TEST_F(KlineServerTest, MalformedRequestsAreRefusedAndServingGoesOn) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // The same 70 KiB gives 414 in the request line but 431 in a header. The last three cases mark
  // the other side of the border: a tab inside a value, a request without headers and raw
  // non-UTF-8 bytes in the query are all accepted.
  const Case cases[] = {
      {"request line", "GARBAGE\r\n\r\n", 400},
      {"version", "GET /kline HTTP/x\r\n\r\n", 400},
      {"header without colon", "GET /kline HTTP/1.0\r\nNo colon here\r\n\r\n", 400},
      {"request line too long", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.0\r\n\r\n", 414},
      {"headers too large",
       "GET /kline HTTP/1.0\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n", 431},
      {"method not a token", "G(T /kline HTTP/1.0\r\n\r\n", 400},
      {"two spaces", "GET  /kline HTTP/1.0\r\n\r\n", 400},
      {"control character in target", "GET /kl\x01ine HTTP/1.0\r\n\r\n", 400},
      {"space before colon", "GET /kline HTTP/1.0\r\nHost : x\r\n\r\n", 400},
      {"folded header", "GET /kline HTTP/1.0\r\nX-A: 1\r\n 2\r\n\r\n", 400},
      {"bare line feed in a header", "GET /kline HTTP/1.0\r\nX-A: 1\n2\r\n\r\n", 400},
      {"control character in a value", "GET /kline HTTP/1.0\r\nX-A: \x7f\r\n\r\n", 400},
      {"empty header name", "GET /kline HTTP/1.0\r\n: x\r\n\r\n", 400},
      {"tab in a value", "GET /kline HTTP/1.0\r\nX-A: a\tb\r\n\r\n", 200},
      {"request line only", "GET /kline HTTP/1.1\r\n\r\n", 200},
      {"raw non-UTF-8 query", "GET /kline?code=\xff\xfe%FF HTTP/1.0\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Reply reply = parse_reply(testing::round_trip(port(), c.bytes));
    EXPECT_EQ(reply.status, c.status);
    // Asked after each case and not once at the end, so that a case that stops the server from
    // serving is named by the trace.
    EXPECT_EQ(request(port(), "GET", "/kline").status, 200);
  }
}

// A request that comes after the server has accepted its connection, whole
// or in pieces, is answered as one that came with it, on whichever thread
// its route calls for.
TEST_F(KlineServerTest, ARequestThatComesAfterItsConnectionIsAnswered) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // each sent after a pause
    int status;
    bool page;
  };
  // The page is a from_memory route and the AI configuration is not, so the two take different
  // ways through the server's threads. The refusals have no route to choose a thread by.
  const Case cases[] = {
      {"the page", {"GET /kline HTTP/1.0\r\n\r\n"}, 200, true},
      {"the page in three pieces", {"GET /kl", "ine HTTP/1.0\r\n", "\r\n"}, 200, true},
      {"a route that may wait", {"GET /api/client/ai-config HTTP/1.0\r\n\r\n"}, 200, false},
      {"a refusal", {"GET /nowhere HTTP/1.0\r\n\r\n"}, 404, false},
      {"a malformed head", {"GARBAGE\r\n\r\n"}, 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SocketHandle fd = testing::connect_loopback(port());
    for (const std::string& piece : c.pieces) {
      // The pause also comes before the first piece, so the connection has time to be accepted
      // while it is still silent.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      testing::send_all(fd, piece);
    }
    // Reads until the server closes the connection, so a reply is taken whole whatever its length.
    testing::Reply reply = parse_reply(testing::receive_all(fd));
    testing::close_socket(fd);
    EXPECT_EQ(reply.status, c.status);
    if (c.page) {
      EXPECT_EQ(reply.body, web_->page);
    }
  }
}

TEST(QueryHelpers, QueryValueAndInteger) {
  WebFolder web;
  RunningServer running(web.path());
  // Replacing do_GET takes the route table out of the way: "/q" is no route, yet it reaches this
  // function.
  running.server().handler_type().do_GET = [](Handler& h) {
    h.send_json({{"code", h.query_value("code", "dflt")}});
  };
  running.start();
  struct OneCase {
    std::string query;
    std::string expected;
  };
  // Pairs with a blank value are dropped before decoding, so "code=&code=600519" gives the second
  // value. "code=%20" is not blank at that point; it decodes to a space, is trimmed and gives an
  // empty string, not the default. Of two values that both count, the first wins.
  const OneCase ones[] = {
      {"code=&code=600519", "600519"},
      {"code=%20", ""},
      {"code=+600519+", "600519"},
      {"code", "dflt"},
      {"other=1", "dflt"},
      {"code=1&code=2", "1"},
      {"code=%E8%8C%85", "茅"},
      {"code=%FF", "\uFFFD"},
  };
  for (const OneCase& c : ones) {
    testing::Reply reply = request(running.port(), "GET", "/q?" + c.query);
    EXPECT_EQ(parse_json(reply.body), Json({{"code", c.expected}})) << c.query;
  }
  struct IntegerCase {
    std::string text;
    long long expected;
  };
  // The whole text must be a decimal integer, with an optional sign and spaces around it. Anything
  // else gives the fallback, here 7: "12.5" is not cut to 12, nor "1e3" to 1.
  const IntegerCase integers[] = {{"abc", 7},   {"12.5", 7}, {"", 7},    {"-5", -5},
                                  {" 42 ", 42}, {"+3", 3},   {"1e3", 7}, {"0x10", 7}};
  for (const IntegerCase& c : integers) {
    EXPECT_EQ(Handler::integer(c.text, 7), c.expected) << c.text;
  }
}

// The gate's path is decoded, the route table's is the target's own.
TEST(RequestPath, TheGateDecodesAndTheRoutesDoNot) {
  struct Case {
    std::string target, gate, route;
  };
  // For "/%6Bline/" the gate sees "/kline/" while the routes see "/%6Bline", which none of them
  // has. Only the route path loses trailing slashes and turns an empty path into "/". Both drop
  // the query and the fragment, neither resolves "..", and a plus sign in a path stays a plus.
  const Case cases[] = {
      {"/kline//?a=1", "/kline//", "/kline"},
      {"?a=1", "", "/"},
      {"///", "///", "/"},
      {"/%6Bline/", "/kline/", "/%6Bline"},
      {"/kline%2F", "/kline/", "/kline%2F"},
      {"/%2e%2E/x#f", "/../x", "/%2e%2E/x"},
      {"/a%FFb", "/a\uFFFDb", "/a%FFb"},
      {"/a+b%2B", "/a+b+", "/a+b%2B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_path(c.target), c.gate) << c.target;
    EXPECT_EQ(route_path(c.target), c.route) << c.target;
  }
}

// The handler API as a route sees it, through the handler type's seams.
TEST(HandlerApi, RequestPartsAndReplyHook) {
  WebFolder web;
  RunningServer running(web.path());
  HandlerType& type = running.server().handler_type();
  auto echo = [](Handler& h) {
    Json query = Json::array();
    // An array of pairs keeps the order of the query and any repeated names, both of which could
    // be lost in an object.
    for (const auto& [name, value] : h.query()) query.push_back({name, value});
    h.send_json({{"method", h.method()},
                 {"target", to_valid_utf8(h.target())},
                 {"path", h.path()},
                 {"query", query},
                 {"agent", h.header("user-agent").value_or("-")},
                 {"body", h.body(1024).value_or("-")}});
  };
  type.do_GET = echo;
  type.do_POST = echo;
  type.end_headers = [](Handler&, Headers& headers) { headers.emplace_back("X-Hook", "1"); };
  running.start();

  testing::Reply get =
      request(running.port(), "GET", "/a/b/?code=%FF&x=&name=a+b\xfe", "User-Agent: probe\r\n");
  // The query drops "x" for its blank value, decodes the plus to a space and replaces both %FF and
  // the raw \xfe. The target keeps its escapes and only has the raw byte replaced. "User-Agent" is
  // found under a lower-case name, and a request without a body gives an empty string, not a
  // missing one.
  EXPECT_EQ(get.body, R"({"method": "GET", "target": "/a/b/?code=%FF&x=&name=a+b�", )"
                      R"("path": "/a/b", "query": [["code", "�"], ["name", "a b�"]], )"
                      R"("agent": "probe", "body": ""})");
  // The last place shows that the hook runs once the reply's own headers are in the list.
  EXPECT_EQ(get.headers.back().first, "X-Hook");

  testing::Reply post = request(running.port(), "POST", "/p?code=1", "", "{\"a\": \"茅台\"}");
  // The query is empty although the target has "?code=1": query() gives a POST no pairs.
  EXPECT_EQ(post.body, R"({"method": "POST", "target": "/p?code=1", "path": "/p", "query": [], )"
                       R"("agent": "-", "body": "{\"a\": \"茅台\"}"})");
  // The hook also runs on the standard error replies.
  testing::Reply refused = request(running.port(), "DELETE", "/p");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.headers.back().first, "X-Hook");
}

TEST(HandlerApi, ErrorInRouteClosesThatConnectionOnly) {
  WebFolder web;
  RunningServer running(web.path());
  HandlerType& type = running.server().handler_type();
  // The capture copies the former do_GET before the assignment replaces it, so paths other than
  // "/boom" still go through the real routes.
  type.do_GET = [inner = type.do_GET](Handler& h) {
    if (h.path() == "/boom") throw std::runtime_error("route failed");
    inner(h);
  };
  running.start();
  // Empty means closed without a single byte: an exception from a route is not turned into an
  // error reply.
  EXPECT_EQ(testing::round_trip(running.port(), "GET /boom HTTP/1.0\r\n\r\n"), "");
  EXPECT_EQ(request(running.port(), "GET", "/kline").status, 200);
}

TEST(KlineServerFiles, MissingLibraryStillBuildsAndItsRoute404s) {
  // Without the second argument's file the server can still be built, whereas a missing page or
  // guide makes build_server throw.
  WebFolder web("<html></html>", std::nullopt);
  RunningServer running(web.path());
  running.start();
  EXPECT_EQ(request(running.port(), "GET", kChartLibraryRoute).status, 404);
  // A file that disappears after start-up is a 404 too.
  std::filesystem::remove(web.path() / utf8_path(kChartPageFile));
  EXPECT_EQ(request(running.port(), "GET", "/kline").status, 404);
}

// Files are served from memory, but always as they are now on disk.
TEST(KlineServerFiles, AChangedOrReplacedFileIsServedAsItNowIs) {
  WebFolder web;
  RunningServer running(web.path());
  running.start();
  std::filesystem::path page = web.path() / utf8_path(kChartPageFile);
  auto served = [&] { return request(running.port(), "GET", "/kline"); };
  auto set_time = [&](std::filesystem::file_time_type time) {
    std::filesystem::last_write_time(page, time);
  };
  // Times are set by hand, counted from this one: two writes in quick succession could otherwise
  // get the same time from the file system, or different ones, by chance.
  std::filesystem::file_time_type start = std::filesystem::last_write_time(page);

  EXPECT_EQ(served().body, web.page);
  // As long as the first page, so that the size cannot give the change away and the time has to.
  std::string same_size(web.page.size(), 'x');
  testing::write_text_file(page, same_size);
  set_time(start + std::chrono::seconds(1));
  EXPECT_EQ(served().body, same_size);

  testing::write_text_file(page, "longer page, same time");
  // Back to the time of the write before, so that the time cannot give this change away.
  set_time(start + std::chrono::seconds(1));
  EXPECT_EQ(served().body, "longer page, same time");

  std::filesystem::path other = web.path() / "next.html";
  // 22 bytes, the length of "longer page, same time", and given the same time below. Neither size
  // nor time differs after the rename, so only the file's identity tells the two apart.
  testing::write_text_file(other, std::string(22, 'y'));
  std::filesystem::last_write_time(other, start + std::chrono::seconds(1));
  std::filesystem::rename(other, page);  // same size and time, another file
  EXPECT_EQ(served().body, std::string(22, 'y'));

  std::filesystem::remove(page);
  EXPECT_EQ(served().status, 404);
  testing::write_text_file(page, "back");
  EXPECT_EQ(served().body, "back");
}

// Bodies as the two routes that read one take them: the route's own 400 for
// a length that is not a whole number; no more than the route's limit read,
// and an answer from those bytes although the client announced more.
TEST(RequestBodies, LengthAndLimitAsTheRoutesReadThem) {
  WebFolder web;
  RunningServer running(web.path());
  running.start();
  const std::string config_invalid = R"({"ok": false, "error": "请求内容无效"})";
  const std::string trend_invalid = R"({"ok": false, "error": "趋势寿命请求内容无效"})";
  const std::string no_cloud = R"({"ok": false, "error": "客户端尚未配置云端数据服务"})";
  // The route gets this far only with a body it has parsed. In the configuration cases this 500
  // therefore means that the bytes read were whole and valid JSON.
  const std::string store_refuses =
      R"({"ok": false, "error": "安全保存失败：当前系统不支持安全保存 API Key"})";
  std::string key = R"({"deepseek_api_key": "sk-0123456789abcdef"})";
  // The key's JSON is 43 bytes; spaces after it bring it to 4096 and leave it valid.
  std::string key_4096 = key + std::string(4096 - key.size(), ' ');
  std::string trend = R"({"code": "600000", "bars": []})";
  struct Case {
    std::string name;
    std::string path;
    std::string length;  // the Content-Length header's value
    std::string body;    // what the client sends
    int status;
    std::string reply;
    // Needed where fewer bytes come than both the announced length and the route's limit: the
    // server would otherwise go on waiting for the rest, and the test for its reply.
    bool half_close = false;  // the client stops sending before the announced end
  };
  // With 4096 bytes sent of 5000 announced, the route answers without waiting for the other 904.
  // The "garbage" after byte 4096 would spoil the JSON if it were read. A length of 10 leaves only
  // the opening brace, a quote and "deepseek", which is no JSON. The huge length does not fit in
  // 64 bits and is still taken as a whole number.
  const Case cases[] = {
      {"config: letters", "/api/client/ai-config", "abc", key, 400, config_invalid},
      {"config: negative", "/api/client/ai-config", "-1", key, 400, config_invalid},
      {"config: fraction", "/api/client/ai-config", "1.5", key, 400, config_invalid},
      {"config: empty", "/api/client/ai-config", "", key, 400, config_invalid},
      {"config: 5000 announced, 4096 sent", "/api/client/ai-config", "5000", key_4096, 500,
       store_refuses},
      {"config: cut at 4096", "/api/client/ai-config", "5000", key_4096 + "garbage", 500,
       store_refuses},
      {"config: shorter than sent", "/api/client/ai-config", "10", key, 400, config_invalid},
      {"trend: letters", "/api/trend-life", "abc", trend, 400, trend_invalid},
      {"trend: negative", "/api/trend-life", "-5", trend, 400, trend_invalid},
      {"trend: empty", "/api/trend-life", " ", trend, 400, trend_invalid},
      {"trend: whole", "/api/trend-life", std::to_string(trend.size()), trend, 503, no_cloud},
      {"trend: huge announced", "/api/trend-life", "99999999999999999999999", trend, 503, no_cloud,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes =
        "POST " + c.path + " HTTP/1.0\r\nContent-Length: " + c.length + "\r\n\r\n" + c.body;
    int fd = testing::connect_loopback(running.port());
    testing::send_all(fd, bytes);
#ifdef _WIN32
    if (c.half_close) ::shutdown(fd, SD_SEND);
#else
    // Closes the sending side only; the reply still comes in on the same socket.
    if (c.half_close) ::shutdown(fd, SHUT_WR);
#endif
    testing::Reply reply = parse_reply(testing::receive_all(fd));
    ::close(fd);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
}

TEST(BuildServer, FailureMessages) {
  WebFolder web;
  testing::TempFolder empty;
  auto message_of = [](auto&& build) -> std::string {
    try {
      build();
    } catch (const std::exception& error) {
      return error.what();
    }
    // Returned when the build succeeds, so that a missing exception shows up as a wrong message.
    return "(no error)";
  };
  EXPECT_EQ(message_of([&] { build_server(0, nullptr, empty.path()); }),
            "未找到K线网页资源：" + empty.path().string());

  std::filesystem::path default_guide = web.path() / utf8_path(kDeepSeekGuideFile);
  std::filesystem::path other_guide = web.path() / "guide.pdf";
  // The default guide is still there, so the message shows that a guide named by the caller is not
  // quietly replaced by it.
  EXPECT_EQ(message_of([&] { build_server(0, nullptr, web.path(), other_guide); }),
            "未找到 DeepSeek 配置教程：" + other_guide.string());
  std::filesystem::remove(default_guide);
  EXPECT_EQ(message_of([&] { build_server(0, nullptr, web.path()); }),
            "未找到 DeepSeek 配置教程：" + default_guide.string());

  testing::write_text_file(other_guide, "%PDF");
  auto first = build_server(0, nullptr, web.path(), other_guide);
  EXPECT_EQ(first->guide_path(), other_guide);
  // The first server still holds the port, although it has never served.
  EXPECT_THROW(build_server(first->port(), nullptr, web.path(), other_guide), IoError);
#ifndef _WIN32
  // 98 is the number Linux gives EADDRINUSE.
  EXPECT_EQ(message_of([&] { build_server(first->port(), nullptr, web.path(), other_guide); }),
            "[Errno 98] Address already in use");
#endif
}

TEST(KlineServerLifecycle, BacklogIsServedOnceServingStarts) {
  WebFolder web;
  RunningServer running(web.path());
  // Connecting works before start() because the socket already listens; the system queues the
  // connection and the bytes sent on it.
  testing::SocketHandle fd = testing::connect_loopback(running.port());
  testing::send_all(fd, "GET /kline HTTP/1.0\r\n\r\n");
  running.start();
  testing::Reply reply = parse_reply(testing::receive_all(fd));
  testing::close_socket(fd);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, web.page);
}

TEST(KlineServerLifecycle, ShutdownAndCloseAreSafeTwiceFromTwoThreads) {
  WebFolder web;
  auto server = build_server(0, nullptr, web.path());
  std::thread serving([&] { server->serve_forever(std::chrono::milliseconds(250)); });
  EXPECT_EQ(request(server->port(), "GET", "/kline").status, 200);
  // Run by two threads at once, and twice in each, so that both calls meet a server that is being
  // stopped as well as one that already is.
  auto stop = [&] {
    server->shutdown();
    server->close();
    server->shutdown();
    server->close();
  };
  std::thread other(stop);
  stop();
  other.join();
  serving.join();
  EXPECT_THROW(testing::connect_loopback(server->port()), std::runtime_error);
  server->serve_forever(std::chrono::milliseconds(250));  // returns at once
}

// A route may go on after its reply (the gateway writes a snapshot then):
// shutting down waits for it, so that what it uses stays until it returns.
TEST(KlineServerLifecycle, ShutdownWaitsForARouteStillAtWorkAfterItsReply) {
  WebFolder web;
  auto server = build_server(0, nullptr, web.path());
  // Written by a server thread and read by this one, hence atomic.
  std::atomic<bool> returned = false;
  server->handler_type().do_GET = [&](Handler& handler) {
    handler.send_json({{"ok", true}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    returned = true;
  };
  std::thread serving([&] { server->serve_forever(std::chrono::milliseconds(50)); });
  // The reply is whole by its length while the route still works.
  testing::SocketHandle fd = testing::connect_loopback(server->port());
  testing::send_all(fd, "GET /api/chart/kline HTTP/1.0\r\n\r\n");
  std::string raw;
  char buffer[4096];
  // Stops at the end of the JSON object and does not wait for the connection to close, which might
  // come only after the route has returned.
  while (raw.find("\r\n\r\n") == std::string::npos || !raw.ends_with("}")) {
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << raw;
    raw.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(parse_reply(raw).status, 200);
  // Holds only within the 300 ms the route sleeps after its reply; a shorter sleep could let it
  // return before this line.
  EXPECT_FALSE(returned);
  server->shutdown();
  server->close();
  // Checked before the serving thread is joined, so the waiting must have been done by shutdown or
  // close.
  EXPECT_TRUE(returned);
  serving.join();
  testing::close_socket(fd);
}

// A server whose gateway asks a cloud that sends one byte every 0.4 s.
class DrippingCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_ = std::make_unique<CloudMarketGateway>(
        cloud_.url(), cache_.path(), [] { return std::nullopt; }, GatewayOptions{});
    server_ = build_server(0, gateway_.get(), web_.path());
    serving_ = std::thread([this] { server_->serve_forever(std::chrono::milliseconds(50)); });
  }
  void TearDown() override {
    stop();
    for (testing::SocketHandle fd : waiting_) testing::close_socket(fd);
  }
  // Runs twice when a test calls it before TearDown does. The server takes repeated calls, but a
  // thread can be joined only once, hence the check.
  void stop() {
    server_->shutdown();
    server_->close();
    if (serving_.joinable()) serving_.join();
  }
  // `count` K-line requests for distinct securities, left waiting on the cloud.
  void ask_the_cloud(int count) {
    // Each request asks for another security, because identical ones in flight would share one
    // exchange and leave the other cloud threads free.
    for (int i = 0; i < count; ++i) {
      testing::SocketHandle fd = testing::connect_loopback(server_->port());
      testing::send_all(
          fd, "GET /api/chart/kline?code=" + std::to_string(600000 + i) + " HTTP/1.0\r\n\r\n");
      waiting_.push_back(fd);
    }
    // No more than kCloudThreads requests reach the cloud at a time and the rest queue, so waiting
    // for a larger number would run into the timeout.
    size_t running = std::min<size_t>(count, kCloudThreads);
    ASSERT_TRUE(testing::wait_until([&] { return cloud_.requests().size() >= running; },
                                    std::chrono::seconds(20)));
  }

  // The body alone is 40 bytes, so at one byte every 0.4 s an exchange takes at least 16 seconds,
  // far longer than the time limits in the tests below.
  testing::StubServer cloud_{
      testing::dripping(testing::http_reply(200, R"({"api_version":"v1","data":{"items":[]}})"),
                        std::chrono::milliseconds(400))};
  testing::WebFolder web_;
  testing::TempFolder cache_;
  // Declared after the cloud and before the server, since members go in reverse order: the server
  // holds a plain pointer to the gateway and must be gone first.
  std::unique_ptr<CloudMarketGateway> gateway_;
  std::unique_ptr<KlineServer> server_;
  std::thread serving_;
  std::vector<testing::SocketHandle> waiting_;
};

// More requests waiting on the cloud than the server has request threads:
// those that need no cloud still find one.
TEST_F(DrippingCloudTest, RoutesWithoutTheCloudStillAnswer) {
  // Four more than both pools together, so that requests still queue even if cloud routes could
  // fill every thread of the two.
  ask_the_cloud(static_cast<int>(kRequestThreads + kCloudThreads + 4));
  auto start = std::chrono::steady_clock::now();
  // One route that is neither from memory nor on the cloud, one page from memory and the prefix
  // route.
  const std::pair<const char*, int> cases[] = {
      {"/api/client/ai-config", 200}, {"/kline", 200}, {"/api/industry_focus", 503}};
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    testing::SocketHandle fd = testing::connect_loopback(server_->port(), 5);
    testing::send_all(fd, std::string("GET ") + target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(parse_reply(testing::receive_all(fd)).status, status);
    testing::close_socket(fd);
  }
  // Far below the 16 seconds of one exchange, so none of the three can have waited for a cloud
  // request to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Shutting down cancels the cloud exchanges: the routes answer from what is
// stored (here nothing: 503) and shutdown returns within seconds.
TEST_F(DrippingCloudTest, ShutdownCancelsTheCloudAndReturnsWithinSeconds) {
  // Four requests have no thread yet, so shutting down meets queued requests as well as running
  // ones.
  ask_the_cloud(static_cast<int>(kCloudThreads + 4));
  auto start = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kRouteDrainLimit + std::chrono::seconds(1));
  // Can be read after the server has closed, because the reply already lies in this socket's
  // buffer. The first request sent is looked at.
  testing::Reply first = parse_reply(testing::receive_all(waiting_.front()));
  EXPECT_EQ(first.status, 503);
  EXPECT_NE(first.body.find("无法连接云端服务"), std::string::npos) << first.body;
}

// More identical K-line requests than there are cloud threads, while the
// cloud takes a second and a half: those that waited for a thread were in
// flight too, and all share the one exchange.
TEST(CloudThreads, IdenticalRequestsInFlightMakeOneCloudCall) {
  std::string bars =
      R"([{"trade_date":"2024-01-02","open":1,"high":2,"low":0.5,"close":1.5,"volume":1}])";
  std::string answer =
      testing::http_reply(200, R"({"api_version":"v1","data":{"items":)" + bars + "}}");
  testing::StubServer cloud([&](const testing::ReceivedRequest&, testing::ReplyStream& stream) {
    if (stream.pause(std::chrono::milliseconds(1500))) stream.send(answer);
  });
  WebFolder web;
  testing::TempFolder cache;
  CloudMarketGateway gateway(cloud.url(), cache.path(), [] { return std::nullopt; });
  auto server = build_server(0, &gateway, web.path());
  std::thread serving([&] { server->serve_forever(std::chrono::milliseconds(50)); });
  // More than twice the cloud threads, so that many requests are still queued while the first
  // exchange runs.
  const size_t count = 2 * kCloudThreads + 8;
  std::vector<testing::SocketHandle> sockets;
  for (size_t i = 0; i < count; ++i) {
    sockets.push_back(testing::connect_loopback(server->port()));
    testing::send_all(sockets.back(), "GET /api/chart/kline?code=600519&limit=30 HTTP/1.0\r\n\r\n");
  }
  for (testing::SocketHandle fd : sockets) {
    testing::Reply reply = parse_reply(testing::receive_all(fd));
    testing::close_socket(fd);
    EXPECT_EQ(reply.status, 200);
    // A reply from the cache would keep the number of cloud calls at one too; this shows that each
    // request was answered by the exchange itself.
    EXPECT_NE(reply.body.find(R"("cached": false)"), std::string::npos) << reply.body;
  }
  EXPECT_EQ(cloud.requests().size(), 1u);
  server->shutdown();
  server->close();
  serving.join();
}

TEST(KlineServerLifecycle, ShutdownOfAServerThatNeverServedReturnsAtOnce) {
  WebFolder web;
  auto server = build_server(0, nullptr, web.path());
  // There is no serving loop whose end could be waited for, so the call must not wait for one.
  server->shutdown();
  server->shutdown();
  server->close();
}

}  // namespace
}  // namespace corvanel
