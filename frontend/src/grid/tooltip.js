// Tooltips of a grid: an element declaring its text (data-tip), or, in grids
// that do not stretch, a cell whose text is cut. Shown 160 ms after the
// pointer rests (not for touch) or at once on keyboard focus; centred below
// the element 5 pixels away, or above when it does not fit, 8 pixels from
// the window edges; hidden on pointer press, wheel, resize, Escape, and when
// the element moves or changes.
import { el } from "../dom.js";

export const TOOLTIP_DELAY_MS = 160;

export function createTooltips(grid) {
  const tip = el("div", { class: "grid-tooltip", role: "tooltip", hidden: true });
  tip.id = `grid-tip-${Math.random().toString(36).slice(2)}`;
  document.body.append(tip);
  let timer = null;
  let target = null;
  let watch = null;
  let byPointer = false;

  function textOf(node) {
    const declared = node.closest?.("[data-tip]");
    if (declared && grid.root.contains(declared)) return { node: declared, text: declared.dataset.tip };
    const stretch = grid.opts.stretch ?? grid.key === "archive";
    if (stretch) return null;
    const cell = node.closest?.("revogr-data .rgCell");
    if (!cell || !grid.root.contains(cell)) return null;
    if (cell.scrollWidth <= cell.clientWidth) return null;
    const text = cell.textContent ?? "";
    return text.trim() ? { node: cell, text } : null;
  }

  function hide() {
    clearTimeout(timer);
    timer = null;
    if (watch) watch.disconnect();
    watch = null;
    if (target) target.removeAttribute("aria-describedby");
    target = null;
    tip.hidden = true;
  }

  function show(found) {
    hide();
    if (!found?.text) return;
    target = found.node;
    tip.textContent = found.text;
    tip.hidden = false;
    const r = target.getBoundingClientRect();
    const t = tip.getBoundingClientRect();
    let left = r.left + r.width / 2 - t.width / 2;
    left = Math.max(8, Math.min(left, window.innerWidth - t.width - 8));
    let top = r.bottom + 5;
    if (top + t.height > window.innerHeight - 8) top = Math.max(8, r.top - 5 - t.height);
    tip.style.left = `${left}px`;
    tip.style.top = `${top}px`;
    target.setAttribute("aria-describedby", tip.id);
    const start = `${r.left},${r.top}`;
    watch = new MutationObserver(() => {
      const now = target?.getBoundingClientRect();
      if (
        !target?.isConnected ||
        !now ||
        `${now.left},${now.top}` !== start ||
        target.textContent !== found.node.textContent
      )
        hide();
      else if (target.dataset?.tip !== undefined && target.dataset.tip !== found.text) hide();
    });
    watch.observe(grid.root, { subtree: true, childList: true, attributes: true, characterData: true });
  }

  function onOver(event) {
    if (event.pointerType === "touch") return;
    const found = textOf(event.target);
    if (!found) {
      if (target && !target.contains(event.target)) hide();
      return;
    }
    if (found.node === target) return;
    hide();
    timer = setTimeout(() => show(found), TOOLTIP_DELAY_MS);
  }

  function onOut(event) {
    if (target && event.relatedTarget && target.contains(event.relatedTarget)) return;
    if (!timer && !target) return;
    const into = event.relatedTarget ? textOf(event.relatedTarget) : null;
    if (into && into.node === target) return;
    hide();
  }

  function onFocus(event) {
    const found = textOf(event.target);
    if (found) show(found);
  }

  // Keyboard focus moved to a cell: its tooltip shows at once.
  function onCellFocus(event) {
    if (byPointer) return;
    const detail = event.detail ?? {};
    const index = detail.rowIndex;
    const prop = detail.column?.prop;
    if (index === undefined || prop === undefined) return;
    requestAnimationFrame(() => {
      const selector = grid.cellSelector(String(prop), index);
      const cell = selector ? grid.root.querySelector(selector) : null;
      const found = cell ? textOf(cell.querySelector("[data-tip]") ?? cell) : null;
      if (found) show(found);
      else hide();
    });
  }

  function onKey(event) {
    byPointer = false;
    if (event.key === "Escape" && !tip.hidden) hide();
  }

  const root = grid.root;
  root.addEventListener("pointerover", onOver);
  root.addEventListener("pointerout", onOut);
  root.addEventListener("focusin", onFocus);
  root.addEventListener("focusout", hide);
  root.addEventListener("afterfocus", onCellFocus);
  root.addEventListener(
    "pointerdown",
    () => {
      byPointer = true;
      hide();
    },
    true,
  );
  root.addEventListener("wheel", hide, { passive: true, capture: true });
  window.addEventListener("resize", hide);
  document.addEventListener("keydown", onKey, true);

  return {
    element: tip,
    hide,
    destroy() {
      hide();
      tip.remove();
      window.removeEventListener("resize", hide);
      document.removeEventListener("keydown", onKey, true);
    },
  };
}
