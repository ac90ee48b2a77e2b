// The page's start: storage migrated, controls wired, the chart created and
// the last security (or the one in the address) opened; on the very first
// launch the Shanghai index, with the keyboard hint beside it.

import { $, setUpDialogs } from "./dom.js";
import { isFirstLaunch, lastSecurity, markLaunched, migrateStorage, readAtrLines, readIndicators, state } from "./state.js";
import { setUpWindowControls } from "./titlebar.js";
import { setUpBundleButton } from "./diagnostics.js";
import { setUpAppWindow } from "./app_window.js";
import { createChart, setUpChartEvents, showNotice } from "./chart.js";
import { createIntradayChart } from "./intraday.js";
import { setUpDrawings } from "./drawings.js";
import { loadOlder } from "./bars.js";
import { setUpWizard } from "./wizard.js";
import { openEntry, openQuery, renderLists } from "./security.js";
import { setUpRefresh } from "./refresh.js";
import { setUpQuoteHeader } from "./quote_header.js";
import { setUpQuoteList } from "./quote_list.js";
import { setUpSettings } from "./settings.js";
import { setUpToolbar } from "./toolbar.js";
import { setUpIndicatorDialogs } from "./indicator_dialog.js";
import { openHelp, setUpKeys } from "./keys.js";
import { setUpFullScreen } from "./fullscreen.js";
import { setUpPicture } from "./picture.js";
import { setUpOverlay } from "./overlay.js";

function onRange(range) {
  if (range && range.from < 3 && state.hasMore && !state.loadingOlder && state.mode === "kline") {
    loadOlder();
  }
}

const FIRST_SECURITY = { id: "XSHG:000001", code: "000001", type: "index", name: "" };
const KEYBOARD_HINT = "在任意位置直接键入代码、名称或拼音首字母即可打开键盘精灵；按 F1 查看全部快捷键";

function showFirstHint() {
  const hint = $("firstHint");
  $("firstHintText").textContent = KEYBOARD_HINT;
  hint.hidden = false;
  hint.querySelector("button").addEventListener("click", () => { hint.hidden = true; });
}

function start() {
  migrateStorage();
  readIndicators();
  readAtrLines();
  setUpWindowControls();
  setUpBundleButton();
  setUpAppWindow();
  setUpToolbar({ openHelp });
  setUpDrawings();
  setUpFullScreen();
  setUpPicture();
  setUpOverlay();
  setUpWizard({ choose: openEntry, openText: openQuery });
  setUpSettings();
  setUpIndicatorDialogs();
  setUpDialogs();
  setUpKeys();
  setUpRefresh();
  setUpQuoteHeader();
  setUpQuoteList();
  renderLists();
  if (!createChart()) return;
  createIntradayChart();
  setUpChartEvents({ onRange });
  showNotice("暂无K线数据", KEYBOARD_HINT);
  const first = isFirstLaunch();
  markLaunched();
  const wanted = new URLSearchParams(location.search);
  const code = wanted.get("code") || "";
  if (/^\d{6}$/.test(code)) {
    const type = wanted.get("type") || "";
    if ([...$("typeSelect").options].some((option) => option.value === type)) $("typeSelect").value = type;
    openQuery(code);
  } else {
    const last = lastSecurity();
    if (last) {
      openEntry(last);
    } else if (first) {
      showFirstHint();
      openEntry(FIRST_SECURITY);
    }
  }
}

start();
