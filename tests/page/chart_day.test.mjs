// The trading day on the chart page under a fixed clock, in session and
// after the close: `corvanel --serve` on the sample cloud, whose session the
// test moves on, in Debian's Chromium with Playwright's fake clock. The
// expected figures are worked out here from the sample cloud's own bars.

import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import { fixed } from "../../web/chart/format.js";
import { controlCloud, screenshotPath, startWorkstation, watchPage } from "./harness.mjs";

// The sample cloud's data date, a Friday.
const DAY = "2021-11-26";
const KLINE = "/api/chart/kline";
const FAILED_LOAD = /^Failed to load resource: the server responded with a status of (404|422|503)/;
const PRICE_LINE = [224, 230, 240];  // #e0e6f0

const beijing = (clock) => new Date(`${clock}+08:00`);
// Beijing's wall-clock time of a session minute: the end of minute n (1 to 240).
function minuteClock(n) {
  const clock = n <= 120 ? 9 * 60 + 30 + n : 13 * 60 + n - 120;
  return `${String(Math.floor(clock / 60)).padStart(2, "0")}:${String(clock % 60).padStart(2, "0")}`;
}

function problems(seen) {
  return [...seen.pageErrors, ...seen.consoleErrors.filter((m) => !FAILED_LOAD.test(m))];
}

function isKline(response, code, period) {
  const url = new URL(response.url());
  return url.pathname === KLINE && url.searchParams.get("code") === code &&
         (!period || url.searchParams.get("period") === period);
}

// The cloud's own bars of a security, as numbers.
async function cloudBars(base, id, period, limit) {
  const reply = await fetch(`${base}/api/v1/market/kline/${id}?period=${period}&limit=${limit}`);
  const { data } = await reply.json();
  return data.items.map((item) => ({
    date: item.trade_date,
    time: item.bar_time || item.trade_date,
    ...Object.fromEntries(["open", "high", "low", "close", "volume", "amount"].map((k) => [k, Number(item[k])])),
  }));
}

// The day worked out from the cloud's minute bars: the previous close, and
// per minute the price, 均价 and change in percent.
function expectedDay(minutes) {
  const date = minutes.at(-1).date;
  const first = minutes.findIndex((bar) => bar.date === date);
  const previousClose = minutes[first - 1].close;
  let amount = 0;
  let volume = 0;
  const rows = minutes.slice(first).map((bar) => {
    amount += bar.amount;
    volume += bar.volume;
    return { clock: bar.time.slice(11, 16), price: bar.close, average: amount / volume,
             pct: ((bar.close - previousClose) / previousClose) * 100 };
  });
  return { previousClose, rows };
}

// The right end of the price line in the intraday chart's price pane, as a
// share of the pane's width.
function lineReach(page) {
  return page.evaluate(([r, g, b]) => {
    const canvases = [...document.querySelectorAll("#intradayChart canvas")];
    const plot = canvases.reduce((a, c) => (a.width * a.height >= c.width * c.height ? a : c));
    let right = -1;
    for (const canvas of canvases.filter((c) => c.width === plot.width && c.height === plot.height)) {
      const { data, width } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
      for (let i = 0; i < data.length; i += 4) {
        if (Math.abs(data[i] - r) < 6 && Math.abs(data[i + 1] - g) < 6 && Math.abs(data[i + 2] - b) < 6) {
          right = Math.max(right, (i / 4) % width);
        }
      }
    }
    return (right + 1) / plot.width;
  }, PRICE_LINE);
}

// The chart paints on animation frames, which the paused clock holds: a few
// run here, until the chart has reported its scales.
async function painted(page) {
  await page.evaluate(() => { delete document.body.dataset.intradayScale; });
  for (let tries = 0; tries < 20; ++tries) {
    await page.clock.runFor(50);
    if (await page.evaluate(() => Boolean(document.body.dataset.intradayScale))) return;
  }
  throw new Error("the intraday chart did not report its scales");
}

describe("the trading day under a fixed clock", () => {
  let station;
  let cloud;
  let context;

  before(async () => {
    station = await startWorkstation(["--today", DAY, "--control"]);
    ({ cloud } = station);
  });

  after(() => station?.stop());

  beforeEach(() => controlCloud(cloud.base, "/__control/reset"));
  afterEach(() => context?.close());

  // A page whose clock stands at `clock` (Beijing time) until the test runs it.
  async function pageAt(clock, { viewport = { width: 1280, height: 720 } } = {}) {
    context = await station.browser.newContext({ viewport });
    const page = await context.newPage();
    const seen = watchPage(page);
    await page.clock.install({ time: beijing(clock) });
    await page.clock.pauseAt(beijing(clock));
    await page.goto(station.serve.url, { waitUntil: "load" });
    return { page, seen };
  }

  async function open(page, code) {
    const reply = page.waitForResponse((r) => isKline(r, code, "day"));
    await page.locator("#securityInput").fill(code);
    await page.locator("#securityInput").press("Enter");
    const body = await (await reply).json();
    await page.waitForFunction((c) => document.getElementById("securityInput").value === c &&
                                      Number(document.body.dataset.bars) > 0, code);
    return body;
  }

  async function openIntraday(page, minutes) {
    const reply = page.waitForResponse((r) => isKline(r, "600519", "1"));
    await page.locator("#viewIntraday").click();
    const body = await (await reply).json();
    await page.waitForFunction((n) => Number(document.body.dataset.bars) === n, minutes);
    await painted(page);
    return body;
  }

  it("draws 分时 on the day's fixed 240 minutes, however much of the day has traded", async () => {
    for (const { minutes, clock } of [{ minutes: 45, clock: "10:15:10" }, { minutes: 150, clock: "13:30:10" },
                                      { minutes: 240, clock: "15:30:00" }]) {
      await controlCloud(cloud.base, `/__control/session?minutes=${minutes}`);
      const { page, seen } = await pageAt(`${DAY}T${clock}`);
      await open(page, "600519");
      await openIntraday(page, minutes);
      assert.equal(await page.evaluate(() => document.body.dataset.latest), `${DAY}T${minuteClock(minutes)}:00+08:00`);
      // Minute n stands at (n - ½) / 240 of the width.
      const reach = await lineReach(page);
      assert.ok(Math.abs(reach - (minutes - 0.5) / 240) < 0.012, `${minutes} minutes reach ${reach}`);
      assert.equal(await page.locator("#chart").isVisible(), false);
      if (minutes === 150) {
        await page.mouse.move(0, 0);
        await page.screenshot({ path: screenshotPath("intraday") });
      }
      assert.deepEqual(problems(seen), []);
      await context.close();
    }
  });

  it("shows 均价 and the change against 昨收 as worked out from the cloud's minutes, on scales level about 昨收", async () => {
    await controlCloud(cloud.base, "/__control/session?minutes=90");
    const { page, seen } = await pageAt(`${DAY}T11:00:10`);
    await open(page, "600519");
    await openIntraday(page, 90);
    const minutes = await cloudBars(cloud.base, "XSHG:600519", "1m", 300);
    const { previousClose, rows } = expectedDay(minutes);
    assert.equal(rows.length, 90);
    assert.match(await page.locator("#barInfo").innerText(), new RegExp(`昨收 ${fixed(previousClose)}`));

    // The keyboard crosshair walks back from the last minute.
    await page.locator("#intradayChart").click({ position: { x: 300, y: 300 } });
    await page.mouse.move(0, 0);
    for (const [steps, index] of [[0, 89], [1, 88], [28, 60], [60, 0], [5, 0]]) {
      for (let i = 0; i < steps; ++i) await page.keyboard.press("ArrowLeft");
      await page.waitForFunction((i) => document.getElementById("dataBox").dataset.index === String(i), index);
      const row = rows[index];
      const box = (await page.locator("#dataBox").innerText()).replace(/\s+/g, "");
      const shownPct = `${row.pct > 0 ? "+" : ""}${fixed(row.pct, 2)}%`;
      for (const part of [`${DAY}${row.clock}`, `价格${fixed(row.price)}`, `均价${fixed(row.average)}`, `涨跌幅${shownPct}`]) {
        assert.ok(box.includes(part), `${part} in ${box}`);
      }
    }

    // Both scales as drawn: symmetric about 昨收, each percentage the change
    // of the price level with it, every price and average inside.
    const [top, bottom, pctTop, pctBottom] = (await page.evaluate(() => document.body.dataset.intradayScale))
      .split(":").map(Number);
    const near = (a, b) => Math.abs(a - b) < 1e-4 * Math.max(1, Math.abs(b));
    // Symmetric to within the pixels the library rounds the pane to.
    assert.ok(Math.abs((top - previousClose) - (previousClose - bottom)) < (top - bottom) * 0.005,
              `${bottom}..${top} about ${previousClose}`);
    assert.ok(near(pctTop, ((top - previousClose) / previousClose) * 100), `${pctTop} for ${top}`);
    assert.ok(near(pctBottom, ((bottom - previousClose) / previousClose) * 100), `${pctBottom} for ${bottom}`);
    const span = Math.max(...rows.flatMap((r) => [Math.abs(r.price - previousClose), Math.abs(r.average - previousClose)]));
    assert.ok(top >= previousClose + span && bottom <= previousClose - span, `${bottom}..${top} holds ±${span}`);
    assert.deepEqual(problems(seen), []);
  });

  it("grows in place every 5 s in session", async () => {
    await controlCloud(cloud.base, "/__control/session?minutes=30");
    const { page, seen } = await pageAt(`${DAY}T10:00:10`);
    await open(page, "600519");
    await openIntraday(page, 30);
    const before = await lineReach(page);
    await controlCloud(cloud.base, "/__control/session?minutes=31");
    const refreshed = page.waitForResponse((r) => isKline(r, "600519", "1"));
    await page.clock.runFor(5000);
    await refreshed;
    await page.waitForFunction(() => Number(document.body.dataset.bars) === 31);
    await painted(page);
    await page.waitForFunction((t) => document.body.dataset.latest === t, `${DAY}T${minuteClock(31)}:00+08:00`);
    const after = await lineReach(page);
    assert.ok(after > before && Math.abs(after - 30.5 / 240) < 0.012, `${before} → ${after}`);
    assert.deepEqual(problems(seen), []);
  });
});
