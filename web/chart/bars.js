// Loading bars: the first load of a view, older history when scrolled past
// the first bar, and the refresh of the latest bars, which merges them into
// what is shown without setting up the chart again.

import { acceptBars, mergeTail } from "./series.js";
import { intradayDay } from "./trading_day.js";
import { isOk, query, replyError, requestJson } from "./api.js";
import { $, toast } from "./dom.js";
import {
  BAR_LIMIT, INTRADAY_LIMIT, beginLoad, beginOlderLoad, isDaily, notePanelsLoaded, olderFailed, periodLabel,
  prependBars, putBars, refreshedBars, requestType, showIntradayDay, state,
} from "./state.js";
import { REFRESH_MS, isDayUnfinished } from "./market_clock.js";
import { showCloudOnline, showDataStatus } from "./titlebar.js";
import {
  draw, drawFrom, hideNotice, redrawKeepingView, showLatest, showNotice,
} from "./chart.js";
import { drawDrawings } from "./drawings.js";
import { clearAtrLines, loadAtr, renderAtr } from "./atr.js";
import { loadTrendLife, renderTrendMessage } from "./trend_life.js";
import { drawIntraday, showIntradayChart } from "./intraday.js";

// Told after every load and refresh: { initial, fresh }, where fresh means
// the cloud itself answered.
const loadListeners = [];
export function onBarsLoaded(listener) {
  loadListeners.push(listener);
}
function reportLoad(outcome) {
  for (const listener of loadListeners) listener(outcome);
}

function klinePath(period, limit, endDate) {
  const { code } = state.security;
  const params = { code, type: requestType(state.security), period, limit: String(limit) };
  if (endDate) params.end_date = endDate;
  return query("/api/chart/kline", params);
}

function shownPeriod() {
  return state.mode === "intraday" ? "1" : state.period;
}

function shownLimit() {
  return state.mode === "intraday" ? INTRADAY_LIMIT : BAR_LIMIT;
}

function isCached(body) {
  return body.cached === true || body.stale === true;
}

function clearChart() {
  putBars();
  draw();
  clearAtrLines();
  $("dataBox").hidden = true;
}

function lastDate(bars) {
  return bars.length ? bars[bars.length - 1].date : "";
}

// The ATR channel and, on the daily chart, trend life: both rest on daily
// bars, so in session they rest on today's unfinished one.
function loadDailyPanels(generation) {
  notePanelsLoaded(Date.now(), isDayUnfinished(Date.now()));
  loadAtr(generation);
  if (isDaily() && state.mode === "kline") {
    loadTrendLife(generation, state.bars);
  } else {
    renderTrendMessage("趋势寿命基于日K：切换到“日”周期后计算。");
  }
}

// Whether a refresh asks for the daily panels again: on a new trading day;
// in session, when the bars moved, at most every 15 s, since the panels
// follow today's bar; and once after the close, for the day's final bar.
function panelsDue(newDay, moved) {
  if (newDay) return true;
  const now = Date.now();
  if (!isDayUnfinished(now)) return state.panels.provisional;
  return moved && now - state.panels.at >= REFRESH_MS.daily;
}

// No bars for this security. The badge says whether the cloud itself is
// there: a security it refuses is no reason to call the whole cloud down.
async function showUnavailable(reply, generation) {
  clearChart();
  showNotice("行情暂不可用", replyError(reply, "行情请求失败"), { error: true, retry: () => loadBars() });
  renderAtr(null);
  renderTrendMessage("没有日K，无法计算趋势寿命。");
  const cloud = await requestJson("/api/client/data-status");
  if (generation !== state.generation) return;
  if (isOk(cloud)) showCloudOnline();
  else showDataStatus(reply.body && reply.body.data_status);
}

// Loads the shown security's bars for the shown period. `quiet` keeps what
// is on screen (an error notice) until the answer is there.
// Resolves to { ok } once the bars are drawn, or nothing when a newer load
// took over.
export async function loadBars({ quiet = false } = {}) {
  if (!state.view || !state.security) return null;
  const generation = beginLoad();
  if (!quiet) {
    const what = state.mode === "intraday" ? "今日分时" : periodLabel();
    showNotice("正在加载行情…", `${state.security.name || state.security.code} · ${what}`);
  }
  const reply = await requestJson(klinePath(shownPeriod(), shownLimit()));
  if (generation !== state.generation) return null;
  if (!isOk(reply)) {
    await showUnavailable(reply, generation);
    reportLoad({ initial: true, fresh: false });
    return { ok: false };
  }
  const { body } = reply;
  const intraday = state.mode === "intraday";
  showIntradayChart(intraday);
  const series = acceptBars(body.bars);
  const day = intraday ? intradayDay(series) : null;
  putBars({
    ...(intraday ? { bars: day ? day.bars : [], times: day ? day.times : [] } : series),
    hasMore: !intraday && Boolean(body.history && body.history.has_more),
    barsStatus: body.data_status || null,
  });
  if (intraday) showIntradayDay(day);
  showDataStatus(body.data_status, { cached: isCached(body) });
  if (state.bars.length === 0) {
    clearChart();
    showNotice("暂无K线数据", "云端没有返回这只证券的K线");
  } else {
    hideNotice();
    if (intraday) {
      drawIntraday(day);
    } else {
      draw();
      drawDrawings();
      showLatest();
    }
    loadDailyPanels(generation);
  }
  reportLoad({ initial: true, fresh: !isCached(body) });
  return { ok: true };
}

// Asks again for the latest bars of what is shown and merges them in: the
// last bar changes, new bars are added, the history already loaded stays,
// and so do the zoom, the scroll and any open dialog. The daily panels are
// asked again as panelsDue says.
export async function refreshBars() {
  if (!state.view || !state.security || state.loading) return;
  if (state.bars.length === 0) {
    await loadBars({ quiet: true });
    return;
  }
  const generation = state.generation;
  const reply = await requestJson(klinePath(shownPeriod(), shownLimit()));
  if (generation !== state.generation || state.loading) return;
  if (!isOk(reply)) {
    // What is shown stays, but it is no longer live.
    showDataStatus({
      ...(state.barsStatus || {}),
      state: "cached",
      message: "未能刷新行情，正在显示上次取得的数据。",
      fallback_error: replyError(reply, "行情请求失败"),
    }, { cached: true });
    reportLoad({ initial: false, fresh: false });
    return;
  }
  const { body } = reply;
  showDataStatus(body.data_status, { cached: isCached(body) });
  if (state.mode === "intraday") {
    // The day's axis is fixed: the day is drawn again, and grows in place.
    const day = intradayDay(acceptBars(body.bars));
    const newDay = Boolean(day) && lastDate(day.bars) > lastDate(state.bars);
    const moved = Boolean(day) && (day.bars.length !== state.bars.length ||
                                   day.bars[day.bars.length - 1].close !== state.bars[state.bars.length - 1].close);
    if (day) {
      refreshedBars({ bars: day.bars, times: day.times, barsStatus: body.data_status });
      drawIntraday(day);
    }
    if (panelsDue(newDay, moved)) loadDailyPanels(generation);
    reportLoad({ initial: false, fresh: !isCached(body) });
    return;
  }
  const held = { bars: state.bars, times: state.times };
  const merged = mergeTail(held, acceptBars(body.bars));
  const { bars, times } = merged;
  const newDay = lastDate(bars) > lastDate(held.bars);
  refreshedBars({ bars, times, barsStatus: body.data_status });
  if (!merged.shrunk && held.bars.length > 0 && merged.changed >= held.bars.length - 1) {
    if (merged.changed < bars.length) drawFrom(merged.changed);
  } else {
    redrawKeepingView();
  }
  if (panelsDue(newDay, merged.changed < bars.length)) loadDailyPanels(generation);
  reportLoad({ initial: false, fresh: !isCached(body) });
}

export async function loadOlder() {
  if (!state.bars.length || !state.security) return;
  const generation = state.generation;
  beginOlderLoad();
  const earliest = state.bars[0].time || state.bars[0].date;
  $("barInfo").textContent = "正在加载更早的K线…";
  const reply = await requestJson(klinePath(state.period, BAR_LIMIT, earliest));
  if (generation !== state.generation) return;
  if (!isOk(reply)) {
    olderFailed();
    toast(`更早的K线暂不可用：${replyError(reply, "请求失败")}`, { error: true });
    redrawKeepingView();
    return;
  }
  const older = acceptBars(reply.body.bars);
  const firstTime = state.times[0];
  const cut = older.times.findIndex((time) => time >= firstTime);
  const count = cut < 0 ? older.bars.length : cut;
  prependBars({
    bars: older.bars.slice(0, count),
    times: older.times.slice(0, count),
    hasMore: count > 0 && Boolean(reply.body.history && reply.body.history.has_more),
  });
  redrawKeepingView(count);
}
