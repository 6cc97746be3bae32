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
