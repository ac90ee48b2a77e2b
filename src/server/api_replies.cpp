#include "server/api_replies.h"

#include "market/cloud_market_gateway.h"
#include "server/kline_server.h"

namespace corvanel {

void send_failure(Handler& handler, const std::string& error, int status) {
  handler.send_json({{"ok", false}, {"error", error}}, status);
}

void send_gateway_reply(Handler& handler, const Json& reply) {
  handler.send_json(reply, reply.value("ok", false) ? 200 : 503);
}

// The snapshot is on disk before the page has the reply, so that a page that
// has its answer finds it stored, and a next request that fails falls back
// to it.
void send_gateway_reply(Handler& handler, const CloudMarketGateway& gateway, GatewayReply reply) {
  gateway.keep_snapshot(reply);
  handler.send_json_text(std::move(reply.body), reply.ok ? 200 : 503);
}

// A server always has its gateway in the program; one built without it has
// no cloud either.
const CloudMarketGateway* gateway_or_failure(Handler& handler) {
  const CloudMarketGateway* gateway = handler.gateway();
  if (!gateway) send_failure(handler, "客户端尚未配置云端数据服务", 503);
  return gateway;
}

}  // namespace corvanel
