/*
 * Answers the page's market requests: a route reads its query values from the handler, asks the
 * gateway and sends the result as JSON. Each begins with gateway_or_failure and returns without a
 * reply of its own when that yields null. Bars, search and data status pass the gateway's reply on
 * through send_gateway_reply, while the security route builds its answer from one item of a
 * search.
 */
#include "server/market_routes.h"

#include "core/errors.h"
#include "core/json.h"
#include "market/cloud_market_gateway.h"
#include "server/api_replies.h"
#include "server/kline_server.h"

namespace corvanel {
namespace {

// The first of `values` that is non-empty.
Json first_given(std::initializer_list<Json> values) {
  for (const Json& value : values) {
    if (is_truthy(value)) return value;
  }
  // When all are empty the last one is returned as it is, so callers put their final fallback
  // last.
  return values.size() ? *(values.end() - 1) : Json();
}

// The item whose code is `code`, else the first; nothing when there is none.
std::optional<Json> matched_item(const Json& items, const std::string& code) {
  if (!items.is_array() || items.empty()) return std::nullopt;
  for (const Json& item : items) {
    // Compared as text, so an item whose code is the number 600519 matches the query "600519".
    if (item.is_object() && item.contains("code") && to_text(item["code"]) == code) return item;
  }
  // May be something other than an object, such as a string; the caller has to check.
  return items.front();
}

}  // namespace

void get_chart_kline(Handler& handler) {
  const CloudMarketGateway* gateway = gateway_or_failure(handler);
  if (!gateway) return;
  std::string end_date = handler.query_value("end_date");
  // A code that is no security code makes kline_reply throw, and the page gets the message with
  // 400.
  try {
    send_gateway_reply(
        handler, *gateway,
        gateway->kline_reply(handler.query_value("code"), handler.query_value("type", "stock"),
                             handler.query_value("period", "day"),
                             Handler::integer(handler.query_value("limit"), 500),
                             end_date.empty() ? std::nullopt : std::optional<std::string>(end_date),
                             handler.received_at()));
  } catch (const ValidationError& error) {
    send_failure(handler, error.what(), 400);
  }
}

void get_chart_security(Handler& handler) {
  const CloudMarketGateway* gateway = gateway_or_failure(handler);
  if (!gateway) return;
  std::string code = handler.query_value("code");
  Json reply = gateway->search(code, 10);
  if (!reply.value("ok", false)) return handler.send_json(reply, 503);
  std::optional<Json> item = matched_item(member(reply, "items"), code);
  if (!item || !item->is_object()) return send_failure(handler, "未找到该标的", 404);
  Json answer = Json::object();
  answer["ok"] = true;
  answer["found"] = true;
  // The item's own value is kept with its JSON type, so a numeric code stays a number in the
  // answer.
  answer["name"] = first_given({member(*item, "name"), member(*item, "code"), code});
  answer["type"] =
      first_given({member(*item, "security_type"), handler.query_value("type", "stock")});
  answer["code"] = first_given({member(*item, "code"), code});
  answer["security"] = *item;
  answer["data_status"] = member(reply, "data_status");
  handler.send_json(answer);
}

void get_chart_search(Handler& handler) {
  const CloudMarketGateway* gateway = gateway_or_failure(handler);
  if (!gateway) return;
  send_gateway_reply(handler, gateway->search(handler.query_value("q"),
                                              Handler::integer(handler.query_value("limit"), 10)));
}

void get_client_data_status(Handler& handler) {
  const CloudMarketGateway* gateway = gateway_or_failure(handler);
  if (!gateway) return;
  send_gateway_reply(handler, gateway->data_status());
}

}  // namespace corvanel
