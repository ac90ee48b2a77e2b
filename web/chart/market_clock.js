// The exchanges' trading clock and the page's refresh rhythm: pure functions
// of a time in milliseconds, in Beijing time (UTC+08:00) whatever the
// machine's zone. Sessions run 09:30–11:30 and 13:00–15:00 on weekdays;
// exchange holidays are not known here, so on them the page asks a few times
// for nothing new.

const HOUR_MS = 3600 * 1000;
const MINUTE_MS = 60 * 1000;
const DAY_MS = 24 * HOUR_MS;
const BEIJING_OFFSET_MS = 8 * HOUR_MS;
// Opening and closing times as milliseconds of the Beijing day. The closing
// minute still counts, so that the bar stamped at the close is fetched once
// it is final.
const SESSIONS = [
  [9.5 * HOUR_MS, 11.5 * HOUR_MS + MINUTE_MS],
  [13 * HOUR_MS, 15 * HOUR_MS + MINUTE_MS],
];

export const REFRESH_MS = {
  minute: 5000,     // minute periods and today's line, in session
  daily: 15000,     // daily and longer periods, in session
  stale: 60000,     // outside the sessions, while the data is stale
  maxBackoff: 60000,
};

// Longest sleep until the next session, so that a suspended machine or a
// changed clock is noticed within it.
export const LONGEST_WAIT_MS = 30 * MINUTE_MS;

function beijingDay(ms) {
  const shifted = ms + BEIJING_OFFSET_MS;
  const start = Math.floor(shifted / DAY_MS) * DAY_MS;
  return { weekday: new Date(start).getUTCDay(), msOfDay: shifted - start };
}

function isWeekday(weekday) {
  return weekday >= 1 && weekday <= 5;
}

export function isTradingTime(ms) {
  const { weekday, msOfDay } = beijingDay(ms);
  return isWeekday(weekday) && SESSIONS.some(([open, close]) => msOfDay >= open && msOfDay < close);
}

// Milliseconds from `ms` to the next opening; 0 in a session.
export function untilNextSession(ms) {
  if (isTradingTime(ms)) return 0;
  let { weekday, msOfDay } = beijingDay(ms);
  let waited = 0;
  for (let days = 0; days < 8; ++days) {
    if (isWeekday(weekday)) {
      const open = SESSIONS.find(([start]) => start > msOfDay);
      if (open) return waited + open[0] - msOfDay;
    }
    waited += DAY_MS - msOfDay;
    msOfDay = 0;
    weekday = (weekday + 1) % 7;
  }
  return waited;  // not reached: every week has a session
}

// How long the page waits before it asks for the shown period again.
// `failures` counts the refreshes in a row that got no fresh cloud data
// (stored data or no answer); `null` means no refresh is due before the next
// session, which the caller wakes up for.
export function refreshDelay(ms, { minutePeriod, failures }) {
  if (isTradingTime(ms)) {
    const base = minutePeriod ? REFRESH_MS.minute : REFRESH_MS.daily;
    return failures > 0 ? Math.min(REFRESH_MS.maxBackoff, base * 2 ** failures) : base;
  }
  return failures > 0 ? REFRESH_MS.stale : null;
}

// The Beijing date of `ms`, "2025-03-03".
export function beijingDate(ms) {
  const day = new Date(Math.floor((ms + BEIJING_OFFSET_MS) / DAY_MS) * DAY_MS);
  return day.toISOString().slice(0, 10);
}

const CLOSE_MS = 15 * HOUR_MS;

// Whether the bar of the Beijing day of `ms` is still unfinished: a weekday
// from the opening to the close, the midday break included.
export function isDayUnfinished(ms) {
  const { weekday, msOfDay } = beijingDay(ms);
  return isWeekday(weekday) && msOfDay >= SESSIONS[0][0] && msOfDay < CLOSE_MS;
}

// Whether figures computed from daily bars up to `dataDate` rest on today's
// unfinished bar at `ms`.
export function isProvisional(dataDate, ms) {
  return typeof dataDate === "string" && dataDate.slice(0, 10) === beijingDate(ms) && isDayUnfinished(ms);
}

export const PROVISIONAL_TEXT = "盘中数据，收盘后为次日参考";
