// The indicator module against values worked out apart from it
// (indicator_fixture.mjs, written by indicator_table.py).

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  INDICATORS, boll, closes, computeIndicator, findIndicator, indicatorCaption, indicatorParams, kdj, lineNames,
  macd, movingAverage, rsi,
} from "../../../web/chart/indicators.js";
import { BARS, CASES, INDICATORS as EXPECTED, PARAMS, SERIES, TABLE } from "./indicator_fixture.mjs";

const computed = {
  macd: macd(closes(BARS)),
  kdj: kdj(BARS),
  rsi: rsi(closes(BARS)),
  boll: boll(closes(BARS)),
};

function barsOf(series) {
  return SERIES[series].map(([open, high, low, close, volume]) => ({ open, high, low, close, volume }));
}

function near(actual, expected) {
  return Math.abs(actual - expected) <= 1e-9 * Math.max(1, Math.abs(expected));
}

// Whether bar `bar` lies in one of the runs [from, to].
function inRuns(runs, bar) {
  return runs.some(([from, to]) => from <= bar && bar <= to);
}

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

describe("the indicator table", () => {
  it("offers the terminals' indicators with their defaults and lines", () => {
    assert.deepEqual(INDICATORS.map((indicator) => indicator.id), Object.keys(EXPECTED));
    for (const { id, name, title, kind, params, lines } of INDICATORS) {
      const [expectedKind, defaults, lineKeys] = EXPECTED[id];
      assert.equal(kind, expectedKind, id);
      assert.equal(name, id.toUpperCase(), id);
      assert.match(title, /^[\u4e00-\u9fff]+$/, `${id} has a Chinese title`);
      assert.deepEqual(indicatorParams(id), defaults, `${id} defaults`);
      assert.deepEqual(lines.map((line) => line.key), lineKeys, `${id} lines`);
      for (const { key, label, min, max } of params) {
        assert.ok(label && min <= defaults[key] && defaults[key] <= max, `${id}.${key}: ${min} ≤ default ≤ ${max}`);
      }
    }
  });

  it("keeps parameters whole and within their bounds, and fills in the defaults", () => {
    const cases = [
      [{ n1: 7 }, { n1: 7, n2: 10, n3: 20, n4: 60 }],
      [{ n1: 7.4, n2: 0, n3: 9999, n4: "30" }, { n1: 7, n2: 1, n3: 500, n4: 60 }],
      [{ n1: NaN, n2: null, other: 3 }, { n1: 5, n2: 10, n3: 20, n4: 60 }],
      [undefined, { n1: 5, n2: 10, n3: 20, n4: 60 }],
    ];
    for (const [given, full] of cases) assert.deepEqual(indicatorParams("ma", given), full, JSON.stringify(given));
    // What is computed follows the kept parameters.
    const bars = barsOf("main");
    assert.deepEqual(computeIndicator("ma", bars, { n1: 0.6 }).ma1, closes(bars));
  });

  it("names the lines and the indicator with its parameters", () => {
    assert.deepEqual(lineNames("ma", { n2: 15 }), ["MA5", "MA15", "MA20", "MA60"]);
    assert.deepEqual(lineNames("macd"), ["DIF", "DEA", "MACD"]);
    assert.deepEqual(lineNames("wr"), ["WR10", "WR6"]);
    assert.equal(indicatorCaption("macd", { mid: 5 }), "MACD(12,26,5)");
    assert.equal(indicatorCaption("cr"), "CR(26,10,20,40,62)");
  });

  it("refuses an indicator it does not have", () => {
    assert.throws(() => findIndicator("abc"), RangeError);
    assert.throws(() => computeIndicator("abc", barsOf("short")), /没有这个指标/);
  });
});

// Every indicator on each series of the fixture: a long walk, a flat stretch
// (divisions by zero), bars of no trade, a series shorter than the windows,
// and price differences that are equal but for their binary rounding.
describe("each indicator against the worked-out table", () => {
  const bars = Object.fromEntries(Object.keys(SERIES).map((name) => [name, barsOf(name)]));
  for (const { id } of INDICATORS) {
    it(id, () => {
      const cases = CASES.filter((row) => row[2] === id);
      assert.ok(cases.length > 0, `${id} has rows in the table`);
      const results = new Map();
      for (const [series, chosen, , line, nulls, rows] of cases) {
        const key = `${series} ${chosen}`;
        if (!results.has(key)) {
          const params = chosen === "default" ? undefined : PARAMS[chosen][id];
          results.set(key, computeIndicator(id, bars[series], params));
        }
        const values = results.get(key)[line];
        const where = `${id}.${line} on ${key}`;
        assert.equal(values.length, bars[series].length, where);
        values.forEach((value, bar) => {
          if (inRuns(nulls, bar)) assert.equal(value, null, `${where}: bar ${bar} has no value`);
          else assert.ok(Number.isFinite(value), `${where}: bar ${bar} has a value, not ${value}`);
        });
        for (const [bar, expected] of rows) {
          assert.ok(near(values[bar], expected), `${where}: bar ${bar} is ${values[bar]}, expected ${expected}`);
        }
      }
    });
  }
});
