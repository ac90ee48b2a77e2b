// The title bar: the window's own controls (the window is frameless), the
// shown security, and the badge and band that say where the data comes from.

import { ageText, stampText } from "./format.js";
import { bridge } from "./bridge.js";
import { $, toast } from "./dom.js";
import { errorText } from "./api.js";
import { typeLabel } from "./state.js";

export function setUpWindowControls() {
  if (!bridge.available) {
    return;
  }
  for (const button of document.querySelectorAll("[data-bridge]")) {
    button.hidden = false;
  }

  const maximize = document.querySelector(".maximize");
  const showMaximized = (maximized) => {
    const label = maximized ? "还原" : "最大化";
    maximize.dataset.maximized = String(maximized);
    maximize.title = label;
    maximize.setAttribute("aria-label", label);
  };
  const toggleMaximize = async () => {
    try {
      showMaximized((await bridge.call("window_toggle_maximize")) === true);
    } catch (error) {
      toast(`窗口操作失败：${errorText(error)}`, { error: true });
    }
  };
  const run = (method) => async () => {
    try {
      await bridge.call(method);
    } catch (error) {
      toast(`窗口操作失败：${errorText(error)}`, { error: true });
    }
  };

  document.querySelector(".minimize").addEventListener("click", run("window_minimize"));
  document.querySelector(".close").addEventListener("click", run("window_close"));
  maximize.addEventListener("click", toggleMaximize);
  document.querySelector(".window-drag-region").addEventListener("dblclick", toggleMaximize);
}

// The block of the data on screen, kept so that its age can be told again.
let shownStatus = null;

function setBadge(state, text, title) {
  const badge = $("statusBadge");
  badge.dataset.state = state;
  badge.textContent = text;
  badge.title = title;
}

function setStale(stale) {
  $("staleBand").hidden = !stale;
  $("chartArea").classList.toggle("stale", stale);
  $("watermark").hidden = !stale;
}

// The badge and the band for a market answer's data-status block: fresh
// cloud data, stored data (old, never shown as live), or nothing at all.
export function showDataStatus(status, { cached = false } = {}) {
  const state = status && status.state;
  if (!status || state === "unavailable") {
    shownStatus = null;
    setBadge("unavailable", "云端不可用", (status && status.message) || "未取得行情数据");
    setStale(false);
    return;
  }
  const stale = cached || status.cached === true || status.stale === true || state === "cached";
  shownStatus = stale ? status : null;
  setBadge(stale ? "cached" : "fresh",
           `${stale ? "本地缓存" : "云端"} ${stampText(status.updated_at)}`, status.message || "");
  setStale(stale);
  if (stale) showDataAge();
}

// The cloud answered, but had no bars for this security: the badge says the
// cloud is there, the notice over the chart says what is missing.
export function showCloudOnline() {
  shownStatus = null;
  setBadge("online", "云端在线", "云端服务可用；这只证券暂无行情");
  setStale(false);
}

// The band's line: when the stored data was fetched, how long ago, and why
// the cloud could not answer.
export function showDataAge() {
  if (!shownStatus) return;
  const parts = [`数据更新于 ${stampText(shownStatus.updated_at)}`];
  const age = ageText(Date.parse(shownStatus.updated_at), Date.now());
  if (age) parts[0] += `（${age}）`;
  if (shownStatus.fallback_error) parts.push(`原因：${shownStatus.fallback_error}`);
  $("staleDetail").textContent = parts.join(" · ");
}

export function showTitle(security) {
  const type = security && typeLabel(security.type);
  $("titleSecurity").textContent = security
    ? `${security.name || security.code}（${security.code}${type ? ` · ${type}` : ""}）`
    : "个股K线看盘";
  document.title = security ? `${security.name || security.code} · Corvanel` : "Corvanel · 个股K线";
}
