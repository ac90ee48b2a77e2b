// The route table, and the routes that belong to the server itself.
//
// To add a route: include the header that declares its function and add one
// line below. GET routes are tried top to bottom; keep prefix routes last.
// Mark a route from_memory only when it never waits: it may then run on an
// accepting thread; mark it calls_cloud when it may wait on the cloud.
#include <filesystem>

#include "core/files.h"
#include "server/ai_config_routes.h"
#include "server/analytics_routes.h"
#include "server/builtin_pages.h"
#include "server/desktop_routes.h"
#include "server/kline_server.h"
#include "server/market_routes.h"

namespace corvanel {
namespace {

void serve_chart_page(Handler& handler) {
  handler.send_file(handler.web_dir() / utf8_path(kChartPageFile));
}

void serve_chart_library(Handler& handler) {
  handler.send_file(handler.web_dir() / utf8_path(kChartLibraryFile));
}

void serve_deepseek_guide(Handler& handler) {
  handler.send_file(handler.guide_path());
}

// Research data has no cloud interface yet.
void answer_industry_focus(Handler& handler) {
  handler.send_json({{"ok", false}, {"error", "研究数据云端接口尚未发布"}}, 503);
}

constexpr Route kRoutes[] = {
    {.method = "GET", .path = "/", .function = serve_chart_page, .from_memory = true},
    {.method = "GET", .path = "/kline", .function = serve_chart_page, .from_memory = true},
    {.method = "GET", .path = "/dashboard", .function = serve_dashboard, .from_memory = true},
    {.method = "GET",
     .path = kChartLibraryRoute,
     .function = serve_chart_library,
     .from_memory = true},
    {.method = "GET",
     .path = "/help/deepseek-api-key",
     .function = serve_deepseek_guide,
     .from_memory = true},
    {"GET", "/api/client/ai-config", get_ai_config},
    {"POST", "/api/client/ai-config", post_ai_config},
    {"DELETE", "/api/client/ai-config", delete_ai_config},
    {.method = "GET", .path = "/api/chart/kline", .function = get_chart_kline, .calls_cloud = true},
    {.method = "GET",
     .path = "/api/chart/security",
     .function = get_chart_security,
     .calls_cloud = true},
    {.method = "GET",
     .path = "/api/chart/search",
     .function = get_chart_search,
     .calls_cloud = true},
    {.method = "GET",
     .path = "/api/client/data-status",
     .function = get_client_data_status,
     .calls_cloud = true},
    {.method = "GET",
     .path = "/api/client/atr-channel",
     .function = get_client_atr_channel,
     .calls_cloud = true},
    {.method = "GET", .path = "/api/trend-life", .function = get_trend_life, .calls_cloud = true},
    {.method = "POST", .path = "/api/trend-life", .function = post_trend_life, .calls_cloud = true},
    {"POST", "/api/client/diagnostic-bundle", post_diagnostic_bundle},
    {.method = "GET",
     .path = "/api/client/diagnostic-bundle",
     .function = refuse_diagnostic_bundle_get,
     .from_memory = true},
    {"POST", "/api/client/picture", post_picture},
    {"POST", "/api/client/page-hidden", post_page_hidden},
    {"POST", "/api/client/page-shown", post_page_shown},
    // Prefix routes last.
    {"GET", "/api/industry_focus", answer_industry_focus, true, true},
};

}  // namespace

std::span<const Route> route_table() {
  return kRoutes;
}

}  // namespace corvanel
