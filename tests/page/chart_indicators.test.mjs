// The indicators on the chart page: chosen from the tool bar or cycled with
// F9, remembered, and their values in the data box for the bar under the
// keyboard crosshair. The bars of 600519 are the short series whose values
// were worked out apart from the page (unit/indicator_fixture.mjs); the rest
// is `corvanel --serve` on the sample cloud.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { fixed } from "../../web/chart/format.js";
import { BARS, TABLE } from "./unit/indicator_fixture.mjs";
import { freshDailyReply, screenshotPath, startWorkstation, watchPage, weekdays } from "./harness.mjs";

// Thirty weekdays up to the sample cloud's Friday 2021-11-26.
const DATES = weekdays(BARS.length, "2021-11-26");
const FIXTURE = freshDailyReply(
  BARS.map((bar, i) => ({ time: DATES[i], date: DATES[i], ...bar, volume: 1000000 + i, amount: 2e7 })));

// The data box's classes for each line of the table, and their decimals.
const SHOWN = {
  macd: { digits: 3, lines: { dif: "v-dif", dea: "v-dea", bar: "v-macd" } },
  kdj: { digits: 2, lines: { k: "v-k", d: "v-d", j: "v-j" } },
  rsi: { digits: 2, lines: { 6: "v-rsi6", 12: "v-rsi12", 24: "v-rsi24" } },
  boll: { digits: 2, lines: { mid: "boll-mid", upper: "boll-upper", lower: "boll-lower" } },
};

// What the data box should show for `indicator` at bar `index`.
function expected(indicator, index) {
  const { digits, lines } = SHOWN[indicator];
  const shown = {};
  for (const [name, line, ...rows] of TABLE) {
    if (name !== indicator) continue;
    const row = rows.find(([bar]) => bar === index);
    if (row) shown[lines[line]] = fixed(row[1], digits);
  }
  return shown;
}

function dataBoxValues(page, classes) {
  return page.evaluate((names) => {
    const shown = {};
    for (const name of names) {
      const value = document.querySelector(`#dataBox .${name}`);
      if (value) shown[name] = value.textContent;
    }
    return { index: Number(document.getElementById("dataBox").dataset.index), shown };
  }, classes);
}

async function expectValues(page, indicator, index) {
  const want = expected(indicator, index);
  assert.equal(Object.keys(want).length, 3, `${indicator} has table rows at bar ${index}`);
  const got = await dataBoxValues(page, Object.keys(want));
  assert.deepEqual(got, { index, shown: want }, `${indicator} at bar ${index}`);
}

// Moves the keyboard crosshair from where it is to bar `index`.
async function cursorTo(page, index) {
  const now = Number(await page.evaluate(() => document.getElementById("dataBox").dataset.index));
  const key = index < now ? "ArrowLeft" : "ArrowRight";
  for (let i = 0; i < Math.abs(index - now); ++i) await page.keyboard.press(key);
}

describe("indicators on the chart page", () => {
  let station;

  before(async () => {
    station = await startWorkstation(["--today", "2021-11-26"]);
  });

  after(() => station?.stop());

  it("shows MACD, KDJ, RSI and BOLL values of the terminals' definitions, and remembers the choice", async () => {
    const context = await station.browser.newContext({ viewport: { width: 1440, height: 860 } });
    const page = await context.newPage();
    const seen = watchPage(page);
    const fixtureBars = (url) => url.pathname === "/api/chart/kline" && url.searchParams.get("code") === "600519";
    await page.route(fixtureBars, (route) => route.fulfill({ json: FIXTURE }));
    await page.goto(station.serve.url, { waitUntil: "load" });
    await page.locator("#securityInput").fill("600519");
    await page.locator("#securityInput").press("Enter");
    await page.waitForFunction((n) => Number(document.body.dataset.bars) === n, BARS.length);

    // MACD is the first choice; the data box follows the crosshair.
    assert.equal(await page.locator("#paneSelect").inputValue(), "macd");
    await expectValues(page, "macd", 29);
    await cursorTo(page, 14);
    await expectValues(page, "macd", 14);

    // F9 cycles the sub-pane: KDJ, RSI, none, MACD.
    await page.keyboard.press("F9");
    assert.equal(await page.locator("#paneSelect").inputValue(), "kdj");
    await expectValues(page, "kdj", 14);
    await cursorTo(page, 29);
    await expectValues(page, "kdj", 29);
    await page.keyboard.press("F9");
    await expectValues(page, "rsi", 29);
    await cursorTo(page, 14);
    await expectValues(page, "rsi", 14);
    await page.keyboard.press("F9");
    assert.equal(await page.locator("#paneSelect").inputValue(), "");
    assert.equal(await page.locator("#dataBox .indicator").count(), 0);
    await page.keyboard.press("F9");
    assert.equal(await page.locator("#paneSelect").inputValue(), "macd");

    // BOLL from its button, on the price chart; RSI chosen from the tool bar.
    await page.locator("#bollToggle").click();
    assert.equal(await page.locator("#bollToggle").getAttribute("aria-pressed"), "true");
    await page.locator("#paneSelect").selectOption("rsi");
    await cursorTo(page, 29);
    await expectValues(page, "boll", 29);
    await cursorTo(page, 24);
    await expectValues(page, "boll", 24);
    await cursorTo(page, 18);
    assert.deepEqual((await dataBoxValues(page, ["boll-mid"])).shown, { "boll-mid": "—" }, "no BOLL before the 20th bar");

    // Remembered across a reload.
    await page.reload({ waitUntil: "load" });
    await page.waitForFunction((n) => Number(document.body.dataset.bars) === n, BARS.length);
    assert.equal(await page.locator("#paneSelect").inputValue(), "rsi");
    assert.equal(await page.locator("#bollToggle").getAttribute("aria-pressed"), "true");
    await expectValues(page, "rsi", 29);
    await expectValues(page, "boll", 29);

    // On the sample cloud's own bars, for the picture.
    await page.unroute(fixtureBars);
    await page.locator("#paneSelect").selectOption("macd");
    const real = page.waitForResponse((r) => r.url().includes("/api/chart/kline") && r.url().includes("code=600519"));
    await page.locator("#securityInput").fill("600519");
    await page.locator("#securityInput").press("Enter");
    await real;
    await page.waitForFunction(() => Number(document.body.dataset.bars) > 100 &&
                                     document.querySelectorAll("#atrBody tr").length === 5);
    await page.waitForTimeout(300);
    // Each moving average is painted on the price chart in the colour its
    // value has in the data box.
    const painted = await page.evaluate(() => {
      const canvases = [...document.querySelectorAll("#chart canvas")];
      const tallest = Math.max(...canvases.map((c) => c.getBoundingClientRect().height));
      const plot = canvases.filter((c) => c.getBoundingClientRect().height === tallest).sort((a, b) => b.width - a.width)[0];
      const { data } = plot.getContext("2d").getImageData(0, 0, plot.width, plot.height);
      return [...document.querySelectorAll("#dataBox .row.volumes span[class^=ma]")].map((item) => {
        const [r, g, b] = getComputedStyle(item).color.match(/\d+/g).map(Number);
        let pixels = 0;
        for (let i = 0; i < data.length; i += 4) {
          if (Math.abs(data[i] - r) < 8 && Math.abs(data[i + 1] - g) < 8 && Math.abs(data[i + 2] - b) < 8) ++pixels;
        }
        return [item.className, pixels];
      });
    });
    assert.deepEqual(painted.map(([name]) => name), ["ma5", "ma10", "ma20", "ma60"]);
    for (const [name, pixels] of painted) assert.ok(pixels >= 10, `${name}: ${pixels} pixels`);
    await page.screenshot({ path: screenshotPath("indicators") });
    assert.deepEqual(seen.pageErrors, []);
    assert.deepEqual(seen.consoleErrors.filter((m) => !/status of (422|503)/.test(m)), []);
    await context.close();
  });
});
