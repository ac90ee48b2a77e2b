// ATR channel: the next-day reference prices as dashed price lines with
// their prices on the axis, and their names in the side panel's table. No
// title is drawn on the chart, so nothing covers the latest bars, and a level
// outside the visible prices shows no axis label, so that none pile up at the
// axis's edge.

import { fixed, pct, rounded, stampText, yuan } from "./format.js";
import { PROVISIONAL_TEXT, isProvisional } from "./market_clock.js";
import { isOk, query, replyError, requestJson } from "./api.js";
import { $, el } from "./dom.js";
import { requestType, state } from "./state.js";

const ATR_ROWS = [
  { key: "upper_2", label: "上沿二级", colour: "#ff697f" },
  { key: "upper_1", label: "上沿一级", colour: "#ffc366" },
  { key: "pivot", label: "中枢", colour: "#dce9fb" },
  { key: "lower_1", label: "下沿一级", colour: "#ffc366" },
  { key: "lower_2", label: "下沿二级", colour: "#5bddae" },
];

// The price lines drawn, each with its rounded price.
let channelLines = [];

export function clearAtrLines() {
  const { view } = state;
  if (!view) return;
  for (const { line } of channelLines) view.candles.removePriceLine(line);
  channelLines = [];
}

function channelPrice(channel, key) {
  return key === "pivot" ? channel.pivot : channel.levels && channel.levels[key];
}

// Axis labels for the levels inside the price pane's visible range only.
function placeAtrLabels() {
  const { view } = state;
  if (!view || channelLines.length === 0) return;
  const height = view.chart.panes()[0].getHeight();
  const top = view.candles.coordinateToPrice(0);
  const bottom = view.candles.coordinateToPrice(height);
  if (top === null || bottom === null) return;
  for (const level of channelLines) {
    const inside = level.price <= top && level.price >= bottom;
    if (inside !== level.labelled) {
      level.labelled = inside;
      level.line.applyOptions({ axisLabelVisible: inside });
    }
  }
}

// After the chart has scaled its prices for the bars now in view.
export function placeAtrLabelsSoon() {
  requestAnimationFrame(() => requestAnimationFrame(placeAtrLabels));
}

export function renderAtr(reply) {
  clearAtrLines();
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
  const { view } = state;
  const table = el("table", { className: "atr-table" });
  for (const row of ATR_ROWS) {
    const price = rounded(channelPrice(channel, row.key));
    if (view && Number.isFinite(price) && state.mode === "kline") {
      const line = view.candles.createPriceLine({
        price, color: row.colour, lineWidth: 1, lineStyle: 2, axisLabelVisible: true, title: "",
      });
      channelLines.push({ line, price, labelled: true });
    }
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
  placeAtrLabelsSoon();
}

export async function loadAtr(generation) {
  $("atrBody").replaceChildren(el("span", { className: "muted", text: "正在计算…" }));
  const { code } = state.security;
  const reply = await requestJson(query("/api/client/atr-channel", { code, type: requestType(state.security) }));
  if (generation !== state.generation) return;
  renderAtr(reply);
}
