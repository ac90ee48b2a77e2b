#include "shell/desktop_window_api.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/files.h"
#include "testing/stub_server.h"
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

class RecordingWindow : public DesktopWindow {
 public:
  void minimize() override { record("minimize"); }
  void maximize() override { record("maximize"); }
  void restore() override { record("restore"); }
  void close() override { record("close"); }
  void present() override { record("present"); }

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
  EXPECT_EQ(turned_on, kThreads * kToggles / 2);
  EXPECT_EQ(maximized, kThreads * kToggles / 2);
  EXPECT_TRUE(api.window_toggle_maximize()) << "an even number of toggles ends restored";
}

TEST_F(DesktopWindowApiTest, OffersOnlyItsOwnMethods) {
  DesktopWindowApi api(data_dir_, "");
  api.bind_window(&window_);
  for (const char* method : {"bind_window", "dispatch", "", "window_maximize", "WINDOW_CLOSE"}) {
    try {
      api.dispatch(method);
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
  EXPECT_EQ(first.size(), 2u);
  EXPECT_NE(testing::read_text_lines(data_dir_ / "startup.log")
                .find("] 已导出诊断包：" + path.string() + "\n"),
            std::string::npos);
}

TEST_F(DesktopWindowApiTest, FailedExportAnswersTheKindAndLogsTheReport) {
  std::ofstream(data_dir_ / "diagnostics") << "a file where the folder should be";
  DesktopWindowApi api(data_dir_, "");
  Json answer = api.export_diagnostic_bundle();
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
  std::vector<Json> answers;
  std::string report;
  WindowOptions options;
  options.title = "Corvanel";
  options.url = pages.url("/kline");
  DesktopWindow& window = shell->create_window(options, [&](const std::string& method) {
    if (method.rfind("report:", 0) == 0) {
      report = method.substr(7);
      return Json(nullptr);
    }
    Json answer = api.dispatch(method);
    std::lock_guard lock(mutex);
    answers.push_back(answer);
    return answer;
  });
  api.bind_window(&window);
  int closed = 0;
  shell->on_closed([&closed] { ++closed; });
  shell->run();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], Json(true));
  EXPECT_EQ(answers[1], Json(false));
  EXPECT_EQ(answers[2].value("ok", false), true);
  EXPECT_EQ(answers[3], Json(nullptr));
  EXPECT_EQ(report, "[true,false,true]");
  EXPECT_EQ(closed, 1);
}
#endif

}  // namespace
}  // namespace corvanel
