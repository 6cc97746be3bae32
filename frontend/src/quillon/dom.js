// Small helpers of the quillon page: icons, texts that hide while empty,
// error texts. Elements are built with el() of ../dom.js; the only markup
// inserted is the icon set's own.
import { iconSvg } from "../icons.js";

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
