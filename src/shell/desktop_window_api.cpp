/*
 * Carries out what the chart page asks of its window and turns the outcome into JSON. The page's
 * calls enter through dispatch(), which picks a method by name; window actions go to the window
 * bound earlier, while exports and pictures go to the file writers with the stored data folder. A
 * failed export becomes a reply with "ok" false, but a refused picture or an unknown name leaves
 * as an exception for the caller to handle. The window pointer and the maximised flag are atomic,
 * since calls may come from different threads.
 */
#include "shell/desktop_window_api.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/startup_log.h"
#include "core/text.h"
#include "platform/user_folders.h"
#include "shell/desktop_launcher.h"
#include "shell/diagnostics.h"
#include "shell/picture_file.h"
#include "shell/product_config.h"

namespace corvanel {

Json export_diagnostic_bundle_reply(const std::filesystem::path& data_dir,
                                    const std::string& cloud_api_base,
                                    const std::string& access_token) {
  try {
    std::filesystem::path path =
        export_diagnostic_bundle(data_dir, APP_NAME, PRODUCT_VERSION, cloud_api_base, access_token);
    append_startup_log(data_dir, "已导出诊断包：" + utf8_text(path));
    return Json{{"ok", true}, {"path", utf8_text(path)}};
  } catch (const std::exception& error) {
    append_startup_log(data_dir, "导出诊断包失败：\n" + error_report(error));
    return Json{{"ok", false}, {"message", "导出失败：" + error_kind(error)}};
  }
}

Json export_and_show_diagnostic_bundle(
    const std::filesystem::path& data_dir, const std::string& cloud_api_base,
    const std::string& access_token,
    const std::function<bool(const std::filesystem::path&)>& show_folder) {
  Json reply = export_diagnostic_bundle_reply(data_dir, cloud_api_base, access_token);
  if (!reply.value("ok", false)) return reply;
  // The reply holds UTF-8 text, so it goes back through utf8_path() instead of the platform's
  // narrow encoding.
  std::filesystem::path folder = utf8_path(reply["path"].get<std::string>()).parent_path();
  if (!show_folder(folder)) {
    append_startup_log(data_dir, "无法在文件管理器中打开诊断包所在文件夹：" + utf8_text(folder));
  }
  return reply;
}

DesktopWindowApi::DesktopWindowApi(std::filesystem::path data_dir, std::string cloud_api_base,
                                   std::string access_token)
    : data_dir_(std::move(data_dir)),
      cloud_api_base_(std::move(cloud_api_base)),
      access_token_(std::move(access_token)) {}

void DesktopWindowApi::bind_window(DesktopWindow* window) {
  window_ = window;
}

void DesktopWindowApi::window_minimize() {
  // One load serves both the null test and the call, so both see the same pointer.
  if (DesktopWindow* window = window_) window->minimize();
}

bool DesktopWindowApi::window_toggle_maximize() {
  DesktopWindow* window = window_;
  if (!window) return false;
  // Flip first, so two toggles from different threads take distinct turns.
  bool was_maximized = maximized_.load();
  // A failed exchange reloads `was_maximized`, so the retry negates the current flag. Of two
  // toggles starting at false, one turns it to true and maximises; the other then sees true and
  // restores.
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
  return export_diagnostic_bundle_reply(data_dir_, cloud_api_base_, access_token_);
}

Json DesktopWindowApi::save_picture(const Json& params) {
  // Points into `params` to avoid copying a text that can be large.
  const Json* png = params.is_object() && params.contains("png") ? &params["png"] : nullptr;
  if (!png || !png->is_string()) throw ValidationError("缺少图片数据");
  const std::string& text = png->get_ref<const std::string&>();
  // Four Base64 characters carry three bytes, so 12 characters count as 9. Testing the length
  // first refuses an oversized picture before memory is spent on decoding it.
  if (text.size() / 4 * 3 > kMaxPictureBytes) throw ValidationError("图片过大");
  std::optional<std::string> bytes = base64_decode(text);
  if (!bytes) throw ValidationError("图片数据不是 Base64 编码");
  // The name is optional: a missing one, or one that is not a string, becomes empty and does not
  // stop the save.
  std::string name = params.contains("name") && params["name"].is_string()
                         ? params["name"].get<std::string>()
                         : std::string();
  return save_picture_reply(data_dir_, picture_folder(), name, *bytes);
}

// Names must match exactly, and bind_window() is left out so the page cannot reach it. Actions
// without a result answer null.
Json DesktopWindowApi::dispatch(const std::string& method, const Json& params) {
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
  if (method == "save_picture") return save_picture(params);
  throw ValidationError("未知的窗口桥接方法：" + method);
}

}  // namespace corvanel
