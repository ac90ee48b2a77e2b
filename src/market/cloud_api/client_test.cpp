/*
 * Checks CloudApiClient first with a canned Transport in place of the network, so that URLs,
 * headers and the decoding of the reply envelope can be compared exactly. Later tests run
 * default_transport against stub servers on the loopback address and look at timeouts, redirects,
 * body limits, proxy replies and log lines. Failures are told apart by type: CloudApiError carries
 * a code, status and retry flag, while IoError and ValidationError come straight from the
 * transport. Small helpers hold the repeated expectations for network errors and invalid answers.
 */
#include "market/cloud_api/client.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "testing/sockets.h"
#include "testing/stub_server.h"

namespace corvanel {
namespace {

using testing::http_reply;
using testing::StubServer;

// One call as the transport received it. The timeout argument is not recorded.
struct Exchange {
  std::string url;
  HttpHeaders headers;
};

// A transport that records each exchange and answers with a fixed reply.
Transport fixed_reply(int status, std::string body, std::vector<Exchange>* seen = nullptr) {
  // Captures by value, so status and body live as long as the transport does. Of `seen` only the
  // pointer is copied: the vector must outlive each client that uses the transport.
  return [=](const std::string& url, double, const HttpHeaders& headers) {
    if (seen) seen->push_back({url, headers});
    return std::make_pair(status, body);
  };
}

// An envelope left open: a test appends members and the closing brace. kV1 + "}" gives
// {"api_version":"v1"}, which the client takes as a success even without "data".
const std::string kV1 = R"({"api_version":"v1")";

// --- the envelope -------------------------------------------------------------

struct EnvelopeCase {
  const char* name;
  // The HTTP status of the canned reply. Failure rows expect it back from error.status() as well,
  // even when the code is INVALID_RESPONSE.
  int status;
  std::string body;
  // Expected failure; an empty code expects success with `data`.
  std::string code;
  // Read for failure rows only, like `retryable`; success rows leave both at neutral values.
  std::string message;
  bool retryable;
  // Two meanings, chosen by `code`: the expected data when it is empty, otherwise the expected
  // request id, with nullptr for a reply that carries none.
  Json data_or_request_id;
};

// The rows fix the order of the client's decisions. A body that can't be parsed is
// INVALID_RESPONSE whatever the status, so a 500 with no body is not an HTTP_ERROR. Next comes the
// version, which must be exactly the text "v1". Only then do "error" and the status count.
TEST(CloudApiClientEnvelope, TableOfReplies) {
  // The three bytes of a UTF-8 byte-order mark. Put before an otherwise good envelope, they must
  // make it unreadable to the client.
  const std::string bom = "\xEF\xBB\xBF";
  // An "error" that is null, false, zero or empty counts as no error; [0] is not empty and so is
  // one. Inside an error object each member has its own fallback: code 42 becomes the text "42",
  // an empty message becomes the general one with the status, and retryable 1 counts as true.
  const std::vector<EnvelopeCase> cases = {
      {"data returned", 200, kV1 + R"(,"data":{"items":[1]},"request_id":"r"})", "", "", false,
       Json{{"items", {1}}}},
      {"null data", 200, kV1 + R"(,"data":null})", "", "", false, nullptr},
      {"null error", 200, kV1 + R"(,"error":null,"data":5})", "", "", false, 5},
      {"empty object error", 200, kV1 + R"(,"error":{},"data":5})", "", "", false, 5},
      {"zero error", 200, kV1 + R"(,"error":0,"data":5})", "", "", false, 5},
      {"false error", 200, kV1 + R"(,"error":false,"data":5})", "", "", false, 5},
      {"empty text error", 200, kV1 + R"(,"error":"","data":5})", "", "", false, 5},
      {"empty array error", 200, kV1 + R"(,"error":[],"data":5})", "", "", false, 5},
      {"500 empty body", 500, "", "INVALID_RESPONSE", "云端返回了无法解析的数据", true, nullptr},
      {"proxy HTML page", 502, "<html>bad gateway</html>", "INVALID_RESPONSE",
       "云端返回了无法解析的数据", true, nullptr},
      {"byte-order mark", 200, bom + kV1 + R"(,"data":1})", "INVALID_RESPONSE",
       "云端返回了无法解析的数据", true, nullptr},
      {"not UTF-8", 200, kV1 + ",\"data\":\"\xFF\"}", "INVALID_RESPONSE",
       "云端返回了无法解析的数据", true, nullptr},
      {"array body", 200, "[1,2]", "INCOMPATIBLE_API", "云端API版本不兼容", false, nullptr},
      {"version as number", 200, R"({"api_version":1,"data":1})", "INCOMPATIBLE_API",
       "云端API版本不兼容", false, nullptr},
      {"upper-case V1", 200, R"({"api_version":"V1","data":1})", "INCOMPATIBLE_API",
       "云端API版本不兼容", false, nullptr},
      {"missing version", 200, R"({"data":1})", "INCOMPATIBLE_API", "云端API版本不兼容", false,
       nullptr},
      {"404 envelope without error", 404, kV1 + R"(,"data":null})", "HTTP_ERROR",
       "云端请求失败(404)", false, nullptr},
      {"server error object", 200,
       kV1 + R"(,"error":{"code":"RATE_LIMITED","message":"请求过于频繁","retryable":true},)"
             R"("request_id":"req-7"})",
       "RATE_LIMITED", "请求过于频繁", true, "req-7"},
      {"error object on 503, request id any JSON", 503,
       kV1 + R"(,"error":{"code":"DOWN","message":"维护中","retryable":false},)"
             R"("request_id":{"trace":[1]}})",
       "DOWN", "维护中", false, Json{{"trace", {1}}}},
      {"error as text", 200, kV1 + R"(,"error":"boom","data":1})", "HTTP_ERROR",
       "云端请求失败(200)", false, nullptr},
      {"error members not text", 200, kV1 + R"(,"error":{"code":42,"message":"","retryable":1}})",
       "42", "云端请求失败(200)", true, nullptr},
      {"non-empty array error", 200, kV1 + R"(,"error":[0]})", "HTTP_ERROR", "云端请求失败(200)",
       false, nullptr},
  };
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    CloudApiClient client("http://cloud.test", 10.0, fixed_reply(c.status, c.body));
    // A success row must return without throwing; an exception here would leave the loop and end
    // the whole test.
    if (c.code.empty()) {
      EXPECT_EQ(client.meta(), c.data_or_request_id);
      continue;
    }
    try {
      client.meta();
      // Unlike FAIL, this doesn't return from the test, so the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const CloudApiError& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(std::string(error.what()), c.message);
      // error.status() is optional because some failures have no HTTP status; here there must be
      // one.
      EXPECT_EQ(error.status(), std::optional<int>(c.status));
      EXPECT_EQ(error.retryable(), c.retryable);
      EXPECT_EQ(error.request_id(), c.data_or_request_id);
    }
  }
}

// Standard JSON has no NaN or Infinity, yet the client accepts these literals and hands them on as
// doubles instead of reporting INVALID_RESPONSE.
TEST(CloudApiClientEnvelope, NanLiteralsReachTheCaller) {
  CloudApiClient client("http://cloud.test", 10.0,
                        fixed_reply(200, kV1 + R"(,"data":[NaN,Infinity,-Infinity]})"));
  Json data = client.meta();
  // Stops the test on a wrong size, since the lines below index the array.
  ASSERT_EQ(data.size(), 3u);
  // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
  EXPECT_TRUE(std::isnan(data[0].get<double>()));
  EXPECT_EQ(data[1].get<double>(), INFINITY);
  EXPECT_EQ(data[2].get<double>(), -INFINITY);
}

TEST(CloudApiClientEnvelope, TransportFailurePassesUnchanged) {
  // The lambda must state its return type: its body only throws, so void would be deduced and it
  // would not convert to a Transport.
  CloudApiClient client(
      "http://cloud.test", 10.0,
      [](const std::string&, double, const HttpHeaders&) -> std::pair<int, std::string> {
        throw IoError(104, "Connection reset by peer");
      });
  // The client adds no CloudApiError of its own around an exception from the transport. Callers
  // therefore have to handle IoError too.
  EXPECT_THROW(client.data_status(), IoError);
}

// --- requests -----------------------------------------------------------------

TEST(CloudApiClientRequest, UrlsAndQueries) {
  std::vector<Exchange> seen;
  // The empty envelope satisfies each call below, so the test depends only on the URLs that were
  // recorded.
  CloudApiClient client("https://cloud.test/base", 7.5, fixed_reply(200, kV1 + "}", &seen));
  client.meta();
  client.data_status();
  client.search_securities("600519", 10);
  // In a query a space becomes "+" and "&", "=" and "/" are escaped, while "~" stays. The path
  // rules differ, as the "A/B C" call shows: there the space becomes %20, the slash %2F, and the
  // colon of an id stays as it is.
  client.search_securities("贵州 茅台&x=1/~", 20);
  client.get_kline("XSHG:600519", "1d", 500, "2024-01-31");
  // An empty `before` must leave the parameter out, just as std::nullopt does further down.
  client.get_kline("XSHG:600519", "5m", 80, "");
  // The defaults are period 1d and limit 500; both are still written into the URL.
  client.get_kline("XSHG:600519");
  client.get_kline("A/B C", "1w", 3, std::nullopt);
  client.get_trend_life("XSHE:000001");
  const std::string base = "https://cloud.test/base";
  // In the order of the calls above; the loop pairs the two lists by index.
  std::vector<std::string> expected = {
      base + "/api/v1/meta",
      base + "/api/v1/data/status",
      base + "/api/v1/securities/search?q=600519&limit=10",
      base +
          "/api/v1/securities/search?q=%E8%B4%B5%E5%B7%9E+%E8%8C%85%E5%8F%B0%26x%3D1%2F~&limit=20",
      base + "/api/v1/market/kline/XSHG:600519?period=1d&limit=500&before=2024-01-31",
      base + "/api/v1/market/kline/XSHG:600519?period=5m&limit=80",
      base + "/api/v1/market/kline/XSHG:600519?period=1d&limit=500",
      base + "/api/v1/market/kline/A%2FB%20C?period=1w&limit=3",
      base + "/api/v1/analysis/trend-life/XSHE:000001",
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i].url, expected[i]);
}

TEST(CloudApiClientRequest, TrailingSlashesOfTheBaseAreDropped) {
  std::vector<Exchange> plain, slashed;
  CloudApiClient a("http://cloud.test/v", 10.0, fixed_reply(200, kV1 + "}", &plain));
  // All three slashes go, but the path "/v" stays. A slash left over would double the one that
  // starts "/api/v1".
  CloudApiClient b("http://cloud.test/v///", 10.0, fixed_reply(200, kV1 + "}", &slashed));
  EXPECT_EQ(b.base_url(), "http://cloud.test/v");
  a.get_kline("XSHG:600519", "1d", 5);
  b.get_kline("XSHG:600519", "1d", 5);
  EXPECT_EQ(plain[0].url, slashed[0].url);
}

// The token is trimmed before use, and one that is blank after trimming counts as no token.
TEST(CloudApiClientRequest, HeadersFollowTheToken) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> authorization;
  };
  const Case cases[] = {{std::nullopt, std::nullopt},
                        {"", std::nullopt},
                        {" \t ", std::nullopt},
                        {"  abc.def  ", "Bearer abc.def"}};
  for (const Case& c : cases) {
    std::vector<Exchange> seen;
    CloudApiClient client("http://cloud.test", 10.0, fixed_reply(200, kV1 + "}", &seen));
    // Sets a token first, so that the rows without one prove that the second call clears it and
    // doesn't merely leave it alone.
    client.set_access_token("stale-token");
    client.set_access_token(c.token);
    client.meta();
    // The whole map is compared, so an Authorization header with an empty value would fail the
    // test as well.
    HttpHeaders expected = {{"Accept", "application/json"}};
    if (c.authorization) expected["Authorization"] = *c.authorization;
    EXPECT_EQ(seen[0].headers, expected);
  }
}

// --- the default transport over real HTTP -----------------------------------

std::string envelope(const std::string& data) {
  // `data` is JSON text and goes in unquoted: envelope("[7]") gives
  // {"api_version":"v1","data":[7]}, and a string value has to bring its own quotes.
  return kV1 + R"(,"data":)" + data + "}";
}

TEST(DefaultTransport, SendsTheRequestAsBuilt) {
  StubServer server(
      [](const testing::ReceivedRequest&) { return http_reply(200, envelope("[7]")); });
  // The added slash must not show in the request lines checked below.
  CloudApiClient client(server.url() + "/", 5.0);
  client.set_access_token(" tok ");
  EXPECT_EQ(client.get_kline("XSHG:600519", "1d", 500, "2024-01-31"), Json::array({7}));
  // The same client goes on without a token, so the second request must carry no Authorization
  // header.
  client.set_access_token(std::nullopt);
  client.search_securities("茅台 A", 10);
  auto requests = server.requests();
  // Guards the indexing below and shows that each call made one request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line,
            "GET /api/v1/market/kline/XSHG:600519?period=1d&limit=500&before=2024-01-31 HTTP/1.1");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[1].request_line,
            "GET /api/v1/securities/search?q=%E8%8C%85%E5%8F%B0+A&limit=10 HTTP/1.1");
  EXPECT_FALSE(requests[1].has_header("Authorization:"));
}

TEST(DefaultTransport, ErrorStatusesComeWithTheirWholeBody) {
  // Declared before the server, whose handler refers to it, so that it is destroyed after the
  // server.
  std::string big(200000, 'x');
  StubServer server([&](const testing::ReceivedRequest&) {
    return http_reply(404, kV1 + R"(,"error":{"code":"NOT_FOUND","message":")" + big +
                               R"("},"request_id":"r-404"})");
  });
  try {
    CloudApiClient(server.url(), 5.0).meta();
    FAIL() << "no error";
  } catch (const CloudApiError& error) {
    EXPECT_EQ(error.code(), "NOT_FOUND");
    // Compares all 200000 characters, so a body cut short anywhere would show.
    EXPECT_EQ(std::string(error.what()), big);
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.request_id(), "r-404");
  }
}

// For failures in which no usable HTTP reply arrived: retryable, and without a status. FAIL
// returns from this helper only, so the calling test goes on. An exception of another type leaves
// the helper and fails the test.
void expect_network_error(const std::function<void()>& call) {
  try {
    call();
    FAIL() << "no error";
  } catch (const CloudApiError& error) {
    EXPECT_EQ(error.code(), "NETWORK_ERROR");
    EXPECT_EQ(std::string(error.what()), "无法连接云端服务");
    EXPECT_TRUE(error.retryable());
    EXPECT_EQ(error.status(), std::nullopt);
  }
}

int closed_port() {
  int port;
  {
    // The port is read while the server exists, and the inner block ends the server before the
    // number is returned, leaving nothing of this test listening there.
    StubServer server([](const testing::ReceivedRequest&) { return std::string(); });
    port = server.port();
  }
  return port;
}

TEST(DefaultTransport, NoReplyIsANetworkError) {
  Transport transport = default_transport();
  // Refused.
  expect_network_error(
      [&] { transport("http://127.0.0.1:" + std::to_string(closed_port()) + "/", 2.0, {}); });
  // Accepted, then closed without a reply.
  StubServer silent([](const testing::ReceivedRequest&) { return std::string(); });
  // Here the connection succeeds and only the reply is lacking, yet the caller sees the same error
  // as for a refused connection.
  expect_network_error([&] { transport(silent.url() + "/", 2.0, {}); });
}

TEST(DefaultTransport, TimeOutBoundsEachWait) {
  // A listening socket that never accepts: the connection completes in the
  // kernel's backlog, the request goes out, and no reply ever comes.
  int port = 0;
  // Fills in `port` with the one it listens on, which the URL below needs.
  testing::SocketHandle fd = testing::listen_loopback(4, &port);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto start = std::chrono::steady_clock::now();
  expect_network_error([&] { default_transport()(url, 0.5, {}); });
  // Ten times the 0.5 s timeout: room for a slow machine, yet short enough to show that the wait
  // was bounded.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  testing::close_socket(fd);
}

// The header announces 1000 bytes and 14 arrive before the end. Once a reply has begun, a break is
// an IoError and not NETWORK_ERROR, so a caller can tell the two apart.
TEST(DefaultTransport, ReplyBrokenOffIsAnIoError) {
  StubServer server([](const testing::ReceivedRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"api_version\"");
  });
  EXPECT_THROW(default_transport()(server.url() + "/", 2.0, {}), IoError);
}

// One URL has no scheme, two have schemes other than HTTP, and one is empty. Each is refused as a
// bad value, not reported as a network failure.
TEST(DefaultTransport, UnusableUrlIsAValueError) {
  for (const char* url : {"cloud.test/api", "ftp://127.0.0.1/x", "file:///etc/passwd", ""}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(default_transport()(url, 1.0, {}), ValidationError);
  }
}

TEST(DefaultTransport, RedirectsKeepTheTokenAtHome) {
  StubServer elsewhere(
      [](const testing::ReceivedRequest&) { return http_reply(200, envelope("\"elsewhere\"")); });
  // Refers to `elsewhere` for its port, so that server has to be created first and destroyed last.
  StubServer home([&](const testing::ReceivedRequest& request) {
    // The first hop is a relative Location, resolved against the home server. It leads to the data
    // status path, whose own redirect then leaves for the other port.
    if (request.request_line.find("/api/v1/meta") != std::string::npos) {
      return http_reply(302, "", "Location: /api/v1/data/status\r\n");
    }
    if (request.request_line.find("/api/v1/data/status") != std::string::npos) {
      return http_reply(302, "", "Location: " + elsewhere.url() + "/landing\r\n");
    }
    // Reached by the search request at the end of the test.
    return http_reply(302, "", "Location: ftp://127.0.0.1/x\r\n");
  });
  CloudApiClient client(home.url(), 5.0);
  client.set_access_token("secret");
  // Same host and port: followed with the token; then on to another port:
  // followed without it.
  EXPECT_EQ(client.meta(), "elsewhere");
  auto at_home = home.requests();
  // The first request and the one that followed the relative redirect; the third went to the other
  // server.
  ASSERT_EQ(at_home.size(), 2u);
  EXPECT_EQ(at_home[1].header("Authorization"), "Bearer secret");
  auto away = elsewhere.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].request_line, "GET /landing HTTP/1.1");
  // Another port on the same host is enough to make the client withhold the token.
  EXPECT_FALSE(away[0].has_header("Authorization:"));
  // Other schemes are never followed.
  EXPECT_THROW(client.search_securities("x"), IoError);
}

// --- the bounds of an exchange ---------------------------------------------------

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A cloud that sends a good answer one byte every 0.4 s: each wait is short,
// the whole answer takes minutes.
StubServer dripping_cloud() {
  // The body alone is 40 bytes, which at 0.4 s each takes 16 s. That is longer than the time
  // bounds of the tests that use this server.
  return StubServer(testing::dripping(http_reply(200, envelope(R"({"items":[]})")), 400ms));
}

TEST(DefaultTransport, DeadlineBoundsTheWholeExchange) {
  StubServer cloud = dripping_cloud();
  // Names one member only; the others keep their defaults.
  Transport transport = default_transport({.deadline = 1500ms});
  auto start = Clock::now();
  // A byte arrives every 0.4 s, so the 12 s limit on a single wait doesn't run out. Only the 1.5 s
  // deadline for the whole exchange can end this call in time.
  expect_network_error([&] { transport(cloud.url("/api/v1/meta"), 12.0, {}); });
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(DefaultTransport, CancellationEndsAnExchangeInProgressAndEveryLaterOne) {
  StubServer cloud = dripping_cloud();
  // Shared between the transport, which watches it, and the thread below, which sets it.
  auto cancellation = std::make_shared<Cancellation>();
  Transport transport = default_transport({.cancellation = cancellation});
  // Waits half a second so that the exchange is under way when the cancellation comes.
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    cancellation->cancel();
  });
  auto start = Clock::now();
  expect_network_error([&] { transport(cloud.url("/api/v1/meta"), 12.0, {}); });
  EXPECT_LT(Clock::now() - start, 3s);
  // Must come before the end of the scope: destroying a std::thread that is still joinable ends
  // the program, and this one uses `cancellation` by reference.
  canceller.join();
  StubServer prompt([](const testing::ReceivedRequest&) { return http_reply(200, envelope("1")); });
  // This server answers at once, so a failure here can only come from the cancellation, which
  // stays set for the life of the transport.
  expect_network_error([&] { transport(prompt.url("/"), 12.0, {}); });
}

// For a reply that began well but whose body is refused: unlike a network error it keeps the
// status, here 200.
void expect_invalid_response(const std::function<void()>& call) {
  try {
    call();
    FAIL() << "no error";
  } catch (const CloudApiError& error) {
    EXPECT_EQ(error.code(), "INVALID_RESPONSE");
    EXPECT_EQ(error.status(), 200);
  }
}

TEST(DefaultTransport, BodyPastTheLimitIsAnInvalidAnswer) {
  StubServer announced([](const testing::ReceivedRequest&) {
    // The quoted text alone is 5002 bytes, past the 4096 allowed below.
    return http_reply(200, envelope('"' + std::string(5000, 'x') + '"'));
  });
  // A chunked body gives no length in advance, so the limit has to be enforced while the bytes
  // come in.
  StubServer endless(testing::endless_chunked_body(64 * 1024 * 1024));
  Transport transport = default_transport({.max_body = 4096});
  expect_invalid_response([&] { transport(announced.url("/"), 5.0, {}); });
  expect_invalid_response([&] { transport(endless.url("/"), 5.0, {}); });
  // At the limit itself the body is whole.
  StubServer at_limit(
      [](const testing::ReceivedRequest&) { return http_reply(200, std::string(4096, 'x')); });
  // Exactly 4096 bytes pass. They are not JSON, which doesn't matter here: the transport returns
  // the body unread and parsing is the client's part.
  EXPECT_EQ(transport(at_limit.url("/"), 5.0, {}).second.size(), 4096u);
}

#ifndef _WIN32
// The peak of the whole process so far. It doesn't fall when memory is freed, so the difference of
// two readings shows how far an exchange raised it.
long peak_resident_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A sanitizer's shadow memory and quarantine multiply what an allocation
// costs: there the peak says nothing about the client.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPeakMemoryTells = false;
#else
constexpr bool kPeakMemoryTells = true;
#endif

TEST(DefaultTransport, EndlessBodyIsRefusedWithinBoundedMemory) {
  // Four times the limit, so that a client without one fails plainly.
  StubServer endless(testing::endless_chunked_body(4 * kMaxCloudBodyBytes));
  // Read just before the exchange, so that the peak left by earlier tests is not counted against
  // it.
  long before = peak_resident_kib();
  expect_invalid_response([&] { CloudApiClient(endless.url(), 12.0).meta(); });
  long grown_mib = (peak_resident_kib() - before) / 1024;
  if (kPeakMemoryTells) {
    // The shift turns bytes into MiB. With a limit of 16 MiB, say, the server would offer 64 and
    // the peak might grow by less than 32.
    EXPECT_LT(grown_mib, 2 * static_cast<long>(kMaxCloudBodyBytes >> 20)) << grown_mib << " MiB";
  }
}
#endif

}  // namespace
}  // namespace corvanel

namespace corvanel {
namespace {

// libcurl's proxy variables for the life of the object.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
#ifndef _WIN32
    // Saves only the variables that are set, copying each value before unsetenv can invalidate the
    // pointer. Both spellings of no_proxy are cleared, since an exception listed there could lead
    // a request past the proxy.
    for (const char* name : {"http_proxy", "https_proxy", "no_proxy", "NO_PROXY"}) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    for (const char* name : {"http_proxy", "https_proxy"}) ::setenv(name, proxy.c_str(), 1);
#endif
  }
  // Unsets all four names first and then restores the saved ones, so a variable that was absent
  // before is absent again.
  ~ProxyEnvironment() {
#ifndef _WIN32
    for (const char* name : {"http_proxy", "https_proxy", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
#endif
  }

 private:
  std::map<std::string, std::string> saved_;
};

struct LoggedLines {
  std::vector<std::string> lines;
  // The returned function holds a pointer to this object, which must therefore stay in place and
  // outlive the log that writes to it.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

#ifndef _WIN32
// A proxy that wants credentials: a forwarded request and the tunnel of an
// https URL alike are answered 407 with a proxy's HTML page.
TEST(DefaultTransport, AProxyThatWantsCredentialsHasItsOwnMessage) {
  StubServer proxy([](const testing::ReceivedRequest&) {
    return http_reply(407, "<html>Proxy Authentication Required</html>",
                      "Proxy-Authenticate: Basic realm=\"office\"\r\n");
  });
  ProxyEnvironment environment(proxy.url());
  // Names under .invalid don't resolve, so a reply can only have come through the proxy.
  for (const char* base : {"http://cloud.example.invalid", "https://cloud.example.invalid"}) {
    SCOPED_TRACE(base);
    // A new log for each URL. With a shared one, the second 407 would fall within the minute of
    // the first and leave no line.
    LoggedLines logged;
    CloudApiClient client(
        base, 5.0, default_transport({}, std::make_shared<ExchangeFailureLog>(logged.sink())));
    client.set_access_token("secret-token");
    try {
      client.meta();
      FAIL() << "no error";
    } catch (const CloudApiError& error) {
      EXPECT_EQ(error.code(), "PROXY_AUTH_REQUIRED");
      EXPECT_EQ(std::string(error.what()), "代理服务器要求身份验证");
      EXPECT_EQ(error.status(), 407);
      EXPECT_FALSE(error.retryable());
    }
    ASSERT_EQ(logged.lines.size(), 1u);
    // rfind with position 0 tests for a prefix: it finds a match at the very start or none.
    EXPECT_EQ(logged.lines[0].rfind("云端请求失败：HTTP 407", 0), 0u) << logged.lines[0];
    EXPECT_EQ(logged.lines[0].find("secret-token"), std::string::npos);
  }
  std::vector<std::string> targets = proxy.targets();
  // One request for each URL: the client doesn't try again after a 407.
  ASSERT_EQ(targets.size(), 2u);
  // A proxy gets the full URL for plain HTTP, but only host and port for the tunnel of an https
  // URL.
  EXPECT_EQ(targets[0], "http://cloud.example.invalid/api/v1/meta");
  EXPECT_EQ(targets[1], "cloud.example.invalid:443");
}
#endif

// Each kind of failure is told the first time and then at most once a
// minute; other kinds are told on their own clocks.
TEST(ExchangeFailureLog, EachKindAtMostOnceAMinute) {
  using namespace std::chrono_literals;
  // A clock moved by hand. The log reads it through the reference, so each `+=` takes effect at
  // its next record.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  LoggedLines logged;
  ExchangeFailureLog log(logged.sink(), [&now] { return now; });
  // Counting from here: kind 7 is told at 0 s and 60 s but held back at 10, 59 and 90 s; kind 60
  // is told at 10 s and 90 s.
  log.record("libcurl 7", "libcurl 7: Couldn't connect to server");
  now += 10s;
  log.record("libcurl 7", "libcurl 7: again");
  log.record("libcurl 60", "libcurl 60: SSL peer certificate or SSH remote key was not OK");
  now += 49s;
  log.record("libcurl 7", "libcurl 7: still within the minute");
  now += 1s;
  // Exactly 60 s after the line that was told. The two held back in between must not have
  // restarted the minute.
  log.record("libcurl 7", "libcurl 7: a minute after the first");
  now += 30s;
  log.record("libcurl 60", "libcurl 60: a minute after its first");
  log.record("libcurl 7", "libcurl 7: half a minute after the last told");
  EXPECT_EQ(logged.lines,
            (std::vector<std::string>{
                "云端请求失败：libcurl 7: Couldn't connect to server",
                "云端请求失败：libcurl 60: SSL peer certificate or SSH remote key was not OK",
                "云端请求失败：libcurl 7: a minute after the first",
                "云端请求失败：libcurl 60: a minute after its first",
            }));
}

// What reaches the log from real exchanges: the HTTP client's code and text
// for a refused connection and for a TLS handshake with a server that speaks
// plain HTTP, and the status of a failure reply; a success logs nothing.
TEST(DefaultTransport, FailedExchangesLeaveTheirReason) {
  LoggedLines logged;
  // The three failures below follow one another within the same minute; each still gets its line
  // because they are of different kinds.
  Transport transport = default_transport({}, std::make_shared<ExchangeFailureLog>(logged.sink()));
  StubServer plain([](const testing::ReceivedRequest& request) {
    if (request.target() == "/missing") return http_reply(404, kV1 + R"(,"data":null})");
    return http_reply(200, kV1 + R"(,"data":1})");
  });
  // The transport is called directly, so its own results are checked, without the client's
  // decoding.
  EXPECT_EQ(transport(plain.url("/ok"), 2.0, {}).first, 200);
  EXPECT_TRUE(logged.lines.empty());
  EXPECT_THROW(transport("http://127.0.0.1:" + std::to_string(closed_port()) + "/", 2.0,
                         {{"Authorization", "Bearer secret-token"}}),
               CloudApiError);
  EXPECT_THROW(transport("https://127.0.0.1:" + std::to_string(plain.port()) + "/", 2.0, {}),
               CloudApiError);
  // An HTTP failure status is returned like any other and not thrown, but it is logged all the
  // same.
  EXPECT_EQ(transport(plain.url("/missing"), 2.0, {}).first, 404);
  ASSERT_EQ(logged.lines.size(), 3u);
#ifdef _WIN32
  const std::string client = "云端请求失败：WinHTTP error ";
#else
  const std::string client = "云端请求失败：libcurl ";
#endif
  EXPECT_EQ(logged.lines[0].rfind(client, 0), 0u) << logged.lines[0];
  EXPECT_EQ(logged.lines[1].rfind(client, 0), 0u) << logged.lines[1];
  EXPECT_NE(logged.lines[0], logged.lines[1]);
  EXPECT_EQ(logged.lines[2], "云端请求失败：HTTP 404");
  // The token went out with the refused request; no line may repeat it.
  for (const std::string& line : logged.lines) {
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace corvanel
