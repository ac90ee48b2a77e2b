// The indicator menu, the sub-panes and the parameter dialogs on the chart
// page. The bars of 600519 are the long walk whose values were worked out
// apart from the page (unit/indicator_fixture.mjs); every legend value is
// checked against that table. The rest is `corvanel --serve` on the sample
// cloud.

import assert from "node:assert/strict";
import { after, afterEach, before, describe, it } from "node:test";
import { bigNumber, fixed } from "../../web/chart/format.js";
import { CASES, INDICATORS, SERIES } from "./unit/indicator_fixture.mjs";
import { freshDailyReply, screenshotPath, startWorkstation, watchPage, weekdays } from "./harness.mjs";

const LAST = SERIES.main.length - 1;
const PANE_IDS = Object.keys(INDICATORS).filter((id) => INDICATORS[id][0] === "pane");
const FAILED_LOAD = /status of (422|503)/;

// Weekdays up to the sample cloud's Friday 2021-11-26.
const DATES = weekdays(SERIES.main.length, "2021-11-26");
const FIXTURE = freshDailyReply(SERIES.main.map(([open, high, low, close, volume], i) =>
  ({ time: DATES[i], date: DATES[i], open, high, low, close, volume, amount: volume * close })));

// How the page writes a value: volumes in 万 and 亿, MACD and TRIX to three
// decimals, the rest to two; a bar without a value as a dash.
function shown(id, value) {
  if (value === undefined) return "—";
  if (id === "vol" || id === "obv") return bigNumber(value);
  return fixed(value, id === "macd" || id === "trix" ? 3 : 2);
}

// The table's values of indicator `id` at `bar`, by line, with the
// parameters named `params` ("default" or "alt").
function tableValues(id, bar, params = "default") {
  const values = {};
  for (const [series, set, indicator, line, runs, rows] of CASES) {
    if (series !== "main" || set !== params || indicator !== id) continue;
    const row = rows.find(([at]) => at === bar);
    const empty = runs.some(([from, to]) => from <= bar && bar <= to);
    assert.ok(row || empty, `the table has ${id}.${line} at bar ${bar}`);
    values[line] = shown(id, row?.[1]);
  }
  assert.deepEqual(Object.keys(values), INDICATORS[id][2], `${id}: every line in the table`);
  return values;
}

// The legends of the sub-panes, top first, the chart's panes on screen and
// the volume pane's legend. Read after two frames, once the library has laid
// out its panes.
function legends(page) {
  return page.evaluate(async () => {
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const chart = document.getElementById("chart").getBoundingClientRect();
    // The library lays its panes out as the rows of a table, a separator
    // row between two panes and the time axis last; a hidden pane's row
    // takes no height.
    const rows = [...document.querySelectorAll("#chart table tr")];
    const volume = document.querySelector("#paneLegends .volume-legend");
    const volumeItem = [...document.querySelectorAll("#dataBox .row.volumes > span")].find((i) => i.textContent.startsWith("量"));
    return {
      panes: rows.filter((row, i) => i % 2 === 0 && i < rows.length - 1 && row.getBoundingClientRect().height > 0)
        .map((row) => {
          const box = row.getBoundingClientRect();
          return { top: box.top - chart.top, bottom: box.bottom - chart.top };
        }),
      volume: {
        hidden: volume.hidden,
        top: volume.getBoundingClientRect().top - chart.top,
        text: volume.querySelector("[data-line=volume] .v").textContent,
        box: volumeItem?.textContent.replace(/\s+/g, ""),
      },
      legends: [...document.querySelectorAll("#paneLegends .pane-legend")].map((legend) => ({
        id: legend.dataset.indicator,
        caption: legend.querySelector(".caption").textContent,
        top: legend.getBoundingClientRect().top - chart.top,
        height: legend.getBoundingClientRect().height,
        index: Number(legend.parentElement.dataset.index),
        values: Object.fromEntries([...legend.querySelectorAll("[data-line]")]
          .map((item) => [item.dataset.line, item.querySelector(".v").textContent])),
        colours: [...legend.querySelectorAll("[data-line]")].map((item) => getComputedStyle(item).color),
      })),
    };
  });
}

// The pixels that each line of the sub-pane legend `id` names has in its
// pane: a line's in the legend's colour, a histogram's (`histogram`, the
// line drawn as columns) in the red and green of rises and falls.
function paintedLines(page, id, histogram) {
  return page.evaluate(([wanted, columns]) => {
    const legend = document.querySelector(`#paneLegends .pane-legend[data-indicator=${wanted}]`);
    const top = legend.getBoundingClientRect().top;
    const plots = [...document.querySelectorAll("#chart canvas")].filter((canvas) => {
      const box = canvas.getBoundingClientRect();
      return box.top <= top && box.bottom > top && box.width > 300;
    });
    const images = plots.map((canvas) => canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data);
    const count = (matches) => {
      let n = 0;
      for (const data of images) {
        for (let i = 0; i < data.length; i += 4) if (matches(data[i], data[i + 1], data[i + 2])) ++n;
      }
      return n;
    };
    return Object.fromEntries([...legend.querySelectorAll("[data-line]")].map((item) => {
      const [r, g, b] = getComputedStyle(item).color.match(/\d+/g).map(Number);
      const near = (x, y, z) => Math.abs(x - r) < 8 && Math.abs(y - g) < 8 && Math.abs(z - b) < 8;
      const column = (x, y, z) => (x > 2 * y && x > 2 * z) || (y > 2 * x && z > 2 * x && Math.abs(y - z) < 20);
      return [item.dataset.line, count(item.dataset.line === columns ? column : near)];
    }));
  }, [id, histogram]);
}

function barsShown(page, count) {
  return page.waitForFunction((n) => Number(document.body.dataset.bars) === n, count);
}

// Moves the keyboard crosshair from where it is to bar `index`.
async function cursorTo(page, index) {
  const now = Number(await page.evaluate(() => document.getElementById("dataBox").dataset.index));
  const key = index < now ? "ArrowLeft" : "ArrowRight";
  for (let i = 0; i < Math.abs(index - now); ++i) await page.keyboard.press(key);
}

describe("indicator panes and parameters", () => {
  let station;
  let context;

  before(async () => {
    station = await startWorkstation(["--today", "2021-11-26"]);
  });

  after(() => station?.stop());

  afterEach(() => context?.close());

  async function openFixture(width, height) {
    context = await station.browser.newContext({ viewport: { width, height } });
    const page = await context.newPage();
    const seen = watchPage(page);
    await page.route((url) => url.pathname === "/api/chart/kline" && url.searchParams.get("code") === "600519",
      (route) => route.fulfill({ json: FIXTURE }));
    await page.goto(station.serve.url, { waitUntil: "load" });
    await page.locator("#securityInput").fill("600519");
    await page.locator("#securityInput").press("Enter");
    await barsShown(page, FIXTURE.bars.length);
    return { page, seen };
  }

  function problems(seen) {
    return [...seen.pageErrors, ...seen.consoleErrors.filter((m) => !FAILED_LOAD.test(m))];
  }

  it("adds and removes each sub-pane indicator from the menu, its legend showing the table's values", async () => {
    const { page, seen } = await openFixture(1280, 720);
    await page.keyboard.press("F7");
    const menu = page.locator("#indicatorMenu");
    assert.equal(await menu.isVisible(), true, "F7 opens the indicator menu");
    await menu.locator("input[data-indicator=macd]").uncheck();
    // The volume pane has its legend: the bar's volume, as the data box tells it.
    const volumePaneBack = (shown, what) => {
      assert.equal(shown.panes.length, 2, `${what}: price and volume`);
      assert.equal(shown.volume.hidden, false, what);
      assert.ok(shown.volume.top >= shown.panes[1].top && shown.volume.top < shown.panes[1].bottom, JSON.stringify(shown));
      assert.equal(`量${shown.volume.text}`, shown.volume.box);
    };
    const bare = await legends(page);
    assert.deepEqual(bare.legends, []);
    volumePaneBack(bare, "no sub-pane");

    for (const id of PANE_IDS) {
      await menu.locator(`input[data-indicator=${id}]`).check();
      const one = await legends(page);
      // VOL shows the volume with its averages: the volume pane gives way to it.
      const volumeGives = id === "vol";
      const pane = one.panes[volumeGives ? 1 : 2];
      assert.equal(one.panes.length, volumeGives ? 2 : 3, `${id}: a pane of its own`);
      assert.equal(one.volume.hidden, volumeGives, `${id}: the volume legend`);
      assert.equal(one.legends.length, 1, `${id}: one legend`);
      const [legend] = one.legends;
      assert.deepEqual([legend.id, legend.index], [id, LAST]);
      assert.match(legend.caption, new RegExp(`^${id.toUpperCase()}\\(${Object.values(INDICATORS[id][1]).join(",")}\\)$`));
      assert.deepEqual(legend.values, tableValues(id, LAST), `${id} at the last bar`);
      assert.ok(legend.top >= pane.top && legend.top + legend.height <= pane.bottom,
        `${id}: the legend in its pane (${JSON.stringify([legend, pane])})`);
      // Each line in a colour of its own, but a histogram's beside the other lines'.
      assert.equal(new Set(legend.colours).size, legend.colours.length, `${id}: ${legend.colours}`);
      // And each is drawn in the pane.
      const painted = await paintedLines(page, id, { vol: "vol", macd: "bar" }[id]);
      assert.deepEqual(Object.keys(painted), INDICATORS[id][2]);
      for (const [line, pixels] of Object.entries(painted)) assert.ok(pixels >= 10, `${id}.${line}: ${pixels} pixels`);

      await menu.locator(`input[data-indicator=${id}]`).uncheck();
      const none = await legends(page);
      assert.equal(none.legends.length, 0, `${id} removed`);
      volumePaneBack(none, `${id} removed`);
    }
    await page.keyboard.press("Escape");
    assert.equal(await menu.isVisible(), false);
    assert.deepEqual(problems(seen), []);
  });

  it("shows three sub-panes at once at the smallest window, each legend following the crosshair, and remembers them", async () => {
    const { page, seen } = await openFixture(980, 580);
    await page.locator("#indicatorButton").click();
    const menu = page.locator("#indicatorMenu");
    await menu.locator("input[data-indicator=vol]").check();
    await menu.locator("input[data-indicator=cr]").check();
    assert.equal(await menu.locator("input[data-indicator=rsi]").isDisabled(), true, "no fourth pane");
    assert.equal(await menu.locator("input[data-indicator=macd]").isDisabled(), false);
    await page.keyboard.press("Escape");

    // F9 cycles the first sub-pane; the other two stay.
    await page.keyboard.press("F9");
    assert.equal(await page.locator("#paneSelect").inputValue(), "kdj");
    await cursorTo(page, 140);
    const three = await legends(page);
    assert.deepEqual(three.legends.map((l) => l.id), ["kdj", "vol", "cr"]);
    // The price pane and the three: VOL stands in for the volume pane.
    assert.equal(three.panes.length, 4);
    three.legends.forEach((legend, slot) => {
      const pane = three.panes[1 + slot];
      assert.ok(pane.bottom - pane.top >= 40, `pane ${slot} is ${pane.bottom - pane.top} px high`);
      assert.ok(legend.top >= pane.top && legend.top + legend.height <= pane.bottom, `${legend.id} in its pane`);
      assert.equal(legend.index, 140);
      assert.deepEqual(legend.values, tableValues(legend.id, 140), `${legend.id} at bar 140`);
    });
    // The volume shows once, in VOL's pane, as the data box tells it.
    assert.equal(three.volume.hidden, true);
    assert.equal(`量${three.legends[1].values.vol}`, three.volume.box);
    // The price pane keeps the larger share of the height.
    assert.ok(three.panes[0].bottom - three.panes[0].top > 150, JSON.stringify(three.panes));
    await page.screenshot({ path: screenshotPath("indicator-panes-980x580") });

    await page.reload({ waitUntil: "load" });
    await barsShown(page, FIXTURE.bars.length);
    const again = await legends(page);
    assert.deepEqual(again.legends.map((l) => [l.id, l.index]), [["kdj", LAST], ["vol", LAST], ["cr", LAST]]);
    assert.deepEqual(again.legends[2].values, tableValues("cr", LAST));
    assert.deepEqual(problems(seen), []);
  });

  it("changes parameters in the dialog, by keyboard or mouse, restores the defaults, and remembers them", async () => {
    const { page, seen } = await openFixture(1280, 720);
    const macdLegend = async () => (await legends(page)).legends.find((l) => l.id === "macd");
    assert.deepEqual((await macdLegend()).values, tableValues("macd", LAST));

    // F7, the MACD line's 参数, the three periods typed, Enter.
    await page.keyboard.press("F7");
    await page.locator("#indicatorMenu [data-params=macd]").focus();
    await page.keyboard.press("Enter");
    const dialog = page.locator("#paramDialog");
    assert.equal(await dialog.isVisible(), true);
    assert.deepEqual(await dialog.locator("label > span").allTextContents(), ["短周期", "长周期", "平滑周期"]);
    await page.keyboard.type("6");
    await page.keyboard.press("Tab");
    await page.keyboard.type("19");
    await page.keyboard.press("Tab");
    await page.keyboard.type("5");
    await page.keyboard.press("Enter");
    assert.equal(await dialog.isVisible(), false, "Enter applies and closes");
    const alt = await macdLegend();
    assert.equal(alt.caption, "MACD(6,19,5)");
    assert.deepEqual(alt.values, tableValues("macd", LAST, "alt"));
    // The data box shows the first sub-pane with the same parameters.
    const box = await page.locator("#dataBox .indicator.macd .v-dif").textContent();
    assert.equal(box, tableValues("macd", LAST, "alt").dif);

    // BOLL on the price chart with its own periods, from the mouse.
    await page.locator("#bollToggle").click();
    await page.locator("#indicatorButton").click();
    await page.locator("#indicatorMenu [data-params=boll]").click();
    await dialog.locator("input[name=n]").fill("10");
    await dialog.locator("input[name=p]").fill("3");
    await dialog.getByRole("button", { name: "确定" }).click();
    // The pointer off the chart: the data box back on the last bar.
    await page.mouse.move(2, 2);
    const bollBox = () => page.evaluate(() => ({
      index: Number(document.getElementById("dataBox").dataset.index),
      ...Object.fromEntries(["mid", "upper", "lower"]
        .map((key) => [key, document.querySelector(`#dataBox .boll-${key}`).textContent])),
    }));
    const bollTable = (params) => ({ index: LAST, ...tableValues("boll", LAST, params) });
    assert.deepEqual(await bollBox(), bollTable("alt"));

    // Both remembered.
    await page.reload({ waitUntil: "load" });
    await barsShown(page, FIXTURE.bars.length);
    assert.deepEqual((await macdLegend()).values, tableValues("macd", LAST, "alt"));
    assert.deepEqual(await bollBox(), bollTable("alt"));

    // The legend's name opens the dialog with the parameters in use;
    // 恢复默认 puts the defaults back at once.
    await page.locator("#paneLegends .pane-legend[data-indicator=macd] .caption").click();
    assert.deepEqual(await dialog.locator("input").evaluateAll((inputs) => inputs.map((i) => i.value)), ["6", "19", "5"]);
    await dialog.getByRole("button", { name: "恢复默认" }).click();
    await page.mouse.move(2, 2);
    assert.deepEqual(await dialog.locator("input").evaluateAll((inputs) => inputs.map((i) => i.value)), ["12", "26", "9"]);
    assert.deepEqual((await macdLegend()).values, tableValues("macd", LAST));
    await page.keyboard.press("Escape");
    assert.equal(await dialog.isVisible(), false);

    await page.reload({ waitUntil: "load" });
    await barsShown(page, FIXTURE.bars.length);
    const restored = await macdLegend();
    assert.deepEqual([restored.caption, restored.values], ["MACD(12,26,9)", tableValues("macd", LAST)]);
    assert.deepEqual(await bollBox(), bollTable("alt"), "BOLL keeps its own");

    // F1 lists the indicator keys.
    await page.keyboard.press("F1");
    const help = await page.locator("#helpList").textContent();
    assert.match(help, /F7.*指标菜单/);
    assert.match(help, /F9.*第一个副图/);
    assert.deepEqual(problems(seen), []);
  });
});
