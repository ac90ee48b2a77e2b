// Drawings, kept per security id: the tools, placing their points with the
// mouse or the keyboard crosshair, selecting a drawing by clicking it,
// dragging it or one of its handles, recolouring and deleting it, and the
// list of drawings in the side panel.

import { COLOURS, TOOLS, drawingTitle, hitTest, toolOf } from "./drawing_tools.js";
import { DrawingLayer } from "./drawing_layer.js";
import { $, closeDialogs, el, toast } from "./dom.js";
import {
  addDrawing, barIndexOfTime, chooseDrawTool, isIntradayView, placeDraftPoint, removeDrawing, selectDrawing, state,
  subscribe, updateDrawing,
} from "./state.js";

// What the hand holds between events; the drawings themselves are the state's.
const hand = {
  layer: null,
  hover: null,       // the point under the pointer while a tool is in hand
  drag: null,        // { id, handle, start, original, drawing, moved } while dragging
  press: null,       // where a press with a tool in hand began, [x, y] on the pane
  colour: COLOURS[0],  // the colour of new drawings
  textPoints: null,  // the point of a text drawing waiting for its text
};

function draftDrawing() {
  const tool = toolOf(state.drawTool);
  if (!tool) return null;
  const points = state.draft.concat(hand.hover ? [hand.hover] : []);
  if (points.length === tool.points) {
    return { id: "draft", kind: tool.kind, points, colour: hand.colour, text: "文字" };
  }
  return points.length === 2 ? { id: "draft", kind: "segment", points, colour: hand.colour } : null;
}

function layerSource() {
  const moving = hand.drag && hand.drag.moved ? hand.drag.drawing : null;
  const drawings = moving ? state.drawings.map((d) => (d.id === moving.id ? moving : d)) : state.drawings;
  return { drawings, selected: state.selectedDrawing, draft: draftDrawing() };
}

function refreshLayer() {
  hand.layer?.refresh();
}

// --- Points -------------------------------------------------------------------

function clampIndex(index) {
  return Math.max(0, Math.min(state.bars.length - 1, index));
}

// The drawing point at pane pixel (x, y): the bar there and the price.
function pointAt(x, y) {
  const { view } = state;
  const logical = view.chart.timeScale().coordinateToLogical(x);
  const price = view.candles.coordinateToPrice(y);
  if (logical === null || typeof price !== "number" || !Number.isFinite(price) || !state.bars.length) return null;
  const index = clampIndex(Math.round(logical));
  return { time: state.times[index], price, index };
}

function stored({ time, price }) {
  return { time, price };
}

// Puts down the next point of the drawing under way; the last one makes it.
function placePoint(point) {
  const tool = toolOf(state.drawTool);
  if (!tool || !point) return;
  const points = state.draft.concat([stored(point)]);
  if (points.length < tool.points) {
    placeDraftPoint(stored(point));
    toast(`${tool.label}：已放下第 ${points.length} 点，共需 ${tool.points} 点（Esc 取消）`, { seconds: 3 });
    return;
  }
  hand.hover = null;
  if (tool.kind === "text") {
    openTextDialog(points);
    return;
  }
  addDrawing({ kind: tool.kind, points, colour: hand.colour });
}

function openTextDialog(points) {
  closeDialogs();
  hand.textPoints = points;
  $("drawingTextInput").value = "";
  $("textDialog").hidden = false;
  $("drawingTextInput").focus();
}

function submitText() {
  const text = $("drawingTextInput").value.trim();
  const points = hand.textPoints;
  if (!text || !points) return;
  hand.textPoints = null;
  closeDialogs();
  addDrawing({ kind: "text", points, colour: hand.colour, text });
}

// The price pane's height: points go there only.
function paneHeight() {
  const [pricePane] = state.view.chart.panes();
  return pricePane ? pricePane.getHeight() : 0;
}

// With a tool in hand, a press and release in one place on the price pane
// puts down a point; a press that moves scrolls the chart as ever. The
// chart's own click is not used: it drops a click that comes within half a
// second of the one before, as the next point of a drawing often does.
function onRelease(event) {
  const start = hand.press;
  hand.press = null;
  if (!start || !state.drawTool || event.button !== 0 || state.mode !== "kline" || !state.security) return;
  const [x, y] = panePoint(event);
  if (Math.hypot(x - start[0], y - start[1]) > 4 || y < 0 || y > paneHeight()) return;
  placePoint(pointAt(x, y));
}

function onCrosshairMove(param) {
  if (!state.drawTool) return;
  const inPane = param && param.point && (param.paneIndex === undefined || param.paneIndex === 0);
  hand.hover = inPane && state.mode === "kline" ? pointAt(param.point.x, param.point.y) : null;
  if (hand.hover) hand.hover = stored(hand.hover);
  refreshLayer();
}

// --- Selecting and dragging -----------------------------------------------------

// The points of `drawing` moved by `bars` bars and `price` in price.
function shifted(drawing, bars, price) {
  return drawing.points.map((p) => {
    if (drawing.kind === "hline") return { time: null, price: p.price + price };
    const index = barIndexOfTime(p.time);
    const time = index < 0 ? p.time : state.times[clampIndex(index + bars)];
    return { time, price: p.price + price };
  });
}

function dragTo(x, y) {
  const { drag } = hand;
  const point = pointAt(x, y);
  if (!point) return;
  let points;
  if (drag.handle >= 0) {
    points = drag.original.points.map((p, i) => (i === drag.handle
      ? { time: drag.original.kind === "hline" ? null : point.time, price: point.price } : p));
  } else {
    points = shifted(drag.original, point.index - drag.start.index, point.price - drag.start.price);
  }
  drag.drawing = { ...drag.original, points };
  drag.moved = true;
  refreshLayer();
}

function panePoint(event) {
  const box = $("chart").getBoundingClientRect();
  return [event.clientX - box.left, event.clientY - box.top];
}

// A press on a drawing selects it and takes hold of it (the chart does not
// scroll then); a press beside every drawing lets the selection go. With a
// tool in hand, the press may put down a point (onRelease).
function onPress(event) {
  if (event.button !== 0 || state.mode !== "kline" || !hand.layer) return;
  const [x, y] = panePoint(event);
  if (state.drawTool) {
    hand.press = [x, y];
    return;
  }
  const hit = hitTest(hand.layer.drawn, x, y, state.selectedDrawing);
  if (!hit) {
    if (state.selectedDrawing) selectDrawing(null);
    return;
  }
  event.preventDefault();
  event.stopPropagation();
  selectDrawing(hit.id);
  const original = state.drawings.find((d) => d.id === hit.id);
  const start = pointAt(x, y);
  if (!original || !start) return;
  hand.drag = { id: hit.id, handle: hit.handle, start, original, drawing: original, moved: false };
  const move = (e) => {
    const [mx, my] = panePoint(e);
    dragTo(mx, my);
  };
  const release = () => {
    window.removeEventListener("mousemove", move);
    window.removeEventListener("mouseup", release);
    const { drag } = hand;
    hand.drag = null;
    if (drag.moved) updateDrawing(drag.id, { points: drag.drawing.points });
    refreshLayer();
  };
  window.addEventListener("mousemove", move);
  window.addEventListener("mouseup", release);
}

// --- Keyboard ---------------------------------------------------------------------

function selectStep(step) {
  const list = state.drawings;
  if (!list.length) return;
  const at = list.findIndex((d) => d.id === state.selectedDrawing);
  const next = at < 0 ? (step > 0 ? 0 : list.length - 1) : (at + step + list.length) % list.length;
  selectDrawing(list[next].id);
}

function moveSelected(bars, pixels) {
  const drawing = state.drawings.find((d) => d.id === state.selectedDrawing);
  if (!drawing) return;
  const { candles } = state.view;
  const top = candles.coordinateToPrice(0);
  const step = candles.coordinateToPrice(pixels);
  const price = typeof top === "number" && typeof step === "number" ? step - top : 0;
  updateDrawing(drawing.id, { points: shifted(drawing, bars, price) });
}

function recolourSelected(colour) {
  hand.colour = colour;
  if (state.selectedDrawing) updateDrawing(state.selectedDrawing, { colour });
  showColours();
}

function nextColour() {
  const drawing = state.drawings.find((d) => d.id === state.selectedDrawing);
  const current = drawing ? drawing.colour : hand.colour;
  recolourSelected(COLOURS[(COLOURS.indexOf(current) + 1) % COLOURS.length]);
}

const TOOL_KEYS = ["Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9", "Digit0"];

// The drawing keys; true when `event` was one of them. Outside a text box
// and a dialog only (keys.js asks).
export function drawingKey(event) {
  const charted = Boolean(state.view && state.bars.length && state.mode === "kline");
  if (event.altKey && !event.ctrlKey && !event.metaKey) {
    const tool = TOOL_KEYS.indexOf(event.code);
    if (tool >= 0 && charted) {
      setDrawTool(TOOLS[tool].kind);
      return true;
    }
    if (event.code === "KeyC" && !event.shiftKey) {
      nextColour();
      return true;
    }
    const moves = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -10], ArrowDown: [0, 10] };
    if (moves[event.key] && state.selectedDrawing && charted) {
      moveSelected(...moves[event.key]);
      return true;
    }
    return false;
  }
  if (event.ctrlKey || event.altKey || event.metaKey) return false;
  if (event.key === "Enter" && state.drawTool && charted) {
    const index = state.cursor >= 0 ? state.cursor : state.bars.length - 1;
    placePoint({ time: state.times[index], price: state.bars[index].close, index });
    return true;
  }
  if (event.key === "[" || event.key === "]") {
    selectStep(event.key === "]" ? 1 : -1);
    return true;
  }
  if (event.key === "Delete" && state.selectedDrawing) {
    removeDrawing(state.selectedDrawing);
    return true;
  }
  return false;
}

// Esc: the drawing under way is dropped with its tool. False when there was none.
export function cancelDrawing() {
  if (!state.drawTool) return false;
  setDrawTool(null);
  return true;
}

// Esc, last: the selected drawing is let go. False when there was none.
export function deselectDrawing() {
  if (!state.selectedDrawing) return false;
  selectDrawing(null);
  return true;
}

// --- Tools, colours and the list ---------------------------------------------------

// Takes up `tool`, or puts it down when it is in hand; null puts down any.
export function setDrawTool(tool) {
  hand.hover = null;
  chooseDrawTool(state.drawTool === tool ? null : tool);
}

function showDrawTool() {
  for (const button of $("drawTools").children) {
    button.setAttribute("aria-pressed", String(button.dataset.tool === state.drawTool));
  }
  refreshLayer();
}

function showColours() {
  const drawing = state.drawings.find((d) => d.id === state.selectedDrawing);
  const current = drawing ? drawing.colour : hand.colour;
  for (const button of $("drawingColours").children) {
    button.setAttribute("aria-pressed", String(button.dataset.colour === current));
  }
}

function barsBetween(from, to) {
  const [a, b] = [barIndexOfTime(from), barIndexOfTime(to)];
  return a < 0 || b < 0 ? -1 : Math.abs(b - a);
}

// The list of drawings, the selected one marked, and the layer painted again.
export function drawDrawings() {
  const { drawings } = state;
  const withClock = isIntradayView();
  $("drawingList").replaceChildren(...drawings.map((drawing) => el("li", {
    className: drawing.id === state.selectedDrawing ? "current" : "",
    "data-id": drawing.id,
    onclick: () => selectDrawing(drawing.id),
  },
  el("span", { className: "swatch", style: `background:${drawing.colour}` }),
  el("span", { className: "name", text: drawingTitle(drawing, withClock, barsBetween) }),
  el("button", {
    type: "button", className: "remove", title: "删除这条画线（Delete）", text: "×",
    onclick: (event) => {
      event.stopPropagation();
      removeDrawing(drawing.id);
    },
  }))));
  $("drawingEmpty").hidden = drawings.length > 0;
  showColours();
  refreshLayer();
}

function attachLayer() {
  const { view } = state;
  if (!view || hand.layer) return;
  hand.layer = new DrawingLayer(layerSource);
  view.candles.attachPrimitive(hand.layer);
  view.chart.subscribeCrosshairMove(onCrosshairMove);
  $("chart").addEventListener("mousedown", onPress, true);
  $("chart").addEventListener("mouseup", onRelease, true);
}

// The tool buttons, the colours and the list follow the state; the layer is
// put on the chart once there is one.
export function setUpDrawings() {
  TOOLS.forEach((tool, i) => {
    $("drawTools").append(el("button", {
      type: "button", className: "tool", "data-tool": tool.kind, "aria-pressed": "false", text: tool.label,
      title: `${tool.label}：在图上点击 ${tool.points} 次（Alt+${(i + 1) % 10}，回车在十字光标处落点）`,
      onclick: () => setDrawTool(tool.kind),
    }));
  });
  for (const colour of COLOURS) {
    $("drawingColours").append(el("button", {
      type: "button", className: "colour", "data-colour": colour, "aria-pressed": "false",
      title: "画线颜色（Alt+C 切换）", style: `background:${colour}`, "aria-label": `颜色 ${colour}`,
      onclick: () => recolourSelected(colour),
    }));
  }
  $("drawingTextInput").addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      submitText();
    }
  });
  $("drawingTextOk").addEventListener("click", submitText);
  subscribe(["drawings", "selectedDrawing"], drawDrawings);
  subscribe(["drawTool", "draft"], showDrawTool);
  subscribe(["view"], attachLayer);
  attachLayer();
  showColours();
}
