// The quote header above the chart: the shown security's last price and its
// change against the previous close, the day's open, high, low, volume,
// amount and amplitude, live in session. Its figures come from the bars on
// screen when they are days or minutes, else from the last two daily bars.

import { bigNumber, fixed, pct, signed } from "./format.js";
import { quoteFromDaily, quoteFromIntraday, quoteFromMinutes } from "./trading_day.js";
import { $, el } from "./dom.js";
import { isIntradayView, setHeaderQuote, state } from "./state.js";
import { onBarsLoaded } from "./bars.js";
import { fetchQuote } from "./quotes.js";

function tone(value, base) {
  if (!Number.isFinite(value) || !Number.isFinite(base)) return "";
  return value > base ? "up" : value < base ? "down" : "";
}

function item(key, label, value, className = "") {
  return el("span", { className: `q ${key}`, "data-key": key },
    el("span", { className: "k", text: label }), el("span", { className: `v ${className}`, text: value }));
}

function render() {
  const header = state.headerQuote;
  const q = header && header.quote;
  const base = q ? q.previousClose : NaN;
  const dayTone = q ? tone(q.price, base) : "";
  const target = $("quoteHeader");
  target.classList.toggle("stale", Boolean(header && header.stale));
  target.dataset.date = q ? q.date : "";
  target.replaceChildren(
    el("span", { className: `q price ${dayTone}`, "data-key": "price" },
      el("span", { className: "k", text: "现价" }), el("span", { className: "v", text: q ? fixed(q.price) : "—" })),
    item("change", "涨跌", q ? signed(q.change) : "—", dayTone),
    item("changePct", "涨跌幅", q ? `${q.changePct > 0 ? "+" : ""}${pct(q.changePct, 2)}` : "—", dayTone),
    item("open", "今开", q ? fixed(q.open) : "—", q ? tone(q.open, base) : ""),
    item("high", "最高", q ? fixed(q.high) : "—", q ? tone(q.high, base) : ""),
    item("low", "最低", q ? fixed(q.low) : "—", q ? tone(q.low, base) : ""),
    item("previousClose", "昨收", q ? fixed(base) : "—"),
    item("volume", "成交量", q ? bigNumber(q.volume) : "—"),
    item("amount", "成交额", q ? bigNumber(q.amount) : "—"),
    item("amplitude", "振幅", q ? pct(q.amplitude, 2) : "—"),
    el("span", { className: "when", text: q ? `${q.date}${header.stale ? " · 非实时" : ""}` : "" }));
}

// The quote of the bars on screen, or nothing when they are neither days nor minutes.
function shownQuote() {
  if (!state.bars.length) return null;
  if (state.mode === "intraday") return quoteFromIntraday(state.day);
  if (isIntradayView()) return quoteFromMinutes(state.bars);
  if (state.period === "day") return quoteFromDaily(state.bars);
  return undefined;
}

async function update({ fresh }) {
  const security = state.security;
  const shown = shownQuote();
  if (shown !== undefined) {
    setHeaderQuote(shown ? { quote: shown, stale: !fresh } : null);
    render();
    return;
  }
  const { generation } = state;
  const { quote, stale } = await fetchQuote(security);
  if (generation !== state.generation || security !== state.security) return;
  setHeaderQuote(quote ? { quote, stale } : null);
  render();
}

export function setUpQuoteHeader() {
  render();
  onBarsLoaded(update);
}
