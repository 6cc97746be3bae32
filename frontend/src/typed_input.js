// Input the clerk typed and has neither saved nor sent, wherever it is on
// the page: every form or dialog that holds input is watched here, and
// closing the window (or leaving the page) asks first while any of them
// differs from what it started with. The window shell turns the page's
// question into its own dialog («Закрыть окно?»). A dialog holding such
// input asks before Escape or its close button throws it away
// (closeAsking).
import { el, holdDialogBottom } from "./dom.js";

const watches = new Set();

// The fields whose values are the form's input: named inputs, selects and
// text areas (a drop-down's own search box has no name, nor do buttons).
function fieldValues(root) {
  const values = [];
  for (const field of root.querySelectorAll("input[name], select[name], textarea[name]")) {
    if (["button", "submit", "reset", "image", "file"].includes(field.type)) continue;
    values.push(field.type === "checkbox" || field.type === "radio" ? String(field.checked) : field.value);
  }
  return values.join("\u0000");
}

// Watches `changed`, a function telling whether some input would be lost;
// returns the function that ends the watch.
export function watchInput(changed) {
  const watch = { changed, gone: () => false, within: () => false };
  watches.add(watch);
  return () => watches.delete(watch);
}

// Watches the fields of `root` (a form, or an element holding one) against
// their values once the code that made it has filled them (the end of the
// current task's synchronous work). A field counts as changed only after an
// input or change event, so values the code sets later by itself are not
// the clerk's. The watch ends when root leaves the document (a closed
// dialog, another screen) or with `stop`; `rebase` takes the values now as
// the start again (after a save that leaves the form on screen); `changed`
// tells whether it differs, also while the form is away from the document,
// and `watchAgain` brings the watch back when a form kept aside is shown
// again. `sending(promise)` counts the input as sent while the promise
// runs (a save or an issue under way): closing asks nothing about it then.
export function watchFields(root) {
  let start = null;
  let touched = false;
  let inFlight = 0;
  const rebase = () => {
    start = fieldValues(root);
    touched = false;
  };
  queueMicrotask(() => {
    if (start === null) rebase();
  });
  const touch = () => {
    if (start !== null) touched = true;
  };
  root.addEventListener("input", touch);
  root.addEventListener("change", touch);
  const watch = {
    changed: () => inFlight === 0 && touched && start !== null && fieldValues(root) !== start,
    // Not before its start was taken: a form is watched before it is shown.
    gone: () => start !== null && !root.isConnected,
    within: (node) => node.contains(root),
  };
  // Forms that left the document are gone for good: let them go.
  for (const w of watches) if (w.gone()) watches.delete(w);
  watches.add(watch);
  return {
    stop: () => watches.delete(watch),
    rebase,
    changed: watch.changed,
    watchAgain: () => watches.add(watch),
    sending: (promise) => {
      inFlight++;
      Promise.resolve(promise)
        .catch(() => {})
        .finally(() => inFlight--);
    },
  };
}

// Whether any watched form or dialog holds input that would be lost.
export function hasTypedInput() {
  for (const w of watches) {
    if (w.gone()) {
      watches.delete(w);
      continue;
    }
    if (w.changed()) return true;
  }
  return false;
}

// Whether a form or dialog inside `node` holds input that would be lost.
export function hasTypedInputIn(node) {
  for (const w of watches) if (!w.gone() && w.within(node) && w.changed()) return true;
  return false;
}

// Routes Escape in the modal `dialog` to `onEscape`, which decides whether
// it closes. Escape is taken at its key press, before the engine makes a
// close request of it: HTML lets a page refuse such a request only once
// between two activations by the clerk (the close-watcher rule), and a
// second Escape would then close the dialog unasked. A part of the dialog
// that takes Escape for itself (an open list) prevents its default.
export function escapeKey(dialog, onEscape) {
  dialog.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented || event.isComposing) return;
    event.preventDefault();
    onEscape();
  });
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    onEscape();
  });
}

// Closing a dialog that holds typed input asks first: «Закрыть без
// сохранения?». Staying («Продолжить ввод», focused, or Escape) returns to
// the field that had focus with the input as it was; «Закрыть без
// сохранения» runs `close`, which throws it away. Without such input
// `close` runs at once. Resolves whether it ran.
let asking = null;
export async function closeAsking(dialog, close) {
  if (!hasTypedInputIn(dialog)) {
    close();
    return true;
  }
  asking ??= askDiscard(dialog).finally(() => {
    asking = null;
  });
  if (!(await asking)) return false;
  if (dialog.open) close();
  return true;
}

function askDiscard(dialog) {
  const doc = dialog.ownerDocument;
  const back = doc.activeElement;
  const stay = el("button", { type: "button", class: "button button-primary", text: "Продолжить ввод" });
  const leave = el("button", { type: "button", class: "button", text: "Закрыть без сохранения" });
  const ask = el(
    "dialog",
    {
      class: "app-dialog discard-dialog",
      role: "alertdialog",
      "aria-labelledby": "discard-title",
      "aria-describedby": "discard-text",
    },
    el(
      "div",
      { class: "app-dialog-frame" },
      el("header", { class: "app-dialog-head" }, el("h2", { id: "discard-title", text: "Закрыть без сохранения?" })),
      el(
        "div",
        { class: "app-dialog-body" },
        el("p", { id: "discard-text", text: "Введённые данные не сохранены. Если закрыть окно, они будут потеряны." }),
      ),
      el("footer", { class: "app-dialog-foot" }, leave, stay),
    ),
  );
  return new Promise((resolve) => {
    const end = (closing) => {
      if (!ask.isConnected) return;
      ask.close();
      ask.remove();
      if (!closing && back?.isConnected && dialog.contains(back)) back.focus({ preventScroll: true });
      resolve(closing);
    };
    stay.addEventListener("click", () => end(false));
    leave.addEventListener("click", () => end(true));
    escapeKey(ask, () => end(false));
    // The dialog closed meanwhile (another screen): nothing to ask about.
    dialog.addEventListener("close", () => end(false), { once: true });
    doc.body.append(ask);
    ask.showModal();
    holdDialogBottom(ask);
    stay.focus();
  });
}

window.addEventListener("beforeunload", (event) => {
  if (!hasTypedInput()) return;
  event.preventDefault();
  event.returnValue = "";
});
