// Small DOM helpers shared by every part of the page.

export const $ = (id) => document.getElementById(id);

// Every text that comes from a reply goes in through textContent.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "className") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child !== null && child !== undefined && child !== false) {
      node.append(child instanceof Node ? child : String(child));
    }
  }
  return node;
}

// A passing message in the top right corner.
let toastTimer = 0;
export function toast(text, { error = false, seconds = 6 } = {}) {
  const element = $("toast");
  clearTimeout(toastTimer);
  element.textContent = text;
  element.classList.toggle("error", error);
  element.hidden = false;
  if (seconds > 0) {
    toastTimer = setTimeout(() => { element.hidden = true; }, seconds * 1000);
  }
}

export function isTyping(target) {
  return target instanceof HTMLElement &&
         (target.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName));
}

// The dialogs are overlays: one at a time, Esc closes them. A closed
// dialog gives the focus back at once: the browser moves it off a hidden
// box only at its next rendering, and a key typed before that would still
// go to the box.
export function closeDialogs() {
  for (const overlay of document.querySelectorAll(".overlay")) {
    if (overlay.contains(document.activeElement)) document.activeElement.blur();
    overlay.hidden = true;
  }
}

export function dialogOpen() {
  return [...document.querySelectorAll(".overlay")].some((overlay) => !overlay.hidden);
}

export function setUpDialogs() {
  for (const button of document.querySelectorAll("[data-close]")) {
    button.addEventListener("click", closeDialogs);
  }
  for (const overlay of document.querySelectorAll(".overlay")) {
    overlay.addEventListener("mousedown", (event) => {
      if (event.target === overlay) closeDialogs();
    });
  }
}
