// Form parts shared by the storage screens: the validation messages that
// replace the browser's bubble, and the select boxes upgraded to Tom Select.
import TomSelect from "tom-select";
import { escape_html as escape } from "tom-select/utils";
import { foldText } from "../grid/values.js";
import { watchFields } from "../typed_input.js";

const ERROR_SLOTS = ".form-error, .dialog-error, .batch-error";

const REQUIRED_BY_NAME = {
  recipient: "Укажите получателя выдачи.",
  until: "Укажите дату окончания хранения.",
  actDate: "Укажите дату акта.",
  certificate: "Выберите сертификат.",
};

function labelText(field) {
  const label = field.labels?.[0];
  if (!label) return "";
  const clone = label.cloneNode(true);
  for (const inner of clone.querySelectorAll("input, select, textarea, button")) inner.remove();
  return clone.textContent.trim();
}

// A required field that must hold a non-blank character (data-nonblank)
// counts as empty when blank.
function emptyRequired(field) {
  if (!field.required) return false;
  if (field.validity.valueMissing) return true;
  return field.hasAttribute("data-nonblank") && typeof field.value === "string" && field.value.trim() === "";
}

// The message for an invalid field, or "" when it is valid.
export function validationMessage(field) {
  const v = field.validity;
  if (v.customError && field.validationMessage) return field.validationMessage;
  // Letters in a number field leave its value empty: they are no number,
  // not a missing one.
  if (v.badInput && field.type === "number") return "Введите число.";
  if (emptyRequired(field)) {
    if (Object.hasOwn(REQUIRED_BY_NAME, field.name)) return REQUIRED_BY_NAME[field.name];
    const label = labelText(field);
    return label ? `Заполните поле «${label}».` : "Заполните обязательное поле.";
  }
  if (v.valid) return "";
  if (v.typeMismatch && (field.type === "url" || field.type === "email")) return "Введите корректный адрес.";
  if (v.badInput && field.type === "time") return "Введите корректное время.";
  if (v.rangeOverflow) return `Укажите значение не больше ${field.max}.`;
  if (v.rangeUnderflow) return `Укажите значение не меньше ${field.min}.`;
  if (v.stepMismatch && (field.step === "1" || field.step === "")) return "Введите целое число.";
  if (v.tooLong) return `Сократите текст до ${field.maxLength} символов.`;
  if (v.tooShort) return `Введите не менее ${field.minLength} символов.`;
  return "Проверьте значение поля.";
}

export function errorSlot(form) {
  return form.querySelector(ERROR_SLOTS);
}

// Focuses a field the clerk is sent to. On a screen it shows the field
// whole with its label: the smallest scroll that brings both into view, the
// same in every engine (an engine's own scroll on focus may leave the label
// out, or centre the field and carry the button just pressed far from the
// pointer). A dialog's form keeps its failure line and buttons in view
// itself (the card's scroll area), so there focus goes as it is.
function focusInView(field) {
  if (field.tomselect) field.tomselect.focus();
  else field.focus({ preventScroll: !field.closest("dialog") });
  if (field.closest("dialog")) return;
  const whole = field.closest(".form-field, .field") ?? field.tomselect?.wrapper ?? field;
  whole.scrollIntoView({ block: "nearest", inline: "nearest" });
}

// Checks the form; on the first invalid field shows its message in the
// form's error slot, focuses the field (or its drop-down) and returns false.
// The message goes away when that field is edited.
export function validateForm(form) {
  const slot = errorSlot(form);
  for (const field of form.elements) {
    if (!field.willValidate) continue;
    const message = validationMessage(field);
    if (!message) continue;
    if (slot) {
      slot.textContent = message;
      slot.hidden = false;
      const clear = () => {
        if (slot.textContent === message) {
          slot.textContent = "";
          slot.hidden = true;
        }
      };
      field.addEventListener("input", clear, { once: true });
      field.addEventListener("change", clear, { once: true });
    }
    focusInView(field);
    return false;
  }
  if (slot) {
    slot.textContent = "";
    slot.hidden = true;
  }
  return true;
}

// Forms report through validateForm instead of the browser's bubble.
// The error slot is an alert from the start, so its first message is read out.
// What is typed into the form is watched from here on: closing the window
// asks first while it differs (typed_input.js), except while what onValid
// sent is under way (its promise). Returns that watch.
export function takeOverValidation(form, onValid) {
  form.noValidate = true;
  const slot = errorSlot(form);
  if (slot && !slot.hasAttribute("role")) slot.setAttribute("role", "alert");
  const typed = watchFields(form);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!validateForm(form)) return;
    const sent = onValid?.(event);
    if (sent && typeof sent.then === "function") typed.sending(sent);
  });
  return typed;
}

// Time fields: a text field that reads the time of day however the digits
// were typed ("0430", "430", "4:30", "04:30", "4.30" are 04:30; "4" is
// 04:00) and shows it as ЧЧ:ММ once the field is left. A text that is no
// time stays as typed and marks the field invalid with the unreadable-time
// message. (A native time field reads typed digits by its own segments and
// locale: "0430" came out as 23:30 or 04:30 depending on the engine.)
export const TIME_UNREADABLE = "Введите корректное время.";

// "ЧЧ:ММ" for a typed time, or null.
export function readTime(text) {
  const t = String(text ?? "").trim();
  const m = /^(\d{1,2})(?:\s*[:.,]\s*|)(\d{2})$/.exec(t) ?? /^(\d{1,2})()$/.exec(t);
  if (!m) return null;
  const hour = Number(m[1]);
  const minute = m[2] === "" ? 0 : Number(m[2]);
  if (hour > 23 || minute > 59) return null;
  return `${String(hour).padStart(2, "0")}:${String(minute).padStart(2, "0")}`;
}

export function timeField(input) {
  input.type = "text";
  input.inputMode = "numeric";
  input.autocomplete = "off";
  input.spellcheck = false;
  input.placeholder = "ЧЧ:ММ";
  const check = () => {
    const text = input.value.trim();
    input.setCustomValidity(text === "" || readTime(text) ? "" : TIME_UNREADABLE);
  };
  // What reads as a time is shown as ЧЧ:ММ once the field is left.
  const tidy = () => {
    const time = readTime(input.value);
    if (time) input.value = time;
    check();
  };
  input.addEventListener("input", check);
  input.addEventListener("change", tidy);
  tidy();
  return input;
}

// The time a time field holds ("ЧЧ:ММ"), or its text when it holds none.
export function timeValue(input) {
  return readTime(input.value) ?? input.value.trim();
}

const CERTIFICATE_SEARCH = "Поиск по имени или отпечатку";

function mirrorStates(select, ts) {
  // Only on a change of state: disable() and enable() write the native
  // box's attribute themselves, which would call this again without end.
  const apply = () => {
    if (select.disabled !== ts.isDisabled) {
      if (select.disabled) ts.disable();
      else ts.enable();
    }
    ts.wrapper.classList.toggle("required", select.required);
  };
  apply();
  const observer = new MutationObserver(apply);
  observer.observe(select, { attributes: true, attributeFilter: ["disabled", "required"] });
  ts.on("destroy", () => observer.disconnect());
}

// The drop-down's control takes the native box's name: Tom Select looks for
// the label only in the document, and boxes are built before they are shown.
function nameControl(select, ts) {
  const node = ts.focus_node;
  if (!node || node.hasAttribute("aria-label") || node.hasAttribute("aria-labelledby")) return;
  // A box built apart from the document has no `labels` yet: its label is
  // found by id in the same tree.
  const root = select.getRootNode();
  const label =
    select.labels?.[0] ?? (select.id ? root.querySelector?.(`label[for="${CSS.escape(select.id)}"]`) : null);
  let name = select.getAttribute("aria-label") ?? "";
  if (label) {
    const clone = label.cloneNode(true);
    for (const inner of clone.querySelectorAll("input, select, textarea, button")) inner.remove();
    name = clone.textContent.trim() || name;
    if (!label.contains(node)) label.addEventListener("click", () => ts.focus());
  }
  if (name) node.setAttribute("aria-label", name);
}

// Type-to-select in a plain drop-down, as in a native select box: letters
// typed on the focused box choose the first option starting with them (an
// open list closes, as after any choice); letters typed within
// TYPE_AHEAD_MS of each other make one prefix, and one letter typed again
// steps to the next option starting with it.
export const TYPE_AHEAD_MS = 1000;

function typeToSelect(ts) {
  let typed = "";
  let last = -Infinity;
  // Coming back to the box starts a new prefix.
  ts.focus_node.addEventListener("focus", () => (last = -Infinity));
  ts.focus_node.addEventListener("keydown", (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey || event.isComposing) return;
    if ([...event.key].length !== 1 || ts.isDisabled || ts.isLocked) return;
    // A space starts nothing (it opens the box); within a prefix it is a letter.
    const now = performance.now();
    const fresh = now - last > TYPE_AHEAD_MS;
    if (fresh && event.key === " ") return;
    last = now;
    typed = fresh ? foldText(event.key) : typed + foldText(event.key);
    event.preventDefault();
    // In the order the list shows them (the native box's may differ).
    const { valueField, labelField, disabledField } = ts.settings;
    const options = Object.values(ts.options)
      .filter((o) => !o[disabledField] && String(o[valueField]) !== "")
      .sort((x, y) => x.$order - y.$order)
      .map((o) => ({ value: String(o[valueField]), text: String(o[labelField] ?? "") }));
    const current = ts.getValue();
    const at = options.findIndex((o) => o.value === current);
    const repeated = [...typed].every((c) => c === typed[0]);
    const starts = (o, prefix) => foldText(o.text.trim()).startsWith(prefix);
    let found = null;
    if (typed.length > 1 && at >= 0 && starts(options[at], typed)) found = options[at];
    // One letter, or the same letter again: the next option after the
    // current one starting with it, round to the first.
    if (!found && (typed.length === 1 || repeated)) {
      for (let k = 1; k <= options.length && !found; k++) {
        const o = options[(Math.max(at, -1) + k) % options.length];
        if (starts(o, typed[0])) found = o;
      }
    }
    if (!found) found = options.find((o) => starts(o, typed)) ?? null;
    if (!found) return;
    if (found.value !== current) ts.setValue(found.value);
  });
}

// Space and Enter on a plain drop-down open its closed list, as Down does;
// Space never scrolls the page (the engine's own step for Space on the
// box), and Enter on an open list still chooses (Tom Select's). Within a
// type-ahead prefix Space is a letter (typeToSelect takes it first).
function keysOpen(ts) {
  let openBefore = false;
  ts.focus_node.addEventListener("keydown", () => (openBefore = ts.isOpen), { capture: true });
  ts.focus_node.addEventListener("keydown", (event) => {
    if (event.key !== " " && event.key !== "Enter") return;
    if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey || event.isComposing) return;
    if (event.key === " ") event.preventDefault();
    if (openBefore || ts.isOpen || ts.isDisabled || ts.isLocked) return;
    event.preventDefault();
    ts.open();
  });
}

// Opens a box's list where it can be seen: below the box when it fits
// there, else above it when there is more room above (a box near the
// window's bottom), and never taller than the room on its side (the list
// scrolls). The room is the window's, less any scrolling or clipping
// container around the box (a dialog's body).
const LIST_MARGIN = 8;
function visibleArea(node) {
  let top = 0;
  let bottom = window.innerHeight;
  for (let p = node.parentElement; p && p !== document.body; p = p.parentElement) {
    const style = getComputedStyle(p);
    if (style.overflowY === "visible" && style.overflowX === "visible") continue;
    const r = p.getBoundingClientRect();
    top = Math.max(top, r.top);
    bottom = Math.min(bottom, r.bottom);
  }
  return { top, bottom };
}

export function placeDropdown(ts) {
  const { dropdown } = ts;
  const content = ts.dropdown_content;
  dropdown.classList.remove("ts-dropdown-up");
  content.style.maxHeight = "";
  const box = ts.control.getBoundingClientRect();
  const area = visibleArea(ts.wrapper);
  const below = area.bottom - box.bottom - LIST_MARGIN;
  const above = box.top - area.top - LIST_MARGIN;
  const needed = dropdown.getBoundingClientRect().height;
  if (needed <= below) return;
  const up = above > below;
  dropdown.classList.toggle("ts-dropdown-up", up);
  const room = up ? above : below;
  if (needed > room) {
    const rest = needed - content.getBoundingClientRect().height;
    content.style.maxHeight = `${Math.max(64, Math.floor(room - rest))}px`;
  }
}

// The options each box was upgraded with, and the boxes whose drop-downs
// came down with their screen: restoreDropdowns puts those back as they were.
const upgradedWith = new WeakMap();
const takenDown = new WeakSet();

// Upgrades a select box: never creates options, keeps chosen ones in the
// list, closes after a choice; plain boxes get no text input. With
// options.certificate the drop-down has a search field over text and value.
export function upgradeSelect(select, options = {}) {
  if (select.tomselect) return select.tomselect;
  upgradedWith.set(select, options);
  takenDown.delete(select);
  const settings = {
    create: false,
    hideSelected: false,
    closeAfterSelect: true,
    maxOptions: null,
  };
  if (options.certificate) {
    Object.assign(settings, {
      placeholder: "Выберите сертификат",
      searchField: ["text", "value"],
      plugins: { dropdown_input: {} },
      render: {
        // Option texts come from outside (certificate subjects): escaped.
        option: (data) => `<div>${escape(data.text)}</div>`,
        item: (data) => `<div>${escape(data.text)}</div>`,
        no_results: () => {
          const div = document.createElement("div");
          div.className = "no-results";
          div.textContent = "Сертификаты не найдены.";
          return div;
        },
      },
    });
  } else {
    settings.controlInput = null;
  }
  const ts = new TomSelect(select, settings);
  nameControl(select, ts);
  if (!options.certificate) {
    typeToSelect(ts);
    keysOpen(ts);
  }
  select.setAttribute("aria-hidden", "true");
  ts.on("destroy", () => select.removeAttribute("aria-hidden"));
  if (options.certificate) {
    const input = ts.dropdown.querySelector("input");
    if (input) {
      input.placeholder = CERTIFICATE_SEARCH;
      input.setAttribute("aria-label", CERTIFICATE_SEARCH);
    }
  }
  mirrorStates(select, ts);
  ts.on("dropdown_open", () => placeDropdown(ts));
  return ts;
}

// Takes a box's drop-down down, leaving the box showing and holding what
// the drop-down showed. Tom Select puts back the options as they were when
// it was upgraded, and those mark no choice: the box would fall back to its
// first option, and a form kept for later would send that.
export function destroySelect(select) {
  const ts = select.tomselect;
  if (!ts) return;
  const chosen = [...select.selectedOptions];
  ts.destroy();
  const options = [...select.options];
  for (const option of options) option.selected = false;
  for (const was of chosen) {
    const same = options.find((option) => option.value === was.value && !option.selected);
    if (same) same.selected = true;
    else {
      // An option the box no longer lists goes back in, chosen.
      select.append(was);
      was.selected = true;
    }
  }
}

// Destroys every drop-down inside root (before a screen is replaced). A
// screen that is kept and shown again brings them back with
// restoreDropdowns.
export function destroyDropdowns(root) {
  for (const select of root.querySelectorAll("select")) {
    if (!select.tomselect) continue;
    destroySelect(select);
    takenDown.add(select);
  }
}

// Upgrades again, as before, every box inside root whose drop-down
// destroyDropdowns took down.
export function restoreDropdowns(root) {
  for (const select of root.querySelectorAll("select")) {
    if (takenDown.has(select)) upgradeSelect(select, upgradedWith.get(select));
  }
}
