// The window on Windows end to end: corvanel.exe under Wine, with a stand-in
// browser where the program looks for Edge or Chrome (stand_in_browser.cpp),
// or with neither, when the chart opens in the default browser beside a box.
// Either way, once the window is gone the program stops its server and exits 0.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "core/wide_text.h"
#include "platform/window_instance.h"
#include "shell/loopback_http.h"
#include "testing/message_boxes.h"
#include "testing/recorded_default_browser.h"
#include "testing/stub_server.h"
#include "testing/subprocess.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempFolder;

constexpr auto kRunLimit = 90s;  // a start under Wine on a busy machine takes seconds

std::string utf8(const fs::path& path) {
  return to_utf8(path.wstring());
}

// The <title> of the chart page in the web folder of this build.
std::string chart_page_title() {
  for (const fs::directory_entry& entry :
       fs::directory_iterator(testing::build_dir() / "kline_web")) {
    if (entry.path().extension() != ".html") continue;
    std::string page = read_file(entry.path()).value_or("");
    size_t start = page.find("<title>") + 7;
    return page.substr(start, page.find("</title>") - start);
  }
  return "";
}

// Where the program looks for a browser: the App Paths of the user and of the
// machine, then the usual install folders.
enum class Place { kUserAppPaths, kMachineAppPaths, kProgramFilesX86, kLocalAppData };

// The App Paths entry of `executable`, made for the life of the object.
class AppPathsEntry {
 public:
  AppPathsEntry(Place place, const std::string& executable, const fs::path& target)
      : root_(place == Place::kUserAppPaths ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE),
        key_(L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + to_wide(executable)) {
    HKEY key;
    EXPECT_EQ(::RegCreateKeyExW(root_, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                nullptr),
              ERROR_SUCCESS);
    std::wstring value = target.wstring();
    EXPECT_EQ(
        ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
    ::RegCloseKey(key);
  }
  ~AppPathsEntry() { ::RegDeleteKeyW(root_, key_.c_str()); }

 private:
  HKEY root_;
  std::wstring key_;
};

// The folder below Program Files or AppData\Local that the browser installs into.
fs::path install_folder(const std::string& executable) {
  return executable == "msedge.exe" ? fs::path("Microsoft/Edge/Application")
                                    : fs::path("Google/Chrome/Application");
}

// The stand-in browser as `executable` in `place`, taken away again with
// what was made for it.
class PlacedBrowser {
 public:
  PlacedBrowser(Place place, const std::string& executable, const fs::path& local_app_data,
                const fs::path& scratch) {
    fs::path folder;
    if (place == Place::kLocalAppData) {
      folder = local_app_data / install_folder(executable);
    } else if (place == Place::kProgramFilesX86) {
      folder = fs::path(::_wgetenv(L"ProgramFiles(x86)")) / install_folder(executable);
    } else {
      folder = scratch / utf8_path("浏览器 副本") / fs::path(executable).stem();
    }
    for (fs::path missing = folder; !fs::exists(missing); missing = missing.parent_path()) {
      made_ = missing;
    }
    fs::create_directories(folder);
    path_ = folder / executable;
    fs::copy_file(testing::build_dir() / "tests" / "stand_in_browser.exe", path_);
    if (place == Place::kUserAppPaths || place == Place::kMachineAppPaths) {
      entry_ = std::make_unique<AppPathsEntry>(place, executable, path_);
    }
  }
  ~PlacedBrowser() {
    std::error_code ignored;
    fs::remove_all(made_.empty() ? path_ : made_, ignored);
    fs::remove(path_.parent_path() / "record.json", ignored);
    fs::remove(path_.parent_path() / "starts.txt", ignored);
  }

  // What the stand-in wrote when it ran; nothing when it never ran.
  std::optional<Json> record() const {
    auto text = read_file(path_.parent_path() / "record.json");
    return text ? parse_json(*text) : std::nullopt;
  }
  // How many times it was started.
  size_t starts() const {
    std::string text = read_file(path_.parent_path() / "starts.txt").value_or("");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  fs::path path_;
  fs::path made_;  // the outermost folder made for it
  std::unique_ptr<AppPathsEntry> entry_;
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The port of a chart URL; 0 when the text is no chart URL.
int chart_url_port(const std::string& url) {
  std::smatch match;
  if (!std::regex_match(
          url, match,
          std::regex(R"(http://127\.0\.0\.1:(\d+)/kline\?local_session=[A-Za-z0-9_-]{43})"))) {
    return 0;
  }
  return std::stoi(match[1]);
}

// The port of the browser's "--app=" argument: the chart URL with the word
// that the page is in app mode; 0 when it is not that.
int app_mode_port(const std::string& argument) {
  const std::string prefix = "--app=";
  const std::string suffix = "&window=app";
  if (argument.rfind(prefix, 0) != 0 || argument.size() < prefix.size() + suffix.size() ||
      argument.compare(argument.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return 0;
  }
  return chart_url_port(
      argument.substr(prefix.size(), argument.size() - prefix.size() - suffix.size()));
}

// "--window-position=x,y" of a window of that size centred in the work area.
void expect_centred(const std::string& argument, int width, int height) {
  std::smatch match;
  ASSERT_TRUE(std::regex_match(argument, match, std::regex(R"(--window-position=(-?\d+),(-?\d+))")))
      << argument;
  RECT area{};
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
  int x = std::stoi(match[1]);
  int y = std::stoi(match[2]);
  EXPECT_LE(std::abs(2 * x + width - (area.left + area.right)), 1) << argument;
  EXPECT_LE(std::abs(2 * y + height - (area.top + area.bottom)), 1) << argument;
}

// The log of a window that opened on that port, closed, and whose server
// stopped before the program ended.
void expect_orderly_close(const std::string& log, int port) {
  size_t ready = log.find("本地行情服务已就绪：127.0.0.1:" + std::to_string(port) + "\n");
  size_t created = log.find("桌面窗口已创建，正在加载看盘界面");
  size_t closed = log.find("桌面窗口已关闭");
  EXPECT_NE(ready, std::string::npos) << log;
  EXPECT_LT(ready, created) << log;
  EXPECT_LT(created, closed) << log;
  EXPECT_NE(closed, std::string::npos) << log;
  EXPECT_EQ(count(log, "桌面窗口已关闭"), 1u) << log;
  for (const char* failure :
       {"启动器异常", "停止本地服务失败", "警告：本地服务线程", "桌面窗口运行异常"}) {
    EXPECT_EQ(log.find(failure), std::string::npos) << log;
  }
}

// One program's own AppData\Local (LOCALAPPDATA reaches a program that a
// Windows process starts), and a manifest server for its update check.
class BrowserWindow : public ::testing::Test {
 protected:
  std::map<std::string, std::string> environment() const {
    return {{"LOCALAPPDATA", utf8(local_app_data_)},
            {"VEXOR_KLINE_UPDATE_MANIFEST", manifest_.url() + "/desktop-release.json"},
            {"VEXOR_KLINE_CLOUD_API", ""}};
  }
  std::string startup_log() const {
    return testing::read_text_lines(local_app_data_ / "VexorKline" / "startup.log");
  }

  TempFolder folder_;
  fs::path local_app_data_ = folder_.path() / utf8_path("用户 数据");
  // The manifest announces this release when set, else an old one.
  std::atomic<bool> announce_release_{false};
  const std::string download_page_ = "https://downloads.example.com/corvanel?channel=stable";
  testing::StubServer manifest_{[this](const testing::ReceivedRequest&) {
    return testing::http_reply(200, "{\"version\": \"" +
                                        std::string(announce_release_ ? "9.9.9" : "0.0.1") +
                                        "\", \"download_page_url\": \"" + download_page_ + "\"}");
  }};
};

TEST_F(BrowserWindow, TheBrowserInAppModeIsTheWindow) {
  struct Case {
    const char* name;
    std::vector<std::pair<Place, const char*>> placed;
    const char* started;
    const char* profile;
  };
  const Case cases[] = {
      {"Edge in the user's App Paths",
       {{Place::kUserAppPaths, "msedge.exe"}},
       "msedge.exe",
       "webview-edge"},
      {"Chrome in the machine's App Paths",
       {{Place::kMachineAppPaths, "chrome.exe"}},
       "chrome.exe",
       "webview-chrome"},
      {"Edge in Program Files (x86)",
       {{Place::kProgramFilesX86, "msedge.exe"}},
       "msedge.exe",
       "webview-edge"},
      {"Chrome in AppData\\Local",
       {{Place::kLocalAppData, "chrome.exe"}},
       "chrome.exe",
       "webview-chrome"},
      {"Edge before Chrome",
       {{Place::kLocalAppData, "chrome.exe"}, {Place::kUserAppPaths, "msedge.exe"}},
       "msedge.exe",
       "webview-edge"},
  };
  const std::string title = chart_page_title();
  ASSERT_FALSE(title.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local_app_data_);
    fs::create_directories(local_app_data_);
    std::map<std::string, std::unique_ptr<PlacedBrowser>> browsers;
    for (auto [place, executable] : c.placed) {
      browsers[executable] =
          std::make_unique<PlacedBrowser>(place, executable, local_app_data_, folder_.path());
    }

    Subprocess program(testing::program_path(), {}, environment());
    std::optional<int> status = program.wait(kRunLimit);
    ASSERT_EQ(status, 0) << program.stderr_text() << startup_log();

    std::optional<Json> record = browsers.at(c.started)->record();
    ASSERT_TRUE(record) << "the browser never ran";
    const Json& arguments = record->at("arguments");
    ASSERT_EQ(arguments.size(), 5u) << arguments;
    int port = app_mode_port(arguments[0].get<std::string>());
    EXPECT_NE(port, 0) << arguments[0];
    EXPECT_EQ(arguments[1], "--user-data-dir=" + utf8(local_app_data_ / "VexorKline" / c.profile));
    EXPECT_EQ(arguments[2], "--no-first-run");
    EXPECT_EQ(arguments[3], "--window-size=1280,720");
    expect_centred(arguments[4].get<std::string>(), 1280, 720);
    EXPECT_EQ(record->at("status"), 200) << record->at("error");
    EXPECT_EQ(record->at("title"), title);
    for (const auto& [executable, browser] : browsers) {
      if (executable != c.started) {
        EXPECT_FALSE(browser->record()) << executable << " ran too";
      }
    }
    expect_orderly_close(startup_log(), port);
  }
}

TEST_F(BrowserWindow, WithoutABrowserTheChartOpensInTheDefaultBrowserBesideABox) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: run under xvfb-run";
  announce_release_ = true;
  testing::RecordedDefaultBrowser default_browser;
  fs::create_directories(local_app_data_);
  Subprocess program(testing::program_path(), {}, environment());

  HWND box = testing::wait_for_box("Corvanel", kRunLimit);
  ASSERT_NE(box, nullptr) << program.stderr_text() << startup_log();
  EXPECT_EQ(testing::box_text(box), "K 线图已在默认浏览器中打开。\n\n关闭此窗口即退出 Corvanel。");
  std::vector<std::string> opened = default_browser.wait_for_urls(1, 30s);
  ASSERT_FALSE(opened.empty());
  int port = chart_url_port(opened[0]);
  ASSERT_NE(port, 0) << opened[0];
  // The address that reached the browser is the live chart.
  EXPECT_EQ(loopback_get(port, opened[0].substr(opened[0].find("/kline")), {}, 10s).status, 200);

  // The update reminder works beside this window as beside any other: Yes
  // opens the download page in the same default browser.
  HWND reminder = testing::wait_for_box("发现新版本", 30s);
  ASSERT_NE(reminder, nullptr) << startup_log();
  EXPECT_THAT(testing::box_text(reminder), ::testing::StartsWith("Corvanel 9.9.9 已发布。"));
  ASSERT_TRUE(testing::click_button(reminder, IDYES));
  EXPECT_THAT(default_browser.wait_for_urls(2, 30s),
              ::testing::ElementsAre(opened[0], download_page_));

  ASSERT_TRUE(testing::click_button(box, IDOK));
  ASSERT_EQ(program.wait(30s), 0) << program.stderr_text() << startup_log();
  expect_orderly_close(startup_log(), port);
}

// The stand-in's page windows (a page window is titled with the page's title).
std::vector<HWND> page_windows() {
  std::vector<HWND> found;
  for (HWND window = nullptr;
       (window = ::FindWindowExW(nullptr, window, L"CorvanelStandInBrowserPage", nullptr));) {
    found.push_back(window);
  }
  return found;
}

// The page windows that another test's stand-in browser left behind, asked
// to close; whether none is left. The stand-in's windows are found by their
// class, whichever test started them.
bool no_page_windows_left() {
  for (HWND window : page_windows()) ::PostMessageW(window, WM_CLOSE, 0, 0);
  return testing::wait_until([] { return page_windows().empty(); }, 30s);
}

// One window per user: a later launch hands over to the running window
// program and ends with 0, starting no browser of its own. The running one
// brings its window back from the task bar, and, where the browser runs on
// in the background after its window was closed, starts it again on the
// chart; that start hands the address to the running browser and exits at
// once, and the program goes on with the browser it started first. The
// installer's close request ends it in order.
TEST_F(BrowserWindow, ALaterLaunchHandsOverToTheRunningWindow) {
  fs::create_directories(local_app_data_);
  PlacedBrowser browser(Place::kLocalAppData, "msedge.exe", local_app_data_, folder_.path());
  auto stay = environment();
  stay["STAND_IN_BROWSER"] = "background";
  ASSERT_TRUE(no_page_windows_left());
  Subprocess first(testing::program_path(), {}, stay);
  ASSERT_TRUE(testing::wait_until([] { return page_windows().size() == 1; }, kRunLimit))
      << first.stderr_text() << startup_log();
  HWND page = page_windows()[0];
  std::optional<Json> record = browser.record();
  ASSERT_TRUE(record);
  std::string chart = record->at("arguments")[0].get<std::string>().substr(6);
  int port = app_mode_port(record->at("arguments")[0].get<std::string>());
  ASSERT_NE(port, 0) << chart;

  ::ShowWindow(page, SW_MINIMIZE);
  ASSERT_TRUE(::IsIconic(page));
  Subprocess second(testing::program_path(), {}, stay);
  ASSERT_EQ(second.wait(kRunLimit), 0) << second.stderr_text() << startup_log();
  EXPECT_TRUE(testing::wait_until([&] { return !::IsIconic(page); }, 10s))
      << "the window came back from the task bar";
  EXPECT_EQ(browser.starts(), 1u) << "the later launch started no browser";
  EXPECT_EQ(first.wait(0ms), std::nullopt);
  EXPECT_EQ(loopback_get(port, "/kline", {}, 10s).status, 403) << "the first still serves";

  // The user closes the window; the browser runs on without one.
  ::PostMessageW(page, WM_CLOSE, 0, 0);
  ASSERT_TRUE(testing::wait_until([] { return page_windows().empty(); }, 10s));
  Subprocess third(testing::program_path(), {}, stay);
  ASSERT_EQ(third.wait(kRunLimit), 0) << third.stderr_text() << startup_log();
  ASSERT_TRUE(testing::wait_until([] { return page_windows().size() == 1; }, 30s))
      << "the window opened again";
  EXPECT_EQ(browser.starts(), 2u);
  record = browser.record();
  ASSERT_TRUE(record);
  ASSERT_EQ(record->at("opened").size(), 2u) << *record;
  EXPECT_EQ(record->at("opened")[1]["url"], chart);
  EXPECT_EQ(record->at("opened")[1]["status"], 200);
  EXPECT_EQ(first.wait(0ms), std::nullopt) << "the browser that handed over was not the window";

  HANDLE close = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, kCloseEventName);
  ASSERT_NE(close, nullptr);
  ::SetEvent(close);
  ::CloseHandle(close);
  ASSERT_EQ(first.wait(kRunLimit), 0) << first.stderr_text() << startup_log();
  std::string log = startup_log();
  expect_orderly_close(log, port);
  EXPECT_EQ(count(log, "程序已在运行：已转到它的窗口"), 2u) << log;
  EXPECT_EQ(count(log, "本地行情服务已就绪"), 1u) << log;
  HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, kWindowMutexName);
  EXPECT_EQ(mutex, nullptr) << "the window program's mutex ends with it";
  if (mutex) ::CloseHandle(mutex);
}

// A browser that runs on in the background after its window has closed:
// the page said it went away, none came back, and the program ends although
// the browser's process is still there to wait for.
TEST_F(BrowserWindow, APageThatWentAwayEndsTheProgramThoughTheBrowserRunsOn) {
  fs::create_directories(local_app_data_);
  PlacedBrowser browser(Place::kUserAppPaths, "msedge.exe", local_app_data_, folder_.path());
  auto env = environment();
  env["STAND_IN_BROWSER"] = "background-page";
  ASSERT_TRUE(no_page_windows_left());
  Subprocess program(testing::program_path(), {}, env);
  ASSERT_TRUE(testing::wait_until([&] { return browser.record() && page_windows().size() == 1; },
                                  kRunLimit))
      << program.stderr_text() << startup_log();
  std::optional<Json> record = browser.record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("words"), Json::array({Json::array({"/api/client/page-shown", 200})}));
  int port = app_mode_port(record->at("arguments")[0].get<std::string>());
  ASSERT_NE(port, 0) << record->at("arguments")[0];

  ::PostMessageW(page_windows()[0], WM_CLOSE, 0, 0);
  ASSERT_EQ(program.wait(kRunLimit), 0) << program.stderr_text() << startup_log();
  record = browser.record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("words"), Json::array({Json::array({"/api/client/page-shown", 200}),
                                              Json::array({"/api/client/page-hidden", 200})}));
  std::string log = startup_log();
  EXPECT_NE(log.find("看盘页面已离开且未再打开，按窗口已关闭处理"), std::string::npos) << log;
  expect_orderly_close(log, port);
}

// A GUI program writes through the handles its parent gave it: serve mode's
// one line reaches the parent's pipe.
TEST_F(BrowserWindow, ServeModeWritesItsAddressToItsParentsPipe) {
  fs::create_directories(local_app_data_);
  Subprocess program(testing::program_path(), {"--serve"}, environment());
  std::optional<std::string> line = program.read_line(kRunLimit);
  ASSERT_TRUE(line) << program.stderr_text() << startup_log();
  int port = chart_url_port(*line);
  ASSERT_NE(port, 0) << *line;
  EXPECT_EQ(loopback_get(port, line->substr(line->find("/kline")), {}, 10s).status, 200);
}

}  // namespace
}  // namespace corvanel
