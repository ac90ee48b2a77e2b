// Loads the desktop toolkit module and forwards the platform services to it.
// Without the module there is no window; boxes fall back to standard error.
#include "platform/window_module.h"

#include <iostream>

#include "platform/linux/program_module.h"
#include "platform/message_box.h"
#include "platform/open_url.h"

namespace corvanel {
namespace {

// Loaded once for the process.
const LoadedModule<WindowModule>& window_module() {
  static const auto loaded =
      load_program_module<WindowModule>(kWindowModuleFile, kWindowModuleEntry);
  return loaded;
}

}  // namespace

void use_window_module_folder(const std::filesystem::path& folder) {
  use_program_module_folder(folder);
}

std::unique_ptr<WindowShell> load_window_shell() {
  const auto& loaded = window_module();
  if (!loaded.table) throw WindowShellError("桌面窗口组件无法加载：" + loaded.error);
  return loaded.table->load_window_shell();
}

bool show_error_box(const std::string& caption, const std::string& text) {
  const auto& loaded = window_module();
  if (loaded.table) return loaded.table->show_error_box(caption, text);
  std::cerr << text << std::endl;
  return false;
}

std::optional<bool> ask_yes_no(const std::string& caption, const std::string& text) {
  const auto& loaded = window_module();
  if (!loaded.table) return std::nullopt;
  return loaded.table->ask_yes_no(caption, text);
}

bool open_in_default_browser(const std::string& url) {
  const auto& loaded = window_module();
  return loaded.table && loaded.table->open_in_default_browser(url);
}

}  // namespace corvanel
