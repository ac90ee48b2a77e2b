// The desktop toolkit (GTK and the web view) lives in a module of its own,
// libcorvanel-window.so, loaded only when a window or a message box is
// needed: linked into the program, the toolkit's own start-up would delay
// every start, also those that never open a window.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/window_shell.h"

namespace corvanel {

// What the module offers; see window_shell.h, message_box.h and open_url.h.
struct WindowModule {
  std::unique_ptr<WindowShell> (*load_window_shell)();
  bool (*show_error_box)(const std::string& caption, const std::string& text);
  std::optional<bool> (*ask_yes_no)(const std::string& caption, const std::string& text);
  bool (*open_in_default_browser)(const std::string& url);
};

inline constexpr const char* kWindowModuleFile = "libcorvanel-window.so";
inline constexpr const char* kWindowModuleEntry = "corvanel_window_module";

// The module's implementations, for the module itself and its tests.
namespace gtk {
std::unique_ptr<WindowShell> load_window_shell();
bool show_error_box(const std::string& caption, const std::string& text);
std::optional<bool> ask_yes_no(const std::string& caption, const std::string& text);
bool open_in_default_browser(const std::string& url);
}  // namespace gtk

}  // namespace corvanel
