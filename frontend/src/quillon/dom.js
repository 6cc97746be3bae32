// Small helpers of the quillon page: icons, texts that hide while empty,
// error texts. Elements are built with el() of ../dom.js; the only markup
// inserted is the icon set's own.
import { iconSvg } from "../icons.js";

// Each icon's markup is parsed once; every further use is a copy (a table
// of thousands of rows draws two icons a row).
const parsedIcons = new Map();

// The decorative icon element of the icon set.
export function iconEl(name, className = "") {
  let icon = parsedIcons.get(name);
  if (!icon) {
    icon = document.createElement("span");
    icon.setAttribute("aria-hidden", "true");
    icon.innerHTML = iconSvg(name);
    parsedIcons.set(name, icon);
  }
  const span = icon.cloneNode(true);
  span.className = className ? `grid-icon ${className}` : "grid-icon";
  return span;
}

export function setText(node, value) {
  node.textContent = value;
  node.hidden = value === "";
}

export function errorText(err) {
  return err instanceof Error ? err.message : String(err ?? "");
}
