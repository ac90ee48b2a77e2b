// The frameless desktop window that hosts the chart page, and its bridge to
// the page's script.
//
// Bridge protocol: the page calls
//   window.webkit.messageHandlers.corvanel.postMessage({method: "window_minimize"})
// or, for a method that takes something, {method: "...", params: {...}},
// and the returned Promise resolves to the JSON value the bridge handler
// returns, or rejects with the handler's error text. Bridge calls run on a
// thread of the shell, one at a time in the order they arrive; the window
// and its events live on the thread that loaded the shell (the main thread).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace corvanel {

// The window shell cannot be loaded: no display, or a web view too old.
class WindowShellError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Made before the window is created.
struct ShellSettings {
  // Pressing the primary button here starts moving the window.
  std::string drag_region_selector = ".window-drag-region";
  // A press on a child of the region drags too (buttons and inputs excepted).
  bool drag_from_children = true;
  // With inspection on, open the Web Inspector as soon as the page loads.
  bool open_devtools_automatically = false;
};

struct WindowOptions {
  std::string title;
  std::string url;
  int width = 1280;
  int height = 720;
  int min_width = 980;
  int min_height = 580;
  bool resizable = true;
  bool text_select = true;
  bool frameless = true;       // no system title bar or border
  bool drag_anywhere = false;  // when off, only the drag region moves the window
  std::string background_color = "#0c1424";
  // F12 and Ctrl+Shift+I open the Web Inspector only when this is on.
  bool inspection = false;
  // Persistent web storage (localStorage, cookies, caches); empty: none kept.
  std::filesystem::path storage_dir;
};

// The window operations. Safe from any thread: from a thread other than the
// main thread they are queued to it and return at once. After the window has
// closed they do nothing.
class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void restore() = 0;
  virtual void close() = 0;  // destroys the window
  // Brings the window to the front for a later launch of the program; a
  // window that the user closed while the program runs on opens again.
  virtual void present() = 0;
};

// Answers one bridge call by its method name and its params (null when the
// page sent none). An exception rejects the page's Promise with its what()
// text.
using BridgeHandler = std::function<Json(const std::string& method, const Json& params)>;

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual void apply_settings(const ShellSettings& settings) = 0;
  // One window per shell. The returned window lives as long as the shell.
  virtual DesktopWindow& create_window(const WindowOptions& options, BridgeHandler bridge) = 0;
  // Called once, on the main thread, when the window has been destroyed.
  virtual void on_closed(std::function<void()> callback) = 0;
  // Runs the window loop on the calling (main) thread; returns once the
  // window has closed.
  virtual void run() = 0;
  // True when the shell cannot see for itself that the window has closed: a
  // browser in app mode whose process may run on in the background. The
  // program then listens to the page instead (the page tells when it goes
  // away) and closes the window, which makes run() return, once the page is
  // gone for good. Asked after create_window().
  virtual bool needs_page_watch() const { return false; }
};

// Initialises the platform's window toolkit on the calling thread, which
// becomes the main thread. Throws WindowShellError when it cannot.
std::unique_ptr<WindowShell> load_window_shell();

}  // namespace corvanel
