// ATR channel: the next-day reference prices as dashed price lines on the
// daily chart, when the tool bar's ATR switch is on, with their names and
// prices in a legend line of the price pane and in the side panel's table.
// No label goes on the price axis, which keeps the last price and the
// crosshair's, and no title is drawn on the chart, so nothing covers the
// latest bars. Weekly and monthly charts draw no lines: a next-day band
// means nothing there.

import { fixed, pct, rounded, stampText, yuan } from "./format.js";
import { PROVISIONAL_TEXT, isProvisional } from "./market_clock.js";
import { isOk, query, replyError, requestJson } from "./api.js";
import { $, el } from "./dom.js";
import { atrLinesShown, requestType, state } from "./state.js";

const ATR_ROWS = [
  { key: "upper_2", label: "上沿二级", short: "上二", colour: "#ff697f" },
  { key: "upper_1", label: "上沿一级", short: "上一", colour: "#ffc366" },
  { key: "pivot", label: "中枢", short: "中枢", colour: "#dce9fb" },
  { key: "lower_1", label: "下沿一级", short: "下一", colour: "#ffc366" },
  { key: "lower_2", label: "下沿二级", short: "下二", colour: "#5bddae" },
];

// The price lines drawn, and the channel of the last reply.
let channelLines = [];
let shownChannel = null;

export function clearAtrLines() {
  const { view } = state;
  if (view) for (const line of channelLines) view.candles.removePriceLine(line);
  channelLines = [];
  $("atrLegend").hidden = true;
}

function channelPrice(channel, key) {
  return key === "pivot" ? channel.pivot : channel.levels && channel.levels[key];
}

// The lines and the legend of the shown channel, as the switch and the period allow.
export function drawAtrLines() {
  clearAtrLines();
  const { view } = state;
  if (!view || !shownChannel || !atrLinesShown()) return;
  const legend = [el("span", { className: "k", text: "ATR通道" })];
  for (const row of ATR_ROWS) {
    const price = rounded(channelPrice(shownChannel, row.key));
    if (!Number.isFinite(price)) continue;
    channelLines.push(view.candles.createPriceLine({
      price, color: row.colour, lineWidth: 1, lineStyle: 2, axisLabelVisible: false, title: "",
    }));
    legend.push(el("span", { className: "atr-level", style: `color:${row.colour}`, text: `${row.short} ${fixed(price)}` }));
  }
  $("atrLegend").replaceChildren(...legend);
  $("atrLegend").hidden = channelLines.length === 0;
}

export function renderAtr(reply) {
  shownChannel = reply && isOk(reply) ? reply.body.channel : null;
  drawAtrLines();
  const target = $("atrBody");
  target.className = "";
  if (!reply) {
    target.replaceChildren(el("div", { className: "error", text: "行情不可用，无法计算 ATR 通道。" }));
    return;
  }
  if (!isOk(reply)) {
    target.replaceChildren(el("div", { className: "error", text: replyError(reply, "ATR 通道计算失败") }));
    return;
  }
  const { channel, cached, data_status: status } = reply.body;
  const table = el("table", { className: "atr-table" });
  for (const row of ATR_ROWS) {
    const price = rounded(channelPrice(channel, row.key));
    table.append(el("tr", {}, el("td", {}, el("i", { className: "swatch", style: `background:${row.colour}` }),
                                  el("span", { style: `color:${row.colour}`, text: row.label })),
                    el("td", { text: Number.isFinite(price) ? `¥${fixed(price)}` : "—" })));
  }
  const source = cached ? `本地成功缓存（${stampText(status && status.updated_at)}）` : "云端日K";
  // An index has no price limit.
  const limits = state.security && state.security.type === "index" ? [] : [
    el("dt", { text: "价格限制" }), el("dd", { text: `${yuan(channel.limit_down)} ~ ${yuan(channel.limit_up)}` })];
  const facts = el("dl", { className: "kv" },
    el("dt", { text: "ATR_14" }), el("dd", { text: `${yuan(channel.atr14)}（${pct(channel.atr_pct)}）` }),
    ...limits,
    el("dt", { text: "数据日" }), el("dd", { text: channel.source_date ? String(channel.source_date) : "—" }),
    el("dt", { text: "来源" }), el("dd", { text: source }));
  const provisional = isProvisional(String(channel.source_date || ""), Date.now())
    ? el("div", { className: "provisional", text: PROVISIONAL_TEXT }) : null;
  target.replaceChildren(...[provisional, table, facts].filter(Boolean));
}

export async function loadAtr(generation) {
  $("atrBody").replaceChildren(el("span", { className: "muted", text: "正在计算…" }));
  const { code } = state.security;
  const reply = await requestJson(query("/api/client/atr-channel", { code, type: requestType(state.security) }));
  if (generation !== state.generation) return;
  renderAtr(reply);
}
