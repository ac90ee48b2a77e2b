// Keyboard wizard: letters or digits typed anywhere open it; it searches the
// catalogue as one types and opens the chosen security. It also lists the
// securities of an ambiguous code for the user to pick one.

import { searchCatalogue } from "./catalogue.js";
import { $, closeDialogs, el } from "./dom.js";
import { recentList, typeLabel } from "./state.js";

const wizard = {
  items: [],
  selected: 0,
  timer: 0,
  generation: 0,
  choose: null,     // opens the chosen security with the list it was chosen from
  openText: null,   // opens what was typed when nothing is listed
  pick: null,       // takes the chosen security instead, when the wizard picks one for another use
};

function showItems(items, status) {
  wizard.items = items;
  wizard.selected = 0;
  $("wizardStatus").textContent = status;
  renderWizard();
}

export function openWizard(initial) {
  closeDialogs();
  ++wizard.generation;
  wizard.pick = null;
  $("wizardTitle").textContent = "键盘精灵";
  $("wizard").hidden = false;
  const input = $("wizardInput");
  input.value = initial;
  input.focus();
  searchWizard();
}

// The wizard under `title`, to pick a security for `pick(security)` rather
// than to open it.
export function openPicker(title, pick) {
  openWizard("");
  wizard.pick = pick;
  $("wizardTitle").textContent = title;
}

// The securities that one code names, to pick from.
export function openChoice(code, items) {
  closeDialogs();
  ++wizard.generation;
  wizard.pick = null;
  $("wizardTitle").textContent = "键盘精灵";
  clearTimeout(wizard.timer);
  $("wizard").hidden = false;
  const input = $("wizardInput");
  input.value = code;
  input.focus();
  showItems(items, `代码 ${code} 对应 ${items.length} 只证券，请选择：↑↓ 选择，回车打开`);
}

function searchWizard() {
  clearTimeout(wizard.timer);
  wizard.timer = setTimeout(async () => {
    const text = $("wizardInput").value.trim();
    const generation = ++wizard.generation;
    if (!text) {
      const recent = recentList();
      showItems(recent, recent.length ? "最近查询" : "输入代码、名称或拼音首字母");
      return;
    }
    $("wizardStatus").textContent = "正在搜索…";
    const found = await searchCatalogue(text);
    if (generation !== wizard.generation) return;
    if (!found.ok) {
      showItems([], found.error);
      return;
    }
    const origin = found.cached ? "本地成功缓存的证券目录" : "云端证券目录";
    showItems(found.items, found.items.length ? `${origin} · ↑↓ 选择，回车打开` : `${origin}中没有匹配项`);
  }, 120);
}

function renderWizard() {
  const list = $("wizardList");
  list.replaceChildren(...wizard.items.map((item, index) => el("li", {
    role: "option",
    "aria-selected": String(index === wizard.selected),
    onclick: () => chooseWizard(index),
  },
  el("span", { className: "code", text: item.code }),
  el("span", { className: "name", text: item.name }),
  el("span", { className: "type", text: typeLabel(item.type) }))));
  list.children[wizard.selected]?.scrollIntoView({ block: "nearest" });
}

function chooseWizard(index) {
  const item = wizard.items[index];
  const text = $("wizardInput").value.trim();
  const items = wizard.items;
  const { pick } = wizard;
  wizard.pick = null;
  closeDialogs();
  if (item && pick) {
    pick(item);
  } else if (item) {
    wizard.choose(item, items.filter((other) => other.code === item.code));
  } else if (text && !pick) {
    wizard.openText(text);
  }
}

export function setUpWizard({ choose, openText }) {
  wizard.choose = choose;
  wizard.openText = openText;
  const input = $("wizardInput");
  input.addEventListener("input", searchWizard);
  input.addEventListener("keydown", (event) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      if (wizard.items.length) {
        const step = event.key === "ArrowDown" ? 1 : -1;
        wizard.selected = (wizard.selected + step + wizard.items.length) % wizard.items.length;
        renderWizard();
      }
    } else if (event.key === "Enter") {
      event.preventDefault();
      chooseWizard(wizard.selected);
    }
  });
}
