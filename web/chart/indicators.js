// Technical indicators as the mainland terminals define them: pure functions
// over a bar series, oldest first. Every result is aligned with its input, one
// value per bar, null where the indicator has no value: while its windows are
// not yet full, and where its formula would divide by zero.
//
// C, O, H, L, V are a bar's close, open, high, low and volume; X' is X of the
// bar before. MA, SUM, HHV, LLV, COUNT and AVEDEV take the last N values and
// have none until N values are there.
//
//   MA(X, N)       mean of the last N values
//   EMA(X, N)      Y = (2·X + (N−1)·Y') / (N+1), starting at the first X
//   SMA(X, N, M)   Y = (M·X + (N−M)·Y') / N, starting at the first X
//   AVEDEV(X, N)   mean of |X − MA(X, N)| over the last N values
//   REF(X, N)      X of N bars before
//
// On the price chart:
//   MA             MAi = MA(C, Ni), i = 1…4
//   EXPMA          EXPi = EMA(C, Mi), i = 1, 2
//   BOLL           MID = MA(C, N); UPPER, LOWER = MID ± P × population deviation of the last N C
//   SAR            SAR = SAR' + AF·(EP − SAR') from bar N, AF = S%, +S% per new extreme EP up to M%; see parabolicSar
//   BBI            BBI = (MA(C, N1) + MA(C, N2) + MA(C, N3) + MA(C, N4)) / 4
//   ENE            UPPER = (1 + M1/100)·MA(C, N); LOWER = (1 − M2/100)·MA(C, N); ENE = (UPPER + LOWER) / 2
// In a pane of their own:
//   VOL            VOL = V; MAVOLi = MA(V, Mi)
//   MACD           DIF = EMA(C, SHORT) − EMA(C, LONG); DEA = EMA(DIF, MID); MACD = 2·(DIF − DEA)
//   KDJ            RSV = (C − LLV(L, N)) / (HHV(H, N) − LLV(L, N)) × 100, over the bars so far
//                  while fewer than N, 50 on a one-price range; K = SMA(RSV, M1, 1), D = SMA(K, M2, 1),
//                  both from 50; J = 3K − 2D
//   RSI            RSIi = SMA(MAX(C − C', 0), Ni, 1) / SMA(|C − C'|, Ni, 1) × 100
//   DMI            PDI, MDI = SUM(HD, LD where the greater and > 0, N) / SUM(TR, N) × 100; see directionalMovement
//   WR             WRi = (HHV(H, Ni) − C) / (HHV(H, Ni) − LLV(L, Ni)) × 100
//   CCI            TYP = (H + L + C) / 3; CCI = (TYP − MA(TYP, N)) / (0.015 × AVEDEV(TYP, N))
//   BIAS           BIASi = (C − MA(C, Ni)) / MA(C, Ni) × 100
//   OBV            OBV = sum from the first bar of V if C > C', −V if C < C', 0 if C = C'; MAOBV = MA(OBV, M)
//   TRIX           TR = EMA(EMA(EMA(C, N), N), N); TRIX = (TR − TR') / TR' × 100; MATRIX = MA(TRIX, M)
//   ROC            ROC = (C − REF(C, N)) / REF(C, N) × 100; MAROC = MA(ROC, M)
//   MTM            MTM = C − REF(C, N); MTMMA = MA(MTM, M)
//   PSY            PSY = COUNT(C > C', N) / N × 100; PSYMA = MA(PSY, M)
//   VR             VR = (2·TH + TQ) / (2·TL + TQ) × 100, TH, TL, TQ = SUM(V, N) of C > C', C < C', C = C'; MAVR = MA(VR, M)
//   CR             MID = (H' + L')/2; CR = SUM(MAX(H − MID, 0), N) / SUM(MAX(MID − L, 0), N) × 100;
//                  MAi = REF(MA(CR, Mi), ⌊Mi/2.5 + 1⌋)
//   DMA            DIF = MA(C, N1) − MA(C, N2); DIFMA = MA(DIF, M)
//   EMV            EMV = MA(MID × MA(V, N) / V × (H − L) / MA(H − L, N), N), MID = (H + L − H' − L') / (H + L) × 100;
//                  MAEMV = MA(EMV, M)
//   ASI            ASI = SUM(SI, M1), SI = 16·X / R · MAX(AA, BB) (see accumulationSwing); ASIT = MA(ASI, M2)
//
// INDICATORS describes each one for the page: its parameters with their
// defaults and bounds, and its lines; computeIndicator works one out.

export const MA_WINDOWS = [5, 10, 20, 60];
const MACD_PARAMS = { short: 12, long: 26, signal: 9 };
const KDJ_PARAMS = { window: 9, k: 3, d: 3 };
const RSI_WINDOWS = [6, 12, 24];
const BOLL_PARAMS = { window: 20, width: 2 };

export function closes(bars) {
  return bars.map((bar) => bar.close);
}

// One field of every bar, null where a bar lacks it.
function barValues(bars, key) {
  return bars.map((bar) => bar[key] ?? null);
}

// reduce(values, from, to) of each full window of the last n values, from
// index `from` to `to` inclusive; null while the window is not full or holds
// a value that is null. The reductions add oldest first, as a sum of the
// window's values in order would, and copy no window: a chart of thousands
// of bars works several of them out at every draw.
function overWindow(values, n, reduce) {
  const result = new Array(values.length);
  let lastNull = -1;
  for (let i = 0; i < values.length; ++i) {
    if (values[i] === null) lastNull = i;
    const from = i - n + 1;
    result[i] = from < 0 || lastNull >= from ? null : reduce(values, from, i);
  }
  return result;
}

function total(values, from, to) {
  let sum = 0;
  for (let j = from; j <= to; ++j) sum += values[j];
  return sum;
}

export function movingAverage(values, window) {
  return overWindow(values, window, (v, from, to) => total(v, from, to) / window);
}

function windowSum(values, n) {
  return overWindow(values, n, total);
}

function windowHigh(values, n) {
  return overWindow(values, n, (v, from, to) => {
    let high = -Infinity;
    for (let j = from; j <= to; ++j) high = Math.max(high, v[j]);
    return high;
  });
}

function windowLow(values, n) {
  return overWindow(values, n, (v, from, to) => {
    let low = Infinity;
    for (let j = from; j <= to; ++j) low = Math.min(low, v[j]);
    return low;
  });
}

function meanDeviation(values, from, to) {
  const count = to - from + 1;
  const mean = total(values, from, to) / count;
  let sum = 0;
  for (let j = from; j <= to; ++j) sum += Math.abs(values[j] - mean);
  return sum / count;
}

// Each value `lag` bars before, null for the first `lag` bars.
function lagged(values, lag) {
  return values.map((_, i) => (i >= lag ? values[i - lag] : null));
}

// f of the lists' values at each bar, null where any of them is null.
function pointwise(lists, f) {
  const count = lists[0].length;
  const result = new Array(count);
  const args = new Array(lists.length);
  for (let i = 0; i < count; ++i) {
    let missing = false;
    for (let k = 0; k < lists.length && !missing; ++k) {
      args[k] = lists[k][i];
      missing = args[k] === null;
    }
    result[i] = missing ? null : f(...args);
  }
  return result;
}

function quotient(numerator, denominator) {
  return denominator === 0 ? null : numerator / denominator;
}

// Whether a exceeds b by more than the rounding of prices' binary form:
// 10.3 − 10.1 comes out above 10.2 − 10.0, and the terminals' formulas
// compare such differences.
function exceeds(a, b) {
  return a - b > 1e-9 * (Math.abs(a) + Math.abs(b));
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

// SAR(N, S, M), from the N-th bar. It starts on a rise when the N-th close is
// not below the first (SAR = LLV(L, N), EP = HHV(H, N)), on a fall otherwise
// (SAR = HHV(H, N), EP = LLV(L, N)). Each later bar moves it AF of the way to
// EP, AF starting at S% and growing by S% up to M% on each bar that sets a
// new extreme EP; a bar that crosses it turns it to the trend's extreme
// (this bar's included) and starts the other trend at this bar's extreme.
function parabolicSar(bars, { n, s, m }) {
  const out = bars.map(() => null);
  if (bars.length < n) return out;
  const first = bars.slice(0, n);
  const high = Math.max(...first.map((bar) => bar.high));
  const low = Math.min(...first.map((bar) => bar.low));
  let rising = bars[n - 1].close >= bars[0].close;
  let sar = rising ? low : high;
  let extreme = rising ? high : low;
  let factor = s / 100;
  out[n - 1] = sar;
  for (let i = n; i < bars.length; ++i) {
    const bar = bars[i];
    sar += factor * (extreme - sar);
    if (rising ? exceeds(sar, bar.low) : exceeds(bar.high, sar)) {
      sar = rising ? Math.max(extreme, bar.high) : Math.min(extreme, bar.low);
      rising = !rising;
      extreme = rising ? bar.high : bar.low;
      factor = s / 100;
    } else if (rising ? bar.high > extreme : bar.low < extreme) {
      extreme = rising ? bar.high : bar.low;
      factor = Math.min(factor + s / 100, m / 100);
    }
    out[i] = sar;
  }
  return out;
}

// DMI(N, M): TR = MAX(H − L, |H − C'|, |C' − L|); HD = H − H', LD = L' − L;
// PDI = SUM(HD where HD > 0 and HD > LD, else 0, N) / SUM(TR, N) × 100,
// MDI the same of LD where LD > 0 and LD > HD;
// ADX = MA(|MDI − PDI| / (MDI + PDI) × 100, M); ADXR = (ADX + REF(ADX, M)) / 2.
function directionalMovement(bars, { n, m }) {
  const high = barValues(bars, "high");
  const low = barValues(bars, "low");
  const close = barValues(bars, "close");
  const range = pointwise([high, low, lagged(close, 1)],
      (h, l, c) => Math.max(h - l, Math.abs(h - c), Math.abs(c - l)));
  const rise = pointwise([high, lagged(high, 1)], (h, before) => h - before);
  const fall = pointwise([low, lagged(low, 1)], (l, before) => before - l);
  const dominant = (a, b) => (exceeds(a, 0) && exceeds(a, b) ? a : 0);
  const trueRange = windowSum(range, n);
  const pdi = pointwise([windowSum(pointwise([rise, fall], dominant), n), trueRange], (x, tr) => quotient(x * 100, tr));
  const mdi = pointwise([windowSum(pointwise([fall, rise], dominant), n), trueRange], (x, tr) => quotient(x * 100, tr));
  const adx = movingAverage(pointwise([pdi, mdi], (p, q) => quotient(Math.abs(q - p) * 100, q + p)), m);
  const adxr = pointwise([adx, lagged(adx, m)], (a, before) => (a + before) / 2);
  return { pdi, mdi, adx, adxr };
}

// ASI(M1, M2): AA = |H − C'|, BB = |L − C'|, CC = |H − L'|, DD = |C' − O'|;
// R = AA + BB/2 + DD/4 where AA > BB and AA > CC, else BB + AA/2 + DD/4 where
// BB > CC and BB > AA, else CC + DD/4; X = C − C' + (C − O)/2 + C' − O';
// SI = 16·X / R · MAX(AA, BB).
function accumulationSwing(bars, { m1, m2 }) {
  const si = bars.map((bar, i) => {
    if (i === 0) return null;
    const before = bars[i - 1];
    const aa = Math.abs(bar.high - before.close);
    const bb = Math.abs(bar.low - before.close);
    const cc = Math.abs(bar.high - before.low);
    const dd = Math.abs(before.close - before.open);
    let r = cc + dd / 4;
    if (exceeds(aa, bb) && exceeds(aa, cc)) r = aa + bb / 2 + dd / 4;
    else if (exceeds(bb, cc) && exceeds(bb, aa)) r = bb + aa / 2 + dd / 4;
    const x = bar.close - before.close + (bar.close - bar.open) / 2 + before.close - before.open;
    return r === 0 ? null : ((16 * x) / r) * Math.max(aa, bb);
  });
  const asi = windowSum(si, m1);
  return { asi, asit: movingAverage(asi, m2) };
}

function onBalanceVolume(bars, { m }) {
  let sum = 0;
  const obv = bars.map((bar, i) => {
    const before = i === 0 ? bar.close : bars[i - 1].close;
    if (bar.close > before) sum += bar.volume;
    else if (bar.close < before) sum -= bar.volume;
    return sum;
  });
  return { obv, maobv: movingAverage(obv, m) };
}

function commodityChannel(bars, { n }) {
  const typical = bars.map((bar) => (bar.high + bar.low + bar.close) / 3);
  const mean = movingAverage(typical, n);
  const deviation = overWindow(typical, n, meanDeviation);
  // On prices that do not move the deviation is zero but for rounding.
  return {
    cci: pointwise([typical, mean, deviation],
        (t, a, d) => (d <= 1e-10 * Math.abs(a) ? null : (t - a) / (0.015 * d))),
  };
}

function volumeRatio(bars, { n, m }) {
  const close = closes(bars);
  const volume = barValues(bars, "volume");
  const move = pointwise([close, lagged(close, 1)], (c, before) => Math.sign(c - before));
  const volumeOf = (sign) => windowSum(pointwise([move, volume], (d, v) => (d === sign ? v : 0)), n);
  const [up, down, even] = [volumeOf(1), volumeOf(-1), volumeOf(0)];
  const vr = pointwise([up, down, even], (u, d, e) => quotient(100 * (2 * u + e), 2 * d + e));
  return { vr, mavr: movingAverage(vr, m) };
}

function energy(bars, { n, m1, m2, m3, m4 }) {
  const high = barValues(bars, "high");
  const low = barValues(bars, "low");
  const mid = lagged(bars.map((bar) => (bar.high + bar.low) / 2), 1);
  const strong = windowSum(pointwise([high, mid], (h, middle) => Math.max(h - middle, 0)), n);
  const weak = windowSum(pointwise([mid, low], (middle, l) => Math.max(middle - l, 0)), n);
  const cr = pointwise([strong, weak], (s, w) => quotient(100 * s, w));
  // REF(MA(CR, M), ⌊M/2.5 + 1⌋), with the shift worked out in whole numbers.
  const shifted = (window) => lagged(movingAverage(cr, window), Math.floor((2 * window + 5) / 5));
  return { cr, ma1: shifted(m1), ma2: shifted(m2), ma3: shifted(m3), ma4: shifted(m4) };
}

function easeOfMovement(bars, { n, m }) {
  const volume = barValues(bars, "volume");
  const span = bars.map((bar) => bar.high + bar.low);
  const range = bars.map((bar) => bar.high - bar.low);
  const heaviness = pointwise([movingAverage(volume, n), volume], quotient);
  const mid = pointwise([span, lagged(span, 1)], (s, before) => quotient(100 * (s - before), s));
  const step = pointwise([mid, heaviness, range, movingAverage(range, n)],
      (d, w, r, usual) => quotient(d * w * r, usual));
  const emv = movingAverage(step, n);
  return { emv, maemv: movingAverage(emv, m) };
}

// The same of each close's change over n bars: f(C, REF(C, n)).
function closeChange(bars, n, f) {
  const close = closes(bars);
  return pointwise([close, lagged(close, n)], f);
}

function percentOf(part, whole) {
  return quotient(100 * part, whole);
}

function indicatorParam(key, label, value, min = 1, max = 250) {
  return { key, label, default: value, min, max };
}

function indicatorLine(key, name) {
  return { key, name };
}

// Each indicator as the page offers it: `kind` is "overlay" on the price
// chart or "pane" of its own; a line's name may hold a parameter's key in
// braces, its value in the legend (lineNames). compute(bars, params) gives
// { [line key]: values } for a full set of parameters (indicatorParams).
export const INDICATORS = [
  {
    id: "ma", name: "MA", title: "均线", kind: "overlay",
    params: MA_WINDOWS.map((window, i) => indicatorParam(`n${i + 1}`, `周期${i + 1}`, window, 1, 500)),
    lines: MA_WINDOWS.map((_, i) => indicatorLine(`ma${i + 1}`, `MA{n${i + 1}}`)),
    compute: (bars, p) => {
      const close = closes(bars);
      return { ma1: movingAverage(close, p.n1), ma2: movingAverage(close, p.n2),
               ma3: movingAverage(close, p.n3), ma4: movingAverage(close, p.n4) };
    },
  },
  {
    id: "expma", name: "EXPMA", title: "指数平均线", kind: "overlay",
    params: [indicatorParam("m1", "周期1", 12), indicatorParam("m2", "周期2", 50)],
    lines: [indicatorLine("exp1", "EXP{m1}"), indicatorLine("exp2", "EXP{m2}")],
    compute: (bars, p) => ({ exp1: ema(closes(bars), p.m1), exp2: ema(closes(bars), p.m2) }),
  },
  {
    id: "boll", name: "BOLL", title: "布林线", kind: "overlay",
    params: [indicatorParam("n", "周期", 20, 2), indicatorParam("p", "宽度", 2, 1, 10)],
    lines: [indicatorLine("mid", "MID"), indicatorLine("upper", "UPPER"), indicatorLine("lower", "LOWER")],
    compute: (bars, p) => boll(closes(bars), { window: p.n, width: p.p }),
  },
  {
    id: "sar", name: "SAR", title: "抛物线转向", kind: "overlay",
    params: [indicatorParam("n", "周期", 10), indicatorParam("s", "步长(%)", 2, 1, 10),
             indicatorParam("m", "极限(%)", 20, 10, 100)],
    lines: [indicatorLine("sar", "SAR")],
    compute: (bars, p) => ({ sar: parabolicSar(bars, p) }),
  },
  {
    id: "bbi", name: "BBI", title: "多空指标", kind: "overlay",
    params: [indicatorParam("n1", "周期1", 3), indicatorParam("n2", "周期2", 6),
             indicatorParam("n3", "周期3", 12), indicatorParam("n4", "周期4", 24)],
    lines: [indicatorLine("bbi", "BBI")],
    compute: (bars, p) => {
      const close = closes(bars);
      const averages = [p.n1, p.n2, p.n3, p.n4].map((n) => movingAverage(close, n));
      return { bbi: pointwise(averages, (a, b, c, d) => (a + b + c + d) / 4) };
    },
  },
  {
    id: "ene", name: "ENE", title: "轨道线", kind: "overlay",
    params: [indicatorParam("n", "周期", 10), indicatorParam("m1", "上轨(%)", 11, 1, 50),
             indicatorParam("m2", "下轨(%)", 9, 1, 50)],
    lines: [indicatorLine("upper", "UPPER"), indicatorLine("lower", "LOWER"), indicatorLine("ene", "ENE")],
    compute: (bars, p) => {
      const mean = movingAverage(closes(bars), p.n);
      const upper = pointwise([mean], (a) => (1 + p.m1 / 100) * a);
      const lower = pointwise([mean], (a) => (1 - p.m2 / 100) * a);
      return { upper, lower, ene: pointwise([upper, lower], (u, l) => (u + l) / 2) };
    },
  },
  {
    id: "vol", name: "VOL", title: "成交量", kind: "pane",
    params: [indicatorParam("m1", "均量1", 5), indicatorParam("m2", "均量2", 10)],
    lines: [indicatorLine("vol", "VOL"), indicatorLine("mavol1", "MA{m1}"), indicatorLine("mavol2", "MA{m2}")],
    compute: (bars, p) => {
      const vol = barValues(bars, "volume");
      return { vol, mavol1: movingAverage(vol, p.m1), mavol2: movingAverage(vol, p.m2) };
    },
  },
  {
    id: "macd", name: "MACD", title: "平滑异同平均线", kind: "pane",
    params: [indicatorParam("short", "短周期", 12), indicatorParam("long", "长周期", 26),
             indicatorParam("mid", "平滑周期", 9)],
    lines: [indicatorLine("dif", "DIF"), indicatorLine("dea", "DEA"), indicatorLine("bar", "MACD")],
    compute: (bars, p) => macd(closes(bars), { short: p.short, long: p.long, signal: p.mid }),
  },
  {
    id: "kdj", name: "KDJ", title: "随机指标", kind: "pane",
    params: [indicatorParam("n", "周期", 9), indicatorParam("m1", "K平滑", 3), indicatorParam("m2", "D平滑", 3)],
    lines: [indicatorLine("k", "K"), indicatorLine("d", "D"), indicatorLine("j", "J")],
    compute: (bars, p) => kdj(bars, { window: p.n, k: p.m1, d: p.m2 }),
  },
  {
    id: "rsi", name: "RSI", title: "相对强弱指标", kind: "pane",
    params: [indicatorParam("n1", "周期1", 6), indicatorParam("n2", "周期2", 12), indicatorParam("n3", "周期3", 24)],
    lines: [indicatorLine("rsi1", "RSI{n1}"), indicatorLine("rsi2", "RSI{n2}"), indicatorLine("rsi3", "RSI{n3}")],
    compute: (bars, p) => {
      const close = closes(bars);
      const one = (n) => rsi(close, [n])[n];
      return { rsi1: one(p.n1), rsi2: one(p.n2), rsi3: one(p.n3) };
    },
  },
  {
    id: "dmi", name: "DMI", title: "趋向指标", kind: "pane",
    params: [indicatorParam("n", "周期", 14), indicatorParam("m", "平滑周期", 6)],
    lines: [indicatorLine("pdi", "PDI"), indicatorLine("mdi", "MDI"), indicatorLine("adx", "ADX"),
            indicatorLine("adxr", "ADXR")],
    compute: directionalMovement,
  },
  {
    id: "wr", name: "WR", title: "威廉指标", kind: "pane",
    params: [indicatorParam("n", "周期1", 10), indicatorParam("n1", "周期2", 6)],
    lines: [indicatorLine("wr1", "WR{n}"), indicatorLine("wr2", "WR{n1}")],
    compute: (bars, p) => {
      const high = barValues(bars, "high");
      const low = barValues(bars, "low");
      const close = closes(bars);
      const williams = (n) => pointwise([windowHigh(high, n), windowLow(low, n), close],
          (h, l, c) => percentOf(h - c, h - l));
      return { wr1: williams(p.n), wr2: williams(p.n1) };
    },
  },
  {
    id: "cci", name: "CCI", title: "顺势指标", kind: "pane",
    params: [indicatorParam("n", "周期", 14, 2)],
    lines: [indicatorLine("cci", "CCI")],
    compute: commodityChannel,
  },
  {
    id: "bias", name: "BIAS", title: "乖离率", kind: "pane",
    params: [indicatorParam("n1", "周期1", 6), indicatorParam("n2", "周期2", 12), indicatorParam("n3", "周期3", 24)],
    lines: [indicatorLine("bias1", "BIAS{n1}"), indicatorLine("bias2", "BIAS{n2}"), indicatorLine("bias3", "BIAS{n3}")],
    compute: (bars, p) => {
      const close = closes(bars);
      const bias = (n) => pointwise([close, movingAverage(close, n)], (c, a) => percentOf(c - a, a));
      return { bias1: bias(p.n1), bias2: bias(p.n2), bias3: bias(p.n3) };
    },
  },
  {
    id: "obv", name: "OBV", title: "能量潮", kind: "pane",
    params: [indicatorParam("m", "平滑周期", 30)],
    lines: [indicatorLine("obv", "OBV"), indicatorLine("maobv", "MAOBV")],
    compute: onBalanceVolume,
  },
  {
    id: "trix", name: "TRIX", title: "三重指数平滑平均线", kind: "pane",
    params: [indicatorParam("n", "周期", 12), indicatorParam("m", "平滑周期", 9)],
    lines: [indicatorLine("trix", "TRIX"), indicatorLine("matrix", "MATRIX")],
    compute: (bars, p) => {
      const tr = ema(ema(ema(closes(bars), p.n), p.n), p.n);
      const trix = pointwise([tr, lagged(tr, 1)], (x, before) => percentOf(x - before, before));
      return { trix, matrix: movingAverage(trix, p.m) };
    },
  },
  {
    id: "roc", name: "ROC", title: "变动率", kind: "pane",
    params: [indicatorParam("n", "周期", 12), indicatorParam("m", "平滑周期", 6)],
    lines: [indicatorLine("roc", "ROC"), indicatorLine("maroc", "MAROC")],
    compute: (bars, p) => {
      const roc = closeChange(bars, p.n, (c, before) => percentOf(c - before, before));
      return { roc, maroc: movingAverage(roc, p.m) };
    },
  },
  {
    id: "mtm", name: "MTM", title: "动量线", kind: "pane",
    params: [indicatorParam("n", "周期", 12), indicatorParam("m", "平滑周期", 6)],
    lines: [indicatorLine("mtm", "MTM"), indicatorLine("mtmma", "MTMMA")],
    compute: (bars, p) => {
      const mtm = closeChange(bars, p.n, (c, before) => c - before);
      return { mtm, mtmma: movingAverage(mtm, p.m) };
    },
  },
  {
    id: "psy", name: "PSY", title: "心理线", kind: "pane",
    params: [indicatorParam("n", "周期", 12), indicatorParam("m", "平滑周期", 6)],
    lines: [indicatorLine("psy", "PSY"), indicatorLine("psyma", "PSYMA")],
    compute: (bars, p) => {
      const rises = closeChange(bars, 1, (c, before) => (c > before ? 1 : 0));
      const psy = pointwise([windowSum(rises, p.n)], (count) => (count / p.n) * 100);
      return { psy, psyma: movingAverage(psy, p.m) };
    },
  },
  {
    id: "vr", name: "VR", title: "成交量变异率", kind: "pane",
    params: [indicatorParam("n", "周期", 26), indicatorParam("m", "平滑周期", 6)],
    lines: [indicatorLine("vr", "VR"), indicatorLine("mavr", "MAVR")],
    compute: volumeRatio,
  },
  {
    id: "cr", name: "CR", title: "带状能量线", kind: "pane",
    params: [indicatorParam("n", "周期", 26), indicatorParam("m1", "均线1", 10), indicatorParam("m2", "均线2", 20),
             indicatorParam("m3", "均线3", 40), indicatorParam("m4", "均线4", 62)],
    lines: [indicatorLine("cr", "CR"), indicatorLine("ma1", "MA{m1}"), indicatorLine("ma2", "MA{m2}"),
            indicatorLine("ma3", "MA{m3}"), indicatorLine("ma4", "MA{m4}")],
    compute: energy,
  },
  {
    id: "dma", name: "DMA", title: "平行线差", kind: "pane",
    params: [indicatorParam("n1", "短周期", 10), indicatorParam("n2", "长周期", 50), indicatorParam("m", "平滑周期", 10)],
    lines: [indicatorLine("dif", "DIF"), indicatorLine("difma", "DIFMA")],
    compute: (bars, p) => {
      const close = closes(bars);
      const dif = pointwise([movingAverage(close, p.n1), movingAverage(close, p.n2)], (a, b) => a - b);
      return { dif, difma: movingAverage(dif, p.m) };
    },
  },
  {
    id: "emv", name: "EMV", title: "简易波动指标", kind: "pane",
    params: [indicatorParam("n", "周期", 14), indicatorParam("m", "平滑周期", 9)],
    lines: [indicatorLine("emv", "EMV"), indicatorLine("maemv", "MAEMV")],
    compute: easeOfMovement,
  },
  {
    id: "asi", name: "ASI", title: "振动升降指标", kind: "pane",
    params: [indicatorParam("m1", "周期", 26), indicatorParam("m2", "平滑周期", 10)],
    lines: [indicatorLine("asi", "ASI"), indicatorLine("asit", "ASIT")],
    compute: accumulationSwing,
  },
];

export function findIndicator(id) {
  const indicator = INDICATORS.find((candidate) => candidate.id === id);
  if (!indicator) throw new RangeError(`没有这个指标：${id}`);
  return indicator;
}

// A full set of parameters: each given number rounded and kept within its
// bounds, the default for each one missing or not a number.
export function indicatorParams(id, params = {}) {
  const full = {};
  for (const { key, default: fallback, min, max } of findIndicator(id).params) {
    const value = params?.[key];
    full[key] = typeof value === "number" && Number.isFinite(value)
      ? Math.min(max, Math.max(min, Math.round(value)))
      : fallback;
  }
  return full;
}

export function computeIndicator(id, bars, params = {}) {
  return findIndicator(id).compute(bars, indicatorParams(id, params));
}

// The legend's names of the lines, with the parameters filled in: MA5, MA10…
export function lineNames(id, params = {}) {
  const full = indicatorParams(id, params);
  return findIndicator(id).lines.map(({ name }) => name.replace(/\{(\w+)\}/g, (_, key) => String(full[key])));
}

// The indicator's name with its parameters, as legends title it: MACD(12,26,9).
export function indicatorCaption(id, params = {}) {
  const full = indicatorParams(id, params);
  return `${findIndicator(id).name}(${Object.values(full).join(",")})`;
}
