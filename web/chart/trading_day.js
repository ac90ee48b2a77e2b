// The trading day in numbers: the intraday chart's fixed minute axis, its
// average price and its symmetric scale about the previous close, and the
// quote of a security from its daily or its minute bars. Pure functions,
// shared by the page and its unit tests.

// Minutes of the sessions, each bar stamped with the end of its minute:
// 09:31 to 11:30 and 13:01 to 15:00.
export const SESSION_MINUTES = 240;
const HALF_DAY = 120;

// The chart times of the 240 minutes of `date` ("2025-03-03"), as the chart
// places bar stamps: Beijing's wall clock drawn as if it were UTC.
export function sessionTimes(date) {
  const [y, m, d] = date.split("-").map(Number);
  const times = [];
  for (let minute = 1; minute <= SESSION_MINUTES; ++minute) {
    const clock = minute <= HALF_DAY ? 9 * 60 + 30 + minute : 13 * 60 + minute - HALF_DAY;
    times.push(Date.UTC(y, m - 1, d, Math.floor(clock / 60), clock % 60) / 1000);
  }
  return times;
}

// The last trading day of a minute series ({ bars, times }, ascending): its
// bars on the session's minutes, the 240 times of its axis, and the
// previous close, which is the close of the bar before the day (the day's
// first open when the series has none before it), the averages and the half
// height of the scale about the previous close. Null for no bars.
export function intradayDay(series) {
  const { bars, times } = series;
  if (!bars.length) return null;
  const date = bars[bars.length - 1].date;
  let first = bars.length - 1;
  while (first > 0 && bars[first - 1].date === date) --first;
  const axis = sessionTimes(date);
  const onAxis = new Set(axis);
  const day = { date, axis, bars: [], times: [] };
  for (let i = first; i < bars.length; ++i) {
    if (onAxis.has(times[i])) {
      day.bars.push(bars[i]);
      day.times.push(times[i]);
    }
  }
  if (!day.bars.length) return null;
  day.previousClose = first > 0 ? bars[first - 1].close : day.bars[0].open;
  day.averages = averagePrices(day.bars);
  day.span = symmetricSpan(day.previousClose, [day.bars.map((bar) => bar.close), day.averages]);
  return day;
}

// 均价 at each minute: the day's amount so far over its volume so far, in the
// bars' own units; the minute's close while nothing has traded.
export function averagePrices(bars) {
  let amount = 0;
  let volume = 0;
  return bars.map((bar) => {
    amount += bar.amount;
    volume += bar.volume;
    return volume > 0 ? amount / volume : bar.close;
  });
}

// The half height of a scale centred on `base` that holds every value, at
// least 0.2 % of the base so that a quiet day is not drawn as a storm.
export function symmetricSpan(base, valueLists) {
  let span = Math.abs(base) * 0.002;
  for (const values of valueLists) {
    for (const value of values) {
      if (Number.isFinite(value)) span = Math.max(span, Math.abs(value - base));
    }
  }
  return span || 1;
}

// The change of `price` against `base`, and in percent of it.
export function changeOf(price, base) {
  const change = price - base;
  return { change, changePct: base ? (change / base) * 100 : NaN };
}

function quoteOfDay(day, previousClose) {
  const { change, changePct } = changeOf(day.close, previousClose);
  return {
    date: day.date,
    price: day.close,
    change,
    changePct,
    open: day.open,
    high: day.high,
    low: day.low,
    previousClose,
    volume: day.volume,
    amount: day.amount,
    amplitude: previousClose ? ((day.high - day.low) / previousClose) * 100 : NaN,
  };
}

// The quote of the last daily bar against the one before it (its own open
// on a security's first day). Null for no bars.
export function quoteFromDaily(bars) {
  if (!bars.length) return null;
  const last = bars[bars.length - 1];
  const before = bars[bars.length - 2];
  return quoteOfDay(last, before ? before.close : last.open);
}

// The quote of a day of minute bars put together, against `previousClose`.
function quoteOfMinutes(bars, first, previousClose) {
  const day = { date: bars[bars.length - 1].date, open: bars[first].open, high: -Infinity, low: Infinity,
                close: bars[bars.length - 1].close, volume: 0, amount: 0 };
  for (let i = first; i < bars.length; ++i) {
    day.high = Math.max(day.high, bars[i].high);
    day.low = Math.min(day.low, bars[i].low);
    day.volume += bars[i].volume;
    day.amount += bars[i].amount;
  }
  return quoteOfDay(day, previousClose);
}

// The quote of the last trading day of minute bars: the day put together
// from its minutes, against the close of the bar before the day.
export function quoteFromMinutes(bars) {
  if (!bars.length) return null;
  const date = bars[bars.length - 1].date;
  let first = bars.length - 1;
  while (first > 0 && bars[first - 1].date === date) --first;
  return quoteOfMinutes(bars, first, first > 0 ? bars[first - 1].close : bars[first].open);
}

// The quote of the intraday chart's day (see intradayDay).
export function quoteFromIntraday(day) {
  return day && day.bars.length ? quoteOfMinutes(day.bars, 0, day.previousClose) : null;
}

// Quote rows in the order of a column: `key` one of code, name, price,
// change, changePct; rows without a quote last, whatever the direction.
export function sortQuotes(rows, key, descending) {
  const value = (row) => (key === "code" || key === "name" ? row.entry[key] || "" : row.quote?.[key]);
  const sign = descending ? -1 : 1;
  return rows.slice().sort((a, b) => {
    const x = value(a);
    const y = value(b);
    const missingX = x === undefined || x === null || Number.isNaN(x);
    const missingY = y === undefined || y === null || Number.isNaN(y);
    if (missingX || missingY) return missingX === missingY ? 0 : missingX ? 1 : -1;
    if (typeof x === "string") return sign * x.localeCompare(y, "zh-CN");
    return sign * (x - y);
  });
}
