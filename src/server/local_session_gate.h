// The local session gate: only the program's own window may use the server.
//
// The window's first request, GET /kline?local_session={token}, is admitted
// by the token and answered with a session cookie that holds it; every other
// GET, POST and DELETE request must bring that cookie. Refused whatever it
// brings: a request whose Host is not 127.0.0.1:{port} or localhost:{port},
// and a POST or DELETE that another site's page sent (an Origin other than
// the server's own, a Sec-Fetch-Site other than same-origin or none). A
// refused request gets 403 (JSON under /api/, the standard error reply
// elsewhere) and never reaches its route.
#pragma once

#include <string>

#include "server/kline_server.h"

namespace corvanel {

inline constexpr const char* COOKIE_NAME = "VEXOR_KLINE_SESSION";

// Wraps the three entry points and the end-of-headers hook of `type` with the
// gate for `token` (must not be empty) and marks `type` as gated. Does nothing
// when `type` is gated already. Call it before the server begins to serve.
void install_local_session_gate(HandlerType& type, const std::string& token);

}  // namespace corvanel
