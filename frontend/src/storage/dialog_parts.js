// Pieces shared by the record, batch and bulk-signing dialogs: element
// helpers (outside text only ever goes into textContent), the modal dialog
// frame, the form-suggestion list box, the certificate block and the issue
// composition block.
import { el } from "../dom.js";
import { escapeKey } from "../typed_input.js";
import { callBackend, failureText } from "./page_state.js";
import { formatMoment, searchFold } from "./archive_values.js";
import { destroySelect, upgradeSelect } from "./forms.js";

export function button(label, props = {}) {
  return el("button", { type: "button", class: "button", ...props }, label);
}

// A labelled text field: {wrap, input}.
let fieldSeq = 0;
export function textField(label, props = {}, hint) {
  const id = `dlg-field-${++fieldSeq}`;
  const input = el("input", { type: "text", id, autocomplete: "off", ...props });
  const wrap = el("div", { class: "form-field" }, el("label", { for: id, text: label }), input);
  if (hint) {
    const hintEl = el("p", { class: "field-hint", id: `${id}-hint`, text: hint });
    input.setAttribute("aria-describedby", hintEl.id);
    wrap.append(hintEl);
  }
  return { wrap, input };
}

// A line that shows a text with a tone and hides when empty.
export function line(className, role) {
  const node = el("p", { class: className, hidden: true });
  if (role) node.setAttribute("role", role);
  return node;
}

// A place of fixed height for a form's failure and message lines, kept
// while they are empty: the buttons under it stay where they are whatever
// shows there. A longer text scrolls inside it.
export function statusSlot(...lines) {
  return el("div", { class: "status-slot" }, ...lines);
}

export function showLine(node, text, tone = "") {
  node.textContent = text ?? "";
  node.hidden = !text;
  if (tone) node.dataset.tone = tone;
  else delete node.dataset.tone;
}

// The dialog element with `id`, created under the body when the page has
// none. Native modal dialogs keep focus inside; Escape is routed through
// `onEscape`, which decides whether the dialog may close.
export function dialogElement(id, label) {
  let dialog = document.getElementById(id);
  if (!dialog) {
    dialog = el("dialog", { id, class: "storage-dialog" });
    document.body.append(dialog);
  }
  if (label) dialog.setAttribute("aria-label", label);
  return dialog;
}

export function trapEscape(dialog, onEscape) {
  escapeKey(dialog, onEscape);
}

// Where focus goes back to on closing: the opener when it is still in the
// page, else `fallback()` (the grid region or the workspace).
export function restoreFocus(opener, fallback) {
  if (opener?.isConnected && !opener.disabled && !opener.closest("[hidden]")) opener.focus();
  else fallback()?.focus?.();
}

export function workspaceFallback() {
  return document.querySelector("#workspace revo-grid, #workspace .grid-shell") ?? document.getElementById("workspace");
}

// ---------------------------------------------------------------- suggestions

// One GetArchiveFormSuggestions answer serves until archive data changes
// locally or settings are applied (drop()); a failed call is retried next
// time.
export class SuggestionCache {
  #value = null;
  #pending = null;
  #generation = 0;

  drop() {
    this.#value = null;
    this.#pending = null;
    this.#generation++;
  }

  get() {
    if (this.#value) return Promise.resolve(this.#value);
    if (this.#pending) return this.#pending;
    const generation = this.#generation;
    const pending = callBackend("getArchiveFormSuggestions").then(
      (reply) => {
        const value = reply && typeof reply === "object" && !Array.isArray(reply) ? reply : {};
        if (generation === this.#generation) {
          this.#value = value;
          this.#pending = null;
        }
        return value;
      },
      (err) => {
        if (generation === this.#generation) this.#pending = null;
        throw err;
      },
    );
    this.#pending = pending;
    return pending;
  }
}

let listSeq = 0;

// The list box "Ранее использованные значения" under a field that names a
// suggestion list. Entries come from `cache`; stale answers (focus moved,
// newer request) are ignored.
export function attachSuggestions(input, key, cache, dialog) {
  const id = `suggest-${++listSeq}`;
  const list = el("ul", {
    class: "suggestion-list",
    id,
    role: "listbox",
    "aria-label": "Ранее использованные значения",
    hidden: true,
  });
  dialog.append(list);
  input.setAttribute("role", "combobox");
  input.setAttribute("aria-autocomplete", "list");
  input.setAttribute("aria-expanded", "false");
  input.setAttribute("aria-controls", id);
  let entries = [];
  let shown = [];
  let active = -1;
  let request = 0;

  const usable = () => dialog.open && !input.readOnly && !input.disabled && input.isConnected;

  const close = () => {
    list.hidden = true;
    active = -1;
    input.setAttribute("aria-expanded", "false");
    input.removeAttribute("aria-activedescendant");
  };

  // The boxes of the form's other fields (labels, controls, legends): the
  // list opens on the side of the field where it covers none of them, if
  // there is such a side with room for it (under the field first).
  const otherFields = () => {
    const form = input.closest("form");
    if (!form) return [];
    return [...form.querySelectorAll("label, legend, input, textarea, select, button")]
      .filter((n) => n !== input && !n.contains(input) && n.htmlFor !== input.id && n.getClientRects().length > 0)
      .map((n) => n.getBoundingClientRect());
  };

  const place = () => {
    const box = input.getBoundingClientRect();
    const height = Math.min(224, list.scrollHeight || 224);
    // The room inside the scrolled area that holds the field (the dialog's
    // body), within the window.
    let top = 0;
    let bottom = window.innerHeight;
    for (let p = input.parentElement; p && p !== dialog.parentElement; p = p.parentElement) {
      if (getComputedStyle(p).overflowY === "visible") continue;
      const r = p.getBoundingClientRect();
      top = Math.max(top, r.top);
      bottom = Math.min(bottom, r.bottom);
    }
    const below = { top: box.bottom + 4, bottom: box.bottom + 4 + height };
    const above = { top: box.top - 4 - height, bottom: box.top - 4 };
    const fields = otherFields();
    const covers = (span) =>
      fields.some((r) => r.top < span.bottom && r.bottom > span.top && r.left < box.right && r.right > box.left);
    let up;
    if (below.bottom <= bottom && !covers(below)) up = false;
    else if (above.top >= top && !covers(above)) up = true;
    else up = bottom - box.bottom < 140 && box.top - top > bottom - box.bottom;
    list.style.position = "fixed";
    list.style.left = `${box.left}px`;
    list.style.width = `${box.width}px`;
    list.style.maxHeight = "224px";
    list.style.top = up ? `${Math.max(0, above.top)}px` : `${below.top}px`;
  };

  const mark = () => {
    [...list.children].forEach((item, i) => item.setAttribute("aria-selected", String(i === active)));
    if (active >= 0) {
      input.setAttribute("aria-activedescendant", `${id}-${active}`);
      list.children[active]?.scrollIntoView?.({ block: "nearest" });
    } else input.removeAttribute("aria-activedescendant");
  };

  const take = (value) => {
    input.value = value;
    close();
    input.dispatchEvent(new Event("input", { bubbles: true }));
    input.dispatchEvent(new Event("change", { bubbles: true }));
  };

  const render = (filter) => {
    const needle = searchFold(filter ?? "");
    shown = needle ? entries.filter((e) => searchFold(e).includes(needle)) : entries;
    if (shown.length === 0 || !usable()) {
      close();
      return false;
    }
    list.replaceChildren(
      ...shown.map((text, i) =>
        el("li", {
          id: `${id}-${i}`,
          role: "option",
          text,
          onmousedown: (e) => e.preventDefault(),
          onclick: () => take(text),
        }),
      ),
    );
    active = -1;
    list.hidden = false;
    input.setAttribute("aria-expanded", "true");
    place();
    // The form may still settle (the footer's own scroll): placed again
    // once it has.
    requestAnimationFrame(() => {
      if (!list.hidden) place();
    });
    return true;
  };

  const open = async (filter, pick) => {
    const mine = ++request;
    let value;
    try {
      value = await cache.get();
    } catch {
      return;
    }
    if (mine !== request || document.activeElement !== input || !usable()) return;
    entries = (Array.isArray(value?.[key]) ? value[key] : []).filter((t) => typeof t === "string" && t.trim() !== "");
    if (render(filter) && pick) {
      active = pick === "first" ? 0 : shown.length - 1;
      mark();
    }
  };

  input.addEventListener("focus", () => open(""));
  input.addEventListener("click", () => list.hidden && open(""));
  input.addEventListener("input", (event) => {
    if (event.isTrusted === false && !list.hidden) return;
    open(input.value);
  });
  input.addEventListener("blur", () => {
    request++;
    close();
  });
  input.addEventListener("keydown", (event) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const down = event.key === "ArrowDown";
      if (list.hidden) {
        open("", down ? "first" : "last");
        return;
      }
      if (active < 0) active = down ? 0 : shown.length - 1;
      else active = down ? Math.min(active + 1, shown.length - 1) : Math.max(active - 1, 0);
      mark();
    } else if (event.key === "Enter" && !list.hidden && active >= 0) {
      event.preventDefault();
      take(shown[active]);
    } else if (event.key === "Escape" && !list.hidden) {
      event.preventDefault();
      event.stopPropagation();
      close();
    }
  });
  // A scroll anywhere in the dialog (its body, its footer, the dialog
  // itself) moves the field: the list follows, or closes once the field has
  // left the scrolled area.
  dialog.addEventListener(
    "scroll",
    (event) => {
      const area = event.target;
      if (list.hidden || !(area instanceof Element) || !area.contains(input)) return;
      const b = area.getBoundingClientRect();
      const f = input.getBoundingClientRect();
      if (f.bottom < b.top || f.top > b.bottom) close();
      else place();
    },
    true,
  );
  input.form?.addEventListener("submit", close);
  dialog.addEventListener("close", close);
  return { close, list };
}

// ---------------------------------------------------------------- certificates

const HEX40 = /^[0-9A-F]{40}$/;

// A thumbprint copied from a certificate's properties may bring blanks of
// any kind (no-break spaces among them) and invisible format characters (a
// left-to-right mark in front): dropped with the separators, as the service
// drops them.
export function normalThumbprint(text) {
  return String(text ?? "")
    .replace(/[\s\u0085\p{Cf}:-]/gu, "")
    .toUpperCase();
}

export const CERT_MANUAL = "__manual";
export const CERTS_CUT =
  "В списке только часть сертификатов: их в хранилище больше, чем КриптоПро может перечислить. Если нужного нет, выберите «Ввести отпечаток вручную» и введите отпечаток из свойств сертификата.";
export const CERTS_CUT_NONE =
  "Сертификатов в хранилище больше, чем КриптоПро может перечислить, и среди перечисленных нет доступных для подписи. Введите отпечаток нужного сертификата из его свойств.";
export const METHOD_LABELS = {
  local: "Штатное ПО КриптоПро",
  veltrin: "КриптоСервер Veltrin",
  custom: "Свой КриптоСервер",
};
export const REMOTE_NOTE =
  "КриптоСервер получает только отсоединённую подпись. Оригинал и закрытый ключ остаются на компьютере. Готовая подпись проверяется с оригиналом локально.";

export function signatureMethod(settings) {
  const m = settings?.archiveSignatureMethod;
  return Object.hasOwn(METHOD_LABELS, m ?? "") ? m : "veltrin";
}

// The certificate block: status line, list "Сертификат" and the manual
// field "Отпечаток сертификата". load() asks for the certificates; a newer
// request or a hidden block drops the reply.
export class CertificateBlock {
  constructor() {
    this.status = el("p", { class: "cert-status status-slot", tabindex: "-1", role: "status" });
    const selectId = `cert-select-${++fieldSeq}`;
    this.select = el("select", { id: selectId, name: "certificate" });
    this.listWrap = el("div", { class: "form-field" }, el("label", { for: selectId, text: "Сертификат" }), this.select);
    const manual = textField(
      "Отпечаток сертификата",
      { name: "thumbprint", spellcheck: "false" },
      "40 шестнадцатеричных символов из свойств сертификата.",
    );
    this.manual = manual.input;
    this.manualWrap = manual.wrap;
    this.root = el("div", { class: "cert-block" }, this.status, this.listWrap, this.manualWrap);
    this.#showField("");
    this.request = 0;
    this.loading = false;
    this.select.addEventListener("change", () => {
      if (this.select.value === CERT_MANUAL) this.showManual();
    });
  }

  // The list and the manual field share one place, as high as the larger
  // of them, from the start: the buttons under the block stay where they
  // are whichever shows, or while neither does yet.
  #showField(which) {
    this.shown = which;
    for (const [wrap, name] of [
      [this.listWrap, "list"],
      [this.manualWrap, "manual"],
    ]) {
      const off = which !== name;
      wrap.classList.toggle("cert-field-off", off);
      wrap.inert = off;
      if (off) wrap.setAttribute("aria-hidden", "true");
      else wrap.removeAttribute("aria-hidden");
    }
  }

  showManual() {
    destroySelect(this.select);
    this.select.disabled = true;
    this.#showField("manual");
    this.manual.focus();
  }

  destroy() {
    this.request++;
    destroySelect(this.select);
  }

  setEditable(editable) {
    this.manual.readOnly = !editable;
    this.select.disabled = !editable || this.shown !== "list";
    if (this.select.tomselect)
      editable && this.shown === "list" ? this.select.tomselect.enable() : this.select.tomselect.disable();
  }

  async load() {
    const mine = ++this.request;
    this.loading = true;
    this.destroy();
    this.request = mine;
    this.#showField("");
    this.status.textContent = "Получаем список сертификатов.";
    this.status.focus();
    let reply;
    try {
      reply = await callBackend("getSignatureCertificates");
      if (!reply || typeof reply !== "object" || !Array.isArray(reply.certificates))
        throw new Error("Приложение не вернуло список сертификатов.");
    } catch (err) {
      if (mine !== this.request || !this.root.isConnected || this.root.closest("[hidden]")) return;
      this.loading = false;
      this.status.textContent = failureText(
        "Не удалось получить список сертификатов. Можно ввести отпечаток вручную.",
        err,
      );
      this.#showField("manual");
      this.select.disabled = true;
      return;
    }
    if (mine !== this.request || !this.root.isConnected || this.root.closest("[hidden]")) return;
    this.loading = false;
    // A store too large for the signing tool's answer is listed in part.
    const cut = reply.cut === true;
    const certs = reply.certificates
      .filter((c) => c && typeof c === "object")
      .map((c) => ({ ...c, thumbprint: normalThumbprint(c.thumbprint) }))
      .filter((c) => HEX40.test(c.thumbprint));
    if (certs.length === 0) {
      this.status.textContent = cut
        ? CERTS_CUT_NONE
        : "Доступных сертификатов в списке нет. Можно ввести известный отпечаток вручную.";
      this.#showField("manual");
      this.select.disabled = true;
      return;
    }
    this.status.textContent = cut ? CERTS_CUT : "";
    this.select.replaceChildren(
      el("option", { value: "", text: "Выберите сертификат" }),
      ...certs.map((c) => {
        let text = `${String(c.subject ?? "").trim() || "Сертификат"} · ${c.thumbprint}`;
        if (c.notAfter) text += ` · до ${formatMoment(c.notAfter)}`;
        return el("option", { value: c.thumbprint, text });
      }),
      el("option", { value: CERT_MANUAL, text: "Ввести отпечаток вручную" }),
    );
    this.select.disabled = false;
    this.#showField("list");
    upgradeSelect(this.select, { certificate: true });
  }

  // {thumbprint} or {error, field}.
  chosen() {
    const fromList = this.shown === "list" && !this.select.disabled;
    const value = normalThumbprint(fromList ? this.select.value : this.manual.value);
    if (fromList && (value === "" || value === normalThumbprint(CERT_MANUAL)))
      return { error: "Выберите сертификат.", field: this.select };
    if (!HEX40.test(value)) {
      return fromList
        ? { error: "Выберите сертификат.", field: this.select }
        : { error: "Отпечаток должен содержать 40 шестнадцатеричных символов.", field: this.manual };
    }
    return { thumbprint: value };
  }
}

// ---------------------------------------------------------------- composition

export const DOCUMENT_TYPES = [
  ["technicalRecord", "Техническая запись"],
  ["protocol", "Протокол"],
  ["act", "Акт"],
];
export const NO_DOCUMENT_CHOSEN = "Выберите хотя бы один документ для выдачи.";

// The block "Состав выдачи" for the given sets' issuable kinds (each a Set,
// or null when unknown).
export class CompositionBlock {
  constructor(kindsOfSets, onChange) {
    const total = kindsOfSets.length;
    const unknown = kindsOfSets.some((k) => k === null);
    this.whole = el("input", { type: "checkbox", name: "wholeSet", checked: true });
    this.types = [];
    const items = [el("label", { class: "switch" }, this.whole, " Весь комплект")];
    for (const [key, label] of DOCUMENT_TYPES) {
      const have = kindsOfSets.filter((k) => k?.has(key)).length;
      const enabled = unknown || have > 0;
      const box = el("input", {
        type: "checkbox",
        name: `type-${key}`,
        value: key,
        checked: enabled,
        disabled: !enabled,
      });
      let note = null;
      if (!enabled) note = "Файл отсутствует";
      else if (!unknown && have < total) note = `${have} из ${total} комплектов`;
      this.types.push({ key, box, enabled });
      items.push(
        el(
          "label",
          { class: "switch" },
          box,
          ` ${label}`,
          note ? el("span", { class: "switch-note", text: ` ${note}` }) : null,
        ),
      );
    }
    const notes = [
      el("p", {
        class: "field-hint",
        text: "Весь комплект включает вложения. Подписи выдаются вместе с выбранными документами.",
      }),
    ];
    if (total > 1)
      notes.push(
        el("p", {
          class: "field-hint",
          text: "Для каждого комплекта сохраняются имеющиеся документы выбранных типов.",
        }),
      );
    this.root = el("fieldset", { class: "composition" }, el("legend", { text: "Состав выдачи" }), ...items, ...notes);
    this.whole.addEventListener("change", () => {
      for (const t of this.types) if (t.enabled) t.box.checked = this.whole.checked;
      onChange?.();
    });
    for (const t of this.types) {
      t.box.addEventListener("change", () => {
        this.whole.checked = false;
        onChange?.();
      });
    }
  }

  setDisabled(disabled) {
    this.root.disabled = disabled;
  }

  // {documents} (undefined for the whole set) or {error}.
  request() {
    if (this.whole.checked) return { documents: undefined };
    const documents = this.types.filter((t) => t.enabled && t.box.checked).map((t) => t.key);
    if (documents.length === 0) return { error: NO_DOCUMENT_CHOSEN, field: this.whole };
    return { documents };
  }
}
