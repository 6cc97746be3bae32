// Work on the journal's selection: the batch menu, the batch dialog
// (retention, issue, destruction; one call per set, strictly in list order)
// and bulk signing (a plan, then one signing call with its ticket).
import { el, holdDialogBottom, keyName } from "../dom.js";
import { withDocument } from "./archive_data.js";
import {
  compareDays,
  destructionBlock,
  formatDay,
  isoDay,
  issuableKinds,
  readDay,
  retentionDay,
  today,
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
  statusSlot,
  signatureMethod,
  textField,
  trapEscape,
  workspaceFallback,
} from "./dialog_parts.js";
import { destroyDropdowns } from "./forms.js";
import { closeAsking, watchFields } from "../typed_input.js";
import { setLabel } from "./journal_rows.js";
import { callBackend, failureText } from "./page_state.js";
import { TEXTS, destroyedKind } from "./record_dialog.js";

export const OPERATION_MARKERS = [
  "signature",
  "retention",
  "destruction",
  "export",
  "archive-transfer",
  "archive-batch",
];

const MODES = {
  retention: {
    title: "Указать срок хранения",
    submit: "Сохранить срок",
    success: "Срок обновлён",
    failure: "Не удалось сохранить срок.",
    icon: "calendar",
  },
  issue: {
    title: "Оформить выдачу",
    submit: "Сохранить копии",
    success: "Копий сохранено",
    failure: "Не удалось оформить выдачу.",
    icon: "download",
  },
  destruction: {
    title: "Оформить уничтожение",
    submit: "Уничтожить локальные комплекты",
    success: "Комплекты уничтожены",
    failure: "Не удалось уничтожить комплект.",
    icon: "trash",
  },
};

// The reason a write-off of lost sets starts with; the user may edit it.
const LOSS_BASIS = "Утрата: комплект отсутствует в папке архива";
const PLAN_REFUSED = "Приложение не вернуло список для подтверждения.";
const RESULT_REFUSED = "Приложение не вернуло результаты подписания.";
const RESULT_STATUS = { signed: "Подписан", alreadySigned: "Уже подписан", failed: "Ошибка", canceled: "Отменён" };

const whole = (v) => Number.isSafeInteger(v) && v >= 0;

// Whether a plan may be used for the requested ids (see the checks below).
export function planAcceptable(plan, ids) {
  if (!plan || typeof plan !== "object" || typeof plan.token !== "string" || !Array.isArray(plan.entries)) return false;
  if (!whole(plan.toSign) || !whole(plan.alreadySigned)) return false;
  const wanted = new Set(ids);
  const seen = new Set();
  let ready = 0;
  let already = 0;
  for (const entry of plan.entries) {
    if (!entry || typeof entry !== "object" || !wanted.has(entry.id) || seen.has(entry.id)) return false;
    seen.add(entry.id);
    if (!Array.isArray(entry.scans)) return false;
    for (const scan of entry.scans) {
      if (!scan || typeof scan.path !== "string" || scan.path === "") return false;
      if (scan.status === "ready") ready++;
      else if (scan.status === "alreadySigned") already++;
      else return false;
    }
  }
  if (ready !== plan.toSign || already !== plan.alreadySigned) return false;
  return plan.toSign === 0 || plan.token !== "";
}

export function signingResultAcceptable(result) {
  return (
    result &&
    typeof result === "object" &&
    Array.isArray(result.results) &&
    whole(result.signed) &&
    whole(result.alreadySigned) &&
    whole(result.failed) &&
    whole(result.canceled)
  );
}

// The signature a result brings, when it belongs to the result's path.
export function resultSignature(result) {
  const s = result?.signature;
  return s &&
    typeof s === "object" &&
    s.kind === "signature" &&
    s.signs === result.path &&
    s.format === "cades-x-long-type-1" &&
    typeof s.path === "string" &&
    s.path
    ? s
    : null;
}

export class BatchDialogs {
  constructor(page, data) {
    this.page = page;
    this.data = data;
    this.batch = null;
    this.bulk = null;
    this.batchDialog = dialogElement("archive-batch-dialog");
    this.bulkDialog = dialogElement("bulk-signature-dialog");
    trapEscape(this.batchDialog, () => {
      if (!this.batch?.running) closeAsking(this.batchDialog, () => this.closeBatch());
    });
    trapEscape(this.bulkDialog, () => {
      if (this.bulk?.phase !== "signing") closeAsking(this.bulkDialog, () => this.closeBulk());
    });
  }

  get open() {
    return this.batchDialog.open || this.bulkDialog.open;
  }

  get busy() {
    return this.page.busy;
  }

  // A fragment change: the batch dialog closes unless it runs, bulk
  // signing unless it signs.
  closeForRoute() {
    if (this.batchDialog.open && !this.batch?.running) this.closeBatch({ restore: false });
    if (this.bulkDialog.open && this.bulk?.phase !== "signing") this.closeBulk({ restore: false });
    this.menu?.close(false);
  }

  selectedSets() {
    const ids = this.data.selected;
    return (this.data.entries ?? []).filter((e) => ids.has(e.id));
  }

  // ------------------------------------------------------------ menu

  // The toolbar's "Меню" button with its menu of items.
  menuElement() {
    const opener = button("Меню", {
      class: "button batch-menu-button",
      "aria-haspopup": "menu",
      "aria-expanded": "false",
    });
    const items = [
      ["Подписать выбранные", () => this.openBulk(opener), true],
      ["Указать срок хранения", () => this.openBatch("retention", opener), true],
      ["Оформить выдачу", () => this.openBatch("issue", opener), true],
      ["Оформить уничтожение", () => this.openBatch("destruction", opener), true],
      null,
      ["Показать список на подписание", () => this.onList?.("signing"), false],
      ["Показать список на уничтожение", () => this.onList?.("destruction"), false],
    ];
    const menu = el("div", { class: "batch-menu", role: "menu", hidden: true });
    const entries = [];
    for (const item of items) {
      if (!item) {
        menu.append(el("div", { role: "separator", class: "menu-separator" }));
        continue;
      }
      const [label, run, needsSelection] = item;
      const menuItem = el("button", {
        type: "button",
        role: "menuitem",
        class: "menu-item",
        tabindex: "-1",
        text: label,
      });
      menuItem.addEventListener("click", () => {
        if (menuItem.getAttribute("aria-disabled") === "true") return;
        close(false);
        run();
      });
      entries.push({ el: menuItem, needsSelection });
      menu.append(menuItem);
    }
    const items$ = () => entries.map((e) => e.el);
    const refresh = () => {
      const blocked = this.data.selected.size === 0 || this.busy.any(...OPERATION_MARKERS);
      for (const e of entries) e.el.setAttribute("aria-disabled", String(e.needsSelection && blocked));
    };
    const place = () => {
      const box = opener.getBoundingClientRect();
      const height = menu.offsetHeight;
      const width = menu.offsetWidth;
      let top = box.bottom + 2;
      if (top + height > window.innerHeight - 4 && box.top - 2 - height >= 4) top = box.top - 2 - height;
      menu.style.position = "fixed";
      menu.style.top = `${Math.max(4, Math.min(top, window.innerHeight - 4 - height))}px`;
      menu.style.left = `${Math.max(4, Math.min(box.left, window.innerWidth - 4 - width))}px`;
    };
    const outside = (event) => {
      if (!wrap.contains(event.target)) close(false);
    };
    const openMenu = (at) => {
      refresh();
      menu.hidden = false;
      opener.setAttribute("aria-expanded", "true");
      place();
      document.addEventListener("pointerdown", outside, true);
      const list = items$();
      list[at === "last" ? list.length - 1 : 0]?.focus();
    };
    const close = (focusOpener) => {
      if (menu.hidden) return;
      menu.hidden = true;
      opener.setAttribute("aria-expanded", "false");
      document.removeEventListener("pointerdown", outside, true);
      if (focusOpener) opener.focus();
    };
    opener.addEventListener("click", () => (menu.hidden ? openMenu("first") : close(false)));
    opener.addEventListener("keydown", (event) => {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        openMenu(event.key === "ArrowDown" ? "first" : "last");
      }
    });
    menu.addEventListener("keydown", (event) => {
      const list = items$();
      const at = list.indexOf(document.activeElement);
      let next = null;
      if (event.key === "ArrowDown") next = (at + 1) % list.length;
      else if (event.key === "ArrowUp") next = (at - 1 + list.length) % list.length;
      else if (event.key === "Home") next = 0;
      else if (event.key === "End") next = list.length - 1;
      else if (event.key === "Escape") {
        event.preventDefault();
        close(true);
        return;
      } else if (keyName(event) === "Tab") {
        close(false);
        return;
      }
      if (next !== null) {
        event.preventDefault();
        list[next].focus();
      }
    });
    const wrap = el("div", { class: "batch-menu-wrap" }, opener, menu);
    this.menu = { close, opener };
    return wrap;
  }

  // ------------------------------------------------------------ batch dialog

  // The destruction act for sets missing from the archive folder (the
  // status's `lostSets`: id, number, version): it writes them off, reason
  // their loss.
  openLostWriteOff(sets, opener) {
    const lost = (Array.isArray(sets) ? sets : []).filter((s) => s && typeof s.id === "string" && s.id);
    if (lost.length) this.openBatch("destruction", opener, lost);
  }

  openBatch(mode, opener, lostSets = null) {
    if (this.busy.any(...OPERATION_MARKERS) || this.open) return;
    const lost = lostSets !== null;
    const sets = lost ? lostSets : this.selectedSets();
    if (sets.length === 0) return;
    const m = MODES[mode];
    const confirmation = sets.length === 1 ? String(sets[0].number || sets[0].id || "") : `УНИЧТОЖИТЬ ${sets.length}`;
    const b = { mode, sets, opener, lost, running: false, done: false, stop: false, blocked: false, confirmation };
    this.batch = b;
    const d = this.batchDialog;
    const titleId = "archive-batch-title";
    d.setAttribute("aria-labelledby", titleId);
    const title = el(
      "h2",
      { id: titleId, class: mode === "destruction" ? "danger" : "" },
      el("span", { class: "dialog-icon", "data-icon": m.icon, "aria-hidden": "true" }),
      m.title,
    );
    const list = el(
      "details",
      { class: "batch-sets", open: mode === "destruction" },
      el("summary", { text: lost ? `Утрачено комплектов: ${sets.length}` : `Выбрано комплектов: ${sets.length}` }),
      el("ul", {}, ...sets.map((s) => el("li", { text: setLabel(s) }))),
    );
    b.fields = el("div", { class: "batch-fields" });
    b.progress = line("batch-progress", "status");
    b.error = line("batch-error", "alert");
    b.results = el("ul", { class: "batch-results", hidden: true });
    b.cancel = button("Отмена", { onclick: () => closeAsking(d, () => this.closeBatch()) });
    b.stopButton = button("Остановить после текущего", { hidden: true, onclick: () => this.#requestStop() });
    b.submit = el("button", {
      type: "submit",
      class: mode === "destruction" ? "button button-danger" : "button button-primary",
      text:
        mode === "issue" && sets.length === 1 ? "Сохранить копию" : lost ? "Списать утраченные комплекты" : m.submit,
    });
    const form = el(
      "form",
      { class: "dialog-form batch-form" },
      el("div", { class: "dialog-body" }, list, b.fields, b.progress, b.error, b.results),
      el("footer", { class: "dialog-footer" }, b.cancel, b.stopButton, b.submit),
    );
    form.noValidate = true;
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      this.#runBatch();
    });
    b.form = form;
    d.replaceChildren(title, form);
    this.#batchFields(b);
    b.typed = watchFields(form);
    if (mode === "destruction" && !lost) {
      const now = new Date();
      const blocked = sets
        .map((s) => ({
          s,
          reason: destructionBlock(s, { now, exporting: this.busy.has("export"), signing: this.busy.has("signature") }),
        }))
        .filter((x) => x.reason);
      if (blocked.length) {
        b.blocked = true;
        b.results.replaceChildren(
          ...blocked.map(({ s, reason }) => el("li", {}, el("strong", { text: setLabel(s) }), ` ${reason}`)),
        );
        b.results.hidden = false;
        showLine(b.error, "Снимите отметки с этих комплектов и откройте форму снова.", "error");
        b.submit.disabled = true;
      }
    }
    d.showModal();
    holdDialogBottom(d);
    if (mode === "destruction") b.cancel.focus();
    else b.fields.querySelector("input")?.focus();
  }

  #batchFields(b) {
    const sets = b.sets;
    const one = sets.length === 1 ? sets[0] : null;
    const d = this.batchDialog;
    const suggest = (input, key) => attachSuggestions(input, key, this.data.suggestions, d);
    b.inputs = {};
    if (b.mode === "retention") {
      const until = one ? retentionDay(one) : null;
      const date = textField("Хранить по дату включительно", {
        name: "until",
        placeholder: "ДД.ММ.ГГГГ",
        required: true,
        value: until ? formatDay(until) : "",
      });
      const basis = textField("Основание срока хранения", {
        name: "basis",
        required: true,
        maxlength: 500,
        value: one?.retention?.basis ?? "",
      });
      suggest(basis.input, "retentionBasis");
      b.inputs = { until: date.input, basis: basis.input };
      b.fields.append(date.wrap, basis.wrap);
    } else if (b.mode === "issue") {
      const recipient = textField("Получатель", { name: "recipient", required: true, maxlength: 200 });
      const basis = textField("Основание выдачи", { name: "basis", required: true, maxlength: 500 });
      suggest(recipient.input, "issueRecipient");
      suggest(basis.input, "issueBasis");
      b.composition = new CompositionBlock(sets.map(issuableKinds), () => {
        if (b.error.textContent === NO_DOCUMENT_CHOSEN) showLine(b.error, "");
      });
      b.inputs = { recipient: recipient.input, basis: basis.input };
      b.fields.append(recipient.wrap, basis.wrap, b.composition.root);
    } else {
      const act = textField("Номер акта", { name: "actNumber", required: true, maxlength: 200 });
      const date = textField("Дата акта", { name: "actDate", required: true, value: formatDay(today()) });
      const basis = textField("Основание уничтожения", {
        name: "basis",
        required: true,
        maxlength: 500,
        value: b.lost ? LOSS_BASIS : "",
      });
      const confirm = textField(`Для подтверждения введите «${b.confirmation}»`, {
        name: "confirmation",
        required: true,
      });
      suggest(basis.input, "destructionBasis");
      b.inputs = { actNumber: act.input, actDate: date.input, basis: basis.input, confirmation: confirm.input };
      b.fields.append(
        act.wrap,
        date.wrap,
        basis.wrap,
        confirm.wrap,
        el("p", {
          class: "warning",
          text: b.lost
            ? "Этих комплектов нет в папке архива. Акт спишет их как утраченные, и архив перестанет их требовать; если сервер выдаст такой комплект снова, синхронизация примет его."
            : "Операция уничтожит локальные комплекты и локальные подписи. Повторный приём этих версий будет заблокирован.",
        }),
      );
    }
  }

  // The checks before a run: {request} or {error, field}.
  #batchCheck(b) {
    const i = b.inputs;
    const basis = i.basis.value.trim();
    if (!basis) return { error: "Укажите основание.", field: i.basis };
    if (b.mode === "retention") {
      const day = readDay(i.until.value);
      if (!day) return { error: TEXTS.badDate, field: i.until };
      return { request: { until: isoDay(day), basis } };
    }
    if (b.mode === "issue") {
      const recipient = i.recipient.value.trim();
      if (!recipient) return { error: "Укажите получателя выдачи.", field: i.recipient };
      const chosen = b.composition.request();
      if (chosen.error) return chosen;
      const request = { recipient, basis };
      if (chosen.documents) request.documents = chosen.documents;
      return { request };
    }
    const actNumber = i.actNumber.value.trim();
    if (!actNumber) return { error: "Укажите номер акта.", field: i.actNumber };
    const actDay = readDay(i.actDate.value);
    if (!actDay) return { error: TEXTS.badActDate, field: i.actDate };
    if (compareDays(actDay, today()) > 0) return { error: TEXTS.futureAct, field: i.actDate };
    if (i.confirmation.value !== b.confirmation)
      return { error: "Введите точный текст подтверждения.", field: i.confirmation };
    for (const s of b.lost ? [] : b.sets) {
      const until = retentionDay(s);
      if (!until || compareDays(until, actDay) >= 0)
        return { error: "Дата акта должна быть позже срока хранения каждого выбранного комплекта.", field: i.actDate };
    }
    return { request: { actNumber, actDate: isoDay(actDay), basis } };
  }

  #setRunning(b, running) {
    b.running = running;
    b.cancel.disabled = running;
    b.submit.disabled = running || b.blocked;
    b.composition?.setDisabled(running);
    for (const input of b.fields.querySelectorAll("input[type=text]")) input.readOnly = running;
    b.stopButton.hidden = !(running && b.sets.length >= 2);
  }

  #requestStop() {
    const b = this.batch;
    if (!b?.running) return;
    b.stop = true;
    b.stopButton.textContent = "Завершаем текущую операцию…";
    b.stopButton.disabled = true;
  }

  async #runBatch() {
    const b = this.batch;
    if (!b || b.blocked || b.running || b.done || this.busy.any(...OPERATION_MARKERS)) return;
    const check = this.#batchCheck(b);
    if (check.error) {
      showLine(b.error, check.error, "error");
      check.field?.focus();
      return;
    }
    showLine(b.error, "");
    const m = MODES[b.mode];
    this.busy.set("archive-batch");
    this.#setRunning(b, true);
    const total = b.sets.length;
    const failures = [];
    const retained = new Map();
    const destroyed = [];
    let successes = 0;
    let handled = 0;
    let folder = null;
    let firstPath = null;
    let cancelled = false;
    try {
      if (b.mode === "issue" && total >= 2) {
        const chosen = await callBackend("chooseDirectory");
        if (chosen === null || chosen === undefined || chosen === "") {
          showLine(b.progress, "Выбор папки отменён.");
          cancelled = true;
          return;
        }
        if (typeof chosen !== "string") throw new Error("Система не вернула путь к выбранной папке.");
        folder = chosen;
      }
      for (const set of b.sets) {
        if (b.stop) break;
        showLine(b.progress, `Обрабатываем комплект ${handled + 1} из ${total}.`);
        try {
          if (b.mode === "retention") {
            const reply = await callBackend("setArchiveRetention", set.id, check.request);
            if (!reply || typeof reply !== "object" || reply.until !== check.request.until)
              throw new Error(TEXTS.retentionUnconfirmed);
            retained.set(set.id, reply);
          } else if (b.mode === "destruction") {
            const reply = await callBackend("destroyArchive", set.id, {
              ...check.request,
              confirmNumber: String((b.lost ? set.number || set.id : set.number) ?? ""),
              ...(b.lost ? { lost: true } : {}),
            });
            if (!destroyedKind(reply)) throw new Error(TEXTS.destroyUnconfirmed);
            destroyed.push(set.id);
          } else {
            const reply =
              folder !== null
                ? await callBackend("exportArchiveToDirectory", set.id, folder, check.request)
                : await callBackend("exportArchive", set.id, check.request);
            if (folder === null && reply && typeof reply === "object" && reply.path === "") {
              showLine(b.progress, TEXTS.saveCancelled);
              cancelled = true;
              return;
            }
            if (!reply || typeof reply !== "object" || typeof reply.path !== "string" || !reply.issueId)
              throw new Error(TEXTS.issueUnconfirmed);
            firstPath ??= reply.path;
          }
          successes++;
        } catch (err) {
          failures.push({ set, text: failureText(m.failure, err) });
          handled++;
          if (b.mode === "destruction") break;
          continue;
        }
        handled++;
      }
      b.done = true;
      // What was typed has been used: the form gives way to the results.
      b.typed.stop();
      const rest = total - handled;
      let summary = `${m.success}: ${successes}. Ошибок: ${failures.length}. Не обработано: ${rest}.`;
      if (folder !== null) summary += ` Папка: ${folder}.`;
      else if (b.mode === "issue" && successes > 0 && firstPath) summary += ` Файл: ${firstPath}.`;
      showLine(b.progress, summary);
      b.fields.hidden = true;
      b.submit.hidden = true;
      b.results.replaceChildren(
        ...failures.map(({ set, text }) => el("li", {}, el("strong", { text: setLabel(set) }), ` ${text}`)),
      );
      b.results.hidden = failures.length === 0;
    } catch (err) {
      showLine(b.progress, "");
      showLine(b.error, failureText(m.failure, err), "error");
    } finally {
      if (successes > 0 || b.done) {
        this.data.localChange();
        for (const [id, retention] of retained) this.data.updateEntry(id, (e) => ({ ...e, retention }));
        if (destroyed.length && !b.lost) this.data.removeEntries(destroyed);
        this.data.redrawJournal();
        if (b.lost) this.onLostWrittenOff?.();
      }
      this.busy.clear("archive-batch");
      this.#setRunning(b, false);
      b.stopButton.hidden = true;
      if (b.done) {
        b.cancel.textContent = "Закрыть";
        b.cancel.focus();
      } else if (cancelled) {
        b.cancel.textContent = "Отмена";
      }
    }
  }

  closeBatch({ restore = true } = {}) {
    const b = this.batch;
    if (!this.batchDialog.open || b?.running) return;
    destroyDropdowns(this.batchDialog);
    this.batchDialog.close();
    this.batchDialog.replaceChildren();
    this.batch = null;
    if (b?.done) this.data.reloadShown();
    if (restore) restoreFocus(b?.opener, workspaceFallback);
  }

  // ------------------------------------------------------------ bulk signing

  async openBulk(opener) {
    if (this.data.selected.size === 0 || this.open || this.busy.any(...OPERATION_MARKERS)) return;
    const ids = [...this.data.selected];
    const s = { ids, opener, phase: "loading", canSign: false, plan: null, thumbprint: "" };
    this.bulk = s;
    const d = this.bulkDialog;
    const method = signatureMethod(this.page.state.settings);
    d.setAttribute("aria-labelledby", "bulk-signature-title");
    s.summary = el("p", { class: "bulk-summary", role: "status" });
    s.certs = new CertificateBlock();
    s.planBlock = el("div", { class: "bulk-plan", hidden: true });
    s.error = line("dialog-error", "alert");
    s.cancel = button("Отмена", {
      onclick: () => (s.phase === "signing" ? this.#bulkStop() : closeAsking(d, () => this.closeBulk())),
    });
    s.back = button("Назад", { hidden: true, onclick: () => this.#bulkBack() });
    s.check = el("button", { type: "submit", class: "button button-primary", text: "Проверить список" });
    s.confirm = button("Подписать сканы", {
      class: "button button-primary",
      hidden: true,
      onclick: () => this.#bulkSign(),
    });
    s.form = el(
      "form",
      { class: "dialog-form" },
      el(
        "div",
        { class: "dialog-body" },
        el("p", { text: `Выбрано комплектов ${ids.length}. Формат подписи CAdES-X Long Type 1.` }),
        el("p", {
          text: `Способ усиления «${METHOD_LABELS[method]}». ${method === "local" ? "" : REMOTE_NOTE}`.trimEnd(),
        }),
        statusSlot(s.summary),
        s.certs.root,
        s.planBlock,
        s.error,
      ),
      el("footer", { class: "dialog-footer" }, s.cancel, s.back, s.check, s.confirm),
    );
    s.form.noValidate = true;
    s.form.addEventListener("submit", (event) => {
      event.preventDefault();
      this.#bulkPlan();
    });
    d.replaceChildren(el("h2", { id: "bulk-signature-title", text: "Массовое подписание сканов" }), s.form);
    s.typed = watchFields(s.form);
    this.#bulkPhase("loading");
    showLine(s.summary, "Проверяем доступность средств электронной подписи.");
    d.showModal();
    holdDialogBottom(d);
    s.cancel.focus();
    try {
      const status = await callBackend("getSignatureStatus");
      if (this.bulk !== s) return;
      s.canSign = status?.available === true && status.canSign !== false;
      if (!s.canSign)
        showLine(s.summary, status?.signingMessage || status?.message || "Средство электронной подписи недоступно.");
      else showLine(s.summary, "");
    } catch (err) {
      if (this.bulk !== s) return;
      showLine(s.summary, failureText("Не удалось проверить доступность средства подписи.", err), "error");
    }
    this.#bulkPhase("choose");
    if (s.canSign) {
      await s.certs.load();
      if (this.bulk === s) this.#bulkPhase(s.phase);
    } else {
      s.certs.root.hidden = true;
    }
  }

  #bulkPhase(phase) {
    const s = this.bulk;
    s.phase = phase;
    const certsShown = ["loading", "choose", "preparing"].includes(phase) && (phase === "loading" || s.canSign);
    s.certs.root.hidden = !certsShown;
    s.check.hidden = !(phase === "choose" || phase === "preparing");
    s.check.disabled = phase !== "choose" || !s.canSign || s.certs.loading;
    s.back.hidden = phase !== "planned";
    s.confirm.hidden = phase !== "planned";
    s.confirm.disabled = !(phase === "planned" && s.plan?.toSign > 0);
    // While the scans are signed the button stops the rest.
    s.cancel.disabled = phase === "signing" && s.stopAsked === true;
    s.cancel.textContent = phase === "done" ? "Закрыть" : phase === "signing" ? "Остановить" : "Отмена";
    s.form.setAttribute("aria-busy", String(["loading", "preparing", "signing"].includes(phase)));
    s.certs.setEditable(phase === "choose");
  }

  async #bulkPlan() {
    const s = this.bulk;
    if (!s || s.phase !== "choose" || !s.canSign || s.certs.loading) return;
    const chosen = s.certs.chosen();
    if (chosen.error) {
      showLine(s.error, chosen.error, "error");
      (chosen.field.tomselect ?? chosen.field).focus();
      return;
    }
    showLine(s.error, "");
    s.thumbprint = chosen.thumbprint;
    showLine(s.summary, "Проверяем выбранные комплекты и ранее сохранённые подписи.");
    this.#bulkPhase("preparing");
    try {
      const plan = await callBackend("planArchiveScanSigning", s.ids, { thumbprint: chosen.thumbprint });
      if (this.bulk !== s) return;
      if (!planAcceptable(plan, s.ids)) throw new Error(PLAN_REFUSED);
      s.plan = plan;
    } catch (err) {
      if (this.bulk !== s) return;
      s.plan = null;
      showLine(s.summary, "");
      showLine(s.error, failureText("Не удалось подготовить список сканов.", err), "error");
      this.#bulkPhase("choose");
      return;
    }
    const plan = s.plan;
    const withScans = plan.entries.filter((e) => e.scans.length > 0);
    const list = withScans.length
      ? el(
          "details",
          {},
          el("summary", { text: "Список сканов" }),
          el(
            "ul",
            {},
            ...withScans.map((e) =>
              el(
                "li",
                {},
                el("p", { text: `Протокол ${e.number}, версия ${e.version}` }),
                el(
                  "ul",
                  {},
                  ...e.scans.map((scan) =>
                    el("li", { text: scan.status === "alreadySigned" ? `${scan.path} (уже подписан)` : scan.path }),
                  ),
                ),
              ),
            ),
          ),
        )
      : el("p", { text: "В выбранных комплектах нет сканов." });
    s.planBlock.replaceChildren(el("p", { text: `Отпечаток сертификата ${s.thumbprint}` }), list);
    s.planBlock.hidden = false;
    showLine(s.summary, `Будет подписано ${plan.toSign}. Уже подписано этим сертификатом ${plan.alreadySigned}.`);
    s.confirm.textContent = `Подписать сканы (${plan.toSign})`;
    this.#bulkPhase("planned");
    (plan.toSign > 0 ? s.confirm : s.back).focus();
  }

  #bulkBack() {
    const s = this.bulk;
    if (s?.phase !== "planned") return;
    s.plan = null;
    s.planBlock.hidden = true;
    s.planBlock.replaceChildren();
    showLine(s.summary, "");
    this.#bulkPhase("choose");
    s.check.focus();
  }

  async #bulkSign() {
    const s = this.bulk;
    if (!s || s.phase !== "planned" || !(s.plan?.toSign > 0) || this.busy.any("signature", "destruction")) return;
    this.#bulkPhase("signing");
    showLine(s.summary, `Подписываем сканы. В списке ${s.plan.toSign}.`);
    this.busy.set("signature");
    try {
      const result = await callBackend("signArchiveScans", s.plan.token);
      if (!signingResultAcceptable(result)) throw new Error(RESULT_REFUSED);
      const trouble = result.failed > 0 || result.canceled > 0;
      const items = result.results
        .filter((r) => r && typeof r === "object")
        .map((r) => {
          let status = RESULT_STATUS[r.status] ?? String(r.status ?? "");
          if (r.message) status += `. ${r.message}`;
          return el(
            "li",
            {},
            el("span", { class: "result-path", text: `${r.number} · ${r.path}` }),
            " ",
            el("span", { class: "result-status", text: status }),
          );
        });
      s.planBlock.replaceChildren(
        el("details", { open: trouble }, el("summary", { text: "Результаты по документам" }), el("ul", {}, ...items)),
      );
      s.planBlock.hidden = false;
      for (const r of result.results) {
        const signature = resultSignature(r);
        if (signature) this.data.updateEntry(r.entryId, (e) => withDocument(e, signature));
      }
      showLine(
        s.summary,
        `Подписано ${result.signed}. Уже подписано ${result.alreadySigned}. Ошибок ${result.failed}. Отменено ${result.canceled}.`,
      );
    } catch (err) {
      s.planBlock.hidden = true;
      showLine(s.summary, "");
      showLine(s.error, failureText("Не удалось завершить массовое подписание.", err), "error");
    } finally {
      this.busy.clear("signature");
      this.data.localChange();
      this.data.redrawJournal();
      this.data.reloadJournal();
      s.typed.stop();
      if (this.bulk === s) {
        this.#bulkPhase("done");
        s.cancel.focus();
      }
    }
  }

  #bulkStop() {
    const s = this.bulk;
    if (s?.phase !== "signing" || s.stopAsked) return;
    s.stopAsked = true;
    s.cancel.disabled = true;
    showLine(s.summary, "Останавливаем подписание. Оставшиеся сканы подписаны не будут.");
    callBackend("cancelArchiveSigning").catch(() => {});
  }

  closeBulk({ restore = true } = {}) {
    const s = this.bulk;
    if (!this.bulkDialog.open || s?.phase === "signing") return;
    s?.certs.destroy();
    destroyDropdowns(this.bulkDialog);
    this.bulkDialog.close();
    this.bulkDialog.replaceChildren();
    this.bulk = null;
    if (restore) restoreFocus(this.menu?.opener?.isConnected ? this.menu.opener : s?.opener, workspaceFallback);
  }
}
