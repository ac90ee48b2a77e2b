// The page's state has one writer: the actions of web/chart/state.js. Every
// other module of the page only reads `state`; this scans their sources for
// any write to it, and checks that the store itself refuses one at run time.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import {
  beginLoad, choosePane, prependBars, putBars, selectPeriod, setCursor, state, subscribe,
} from "../../../web/chart/state.js";

const CHART_DIR = join(dirname(fileURLToPath(import.meta.url)), "../../../web/chart");

// `state` as a name of its own, not a member such as `badge.dataset.state`.
const STATE = String.raw`(?<![\w$.])state`;
const MEMBER = String.raw`(?:\s*(?:\?\.|\.)\s*[\w$]+|\s*\[[^\]]*\])`;
const WRITES = [
  // state.x = …, state.x.y += …, state["x"] ??= …, state.x++
  new RegExp(String.raw`${STATE}${MEMBER}+\s*(?:[-+*/%&|^]|\*\*|<<|>>>?|&&|\|\||\?\?)?=(?!=)`),
  new RegExp(String.raw`${STATE}${MEMBER}+\s*(?:\+\+|--)`),
  new RegExp(String.raw`(?:\+\+|--)\s*${STATE}${MEMBER}`),
  new RegExp(String.raw`\bdelete\s+${STATE}${MEMBER}`),
  new RegExp(String.raw`\b(?:Object\.(?:assign|defineProperty|defineProperties|setPrototypeOf)|Reflect\.(?:set|defineProperty|deleteProperty))\(\s*${STATE}\b`),
  // state.bars.push(…) and the other methods that change an array in place
  new RegExp(String.raw`${STATE}${MEMBER}+\s*\.\s*(?:push|pop|shift|unshift|splice|sort|reverse|fill|copyWithin)\s*\(`),
];
// An import of `state` under another name, or of the whole module, would
// hide the writes from the scan above; the import may span lines.
const HIDING_IMPORTS = [
  /\bimport\s*\{[^}]*\bstate\s+as\b[^}]*\}\s*from/g,
  /\bimport\s*\*\s*as\s+[\w$]+\s+from\s*["']\.\/state\.js["']/g,
];

function writesIn(text) {
  const found = [];
  text.split("\n").forEach((line, i) => {
    if (WRITES.some((pattern) => pattern.test(line))) found.push({ line: i + 1, text: line.trim() });
  });
  for (const pattern of HIDING_IMPORTS) {
    for (const match of text.matchAll(pattern)) {
      found.push({ line: text.slice(0, match.index).split("\n").length, text: match[0].replace(/\s+/g, " ") });
    }
  }
  return found;
}

test("the scan finds every form of write to the state, and nothing else", () => {
  const cases = [
    ["state.cursor = -1;", true],
    ["  state.view.pane = { name };", true],
    ["state.bars=[]", true],
    ['state["mode"] = "kline";', true],
    ["state.hasMore ||= more;", true],
    ["state.cursor += count;", true],
    ["const g = ++state.generation;", true],
    ["state.generation--;", true],
    ["Object.assign(state, { mode });", true],
    ["Object.assign( state.view, { pane });", true],
    ["delete state.security;", true],
    ["Reflect.set(state, 'mode', m);", true],
    ["state.drawings.push(drawing);", true],
    ["state.bars . splice(0, 1);", true],
    ["import { state as page } from \"./state.js\";", true],
    ["import {\n  isDaily,\n  state as page,\n} from \"./state.js\";", true],
    ["import * as store from \"./state.js\";", true],
    ["// keeps the state as it was shown", false],
    ["import { isDaily, state } from \"./state.js\";", false],
    ["if (state.cursor === -1) return;", false],
    ["if (state.mode !== \"kline\") return;", false],
    ["const same = state.period == period;", false],
    ["badge.dataset.state = state;", false],
    ["const state = status && status.state;", false],
    ["const { view } = state;", false],
    ["const next = state.bars.concat(older);", false],
    ["showDataBox(state.cursor >= 0 ? state.cursor : state.bars.length - 1);", false],
    ["const shown = state.drawings.filter((d) => d.period === state.period);", false],
  ];
  for (const [line, flagged] of cases) {
    assert.equal(writesIn(line).length > 0, flagged, line);
  }
});

test("no module of the page but state.js writes the page's state", () => {
  const modules = readdirSync(CHART_DIR).filter((name) => name.endsWith(".js") && name !== "state.js");
  assert.ok(modules.includes("bars.js") && modules.includes("chart.js"), `page modules not found in ${CHART_DIR}`);
  const found = modules.flatMap((name) =>
    writesIn(readFileSync(join(CHART_DIR, name), "utf8")).map((w) => `${name}:${w.line}: ${w.text}`));
  assert.deepEqual(found, [], "writes to the page's state outside state.js");
});

test("the state refuses writes, and its actions tell only the views whose keys changed", () => {
  assert.throws(() => { state.period = "week"; }, TypeError);
  assert.throws(() => Object.assign(state, { mode: "intraday" }), TypeError);
  assert.throws(() => { delete state.bars; }, TypeError);
  assert.equal(state.period, "day");

  const told = [];
  subscribe(["period", "mode"], (changed) => told.push(["view", [...changed].sort()]));
  subscribe(["pane"], (changed) => told.push(["pane", [...changed].sort()]));
  selectPeriod("week");
  selectPeriod("week");  // no change, no render
  choosePane("kdj");
  choosePane("no such indicator");
  // The first sub-pane is one of the panes: both keys change.
  assert.deepEqual(told, [["view", ["period"]], ["pane", ["pane", "panes"]]]);
  assert.equal(state.period, "week");
  assert.equal(state.pane, "kdj");
});

test("loading: generations mark late answers, older bars keep the crosshair on its bar", () => {
  const first = beginLoad();
  const second = beginLoad();
  assert.equal(second, first + 1);
  assert.equal(state.generation, second);
  assert.equal(state.loading, true);

  putBars({ bars: [{ date: "2026-12-30" }, { date: "2026-12-31" }], times: [30, 31], hasMore: true });
  assert.equal(state.loading, false);
  setCursor(1);
  prependBars({ bars: [{ date: "2026-12-28" }, { date: "2026-12-29" }], times: [28, 29], hasMore: false });
  assert.deepEqual(state.times, [28, 29, 30, 31]);
  assert.equal(state.cursor, 3);
  assert.equal(state.bars[state.cursor].date, "2026-12-31");
  assert.equal(state.hasMore, false);

  putBars();
  assert.deepEqual([state.bars, state.cursor, state.barsStatus], [[], -1, null]);
});
