// Time from asking for a security's K-line to the drawn chart, for 500 and
// 2,000 daily bars, in Debian's Chromium against serve mode and the sample
// cloud. Usage: node bench/page_bench.mjs [BUILD_DIR]
import { launchBrowser, startSampleCloud, startServe } from "../tests/page/harness.mjs";

const buildDir = process.argv[2] ?? "build";
const ROUNDS = 7;

// One load: the request for `bars` bars leaves, the reply is drawn.
async function drawTime(browser, url, bars) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 860 } });
  const page = await context.newPage();
  await page.route(/\/api\/chart\/kline\?/, (route) => {
    const asked = new URL(route.request().url());
    asked.searchParams.set("limit", String(bars));
    route.continue({ url: asked.toString() });
  });
  await page.goto(url);
  await page.waitForLoadState("networkidle");
  const input = page.locator("#securityInput");
  await input.fill("600519");
  // From the key press that asks for the bars to the second frame after the
  // page has put them into the chart.
  const elapsed = await page.evaluate(() => new Promise((resolve) => {
    const start = performance.now();
    const input = document.getElementById("securityInput");
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    const check = () => {
      if (Number(document.body.dataset.bars) > 0) {
        requestAnimationFrame(() => requestAnimationFrame(() => {
          const drawn = performance.now() - start;
          const entry = performance.getEntriesByType("resource")
              .filter((e) => e.name.includes("/api/chart/kline") && e.startTime >= start).pop();
          resolve({ drawn, reply: entry ? entry.responseEnd - start : NaN });
        }));
      } else {
        requestAnimationFrame(check);
      }
    };
    check();
  }));
  const count = await page.evaluate(() => Number(document.body.dataset.bars));
  await context.close();
  return { ms: elapsed.drawn, reply: elapsed.reply, count };
}

const cloud = await startSampleCloud(buildDir);
const serve = await startServe(buildDir, { env: { VEXOR_KLINE_CLOUD_API: cloud.base } });
const browser = await launchBrowser();
try {
  for (const bars of [500, 2000]) {
    const times = [];
    const replies = [];
    let drawn = 0;
    for (let round = 0; round < ROUNDS; round += 1) {
      const { ms, reply, count } = await drawTime(browser, serve.url, bars);
      times.push(ms);
      replies.push(reply);
      drawn = count;
    }
    times.sort((a, b) => a - b);
    replies.sort((a, b) => a - b);
    console.log(`${bars} bars asked, ${drawn} drawn: median ${times[ROUNDS >> 1].toFixed(1)} ms, ` +
        `best ${times[0].toFixed(1)} ms, worst ${times[ROUNDS - 1].toFixed(1)} ms; ` +
        `of which the reply arrived after a median ${replies[ROUNDS >> 1].toFixed(1)} ms`);
  }
} finally {
  await browser.close();
  await serve.stop();
  await cloud.stop();
}
