/*
 * Tests the window bridge at three depths. A recording window stands in for the real one to check
 * toggling, method names and replies; a small page then drives the bridge through a real window;
 * last, the chart page of a running program saves its picture. Each test has its own temporary
 * data folder, where the start-up log and the bundles land. The real-window tests need a virtual
 * display, skip without one, and bind the window before running the shell, whose run() returns
 * once the window closes.
 */
#include "shell/desktop_window_api.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "shell/picture_file.h"
#include "testing/stub_server.h"
#include "testing/subprocess.h"
#include "testing/temporary_folder.h"
#ifndef _WIN32
#include "testing/virtual_display.h"
#endif
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {

#ifndef _WIN32
// Every test here loads the window module this build made.
[[maybe_unused]] const bool kBuiltModule = testing::use_built_window_module();
#endif

namespace fs = std::filesystem;

// Notes the calls in order instead of moving a window. The mutex is needed because one test
// toggles from eight threads at once.
class RecordingWindow : public DesktopWindow {
 public:
  void minimize() override { record("minimize"); }
  void maximize() override { record("maximize"); }
  void restore() override { record("restore"); }
  void close() override { record("close"); }
  void present() override { record("present"); }

  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(const char* call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class DesktopWindowApiTest : public ::testing::Test {
 protected:
  void SetUp() override { data_dir_ = folder_.path(); }

  testing::TempFolder folder_;

  fs::path data_dir_;
  RecordingWindow window_;
};

TEST_F(DesktopWindowApiTest, UnboundBridgeTouchesNothing) {
  DesktopWindowApi api(data_dir_, "");
  // An unbound toggle returns before it flips the flag, so both this call and the next answer
  // false; had the flag moved, the second would answer true.
  EXPECT_FALSE(api.window_toggle_maximize());
  EXPECT_EQ(api.dispatch("window_toggle_maximize"), Json(false));
  EXPECT_EQ(api.dispatch("window_minimize"), Json(nullptr));
  EXPECT_EQ(api.dispatch("window_close"), Json(nullptr));
  // The flag did not move: the first toggle after binding maximises.
  api.bind_window(&window_);
  EXPECT_TRUE(api.window_toggle_maximize());
  EXPECT_EQ(window_.calls(), std::vector<std::string>{"maximize"});
}

TEST_F(DesktopWindowApiTest, ToggleMaximisesThenRestores) {
  DesktopWindowApi api(data_dir_, "");
  api.bind_window(&window_);
  EXPECT_EQ(api.dispatch("window_toggle_maximize"), Json(true));
  EXPECT_EQ(api.dispatch("window_toggle_maximize"), Json(false));
  EXPECT_EQ(api.dispatch("window_toggle_maximize"), Json(true));
  EXPECT_EQ(api.dispatch("window_minimize"), Json(nullptr));
  EXPECT_EQ(api.dispatch("window_close"), Json(nullptr));
  EXPECT_EQ(window_.calls(),
            (std::vector<std::string>{"maximize", "restore", "maximize", "minimize", "close"}));
}

TEST_F(DesktopWindowApiTest, TogglesFromManyThreadsEachTakeOneTurn) {
  DesktopWindowApi api(data_dir_, "");
  api.bind_window(&window_);
  constexpr int kThreads = 8;
  constexpr int kToggles = 500;
  // Atomic because all the threads add to it.
  std::atomic<int> turned_on{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kToggles; ++i) turned_on += api.window_toggle_maximize() ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> calls = window_.calls();
  long maximized = std::count(calls.begin(), calls.end(), "maximize");
  // The flag alternates, so of 8 × 500 = 4000 toggles exactly 2000 turn it on, however the threads
  // interleave. Only totals are compared: the window call follows the flip outside any lock, so
  // the recorded order may differ from the order of the flips.
  EXPECT_EQ(turned_on, kThreads * kToggles / 2);
  EXPECT_EQ(maximized, kThreads * kToggles / 2);
  EXPECT_TRUE(api.window_toggle_maximize()) << "an even number of toggles ends restored";
}

TEST_F(DesktopWindowApiTest, OffersOnlyItsOwnMethods) {
  DesktopWindowApi api(data_dir_, "");
  api.bind_window(&window_);
  // The first two are real members of the class that the page must not reach, and the last shows
  // that case counts.
  for (const char* method : {"bind_window", "dispatch", "", "window_maximize", "WINDOW_CLOSE"}) {
    try {
      api.dispatch(method);
      // Reached only when dispatch() did not throw.
      ADD_FAILURE() << "accepted " << method;
    } catch (const ValidationError& error) {
      EXPECT_EQ(error.what(), std::string("未知的窗口桥接方法：") + method);
    }
  }
  EXPECT_TRUE(window_.calls().empty());
}

TEST_F(DesktopWindowApiTest, ExportAnswersThePathAndLogsIt) {
  DesktopWindowApi api(data_dir_, "https://cloud.example.com/v1");
  Json first = api.dispatch("export_diagnostic_bundle");
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  fs::path path = utf8_path(first.at("path").get<std::string>());
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(path.parent_path(), data_dir_ / "diagnostics");
  // The reply holds "ok" and "path" and nothing else.
  EXPECT_EQ(first.size(), 2u);
  // The closing bracket before the text and the line break after it pin the message as one whole
  // log entry, with no text added after the path.
  EXPECT_NE(testing::read_text_lines(data_dir_ / "startup.log")
                .find("] 已导出诊断包：" + path.string() + "\n"),
            std::string::npos);
}

TEST_F(DesktopWindowApiTest, FailedExportAnswersTheKindAndLogsTheReport) {
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // export tries to make a folder of the same name.
  std::ofstream(data_dir_ / "diagnostics") << "a file where the folder should be";
  DesktopWindowApi api(data_dir_, "");
  Json answer = api.export_diagnostic_bundle();
  // The default is the opposite of what is expected, so a reply without "ok" fails here too.
  EXPECT_EQ(answer.value("ok", true), false);
  ASSERT_TRUE(answer.contains("message")) << answer.dump();
  EXPECT_FALSE(answer.contains("path"));
  std::string message = answer.at("message").get<std::string>();
  // The folder "diagnostics" cannot be made where a file of that name lies.
  EXPECT_EQ(message, "导出失败：路径不是文件夹");
  std::string log = testing::read_text_lines(data_dir_ / "startup.log");
  EXPECT_NE(log.find("] 导出诊断包失败：\n"), std::string::npos) << log;
  EXPECT_NE(log.find("diagnostics"), std::string::npos) << "the report names the path: " << log;
}

#ifndef _WIN32
TEST_F(DesktopWindowApiTest, SavePictureTakesOnlyABase64Png) {
  fs::path pictures = data_dir_ / utf8_path("图片");
  fs::create_directory(pictures);
  ::setenv("XDG_CONFIG_HOME", (data_dir_ / "config").c_str(), 1);
  ::setenv("XDG_PICTURES_DIR", pictures.c_str(), 1);
  DesktopWindowApi api(data_dir_, "");
  struct Case {
    Json params;
    const char* message;
  };
  // The cases follow the order of the checks: no object, no "png", not a string, too large, not
  // Base64, not a PNG. The oversized text is valid Base64, so only its length can refuse it.
  // Dividing by 3 loses at most 2 bytes and the 8 extra characters add 6, so it exceeds any limit:
  // for a limit of 10 it would be 3 × 4 + 8 = 20 characters, counted as 15 bytes.
  const Case cases[] = {
      {nullptr, "缺少图片数据"},
      {Json{{"name", "600519"}}, "缺少图片数据"},
      {Json{{"png", 5}}, "缺少图片数据"},
      {Json{{"png", "iVBORw0KGgo%"}}, "图片数据不是 Base64 编码"},
      {Json{{"png", "R0lGODlh"}}, "图片不是 PNG 格式"},
      {Json{{"png", std::string(kMaxPictureBytes / 3 * 4 + 8, 'A')}}, "图片过大"},
  };
  for (const Case& c : cases) {
    try {
      api.dispatch("save_picture", c.params);
      ADD_FAILURE() << "saved " << c.params.dump().substr(0, 80);
    } catch (const ValidationError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.params.dump().substr(0, 80);
    }
  }
  // No refused picture may leave a file behind, not even an empty one.
  EXPECT_TRUE(fs::is_empty(pictures));
  // A 1 × 1 PNG, with a name that would leave the folder.
  Json saved = api.dispatch("save_picture", {{"name", "../600519"},
                                             {"png",
                                              "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlE"
                                              "QVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="}});
  // The "../" is gone from the name and the file lies directly in the pictures folder.
  EXPECT_EQ(saved.at("path"), utf8_text(pictures / utf8_path("K线图_600519.png")));
  EXPECT_EQ(saved.at("width"), 1);
  ::unsetenv("XDG_PICTURES_DIR");
  ::unsetenv("XDG_CONFIG_HOME");
}
#endif

// The page drives the real bridge through a real window and reports what it
// received with a call "report:{json}" that the test answers itself.
constexpr const char* kBridgePage = R"HTML(<!doctype html><script>
const call = (method) => window.webkit.messageHandlers.corvanel.postMessage({method});
(async () => {
  const seen = [await call('window_toggle_maximize'), await call('window_toggle_maximize')];
  const bundle = await call('export_diagnostic_bundle');
  seen.push(bundle.ok === true && typeof bundle.path === 'string');
  await call('report:' + JSON.stringify(seen));
  await call('window_close');
})();
</script>)HTML";

#ifndef _WIN32
// The Windows window (a browser's app mode) has no bridge.
TEST_F(DesktopWindowApiTest, PageTogglesAndClosesARealWindow) {
  if (!testing::VirtualDisplay::shared()) GTEST_SKIP() << "Xvfb is not installed";
  testing::StubServer pages(testing::html_pages({{"/kline", kBridgePage}}));
  std::unique_ptr<WindowShell> shell = load_window_shell();
  DesktopWindowApi api(data_dir_, "");
  std::mutex mutex;
  // Holds the bridge's own replies in call order; the page's report is kept apart from them.
  std::vector<Json> answers;
  std::string report;
  WindowOptions options;
  options.title = "Corvanel";
  options.url = pages.url("/kline");
  DesktopWindow& window =
      shell->create_window(options, [&](const std::string& method, const Json& params) {
        // Answered here because dispatch() would throw on this name. It returns before `answers`
        // is touched, which keeps the count at four.
        if (method.rfind("report:", 0) == 0) {
          report = method.substr(7);
          return Json(nullptr);
        }
        Json answer = api.dispatch(method, params);
        std::lock_guard lock(mutex);
        answers.push_back(answer);
        return answer;
      });
  // Must come before run(): an unbound bridge would answer false to the first toggle, and
  // window_close would do nothing, leaving run() without an end.
  api.bind_window(&window);
  int closed = 0;
  shell->on_closed([&closed] { ++closed; });
  // Returns after the page's last call has closed the window, so what follows reads finished
  // results.
  shell->run();
  // Two toggles, the export and the close.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], Json(true));
  EXPECT_EQ(answers[1], Json(false));
  EXPECT_EQ(answers[2].value("ok", false), true);
  EXPECT_EQ(answers[3], Json(nullptr));
  // What the page itself received, which shows that booleans and the bundle object survive the way
  // back into script. The third entry is true only if "ok" was true and "path" a string.
  EXPECT_EQ(report, "[true,false,true]");
  EXPECT_EQ(closed, 1);
}

// The chart page of a real program (`corvanel --serve` on the sample cloud)
// in a real window with the real bridge. The test reaches into the page
// through the web view the shell made: it waits for the bars, notes the
// chart's size in device pixels, presses 保存图片 and reads the toast.
constexpr const char* kPictureScript = R"JS((() => {
  const seen = window.pictureTest || (window.pictureTest = {});
  const toast = document.getElementById('toast');
  if (!seen.size) {
    if (!document.getElementById('notice').hidden || !(Number(document.body.dataset.bars) > 0)) return '';
    const chart = document.getElementById('chart');
    const ratio = window.devicePixelRatio || 1;
    seen.size = [Math.round(chart.clientWidth * ratio), Math.round(chart.clientHeight * ratio)];
    toast.hidden = true;
    toast.textContent = '';
    document.getElementById('pictureButton').click();
    return '';
  }
  if (toast.hidden || !toast.textContent) return '';
  return JSON.stringify({size: seen.size, toast: toast.textContent, error: toast.classList.contains('error')});
})())JS";

// Finds the web view by walking GTK's top-level windows, since WindowShell does not hand it out.
// Takes the first window whose direct child is a web view, or returns null when there is none yet.
// The pointer is borrowed: the window keeps ownership.
WebKitWebView* shown_web_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* item = windows; item && !view; item = item->next) {
    GtkWidget* child = GTK_IS_BIN(item->data) ? gtk_bin_get_child(GTK_BIN(item->data)) : nullptr;
    if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  // Frees the list alone; the windows in it belong to GTK.
  g_list_free(windows);
  return view;
}

// Runs kPictureScript every 200 ms on the main thread until it answers or
// the time is up, then closes the window.
struct PictureDriver {
  DesktopWindow* window = nullptr;
  // Past this moment the next tick closes the window even without an answer, so run() cannot wait
  // for ever on a page that never shows its toast.
  std::chrono::steady_clock::time_point deadline;
  // True while a script is under way, so a slow evaluation is not joined by a second one.
  bool running = false;
  // Stays empty until the script returns a text that is not empty, and so doubles as the "done"
  // mark.
  std::string answer;

  // Timer callback. The answer arrives in evaluated(), and the following tick sees it, closes the
  // window and ends the timer by returning G_SOURCE_REMOVE. The driver must therefore outlive the
  // run of the main loop.
  static gboolean tick(gpointer data) {
    auto* driver = static_cast<PictureDriver*>(data);
    if (!driver->answer.empty() || std::chrono::steady_clock::now() > driver->deadline) {
      driver->window->close();
      return G_SOURCE_REMOVE;
    }
    WebKitWebView* view = shown_web_view();
    if (view && !driver->running) {
      driver->running = true;
      webkit_web_view_evaluate_javascript(view, kPictureScript, -1, nullptr, nullptr, nullptr,
                                          &PictureDriver::evaluated, driver);
    }
    return G_SOURCE_CONTINUE;
  }

  // Takes the result of one evaluation. `running` is cleared before anything can return early, so
  // a failed script is tried again at a later tick.
  static void evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    auto* driver = static_cast<PictureDriver*>(data);
    driver->running = false;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    // A script that threw, or a page that could not run it, gives no value; the error itself is
    // not asked for.
    if (!value) return;
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      // The script returns '' both while the chart loads and right after pressing the button,
      // which leaves the answer empty and the polling going.
      driver->answer = text;
      // Both the text and the value are handed over to the caller, which must release them.
      g_free(text);
    }
    g_object_unref(value);
  }
};

// Sets an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // Copied into a string because the pointer from getenv() may not survive the setenv() that
    // follows.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    // A variable that was unset is removed again and not left as an empty one, which a reader
    // could treat differently.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the uses here pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(DesktopWindowApiTest, PictureOfTheRealChartGoesToThePicturesFolder) {
  if (!testing::VirtualDisplay::shared()) GTEST_SKIP() << "Xvfb is not installed";
  using namespace std::chrono_literals;
  // Port 0 lets the system choose a free port, and the cloud prints the resulting address as its
  // first line.
  testing::Subprocess cloud(testing::sample_cloud_path(), {"--port", "0"});
  // A timeout becomes an empty text, which the next check reports together with the cloud's error
  // output.
  std::string base = trim(cloud.read_line(15s).value_or(""));
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base << cloud.stderr_text();
  // The program's data folder, separate from the `data_dir_` of the bridge in this process.
  testing::TempFolder served;
  // The program runs on its own folders and on the sample cloud's address. The empty DISPLAY keeps
  // it away from the virtual display, where this process opens the window.
  testing::Subprocess program(testing::program_path(), {"--serve"},
                              {{"LOCALAPPDATA", served.path().string()},
                               {"XDG_RUNTIME_DIR", served.path().string()},
                               {"VEXOR_KLINE_CLOUD_API", base},
                               {"DBUS_SESSION_BUS_ADDRESS", ""},
                               {"DISPLAY", ""}});
  // The first line printed is the page's address with its session token; without that token the
  // window could not be shown the page.
  std::string url = trim(program.read_line(30s).value_or(""));
  ASSERT_NE(url.find("/kline?local_session="), std::string::npos) << url;
  // The user's pictures folder, as the desktop names it.
  fs::path pictures = folder_.path() / utf8_path("图片");
  fs::create_directory(pictures);
  // Declared before the shell, so the variables are still set while the window runs and are put
  // back after the shell is gone.
  ScopedVariable config("XDG_CONFIG_HOME", (folder_.path() / "config").string());
  ScopedVariable named("XDG_PICTURES_DIR", pictures.string());

  std::unique_ptr<WindowShell> shell = load_window_shell();
  DesktopWindowApi api(data_dir_, base);
  std::mutex mutex;
  std::vector<std::string> methods;
  WindowOptions options;
  options.title = "Corvanel";
  options.url = url;
  DesktopWindow& window =
      shell->create_window(options, [&](const std::string& method, const Json& params) {
        {
          // The inner block releases the lock before dispatch(), so it is not held while the
          // picture is written.
          std::lock_guard lock(mutex);
          methods.push_back(method);
        }
        return api.dispatch(method, params);
      });
  api.bind_window(&window);
  // The 60 s cover loading the bars as well as saving.
  PictureDriver driver{&window, std::chrono::steady_clock::now() + 60s, false, ""};
  // The timer keeps the driver's address, which stays valid because the last tick removes the
  // timer before run() ends.
  g_timeout_add(200, &PictureDriver::tick, &driver);
  shell->run();

  ASSERT_FALSE(driver.answer.empty()) << "the page showed no toast within 60 s";
  Json seen = parse_json(driver.answer).value_or(Json());
  ASSERT_TRUE(seen.is_object()) << driver.answer;
  EXPECT_EQ(seen.at("error"), false) << seen.at("toast");
  // Exactly one call: pressing the button saves once, and the page asks nothing else of the bridge
  // while it loads.
  EXPECT_EQ(methods, std::vector<std::string>{"save_picture"});
  std::vector<fs::path> saved;
  for (const auto& entry : fs::directory_iterator(pictures)) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u);
  std::string name = utf8_text(saved[0].filename());
  // The digits at the end change from run to run, so they are matched by pattern and the rest
  // literally.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(K线图_000001_日K线_\d{8}-\d{6}\.png)"))) << name;
  std::string png = read_file(saved[0]).value_or("");
  // Read from the saved file itself and compared with the size the script noted before pressing
  // the button. A chart 800 wide at a pixel ratio of 2 must give a picture 1600 wide.
  PictureSize size = png_picture_size(png);
  EXPECT_EQ((Json{size.width, size.height}), seen.at("size")) << "the chart's size in pixels";
  std::string toast = seen.at("toast").get<std::string>();
  // Finding the text at position 0 makes this a test of the beginning; what follows the opening
  // bracket is left unchecked.
  EXPECT_EQ(toast.rfind("已保存图片 " + utf8_text(saved[0]) + "（", 0), 0u) << toast;
  // The entry is in the bridge's log, not the served program's, because the bridge of this process
  // wrote the file.
  EXPECT_NE(testing::read_text_lines(data_dir_ / "startup.log")
                .find("已保存图片：" + utf8_text(saved[0])),
            std::string::npos);
}
#endif

}  // namespace
}  // namespace corvanel
