// The built-in pages at /dashboard as the real program serves them
// (`corvanel --serve` on the sample cloud), in Debian's Chromium.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser, startServe, watchPage } from "./harness.mjs";

// The sample cloud's "today": its well-known Beijing stocks listed on
// 2021-11-15 have only ten daily bars by then, too few for a channel, while
// 600519 has years of them.
const CLOUD_TODAY = "2021-11-26";
const SHORT_HISTORY_CODE = "830799";
const CHANNEL_PATH = "/api/client/atr-channel";

// Starts the sample cloud and resolves to { base, stop } once it printed its
// base URL.
function startSampleCloud(buildDir) {
  const child = spawn(join(buildDir, "bin", "corvanel-sample-cloud"), ["--today", CLOUD_TODAY], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) {
      resolve();
      return;
    }
    child.once("exit", resolve);
    child.kill("SIGTERM");
  });
  return new Promise((resolve, reject) => {
    let stdout = "";
    const timer = setTimeout(() => {
      stop();
      reject(new Error("corvanel-sample-cloud printed no base URL within 15 s"));
    }, 15000);
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      stdout += chunk;
      const end = stdout.indexOf("\n");
      if (end >= 0) {
        clearTimeout(timer);
        resolve({ base: stdout.slice(0, end).trim(), stop });
      }
    });
    child.once("error", (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`corvanel-sample-cloud ended with ${code}: ${stderr}`));
    });
  });
}

function isChannelRequest(url) {
  return new URL(url).pathname === CHANNEL_PATH;
}

const price = (value) => `¥${value.toFixed(2)}`;

// What the page must show for a channel reply.
function expectedTexts({ channel, cached }) {
  const { levels } = channel;
  return {
    summary: `中枢 ${price(channel.pivot)} =（开 ${price(channel.open)} + 收 ${price(channel.close)}）/2` +
        ` · ATR_14 ${price(channel.atr14)}（收盘价的 ${channel.atr_pct.toFixed(1)}%）` +
        `· 市场状态 ${channel.market_risk} · 价格限制参考 ${price(channel.limit_down)}~${price(channel.limit_up)}`,
    rows: [
      ["🔴 " + price(levels.upper_2), "上沿二级", "中枢 + 1.0×ATR"],
      ["🟠 " + price(levels.upper_1), "上沿一级", "中枢 + 0.5×ATR"],
      ["⚪ " + price(channel.pivot), "中枢", "（开盘价 + 收盘价）÷ 2"],
      ["🟡 " + price(levels.lower_1), "下沿一级", "中枢 - 0.5×ATR"],
      ["🟢 " + price(levels.lower_2), "下沿二级", "中枢 - 0.7×ATR"],
    ],
    dataLine: `数据日：${channel.source_date || "—"}${cached ? " · 本地成功缓存" : " · 云端日 K"}`,
  };
}

async function shownTexts(page) {
  return {
    summary: await page.locator("#result .summary").textContent(),
    rows: await page.locator("#result tbody tr").evaluateAll(
        (rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent))),
    dataLine: await page.locator("#data-line").textContent(),
  };
}

async function assertButtonIdle(page) {
  const button = page.locator("#query");
  assert.equal(await button.textContent(), "查询");
  assert.equal(await button.isEnabled(), true);
}

describe("built-in pages served by corvanel --serve", () => {
  let cloud;
  let serve;
  let browser;

  before(async () => {
    const buildDir = process.env.CORVANEL_BUILD_DIR;
    cloud = await startSampleCloud(buildDir);
    // startServe passes this process's environment on; the other page tests
    // must not inherit the sample cloud.
    const previous = process.env.VEXOR_KLINE_CLOUD_API;
    process.env.VEXOR_KLINE_CLOUD_API = cloud.base;
    try {
      serve = await startServe(buildDir);
    } finally {
      if (previous === undefined) {
        delete process.env.VEXOR_KLINE_CLOUD_API;
      } else {
        process.env.VEXOR_KLINE_CLOUD_API = previous;
      }
    }
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await serve?.stop();
    await cloud?.stop();
  });

  // A page that holds the gate cookie, then on the dashboard; `seen` watches
  // the dashboard's requests only.
  async function openDashboard(query, viewport = { width: 1100, height: 800 }) {
    const context = await browser.newContext({ viewport });
    await context.request.get(serve.url);  // the gate's cookie, shared with the context
    const page = await context.newPage();
    const seen = watchPage(page);
    const url = `${serve.origin}/dashboard?${query}`;
    return { context, page, seen, url };
  }

  it("shows the channel of 600519 on Enter, then the route's refusal of a short history", async () => {
    const { context, page, seen, url } = await openDashboard("tab=stock");
    await page.goto(url, { waitUntil: "load" });
    assert.equal(await page.title(), "个股查询");
    assert.equal(await page.locator("#code").inputValue(), "");
    assert.equal(await page.locator("#result").isVisible(), false);
    assert.equal(await page.locator("#error").isVisible(), false);

    const input = page.locator("#code");
    await input.fill("600519");
    let replied = page.waitForResponse((reply) => isChannelRequest(reply.url()));
    await input.press("Enter");
    let reply = await replied;
    assert.equal(reply.status(), 200);
    const body = await reply.json();
    assert.equal(body.ok, true);
    await page.locator("#result").waitFor({ state: "visible" });
    assert.deepEqual(await shownTexts(page), expectedTexts(body));
    assert.equal(await page.locator("#error").isVisible(), false);
    await assertButtonIdle(page);

    await input.fill(SHORT_HISTORY_CODE);
    replied = page.waitForResponse((reply) => isChannelRequest(reply.url()));
    await page.locator("#query").click();
    reply = await replied;
    assert.equal(reply.status(), 422);
    assert.equal((await reply.json()).error, "至少需要 15 根有效日 K 才能计算 ATR_14");
    const error = page.locator("#error");
    await error.waitFor({ state: "visible" });
    assert.equal(await error.textContent(), "至少需要 15 根有效日 K 才能计算 ATR_14");
    assert.equal(await page.locator("#result").isVisible(), false);
    await assertButtonIdle(page);

    assert.deepEqual(seen.requests, [
      url,
      `${serve.origin}${CHANNEL_PATH}?type=stock&code=600519`,
      `${serve.origin}${CHANNEL_PATH}?type=stock&code=${SHORT_HISTORY_CODE}`,
    ]);
    assert.deepEqual(seen.pageErrors, []);
    assert.deepEqual(seen.failedRequests, []);
    await context.close();
  });

  it("queries at once only for an initial code of six ASCII digits", async () => {
    const { context, page, seen, url } = await openDashboard("tab=stock&code=600519");
    const replied = page.waitForResponse((reply) => isChannelRequest(reply.url()));
    await page.goto(url, { waitUntil: "load" });
    assert.equal((await replied).status(), 200);
    await page.locator("#result").waitFor({ state: "visible" });

    for (const [code, value, error] of [
      ["60051", "", null],
      ["abc123", "", null],
      ["%EF%BC%96%EF%BC%90%EF%BC%90%EF%BC%95%EF%BC%91%EF%BC%99", "６００５１９", "请输入有效的 6 位股票代码"],
    ]) {
      const before = seen.requests.filter(isChannelRequest).length;
      await page.goto(`${serve.origin}/dashboard?tab=stock&code=${code}`, { waitUntil: "load" });
      assert.equal(await page.locator("#code").inputValue(), value, code);
      assert.equal(await page.locator("#result").isVisible(), false, code);
      if (error) {
        assert.equal(await page.locator("#error").textContent(), error, code);
      } else {
        assert.equal(await page.locator("#error").isVisible(), false, code);
      }
      await page.locator("#query").click();  // the page's own test refuses what is in the box
      assert.equal(await page.locator("#error").textContent(), "请输入有效的 6 位股票代码", code);
      assert.equal(seen.requests.filter(isChannelRequest).length, before, code);
    }
    assert.deepEqual(seen.pageErrors, []);
    await context.close();
  });

  it("formats the channel and puts every reply text in as text", async () => {
    const { context, page, seen, url } = await openDashboard("tab=stock");
    const answers = [];
    let busy = null;
    await page.route(`**${CHANNEL_PATH}?*`, async (route) => {
      busy = [await page.locator("#query").textContent(), await page.locator("#query").isEnabled(),
        await page.locator("#error").isVisible()];
      const answer = answers.shift();
      if (answer === "abort") {
        await route.abort("connectionrefused");
      } else {
        await route.fulfill(answer);
      }
    });
    await page.goto(url, { waitUntil: "load" });
    const input = page.locator("#code");
    const error = page.locator("#error");
    const result = page.locator("#result");

    const channel = {
      code: "600519", source_date: "", open: 1680.004, close: 1696.9, pivot: 1688.452,
      atr14: 35.126, atr_pct: 2.0649, market_risk: "<b>未接入</b>", limit_down: 1527.21,
      limit_up: 1866.59,
      levels: { upper_2: 1723.578, upper_1: 1706.015, lower_1: 1670.889, lower_2: 1663.864 },
    };
    const cached = { ok: true, channel, data_status: { state: "cached" }, cached: true };
    answers.push({ status: 200, contentType: "application/json", body: JSON.stringify(cached) });
    await input.fill("600519");
    await input.press("Enter");
    await result.waitFor({ state: "visible" });
    assert.deepEqual(busy, ["计算中…", false, false]);
    assert.deepEqual(await shownTexts(page), expectedTexts(cached));
    assert.equal(await page.locator("#summary-pivot").textContent(), "¥1688.45");
    assert.equal(await page.locator("#summary-atr-pct").textContent(), "2.1%");
    assert.equal(await page.locator("#data-line").textContent(), "数据日：— · 本地成功缓存");
    assert.equal(await result.locator("b").count(), 0);
    await assertButtonIdle(page);

    const hostile = '<img src="x" onerror="window.injected = true">';
    const failures = [
      [{ status: 503, contentType: "application/json", body: JSON.stringify({ ok: false, error: hostile }) }, hostile],
      [{ status: 200, contentType: "application/json", body: JSON.stringify({ ok: false }) }, "ATR 通道计算失败"],
      [{ status: 500, contentType: "application/json", body: JSON.stringify({ ok: true, channel }) }, "ATR 通道计算失败"],
      [{ status: 200, contentType: "text/html", body: "<!DOCTYPE html><p>not json</p>" }, /\S/],
      ["abort", /\S/],
    ];
    for (const [answer, shown] of failures) {
      answers.push(answer);
      await page.locator("#query").click();
      await page.waitForFunction(() => document.getElementById("query").textContent === "查询" &&
                                 !document.getElementById("error").hidden);
      const text = await error.textContent();
      if (shown instanceof RegExp) {
        assert.match(text, shown);
      } else {
        assert.equal(text, shown);
      }
      assert.equal(await result.isVisible(), false, text);
      await assertButtonIdle(page);
    }
    assert.equal(await page.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.deepEqual(seen.pageErrors, []);
    await context.close();
  });

  it("shows the unpublished-feature page as a centred card that links back to the chart", async () => {
    for (const [viewport, width] of [[{ width: 1280, height: 720 }, 560], [{ width: 400, height: 700 }, 352]]) {
      const { context, page, seen, url } = await openDashboard("commercial=1&tab=health", viewport);
      await page.goto(url, { waitUntil: "load" });
      assert.equal(await page.title(), "企业体检");
      assert.equal(await page.locator("h1").textContent(), "企业体检");
      const style = await page.evaluate(() => {
        const status = getComputedStyle(document.querySelector(".status"));
        const link = getComputedStyle(document.querySelector("a"));
        return {
          background: getComputedStyle(document.body).backgroundColor,
          statusColour: status.color,
          statusWeight: status.fontWeight,
          linkColour: link.color,
          linkLine: link.textDecorationLine,
        };
      });
      assert.deepEqual(style, {
        background: "rgb(7, 17, 31)",
        statusColour: "rgb(255, 191, 82)",
        statusWeight: "700",
        linkColour: "rgb(120, 183, 255)",
        linkLine: "none",
      });
      const link = page.locator("a");
      assert.equal(await link.textContent(), "返回Skyloom");
      assert.equal(await link.getAttribute("href"), "/kline");

      const card = await page.locator(".card").boundingBox();
      assert.equal(Math.round(card.width), width);
      assert.ok(Math.abs(card.x + card.width / 2 - viewport.width / 2) <= 1, `card x ${card.x}`);
      assert.ok(Math.abs(card.y + card.height / 2 - viewport.height / 2) <= 1, `card y ${card.y}`);
      assert.deepEqual(seen.requests, [url]);
      await context.close();
    }
  });
});
