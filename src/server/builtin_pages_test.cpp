/*
 * Checks the generated dashboard pages over real HTTP requests to a running server with the
 * session gate installed. One server and one web folder serve the whole suite, and get() sends the
 * session cookie, so a test sees the pages as a signed-in client does. The cases cover the choice
 * of page, the filtering of the initial code, the reply headers and the refusal without a cookie.
 * Page checks search the body for exact text, so a change of wording or attribute order in the
 * pages has to be repeated here.
 */
#include "server/builtin_pages.h"

#include <gtest/gtest.h>

#include "server/local_session_gate.h"
#include "testing/running_server.h"

namespace corvanel {
namespace {

using testing::request;
using testing::RunningServer;
using testing::WebFolder;

const std::string kToken = testing::kSessionToken;
// A complete raw header line with its own line ending. It carries the same token that the gate is
// installed with, without which get() would be refused.
const std::string kCookieLine = "Cookie: " + std::string(COOKIE_NAME) + "=" + kToken + "\r\n";

constexpr std::string_view kStockTitle = "<title>个股查询</title>";

// The input's initial value in a stock query page.
std::string initial_value(const std::string& page) {
  const std::string marker = "placeholder=\"输入 6 位股票代码\" value=\"";
  size_t start = page.find(marker);
  // The marker text differs from an empty value, so a page without the input fails even in cases
  // that expect "".
  if (start == std::string::npos) return "<no input>";
  start += marker.size();
  // The value ends at the next quote, so a quote let through from the request would cut it short
  // and fail the comparison.
  return page.substr(start, page.find('"', start) - start);
}

class BuiltinPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder must exist before the server is given its path, and the gate goes into the
    // handler type before the server starts taking requests.
    web_ = new WebFolder();
    server_ = new RunningServer(web_->path());
    install_local_session_gate(server_->server().handler_type(), kToken);
    server_->start();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the server goes before the folder it was given.
    delete server_;
    delete web_;
  }
  static testing::Reply get(const std::string& target) {
    return request(server_->port(), "GET", target, kCookieLine);
  }

  static WebFolder* web_;
  static RunningServer* server_;
};
WebFolder* BuiltinPagesTest::web_ = nullptr;
RunningServer* BuiltinPagesTest::server_ = nullptr;

TEST_F(BuiltinPagesTest, TabChoosesThePage) {
  struct Case {
    std::string target;
    std::string label;  // empty: the stock query page
  };
  // Besides the plain names, the cases fix that a trailing slash is ignored, that tab names are
  // case-sensitive, that the first of two tabs wins and that blanks around a value are trimmed.
  const Case cases[] = {
      {"/dashboard", "扩展功能"},
      {"/dashboard/", "扩展功能"},
      {"/dashboard?tab=", "扩展功能"},
      {"/dashboard?tab=health", "企业体检"},
      {"/dashboard?tab=sentinel", "资金哨兵"},
      {"/dashboard?tab=other", "扩展功能"},
      {"/dashboard?tab=Stock", "扩展功能"},
      {"/dashboard?tab=HEALTH", "扩展功能"},
      {"/dashboard?commercial=1&tab=health", "企业体检"},
      {"/dashboard?tab=sentinel&tab=stock", "资金哨兵"},
      {"/dashboard?tab=%3Cscript%3Ealert(1)%3C/script%3E", "扩展功能"},
      {"/dashboard?tab=stock", ""},
      {"/dashboard?tab=+stock%20&code=600519", ""},
      {"/dashboard?commercial=1&tab=stock", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    testing::Reply reply = get(c.target);
    ASSERT_EQ(reply.status, 200);
    if (c.label.empty()) {
      EXPECT_NE(reply.body.find(kStockTitle), std::string::npos);
      EXPECT_NE(reply.body.find("<h1>个股查询</h1>"), std::string::npos);
      continue;
    }
    EXPECT_EQ(reply.body.find(kStockTitle), std::string::npos);
    EXPECT_NE(reply.body.find("<title>" + c.label + "</title>"), std::string::npos);
    EXPECT_NE(reply.body.find("<h1>" + c.label + "</h1>"), std::string::npos);
    EXPECT_EQ(reply.body.find("alert("), std::string::npos);
  }
}

TEST_F(BuiltinPagesTest, UnpublishedPageSaysSoAndLinksBackToTheChart) {
  const std::string body = get("/dashboard?tab=health").body;
  for (std::string_view text : {
           "<html lang=\"zh-CN\">",
           "<meta charset=\"utf-8\">",
           "云端功能尚未发布",
           "客户端连接正常，但该功能还没有可供商业客户端调用的云端数据契约。",
           "为避免把研发数据源和密钥打进安装包，本版本不会在本机偷偷运行研发服务。",
           "href=\"/kline\">返回Skyloom</a>",
       }) {
    EXPECT_NE(body.find(text), std::string::npos) << text;
  }
}

TEST_F(BuiltinPagesTest, StockPageTakesOnlySixDigitsAsItsInitialCode) {
  struct Case {
    std::string code_query;
    std::string value;
  };
  // Fullwidth and Arabic-Indic digits come back unchanged, not converted to ASCII. The rejected
  // codes include five and seven digits, a byte that is not valid UTF-8, and attempts to close the
  // attribute.
  const Case cases[] = {
      {"code=600519", "600519"},
      {"code=+600519%20", "600519"},
      {"code=%EF%BC%96%EF%BC%90%EF%BC%90%EF%BC%95%EF%BC%91%EF%BC%99", "６００５１９"},
      {"code=%D9%A6%D9%A0%D9%A0%D9%A5%D9%A1%D9%A9", "٦٠٠٥١٩"},
      {"code=60051", ""},
      {"code=6005190", ""},
      {"code=abc123", ""},
      {"code=60051%C2%B2", ""},  // a superscript two is no decimal digit
      {"code=60051%FF", ""},
      {"code=", ""},
      {"", ""},
      {"code=600519%22%3E%3Cscript%3Ealert(1)%3C/script%3E", ""},
      {"code=%22onfocus=%22alert(1)", ""},
      {"code=%27%3E%3Cb%3E", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_query);
    testing::Reply reply = get("/dashboard?tab=stock&" + c.code_query);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(initial_value(reply.body), c.value);
    // The page's own script has no alert call, so a match could only come from the request.
    EXPECT_EQ(reply.body.find("alert("), std::string::npos);
    EXPECT_EQ(reply.body.find("<b>"), std::string::npos);
  }
}

TEST_F(BuiltinPagesTest, PagesAreUncachedSelfContainedHtmlBehindTheGate) {
  for (std::string target : {"/dashboard?tab=stock&code=600519", "/dashboard?tab=health"}) {
    SCOPED_TRACE(target);
    testing::Reply reply = get(target);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    EXPECT_TRUE(reply.body.starts_with("<!DOCTYPE html>"));
    // These are the forms by which HTML or CSS would load another file; the plain link to /kline
    // is none of them.
    for (std::string_view loader : {" src=", "<link", "@import", "url("}) {
      EXPECT_EQ(reply.body.find(loader), std::string::npos) << loader;
    }

    // The same request without the cookie line.
    testing::Reply refused = request(server_->port(), "GET", target);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body.find("个股查询"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvanel
