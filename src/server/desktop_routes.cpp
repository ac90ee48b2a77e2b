#include "server/desktop_routes.h"

#include <optional>
#include <string>

#include "core/errors.h"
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

// The value of `key` in the target's query; the handler decodes the query of
// a GET alone.
std::string query_of_post(const Handler& handler, std::string_view key) {
  std::string_view target = handler.target();
  std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return "";
  std::string_view query = target.substr(mark + 1);
  for (const auto& [name, value] : parse_query(query.substr(0, query.find('#')))) {
    if (name == key) return value;
  }
  return "";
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

void post_picture(Handler& handler) {
  for_own_page(handler, [&] {
    const auto& service = handler.desktop_services().save_picture;
    if (!service) return send_failure(handler, "保存图片不可用", 503);
    std::optional<std::size_t> length = handler.content_length();
    if (length && *length > kMaxPictureBodyBytes) return send_failure(handler, "图片过大", 413);
    std::optional<std::string_view> png = handler.body(kMaxPictureBodyBytes);
    if (!length || !png || png->size() != *length) {
      return send_failure(handler, "图片数据不完整", 400);
    }
    try {
      Json reply{{"ok", true}};
      reply.update(service(query_of_post(handler, "name"), *png));
      handler.send_json(reply);
    } catch (const ValidationError& error) {
      send_failure(handler, error.what(), 400);
    } catch (const std::exception& error) {
      send_failure(handler, error.what(), 500);
    }
  });
}

void post_page_hidden(Handler& handler) {
  tell(handler, handler.desktop_services().page_hidden);
}

void post_page_shown(Handler& handler) {
  tell(handler, handler.desktop_services().page_shown);
}

}  // namespace corvanel
