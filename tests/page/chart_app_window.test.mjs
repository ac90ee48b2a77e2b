// The chart page in a browser window rather than the desktop window: in a
// browser's app mode (the address says window=app), which draws the title
// bar itself, and at 760 px wide, below the desktop window's minimum; and
// the 诊断包 and 保存图片 buttons without the bridge. `corvanel --serve` on the
// sample cloud, in Debian's Chromium.

import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { launchBrowser, screenshotPath, startSampleCloud, startServe, watchPage } from "./harness.mjs";

const FAILED_LOAD = /^Failed to load resource: the server responded with a status of (422|503)/;

function problems(seen) {
  return [...seen.pageErrors, ...seen.consoleErrors.filter((m) => !FAILED_LOAD.test(m))];
}

// A desktop whose file manager is a script that writes down what it was
// asked to show, and whose pictures folder is 图片 in its home, for the
// program's XDG variables.
function recordingDesktop() {
  const home = mkdtempSync(join(tmpdir(), "corvanel-desktop-"));
  const opened = join(home, "opened");
  const script = join(home, "files.sh");
  const write = (path, text) => {
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, text);
  };
  write(script, `#!/bin/sh\nprintf '%s' "$1" > '${opened}'\n`);
  chmodSync(script, 0o755);
  write(join(home, "data/applications/corvanel-test-files.desktop"),
        `[Desktop Entry]\nType=Application\nName=Test files\nExec=${script} %u\nMimeType=inode/directory;\n`);
  write(join(home, "config/mimeapps.list"),
        "[Default Applications]\ninode/directory=corvanel-test-files.desktop\n");
  const pictures = join(home, "图片");
  mkdirSync(pictures);
  write(join(home, "config/user-dirs.dirs"), `XDG_PICTURES_DIR="${pictures}"\n`);
  return {
    pictures,
    env: {
      XDG_DATA_HOME: join(home, "data"), XDG_DATA_DIRS: join(home, "none"),
      XDG_CONFIG_HOME: join(home, "config"), XDG_CONFIG_DIRS: join(home, "none"),
    },
    opened: () => (existsSync(opened) ? readFileSync(opened, "utf8") : null),
    remove: () => rmSync(home, { recursive: true, force: true }),
  };
}

// Every visible control of the tool bar and of the page's title bar, with
// its box and whether its text fits in it.
function controls(page) {
  return page.evaluate(() => {
    const shown = (node) => node.getClientRects().length > 0 && getComputedStyle(node).visibility !== "hidden";
    return [...document.querySelectorAll(".toolbar button, .toolbar select, .toolbar input, .toolbar .badge, " +
                                         ".titlebar button, .titlebar .badge")]
      .filter(shown)
      .map((node) => ({
        name: node.id || node.className || node.textContent.trim(),
        ...node.getBoundingClientRect().toJSON(),
        clipped: node.scrollWidth > node.clientWidth + 1,
      }));
  });
}

function overlaps(a, b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

describe("chart page in a browser window", () => {
  let cloud;
  let serve;
  let browser;
  let desktop;
  let context;

  before(async () => {
    const buildDir = process.env.CORVANEL_BUILD_DIR;
    desktop = recordingDesktop();
    cloud = await startSampleCloud(buildDir, ["--today", "2021-11-26"]);
    serve = await startServe(buildDir, { env: { VEXOR_KLINE_CLOUD_API: cloud.base, ...desktop.env } });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await serve?.stop();
    await cloud?.stop();
    desktop?.remove();
  });

  afterEach(() => context?.close());

  async function pageOf(width, height, url) {
    context = await browser.newContext({ viewport: { width, height } });
    const page = await context.newPage();
    const seen = watchPage(page);
    await page.goto(url, { waitUntil: "load" });
    await page.locator("#securityInput").fill("600519");
    await page.locator("#securityInput").press("Enter");
    await page.waitForFunction(() => Number(document.body.dataset.bars) > 0);
    return { page, seen };
  }

  // 760 px in both modes; in app mode, whose tool bar holds more, also the
  // desktop window's minimum and its usual size.
  const SIZES = [[760, 560, "window"], [760, 560, "app"], [980, 580, "app"], [1280, 720, "app"]];
  for (const [width, height, mode] of SIZES) {
    it(`stays usable at ${width} × ${height} (${mode === "app" ? "app mode" : "the page's own title bar"}): nothing cut off`, async () => {
      const url = mode === "app" ? `${serve.url}&window=app` : serve.url;
      const { page, seen } = await pageOf(width, height, url);
      const found = await controls(page);
      const names = found.map((c) => c.name);
      for (const wanted of ["securityInput", "typeSelect", "viewKline", "viewIntraday", "paneSelect", "bollToggle",
                            "watchToggle", "helpButton", "statusBadge", "settingsButton", "bundle"]) {
        assert.ok(names.includes(wanted), `${wanted} is shown: ${names}`);
      }
      for (const control of found) {
        assert.ok(control.left >= 0 && control.right <= width && control.top >= 0 && control.bottom <= height,
                  `${control.name} inside the window: ${JSON.stringify(control)}`);
        assert.equal(control.clipped, false, `${control.name} shows its whole text`);
      }
      const tools = found.filter((c) => c.name !== "statusBadge" || mode === "app");
      for (let i = 0; i < tools.length; ++i) {
        for (let j = i + 1; j < tools.length; ++j) {
          assert.equal(overlaps(tools[i], tools[j]), false, `${tools[i].name} clear of ${tools[j].name}`);
        }
      }
      const layout = await page.evaluate(() => ({
        overflow: document.documentElement.scrollWidth - window.innerWidth,
        toolbar: document.querySelector(".toolbar").getBoundingClientRect().toJSON(),
        chart: document.getElementById("chart").getBoundingClientRect().toJSON(),
      }));
      assert.equal(layout.overflow, 0);
      assert.ok(layout.chart.width >= 400 && layout.chart.height >= 300, `chart ${JSON.stringify(layout.chart)}`);
      assert.ok(layout.chart.top >= layout.toolbar.bottom - 1, "the chart starts below the tool bar");
      await page.screenshot({ path: screenshotPath(`browser-window-${width}x${height}-${mode}`) });
      assert.deepEqual(problems(seen), []);
    });
  }

  it("leaves the title bar to the browser in app mode, its badge and buttons in the tool bar", async () => {
    const { page, seen } = await pageOf(1280, 720, `${serve.url}&window=app`);
    assert.equal(await page.locator(".titlebar").isVisible(), false);
    const toolbar = await page.locator(".toolbar").boundingBox();
    assert.equal(Math.round(toolbar.y), 0, "the tool bar is the top of the page");
    for (const selector of ["#statusBadge", "#settingsButton", ".bundle"]) {
      assert.equal(await page.locator(`.toolbar ${selector}`).isVisible(), true, selector);
    }
    assert.equal(await page.locator(".toolbar #statusBadge").getAttribute("data-state"), "fresh");
    // The browser's title bar shows the page's title: the security's name.
    assert.match(await page.title(), /· Corvanel$/);
    assert.equal(await page.locator(".window-controls .minimize").isVisible(), false);
    await page.locator("#settingsButton").click();
    assert.equal(await page.locator("#settingsDialog").isVisible(), true);
    assert.deepEqual(problems(seen), []);
  });

  it("tells the program when the app-mode page shows itself and when it goes, with the page's own id", async () => {
    context = await browser.newContext();
    const page = await context.newPage();
    // Sent, with their bodies. The goodbye leaves a document that is going
    // away, so Playwright reports it aborted although it reaches the server;
    // the server's side is the route test's (desktop_routes_test).
    const words = [];
    const answers = [];
    context.on("request", (request) => {
      const path = new URL(request.url()).pathname;
      if (path.startsWith("/api/client/page-")) words.push({ path, id: request.postData(), method: request.method() });
    });
    context.on("requestfinished", async (request) => {
      if (new URL(request.url()).pathname === "/api/client/page-shown") answers.push((await request.response()).status());
    });
    await page.goto(`${serve.url}&window=app`, { waitUntil: "load" });
    for (let i = 0; i < 50 && answers.length < 1; ++i) await page.waitForTimeout(100);
    await page.goto("about:blank");
    for (let i = 0; i < 50 && words.length < 2; ++i) await page.waitForTimeout(100);
    assert.deepEqual(words.map((w) => [w.method, w.path]),
                     [["POST", "/api/client/page-shown"], ["POST", "/api/client/page-hidden"]]);
    assert.deepEqual(answers, [200]);
    assert.ok(words[0].id.length >= 16, words[0].id);
    assert.equal(words[1].id, words[0].id);

    // A reload is another page, with an id of its own.
    words.length = 0;
    await page.goto(`${serve.url}&window=app`, { waitUntil: "load" });
    await page.reload({ waitUntil: "load" });
    for (let i = 0; i < 50 && words.length < 3; ++i) await page.waitForTimeout(100);
    assert.deepEqual(words.map((w) => w.path),
                     ["/api/client/page-shown", "/api/client/page-hidden", "/api/client/page-shown"]);
    assert.equal(words[1].id, words[0].id);
    assert.notEqual(words[2].id, words[0].id);
    await page.goto("about:blank");
    for (let i = 0; i < 50 && words.length < 4; ++i) await page.waitForTimeout(100);
    assert.equal(words.length, 4);

    // The page under its own title bar (the desktop window, serve mode) says nothing.
    words.length = 0;
    await page.goto(serve.url, { waitUntil: "load" });
    await page.goto("about:blank");
    await page.waitForTimeout(300);
    assert.deepEqual(words, []);
  });

  it("writes the diagnostic bundle through the server without the bridge and shows its folder", async () => {
    const { page, seen } = await pageOf(1280, 720, `${serve.url}&window=app`);
    const bundle = page.locator(".bundle");
    await bundle.click();
    await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("诊断包已保存："));
    const path = (await page.locator("#toast").innerText()).replace("诊断包已保存：", "");
    const folder = join(serve.dataRoot, "VexorKline", "diagnostics");
    assert.equal(dirname(path), folder);
    assert.match(path, /Corvanel_诊断包_\d{8}_\d{6}\.zip$/);
    assert.ok(existsSync(path), path);
    let opened = null;
    for (let i = 0; i < 50 && !opened; ++i) {
      await page.waitForTimeout(100);
      opened = desktop.opened();
    }
    assert.equal(opened, folder);
    assert.equal(await bundle.isDisabled(), false);
    assert.deepEqual(problems(seen), []);
  });

  it("saves the picture through the server in app mode: into the pictures folder, at the chart's size, and says where", async () => {
    const { page, seen } = await pageOf(1280, 720, `${serve.url}&window=app`);
    const downloads = [];
    page.on("download", (download) => downloads.push(download.suggestedFilename()));
    await page.locator("#pictureButton").click();
    await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("已保存图片 "));
    const toast = await page.locator("#toast").innerText();
    const [, path, width, height] = toast.match(/^已保存图片 (.+)（(\d+) × (\d+)）$/) ?? [];
    assert.equal(dirname(path ?? ""), desktop.pictures, toast);
    assert.match(path, /\/K线图_600519_日K线_\d{8}-\d{6}\.png$/);
    const png = readFileSync(path);
    assert.equal(png.subarray(12, 16).toString("latin1"), "IHDR");
    const chart = await page.locator("#chart").evaluate((node) => ({
      width: Math.round(node.clientWidth * devicePixelRatio), height: Math.round(node.clientHeight * devicePixelRatio),
    }));
    assert.deepEqual({ width: png.readUInt32BE(16), height: png.readUInt32BE(20) }, chart);
    assert.deepEqual({ width: Number(width), height: Number(height) }, chart);
    assert.equal(await page.locator("#toast").evaluate((node) => node.classList.contains("error")), false);
    assert.deepEqual(downloads, [], "no download besides");
    assert.deepEqual(problems(seen), []);
  });
});
