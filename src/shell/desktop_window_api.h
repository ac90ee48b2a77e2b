// The window bridge: the object the chart page's script calls to move the
// frameless window, to export a diagnostic bundle and to save the chart's
// picture.
#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include "core/json.h"
#include "platform/window_shell.h"

namespace corvanel {

// Writes a diagnostic bundle for the page, `access_token` masked in its log,
// and logs the outcome: "已导出诊断包：{path}", or "导出诊断包失败：" and the
// report. Answers {"ok": true, "path": ...} or {"ok": false, "message":
// "导出失败：{kind}"} with the kind from error_kind() (core/errors.h); never
// throws.
Json export_diagnostic_bundle_reply(const std::filesystem::path& data_dir,
                                    const std::string& cloud_api_base,
                                    const std::string& access_token = "");

// The same for a page without the bridge, which cannot show the user where
// the bundle lies: once it is written, `show_folder` opens its folder in the
// file manager. A folder that cannot be shown is logged; the answer stands.
Json export_and_show_diagnostic_bundle(
    const std::filesystem::path& data_dir, const std::string& cloud_api_base,
    const std::string& access_token,
    const std::function<bool(const std::filesystem::path&)>& show_folder);

class DesktopWindowApi {
 public:
  // `access_token`, the configured cloud token, is masked in the bundle's log.
  DesktopWindowApi(std::filesystem::path data_dir, std::string cloud_api_base,
                   std::string access_token = "");

  // Remembers the window; every window method does nothing until then.
  void bind_window(DesktopWindow* window);

  void window_minimize();
  // Restores when the flag says maximised, maximises otherwise, and returns
  // the flipped flag. The flag follows only these calls, not the window.
  bool window_toggle_maximize();
  void window_close();
  // export_diagnostic_bundle_reply() for the bridge's data folder.
  Json export_diagnostic_bundle();
  // 保存图片: `params` {"name": the proposed part of the file name, "png":
  // the PNG in Base64}, saved into picture_folder() (platform/user_folders.h)
  // by save_picture_reply() (shell/picture_file.h), whose answer it returns.
  // Throws ValidationError for params without a Base64 PNG, and as
  // save_picture_reply() does.
  Json save_picture(const Json& params);

  // Runs the method the page named with its params: null, a boolean or the
  // export's or the picture's object. Throws ValidationError for a name that
  // is not one of the five above.
  Json dispatch(const std::string& method, const Json& params = nullptr);

 private:
  std::filesystem::path data_dir_;
  std::string cloud_api_base_;
  std::string access_token_;
  std::atomic<DesktopWindow*> window_{nullptr};
  std::atomic<bool> maximized_{false};
};

}  // namespace corvanel
