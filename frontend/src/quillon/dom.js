// Small builders for the page's elements. Texts always enter as text nodes;
// the only markup inserted is the icon set's own.
import { iconSvg } from "../about/about.js";

// el("p", {className: "note", title: "…", "aria-label": "…"}, "text", child…)
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "className") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key === "hidden") node.hidden = Boolean(value);
    else if (key === "disabled") node.disabled = Boolean(value);
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key === "onclick") node.addEventListener("click", value);
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  append(node, children);
  return node;
}

export function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return node;
}

// The decorative icon element of the icon set.
export function iconEl(name, className = "") {
  const span = document.createElement("span");
  span.className = className ? `grid-icon ${className}` : "grid-icon";
  span.setAttribute("aria-hidden", "true");
  span.innerHTML = iconSvg(name);
  return span;
}

export function setText(node, value) {
  node.textContent = value;
  node.hidden = value === "";
}

export function errorText(err) {
  return err instanceof Error ? err.message : String(err ?? "");
}
