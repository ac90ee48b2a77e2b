// 保存图片: the chart with its panes, its drawings and the legends over it,
// as a PNG of the chart's size. In the desktop window the bridge writes it
// into the user's pictures folder; in a browser's app mode (the window on
// Windows) the page's own server does the same. Both answer where it went.
// A plain browser downloads it.

import { errorText, isOk, query, replyError, requestJson } from "./api.js";
import { isAppWindow } from "./app_window.js";
import { bridge } from "./bridge.js";
import { $, el, toast } from "./dom.js";
import { periodLabel, state } from "./state.js";

// What stands over the chart and belongs in its picture: the data box, the
// overlay's legend and any other legend there; not the buttons or notices.
function legends() {
  const skipped = new Set(["chart", "chartTools", "notice"]);
  return [...$("chartArea").children].filter((node) => !skipped.has(node.id) && !node.hidden &&
                                                        node.getClientRects().length > 0);
}

function paintBox(context, element, origin, ratio) {
  const background = getComputedStyle(element).backgroundColor;
  if (!background || background === "transparent" || /rgba\(.*,\s*0\)$/.test(background)) return;
  const box = element.getBoundingClientRect();
  context.fillStyle = background;
  context.fillRect((box.left - origin.left) * ratio, (box.top - origin.top) * ratio, box.width * ratio, box.height * ratio);
}

// Paints `node` onto `context` at its place over the chart (`origin`, the
// chart's box) times `ratio` device pixels: the backgrounds of its boxes,
// then its text. Its remove buttons (×) stay out of the picture; a legend's
// caption that is a button is part of it.
function paintNode(context, node, origin, ratio) {
  const inButton = (child) => Boolean(child.closest(".remove"));
  paintBox(context, node, origin, ratio);
  for (const element of node.querySelectorAll("*")) {
    if (!inButton(element)) paintBox(context, element, origin, ratio);
  }
  const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let text = walker.nextNode(); text; text = walker.nextNode()) {
    if (!text.textContent.trim() || inButton(text.parentElement)) continue;
    range.selectNodeContents(text);
    const rect = range.getClientRects()[0];
    if (!rect) continue;
    const style = getComputedStyle(text.parentElement);
    context.font = `${style.fontWeight} ${parseFloat(style.fontSize) * ratio}px ${style.fontFamily}`;
    context.fillStyle = style.color;
    context.textBaseline = "middle";
    context.fillText(text.textContent, (rect.left - origin.left) * ratio, (rect.top + rect.height / 2 - origin.top) * ratio);
  }
}

// The picture as a canvas of the chart's size: the library's own picture of
// its panes and axes (which may fall a pixel short of the chart's box), with
// the legends painted on.
export function chartPicture() {
  const { view } = state;
  const shot = view.chart.takeScreenshot(true, false);
  const chart = $("chart");
  const origin = chart.getBoundingClientRect();
  const ratio = window.devicePixelRatio || 1;
  const canvas = el("canvas", {
    width: String(Math.round(chart.clientWidth * ratio)), height: String(Math.round(chart.clientHeight * ratio)),
  });
  const context = canvas.getContext("2d");
  context.fillStyle = getComputedStyle(document.body).backgroundColor;
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.drawImage(shot, 0, 0);
  for (const node of legends()) paintNode(context, node, origin, ratio);
  return canvas;
}

// What the page proposes for the file's name; the program makes the name
// itself from it.
function namePart() {
  const { security } = state;
  const stamp = new Date().toISOString().slice(0, 19).replace(/[-:]/g, "").replace("T", "-");
  return `${security ? security.code : "chart"}_${periodLabel()}_${stamp}`;
}

function pngBlob(canvas) {
  return new Promise((done, fail) => canvas.toBlob((blob) => (blob ? done(blob) : fail(new Error("未能生成图片"))), "image/png"));
}

function download(blob, name) {
  const address = URL.createObjectURL(blob);
  el("a", { href: address, download: name }).click();
  setTimeout(() => URL.revokeObjectURL(address), 10000);
}

// Stores the picture; resolves to the text that tells where it went.
async function store(canvas) {
  const part = namePart();
  if (bridge.available) {
    const data = canvas.toDataURL("image/png");
    const saved = await bridge.call("save_picture", { name: part, png: data.slice(data.indexOf(",") + 1) });
    return saved.path;
  }
  const blob = await pngBlob(canvas);
  if (isAppWindow()) {
    const reply = await requestJson(query("/api/client/picture", { name: part }), {
      method: "POST", headers: { "Content-Type": "image/png" }, body: blob,
    });
    if (!isOk(reply)) throw new Error(replyError(reply, "本机服务没有保存图片"));
    return reply.body.path;
  }
  download(blob, `${part}.png`);
  return `${part}.png`;
}

export async function savePicture() {
  if (!state.view || !state.bars.length) {
    toast("图上还没有K线，无法保存图片", { error: true });
    return;
  }
  const canvas = chartPicture();
  try {
    const where = await store(canvas);
    toast(`已保存图片 ${where}（${canvas.width} × ${canvas.height}）`, { seconds: 10 });
  } catch (error) {
    toast(`保存图片失败：${errorText(error)}`, { error: true });
  }
}

export function setUpPicture() {
  $("pictureButton").addEventListener("click", (event) => {
    event.currentTarget.blur();
    savePicture();
  });
}
