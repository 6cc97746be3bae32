// The pages' one element builder. Outside text always goes in as text nodes
// (textContent), never as markup.
//
//   el("button", {type: "button", class: "x", "aria-label": "…", onclick}, child…)
//
// Keys of `props`, in order of precedence:
//   class          the class attribute ("" leaves it empty)
//   text           the text content
//   dataset        an object whose entries become data-* attributes
//   on<type>       a function: a listener for <type> events
//   a property of the element with a value that is not a string
//                  (hidden, disabled, checked, tabIndex, draggable, …): the property
//   anything else  the attribute; true stands for the empty string
// A value of undefined, null or false leaves its key out. Children may be
// nested arrays; null, undefined and false among them are skipped, anything
// that is not a node becomes a text node.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
    else if (key in node && typeof value !== "string") node[key] = value;
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

const TAB_STOPS = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "summary",
  "[tabindex]:not([tabindex='-1'])",
].join(", ");

function drawnStop(node) {
  if (node.tabIndex < 0 || node.closest("[inert]")) return false;
  if (typeof node.checkVisibility === "function") return node.checkVisibility({ visibilityProperty: true });
  return node.getClientRects().length > 0 && getComputedStyle(node).visibility !== "hidden";
}

// Tab and Shift+Tab go round the controls of the open modal dialog: past
// the last one to the first and back, never onto the dialog element itself
// (which shows no focus) or out of the page. Keys a control handles itself
// (a drop-down choosing with Tab) are left to it.
export function keepTabInDialogs(doc = document) {
  doc.addEventListener("keydown", (event) => {
    if (keyName(event) !== "Tab" || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    const dialog = [...doc.querySelectorAll("dialog[open]")].findLast((d) => d.matches(":modal"));
    if (!dialog) return;
    const stops = [...dialog.querySelectorAll(TAB_STOPS)].filter(drawnStop);
    const active = doc.activeElement;
    const at = stops.indexOf(active);
    let next = null;
    if (stops.length === 0) next = dialog;
    else if (at < 0 && !(dialog.contains(active) && active !== dialog)) next = event.shiftKey ? stops.at(-1) : stops[0];
    else if (!event.shiftKey && at === stops.length - 1) next = stops[0];
    else if (event.shiftKey && at === 0) next = stops.at(-1);
    if (!next) return;
    event.preventDefault();
    if (next !== dialog) next.focus();
  });
}

// The key of a keyboard event. WebKitGTK (the program's window) names Shift+Tab
// "Unidentified" (the toolkit sends it as a key of its own, left tab), with
// the code "Tab": it is the Tab key.
export function keyName(event) {
  return event.key === "Unidentified" && event.code === "Tab" ? "Tab" : event.key;
}

// Keeps an open modal dialog's bottom edge, where its buttons stand, in
// place: the dialog opens centred, and what comes or goes in it afterwards
// (a check's outcome, a failure line, results) grows or shrinks it upward,
// up to the window's top margin (then its body scrolls), instead of moving
// its buttons under the pointer. A change of the window's size centres it
// again. The dialog's stylesheet takes --dialog-room as its greatest height.
const DIALOG_MARGIN = 16;
const heldDialogs = new WeakSet();
export function holdDialogBottom(dialog) {
  const view = dialog.ownerDocument.defaultView;
  const release = () => {
    for (const name of ["margin-top", "margin-bottom", "--dialog-room"]) dialog.style.removeProperty(name);
  };
  const centre = () => {
    release();
    if (!dialog.open) return;
    const height = dialog.getBoundingClientRect().height;
    const below = Math.max(DIALOG_MARGIN, Math.floor((view.innerHeight - height) / 2));
    dialog.style.marginTop = "auto";
    dialog.style.marginBottom = `${below}px`;
    dialog.style.setProperty("--dialog-room", `${view.innerHeight - below - DIALOG_MARGIN}px`);
  };
  centre();
  if (heldDialogs.has(dialog)) return;
  heldDialogs.add(dialog);
  view.addEventListener("resize", () => dialog.open && centre());
  dialog.addEventListener("close", release);
}

// The open panels of keepWhole (at most one), each with its closing and its
// button; one set of listeners per document closes them.
const wholePanels = new WeakMap();
const wholeDocs = new WeakSet();
function closeWholeOnLeaving(doc) {
  if (wholeDocs.has(doc)) return;
  wholeDocs.add(doc);
  const opened = () => [...doc.querySelectorAll("body > .whole-panel")].map((p) => wholePanels.get(p)).filter(Boolean);
  doc.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    for (const { close, more } of opened()) {
      close();
      if (more.isConnected) more.focus({ preventScroll: true });
    }
  });
  doc.addEventListener("pointerdown", (event) => {
    for (const { close, more } of opened()) {
      if (!event.target.closest?.(".whole-panel") && event.target !== more) close();
    }
  });
  const closeAll = () => opened().forEach(({ close }) => close());
  doc.defaultView.addEventListener("resize", closeAll);
  // A scroll of the page moves the place from under its panel; the panel's
  // own scroll does not.
  doc.addEventListener("scroll", (event) => event.target.closest?.(".whole-panel") || closeAll(), true);
}

// A text kept to a place of fixed height (a failure's two lines), so that
// nothing under it moves when it comes, may be longer than its place: the
// place then clips it and shows "Весь текст" over the end of its last line,
// which opens the whole text in a panel laid over the place (and what
// follows it); the panel moves nothing either. The panel closes with the
// button, Escape, a click elsewhere or a change of the text (the same text
// written again leaves it open). `host` holds
// the button: the place itself unless its text is set whole (textContent),
// which would take the button away; then a positioned ancestor of it.
export function keepWhole(place, host = place) {
  const doc = place.ownerDocument;
  const view = doc.defaultView;
  place.style.overflow = "hidden";
  host.classList.add("whole-host");
  const more = el("button", { type: "button", class: "whole-more", text: "Весь текст", hidden: true });
  const panel = el("div", { class: "whole-panel", role: "dialog", "aria-label": "Весь текст", tabindex: "-1" });
  host.append(more);
  const textOf = () => {
    const copy = place.cloneNode(true);
    for (const node of copy.querySelectorAll(".whole-more, [hidden]")) node.remove();
    return copy.textContent.replace(/\s+/g, " ").trim();
  };
  const close = () => {
    if (!panel.isConnected) return;
    panel.remove();
    more.setAttribute("aria-expanded", "false");
  };
  const open = () => {
    const box = place.getBoundingClientRect();
    panel.textContent = textOf();
    panel.style.color = view.getComputedStyle(place).color;
    panel.style.left = `${box.left}px`;
    panel.style.top = `${box.top}px`;
    panel.style.width = `${box.width}px`;
    doc.body.append(panel);
    more.setAttribute("aria-expanded", "true");
    panel.focus({ preventScroll: true });
  };
  more.addEventListener("click", () => (panel.isConnected ? close() : open()));
  wholePanels.set(panel, { close, more });
  closeWholeOnLeaving(doc);
  // Whether the text is cut, and the button at the place's bottom right.
  const check = () => {
    const cut = place.isConnected && place.scrollHeight > place.clientHeight + 1 && textOf() !== "";
    if (more.hidden === cut) more.hidden = !cut;
    if (!cut) {
      close();
      return;
    }
    const box = place.getBoundingClientRect();
    const frame = host.getBoundingClientRect();
    more.style.top = `${box.bottom - frame.top - host.clientTop - more.offsetHeight}px`;
    more.style.right = `${frame.right - box.right - host.clientLeft}px`;
  };
  let queued = false;
  const later = () => {
    if (queued) return;
    queued = true;
    view.requestAnimationFrame(() => {
      queued = false;
      check();
    });
  };
  // A rewrite of the place with the same text (a poll's answer) leaves the
  // panel open; only another text closes it.
  new view.MutationObserver((records) => {
    if (records.every((r) => r.target === more || more.contains(r.target))) return;
    if (panel.isConnected && textOf() !== panel.textContent) close();
    later();
  }).observe(place, { childList: true, subtree: true, characterData: true, attributes: true });
  new view.ResizeObserver(later).observe(place);
  later();
  return more;
}
