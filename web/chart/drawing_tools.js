// The drawing tools and what a drawing is: pure functions, shared by the page
// and its unit tests. A drawing is anchored by time and price, never by bar
// index: { id, kind, points: [{ time, price }], colour, text }, where `time`
// is a chart time (format.js chartTime) and a horizontal line's is null. On
// each period a time stands for the bar that holds it, so a line drawn on the
// daily chart shows on the weekly one.

import { fixed, signed, timeText, yuan } from "./format.js";

// The tools, in the order of their keys Alt+1 … Alt+0; `points` is how many
// clicks make one.
export const TOOLS = [
  { kind: "segment", label: "线段", points: 2 },
  { kind: "ray", label: "射线", points: 2 },
  { kind: "line", label: "直线", points: 2 },
  { kind: "hline", label: "水平线", points: 1 },
  { kind: "vline", label: "垂直线", points: 1 },
  { kind: "channel", label: "平行通道", points: 3 },
  { kind: "fib", label: "黄金分割", points: 2 },
  { kind: "rect", label: "矩形", points: 2 },
  { kind: "text", label: "文字", points: 1 },
  { kind: "range", label: "价格区间", points: 2 },
];
// None of them is a colour of the candles or of a line of an indicator.
export const COLOURS = ["#3d8bfd", "#ff6d00", "#ff4081", "#c6ff00", "#b388ff", "#00bfa5"];
export const FIB_LEVELS = [0, 0.236, 0.382, 0.5, 0.618, 0.786, 1];
const MAX_TEXT = 60;

export function toolOf(kind) {
  return TOOLS.find((tool) => tool.kind === kind) || null;
}

const isNumber = (value) => typeof value === "number" && Number.isFinite(value);

function point(raw, { timeless = false } = {}) {
  if (!raw || !isNumber(raw.price)) return null;
  if (timeless) return { time: null, price: raw.price };
  return isNumber(raw.time) ? { time: raw.time, price: raw.price } : null;
}

// A stored drawing as the page keeps it, or null when it is none. What older
// versions stored migrates: { kind: "hline", price } and the trend line
// { kind: "trend", from, to }, which becomes a segment.
export function normalizeDrawing(raw, fallbackId) {
  if (!raw || typeof raw !== "object") return null;
  let { kind, points } = raw;
  if (kind === "hline" && !Array.isArray(points)) points = [{ price: raw.price }];
  if (kind === "trend") [kind, points] = ["segment", [raw.from, raw.to]];
  const tool = toolOf(kind);
  if (!tool || !Array.isArray(points) || points.length !== tool.points) return null;
  const kept = points.map((p) => point(p, { timeless: kind === "hline" }));
  if (kept.some((p) => p === null)) return null;
  const drawing = {
    id: typeof raw.id === "string" && raw.id ? raw.id : fallbackId,
    kind,
    points: kept,
    colour: COLOURS.includes(raw.colour) ? raw.colour : COLOURS[0],
  };
  if (kind === "text") {
    const text = String(raw.text ?? "").trim().slice(0, MAX_TEXT);
    if (!text) return null;
    drawing.text = text;
  }
  return drawing;
}

// The stored list, normalized; what is no drawing is dropped, and ids are unique.
export function normalizeDrawings(list) {
  if (!Array.isArray(list)) return [];
  const seen = new Set();
  const kept = [];
  list.forEach((raw, i) => {
    const drawing = normalizeDrawing(raw, `d${i}`);
    if (!drawing) return;
    if (seen.has(drawing.id)) drawing.id = `${drawing.id}-${i}`;
    seen.add(drawing.id);
    kept.push(drawing);
  });
  return kept;
}

// What makes two drawings the same, whatever their ids and colours.
export function sameDrawingKey(drawing) {
  return JSON.stringify([drawing.kind, drawing.points, drawing.text ?? ""]);
}

// --- Times and bars ---------------------------------------------------------

const DAY = 86400;

// The calendar span of a daily, weekly or monthly bar that holds `time`:
// days since 1970, weeks that start on Monday, months.
function bucket(period, time) {
  const days = Math.floor(time / DAY);
  if (period === "week") return Math.floor((days + 3) / 7);  // 1970-01-01 was a Thursday
  if (period === "month") {
    const date = new Date(time * 1000);
    return date.getUTCFullYear() * 12 + date.getUTCMonth();
  }
  return days;
}

function lowerBound(values, value, key = (v) => v) {
  let lo = 0;
  let hi = values.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (key(values[mid]) < value) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The index of the bar of `period` that holds `time`, in the ascending chart
// times of the bars shown; -1 when the bars shown do not reach it. A daily,
// weekly or monthly bar holds every time of its calendar span, whatever day
// it is stamped with; a minute bar is stamped with its end and holds the
// minutes up to it, so a date alone stands for the day's first bar.
export function barIndexOf(times, period, time) {
  if (!isNumber(time) || times.length === 0) return -1;
  if (["day", "week", "month"].includes(period)) {
    const wanted = bucket(period, time);
    const index = lowerBound(times, wanted, (t) => bucket(period, t));
    if (index < times.length && bucket(period, times[index]) === wanted) return index;
    // A span without a bar (a holiday week) between bars shown: the next bar.
    return index > 0 && index < times.length ? index : -1;
  }
  const index = lowerBound(times, time);
  if (index >= times.length) return -1;
  return index > 0 || times[0] - time < DAY ? index : -1;
}

// --- What a drawing says ----------------------------------------------------

// The change from the first point's price to the second's, and the bars
// between them: "+5.23% (+1.05) · 12根".
export function rangeText(from, to, bars) {
  const change = to.price - from.price;
  const percent = from.price ? (change / from.price) * 100 : NaN;
  const shown = isNumber(percent) ? `${percent > 0 ? "+" : ""}${fixed(percent, 2)}%` : "—";
  return `${shown} (${signed(change)}) · ${Math.abs(bars)}根`;
}

export function fibPrice(from, to, level) {
  return to.price + (from.price - to.price) * level;
}

// The drawing's line in the list of drawings; `bars(fromTime, toTime)` counts
// the bars between two times on the chart shown (-1 for times it lacks).
export function drawingTitle(drawing, withClock, bars) {
  const tool = toolOf(drawing.kind);
  const [first, second] = drawing.points;
  const when = (p) => timeText(p.time, withClock);
  switch (drawing.kind) {
    case "hline": return `${tool.label} ${yuan(first.price)}`;
    case "vline": return `${tool.label} ${when(first)}`;
    case "text": return `${tool.label} “${drawing.text}” ${when(first)}`;
    case "range": {
      const count = bars(first.time, second.time);
      return count < 0 ? `${tool.label} ${when(first)} → ${when(second)}`
        : `${tool.label} ${when(first)} → ${when(second)} ${rangeText(first, second, count)}`;
    }
    default: return `${tool.label} ${when(first)} → ${when(second)}`;
  }
}

// --- Shapes on screen -------------------------------------------------------

// The shapes of `drawing` on screen, in the chart pane's pixels, or null when
// the bars shown do not hold its points. `place` is
//   { x(time) → x or null, y(price) → y, bars(fromTime, toTime) → count, width, height }.
// Shapes: { type: "line", x1, y1, x2, y2 }, { type: "box", x, y, w, h },
// { type: "fill", points: [[x, y], …] }, { type: "text", x, y, text, align }.
// `handles` are the points to drag, `[x, y]`.
export function shapesOf(drawing, place) {
  const { kind, points } = drawing;
  const xs = points.map((p) => (kind === "hline" ? 0 : place.x(p.time)));
  if (xs.some((x) => x === null || !isNumber(x))) return null;
  const ys = points.map((p) => place.y(p.price));
  if (kind !== "vline" && ys.some((y) => y === null || !isNumber(y))) return null;
  const [x1, x2, x3] = xs;
  const [y1, y2, y3] = ys;
  const { width, height } = place;
  const line = (a, b, c, d) => ({ type: "line", x1: a, y1: b, x2: c, y2: d });
  switch (kind) {
    case "segment":
      return { shapes: [line(x1, y1, x2, y2)], handles: [[x1, y1], [x2, y2]] };
    case "ray": {
      const [ex, ey] = extend(x1, y1, x2, y2, width, height);
      return { shapes: [line(x1, y1, ex, ey)], handles: [[x1, y1], [x2, y2]] };
    }
    case "line": {
      const [ax, ay] = extend(x2, y2, x1, y1, width, height);
      const [bx, by] = extend(x1, y1, x2, y2, width, height);
      return { shapes: [line(ax, ay, bx, by)], handles: [[x1, y1], [x2, y2]] };
    }
    case "hline":
      return { shapes: [line(0, y1, width, y1), { type: "text", x: width - 4, y: y1 - 4, text: fixed(points[0].price), align: "right" }],
               handles: [[width / 2, y1]] };
    case "vline":
      return { shapes: [line(x1, 0, x1, height)], handles: [[x1, height / 2]] };
    case "channel": {
      // The third point sets the parallel's distance from the line through the first two.
      const along = x2 === x1 ? y1 : y1 + ((y2 - y1) * (x3 - x1)) / (x2 - x1);
      const offset = y3 - along;
      return {
        shapes: [
          { type: "fill", points: [[x1, y1], [x2, y2], [x2, y2 + offset], [x1, y1 + offset]] },
          line(x1, y1, x2, y2),
          line(x1, y1 + offset, x2, y2 + offset),
        ],
        handles: [[x1, y1], [x2, y2], [x3, y3]],
      };
    }
    case "fib": {
      const left = Math.min(x1, x2);
      const shapes = [line(x1, y1, x2, y2)];
      for (const level of FIB_LEVELS) {
        const y = place.y(fibPrice(points[0], points[1], level));
        if (!isNumber(y)) continue;
        shapes.push(line(left, y, width, y));
        shapes.push({ type: "text", x: left + 4, y: y - 3, text: `${level} (${fixed(fibPrice(points[0], points[1], level))})`, align: "left" });
      }
      return { shapes, handles: [[x1, y1], [x2, y2]] };
    }
    case "rect":
      return { shapes: [box(x1, y1, x2, y2)], handles: [[x1, y1], [x2, y2]] };
    case "text":
      return { shapes: [{ type: "text", x: x1, y: y1, text: drawing.text, align: "left", size: 14 }], handles: [[x1, y1]] };
    case "range": {
      const text = rangeText(points[0], points[1], place.bars(points[0].time, points[1].time));
      return {
        shapes: [box(x1, y1, x2, y2), line(x1, y1, x2, y2),
                 { type: "text", x: (x1 + x2) / 2, y: Math.min(y1, y2) - 6, text, align: "center" }],
        handles: [[x1, y1], [x2, y2]],
      };
    }
    default:
      return null;
  }
}

function box(x1, y1, x2, y2) {
  return { type: "box", x: Math.min(x1, x2), y: Math.min(y1, y2), w: Math.abs(x2 - x1), h: Math.abs(y2 - y1) };
}

// The point where the ray from (x1, y1) through (x2, y2) leaves the pane.
function extend(x1, y1, x2, y2, width, height) {
  const dx = x2 - x1;
  const dy = y2 - y1;
  if (dx === 0 && dy === 0) return [x2, y2];
  const limits = [];
  if (dx > 0) limits.push((width - x1) / dx);
  if (dx < 0) limits.push(-x1 / dx);
  if (dy > 0) limits.push((height - y1) / dy);
  if (dy < 0) limits.push(-y1 / dy);
  const t = Math.max(1, Math.min(...limits));
  return [x1 + dx * t, y1 + dy * t];
}

function distanceToSegment(px, py, { x1, y1, x2, y2 }) {
  const dx = x2 - x1;
  const dy = y2 - y1;
  const length = dx * dx + dy * dy;
  const t = length ? Math.max(0, Math.min(1, ((px - x1) * dx + (py - y1) * dy) / length)) : 0;
  return Math.hypot(px - (x1 + t * dx), py - (y1 + t * dy));
}

// How far (px, py) is from the shape, 0 inside a box or on a text.
function distanceToShape(px, py, shape) {
  if (shape.type === "line") return distanceToSegment(px, py, shape);
  if (shape.type === "box") {
    const dx = Math.max(shape.x - px, 0, px - (shape.x + shape.w));
    const dy = Math.max(shape.y - py, 0, py - (shape.y + shape.h));
    return Math.hypot(dx, dy);
  }
  if (shape.type === "text" && shape.size) {
    // A text drawing: its box, about one em per character.
    const w = shape.size * [...shape.text].length;
    const inside = px >= shape.x - 2 && px <= shape.x + w && py >= shape.y - shape.size - 2 && py <= shape.y + 4;
    return inside ? 0 : Infinity;
  }
  return Infinity;
}

export const HIT_PIXELS = 6;
export const HANDLE_PIXELS = 8;

// What a press at (px, py) takes hold of among the drawn drawings
// ([{ id, handles, shapes }], the topmost last): { id, handle } where handle
// is the index of a point, or -1 for the whole drawing; null for none.
// `selected` is the id of the selected drawing, whose handles come first.
export function hitTest(drawn, px, py, selected = null) {
  const mine = drawn.find((d) => d.id === selected);
  if (mine) {
    const handle = mine.handles.findIndex(([hx, hy]) => Math.hypot(px - hx, py - hy) <= HANDLE_PIXELS);
    if (handle >= 0) return { id: mine.id, handle };
  }
  let best = null;
  for (let i = drawn.length - 1; i >= 0; --i) {
    const distance = Math.min(...drawn[i].shapes.map((shape) => distanceToShape(px, py, shape)));
    if (distance <= HIT_PIXELS && (!best || distance < best.distance)) best = { id: drawn[i].id, distance };
  }
  return best ? { id: best.id, handle: -1 } : null;
}
