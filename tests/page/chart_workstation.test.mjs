// The chart page as a workstation: `corvanel --serve` on the sample cloud, in
// Debian's Chromium. Securities, periods, search, history paging, the ATR
// channel, trend life, settings, and what the page shows once the cloud is
// gone. Screenshots of the main states go to the build folder (harness.mjs).

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { fixed } from "../../web/chart/format.js";
import { axisPixels, eventually, screenshotPath, startWorkstation, watchPage } from "./harness.mjs";

// The sample cloud's "today": 600519 has years of daily bars by then, while
// the Beijing stock 830799, listed on 2021-11-15, has only ten.
const CLOUD_TODAY = "2021-11-26";
const SHORT_HISTORY_CODE = "830799";
// Chromium reports every non-2xx fetch on the console; where a test expects
// one, only those reports are allowed.
const FAILED_LOAD = /^Failed to load resource: the server responded with a status of (400|422|500|503)/;

function screenshot(page, name) {
  return page.screenshot({ path: screenshotPath(name) });
}

// Pixels of the rising red and the falling green in each chart canvas, with
// the canvas's place on the page; the volume bars are the same hues, blended.
function chartColours(page) {
  return page.evaluate(() => [...document.querySelectorAll("#chart canvas")].map((canvas) => {
    const box = canvas.getBoundingClientRect();
    const { data } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
    let red = 0;
    let green = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
      if (r > 120 && r > g + 60 && r > b + 50) ++red;
      if (g > 90 && g > r + 50 && b > r + 30 && Math.abs(g - b) < 40) ++green;
    }
    return { top: box.top, left: box.left, width: box.width, height: box.height, red, green };
  }));
}

// What the page reported beyond Chromium's notes on failed statuses: the
// trend-life route answers 503 here, having no reference library and no
// cloud trend endpoint.
function problems(seen) {
  return [...seen.pageErrors, ...seen.consoleErrors.filter((m) => !FAILED_LOAD.test(m))];
}

function settled(page) {
  return page.waitForFunction(() => {
    const notice = document.getElementById("notice");
    return (notice.hidden || notice.classList.contains("error") || !document.body.dataset.bars) &&
           !document.getElementById("atrBody").textContent.includes("正在计算");
  });
}

// The chart's own K-line answers, not the two daily bars of a quote in the
// header or the quote list.
function isChartKline(response, part) {
  const url = response.url();
  return url.includes("/api/chart/kline") && url.includes(part) && !/[?&]limit=2(&|$)/.test(url);
}

function barCount(page) {
  return page.evaluate(() => Number(document.body.dataset.bars || 0));
}

async function openCode(page, code) {
  const reply = page.waitForResponse((r) => isChartKline(r, `code=${code}`));
  await page.locator("#securityInput").fill(code);
  await page.locator("#securityInput").press("Enter");
  const answer = await reply;
  await page.waitForFunction(() => document.getElementById("notice").hidden ||
                                   document.getElementById("notice").classList.contains("error"));
  return answer;
}

describe("chart workstation on the sample cloud", () => {
  let station;
  let cloud;
  let serve;
  let context;

  before(async () => {
    station = await startWorkstation(["--today", CLOUD_TODAY]);
    ({ cloud, serve } = station);
    // One context throughout: its local storage keeps the watch list,
    // the drawings and the last security, as the desktop window's does.
    context = await station.browser.newContext({ viewport: { width: 1440, height: 860 } });
  });

  after(async () => {
    await context?.close();
    await station?.stop();
  });

  async function openPage() {
    const page = await context.newPage();
    const seen = watchPage(page);
    await page.goto(serve.url, { waitUntil: "load" });
    await settled(page);
    return { page, seen };
  }

  it("opens 600519 by code with candles, volume, averages, a data box and a fresh badge", async () => {
    const { page, seen } = await openPage();
    const reply = await openCode(page, "600519");
    const body = await reply.json();
    assert.equal(reply.status(), 200);
    assert.equal(body.cached, false);

    await page.waitForFunction(() => document.getElementById("titleSecurity").textContent.includes("示例茅台"));
    assert.equal(await barCount(page), body.bars.length);
    assert.equal(await page.locator("#statusBadge").getAttribute("data-state"), "fresh");
    assert.match(await page.locator("#statusBadge").innerText(), /^云端 \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
    assert.equal(await page.locator("#staleBand").isVisible(), false);

    // Red and green candles in the price pane, and the same hues lower down in the volume pane.
    // The library paints on the next animation frame: poll until it has.
    // Each pane has a canvas for the series and one above it for the
    // crosshair: the pane's colours are those of the richer one.
    let canvases;
    let pricePane;
    let volumePane;
    const richest = (list) => list.reduce((a, b) => (a.red + a.green >= b.red + b.green ? a : b));
    for (let tries = 0; tries < 50; ++tries) {
      canvases = (await chartColours(page)).filter((c) => c.width > 300);
      const tallest = Math.max(...canvases.map((c) => c.height));
      pricePane = richest(canvases.filter((c) => c.height === tallest));
      const below = canvases.filter((c) => c.top >= pricePane.top + pricePane.height - 2 && c.height > 40);
      volumePane = below.length ? richest(below.filter((c) => c.top === Math.min(...below.map((b) => b.top)))) : null;
      if (pricePane.red > 30 && volumePane?.red > 30) break;
      await page.waitForTimeout(200);
    }
    assert.ok(pricePane.red > 30 && pricePane.green > 30, JSON.stringify(pricePane));
    assert.ok(volumePane && volumePane.red > 30 && volumePane.green > 30, JSON.stringify(canvases));

    // The data box follows the keyboard crosshair one bar at a time.
    const box = page.locator("#dataBox");
    const last = body.bars[body.bars.length - 1];
    assert.equal(await box.getAttribute("data-index"), String(body.bars.length - 1));
    assert.match(await box.innerText(), new RegExp(`${last.date}[\\s\\S]*开[\\s\\S]*${fixed(last.open)}`));
    for (const label of ["高", "低", "收", "涨跌", "涨跌幅", "量", "额", "MA5", "MA60"]) {
      assert.ok((await box.innerText()).includes(label), label);
    }
    await page.locator("#chart").click({ position: { x: 5, y: 5 } });
    await page.mouse.move(0, 0);
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await box.getAttribute("data-index"), String(body.bars.length - 3));
    const previous = body.bars[body.bars.length - 3];
    const change = previous.close - body.bars[body.bars.length - 4].close;
    assert.ok((await box.innerText()).includes(previous.date));
    assert.ok((await box.innerText()).includes(`${change > 0 ? "+" : ""}${fixed(change)}`));
    await page.keyboard.press("ArrowRight");
    assert.equal(await box.getAttribute("data-index"), String(body.bars.length - 2));

    await screenshot(page, "fresh");
    assert.deepEqual(problems(seen), []);
    await page.close();
  });

  it("switches to 周, to 5 分 and cycles periods with F8", async () => {
    const { page, seen } = await openPage();
    await page.waitForFunction(() => Number(document.body.dataset.bars) > 0);
    const cases = [
      { button: "周", query: "period=week", answer: "week", stamp: /^\d{4}-\d{2}-\d{2}$/ },
      { button: "5分", query: "period=5", answer: "5", stamp: /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/ },
    ];
    for (const { button, query, answer, stamp } of cases) {
      const reply = page.waitForResponse((r) => r.url().includes("/api/chart/kline") && r.url().includes(query));
      await page.locator("#periods button", { hasText: new RegExp(`^${button}$`) }).click();
      const body = await (await reply).json();
      assert.equal(body.period, answer);
      await page.waitForFunction((n) => Number(document.body.dataset.bars) === n, body.bars.length);
      assert.equal(await page.locator("#periods button[aria-pressed=true]").innerText(), button);
      const first = (await page.locator("#dataBox .row span").first().innerText()).trim();
      assert.match(first, stamp);
    }
    const reply = page.waitForResponse((r) => r.url().includes("/api/chart/kline") && r.url().includes("period=15"));
    await page.locator("body").press("F8");
    assert.equal((await (await reply).json()).period, "15");
    assert.equal(await page.locator("#periods button[aria-pressed=true]").innerText(), "15分");
    // Back to daily for the tests that follow.
    await page.locator("#periods button", { hasText: /^日$/ }).click();
    await page.waitForFunction(() => document.getElementById("barInfo").textContent.includes("根"));
    assert.deepEqual(problems(seen), []);
    await page.close();
  });

  it("finds a security by name, and by letters typed anywhere through the wizard", async () => {
    const { page, seen } = await openPage();
    await page.waitForFunction(() => Number(document.body.dataset.bars) > 0);
    const search = page.waitForResponse((r) => r.url().includes("/api/chart/search"));
    await page.locator("#securityInput").fill("示例保险");
    await page.locator("#securityInput").press("Enter");
    assert.equal((await search).status(), 200);
    await page.waitForFunction(() => document.getElementById("titleSecurity").textContent.includes("601318"));
    assert.match(await page.locator("#titleSecurity").innerText(), /示例保险/);

    // Letters typed on the chart open the wizard; ↓ and Enter open the second match.
    await page.locator("#chart").click({ position: { x: 5, y: 5 } });
    await page.keyboard.type("SL");
    const wizard = page.locator("#wizard");
    await wizard.waitFor({ state: "visible" });
    assert.equal(await page.locator("#wizardInput").inputValue(), "SL");
    await page.waitForFunction(() => document.querySelectorAll("#wizardList li").length >= 2);
    const items = await page.locator("#wizardList li").allInnerTexts();
    assert.ok(items.length <= 10, String(items.length));
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.locator("#wizardList li[aria-selected=true]").innerText(), items[1]);
    const code = items[1].match(/\d{6}/)[0];
    await page.keyboard.press("Enter");
    assert.equal(await wizard.isVisible(), false);
    await page.waitForFunction((c) => document.getElementById("titleSecurity").textContent.includes(c), code);

    // Esc closes it without opening anything.
    await page.keyboard.press("6");
    await wizard.waitFor({ state: "visible" });
    await page.keyboard.press("Escape");
    assert.equal(await wizard.isVisible(), false);
    assert.ok((await page.locator("#recentList").innerText()).includes("601318"));
    assert.deepEqual(problems(seen), []);
    await page.close();
  });

  it("loads older bars with end_date when scrolled past the first bar", async () => {
    const { page, seen } = await openPage();
    await openCode(page, "600519");
    const count = await barCount(page);
    const earliest = await page.evaluate(() => document.body.dataset.earliest);
    const older = page.waitForRequest((r) => r.url().includes("end_date="));
    await page.locator("#chart").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("Home");
    const url = new URL((await older).url());
    assert.equal(url.searchParams.get("end_date"), earliest);
    await page.waitForFunction((n) => Number(document.body.dataset.bars) > n, count);
    const now = await page.evaluate(() => document.body.dataset.earliest);
    assert.ok(now < earliest, `${now} < ${earliest}`);
    // The bars stay in order without repeats across the join.
    const info = await page.locator("#barInfo").innerText();
    assert.match(info, new RegExp(`^${await barCount(page)} 根 · ${now}`));
    assert.deepEqual(problems(seen), []);
    await page.close();
  });

  it("draws the five ATR levels as price lines with a legend and a table, behind the ATR switch, and shows a 422 message", async () => {
    const { page, seen } = await openPage();
    const channelReply = page.waitForResponse((r) => r.url().includes("/api/client/atr-channel") && r.url().includes("600519"));
    await openCode(page, "600519");
    const { channel } = await (await channelReply).json();
    await page.waitForFunction(() => document.querySelectorAll("#atrBody tr").length === 5);
    const rows = await page.locator("#atrBody tr").allInnerTexts();
    const expected = [
      ["上沿二级", channel.levels.upper_2], ["上沿一级", channel.levels.upper_1], ["中枢", channel.pivot],
      ["下沿一级", channel.levels.lower_1], ["下沿二级", channel.levels.lower_2],
    ];
    assert.deepEqual(rows.map((r) => r.replace(/\s+/g, " ").trim()),
                     expected.map(([label, price]) => `${label} ¥${fixed(price)}`));
    const facts = await page.locator("#atrBody dl").innerText();
    assert.ok(facts.includes(`¥${fixed(channel.atr14)}（${fixed(channel.atr_pct, 1)}%）`), facts);
    assert.ok(facts.includes(`¥${fixed(channel.limit_down)} ~ ¥${fixed(channel.limit_up)}`), facts);
    assert.ok(facts.includes(channel.source_date), facts);
    // The price pane's legend line names the levels; the axis keeps the
    // last price and the crosshair's label, none of theirs.
    const legend = `ATR通道 上二 ${fixed(channel.levels.upper_2)} 上一 ${fixed(channel.levels.upper_1)} ` +
                   `中枢 ${fixed(channel.pivot)} 下一 ${fixed(channel.levels.lower_1)} 下二 ${fixed(channel.levels.lower_2)}`;
    const shownLegend = () => page.locator("#atrLegend").innerText().then((text) => text.replace(/\s+/g, " ").trim());
    assert.equal(await shownLegend(), legend);
    const painted = await eventually(() => barCount(page), (n) => n > 0);
    assert.ok(painted > 0);
    await page.waitForTimeout(300);
    assert.deepEqual(await axisPixels(page, [[255, 105, 127], [91, 221, 174]]), [0, 0]);

    // The ATR switch takes the lines and the legend away, and is remembered;
    // weekly and monthly charts show none, with the switch at rest.
    const atr = page.locator("#atrToggle");
    assert.equal(await atr.getAttribute("aria-pressed"), "true");
    await atr.click();
    assert.equal(await atr.getAttribute("aria-pressed"), "false");
    assert.equal(await page.locator("#atrLegend").isVisible(), false);
    await page.reload({ waitUntil: "load" });
    await page.waitForFunction(() => document.querySelectorAll("#atrBody tr").length === 5);
    assert.equal(await atr.getAttribute("aria-pressed"), "false");
    assert.equal(await page.locator("#atrLegend").isVisible(), false);
    await atr.click();
    assert.equal(await shownLegend(), legend);
    await page.locator("#periods button", { hasText: /^周$/ }).click();
    await page.waitForFunction(() => document.getElementById("atrToggle").disabled &&
                                     document.querySelectorAll("#atrBody tr").length === 5);
    assert.equal(await atr.getAttribute("aria-pressed"), "false");
    assert.equal(await page.locator("#atrLegend").isVisible(), false);
    await page.locator("#periods button", { hasText: /^日$/ }).click();
    await page.waitForFunction(() => !document.getElementById("atrToggle").disabled &&
                                     !document.getElementById("atrLegend").hidden);
    assert.equal(await atr.getAttribute("aria-pressed"), "true");

    await openCode(page, SHORT_HISTORY_CODE);
    await page.waitForFunction(() => document.querySelector("#atrBody .error"));
    assert.equal(await page.locator("#atrBody .error").innerText(), "至少需要 15 根有效日 K 才能计算 ATR_14");
    // The library repaints on its next frame.
    assert.deepEqual(await eventually(() => axisPixels(page, [[255, 105, 127]]), (n) => n[0] === 0), [0]);
    assert.deepEqual(problems(seen), []);
    await page.close();
  });

  it("posts the daily bars shown for trend life and shows the route's error text", async () => {
    const { page, seen } = await openPage();
    await openCode(page, "300750");
    const posted = page.waitForRequest((r) => r.url().endsWith("/api/trend-life") && r.method() === "POST");
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/trend-life"));
    await openCode(page, "600519");
    const request = JSON.parse((await posted).postData());
    assert.equal(request.code, "600519");
    assert.equal(request.type, "stock");
    assert.equal(request.bars.length, await barCount(page));
    const reply = await answered;
    const body = await reply.json().catch(() => null);
    if (body && body.ok === true) {
      // A reference library is installed: the document as the route gave it.
      await page.waitForFunction(() => document.querySelectorAll("#trendBody .level").length > 0);
      const levels = body.result.levels.map((level) => level.level_label);
      assert.deepEqual(await page.locator("#trendBody .level h3").evaluateAll((hs) => hs.map((h) => h.textContent.split(" ")[0])), levels);
      assert.ok((await page.locator("#trendBody").innerText()).includes(String(body.result.peer_scope_label)));
      await page.locator("#trendSection").scrollIntoViewIfNeeded();
      await screenshot(page, "trend-life");
    } else {
      await page.waitForFunction(() => document.querySelector("#trendBody .error"));
      const shown = await page.locator("#trendBody .error").innerText();
      assert.equal(shown, body && body.error ? body.error : `趋势寿命接口暂不可用（HTTP ${reply.status()}）`);
    }
    assert.deepEqual(problems(seen), []);
    await page.close();
  });

  it("renders a ready trend-life document in words, with histograms and sources", async () => {
    // No trend reference library ships with the test tree, so the route cannot
    // produce a ready document here: this fixture stands in for its answer.
    const histogramOf = (min, width, counts) => ({
      min, display_max: min + width * 16, max: min + width * 17, sample_size: 120, overflow_count: 3,
      buckets: counts.map((count, k) => ({ start: min + k * width, end: min + (k + 1) * width, count, share_pct: count / 1.2 })),
    });
    const counts = [2, 6, 11, 16, 18, 15, 12, 10, 8, 6, 5, 3, 2, 2, 1, 0];
    const trendDoc = {
      security_id: "XSHG:600519", code: "600519", name: "示例茅台", data_date: "2021-11-26",
      dataset_version: "sample-1", reference_date: "2021-11-19", calculation_mode: "local",
      peer_scope: "same_industry", peer_scope_label: "同一行业、波动率相近", candidate_count: 24, peer_count: 12,
      peers: [{ stock_code: "XSHE:000858", volatility_60: 0.31, distance: 0.01 }],
      levels: [
        {
          stock_code: "XSHG:600519", level: "short", level_label: "短期", direction: "up", start_date: "2021-11-01",
          start_price: 1800.5, extreme_date: "2021-11-24", extreme_price: 1950, confirmation_date: null,
          trading_days: 19, amplitude_pct: 8.3, threshold_pct: 5, counter_move_pct: 1.6, current_price: 1918.8,
          status: "ongoing", current_amplitude_pct: 6.57, phase: "pullback", state: "ready",
          statistics: {
            sample_size: 120, peer_count: 12, sufficient: true, duration_percentile: 62.5, amplitude_percentile: 48.3,
            position_label: "历史常见区间",
            quantiles: {}, distributions: { duration: histogramOf(2, 2, counts), amplitude: histogramOf(1, 1.5, counts) },
            remaining_life: { sufficient: true, sample_size: 45, peer_count: 9, survival_rate_pct: 37.5,
                              method: "conditioned_on_surviving_to_current_day",
                              quantiles: { p25: 3, p50: 7, p75: 12, p90: 20 }, mean: 8.4 },
            joint_position: { method: "empirical_joint_survival", sufficient: true, population_size: 120,
                              matched_sample_size: 30, peer_count: 8, achievement_rate_pct: 25, percentile: 75,
                              criteria: { duration_gte: 19, amplitude_gte: 8.3 },
                              remaining_life: { method: "conditioned_on_joint_duration_and_amplitude", sufficient: true,
                                                sample_size: 30, peer_count: 8, quantiles: { p25: 2, p50: 5, p75: 9, p90: 14 }, mean: 6 } },
          },
          max_single_peer_share: 0.18,
        },
        { level: "medium", level_label: "中期", state: "data_insufficient" },
      ],
      disclaimer: "历史分位表示当前趋势在同类历史样本中的相对位置。",
      cached: false,
    };
    const { page, seen } = await openPage();
    await page.route("**/api/trend-life", (route) => route.fulfill({
      status: 200, contentType: "application/json; charset=utf-8",
      body: JSON.stringify({ ok: true, result: trendDoc, cached: false, stale: false, calculation_mode: "local" }),
    }));
    await openCode(page, "600519");
    await page.waitForFunction(() => document.querySelectorAll("#trendBody .level").length === 2);
    const text = await page.locator("#trendBody").innerText();
    for (const words of ["来源：本地计算", "短期 上升趋势", "2021-11-01 · ¥1800.50", "19 个交易日", "8.3%", "回调",
                         "62.5%", "48.3%", "历史常见区间", "120 笔 · 12 只 · 样本充足", "中位 7.0天", "存活率 37.5%",
                         "分位 75.0%", "30 / 120 笔", "数据不足：当前尚未形成可识别的中期趋势。", "同一行业、波动率相近",
                         "XSHE:000858", "历史分位表示当前趋势在同类历史样本中的相对位置。"]) {
      assert.ok(text.includes(words), words);
    }
    // Duration 19 days falls in bucket 8 (18–20); amplitude 8.3% in bucket 4 (7–8.5).
    const marked = await page.$$eval("#trendBody .hist .bars", (charts) =>
      charts.map((chart) => [...chart.children].findIndex((bar) => bar.classList.contains("current"))));
    assert.deepEqual(marked, [8, 4]);

    // A stored result is said to be one, with its reason.
    await page.unroute("**/api/trend-life");
    await page.route("**/api/trend-life", (route) => route.fulfill({
      status: 200, contentType: "application/json; charset=utf-8",
      body: JSON.stringify({ ok: true, result: trendDoc, cached: true, stale: true, fallback_error: "无法连接云端服务" }),
    }));
    await page.locator("#periods button", { hasText: /^周$/ }).click();
    await page.waitForFunction(() => document.getElementById("trendBody").textContent.includes("切换到“日”周期"));
    await page.locator("#periods button", { hasText: /^日$/ }).click();
    await page.waitForFunction(() => document.getElementById("trendBody").textContent.includes("本地成功缓存"));
    assert.ok((await page.locator("#trendBody").innerText()).includes("本地成功缓存（已过期，原因：无法连接云端服务）"));
    assert.deepEqual(problems(seen), []);
    await page.close();
  });

  it("keeps a watch list stepped with PgUp/PgDn, drawings per security, and F5 intraday", async () => {
    const { page, seen } = await openPage();
    await openCode(page, "600519");
    await page.locator("#watchToggle").click();
    await openCode(page, "300750");
    await page.locator("#watchToggle").click();
    assert.deepEqual((await page.locator("#watchList .code").allInnerTexts()), ["600519", "300750"]);
    await page.locator("#chart").click({ position: { x: 5, y: 5 } });
    // Each step has loaded its bars before the next: a click while a load
    // is still under way would land on the loading notice.
    for (const [key, code] of [["PageDown", "600519"], ["PageUp", "300750"]]) {
      const reply = page.waitForResponse((r) => isChartKline(r, `code=${code}`));
      await page.keyboard.press(key);
      await reply;
      await page.waitForFunction((c) => document.getElementById("securityInput").value === c, code);
      await settled(page);
    }

    // A horizontal line on 300750: kept across a reload, absent on 600519, removable.
    await page.locator("#drawTools [data-tool=hline]").click();
    const area = await page.locator("#chart").boundingBox();
    await page.mouse.move(area.x + area.width / 2, area.y + area.height * 0.3, { steps: 4 });
    await page.waitForTimeout(200);
    await page.mouse.click(area.x + area.width / 2, area.y + area.height * 0.3);
    await page.waitForFunction(() => document.querySelectorAll("#drawingList li").length === 1);
    assert.match(await page.locator("#drawingList li").innerText(), /水平线 ¥\d+\.\d{2}/);
    await page.reload({ waitUntil: "load" });
    await page.waitForFunction(() => Number(document.body.dataset.bars) > 0);
    assert.equal(await page.locator("#securityInput").inputValue(), "300750");
    assert.equal(await page.locator("#drawingList li").count(), 1);
    await openCode(page, "600519");
    assert.equal(await page.locator("#drawingList li").count(), 0);
    await openCode(page, "300750");
    await page.locator("#drawingList .remove").click();
    assert.equal(await page.locator("#drawingList li").count(), 0);

    // A segment takes two clicks on two bars.
    await page.locator("#drawTools [data-tool=segment]").click();
    for (const [fx, fy] of [[0.3, 0.6], [0.7, 0.4]]) {
      await page.mouse.move(area.x + area.width * fx, area.y + area.height * fy, { steps: 4 });
      await page.waitForTimeout(200);
      await page.mouse.click(area.x + area.width * fx, area.y + area.height * fy);
      await page.waitForTimeout(100);  // the second point comes quickly, as a user's does
    }
    await page.waitForFunction(() => document.querySelectorAll("#drawingList li").length === 1);
    assert.match(await page.locator("#drawingList li").innerText(), /^线段 \d{4}-\d{2}-\d{2} → \d{4}-\d{2}-\d{2}/);
    assert.equal(await page.locator("#drawTools [data-tool=segment]").getAttribute("aria-pressed"), "false");
    await page.locator("#drawingList .remove").click();

    // F5 shows today's minute line instead of reloading.
    const minutes = page.waitForResponse((r) => r.url().includes("/api/chart/kline") && r.url().includes("period=1&"));
    await page.locator("#chart").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("F5");
    const body = await (await minutes).json();
    const lastDate = body.bars[body.bars.length - 1].date;
    const today = body.bars.filter((bar) => bar.date === lastDate).length;
    await page.waitForFunction((n) => Number(document.body.dataset.bars) === n, today);
    assert.equal(await page.locator("#viewIntraday").getAttribute("aria-pressed"), "true");
    await page.keyboard.press("F5");
    await page.waitForFunction(() => document.getElementById("viewKline").getAttribute("aria-pressed") === "true");
    assert.deepEqual(problems(seen), []);
    await page.close();
  });

  it("saves and deletes the DeepSeek key through the route and shows its messages", async () => {
    const { page, seen } = await openPage();
    // Every reply's text is awaited before the page closes, also that of a
    // request still under way when the last message shows.
    const pending = [];
    let asked = 0;
    page.on("request", (r) => {
      if (r.url().endsWith("/api/client/ai-config")) ++asked;
    });
    page.on("response", (r) => {
      if (r.url().endsWith("/api/client/ai-config")) pending.push(r.text());
    });
    await page.locator("#settingsButton").click();
    await page.waitForFunction(() => document.getElementById("keyState").dataset.hasKey === "false");
    assert.match(await page.locator("#keyState").innerText(), /尚未保存 DeepSeek API Key/);
    assert.equal(await page.locator("#settingsDialog a[href='/help/deepseek-api-key']").count(), 1);

    const key = "sk-0123456789abcdefABCDEF";
    const cases = [
      { input: "not-a-key", status: 400 },
      { input: key, status: 500, message: "安全保存失败：当前系统不支持安全保存 API Key" },
    ];
    for (const { input, status, message } of cases) {
      await page.locator("#keyInput").fill(input);
      const reply = page.waitForResponse((r) => r.url().endsWith("/api/client/ai-config") && r.request().method() === "POST");
      await page.locator("#keySave").click();
      const answer = await reply;
      assert.equal(answer.status(), status);
      const { error } = await answer.json();
      if (message) assert.equal(error, message);
      await page.waitForFunction(() => document.getElementById("keyMessage").classList.contains("error"));
      assert.equal(await page.locator("#keyMessage").innerText(), error);
    }
    await screenshot(page, "settings");
    await page.locator("#keyDelete").click();
    await page.waitForFunction(() => document.getElementById("keyMessage").textContent === "密钥已删除。");
    assert.equal(await eventually(() => pending.length, (answered) => answered === asked), asked);
    for (const text of await Promise.all(pending)) assert.ok(!text.includes(key), text);
    assert.deepEqual(problems(seen), []);
    await page.close();
  });

  it("names the key's store by its own name when the server gives one", async () => {
    const { page, seen } = await openPage();
    const real = page.waitForResponse((r) => r.url().endsWith("/api/client/ai-config"));
    await page.locator("#settingsButton").click();
    const body = await (await real).json();
    await page.waitForFunction(() => document.getElementById("keyState").dataset.hasKey === "false");
    assert.equal(await page.locator("#keyState").innerText(),
                 `尚未保存 DeepSeek API Key（保存位置：${body.storage_label ?? body.storage}）`);

    const cases = [
      { reply: { has_key: true, storage: "Windows Credential Manager", storage_label: "系统密钥环（Secret Service）" },
        shown: "已保存 DeepSeek API Key（保存位置：系统密钥环（Secret Service））" },
      { reply: { has_key: false, storage: "Windows Credential Manager", storage_label: "无可用的安全存储" },
        shown: "尚未保存 DeepSeek API Key（保存位置：无可用的安全存储）" },
      { reply: { has_key: false, storage: "Windows Credential Manager" },
        shown: "尚未保存 DeepSeek API Key（保存位置：Windows Credential Manager）" },
    ];
    for (const { reply, shown } of cases) {
      await page.route("**/api/client/ai-config", (route) => route.fulfill({
        json: { ok: true, provider: "deepseek", ...reply },
      }));
      await page.keyboard.press("Escape");
      await page.locator("#settingsButton").click();
      await page.waitForFunction((text) => document.getElementById("keyState").textContent === text, shown);
      await page.unroute("**/api/client/ai-config");
    }
    assert.deepEqual(problems(seen), []);
    await page.close();
  });

  it("shows the three extension tabs in a frame and closes with Esc", async () => {
    const { page, seen } = await openPage();
    await page.waitForFunction(() => Number(document.body.dataset.bars) > 0);
    const code = await page.locator("#securityInput").inputValue();
    await page.locator("#settingsButton").click();
    const cases = [
      { tab: "个股查询", src: `/dashboard?tab=stock&code=${code}`, title: "个股查询" },
      { tab: "企业体检", src: "/dashboard?tab=health", title: "企业体检" },
      { tab: "资金哨兵", src: "/dashboard?tab=sentinel", title: "资金哨兵" },
    ];
    for (const { tab, src, title } of cases) {
      const loaded = page.waitForResponse((r) => r.url().endsWith(src));
      await page.locator("#settingsDialog [role=tab]", { hasText: tab }).click();
      assert.equal((await loaded).status(), 200);
      assert.equal(await page.locator("#extensionFrame").getAttribute("src"), src);
      const frame = page.frameLocator("#extensionFrame");
      await frame.locator("h1", { hasText: title }).waitFor();
      if (tab === "个股查询") {
        await page.locator("#settingsDialog").screenshot({ path: screenshotPath("extension") });
      }
    }
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#settingsDialog").isVisible(), false);
    assert.deepEqual(problems(seen), []);
    await page.close();
  });

  // Last: it stops the sample cloud.
  it("shows the stored bars under an amber band once the cloud is gone, and a 503 plainly", async () => {
    const { page: warm } = await openPage();
    await openCode(warm, "600519");
    const fresh = await barCount(warm);
    await warm.close();
    await cloud.stop();

    const page = await context.newPage();
    const seen = watchPage(page);
    const reply = page.waitForResponse((r) => isChartKline(r, "code=600519"));
    await page.goto(serve.url, { waitUntil: "load" });
    const body = await (await reply).json();
    assert.equal(body.cached, true);
    await page.waitForFunction(() => !document.getElementById("staleBand").hidden);
    const band = await page.locator("#staleBand").innerText();
    assert.ok(band.startsWith("云端不可用，正在显示上次成功数据"), band);
    assert.ok(band.includes(`数据更新于 ${body.data_status.updated_at.slice(0, 10)}`), band);
    assert.ok(band.includes(`原因：${body.data_status.fallback_error}`), band);
    assert.equal(await page.locator("#statusBadge").getAttribute("data-state"), "cached");
    assert.match(await page.locator("#statusBadge").innerText(), /^本地缓存/);
    assert.equal(await page.locator("#watermark").isVisible(), true);
    await page.waitForFunction((n) => Number(document.body.dataset.bars) === n, fresh);
    await page.waitForFunction(() => document.querySelectorAll("#atrBody tr").length === 5);
    assert.match(await page.locator("#atrBody dl").innerText(), /本地成功缓存/);
    await screenshot(page, "stale");

    // Never loaded before: nothing to fall back to.
    const failed = await openCode(page, "000858");
    assert.equal(failed.status(), 503);
    const { error } = await failed.json();
    await page.waitForFunction(() => document.getElementById("notice").classList.contains("error"));
    assert.equal(await page.locator("#notice span").innerText(), error);
    assert.equal(await barCount(page), 0);
    assert.equal(await page.locator("#staleBand").isVisible(), false);
    assert.equal(await page.locator("#statusBadge").getAttribute("data-state"), "unavailable");
    await screenshot(page, "unavailable");
    assert.deepEqual(problems(seen), []);
    await page.close();
  });
});
