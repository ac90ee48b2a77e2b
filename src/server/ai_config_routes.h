// The page routes of the DeepSeek key store (ai_config_routes.cpp).
#pragma once

namespace corvanel {

class Handler;

// GET, POST and DELETE /api/client/ai-config. A server without a store
// answers as the NullApiKeyStore does.
void get_ai_config(Handler& handler);
void post_ai_config(Handler& handler);
void delete_ai_config(Handler& handler);

}  // namespace corvanel
