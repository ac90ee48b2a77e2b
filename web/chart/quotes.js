// A security's quote from its last two daily bars, for the quote list and
// for the header above charts whose bars are not days or minutes.

import { quoteFromDaily } from "./trading_day.js";
import { acceptBars } from "./series.js";
import { isOk, query, replyError, requestJson } from "./api.js";
import { requestType } from "./state.js";

// { quote, stale, error }: the quote (null when none came), whether it is
// stored data rather than the cloud's, and the failure text of a request
// that failed.
export async function fetchQuote(security) {
  const path = query("/api/chart/kline", {
    code: security.code, type: requestType(security), period: "day", limit: "2",
  });
  const reply = await requestJson(path);
  if (!isOk(reply)) return { quote: null, stale: true, error: replyError(reply, "行情请求失败") };
  const { bars } = acceptBars(reply.body.bars);
  const stale = reply.body.cached === true || reply.body.stale === true;
  return { quote: quoteFromDaily(bars), stale, error: "" };
}
