// The keyboard, and its help: F1 or ? lists every key handled here.

import { $, closeDialogs, dialogOpen, el, isTyping } from "./dom.js";
import { state } from "./state.js";
import { moveCursor, showFirstBars, showLatestBars, zoom } from "./chart.js";
import { moveIntradayCursor } from "./intraday.js";
import { cancelDrawing, deselectDrawing, drawingKey } from "./drawings.js";
import { leaveFullScreen, toggleFullScreen } from "./fullscreen.js";
import { savePicture } from "./picture.js";
import { pickOverlay, removeOverlay } from "./overlay.js";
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
  ["Alt+1 … Alt+0", "画线工具：线段、射线、直线、水平线、垂直线、平行通道、黄金分割、矩形、文字、价格区间"],
  ["回车", "画线时在十字光标处落点（←/→ 移动光标）"],
  ["[ / ]", "选中上一条 / 下一条画线（也可在图上点击画线）"],
  ["Alt+← → ↑ ↓", "移动选中的画线（按住拖动其端点亦可）"],
  ["Alt+C", "切换画线颜色"],
  ["Delete", "删除选中的画线"],
  ["F11", "全屏显示图表"],
  ["Ctrl+S", "保存图片（含副图与图例）"],
  ["Alt+O / Shift+Alt+O", "叠加另一只证券（键盘精灵选择） / 取消叠加"],
  ["F1 或 ?", "打开本帮助"],
  ["Esc", "关闭对话框；取消正在画的线；退出全屏；取消选中画线"],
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
  if (state.mode === "intraday") {
    // The day's axis is fixed: only the crosshair moves.
    const step = { ArrowLeft: -1, ArrowRight: 1 }[key];
    return step && state.bars.length ? () => moveIntradayCursor(step) : null;
  }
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
    } else if (cancelDrawing() || leaveFullScreen() || deselectDrawing()) {
      event.preventDefault();
    }
    return;
  }
  if (event.key === "F11") {
    event.preventDefault();
    if (!dialogOpen()) toggleFullScreen();
    return;
  }
  if (event.ctrlKey && !event.altKey && event.code === "KeyS") {
    event.preventDefault();
    if (!dialogOpen()) savePicture();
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
  if (dialogOpen() || isTyping(event.target)) return;
  if (event.altKey && !event.ctrlKey && event.code === "KeyO") {
    event.preventDefault();
    if (event.shiftKey) removeOverlay();
    else pickOverlay();
    return;
  }
  if (drawingKey(event)) {
    event.preventDefault();
    return;
  }
  if (event.ctrlKey || event.altKey || event.metaKey) return;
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
