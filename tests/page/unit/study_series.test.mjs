import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { priceRange, studyRow } from "../../../web/chart/study_series.js";

describe("study series rows", () => {
  const colour = (i, value) => `${i}:${value >= 0 ? "up" : "down"}`;

  it("takes each line's value at the bar, null where a line has none, and no row where none has one", () => {
    // Three lines: one full, one that starts late, a histogram in the middle.
    const lines = [[1, 2, 3], [null, undefined, 7], [null, -4, 5]];
    const cases = [
      { i: 0, row: { time: 10, values: [1, null, null] } },
      { i: 1, row: { time: 10, values: [2, null, -4], colour: "1:down" } },
      { i: 2, row: { time: 10, values: [3, 7, 5], colour: "2:up" } },
    ];
    for (const { i, row } of cases) assert.deepEqual(studyRow(10, lines, i, 2, colour), row, `bar ${i}`);
    assert.equal(studyRow(10, [[null], [undefined], []], 0, -1, colour), null);
    // An indicator not worked out has no values at all.
    assert.equal(studyRow(10, [[], []], 0, 1, colour), null);
  });

  it("gives the price scale the row's range, a histogram's column reaching to zero", () => {
    const cases = [
      { values: [3, 1, 2], histogram: -1, range: [1, 3] },
      { values: [3, null, 2], histogram: -1, range: [2, 3] },
      { values: [3, 1, 2], histogram: 1, range: [0, 3] },
      { values: [-3, -1, -2], histogram: 0, range: [-3, 0] },
      // No column at this bar: nothing reaches to zero.
      { values: [5, null, 6], histogram: 1, range: [5, 6] },
    ];
    for (const { values, histogram, range } of cases) {
      assert.deepEqual(priceRange(values, histogram), range, JSON.stringify(values));
    }
  });
});
