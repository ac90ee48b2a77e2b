// Live data on the chart page under a fixed clock: `corvanel --serve` on the
// sample cloud, whose session the test moves on, in Debian's Chromium with
// Playwright's fake clock. The page's timers fire only when the test lets
// the clock run, so every refresh below is one the page asked for itself.

import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import { bigNumber } from "../../web/chart/format.js";
import { controlCloud, countRequests, returningUser, screenshotPath, startWorkstation, watchPage } from "./harness.mjs";

// The sample cloud's data date, a Friday; the next day is a Saturday.
const DAY = "2021-11-26";
const KLINE = "/api/chart/kline";
const ATR = "/api/client/atr-channel";
const TREND = "/api/trend-life";
const FAILED_LOAD = /^Failed to load resource: the server responded with a status of (404|422|503)/;

const beijing = (clock) => new Date(`${clock}+08:00`);

function problems(seen) {
  return [...seen.pageErrors, ...seen.consoleErrors.filter((m) => !FAILED_LOAD.test(m))];
}

function isKline(response, code = "600519") {
  const url = new URL(response.url());
  return url.pathname === KLINE && url.searchParams.get("code") === code && !url.searchParams.has("end_date");
}

function facts(page) {
  return page.evaluate(() => ({
    bars: Number(document.body.dataset.bars || 0),
    earliest: document.body.dataset.earliest,
    latest: document.body.dataset.latest,
    range: document.body.dataset.visibleRange,
  }));
}

describe("live data under a fixed clock", () => {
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
  async function pageAt(clock) {
    context = await returningUser(await station.browser.newContext({ viewport: { width: 1280, height: 720 } }));
    const page = await context.newPage();
    const seen = watchPage(page);
    const asked = countRequests(page);
    await page.clock.install({ time: beijing(clock) });
    await page.clock.pauseAt(beijing(clock));
    await page.goto(station.serve.url, { waitUntil: "load" });
    return { page, seen, asked };
  }

  async function open(page, code) {
    const reply = page.waitForResponse((r) => isKline(r, code));
    await page.locator("#securityInput").fill(code);
    await page.locator("#securityInput").press("Enter");
    const body = await (await reply).json();
    await page.waitForFunction(() => Number(document.body.dataset.bars) > 0 ||
                                     document.getElementById("notice").classList.contains("error"));
    return body;
  }

  // Lets the page's clock run `ms` and returns the K-line reply of the
  // refresh that this made the page ask for.
  async function refreshAfter(page, ms, code = "600519") {
    const reply = page.waitForResponse((r) => isKline(r, code), { timeout: 10000 });
    await page.clock.runFor(ms);
    return (await reply).json();
  }

  function panelsSettled(page) {
    return page.waitForFunction(() => document.querySelectorAll("#atrBody tr").length === 5 &&
                                      !document.getElementById("trendBody").textContent.includes("正在计算"));
  }

  it("moves the last daily bar in session and keeps history, zoom, scroll and an open dialog; the daily panels follow it", async () => {
    await controlCloud(cloud.base, "/__control/session?minutes=30");
    const { page, seen, asked } = await pageAt(`${DAY}T10:00:00`);
    const first = await open(page, "600519");
    assert.equal(first.bars.at(-1).date, DAY);
    await panelsSettled(page);

    // Older history loaded by paging, a zoom, and the help open. The chart
    // reports its scrolling on animation frames: a few of them run here.
    await page.keyboard.press("Home");
    await page.clock.runFor(100);
    await page.waitForFunction((n) => Number(document.body.dataset.bars) > n, first.bars.length);
    await page.keyboard.press("ArrowUp");
    await page.clock.runFor(100);
    await page.keyboard.press("F1");
    const held = await facts(page);
    assert.ok(held.range, "the visible range is reported");

    await controlCloud(cloud.base, "/__control/session?minutes=90");
    await page.clock.runFor(14000 - 200);
    assert.equal(asked(KLINE), 2, "no refresh before 15 s on a daily chart");
    const fresh = await refreshAfter(page, 1000);
    const moved = fresh.bars.at(-1);
    assert.equal(moved.date, DAY);
    assert.notEqual(moved.volume, first.bars.at(-1).volume, "the sample session moved on");
    await page.waitForFunction((text) => document.querySelector("#dataBox .volumes").textContent.includes(text),
                               `量${bigNumber(moved.volume)}`);
    await page.clock.runFor(100);  // frames, in which a moved view would be reported
    assert.deepEqual(await facts(page), held, "same bars, same history, same view");
    assert.equal(await page.locator("#helpDialog").isVisible(), true);
    assert.equal(await page.locator("#statusBadge").getAttribute("data-state"), "fresh");
    // In session the daily panels rest on today's unfinished bar: asked
    // again for the moved bar.
    await page.waitForFunction(() => document.querySelectorAll("#atrBody tr").length === 5);
    assert.equal(asked(ATR), 2);
    assert.equal(asked(TREND), 2);
    assert.deepEqual(problems(seen), []);
  });

  it("wakes at the opening and asks for the daily panels again for the new day's bar", async () => {
    await controlCloud(cloud.base, "/__control/session?minutes=0");
    const { page, seen, asked } = await pageAt(`${DAY}T09:29:30`);
    const first = await open(page, "600519");
    assert.equal(first.bars.at(-1).date, "2021-11-25");
    await panelsSettled(page);
    await page.clock.runFor(29000);
    assert.equal(asked(KLINE), 1, "no refresh before the opening while the data is fresh");

    await controlCloud(cloud.base, "/__control/session?minutes=1");
    const fresh = await refreshAfter(page, 2000);
    assert.equal(fresh.bars.at(-1).date, DAY);
    await page.waitForFunction((day) => document.body.dataset.latest === day, DAY);
    assert.equal((await facts(page)).bars, first.bars.length + 1);
    await page.waitForFunction(() => document.querySelectorAll("#atrBody tr").length === 5);
    assert.equal(asked(ATR), 2);
    assert.equal(asked(TREND), 2);
    assert.deepEqual(problems(seen), []);
  });

  it("adds the new 5-minute bar every 5 s, without asking for the daily panels", async () => {
    await controlCloud(cloud.base, "/__control/session?minutes=60");
    const { page, seen, asked } = await pageAt(`${DAY}T10:30:10`);
    await open(page, "600519");
    await panelsSettled(page);
    const fiveMinutes = page.waitForResponse((r) => isKline(r) && new URL(r.url()).searchParams.get("period") === "5");
    await page.locator("#periods button", { hasText: /^5分$/ }).click();
    const first = await (await fiveMinutes).json();
    assert.equal(first.bars.at(-1).time, `${DAY}T10:30:00+08:00`);
    await page.waitForFunction((n) => Number(document.body.dataset.bars) === n, first.bars.length);
    const panels = [asked(ATR), asked(TREND)];

    await controlCloud(cloud.base, "/__control/session?minutes=65");
    const fresh = await refreshAfter(page, 5000);
    assert.equal(fresh.bars.at(-1).time, `${DAY}T10:35:00+08:00`);
    await page.waitForFunction((time) => document.body.dataset.latest === time, `${DAY}T10:35:00+08:00`);
    // The reply's window moved on by one bar; the bar it dropped stays.
    assert.equal((await facts(page)).bars, first.bars.length + 1);
    assert.deepEqual([asked(ATR), asked(TREND)], panels);
    assert.deepEqual(problems(seen), []);
  });

  it("outside the sessions asks only while stale, once a minute, and drops the band when the cloud is back", async () => {
    const { page, seen, asked } = await pageAt("2021-11-27T10:00:00");
    await open(page, "600519");
    await page.clock.runFor(10 * 60 * 1000);
    assert.equal(asked(KLINE), 1, "fresh data is not asked for again on a Saturday");

    await controlCloud(cloud.base, "/__control/fault?path=/api/v1&kind=status:503");
    const stored = page.waitForResponse((r) => isKline(r));
    await page.reload({ waitUntil: "load" });
    const body = await (await stored).json();
    assert.equal(body.cached, true);
    await page.waitForFunction(() => !document.getElementById("staleBand").hidden);
    const before = asked(KLINE);
    await page.clock.runFor(59000);
    assert.equal(asked(KLINE), before);
    const again = await refreshAfter(page, 1000);
    assert.equal(again.cached, true);
    assert.equal(await page.locator("#staleBand").isVisible(), true);

    await controlCloud(cloud.base, "/__control/reset");
    const back = await refreshAfter(page, 60000);
    assert.equal(back.cached, false);
    await page.waitForFunction(() => document.getElementById("staleBand").hidden);
    assert.equal(await page.locator("#statusBadge").getAttribute("data-state"), "fresh");
    assert.equal(await page.locator("#watermark").isVisible(), false);
    assert.equal(await page.locator("#chartArea").getAttribute("class"), "");
    await page.clock.runFor(10 * 60 * 1000);
    assert.equal(asked(KLINE), before + 2, "fresh again: no more refreshes on a Saturday");
    assert.deepEqual(problems(seen), []);
  });

  it("backs off in session while the cloud fails, tells the data's age, and rests while hidden", async () => {
    await controlCloud(cloud.base, "/__control/session?minutes=30");
    const { page, seen, asked } = await pageAt(`${DAY}T10:00:00`);
    await open(page, "600519");
    await controlCloud(cloud.base, "/__control/fault?path=/api/v1&kind=status:503");
    const failed = await refreshAfter(page, 15000);
    assert.equal(failed.cached, true);
    await page.waitForFunction(() => !document.getElementById("staleBand").hidden);
    // 15 s on a daily chart, doubled for each refresh without fresh data, up to a minute.
    for (const wait of [30000, 60000, 60000]) {
      const count = asked(KLINE);
      await page.clock.runFor(wait - 1000);
      assert.equal(asked(KLINE), count, `nothing before ${wait} ms`);
      await refreshAfter(page, 1000);
    }

    // The band tells when the stored data was fetched and how long ago, at
    // the page's clock; returning to the page refreshes at once.
    const updated = Date.parse(failed.data_status.updated_at);
    await page.clock.setSystemTime(updated + 3 * 60 * 1000 + 5000);
    const shown = page.waitForResponse((r) => isKline(r));
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await shown;
    await page.waitForFunction(() => document.getElementById("staleDetail").textContent.includes("3 分钟前"));
    const band = await page.locator("#staleBand").innerText();
    assert.ok(band.includes(`数据更新于 ${failed.data_status.updated_at.slice(0, 10)}`), band);
    assert.match(band, /\d{2}:\d{2}:\d{2}（3 分钟前）/);
    await page.screenshot({ path: screenshotPath("stale-age") });

    // Hidden: nothing is asked, however long; shown again: asked at once.
    const count = asked(KLINE);
    await page.evaluate(() => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await page.clock.runFor(10 * 60 * 1000);
    assert.equal(asked(KLINE), count);
    const visible = page.waitForResponse((r) => isKline(r));
    await page.evaluate(() => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => false });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await visible;
    assert.equal(asked(KLINE), count + 1);
    assert.deepEqual(problems(seen), []);
  });

  it("retries an unavailable security in the background and by its 重试 button, with the cloud badge kept", async () => {
    const { page, seen } = await pageAt(`${DAY}T10:00:00`);
    // The cloud answers, but refuses the bars of two securities it lists.
    await controlCloud(cloud.base, "/__control/fault?path=/api/v1/market/kline/XSHE:000858&kind=status:404");
    await controlCloud(cloud.base, "/__control/fault?path=/api/v1/market/kline/XSHE:300750&kind=status:404");
    const refused = await open(page, "000858");
    assert.equal(refused.ok, false);
    await page.waitForFunction(() => document.getElementById("statusBadge").dataset.state === "online");
    assert.equal(await page.locator("#statusBadge").innerText(), "云端在线");
    assert.equal(await page.locator("#notice strong").innerText(), "行情暂不可用");
    assert.equal(await page.locator("#notice span").innerText(), refused.error);
    assert.equal(await page.locator("#notice button").innerText(), "重试");
    await page.screenshot({ path: screenshotPath("refused") });

    // In the background: 15 s on a daily chart, doubled after a failure.
    await controlCloud(cloud.base, "/__control/fault?path=/api/v1/market/kline/XSHE:000858&kind=none");
    const recovered = await refreshAfter(page, 30000, "000858");
    assert.equal(recovered.ok, true);
    await page.waitForFunction(() => document.getElementById("notice").hidden);
    assert.equal(await page.locator("#statusBadge").getAttribute("data-state"), "fresh");

    // By the button, at once.
    await open(page, "300750");
    await page.waitForFunction(() => document.querySelector("#notice button"));
    await controlCloud(cloud.base, "/__control/reset");
    const retried = page.waitForResponse((r) => isKline(r, "300750"));
    await page.locator("#notice button", { hasText: "重试" }).click();
    assert.equal((await (await retried).json()).ok, true);
    await page.waitForFunction(() => document.getElementById("notice").hidden && Number(document.body.dataset.bars) > 0);
    assert.deepEqual(problems(seen), []);
  });
});
