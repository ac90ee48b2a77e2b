// A trading day with the page open: `corvanel --serve` on the sample cloud,
// whose session moves on a minute at a time, the page on 分时 with a quote
// list of 30 securities, under Playwright's fake clock. The page's heap and
// its DOM must stay flat from the morning to the close.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { controlCloud, returningUser, startWorkstation, watchPage } from "./harness.mjs";

const DAY = "2021-11-26";
const WATCHED = 30;
const MINUTE_MS = 60 * 1000;
const STEPS_PER_MINUTE = 3;

const beijing = (clock) => new Date(`${clock}+08:00`);

function minuteClock(n) {
  const clock = n <= 120 ? 9 * 60 + 30 + n : 13 * 60 + n - 120;
  return `${String(Math.floor(clock / 60)).padStart(2, "0")}:${String(clock % 60).padStart(2, "0")}`;
}

describe("a trading day with the page open", () => {
  let station;

  before(async () => {
    station = await startWorkstation(["--today", DAY, "--control"]);
  });

  after(() => station?.stop());

  it("keeps its heap and its DOM flat through the day's refreshes", async () => {
    const { cloud, browser } = station;
    await controlCloud(cloud.base, "/__control/session?minutes=0");
    const context = await returningUser(await browser.newContext({ viewport: { width: 1440, height: 860 } }));
    try {
      const page = await context.newPage();
      const seen = watchPage(page);
      const api = { asked: 0, open: 0 };
      page.on("request", (r) => { if (new URL(r.url()).pathname.startsWith("/api/")) { ++api.asked; ++api.open; } });
      const finished = (r) => { if (new URL(r.url()).pathname.startsWith("/api/")) --api.open; };
      page.on("requestfinished", finished);
      page.on("requestfailed", finished);

      const search = await (await fetch(`${cloud.base}/api/v1/securities/search?q=SL&limit=50`)).json();
      const watch = search.data.items.slice(0, WATCHED).map((item) => ({
        id: item.security_id, code: item.code, type: item.security_type, name: item.name,
      }));
      assert.equal(watch.length, WATCHED);
      await page.clock.install({ time: beijing(`${DAY}T09:30:05`) });
      await page.clock.pauseAt(beijing(`${DAY}T09:30:05`));
      await page.goto(station.serve.url, { waitUntil: "load" });
      await page.evaluate((list) => localStorage.setItem("corvanel.securities.watch", JSON.stringify(list)), watch);
      await page.reload({ waitUntil: "load" });
      await page.locator("#securityInput").fill("600519");
      await page.locator("#securityInput").press("Enter");
      await page.waitForFunction(() => document.getElementById("titleSecurity").textContent.includes("600519"));
      await page.locator("#viewIntraday").click();

      // Every request the page made has been answered, for a while: its
      // timers for the next refresh are set.
      const settle = async () => {
        for (let quiet = 0; quiet < 4; quiet = api.open === 0 ? quiet + 1 : 0) await page.waitForTimeout(20);
      };
      const quotesAsked = { count: 0 };
      page.on("request", (r) => { if (new URL(r.url()).searchParams.get("limit") === "2") ++quotesAsked.count; });
      await page.waitForFunction(() => document.getElementById("viewIntraday").getAttribute("aria-pressed") === "true");
      await settle();
      const cdp = await context.newCDPSession(page);
      await cdp.send("Performance.enable");
      const measure = async () => {
        await cdp.send("HeapProfiler.collectGarbage");
        const { metrics } = await cdp.send("Performance.getMetrics");
        const metric = (name) => metrics.find((m) => m.name === name).value;
        return { heap: metric("JSHeapUsedSize"), nodes: metric("Nodes"), listeners: metric("JSEventListeners"),
                 elements: await page.evaluate(() => document.getElementsByTagName("*").length) };
      };

      // Minute by minute the cloud's session moves on; the page's clock jumps
      // 20 s at a time, and at each jump its 5 s timers fire once: the
      // chart, the 30 quotes and, every 15 s, the ATR channel are asked for
      // again. The heap is measured after a collection, once the morning's
      // first 10 minutes have warmed the page up, and at the close.
      let start = null;
      let rounds = 0;
      for (let minute = 1; minute <= 240; ++minute) {
        await controlCloud(cloud.base, `/__control/session?minutes=${minute}`);
        // Three rounds a minute, 20 s apart; the first of the afternoon
        // after the midday break.
        for (let step = 0; step < STEPS_PER_MINUTE; ++step) {
          const quotes = quotesAsked.count;
          const jump = minute === 121 && step === 0 ? 90 * MINUTE_MS : MINUTE_MS / STEPS_PER_MINUTE;
          await page.clock.fastForward(jump);
          await settle();
          assert.equal(quotesAsked.count - quotes, WATCHED, `the quotes asked for again at minute ${minute}`);
          ++rounds;
        }
        await page.waitForFunction((n) => Number(document.body.dataset.bars) === n, minute);
        if (minute === 10) start = await measure();
      }
      await page.waitForFunction(() => Number(document.body.dataset.bars) === 240);
      assert.equal(await page.evaluate(() => document.body.dataset.latest), `${DAY}T${minuteClock(240)}:00+08:00`);
      assert.equal(await page.locator("#watchList tr").count(), WATCHED);
      assert.equal(await page.locator("#watchList tr.stale").count(), 0);
      const end = await measure();
      const mb = (bytes) => (bytes / 1e6).toFixed(2);
      console.log(`# ${rounds} refresh rounds of the chart and ${WATCHED} quotes, ${api.asked} requests; ` +
                  `after 10 minutes: heap ${mb(start.heap)} MB, ${start.nodes} nodes, ${start.elements} elements, ` +
                  `${start.listeners} listeners; at the close: heap ${mb(end.heap)} MB, ${end.nodes} nodes, ` +
                  `${end.elements} elements, ${end.listeners} listeners`);
      assert.ok(end.heap <= start.heap * 1.2 + 1e6, `heap ${mb(start.heap)} → ${mb(end.heap)} MB`);
      assert.ok(end.nodes <= start.nodes + 100, `nodes ${start.nodes} → ${end.nodes}`);
      assert.ok(end.elements <= start.elements + 20, `elements ${start.elements} → ${end.elements}`);
      assert.ok(end.listeners <= start.listeners + 20, `listeners ${start.listeners} → ${end.listeners}`);
      assert.deepEqual(seen.pageErrors, []);
    } finally {
      await context.close();
    }
  });
});
