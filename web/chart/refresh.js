// Live data: while the exchanges trade, the shown period is asked for again
// every few seconds; outside the sessions only while the data is stale, once
// a minute, so that a returning cloud is noticed; after failures with a
// back-off up to a minute. Nothing is asked while the page is hidden.

import { LONGEST_WAIT_MS, isTradingTime, refreshDelay, untilNextSession } from "./market_clock.js";
import { isIntradayView, state } from "./state.js";
import { showDataAge } from "./titlebar.js";
import { onBarsLoaded, refreshBars } from "./bars.js";

const refresh = {
  timer: 0,
  failures: 0,  // loads and refreshes in a row without fresh cloud data
};

function delayNow() {
  return refreshDelay(Date.now(), { minutePeriod: isIntradayView(), failures: refresh.failures });
}

function stop() {
  clearTimeout(refresh.timer);
  refresh.timer = 0;
}

function schedule() {
  stop();
  if (document.hidden || !state.security) return;
  const delay = delayNow();
  if (delay === null) {
    refresh.timer = setTimeout(wake, Math.min(LONGEST_WAIT_MS, untilNextSession(Date.now())));
  } else {
    refresh.timer = setTimeout(tick, delay);
  }
}

// Woken for the next session: refresh if it has begun, else sleep on.
function wake() {
  if (isTradingTime(Date.now())) tick();
  else schedule();
}

// Refreshes now; the load's report schedules the next one.
function tick() {
  stop();
  refreshBars();
}

export function setUpRefresh() {
  onBarsLoaded(({ initial, fresh }) => {
    if (fresh) refresh.failures = 0;
    else refresh.failures = initial ? 1 : refresh.failures + 1;
    showDataAge();
    schedule();
  });
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) stop();
    else if (state.security && delayNow() !== null) tick();
    else schedule();
  });
}
