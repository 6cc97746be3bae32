// The settings screen (route "settings"): one form, "settings-form", over the
// stored settings, saved with one SaveSettings call; the reduced form of the
// module choice; and the first-backup screen of the backup edition, which
// saves the same way.
import { el, holdDialogBottom, keepWhole } from "../dom.js";
import { BackgroundBlock } from "./background.js";
import { WEB_DOMAIN, backupProfiles, policyShown, sameAddress, withoutHttps } from "./backup_model.js";
import {
  KeyCheckFailure,
  LegacyTransfer,
  NEED_KEY_NEW,
  ProfileEditor,
  checkTypedKeys,
  clearPasswords,
  platformNotes,
} from "./backup_editors.js";
import { restoreDropdowns, takeOverValidation, upgradeSelect } from "./forms.js";
import { callBackend, causeText, failureText, maskSecrets, readableCause, wholeCount } from "./page_state.js";
import {
  button,
  checkbox,
  chooseFolder,
  errorLine,
  input,
  isMarkedDisabled,
  labelled,
  markDisabled,
  setError,
} from "./screen_parts.js";
import { choosesModules, hasArchive, hasBackup } from "./edition.js";

const REMOTE_NOTE =
  "КриптоСервер получает только отсоединённую подпись. Оригинал и закрытый ключ остаются на компьютере. Готовая подпись проверяется с оригиналом локально.";
const STORED_CODE = "Код сохранён. Оставьте поле пустым, чтобы сохранить текущий код.";
const METHODS = [
  ["local", "Штатное ПО КриптоПро"],
  ["veltrin", "КриптоСервер Veltrin"],
  ["custom", "Свой КриптоСервер"],
];
const UNITS = [
  ["days", "Дни"],
  ["months", "Месяцы"],
  ["years", "Годы"],
];

// The archive's folder for one server is named by a digest of the server's
// address (64 hexadecimal digits), which tells a person nothing: the active
// folder is shown as the folder that holds it and the server it belongs to,
// the whole path as its tooltip. {path, server, full}, or null.
const SERVER_FOLDER = /^(.+?)[\\/]+[0-9a-f]{64}[\\/]*$/;
function activeFolderView(settings) {
  const full = settings.archiveActiveFolder || settings.archiveFolder || settings.archiveDefaultFolder || "";
  if (!full) return null;
  const host = withoutHttps(settings.archiveServer ?? "").replace(/\/+$/, "");
  const match = full === settings.archiveActiveFolder ? SERVER_FOLDER.exec(full) : null;
  if (!match || !host) return { path: full, server: "", full };
  return { path: match[1], server: host, full };
}

function activeFolderParts(view) {
  return [
    el("span", { class: "active-folder-path", text: view.path, title: view.full }),
    view.server ? el("span", { class: "active-folder-server", text: `сервер ${view.server}` }) : null,
  ];
}

function storedMethod(settings) {
  const m = settings.archiveSignatureMethod;
  return METHODS.some(([v]) => v === m) ? m : "veltrin";
}

function select(name, options, value) {
  const node = document.createElement("select");
  node.name = name;
  for (const [v, text] of options) {
    const o = el("option", { text });
    o.value = v;
    node.append(o);
  }
  node.value = value;
  return node;
}

function card(className, title) {
  const section = el("section", { class: `settings-card ${className}` });
  if (title) {
    const h = el("h2", { class: "card-title", text: title });
    section.append(h);
  }
  return section;
}

export class SettingsScreen {
  // Forms left with unsaved changes, by kind ("settings", "first-backup"):
  // coming back to the screen brings the same form back, with whatever was
  // typed, until the window closes or the settings it was made from change
  // (a save, a transfer from the previous product).
  #drafts = new Map();
  // The kind of the current form and the settings it was made from.
  #kind = null;
  #from = null;

  constructor(page) {
    this.page = page;
    this.unsubscribe = null;
  }

  get settings() {
    return this.page.state.settings;
  }

  get edition() {
    return this.page.state.edition;
  }

  // ---- rendering -------------------------------------------------------

  // The settings screen; returns its elements. `focus` asks for the focus
  // target after the render (none by default).
  render() {
    const kept = this.#resume("settings");
    if (kept) return kept;
    this.#reset();
    this.#begin("settings");
    const s = this.settings;
    const form = this.#form(false);
    const head = el("header", { class: "screen-head" });
    head.append(el("h1", { class: "screen-title", text: "Настройки" }));
    head.append(
      el("p", {
        class: "screen-text",
        text: choosesModules(this.edition)
          ? "Выберите модули и настройте их подключение к Veltrin."
          : "Настройте подключение к Veltrin.",
      }),
    );
    this.body.append(head);

    if (choosesModules(this.edition)) {
      const modules = card("modules-card", "Модули");
      this.archiveSwitch = checkbox("archiveEnabled", "Электронный архив", s.archiveEnabled);
      this.backupSwitch = checkbox("backupEnabled", "Резервное копирование", s.backupEnabled);
      modules.append(this.archiveSwitch.label, this.backupSwitch.label);
      this.archiveSwitch.box.addEventListener("change", () => this.#modulesChanged());
      this.backupSwitch.box.addEventListener("change", () => this.#modulesChanged());
      this.body.append(modules);
    }

    this.body.append(this.#fontCard());
    if (hasArchive(this.edition)) this.body.append(this.#archiveSection());
    if (hasBackup(this.edition)) this.body.append(this.#backupSection());

    const save = el("div", { class: "save-area" });
    this.formError = el("p", { class: "form-error" });
    // What a save confirms stands where its failure would: a bar at the
    // window's edge would land over the button the clerk has just pressed
    // there, or scroll it away. It goes once the form changes again.
    this.savedLine = el("p", { class: "form-saved" });
    this.savedLine.setAttribute("role", "status");
    form.addEventListener("input", () => (this.savedLine.textContent = ""));
    this.saveButton = el("button", { class: "button button-primary", text: "Сохранить настройки" });
    this.saveButton.type = "submit";
    // The failure's place is kept while it is empty: the button under it
    // stays where the clerk aimed when a failure comes or goes.
    // A failure longer than its place opens whole from there.
    const slot = el("div", { class: "status-slot" }, this.formError, this.savedLine);
    save.append(slot, this.saveButton);
    keepWhole(slot);
    this.saveArea = save;
    this.body.append(save);

    this.#finishForm(form);
    this.#modulesChanged(false);
    this.#loadBackgrounds();
    queueMicrotask(() => this.#focusRequested());
    return [form];
  }

  // The module choice of the combined edition with both modules off.
  renderModuleChoice() {
    this.#keep();
    this.#reset();
    this.#begin(null);
    const form = this.#form(true);
    this.body.append(el("h1", { class: "screen-title", text: "Что будет хранить Veltrin" }));
    this.body.append(
      el("p", { class: "screen-text", text: "Выберите один или оба модуля. Этот выбор можно изменить в настройках." }),
    );
    this.archiveSwitch = checkbox("archiveEnabled", "Электронный архив", false);
    this.backupSwitch = checkbox("backupEnabled", "Резервное копирование", false);
    const choices = el("div", { class: "module-choices" });
    choices.append(
      this.archiveSwitch.label,
      el("p", { class: "choice-text", text: "Получение комплектов из Veltrin, журнал протоколов и история операций." }),
      this.backupSwitch.label,
      el("p", { class: "choice-text", text: "Загрузка резервной копии Veltrin в выбранную папку." }),
    );
    this.body.append(choices);
    this.formError = el("p", { class: "form-error" });
    this.saveButton = el("button", { class: "button button-primary", text: "Продолжить" });
    this.saveButton.type = "submit";
    this.body.append(this.formError, this.saveButton);
    this.#finishForm(form);
    return [form];
  }

  // The first-backup screen of the backup edition without profiles.
  renderFirstBackup() {
    const kept = this.#resume("first-backup");
    if (kept) return kept;
    this.#reset();
    this.#begin("first-backup");
    const form = this.#form(true);
    form.classList.add("first-backup");
    this.body.append(el("h1", { class: "screen-title", text: "Подключите первый сервер" }));
    this.body.append(el("p", { class: "screen-text", text: "Выберите, куда сохранять базу данных и файлы Veltrin." }));
    const notes = platformNotes(this.page);
    this.body.append(notes.box);
    const editor = new ProfileEditor(this.#editorHost(true), null);
    this.editors = [editor];
    this.body.append(editor.root);
    this.formError = el("p", { class: "form-error" });
    this.saveButton = el("button", { class: "button button-primary", text: "Добавить сервер" });
    this.saveButton.type = "submit";
    const later = button("Позже");
    later.addEventListener("click", () => {
      if (this.page.busy.has("settings")) return;
      this.page.state.backupDeferred = true;
      this.page.route(false);
    });
    const actions = el("div", { class: "form-actions" });
    actions.append(this.saveButton, later);
    // As on the settings form, the failure's place above the buttons is
    // kept while it is empty.
    this.body.append(el("div", { class: "status-slot" }, this.formError), actions);
    this.#wireLegacy(notes.legacy);
    this.#finishForm(form);
    this.initialValues = this.#fieldValues();
    queueMicrotask(() => {
      if (editor.key.isConnected) editor.key.focus();
    });
    return [form];
  }

  // Whether input that was never saved would be lost with the page: the
  // last form shown (on screen or left for another screen) changed, or a
  // form kept from before.
  hasUnsaved() {
    const current = this.#kind !== null && Boolean(this.form) && this.#from === this.settings;
    if (current && this.#formChanged()) return true;
    for (const draft of this.#drafts.values()) if (draft.from === this.settings) return true;
    return false;
  }

  // Keeps the current form as a draft of its kind when it holds changes
  // that were never saved; the screen's fields go with it.
  #keep() {
    const kind = this.#kind;
    this.#kind = null;
    if (!kind || !this.form || this.#from !== this.settings || !this.#formChanged()) return;
    const fields = { ...this };
    delete fields.page;
    this.#drafts.get(kind)?.fields.unsubscribe?.();
    this.#drafts.set(kind, { from: this.#from, fields });
    // The draft's own busy listener stays: it looks after its form.
    this.unsubscribe = null;
  }

  // The draft of `kind` made from the current settings, back as the current
  // form (its elements, as render returns them); null without one. Any other
  // current form is kept first.
  #resume(kind) {
    this.#keep();
    const draft = this.#drafts.get(kind);
    this.#drafts.delete(kind);
    if (!draft) return null;
    if (draft.from !== this.settings) {
      draft.fields.unsubscribe?.();
      return null;
    }
    this.unsubscribe?.();
    for (const key of Object.keys(this)) if (key !== "page") delete this[key];
    Object.assign(this, draft.fields);
    this.#kind = kind;
    this.#from = draft.from;
    // The screen change took the drop-downs down with it; they come back
    // showing what they showed. What the form shows beside its fields (the
    // method's fields and note, the scans switches, the transfer and
    // background lines) follows the fields again.
    restoreDropdowns(this.form);
    this.#modulesChanged(false);
    // A save that ended while the form was away left it locked; one still
    // running keeps it locked, its drop-downs too.
    this.#lock(this.page.busy.has("settings"));
    // The text size shown on the form is the one the page takes.
    if (this.slider) this.page.applyFontSize(Number(this.slider.value));
    this.#refreshSave();
    queueMicrotask(() => this.#focusRequested());
    return [this.form];
  }

  #begin(kind) {
    this.#kind = kind;
    this.#from = this.settings;
  }

  #reset() {
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.archive = null;
    this.editors = [];
    this.archiveSwitch = null;
    this.backupSwitch = null;
    this.slider = null;
    this.changed = false;
    this.initialValues = null;
    this.archiveBackground = null;
    this.backupSection = null;
    this.saveArea = null;
  }

  #form(setup) {
    const form = el("form", { class: "settings-form" });
    form.id = "settings-form";
    form.setAttribute("aria-label", "Настройки");
    this.setup = setup;
    this.form = form;
    this.body = el("fieldset", { class: "form-body" });
    form.append(this.body);
    return form;
  }

  #finishForm(form) {
    form.addEventListener("input", () => (this.changed = true));
    form.addEventListener("change", () => (this.changed = true));
    if (this.formError) this.formError.setAttribute("role", "alert");
    takeOverValidation(form, () => this.save());
    this.unsubscribe = this.page.busy.onChange(() => {
      if (!form.isConnected) return;
      this.#refreshTransfer();
      this.#refreshSave();
    });
    this.#refreshSave();
    clearPasswords(form);
  }

  #fontCard() {
    const c = card("font-card");
    const size = Number.isInteger(this.settings.fontSize) ? this.settings.fontSize : 14;
    const slider = input("range", "fontSize", size);
    slider.min = "10";
    slider.max = "18";
    slider.step = "1";
    const shown = el("span", { class: "font-value" });
    const show = () => {
      const v = Number(slider.value);
      slider.setAttribute("aria-valuetext", `${v} пикселей`);
      shown.textContent = `${v} пкс.`;
    };
    slider.addEventListener("input", () => {
      show();
      this.page.applyFontSize(Number(slider.value));
    });
    show();
    const { row } = labelled("Размер текста", slider);
    row.append(shown);
    c.append(row);
    this.slider = slider;
    return c;
  }

  // ---- archive section -------------------------------------------------

  #archiveSection() {
    const s = this.settings;
    const a = {};
    this.archive = a;
    const section = el("fieldset", { class: "settings-section archive-section" });
    a.section = section;
    section.append(el("legend", { class: "section-title", text: "Электронный архив" }));

    a.server = input("text", "archiveServer", withoutHttps(s.archiveServer ?? ""));
    a.server.placeholder = `lab.${WEB_DOMAIN || "example.com"}`;
    a.server.autocomplete = "off";
    a.server.spellcheck = false;
    section.append(labelled("HTTPS-адрес Veltrin", a.server).row);
    a.code = input("password", "archiveAccessCode");
    a.code.setAttribute("autocomplete", "new-password");
    const codeRow = labelled("Код доступа к архиву", a.code).row;
    a.codeNote = el("p", { class: "field-hint" });
    codeRow.append(a.codeNote);
    section.append(codeRow);

    a.folder = input("text", "archiveFolder", s.archiveFolder ?? "");
    a.folder.placeholder = "Стандартная папка";
    a.choose = button("Выбрать…");
    a.choose.setAttribute("aria-label", "Выбрать папку электронного архива");
    const folderRow = labelled("Папка электронного архива", a.folder).row;
    let hint = "Оставьте поле пустым для стандартной папки. Папку можно менять до приёма первого комплекта.";
    if (choosesModules(this.edition)) hint += " Для резервных копий используется отдельная настройка.";
    a.folderError = errorLine();
    folderRow.append(a.choose, el("p", { class: "field-hint", text: hint }));
    const active = activeFolderView(s);
    if (active) {
      const block = el("div", { class: "active-folder" });
      block.append(
        el("span", { class: "field-label", text: "Действующая папка" }),
        el("span", { class: "active-path" }, ...activeFolderParts(active)),
      );
      a.open = button("Открыть папку");
      a.open.addEventListener("click", () => this.#openFolder());
      block.append(a.open);
      folderRow.append(block);
    }
    folderRow.append(a.folderError);
    // A refusal of the folder said at the field goes once the field changes.
    a.folder.addEventListener("input", () => this.#clearFolderRefusal());
    a.choose.addEventListener("click", () => {
      if (!isMarkedDisabled(a.choose)) chooseFolder(this.page, a.folder, a.folderError);
    });
    section.append(folderRow);

    section.append(
      el("p", {
        class: "section-note",
        text: "Срок и состав применяются при приёме нового комплекта. Ранее принятые записи и заданные вручную сроки сохраняются.",
      }),
    );

    const policy = policyShown(s.archivePolicy);
    const content = el("fieldset", { class: "policy-group" });
    content.append(el("legend", { text: "Состав архива" }));
    a.protocol = checkbox("archiveProtocol", "Протоколы", policy.archiveProtocol === true);
    a.protocolScans = checkbox("archiveProtocolScans", "Хранить сканы", policy.archiveProtocolScans === true);
    a.protocolScans.box.setAttribute("aria-label", "Хранить сканы протоколов");
    a.act = checkbox("archiveAct", "Акты", policy.archiveAct === true);
    a.actScans = checkbox("archiveActScans", "Хранить сканы", policy.archiveActScans === true);
    a.actScans.box.setAttribute("aria-label", "Хранить сканы актов");
    // On screen too the two switches say whose scans they keep, as their
    // accessible names do.
    a.protocolScans.label.append(el("span", { class: "switch-note", "aria-hidden": "true", text: " протоколов" }));
    a.actScans.label.append(el("span", { class: "switch-note", "aria-hidden": "true", text: " актов" }));
    // Each scans switch stands beside its own category.
    const pair = (category, scans) => {
      const row = el("div", { class: "policy-pair" });
      row.append(category.label, scans.label);
      return row;
    };
    content.append(pair(a.protocol, a.protocolScans), pair(a.act, a.actScans));
    content.append(
      el("p", {
        class: "field-hint",
        text: "Технические записи и вложения сохраняются всегда. Электронные документы сохраняются в выбранных категориях.",
      }),
    );
    section.append(content);

    const term = el("fieldset", { class: "policy-group" });
    term.append(el("legend", { text: "Задать срок хранения" }));
    a.amount = input("number", "archiveRetentionAmount", policy.retentionAmount);
    a.amount.min = "1";
    a.amount.step = "1";
    a.amount.required = true;
    a.unit = select("archiveRetentionUnit", UNITS, policy.retentionUnit);
    a.fromArchive = checkbox(
      "archiveRetentionFromArchive",
      "С даты архивирования",
      policy.retentionStart === "archived",
    );
    a.fromArchive.label.title =
      "Срок отсчитывается с даты приёма в архив. При выключенном флажке используется дата утверждения протокола.";
    term.append(labelled("Количество", a.amount).row, labelled("Единица срока", a.unit).row, a.fromArchive.label);
    section.append(term);

    section.append(this.#transferGroup());
    section.append(this.#methodGroup());

    a.background = new BackgroundBlock(this.page, {
      kind: "archive",
      opts: () => ({
        moduleOn: this.settings.archiveEnabled === true && this.#archiveOn(),
        savedUnchanged: this.#archiveSavedUnchanged(),
        locked: this.page.busy.has("settings"),
      }),
    });
    this.archiveBackground = a.background;
    section.append(a.background.group);

    for (const box of [a.protocol.box, a.act.box]) box.addEventListener("change", () => this.#refreshScans());
    section.addEventListener("input", () => this.#archiveInput());
    section.addEventListener("change", () => this.#archiveInput());
    upgradeSelect(a.unit);
    this.#archiveInput();
    return section;
  }

  #methodGroup() {
    const s = this.settings;
    const a = this.archive;
    const group = el("fieldset", { class: "policy-group" });
    group.append(el("legend", { text: "Усиление электронной подписи" }));
    a.method = select("archiveSignatureMethod", METHODS, storedMethod(s));
    group.append(labelled("Способ усиления", a.method).row);
    a.remoteNote = el("p", { class: "field-hint remote-note", text: REMOTE_NOTE });
    group.append(a.remoteNote);

    a.tspBlock = el("fieldset", { class: "method-fields" });
    a.tsp = input("text", "archiveTspUrl", s.archiveTspUrl ?? "");
    const tspRow = labelled("Адрес службы меток времени (TSP)", a.tsp).row;
    tspRow.append(
      el("p", {
        class: "field-hint",
        text: "Введите HTTP- или HTTPS-адрес, который предоставил оператор службы. Адрес нужен для подписания сканов.",
      }),
    );
    a.tspBlock.append(tspRow);

    a.customBlock = el("fieldset", { class: "method-fields" });
    a.crypto = input("text", "archiveCryptoServer", s.archiveCryptoServer ?? "");
    const cryptoRow = labelled("Адрес своего КриптоСервера", a.crypto).row;
    const note = el("p", { class: "field-hint" });
    const code = el("code", { text: "/VeltrinEnhanceSGN.php" });
    note.append("Укажите полный URL обработчика ", code, ".");
    cryptoRow.append(note);
    a.cryptoCode = input("password", "archiveCryptoServerAccessCode");
    a.cryptoCode.setAttribute("autocomplete", "new-password");
    const cryptoCodeRow = labelled("Код доступа к своему КриптоСерверу", a.cryptoCode).row;
    a.cryptoNote = el("p", { class: "field-hint" });
    cryptoCodeRow.append(a.cryptoNote);
    a.customBlock.append(cryptoRow, cryptoCodeRow);
    group.append(a.tspBlock, a.customBlock);

    a.method.addEventListener("change", () => this.#refreshMethod());
    a.crypto.addEventListener("input", () => this.#refreshCryptoNote());
    upgradeSelect(a.method);
    this.#refreshMethod();
    return group;
  }

  #transferGroup() {
    const a = this.archive;
    const group = el("fieldset", { class: "policy-group transfer-group" });
    group.append(el("legend", { text: "Перенос архива" }));
    group.append(
      el("p", {
        class: "field-hint",
        text: "Пакет ZIP включает протоколы, локальные подписи, журналы и отметки об уничтожении.",
      }),
      el("p", {
        class: "field-hint",
        text: "На новом компьютере сохраните тот же HTTPS-адрес Veltrin. Код доступа и фоновый запуск можно настроить после импорта.",
      }),
    );
    a.exportButton = button("Экспортировать архив");
    a.importButton = button("Импортировать архив");
    const actions = el("div", { class: "transfer-actions" });
    actions.append(a.exportButton, a.importButton);
    a.availability = el("p", { class: "transfer-availability" });
    a.transferStatus = el("p", { class: "transfer-status" });
    a.transferStatus.setAttribute("role", "status");
    a.transferFile = el("div", { class: "transfer-file" });
    a.transferFile.hidden = true;
    a.transferPath = el("span", { class: "transfer-path" });
    a.transferFile.append(el("span", { class: "field-label", text: "Файл пакета" }), a.transferPath);
    a.transferError = errorLine();
    group.append(actions, a.availability, a.transferStatus, a.transferFile, a.transferError);
    a.transferGroup = group;
    a.exportButton.addEventListener("click", () => this.#export());
    a.importButton.addEventListener("click", () => this.#openImport());
    this.#showTransferOutcome();
    return group;
  }

  // ---- backup section --------------------------------------------------

  #editorHost(first = false) {
    return {
      page: this.page,
      first,
      moduleOn: () => first || this.#backupOn(),
    };
  }

  #backupSection() {
    const section = el("fieldset", { class: "settings-section backup-section" });
    this.backupSection = section;
    const legend = el("legend", { class: "section-title", text: "Резервное копирование" });
    section.append(legend);
    const add = button("Добавить сервер");
    this.addButton = add;
    section.append(add);
    const notes = platformNotes(this.page);
    section.append(notes.box);
    this.emptyText = el("p", { class: "backup-empty", text: "Добавьте сервер Veltrin для резервного копирования." });
    this.editorList = el("div", { class: "profile-editors" });
    section.append(this.emptyText, this.editorList);
    for (const profile of backupProfiles(this.settings)) this.#addEditor(profile);
    this.#refreshEmpty();
    add.addEventListener("click", () => {
      if (isMarkedDisabled(add) || this.page.busy.has("settings")) return;
      const editor = this.#addEditor(null);
      this.changed = true;
      this.#refreshEmpty();
      editor.key.focus();
    });
    this.#wireLegacy(notes.legacy);
    return section;
  }

  #addEditor(profile) {
    const editor = new ProfileEditor(this.#editorHost(false), profile);
    this.editors.push(editor);
    this.editorList.append(editor.root);
    editor.remove.addEventListener("click", () => {
      if (isMarkedDisabled(editor.remove) || this.page.busy.has("settings")) return;
      const at = this.editors.indexOf(editor);
      this.editors.splice(at, 1);
      editor.root.remove();
      this.changed = true;
      // A save error may be about the server removed; it no longer holds.
      if (this.formError) setError(this.formError, "");
      this.#refreshEmpty();
      const next = this.editors[at] ?? this.editors[at - 1];
      (next ? next.remove : this.addButton).focus();
    });
    return editor;
  }

  #refreshEmpty() {
    if (this.emptyText) this.emptyText.hidden = this.editors.length > 0;
  }

  #wireLegacy(opener) {
    if (!opener) return;
    const screen = this;
    const legacy = new LegacyTransfer({
      page: this.page,
      opener,
      formChanged: () => this.#formChanged(),
      get errorLine() {
        return screen.formError;
      },
    });
    opener.addEventListener("click", () => legacy.start());
  }

  #fieldValues() {
    return [...this.form.elements]
      .map((field) => (field.type === "checkbox" ? field.checked : field.value))
      .join("\u0000");
  }

  #formChanged() {
    if (this.initialValues !== null) return this.#fieldValues() !== this.initialValues;
    return this.changed;
  }

  // ---- state -----------------------------------------------------------

  #archiveOn() {
    if (!hasArchive(this.edition)) return false;
    if (this.archiveSwitch) return this.archiveSwitch.box.checked;
    return this.settings.archiveEnabled === true;
  }

  #backupOn() {
    if (!hasBackup(this.edition)) return false;
    if (this.backupSwitch) return this.backupSwitch.box.checked;
    return this.settings.backupEnabled === true;
  }

  #archiveSavedUnchanged() {
    const s = this.settings;
    const a = this.archive;
    if (!a || !s.archiveServer || s.archiveKeyStored !== true) return false;
    if (a.code.value.trim()) return false;
    return sameAddress(a.server.value, s.archiveServer) && a.folder.value.trim() === (s.archiveFolder ?? "");
  }

  #modulesChanged(refreshBlocks = true) {
    const archiveOn = this.#archiveOn();
    const backupOn = this.#backupOn();
    if (this.archive) {
      this.archive.section.hidden = !archiveOn;
      this.archive.section.disabled = !archiveOn;
      this.#refreshScans();
      this.#refreshMethod();
      this.#refreshTransfer();
      this.archive.background.redraw();
    }
    if (this.backupSection) {
      this.backupSection.hidden = !backupOn;
      this.backupSection.disabled = !backupOn;
      markDisabled(this.addButton, !backupOn);
      for (const editor of this.editors) editor.refresh();
    }
    if (refreshBlocks) this.changed = true;
  }

  #refreshScans() {
    const a = this.archive;
    if (!a) return;
    const on = this.#archiveOn();
    a.protocolScans.box.disabled = !on || !a.protocol.box.checked;
    a.actScans.box.disabled = !on || !a.act.box.checked;
  }

  #refreshMethod() {
    const a = this.archive;
    if (!a) return;
    const m = a.method.value;
    a.remoteNote.hidden = m === "local";
    a.tspBlock.hidden = m !== "local";
    a.tspBlock.disabled = m !== "local";
    a.customBlock.hidden = m !== "custom";
    a.customBlock.disabled = m !== "custom";
    this.#refreshCryptoNote();
  }

  #refreshCryptoNote() {
    const a = this.archive;
    const s = this.settings;
    const typed = a.crypto.value.trim();
    let note = "Введите код доступа к КриптоСерверу.";
    if (typed && typed !== (s.archiveCryptoServer ?? "")) note = "Для нового адреса укажите его код доступа.";
    else if (typed && s.archiveCryptoServerKeyStored === true) note = STORED_CODE;
    a.cryptoNote.textContent = note;
  }

  #archiveInput() {
    const a = this.archive;
    const s = this.settings;
    let note = "Код выдаёт администратор сервера Veltrin.";
    if (s.archiveKeyStored === true) {
      note = sameAddress(a.server.value, s.archiveServer ?? "")
        ? STORED_CODE
        : "При смене адреса укажите код доступа для этого сервера.";
    }
    a.codeNote.textContent = note;
    this.#refreshTransfer();
    a.background?.redraw();
  }

  // Why the transfer is unavailable now ("" when available), and whether
  // it is blocked at all.
  #transferState() {
    const s = this.settings;
    const a = this.archive;
    const busy = this.page.busy;
    const unsaved =
      s.archiveEnabled !== true ||
      a.folder.value.trim() !== (s.archiveFolder ?? "") ||
      !sameAddress(a.server.value, s.archiveServer ?? "");
    let reason = "";
    if (unsaved) reason = "Сохраните настройки архива перед переносом.";
    else if (busy.has("archiveSync")) reason = "Дождитесь завершения синхронизации.";
    else if (!s.archiveServer) reason = "Перед переносом укажите и сохраните HTTPS-адрес Veltrin.";
    const blocked = !this.#archiveOn() || reason !== "" || busy.any("settings", "archive-transfer", "archiveSync");
    return { reason, blocked };
  }

  #refreshTransfer() {
    const a = this.archive;
    if (!a?.exportButton?.isConnected) return;
    const { reason, blocked } = this.#transferState();
    // The reason's line keeps its place while empty: the controls under it
    // stay where they are as the reason comes and goes.
    a.availability.textContent = reason;
    markDisabled(a.exportButton, blocked);
    markDisabled(a.importButton, blocked);
  }

  #refreshSave() {
    if (!this.saveButton) return;
    markDisabled(this.saveButton, this.page.busy.any("settings", "archive-transfer"));
  }

  // ---- actions -----------------------------------------------------------

  async #openFolder() {
    const a = this.archive;
    if (!this.page.busy.set("open-archive-folder")) return;
    setError(a.folderError, "");
    try {
      await callBackend("openArchiveFolder");
    } catch (err) {
      setError(a.folderError, failureText("Не удалось открыть папку архива.", err));
    } finally {
      this.page.busy.clear("open-archive-folder");
    }
  }

  // The last transfer outcome survives a redraw of the screen.
  #showTransferOutcome() {
    const a = this.archive;
    const t = this.page.state.transfer ?? {};
    a.transferStatus.textContent = t.status ?? "";
    a.transferStatus.dataset.tone = t.tone ?? "";
    a.transferStatus.hidden = !t.status;
    a.transferPath.textContent = t.path ?? "";
    a.transferFile.hidden = !t.path;
    setError(a.transferError, t.error ?? "");
  }

  #setTransfer(outcome) {
    this.page.state.transfer = outcome;
    const a = this.archive;
    if (a?.transferGroup?.isConnected) {
      this.#showTransferOutcome();
      return true;
    }
    return false;
  }

  async #runTransfer(kind) {
    const { page } = this;
    if (!page.busy.set("archive-transfer")) return;
    const exporting = kind === "export";
    this.#setTransfer({
      status: exporting ? "Экспорт архива выполняется." : "Импорт архива выполняется.",
      tone: "warn",
    });
    let outcome;
    try {
      const reply = await callBackend(exporting ? "exportArchiveTransfer" : "importArchiveTransfer");
      if (typeof reply?.path !== "string") throw new Error("Приложение не вернуло путь к пакету архива.");
      if (reply.path === "") {
        outcome = {};
      } else {
        const records = wholeCount(reply.records);
        if (records === null) throw new Error("Приложение не вернуло число записей архива.");
        outcome = exporting
          ? { status: `Пакет архива сохранён. Комплектов в пакете ${records}.`, tone: "good", path: reply.path }
          : { status: `Архив импортирован. Восстановлено комплектов ${records}.`, tone: "good", path: reply.path };
        const kept = Array.isArray(reply.kept) ? reply.kept.filter((p) => typeof p === "string") : [];
        if (!exporting && kept.length > 0) {
          // Folders named like an import's leftovers that this program did
          // not make: kept, and worth a look by whoever looks after the folder.
          outcome.status +=
            " Оставлены на месте папки с временным именем, которые не создавала эта программа: " +
            kept.join(", ") +
            ".";
          outcome.tone = "warn";
        }
        if (!exporting) {
          page.revisions.localChange();
          page.onArchiveChanged?.();
        }
      }
    } catch (err) {
      outcome = {
        error: failureText(exporting ? "Не удалось экспортировать архив." : "Не удалось импортировать архив.", err),
      };
    } finally {
      page.busy.clear("archive-transfer");
    }
    if (!this.#setTransfer(outcome)) {
      if (outcome.error) page.notice.show(outcome.error, "error");
      else if (outcome.status) page.notice.show(`${outcome.status} ${outcome.path}`.trim());
    }
  }

  #export() {
    if (isMarkedDisabled(this.archive.exportButton)) return;
    this.#runTransfer("export");
  }

  #openImport() {
    const a = this.archive;
    if (isMarkedDisabled(a.importButton)) return;
    if (document.getElementById("archive-import-dialog")?.open) return;
    document.getElementById("archive-import-dialog")?.remove();
    const s = this.settings;
    const dialog = el("dialog", { class: "storage-dialog import-dialog" });
    dialog.id = "archive-import-dialog";
    const title = el("h2", { class: "dialog-title", text: "Импорт архива" });
    title.id = "archive-import-title";
    dialog.setAttribute("aria-labelledby", title.id);
    const body = el(
      "div",
      { class: "dialog-body" },
      el("p", {
        text: "Выберите ZIP, созданный при экспорте архива для того же HTTPS-адреса Veltrin. Действующая папка архива должна быть пустой.",
      }),
    );
    const list = el("dl", { class: "facts import-facts" });
    list.append(el("dt", { text: "HTTPS-адрес Veltrin" }), el("dd", { text: withoutHttps(s.archiveServer ?? "") }));
    const active = activeFolderView(s);
    if (active) list.append(el("dt", { text: "Действующая папка" }), el("dd", {}, ...activeFolderParts(active)));
    body.append(list);
    dialog.append(el("header", { class: "dialog-head" }, title), body);
    const footer = el("div", { class: "dialog-footer" });
    const cancel = button("Отмена");
    const pick = button("Выбрать ZIP", "button button-primary");
    footer.append(cancel, pick);
    dialog.append(footer);
    document.body.append(dialog);
    const close = () => {
      dialog.close();
      dialog.remove();
      if (a.importButton.isConnected) a.importButton.focus();
    };
    cancel.addEventListener("click", close);
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      close();
    });
    pick.addEventListener("click", () => {
      close();
      if (!this.#transferState().blocked) this.#runTransfer("import");
    });
    dialog.showModal();
    holdDialogBottom(dialog);
    cancel.focus();
  }

  #loadBackgrounds() {
    if (this.settings.archiveEnabled === true && this.archive) this.archive.background.load();
    if (this.settings.backupEnabled === true) {
      for (const editor of this.editors) editor.background?.load();
    }
  }

  #focusRequested() {
    const id = this.page.state.focusProfile;
    if (id === undefined || id === null) return;
    this.page.state.focusProfile = null;
    const editor = this.editors.find((e) => e.profile?.id === id);
    editor?.focusTarget().focus();
  }

  // ---- saving ------------------------------------------------------------

  secrets() {
    const list = [];
    if (this.archive)
      list.push(
        this.archive.code.value,
        this.archive.code.value.trim(),
        this.archive.cryptoCode.value,
        this.archive.cryptoCode.value.trim(),
      );
    for (const editor of this.editors) list.push(...editor.secrets());
    return list.filter(Boolean);
  }

  buildRequest() {
    const s = this.settings;
    const req = {};
    const slider = this.slider ? Number(this.slider.value) : null;
    req.fontSize = this.slider ? (Number.isInteger(slider) && slider >= 10 && slider <= 18 ? slider : 14) : s.fontSize;
    req.archiveEnabled = this.archiveSwitch ? this.archiveSwitch.box.checked : s.archiveEnabled === true;
    req.backupEnabled = this.backupSwitch ? this.backupSwitch.box.checked : s.backupEnabled === true;
    if (!hasArchive(this.edition)) {
      req.archiveEnabled = false;
      req.backupEnabled = true;
    }
    if (!hasBackup(this.edition)) {
      req.archiveEnabled = true;
      req.backupEnabled = false;
    }
    const a = this.archive;
    const archiveOn = req.archiveEnabled && a !== null;
    if (hasArchive(this.edition)) {
      const method = archiveOn ? a.method.value : storedMethod(s);
      req.archiveServer = archiveOn ? a.server.value.trim() : (s.archiveServer ?? "");
      req.archiveFolder = archiveOn ? a.folder.value.trim() : (s.archiveFolder ?? "");
      const policy = policyShown(s.archivePolicy);
      if (archiveOn) {
        policy.archiveProtocol = a.protocol.box.checked;
        policy.archiveProtocolScans = a.protocolScans.box.checked;
        policy.archiveAct = a.act.box.checked;
        policy.archiveActScans = a.actScans.box.checked;
        policy.retentionAmount = Number(a.amount.value);
        policy.retentionUnit = a.unit.value;
        policy.retentionStart = a.fromArchive.box.checked ? "archived" : "approved";
      }
      req.archivePolicy = policy;
      req.archiveSignatureMethod = method;
      req.archiveTspUrl = archiveOn && method === "local" ? a.tsp.value.trim() : (s.archiveTspUrl ?? "");
      req.archiveCryptoServer =
        archiveOn && method === "custom" ? a.crypto.value.trim() : (s.archiveCryptoServer ?? "");
      if (archiveOn && a.code.value.trim()) req.archiveAccessCode = a.code.value.trim();
      if (archiveOn && method === "custom" && a.cryptoCode.value.trim()) {
        req.archiveCryptoServerAccessCode = a.cryptoCode.value.trim();
      }
    }
    if (hasBackup(this.edition)) {
      const editorsOnForm = this.backupSection !== null || this.editors.length > 0;
      if (req.backupEnabled && editorsOnForm) {
        req.backupProfiles = this.editors.map((e) => e.entry(true)).filter(Boolean);
      } else {
        req.backupProfiles = backupProfiles(s);
      }
    }
    return req;
  }

  #fail(text, field) {
    setError(this.formError, text);
    field?.focus();
  }

  #lock(locked) {
    this.body.disabled = locked;
    for (const sel of this.form.querySelectorAll("select")) {
      const ts = sel.tomselect;
      if (!ts) continue;
      if (locked) ts.lock();
      else ts.unlock();
    }
    for (const editor of this.editors) editor.refresh();
  }

  // A save refused because of the archive folder chosen (a folder others
  // can change, one that cannot be used or may no longer change) says so at
  // the folder field too, which takes the focus: the clerk sees which field
  // to fix where it is.
  #folderRefusal(req, cause) {
    const a = this.archive;
    if (!a?.folder?.isConnected || !req.archiveEnabled) return;
    const typed = a.folder.value.trim();
    const changed = typed !== String(this.settings.archiveFolder ?? "").trim();
    if (!changed || !/папк\S* архива/i.test(cause)) return;
    setError(a.folderError, readableCause(cause));
    a.folderError.dataset.refusal = "1";
    a.folder.focus();
  }

  // A refusal of the archive folder said at its field goes.
  #clearFolderRefusal() {
    const error = this.archive?.folderError;
    if (!error?.dataset.refusal) return;
    delete error.dataset.refusal;
    setError(error, "");
  }

  async save() {
    const { page } = this;
    if (page.busy.any("settings", "archive-transfer")) return;
    setError(this.formError, "");
    if (this.savedLine) this.savedLine.textContent = "";
    this.#clearFolderRefusal();
    const req0 = this.buildRequest();
    if (!req0.archiveEnabled && !req0.backupEnabled) {
      this.#fail("Выберите хотя бы один модуль.", this.archiveSwitch?.box ?? this.backupSwitch?.box);
      return;
    }
    if (req0.backupEnabled) {
      const incomplete = this.editors.find((e) => !e.saved && e.hasContent() && !e.typedKey());
      if (incomplete) {
        this.#fail(NEED_KEY_NEW, incomplete.key);
        return;
      }
    }
    if (req0.archiveEnabled && this.archive) {
      const n = Number(this.archive.amount.value);
      if (!Number.isInteger(n) || n < 1) {
        this.#fail("Укажите целое число для срока хранения.", this.archive.amount);
        return;
      }
    }
    const req = req0;
    const secrets = this.secrets();
    page.busy.set("settings");
    this.#lock(true);
    let reply;
    try {
      if (req.backupEnabled) await checkTypedKeys(this.editors, secrets);
      reply = await callBackend("saveSettings", req);
      if (!reply || typeof reply !== "object" || Array.isArray(reply))
        throw new Error("Приложение не подтвердило сохранение настроек.");
    } catch (err) {
      const keyFailure = err instanceof KeyCheckFailure;
      const text = keyFailure ? err.message : failureText("Не удалось сохранить настройки.", err, secrets);
      page.busy.clear("settings");
      if (this.form.isConnected) {
        this.#lock(false);
        this.#refreshScans();
        this.#refreshTransfer();
        setError(this.formError, text);
        if (keyFailure && err.editor.root.isConnected) err.editor.key.focus();
        else this.#folderRefusal(req, maskSecrets(causeText(err), secrets));
      }
      return;
    }
    const known = page.state.settings.archiveDefaultFolder;
    const next = { ...reply };
    if (next.archiveDefaultFolder === undefined && known !== undefined) next.archiveDefaultFolder = known;
    page.applySettings(next);
    page.state.backupStatuses = {};
    const ids = new Set(backupProfiles(page.state.settings).map((p) => `profile:${p.id}`));
    for (const key of Object.keys(page.state.backgrounds)) {
      if (key.startsWith("profile:") && !ids.has(key)) delete page.state.backgrounds[key];
    }
    page.busy.clear("settings");
    const setup = this.setup;
    page.route(setup);
    if (!setup && this.saveArea?.isConnected) {
      this.savedLine.textContent = "Настройки сохранены.";
      this.saveButton.focus();
    }
  }
}
