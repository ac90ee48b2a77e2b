// Drawings: horizontal price lines and trend lines, kept per security id.

import { timeText, yuan } from "./format.js";
import { $, el, toast } from "./dom.js";
import { addDrawing, beginTrend, chooseDrawTool, removeDrawing, state, subscribe } from "./state.js";

export function drawDrawings() {
  const { view, drawings } = state;
  if (!view) return;
  for (const line of view.priceLines.drawings) view.candles.removePriceLine(line);
  view.priceLines.drawings = [];
  for (const series of view.trendSeries) view.chart.removeSeries(series);
  view.trendSeries = [];
  const list = $("drawingList");
  list.replaceChildren();
  drawings.forEach((drawing, index) => {
    let text;
    if (drawing.kind === "hline") {
      text = `水平线 ${yuan(drawing.price)}`;
      if (state.mode === "kline") {
        view.priceLines.drawings.push(view.candles.createPriceLine({
          price: drawing.price, color: "#3d8bfd", lineWidth: 1, lineStyle: 0, axisLabelVisible: true, title: "",
        }));
      }
    } else {
      const withClock = drawing.period !== "day";
      text = `趋势线 ${timeText(drawing.from.time, withClock)} → ${timeText(drawing.to.time, withClock)}`;
      if (state.mode === "kline" && drawing.period === state.period) {
        const series = view.chart.addSeries(view.charts.LineSeries, {
          color: "#3d8bfd", lineWidth: 2, priceLineVisible: false, lastValueVisible: false, crosshairMarkerVisible: false,
        });
        series.setData([{ time: drawing.from.time, value: drawing.from.price }, { time: drawing.to.time, value: drawing.to.price }]);
        view.trendSeries.push(series);
      }
    }
    list.append(el("li", {}, el("span", { className: "name", text }), el("button", {
      type: "button", className: "remove", title: "删除这条画线", text: "×",
      onclick: () => removeDrawing(index),
    })));
  });
  $("drawingEmpty").hidden = drawings.length > 0;
}

// Takes up `tool`, or puts it down when it is in hand; null puts down any.
export function setDrawTool(tool) {
  chooseDrawTool(state.drawTool === tool ? null : tool);
}

function showDrawTool() {
  $("drawHorizontal").setAttribute("aria-pressed", String(state.drawTool === "hline"));
  $("drawTrend").setAttribute("aria-pressed", String(state.drawTool === "trend"));
}

// The drawing list and the tool buttons follow the drawings and the tool in hand.
export function setUpDrawings() {
  subscribe(["drawings"], drawDrawings);
  subscribe(["drawTool"], showDrawTool);
}

export function onChartClick(param) {
  const { view } = state;
  if (!state.drawTool || !param || !param.point || state.mode !== "kline" || !state.security) return;
  const price = view.candles.coordinateToPrice(param.point.y);
  if (typeof price !== "number" || !Number.isFinite(price)) return;
  if (state.drawTool === "hline") {
    // A price line needs only the price: a click between or beside the bars counts too.
    setDrawTool(null);
    addDrawing({ kind: "hline", price });
  } else if (param.time === undefined) {
    return;  // a trend line runs from bar to bar
  } else if (!state.trendStart) {
    beginTrend({ time: param.time, price });
    toast("已选定起点，再点击一次确定趋势线终点", { seconds: 3 });
  } else if (param.time !== state.trendStart.time) {
    const [from, to] = [state.trendStart, { time: param.time, price }].sort((a, b) => a.time - b.time);
    setDrawTool(null);
    addDrawing({ kind: "trend", period: state.period, from, to });
  }
}
