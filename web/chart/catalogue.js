// The cloud's catalogue of securities, through the server's search route.

import { isOk, query, replyError, requestJson } from "./api.js";
import { fromCatalogue } from "./state.js";

// { ok, items, cached } with the securities found, or { ok: false, error }.
export async function searchCatalogue(text, limit = 10) {
  const reply = await requestJson(query("/api/chart/search", { q: text, limit: String(limit) }));
  if (!isOk(reply)) return { ok: false, error: replyError(reply, "证券搜索失败") };
  const items = (Array.isArray(reply.body.items) ? reply.body.items : []).map(fromCatalogue).filter(Boolean);
  return { ok: true, items, cached: reply.body.cached === true };
}

// Every security whose code is exactly `code`: 000001 names both a bank and an index.
export async function lookUpCode(code) {
  const found = await searchCatalogue(code);
  return found.ok ? { ...found, items: found.items.filter((item) => item.code === code) } : found;
}
