// The indicator menu (F7 or the tool bar's 指标): the overlays of the price
// chart and up to three sub-panes, each with its parameter dialog, which is
// built from the indicator's description and restores its defaults.

import { INDICATORS, findIndicator, indicatorParams } from "./indicators.js";
import { $, closeDialogs, el } from "./dom.js";
import {
  MAX_PANES, chooseOverlay, choosePaneShown, paramsOf, resetIndicatorParams, setIndicatorParams, state, subscribe,
} from "./state.js";

function overlay(id, label, ...body) {
  const close = el("button", { type: "button", "aria-label": "关闭", text: "×", onclick: closeDialogs });
  const box = el("div", { className: "overlay", id, hidden: "" },
    el("div", { className: `dialog ${id}`, role: "dialog", "aria-label": label },
      el("header", {}, el("span", { className: "title", text: label }), el("span", { className: "spacer" }), close),
      ...body));
  box.addEventListener("mousedown", (event) => {
    if (event.target === box) closeDialogs();
  });
  document.body.append(box);
  return box;
}

// --- The menu -----------------------------------------------------------------

function choiceItem(indicator) {
  const { id, name, title, kind } = indicator;
  const box = el("input", {
    type: "checkbox", "data-indicator": id,
    onchange: (event) => (kind === "overlay" ? chooseOverlay : choosePaneShown)(id, event.target.checked),
  });
  return el("li", {},
    el("label", { title }, box, el("span", { className: "name", text: name }), el("span", { className: "muted", text: title })),
    el("button", {
      type: "button", className: "params", "data-params": id, text: "参数", title: `${name} 参数`,
      onclick: () => openIndicatorParams(id),
    }));
}

function showChoices() {
  const full = state.panes.length >= MAX_PANES;
  for (const box of $("indicatorMenu").querySelectorAll("input[data-indicator]")) {
    const { id, kind } = findIndicator(box.dataset.indicator);
    box.checked = (kind === "overlay" ? state.overlays : state.panes).includes(id);
    box.disabled = kind === "pane" && full && !box.checked;
  }
  const slots = $("indicatorMenu").querySelector(".slots");
  slots.textContent = state.panes.length
    ? `副图：${state.panes.map((id) => findIndicator(id).name).join(" / ")}`
    : "副图：无";
}

export function openIndicatorMenu() {
  closeDialogs();
  showChoices();
  $("indicatorMenu").hidden = false;
  $("indicatorMenu").querySelector("input").focus();
}

function buildMenu() {
  const list = (kind) => el("ul", { className: "choices" },
    ...INDICATORS.filter((indicator) => indicator.kind === kind).map(choiceItem));
  overlay("indicatorMenu", "指标",
    el("div", { className: "body" },
      el("h3", { text: "主图叠加" }), list("overlay"),
      el("h3", {}, `副图 `, el("small", { text: `最多 ${MAX_PANES} 个，自上而下按勾选先后；F9 切换第一个` })),
      list("pane"),
      el("div", { className: "muted slots" })));
  subscribe(["overlays", "panes"], () => {
    if (!$("indicatorMenu").hidden) showChoices();
  });
}

// --- The parameter dialog ------------------------------------------------------

function fillInputs(id, params) {
  for (const input of $("paramFields").querySelectorAll("input")) input.value = String(params[input.name]);
  $("paramDialog").dataset.indicator = id;
}

function readInputs() {
  const given = {};
  for (const input of $("paramFields").querySelectorAll("input")) {
    const value = Number(input.value);
    if (input.value.trim() !== "" && Number.isFinite(value)) given[input.name] = value;
  }
  return given;
}

// The dialog of indicator `id`, filled with the parameters it is drawn with.
export function openIndicatorParams(id) {
  const indicator = findIndicator(id);
  closeDialogs();
  $("paramDialog").querySelector(".title").textContent = `${indicator.name} 参数 · ${indicator.title}`;
  $("paramFields").replaceChildren(...indicator.params.map(({ key, label, min, max }) =>
    el("label", {},
      el("span", { text: label }),
      el("input", { type: "number", name: key, min: String(min), max: String(max), step: "1", required: "" }),
      el("small", { className: "muted", text: `${min}–${max}` }))));
  fillInputs(id, paramsOf(id));
  $("paramDialog").hidden = false;
  $("paramFields").querySelector("input").select();
}

function buildParamDialog() {
  const form = el("form", { className: "body", novalidate: "" },
    el("div", { className: "fields", id: "paramFields" }),
    el("div", { className: "actions" },
      el("button", { type: "button", className: "btn", id: "paramReset", text: "恢复默认" }),
      el("span", { className: "spacer" }),
      el("button", { type: "button", className: "btn", text: "取消", onclick: closeDialogs }),
      el("button", { type: "submit", className: "btn primary", text: "确定" })));
  overlay("paramDialog", "指标参数", form);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    setIndicatorParams($("paramDialog").dataset.indicator, readInputs());
    closeDialogs();
  });
  $("paramReset").addEventListener("click", () => {
    const id = $("paramDialog").dataset.indicator;
    resetIndicatorParams(id);
    fillInputs(id, indicatorParams(id));
  });
}

export function setUpIndicatorDialogs() {
  buildMenu();
  buildParamDialog();
}
