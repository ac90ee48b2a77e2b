// Replies shared by the JSON routes under /api/.
#pragma once

#include <string>

#include "core/json.h"

namespace corvanel {

class CloudMarketGateway;
class Handler;
struct GatewayReply;

// {"ok": false, "error": error} with `status`.
void send_failure(Handler& handler, const std::string& error, int status);

// A gateway reply as it stands: 200 when its ok is true, else 503.
void send_gateway_reply(Handler& handler, const Json& reply);
// Then the snapshot the reply carries is written.
void send_gateway_reply(Handler& handler, const CloudMarketGateway& gateway, GatewayReply reply);

// The server's gateway; when it has none, answers 503 "客户端尚未配置云端数据
// 服务" and gives null.
const CloudMarketGateway* gateway_or_failure(Handler& handler);

}  // namespace corvanel
