// Loads the desktop toolkit module and forwards the platform services to it.
// Without the module there is no window; boxes fall back to standard error.
#include "platform/window_module.h"

#include <dlfcn.h>

#include <iostream>
#include <system_error>

#include "platform/message_box.h"
#include "platform/open_url.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;

struct LoadedModule {
  const WindowModule* module = nullptr;
  std::string error;
};

// Written once at start-up, before any thread reads it.
fs::path& module_folder() {
  static fs::path folder;
  return folder;
}

LoadedModule load_module() {
  LoadedModule loaded;
  fs::path file = module_folder() / kWindowModuleFile;
  std::error_code ignored;
  if (module_folder().empty() || !fs::exists(file, ignored)) {
    loaded.error = std::string("未找到 ") + kWindowModuleFile;
    return loaded;
  }
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    loaded.error = ::dlerror();
    return loaded;
  }
  auto entry = reinterpret_cast<const WindowModule* (*)()>(::dlsym(handle, kWindowModuleEntry));
  if (!entry) {
    loaded.error = ::dlerror();
    return loaded;
  }
  loaded.module = entry();
  return loaded;
}

// Loaded once for the process; a module stays loaded until it ends.
const LoadedModule& window_module() {
  static const LoadedModule loaded = load_module();
  return loaded;
}

}  // namespace

void use_window_module_folder(const fs::path& folder) {
  module_folder() = folder;
}

std::unique_ptr<WindowShell> load_window_shell() {
  const LoadedModule& loaded = window_module();
  if (!loaded.module) throw WindowShellError("桌面窗口组件无法加载：" + loaded.error);
  return loaded.module->load_window_shell();
}

bool show_error_box(const std::string& caption, const std::string& text) {
  const LoadedModule& loaded = window_module();
  if (loaded.module) return loaded.module->show_error_box(caption, text);
  std::cerr << text << std::endl;
  return false;
}

std::optional<bool> ask_yes_no(const std::string& caption, const std::string& text) {
  const LoadedModule& loaded = window_module();
  if (!loaded.module) return std::nullopt;
  return loaded.module->ask_yes_no(caption, text);
}

bool open_in_default_browser(const std::string& url) {
  const LoadedModule& loaded = window_module();
  return loaded.module && loaded.module->open_in_default_browser(url);
}

}  // namespace corvanel
