// The indicator module against values worked out apart from it
// (indicator_fixture.mjs).

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { boll, closes, kdj, macd, movingAverage, rsi } from "../../../web/chart/indicators.js";
import { BARS, TABLE } from "./indicator_fixture.mjs";

const computed = {
  macd: macd(closes(BARS)),
  kdj: kdj(BARS),
  rsi: rsi(closes(BARS)),
  boll: boll(closes(BARS)),
};

describe("indicators", () => {
  it("match the worked-out table at a mid bar and the last bar", () => {
    for (const [indicator, line, ...rows] of TABLE) {
      const values = computed[indicator][line];
      assert.equal(values.length, BARS.length, `${indicator}.${line}`);
      for (const [bar, expected] of rows) {
        const actual = values[bar];
        assert.ok(Math.abs(actual - expected) < 1e-9, `${indicator}.${line}[${bar}] = ${actual}, expected ${expected}`);
      }
    }
  });

  it("have no value where their window is not yet full", () => {
    assert.equal(computed.boll.mid[18], null);
    assert.notEqual(computed.boll.mid[19], null);
    assert.deepEqual(movingAverage([1, 2, 3, 4], 3), [null, null, 2, 3]);
    for (const window of [6, 12, 24]) assert.equal(computed.rsi[window][0], null);
    // MACD and KDJ start at the first bar: both EMAs start at the first close, K and D at 50.
    assert.equal(computed.macd.dif[0], 0);
    assert.equal(computed.macd.bar[0], 0);
    const firstRsv = ((BARS[0].close - BARS[0].low) / (BARS[0].high - BARS[0].low)) * 100;
    assert.ok(Math.abs(computed.kdj.k[0] - (firstRsv + 100) / 3) < 1e-12);
  });

  it("handle prices that do not move", () => {
    const flat = Array.from({ length: 25 }, () => ({ open: 8, high: 8, low: 8, close: 8 }));
    const still = closes(flat);
    // No move yet: RSI has no value; a one-price range leaves K and D at 50.
    assert.deepEqual(rsi(still)[6], Array(25).fill(null));
    assert.deepEqual(kdj(flat).k, Array(25).fill(50));
    assert.deepEqual(kdj(flat).j, Array(25).fill(50));
    const bands = boll(still);
    assert.equal(bands.upper[24], 8);
    assert.equal(bands.lower[24], 8);
    // A first move after a flat start: every move so far was up.
    assert.equal(rsi([...still, 9])[6][25], 100);
  });
});
