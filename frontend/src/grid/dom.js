// Small DOM helpers of the grid layer: focus, menu keys, floating placement.
// Elements are built with el() of ../dom.js.

// Focuses the first match of `selector` inside `root`, if any.
export function focusFirst(root, selector = "button, input, select, [tabindex]") {
  const target = root.querySelector(selector);
  target?.focus();
  return target;
}

// Arrow keys, Home and End move focus among `items()` of a menu.
export function menuKeys(event, items) {
  const list = items().filter((n) => !n.disabled && !n.hidden);
  if (!list.length) return false;
  const at = list.indexOf(document.activeElement);
  let next = null;
  if (event.key === "ArrowDown") next = list[(at + 1) % list.length];
  else if (event.key === "ArrowUp") next = list[(at - 1 + list.length) % list.length];
  else if (event.key === "Home") next = list[0];
  else if (event.key === "End") next = list[list.length - 1];
  if (!next) return false;
  event.preventDefault();
  next.focus();
  return true;
}

// Places a floating element at page coordinates, kept inside the window.
export function placeFloating(node, x, y) {
  node.style.position = "fixed";
  node.style.left = "0px";
  node.style.top = "0px";
  const rect = node.getBoundingClientRect();
  const left = Math.max(8, Math.min(x, window.innerWidth - rect.width - 8));
  const top = Math.max(8, Math.min(y, window.innerHeight - rect.height - 8));
  node.style.left = `${left}px`;
  node.style.top = `${top}px`;
}
