#include "shell/desktop_window_api.h"

#include "core/errors.h"
#include "core/startup_log.h"
#include "shell/desktop_launcher.h"
#include "shell/diagnostics.h"
#include "shell/product_config.h"

namespace corvanel {

DesktopWindowApi::DesktopWindowApi(std::filesystem::path data_dir, std::string cloud_api_base,
                                   std::string access_token)
    : data_dir_(std::move(data_dir)),
      cloud_api_base_(std::move(cloud_api_base)),
      access_token_(std::move(access_token)) {}

void DesktopWindowApi::bind_window(DesktopWindow* window) {
  window_ = window;
}

void DesktopWindowApi::window_minimize() {
  if (DesktopWindow* window = window_) window->minimize();
}

bool DesktopWindowApi::window_toggle_maximize() {
  DesktopWindow* window = window_;
  if (!window) return false;
  // Flip first, so two toggles from different threads take distinct turns.
  bool was_maximized = maximized_.load();
  while (!maximized_.compare_exchange_weak(was_maximized, !was_maximized)) {
  }
  if (was_maximized) {
    window->restore();
  } else {
    window->maximize();
  }
  return !was_maximized;
}

void DesktopWindowApi::window_close() {
  if (DesktopWindow* window = window_) window->close();
}

Json DesktopWindowApi::export_diagnostic_bundle() {
  try {
    std::filesystem::path path = corvanel::export_diagnostic_bundle(
        data_dir_, APP_NAME, PRODUCT_VERSION, cloud_api_base_, access_token_);
    append_startup_log(data_dir_, "已导出诊断包：" + path.string());
    return Json{{"ok", true}, {"path", path.string()}};
  } catch (const std::exception& error) {
    append_startup_log(data_dir_, "导出诊断包失败：\n" + error_report(error));
    return Json{{"ok", false}, {"message", "导出失败：" + error_kind(error)}};
  }
}

Json DesktopWindowApi::dispatch(const std::string& method) {
  if (method == "window_minimize") {
    window_minimize();
    return nullptr;
  }
  if (method == "window_toggle_maximize") return window_toggle_maximize();
  if (method == "window_close") {
    window_close();
    return nullptr;
  }
  if (method == "export_diagnostic_bundle") return export_diagnostic_bundle();
  throw ValidationError("未知的窗口桥接方法：" + method);
}

}  // namespace corvanel
