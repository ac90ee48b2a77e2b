// Number and time formats of the chart page: pure functions, shared by the
// page and its unit tests.

const DASH = "—";

function isNumber(value) {
  return typeof value === "number" && Number.isFinite(value);
}

// `value` with `digits` decimals, rounded half away from zero on the shortest
// decimal text that reads back as the value. A price of 2086.395 is stored as
// a double a hair below it; rounding that double would give 2086.39 in one
// place and 2086.40 in another, so every price goes through this one rounding.
export function fixed(value, digits = 2) {
  if (!isNumber(value)) return DASH;
  const text = String(Math.abs(value));
  if (/e/i.test(text)) return value.toFixed(digits);  // far beyond any price: no halves to settle
  const [whole, fraction = ""] = text.split(".");
  let kept = BigInt(whole + fraction.slice(0, digits).padEnd(digits, "0"));
  if (fraction.length > digits && fraction[digits] >= "5") kept += 1n;
  const figures = kept.toString().padStart(digits + 1, "0");
  const sign = value < 0 && kept !== 0n ? "-" : "";
  if (digits === 0) return sign + figures;
  return `${sign}${figures.slice(0, -digits)}.${figures.slice(-digits)}`;
}

// The number that `fixed` shows, for the chart library's price lines.
export function rounded(value, digits = 2) {
  return isNumber(value) ? Number(fixed(value, digits)) : NaN;
}

export function pct(value, digits = 1) {
  return isNumber(value) ? `${fixed(value, digits)}%` : DASH;
}

// "+1.20", "-1.20", "0.00".
export function signed(value, digits = 2) {
  const text = fixed(value, digits);
  return isNumber(value) && value > 0 && text !== fixed(0, digits) ? `+${text}` : text;
}

export function yuan(value) {
  return isNumber(value) ? `¥${fixed(value)}` : DASH;
}

// Volumes and amounts in the data box: 1234.57万, 5.16亿, 3.38万亿.
export function bigNumber(value) {
  if (!isNumber(value)) return DASH;
  const size = Math.abs(value);
  if (size >= 1e12) return `${fixed(value / 1e12, 2)}万亿`;
  if (size >= 1e8) return `${fixed(value / 1e8, 2)}亿`;
  if (size >= 1e4) return `${fixed(value / 1e4, 2)}万`;
  return fixed(value, 0);
}

// Volume-axis labels: few digits, so that a short pane stays legible.
export function axisVolume(value) {
  const size = Math.abs(value);
  if (size >= 1e8) return `${fixed(value / 1e8, 1)}亿`;
  if (size >= 1e4) return `${fixed(value / 1e4, 0)}万`;
  return fixed(value, 0);
}

const two = (n) => String(n).padStart(2, "0");
const BEIJING_OFFSET = 8 * 3600 * 1000;

// An instant as Beijing's wall clock, "2025-03-03 15:04:05".
export function beijingText(ms) {
  const d = new Date(ms + BEIJING_OFFSET);
  return `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())} ` +
         `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}`;
}

// A stamp as the market's wall clock: "2025-03-03T07:04:05+00:00" →
// "2025-03-03 15:04:05" (Beijing time, whatever zone wrote the stamp); a
// stamp without an offset is taken as written.
export function stampText(stamp) {
  if (typeof stamp !== "string" || stamp === "") return DASH;
  const match = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}(:\d{2})?)(?:\.\d+)?(Z|[+-]\d{2}:?\d{2})?$/.exec(stamp.trim());
  if (!match) return stamp;
  if (!match[4]) return `${match[1]} ${match[2]}`;
  const ms = Date.parse(stamp.trim());
  if (!Number.isFinite(ms)) return `${match[1]} ${match[2]}`;
  const text = beijingText(ms);
  return match[3] ? text : text.slice(0, 16);
}

// How long ago `stampMs` was at `nowMs`: "刚刚", "3 分钟前", "2 小时前", "4 天前".
export function ageText(stampMs, nowMs) {
  if (!isNumber(stampMs) || !isNumber(nowMs)) return "";
  const minutes = Math.floor((nowMs - stampMs) / 60000);
  if (minutes < 1) return "刚刚";
  if (minutes < 60) return `${minutes} 分钟前`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} 小时前`;
  return `${Math.floor(hours / 24)} 天前`;
}

// Bar stamps read as the exchange's wall clock, drawn as if they were UTC, so
// the axis shows Beijing time whatever the machine's zone. NaN when unreadable.
export function chartTime(bar) {
  const stamp = String((bar && (bar.time || bar.date)) || "");
  const match = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2}))?)?/.exec(stamp);
  if (!match) return NaN;
  const [, y, m, d, hh = "0", mm = "0", ss = "0"] = match;
  return Date.UTC(+y, +m - 1, +d, +hh, +mm, +ss) / 1000;
}

// A chart time as "2025-03-03" or "2025-03-03 15:04".
export function timeText(time, withClock) {
  const date = new Date(time * 1000);
  const day = `${date.getUTCFullYear()}-${two(date.getUTCMonth() + 1)}-${two(date.getUTCDate())}`;
  return withClock ? `${day} ${two(date.getUTCHours())}:${two(date.getUTCMinutes())}` : day;
}

// Time-axis ticks by the library's tick kind: year, month, day, time.
export function tickText(time, kind) {
  const date = new Date(time * 1000);
  if (kind === 0) return String(date.getUTCFullYear());
  if (kind === 1) return `${date.getUTCFullYear()}-${two(date.getUTCMonth() + 1)}`;
  if (kind === 2) return `${two(date.getUTCMonth() + 1)}-${two(date.getUTCDate())}`;
  return `${two(date.getUTCHours())}:${two(date.getUTCMinutes())}`;
}
