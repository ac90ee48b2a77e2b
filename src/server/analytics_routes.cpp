/*
 * Answers the trend-life and ATR channel requests from the market gateway. Each handler takes the
 * gateway from gateway_or_failure and, when it gets none, returns without sending anything itself.
 * Input the gateway rejects arrives as a ValidationError and becomes a 400. The two trend-life
 * handlers differ in their bars: GET passes none, POST those of the body.
 */
#include "server/analytics_routes.h"

#include "analytics/atr_channel.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "market/cloud_market_gateway.h"
#include "server/api_replies.h"
#include "server/kline_server.h"

namespace corvanel {
namespace {

// Serves both an unreadable body and a code the gateway rejects in a POST.
constexpr const char* kInvalidRequest = "趋势寿命请求内容无效";
// Bytes of a posted body read at most; the rest is not read.
constexpr std::size_t kMaxTrendLifeBodyBytes = 4 * 1024 * 1024;

// The request in the body; nothing when the length or the document is not
// valid.
std::optional<TrendLifeRequest> read_request(Handler& handler) {
  std::optional<std::string_view> bytes = handler.body(kMaxTrendLifeBodyBytes);
  if (!bytes) return std::nullopt;
  return CloudMarketGateway::read_trend_life_request(*bytes);
}

// A member as text; `fallback` when it is missing or empty.
std::string text_member(const Json& object, const char* key, const char* fallback) {
  // "Empty" follows is_truthy, so null, "" and the number 0 all give the fallback. A code sent as
  // the number 600000 becomes the text "600000".
  auto found = object.find(key);
  if (found == object.end() || !is_truthy(*found)) return fallback;
  return to_text(*found);
}

}  // namespace

void get_trend_life(Handler& handler) {
  const CloudMarketGateway* gateway = gateway_or_failure(handler);
  if (!gateway) return;
  GatewayReply reply;
  try {
    reply = gateway->trend_life_reply(handler.query_value("code"),
                                      handler.query_value("type", "stock"), nullptr);
  } catch (const ValidationError& error) {
    return send_failure(handler, error.what(), 400);
  }
  send_gateway_reply(handler, *gateway, std::move(reply));
}

void post_trend_life(Handler& handler) {
  // The body is judged before the gateway is fetched, so a bad request gets its 400 even on a
  // server without one.
  std::optional<TrendLifeRequest> body = read_request(handler);
  if (!body) return send_failure(handler, kInvalidRequest, 400);
  if (!body->bars) return send_failure(handler, "趋势寿命请求缺少日K", 400);
  const CloudMarketGateway* gateway = gateway_or_failure(handler);
  if (!gateway) return;
  GatewayReply reply;
  try {
    // The bars are passed by pointer into `body`, which lives until the handler returns.
    reply = gateway->trend_life_reply(text_member(body->rest, "code", ""),
                                      text_member(body->rest, "type", "stock"), &*body->bars);
  } catch (const ValidationError&) {
    return send_failure(handler, kInvalidRequest, 400);
  }
  send_gateway_reply(handler, *gateway, std::move(reply));
}

void get_client_atr_channel(Handler& handler) {
  const CloudMarketGateway* gateway = gateway_or_failure(handler);
  if (!gateway) return;
  std::string code = handler.query_value("code");
  Json result;
  try {
    result = gateway->fetch_kline(code, handler.query_value("type", "stock"), "daily", 80);
  } catch (const ValidationError& error) {
    return send_failure(handler, error.what(), 400);
  }
  // Sends the gateway's own result, with its error and data_status, instead of a new failure
  // reply.
  if (!result.value("ok", false)) return handler.send_json(result, 503);
  // Members appear in the reply in the order they are assigned here.
  Json reply = Json::object();
  reply["ok"] = true;
  try {
    const Json& bars = result["bars"];
    // Missing bars read as null and are passed on as an empty array.
    reply["channel"] = build_atr_channel(bars.is_null() ? Json::array() : bars, code);
  } catch (const ValidationError& error) {
    // 422 and not 400: the request was valid, but its bars give no channel.
    return send_failure(handler, error.what(), 422);
  }
  reply["data_status"] = result["data_status"];
  reply["cached"] = is_truthy(result["cached"]);
  handler.send_json(reply);
}

}  // namespace corvanel
