// A browser's app mode, which the program asks for on Windows and names in
// the page's address (window=app). The browser draws the window's title bar,
// with the page's title in it, so the page's own gives way; what it held
// besides the window buttons (the data badge, settings, the diagnostic
// bundle) moves to the end of the tool bar.
//
// Such a browser may run on in the background after its window has closed,
// so the page also tells the program when it shows itself and when it goes
// away; the program ends once it has gone and no page came back.

import { $, el } from "./dom.js";

export function isAppWindow() {
  return new URLSearchParams(location.search).get("window") === "app";
}

export function setUpAppWindow() {
  if (!isAppWindow()) {
    return;
  }
  document.documentElement.dataset.window = "app";
  const tools = el("div", { className: "app-tools" },
                   $("statusBadge"), $("settingsButton"), document.querySelector(".bundle"));
  document.querySelector(".toolbar").append(tools);

  // Each page names itself, so that a reload's late goodbye of the page it
  // replaced counts for nothing.
  const page = globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random()}`;
  const say = (path) => navigator.sendBeacon(path, page);
  addEventListener("pageshow", () => say("/api/client/page-shown"));
  addEventListener("pagehide", () => say("/api/client/page-hidden"));
}
