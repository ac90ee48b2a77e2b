// The chart: candles or today's line, volume, the chosen indicators
// (indicator_panes.js), the data box of one bar, the keyboard crosshair and
// the notice over the chart.

import { axisVolume, bigNumber, fixed, pct, signed, tickText, timeText } from "./format.js";
import { INDICATORS, findIndicator, indicatorCaption, lineNames } from "./indicators.js";
import {
  PANE_STRETCH, buildStudySeries, computeStudies, drawStudies, drawStudiesFrom, lineColour, renderLegends, valueItems,
  valueText, volumePaneShown,
} from "./indicator_panes.js";
import { openIndicatorParams } from "./indicator_dialog.js";
import { indexOfTime } from "./series.js";
import { $, el } from "./dom.js";
import { isIntradayView, paramsOf, setCursor, setView, state, subscribe } from "./state.js";

const BACKGROUND = "#0c1424";
const RISE = "#ef5350";
const FALL = "#26a69a";
export const PANE_NAMES = {
  ...Object.fromEntries(INDICATORS.filter((i) => i.kind === "pane").map((i) => [i.id, i.name])),
  "": "无",
};
const STRETCH = { price: 1, volume: 0.24 };
// The price axis is as wide from the start as the labels of a drawn chart
// need: were the first bars' labels to widen it, the library would lay every
// pane out again and paint the chart a second time.
const PRICE_AXIS_WIDTH = 72;

export function showNotice(title, detail, { error = false, retry = null } = {}) {
  const notice = $("notice");
  notice.replaceChildren(el("strong", { text: title }), el("span", { text: detail }));
  if (retry) {
    notice.append(el("button", { type: "button", className: "btn retry", text: "重试", onclick: retry }));
  }
  notice.classList.toggle("error", error);
  notice.hidden = false;
}

export function hideNotice() {
  $("notice").hidden = true;
}

// The chart with its fixed series; null (with a notice) when the library is missing.
export function createChart() {
  const charts = window.LightweightCharts;
  if (!charts || typeof charts.createChart !== "function") {
    showNotice("图表组件未能加载",
               "缺少图表库文件 assets_lightweight-charts.standalone.production.js，请重新安装 Corvanel。",
               { error: true });
    return null;
  }
  const chart = charts.createChart($("chart"), {
    autoSize: true,
    layout: {
      background: { type: charts.ColorType.Solid, color: BACKGROUND },
      textColor: "#8393ad",
      fontFamily: getComputedStyle(document.body).fontFamily,
      panes: { separatorColor: "#1f2d47" },
      // The library's notice and link stand in the side panel, clear of the bars.
      attributionLogo: false,
    },
    grid: {
      vertLines: { color: "rgba(31, 45, 71, 0.6)" },
      horzLines: { color: "rgba(31, 45, 71, 0.6)" },
    },
    rightPriceScale: { borderColor: "#1f2d47", minimumWidth: PRICE_AXIS_WIDTH },
    timeScale: { borderColor: "#1f2d47", rightOffset: 4, tickMarkFormatter: tickText },
    crosshair: { mode: charts.CrosshairMode.Normal },
    localization: { locale: "zh-CN", timeFormatter: (time) => timeText(time, isIntradayView()) },
  });
  // Every price on the axis is rounded as the page rounds it elsewhere.
  const priceFormat = { type: "custom", formatter: (price) => fixed(price, 2), minMove: 0.01 };
  // Chinese markets colour a rising bar red and a falling bar green.
  const candles = chart.addSeries(charts.CandlestickSeries, {
    upColor: RISE, downColor: FALL, borderUpColor: RISE, borderDownColor: FALL,
    wickUpColor: RISE, wickDownColor: FALL, priceFormat,
  });
  const line = chart.addSeries(charts.LineSeries, { color: "#e0e6f0", lineWidth: 2, visible: false, priceFormat });
  // No last-value label on the volume axis: it would hide the tick beneath
  // it, and the data box tells the volume of any bar.
  const volume = chart.addSeries(charts.HistogramSeries, {
    priceFormat: { type: "custom", formatter: axisVolume, minMove: 1 },
    priceLineVisible: false,
    lastValueVisible: false,
  }, 1);
  const view = {
    charts, chart, candles, line, volume,
    studies: [],
    priceLines: { atr: [] },
  };
  view.studies = buildStudySeries(view);
  setView(view);
  layOutPanes();
  return view;
}

// The panes' shares of the height; the volume pane gives way to VOL chosen
// as a sub-pane, which shows the same bars with their averages.
function layOutPanes() {
  state.view.chart.panes().forEach((pane, i) => {
    pane.setStretchFactor(i === 0 ? STRETCH.price : i === 1 ? STRETCH.volume : PANE_STRETCH);
    if (i === 1) pane.setVisible(volumePaneShown());
  });
}

// The series of the chosen indicators, built again.
function buildIndicatorSeries() {
  const { view } = state;
  view.studies = buildStudySeries(view);
  layOutPanes();
}

function candlePoint(i) {
  const bar = state.bars[i];
  return { time: state.times[i], open: bar.open, high: bar.high, low: bar.low, close: bar.close };
}

function volumePoint(i) {
  const bar = state.bars[i];
  return {
    time: state.times[i],
    value: bar.volume,
    color: bar.close >= bar.open ? "rgba(239, 83, 80, 0.6)" : "rgba(38, 166, 154, 0.6)",
  };
}

function showFacts() {
  const { bars } = state;
  document.body.dataset.bars = String(bars.length);
  document.body.dataset.earliest = bars.length ? String(bars[0].time || bars[0].date) : "";
  document.body.dataset.latest = bars.length ? String(bars[bars.length - 1].time || bars[bars.length - 1].date) : "";
  $("barInfo").textContent = bars.length
    ? `${bars.length} 根 · ${bars[0].date} 至 ${bars[bars.length - 1].date}${state.hasMore ? "" : " · 已到最早"}`
    : "";
}

// Puts the whole series into the chart.
export function draw() {
  const { view, bars } = state;
  if (!view) return;
  computeStudies();
  const intraday = state.mode === "intraday";
  // Options set only when they change: each one lays the chart out again.
  if (view.candles.options().visible === intraday) {
    view.candles.applyOptions({ visible: !intraday });
    view.line.applyOptions({ visible: intraday });
  }
  if (view.chart.options().timeScale.timeVisible !== isIntradayView()) {
    view.chart.applyOptions({ timeScale: { timeVisible: isIntradayView(), secondsVisible: false } });
  }
  view.candles.setData(intraday ? [] : bars.map((_, i) => candlePoint(i)));
  view.line.setData(intraday ? bars.map((bar, i) => ({ time: state.times[i], value: bar.close })) : []);
  view.volume.setData(volumePaneShown() ? bars.map((_, i) => volumePoint(i)) : []);
  drawStudies(view);
  showFacts();
}

// Draws the bars from `first` on, which changed or are new, without setting
// the rest again: the view, the zoom and the scroll stay as they are.
export function drawFrom(first) {
  const { view, bars, times } = state;
  if (!view) return;
  computeStudies();
  const intraday = state.mode === "intraday";
  const volume = volumePaneShown();
  for (let i = first; i < bars.length; ++i) {
    if (intraday) view.line.update({ time: times[i], value: bars[i].close });
    else view.candles.update(candlePoint(i));
    if (volume) view.volume.update(volumePoint(i));
  }
  drawStudiesFrom(view, first);
  showFacts();
}

// Draws everything again and puts the view back where it was, `shift` bars
// later (the number of bars added before it).
export function redrawKeepingView(shift = 0) {
  const scale = state.view.chart.timeScale();
  const range = scale.getVisibleLogicalRange();
  draw();
  if (range) scale.setVisibleLogicalRange({ from: range.from + shift, to: range.to + shift });
}

// The bar that the data box and the legends show: the crosshair's, else the latest.
function showCursorBar() {
  if (state.mode === "intraday") return;  // the intraday chart keeps the box then
  const index = state.cursor >= 0 ? state.cursor : state.bars.length - 1;
  showDataBox(index);
  if (state.view) renderLegends(state.view, index, openIndicatorParams);
}

// A new indicator choice: the series built again, the bars drawn again.
function showIndicators(changed) {
  if (!state.view) return;
  if (changed.has("overlays") || changed.has("panes")) buildIndicatorSeries();
  redrawKeepingView();
}

// --- Data box ---------------------------------------------------------------

export function boxItem(label, value, className = "") {
  return el("span", {}, label ? el("span", { className: "k", text: label }) : null, el("span", { className, text: value }));
}

export function boxRow(name, ...items) {
  return el("div", { className: `row ${name}` }, ...items);
}

function valueAt(values, index, digits) {
  const value = values ? values[index] : null;
  return value === null || value === undefined ? "—" : fixed(value, digits);
}

// The moving averages on the volume line, each once its window is full.
function averageItems(index) {
  const values = state.studies.ma;
  if (!values) return [];
  const params = paramsOf("ma");
  return findIndicator("ma").lines.map((line, i) => {
    const window = params[`n${i + 1}`];
    if (index < window - 1) return null;
    const item = boxItem(`MA${window}`, valueAt(values[line.key], index, 2), `ma${window}`);
    item.lastChild.style.color = lineColour("ma", i);
    return item;
  });
}

// A row for each overlay but MA: BOLL as before, the others by their lines.
function overlayRows(index) {
  const { studies } = state;
  return state.overlays.filter((id) => id !== "ma" && studies[id]).map((id) => {
    if (id === "boll") {
      const names = { mid: "中", upper: "上", lower: "下" };
      return boxRow("boll", boxItem(indicatorCaption("boll", paramsOf("boll")), ""),
        ...["mid", "upper", "lower"].map((key) => boxItem(names[key], valueAt(studies.boll[key], index, 2), `boll-${key}`)));
    }
    return boxRow(`study ${id}`, boxItem(indicatorCaption(id, paramsOf(id)), ""), ...valueItems(id, index));
  });
}

// The first sub-pane's values, by the names of its lines.
function firstPaneRow(index) {
  const id = state.pane;
  const values = state.studies[id];
  if (!id || !values) return null;
  const names = lineNames(id, paramsOf(id));
  const row = boxRow(`indicator ${id}`, boxItem(PANE_NAMES[id], ""));
  findIndicator(id).lines.forEach((line, i) => {
    const item = boxItem(names[i], valueText(id, values[line.key][index]), `v-${names[i].toLowerCase()}`);
    item.lastChild.style.color = lineColour(id, i);
    row.append(item);
  });
  return row;
}

// The data box for one bar: prices and the change against the bar before,
// volume and averages, then the other overlays and the first sub-pane.
export function showDataBox(index) {
  const box = $("dataBox");
  const { bars, studies } = state;
  const bar = bars[index];
  if (!bar || !studies) {
    box.hidden = true;
    return;
  }
  const previous = bars[index - 1];
  const base = previous ? previous.close : bar.open;
  const change = bar.close - base;
  const changePct = base ? (change / base) * 100 : NaN;
  const tone = change > 0 ? "up" : change < 0 ? "down" : "";
  const rows = [boxRow("prices",
    boxItem("", timeText(state.times[index], isIntradayView())),
    boxItem("开", fixed(bar.open), tone), boxItem("高", fixed(bar.high), tone),
    boxItem("低", fixed(bar.low), tone), boxItem("收", fixed(bar.close), tone),
    boxItem("涨跌", signed(change), tone), boxItem("涨跌幅", `${changePct > 0 ? "+" : ""}${pct(changePct, 2)}`, tone))];
  rows.push(boxRow("volumes", boxItem("量", bigNumber(bar.volume)), boxItem("额", bigNumber(bar.amount)),
    ...averageItems(index)));
  rows.push(...overlayRows(index));
  const pane = firstPaneRow(index);
  if (pane) rows.push(pane);
  box.replaceChildren(...rows);
  box.dataset.index = String(index);
  box.hidden = false;
}

// --- Crosshair, keyboard, zoom ------------------------------------------------

export function moveCursor(step) {
  const { view, bars } = state;
  if (!bars.length) return;
  const start = state.cursor >= 0 ? state.cursor : bars.length - 1;
  setCursor(Math.max(0, Math.min(bars.length - 1, start + step)));
  const series = state.mode === "intraday" ? view.line : view.candles;
  view.chart.setCrosshairPosition(bars[state.cursor].close, state.times[state.cursor], series);
  const range = view.chart.timeScale().getVisibleLogicalRange();
  if (range && (state.cursor < range.from || state.cursor > range.to)) {
    const width = range.to - range.from;
    const from = state.cursor < range.from ? state.cursor - 2 : state.cursor - width + 2;
    view.chart.timeScale().setVisibleLogicalRange({ from, to: from + width });
  }
}

export function zoom(factor) {
  const scale = state.view.chart.timeScale();
  const range = scale.getVisibleLogicalRange();
  if (!range) return;
  const width = Math.max(10, Math.min(2000, (range.to - range.from) * factor));
  scale.setVisibleLogicalRange({ from: range.to - width, to: range.to });
}

export function showFirstBars() {
  const scale = state.view.chart.timeScale();
  const range = scale.getVisibleLogicalRange();
  const width = range ? range.to - range.from : 100;
  scale.setVisibleLogicalRange({ from: -2, to: width - 2 });
}

export function showLatestBars() {
  state.view.chart.timeScale().scrollToRealTime();
}

// Shows a freshly loaded series at its latest bars.
export function showLatest() {
  const scale = state.view.chart.timeScale();
  scale.fitContent();
  const count = state.bars.length;
  if (count > 160) scale.setVisibleLogicalRange({ from: count - 160, to: count + 3 });
}

// `onRange(range)` after every change of the visible bars. The data box
// follows the crosshair and the values drawn, and the chart follows the
// indicator choice.
export function setUpChartEvents({ onRange }) {
  const { view } = state;
  subscribe(["cursor", "studies"], showCursorBar);
  subscribe(["overlays", "panes", "params"], showIndicators);
  new ResizeObserver(() => showCursorBar()).observe($("chart"));
  view.chart.subscribeCrosshairMove((param) => {
    if (!param || param.time === undefined) {
      // The pointer left the bars: the box and the keyboard go back to the last bar.
      setCursor(-1);
      return;
    }
    const index = indexOfTime(state.times, param.time);
    if (index >= 0) setCursor(index);
  });
  view.chart.timeScale().subscribeVisibleLogicalRangeChange((range) => {
    if (range) document.body.dataset.visibleRange = `${range.from.toFixed(2)}:${range.to.toFixed(2)}`;
    onRange(range);
  });
}
