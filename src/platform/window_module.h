// The desktop toolkit (GTK and the web view) lives in a module of its own,
// libcorvanel-window.so, loaded only when a window or a message box is
// needed: linked into the program, the toolkit's own start-up would delay
// every start, also those that never open a window.
#pragma once

#include <filesystem>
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

// The folder that holds the module (Resources::module_dir in the shell).
// Called once at start-up, before the first window or box; until then there
// is no module, so a box writes to standard error and no window opens.
void use_window_module_folder(const std::filesystem::path& folder);

// The module's implementations, for the module itself and its tests.
namespace gtk {
std::unique_ptr<WindowShell> load_window_shell();
bool show_error_box(const std::string& caption, const std::string& text);
std::optional<bool> ask_yes_no(const std::string& caption, const std::string& text);
bool open_in_default_browser(const std::string& url);
}  // namespace gtk

}  // namespace corvanel
