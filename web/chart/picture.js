// 保存图片: the chart with its panes, its drawings and the legends over it,
// as a PNG of the chart's size. The window's bridge offers no way to save a
// file, so the picture is downloaded, in the window as in a browser.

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

function fileName() {
  const { security } = state;
  const stamp = new Date().toISOString().slice(0, 19).replace(/[-:]/g, "").replace("T", "-");
  return `${security ? security.code : "chart"}_${periodLabel()}_${stamp}.png`;
}

export async function savePicture() {
  if (!state.view || !state.bars.length) {
    toast("图上还没有K线，无法保存图片", { error: true });
    return;
  }
  const canvas = chartPicture();
  const blob = await new Promise((done) => canvas.toBlob(done, "image/png"));
  if (!blob) {
    toast("未能生成图片", { error: true });
    return;
  }
  const address = URL.createObjectURL(blob);
  const name = fileName();
  el("a", { href: address, download: name }).click();
  setTimeout(() => URL.revokeObjectURL(address), 10000);
  toast(`已保存图片 ${name}（${canvas.width} × ${canvas.height}）`);
}

export function setUpPicture() {
  $("pictureButton").addEventListener("click", (event) => {
    event.currentTarget.blur();
    savePicture();
  });
}
