import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  COLOURS, TOOLS, barIndexOf, fibPrice, hitTest, normalizeDrawing, normalizeDrawings, rangeText, shapesOf,
} from "../../../web/chart/drawing_tools.js";
import { chartTime } from "../../../web/chart/format.js";

const at = (stamp) => chartTime({ date: stamp });

describe("a drawing's time on each period", () => {
  // Trading days around a week without trading (2021-10-01 … 10-07).
  const days = ["2021-09-27", "2021-09-28", "2021-09-29", "2021-09-30", "2021-10-08", "2021-10-11", "2021-10-15"].map(at);
  // Weeks stamped with their last trading day: the holiday week has no bar.
  const weeks = ["2021-09-17", "2021-09-24", "2021-09-30", "2021-10-15", "2021-10-22"].map(at);
  const weeksByMonday = ["2021-09-13", "2021-09-20", "2021-09-27", "2021-10-11", "2021-10-18"].map(at);
  const months = ["2021-08-31", "2021-09-30", "2021-10-29"].map(at);
  const minutes = ["2021-10-14T14:55", "2021-10-14T15:00", "2021-10-15T09:35", "2021-10-15T09:40"].map(at);

  it("finds the bar that holds it, whatever day the bar is stamped with", () => {
    const cases = [
      ["a day on the daily chart", days, "day", "2021-09-29", 2],
      ["a day without a bar: the next bar", days, "day", "2021-10-09", 5],
      ["before the first bar", days, "day", "2021-09-24", -1],
      ["after the last bar", days, "day", "2021-10-18", -1],
      ["a Monday in a week stamped Friday", weeks, "week", "2021-09-20", 1],
      ["a Thursday, its week stamped on it", weeks, "week", "2021-09-30", 2],
      ["the Friday after a holiday week", weeks, "week", "2021-10-08", 3],
      ["a holiday week: the next week's bar", weeks, "week", "2021-10-05", 3],
      ["a Friday in a week stamped Monday", weeksByMonday, "week", "2021-09-24", 1],
      ["a Sunday belongs to the week before", weeksByMonday, "week", "2021-09-26", 1],
      ["a day in a month stamped at its end", months, "month", "2021-09-01", 1],
      ["a month before the first", months, "month", "2021-07-30", -1],
      ["a date alone on a minute chart: the day's first bar", minutes, "5", "2021-10-15", 2],
      ["a minute inside a bar stamped at its end", minutes, "5", "2021-10-15T09:37", 3],
      ["the day before the first minute bar", minutes, "5", "2021-10-13", -1],
      ["after the last minute bar", minutes, "5", "2021-10-15T09:45", -1],
    ];
    for (const [name, times, period, stamp, expected] of cases) {
      assert.equal(barIndexOf(times, period, at(stamp)), expected, name);
    }
    assert.equal(barIndexOf([], "day", at("2021-09-29")), -1);
    assert.equal(barIndexOf(days, "day", null), -1);
  });
});

describe("stored drawings", () => {
  it("reads what older versions stored as the drawings it means, and drops what is none", () => {
    const from = { time: at("2021-09-27"), price: 20 };
    const to = { time: at("2021-10-08"), price: 21.5 };
    const cases = [
      ["an old price line", { kind: "hline", price: 3000 }, { kind: "hline", points: [{ time: null, price: 3000 }] }],
      ["an old trend line", { kind: "trend", period: "day", from, to }, { kind: "segment", points: [from, to] }],
      ["a channel", { id: "c", kind: "channel", points: [from, to, { ...to, price: 25 }], colour: COLOURS[2] },
       { id: "c", kind: "channel", points: [from, to, { ...to, price: 25 }], colour: COLOURS[2] }],
      ["a text", { kind: "text", points: [from], text: "  突破  " }, { kind: "text", points: [from], text: "突破" }],
      ["a colour of no palette", { kind: "vline", points: [from], colour: "red" }, { kind: "vline", points: [from], colour: COLOURS[0] }],
      ["an unknown tool", { kind: "circle", points: [from] }, null],
      ["too few points", { kind: "rect", points: [from] }, null],
      ["a price that is no number", { kind: "segment", points: [from, { ...to, price: "21" }] }, null],
      ["a point without its time", { kind: "segment", points: [from, { price: 21 }] }, null],
      ["a text without text", { kind: "text", points: [from], text: " " }, null],
      ["no object", "hline", null],
    ];
    for (const [name, raw, expected] of cases) {
      const read = normalizeDrawing(raw, "fallback");
      if (expected === null) {
        assert.equal(read, null, name);
      } else {
        assert.deepEqual(read, { id: "fallback", colour: COLOURS[0], ...expected }, name);
      }
    }
  });

  it("gives every drawing of a list an id of its own", () => {
    const list = normalizeDrawings([{ id: "a", kind: "hline", price: 1 }, { id: "a", kind: "hline", price: 2 },
                                    { kind: "hline", price: 3 }, null, { kind: "hline", price: "x" }]);
    assert.deepEqual(list.map((d) => d.points[0].price), [1, 2, 3]);
    assert.equal(new Set(list.map((d) => d.id)).size, 3);
    assert.deepEqual(normalizeDrawings("not a list"), []);
  });
});

describe("drawings on screen", () => {
  // Ten pixels per time unit from 0 to 40, and price 100 at the top of a 200-pixel pane.
  const place = {
    width: 400,
    height: 200,
    x: (time) => (time >= 0 && time <= 40 ? time * 10 : null),
    y: (price) => (100 - price) * 2,
    bars: (from, to) => Math.abs(to - from),
  };
  const drawing = (kind, points, more = {}) => ({ id: kind, kind, points: points.map(([time, price]) => ({ time, price })), colour: COLOURS[0], ...more });

  it("makes each tool's shapes, extending rays and lines to the pane's edge", () => {
    const segment = shapesOf(drawing("segment", [[10, 90], [20, 80]]), place);
    assert.deepEqual(segment.shapes, [{ type: "line", x1: 100, y1: 20, x2: 200, y2: 40 }]);
    assert.deepEqual(shapesOf(drawing("ray", [[10, 90], [20, 80]]), place).shapes[0], { type: "line", x1: 100, y1: 20, x2: 400, y2: 80 });
    assert.deepEqual(shapesOf(drawing("line", [[10, 90], [20, 80]]), place).shapes[0], { type: "line", x1: 0, y1: 0, x2: 400, y2: 80 });
    assert.deepEqual(shapesOf(drawing("hline", [[null, 50]]), place).shapes[0], { type: "line", x1: 0, y1: 100, x2: 400, y2: 100 });
    assert.deepEqual(shapesOf(drawing("vline", [[30, 0]]), place).shapes[0], { type: "line", x1: 300, y1: 0, x2: 300, y2: 200 });
    // The parallel goes through the third point.
    const channel = shapesOf(drawing("channel", [[10, 90], [20, 80], [15, 75]]), place);
    assert.deepEqual(channel.shapes[2], { type: "line", x1: 100, y1: 40, x2: 200, y2: 60 });
    const fib = shapesOf(drawing("fib", [[10, 60], [20, 80]]), place);
    assert.equal(fib.shapes.filter((s) => s.type === "line").length, 8);
    assert.deepEqual(shapesOf(drawing("rect", [[20, 60], [10, 80]]), place).shapes, [{ type: "box", x: 100, y: 40, w: 100, h: 40 }]);
    const range = shapesOf(drawing("range", [[10, 50], [20, 55]]), place);
    assert.equal(range.shapes.find((s) => s.type === "text").text, "+10.00% (+5.00) · 10根");
    // A point the bars shown do not reach: not drawn at all.
    assert.equal(shapesOf(drawing("segment", [[10, 90], [50, 80]]), place), null);
    assert.notEqual(shapesOf(drawing("hline", [[null, 50]]), { ...place, x: () => null }), null);
  });

  it("takes hold of a drawing near its lines or inside its box, and of the selected one's handles first", () => {
    const drawn = ["segment", "rect"].map((kind) => {
      const d = kind === "segment" ? drawing(kind, [[10, 90], [20, 80]]) : drawing(kind, [[25, 60], [35, 40]]);
      return { id: d.id, ...shapesOf(d, place) };
    });
    const cases = [
      ["on the segment", 150, 30, null, { id: "segment", handle: -1 }],
      ["five pixels off it", 150, 35, null, { id: "segment", handle: -1 }],
      ["ten pixels off it", 150, 42, null, null],
      ["past its end", 215, 43, null, null],
      ["inside the box", 300, 100, null, { id: "rect", handle: -1 }],
      ["the selected segment's end", 203, 38, "segment", { id: "segment", handle: 1 }],
      ["an end, not selected", 203, 38, null, { id: "segment", handle: -1 }],
    ];
    for (const [name, x, y, selected, expected] of cases) {
      assert.deepEqual(hitTest(drawn, x, y, selected), expected, name);
    }
  });

  it("measures a price range and places the golden section's levels", () => {
    assert.equal(rangeText({ price: 20 }, { price: 18.5 }, -7), "-7.50% (-1.50) · 7根");
    assert.equal(rangeText({ price: 0 }, { price: 1 }, 3), "— (+1.00) · 3根");
    const [low, high] = [{ price: 10 }, { price: 20 }];
    assert.deepEqual([0, 0.5, 0.618, 1].map((level) => fibPrice(low, high, level)), [20, 15, 20 - 10 * 0.618, 10]);
    assert.equal(TOOLS.length, 10);
  });
});
