// The page routes that the market gateway serves (market_routes.cpp).
#pragma once

namespace corvanel {

class Handler;

// GET /api/chart/kline?code=&type=&period=&limit=&end_date=: bars of one
// security; 200 with the K-line payload, 503 with the unavailable reply, 400
// for a code that is no security code.
void get_chart_kline(Handler& handler);

// GET /api/chart/security?code=&type=: the security that a search for the
// code finds; 200, 404 "未找到该标的", or 503 with the failed search reply.
void get_chart_security(Handler& handler);

// GET /api/chart/search?q=&limit=: the gateway's search reply unchanged
// (limit 10 when absent); 200 when its ok is true, else 503.
void get_chart_search(Handler& handler);

// GET /api/client/data-status: the cloud's data status; 200 or 503.
void get_client_data_status(Handler& handler);

}  // namespace corvanel
