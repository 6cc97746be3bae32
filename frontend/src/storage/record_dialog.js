// The record dialog: one archived set with its metadata, retention period
// and destruction by act, documents with their signatures (check, sign),
// the issue of a copy and the protocol fields. Operations exclude each other
// through the markers "export", "retention", "destruction" and "signature";
// replies that arrive after the dialog closed or another set was opened
// change the stored data only, and their texts go to the notice bar.
import { el, holdDialogBottom } from "../dom.js";
import { withDocument } from "./archive_data.js";
import {
  NO_DATA,
  compareDays,
  destructionBlock,
  documentsOf,
  fieldDisplay,
  fieldTitle,
  formatCount,
  formatDay,
  formatMoment,
  isoDay,
  issuableKinds,
  readDay,
  retentionDay,
  today,
  valueText,
} from "./archive_values.js";
import {
  CertificateBlock,
  CompositionBlock,
  METHOD_LABELS,
  NO_DOCUMENT_CHOSEN,
  REMOTE_NOTE,
  attachSuggestions,
  button,
  dialogElement,
  line,
  restoreFocus,
  showLine,
  signatureMethod,
  statusSlot,
  textField,
  trapEscape,
  workspaceFallback,
} from "./dialog_parts.js";
import { destroyDropdowns, takeOverValidation } from "./forms.js";
import { closeAsking, watchFields } from "../typed_input.js";
import { callBackend, failureText } from "./page_state.js";
import { statusTone } from "./archive_status.js";

const KIND_LABELS = {
  scan: "Скан бумажного документа",
  electronic: "Электронный документ",
  attachment: "Вложение",
  signature: "Файл электронной подписи",
};
const CADES = "cades-x-long-type-1";
const CHAIN_HINT = /0x20000133|не подтвердил цепочку доверия/i;

export const TEXTS = {
  badDate: "Введите корректную дату окончания хранения в формате ДД.ММ.ГГГГ.",
  badActDate: "Введите корректную дату акта в формате ДД.ММ.ГГГГ.",
  futureAct: "Дата акта должна быть не позднее сегодняшнего дня.",
  actBeforeRetention: "Дата акта должна быть позже срока хранения комплекта.",
  retentionUnconfirmed: "Приложение не подтвердило срок хранения.",
  destroyUnconfirmed: "Приложение не подтвердило уничтожение комплекта.",
  issueUnconfirmed: "Приложение не подтвердило регистрацию выдачи.",
  saveCancelled: "Сохранение копии отменено.",
};

export function destroyedKind(reply) {
  return (
    String(reply?.kind ?? "")
      .toLowerCase()
      .replaceAll("-", "_") === "destroyed"
  );
}

// Whether a failed or finished check may be repeated with network access.
function networkAllowed(state, chainError, message) {
  if (chainError === true) return state === "error";
  if (chainError === false) return false;
  return CHAIN_HINT.test(String(message ?? ""));
}

// Brings a form's failure line into view by its place of fixed height: a
// long text scrolls inside that place, and the line's own box, taller than
// the place, would scroll the card past it in some engines.
function lineIntoView(line) {
  const place = line.closest(".status-slot") ?? line;
  place.scrollIntoView({ block: "nearest" });
}

// data: ArchiveData; page: { state, busy, notice }
// The form checked on submit (takeOverValidation); a refusal's line and the
// buttons under it are brought into view in the card's scroll area, beside
// the field it focused.
function checkedInView(form, onValid) {
  takeOverValidation(form, onValid);
  form.addEventListener("submit", () => {
    const slot = form.querySelector(".form-error");
    if (!slot || slot.hidden || !slot.textContent) return;
    form.querySelector(".dialog-actions")?.scrollIntoView({ block: "nearest" });
    lineIntoView(slot);
  });
}

// Ids of the issue forms (their buttons in the footer name them).
let issueFormSeq = 0;

export class RecordDialog {
  constructor(page, data) {
    this.page = page;
    this.data = data;
    this.dialog = dialogElement("record-dialog");
    this.dialog.classList.add("record-dialog");
    this.session = 0;
    this.entry = null;
    trapEscape(this.dialog, () => this.closeAsking());
    page.busy.onChange(() => this.#refreshControls());
  }

  get open() {
    return this.dialog.open;
  }

  get busy() {
    return this.page.busy;
  }

  // Opens the dialog for `entry` (the clicked set); focus returns to
  // `opener` on closing.
  show(entry, opener = document.activeElement) {
    if (this.open) this.close({ restore: false });
    this.session++;
    this.entry = entry;
    this.opener = opener;
    this.checks = new Map();
    this.sigStatus = undefined;
    this.#build();
    this.dialog.showModal();
    // The lines that depend on the state (the retention's state line, the
    // buttons' locks) are filled before the card is first drawn: filled
    // later, they would move what stands under them.
    this.#refreshControls();
    holdDialogBottom(this.dialog);
    this.closeButton.focus();
    if (this.capability) this.#loadSignatureStatus();
  }

  // Escape and the close button: asks first while a form of the card holds
  // typed input.
  closeAsking() {
    if (this.open) closeAsking(this.dialog, () => this.close());
  }

  close({ restore = true } = {}) {
    if (!this.open) return;
    destroyDropdowns(this.dialog);
    this.certs?.destroy();
    this.dialog.close();
    this.session++;
    this.entry = null;
    this.dialog.replaceChildren();
    if (restore) restoreFocus(this.opener, workspaceFallback);
  }

  // The set as shown now, else null (closed or another set opened).
  #live(session) {
    return session === this.session && this.open ? this.entry : null;
  }

  // Applies fn to the open set (when still open) and to the loaded copy.
  #applyToSet(id, session, fn) {
    if (this.#live(session) && this.entry.id === id) this.entry = fn(this.entry);
    this.data.updateEntry(id, fn);
  }

  // ------------------------------------------------------------ layout

  #build() {
    const e = this.entry;
    this.closeButton = button("×", {
      class: "icon-button dialog-close",
      "aria-label": "Закрыть карточку",
      title: "Закрыть карточку",
      onclick: () => this.closeAsking(),
    });
    const titleId = `record-title-${this.session}`;
    const head = el(
      "header",
      { class: "dialog-head" },
      el(
        "div",
        {},
        el("h2", { id: titleId, text: `Протокол ${e.number ?? ""}` }),
        el("p", { class: "dialog-subtitle", text: String(e.title ?? "").trim() || NO_DATA }),
      ),
      this.closeButton,
    );
    this.dialog.setAttribute("aria-labelledby", titleId);
    this.facts = el("dl", { class: "facts" });
    const info = el(
      "section",
      { class: "record-info", role: "region", "aria-label": "Сведения о протоколе" },
      this.facts,
    );
    this.retentionSection = el("section", { class: "record-section" });
    this.documentsSection = el("section", { class: "record-section" });
    const fields = this.#fieldsSection();
    this.footer = el("footer", { class: "dialog-footer" });
    this.body = el("div", { class: "dialog-body" }, info, this.retentionSection, this.documentsSection, fields);
    this.dialog.replaceChildren(head, this.body, this.footer);
    this.#renderFacts();
    this.#renderRetention();
    this.#renderDocuments();
    this.#renderFooter();
  }

  #renderFacts() {
    const e = this.entry;
    const fact = (name, value) => [el("dt", { text: name }), el("dd", { text: value })];
    this.facts.replaceChildren(
      ...fact("Версия", String(e.version ?? "")),
      ...fact("Принят в архив", formatMoment(e.importedAt)),
      ...fact("Файлов", formatCount(e.fileCount)),
    );
  }

  #fieldsSection() {
    const fields = Array.isArray(this.entry.protocolFields)
      ? this.entry.protocolFields.filter((f) => f && typeof f === "object")
      : [];
    const section = el("section", { class: "record-section" }, el("h3", { text: "Поля протокола" }));
    if (fields.length === 0) {
      section.append(el("p", { class: "muted", text: "Значения полей журнала отсутствуют в комплекте." }));
      return section;
    }
    const groups = new Map();
    for (const f of fields) {
      const g = String(f.group ?? "").trim() || "Общие сведения";
      if (!groups.has(g)) groups.set(g, []);
      groups.get(g).push(f);
    }
    for (const [group, list] of groups) {
      const dl = el("dl", { class: "facts" });
      for (const f of list) {
        const shown = fieldDisplay(String(f.key ?? ""), f.value);
        const title = fieldTitle(String(f.key ?? ""), f.label);
        dl.append(
          el("dt", { title: String(f.key ?? ""), class: title.raw ? "raw-key" : undefined, text: title.text }),
          el("dd", { text: valueText(f.value).trim() === "" ? "Пусто" : shown }),
        );
      }
      section.append(el("h4", { text: group }), dl);
    }
    return section;
  }

  // ------------------------------------------------------------ controls

  #opRunning(...names) {
    return this.busy.any(...names);
  }

  #refreshControls() {
    if (!this.open) return;
    const sigOrDestroy = this.#opRunning("signature", "destruction");
    const available = this.sigStatus?.available === true;
    const canSign = available && this.sigStatus?.canSign !== false;
    for (const b of this.dialog.querySelectorAll("[data-doc-action]")) {
      const action = b.dataset.docAction;
      let disabled = sigOrDestroy || !available;
      if (action === "sign" || action === "sign-submit") disabled ||= !canSign;
      if (action === "sign-submit") disabled ||= this.certs?.loading === true;
      b.disabled = disabled;
    }
    const retOrDestroy = this.#opRunning("retention", "destruction");
    if (this.retentionButton) this.retentionButton.disabled = retOrDestroy;
    if (this.destroyButton) this.destroyButton.disabled = retOrDestroy || this.#blockReason() !== "";
    if (this.stateLine)
      this.stateLine.textContent = this.#blockReason() || "Срок хранения истёк. Доступно уничтожение по акту.";
    if (this.issueButton) this.issueButton.disabled = this.#opRunning("export", "destruction");
    for (const form of this.dialog.querySelectorAll("form[data-op]")) {
      const locked = this.#opRunning(...form.dataset.op.split(" "));
      for (const input of form.querySelectorAll("input[type=text]")) input.readOnly = locked;
      // The form's buttons, those in the footer (form=) included.
      for (const b of form.elements) if (b instanceof HTMLButtonElement) b.disabled = locked;
      for (const fs of form.querySelectorAll("fieldset")) fs.disabled = locked;
    }
    if (this.signForm && this.certs) this.certs.setEditable(!this.#opRunning("signature", "destruction"));
    // The one control left live while this dialog signs: its stop.
    const stop = this.signForm?.form.querySelector("[data-sign-cancel]");
    if (stop && this.signing) stop.disabled = this.stopAsked === true;
  }

  #stopSigning(message) {
    if (!this.signing || this.stopAsked) return;
    this.stopAsked = true;
    showLine(message, "Останавливаем подписание.");
    this.#refreshControls();
    callBackend("cancelArchiveSigning").catch(() => {});
  }

  #blockReason() {
    if (!this.entry) return "";
    return destructionBlock(this.entry, {
      now: new Date(),
      exporting: this.busy.has("export"),
      signing: this.busy.has("signature"),
    });
  }

  // ------------------------------------------------------------ retention and destruction

  #renderRetention() {
    const e = this.entry;
    const until = retentionDay(e);
    const r = e.retention;
    const dl = el(
      "dl",
      { class: "facts" },
      el("dt", { text: "Хранить по" }),
      el("dd", { text: until ? formatDay(until) : "Срок не задан" }),
    );
    if (until) {
      dl.append(
        el("dt", { text: "Основание" }),
        el("dd", { text: String(r.basis ?? "") }),
        el("dt", { text: "Кто указал" }),
        el("dd", { text: String(r.actor ?? "") }),
        el("dt", { text: "Когда" }),
        el("dd", { text: formatMoment(r.updatedAt) }),
      );
    }
    this.retentionButton = button(until ? "Изменить срок" : "Задать срок", {
      onclick: () => this.#openRetentionForm(),
    });
    this.destroyButton = button("Оформить уничтожение", {
      class: "button button-danger",
      onclick: () => this.#openDestructionForm(),
    });
    this.stateLine = el("p", { class: "state-line" });
    this.retentionSlot = el("div", {});
    this.retentionSection.replaceChildren(
      el("h3", { text: "Хранение и уничтожение" }),
      dl,
      el("div", { class: "button-row" }, this.retentionButton, this.destroyButton),
      this.stateLine,
      this.retentionSlot,
    );
    this.#refreshControls();
  }

  #closeSectionForm() {
    destroyDropdowns(this.retentionSlot);
    this.retentionSlot.replaceChildren();
  }

  #openRetentionForm() {
    if (this.#opRunning("retention", "destruction")) return;
    this.#closeSectionForm();
    const e = this.entry;
    const until = retentionDay(e);
    const date = textField("Хранить по дату включительно", {
      name: "until",
      placeholder: "ДД.ММ.ГГГГ",
      required: true,
      value: until ? formatDay(until) : "",
    });
    const basis = textField("Основание срока хранения", {
      name: "basis",
      required: true,
      "data-nonblank": true,
      value: e.retention?.basis ?? "",
    });
    const error = line("form-error", "alert");
    const save = el("button", { type: "submit", class: "button button-primary", text: "Сохранить срок" });
    const cancel = button("Отмена", {
      onclick: () => {
        this.#closeSectionForm();
        this.retentionButton.focus();
      },
    });
    const form = el(
      "form",
      { class: "dialog-form", "data-op": "retention destruction" },
      date.wrap,
      basis.wrap,
      statusSlot(error),
      el("div", { class: "button-row dialog-actions" }, cancel, save),
    );
    attachSuggestions(basis.input, "retentionBasis", this.data.suggestions, this.dialog);
    checkedInView(form, () => this.#saveRetention(date.input, basis.input, error));
    this.retentionSlot.replaceChildren(form);
    date.input.focus();
  }

  async #saveRetention(dateInput, basisInput, error) {
    const day = readDay(dateInput.value);
    if (!day) return this.#formError(error, TEXTS.badDate, dateInput);
    const basis = basisInput.value.trim();
    if (!basis) return this.#formError(error, "Укажите основание срока хранения.", basisInput);
    if (this.busy.any("retention", "destruction")) return;
    const session = this.session;
    const id = this.entry.id;
    showLine(error, "");
    this.busy.set("retention");
    try {
      const reply = await callBackend("setArchiveRetention", id, { until: isoDay(day), basis });
      if (!reply || typeof reply !== "object" || !readDay(String(reply.until ?? "")))
        throw new Error(TEXTS.retentionUnconfirmed);
      this.data.localChange();
      this.#applyToSet(id, session, (e) => ({ ...e, retention: reply }));
      this.data.redrawJournal();
      if (this.#live(session)) {
        this.busy.clear("retention");
        this.#renderRetention();
        this.retentionButton.focus();
      }
    } catch (err) {
      const text = failureText("Не удалось сохранить срок хранения.", err);
      if (this.#live(session) && error.isConnected) this.#formError(error, text);
      else this.page.notice.show(text, "error");
    } finally {
      this.busy.clear("retention");
      this.data.reloadShown();
    }
  }

  #openDestructionForm() {
    if (this.#opRunning("retention", "destruction") || this.#blockReason()) return;
    this.#closeSectionForm();
    const e = this.entry;
    const act = textField("Номер акта", { name: "actNumber", required: true, "data-nonblank": true });
    const date = textField("Дата акта", { name: "actDate", required: true, value: formatDay(today()) });
    const basis = textField("Основание уничтожения", { name: "basis", required: true, "data-nonblank": true });
    const confirm = textField(`Введите номер протокола ${e.number ?? ""}`, { name: "confirmNumber", required: true });
    const error = line("form-error", "alert");
    const submit = el("button", {
      type: "submit",
      class: "button button-danger",
      text: "Уничтожить локальный комплект",
    });
    const cancel = button("Отмена", {
      onclick: () => {
        this.#closeSectionForm();
        this.destroyButton.focus();
      },
    });
    const form = el(
      "form",
      { class: "dialog-form", "data-op": "retention destruction" },
      el("p", {
        class: "warning",
        text: "Уничтожение затронет локальный комплект и локальные подписи. Серверный файл и ранее выданные копии сохранятся. Повторная загрузка этой версии будет заблокирована.",
      }),
      act.wrap,
      date.wrap,
      basis.wrap,
      confirm.wrap,
      statusSlot(error),
      el("div", { class: "button-row dialog-actions" }, cancel, submit),
    );
    attachSuggestions(basis.input, "destructionBasis", this.data.suggestions, this.dialog);
    checkedInView(form, () =>
      this.#destroy({ act: act.input, date: date.input, basis: basis.input, confirm: confirm.input }, error),
    );
    this.retentionSlot.replaceChildren(form);
    act.input.focus();
  }

  async #destroy(fields, error) {
    const e = this.entry;
    const reason = this.#blockReason();
    if (reason) return this.#formError(error, reason);
    const actNumber = fields.act.value.trim();
    const basis = fields.basis.value.trim();
    if (!actNumber || !basis)
      return this.#formError(
        error,
        "Укажите номер акта и основание уничтожения.",
        actNumber ? fields.basis : fields.act,
      );
    const actDay = readDay(fields.date.value);
    if (!actDay) return this.#formError(error, TEXTS.badActDate, fields.date);
    if (compareDays(actDay, today()) > 0) return this.#formError(error, TEXTS.futureAct, fields.date);
    const until = retentionDay(e);
    if (!until || compareDays(until, actDay) >= 0) return this.#formError(error, TEXTS.actBeforeRetention, fields.date);
    if (fields.confirm.value !== String(e.number ?? ""))
      return this.#formError(error, "Введите точный номер протокола для подтверждения.", fields.confirm);
    if (this.busy.any("retention", "destruction")) return;
    const session = this.session;
    showLine(error, "");
    this.busy.set("destruction");
    try {
      const reply = await callBackend("destroyArchive", e.id, {
        actNumber,
        actDate: isoDay(actDay),
        basis,
        confirmNumber: fields.confirm.value,
      });
      if (!destroyedKind(reply)) throw new Error(TEXTS.destroyUnconfirmed);
      this.data.localChange();
      this.data.removeEntries([e.id]);
      this.busy.clear("destruction");
      if (this.#live(session)) this.close();
      this.data.redrawJournal();
      this.page.notice.show(`Локальный комплект уничтожен по акту ${actNumber}.`);
    } catch (err) {
      const text = failureText("Не удалось уничтожить комплект.", err);
      if (this.#live(session) && error.isConnected) this.#formError(error, text);
      else this.page.notice.show(text, "error");
    } finally {
      this.busy.clear("destruction");
      this.data.reloadShown();
    }
  }

  // The field to correct gets the focus, and the error line is brought into
  // view beside it.
  #formError(slot, text, field) {
    showLine(slot, text, "error");
    field?.focus({ preventScroll: true });
    // The form's buttons stand just below the line: both come into view.
    slot.closest("form")?.querySelector(".dialog-actions")?.scrollIntoView({ block: "nearest" });
    lineIntoView(slot);
  }

  // ------------------------------------------------------------ documents

  #renderDocuments(message) {
    const e = this.entry;
    const docs = documentsOf(e).filter((d) => d && typeof d === "object");
    const section = this.documentsSection;
    destroyDropdowns(section);
    this.certs?.destroy();
    this.certs = null;
    this.signForm = null;
    const parts = [el("h3", { text: "Документы" })];
    if (docs.length === 0)
      parts.push(el("p", { class: "muted", text: "Список документов отсутствует в сведениях о комплекте." }));
    parts.push(el("p", { class: "muted", text: "При приёме сверены контрольные суммы SHA-256." }));
    if (e.actPresent === false) parts.push(el("p", { class: "muted", text: "Акт пока отсутствует." }));
    const hasScan = docs.some((d) => d.kind === "scan");
    const hasSignature = docs.some((d) => d.kind === "signature");
    this.capability = null;
    const tool = [];
    if (hasScan || hasSignature) {
      this.capability = el("p", { class: "capability", role: "status" });
      tool.push(this.capability);
      if (hasScan) {
        this.restriction = el("p", { class: "warning", hidden: true });
        this.settingsLink = el("a", {
          href: "#settings",
          class: "button",
          hidden: true,
          text: "Открыть настройки архива",
        });
        tool.push(this.restriction, this.settingsLink);
      }
    }
    if (message) parts.push(el("p", { class: "form-message", role: "status", text: message }));
    const signaturesOf = new Map();
    for (const d of docs)
      if (d.kind === "signature" && d.signs) signaturesOf.set(d.signs, [...(signaturesOf.get(d.signs) ?? []), d.path]);
    const list = el("ul", { class: "document-list item-list" });
    for (const doc of docs) list.append(this.#documentItem(doc, signaturesOf.get(doc.path), docs));
    parts.push(list);
    // The signing tool's check comes in after the card is drawn and may add
    // lines and a link: it stands after the documents, so their buttons do
    // not move when it does.
    if (tool.length) parts.push(el("div", { class: "signing-tool" }, ...tool));
    section.replaceChildren(...parts);
    this.#showCapability();
  }

  #documentItem(doc, signatures, docs) {
    const path = String(doc.path ?? "");
    const lines = [];
    lines.push(KIND_LABELS[doc.kind] ?? (doc.kind ? String(doc.kind) : "Тип не указан"));
    if (doc.kind === "signature" && doc.format === CADES) lines.push("CAdES-X Long Type 1");
    if (doc.local) lines.push("Добавлена в локальном архиве");
    if (doc.kind === "signature") lines.push(`Оригинал: ${doc.signs ? doc.signs : "Связь не указана"}`);
    if (signatures?.length) lines.push(`Файлы подписи: ${signatures.join(", ")}`);
    if (doc.sha256) lines.push(`SHA-256 ${doc.sha256}`);
    if (doc.signedBy) lines.push(`Подписал: ${doc.signedBy}`);
    if (doc.signedAt) lines.push(`Время подписи: ${formatMoment(doc.signedAt)}`);
    if (doc.thumbprint) lines.push(`Отпечаток сертификата ${doc.thumbprint}`);
    const item = el(
      "li",
      { class: "document-item", "data-path": path },
      el(
        "p",
        { class: "document-path" },
        el("span", { class: "doc-kind", "data-kind": String(doc.kind ?? ""), "aria-hidden": "true" }),
        el("span", { text: path }),
      ),
      ...lines.map((t) => el("p", { class: "document-line", text: t })),
    );
    if (doc.kind === "signature" && doc.signs) {
      const result = el("p", { class: "check-result", role: "status", hidden: true });
      const check = button("Проверить подпись", {
        "data-doc-action": "check",
        onclick: () => this.#check(doc, false, item),
      });
      const online = button("Повторить проверку с сетью", {
        "data-doc-action": "check",
        hidden: true,
        onclick: () => this.#check(doc, true, item),
      });
      // The outcome has its place under the buttons from the start: the
      // documents under it stay where they are when it comes.
      item.append(el("div", { class: "button-row" }, check, online), statusSlot(result));
      const remembered = this.checks.get(path);
      if (remembered) {
        showLine(result, remembered.text, remembered.tone);
        online.hidden = !remembered.network;
      }
      item.check = { result, online };
    }
    if (doc.kind === "scan") {
      const sign = button("Подписать скан", {
        "data-doc-action": "sign",
        onclick: () => this.#openSignForm(doc, item, sign, docs),
      });
      item.append(sign);
    }
    return item;
  }

  async #loadSignatureStatus() {
    const session = this.session;
    let status;
    try {
      const reply = await callBackend("getSignatureStatus");
      if (!reply || typeof reply !== "object" || typeof reply.available !== "boolean")
        throw new Error("Приложение не вернуло состояние средства подписи.");
      status = reply;
    } catch (err) {
      status = { available: false, message: failureText("Не удалось проверить доступность средства подписи.", err) };
    }
    if (!this.#live(session)) return;
    this.sigStatus = status;
    this.#showCapability();
  }

  #showCapability() {
    if (!this.capability) return;
    const s = this.sigStatus;
    if (s === undefined) {
      showLine(this.capability, "Проверяем доступность средств электронной подписи.");
    } else {
      const text =
        (typeof s.message === "string" && s.message) ||
        (s.available
          ? `${s.name || "Средство электронной подписи"} доступно.`
          : "Средство электронной подписи недоступно.");
      showLine(this.capability, text, s.available ? "good" : "warn");
      if (this.restriction) {
        const restricted = s.available && s.canSign === false;
        showLine(
          this.restriction,
          restricted ? s.signingMessage || "Проверьте настройки способа усиления электронной подписи." : "",
        );
        this.settingsLink.hidden = !restricted;
      }
    }
    this.#refreshControls();
  }

  async #check(doc, online, item) {
    const { result, online: onlineButton } = item.check;
    if (this.sigStatus?.available !== true || this.busy.any("signature", "destruction")) return;
    if (online && !this.checks.get(doc.path)?.network) return;
    const session = this.session;
    const id = this.entry.id;
    this.busy.set("signature");
    showLine(result, online ? "Проверяем подпись с разрешённым доступом к сети." : "Проверяем подпись.", "neutral");
    let outcome;
    try {
      const reply = await callBackend("verifyArchiveSignature", id, doc.signs, doc.path, online);
      if (!reply || typeof reply !== "object" || typeof reply.state !== "string")
        throw new Error("Приложение не вернуло результат проверки.");
      const suffix = reply.provider ? ` Средство проверки: ${reply.provider}.` : "";
      if (reply.state === "integrity_only") {
        outcome = {
          tone: "warn",
          text: `Целостность проверена. Доверие к сертификату не подтверждено.${suffix}`,
          network: true,
        };
      } else {
        const tone =
          reply.state === "valid" || reply.state === "verified"
            ? "good"
            : reply.state === "invalid"
              ? "error"
              : statusTone(reply.state);
        const text = `${(typeof reply.message === "string" && reply.message) || `Результат проверки: ${reply.state}.`}${suffix}`;
        outcome = { tone, text, network: networkAllowed(reply.state, reply.chainError, reply.message) };
      }
    } catch (err) {
      const text = failureText("Не удалось проверить подпись.", err);
      outcome = { tone: "error", text, network: CHAIN_HINT.test(text) };
    } finally {
      this.busy.clear("signature");
    }
    if (!this.#live(session)) return;
    this.checks.set(doc.path, outcome);
    if (result.isConnected) {
      showLine(result, outcome.text, outcome.tone);
      onlineButton.hidden = !outcome.network;
    }
  }

  #openSignForm(doc, item, signButton) {
    const s = this.sigStatus;
    if (s?.available !== true || s.canSign === false || this.busy.any("signature", "destruction")) return;
    this.#closeSignForm(false);
    signButton.hidden = true;
    const certs = new CertificateBlock();
    const method = signatureMethod(this.page.state.settings);
    const note =
      method === "local"
        ? "КриптоПро проверяет цепочку сертификата и получает метку времени по сети. Скан остаётся на этом компьютере."
        : `Выбран способ усиления «${METHOD_LABELS[method]}». ${REMOTE_NOTE}`;
    const error = line("form-error", "alert");
    const message = line("form-message", "status");
    const submit = el("button", {
      type: "submit",
      class: "button button-primary",
      "data-doc-action": "sign-submit",
      text: "Подписать",
    });
    // «Отмена» stops a signing under way (a tool waiting for a PIN, say),
    // else closes the form.
    const cancel = button("Отмена", {
      "data-sign-cancel": "",
      onclick: () => (this.signing ? this.#stopSigning(message) : this.#closeSignForm(true)),
    });
    const form = el(
      "form",
      { class: "dialog-form sign-form", "data-op": "signature destruction" },
      certs.root,
      el("p", { class: "field-hint", text: `Формат подписи CAdES-X Long Type 1. ${note}` }),
      statusSlot(error, message),
      el("div", { class: "button-row dialog-actions" }, cancel, submit),
    );
    form.noValidate = true;
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      this.#sign(doc, certs, error, message);
    });
    watchFields(form);
    item.append(form);
    this.signForm = { form, signButton, certs };
    this.certs = certs;
    certs.load().finally(() => this.#refreshControls());
    this.#refreshControls();
  }

  #closeSignForm(focus) {
    if (!this.signForm) return;
    const { form, signButton, certs } = this.signForm;
    certs.destroy();
    destroyDropdowns(form);
    form.remove();
    signButton.hidden = false;
    if (focus) signButton.focus();
    this.signForm = null;
    this.certs = null;
  }

  async #sign(doc, certs, error, message) {
    const s = this.sigStatus;
    if (s?.available !== true || s.canSign === false || certs.loading || this.busy.any("signature", "destruction"))
      return;
    const chosen = certs.chosen();
    if (chosen.error) {
      showLine(error, chosen.error, "error");
      (chosen.field.tomselect ?? chosen.field).focus();
      return;
    }
    showLine(error, "");
    const e = this.entry;
    const format = typeof s.format === "string" && s.format ? s.format : "";
    const already = documentsOf(e).some(
      (d) =>
        d?.kind === "signature" &&
        d.local &&
        d.signs === doc.path &&
        String(d.thumbprint ?? "").toUpperCase() === chosen.thumbprint &&
        (!format || d.format === format),
    );
    if (already) {
      showLine(message, "Этот скан уже подписан выбранным сертификатом.");
      return;
    }
    const session = this.session;
    const id = e.id;
    this.signing = true;
    this.stopAsked = false;
    this.busy.set("signature");
    let text;
    let tone = "";
    let added = null;
    try {
      const reply = await callBackend("signArchiveScan", id, doc.path, { thumbprint: chosen.thumbprint });
      if (
        !reply ||
        typeof reply !== "object" ||
        reply.kind !== "signature" ||
        reply.signs !== doc.path ||
        typeof reply.path !== "string" ||
        !reply.path
      ) {
        throw new Error("Приложение не вернуло файл подписи.");
      }
      if (format && reply.format !== format) throw new Error("Приложение не подтвердило формат подписи.");
      added = reply;
      text = "Локальная подпись сохранена.";
    } catch (err) {
      text = failureText("Не удалось подписать скан.", err);
      tone = "error";
    } finally {
      this.signing = false;
      this.stopAsked = false;
      this.busy.clear("signature");
    }
    if (added) {
      this.#applyToSet(id, session, (set) => withDocument(set, added));
      this.data.redrawJournal();
      if (this.data.journalLoading()) this.data.reloadJournal();
    }
    if (!this.#live(session) || this.entry.id !== id) {
      this.page.notice.show(text, tone || "");
      return;
    }
    if (added) {
      this.#renderFacts();
      this.#renderDocuments(text);
      this.documentsSection.querySelector(`[data-path="${CSS.escape(doc.path)}"] [data-doc-action=sign]`)?.focus();
    } else if (error.isConnected) {
      // «Останавливаем подписание.» is over: the outcome takes its place.
      showLine(message, "");
      this.#formError(error, text);
    }
  }

  // ------------------------------------------------------------ issue

  #renderFooter() {
    this.issueForm?.remove();
    this.issueForm = null;
    this.issueButton = button("Оформить выдачу", {
      class: "button button-primary",
      onclick: () => this.#openIssueForm(),
    });
    this.footer.replaceChildren(this.issueButton);
    this.#refreshControls();
  }

  #openIssueForm() {
    if (this.busy.any("export", "destruction")) return;
    const recipient = textField("Получатель", {
      name: "recipient",
      required: true,
      "data-nonblank": true,
      maxlength: 200,
    });
    const basis = textField("Основание выдачи", {
      name: "basis",
      required: true,
      "data-nonblank": true,
      maxlength: 500,
    });
    const error = line("form-error", "alert");
    const message = line("form-message", "status");
    const composition = new CompositionBlock([issuableKinds(this.entry)], () => {
      if (error.textContent === NO_DOCUMENT_CHOSEN) showLine(error, "");
    });
    const formId = `issue-form-${++issueFormSeq}`;
    const submit = el("button", {
      type: "submit",
      class: "button button-primary",
      form: formId,
      text: "Сохранить копию ZIP",
    });
    const cancel = button("Отмена", {
      form: formId,
      onclick: () => {
        this.#renderFooter();
        this.issueButton.focus();
      },
    });
    const form = el(
      "form",
      { class: "dialog-form", id: formId, "data-op": "export destruction" },
      recipient.wrap,
      basis.wrap,
      composition.root,
      statusSlot(error, message),
    );
    attachSuggestions(recipient.input, "issueRecipient", this.data.suggestions, this.dialog);
    attachSuggestions(basis.input, "issueBasis", this.data.suggestions, this.dialog);
    checkedInView(form, () => this.#issue(recipient.input, basis.input, composition, error, message));
    // The form goes under the card's contents, in its one scroll area, and
    // is brought into view whole where it fits; its buttons take the place
    // of «Оформить выдачу» in the card's footer, always in view.
    this.issueButton = null;
    this.footer.replaceChildren(el("div", { class: "button-row dialog-actions" }, cancel, submit));
    this.issueForm = form;
    this.body.append(form);
    form.scrollIntoView({ block: "nearest" });
    recipient.input.focus({ preventScroll: true });
  }

  async #issue(recipientInput, basisInput, composition, error, message) {
    const recipient = recipientInput.value.trim();
    const basis = basisInput.value.trim();
    if (!recipient || !basis)
      return this.#formError(error, "Укажите получателя и основание выдачи.", recipient ? basisInput : recipientInput);
    const chosen = composition.request();
    if (chosen.error) return this.#formError(error, chosen.error, chosen.field);
    if (this.busy.any("export", "destruction")) return;
    const session = this.session;
    const request = { recipient, basis };
    if (chosen.documents) request.documents = chosen.documents;
    showLine(error, "");
    showLine(message, "");
    this.busy.set("export");
    try {
      const reply = await callBackend("exportArchive", this.entry.id, request);
      if (!reply || typeof reply !== "object" || typeof reply.path !== "string")
        throw new Error("Приложение не вернуло результат сохранения.");
      if (reply.path === "") {
        this.busy.clear("export");
        if (this.#live(session)) showLine(message, TEXTS.saveCancelled);
        else this.page.notice.show(TEXTS.saveCancelled);
        return;
      }
      if (!reply.issueId) throw new Error(TEXTS.issueUnconfirmed);
      this.data.localChange();
      this.busy.clear("export");
      if (this.#live(session)) this.close();
      this.page.notice.show(`Копия сохранена: ${reply.path}. Выдача зарегистрирована.`);
      this.data.reloadEvents();
    } catch (err) {
      const text = failureText("Не удалось оформить выдачу.", err);
      if (this.#live(session) && error.isConnected) this.#formError(error, text);
      else this.page.notice.show(text, "error");
    } finally {
      this.busy.clear("export");
    }
  }
}
