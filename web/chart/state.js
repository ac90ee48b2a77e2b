// What the page shows, and what it keeps in local storage: the watch list,
// the recent list, the last security, the drawings and the indicator choice
// with the parameters of each indicator.
// A security is known by its id, as the cloud's catalogue names it
// ("XSHE:000001"); its six-digit code alone may name several.

import { INDICATORS, indicatorParams } from "./indicators.js";
import { sortQuotes } from "./trading_day.js";
import { barIndexOf, normalizeDrawing, normalizeDrawings, sameDrawingKey } from "./drawing_tools.js";

export const PERIODS = [
  { value: "1", label: "1分", title: "1分钟K线" },
  { value: "5", label: "5分", title: "5分钟K线" },
  { value: "15", label: "15分", title: "15分钟K线" },
  { value: "30", label: "30分", title: "30分钟K线" },
  { value: "60", label: "60分", title: "60分钟K线" },
  { value: "day", label: "日", title: "日K线" },
  { value: "week", label: "周", title: "周K线" },
  { value: "month", label: "月", title: "月K线" },
];
const MINUTE_PERIODS = ["1", "5", "15", "30", "60"];
const TYPE_LABELS = { stock: "股票", etf: "ETF", fund: "基金", index: "指数" };
export const BAR_LIMIT = 500;
export const INTRADAY_LIMIT = 300;  // a day has 240 minute bars
export const PANE_INDICATORS = ["macd", "kdj", "rsi", ""];  // what F9 cycles the first sub-pane through
export const MAX_PANES = 3;
const DEFAULT_OVERLAYS = ["ma"];
const DEFAULT_PANES = ["macd"];
const OVERLAY_IDS = INDICATORS.filter((i) => i.kind === "overlay").map((i) => i.id);
const PANE_IDS = INDICATORS.filter((i) => i.kind === "pane").map((i) => i.id);

// The page's state. Only the actions below write it; every other module reads
// it through `state`, which refuses writes, and renders from it: after the
// actions it calls, or from `subscribe`.
const store = {
  security: null,       // { id, code, type, name } of the shown security
  matches: [],          // every security the catalogue names for the shown code
  period: "day",
  mode: "kline",        // "kline" or "intraday"
  bars: [],             // the bars as served, oldest first
  times: [],            // their chart times
  barsStatus: null,     // the data-status block of the bars on screen
  hasMore: false,
  loading: false,
  loadingOlder: false,
  generation: 0,        // bumps on every new view; late answers of older views are dropped
  cursor: -1,           // bar index of the keyboard crosshair
  drawTool: null,       // the kind of drawing tool in hand (drawing_tools.js), or null
  draft: [],            // the points placed so far of the drawing under way
  drawings: [],         // the shown security's drawings
  selectedDrawing: null,  // the id of the selected drawing
  fullScreen: false,    // the chart alone on the screen
  overlaid: null,       // { security, period, bars, times } of the security overlaid (叠加), or null
  view: null,           // the chart and its series, once the library has loaded
  studies: null,        // indicator values of the bars
  overlays: DEFAULT_OVERLAYS,  // the indicators on the price chart, in the order of INDICATORS
  panes: DEFAULT_PANES,  // the sub-panes' indicators below the volume, top first, at most MAX_PANES
  pane: "macd",         // the first sub-pane's indicator, "" for none
  boll: false,          // whether BOLL is among the overlays
  params: {},           // { [indicator id]: its parameters } for those not at their defaults
};

export const state = new Proxy(store, {
  set(_, key) {
    throw new TypeError(`页面状态 ${String(key)} 只能由 state.js 的动作修改`);
  },
  deleteProperty(_, key) {
    throw new TypeError(`页面状态 ${String(key)} 只能由 state.js 的动作修改`);
  },
  defineProperty(_, key) {
    throw new TypeError(`页面状态 ${String(key)} 只能由 state.js 的动作修改`);
  },
});

// --- Actions ------------------------------------------------------------------

const listeners = [];

// `listener(changed)` runs after each action that changed one of `keys`;
// `changed` is the set of the keys that the action changed.
export function subscribe(keys, listener) {
  listeners.push({ keys, listener });
}

function commit(changes) {
  const changed = new Set();
  for (const [key, value] of Object.entries(changes)) {
    if (store[key] !== value) {
      store[key] = value;
      changed.add(key);
    }
  }
  if (changed.size === 0) return;
  for (const { keys, listener } of listeners.slice()) {
    if (keys.some((key) => changed.has(key))) listener(changed);
  }
}

// The shown security, with its drawings; a drawing begun on another one is
// dropped.
export function selectSecurity(security, matches = [security]) {
  commit({ security, matches, drawings: drawingsOf(security), draft: [], selectedDrawing: null });
}

export function selectPeriod(period) {
  commit({ period, mode: "kline" });
}

export function selectMode(mode) {
  commit({ mode });
}

// The chart and its series, once created.
export function setView(view) {
  commit({ view });
}

export function setStudies(studies) {
  commit({ studies });
}

// --- Indicators: every choice is remembered for next time.

function commitIndicators({ overlays = store.overlays, panes = store.panes, params = store.params }, save = true) {
  commit({ overlays, panes, params, pane: panes[0] || "", boll: overlays.includes("boll") });
  if (save) saveIndicators();
}

// Overlay `id` on the price chart or off it.
export function chooseOverlay(id, on) {
  if (!OVERLAY_IDS.includes(id)) return;
  const chosen = new Set(store.overlays);
  if (on) chosen.add(id);
  else chosen.delete(id);
  commitIndicators({ overlays: OVERLAY_IDS.filter((o) => chosen.has(o)) });
}

export function chooseBoll(boll) {
  chooseOverlay("boll", boll === true);
}

// The sub-pane at `slot` shows `id`, or goes ("" for none). A slot past the
// last adds a pane while there are fewer than MAX_PANES; an indicator shown
// in another pane trades places with the one at `slot`.
export function setPane(slot, id) {
  if (id !== "" && !PANE_IDS.includes(id)) return;
  const panes = store.panes.slice();
  if (id === "") {
    panes.splice(slot, 1);
  } else {
    const shown = panes.indexOf(id);
    if (shown >= 0 && slot < panes.length) panes[shown] = panes[slot];
    if (slot < panes.length) panes[slot] = id;
    else if (shown < 0 && panes.length < MAX_PANES) panes.push(id);
  }
  commitIndicators({ panes: panes.filter((p, i) => panes.indexOf(p) === i) });
}

// The first sub-pane's indicator ("" for none).
export function choosePane(id) {
  setPane(0, id);
}

// A pane for `id` below the others, or its pane gone.
export function choosePaneShown(id, on) {
  const shown = store.panes.indexOf(id);
  if (on && shown < 0) setPane(store.panes.length, id);
  else if (!on && shown >= 0) setPane(shown, "");
}

// The parameters of indicator `id`, kept within their bounds; the defaults
// are not stored.
export function setIndicatorParams(id, given) {
  if (!OVERLAY_IDS.includes(id) && !PANE_IDS.includes(id)) return;
  const full = indicatorParams(id, given);
  const params = { ...store.params };
  if (Object.entries(full).every(([key, value]) => value === indicatorParams(id)[key])) delete params[id];
  else params[id] = full;
  commitIndicators({ params });
}

export function resetIndicatorParams(id) {
  setIndicatorParams(id, {});
}

// The parameters that indicator `id` is drawn with.
export function paramsOf(id) {
  return indicatorParams(id, store.params[id]);
}

// -1 puts the crosshair back to the latest bar.
export function setCursor(cursor) {
  commit({ cursor });
}

// The drawing tool in hand (null for none); a drawing begun is dropped.
export function chooseDrawTool(drawTool) {
  commit({ drawTool, draft: [], selectedDrawing: drawTool ? null : store.selectedDrawing });
}

// One more point of the drawing under way.
export function placeDraftPoint(point) {
  commit({ draft: store.draft.concat([point]) });
}

let drawingCount = 0;

// A finished drawing joins the shown security's, selected; the tool is put down.
export function addDrawing(drawing) {
  if (!store.security) return;
  const made = normalizeDrawing(drawing, `n${Date.now().toString(36)}${++drawingCount}`);
  if (!made) return;
  if (store.drawings.some((d) => d.id === made.id)) made.id = `${made.id}-${++drawingCount}`;
  saveDrawings(store.drawings.concat([made]), { drawTool: null, draft: [], selectedDrawing: made.id });
}

// `changes` ({ points, colour }) to the drawing of `id`.
export function updateDrawing(id, changes) {
  const drawings = store.drawings.map((d) => (d.id === id ? normalizeDrawing({ ...d, ...changes }, id) || d : d));
  saveDrawings(drawings);
}

export function removeDrawing(id) {
  const drawings = store.drawings.filter((d) => d.id !== id);
  saveDrawings(drawings, { selectedDrawing: store.selectedDrawing === id ? null : store.selectedDrawing });
}

export function selectDrawing(id) {
  commit({ selectedDrawing: store.drawings.some((d) => d.id === id) ? id : null });
}

function saveDrawings(drawings, more = {}) {
  if (!store.security) return;
  saveDrawingsOf(store.security, drawings);
  commit({ drawings, ...more });
}

export function setFullScreen(fullScreen) {
  commit({ fullScreen: fullScreen === true });
}

// The security overlaid on the main chart (叠加), before its bars come; null for none.
export function chooseOverlaid(security) {
  commit({ overlaid: security ? { security, period: null, bars: [], times: [] } : null });
}

// The overlaid security's bars of `period`; dropped when another security
// was chosen meanwhile.
export function putOverlaidBars(security, period, { bars, times }) {
  if (!store.overlaid || store.overlaid.security.id !== security.id) return;
  commit({ overlaid: { security, period, bars, times } });
}

// A new view's load begins; answers for older generations are dropped.
// Returns the new generation.
export function beginLoad() {
  commit({ generation: store.generation + 1, cursor: -1, loading: true, loadingOlder: false });
  return store.generation;
}

// The bars of a load, or none (`bars` empty, `barsStatus` null).
export function putBars({ bars = [], times = [], hasMore = false, barsStatus = null } = {}) {
  commit({ bars, times, hasMore, barsStatus, loading: false, cursor: bars.length ? store.cursor : -1 });
}

// The bars merged with a refresh's, the history loaded before them kept.
export function refreshedBars({ bars, times, barsStatus }) {
  commit({ bars, times, barsStatus: barsStatus || store.barsStatus });
}

export function beginOlderLoad() {
  commit({ loadingOlder: true });
}

// Older bars put before the shown ones; the crosshair stays on its bar.
export function prependBars({ bars, times, hasMore }) {
  const count = bars.length;
  commit({
    bars: bars.concat(store.bars),
    times: times.concat(store.times),
    hasMore,
    loadingOlder: false,
    cursor: store.cursor >= 0 ? store.cursor + count : -1,
  });
}

// No older bars to be had: scrolling back asks no more.
export function olderFailed() {
  commit({ loadingOlder: false, hasMore: false });
}

export function isDaily() {
  return store.period === "day";
}

// The index of the shown bar that holds the chart time `time`, or -1.
export function barIndexOfTime(time) {
  return barIndexOf(store.times, store.period, time);
}

export function isIntradayView() {
  return store.mode === "intraday" || MINUTE_PERIODS.includes(store.period);
}

export function periodLabel() {
  return (PERIODS.find((p) => p.value === store.period) || PERIODS[5]).title;
}

export function typeLabel(type) {
  return TYPE_LABELS[type] || "";
}

// --- Security ids -----------------------------------------------------------

// The id of a code read by its type: Shanghai for codes that begin with 5, 6
// or 9 and for indices that begin with 0; Beijing for 4, 8 and 92; Shenzhen
// for the rest. Used for what was stored by code and type, before ids.
export function derivedId(code, type) {
  let exchange = "XSHE";
  if (/^(4|8|92)/.test(code)) exchange = "XBSE";
  else if (/^[569]/.test(code) || (type === "index" && code.startsWith("0"))) exchange = "XSHG";
  return `${exchange}:${code}`;
}

// The type to send with the code so that the server derives the security's
// own id: the catalogue's type; else "index" for a Shanghai 0-code.
export function requestType(security) {
  if (TYPE_LABELS[security.type]) return security.type;
  return security.id.startsWith("XSHG:") && security.code.startsWith("0") ? "index" : "stock";
}

// A catalogue item as the page keeps it; null when it names no security.
export function fromCatalogue(item) {
  if (!item || typeof item !== "object" || item.code === undefined || item.code === null) return null;
  const code = String(item.code).trim();
  const type = String(item.security_type || "").toLowerCase();
  const id = typeof item.security_id === "string" && item.security_id.includes(":")
    ? item.security_id.trim().toUpperCase()
    : derivedId(code, type);
  return { id, code, type: TYPE_LABELS[type] ? type : "", name: item.name ? String(item.name) : "" };
}

function isEntry(value) {
  return Boolean(value && typeof value.id === "string" && typeof value.code === "string");
}

// --- Local storage ----------------------------------------------------------

const KEYS = {
  watch: "corvanel.securities.watch",
  recent: "corvanel.securities.recent",
  last: "corvanel.securities.last",
  indicators: "corvanel.indicators",
  drawingsPrefix: "corvanel.drawings.",
};
const RECENT_KEPT = 12;

export const storage = {
  read(key, fallback) {
    try {
      const value = JSON.parse(localStorage.getItem(key));
      return value ?? fallback;
    } catch {
      return fallback;
    }
  },
  write(key, value) {
    try {
      localStorage.setItem(key, JSON.stringify(value));
    } catch {
      // A full or disabled store only loses the convenience lists.
    }
  },
  remove(key) {
    try {
      localStorage.removeItem(key);
    } catch {
      // as above
    }
  },
};

function readList(key) {
  const list = storage.read(key, []);
  return Array.isArray(list) ? list.filter(isEntry) : [];
}

function uniqueById(list) {
  const seen = new Set();
  return list.filter((entry) => !seen.has(entry.id) && seen.add(entry.id));
}

export function watchList() {
  return readList(KEYS.watch);
}

export function recentList() {
  return readList(KEYS.recent);
}

export function lastSecurity() {
  const last = storage.read(KEYS.last, null);
  return isEntry(last) ? last : null;
}

export function isWatched(security) {
  return Boolean(security) && watchList().some((entry) => entry.id === security.id);
}

export function setWatched(security, watched) {
  const rest = watchList().filter((entry) => entry.id !== security.id);
  storage.write(KEYS.watch, watched ? rest.concat([storedEntry(security)]) : rest);
}

// The shown security goes to the front of the recent list and becomes the
// one the page opens next time.
export function remember(security) {
  const kept = storedEntry(security);
  storage.write(KEYS.recent, [kept, ...recentList().filter((e) => e.id !== kept.id)].slice(0, RECENT_KEPT));
  storage.write(KEYS.last, kept);
}

// What the catalogue says about a stored security replaces what was stored.
export function updateStored(security) {
  const kept = storedEntry(security);
  const swap = (list) => list.map((e) => (e.id === kept.id ? kept : e));
  storage.write(KEYS.watch, swap(watchList()));
  storage.write(KEYS.recent, swap(recentList()));
}

function storedEntry({ id, code, type, name }) {
  return { id, code, type: type || "", name: name || "" };
}

// The drawings stored for `security`; what older versions stored is read as
// the drawings it means (drawing_tools.js).
export function drawingsOf(security) {
  return normalizeDrawings(storage.read(KEYS.drawingsPrefix + security.id, []));
}

export function saveDrawingsOf(security, drawings) {
  storage.write(KEYS.drawingsPrefix + security.id, drawings);
}

// The indicator choice stored last time. What the page stored before it had
// several panes, { pane, boll }, becomes the first sub-pane and MA with BOLL
// or without.
export function readIndicators() {
  const saved = storage.read(KEYS.indicators, {}) || {};
  let { overlays, panes } = saved;
  if (!Array.isArray(overlays) && !Array.isArray(panes)) {
    overlays = saved.boll === true ? DEFAULT_OVERLAYS.concat(["boll"]) : DEFAULT_OVERLAYS;
    panes = typeof saved.pane === "string" ? [saved.pane] : DEFAULT_PANES;
  }
  const kept = (list, ids) => (Array.isArray(list) ? ids.filter((id) => list.includes(id)) : []);
  const params = {};
  for (const [id, given] of Object.entries(saved.params && typeof saved.params === "object" ? saved.params : {})) {
    if (OVERLAY_IDS.includes(id) || PANE_IDS.includes(id)) params[id] = indicatorParams(id, given);
  }
  const shownPanes = (Array.isArray(panes) ? panes : []).filter((id, i, all) => PANE_IDS.includes(id) && all.indexOf(id) === i);
  commitIndicators({ overlays: kept(overlays, OVERLAY_IDS), panes: shownPanes.slice(0, MAX_PANES), params }, false);
}

function saveIndicators() {
  storage.write(KEYS.indicators, { overlays: store.overlays, panes: store.panes, params: store.params });
}

// --- Migration from the lists kept by code and type -------------------------

const OLD_KEYS = { watch: "corvanel.watchlist", recent: "corvanel.recent", last: "corvanel.last" };
const OLD_DRAWINGS = /^corvanel\.drawings\.(stock|etf|fund|index):(\d{6})$/;

// An entry stored by code and type, by the id that its code and type made.
// The type itself is dropped: the old page kept whichever type its box
// showed, so it may be wrong; the catalogue tells it again on opening.
function fromOld(old) {
  if (!old || typeof old.code !== "string" || !/^\d{6}$/.test(old.code)) return null;
  const type = String(old.type || "stock").toLowerCase();
  return { id: derivedId(old.code, type), code: old.code, type: "", name: old.name ? String(old.name) : "" };
}

function migrateList(oldKey, newKey) {
  const old = storage.read(oldKey, null);
  if (!Array.isArray(old)) return;
  storage.write(newKey, uniqueById(readList(newKey).concat(old.map(fromOld).filter(Boolean))));
  storage.remove(oldKey);
}

// Moves what the page stored under the old keys to the keys by id, once:
// the old keys are removed. Lists that named one security under several
// types become one entry; their drawings are joined.
export function migrateStorage() {
  migrateList(OLD_KEYS.watch, KEYS.watch);
  migrateList(OLD_KEYS.recent, KEYS.recent);
  const last = fromOld(storage.read(OLD_KEYS.last, null));
  if (last && !lastSecurity()) storage.write(KEYS.last, last);
  storage.remove(OLD_KEYS.last);

  const oldDrawingKeys = [];
  try {
    for (let i = 0; i < localStorage.length; ++i) {
      const key = localStorage.key(i);
      if (OLD_DRAWINGS.test(key)) oldDrawingKeys.push(key);
    }
  } catch {
    return;
  }
  for (const key of oldDrawingKeys) {
    const [, type, code] = OLD_DRAWINGS.exec(key);
    const security = { id: derivedId(code, type) };
    const joined = drawingsOf(security);
    const seen = new Set(joined.map(sameDrawingKey));
    for (const drawing of normalizeDrawings(storage.read(key, []))) {
      const text = sameDrawingKey(drawing);
      if (!seen.has(text)) {
        seen.add(text);
        joined.push(drawing);
      }
    }
    saveDrawingsOf(security, normalizeDrawings(joined));
    storage.remove(key);
  }
}

// A stored security that the catalogue no longer names leaves the recent list.
export function forget(security) {
  storage.write(KEYS.recent, recentList().filter((e) => e.id !== security.id));
  const last = lastSecurity();
  if (last && last.id === security.id) storage.remove(KEYS.last);
}

// --- The trading day: the intraday chart, the quote header, the quote list --
// The actions of what these parts keep in the state.

const DAY_KEYS = { atrLines: "corvanel.atr-lines", launched: "corvanel.launched" };

Object.assign(store, {
  day: null,            // the intraday chart's day: bars, times, axis, averages, previousClose
  intraday: null,       // the intraday chart and its series, once created
  headerQuote: null,    // the quote header's figures and whether they are stale
  quotes: new Map(),    // security id → { quote, stale, error } of the quote list
  quoteSort: { key: "", descending: false },  // "" keeps the watch list's own order
  quoteSelected: "",    // id of the quote list's selected row
  atrLines: true,       // the channel's lines on the price chart, where the period allows (the ATR switch)
  panels: { at: 0, provisional: false },  // when the daily panels were last asked for
});

export function setIntradayView(intraday) {
  commit({ intraday });
}

// Today's minutes become the bars on screen.
export function showIntradayDay(day) {
  commit({ day, bars: day ? day.bars : [], times: day ? day.times : [] });
}

export function setHeaderQuote(headerQuote) {
  commit({ headerQuote });
}

export function setQuote(id, record) {
  commit({ quotes: new Map(store.quotes).set(id, record) });
}

// Quotes of securities no longer listed go.
export function keepQuotes(ids) {
  if ([...store.quotes.keys()].every((id) => ids.has(id))) return;
  commit({ quotes: new Map([...store.quotes].filter(([id]) => ids.has(id))) });
}

// A click on the column that is sorted turns its direction; another column
// sorts ascending, prices and changes descending first.
export function sortQuotesBy(key) {
  const same = store.quoteSort.key === key;
  const firstDescending = key !== "code" && key !== "name";
  commit({ quoteSort: { key, descending: same ? !store.quoteSort.descending : firstDescending } });
}

// The watch list in the quote list's order, with each entry's quote record.
export function shownWatchRows() {
  const rows = watchList().map((entry) => ({ entry, ...(store.quotes.get(entry.id) || {}) }));
  return store.quoteSort.key ? sortQuotes(rows, store.quoteSort.key, store.quoteSort.descending) : rows;
}

export function selectQuoteRow(quoteSelected) {
  commit({ quoteSelected });
}

export function readAtrLines() {
  commit({ atrLines: storage.read(DAY_KEYS.atrLines, true) !== false });
}

export function setAtrLines(atrLines) {
  commit({ atrLines });
  storage.write(DAY_KEYS.atrLines, atrLines);
}

// Weekly and monthly charts have no next-day band to show.
export function atrLinesShown() {
  return store.atrLines && store.mode === "kline" && store.period !== "week" && store.period !== "month";
}

export function notePanelsLoaded(at, provisional) {
  commit({ panels: { at, provisional } });
}

// The page has never been opened before: no security was ever shown.
export function isFirstLaunch() {
  return storage.read(DAY_KEYS.launched, false) !== true && !lastSecurity();
}

export function markLaunched() {
  storage.write(DAY_KEYS.launched, true);
}
