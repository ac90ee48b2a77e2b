// The keyboard, and its help: F1 or ? lists every key handled here.

import { $, closeDialogs, dialogOpen, el, isTyping } from "./dom.js";
import { state } from "./state.js";
import { moveCursor, showFirstBars, showLatestBars, zoom } from "./chart.js";
import { setDrawTool } from "./drawings.js";
import { stepWatch } from "./security.js";
import { openWizard } from "./wizard.js";
import { cyclePane, nextPeriod, setMode } from "./toolbar.js";
import { openIndicatorMenu } from "./indicator_dialog.js";

const KEY_HELP = [
  ["数字或字母", "在任意位置键入，打开键盘精灵（代码、名称或拼音首字母）"],
  ["← / →", "十字光标逐根移动，数据框显示该根K线"],
  ["↑ / ↓", "放大 / 缩小K线"],
  ["Home / End", "到最早 / 最新的K线"],
  ["PgUp / PgDn", "上一只 / 下一只自选"],
  ["F5", "K线与今日分时切换"],
  ["F8", "切换周期（1分 → … → 月）"],
  ["F7", "打开指标菜单：主图叠加、最多三个副图，各指标的参数"],
  ["Tab / 空格", "在指标菜单里移动、勾选；“参数”打开参数对话框，回车确定"],
  ["F9", "切换第一个副图指标（MACD → KDJ → RSI → 无）"],
  ["F1 或 ?", "打开本帮助"],
  ["Esc", "关闭对话框，或取消画线"],
];

export function openHelp() {
  closeDialogs();
  $("helpList").replaceChildren(...KEY_HELP.map(([keys, what]) =>
    el("tr", {}, el("th", { text: keys }), el("td", { text: what }))));
  $("helpDialog").hidden = false;
  $("helpDialog").querySelector("[data-close]").focus();
}

// Keys that work with the chart, whatever has the focus outside a text box.
function chartKey(key) {
  const action = {
    ArrowLeft: () => moveCursor(-1),
    ArrowRight: () => moveCursor(1),
    ArrowUp: () => zoom(0.8),
    ArrowDown: () => zoom(1.25),
    Home: showFirstBars,
    End: showLatestBars,
  }[key];
  return state.view && state.bars.length ? action : null;
}

function onKeyDown(event) {
  if (event.key === "Escape") {
    if (dialogOpen()) {
      event.preventDefault();
      closeDialogs();
    } else if (state.drawTool) {
      setDrawTool(null);
    }
    return;
  }
  if (event.key === "F1") {
    event.preventDefault();
    openHelp();
    return;
  }
  if (event.key === "F5") {
    // F5 switches the view instead of reloading the page.
    event.preventDefault();
    if (!dialogOpen()) setMode(state.mode === "kline" ? "intraday" : "kline");
    return;
  }
  if (dialogOpen() || isTyping(event.target) || event.ctrlKey || event.altKey || event.metaKey) return;
  if (event.key === "?") {
    event.preventDefault();
    openHelp();
  } else if (event.key === "F8") {
    event.preventDefault();
    nextPeriod();
  } else if (event.key === "F7") {
    event.preventDefault();
    openIndicatorMenu();
  } else if (event.key === "F9") {
    event.preventDefault();
    cyclePane();
  } else if (/^[0-9A-Za-z]$/.test(event.key)) {
    event.preventDefault();
    openWizard(event.key);
  } else if (event.key === "PageUp" || event.key === "PageDown") {
    event.preventDefault();
    stepWatch(event.key === "PageUp" ? -1 : 1);
  } else {
    const action = chartKey(event.key);
    if (action) {
      event.preventDefault();
      action();
    }
  }
}

export function setUpKeys() {
  document.addEventListener("keydown", onKeyDown);
}
