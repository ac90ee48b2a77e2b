// 叠加: another security's closes on the main chart, as their change from the
// first bar in view, on a price scale of its own that fills the same band of
// the pane as the candles' (so that the candles keep their range, and the
// two shapes stand side by side); its own colour, and a legend with both
// changes in per cent at the crosshair's bar. Chosen through the keyboard
// wizard; removable.

import { acceptBars, alignCloses, percentFrom } from "./series.js";
import { isOk, query, replyError, requestJson } from "./api.js";
import { $, el, toast } from "./dom.js";
import { fixed, timeText } from "./format.js";
import {
  BAR_LIMIT, chooseOverlaid, isIntradayView, putOverlaidBars, requestType, state, subscribe,
} from "./state.js";
import { onBarsLoaded } from "./bars.js";
import { openPicker } from "./wizard.js";

const COLOUR = "#ffb74d";
const SCALE = "overlay";
const MAX_BARS = 2000;

// The overlay's series on the chart, and what it shows now.
const shown = { series: null, base: -1, aligned: [], percent: [], mainPercent: [] };

function name(security) {
  return security.name || security.code;
}

async function loadOverlay() {
  const { overlaid: overlay } = state;
  if (!overlay || !state.view || state.mode !== "kline") return;
  const { security } = overlay;
  const period = state.period;
  const limit = Math.min(MAX_BARS, Math.max(BAR_LIMIT, state.bars.length));
  const reply = await requestJson(query("/api/chart/kline", {
    code: security.code, type: requestType(security), period, limit: String(limit),
  }));
  if (!state.overlaid || state.overlaid.security.id !== security.id || state.period !== period) return;
  if (!isOk(reply)) {
    toast(`叠加的 ${name(security)} 行情暂不可用：${replyError(reply, "行情请求失败")}`, { error: true });
    return;
  }
  putOverlaidBars(security, period, acceptBars(reply.body.bars));
}

// The first bar in view that the overlay has a close for.
function baseIndex(aligned) {
  const range = state.view.chart.timeScale().getVisibleLogicalRange();
  let index = range ? Math.max(0, Math.ceil(range.from)) : 0;
  while (index < aligned.length && aligned[index] === null) ++index;
  return index < aligned.length ? index : -1;
}

function removeSeries() {
  if (shown.series) state.view.chart.removeSeries(shown.series);
  shown.series = null;
  shown.base = -1;
}

function addSeries(view) {
  const series = view.chart.addSeries(view.charts.LineSeries, {
    color: COLOUR, lineWidth: 2, priceLineVisible: false, lastValueVisible: false, crosshairMarkerVisible: false,
    priceScaleId: SCALE,
    priceFormat: { type: "custom", formatter: signedPercent, minMove: 0.01 },
  });
  series.priceScale().applyOptions({ scaleMargins: view.chart.priceScale("right").options().scaleMargins });
  return series;
}

function render() {
  const { overlaid: overlay, view } = state;
  if (!view) return;
  // Bars of another period wait for those of the period shown.
  if (!overlay || state.mode !== "kline" || overlay.period !== state.period || state.bars.length === 0) {
    removeSeries();
    showLegend();
    return;
  }
  const aligned = alignCloses(state.times, overlay.times, overlay.bars.map((bar) => bar.close));
  const base = baseIndex(aligned);
  shown.aligned = aligned;
  if (!shown.series) shown.series = addSeries(view);
  shown.base = base;
  shown.percent = base < 0 ? [] : percentFrom(aligned, base);
  shown.mainPercent = base < 0 ? [] : percentFrom(state.bars.map((bar) => bar.close), base);
  const points = [];
  shown.percent.forEach((change, i) => {
    if (change !== null) points.push({ time: state.times[i], value: change });
  });
  shown.series.setData(points);
  showLegend();
}

function signedPercent(value) {
  if (value === null || value === undefined) return "—";
  return `${value > 0 ? "+" : ""}${fixed(value, 2)}%`;
}

// The legend under the data box: the overlaid security and both changes
// from the first bar in view to the crosshair's bar.
function showLegend() {
  const legend = $("overlayLegend");
  const { overlaid: overlay } = state;
  if (!overlay || state.mode !== "kline") {
    legend.hidden = true;
    return;
  }
  const { security } = overlay;
  const index = state.cursor >= 0 ? state.cursor : state.bars.length - 1;
  const items = [el("span", { className: "swatch", style: `background:${COLOUR}` }),
    el("span", { className: "name", text: `叠加 ${name(security)}（${security.code}）` })];
  if (overlay.period !== state.period) {
    items.push(el("span", { className: "k", text: "正在加载…" }));
  } else if (shown.base < 0) {
    items.push(el("span", { className: "k", text: "图中没有它的K线" }));
  } else {
    items.push(el("span", { className: "v-overlay", "data-index": String(index), text: signedPercent(shown.percent[index]) }),
      el("span", { className: "k", text: "本股" }),
      el("span", { className: "v-main", text: signedPercent(shown.mainPercent[index]) }),
      el("span", { className: "k", "data-base": state.times[shown.base],
                   text: `自 ${timeText(state.times[shown.base], isIntradayView())}` }));
  }
  items.push(el("button", {
    type: "button", className: "remove", title: "取消叠加（Shift+Alt+O）", text: "×", onclick: removeOverlay,
  }));
  legend.replaceChildren(...items);
  const box = $("dataBox");
  legend.style.top = `${box.hidden ? 6 : box.offsetTop + box.offsetHeight + 4}px`;
  legend.hidden = false;
}

export function pickOverlay() {
  openPicker("叠加：选择证券", (security) => {
    chooseOverlaid(security);
    loadOverlay();
  });
}

export function removeOverlay() {
  if (!state.overlaid) return false;
  chooseOverlaid(null);
  return true;
}

// The overlay follows the bars shown, the view's first bar and the crosshair;
// a new load of the main chart loads it again for the period shown.
export function setUpOverlay() {
  subscribe(["overlaid", "bars", "mode", "period"], render);
  subscribe(["cursor", "studies"], showLegend);
  onBarsLoaded(({ initial }) => {
    if (initial) loadOverlay();
  });
  subscribe(["view"], () => {
    state.view?.chart.timeScale().subscribeVisibleLogicalRangeChange(() => {
      if (shown.series && baseIndex(shown.aligned) !== shown.base) render();
    });
  });
  $("overlayButton").addEventListener("click", (event) => {
    event.currentTarget.blur();
    pickOverlay();
  });
}
