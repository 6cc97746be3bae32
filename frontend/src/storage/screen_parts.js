// Small building blocks of the settings and backup screens: elements,
// labelled fields, error lines, the folder choice and the notice placement.
import { el } from "../dom.js";
import { callBackend, failureText } from "./page_state.js";

export function button(text, className = "button") {
  const b = el("button", { class: className, text });
  b.type = "button";
  return b;
}

// A progress bar ("sync-bar") named `label`: { bar, fill }.
export function progressBar(label) {
  const bar = el("div", { class: "sync-bar" });
  bar.setAttribute("role", "progressbar");
  bar.setAttribute("aria-label", label);
  const fill = el("div", { class: "sync-bar-fill" });
  bar.append(fill);
  return { bar, fill };
}

// Shows a whole percent on the bar, or, for null, an indeterminate bar
// drawn at 35 percent width.
export function setBarPercent({ bar, fill }, percent) {
  if (percent === null) {
    bar.removeAttribute("aria-valuenow");
    bar.dataset.indeterminate = "true";
    fill.style.width = "35%";
    return;
  }
  bar.setAttribute("aria-valuenow", String(percent));
  bar.setAttribute("aria-valuemin", "0");
  bar.setAttribute("aria-valuemax", "100");
  delete bar.dataset.indeterminate;
  fill.style.width = `${percent}%`;
}

let nextId = 0;
export function uniqueId(prefix) {
  nextId += 1;
  return `${prefix}-${nextId}`;
}

// A label and its control in one row block; returns { row, label }.
export function labelled(text, control) {
  const row = el("div", { class: "field" });
  const label = el("label", { class: "field-label", text });
  if (!control.id) control.id = uniqueId("field");
  label.htmlFor = control.id;
  row.append(label, control);
  return { row, label };
}

export function input(type, name, value = "") {
  const node = document.createElement("input");
  node.type = type;
  if (name) node.name = name;
  if (value !== undefined && value !== null) node.value = String(value);
  return node;
}

export function checkbox(name, text, checked) {
  const box = input("checkbox", name);
  box.checked = checked === true;
  const label = el("label", { class: "check" });
  label.append(box, document.createTextNode(` ${text}`));
  return { box, label };
}

// An error line (polite alert) that hides while empty.
export function errorLine(className = "field-error") {
  const p = el("p", { class: `${className} error-line` });
  p.setAttribute("role", "alert");
  p.hidden = true;
  return p;
}

// The place of a field's hint and its error line under the field: two
// lines high whether or not either shows, the error over the hint while it
// shows (a longer one scrolls inside the place), so that a failure coming
// or going moves none of the controls under the field.
export function noteSlot(...lines) {
  return el("div", { class: "note-slot" }, ...lines);
}

export function setError(line, text) {
  line.textContent = text ?? "";
  line.hidden = !text;
}

// Disables or enables a control for assistive technology and pointer alike
// without removing it from the tab order.
export function markDisabled(control, disabled) {
  control.setAttribute("aria-disabled", String(Boolean(disabled)));
}

export function isMarkedDisabled(control) {
  return control.getAttribute("aria-disabled") === "true" || control.disabled;
}

// Moves the notice bar just before `anchor` and shows the text there; the
// next route change puts it back.
export function noticeAt(page, anchor, text, tone = "") {
  if (anchor?.isConnected) anchor.before(page.notice.element);
  page.notice.show(text, tone);
}

export const NO_PATH = "Система не вернула путь к выбранной папке.";

// "Выбрать…": asks the shell for a folder and writes it into `field` with an
// input event. One choice at a time (marker "choose-directory"); a cancelled
// dialog, or a field that vanished or became disabled, changes nothing.
export async function chooseFolder(page, field, errors) {
  if (page.busy.has("settings")) return;
  if (!page.busy.set("choose-directory")) return;
  setError(errors, "");
  try {
    const path = await callBackend("chooseDirectory");
    if (path === null || path === undefined || path === "") return;
    if (typeof path !== "string") throw new Error(NO_PATH);
    if (!field.isConnected || field.disabled) return;
    field.value = path;
    field.dispatchEvent(new Event("input", { bubbles: true }));
  } catch (err) {
    if (errors.isConnected) setError(errors, failureText("Не удалось выбрать папку.", err));
  } finally {
    page.busy.clear("choose-directory");
  }
}
