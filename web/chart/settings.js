// Settings: the DeepSeek key (the page learns only whether one is stored,
// and where) and the extension pages in a frame.

import { isOk, replyError, requestJson } from "./api.js";
import { $, closeDialogs, el } from "./dom.js";
import { state } from "./state.js";

function setKeyMessage(text, kind = "") {
  const message = $("keyMessage");
  message.textContent = text;
  message.className = `key-message ${kind}`;
}

// The store's own name when the server gives it, else its fixed `storage`.
function storageName(body) {
  if (typeof body.storage_label === "string" && body.storage_label) return body.storage_label;
  return typeof body.storage === "string" && body.storage ? body.storage : "";
}

function showKeyState(body) {
  const where = storageName(body);
  const hasKey = body.has_key === true;
  $("keyState").replaceChildren(
    hasKey ? "已保存 DeepSeek API Key" : "尚未保存 DeepSeek API Key",
    where ? el("span", { className: "storage", text: `（保存位置：${where}）` }) : null);
  $("keyState").dataset.hasKey = String(hasKey);
}

async function refreshKeyState() {
  $("keyState").textContent = "正在查询密钥状态…";
  const reply = await requestJson("/api/client/ai-config");
  if (isOk(reply)) showKeyState(reply.body);
  else $("keyState").textContent = replyError(reply, "读取密钥状态失败");
}

async function changeKey(method) {
  const save = $("keySave");
  const remove = $("keyDelete");
  save.disabled = remove.disabled = true;
  setKeyMessage(method === "POST" ? "正在保存…" : "正在删除…");
  const options = { method };
  if (method === "POST") {
    options.headers = { "Content-Type": "application/json" };
    options.body = JSON.stringify({ deepseek_api_key: $("keyInput").value });
  }
  const reply = await requestJson("/api/client/ai-config", options);
  if (isOk(reply)) {
    $("keyInput").value = "";
    setKeyMessage(method === "POST" ? "密钥已安全保存。" : "密钥已删除。", "ok");
    await refreshKeyState();
  } else {
    setKeyMessage(replyError(reply, method === "POST" ? "保存失败" : "删除失败"), "error");
  }
  save.disabled = remove.disabled = false;
}

function selectSettingsTab(tab) {
  for (const button of document.querySelectorAll("#settingsDialog [data-tab]")) {
    button.setAttribute("aria-selected", String(button.dataset.tab === tab));
  }
  $("keyPanel").hidden = tab !== "key";
  $("framePanel").hidden = tab === "key";
  if (tab !== "key") {
    const params = new URLSearchParams({ tab });
    if (tab === "stock" && state.security && /^\d{6}$/.test(state.security.code)) params.set("code", state.security.code);
    $("extensionFrame").src = `/dashboard?${params}`;
  }
}

function openSettings() {
  closeDialogs();
  $("settingsDialog").hidden = false;
  setKeyMessage("");
  selectSettingsTab("key");
  refreshKeyState();
}

export function setUpSettings() {
  $("settingsButton").addEventListener("click", openSettings);
  for (const button of document.querySelectorAll("#settingsDialog [data-tab]")) {
    button.addEventListener("click", () => selectSettingsTab(button.dataset.tab));
  }
  $("keySave").addEventListener("click", () => changeKey("POST"));
  $("keyDelete").addEventListener("click", () => changeKey("DELETE"));
  $("keyInput").addEventListener("keydown", (event) => {
    if (event.key === "Enter") changeKey("POST");
  });
}
