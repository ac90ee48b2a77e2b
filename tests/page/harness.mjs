// Shared pieces of the page tests: Debian's Chromium driven by playwright-core
// (no browser download), and the real program in headless serve mode.

import { spawn } from "node:child_process";
import { accessSync, constants, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { chromium } from "playwright-core";

const CHROMIUM_ARGS = [
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// The chart URL that serve mode prints: 43 characters of URL-safe Base64.
export const CHART_URL_PATTERN =
  /^http:\/\/127\.0\.0\.1:(\d{1,5})\/kline\?local_session=([A-Za-z0-9_-]{43})$/;

function isExecutable(path) {
  try {
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// $CORVANEL_CHROMIUM, else `chromium` on PATH.
export function findChromium() {
  const chosen = process.env.CORVANEL_CHROMIUM;
  if (chosen) {
    if (!isExecutable(chosen)) {
      throw new Error(`CORVANEL_CHROMIUM is not an executable: ${chosen}`);
    }
    return chosen;
  }
  for (const folder of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(folder || ".", name);
      if (isExecutable(candidate)) {
        return candidate;
      }
    }
  }
  throw new Error("Chromium not found: install the chromium package or set CORVANEL_CHROMIUM");
}

export function launchBrowser() {
  return chromium.launch({ executablePath: findChromium(), headless: true, args: CHROMIUM_ARGS });
}

// Where a test keeps the screenshot `name`: the build folder's screenshots/
// (or $CORVANEL_SCREENSHOT_DIR), never the tracked docs/, which only
// `make screenshots` refreshes.
export function screenshotPath(name) {
  const folder = process.env.CORVANEL_SCREENSHOT_DIR ||
      join(process.env.CORVANEL_BUILD_DIR ?? "build", "screenshots");
  mkdirSync(folder, { recursive: true });
  return join(folder, `screenshot-${name}.png`);
}

// Makes `context` a returning user's: the page has been launched before, so
// it does not open the first launch's security by itself. Resolves to it.
export async function returningUser(context) {
  await context.addInitScript(() => localStorage.setItem("corvanel.launched", "true"));
  return context;
}

// Records what a page reports, so that a test can insist on a clean run.
export function watchPage(page) {
  const seen = { consoleErrors: [], pageErrors: [], requests: [], failedRequests: [] };
  page.on("console", (message) => {
    if (message.type() === "error") {
      seen.consoleErrors.push(message.text());
    }
  });
  page.on("pageerror", (error) => seen.pageErrors.push(String(error)));
  page.on("request", (request) => seen.requests.push(request.url()));
  page.on("requestfailed", (request) => seen.failedRequests.push(request.url()));
  return seen;
}

function waitForExit(child, seconds) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) {
      resolve(true);
      return;
    }
    const timer = setTimeout(() => resolve(false), seconds * 1000);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// Starts `{buildDir}/bin/corvanel --serve` with a data folder of its own and
// waits for the one line it prints. Resolves to { url, origin, dataRoot, stop },
// where stop() ends the program with SIGTERM and resolves to
// { code, signal, stdout, stderr } (repeatable).
// `env` adds to the environment (VEXOR_KLINE_CLOUD_API, for one).
export async function startServe(buildDir, { timeoutSeconds = 30, env = {} } = {}) {
  if (!buildDir) {
    throw new Error("the build folder was not given");
  }
  const program = join(buildDir, "bin", "corvanel");
  if (!isExecutable(program)) {
    throw new Error(`program not built: ${program}`);
  }
  const dataRoot = mkdtempSync(join(tmpdir(), "corvanel-page-"));
  // No session bus: the program keeps no key, and never touches the keyring
  // of whoever runs the tests.
  const { DBUS_SESSION_BUS_ADDRESS, ...inherited } = process.env;
  const child = spawn(program, ["--serve"], {
    env: { ...inherited, ...env, LOCALAPPDATA: dataRoot, XDG_RUNTIME_DIR: dataRoot },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stdout = "";
  let stderr = "";
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => { stderr += chunk; });

  let stopped = null;
  const stop = async () => {
    if (!stopped) {
      stopped = (async () => {
        child.kill("SIGTERM");
        if (!(await waitForExit(child, 10))) {
          child.kill("SIGKILL");
          await waitForExit(child, 5);
          stderr += "\n[killed: corvanel did not end within 10 s of SIGTERM]";
        }
        rmSync(dataRoot, { recursive: true, force: true });
        return { code: child.exitCode, signal: child.signalCode, stdout, stderr };
      })();
    }
    return stopped;
  };

  const firstLine = new Promise((resolve, reject) => {
    const timer = setTimeout(
        () => reject(new Error(`corvanel --serve printed no line within ${timeoutSeconds} s`)),
        timeoutSeconds * 1000);
    child.stdout.on("data", (chunk) => {
      stdout += chunk;
      const end = stdout.indexOf("\n");
      if (end >= 0) {
        clearTimeout(timer);
        resolve(stdout.slice(0, end));
      }
    });
    child.once("error", (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`corvanel --serve ended (code ${code}, signal ${signal}): ${stderr}`));
    });
  });

  let url;
  try {
    url = (await firstLine).replace(/\r$/, "");
  } catch (error) {
    await stop();
    throw error;
  }
  if (!CHART_URL_PATTERN.test(url)) {
    await stop();
    throw new Error(`corvanel --serve printed no chart URL: ${JSON.stringify(url)}`);
  }
  return { url, origin: new URL(url).origin, dataRoot, stop };
}

// Starts `{buildDir}/bin/corvanel-sample-cloud --port 0 [args]` and waits for
// the base URL it prints first. Resolves to { base, stop }, where stop() ends
// it with SIGTERM and resolves once it is gone (repeatable).
export async function startSampleCloud(buildDir, args = [], { timeoutSeconds = 15 } = {}) {
  const program = join(buildDir ?? "", "bin", "corvanel-sample-cloud");
  if (!isExecutable(program)) {
    throw new Error(`sample cloud not built: ${program}`);
  }
  const child = spawn(program, ["--port", "0", ...args], { stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      if (!(await waitForExit(child, 10))) {
        child.kill("SIGKILL");
        await waitForExit(child, 5);
      }
    }
  };
  const firstLine = new Promise((resolve, reject) => {
    const timer = setTimeout(
        () => reject(new Error(`corvanel-sample-cloud printed no base URL within ${timeoutSeconds} s`)),
        timeoutSeconds * 1000);
    child.stdout.on("data", (chunk) => {
      stdout += chunk;
      const end = stdout.indexOf("\n");
      if (end >= 0) {
        clearTimeout(timer);
        resolve(stdout.slice(0, end).trim());
      }
    });
    child.once("error", (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`corvanel-sample-cloud ended (code ${code}, signal ${signal}): ${stderr}`));
    });
  });
  let base;
  try {
    base = await firstLine;
  } catch (error) {
    await stop();
    throw error;
  }
  if (!/^http:\/\/127\.0\.0\.1:\d{1,5}$/.test(base)) {
    await stop();
    throw new Error(`corvanel-sample-cloud printed no base URL: ${JSON.stringify(base)}`);
  }
  return { base, stop };
}

// POST to the sample cloud's control endpoint (it must run with --control).
export async function controlCloud(base, path) {
  const reply = await fetch(`${base}${path}`, { method: "POST" });
  if (!reply.ok) {
    throw new Error(`sample cloud control ${path}: HTTP ${reply.status} ${await reply.text()}`);
  }
  return reply.json();
}

// Counts the page's requests by route path, for asserting what was asked.
export function countRequests(page) {
  const counts = new Map();
  page.on("request", (request) => {
    const path = new URL(request.url()).pathname;
    counts.set(path, (counts.get(path) ?? 0) + 1);
  });
  return (path) => counts.get(path) ?? 0;
}

// The sample cloud started with `cloudArgs`, `corvanel --serve` on it (with
// `env` added to its environment) and a browser, for one suite. stop() ends
// all three (repeatable).
export async function startWorkstation(cloudArgs = [], { env = {} } = {}) {
  const buildDir = process.env.CORVANEL_BUILD_DIR;
  const cloud = await startSampleCloud(buildDir, cloudArgs);
  let serve = null;
  let browser = null;
  const stop = async () => {
    await browser?.close();
    await serve?.stop();
    await cloud.stop();
  };
  try {
    serve = await startServe(buildDir, { env: { ...env, VEXOR_KLINE_CLOUD_API: cloud.base } });
    browser = await launchBrowser();
  } catch (error) {
    await stop();
    throw error;
  }
  return { cloud, serve, browser, stop };
}

// The last value of `read` within ten seconds, as soon as `check` accepts
// it: the chart library paints on animation frames, after the data came.
export async function eventually(read, check) {
  let value;
  for (let tries = 0; tries < 50; ++tries) {
    value = await read();
    if (check(value)) break;
    await new Promise((done) => setTimeout(done, 200));
  }
  return value;
}

// Pixels of each of `colours` ([r, g, b]) in the chart's canvases at its
// right edge: the price axis with its labels.
export function axisPixels(page, colours) {
  return page.evaluate((wanted) => {
    const area = document.getElementById("chart").getBoundingClientRect();
    const canvases = [...document.querySelectorAll("#chart canvas")].filter((canvas) => {
      const box = canvas.getBoundingClientRect();
      return box.left >= area.right - 120 && box.width >= 10;
    });
    return wanted.map(([r, g, b]) => {
      let count = 0;
      for (const canvas of canvases) {
        const { data } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
        for (let i = 0; i < data.length; i += 4) {
          if (Math.abs(data[i] - r) < 4 && Math.abs(data[i + 1] - g) < 4 && Math.abs(data[i + 2] - b) < 4) ++count;
        }
      }
      return count;
    });
  }, colours);
}

// The weekdays that end on `last` ("2021-11-26"), `count` of them, oldest first.
export function weekdays(count, last) {
  const days = [];
  for (const day = new Date(`${last}T00:00:00Z`); days.length < count; day.setUTCDate(day.getUTCDate() - 1)) {
    if (day.getUTCDay() % 6 !== 0) days.unshift(day.toISOString().slice(0, 10));
  }
  return days;
}

// A fresh daily K-line reply as the server gives it, for `bars` that carry
// their `time` and `date`.
export function freshDailyReply(bars) {
  const last = bars.at(-1).date;
  return {
    ok: true,
    bars,
    period: "daily",
    history: { has_more: false, earliest_date: bars[0].date },
    cached: false,
    stale: false,
    source: "Cloud API",
    data_status: {
      state: "fresh", source: "Cloud API", updated_at: `${last}T15:30:00+08:00`, fetched_at: `${last}T15:30:00+08:00`,
      source_bar_date: last, quality: "validated", cached: false, stale: false, message: "云端数据已校验。", fallback_error: null,
    },
  };
}
