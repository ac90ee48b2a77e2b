import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { acceptBars, alignCloses, indexOfTime, lastDay, mergeTail, percentFrom } from "../../../web/chart/series.js";

function bar(date, close, volume = 100) {
  return { time: date, date: date.slice(0, 10), open: close, high: close, low: close, close, volume, amount: 0 };
}

const days = (from, closes) => closes.map((close, i) => bar(`2025-03-${String(from + i).padStart(2, "0")}`, close));

describe("bar series", () => {
  it("keeps only bars it can place, in ascending order", () => {
    const { bars, times } = acceptBars([bar("2025-03-03", 1), bar("bad", 2), bar("2025-03-05", 3), bar("2025-03-04", 4)]);
    assert.deepEqual(bars.map((b) => b.close), [1, 3]);
    assert.equal(times.length, 2);
    assert.equal(indexOfTime(times, times[1]), 1);
    assert.equal(indexOfTime(times, times[1] + 1), -1);
    assert.deepEqual(acceptBars(null), { bars: [], times: [] });
  });

  it("merges a refreshed tail: history stays, the last bar changes, new bars are added", () => {
    // Held: older history (03-01..03-02) loaded by paging, then 03-03..03-06.
    const held = acceptBars(days(1, [1, 2, 3, 4, 5, 6]));
    const cases = [
      { name: "nothing new", tail: days(3, [3, 4, 5, 6]), changed: 6, length: 6 },
      { name: "last bar moved", tail: days(3, [3, 4, 5, 6.5]), changed: 5, length: 6 },
      { name: "a new day", tail: days(4, [4, 5, 6.5, 7]), changed: 5, length: 7 },
      { name: "a day appended", tail: days(4, [4, 5, 6, 7]), changed: 6, length: 7 },
      { name: "history revised", tail: days(3, [3, 4.5, 5, 6]), changed: 3, length: 6 },
    ];
    for (const { name, tail, changed, length } of cases) {
      const merged = mergeTail(held, acceptBars(tail));
      assert.equal(merged.changed, changed, name);
      assert.equal(merged.bars.length, length, name);
      assert.equal(merged.shrunk, false, name);
      assert.deepEqual(merged.bars.slice(0, 2), held.bars.slice(0, 2), `${name}: history kept`);
      assert.deepEqual(merged.times, acceptBars(merged.bars).times, `${name}: times follow bars`);
    }
    const shorter = mergeTail(held, acceptBars(days(3, [3, 4])));
    assert.equal(shorter.shrunk, true);
    assert.equal(mergeTail(held, acceptBars([])).changed, 6);
  });

  it("cuts today's line from minute bars", () => {
    const minutes = acceptBars([bar("2025-03-03T14:59", 1), bar("2025-03-03T15:00", 2),
                                bar("2025-03-04T09:31", 3), bar("2025-03-04T09:32", 4)]);
    assert.deepEqual(lastDay(minutes).bars.map((b) => b.close), [3, 4]);
    assert.equal(lastDay(minutes).times.length, 2);
  });
});

describe("an overlaid series", () => {
  it("takes the other series' close at or before each time, and the change from a base bar", () => {
    const times = [1, 2, 3, 4, 5];
    const cases = [
      ["the same times", [1, 2, 3, 4, 5], [10, 11, 12, 13, 14], [10, 11, 12, 13, 14]],
      ["a day it did not trade keeps the close before", [1, 2, 4, 5], [10, 11, 13, 14], [10, 11, 11, 13, 14]],
      ["it begins later", [3, 4, 5], [12, 13, 14], [null, null, 12, 13, 14]],
      ["times of its own between", [1.5, 2.5, 6], [10, 11, 12], [null, 10, 11, 11, 11]],
      ["no bars", [], [], [null, null, null, null, null]],
    ];
    for (const [name, otherTimes, closes, expected] of cases) {
      assert.deepEqual(alignCloses(times, otherTimes, closes), expected, name);
    }
    assert.deepEqual(percentFrom([null, 10, 12.5, 7.5, null], 1), [null, 0, 25, -25, null]);
    assert.deepEqual(percentFrom([null, 10, 12], 0), [null, null, null]);
  });
});
