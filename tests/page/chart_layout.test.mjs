// The chart page's layout at the window's minimum size and two common ones,
// the ATR channel's labels, the trend-life panel's lines, and the keyboard
// help: `corvanel --serve` on the sample cloud, in Debian's Chromium.

import assert from "node:assert/strict";
import { after, afterEach, before, describe, it } from "node:test";
import { axisPixels, eventually, returningUser, screenshotPath, startWorkstation, watchPage } from "./harness.mjs";

const SIZES = [[980, 580], [1280, 720], [1920, 1080]];
// The axis-label colours of the channel's levels.
const LEVEL_COLOURS = [[255, 105, 127], [255, 195, 102], [91, 221, 174]];
const FAILED_LOAD = /^Failed to load resource: the server responded with a status of (422|503)/;

function problems(seen) {
  return [...seen.pageErrors, ...seen.consoleErrors.filter((m) => !FAILED_LOAD.test(m))];
}

// Pixels of each colour in two strips of the price pane's plot, 120 px wide:
// at its right edge, where the latest bars are, and in its middle.
function plotStrips(page, colours) {
  return page.evaluate((wanted) => {
    const canvases = [...document.querySelectorAll("#chart canvas")];
    const plot = canvases.reduce((a, b) => (a.width * a.height >= b.width * b.height ? a : b));
    const count = (x) => wanted.map(([r, g, b]) => {
      let n = 0;
      for (const canvas of canvases.filter((c) => c.width === plot.width && c.height === plot.height)) {
        const { data } = canvas.getContext("2d").getImageData(x, 0, 120, canvas.height);
        for (let i = 0; i < data.length; i += 4) {
          if (Math.abs(data[i] - r) < 4 && Math.abs(data[i + 1] - g) < 4 && Math.abs(data[i + 2] - b) < 4) ++n;
        }
      }
      return n;
    });
    return { right: count(plot.width - 120), middle: count((plot.width >> 1) - 60) };
  }, colours);
}

function overlaps(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

describe("chart page layout", () => {
  let station;
  let context;

  before(async () => {
    station = await startWorkstation(["--today", "2021-11-26"]);
  });

  after(() => station?.stop());

  afterEach(() => context?.close());

  async function pageOf(width, height, { firstLaunch = false } = {}) {
    context = await station.browser.newContext({ viewport: { width, height } });
    if (!firstLaunch) await returningUser(context);
    const page = await context.newPage();
    const seen = watchPage(page);
    await page.goto(station.serve.url, { waitUntil: "load" });
    return { page, seen };
  }

  async function open(page, code) {
    await page.locator("#securityInput").fill(code);
    await page.locator("#securityInput").press("Enter");
    await page.waitForFunction((c) => document.getElementById("securityInput").value === c &&
                                      Number(document.body.dataset.bars) > 0 &&
                                      document.querySelectorAll("#atrBody tr").length === 5 &&
                                      !document.getElementById("trendBody").textContent.includes("正在计算"), code);
  }

  for (const [width, height] of SIZES) {
    it(`fits at ${width} × ${height}: one tool-bar row, one line per data-box group, nothing over the bars`, async () => {
      const { page, seen } = await pageOf(width, height);
      await open(page, "600519");
      await page.locator("#bollToggle").click();
      await page.waitForFunction(() => document.querySelector("#dataBox .boll"));
      const layout = await page.evaluate(() => {
        const box = (node) => node.getBoundingClientRect().toJSON();
        const toolbar = document.querySelector(".toolbar");
        return {
          toolbar: box(toolbar),
          tools: [...toolbar.children].filter((c) => !c.classList.contains("info"))
            .map((c) => ({ name: c.id || c.className, ...box(c) })),
          rows: [...document.querySelectorAll("#dataBox .row")].map((row) => ({ name: row.className, ...box(row) })),
          averages: ["ma5", "ma60"].map((name) => box(document.querySelector(`#dataBox .${name}`))),
          chart: box(document.getElementById("chart")),
          credits: box(document.getElementById("credits")),
          overflow: document.documentElement.scrollWidth - window.innerWidth,
          logo: document.querySelectorAll("#chart a").length,
        };
      });
      assert.ok(layout.toolbar.height < 50, `tool bar ${layout.toolbar.height} px high: one row`);
      for (const tool of layout.tools) {
        assert.ok(tool.top >= layout.toolbar.top && tool.bottom <= layout.toolbar.bottom, `${tool.name} in the row`);
        assert.ok(tool.right <= width, `${tool.name} ends at ${tool.right}`);
      }
      assert.equal(layout.overflow, 0);
      assert.deepEqual(layout.rows.map((row) => row.name), ["row prices", "row volumes", "row boll", "row indicator macd"]);
      for (const row of layout.rows) {
        assert.ok(row.height < 22, `${row.name} is one line (${row.height} px)`);
        assert.ok(row.right <= layout.chart.right - 60, `${row.name} clear of the price axis`);
      }
      assert.equal(layout.averages[0].top, layout.averages[1].top, "MA60 on the line of MA5");
      // The library's own mark is off; its notice and link stand beside the chart.
      assert.equal(layout.logo, 0);
      assert.equal(await page.locator("#credits a[href='https://www.tradingview.com/']").count(), 1);
      assert.equal(overlaps(layout.credits, layout.chart), false);
      // The channel's levels carry no words over the latest bars: the right
      // strip holds no more of their colours than a strip of dashed line.
      const strips = await eventually(() => plotStrips(page, LEVEL_COLOURS), (s) => s.middle.every((n) => n > 0));
      LEVEL_COLOURS.forEach((colour, i) => {
        assert.ok(strips.middle[i] > 0, `a dashed line of ${colour}`);
        assert.ok(strips.right[i] <= strips.middle[i] * 1.5 + 30, `${colour}: ${JSON.stringify(strips)}`);
      });
      await page.waitForTimeout(200);
      await page.screenshot({ path: screenshotPath(`layout-${width}x${height}`) });
      assert.deepEqual(problems(seen), []);
    });
  }

  it("keeps the channel levels off the price axis, near them and far back, and rounds each price once", async () => {
    const { page, seen } = await pageOf(1280, 720);
    // 300750 traded far above its channel two years back.
    await open(page, "300750");
    // The dashed lines are drawn; the axis carries none of their colours.
    const strips = await eventually(() => plotStrips(page, LEVEL_COLOURS), (s) => s.middle.every((n) => n > 0));
    assert.ok(strips.middle.every((n) => n > 0), JSON.stringify(strips));
    assert.deepEqual(await axisPixels(page, LEVEL_COLOURS), [0, 0, 0]);
    await page.locator("#chart").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("Home");
    await page.waitForFunction(() => !document.getElementById("barInfo").textContent.includes("正在加载"));
    await page.waitForTimeout(300);
    assert.deepEqual(await axisPixels(page, LEVEL_COLOURS), [0, 0, 0], "no label piles up at the axis's edge");

    // 2086.395 is stored a hair below itself; it shows as 2086.40.
    const channel = {
      code: "600519", source_date: "2021-11-26", open: 2086.39, close: 2086.4, pivot: 2086.395, atr14: 30.125,
      atr_pct: 1.444, market_risk: "未接入", limit_down: 1877.76, limit_up: 2295.04,
      levels: { upper_2: 2116.52, upper_1: 2101.4575, lower_1: 2071.3325, lower_2: 2065.3075 },
    };
    await page.route("**/api/client/atr-channel?*", (route) => route.fulfill({
      json: { ok: true, channel, data_status: { state: "fresh" }, cached: false },
    }));
    await open(page, "600519");
    await page.waitForFunction(() => document.getElementById("atrBody").textContent.includes("2086"));
    const rows = (await page.locator("#atrBody tr").allInnerTexts()).map((r) => r.replace(/\s+/g, " ").trim());
    assert.deepEqual(rows, ["上沿二级 ¥2116.52", "上沿一级 ¥2101.46", "中枢 ¥2086.40", "下沿一级 ¥2071.33", "下沿二级 ¥2065.31"]);
    assert.equal((await page.locator("#atrLegend").innerText()).replace(/\s+/g, " ").trim(),
                 "ATR通道 上二 2116.52 上一 2101.46 中枢 2086.40 下一 2071.33 下二 2065.31");
    assert.match(await page.locator("#atrBody dl").innerText(), /¥30\.13（1\.4%）/);
    assert.deepEqual(problems(seen), []);
  });

  it("keeps the trend-life lines whole: dates unbroken, the value past the axis marked at its end, no empty peer list", async () => {
    const { page, seen } = await pageOf(980, 580);
    const histogram = { min: 2, display_max: 34, max: 60, sample_size: 80, overflow_count: 4,
                        buckets: Array.from({ length: 16 }, (_, k) => ({ start: 2 + 2 * k, end: 4 + 2 * k, count: 5, share_pct: 6.25 })) };
    const level = {
      level: "short", level_label: "短期", direction: "up", state: "ready", start_date: "2021-09-01", start_price: 18.2,
      trading_days: 58, amplitude_pct: 12.5, current_amplitude_pct: 10.1, counter_move_pct: 2.1, threshold_pct: 5, phase: "continuing",
      statistics: { sample_size: 80, peer_count: 0, sufficient: false, duration_percentile: 99, amplitude_percentile: 60,
                    position_label: "罕见的长寿趋势", distributions: { duration: histogram, amplitude: histogram } },
      max_single_peer_share: 0,
    };
    await page.route("**/api/trend-life", (route) => route.fulfill({
      json: {
        ok: true, cached: true, stale: false, calculation_mode: "local",
        result: { data_date: "2021-11-26", reference_date: "2021-11-19", peer_scope_label: "同一行业", peer_count: 0,
                  candidate_count: 24, peers: [], levels: [level] },
      },
    }));
    await open(page, "600519");
    await page.waitForFunction(() => document.querySelector("#trendBody .hist"));

    // Each piece of the source line stays on one line, the dates whole.
    const pieces = await page.locator("#trendBody .facts .fact").evaluateAll((spans) =>
      spans.map((span) => ({ text: span.textContent, lines: span.getClientRects().length })));
    assert.deepEqual(pieces.map((p) => p.text), ["来源：本地计算（结果缓存）", "数据日 2021-11-26", "参考库 2021-11-19"]);
    for (const piece of pieces) assert.equal(piece.lines, 1, piece.text);
    const source = await page.locator("#trendBody .facts").boundingBox();
    assert.ok(source.height > 20, "the side panel is narrow enough here for the line to wrap");

    // 58 days lies past the histogram's 34: the caret sits at its right end,
    // the words inside it.
    const marker = await page.locator("#trendBody .hist").first().evaluate((hist) => {
      const bars = hist.querySelector(".bars").getBoundingClientRect();
      const caret = hist.querySelector(".marker .caret").getBoundingClientRect();
      const words = hist.querySelector(".marker span").getBoundingClientRect();
      return { left: bars.left, right: bars.right, caret: caret.left + caret.width / 2,
               wordsLeft: words.left, wordsRight: words.right, text: hist.querySelector(".marker span").textContent };
    });
    assert.ok(Math.abs(marker.caret - marker.right) <= 1, JSON.stringify(marker));
    assert.ok(marker.wordsRight <= marker.right + 0.5 && marker.wordsLeft >= marker.left, JSON.stringify(marker));
    assert.equal(marker.text, "当前 58.0天（超出显示范围）");
    // 12.5 % lies in the bucket 12–14, the sixth: the caret is over it.
    const inside = await page.locator("#trendBody .hist").nth(1).evaluate((hist) => {
      const bucket = hist.querySelectorAll(".bars i")[5].getBoundingClientRect();
      const caret = hist.querySelector(".marker .caret").getBoundingClientRect();
      return { from: bucket.left, to: bucket.right, caret: caret.left + caret.width / 2,
               marked: [...hist.querySelectorAll(".bars i")].findIndex((i) => i.classList.contains("current")) };
    });
    assert.equal(inside.marked, 5);
    assert.ok(inside.caret >= inside.from - 1 && inside.caret <= inside.to + 1, JSON.stringify(inside));

    assert.equal(await page.locator("#trendBody dd.peers").innerText(), "0 只（候选 24）");
    await page.locator("#trendSection").scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshotPath("trend-life-narrow") });
    assert.deepEqual(problems(seen), []);
  });

  it("opens 上证指数 on the very first launch, says beside it that typing opens the wizard, and lists every key on F1 or ?", async () => {
    const { page, seen } = await pageOf(1280, 720, { firstLaunch: true });
    await page.waitForFunction(() => document.getElementById("titleSecurity").textContent === "示例上证指数（000001 · 指数）" &&
                                     Number(document.body.dataset.bars) > 0 && document.getElementById("notice").hidden);
    const hint = page.locator("#firstHint");
    assert.equal(await hint.isVisible(), true);
    assert.match(await hint.innerText(), /直接键入代码、名称或拼音首字母即可打开键盘精灵/);
    const [hintBox, dataBox] = [await hint.boundingBox(), await page.locator("#dataBox").boundingBox()];
    assert.equal(overlaps(hintBox, dataBox), false);
    await page.screenshot({ path: screenshotPath("first-launch") });

    await page.keyboard.press("F1");
    const help = page.locator("#helpDialog");
    assert.equal(await help.isVisible(), true);
    const rows = await page.locator("#helpList tr").evaluateAll((trs) =>
      trs.map((tr) => [tr.querySelector("th").textContent, tr.querySelector("td").textContent]));
    for (const [key, what] of rows) assert.ok(what.length > 2, key);
    const keys = rows.map(([key]) => key).join(" ");
    for (const key of ["←", "→", "↑", "↓", "Home", "End", "PgUp", "PgDn", "F5", "F8", "F9", "Esc", "F1", "?"]) {
      assert.ok(keys.includes(key), key);
    }
    await page.screenshot({ path: screenshotPath("help") });
    await page.keyboard.press("Escape");
    assert.equal(await help.isVisible(), false);
    await page.keyboard.press("?");
    assert.equal(await help.isVisible(), true);
    await page.locator("#helpDialog [data-close]").click();
    assert.equal(await help.isVisible(), false);
    // In a text box, ? is a character.
    await page.locator("#securityInput").focus();
    await page.keyboard.press("?");
    assert.equal(await help.isVisible(), false);

    // Later launches open the last security shown, without the hint.
    await open(page, "600519");
    await page.waitForFunction(() => document.getElementById("titleSecurity").textContent.includes("600519"));
    await page.reload({ waitUntil: "load" });
    await page.waitForFunction(() => document.getElementById("titleSecurity").textContent.includes("600519") &&
                                     Number(document.body.dataset.bars) > 0);
    assert.equal(await hint.isVisible(), false);
    assert.deepEqual(problems(seen), []);
  });
});
