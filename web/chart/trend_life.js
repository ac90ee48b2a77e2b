// Trend life: the running short and medium trends of the daily bars shown,
// placed against completed trends of similar securities.

import { fixed, pct, yuan } from "./format.js";
import { PROVISIONAL_TEXT, isProvisional } from "./market_clock.js";
import { isOk, replyError, requestJson } from "./api.js";
import { $, el } from "./dom.js";
import { requestType, state } from "./state.js";

const PHASES = {
  continuing: "趋势延续",
  pullback: "回调",
  deep_pullback: "深度回调",
  rebound: "反弹",
  strong_rebound: "强势反弹",
  confirmed_reversal: "已确认反转",
};

export function renderTrendMessage(text, { error = false } = {}) {
  $("trendBody").replaceChildren(el("div", { className: error ? "error" : "muted", text }));
}

function quantileText(q, unit) {
  if (!q || typeof q.p50 !== "number") return "—";
  return `中位 ${fixed(q.p50, 1)}${unit}（P25 ${fixed(q.p25, 1)} · P75 ${fixed(q.p75, 1)} · P90 ${fixed(q.p90, 1)}）`;
}

function sufficiency(flag) {
  return flag === true ? "样本充足" : "样本不足";
}

// Pieces of a line that never break inside themselves, such as a date.
function facts(className, pieces) {
  return el("div", { className: `facts ${className}` },
    ...pieces.filter(Boolean).map((text) => el("span", { className: "fact", text })));
}

// A histogram as small bars, the bucket of the current value marked, and a
// caret under the bars at the value's place, at the right end when the
// value lies past the largest value shown; its words stay inside the box.
function histogram(title, summary, current, unit) {
  const box = el("div", { className: "hist" }, el("div", { className: "title", text: title }));
  if (!summary || !Array.isArray(summary.buckets) || summary.buckets.length === 0) {
    box.append(el("div", { className: "muted", text: "无分布数据" }));
    return box;
  }
  const { buckets } = summary;
  const top = Math.max(...buckets.map((b) => Number(b.share_pct) || 0), 1);
  const bars = el("div", { className: "bars" });
  buckets.forEach((bucket, index) => {
    const last = index === buckets.length - 1;
    const inside = current >= bucket.start && (current < bucket.end || (last && current <= bucket.end));
    const overflow = last && current > bucket.end;
    bars.append(el("i", {
      className: inside || overflow ? "current" : "",
      style: `height:${Math.max(2, (Number(bucket.share_pct) || 0) / top * 100)}%`,
      title: `${fixed(bucket.start, 1)}–${fixed(bucket.end, 1)}${unit}：${bucket.count} 笔（${pct(bucket.share_pct)}）`,
    }));
  });
  const low = Number(buckets[0].start);
  const high = Number(buckets[buckets.length - 1].end);
  const place = high > low && Number.isFinite(current) ? Math.min(1, Math.max(0, (current - low) / (high - low))) : 0;
  const beyond = Number.isFinite(current) && current > high;
  const at = `${(place * 100).toFixed(2)}%`;
  const marker = el("div", { className: "marker" },
    el("i", { className: "caret", style: `left:${at}`, "aria-hidden": "true" }),
    el("span", {
      className: beyond ? "beyond" : "",
      style: `left:${at};transform:translateX(-${at})`,
      text: `当前 ${fixed(current, 1)}${unit}${beyond ? "（超出显示范围）" : ""}`,
    }));
  box.append(bars, marker, el("div", { className: "axis" },
    el("span", { text: `${fixed(summary.min, 1)}${unit}` }),
    summary.overflow_count ? el("span", { text: `超出 ${summary.overflow_count} 笔` }) : null,
    el("span", { text: `${fixed(summary.display_max, 1)}${unit}` })));
  return box;
}

function renderLevel(level) {
  const label = level.level_label || (level.level === "short" ? "短期" : "中期");
  const card = el("div", { className: "level" });
  if (level.state !== "ready") {
    card.append(el("h3", { text: label }),
                el("div", { className: "muted", text: `数据不足：当前尚未形成可识别的${label}趋势。` }));
    return card;
  }
  const up = level.direction === "up";
  card.append(el("h3", {}, `${label} `, el("span", { className: up ? "up" : "down", text: up ? "上升趋势" : "下降趋势" })));
  const stats = level.statistics || {};
  card.append(el("dl", { className: "kv" },
    el("dt", { text: "起点" }), el("dd", { text: `${level.start_date || "—"} · ${yuan(level.start_price)}` }),
    el("dt", { text: "持续" }), el("dd", { text: `${level.trading_days ?? "—"} 个交易日` }),
    el("dt", { text: "幅度" }), el("dd", { text: `${pct(level.amplitude_pct)}（至当前 ${pct(level.current_amplitude_pct)}）` }),
    el("dt", { text: "反向波动" }), el("dd", { text: `${pct(level.counter_move_pct)}（反转阈值 ${pct(level.threshold_pct)}）` }),
    el("dt", { text: "阶段" }), el("dd", { text: PHASES[level.phase] || String(level.phase || "—") }),
    el("dt", { text: "时长分位" }), el("dd", { text: pct(stats.duration_percentile) }),
    el("dt", { text: "幅度分位" }), el("dd", { text: pct(stats.amplitude_percentile) }),
    el("dt", { text: "位置" }), el("dd", {}, el("span", { className: "label-pill", text: String(stats.position_label || "—") })),
    el("dt", { text: "历史样本" }), el("dd", { text: `${stats.sample_size ?? 0} 笔 · ${stats.peer_count ?? 0} 只 · ${sufficiency(stats.sufficient)}` })));
  const distributions = stats.distributions || {};
  card.append(histogram("持续时长分布（交易日）", distributions.duration, level.trading_days, "天"),
              histogram("幅度分布", distributions.amplitude, level.amplitude_pct, "%"));
  const life = stats.remaining_life || {};
  const joint = stats.joint_position || {};
  const jointLife = joint.remaining_life || {};
  card.append(el("dl", { className: "kv", style: "margin-top:6px" },
    el("dt", { text: "剩余寿命" }), el("dd", { text: `${quantileText(life.quantiles, "天")}${typeof life.mean === "number" ? ` · 均值 ${fixed(life.mean, 1)}天` : ""}` }),
    el("dt", { text: "" }), el("dd", { className: "muted", text: `存活率 ${pct(life.survival_rate_pct)} · ${life.sample_size ?? 0} 笔 · ${life.peer_count ?? 0} 只 · ${sufficiency(life.sufficient)}` }),
    el("dt", { text: "联合位置" }), el("dd", { text: `分位 ${pct(joint.percentile)} · 达成率 ${pct(joint.achievement_rate_pct)}` }),
    el("dt", { text: "" }), el("dd", { className: "muted", text: `${joint.matched_sample_size ?? 0} / ${joint.population_size ?? 0} 笔 · ${joint.peer_count ?? 0} 只 · ${sufficiency(joint.sufficient)}` }),
    el("dt", { text: "联合剩余" }), el("dd", { text: `${quantileText(jointLife.quantiles, "天")} · ${jointLife.sample_size ?? 0} 笔 · ${sufficiency(jointLife.sufficient)}` }),
    el("dt", { text: "单只占比" }), el("dd", { text: pct(100 * (Number(level.max_single_peer_share) || 0)) })));
  return card;
}

function trendSource(reply) {
  if (reply.stale) {
    return `本地成功缓存（已过期${reply.fallback_error ? `，原因：${reply.fallback_error}` : ""}）`;
  }
  const mode = reply.calculation_mode === "local" ? "本地计算" : "云端";
  return reply.cached ? `${mode}（结果缓存）` : mode;
}

// "12 只（候选 24）：XSHE:000858、…", or without the list when there are no peers.
function peersText(doc) {
  const peers = Array.isArray(doc.peers) ? doc.peers : [];
  const count = `${doc.peer_count ?? peers.length} 只（候选 ${doc.candidate_count ?? "—"}）`;
  if (peers.length === 0) return count;
  const codes = peers.slice(0, 8).map((p) => String(p.stock_code)).join("、");
  return `${count}：${codes}${peers.length > 8 ? " …" : ""}`;
}

function renderTrendLife(reply) {
  const doc = reply.result || {};
  const nodes = [];
  if (isProvisional(String(doc.data_date || ""), Date.now())) {
    nodes.push(el("div", { className: "provisional", text: PROVISIONAL_TEXT }));
  }
  nodes.push(facts("source", [
    `来源：${trendSource(reply)}`,
    `数据日 ${doc.data_date || "—"}`,
    doc.reference_date ? `参考库 ${doc.reference_date}` : null,
  ]));
  for (const level of Array.isArray(doc.levels) ? doc.levels : []) {
    if (level && typeof level === "object") nodes.push(renderLevel(level));
  }
  nodes.push(el("dl", { className: "kv" },
    el("dt", { text: "同行范围" }), el("dd", { text: String(doc.peer_scope_label || "—") }),
    el("dt", { text: "同行" }), el("dd", { className: "peers", text: peersText(doc) })));
  if (doc.disclaimer) nodes.push(el("p", { className: "muted", text: String(doc.disclaimer) }));
  $("trendBody").replaceChildren(...nodes);
}

export async function loadTrendLife(generation, bars) {
  renderTrendMessage("正在计算趋势寿命…");
  const { code } = state.security;
  const reply = await requestJson("/api/trend-life", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code, type: requestType(state.security), bars }),
  });
  if (generation !== state.generation) return;
  if (!isOk(reply)) {
    renderTrendMessage(replyError(reply, "趋势寿命接口暂不可用"), { error: true });
    return;
  }
  renderTrendLife(reply.body);
}
