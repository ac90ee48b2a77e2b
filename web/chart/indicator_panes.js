// The chosen indicators on the chart: the overlays on the price chart and
// the sub-panes below the volume, each sub-pane with its legend line (name,
// parameters and the values of the bar that the data box shows, in the
// colours of its lines). Values come from indicators.js, with the parameters
// that the store holds for each indicator.

import { axisVolume, bigNumber, fixed } from "./format.js";
import { INDICATORS, computeIndicator, findIndicator, indicatorCaption, lineNames } from "./indicators.js";
import { $, el } from "./dom.js";
import { paramsOf, setStudies, state } from "./state.js";

const PALETTE = ["#e0e6f0", "#f5c542", "#e07bf5", "#4fc3f7", "#7dd36f"];
// Colours of the lines where the palette's order would not do: the moving
// averages as the page has always drawn them, and overlays kept apart from them.
const COLOURS = {
  ma: ["#f5c542", "#4fc3f7", "#e07bf5", "#7dd36f"],
  expma: ["#ff8a65", "#80cbc4"],
  boll: ["#b0bec5", "#ff9f43", "#4dd0e1"],
  sar: ["#ffd54f"],
  bbi: ["#f06292"],
  ene: ["#ce93d8", "#90caf9", "#cfd8dc"],
};
// The line drawn as bars rather than a line.
const HISTOGRAMS = { macd: "bar", vol: "vol" };
// Lines drawn as dots.
const DOTS = { sar: "sar" };
const DIGITS = { macd: 3, trix: 3 };
const VOLUMES = new Set(["vol", "obv"]);
const FIRST_PANE = 2;  // the candles' pane is 0, the volume's 1
export const PANE_STRETCH = 0.3;

// Whether the fixed volume pane shows: not while VOL is a sub-pane.
export function volumePaneShown() {
  return !state.panes.includes("vol");
}

// A line's colour; a histogram's, drawn red and green, is the text's in legends.
export function lineColour(id, index) {
  const line = findIndicator(id).lines[index];
  if (HISTOGRAMS[id] === line.key) return HISTOGRAMS[id] === "vol" ? PALETTE[0] : "#c8d2e4";
  return (COLOURS[id] || PALETTE)[index % (COLOURS[id] || PALETTE).length];
}

// A value as the legends and the data box show it.
export function valueText(id, value) {
  if (value === null || value === undefined) return "—";
  return VOLUMES.has(id) ? bigNumber(value) : fixed(value, DIGITS[id] ?? 2);
}

export function digitsOf(id) {
  return DIGITS[id] ?? 2;
}

// Each chosen indicator's values for the bars on screen: { [id]: { [line]: values } }.
// The overlays belong to the K-line; today's line has none.
export function computeStudies() {
  const { bars } = state;
  const shown = state.mode === "kline" ? state.overlays.concat(state.panes) : state.panes;
  setStudies(Object.fromEntries(shown.map((id) => [id, computeIndicator(id, bars, paramsOf(id))])));
}

function seriesOptions(id) {
  const format = VOLUMES.has(id)
    ? { type: "custom", formatter: axisVolume, minMove: 1 }
    : { type: "price", precision: DIGITS[id] ?? 2, minMove: 10 ** -(DIGITS[id] ?? 2) };
  return { priceLineVisible: false, lastValueVisible: false, priceFormat: format };
}

function addLine(view, id, line, index, paneIndex) {
  const { charts, chart } = view;
  const overlay = paneIndex === 0;
  const options = {
    ...seriesOptions(id),
    ...(overlay ? { priceFormat: { type: "custom", formatter: (price) => fixed(price, 2), minMove: 0.01 } } : {}),
  };
  if (HISTOGRAMS[id] === line.key) return chart.addSeries(charts.HistogramSeries, options, paneIndex);
  const dots = DOTS[id] === line.key;
  return chart.addSeries(charts.LineSeries, {
    ...options,
    color: lineColour(id, index),
    lineWidth: 1,
    lineStyle: id === "boll" && line.key === "mid" ? 2 : 0,
    lineVisible: !dots,
    pointMarkersVisible: dots,
    pointMarkersRadius: 1.5,
    crosshairMarkerVisible: false,
  }, paneIndex);
}

// The series of the chosen indicators, built again: the overlays on the
// price chart, then one pane per sub-pane indicator. Returns them as
// [{ id, slot, lines: [{ key, series, histogram }] }]; slot -1 for an overlay.
export function buildStudySeries(view) {
  for (const study of view.studies || []) {
    for (const { series } of study.lines) view.chart.removeSeries(series);
  }
  const studies = [];
  const place = (id, slot) => {
    const paneIndex = slot < 0 ? 0 : FIRST_PANE + slot;
    const lines = findIndicator(id).lines.map((line, index) => ({
      key: line.key,
      histogram: HISTOGRAMS[id] === line.key,
      series: addLine(view, id, line, index, paneIndex),
    }));
    studies.push({ id, slot, lines });
  };
  for (const id of state.overlays) place(id, -1);
  state.panes.forEach((id, slot) => place(id, slot));
  return studies;
}

function histogramColour(id, i, value) {
  if (id === "vol") {
    const bar = state.bars[i];
    return bar.close >= bar.open ? "rgba(239, 83, 80, 0.6)" : "rgba(38, 166, 154, 0.6)";
  }
  return value >= 0 ? "rgba(239, 83, 80, 0.8)" : "rgba(38, 166, 154, 0.8)";
}

// The point of bar i of a study's line; null where it has no value.
function pointAt(id, line, values, i) {
  const value = values[i];
  if (value === null || value === undefined) return null;
  const point = { time: state.times[i], value };
  if (line.histogram) point.color = histogramColour(id, i, value);
  return point;
}

// Every study line on screen with its values, as setData and update want them.
export function studyPoints(view) {
  const sets = [];
  for (const study of view.studies || []) {
    const values = state.studies[study.id];
    for (const line of study.lines) {
      sets.push({
        series: line.series,
        point: (i) => (values ? pointAt(study.id, line, values[line.key], i) : null),
      });
    }
  }
  return sets;
}

export function drawStudies(view) {
  const count = state.bars.length;
  for (const { series, point } of studyPoints(view)) {
    const points = [];
    for (let i = 0; i < count; ++i) {
      const p = point(i);
      if (p) points.push(p);
    }
    series.setData(points);
  }
}

export function drawStudiesFrom(view, first) {
  const sets = studyPoints(view);
  for (let i = first; i < state.bars.length; ++i) {
    for (const { series, point } of sets) {
      const p = point(i);
      if (p) series.update(p);
    }
  }
}

// The items of a legend or data-box line: each line's name and value at
// bar `index`, in its colour.
export function valueItems(id, index) {
  const values = state.studies?.[id];
  const names = lineNames(id, paramsOf(id));
  return findIndicator(id).lines.map((line, i) => {
    const value = values ? values[line.key]?.[index] : null;
    return el("span", { "data-line": line.key, style: `color: ${lineColour(id, i)}` },
      el("span", { className: "k", text: names[i] }), el("span", { className: "v", text: valueText(id, value) }));
  });
}

// --- Legends ------------------------------------------------------------------

// One legend per sub-pane, at the top left of its pane. `openParams(id)`
// opens the parameter dialog from the legend's name.
export function renderLegends(view, index, openParams) {
  let box = $("paneLegends");
  if (!box) {
    box = el("div", { id: "paneLegends", className: "pane-legends" });
    $("chartArea").append(box);
  }
  const legends = state.panes.map((id, slot) => {
    const caption = el("button", {
      type: "button", className: "caption", text: indicatorCaption(id, paramsOf(id)),
      title: `${findIndicator(id).title}：点击修改参数`, onclick: () => openParams(id),
    });
    const old = box.children[slot];
    const legend = el("div", { className: "pane-legend", "data-indicator": id, "data-slot": String(slot) },
      caption, ...valueItems(id, index));
    // Where it stood, until the next frame places it: a pane just added
    // has its place once the library has laid it out.
    if (old && old.dataset.indicator === id) legend.style.top = old.style.top;
    else legend.hidden = true;
    return legend;
  });
  box.replaceChildren(...legends, volumeLegend(index, box.querySelector(".volume-legend")));
  box.dataset.index = String(index);
  requestAnimationFrame(() => placeLegends(view));
}

// The volume pane's legend: the bar's volume and amount.
function volumeLegend(index, old) {
  const bar = state.bars[index];
  const item = (key, label, value) => el("span", { "data-line": key },
    el("span", { className: "k", text: label }), el("span", { className: "v", text: bar ? bigNumber(value) : "—" }));
  const legend = el("div", { className: "volume-legend" },
    el("span", { className: "title", text: "成交量" }),
    item("volume", "量", bar?.volume), item("amount", "额", bar?.amount));
  if (old && !old.hidden && volumePaneShown()) legend.style.top = old.style.top;
  else legend.hidden = true;
  return legend;
}

function placeLegends(view) {
  const panes = view.chart.panes();
  const top = $("chart").getBoundingClientRect().top;
  for (const legend of $("paneLegends").children) {
    const slot = legend.classList.contains("volume-legend") ? -1 : Number(legend.dataset.slot);
    const shown = panes[FIRST_PANE + slot];
    const pane = shown?.visible() ? shown.getHTMLElement() : null;
    legend.hidden = !pane;
    if (pane) legend.style.top = `${pane.getBoundingClientRect().top - top + 2}px`;
  }
}

export const OVERLAY_INDICATORS = INDICATORS.filter((i) => i.kind === "overlay");
export const PANE_CHOICES = INDICATORS.filter((i) => i.kind === "pane");
