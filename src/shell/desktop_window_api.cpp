#include "shell/desktop_window_api.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/errors.h"
#include "core/startup_log.h"
#include "shell/diagnostics.h"
#include "shell/product_config.h"

namespace corvanel {
namespace {

constexpr const char* kAppName = "Corvanel";

std::optional<int> os_error_code(const std::exception& error) {
  if (const auto* io = dynamic_cast<const IoError*>(&error)) return io->code();
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_category& category = system->code().category();
    if (category == std::generic_category() || category == std::system_category()) {
      return system->code().value();
    }
  }
  return std::nullopt;
}

std::string errno_kind(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
      return "权限不足";
    case ENOENT:
      return "文件夹不存在";
    case ENOTDIR:
      return "路径不是文件夹";
    case EEXIST:
      return "文件已存在";
    case ENOSPC:
      return "磁盘空间不足";
    case EROFS:
      return "只读文件系统";
  }
#ifdef __GLIBC__
  if (const char* name = strerrorname_np(code)) return name;
#endif
  return "Errno " + std::to_string(code);
}

}  // namespace

std::string export_failure_kind(const std::exception& error) {
  if (std::optional<int> code = os_error_code(error)) return errno_kind(*code);
  std::string report = error_report(error);
  return report.substr(0, report.find(": "));
}

DesktopWindowApi::DesktopWindowApi(std::filesystem::path data_dir, std::string cloud_api_base)
    : data_dir_(std::move(data_dir)), cloud_api_base_(std::move(cloud_api_base)) {}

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
    std::filesystem::path path =
        corvanel::export_diagnostic_bundle(data_dir_, kAppName, PRODUCT_VERSION, cloud_api_base_);
    append_startup_log(data_dir_, "已导出诊断包：" + path.string());
    return Json{{"ok", true}, {"path", path.string()}};
  } catch (const std::exception& error) {
    append_startup_log(data_dir_, "导出诊断包失败：\n" + error_report(error));
    return Json{{"ok", false}, {"message", "导出失败：" + export_failure_kind(error)}};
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
