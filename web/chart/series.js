// The bar series the page holds: pure functions that turn served bars into
// the series, and that merge a refreshed tail into it.

import { chartTime } from "./format.js";

// The served bars that the chart can place, with their chart times: a bar
// whose stamp cannot be read, or that does not come after the one before it,
// is left out.
export function acceptBars(served) {
  const bars = [];
  const times = [];
  for (const bar of Array.isArray(served) ? served : []) {
    const time = chartTime(bar);
    if (Number.isFinite(time) && (times.length === 0 || time > times[times.length - 1])) {
      bars.push(bar);
      times.push(time);
    }
  }
  return { bars, times };
}

function sameBar(a, b) {
  return a.open === b.open && a.high === b.high && a.low === b.low && a.close === b.close &&
         a.volume === b.volume && a.amount === b.amount;
}

// The first index at which times[index] >= time.
function lowerBound(times, time) {
  let lo = 0;
  let hi = times.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid] < time) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The held series with a refreshed tail: the held bars before the tail's
// first bar stay, the tail replaces the rest. `changed` is the first index
// whose bar differs from the held one (the held length when nothing changed
// and nothing was added); `shrunk` says the tail ended before the held bars did.
export function mergeTail(held, tail) {
  if (tail.bars.length === 0) return { ...held, changed: held.bars.length, shrunk: false };
  const cut = lowerBound(held.times, tail.times[0]);
  const bars = held.bars.slice(0, cut).concat(tail.bars);
  const times = held.times.slice(0, cut).concat(tail.times);
  let changed = cut;
  const common = Math.min(held.bars.length, bars.length);
  while (changed < common && held.times[changed] === times[changed] &&
         sameBar(held.bars[changed], bars[changed])) {
    ++changed;
  }
  return { bars, times, changed, shrunk: bars.length < held.bars.length };
}

// The bars of the last trading day: today's line of the minute bars.
export function lastDay(series) {
  if (series.bars.length === 0) return series;
  const date = series.bars[series.bars.length - 1].date;
  let first = series.bars.length - 1;
  while (first > 0 && series.bars[first - 1].date === date) --first;
  return { bars: series.bars.slice(first), times: series.times.slice(first) };
}

// The index of a chart time in ascending times, or -1.
export function indexOfTime(times, time) {
  const index = lowerBound(times, time);
  return times[index] === time ? index : -1;
}

// The closes of another series at each of `times`: the close of its last bar
// at or before that time (a day it did not trade keeps the close before),
// null before its first bar.
export function alignCloses(times, otherTimes, otherCloses) {
  const aligned = [];
  let j = -1;
  for (const time of times) {
    while (j + 1 < otherTimes.length && otherTimes[j + 1] <= time) ++j;
    aligned.push(j >= 0 && Number.isFinite(otherCloses[j]) ? otherCloses[j] : null);
  }
  return aligned;
}

// Each value's change from `values[base]` in per cent, null where a value is
// missing; all null when the base is.
export function percentFrom(values, base) {
  const from = values[base];
  if (typeof from !== "number" || !(from > 0)) return values.map(() => null);
  return values.map((value) => (value === null || value === undefined ? null : (value / from - 1) * 100));
}
