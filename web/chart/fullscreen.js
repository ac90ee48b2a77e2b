// The chart alone on the screen: the title bar, the tool bar and the side
// panel go, and the window goes full screen where the browser lets it. Esc
// or F11 leaves; so does leaving the browser's full screen by its own means.

import { $ } from "./dom.js";
import { setFullScreen, state, subscribe } from "./state.js";

export function toggleFullScreen() {
  setFullScreen(!state.fullScreen);
}

export function leaveFullScreen() {
  if (!state.fullScreen) return false;
  setFullScreen(false);
  return true;
}

function showFullScreen() {
  document.body.classList.toggle("chart-full", state.fullScreen);
  $("fullScreenButton").setAttribute("aria-pressed", String(state.fullScreen));
  $("fullScreenButton").textContent = state.fullScreen ? "退出全屏" : "全屏";
  const shown = document.fullscreenElement;
  // The page's full screen holds without the browser's, which may refuse.
  if (state.fullScreen && !shown && document.documentElement.requestFullscreen) {
    document.documentElement.requestFullscreen().catch(() => {});
  } else if (!state.fullScreen && shown) {
    document.exitFullscreen().catch(() => {});
  }
}

export function setUpFullScreen() {
  subscribe(["fullScreen"], showFullScreen);
  $("fullScreenButton").addEventListener("click", (event) => {
    toggleFullScreen();
    event.currentTarget.blur();
  });
  document.addEventListener("fullscreenchange", () => {
    if (!document.fullscreenElement) leaveFullScreen();
  });
}
