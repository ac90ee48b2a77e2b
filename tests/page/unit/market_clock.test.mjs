import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  REFRESH_MS, beijingDate, isDayUnfinished, isProvisional, isTradingTime, refreshDelay, untilNextSession,
} from "../../../web/chart/market_clock.js";

// Beijing wall-clock time; 2025-03-03 was a Monday.
const at = (text) => Date.parse(`${text}+08:00`);
const MINUTE = 60 * 1000;

describe("trading clock", () => {
  it("knows the sessions in Beijing time on weekdays", () => {
    const cases = [
      ["2025-03-03T09:29:59", false],
      ["2025-03-03T09:30:00", true],
      ["2025-03-03T11:30:59", true],   // the closing minute counts
      ["2025-03-03T11:31:00", false],
      ["2025-03-03T12:59:59", false],
      ["2025-03-03T13:00:00", true],
      ["2025-03-03T15:00:30", true],
      ["2025-03-03T15:01:00", false],
      ["2025-03-07T14:00:00", true],   // Friday
      ["2025-03-08T10:00:00", false],  // Saturday
      ["2025-03-09T10:00:00", false],  // Sunday
    ];
    for (const [time, trading] of cases) assert.equal(isTradingTime(at(time)), trading, time);
    // The same instant in UTC: the machine's zone plays no part.
    assert.equal(isTradingTime(Date.parse("2025-03-03T01:30:00Z")), true);
  });

  it("knows how long until the next opening", () => {
    const cases = [
      ["2025-03-03T10:00:00", 0],
      ["2025-03-03T09:00:00", 30 * MINUTE],
      ["2025-03-03T12:00:00", 60 * MINUTE],
      ["2025-03-03T20:00:00", 13.5 * 60 * MINUTE],
      ["2025-03-07T15:30:00", (8.5 + 48 + 9.5) * 60 * MINUTE],  // Friday after the close → Monday
      ["2025-03-08T00:00:00", (48 + 9.5) * 60 * MINUTE],
    ];
    for (const [time, wait] of cases) assert.equal(untilNextSession(at(time)), wait, time);
  });
});

describe("the day's bar", () => {
  it("is unfinished from the opening to the close, the midday break included, on weekdays", () => {
    const cases = [
      ["2025-03-03T09:29:59", false],
      ["2025-03-03T09:30:00", true],
      ["2025-03-03T12:00:00", true],
      ["2025-03-03T14:59:59", true],
      ["2025-03-03T15:00:00", false],
      ["2025-03-08T10:00:00", false],  // Saturday
    ];
    for (const [time, unfinished] of cases) {
      assert.equal(isDayUnfinished(at(time)), unfinished, time);
      // Figures of today's bar are provisional only while it is unfinished.
      assert.equal(isProvisional("2025-03-03", at(time)), unfinished && time.startsWith("2025-03-03"), time);
    }
    assert.equal(isProvisional("2025-02-28", at("2025-03-03T10:00:00")), false, "an earlier day's bar is final");
  });

  it("belongs to the Beijing date", () => {
    assert.equal(beijingDate(at("2025-03-03T00:00:00")), "2025-03-03");
    assert.equal(beijingDate(at("2025-03-03T23:59:59")), "2025-03-03");
    assert.equal(beijingDate(Date.parse("2025-03-02T16:00:00Z")), "2025-03-03");
  });
});

describe("refresh rhythm", () => {
  it("refreshes in session by period, backs off after failures, and outside only while stale", () => {
    const open = at("2025-03-03T10:00:00");
    const closed = at("2025-03-03T20:00:00");
    const cases = [
      [open, true, 0, REFRESH_MS.minute],
      [open, false, 0, REFRESH_MS.daily],
      [open, true, 1, 10000],
      [open, true, 3, 40000],
      [open, true, 4, 60000],
      [open, false, 1, 30000],
      [open, false, 2, 60000],
      [open, false, 9, 60000],
      [closed, true, 0, null],
      [closed, false, 0, null],
      [closed, true, 1, 60000],
      [closed, false, 5, 60000],
    ];
    for (const [time, minutePeriod, failures, delay] of cases) {
      assert.equal(refreshDelay(time, { minutePeriod, failures }), delay, JSON.stringify({ time, minutePeriod, failures }));
    }
  });
});
