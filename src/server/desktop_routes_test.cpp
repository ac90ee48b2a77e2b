// The desktop routes behind the real session gate on a loopback server: the
// diagnostic bundle for a page without the bridge (written by the shell's own
// export, its folder handed to a recording opener), the chart's picture
// (written by the shell's own saving into a folder of the test's) and the
// page's word when it goes away or shows itself.
#include "server/desktop_routes.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/text.h"
#include "server/local_session_gate.h"
#include "shell/desktop_window_api.h"
#include "shell/picture_file.h"
#include "testing/running_server.h"
#include "testing/temporary_folder.h"
#include "testing/zip_reader.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;

// The same value goes to the session gate in SetUp and into the cookie below, so a request that
// carries kCookie passes the gate's session check and one without it stops there.
const std::string kToken = testing::kSessionToken;
const std::string kCookie = "Cookie: " + std::string(COOKIE_NAME) + "=" + kToken + "\r\n";

// What the services were asked, in order.
struct Recorded {
  // Services run on the server's threads while a route is answered, so both writers, add() and the
  // folder opener in SetUp, take this lock before they append.
  std::mutex mutex;
  std::vector<fs::path> shown_folders;
  std::vector<std::string> words;  // "hidden {id}", "shown {id}"

  void add(std::string word) {
    std::lock_guard lock(mutex);
    words.push_back(std::move(word));
  }
};

// Runs the shell's real export and saving code behind a live server, with only the file manager
// replaced by a recorder. Every service captures the fixture, so a test can change a member after
// SetUp and the next request sees it.
class DesktopRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DesktopServices services;
    services.export_diagnostic_bundle = [this] {
      // The cloud address carries a login and a path on purpose: the bundle test expects only
      // scheme, host and port to reach system.json.
      return export_and_show_diagnostic_bundle(data_dir_,
                                               "https://user:pw@cloud.example.com:8443/api", "",
                                               [this](const fs::path& folder) {
                                                 std::lock_guard lock(recorded_.mutex);
                                                 recorded_.shown_folders.push_back(folder);
                                                 // Read at each call, not when the service is
                                                 // installed, which lets a test make the opener fail
                                                 // halfway through.
                                                 return open_succeeds_;
                                               });
    };
    services.save_picture = [this](const std::string& name, std::string_view png) {
      return save_picture_reply(data_dir_, pictures_, name, png);
    };
    services.page_hidden = [this](const std::string& page) { recorded_.add("hidden " + page); };
    services.page_shown = [this](const std::string& page) { recorded_.add("shown " + page); };
    // Services and gate both go in before start(), so no request can be served without them.
    server_.server().set_desktop_services(std::move(services));
    install_local_session_gate(server_.server().handler_type(), kToken);
    server_.start();
  }

  // Must match character for character what the route builds from its own port; the same host with
  // another port counts as a foreign origin.
  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  testing::Reply post(const std::string& path, const std::string& headers,
                      const std::string& body = "") {
    return testing::request(server_.port(), "POST", path, headers, body);
  }
  std::string log() const { return testing::read_text_lines(data_dir_ / "startup.log"); }

  testing::TempFolder folder_;
  // The space and the Chinese characters make every path in these tests go through the UTF-8
  // conversions. The folder is not created here; a test that needs it beforehand makes it.
  fs::path data_dir_ = folder_.path() / utf8_path("用户 数据") / "VexorKline";
  bool open_succeeds_ = true;
  fs::path pictures_ = folder_.path() / utf8_path("图片");
  Recorded recorded_;
  testing::WebFolder web_;
  // Declared last because it is built from web_, and because members are destroyed in reverse
  // order: the server goes first, while the folders and the recorder its services refer to still
  // exist.
  testing::RunningServer server_{web_.path()};
};

TEST_F(DesktopRoutesTest, RefusesWhatThePageItselfDidNotSend) {
  const std::string origin = "Origin: " + own_origin() + "\r\n";
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string headers;
    int status;
    std::string body;  // expected JSON body; empty: not checked
  };
  // The two 403 bodies tell which layer refused: this one comes from the session gate, the next
  // from the route's own sender check, reached only with a valid cookie and no foreign origin.
  const std::string refusal = R"({"ok": false, "error": "local_session_required"})";
  const std::string not_own = R"({"ok": false, "error": "仅限看盘页面本身调用"})";
  const std::vector<Case> cases = {
      {"no cookie", "POST", "/api/client/diagnostic-bundle", origin, 403, refusal},
      {"another origin", "POST", "/api/client/diagnostic-bundle",
       kCookie + "Origin: http://127.0.0.1:1\r\n", 403, refusal},
      {"another site's fetch", "POST", "/api/client/diagnostic-bundle",
       kCookie + "Sec-Fetch-Site: same-site\r\n", 403, refusal},
      {"no word of where it comes from", "POST", "/api/client/diagnostic-bundle", kCookie, 403,
       not_own},
      {"a GET", "GET", "/api/client/diagnostic-bundle", kCookie + origin, 405, ""},
      {"a GET with the token", "GET", "/api/client/diagnostic-bundle?local_session=" + kToken,
       origin, 403, refusal},
      {"a picture without cookie", "POST", "/api/client/picture?name=x", origin, 403, refusal},
      {"a picture from nowhere", "POST", "/api/client/picture?name=x", kCookie, 403, not_own},
      {"page word without cookie", "POST", "/api/client/page-hidden", origin, 403, refusal},
      {"page word from nowhere", "POST", "/api/client/page-hidden", kCookie, 403, not_own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Reply reply = testing::request(server_.port(), c.method, c.path, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
  // A 403 alone would not show that the service stayed idle, so the side effects are checked too:
  // no bundle folder, no opened folder, no recorded word.
  EXPECT_FALSE(fs::exists(data_dir_ / "diagnostics"));
  EXPECT_TRUE(recorded_.shown_folders.empty());
  EXPECT_TRUE(recorded_.words.empty());
}

TEST_F(DesktopRoutesTest, WritesTheBundleAndShowsItsFolder) {
  // The page's fetch: its own Origin, or a browser's word that it is same-origin.
  for (const std::string& sender :
       {"Origin: " + own_origin() + "\r\n",
        std::string("Origin: http://localhost:") + std::to_string(server_.port()) + "\r\n",
        std::string("Sec-Fetch-Site: same-origin\r\n")}) {
    // The first two senders pass on the Origin comparison, by address and by localhost; the third
    // has no Origin and passes on Sec-Fetch-Site alone.
    SCOPED_TRACE(sender);
    testing::Reply reply = post("/api/client/diagnostic-bundle", kCookie + sender);
    ASSERT_EQ(reply.status, 200) << reply.raw;
    std::optional<Json> answer = parse_json(reply.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("ok"), true);
    fs::path bundle = utf8_path(answer->at("path").get<std::string>());
    EXPECT_EQ(bundle.parent_path(), data_dir_ / "diagnostics");
    std::vector<testing::ZipRecord> entries = testing::read_zip_records(bundle);
    // Asserted rather than expected, since the lines below index both entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "system.json");
    EXPECT_NE(entries[0].content.find("\"cloud_api\": \"https://cloud.example.com:8443\""),
              std::string::npos)
        << entries[0].content;
    EXPECT_EQ(entries[1].name, "startup.log");
  }
  // One call of the opener for each of the three senders, all with the same folder.
  ASSERT_EQ(recorded_.shown_folders.size(), 3u);
  for (const fs::path& folder : recorded_.shown_folders) {
    EXPECT_EQ(folder, data_dir_ / "diagnostics");
  }
  EXPECT_NE(log().find("已导出诊断包：" + utf8_text(data_dir_ / "diagnostics")), std::string::npos)
      << log();
}

TEST_F(DesktopRoutesTest, AnswersAsTheBridgeDoes) {
  // A folder the file manager cannot show: the bundle stands and the log says so.
  open_succeeds_ = false;
  testing::Reply shown =
      post("/api/client/diagnostic-bundle", kCookie + "Sec-Fetch-Site: same-origin\r\n");
  // The opener's false does not reach the reply: the bundle is written, so the page still gets
  // 200.
  EXPECT_EQ(shown.status, 200) << shown.raw;
  EXPECT_NE(log().find("无法在文件管理器中打开诊断包所在文件夹："), std::string::npos) << log();

  // A data folder where "diagnostics" cannot be made: the bridge's failure
  // object, with the error text of every API reply; nothing to show.
  fs::remove_all(data_dir_ / "diagnostics");
  // A plain file under this name keeps a directory from being created there.
  testing::write_text_file(data_dir_ / "diagnostics", "a file in the way");
  // The first request recorded a folder; without this the emptiness check at the end would fail on
  // it.
  recorded_.shown_folders.clear();
  testing::Reply failed =
      post("/api/client/diagnostic-bundle", kCookie + "Sec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ(failed.status, 500) << failed.raw;
  std::optional<Json> answer = parse_json(failed.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("ok"), false);
  std::string message = answer->at("message").get<std::string>();
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(message.rfind("导出失败：", 0), 0u) << message;
  // The route copies "message" into "error", so both keys must hold the same text.
  EXPECT_EQ(answer->at("error"), message);
  EXPECT_TRUE(recorded_.shown_folders.empty());
  EXPECT_NE(log().find("导出诊断包失败："), std::string::npos) << log();
}

// A 1 × 1 PNG.
const std::string kPng = *base64_decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==");

TEST_F(DesktopRoutesTest, SavesThePictureAndSaysWhere) {
  fs::create_directory(pictures_);
  fs::create_directories(data_dir_);
  const std::string sender = kCookie + "Sec-Fetch-Site: same-origin\r\n";
  // The name decodes to "600519_日K线/..": the saved file must lose the slash and the dots and so
  // stay inside pictures_.
  testing::Reply saved =
      post("/api/client/picture?name=600519_%E6%97%A5K%E7%BA%BF%2F..", sender, kPng);
  ASSERT_EQ(saved.status, 200) << saved.raw;
  fs::path path = pictures_ / utf8_path("K线图_600519_日K线.png");
  EXPECT_EQ(read_file(path), kPng);
  std::optional<Json> answer = parse_json(saved.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("ok"), true);
  EXPECT_EQ(answer->at("path"), utf8_text(path));
  EXPECT_EQ(answer->at("width"), 1);

  // The first two cases pass the route's length checks, an empty body counting as complete at
  // length 0, and are refused by the service. The third announces 41943041 bytes, one over the
  // limit, and is refused on the header alone, before any body is read.
  struct Case {
    const char* name;
    std::string extra;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"no PNG", "", "GIF89a", 400, "图片不是 PNG 格式"},
      {"nothing", "", "", 400, "图片不是 PNG 格式"},
      {"too long", "Content-Length: " + std::to_string(kMaxPictureBodyBytes + 1) + "\r\n", "", 413,
       "图片过大"},
  };
  for (const Case& c : cases) {
    testing::Reply reply = post("/api/client/picture?name=a", sender + c.extra, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << reply.raw;
    EXPECT_EQ(parse_json(reply.body).value_or(Json()).value("error", ""), c.error) << c.name;
  }
  // With the folder gone the service throws something other than ValidationError, which the route
  // answers with 500 instead of 400.
  fs::remove_all(pictures_);
  testing::Reply failed = post("/api/client/picture?name=a", sender, kPng);
  EXPECT_EQ(failed.status, 500) << failed.raw;
  EXPECT_EQ(parse_json(failed.body).value_or(Json()).value("error", ""),
            "无法保存图片：文件夹不存在（" + utf8_text(pictures_) + "）");
  EXPECT_NE(log().find("已保存图片：" + utf8_text(path)), std::string::npos) << log();
}

TEST_F(DesktopRoutesTest, PassesOnThePagesWords) {
  const std::string sender = kCookie + "Origin: " + own_origin() + "\r\n";
  EXPECT_EQ(post("/api/client/page-shown", sender, "page-a").body, R"({"ok": true})");
  // The spaces and the newline are trimmed before the service sees the id.
  EXPECT_EQ(post("/api/client/page-hidden", sender, "  page-a\n").status, 200);
  // The route reads at most 64 bytes of the body, so 100 characters are cut to 64, not refused.
  EXPECT_EQ(post("/api/client/page-shown", sender, std::string(100, 'b')).status, 200);
  // The order is fixed because each service runs before its reply is sent, and each post waits for
  // that reply.
  EXPECT_EQ(recorded_.words, (std::vector<std::string>{"shown page-a", "hidden page-a",
                                                       "shown " + std::string(64, 'b')}));
}

TEST(DesktopRoutes, WithoutServicesTheBundleIsUnavailable) {
  testing::WebFolder web;
  testing::RunningServer server(web.path());
  // The gate is still installed, so the cookie is needed to reach the route at all; only
  // set_desktop_services() is left out.
  install_local_session_gate(server.server().handler_type(), kToken);
  server.start();
  testing::Reply reply = testing::request(server.port(), "POST", "/api/client/diagnostic-bundle",
                                          kCookie + "Sec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"ok": false, "error": "诊断包导出不可用"})");
  // Unlike the bundle, a page's word without a service is dropped and still answered with ok.
  EXPECT_EQ(testing::request(server.port(), "POST", "/api/client/page-hidden",
                             kCookie + "Sec-Fetch-Site: same-origin\r\n", "x")
                .body,
            R"({"ok": true})");
}

}  // namespace
}  // namespace corvanel
