// Time from asking for a security's K-line to the drawn chart, for 500 and
// 2,000 daily bars, in Debian's Chromium against serve mode and the sample
// cloud; beside it, the anchor of the same run: a bare chart of the library
// that fetches the same bars from the same route and draws candles and
// volume, nothing else. Both from the request (the page also looks the code
// up first) and from the reply's arrival, which leaves the drawing alone.
// The chart page is timed twice: with the indicators it opens with (MA and
// MACD), and loaded: five overlays on the price chart and three sub-panes.
// Beside the loaded page, what the library itself costs for its lines: the
// bare chart with each line of the loaded page as a series of the library's
// own and the same values, worked out before the clock starts, so that it
// times the library's work for them and nothing of the page's. (The page
// hands the library one series per pane for its indicator lines, and paints
// them itself.)
// Usage: node bench/page_bench.mjs [BUILD_DIR]
import { launchBrowser, returningUser, startSampleCloud, startServe } from "../tests/page/harness.mjs";
import { INDICATORS, computeIndicator } from "../web/chart/indicators.js";
import { acceptBars } from "../web/chart/series.js";

const buildDir = process.argv[2] ?? "build";
const ROUNDS = 7;
const BARE_PATH = "/bench-bare-chart";

// The bare chart: the library, one fetch, two series, two frames.
const BARE_PAGE = `<!DOCTYPE html><html><head><meta charset="utf-8"></head>
<body style="margin:0;background:#0c1424"><div id="chart" style="position:absolute;inset:0"></div>
<script src="/kline/assets_lightweight-charts.standalone.production.js"></script>
<script>
// From the fetch to the second frame after the candles and what addMore
// puts beside them are in the chart.
const drawChart = async (path, addMore) => {
  const start = performance.now();
  const reply = await fetch(path, { cache: "no-store" });
  const body = await reply.json();
  const arrived = performance.getEntriesByType("resource").filter((e) => e.name.includes("/api/chart/kline")).pop().responseEnd;
  const charts = window.LightweightCharts;
  const chart = charts.createChart(document.getElementById("chart"), { autoSize: true });
  const candles = chart.addSeries(charts.CandlestickSeries);
  const time = (bar) => Date.parse(bar.date + "T00:00:00Z") / 1000;
  candles.setData(body.bars.map((b) => ({ time: time(b), open: b.open, high: b.high, low: b.low, close: b.close })));
  addMore(chart, charts, body.bars, time);
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const end = performance.now();
  return { ms: end - start, draw: end - arrived, count: body.bars.length };
};
window.drawBare = (path) => drawChart(path, (chart, charts, bars, time) => {
  chart.addSeries(charts.HistogramSeries, {}, 1).setData(bars.map((b) => ({ time: time(b), value: b.volume })));
});
// The same chart with the series of window.floorSeries instead of the
// volume, each { pane, kind, options, points } with its points ready.
window.drawFloor = (path) => drawChart(path, (chart, charts) => {
  const kinds = { line: charts.LineSeries, histogram: charts.HistogramSeries };
  for (const { pane, kind, options, points } of window.floorSeries) {
    chart.addSeries(kinds[kind], options, pane).setData(points);
  }
});
</script></body></html>`;

const LOADED = { overlays: ["ma", "expma", "boll", "sar", "ene"], panes: ["vol", "macd", "kdj"] };

// The chart page: from the key press that asks for 600519 to the second
// frame after the page has put its bars into the chart. `indicators`, when
// given, is the indicator choice that the page finds stored.
async function pageDrawTime(browser, url, bars, indicators = null) {
  // A returning user's page: it opens nothing by itself, as the first
  // launch would.
  const context = await returningUser(await browser.newContext({ viewport: { width: 1440, height: 860 } }));
  if (indicators) {
    await context.addInitScript((choice) => localStorage.setItem("corvanel.indicators", choice), JSON.stringify(indicators));
  }
  const page = await context.newPage();
  await page.route(/\/api\/chart\/kline\?/, (route) => {
    const asked = new URL(route.request().url());
    asked.searchParams.set("limit", String(bars));
    route.continue({ url: asked.toString() });
  });
  await page.goto(url);
  await page.waitForLoadState("networkidle");
  await page.locator("#securityInput").fill("600519");
  const timing = await page.evaluate(() => new Promise((resolve) => {
    const start = performance.now();
    const input = document.getElementById("securityInput");
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    const check = () => {
      if (Number(document.body.dataset.bars) > 0) {
        requestAnimationFrame(() => requestAnimationFrame(() => {
          const end = performance.now();
          const reply = performance.getEntriesByType("resource")
              .filter((e) => e.name.includes("/api/chart/kline") && e.startTime >= start).pop();
          resolve({ ms: end - start, draw: end - reply.responseEnd });
        }));
      } else {
        requestAnimationFrame(check);
      }
    };
    check();
  }));
  const count = await page.evaluate(() => Number(document.body.dataset.bars));
  await context.close();
  return { ...timing, count };
}

// The series that the loaded page draws besides the candles, with their
// values for `served` bars: the overlays on the price chart, a pane for each
// sub-pane indicator, and the volume pane unless VOL is one of them.
function floorSeries(served) {
  const { bars, times } = acceptBars(served);
  const rise = (i) => bars[i].close >= bars[i].open;
  const series = [];
  const add = (pane, kind, options, values, colour = null) => {
    const points = [];
    values.forEach((value, i) => {
      if (value === null) return;
      points.push(colour ? { time: times[i], value, color: colour(i, value) } : { time: times[i], value });
    });
    series.push({ pane, kind, options: { priceLineVisible: false, lastValueVisible: false, ...options }, points });
  };
  const volumeColour = (i) => (rise(i) ? "rgba(239, 83, 80, 0.6)" : "rgba(38, 166, 154, 0.6)");
  const panes = LOADED.panes.includes("vol") ? LOADED.panes : ["", ...LOADED.panes];
  if (panes[0] === "") add(1, "histogram", {}, bars.map((bar) => bar.volume), volumeColour);
  const place = (id, pane) => {
    const values = computeIndicator(id, bars);
    for (const line of INDICATORS.find((i) => i.id === id).lines) {
      if (id === "vol" && line.key === "vol") add(pane, "histogram", {}, values.vol, volumeColour);
      else if (id === "macd" && line.key === "bar") add(pane, "histogram", {}, values.bar, (_, v) => (v >= 0 ? "#ef5350" : "#26a69a"));
      else if (id === "sar") add(pane, "line", { lineVisible: false, pointMarkersVisible: true, pointMarkersRadius: 1.5 }, values[line.key]);
      else add(pane, "line", { lineWidth: 1, crosshairMarkerVisible: false }, values[line.key]);
    }
  };
  for (const id of LOADED.overlays) place(id, 0);
  panes.forEach((id, i) => id && place(id, 1 + i));
  return series;
}

async function bareDrawTime(browser, serve, bars, { floor = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 860 } });
  const page = await context.newPage();
  await page.goto(serve.url);  // the gate's cookie, for the route below
  await page.route(`${serve.origin}${BARE_PATH}`, (route) => route.fulfill({ contentType: "text/html", body: BARE_PAGE }));
  await page.goto(`${serve.origin}${BARE_PATH}`);
  const path = `/api/chart/kline?code=600519&type=stock&period=day&limit=${bars}`;
  if (floor) {
    const served = await page.evaluate(async (p) => (await (await fetch(p, { cache: "no-store" })).json()).bars, path);
    await page.evaluate((series) => { window.floorSeries = series; }, floorSeries(served));
  }
  const result = await page.evaluate((p) => (window.floorSeries ? window.drawFloor(p) : window.drawBare(p)), path);
  await context.close();
  return result;
}

function median(values) {
  return [...values].sort((a, b) => a - b)[values.length >> 1];
}

const cloud = await startSampleCloud(buildDir);
const serve = await startServe(buildDir, { env: { VEXOR_KLINE_CLOUD_API: cloud.base } });
const browser = await launchBrowser();
try {
  for (const bars of [500, 2000]) {
    const page = [];
    const loaded = [];
    const bare = [];
    const floor = [];
    let drawn = 0;
    for (let round = 0; round < ROUNDS; round += 1) {
      // Alternating, so that no side gets the warmer browser.
      const shown = await pageDrawTime(browser, serve.url, bars);
      page.push(shown);
      drawn = shown.count;
      loaded.push(await pageDrawTime(browser, serve.url, bars, LOADED));
      bare.push(await bareDrawTime(browser, serve, bars));
      floor.push(await bareDrawTime(browser, serve, bars, { floor: true }));
    }
    for (const [what, key] of [["asked to drawn", "ms"], ["reply to drawn", "draw"]]) {
      const bareMs = median(bare.map((r) => r[key]));
      for (const [name, runs] of [["chart page", page], ["with 5 overlays and 3 sub-panes", loaded],
        ["bare library with the loaded page's lines, a series each", floor]]) {
        const pageMs = median(runs.map((r) => r[key]));
        console.log(`${bars} bars (${drawn} drawn), ${what}: ${name} median ${pageMs.toFixed(1)} ms, ` +
            `bare chart median ${bareMs.toFixed(1)} ms, ratio ${(pageMs / bareMs).toFixed(2)}`);
      }
    }
  }
} finally {
  await browser.close();
  await serve.stop();
  await cloud.stop();
}
