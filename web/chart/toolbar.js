// The tool bar: security box and type box, periods, K-line or today's line,
// indicators and the watch toggle.

import { $, el } from "./dom.js";
import {
  PANE_INDICATORS, PERIODS, chooseBoll, choosePane, selectMode, selectPeriod, setAtrLines, state, subscribe,
} from "./state.js";
import { PANE_NAMES } from "./chart.js";
import { openIndicatorMenu } from "./indicator_dialog.js";
import { loadBars } from "./bars.js";
import { drawAtrLines } from "./atr.js";
import { narrowShown, openQuery, toggleWatch } from "./security.js";

function showViewButtons() {
  for (const button of $("periods").children) {
    button.setAttribute("aria-pressed", String(state.mode === "kline" && button.dataset.period === state.period));
  }
  $("viewKline").setAttribute("aria-pressed", String(state.mode === "kline"));
  $("viewIntraday").setAttribute("aria-pressed", String(state.mode === "intraday"));
}

function showIndicatorChoice() {
  $("paneSelect").value = state.pane;
  $("bollToggle").setAttribute("aria-pressed", String(state.boll));
}

// The ATR switch and the lines it shows. Weekly and monthly charts have no
// next-day band: the switch rests there.
function showAtrSwitch() {
  const atr = $("atrToggle");
  atr.disabled = state.mode === "kline" && (state.period === "week" || state.period === "month");
  atr.setAttribute("aria-pressed", String(state.atrLines && !atr.disabled));
  drawAtrLines();
}

function showPeriod(period) {
  selectPeriod(period);
  loadBars();
}

export function nextPeriod() {
  const index = PERIODS.findIndex((p) => p.value === state.period);
  showPeriod(PERIODS[(index + 1) % PERIODS.length].value);
}

export function setMode(mode) {
  if (state.mode === mode) return;
  selectMode(mode);
  loadBars();
}

// MACD → KDJ → RSI → none → MACD.
export function cyclePane() {
  choosePane(PANE_INDICATORS[(PANE_INDICATORS.indexOf(state.pane) + 1) % PANE_INDICATORS.length]);
}

export function setUpToolbar({ openHelp }) {
  for (const period of PERIODS) {
    $("periods").append(el("button", {
      type: "button", "data-period": period.value, "aria-pressed": "false", text: period.label, title: period.title,
      onclick: () => showPeriod(period.value),
    }));
  }
  for (const name of Object.keys(PANE_NAMES)) {
    $("paneSelect").append(el("option", { value: name, text: name ? `副图 ${PANE_NAMES[name]}` : "副图 无" }));
  }
  subscribe(["period", "mode"], showViewButtons);
  subscribe(["overlays", "panes"], showIndicatorChoice);
  subscribe(["period", "mode", "atrLines"], showAtrSwitch);
  showViewButtons();
  showIndicatorChoice();
  showAtrSwitch();
  $("securityInput").addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      openQuery(event.target.value);
      event.target.blur();
    }
  });
  $("typeSelect").addEventListener("change", narrowShown);
  $("viewKline").addEventListener("click", () => setMode("kline"));
  $("viewIntraday").addEventListener("click", () => setMode("intraday"));
  $("paneSelect").addEventListener("change", (event) => {
    choosePane(event.target.value);
    event.target.blur();
  });
  $("bollToggle").addEventListener("click", () => chooseBoll(!state.boll));
  $("atrToggle").addEventListener("click", () => setAtrLines(!state.atrLines));
  $("indicatorButton").addEventListener("click", openIndicatorMenu);
  $("watchToggle").addEventListener("click", toggleWatch);
  $("helpButton").addEventListener("click", openHelp);
}
