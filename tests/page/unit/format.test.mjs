import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  ageText, axisVolume, bigNumber, chartTime, fixed, pct, rounded, signed, stampText, tickText, timeText, yuan,
} from "../../../web/chart/format.js";

describe("number formats", () => {
  it("round half away from zero on the decimal that the value reads as", () => {
    const cases = [
      [2086.395, 2, "2086.40"],  // the double lies a hair below 2086.395
      [1.005, 2, "1.01"],
      [0.125, 2, "0.13"],
      [-2.675, 2, "-2.68"],
      [-0.004, 2, "0.00"],       // no sign on a zero
      [12, 2, "12.00"],
      [99.995, 2, "100.00"],
      [0.05, 1, "0.1"],
      [1234.5, 0, "1235"],
      [1e21, 2, "1e+21"],
      [NaN, 2, "—"],
      [Infinity, 2, "—"],
      [null, 2, "—"],
      ["12", 2, "—"],
    ];
    for (const [value, digits, text] of cases) assert.equal(fixed(value, digits), text, String(value));
    assert.equal(rounded(2086.395), 2086.4);
    assert.ok(Number.isNaN(rounded(undefined)));
  });

  it("say sign, percent, yuan and size the way the page shows them", () => {
    assert.equal(signed(1.2), "+1.20");
    assert.equal(signed(-1.2), "-1.20");
    assert.equal(signed(0.001), "0.00");
    assert.equal(pct(2.345, 2), "2.35%");
    assert.equal(pct(undefined), "—");
    assert.equal(yuan(41.255), "¥41.26");
    const sizes = [
      [33762295000000, "33.76万亿", "337623.0亿"],  // an index's turnover
      [999999999999, "10000.00亿", "10000.0亿"],
      [123456789, "1.23亿", "1.2亿"],
      [12345678, "1234.57万", "1235万"],
      [9999, "9999", "9999"],
    ];
    for (const [value, big, axis] of sizes) {
      assert.equal(bigNumber(value), big);
      assert.equal(axisVolume(value), axis);
    }
  });
});

describe("time formats", () => {
  it("read bar stamps as the exchange's wall clock", () => {
    const cases = [
      [{ time: "2025-03-03T15:04:05+08:00" }, Date.UTC(2025, 2, 3, 15, 4, 5) / 1000],
      [{ time: "2025-03-03 09:35" }, Date.UTC(2025, 2, 3, 9, 35) / 1000],
      [{ date: "2025-03-03" }, Date.UTC(2025, 2, 3) / 1000],
      [{ time: "", date: "2024-01-02" }, Date.UTC(2024, 0, 2) / 1000],
    ];
    for (const [bar, time] of cases) assert.equal(chartTime(bar), time, JSON.stringify(bar));
    assert.ok(Number.isNaN(chartTime({ time: "yesterday" })));
    const time = chartTime({ time: "2025-03-03T09:35:00+08:00" });
    assert.equal(timeText(time, true), "2025-03-03 09:35");
    assert.equal(timeText(time, false), "2025-03-03");
    assert.deepEqual([0, 1, 2, 3].map((kind) => tickText(time, kind)), ["2025", "2025-03", "03-03", "09:35"]);
    assert.equal(stampText(null), "—");
  });

  it("show stamps on Beijing's clock, whatever zone wrote them", () => {
    const cases = [
      ["2025-03-03T15:04:05+08:00", "2025-03-03 15:04:05"],
      ["2025-03-03T08:03:00+00:00", "2025-03-03 16:03:00"],  // a server in UTC
      ["2025-03-03T08:03:00Z", "2025-03-03 16:03:00"],
      ["2025-03-03T19:30:00-05:00", "2025-03-04 08:30:00"],  // past midnight in Beijing
      ["2025-03-03T08:03+0000", "2025-03-03 16:03"],
      ["2025-03-03 15:04:05", "2025-03-03 15:04:05"],         // no zone: as written
      ["2025-03-03", "2025-03-03"],
      ["later", "later"],
    ];
    for (const [stamp, shown] of cases) assert.equal(stampText(stamp), shown, stamp);
  });

  it("tell an age in the largest whole unit", () => {
    const stamp = Date.parse("2025-03-03T15:04:05+08:00");
    const cases = [
      [-5000, "刚刚"],  // a clock a little behind the server's
      [59 * 1000, "刚刚"],
      [3 * 60 * 1000 + 10, "3 分钟前"],
      [59 * 60 * 1000, "59 分钟前"],
      [2 * 3600 * 1000, "2 小时前"],
      [4 * 24 * 3600 * 1000, "4 天前"],
    ];
    for (const [after, text] of cases) assert.equal(ageText(stamp, stamp + after), text, String(after));
    assert.equal(ageText(NaN, stamp), "");
  });
});
