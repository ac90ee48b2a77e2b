// 自选 as a quote list: code, name, last price, change and change in percent
// per row, sorted by a column header, refreshed while the exchanges trade
// with a few requests at a time, a row of stored or failed data marked as
// not live. A click or Enter opens a row; Delete takes it off the list; the
// arrows move the selection. Rows are kept and updated in place.

import { fixed, pct, signed } from "./format.js";
import { LONGEST_WAIT_MS, isTradingTime, refreshDelay, untilNextSession } from "./market_clock.js";
import { $, el } from "./dom.js";
import { keepQuotes, selectQuoteRow, setQuote, shownWatchRows, sortQuotesBy, state } from "./state.js";
import { openEntry, onListsChanged, unwatch } from "./security.js";
import { fetchQuote } from "./quotes.js";

// Requests at a time: the list never crowds out the chart's own.
const QUOTE_CONCURRENCY = 4;
const COLUMNS = [
  { key: "code", label: "代码" },
  { key: "name", label: "名称" },
  { key: "price", label: "现价" },
  { key: "change", label: "涨跌" },
  { key: "changePct", label: "涨跌幅" },
];

const rowsById = new Map();  // security id → its <tr>, reused across refreshes
const round = { timer: 0, running: false, again: false };

function quoteTone(quote) {
  if (!quote) return "";
  return quote.change > 0 ? "up" : quote.change < 0 ? "down" : "";
}

function cell(className) {
  return el("td", { className });
}

function newRow(entry) {
  const row = el("tr", {
    tabindex: "-1",
    "data-id": entry.id,
    onclick: () => {
      selectQuoteRow(entry.id);
      openEntry(entry);
    },
    onfocus: () => {
      selectQuoteRow(entry.id);
      showSelection();
    },
  }, cell("code"), cell("name"), cell("price"), cell("change"), cell("pct"),
  el("td", { className: "tools" }, el("button", {
    type: "button", className: "remove", title: "移出自选（Delete）", text: "×",
    onclick: (event) => {
      event.stopPropagation();
      unwatch(entry);
    },
  })));
  return row;
}

function fillRow(tr, { entry, quote, stale, error }) {
  const [code, name, price, change, changePct] = tr.children;
  const shade = quoteTone(quote);
  code.textContent = entry.code;
  name.textContent = entry.name || "";
  price.textContent = quote ? fixed(quote.price) : "—";
  change.textContent = quote ? signed(quote.change) : "—";
  changePct.textContent = quote ? `${quote.changePct > 0 ? "+" : ""}${pct(quote.changePct, 2)}` : "—";
  for (const td of [price, change, changePct]) td.className = `${td.className.split(" ")[0]} ${shade}`.trim();
  tr.classList.toggle("stale", Boolean(stale));
  tr.classList.toggle("current", Boolean(state.security && state.security.id === entry.id));
  tr.title = stale ? `${entry.id} · 非实时数据${error ? `：${error}` : "（本地缓存）"}` : entry.id;
}

function showSelection() {
  for (const [id, tr] of rowsById) tr.classList.toggle("selected", id === state.quoteSelected);
}

function showSort() {
  for (const th of $("quoteHead").querySelectorAll("th[data-sort]")) {
    const sorted = th.dataset.sort === state.quoteSort.key;
    th.setAttribute("aria-sort", sorted ? (state.quoteSort.descending ? "descending" : "ascending") : "none");
  }
}

// Draws the list in its order, reusing each security's row.
export function renderQuoteList() {
  const rows = shownWatchRows();
  const ids = new Set(rows.map((row) => row.entry.id));
  for (const id of [...rowsById.keys()]) if (!ids.has(id)) rowsById.delete(id);
  keepQuotes(ids);
  const body = $("watchList");
  const focused = body.contains(document.activeElement) ? document.activeElement.dataset.id : "";
  const ordered = rows.map((row) => {
    let tr = rowsById.get(row.entry.id);
    if (!tr) {
      tr = newRow(row.entry);
      rowsById.set(row.entry.id, tr);
    }
    fillRow(tr, row);
    return tr;
  });
  const same = ordered.length === body.children.length && ordered.every((tr, i) => body.children[i] === tr);
  if (!same) body.replaceChildren(...ordered);
  if (focused && rowsById.has(focused) && document.activeElement !== rowsById.get(focused)) rowsById.get(focused).focus();
  $("watchEmpty").hidden = rows.length > 0;
  showSelection();
  showSort();
}

// Asks for the quotes of `entries`, a few at a time, each row redrawn as its
// quote comes. A failed request keeps the row's last quote, marked stale.
async function fetchQuotes(entries) {
  const queue = entries.slice();
  const worker = async () => {
    while (queue.length) {
      const entry = queue.shift();
      const record = await fetchQuote(entry);
      const held = state.quotes.get(entry.id);
      setQuote(entry.id, record.quote ? record : { ...record, quote: held ? held.quote : null });
      const tr = rowsById.get(entry.id);
      if (tr) fillRow(tr, { entry, ...state.quotes.get(entry.id) });
    }
  };
  await Promise.all(Array.from({ length: Math.min(QUOTE_CONCURRENCY, queue.length) }, worker));
  renderQuoteList();
}

function stopQuotes() {
  clearTimeout(round.timer);
  round.timer = 0;
}

function scheduleQuotes() {
  stopQuotes();
  if (document.hidden || shownWatchRows().length === 0) return;
  const stale = [...state.quotes.values()].some((record) => record.stale);
  const delay = refreshDelay(Date.now(), { minutePeriod: true, failures: stale ? 1 : 0 });
  if (delay === null) {
    round.timer = setTimeout(() => (isTradingTime(Date.now()) ? refreshQuotes() : scheduleQuotes()),
                             Math.min(LONGEST_WAIT_MS, untilNextSession(Date.now())));
  } else {
    round.timer = setTimeout(refreshQuotes, delay);
  }
}

// One round over the whole list; a round asked for while one runs follows it.
export async function refreshQuotes() {
  stopQuotes();
  if (round.running) {
    round.again = true;
    return;
  }
  round.running = true;
  try {
    await fetchQuotes(shownWatchRows().map((row) => row.entry));
  } finally {
    round.running = false;
  }
  if (round.again) {
    round.again = false;
    refreshQuotes();
  } else {
    scheduleQuotes();
  }
}

function sortBy(key) {
  sortQuotesBy(key);
  renderQuoteList();
}

// Keys on a focused row: Enter opens it, Delete takes it off, ↑/↓ move.
function onRowKey(event) {
  const tr = event.target.closest("tr");
  if (!tr || !rowsById.has(tr.dataset.id)) return;
  const rows = shownWatchRows();
  const index = rows.findIndex((row) => row.entry.id === tr.dataset.id);
  if (event.key === "Enter") {
    event.preventDefault();
    event.stopPropagation();
    openEntry(rows[index].entry);
  } else if (event.key === "Delete") {
    event.preventDefault();
    event.stopPropagation();
    const next = rows[index + 1] || rows[index - 1];
    unwatch(rows[index].entry);
    if (next) rowsById.get(next.entry.id)?.focus();
  } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    event.stopPropagation();
    const next = rows[index + (event.key === "ArrowDown" ? 1 : -1)];
    if (next) rowsById.get(next.entry.id)?.focus();
  }
}

export function setUpQuoteList() {
  $("quoteHead").replaceChildren(el("tr", {}, ...COLUMNS.map(({ key, label }) => el("th", {
    "data-sort": key, "aria-sort": "none", title: `按${label}排序`, onclick: () => sortBy(key),
  }, label)), el("th", {})));
  $("watchList").addEventListener("keydown", onRowKey);
  onListsChanged(() => {
    renderQuoteList();
    // Rows without a quote yet are asked for at once.
    if (shownWatchRows().some((row) => !row.quote && !row.stale)) refreshQuotes();
  });
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) stopQuotes();
    else refreshQuotes();
  });
  renderQuoteList();
  refreshQuotes();
}
