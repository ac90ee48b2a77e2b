// The 诊断包 button. In the desktop window the bridge writes the bundle; where
// there is no bridge (a browser's app mode, a plain browser) the page's own
// server does, and shows its folder in the file manager. Both answer the
// same object, so the button says the same either way.

import { bridge } from "./bridge.js";
import { toast } from "./dom.js";
import { errorText, requestJson } from "./api.js";

async function exportBundle() {
  if (bridge.available) {
    return bridge.call("export_diagnostic_bundle");
  }
  const { body } = await requestJson("/api/client/diagnostic-bundle", { method: "POST" });
  return body || { ok: false, message: "本机服务没有回答" };
}

export function setUpBundleButton() {
  const bundle = document.querySelector(".bundle");
  bundle.hidden = false;
  bundle.addEventListener("click", async () => {
    bundle.disabled = true;
    toast("正在生成诊断包…", { seconds: 0 });
    try {
      const result = await exportBundle();
      if (result && result.ok) {
        toast(`诊断包已保存：${result.path}`, { seconds: 12 });
      } else {
        toast(`诊断包生成失败：${(result && (result.message || result.error)) || "未知原因"}`,
              { error: true });
      }
    } catch (error) {
      toast(`诊断包生成失败：${errorText(error)}`, { error: true });
    } finally {
      bundle.disabled = false;
    }
  });
}
