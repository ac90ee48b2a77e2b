// Technical indicators as the mainland terminals define them: pure functions
// over a bar series, oldest first. Every result is aligned with its input, one
// value per bar, null where the indicator has no value yet.
//
//   MA(X, N)       mean of the last N values
//   EMA(X, N)      Y = (2·X + (N−1)·Y') / (N+1), starting at the first X
//   SMA(X, N, M)   Y = (M·X + (N−M)·Y') / N, starting at the first X
//   MACD           DIF = EMA(C, 12) − EMA(C, 26); DEA = EMA(DIF, 9); bar = 2·(DIF − DEA)
//   KDJ            RSV = (C − LLV(L, 9)) / (HHV(H, 9) − LLV(L, 9)) × 100;
//                  K = SMA(RSV, 3, 1), D = SMA(K, 3, 1), both from 50; J = 3K − 2D
//   RSI            SMA(MAX(C − C', 0), N, 1) / SMA(|C − C'|, N, 1) × 100
//   BOLL           MID = MA(C, 20); UPPER, LOWER = MID ± 2 × population deviation

export const MA_WINDOWS = [5, 10, 20, 60];
const MACD_PARAMS = { short: 12, long: 26, signal: 9 };
const KDJ_PARAMS = { window: 9, k: 3, d: 3 };
const RSI_WINDOWS = [6, 12, 24];
const BOLL_PARAMS = { window: 20, width: 2 };

export function closes(bars) {
  return bars.map((bar) => bar.close);
}

export function movingAverage(values, window) {
  return values.map((_, i) => {
    if (i < window - 1) return null;
    let sum = 0;
    for (let j = i - window + 1; j <= i; ++j) sum += values[j];
    return sum / window;
  });
}

// One recursive smoothing Y = a·X + (1 − a)·Y', starting at the first
// value that is not null.
function smooth(values, weight, start = null) {
  let previous = start;
  return values.map((value) => {
    if (value === null) return previous;
    previous = previous === null ? value : weight * value + (1 - weight) * previous;
    return previous;
  });
}

function ema(values, window) {
  return smooth(values, 2 / (window + 1));
}

function sma(values, window, weight = 1) {
  return smooth(values, weight / window);
}

export function macd(values, { short, long, signal } = MACD_PARAMS) {
  const fast = ema(values, short);
  const slow = ema(values, long);
  const dif = fast.map((value, i) => value - slow[i]);
  const dea = ema(dif, signal);
  return { dif, dea, bar: dif.map((value, i) => 2 * (value - dea[i])) };
}

export function kdj(bars, { window, k: kWindow, d: dWindow } = KDJ_PARAMS) {
  const rsv = bars.map((bar, i) => {
    let high = -Infinity;
    let low = Infinity;
    for (let j = Math.max(0, i - window + 1); j <= i; ++j) {
      high = Math.max(high, bars[j].high);
      low = Math.min(low, bars[j].low);
    }
    // A range of one price says nothing either way.
    return high > low ? ((bar.close - low) / (high - low)) * 100 : 50;
  });
  const k = smooth(rsv, 1 / kWindow, 50);
  const d = smooth(k, 1 / dWindow, 50);
  return { k, d, j: k.map((value, i) => 3 * value - 2 * d[i]) };
}

// One RSI per window, keyed by the window: { 6: [...], 12: [...], 24: [...] }.
// Null for the first bar, and while no price has moved yet.
export function rsi(values, windows = RSI_WINDOWS) {
  const change = values.map((value, i) => (i === 0 ? null : value - values[i - 1]));
  const rise = change.map((c) => (c === null ? null : Math.max(c, 0)));
  const move = change.map((c) => (c === null ? null : Math.abs(c)));
  const result = {};
  for (const window of windows) {
    const up = sma(rise, window);
    const all = sma(move, window);
    result[window] = up.map((value, i) => (value === null || !(all[i] > 0) ? null : (value / all[i]) * 100));
  }
  return result;
}

export function boll(values, { window, width } = BOLL_PARAMS) {
  const mid = movingAverage(values, window);
  const deviation = mid.map((mean, i) => {
    if (mean === null) return null;
    let sum = 0;
    for (let j = i - window + 1; j <= i; ++j) sum += (values[j] - mean) ** 2;
    return Math.sqrt(sum / window);
  });
  return {
    mid,
    upper: mid.map((mean, i) => (mean === null ? null : mean + width * deviation[i])),
    lower: mid.map((mean, i) => (mean === null ? null : mean - width * deviation[i])),
  };
}
