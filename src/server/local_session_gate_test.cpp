/*
 * Sends requests to a running server whose handler type carries the gate, and checks the status,
 * headers and body of each reply. One table drives most of it: a row describes a request and the
 * outcome it must have, and that outcome selects which parts of the reply are compared. The
 * fixture's tests share one server, gated before it starts. The last test builds a server of its
 * own, because it deletes the chart page from the web folder.
 */
#include "server/local_session_gate.h"

#include <gtest/gtest.h>

#include "testing/running_server.h"

namespace corvanel {
namespace {

using testing::request;
using testing::RunningServer;
using testing::WebFolder;

const std::string kToken = testing::kSessionToken;
// The cookie pair as a client sends it back. The table cuts, extends and repeats it to build near
// misses.
const std::string kCookie = std::string(COOKIE_NAME) + "=" + kToken;
// Compared byte for byte, so the spaces after the colons and the comma count.
constexpr std::string_view kJsonRefusal = R"({"ok": false, "error": "local_session_required"})";

// What a row expects of its reply. For kPassed only the status and the number of Set-Cookie
// headers are checked, since the rest belongs to the route table.
enum class Outcome {
  kPageWithCookie,  // 200, the chart page and the three added headers
  kPage,            // 200 without Set-Cookie
  kRefused,         // standard 403
  kRefusedJson,     // JSON 403
  kPassed,          // admitted; the route table's answer (status given)
};

// The rows are aggregate-initialised, so the order of these members is the order of the values in
// the table. The two with defaults may be left off; a row that needs headers but no status writes
// 0 in between, as the Host rows do.
struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::string cookie;  // the Cookie header's value; none when empty
  Outcome outcome;
  int status = 0;            // for kPassed
  // Several lines are joined by \r\n within the string; the last one comes without it, because the
  // loop adds it.
  std::string headers = {};  // more header lines
};

// A test of this fixture must leave the page file and the handler type as they are, for the next
// test uses the same ones.
class LocalSessionGateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    web_ = new WebFolder();
    server_ = new RunningServer(web_->path());
    // Must come before start(), so that no request is served by entry points that are not yet
    // wrapped.
    install_local_session_gate(server_->server().handler_type(), kToken);
    // A second installation, even with another token, changes nothing.
    install_local_session_gate(server_->server().handler_type(), "other-token");
    server_->start();
  }
  static void TearDownTestSuite() {
    // The server goes first, then the folder whose path it was given.
    delete server_;
    delete web_;
  }

  // Both are made in SetUpTestSuite and freed in TearDownTestSuite; they are null outside that
  // span.
  static WebFolder* web_;
  static RunningServer* server_;
};
WebFolder* LocalSessionGateTest::web_ = nullptr;
RunningServer* LocalSessionGateTest::server_ = nullptr;

// The rows fix the order of precedence. On /kline a token that is not empty decides alone, so a
// wrong one is refused even beside a valid cookie; an empty one leaves the decision to the cookie.
// Outside /kline a token in the query admits nothing, and a foreign Host is refused with either
// proof.
TEST_F(LocalSessionGateTest, Decisions) {
  const std::string token_query = "?local_session=" + kToken;
  // Known only from the running server, so the Host and Origin values are built here and not as
  // constants.
  const std::string port = ":" + std::to_string(server_->port());
  const std::string own = "127.0.0.1" + port;
  // Status 405 or 404 in a kPassed row shows that the gate let the request through and the route
  // table had no match. For example /%6Bline decodes to /kline, so the token is accepted, yet the
  // route lookup on the path as sent gives 404. The non-ASCII rows that drop one character and add
  // é keep the character count of the genuine value, so they test a comparison of equal length in
  // characters, not merely a longer string.
  const Case cases[] = {
      {"token on /kline", "GET", "/kline" + token_query, "", Outcome::kPageWithCookie},
      {"token on /kline/", "GET", "/kline/" + token_query, "", Outcome::kPageWithCookie},
      {"token among other parameters", "GET", "/kline?code=600519&local_session=" + kToken, "",
       Outcome::kPageWithCookie},
      {"token on /kline//", "GET", "/kline//" + token_query, "", Outcome::kRefused},
      {"token on /", "GET", "/" + token_query, "", Outcome::kRefused},
      {"wrong token beats a valid cookie", "GET", "/kline?local_session=wrong", kCookie,
       Outcome::kRefused},
      {"token on an API path", "GET", "/api/chart/kline" + token_query, kCookie,
       Outcome::kRefusedJson},
      {"empty token: the cookie decides", "GET", "/kline?local_session=", kCookie, Outcome::kPage},
      {"empty token, no cookie", "GET", "/kline?local_session=", "", Outcome::kRefused},
      {"spaces are a token", "GET", "/kline?local_session=%20%20", kCookie, Outcome::kRefused},
      {"token with spaces around", "GET", "/kline?local_session=+" + kToken + "+", "",
       Outcome::kRefused},
      {"cookie alone", "GET", "/kline", kCookie, Outcome::kPage},
      {"no cookie", "GET", "/kline", "", Outcome::kRefused},
      {"POST never admitted by its query", "POST", "/api/trend-life" + token_query, "",
       Outcome::kRefusedJson},
      {"POST with cookie reaches the routes", "POST", "/kline", kCookie, Outcome::kPassed, 405},
      {"DELETE without cookie", "DELETE", "/api/client/ai-config", "", Outcome::kRefusedJson},
      {"DELETE with cookie reaches the routes", "DELETE", "/x", kCookie, Outcome::kPassed, 405},
      {"dashboard without cookie", "GET", "/dashboard", "", Outcome::kRefused},
      {"API without cookie", "GET", "/api/client/data-status", "", Outcome::kRefusedJson},
      {"decoded API path", "GET", "/%61pi/x", "", Outcome::kRefusedJson},
      {"other cookies around", "GET", "/kline", "a=1; " + kCookie + "; b=\"2\"", Outcome::kPage},
      {"quoted cookie", "GET", "/kline", std::string(COOKIE_NAME) + "=\"" + kToken + "\"",
       Outcome::kPage},
      {"last occurrence wins (bad)", "GET", "/kline", kCookie + "; " + COOKIE_NAME + "=x",
       Outcome::kRefused},
      {"last occurrence wins (good)", "GET", "/kline", std::string(COOKIE_NAME) + "=x; " + kCookie,
       Outcome::kPage},
      {"unparsable header", "GET", "/kline", "garbage; " + kCookie, Outcome::kRefused},
      {"unclosed quote", "GET", "/kline", kCookie + "; a=\"1", Outcome::kRefused},
      {"cookie name differs in case", "GET", "/kline", "vexor_kline_session=" + kToken,
       Outcome::kRefused},
      {"cookie one character short", "GET", "/kline", kCookie.substr(0, kCookie.size() - 1),
       Outcome::kRefused},
      {"cookie with trailing non-ASCII", "GET", "/kline", kCookie + "\xC3\xA9", Outcome::kRefused},
      {"cookie with last char non-ASCII", "GET", "/kline",
       kCookie.substr(0, kCookie.size() - 1) + "\xC3\xA9", Outcome::kRefused},
      {"token with non-ASCII", "GET", "/kline?local_session=" + kToken.substr(1) + "%C3%A9", "",
       Outcome::kRefused},
      {"token with invalid UTF-8", "GET", "/kline?local_session=" + kToken.substr(1) + "%FF", "",
       Outcome::kRefused},
      {"second installation's token", "GET", "/kline?local_session=other-token", "",
       Outcome::kRefused},
      // The gate reads the decoded path, the route table the path as sent.
      {"token on an escaped path", "GET", "/%6Bline" + token_query, "", Outcome::kPassed, 404},
      {"escaped API path", "GET", "/api/client/data%2Dstatus", kCookie, Outcome::kPassed, 404},
      {"escaped API path without cookie", "GET", "/api/client/data%2Dstatus", "",
       Outcome::kRefusedJson},
      {"HEAD never reaches the gate", "HEAD", "/kline", "", Outcome::kPassed, 501},
      // Host: the server's own names only, against a rebound name.
      {"own address", "GET", "/kline", kCookie, Outcome::kPage, 0, "Host: " + own},
      {"localhost", "GET", "/kline", kCookie, Outcome::kPage, 0, "Host: localhost" + port},
      {"host names ignore case", "GET", "/kline", kCookie, Outcome::kPage, 0,
       "Host: LocalHost" + port},
      {"foreign host with cookie", "GET", "/kline", kCookie, Outcome::kRefused, 0,
       "Host: attacker.example"},
      {"foreign host with token", "GET", "/kline" + token_query, "", Outcome::kRefused, 0,
       "Host: attacker.example" + port},
      {"foreign host on the API", "GET", "/api/client/data-status", kCookie, Outcome::kRefusedJson,
       0, "Host: attacker.example"},
      {"own address without port", "GET", "/kline", kCookie, Outcome::kRefused, 0,
       "Host: 127.0.0.1"},
      {"own address, other port", "GET", "/kline", kCookie, Outcome::kRefused, 0,
       "Host: 127.0.0.1:1"},
      // Writes that another site's page sends.
      {"POST from another loopback port", "POST", "/api/client/ai-config", kCookie,
       Outcome::kRefusedJson, 0, "Origin: http://127.0.0.1:1"},
      {"POST from an opaque origin", "POST", "/api/client/ai-config", kCookie,
       Outcome::kRefusedJson, 0, "Origin: null"},
      {"DELETE from another site", "DELETE", "/api/client/ai-config", kCookie,
       Outcome::kRefusedJson, 0, "Sec-Fetch-Site: cross-site"},
      {"POST from the same site", "POST", "/kline", kCookie, Outcome::kRefused, 0,
       "Sec-Fetch-Site: same-site"},
      {"POST from the own origin", "POST", "/kline", kCookie, Outcome::kPassed, 405,
       "Origin: http://" + own + "\r\nSec-Fetch-Site: same-origin"},
      {"DELETE typed by the user", "DELETE", "/x", kCookie, Outcome::kPassed, 405,
       "Origin: http://localhost" + port + "\r\nSec-Fetch-Site: none"},
      {"GET from another site", "GET", "/kline", kCookie, Outcome::kPage, 0,
       "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site"},
  };
  // The trace names the row in a failure message, as the checks are the same lines for every row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string extra = c.cookie.empty() ? "" : "Cookie: " + c.cookie + "\r\n";
    if (!c.headers.empty()) extra += c.headers + "\r\n";
    testing::Reply reply = request(server_->port(), c.method, c.target, extra);
    int expected_status = c.outcome == Outcome::kPassed ? c.status
                          : c.outcome == Outcome::kPage || c.outcome == Outcome::kPageWithCookie
                              ? 200
                              : 403;
    // A wrong status ends the test with this row; the comparisons below assume the right kind of
    // reply.
    ASSERT_EQ(reply.status, expected_status);
    // Admission by token sets the cookie whatever the route then answers: /%6Bline with the token
    // gives 404 and still one Set-Cookie. The escaped API path is also a passed GET, but its
    // cookie admitted it, so none is set.
    bool with_cookie = c.outcome == Outcome::kPageWithCookie ||
                       (c.outcome == Outcome::kPassed && c.method == "GET" &&
                        c.target.find("local_session") != std::string::npos);
    EXPECT_EQ(reply.count("Set-Cookie"), with_cookie ? 1 : 0);
    switch (c.outcome) {
      case Outcome::kPageWithCookie:
      case Outcome::kPage:
        EXPECT_EQ(reply.body, web_->page);
        break;
      case Outcome::kRefused:
        EXPECT_EQ(reply.status_line, "HTTP/1.0 403 Forbidden");
        EXPECT_EQ(reply.header("Connection"), "close");
        EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
        break;
      case Outcome::kRefusedJson:
        EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(reply.body, kJsonRefusal);
        break;
      case Outcome::kPassed:
        break;
    }
  }
}

// HttpOnly keeps the cookie from page scripts, no-store keeps the reply out of caches, and
// no-referrer keeps the address with its token out of the Referer header. The order matters, since
// both users of this list compare sequences.
const Headers kCookieHeaders = {
    {"Set-Cookie", kCookie + "; Path=/; HttpOnly; SameSite=Lax"},
    {"Cache-Control", "no-store"},
    {"Referrer-Policy", "no-referrer"},
};

// The whole header list is compared in order, so an extra, missing or moved header fails. The
// gate's headers follow the route's own, hence Cache-Control occurs twice: no-cache, then
// no-store.
TEST_F(LocalSessionGateTest, AdmittedByTokenTheReplyEndsWithTheCookieHeaders) {
  Headers page_then_cookie = {{"Content-Type", "text/html"},
                              {"Content-Length", std::to_string(web_->page.size())},
                              {"Cache-Control", "no-cache"}};
  page_then_cookie.insert(page_then_cookie.end(), kCookieHeaders.begin(), kCookieHeaders.end());
  EXPECT_EQ(request(server_->port(), "GET", "/kline?local_session=" + kToken).headers,
            page_then_cookie);
}

// The page of a missing chart file: 404, still with the cookie.
TEST(LocalSessionGate, CookieComesWithA404WhenThePageCannotBeRead) {
  WebFolder web;
  RunningServer running(web.path());
  install_local_session_gate(running.server().handler_type(), kToken);
  // The mark by which a second installation knows that it has nothing to do.
  EXPECT_TRUE(running.server().handler_type().vexor_local_gate_installed);
  running.start();
  // Deleted while the server runs: the 404 shows that the page is looked up for the request and
  // not held from the start.
  std::filesystem::remove(web.path() / utf8_path(kChartPageFile));
  testing::Reply reply = request(running.port(), "GET", "/kline?local_session=" + kToken);
  EXPECT_EQ(reply.status, 404);
  // Three headers of the error reply, Connection first, and then the gate's three. The size is
  // asserted because the index and the iterator offset below rely on it.
  ASSERT_EQ(reply.headers.size(), 6u);
  EXPECT_EQ(reply.headers[0], (std::pair<std::string, std::string>("Connection", "close")));
  EXPECT_EQ(Headers(reply.headers.begin() + 3, reply.headers.end()), kCookieHeaders);
}

}  // namespace
}  // namespace corvanel
