// The security the user means: a typed code opens what the catalogue names
// for it, an ambiguous code lets the user pick, and the type box narrows an
// ambiguous code instead of changing how codes are read. The recent list and
// the watch list hold one entry per security id.

import { lookUpCode, searchCatalogue } from "./catalogue.js";
import { $, el, toast } from "./dom.js";
import {
  derivedId, forget, isWatched, recentList, remember, selectSecurity, setWatched, state, typeLabel, updateStored,
  watchList,
} from "./state.js";
import { showTitle } from "./titlebar.js";
import { loadBars } from "./bars.js";
import { openChoice } from "./wizard.js";

function typeFilter() {
  return $("typeSelect").value;
}

// The one of several securities that the type box names; all when it names none of them.
function narrowed(matches) {
  const type = typeFilter();
  const chosen = type ? matches.filter((security) => security.type === type) : [];
  return chosen.length ? chosen : matches;
}

function showWatchState() {
  const watched = isWatched(state.security);
  $("watchToggle").setAttribute("aria-pressed", String(watched));
  $("watchToggle").textContent = watched ? "★ 自选" : "☆ 自选";
}

// Shows `security`. `matches` are all the securities of its code, for the
// type box. A security that no catalogue confirmed is remembered only once
// its bars have come.
async function openSecurity(security, { matches = [security], confirmed = true } = {}) {
  selectSecurity(security, matches);
  showTitle(security);
  $("securityInput").value = security.code;
  showWatchState();
  if (confirmed) remember(security);
  renderLists();
  const outcome = await loadBars();
  if (!confirmed && outcome && outcome.ok) {
    remember(security);
    renderLists();
  }
}

// Opens the securities a code names: the one, or a choice among several.
function openMatches(code, matches) {
  const candidates = narrowed(matches);
  if (candidates.length === 1) return openSecurity(candidates[0], { matches });
  openChoice(code, candidates);
  return null;
}

// What was typed into the tool bar's box or the wizard: a six-digit code or
// a name, pinyin initials, part of either.
export async function openQuery(text) {
  const typed = String(text || "").trim();
  if (!typed) return;
  if (/^\d{6}$/.test(typed)) {
    const found = await lookUpCode(typed);
    if (found.ok && found.items.length) {
      await openMatches(typed, found.items);
    } else if (found.ok) {
      toast(`云端证券目录中没有代码 ${typed}`, { error: true });
    } else {
      // No catalogue at all: read the code as the type box says, and keep it
      // only if bars come for it.
      const type = typeFilter();
      const security = { id: derivedId(typed, type || "stock"), code: typed, type, name: "" };
      await openSecurity(security, { confirmed: false });
    }
    return;
  }
  const found = await searchCatalogue(typed);
  if (!found.ok) {
    toast(found.error, { error: true });
  } else if (!found.items.length) {
    toast(`未找到“${typed}”对应的证券`, { error: true });
  } else {
    const [first] = found.items;
    await openSecurity(first, { matches: found.items.filter((item) => item.code === first.code) });
  }
}

// A stored security: opened as stored when its name and type are known,
// else looked up again first (what older versions stored lacks the type).
export async function openEntry(entry, matches = [entry]) {
  if (entry.type && entry.name) {
    await openSecurity(entry, { matches });
    return;
  }
  const found = await lookUpCode(entry.code);
  if (!found.ok) {
    await openSecurity(entry);
    return;
  }
  const same = found.items.find((item) => item.id === entry.id);
  if (same) {
    updateStored(same);
    await openSecurity(same, { matches: found.items });
  } else if (found.items.length) {
    forget(entry);
    await openMatches(entry.code, found.items);
  } else {
    forget(entry);
    renderLists();
    toast(`云端证券目录中没有代码 ${entry.code}`, { error: true });
  }
}

// The type box changed: when the code shown names several securities, show
// the one of that type.
export function narrowShown() {
  if (state.matches.length < 2) return;
  const chosen = state.matches.find((security) => security.type === typeFilter());
  if (chosen && chosen.id !== state.security.id) openSecurity(chosen, { matches: state.matches });
}

export function toggleWatch() {
  if (!state.security) return;
  setWatched(state.security, !isWatched(state.security));
  showWatchState();
  renderLists();
}

export function stepWatch(step) {
  const list = watchList();
  if (!list.length) {
    toast("自选为空：点击“☆ 自选”加入当前证券");
    return;
  }
  const index = state.security ? list.findIndex((entry) => entry.id === state.security.id) : -1;
  openEntry(list[(index + step + list.length) % list.length]);
}

function renderItemList(target, items, { removable = false } = {}) {
  target.replaceChildren(...items.map((entry) => {
    const row = el("li", {
      className: state.security && entry.id === state.security.id ? "current" : "",
      title: entry.id,
      onclick: () => openEntry(entry),
    },
    el("span", { className: "code", text: entry.code }),
    el("span", { className: "name", text: entry.name || "" }),
    el("span", { className: "type", text: typeLabel(entry.type) }));
    if (removable) {
      row.append(el("button", {
        type: "button", className: "remove", title: "移出自选", text: "×",
        onclick: (event) => {
          event.stopPropagation();
          setWatched(entry, false);
          if (state.security) showWatchState();
          renderLists();
        },
      }));
    }
    return row;
  }));
}

export function renderLists() {
  const watched = watchList();
  renderItemList($("watchList"), watched, { removable: true });
  $("watchEmpty").hidden = watched.length > 0;
  renderItemList($("recentList"), recentList().slice(0, 6));
}
