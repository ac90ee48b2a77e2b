// The chosen indicators on the chart: the overlays on the price chart and
// the sub-panes below the volume, each sub-pane with its legend line (name,
// parameters and the values of the bar that the data box shows, in the
// colours of its lines). Values come from indicators.js, with the parameters
// that the store holds for each indicator.

import { axisVolume, bigNumber, fixed } from "./format.js";
import { INDICATORS, computeIndicator, findIndicator, indicatorCaption, lineNames } from "./indicators.js";
import { $, el } from "./dom.js";
import { addStudySeries, studyRow } from "./study_series.js";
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

// How each of indicator `id`'s lines is drawn.
function linesOf(id) {
  return findIndicator(id).lines.map((line, index) => ({
    kind: HISTOGRAMS[id] === line.key ? "histogram" : DOTS[id] === line.key ? "dots" : "line",
    colour: lineColour(id, index),
    dashed: id === "boll" && line.key === "mid",
  }));
}

// The series of the chosen indicators, built again: one series on the price
// chart for the lines of all the overlays, then one pane per sub-pane
// indicator, with a series for its lines. Returns them as
// [{ slot, lines: [{ id, key }], histogram, series }]: slot -1 for the
// overlays, lines in the order the series takes their values, histogram the
// index of the line drawn as columns (-1 for none).
export function buildStudySeries(view) {
  for (const study of view.studies || []) view.chart.removeSeries(study.series);
  const studies = [];
  const place = (ids, slot) => {
    const lines = ids.flatMap((id) => findIndicator(id).lines.map((line) => ({ id, key: line.key })));
    const drawn = ids.flatMap(linesOf);
    const options = slot < 0
      ? { ...seriesOptions(ids[0]), priceFormat: { type: "custom", formatter: (price) => fixed(price, 2), minMove: 0.01 } }
      : seriesOptions(ids[0]);
    const series = addStudySeries(view, drawn, options, slot < 0 ? 0 : FIRST_PANE + slot);
    studies.push({ slot, lines, histogram: drawn.findIndex((line) => line.kind === "histogram"), series });
  };
  if (state.overlays.length) place(state.overlays, -1);
  state.panes.forEach((id, slot) => place([id], slot));
  return studies;
}

function histogramColour(id, i, value) {
  if (id === "vol") {
    const bar = state.bars[i];
    return bar.close >= bar.open ? "rgba(239, 83, 80, 0.6)" : "rgba(38, 166, 154, 0.6)";
  }
  return value >= 0 ? "rgba(239, 83, 80, 0.8)" : "rgba(38, 166, 154, 0.8)";
}

// Every study series on screen with its row at bar i (null where it has
// none), as setData and update want them. An indicator not worked out (the
// overlays on today's line) has no values.
function studyRows(view) {
  return (view.studies || []).map((study) => {
    const values = study.lines.map(({ id, key }) => state.studies?.[id]?.[key] ?? []);
    const histogramId = study.histogram >= 0 ? study.lines[study.histogram].id : "";
    const colour = (i, value) => histogramColour(histogramId, i, value);
    return { series: study.series, row: (i) => studyRow(state.times[i], values, i, study.histogram, colour) };
  });
}

export function drawStudies(view) {
  const count = state.bars.length;
  for (const { series, row } of studyRows(view)) {
    const rows = [];
    for (let i = 0; i < count; ++i) {
      const r = row(i);
      if (r) rows.push(r);
    }
    series.setData(rows);
  }
}

export function drawStudiesFrom(view, first) {
  const sets = studyRows(view);
  for (let i = first; i < state.bars.length; ++i) {
    for (const { series, row } of sets) {
      const r = row(i);
      if (r) series.update(r);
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
