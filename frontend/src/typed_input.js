// Input the clerk typed and has neither saved nor sent, wherever it is on
// the page: every form or dialog that holds input is watched here, and
// closing the window (or leaving the page) asks first while any of them
// differs from what it started with. The window shell turns the page's
// question into its own dialog («Закрыть окно?»).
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
  const watch = { changed, gone: () => false };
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
// again.
export function watchFields(root) {
  let start = null;
  let touched = false;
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
    changed: () => touched && start !== null && fieldValues(root) !== start,
    // Not before its start was taken: a form is watched before it is shown.
    gone: () => start !== null && !root.isConnected,
  };
  // Forms that left the document are gone for good: let them go.
  for (const w of watches) if (w.gone()) watches.delete(w);
  watches.add(watch);
  return {
    stop: () => watches.delete(watch),
    rebase,
    changed: watch.changed,
    watchAgain: () => watches.add(watch),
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

window.addEventListener("beforeunload", (event) => {
  if (!hasTypedInput()) return;
  event.preventDefault();
  event.returnValue = "";
});
