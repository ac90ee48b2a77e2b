// The trading day on the chart page under a fixed clock, in session and
// after the close: `corvanel --serve` on the sample cloud, whose session the
// test moves on, in Debian's Chromium with Playwright's fake clock. The
// expected figures are worked out here from the sample cloud's own bars.

import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import { beijingText, bigNumber, fixed } from "../../web/chart/format.js";
import { controlCloud, returningUser, screenshotPath, startWorkstation, watchPage } from "./harness.mjs";

// The sample cloud's data date, a Friday.
const DAY = "2021-11-26";
const KLINE = "/api/chart/kline";
const FAILED_LOAD = /^Failed to load resource: the server responded with a status of (404|422|503)/;
const PRICE_LINE = [224, 230, 240];  // #e0e6f0
const ATR = "/api/client/atr-channel";
const TREND = "/api/trend-life";
const PROVISIONAL = "盘中数据，收盘后为次日参考";

const beijing = (clock) => new Date(`${clock}+08:00`);
// Beijing's wall-clock time of a session minute: the end of minute n (1 to 240).
function minuteClock(n) {
  const clock = n <= 120 ? 9 * 60 + 30 + n : 13 * 60 + n - 120;
  return `${String(Math.floor(clock / 60)).padStart(2, "0")}:${String(clock % 60).padStart(2, "0")}`;
}

function problems(seen) {
  return [...seen.pageErrors, ...seen.consoleErrors.filter((m) => !FAILED_LOAD.test(m))];
}

// A request of the chart's own bars (not a quote's two daily bars).
function isKline(response, code, period) {
  const url = new URL(response.url());
  return url.pathname === KLINE && url.searchParams.get("code") === code && url.searchParams.get("limit") !== "2" &&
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

// The header's figures as the daily bars give them.
function expectedHeader([before, last]) {
  const change = last.close - before.close;
  const changePct = (change / before.close) * 100;
  const sign = (v) => (v > 0 ? "+" : "");
  return {
    price: fixed(last.close), change: `${sign(change)}${fixed(change)}`, changePct: `${sign(changePct)}${fixed(changePct)}%`,
    open: fixed(last.open), high: fixed(last.high), low: fixed(last.low), previousClose: fixed(before.close),
    volume: bigNumber(last.volume), amount: bigNumber(last.amount),
    amplitude: `${fixed(((last.high - last.low) / before.close) * 100)}%`,
  };
}

// Watch-list entries of the first `count` sample securities the cloud's
// catalogue names, as the page stores them.
async function sampleEntries(base, count) {
  const reply = await fetch(`${base}/api/v1/securities/search?q=SL&limit=50`);
  const { data } = await reply.json();
  return data.items.slice(0, count).map((item) => ({
    id: item.security_id, code: item.code, type: item.security_type, name: item.name,
  }));
}

// The quote-list rows as shown: code, name, price, change, change in percent.
function shownRows(page) {
  return page.$$eval("#watchList tr", (rows) => rows.map((row) => ({
    id: row.dataset.id, stale: row.classList.contains("stale"),
    cells: [...row.querySelectorAll("td")].slice(0, 5).map((td) => td.textContent),
  })));
}

function expectedRow(entry, [before, last]) {
  const change = last.close - before.close;
  const changePct = (change / before.close) * 100;
  const sign = (v) => (v > 0 ? "+" : "");
  return { id: entry.id, changePct,
           cells: [entry.code, entry.name, fixed(last.close), `${sign(change)}${fixed(change)}`, `${sign(changePct)}${fixed(changePct)}%`] };
}

function shownHeader(page) {
  return page.$$eval("#quoteHeader [data-key]", (items) =>
    Object.fromEntries(items.map((item) => [item.dataset.key, item.querySelector(".v").textContent])));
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
    context = await returningUser(await station.browser.newContext({ viewport }));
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

  it("heads every chart with the day's quote as the daily bars give it, live in session", async () => {
    await controlCloud(cloud.base, "/__control/session?minutes=90");
    const { page, seen } = await pageAt(`${DAY}T11:00:10`);
    await open(page, "600519");
    let expected = expectedHeader(await cloudBars(cloud.base, "XSHG:600519", "1d", 2));
    const agrees = (want) => page.waitForFunction((w) => {
      const shown = Object.fromEntries([...document.querySelectorAll("#quoteHeader [data-key]")]
        .map((item) => [item.dataset.key, item.querySelector(".v").textContent]));
      return Object.entries(w).every(([k, v]) => shown[k] === v);
    }, want).catch(async () => assert.deepEqual(await shownHeader(page), want));
    await agrees(expected);
    const rising = Number(expected.change) > 0;
    assert.equal(await page.locator("#quoteHeader .price").getAttribute("class"), `q price ${rising ? "up" : "down"}`);

    // The same figures over 分时 and over a weekly chart.
    await openIntraday(page, 90);
    await agrees(expected);
    await page.locator("#quoteHeader").screenshot({ path: screenshotPath("quote-header") });
    const weekly = page.waitForResponse((r) => isKline(r, "600519", "week"));
    await page.locator("#periods button", { hasText: /^周$/ }).click();
    await weekly;
    await agrees(expected);

    // Live: the next refresh of the daily chart moves it on.
    const daily = page.waitForResponse((r) => isKline(r, "600519", "day"));
    await page.locator("#periods button", { hasText: /^日$/ }).click();
    const { bars } = await (await daily).json();
    await page.waitForFunction((n) => Number(document.body.dataset.bars) === n, bars.length);
    await agrees(expected);
    await controlCloud(cloud.base, "/__control/session?minutes=100");
    expected = expectedHeader(await cloudBars(cloud.base, "XSHG:600519", "1d", 2));
    const refreshed = page.waitForResponse((r) => isKline(r, "600519", "day"));
    await page.clock.runFor(15000);
    await refreshed;
    await agrees(expected);
    assert.deepEqual(problems(seen), []);
  });

  it("shows 自选 as a quote list: sorted by a column, refreshed a few at a time in session, stale rows marked", async () => {
    await controlCloud(cloud.base, "/__control/session?minutes=90");
    const { page, seen } = await pageAt(`${DAY}T11:00:10`);
    const entries = await sampleEntries(cloud.base, 8);
    await page.evaluate((list) => localStorage.setItem("corvanel.securities.watch", JSON.stringify(list)), entries);
    const inFlight = { now: 0, most: 0, asked: 0 };
    const isQuote = (r) => new URL(r.url()).pathname === KLINE && new URL(r.url()).searchParams.get("limit") === "2";
    page.on("request", (r) => {
      if (isQuote(r)) {
        inFlight.most = Math.max(inFlight.most, ++inFlight.now);
        ++inFlight.asked;
      }
    });
    const done = (r) => { if (isQuote(r)) --inFlight.now; };
    page.on("requestfinished", done);
    page.on("requestfailed", done);
    // Every cloud answer is slow: the list's requests overlap as far as it lets them.
    await controlCloud(cloud.base, "/__control/fault?path=/api/v1/market/kline&kind=delay:150");
    await page.reload({ waitUntil: "load" });
    const expectAll = async () => Promise.all(entries.map(async (entry) =>
      expectedRow(entry, await cloudBars(cloud.base, entry.id, "1d", 2))));
    let expected = await expectAll();
    const listShows = (want) => page.waitForFunction((w) => {
      const rows = [...document.querySelectorAll("#watchList tr")];
      return rows.length === w.length && w.every((row, i) => rows[i].dataset.id === row.id &&
        [...rows[i].querySelectorAll("td")].slice(0, 5).every((td, k) => td.textContent === row.cells[k]));
    }, want, { timeout: 10000 }).catch(async () => assert.deepEqual(await shownRows(page), want));
    await listShows(expected.map(({ id, cells }) => ({ id, cells })));
    assert.equal(inFlight.most, 4, "four requests at a time");
    await controlCloud(cloud.base, "/__control/fault?path=/api/v1/market/kline&kind=none");

    // Sorted by 涨跌幅, largest first; again, smallest first; by 代码.
    const byPct = expected.slice().sort((a, b) => b.changePct - a.changePct);
    await page.locator("#quoteHead th", { hasText: "涨跌幅" }).click();
    await listShows(byPct.map(({ id, cells }) => ({ id, cells })));
    assert.equal(await page.locator("#quoteHead th", { hasText: "涨跌幅" }).getAttribute("aria-sort"), "descending");
    await page.locator("#quoteHead th", { hasText: "涨跌幅" }).click();
    await listShows(byPct.slice().reverse().map(({ id, cells }) => ({ id, cells })));
    await page.locator("#quoteHead th", { hasText: "代码" }).click();
    const byCode = expected.slice().sort((a, b) => a.cells[0].localeCompare(b.cells[0]));
    await listShows(byCode.map(({ id, cells }) => ({ id, cells })));
    await page.locator("#watchSection").screenshot({ path: screenshotPath("quote-list") });

    // In session the list is asked for again within 5 s; a security whose
    // cloud answer fails shows its stored quote, marked stale.
    await controlCloud(cloud.base, "/__control/session?minutes=100");
    expected = await expectAll();
    await controlCloud(cloud.base, `/__control/fault?path=/api/v1/market/kline/${byCode[0].id}&kind=status:503`);
    const askedBefore = inFlight.asked;
    await page.clock.runFor(5000);
    const staleFirst = byCode.map(({ id }) => expected.find((row) => row.id === id));
    staleFirst[0] = byCode[0];  // the 90-minute quote, stored
    await listShows(staleFirst.map(({ id, cells }) => ({ id, cells })));
    assert.equal(inFlight.asked - askedBefore, entries.length);
    const rows = await shownRows(page);
    assert.deepEqual(rows.map((row) => row.stale), rows.map((_, i) => i === 0));
    assert.match(await page.locator("#watchList tr").first().getAttribute("title"), /非实时数据/);

    // After the close nothing more is asked for.
    await controlCloud(cloud.base, "/__control/reset");
    await page.clock.setSystemTime(beijing(`${DAY}T15:30:00`));
    await page.clock.runFor(10000);  // a stale list is asked again after 10 s
    await page.waitForFunction(() => !document.querySelector("#watchList tr.stale"), null, { timeout: 10000 });
    while (inFlight.now > 0 || inFlight.asked - askedBefore < 2 * entries.length) await page.waitForTimeout(50);
    const settledAsked = inFlight.asked;
    await page.clock.runFor(10 * 60 * 1000);
    assert.equal(inFlight.asked, settledAsked, "no quotes asked for after the close while they are fresh");

    // A click opens a row; Enter on a row opens it; PgDn steps in the order
    // shown; Delete takes the focused row off.
    const [first, second, third] = byCode;
    await page.locator(`#watchList tr[data-id="${second.id}"]`).click();
    await page.waitForFunction((code) => document.getElementById("securityInput").value === code, second.cells[0]);
    await page.locator(`#watchList tr[data-id="${third.id}"]`).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction((code) => document.getElementById("securityInput").value === code, third.cells[0]);
    await page.locator("#chart").click({ position: { x: 400, y: 300 } });
    await page.keyboard.press("PageDown");
    await page.waitForFunction((code) => document.getElementById("securityInput").value === code, byCode[3].cells[0]);
    await page.locator(`#watchList tr[data-id="${first.id}"]`).focus();
    await page.keyboard.press("Delete");
    await page.waitForFunction((n) => document.querySelectorAll("#watchList tr").length === n, entries.length - 1);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("corvanel.securities.watch")).map((e) => e.id));
    assert.ok(!stored.includes(first.id) && stored.length === entries.length - 1, stored.join(" "));
    assert.deepEqual(problems(seen), []);
  });

  it("marks the daily panels provisional in session and follows the daily bar, drops the marks after the close", async () => {
    await controlCloud(cloud.base, "/__control/session?minutes=239");
    const { page, seen } = await pageAt(`${DAY}T14:59:40`);
    const asked = { atr: 0, trend: [] };
    page.on("request", (r) => { if (new URL(r.url()).pathname === ATR) ++asked.atr; });
    page.on("response", (r) => { if (new URL(r.url()).pathname === TREND) asked.trend.push(r.json().catch(() => null)); });
    const panelsReady = () => page.waitForFunction(() => document.querySelectorAll("#atrBody tr").length === 5 &&
      !/正在计算/.test(document.getElementById("trendBody").textContent));
    await open(page, "600519");
    await panelsReady();
    const trendOk = (await asked.trend.at(-1))?.ok === true;
    assert.equal(await page.locator("#atrBody .provisional").innerText(), PROVISIONAL);
    if (trendOk) assert.equal(await page.locator("#trendBody .provisional").innerText(), PROVISIONAL);
    assert.match(await page.locator("#atrBody dl").innerText(), /价格限制/);

    // The closing minute trades: the refresh after 15:00 asks for the
    // panels once more, final now, without the marks.
    await controlCloud(cloud.base, "/__control/session?minutes=240");
    const atrBefore = asked.atr;
    const refreshed = page.waitForResponse((r) => isKline(r, "600519", "day"));
    await page.clock.runFor(21000);
    await refreshed;
    await page.waitForFunction((n) => document.querySelectorAll("#atrBody tr").length === 5 &&
      !document.querySelector("#atrBody .provisional"), null);
    assert.equal(asked.atr, atrBefore + 1);
    if (trendOk) await page.waitForFunction(() => document.querySelector("#trendBody .level") &&
                                                  !document.querySelector("#trendBody .provisional"));
    await page.clock.runFor(10 * 60 * 1000);
    assert.equal(asked.atr, atrBefore + 1, "after the close the panels are final");

    // An index has no price limit.
    await page.locator("#typeSelect").selectOption("index");
    await open(page, "000001");
    await page.waitForFunction(() => document.getElementById("titleSecurity").textContent.includes("指数") &&
                                     document.querySelectorAll("#atrBody tr").length === 5);
    assert.doesNotMatch(await page.locator("#atrBody dl").innerText(), /价格限制/);
    assert.deepEqual(problems(seen), []);
  });
});

describe("Beijing time, with the server and the browser in other zones", () => {
  let station;

  before(async () => {
    station = await startWorkstation(["--today", DAY, "--control"], { env: { TZ: "UTC" } });
  });

  after(() => station?.stop());

  it("tells every stamp and every minute on the market's clock", async () => {
    await controlCloud(station.cloud.base, "/__control/session?minutes=45");
    const context = await returningUser(await station.browser.newContext({
      viewport: { width: 1280, height: 720 }, timezoneId: "America/Los_Angeles" }));
    try {
      const page = await context.newPage();
      const seen = watchPage(page);
      // 10:15 in Beijing is 18:15 of the day before in Los Angeles.
      await page.clock.install({ time: beijing(`${DAY}T10:15:10`) });
      await page.clock.pauseAt(beijing(`${DAY}T10:15:10`));
      await page.goto(station.serve.url, { waitUntil: "load" });
      assert.equal(await page.evaluate(() => new Date().getHours()), 18);
      const reply = page.waitForResponse((r) => isKline(r, "600519", "day"));
      await page.locator("#securityInput").fill("600519");
      await page.locator("#securityInput").press("Enter");
      const body = await (await reply).json();
      const updated = body.data_status.updated_at;
      assert.match(updated, /\+00:00$/, "the server writes its own zone");
      await page.waitForFunction(() => document.getElementById("statusBadge").dataset.state === "fresh");
      assert.equal(await page.locator("#statusBadge").innerText(), `云端 ${beijingText(Date.parse(updated))}`);

      // The minutes on Beijing's clock, refreshed in Beijing's session.
      const minutes = page.waitForResponse((r) => isKline(r, "600519", "1"));
      await page.locator("#viewIntraday").click();
      await minutes;
      await page.waitForFunction(() => Number(document.body.dataset.bars) === 45);
      assert.match(await page.locator("#dataBox").innerText(), new RegExp(`^${DAY} 10:15`));
      await controlCloud(station.cloud.base, "/__control/session?minutes=46");
      const refreshed = page.waitForResponse((r) => isKline(r, "600519", "1"));
      await page.clock.runFor(5000);
      await refreshed;
      await page.waitForFunction(() => Number(document.body.dataset.bars) === 46);
      assert.match(await page.locator("#dataBox").innerText(), new RegExp(`^${DAY} 10:16`));
      assert.deepEqual(problems(seen), []);
    } finally {
      await context.close();
    }
  });
});
