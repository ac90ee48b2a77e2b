// The intraday chart (分时): today's minutes on a fixed axis of the 240
// session minutes, the price and its average (均价), the previous close (昨收)
// as a dashed base line across the middle, prices on the left scale and the
// change against the previous close in percent on the right, both symmetric
// about it; minute volumes below, red or green against the minute before.
// It has a chart of its own, shown instead of the K-line chart.

import { axisVolume, bigNumber, fixed, pct, signed, tickText, timeText } from "./format.js";
import { changeOf } from "./trading_day.js";
import { indexOfTime } from "./series.js";
import { $ } from "./dom.js";
import { setCursor, setIntradayView, showIntradayDay, state } from "./state.js";
import { boxItem, boxRow } from "./chart.js";

const DAY_BACKGROUND = "#0c1424";
const PRICE_COLOUR = "#e0e6f0";
const AVERAGE_COLOUR = "#f5c542";
const BASE_COLOUR = "#8393ad";
const RISE_VOLUME = "rgba(239, 83, 80, 0.6)";
const FALL_VOLUME = "rgba(38, 166, 154, 0.6)";
// The same margins on both scales keep a price and its percentage level.
const DAY_MARGINS = { top: 0.16, bottom: 0.16 };

// Both scales hold the previous close ± the day's span, so that its line
// runs through the middle and a price and its change stand level.
function priceRange() {
  const { day } = state;
  if (!day) return null;
  return { priceRange: { minValue: day.previousClose - day.span, maxValue: day.previousClose + day.span } };
}

function percentRange() {
  const { day } = state;
  if (!day || !day.previousClose) return null;
  const span = (day.span / day.previousClose) * 100;
  return { priceRange: { minValue: -span, maxValue: span } };
}

function percentText(value) {
  return `${signed(value, 2)}%`;
}

// The chart and its series; null when the library is missing.
export function createIntradayChart() {
  const charts = window.LightweightCharts;
  if (!charts || typeof charts.createChart !== "function") return null;
  const chart = charts.createChart($("intradayChart"), {
    autoSize: true,
    layout: {
      background: { type: charts.ColorType.Solid, color: DAY_BACKGROUND },
      textColor: "#8393ad",
      fontFamily: getComputedStyle(document.body).fontFamily,
      panes: { separatorColor: "#1f2d47" },
      attributionLogo: false,
    },
    grid: { vertLines: { color: "rgba(31, 45, 71, 0.6)" }, horzLines: { color: "rgba(31, 45, 71, 0.6)" } },
    leftPriceScale: { visible: true, borderColor: "#1f2d47", scaleMargins: DAY_MARGINS },
    rightPriceScale: { visible: true, borderColor: "#1f2d47", scaleMargins: DAY_MARGINS },
    // The axis is the day's: nothing to scroll or zoom.
    timeScale: {
      borderColor: "#1f2d47", rightOffset: 0, fixLeftEdge: true, fixRightEdge: true,
      lockVisibleTimeRangeOnResize: true, timeVisible: true, secondsVisible: false, tickMarkFormatter: tickText,
    },
    handleScroll: false,
    handleScale: false,
    crosshair: { mode: charts.CrosshairMode.Magnet },
    localization: { locale: "zh-CN", timeFormatter: (time) => timeText(time, true).slice(11) },
  });
  const quiet = { priceLineVisible: false, lastValueVisible: false, crosshairMarkerVisible: false };
  const base = chart.addSeries(charts.LineSeries, {
    ...quiet, priceScaleId: "right", color: BASE_COLOUR, lineWidth: 1, lineStyle: 2,
    priceFormat: { type: "custom", formatter: percentText, minMove: 0.01 },
    autoscaleInfoProvider: percentRange,
  });
  const priceFormat = { type: "custom", formatter: (price) => fixed(price, 2), minMove: 0.01 };
  const price = chart.addSeries(charts.LineSeries, {
    priceScaleId: "left", color: PRICE_COLOUR, lineWidth: 2, priceLineVisible: false, priceFormat,
    autoscaleInfoProvider: priceRange,
  });
  const average = chart.addSeries(charts.LineSeries, {
    ...quiet, priceScaleId: "left", color: AVERAGE_COLOUR, lineWidth: 1, priceFormat, autoscaleInfoProvider: priceRange,
  });
  const volume = chart.addSeries(charts.HistogramSeries, {
    priceFormat: { type: "custom", formatter: axisVolume, minMove: 1 },
    priceLineVisible: false,
    lastValueVisible: false,
  }, 1);
  chart.panes()[0]?.setStretchFactor(1);
  chart.panes()[1]?.setStretchFactor(0.3);
  const view = { chart, base, price, average, volume };
  setIntradayView(view);
  chart.subscribeCrosshairMove((param) => {
    const index = param && param.time !== undefined ? indexOfTime(state.times, param.time) : -1;
    setCursor(index);
    showIntradayBox(index >= 0 ? index : state.bars.length - 1);
  });
  return view;
}

// Shows the intraday chart instead of the K-line chart, or back.
export function showIntradayChart(on) {
  $("chart").hidden = on;
  $("intradayChart").hidden = !on;
  $("chartArea").classList.toggle("intraday", on);
}

function minuteVolume(day, i) {
  const before = i > 0 ? day.bars[i - 1].close : day.previousClose;
  return { time: day.times[i], value: day.bars[i].volume, color: day.bars[i].close >= before ? RISE_VOLUME : FALL_VOLUME };
}

// The scales as the chart drew them, for whoever checks the page: the
// prices and percentages at the top and bottom of the price pane.
function reportScale() {
  const view = state.intraday;
  if (!view || !state.day) return;
  const height = view.chart.panes()[0].getHeight();
  const values = [view.price.coordinateToPrice(0), view.price.coordinateToPrice(height),
                  view.base.coordinateToPrice(0), view.base.coordinateToPrice(height)];
  if (values.every((v) => v !== null)) document.body.dataset.intradayScale = values.map((v) => v.toFixed(6)).join(":");
}

function showDayFacts(day) {
  const { bars } = day;
  document.body.dataset.bars = String(bars.length);
  document.body.dataset.earliest = String(bars[0].time);
  document.body.dataset.latest = String(bars[bars.length - 1].time);
  $("barInfo").textContent = `分时 ${day.date} · ${bars.length} / 240 分钟 · 昨收 ${fixed(day.previousClose)}`;
}

// Draws `day` (see intradayDay): the whole day again, which on a fixed axis
// is the day growing in place.
export function drawIntraday(day) {
  showIntradayDay(day);
  const view = state.intraday;
  if (!view || !day) return;
  view.base.setData(day.axis.map((time) => ({ time, value: 0 })));
  view.price.setData(day.bars.map((bar, i) => ({ time: day.times[i], value: bar.close })));
  view.average.setData(day.averages.map((value, i) => ({ time: day.times[i], value })));
  view.volume.setData(day.bars.map((_, i) => minuteVolume(day, i)));
  view.chart.timeScale().fitContent();
  showDayFacts(day);
  showIntradayBox(state.cursor >= 0 && state.cursor < day.bars.length ? state.cursor : day.bars.length - 1);
  requestAnimationFrame(() => requestAnimationFrame(reportScale));
}

// The data box for one minute: time, price, 均价, change against the
// previous close, volume and amount.
export function showIntradayBox(index) {
  const box = $("dataBox");
  const { day } = state;
  const bar = day && day.bars[index];
  if (!bar) {
    box.hidden = true;
    return;
  }
  const { change, changePct } = changeOf(bar.close, day.previousClose);
  const tone = change > 0 ? "up" : change < 0 ? "down" : "";
  const average = day.averages[index];
  const averageTone = average > day.previousClose ? "up" : average < day.previousClose ? "down" : "";
  box.replaceChildren(
    boxRow("prices",
      boxItem("", timeText(day.times[index], true)),
      boxItem("价格", fixed(bar.close), tone),
      boxItem("均价", fixed(average), `average ${averageTone}`),
      boxItem("涨跌", signed(change), tone),
      boxItem("涨跌幅", `${changePct > 0 ? "+" : ""}${pct(changePct, 2)}`, tone)),
    boxRow("volumes", boxItem("量", bigNumber(bar.volume)), boxItem("额", bigNumber(bar.amount))));
  box.dataset.index = String(index);
  box.hidden = false;
}

// The keyboard crosshair, one minute at a time.
export function moveIntradayCursor(step) {
  const view = state.intraday;
  const { bars } = state;
  if (!view || !bars.length) return;
  const start = state.cursor >= 0 ? state.cursor : bars.length - 1;
  const index = Math.max(0, Math.min(bars.length - 1, start + step));
  view.chart.setCrosshairPosition(bars[index].close, state.times[index], view.price);
  setCursor(index);
  showIntradayBox(index);
}
