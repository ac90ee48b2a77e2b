// The indicator choice in the page's store: overlays, up to three sub-panes
// and the parameters of each indicator, kept in local storage, and what the
// page stored before it had several panes.

import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import {
  chooseOverlay, choosePane, choosePaneShown, paramsOf, readIndicators, resetIndicatorParams, setIndicatorParams,
  setPane, state,
} from "../../../web/chart/state.js";

const KEY = "corvanel.indicators";

// The one storage of a page, as the browser's localStorage answers.
class MemoryStorage {
  constructor() { this.items = new Map(); }
  get length() { return this.items.size; }
  key(i) { return [...this.items.keys()][i] ?? null; }
  getItem(key) { return this.items.has(key) ? this.items.get(key) : null; }
  setItem(key, value) { this.items.set(key, String(value)); }
  removeItem(key) { this.items.delete(key); }
}

function stored() {
  return JSON.parse(globalThis.localStorage.getItem(KEY));
}

// A fresh page that finds `saved` under the indicators' key.
function load(saved) {
  globalThis.localStorage = new MemoryStorage();
  if (saved !== undefined) globalThis.localStorage.setItem(KEY, typeof saved === "string" ? saved : JSON.stringify(saved));
  readIndicators();
}

describe("indicator choice", () => {
  beforeEach(() => load(undefined));

  it("reads what was stored before, and drops what it does not know", () => {
    const cases = [
      // [stored, overlays, panes]
      [undefined, ["ma"], ["macd"]],
      ["not json", ["ma"], ["macd"]],
      [{ pane: "kdj", boll: true }, ["ma", "boll"], ["kdj"]],
      [{ pane: "", boll: false }, ["ma"], []],
      [{ pane: "rsi" }, ["ma"], ["rsi"]],
      [{ overlays: [], panes: [] }, [], []],
      [{ overlays: ["ene", "nothing", "ma"], panes: ["cr", "cr", "wr", "ma", "obv", "vol", "psy"] },
        ["ma", "ene"], ["cr", "wr", "obv"]],
    ];
    for (const [saved, overlays, panes] of cases) {
      load(saved);
      assert.deepEqual([state.overlays, state.panes], [overlays, panes], JSON.stringify(saved));
      assert.equal(state.pane, panes[0] || "");
      assert.equal(state.boll, overlays.includes("boll"));
    }
  });

  it("keeps up to three sub-panes; an indicator shown elsewhere trades places", () => {
    choosePaneShown("vol", true);
    choosePaneShown("kdj", true);
    assert.deepEqual(state.panes, ["macd", "vol", "kdj"]);
    choosePaneShown("rsi", true);  // a fourth: no room
    assert.deepEqual(state.panes, ["macd", "vol", "kdj"]);
    choosePane("kdj");
    assert.deepEqual(state.panes, ["kdj", "vol", "macd"]);
    setPane(1, "dmi");
    assert.deepEqual(state.panes, ["kdj", "dmi", "macd"]);
    setPane(0, "no such indicator");
    setPane(0, "boll");  // an overlay is no pane
    assert.deepEqual(state.panes, ["kdj", "dmi", "macd"]);
    choosePaneShown("dmi", false);
    choosePane("");
    assert.deepEqual([state.panes, state.pane], [["macd"], "macd"]);
    assert.deepEqual(stored().panes, ["macd"]);
  });

  it("keeps the overlays in the menu's order, whatever order they were chosen in", () => {
    for (const id of ["ene", "sar", "boll", "expma"]) chooseOverlay(id, true);
    chooseOverlay("ma", false);
    chooseOverlay("macd", true);  // a pane is no overlay
    assert.deepEqual(state.overlays, ["expma", "boll", "sar", "ene"]);
    assert.equal(state.boll, true);
    assert.deepEqual(stored().overlays, ["expma", "boll", "sar", "ene"]);
  });

  it("keeps parameters within their bounds, stores only those off their defaults, and restores the defaults", () => {
    setIndicatorParams("macd", { short: 6, long: 19.4, mid: 0 });
    assert.deepEqual(paramsOf("macd"), { short: 6, long: 19, mid: 1 });
    setIndicatorParams("boll", { n: 10, p: 99 });
    assert.deepEqual(paramsOf("boll"), { n: 10, p: 10 });
    setIndicatorParams("kdj", { n: 9, m1: 3, m2: 3 });  // the defaults
    assert.deepEqual(stored().params, { macd: { short: 6, long: 19, mid: 1 }, boll: { n: 10, p: 10 } });

    // A new page reads them back; restoring the defaults forgets them.
    load(JSON.stringify(stored()));
    assert.deepEqual(paramsOf("macd"), { short: 6, long: 19, mid: 1 });
    resetIndicatorParams("macd");
    assert.deepEqual(paramsOf("macd"), { short: 12, long: 26, mid: 9 });
    assert.deepEqual(stored().params, { boll: { n: 10, p: 10 } });

    // Stored parameters out of bounds or of no indicator are not taken as they are.
    load({ overlays: ["ma"], panes: [], params: { ma: { n1: 9999, n2: "x" }, nothing: { n: 3 } } });
    assert.deepEqual(paramsOf("ma"), { n1: 500, n2: 10, n3: 20, n4: 60 });
    assert.deepEqual(Object.keys(state.params), ["ma"]);
  });
});
