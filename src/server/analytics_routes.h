// The page routes of the analytics (analytics_routes.cpp): trend life and the
// next-day ATR channel. A code that is no security code is answered 400.
#pragma once

namespace corvanel {

class Handler;

// GET /api/trend-life?code=&type=: the trend-life result without bars, so
// from the cloud or the stored result; 200 or 503.
void get_trend_life(Handler& handler);

// POST /api/trend-life with {bars, code, type}: 200 or 503 with the result;
// 400 "趋势寿命请求缺少日K" when bars is not an array, 400 "趋势寿命请求内容无效"
// for a body that is not a JSON document or a code that is no security code.
void post_trend_life(Handler& handler);

// GET /api/client/atr-channel?code=&type=: the channel of the latest 80 daily
// bars; 200 {ok, channel, data_status, cached}, 422 when the bars give no
// channel, 503 with the gateway's reply when there are no bars.
void get_client_atr_channel(Handler& handler);

}  // namespace corvanel
