// The chart: candles or today's line, moving averages, BOLL, volume and the
// indicator sub-pane, the data box of one bar, the keyboard crosshair and the
// notice over the chart.

import { axisVolume, bigNumber, fixed, pct, signed, tickText, timeText } from "./format.js";
import { MA_WINDOWS, boll, closes, kdj, macd, movingAverage, rsi } from "./indicators.js";
import { indexOfTime } from "./series.js";
import { $, el } from "./dom.js";
import { isIntradayView, setCursor, setStudies, setView, state, subscribe } from "./state.js";

const BACKGROUND = "#0c1424";
const RISE = "#ef5350";
const FALL = "#26a69a";
const MA_COLOURS = { 5: "#f5c542", 10: "#4fc3f7", 20: "#e07bf5", 60: "#7dd36f" };
const BOLL_COLOURS = { mid: "#b0bec5", upper: "#ff9f43", lower: "#4dd0e1" };
// The sub-pane's lines: label in the data box, colour, and where the values are.
const PANE_LINES = {
  macd: [
    { label: "DIF", colour: "#e0e6f0", values: (s) => s.macd.dif },
    { label: "DEA", colour: "#f5c542", values: (s) => s.macd.dea },
  ],
  kdj: [
    { label: "K", colour: "#e0e6f0", values: (s) => s.kdj.k },
    { label: "D", colour: "#f5c542", values: (s) => s.kdj.d },
    { label: "J", colour: "#e07bf5", values: (s) => s.kdj.j },
  ],
  rsi: [
    { label: "RSI6", colour: "#e0e6f0", values: (s) => s.rsi[6] },
    { label: "RSI12", colour: "#f5c542", values: (s) => s.rsi[12] },
    { label: "RSI24", colour: "#e07bf5", values: (s) => s.rsi[24] },
  ],
};
export const PANE_NAMES = { macd: "MACD", kdj: "KDJ", rsi: "RSI", "": "无" };
const PANE_DIGITS = { macd: 3, kdj: 2, rsi: 2 };
const STRETCH = { price: 1, volume: 0.24, indicator: 0.3 };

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
    rightPriceScale: { borderColor: "#1f2d47" },
    timeScale: { borderColor: "#1f2d47", rightOffset: 4, tickMarkFormatter: tickText },
    crosshair: { mode: charts.CrosshairMode.Normal },
    localization: { locale: "zh-CN", timeFormatter: (time) => timeText(time, isIntradayView()) },
  });
  // Every price on the axis is rounded as the page rounds it elsewhere.
  const priceFormat = { type: "custom", formatter: (price) => fixed(price, 2), minMove: 0.01 };
  const quiet = { priceLineVisible: false, lastValueVisible: false, crosshairMarkerVisible: false };
  // Chinese markets colour a rising bar red and a falling bar green.
  const candles = chart.addSeries(charts.CandlestickSeries, {
    upColor: RISE, downColor: FALL, borderUpColor: RISE, borderDownColor: FALL,
    wickUpColor: RISE, wickDownColor: FALL, priceFormat,
  });
  const line = chart.addSeries(charts.LineSeries, { color: "#e0e6f0", lineWidth: 2, visible: false, priceFormat });
  const averages = {};
  for (const window of MA_WINDOWS) {
    averages[window] = chart.addSeries(charts.LineSeries, { color: MA_COLOURS[window], lineWidth: 1, ...quiet });
  }
  const bands = {};
  for (const [key, colour] of Object.entries(BOLL_COLOURS)) {
    bands[key] = chart.addSeries(charts.LineSeries, {
      color: colour, lineWidth: 1, lineStyle: key === "mid" ? 2 : 0, visible: false, ...quiet,
    });
  }
  // No last-value label on the volume axis: it would hide the tick beneath
  // it, and the data box tells the volume of any bar.
  const volume = chart.addSeries(charts.HistogramSeries, {
    priceFormat: { type: "custom", formatter: axisVolume, minMove: 1 },
    priceLineVisible: false,
    lastValueVisible: false,
  }, 1);
  const view = {
    charts, chart, candles, line, averages, bands, volume,
    pane: { name: "", histogram: null, lines: [] },
    priceLines: { atr: [] },
  };
  setView(view);
  buildIndicatorPane();
  return view;
}

function setStretch() {
  const panes = state.view.chart.panes();
  panes[0]?.setStretchFactor(STRETCH.price);
  panes[1]?.setStretchFactor(STRETCH.volume);
  panes[2]?.setStretchFactor(STRETCH.indicator);
}

// The sub-pane's series for the chosen indicator; no pane for none.
function buildIndicatorPane() {
  const { view } = state;
  const { charts, chart } = view;
  if (view.pane.histogram) chart.removeSeries(view.pane.histogram);
  for (const { series } of view.pane.lines) chart.removeSeries(series);
  view.pane = { name: state.pane, histogram: null, lines: [] };
  const format = { type: "price", precision: PANE_DIGITS[state.pane] || 2, minMove: 0.001 };
  const options = { priceLineVisible: false, lastValueVisible: false, priceFormat: format };
  if (state.pane === "macd") {
    view.pane.histogram = chart.addSeries(charts.HistogramSeries, options, 2);
  }
  for (const line of PANE_LINES[state.pane] || []) {
    view.pane.lines.push({
      ...line,
      series: chart.addSeries(charts.LineSeries, { color: line.colour, lineWidth: 1, crosshairMarkerVisible: false, ...options }, 2),
    });
  }
  setStretch();
}

function computeStudies() {
  const { bars } = state;
  const values = closes(bars);
  const kline = state.mode === "kline";
  setStudies({
    ma: Object.fromEntries(MA_WINDOWS.map((w) => [w, kline ? movingAverage(values, w) : []])),
    boll: kline && state.boll ? boll(values) : null,
    macd: state.pane === "macd" ? macd(values) : null,
    kdj: state.pane === "kdj" ? kdj(bars) : null,
    rsi: state.pane === "rsi" ? rsi(values) : null,
  });
}

// Every line series on screen with the values it shows.
function lineSeries() {
  const { view, studies } = state;
  const sets = MA_WINDOWS.map((w) => [view.averages[w], studies.ma[w]]);
  if (studies.boll) {
    for (const key of Object.keys(BOLL_COLOURS)) sets.push([view.bands[key], studies.boll[key]]);
  }
  for (const line of view.pane.lines) sets.push([line.series, line.values(studies)]);
  return sets;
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

function macdPoint(i) {
  const value = state.studies.macd.bar[i];
  return { time: state.times[i], value, color: value >= 0 ? "rgba(239, 83, 80, 0.8)" : "rgba(38, 166, 154, 0.8)" };
}

function linePoints(values) {
  const points = [];
  values.forEach((value, i) => {
    if (value !== null) points.push({ time: state.times[i], value });
  });
  return points;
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
  view.candles.applyOptions({ visible: !intraday });
  view.line.applyOptions({ visible: intraday });
  view.chart.applyOptions({ timeScale: { timeVisible: isIntradayView(), secondsVisible: false } });
  view.candles.setData(intraday ? [] : bars.map((_, i) => candlePoint(i)));
  view.line.setData(intraday ? bars.map((bar, i) => ({ time: state.times[i], value: bar.close })) : []);
  for (const key of Object.keys(BOLL_COLOURS)) {
    view.bands[key].applyOptions({ visible: Boolean(state.studies.boll) });
    if (!state.studies.boll) view.bands[key].setData([]);
  }
  for (const [series, values] of lineSeries()) series.setData(linePoints(values));
  view.volume.setData(bars.map((_, i) => volumePoint(i)));
  if (view.pane.histogram) view.pane.histogram.setData(bars.map((_, i) => macdPoint(i)));
  showFacts();
}

// Draws the bars from `first` on, which changed or are new, without setting
// the rest again: the view, the zoom and the scroll stay as they are.
export function drawFrom(first) {
  const { view, bars, times } = state;
  if (!view) return;
  computeStudies();
  const intraday = state.mode === "intraday";
  const sets = lineSeries();
  for (let i = first; i < bars.length; ++i) {
    if (intraday) view.line.update({ time: times[i], value: bars[i].close });
    else view.candles.update(candlePoint(i));
    view.volume.update(volumePoint(i));
    if (view.pane.histogram) view.pane.histogram.update(macdPoint(i));
    for (const [series, values] of sets) {
      if (values[i] !== null && values[i] !== undefined) series.update({ time: times[i], value: values[i] });
    }
  }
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

// The bar that the data box shows: the crosshair's, else the latest.
function showCursorBar() {
  showDataBox(state.cursor >= 0 ? state.cursor : state.bars.length - 1);
}

// A new indicator choice: the sub-pane built again, the bars drawn again.
function showIndicators(changed) {
  if (!state.view) return;
  if (changed.has("pane")) buildIndicatorPane();
  redrawKeepingView();
}

// --- Data box ---------------------------------------------------------------

function boxItem(label, value, className = "") {
  return el("span", {}, label ? el("span", { className: "k", text: label }) : null, el("span", { className, text: value }));
}

function boxRow(name, ...items) {
  return el("div", { className: `row ${name}` }, ...items);
}

function valueAt(values, index, digits) {
  const value = values ? values[index] : null;
  return value === null || value === undefined ? "—" : fixed(value, digits);
}

// The data box for one bar: prices and the change against the bar before,
// volume and averages, then BOLL and the sub-pane indicator.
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
  const volumes = boxRow("volumes", boxItem("量", bigNumber(bar.volume)), boxItem("额", bigNumber(bar.amount)));
  if (state.mode === "kline") {
    for (const window of MA_WINDOWS) {
      if (index >= window - 1) volumes.append(boxItem(`MA${window}`, valueAt(studies.ma[window], index, 2), `ma${window}`));
    }
  }
  rows.push(volumes);
  if (studies.boll) {
    rows.push(boxRow("boll", boxItem("BOLL", ""),
      boxItem("中", valueAt(studies.boll.mid, index, 2), "boll-mid"),
      boxItem("上", valueAt(studies.boll.upper, index, 2), "boll-upper"),
      boxItem("下", valueAt(studies.boll.lower, index, 2), "boll-lower")));
  }
  const lines = state.view ? state.view.pane.lines : [];
  if (lines.length) {
    const digits = PANE_DIGITS[state.pane];
    const indicator = boxRow(`indicator ${state.pane}`, boxItem(PANE_NAMES[state.pane], ""));
    for (const line of lines) {
      indicator.append(boxItem(line.label, valueAt(line.values(studies), index, digits), `v-${line.label.toLowerCase()}`));
    }
    if (studies.macd) indicator.append(boxItem("MACD", valueAt(studies.macd.bar, index, digits), "v-macd"));
    rows.push(indicator);
  }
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

// `onClick(param)` for clicks on the chart, `onRange(range)` after every
// change of the visible bars. The data box follows the crosshair and the
// values drawn, and the chart follows the indicator choice.
export function setUpChartEvents({ onClick, onRange }) {
  const { view } = state;
  subscribe(["cursor", "studies"], showCursorBar);
  subscribe(["pane", "boll"], showIndicators);
  view.chart.subscribeCrosshairMove((param) => {
    if (!param || param.time === undefined) {
      // The pointer left the bars: the box and the keyboard go back to the last bar.
      setCursor(-1);
      return;
    }
    const index = indexOfTime(state.times, param.time);
    if (index >= 0) setCursor(index);
  });
  view.chart.subscribeClick(onClick);
  view.chart.timeScale().subscribeVisibleLogicalRangeChange((range) => {
    if (range) document.body.dataset.visibleRange = `${range.from.toFixed(2)}:${range.to.toFixed(2)}`;
    onRange(range);
  });
}
