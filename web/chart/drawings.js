// Drawings: horizontal price lines and trend lines, kept per security id.

import { timeText, yuan } from "./format.js";
import { $, el, toast } from "./dom.js";
import { drawingsOf, saveDrawingsOf, state } from "./state.js";

let drawings = [];

export function loadDrawings() {
  drawings = state.security ? drawingsOf(state.security) : [];
}

function saveDrawings() {
  if (state.security) saveDrawingsOf(state.security, drawings);
  drawDrawings();
}

export function drawDrawings() {
  const { view } = state;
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
      onclick: () => {
        drawings.splice(index, 1);
        saveDrawings();
      },
    })));
  });
  $("drawingEmpty").hidden = drawings.length > 0;
}

export function setDrawTool(tool) {
  state.drawTool = state.drawTool === tool ? null : tool;
  state.trendStart = null;
  $("drawHorizontal").setAttribute("aria-pressed", String(state.drawTool === "hline"));
  $("drawTrend").setAttribute("aria-pressed", String(state.drawTool === "trend"));
}

export function onChartClick(param) {
  const { view } = state;
  if (!state.drawTool || !param || !param.point || state.mode !== "kline" || !state.security) return;
  const price = view.candles.coordinateToPrice(param.point.y);
  if (typeof price !== "number" || !Number.isFinite(price)) return;
  if (state.drawTool === "hline") {
    // A price line needs only the price: a click between or beside the bars counts too.
    drawings.push({ kind: "hline", price });
    setDrawTool(null);
    saveDrawings();
  } else if (param.time === undefined) {
    return;  // a trend line runs from bar to bar
  } else if (!state.trendStart) {
    state.trendStart = { time: param.time, price };
    toast("已选定起点，再点击一次确定趋势线终点", { seconds: 3 });
  } else if (param.time !== state.trendStart.time) {
    const [from, to] = [state.trendStart, { time: param.time, price }].sort((a, b) => a.time - b.time);
    drawings.push({ kind: "trend", period: state.period, from, to });
    setDrawTool(null);
    saveDrawings();
  }
}
