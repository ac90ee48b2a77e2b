// Drawings, full screen, the chart's picture and the overlay, on
// `corvanel --serve` with the sample cloud in Debian's Chromium: every
// drawing tool by mouse and keyboard, selecting, dragging, recolouring and
// deleting, a daily drawing on the weekly chart, leaving full screen with
// Esc, a saved PNG of the chart's size, and the overlay's changes against
// the cloud's own bars.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { chartTime, fixed } from "../../web/chart/format.js";
import { TOOLS } from "../../web/chart/drawing_tools.js";
import { eventually, screenshotPath, startWorkstation, watchPage } from "./harness.mjs";

const CLOUD_TODAY = "2021-11-26";
const BLUE = [0x3d, 0x8b, 0xfd];  // the first drawing colour
const KEY = "corvanel.drawings.XSHG:600519";

// Where each tool's clicks go, as fractions of the price pane.
const CLICKS = {
  1: [[0.5, 0.4]],
  2: [[0.3, 0.6], [0.6, 0.3]],
  3: [[0.3, 0.6], [0.6, 0.3], [0.45, 0.7]],
};

describe("drawings, full screen, picture and overlay", () => {
  let station;
  let context;
  let page;
  let seen;
  let served;  // the daily bars of 600519 as the page got them

  before(async () => {
    station = await startWorkstation(["--today", CLOUD_TODAY]);
    context = await station.browser.newContext({ viewport: { width: 1440, height: 860 }, acceptDownloads: true });
    page = await context.newPage();
    seen = watchPage(page);
    await page.goto(station.serve.url, { waitUntil: "load" });
    const reply = page.waitForResponse((r) => r.url().includes("/api/chart/kline") && r.url().includes("code=600519"));
    await page.locator("#securityInput").fill("600519");
    await page.locator("#securityInput").press("Enter");
    served = (await (await reply).json()).bars;
    await page.waitForFunction(() => document.getElementById("notice").hidden && Number(document.body.dataset.bars) > 0);
  });

  after(async () => {
    await context?.close();
    await station?.stop();
  });

  // The price pane's box on the page: the chart's top-left, the first pane's size.
  async function pane() {
    return page.evaluate(() => {
      const box = document.getElementById("chart").getBoundingClientRect();
      const canvases = [...document.querySelectorAll("#chart canvas")].map((c) => c.getBoundingClientRect());
      const height = Math.max(...canvases.map((c) => c.height));
      const width = Math.max(...canvases.filter((c) => c.height === height).map((c) => c.width));
      return { x: box.left, y: box.top, width, height };
    });
  }

  // Pixels of `colour` in the price pane's canvases.
  function panePixels(colour) {
    return page.evaluate(([r, g, b]) => {
      const canvases = [...document.querySelectorAll("#chart canvas")];
      const tallest = Math.max(...canvases.map((c) => c.getBoundingClientRect().height));
      let count = 0;
      for (const canvas of canvases.filter((c) => c.getBoundingClientRect().height === tallest)) {
        const { data } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
        for (let i = 0; i < data.length; i += 4) {
          if (Math.abs(data[i] - r) < 6 && Math.abs(data[i + 1] - g) < 6 && Math.abs(data[i + 2] - b) < 6) ++count;
        }
      }
      return count;
    }, colour);
  }

  // The rows of the price pane's plot that the candles reach, in CSS pixels:
  // the band that the price scale gives them.
  function candleRows() {
    return page.evaluate(() => {
      const canvases = [...document.querySelectorAll("#chart canvas")];
      const tallest = Math.max(...canvases.map((c) => c.getBoundingClientRect().height));
      const plot = canvases.filter((c) => c.getBoundingClientRect().height === tallest)
        .sort((a, b) => b.width - a.width)[0];
      const { data, width, height } = plot.getContext("2d").getImageData(0, 0, plot.width, plot.height);
      const candle = (i) => [[239, 83, 80], [38, 166, 154]].some(([r, g, b]) =>
        Math.abs(data[i] - r) < 6 && Math.abs(data[i + 1] - g) < 6 && Math.abs(data[i + 2] - b) < 6);
      const rows = [];
      for (let y = 0; y < height; ++y) {
        for (let x = 0; x < width; ++x) {
          if (candle((y * width + x) * 4)) {
            rows.push(y);
            break;
          }
        }
      }
      const scale = plot.height / tallest;
      return { top: Math.round(rows[0] / scale), bottom: Math.round(rows[rows.length - 1] / scale) };
    });
  }

  function stored() {
    return page.evaluate((key) => JSON.parse(localStorage.getItem(key) || "[]"), KEY);
  }

  async function clickAt(box, [fx, fy]) {
    const x = box.x + box.width * fx;
    const y = box.y + box.height * fy;
    await page.mouse.move(x, y, { steps: 3 });
    await page.waitForTimeout(100);
    // Quick clicks, as a user puts down the points of one drawing: the
    // chart library would take the second for half of a double click.
    await page.mouse.click(x, y);
    await page.waitForTimeout(100);
  }

  function listNames() {
    return page.locator("#drawingList li .name").allInnerTexts();
  }

  async function settle() {
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  }

  it("draws each of the ten tools with the mouse, paints it, and deletes the selected one with Delete", async () => {
    assert.equal(await page.locator("#drawTools button").count(), 10);
    const box = await pane();
    assert.equal(await panePixels(BLUE), 0, "nothing of the drawing colour before drawing");
    for (const tool of TOOLS) {
      await page.locator(`#drawTools button[data-tool=${tool.kind}]`).click();
      assert.equal(await page.locator(`#drawTools button[data-tool=${tool.kind}]`).getAttribute("aria-pressed"), "true");
      for (const click of CLICKS[tool.points]) await clickAt(box, click);
      if (tool.kind === "text") {
        await page.locator("#textDialog").waitFor({ state: "visible" });
        await page.locator("#drawingTextInput").fill("突破");
        await page.keyboard.press("Enter");
      }
      await page.waitForFunction(() => document.querySelectorAll("#drawingList li").length === 1);
      const [name] = await listNames();
      assert.ok(name.startsWith(tool.label), `${tool.kind}: ${name}`);
      const [drawing] = await stored();
      assert.equal(drawing.kind, tool.kind);
      assert.equal(drawing.points.length, tool.points);
      assert.equal(await page.locator("#drawingList li.current").count(), 1, "a new drawing is selected");
      await page.mouse.move(box.x + 4, box.y + box.height + 40);
      const painted = await eventually(() => panePixels(BLUE), (n) => n > 20);
      assert.ok(painted > 20, `${tool.kind} painted ${painted} pixels`);
      if (tool.kind === "range") {
        // The measured change and the bars between the two points.
        const [from, to] = drawing.points;
        const dates = served.map((bar) => chartTime(bar));
        const bars = Math.abs(dates.indexOf(to.time) - dates.indexOf(from.time));
        const change = ((to.price - from.price) / from.price) * 100;
        assert.ok(name.endsWith(`${change > 0 ? "+" : ""}${fixed(change, 2)}% (${change > 0 ? "+" : ""}${fixed(to.price - from.price, 2)}) · ${bars}根`), name);
      }
      await page.keyboard.press("Delete");
      await page.waitForFunction(() => document.querySelectorAll("#drawingList li").length === 0);
      assert.deepEqual(await stored(), []);
      assert.equal(await eventually(() => panePixels(BLUE), (n) => n === 0), 0, `${tool.kind} gone from the chart`);
    }
    assert.deepEqual(seen.pageErrors, []);
  });

  it("selects a drawing by clicking it, moves it and its handle by dragging, and cancels one under way with Esc", async () => {
    const box = await pane();
    await page.locator("#drawTools button[data-tool=segment]").click();
    await clickAt(box, [0.3, 0.6]);
    await clickAt(box, [0.6, 0.3]);
    await page.waitForFunction(() => document.querySelectorAll("#drawingList li").length === 1);
    const [drawn] = await stored();

    // A click beside it lets the selection go; a click on it selects it.
    await clickAt(box, [0.8, 0.8]);
    assert.equal(await page.locator("#drawingList li.current").count(), 0);
    await clickAt(box, [0.45, 0.45]);
    assert.equal(await page.locator("#drawingList li.current").count(), 1);

    // Dragging the line moves both points by the same bars and price.
    const visible = await page.evaluate(() => document.body.dataset.visibleRange);
    await page.mouse.move(box.x + box.width * 0.45, box.y + box.height * 0.45);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.55, box.y + box.height * 0.55, { steps: 6 });
    await page.mouse.up();
    const [moved] = await eventually(stored, (list) => list[0] && list[0].points[0].time !== drawn.points[0].time);
    assert.equal(await page.evaluate(() => document.body.dataset.visibleRange), visible, "the chart did not scroll");
    const times = served.map((bar) => chartTime(bar));
    const shift = (i) => times.indexOf(moved.points[i].time) - times.indexOf(drawn.points[i].time);
    assert.ok(shift(0) > 0, "moved later");
    assert.equal(shift(1), shift(0));
    assert.ok(moved.points[0].price < drawn.points[0].price, "moved down");
    assert.ok(Math.abs((moved.points[0].price - drawn.points[0].price) - (moved.points[1].price - drawn.points[1].price)) < 1e-9);

    // Dragging a handle moves that point alone: the second end, moved as above.
    const handle = [0.6 + 0.1, 0.3 + 0.1];
    await page.mouse.move(box.x + box.width * handle[0], box.y + box.height * handle[1]);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.8, box.y + box.height * 0.2, { steps: 6 });
    await page.mouse.up();
    const [stretched] = await eventually(stored, (list) => list[0] && list[0].points[1].time !== moved.points[1].time);
    assert.deepEqual(stretched.points[0], moved.points[0]);
    assert.ok(times.indexOf(stretched.points[1].time) > times.indexOf(moved.points[1].time));
    assert.ok(stretched.points[1].price > moved.points[1].price);

    // A colour from the palette recolours the selected drawing.
    await page.locator("#drawingColours button").nth(2).click();
    assert.equal((await stored())[0].colour, await page.locator("#drawingColours button").nth(2).getAttribute("data-colour"));

    // Esc drops the drawing under way and puts the tool down.
    await page.locator("#drawTools button[data-tool=rect]").click();
    await clickAt(box, [0.2, 0.2]);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#drawTools button[data-tool=rect]").getAttribute("aria-pressed"), "false");
    await clickAt(box, [0.25, 0.7]);
    assert.equal((await stored()).length, 1, "no rectangle was made");
    await page.locator("#drawingList .remove").click();
    assert.deepEqual(await stored(), []);
    assert.deepEqual(seen.pageErrors, []);
  });

  it("draws, moves, recolours and deletes by keyboard alone, anchored at the bars' times", async () => {
    await page.mouse.move(1300, 300);  // off the chart: the crosshair is the keyboard's
    await page.locator("#chart").focus().catch(() => {});
    await page.keyboard.press("End");
    await page.keyboard.press("Alt+1");
    assert.equal(await page.locator("#drawTools button[data-tool=segment]").getAttribute("aria-pressed"), "true");
    for (let i = 0; i < 3; ++i) await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Enter");
    for (let i = 0; i < 20; ++i) await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Enter");
    const [made] = await eventually(stored, (list) => list.length === 1);
    const last = served.length - 1;
    assert.deepEqual(made.points, [
      { time: chartTime(served[last - 3]), price: served[last - 3].close },
      { time: chartTime(served[last - 23]), price: served[last - 23].close },
    ]);
    await page.keyboard.press("Alt+ArrowRight");
    const [moved] = await eventually(stored, (list) => list[0].points[0].time !== made.points[0].time);
    assert.deepEqual(moved.points.map((p) => p.time), [chartTime(served[last - 2]), chartTime(served[last - 22])]);
    await page.keyboard.press("Alt+c");
    assert.notEqual((await stored())[0].colour, made.colour);

    // [ and ] step the selection through the drawings; Esc lets it go.
    await page.keyboard.press("Alt+4");
    await page.keyboard.press("Enter");
    await eventually(stored, (list) => list.length === 2);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#drawingList li.current").count(), 0);
    await page.keyboard.press("]");
    assert.equal(await page.locator("#drawingList li.current").getAttribute("data-id"), made.id);
    await page.keyboard.press("]");
    await page.keyboard.press("Delete");
    assert.deepEqual((await stored()).map((d) => d.kind), ["segment"]);
    assert.deepEqual(seen.pageErrors, []);
  });

  it("shows a daily drawing on the weekly chart, where its dates fall, and not where the bars do not reach them", async () => {
    // The segment of the test before, some 20 trading days back.
    assert.equal((await stored()).length, 1);
    await page.mouse.move(1300, 300);
    const [segment] = await stored();
    const colour = [1, 3, 5].map((i) => parseInt(segment.colour.slice(i, i + 2), 16));
    assert.ok(await eventually(() => panePixels(colour), (n) => n > 20) > 20, "painted on the daily chart");

    const weekly = page.waitForResponse((r) => r.url().includes("/api/chart/kline") && r.url().includes("period=week"));
    await page.locator("#periods button", { hasText: /^周$/ }).click();
    const weeks = (await (await weekly).json()).bars;
    await page.waitForFunction((n) => Number(document.body.dataset.bars) === n, weeks.length);
    assert.equal(await page.locator("#drawingList li").count(), 1, "still listed");
    // Four weeks long on the weekly chart: a short line.
    assert.ok(await eventually(() => panePixels(colour), (n) => n > 5) > 5, "painted on the weekly chart");
    // Its ends sit on the weeks that hold their days: the line's leftmost
    // painted column is the week bar of its earlier day.
    const xs = await page.evaluate(([r, g, b]) => {
      const canvases = [...document.querySelectorAll("#chart canvas")];
      const tallest = Math.max(...canvases.map((c) => c.getBoundingClientRect().height));
      let min = Infinity;
      let max = -Infinity;
      for (const canvas of canvases.filter((c) => c.getBoundingClientRect().height === tallest)) {
        const { data, width } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
        for (let i = 0; i < data.length; i += 4) {
          if (Math.abs(data[i] - r) < 6 && Math.abs(data[i + 1] - g) < 6 && Math.abs(data[i + 2] - b) < 6) {
            const x = (i / 4) % width;
            min = Math.min(min, x);
            max = Math.max(max, x);
          }
        }
      }
      return { min, max };
    }, colour);
    const weekOf = (time) => Math.floor((Math.floor(time / 86400) + 3) / 7);
    const weekTimes = weeks.map((bar) => chartTime(bar));
    const spans = segment.points.map((p) => weekTimes.findIndex((t) => weekOf(t) === weekOf(p.time)));
    assert.ok(spans.every((i) => i >= 0));
    const { width } = await pane();
    const barWidth = await page.evaluate((w) => {
      const [from, to] = document.body.dataset.visibleRange.split(":").map(Number);
      return w / (to - from);
    }, width);
    const expectedBars = Math.abs(spans[1] - spans[0]);
    assert.ok(Math.abs((xs.max - xs.min) / barWidth - expectedBars) < 1.5,
              `spans ${(xs.max - xs.min) / barWidth} week bars, expected ${expectedBars}`);

    // The 5-minute chart holds only the last days: the drawing is listed but not painted.
    const minutes = page.waitForResponse((r) => r.url().includes("/api/chart/kline") && r.url().includes("period=5&"));
    await page.locator("#periods button", { hasText: /^5分$/ }).click();
    await minutes;
    await page.waitForFunction(() => document.getElementById("notice").hidden);
    await settle();
    assert.equal(await page.locator("#drawingList li").count(), 1);
    assert.equal(await panePixels(colour), 0);
    await page.locator("#periods button", { hasText: /^日$/ }).click();
    await page.waitForFunction((n) => Number(document.body.dataset.bars) === n, served.length);
    await page.locator("#drawingList .remove").click();
    assert.deepEqual(seen.pageErrors, []);
  });

  it("shows the chart alone on F11 or its button, and leaves full screen with Esc", async () => {
    const before = await page.locator("#chart").boundingBox();
    await page.keyboard.press("F11");
    await page.waitForFunction(() => document.body.classList.contains("chart-full"));
    assert.equal(await page.locator(".titlebar").isVisible(), false);
    assert.equal(await page.locator(".side").isVisible(), false);
    const full = await eventually(() => page.locator("#chart").boundingBox(), (b) => b.width > before.width);
    assert.equal(full.width, 1440);
    assert.equal(full.height, 860);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.body.classList.contains("chart-full"));
    assert.equal(await page.locator(".titlebar").isVisible(), true);
    await page.locator("#fullScreenButton").click();
    await page.waitForFunction(() => document.body.classList.contains("chart-full"));
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.body.classList.contains("chart-full"));
    assert.deepEqual(await page.locator("#chart").boundingBox(), before);
    assert.deepEqual(seen.pageErrors, []);
  });

  it("saves a PNG picture of the chart's size, with its legends and drawings, by button and by Ctrl+S", async () => {
    await page.keyboard.press("Alt+4");
    await page.keyboard.press("Enter");
    // New drawings take the colour chosen last.
    const [{ colour }] = await eventually(stored, (list) => list.length === 1);
    const rgb = [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16));
    await page.keyboard.press("Escape");
    for (const how of ["button", "keys"]) {
      const download = page.waitForEvent("download");
      if (how === "button") await page.locator("#pictureButton").click();
      else await page.keyboard.press("Control+s");
      const file = await (await download).path();
      const png = readFileSync(file);
      assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], "a PNG");
      assert.equal(png.subarray(12, 16).toString("latin1"), "IHDR");
      const size = { width: png.readUInt32BE(16), height: png.readUInt32BE(20) };
      const chart = await page.locator("#chart").evaluate((node) => ({ width: node.clientWidth, height: node.clientHeight }));
      assert.deepEqual(size, chart);
      assert.match((await download).suggestedFilename(), /^600519_日K线_\d{8}-\d{6}\.png$/);
      // The data box is in the picture where it stands over the chart: its
      // labels' grey where the chart itself has none. The line drawn is there.
      const { labels, line } = await page.evaluate(async ([data, [r, g, b]]) => {
        const image = new Image();
        image.src = `data:image/png;base64,${data}`;
        await image.decode();
        const canvas = document.createElement("canvas");
        [canvas.width, canvas.height] = [image.width, image.height];
        const context = canvas.getContext("2d");
        context.drawImage(image, 0, 0);
        const chart = document.getElementById("chart").getBoundingClientRect();
        const box = document.getElementById("dataBox").getBoundingClientRect();
        const { data: pixels } = context.getImageData(box.left - chart.left, box.top - chart.top, box.width, box.height);
        let grey = 0;
        for (let i = 0; i < pixels.length; i += 4) {
          if (Math.abs(pixels[i] - 0x83) < 12 && Math.abs(pixels[i + 1] - 0x93) < 12 && Math.abs(pixels[i + 2] - 0xad) < 12) ++grey;
        }
        const whole = context.getImageData(0, 0, canvas.width, canvas.height).data;
        let blue = 0;
        for (let i = 0; i < whole.length; i += 4) {
          if (Math.abs(whole[i] - r) < 6 && Math.abs(whole[i + 1] - g) < 6 && Math.abs(whole[i + 2] - b) < 6) ++blue;
        }
        return { labels: grey, line: blue };
      }, [png.toString("base64"), rgb]);
      assert.ok(labels > 50, `${labels} pixels of the data box's labels`);
      assert.ok(line > 100, `${line} pixels of the horizontal line`);
    }
    await page.keyboard.press("]");
    await page.keyboard.press("Delete");
    assert.deepEqual(await stored(), []);
    assert.deepEqual(seen.pageErrors, []);
  });

  it("overlays another security's closes as their change from the first bar in view, chosen through the wizard", async () => {
    await page.mouse.move(1300, 300);
    await settle();
    const alone = await candleRows();
    await page.keyboard.press("Alt+o");
    await page.locator("#wizard").waitFor({ state: "visible" });
    assert.equal(await page.locator("#wizardTitle").innerText(), "叠加：选择证券");
    await page.keyboard.type("000858");
    await page.waitForFunction(() => document.querySelectorAll("#wizardList li").length > 0);
    const overlaid = page.waitForResponse((r) => r.url().includes("/api/chart/kline") && r.url().includes("code=000858"));
    await page.keyboard.press("Enter");
    await overlaid;
    assert.equal(await page.locator("#securityInput").inputValue(), "600519", "the main chart stays");
    await page.waitForFunction(() => document.querySelector("#overlayLegend .v-overlay"));
    // Its line on a scale of its own: the candles keep the band they had.
    await settle();
    assert.ok(await panePixels([0xff, 0xb7, 0x4d]) > 100, "the overlay's line is drawn");
    const withOverlay = await candleRows();
    assert.ok(Math.abs(withOverlay.top - alone.top) <= 2 && Math.abs(withOverlay.bottom - alone.bottom) <= 2,
      `candles from ${JSON.stringify(alone)} to ${JSON.stringify(withOverlay)}`);

    // The independent account: the cloud's own bars of both.
    const cloudBars = async (id, period) => {
      const reply = await fetch(`${station.cloud.base}/api/v1/market/kline/${id}?period=${period}&limit=2000`);
      return (await reply.json()).data.items.map((item) => ({ date: item.trade_date, close: Number(item.close) }));
    };
    // A day without a bar of its own keeps the close before it.
    const closeOn = (bars, date) => bars.filter((bar) => bar.date <= date).pop()?.close;
    const text = (value) => `${value > 0 ? "+" : ""}${fixed(value, 2)}%`;
    // The changes at bar `index` of the main chart's `dates`, from the first
    // bar in view that the other security has a close for.
    const expected = async (index, { dates, other, mine }) => {
      const range = await page.evaluate(() => document.body.dataset.visibleRange);
      let base = Math.max(0, Math.ceil(Number(range.split(":")[0])));
      while (closeOn(other, dates[base]) === undefined) ++base;
      const change = (bars) => (closeOn(bars, dates[index]) / closeOn(bars, dates[base]) - 1) * 100;
      return { base: dates[base], overlay: text(change(other)), main: text(change(mine)) };
    };
    const legend = async () => ({
      base: (await page.locator("#overlayLegend [data-base]").innerText()).replace("自 ", ""),
      overlay: await page.locator("#overlayLegend .v-overlay").innerText(),
      main: await page.locator("#overlayLegend .v-main").innerText(),
    });
    const shownIndex = async () => Number(await page.locator("#overlayLegend .v-overlay").getAttribute("data-index"));
    const daily = {
      dates: served.map((bar) => bar.date),
      other: await cloudBars("XSHE:000858", "1d"),
      mine: await cloudBars("XSHG:600519", "1d"),
    };

    // At the crosshair's bar, and at bars further back.
    const first = await shownIndex();
    for (const [steps, back] of [[0, 0], [15, 15], [40, 55]]) {
      for (let i = 0; i < steps; ++i) await page.keyboard.press("ArrowLeft");
      const index = await shownIndex();
      assert.equal(index, first - back);
      assert.deepEqual(await legend(), await expected(index, daily));
    }
    await page.screenshot({ path: screenshotPath("overlay") });

    // Zoomed out, the first bar in view is an earlier one, and so are the changes.
    const before = await page.evaluate(() => Number(document.body.dataset.visibleRange.split(":")[0]));
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await settle();
    const after = await page.evaluate(() => Number(document.body.dataset.visibleRange.split(":")[0]));
    assert.ok(after < before - 10, `${before} → ${after}`);
    assert.deepEqual(await legend(), await expected(await shownIndex(), daily));

    // On the weekly chart, the weeks of both.
    const weekly = page.waitForResponse((r) => r.url().includes("/api/chart/kline") && r.url().includes("code=600519") &&
                                                r.url().includes("period=week"));
    const otherWeekly = page.waitForResponse((r) => r.url().includes("code=000858") && r.url().includes("period=week"));
    await page.locator("#periods button", { hasText: /^周$/ }).click();
    const weeks = (await (await weekly).json()).bars;
    await otherWeekly;
    await page.waitForFunction(() => document.querySelector("#overlayLegend .v-overlay"));
    await settle();
    const weeklyBars = {
      dates: weeks.map((bar) => bar.date),
      other: await cloudBars("XSHE:000858", "1w"),
      mine: await cloudBars("XSHG:600519", "1w"),
    };
    assert.deepEqual(await legend(), await expected(await shownIndex(), weeklyBars));
    await page.locator("#periods button", { hasText: /^日$/ }).click();
    await page.waitForFunction((n) => Number(document.body.dataset.bars) === n, served.length);

    await page.locator("#overlayLegend .remove").click();
    assert.equal(await page.locator("#overlayLegend").isVisible(), false);
    await page.keyboard.press("Alt+o");
    await page.keyboard.type("000858");
    await page.waitForFunction(() => document.querySelectorAll("#wizardList li").length > 0);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("#overlayLegend .v-overlay"));
    await page.keyboard.press("Shift+Alt+O");
    assert.equal(await page.locator("#overlayLegend").isVisible(), false);
    assert.deepEqual(seen.pageErrors, []);
  });

  it("lists the new keys in F1's help", async () => {
    await page.keyboard.press("F1");
    const help = await page.locator("#helpList").innerText();
    for (const key of ["Alt+1 … Alt+0", "Delete", "F11", "Ctrl+S", "Alt+O"]) assert.ok(help.includes(key), key);
    await page.keyboard.press("Escape");
  });
});
