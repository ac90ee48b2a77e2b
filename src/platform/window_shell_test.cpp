/*
 * Drives real GTK windows on a virtual display and checks how a page and its host program work
 * together. A StubServer supplies a small page, the window loads it, and the page steers the test
 * through bridge calls that a handler answers. Closing the window ends run(), after which the test
 * compares what the handler collected. Handlers run off the main thread, so GTK work they need is
 * posted to the main context. The fixture counts closes and bounds a run that would otherwise
 * hang.
 */
#include "platform/window_shell.h"

#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gtk/gtk_thread.h"
#include "testing/stub_server.h"
#include "testing/temporary_folder.h"
#include "testing/virtual_display.h"

namespace corvanel {
namespace {

using testing::StubServer;
using testing::VirtualDisplay;

// Every test here loads the window module this build made.
[[maybe_unused]] const bool kBuiltModule = testing::use_built_window_module();

// The environment is cleared inside the death test's child process, so the other tests keep their
// display. Exit code 3 with "GTK" on stderr proves the load threw WindowShellError; a load that
// succeeds exits with 0 and fails the test.
TEST(WindowShellDeathTest, LoadFailsWithoutADisplay) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        try {
          load_window_shell();
        } catch (const WindowShellError& error) {
          std::fprintf(stderr, "%s\n", error.what());
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "GTK");
}

// Every test page reports what it saw with a bridge call "report:{json}",
// then asks to be closed.
constexpr const char* kBridgePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge</title>
<style>
  body { margin: 0; color: #d8e2f0; font: 15px sans-serif; }
  .window-drag-region { height: 36px; background: #15223a; display: flex; align-items: center;
                        padding: 0 12px; gap: 12px; }
  .window-drag-region button { margin-left: auto; }
  main { padding: 24px; font-size: 28px; }
</style></head>
<body>
<header class="window-drag-region"><span>Corvanel 看盘</span><button>—</button></header>
<main id="out">等待桥接…</main>
<script>
const bridge = window.webkit.messageHandlers.corvanel;
const call = (method) => bridge.postMessage({method});
(async () => {
  const seen = [];
  seen.push(await call('toggle'));
  seen.push(await call('toggle'));
  seen.push(await call('object'));
  seen.push(await call('nothing'));
  seen.push(await bridge.postMessage({method: 'echo', params: {text: '中文', list: [1, 'a\u0000b']}}));
  try { await call('nope'); seen.push('resolved'); }
  catch (error) { seen.push('rejected:' + (error && error.message !== undefined ? error.message : error)); }
  try { await bridge.postMessage('no method'); seen.push('resolved'); }
  catch (error) { seen.push('rejected'); }
  document.getElementById('out').textContent = JSON.stringify(seen);
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  await call('report:' + JSON.stringify(seen));
  await new Promise((done) => setTimeout(done, 400));
  await call('close');
})();
</script></body></html>)HTML";

// Reports the value as read back from storage, and asks to close only after the report has been
// answered.
constexpr const char* kStorageWritePage = R"HTML(<!doctype html><script>
const call = (method) => window.webkit.messageHandlers.corvanel.postMessage({method});
localStorage.setItem('watch', '600519');
call('report:' + localStorage.getItem('watch')).then(() => call('close'));
</script>)HTML";

// Writes nothing itself, so "600519" can only come from an earlier window. With empty storage
// getItem gives null and the report reads "null".
constexpr const char* kStorageReadPage = R"HTML(<!doctype html><script>
const call = (method) => window.webkit.messageHandlers.corvanel.postMessage({method});
call('report:' + localStorage.getItem('watch')).then(() => call('close'));
</script>)HTML";

// Makes no bridge calls, so the test has to close the window itself.
constexpr const char* kIdlePage = R"HTML(<!doctype html><body>idle</body>)HTML";

// The script sits in the body and tells the test that the page is running, the moment from which a
// key press makes sense.
constexpr const char* kLoadedPage = R"HTML(<!doctype html><body>loaded<script>
window.webkit.messageHandlers.corvanel.postMessage({method: 'loaded'});
</script></body>)HTML";

// The window titled `title`, or null.
GtkWidget* find_window(const char* title) {
  // The list belongs to the caller but the widgets in it do not, so g_list_free drops the list
  // alone and the returned pointer carries no reference.
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item; item = item->next) {
    // g_strcmp0 accepts the null title of an untitled window. With several matches the last one in
    // the list wins.
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), title) == 0) {
      found = GTK_WIDGET(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

// Counts the widget itself, then recurses through forall, which also visits internal children that
// gtk_container_foreach would skip. A window holding a box with two labels gives 4.
void count_widget(GtkWidget* widget, gpointer count) {
  ++*static_cast<int*>(count);
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), count_widget, count);
}

// The widgets inside `window`, internal ones included: an inspector docked in
// the web view adds its own.
int count_widgets(GtkWidget* window) {
  int count = 0;
  if (window) count_widget(window, &count);
  return count;
}

// Delivers a key press to `window` as if typed.
void press_key(GtkWidget* window, guint keyval, GdkModifierType modifiers) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free releases the event's window, so the event needs a reference of its own. The
  // widget must be realized by now, or it has no GdkWindow.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->key.keyval = keyval;
  event->key.state = modifiers;
  event->key.time = GDK_CURRENT_TIME;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  // GTK expects input events to carry a device and warns about a synthesized one without it.
  gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
  // Delivery is synchronous, so the event can be freed right afterwards.
  gtk_widget_event(window, event);
  gdk_event_free(event);
}

// Saves what the X server shows when CORVANEL_SCREENSHOT_DIR is set, for a
// person to look at; main thread only.
void save_screenshot(const std::string& name) {
  const char* folder = std::getenv("CORVANEL_SCREENSHOT_DIR");
  if (!folder || !*folder) return;
  GdkWindow* root = gdk_get_default_root_window();
  // Captures the whole root window, not just the window under test.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (!shot) return;
  std::string path = std::string(folder) + "/" + name + ".png";
  // Without an error pointer a failed save goes unreported, so a bad folder does not fail a test.
  gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
}

class WindowShellTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so no shell is loaded without a display.
  void SetUp() override {
    if (!VirtualDisplay::shared()) GTEST_SKIP() << "Xvfb is not installed";
  }

  // Runs one window until it closes, the page's bridge calls answered by
  // `handler`; fails the test when the window is still open after 30 s.
  void run_window(WindowShell& shell, WindowOptions options,
                  std::function<Json(DesktopWindow&, const std::string&, const Json&)> handler) {
    // The callback captures this pointer by reference because the window exists only once
    // create_window has returned. The callback must therefore not run after run_window has
    // returned.
    DesktopWindow* window = nullptr;
    window = &shell.create_window(
        options, [&window, handler](const std::string& method, const Json& params) {
          return handler(*window, method, params);
        });
    shell.on_closed([this] { ++closed_; });
    // The timer runs in the main loop that run() drives. Closing the window lets run() return, so
    // a stuck page becomes a test failure instead of a hang.
    guint watchdog = g_timeout_add_seconds(
        30,
        [](gpointer data) {
          static_cast<DesktopWindow*>(data)->close();
          ADD_FAILURE() << "the window did not close within 30 s";
          return G_SOURCE_REMOVE;
        },
        window);
    shell.run();
    if (closed_ > 0) g_source_remove(watchdog);
  }

  // GoogleTest builds a new fixture for each test, so the count starts at 0; it adds up over
  // several run_window calls within one test.
  std::atomic<int> closed_{0};
};

TEST_F(WindowShellTest, PageCallsTheBridgeAndGetsItsAnswers) {
  StubServer pages(testing::html_pages({{"/bridge", kBridgePage}}));
  std::unique_ptr<WindowShell> shell = load_window_shell();
  shell->apply_settings(ShellSettings{});
  WindowOptions options;
  options.title = "Corvanel";
  options.url = pages.url("/bridge");

  std::mutex mutex;
  std::vector<std::string> methods;
  std::string report;
  bool maximized = false;
  bool on_main_thread = false;
  std::thread::id main_thread = std::this_thread::get_id();
  run_window(*shell, options,
             [&](DesktopWindow& window, const std::string& method, const Json& params) -> Json {
               // Guards the locals that the handler fills in from the bridge's thread.
               std::lock_guard lock(mutex);
               // Cuts the payload off: "report:[true]" is recorded as "report". A name without a
               // colon is kept whole, since find then gives npos.
               methods.push_back(method.substr(0, method.find(':')));
               on_main_thread = on_main_thread || std::this_thread::get_id() == main_thread;
               if (method == "toggle") {
                 // Tracks the requested state, not the window's own, so the two toggles answer
                 // true and then false.
                 maximized = !maximized;
                 maximized ? window.maximize() : window.restore();
                 return maximized;
               }
               if (method == "object")
                 return Json{{"ok", true}, {"path", "/tmp/Corvanel_诊断包.zip"}};
               // The page sends this call without params, and the expected null shows that absent
               // params arrive here as a JSON null.
               if (method == "nothing") return params;
               if (method == "echo") return params;
               if (method == "close") {
                 window.close();
                 return nullptr;
               }
               if (method.rfind("report:", 0) == 0) {
                 report = method.substr(7);
                 // The handler is off the main thread, where GTK must not be used. The 200 ms
                 // delay fits within the 400 ms the page waits between its report and its close
                 // call.
                 post_to_main_context([] {
                   g_timeout_add(
                       200,
                       [](gpointer) {
                         save_screenshot("bridge-window");
                         return G_SOURCE_REMOVE;
                       },
                       nullptr);
                 });
                 return nullptr;
               }
               // The exception's text reaches the page as the rejection of its promise, which the
               // report shows as "rejected:" plus this message.
               throw std::runtime_error("未知的窗口桥接方法：" + method);
             });

  // The web view does not keep member order on the way to the page.
  EXPECT_EQ(nlohmann::json::parse(report),
            nlohmann::json::parse(R"([true, false, {"ok": true, "path": "/tmp/Corvanel_诊断包.zip"},
                                      null, {"text": "中文", "list": [1, "a\u0000b"]},
                                      "rejected:未知的窗口桥接方法：nope", "rejected"])"));
  // The page makes nine calls but eight are listed: the bare string 'no method' is rejected
  // without reaching the handler.
  EXPECT_EQ(methods, (std::vector<std::string>{"toggle", "toggle", "object", "nothing", "echo",
                                               "nope", "report", "close"}));
  EXPECT_FALSE(on_main_thread) << "bridge calls must not block the window's thread";
  EXPECT_EQ(closed_, 1);
}

TEST_F(WindowShellTest, OperationsFromAnotherThreadReachTheWindow) {
  StubServer pages(testing::html_pages({{"/idle", kIdlePage}}));
  std::unique_ptr<WindowShell> shell = load_window_shell();
  WindowOptions options;
  options.url = pages.url("/idle");
  DesktopWindow& window = shell->create_window(
      options, [](const std::string&, const Json&) -> Json { return nullptr; });
  shell->on_closed([this] { ++closed_; });
  // The pause gives run() time to start, so the operations arrive while the loop is running. The
  // second close must not be counted again.
  std::thread remote([&window] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    window.maximize();
    window.restore();
    window.minimize();
    window.close();
    window.close();
  });
  auto started = std::chrono::steady_clock::now();
  shell->run();
  // The thread holds a reference to the window, so it has to finish before the shell goes away.
  remote.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(closed_, 1);
  window.maximize();  // after the close: nothing happens
  shell->run();       // returns at once
  EXPECT_EQ(closed_, 1);
}

TEST_F(WindowShellTest, WebStorageLastsInTheStorageFolder) {
  testing::TempFolder storage;
  const std::filesystem::path& folder = storage.path();
  // One server serves both pages because web storage is kept per origin, and the port is part of
  // the origin.
  StubServer pages(
      testing::html_pages({{"/write", kStorageWritePage}, {"/read", kStorageReadPage}}));
  auto report_of = [&](const std::string& path) {
    // Tells a page that never reported apart from one that found nothing and reported "null".
    std::string report = "(none)";
    // A new shell for each page means the value has to survive the first shell's destruction.
    std::unique_ptr<WindowShell> shell = load_window_shell();
    WindowOptions options;
    options.url = pages.url(path);
    options.storage_dir = folder;
    run_window(*shell, options,
               [&report](DesktopWindow& window, const std::string& method, const Json&) {
                 if (method == "close") window.close();
                 if (method.rfind("report:", 0) == 0) report = method.substr(7);
                 return Json(nullptr);
               });
    return report;
  };
  EXPECT_EQ(report_of("/write"), "600519");
  EXPECT_EQ(report_of("/read"), "600519");
  // Shows that the data went into the given folder and not to some default place.
  EXPECT_FALSE(std::filesystem::is_empty(folder));
}

// One key press with the inspection setting it meets; opens is the expected outcome.
struct InspectCase {
  bool inspection;
  guint keyval;
  GdkModifierType modifiers;
  bool opens;
};

class InspectShortcutTest : public WindowShellTest,
                            public ::testing::WithParamInterface<InspectCase> {};

TEST_P(InspectShortcutTest, OpensTheInspectorOnlyWhenInspectionIsOn) {
  const InspectCase& test = GetParam();
  StubServer pages(testing::html_pages({{"/loaded", kLoadedPage}}));
  std::unique_ptr<WindowShell> shell = load_window_shell();
  WindowOptions options;
  options.title = "Corvanel";
  options.url = pages.url("/loaded");
  options.inspection = test.inspection;
  // Shared by the bridge handler, the posted step and the timer. It can live on the stack because
  // run_window blocks until the window closes. The timer callback must be a plain function
  // pointer, so it gets this struct through its data argument.
  struct Watch {
    int before = 0;
    int after = 0;
    int polls_left = 0;
    DesktopWindow* window = nullptr;
  } watch;
  // The inspector docks once its own page has started, which takes a few
  // seconds under a sanitizer; where it must not open, 3 s of quiet suffice.
  watch.polls_left = test.opens ? 150 : 30;
  run_window(*shell, options, [&](DesktopWindow& window, const std::string& method, const Json&) {
    if (method != "loaded") return Json(nullptr);
    watch.window = &window;
    post_to_main_context([&] {
      GtkWidget* main_window = find_window("Corvanel");
      // The baseline has to be taken before the key press, or a docked inspector would already be
      // counted in it.
      watch.before = count_widgets(main_window);
      press_key(main_window, test.keyval, test.modifiers);
      g_timeout_add(
          100,
          [](gpointer data) -> gboolean {
            auto* watch = static_cast<Watch*>(data);
            watch->after = count_widgets(find_window("Corvanel"));
            // A changed count ends the polling at once. With an unchanged count and 30 polls, the
            // thirtieth brings polls_left to 0 and closes the window.
            if (watch->after == watch->before && --watch->polls_left > 0) return G_SOURCE_CONTINUE;
            save_screenshot("inspector");
            watch->window->close();
            return G_SOURCE_REMOVE;
          },
          &watch);
    });
    return Json(nullptr);
  });
  // Only growth counts as an opened inspector; a count that shrinks ends the polling too but
  // compares as not opened.
  EXPECT_EQ(watch.after > watch.before, test.opens)
      << "widgets before " << watch.before << ", after " << watch.after;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, InspectShortcutTest,
    ::testing::Values(
        InspectCase{true, GDK_KEY_F12, GdkModifierType(0), true},
        InspectCase{true, GDK_KEY_I, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), true},
        InspectCase{false, GDK_KEY_F12, GdkModifierType(0), false},
        InspectCase{false, GDK_KEY_I, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), false}));

}  // namespace
}  // namespace corvanel
