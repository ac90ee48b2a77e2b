// The security the user means, on `corvanel --serve` with the sample cloud,
// whose catalogue names two securities for 000001: the bank 示例银行
// (XSHE:000001) and the index 示例上证指数 (XSHG:000001).

import assert from "node:assert/strict";
import { after, afterEach, before, describe, it } from "node:test";
import { screenshotPath, startWorkstation, watchPage } from "./harness.mjs";

const KLINE = "/api/chart/kline";

function klineOf(response) {
  const url = new URL(response.url());
  if (url.pathname !== KLINE) return null;
  return { code: url.searchParams.get("code"), type: url.searchParams.get("type") };
}

describe("the security the user means", () => {
  let station;
  let context;

  before(async () => {
    station = await startWorkstation(["--today", "2021-11-26"]);
  });

  after(() => station?.stop());

  afterEach(() => context?.close());

  async function newPage() {
    context = await station.browser.newContext({ viewport: { width: 1280, height: 720 } });
    const page = await context.newPage();
    const seen = watchPage(page);
    const asked = [];
    page.on("request", (request) => {
      const kline = klineOf(request);
      if (kline) asked.push(kline);
    });
    await page.goto(station.serve.url, { waitUntil: "load" });
    return { page, seen, asked };
  }

  // Types `code` into the tool bar's box; resolves to the K-line request it made.
  async function type(page, code) {
    const reply = page.waitForResponse((r) => klineOf(r) !== null);
    await page.locator("#securityInput").fill(code);
    await page.locator("#securityInput").press("Enter");
    const response = await reply;
    await page.waitForFunction(() => document.getElementById("notice").hidden);
    return klineOf(response);
  }

  function title(page) {
    return page.locator("#titleSecurity").innerText();
  }

  it("lets the user pick among the securities of one code, and the type box only narrows", async () => {
    const { page, seen, asked } = await newPage();

    // 000001 names two securities: the wizard lists both with their types.
    await page.locator("#securityInput").fill("000001");
    await page.locator("#securityInput").press("Enter");
    const wizard = page.locator("#wizard");
    await wizard.waitFor({ state: "visible" });
    assert.match(await page.locator("#wizardStatus").innerText(), /代码 000001 对应 2 只证券/);
    const rows = (await page.locator("#wizardList li").allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim());
    assert.deepEqual([...rows].sort(), ["000001 示例上证指数 指数", "000001 示例银行 股票"]);
    assert.equal(asked.length, 0, "nothing is opened before the user picks");
    await page.screenshot({ path: screenshotPath("ambiguous") });
    const reply = page.waitForResponse((r) => klineOf(r) !== null);
    for (let i = 0; i < rows.findIndex((row) => row.includes("指数")); ++i) await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    assert.deepEqual(klineOf(await reply), { code: "000001", type: "index" });
    await page.waitForFunction(() => document.getElementById("notice").hidden);
    assert.equal(await title(page), "示例上证指数（000001 · 指数）");

    // After the index, a stock code opens the stock, and a Shenzhen 0-code
    // is asked for as the stock the catalogue says it is.
    assert.deepEqual(await type(page, "600519"), { code: "600519", type: "stock" });
    assert.equal(await title(page), "示例茅台（600519 · 股票）");
    assert.equal(await page.locator("#typeSelect").inputValue(), "", "the type box does not follow the security");
    assert.deepEqual(await type(page, "000858"), { code: "000858", type: "stock" });

    // The type box narrows an ambiguous code, and switches between its securities.
    await page.locator("#typeSelect").selectOption("index");
    assert.deepEqual(await type(page, "000001"), { code: "000001", type: "index" });
    assert.equal(await wizard.isVisible(), false);
    const switched = page.waitForResponse((r) => klineOf(r) !== null);
    await page.locator("#typeSelect").selectOption("stock");
    assert.deepEqual(klineOf(await switched), { code: "000001", type: "stock" });
    await page.waitForFunction(() => document.getElementById("titleSecurity").textContent.includes("示例银行"));
    const back = page.waitForResponse((r) => klineOf(r) !== null);
    await page.locator("#typeSelect").selectOption("index");
    assert.deepEqual(klineOf(await back), { code: "000001", type: "index" });
    // ...but does not change how an unambiguous code is read.
    assert.deepEqual(await type(page, "600519"), { code: "600519", type: "stock" });
    assert.deepEqual(await type(page, "000858"), { code: "000858", type: "stock" });

    // A code the catalogue does not name is not opened and not remembered.
    const before = asked.length;
    await page.locator("#securityInput").fill("999999");
    await page.locator("#securityInput").press("Enter");
    await page.waitForFunction(() => document.getElementById("toast").textContent.includes("999999"));
    assert.equal(await page.locator("#toast").innerText(), "云端证券目录中没有代码 999999");
    assert.equal(asked.length, before);

    // One entry per security: 000001 twice, as the bank and as the index.
    const recent = await page.locator("#recentList li").evaluateAll((items) => items.map((li) => li.title));
    assert.deepEqual(recent, ["XSHE:000858", "XSHG:600519", "XSHG:000001", "XSHE:000001"]);
    assert.deepEqual(seen.pageErrors, []);
    assert.deepEqual(seen.consoleErrors, []);
  });

  it("moves what older versions stored by code and type to the securities' ids", async () => {
    const { page, seen, asked } = await newPage();
    // As the page stored them before: one entry per type box setting, a
    // failed look-up (000858 read as a Shanghai index), drawings by type.
    await page.evaluate(() => {
      localStorage.clear();
      const put = (key, value) => localStorage.setItem(key, JSON.stringify(value));
      put("corvanel.watchlist", [
        { code: "600519", type: "stock", name: "示例茅台" },
        { code: "600519", type: "index", name: "示例茅台" },
        { code: "000001", type: "index", name: "示例上证指数" },
        { code: "000001", type: "stock", name: "示例银行" },
      ]);
      put("corvanel.recent", [
        { code: "000001", type: "index", name: "示例上证指数" },
        { code: "000858", type: "index", name: "" },
        { code: "600519", type: "stock", name: "示例茅台" },
      ]);
      put("corvanel.last", { code: "000001", type: "index", name: "示例上证指数" });
      put("corvanel.drawings.stock:600519", [{ kind: "hline", price: 20 }]);
      put("corvanel.drawings.index:600519", [{ kind: "hline", price: 21 }, { kind: "hline", price: 20 }]);
      put("corvanel.drawings.index:000001", [{ kind: "hline", price: 3000 }]);
    });
    const opened = page.waitForResponse((r) => klineOf(r) !== null);
    await page.reload({ waitUntil: "load" });

    // The last security opens as the index it was, confirmed by the catalogue.
    assert.deepEqual(klineOf(await opened), { code: "000001", type: "index" });
    await page.waitForFunction(() => document.getElementById("titleSecurity").textContent.includes("示例上证指数"));
    assert.equal(await page.locator("#titleSecurity").innerText(), "示例上证指数（000001 · 指数）");
    const watch = await page.locator("#watchList li").evaluateAll((items) => items.map((li) => li.title));
    assert.deepEqual(watch, ["XSHG:600519", "XSHG:000001", "XSHE:000001"]);
    assert.deepEqual(await page.locator("#drawingList li .name").allInnerTexts(), ["水平线 ¥3000.00"]);
    const left = await page.evaluate(() => Object.keys(localStorage).filter((key) => !key.startsWith("corvanel.securities.") &&
                                                                                   !key.startsWith("corvanel.drawings.X")));
    assert.deepEqual(left, [], "the old keys are gone");

    // The drawings of 600519, kept under two types, are one list now.
    const opened600519 = page.waitForResponse((r) => klineOf(r)?.code === "600519");
    await page.locator("#watchList li", { hasText: "600519" }).click();
    await opened600519;
    await page.waitForFunction(() => document.getElementById("titleSecurity").textContent.includes("600519"));
    assert.deepEqual((await page.locator("#drawingList li .name").allInnerTexts()).sort(), ["水平线 ¥20.00", "水平线 ¥21.00"]);

    // The failed look-up leaves the recent list when opened: the catalogue
    // names 000858 as a Shenzhen stock, which opens instead.
    const before = asked.length;
    const stock = page.waitForResponse((r) => klineOf(r)?.code === "000858");
    await page.locator("#recentList li[title='XSHG:000858']").click();
    assert.deepEqual(klineOf(await stock), { code: "000858", type: "stock" });
    assert.equal(asked.length, before + 1);
    await page.waitForFunction(() => !document.querySelector("#recentList li[title='XSHG:000858']") &&
                                     document.querySelector("#recentList li[title='XSHE:000858']"));
    assert.deepEqual(seen.pageErrors, []);
  });
});
