import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { acceptBars } from "../../../web/chart/series.js";
import {
  averagePrices, intradayDay, quoteFromDaily, quoteFromMinutes, sessionTimes, sortQuotes, symmetricSpan,
} from "../../../web/chart/trading_day.js";

const two = (n) => String(n).padStart(2, "0");

// A minute bar stamped at the end of its minute, Beijing time.
function minute(date, clock, { open, high, low, close, volume, amount }) {
  return { time: `${date}T${clock}:00+08:00`, date, open, high, low, close, volume, amount };
}

function flat(date, clock, price, volume = 100) {
  return minute(date, clock, { open: price, high: price, low: price, close: price, volume, amount: price * volume });
}

const clockOf = (time) => {
  const d = new Date(time * 1000);
  return `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
};

describe("the intraday day", () => {
  it("has 240 minutes from 09:31 to 11:30 and 13:01 to 15:00, on the chart's Beijing clock", () => {
    const times = sessionTimes("2021-11-26");
    assert.equal(times.length, 240);
    assert.deepEqual([0, 119, 120, 239].map((i) => clockOf(times[i])), ["09:31", "11:30", "13:01", "15:00"]);
    assert.equal(new Date(times[0] * 1000).toISOString().slice(0, 10), "2021-11-26");
    assert.ok(times.every((t, i) => i === 0 || t > times[i - 1]));
  });

  it("takes the last day's minutes, the close before them as the previous close, whatever the day's length", () => {
    const cases = [
      { name: "in session", today: ["09:31", "09:32"], before: true, previousClose: 9, count: 2 },
      { name: "after the close", today: ["09:31", "11:30", "13:01", "15:00"], before: true, previousClose: 9, count: 4 },
      { name: "a first day: its open", today: ["09:31"], before: false, previousClose: 10, count: 1 },
      { name: "stamps off the session's minutes are left out", today: ["09:25", "09:31", "12:00"], before: true,
        previousClose: 9, count: 1 },
    ];
    for (const { name, today, before, previousClose, count } of cases) {
      const bars = [];
      if (before) bars.push(flat("2021-11-25", "14:59", 8.5), flat("2021-11-25", "15:00", 9));
      for (const clock of today) {
        bars.push(minute("2021-11-26", clock, { open: 10, high: 11, low: 9.5, close: 10.5, volume: 200, amount: 2100 }));
      }
      const day = intradayDay(acceptBars(bars));
      assert.equal(day.date, "2021-11-26", name);
      assert.equal(day.axis.length, 240, name);
      assert.equal(day.bars.length, count, name);
      assert.equal(day.previousClose, previousClose, name);
      assert.ok(day.times.every((t) => day.axis.includes(t)), name);
    }
    assert.equal(intradayDay(acceptBars([])), null);
  });

  it("averages amount over volume so far, the close until something trades", () => {
    const bars = [
      { close: 10, volume: 0, amount: 0 },
      { close: 10, volume: 100, amount: 1000 },
      { close: 12, volume: 300, amount: 3600 },
      { close: 11, volume: 0, amount: 0 },
    ];
    assert.deepEqual(averagePrices(bars), [10, 10, 4600 / 400, 4600 / 400]);
  });

  it("spans the farthest value from the previous close, at least 0.2 % of it", () => {
    assert.equal(symmetricSpan(10, [[10.5, 9.8], [10.1]]), 0.5);
    assert.equal(symmetricSpan(10, [[9.3, 10.2]]), 10 - 9.3);
    assert.equal(symmetricSpan(10, [[10, 10]]), 0.02);
    assert.equal(symmetricSpan(10, [[NaN, 10.01]]), 0.02);
  });
});

describe("quotes", () => {
  const daily = [
    { date: "2021-11-25", open: 9, high: 10.2, low: 8.8, close: 10, volume: 1000, amount: 9800 },
    { date: "2021-11-26", open: 10.1, high: 11, low: 9.9, close: 10.8, volume: 2000, amount: 21000 },
  ];

  it("of the last daily bar against the close before it", () => {
    const q = quoteFromDaily(daily);
    assert.equal(q.date, "2021-11-26");
    assert.equal(q.price, 10.8);
    assert.equal(q.previousClose, 10);
    assert.ok(Math.abs(q.change - 0.8) < 1e-12);
    assert.ok(Math.abs(q.changePct - 8) < 1e-9);
    assert.ok(Math.abs(q.amplitude - 11) < 1e-9);
    assert.deepEqual([q.open, q.high, q.low, q.volume, q.amount], [10.1, 11, 9.9, 2000, 21000]);
    assert.equal(quoteFromDaily([daily[1]]).previousClose, 10.1, "a first day: its own open");
    assert.equal(quoteFromDaily([]), null);
  });

  it("of the last day of minute bars put together, the same as its daily bar", () => {
    const bars = [
      flat("2021-11-25", "15:00", 10),
      minute("2021-11-26", "09:31", { open: 10.1, high: 10.4, low: 9.9, close: 10.3, volume: 800, amount: 8200 }),
      minute("2021-11-26", "09:32", { open: 10.3, high: 11, low: 10.2, close: 10.6, volume: 700, amount: 7500 }),
      minute("2021-11-26", "13:01", { open: 10.6, high: 10.9, low: 10.5, close: 10.8, volume: 500, amount: 5300 }),
    ];
    assert.deepEqual(quoteFromMinutes(bars), quoteFromDaily(daily));
  });

  it("sort by a column either way, rows without a quote last", () => {
    const row = (code, name, price) => ({ entry: { code, name }, quote: price === null ? null : { price, changePct: price / 10 } });
    const rows = [row("600519", "示例茅台", 20), row("000001", "示例平安", null), row("300750", "示例宁德", 35),
                  row("000858", "示例五粮", 18)];
    const codes = (list) => list.map((r) => r.entry.code);
    assert.deepEqual(codes(sortQuotes(rows, "price", true)), ["300750", "600519", "000858", "000001"]);
    assert.deepEqual(codes(sortQuotes(rows, "price", false)), ["000858", "600519", "300750", "000001"]);
    assert.deepEqual(codes(sortQuotes(rows, "changePct", true)), ["300750", "600519", "000858", "000001"]);
    assert.deepEqual(codes(sortQuotes(rows, "code", false)), ["000001", "000858", "300750", "600519"]);
    assert.deepEqual(codes(rows), ["600519", "000001", "300750", "000858"], "the list itself stays");
  });
});
