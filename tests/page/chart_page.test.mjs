// The chart page as the real program serves it (`corvanel --serve`), in
// Debian's Chromium.

import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser, startServe, watchPage } from "./harness.mjs";

// The chart library is the one script the build put into the web folder
// (its name is set in cmake/web_folder.cmake).
const LIBRARY_FILE = readdirSync(join(process.env.CORVANEL_BUILD_DIR, "kline_web"))
    .find((name) => name.endsWith(".js"));
const LIBRARY_PATH = `/kline/${LIBRARY_FILE}`;
const BACKGROUND = [12, 20, 36];  // #0c1424

// The colour at the middle of the largest canvas of the chart.
function chartCentrePixel(page) {
  return page.evaluate(() => {
    const canvases = [...document.querySelectorAll("#chart canvas")];
    if (canvases.length === 0) {
      return null;
    }
    const canvas = canvases.reduce((a, b) => (a.width * a.height >= b.width * b.height ? a : b));
    const pixel = canvas.getContext("2d").getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1);
    return [...pixel.data.slice(0, 3)];
  });
}

// WebKitGTK's script message handler cannot run in Chromium; this stands in
// for it with the same shape: postMessage({method}) answers a Promise.
function installBridgeSubstitute(bundleAnswers) {
  const calls = [];
  let maximized = false;
  window.bridgeCalls = calls;
  window.webkit = {
    messageHandlers: {
      corvanel: {
        postMessage(message) {
          calls.push(message);
          switch (message && message.method) {
            case "window_toggle_maximize":
              maximized = !maximized;
              return Promise.resolve(maximized);
            case "export_diagnostic_bundle":
              return Promise.resolve(bundleAnswers.shift());
            default:
              return Promise.resolve(null);
          }
        },
      },
    },
  };
}

describe("chart page served by corvanel --serve", () => {
  let serve;
  let browser;

  before(async () => {
    serve = await startServe(process.env.CORVANEL_BUILD_DIR);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await serve?.stop();
  });

  it("draws its title bar and an empty dark chart, with no bridge and no error", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    const page = await context.newPage();
    const seen = watchPage(page);
    const referers = [];
    page.on("request", (request) => referers.push(request.headers().referer ?? ""));
    const libraryReply = page.waitForResponse((reply) => new URL(reply.url()).pathname === LIBRARY_PATH);
    await page.goto(serve.url, { waitUntil: "load" });

    const dragRegion = page.locator(".window-drag-region");
    assert.equal(await dragRegion.count(), 1);
    assert.match(await dragRegion.innerText(), /Corvanel/);
    // Without the bridge the window's own buttons stay hidden; the 诊断包
    // button stays, as the server writes the bundle then.
    const buttons = page.locator(".window-controls button");
    assert.equal(await buttons.count(), 4);
    for (const button of await buttons.all()) {
      const name = await button.getAttribute("class");
      assert.equal(await button.isVisible(), name === "bundle", name);
    }

    assert.equal((await libraryReply).status(), 200);
    await page.locator("#chart canvas").first().waitFor();
    assert.deepEqual(await chartCentrePixel(page), BACKGROUND);
    // Title bar, then the tool bar; the chart fills the rest beside the side panel.
    const bar = await page.locator(".titlebar").boundingBox();
    const tools = await page.locator(".toolbar").boundingBox();
    const side = await page.locator(".side").boundingBox();
    const chart = await page.locator("#chart").boundingBox();
    assert.ok(Math.abs(tools.y - (bar.y + bar.height)) <= 1, `tool bar starts at ${tools.y}`);
    assert.ok(Math.abs(chart.y - (tools.y + tools.height)) <= 1, `chart starts at ${chart.y}`);
    assert.equal(Math.round(chart.y + chart.height), 720);
    assert.equal(Math.round(chart.x), 0);
    assert.equal(Math.round(chart.width + side.width), 1280);
    assert.equal(await page.locator("#staleBand").isVisible(), false);

    assert.deepEqual(seen.pageErrors, []);
    assert.deepEqual(seen.consoleErrors, []);
    assert.deepEqual(seen.failedRequests, []);
    // Only the window's first request carries the token (in no Referer either);
    // the rest go by cookie.
    const [first, ...later] = seen.requests;
    assert.equal(first, serve.url);
    assert.ok(later.length > 0);
    for (const url of later) {
      assert.equal(new URL(url).origin, serve.origin, url);
      assert.doesNotMatch(url, /local_session/, url);
    }
    for (const referer of referers) {
      assert.doesNotMatch(referer, /local_session/, referer);
    }
    await context.close();
  });

  it("says in Chinese that the chart library is missing instead of failing", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const seen = watchPage(page);
    await page.route(`**${LIBRARY_PATH}`, (route) => route.fulfill({ status: 404, body: "" }));
    await page.goto(serve.url, { waitUntil: "load" });

    const notice = page.locator("#notice");
    assert.equal(await notice.isVisible(), true);
    assert.match(await notice.innerText(), /图表组件未能加载/);
    assert.equal(await page.locator("#chart canvas").count(), 0);
    assert.deepEqual(seen.pageErrors, []);
    await context.close();
  });

  it("calls the window bridge from its buttons and shows what it answers", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const seen = watchPage(page);
    const bundlePath = "/home/user/.local/share/VexorKline/diagnostics/Corvanel_诊断包_20250303_150405.zip";
    await page.addInitScript(installBridgeSubstitute, [
      { ok: true, path: bundlePath },
      { ok: false, message: "[Errno 28] No space left on device" },
    ]);
    await page.goto(serve.url, { waitUntil: "load" });

    for (const button of await page.locator(".window-controls button").all()) {
      assert.equal(await button.isVisible(), true, await button.getAttribute("class"));
    }

    const maximize = page.locator(".window-controls .maximize");
    await maximize.click();
    await page.waitForFunction(() => document.querySelector(".maximize").dataset.maximized === "true");
    assert.equal(await maximize.getAttribute("title"), "还原");
    await page.locator(".window-drag-region").dblclick();
    await page.waitForFunction(() => document.querySelector(".maximize").dataset.maximized === "false");
    assert.equal(await maximize.getAttribute("title"), "最大化");

    const toast = page.locator("#toast");
    const bundle = page.locator(".window-controls .bundle");
    await bundle.click();
    await page.waitForFunction((path) => document.getElementById("toast").textContent.includes(path), bundlePath);
    assert.equal(await toast.innerText(), `诊断包已保存：${bundlePath}`);
    await bundle.click();
    await page.waitForFunction(() => document.getElementById("toast").textContent.includes("Errno 28"));
    assert.equal(await toast.innerText(), "诊断包生成失败：[Errno 28] No space left on device");

    await page.locator(".window-controls .minimize").click();
    await page.locator(".window-controls .close").click();
    await page.waitForFunction(() => window.bridgeCalls.length === 6);
    assert.deepEqual(await page.evaluate(() => window.bridgeCalls), [
      { method: "window_toggle_maximize" },
      { method: "window_toggle_maximize" },
      { method: "export_diagnostic_bundle" },
      { method: "export_diagnostic_bundle" },
      { method: "window_minimize" },
      { method: "window_close" },
    ]);
    assert.deepEqual(seen.pageErrors, []);
    await context.close();
  });

  it("prints the chart URL as its only line and exits 0 on SIGTERM", async () => {
    const ended = await serve.stop();
    assert.equal(ended.stdout, `${serve.url}\n`);
    assert.deepEqual([ended.code, ended.signal], [0, null], ended.stderr);
  });
});
