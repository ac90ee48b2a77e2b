#include "server/analytics_routes.h"

#include <algorithm>

#include "analytics/atr_channel.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "market/cloud_market_gateway.h"
#include "server/api_replies.h"
#include "server/kline_server.h"

namespace corvanel {
namespace {

constexpr const char* kInvalidRequest = "趋势寿命请求内容无效";

// The request in the body: its first Content-Length bytes (0 without the
// header); nothing when the length or the document is not valid.
std::optional<TrendLifeRequest> read_body(const Handler& handler) {
  long long length = 0;
  if (std::optional<std::string> header = handler.header("Content-Length")) {
    if (!trim(*header).empty()) {
      std::optional<long long> parsed = parse_integer(*header);
      if (!parsed || *parsed < 0) return std::nullopt;
      length = *parsed;
    }
  }
  size_t take =
      std::min({static_cast<size_t>(length), Handler::kMaxBodyBytes, handler.body().size()});
  return CloudMarketGateway::read_trend_life_request(std::string_view(handler.body().data(), take));
}

// A member as text; `fallback` when it is missing or empty.
std::string text_member(const Json& object, const char* key, const char* fallback) {
  auto found = object.find(key);
  if (found == object.end() || !is_truthy(*found)) return fallback;
  return to_text(*found);
}

}  // namespace

void get_trend_life(Handler& handler) {
  const CloudMarketGateway* gateway = gateway_or_failure(handler);
  if (!gateway) return;
  const QueryPairs& query = handler.query();
  GatewayReply reply;
  try {
    reply = gateway->trend_life_reply(Handler::one(query, "code"),
                                      Handler::one(query, "type", "stock"), nullptr);
  } catch (const ValidationError& error) {
    return send_failure(handler, error.what(), 400);
  }
  send_gateway_reply(handler, *gateway, std::move(reply));
}

void post_trend_life(Handler& handler) {
  std::optional<TrendLifeRequest> body = read_body(handler);
  if (!body) return send_failure(handler, kInvalidRequest, 400);
  if (!body->bars) return send_failure(handler, "趋势寿命请求缺少日K", 400);
  const CloudMarketGateway* gateway = gateway_or_failure(handler);
  if (!gateway) return;
  GatewayReply reply;
  try {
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
  const QueryPairs& query = handler.query();
  std::string code = Handler::one(query, "code");
  Json result;
  try {
    result = gateway->fetch_kline(code, Handler::one(query, "type", "stock"), "daily", 80);
  } catch (const ValidationError& error) {
    return send_failure(handler, error.what(), 400);
  }
  if (!result.value("ok", false)) return handler.send_json(result, 503);
  Json reply = Json::object();
  reply["ok"] = true;
  try {
    const Json& bars = result["bars"];
    reply["channel"] = build_atr_channel(bars.is_null() ? Json::array() : bars, code);
  } catch (const ValidationError& error) {
    return send_failure(handler, error.what(), 422);
  }
  reply["data_status"] = result["data_status"];
  reply["cached"] = is_truthy(result["cached"]);
  handler.send_json(reply);
}

}  // namespace corvanel
