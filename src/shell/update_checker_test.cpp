/*
 * Checks the update reminder from version comparison up to the whole thread body, with real HTTP
 * requests to a stub server on the local machine and real files in a temporary folder.
 * UpdateCheckerTest supplies the folder and the paths in it; UpdateCheckBodyTest adds a fixed
 * current version and runs the body with PromptDouble in place of the message box and browser.
 * Tables cover the cases that differ only in data. The tests of the body judge it by what was
 * asked, what was opened, which paths were requested and what the log and state file hold
 * afterwards.
 */
#include "shell/update_checker.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/files.h"
#include "testing/stub_server.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;

using testing::kHoldOpen;
using testing::StubServer;

std::string reply(int status, const std::string& body, const std::string& extra_headers = "") {
  return testing::http_reply(status, body, "Content-Type: application/json\r\n" + extra_headers);
}

// A manifest host on 127.0.0.1: answers each path with a fixed raw reply, or
// holds the connection open without a word (kHoldOpen).
using Replies = std::map<std::string, std::string>;

StubServer manifest_server(Replies replies) {
  return StubServer(testing::fixed_replies(std::move(replies), reply(404, "{}")));
}

class UpdateCheckerTest : public ::testing::Test {
 protected:
  // Keeps a proxy set on the test machine from taking the requests meant for the stub server.
  void SetUp() override {
#ifndef _WIN32
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);  // libcurl's proxy variables
#endif
    data_dir_ = folder_.path();
    // Spelled out instead of taken from kUpdateReminderName, so a changed file name makes the body
    // tests fail.
    state_path_ = data_dir_ / "update_reminder.json";
  }

  void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string log() {
    return testing::read_text_lines(data_dir_ / "startup.log");
  }

  testing::TempFolder folder_;

  fs::path data_dir_;
  fs::path state_path_;
};

TEST(IsNewerVersion, Table) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Parts compare as numbers, so 0.1.3 is below 0.1.29 although "3" sorts after "2". The long pair
  // exceeds 64-bit integers and differs only in its last digit. An unparsable text on either side,
  // such as "1.x" as the current version, gives false.
  const Case cases[] = {
      {"v0.1.30", "0.1.29", true},
      {"0.1.29", "0.1.29", false},
      {"0.1.29.0", "0.1.29", false},
      {"0.1.3", "0.1.29", false},
      {"0.2-beta", "0.1.29", false},
      {"1.2", "1.2.0", false},
      {"1.2.0.1", "1.2", true},
      {"V2", "1.99", true},
      {"vV1.02", "1.1", true},
      {"1.02", "1.2", false},
      {"100000000000000000000001", "100000000000000000000000", true},
      {"", "0.1", false},
      {"v", "0", false},
      {"1..2", "1.1", false},
      {"1.2.", "1.1", false},
      {"1.2 rc", "1.1", false},
      {"2", "1.x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer)
        << c.candidate << " vs " << c.current;
  }
}

TEST_F(UpdateCheckerTest, ReadsTheManifest) {
  // "/newer" packs several rules into one reply: blanks around values are trimmed, the scheme goes
  // to lower case while the host does not, an empty query and fragment vanish, and the unknown key
  // "x" is ignored. "/moved" expects the same result, so it passes only if the redirect is
  // followed.
  StubServer server = manifest_server({
      {"/newer", reply(200, R"({"version": " v0.1.30 ", "download_page_url": )"
                            R"("HTTPS://Example.com/dl?#", "release_notes": " 修复 ", "x": 1})")},
      {"/moved", reply(302, "", "Location: /newer\r\n")},
      {"/no-notes", reply(200, R"({"version": "0.2", "download_page_url": "http://e/d?a=1#f",)"
                               R"( "release_notes": null})")},
      {"/equal", reply(200, R"({"version": "0.1.29", "download_page_url": "https://e/"})")},
      {"/beta", reply(200, R"({"version": "0.2-beta", "download_page_url": "https://e/"})")},
      {"/relative", reply(200, R"({"version": "0.2", "download_page_url": "/download"})")},
      {"/ftp-page", reply(200, R"({"version": "0.2", "download_page_url": "ftp://e/d"})")},
      {"/array", reply(200, R"([{"version": "0.2"}])")},
  });
  struct Case {
    const char* path;
    std::optional<AvailableUpdate> update;
  };
  const Case cases[] = {
      {"/newer", AvailableUpdate{"v0.1.30", "https://Example.com/dl", "修复"}},
      {"/moved", AvailableUpdate{"v0.1.30", "https://Example.com/dl", "修复"}},
      {"/no-notes", AvailableUpdate{"0.2", "http://e/d?a=1#f", ""}},
      {"/equal", std::nullopt},
      {"/beta", std::nullopt},
      {"/relative", std::nullopt},
      {"/ftp-page", std::nullopt},
      {"/array", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<AvailableUpdate> update = fetch_available_update(server.url(c.path), "0.1.29");
    // ASSERT, because the lines below dereference both values and are valid only if the two agree.
    ASSERT_EQ(update.has_value(), c.update.has_value()) << c.path;
    if (!update) continue;
    EXPECT_EQ(update->version, c.update->version) << c.path;
    EXPECT_EQ(update->download_page_url, c.update->download_page_url) << c.path;
    EXPECT_EQ(update->release_notes, c.update->release_notes) << c.path;
  }
}

TEST_F(UpdateCheckerTest, MakesNoRequestForAManifestUrlThatIsNotAbsoluteHttp) {
  StubServer server =
      manifest_server({{"/m", reply(200, R"({"version": "9", "download_page_url": "http://e"})")}});
  std::string port_and_path = server.url("/m").substr(7);
  const std::vector<std::string> urls = {
      "", "  ", "ftp://" + port_and_path, "FILE:///etc/passwd", port_and_path, "/m", "http:///m"};
  for (const std::string& url : urls) {
    EXPECT_FALSE(fetch_available_update(url, "0.1").has_value()) << url;
  }
  // An empty result alone would not show that the network was left alone; the stub's list of
  // requests does.
  EXPECT_TRUE(server.targets().empty());
  // The counter-check: the same manifest is found once the address is valid, blanks around it
  // included, so the refusals above came from the URLs.
  EXPECT_TRUE(fetch_available_update("  " + server.url("/m") + " ", "0.1").has_value());
}

TEST_F(UpdateCheckerTest, FailedRequestsAndBadBodiesThrow) {
  // The byte E9 followed by a quote is no valid UTF-8 sequence, so "/latin1" fails before JSON
  // parsing, "/text" during it.
  StubServer server = manifest_server({
      {"/error", reply(500, "{}")},
      {"/to-ftp", reply(302, "", "Location: ftp://127.0.0.1/manifest.json\r\n")},
      {"/latin1", reply(200, "{\"version\": \"\xE9\"}")},
      {"/text", reply(200, "version 2")},
  });
  EXPECT_THROW(fetch_available_update(server.url("/error"), "0.1"), UpdateCheckError);
  try {
    fetch_available_update(server.url("/to-ftp"), "0.1");
    ADD_FAILURE() << "a redirect to ftp was followed";
  } catch (const UpdateCheckError& error) {
    // Refused as a protocol, not merely a failed ftp connection.
    EXPECT_NE(std::string(error.what()).find("\"ftp\""), std::string::npos) << error.what();
  }
  EXPECT_THROW(fetch_available_update(server.url("/latin1"), "0.1"), ValidationError);
  EXPECT_THROW(fetch_available_update(server.url("/text"), "0.1"), ValidationError);
  // One entry per call: nothing was retried, and the redirect to ftp led to no second request
  // here.
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/error", "/to-ftp", "/latin1", "/text"}));

  std::string closed_port = server.url("/").substr(0, 17) + "1/";  // port 1: nobody listens
  EXPECT_THROW(fetch_available_update(closed_port, "0.1"), UpdateCheckError);
}

TEST_F(UpdateCheckerTest, AServerThatSaysNothingTimesOut) {
  StubServer server = manifest_server(Replies{{"/silent", std::string(kHoldOpen)}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(fetch_available_update(server.url("/silent"), "0.1", 1.0), UpdateCheckError);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound shows that the time-out was waited for; the upper one lies below the default
  // of 3 s, so the 1.0 passed in must have been used.
  EXPECT_GE(elapsed, 0.9);
  EXPECT_LT(elapsed, 2.9);
}

TEST_F(UpdateCheckerTest, ShouldRemindTable) {
  const double now = 1700000000.0;
  struct Case {
    const char* name;
    std::optional<std::string> state;  // nothing: no file
    bool due;
  };
  auto recorded = [](const char* version, double at) {
    return std::string(R"({"version": ")") + version + R"(", "reminded_at": )" +
           std::to_string(at) + "}";
  };
  // The rows around 24 hours pin the limit: 86399 s is quiet, 86400 s is due. The text "
  // 1699990000.5 " lies 9999.5 s back and must be trimmed and parsed to stay quiet. The numeric
  // version carries a time one second old, so only its version can make it due.
  const Case cases[] = {
      {"no file", std::nullopt, true},
      {"23 hours ago", recorded("v0.1.30", now - 82800), false},
      {"a second short of 24 hours", recorded("v0.1.30", now - 86399), false},
      {"24 hours ago to the second", recorded("v0.1.30", now - 86400), true},
      {"an older version", recorded("0.1.29", now - 10), true},
      {"in the future", recorded("v0.1.30", now + 3600), false},
      {"not JSON", std::string("{version"), true},
      {"not an object", std::string(R"(["v0.1.30"])"), true},
      {"numeric text", std::string(R"({"version": "v0.1.30", "reminded_at": " 1699990000.5 "})"),
       false},
      {"non-numeric text", std::string(R"({"version": "v0.1.30", "reminded_at": "soon"})"), true},
      {"no time counts as 0", std::string(R"({"version": "v0.1.30"})"), true},
      {"not-a-number", std::string(R"({"version": "v0.1.30", "reminded_at": NaN})"), true},
      {"version not text", std::string(R"({"version": 2, "reminded_at": 1699999999})"), true},
  };
  for (const Case& c : cases) {
    fs::remove(state_path_);
    if (c.state) write(state_path_, *c.state);
    EXPECT_EQ(should_remind(state_path_, "v0.1.30", now), c.due) << c.name;
  }
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(UpdateCheckerTest, RecordReminderWritesThroughANewTemporary) {
  // The folder "new" does not exist yet, so the first record must create it.
  fs::path state = data_dir_ / "new" / "update_reminder.json";
  record_reminder(state, "v0.1.30 版", 1700000000.5);
  EXPECT_EQ(read_file(state), R"({"version": "v0.1.30 版", "reminded_at": 1700000000.5})");
  EXPECT_FALSE(should_remind(state, "v0.1.30 版", 1700000001.0));
  // Only the state file is left: the temporary became it by the rename.
  EXPECT_EQ(names_in(data_dir_ / "new"), std::vector<std::string>{"update_reminder.json"});

  record_reminder(state, "v2", 1700000000);
  EXPECT_EQ(read_file(state), R"({"version": "v2", "reminded_at": 1700000000.0})");

  // A folder in the state file's place: nothing can be written, and no
  // temporary file stays.
  fs::path taken = data_dir_ / "taken" / "update_reminder.json";
  // A file cannot be renamed over a directory, so the failure comes after the temporary was
  // written, the moment at which one could be left behind.
  fs::create_directories(taken / "inside");
  EXPECT_THROW(record_reminder(taken, "v3", 1700000002), IoError);
  EXPECT_EQ(names_in(data_dir_ / "taken"), std::vector<std::string>{"update_reminder.json"});
}

#ifndef _WIN32
// Links planted beside the state file, under the old fixed temporary name
// and in the state file's own place, are never written through.
TEST_F(UpdateCheckerTest, RecordReminderNeverFollowsAPlantedLink) {
  fs::path victim = data_dir_ / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::path folder = data_dir_ / "data";
  fs::create_directories(folder);
  // A fixed temporary name would open this link and overwrite the victim. The unique name avoids
  // it, and the link itself stays untouched.
  fs::create_symlink(victim, folder / "update_reminder.json.tmp");
  record_reminder(folder / "update_reminder.json", "v2", 1700000000);
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(folder / "update_reminder.json"),
            R"({"version": "v2", "reminded_at": 1700000000.0})");
  EXPECT_TRUE(fs::is_symlink(folder / "update_reminder.json.tmp"));

  fs::remove(folder / "update_reminder.json");
  // Now the link sits in the state file's place. A rename replaces the link and not its target, so
  // the victim survives and a regular file remains.
  fs::create_symlink(victim, folder / "update_reminder.json");
  record_reminder(folder / "update_reminder.json", "v3", 1700000001);
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(folder / "update_reminder.json"));
  EXPECT_EQ(read_file(folder / "update_reminder.json"),
            R"({"version": "v3", "reminded_at": 1700000001.0})");
}
#endif

TEST_F(UpdateCheckerTest, ManifestPastOneMebibyteIsRefused) {
  // The notes alone are 1048576 bytes, so the fields around them push the body past the limit.
  // With 1000000 bytes there is room for those fields, which shows that size is what "/big" fails
  // on.
  std::string notes(1024 * 1024, 'x');
  StubServer server = manifest_server({
      {"/big", reply(200, R"({"version": "0.2", "download_page_url": "https://e/", )"
                          R"("release_notes": ")" +
                              notes + R"("})")},
      {"/fits", reply(200, R"({"version": "0.2", "download_page_url": "https://e/", )"
                           R"("release_notes": ")" +
                               notes.substr(0, 1000 * 1000) + R"("})")},
  });
  EXPECT_THROW(fetch_available_update(server.url("/big"), "0.1"), UpdateCheckError);
  EXPECT_TRUE(fetch_available_update(server.url("/fits"), "0.1").has_value());
}

TEST(UpdateMessage, NotesAreCutTo180CodePoints) {
  std::string notes;
  for (int i = 0; i < 500; ++i) notes += i < 180 ? "新" : "旧";
  // Each of these characters takes 3 bytes in UTF-8, so 180 of them are 540 bytes. From the 181st
  // on the notes change character, so a late cut would show.
  EXPECT_EQ(
      update_message({"0.2", "http://e", notes}),
      "Corvanel 0.2 已发布。\n\n是否前往官网下载新版？\n\n更新内容：" + notes.substr(0, 180 * 3));
  EXPECT_EQ(update_message({"0.2", "http://e", ""}),
            "Corvanel 0.2 已发布。\n\n是否前往官网下载新版？");
}

// The desktop services as the thread body sees them, answering as told.
struct PromptDouble {
  explicit PromptDouble(std::optional<bool> answer, bool browser_works = true)
      : answer(answer), browser_works(browser_works) {}

  std::optional<bool> answer;
  bool browser_works;
  std::vector<std::pair<std::string, std::string>> asked;  // caption, text
  std::vector<std::string> opened;

  // The callbacks hold a pointer to this object, so it must outlive the prompt.
  UpdatePrompt prompt() {
    return {[this](const std::string& caption, const std::string& text) {
              asked.emplace_back(caption, text);
              return answer;
            },
            [this](const std::string& url) {
              opened.push_back(url);
              return browser_works;
            }};
  }
};

class UpdateCheckBodyTest : public UpdateCheckerTest {
 protected:
  ProductConfig config(const std::string& url) {
    ProductConfig config;
    config.product_version = "0.1.29";
    config.update_manifest_url = url;
    return config;
  }
  void check(const StubServer& server, const char* path, PromptDouble& ui) {
    // Runs on the test's own thread and without the start delay, so everything is settled when it
    // returns.
    check_for_product_update(data_dir_, config(server.url(path)), ui.prompt(),
                             std::chrono::milliseconds(0));
  }
};

const char* kNewer = R"({"version": "v0.1.30", "download_page_url": "https://e.example/d"})";

TEST_F(UpdateCheckBodyTest, YesOpensTheDownloadPage) {
  StubServer server = manifest_server({{"/m", reply(200, kNewer)}});
  PromptDouble ui{true};
  check(server, "/m", ui);
  ASSERT_EQ(ui.asked.size(), 1u);
  EXPECT_EQ(ui.asked[0].first, "发现新版本");
  EXPECT_EQ(ui.asked[0].second, "Corvanel v0.1.30 已发布。\n\n是否前往官网下载新版？");
  EXPECT_EQ(ui.opened, std::vector<std::string>{"https://e.example/d"});
  // Uses the real clock, like the body, so this finds the record made a moment ago.
  EXPECT_FALSE(should_remind(state_path_, "v0.1.30"));
  EXPECT_EQ(log(), "");
}

TEST_F(UpdateCheckBodyTest, NoIsRecordedSoTheNextLaunchStaysQuiet) {
  StubServer server = manifest_server({{"/m", reply(200, kNewer)}});
  PromptDouble ui{false};
  check(server, "/m", ui);
  check(server, "/m", ui);
  EXPECT_EQ(ui.asked.size(), 1u);
  EXPECT_TRUE(ui.opened.empty());
  // Both runs fetch the manifest, because the record is consulted only after the version is known;
  // it is the second box that is held back.
  EXPECT_EQ(server.targets().size(), 2u);
  EXPECT_EQ(log(), "");
}

TEST_F(UpdateCheckBodyTest, AnUnusableManifestEndsSilently) {
  StubServer server =
      manifest_server({{"/m", reply(200, R"({"version": "9", "download_page_url": "d.html"})")}});
  PromptDouble ui{true};
  check(server, "/m", ui);
  EXPECT_TRUE(ui.asked.empty());
  EXPECT_FALSE(fs::exists(state_path_));
  EXPECT_FALSE(fs::exists(data_dir_ / "startup.log"));
}

TEST_F(UpdateCheckBodyTest, FailuresAreLoggedAndShowNothing) {
  StubServer server = manifest_server({{"/m", reply(503, "{}")}});
  PromptDouble ui{true};
  check(server, "/m", ui);
  EXPECT_TRUE(ui.asked.empty());
  EXPECT_NE(
      log().find(
          "] 检查版本更新失败（不影响使用）：\nUpdateCheckError: 无法读取版本清单：HTTP 503\n"),
      std::string::npos)
      << log();
}

TEST_F(UpdateCheckBodyTest, ABoxOrBrowserThatFailsIsLogged) {
  StubServer server = manifest_server({{"/m", reply(200, kNewer)}});
  PromptDouble no_box{std::nullopt};
  check(server, "/m", no_box);
  EXPECT_NE(
      log().find("检查版本更新失败（不影响使用）：\nUpdateCheckError: 无法显示新版本提醒对话框"),
      std::string::npos)
      << log();

  // The first run recorded the version before its box failed; with that record in place the second
  // run would stop before asking.
  fs::remove(state_path_);
  PromptDouble no_browser{true, false};
  check(server, "/m", no_browser);
  EXPECT_EQ(no_browser.opened.size(), 1u);
  EXPECT_NE(log().find("UpdateCheckError: 无法在默认浏览器中打开下载页面：https://e.example/d"),
            std::string::npos)
      << log();
}

TEST_F(UpdateCheckBodyTest, AStateFileThatCannotBeWrittenStillReminds) {
  StubServer server = manifest_server({{"/m", reply(200, kNewer)}});
  // A folder under the state file's name makes record_reminder throw IoError, which must lead to a
  // log entry and not cost the user the box.
  fs::create_directories(data_dir_ / "update_reminder.json" / "inside");
  PromptDouble ui{false};
  check(server, "/m", ui);
  EXPECT_EQ(ui.asked.size(), 1u);
  EXPECT_NE(log().find("] 无法保存版本提醒时间，仍继续展示本次提醒。\n"), std::string::npos)
      << log();
}

}  // namespace
}  // namespace corvanel
