#include "server/desktop_routes.h"

#include <optional>
#include <string>

#include "core/text.h"
#include "server/api_replies.h"
#include "server/kline_server.h"

namespace corvanel {
namespace {

// Sent by the page itself: the gate has already refused another origin;
// here the request must also say where it comes from, as every browser does
// for a POST, so that no other program's request without those headers
// opens a file manager.
bool sent_by_own_page(const Handler& handler) {
  std::string port = std::to_string(handler.server_port());
  std::optional<std::string> origin = handler.header("Origin");
  if (origin && (*origin == "http://127.0.0.1:" + port || *origin == "http://localhost:" + port)) {
    return true;
  }
  return handler.header("Sec-Fetch-Site") == "same-origin";
}

// Runs `action` for a request of the page's own; 403 otherwise.
template <typename Action>
void for_own_page(Handler& handler, Action action) {
  if (!sent_by_own_page(handler)) return send_failure(handler, "仅限看盘页面本身调用", 403);
  action();
}

constexpr std::size_t kMaxPageIdBytes = 64;

void tell(Handler& handler, const std::function<void(const std::string&)>& service) {
  for_own_page(handler, [&] {
    std::string page = trim(handler.body(kMaxPageIdBytes).value_or(""));
    if (service) service(page);
    handler.send_json({{"ok", true}});
  });
}

}  // namespace

void post_diagnostic_bundle(Handler& handler) {
  for_own_page(handler, [&] {
    const auto& service = handler.desktop_services().export_diagnostic_bundle;
    if (!service) return send_failure(handler, "诊断包导出不可用", 503);
    Json result = service();
    if (result.value("ok", false)) return handler.send_json(result);
    // The bridge's failure object, with the error text every API reply carries.
    result["error"] = result.value("message", "导出失败");
    handler.send_json(result, 500);
  });
}

void refuse_diagnostic_bundle_get(Handler& handler) {
  handler.send_error(405, "Method Not Allowed");
}

void post_page_hidden(Handler& handler) {
  tell(handler, handler.desktop_services().page_hidden);
}

void post_page_shown(Handler& handler) {
  tell(handler, handler.desktop_services().page_shown);
}

}  // namespace corvanel
