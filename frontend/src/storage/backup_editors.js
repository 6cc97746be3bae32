// The backup section of the settings form: one editor per backup profile
// (setup key, server, folder, network access, daily time and background
// task), the platform notes and the transfer of the previous product's
// profiles (dialog "backup-legacy-dialog").
import { el, holdDialogBottom } from "../dom.js";
import { BackgroundBlock } from "./background.js";
import { DEFAULT_TIME, networkPath, profileReady, withoutHttps } from "./backup_model.js";
import { timeField, timeValue } from "./forms.js";
import { callBackend, failureText } from "./page_state.js";
import {
  button,
  checkbox,
  chooseFolder,
  errorLine,
  input,
  isMarkedDisabled,
  labelled,
  markDisabled,
  noteSlot,
  noticeAt,
  setError,
  uniqueId,
} from "./screen_parts.js";

export const CLIPBOARD_LIMIT = 16384;
export const NEED_KEY_NEW = "Вставьте ключ установки Harbrix для нового подключения.";
const NO_ADDRESS_YET = "Появится после ввода ключа";
const READING = "Читаем адрес из ключа…";

export function platformOf(page) {
  const s = page.state.platformStatus;
  const flag = (k) => s?.[k] === true;
  return {
    supportsSMB: flag("supportsSMB"),
    systemMode: flag("systemMode"),
    canUseSystem: flag("canUseSystem"),
    requiresAdministrator: flag("requiresAdministrator"),
    requiresInstallation: flag("requiresInstallation"),
    legacyImportAvailable: flag("legacyImportAvailable"),
    installationPath: typeof s?.installationPath === "string" ? s.installationPath : "",
  };
}

// The platform notes (and the previous-product button) of the backup
// section; the button is returned apart so the caller wires it.
export function platformNotes(page) {
  const p = platformOf(page);
  const box = el("div", { class: "platform-notes" });
  if (p.supportsSMB) {
    let text = "";
    if (p.systemMode) text = "Расписание выполняется от имени администратора (root) без входа пользователя.";
    else if (p.requiresInstallation) {
      text = `Для запуска без входа пользователя установите Harbrix в ${p.installationPath || "Program Files"} и откройте его от имени администратора.`;
    } else if (p.requiresAdministrator) {
      text = "Для настройки расписания без входа пользователя откройте Harbrix от имени администратора.";
    }
    if (text) box.append(el("p", { class: "platform-note", text }));
  }
  let legacy = null;
  if (p.legacyImportAvailable) {
    legacy = button("Перенести настройки прежнего Harbrix");
    box.append(legacy);
  }
  return { box, legacy };
}

export class ProfileEditor {
  // profile: the stored profile, or null for a new one. host: { page,
  // moduleOn(), first (first-backup screen), changed() }.
  constructor(host, profile) {
    this.host = host;
    this.page = host.page;
    this.profile = profile;
    this.token = 0;
    this.readAddress = "";
    this.root = el(host.first ? "fieldset" : "section", { class: "profile-editor" });
    this.root.dataset.profile = profile?.id ?? "";
    if (host.first) this.root.setAttribute("aria-label", "Первое подключение");
    this.#build();
  }

  get saved() {
    return this.profile !== null;
  }

  #build() {
    const { page } = this;
    const profile = this.profile;
    const smb = platformOf(page).supportsSMB;
    if (!this.host.first) {
      const head = el("div", { class: "profile-head" });
      this.title = el("h3", { class: "profile-title" });
      this.remove = button("Удалить сервер");
      head.append(this.title, this.remove);
      this.root.append(head);
      this.title.id = uniqueId("profile-title");
      this.root.setAttribute("aria-labelledby", this.title.id);
    }

    this.key = input("password", "setupKey");
    this.key.autocomplete = "off";
    this.key.setAttribute("autocomplete", "new-password");
    if (this.host.first) {
      this.key.required = true;
      this.key.setAttribute("data-nonblank", "");
    }
    this.paste = button("Вставить");
    const keyRow = labelled("Ключ установки Harbrix", this.key).row;
    keyRow.append(this.paste);
    this.keyNote = el("p", {
      class: "field-hint",
      text:
        profile?.keyStored === true
          ? "Ключ сохранён. Для замены вставьте новый ключ установки из Veltrin."
          : "Скопируйте ключ из Veltrin целиком. Адрес сервера определится автоматически.",
    });
    this.keyError = errorLine();
    keyRow.append(noteSlot(this.keyNote, this.keyError));

    this.output = el("output", { class: "server-output" });
    this.check = button("Проверить подключение");
    const serverRow = el("div", { class: "field" });
    const serverLabel = el("span", { class: "field-label", text: "Адрес сервера Veltrin" });
    serverLabel.id = uniqueId("server-label");
    this.output.setAttribute("aria-labelledby", serverLabel.id);
    this.checkError = errorLine();
    serverRow.append(serverLabel, this.output, this.check, noteSlot(this.checkError));

    this.folder = input("text", "backupFolder", profile?.outputDir ?? "");
    if (this.host.first) this.folder.required = true;
    this.choose = button("Выбрать…");
    this.choose.setAttribute("aria-label", "Выбрать папку резервных копий");
    const folderRow = labelled("Папка резервных копий", this.folder).row;
    this.folderError = errorLine();
    folderRow.append(
      this.choose,
      noteSlot(el("p", { class: "field-hint", text: "Укажите отдельную папку для этого сервера." }), this.folderError),
    );

    this.root.append(keyRow, serverRow, folderRow);

    if (smb) {
      this.network = el("fieldset", { class: "network-group" });
      this.network.append(el("legend", { text: "Доступ к сетевой папке" }));
      this.login = input("text", "networkLogin", profile?.networkLogin ?? "");
      this.password = input("password", "networkPassword");
      this.password.setAttribute("autocomplete", "new-password");
      this.network.append(labelled("Имя пользователя SMB", this.login).row, labelled("Пароль SMB", this.password).row);
      if (profile?.networkPasswordStored === true) {
        this.network.append(
          el("p", {
            class: "field-hint",
            text: "Пароль сохранён. Оставьте поле пустым, чтобы сохранить текущий пароль.",
          }),
        );
        const forget = checkbox("clearNetworkPassword", "Забыть сохранённый пароль", false);
        this.forget = forget.box;
        this.network.append(forget.label);
      }
      this.root.append(this.network);
    }

    this.time = timeField(input("text", "scheduleTime", profile?.scheduleTime || DEFAULT_TIME));
    this.time.required = true;
    const timeRow = labelled("Время фонового копирования", this.time).row;
    timeRow.append(
      el("p", {
        class: "field-hint",
        text: this.saved
          ? "Ежедневно по времени компьютера."
          : "Время местное. Ежедневный запуск можно включить в настройках после добавления сервера.",
      }),
    );
    if (this.saved) {
      this.background = new BackgroundBlock(page, {
        kind: "profile",
        profileId: profile.id,
        opts: () => ({
          moduleOn: page.state.settings.backupEnabled === true && this.host.moduleOn(),
          savedUnchanged: this.savedUnchanged(),
          scheduleTime: timeValue(this.time) || DEFAULT_TIME,
          systemMode: platformOf(page).systemMode,
          locked: page.busy.has("settings"),
        }),
      });
      this.background.slot.append(timeRow);
      this.root.append(this.background.group);
    } else {
      this.root.append(timeRow);
    }

    this.key.addEventListener("input", () => this.readKey());
    this.paste.addEventListener("click", () => this.pasteKey());
    this.check.addEventListener("click", () => this.checkConnection());
    this.choose.addEventListener("click", () => {
      if (!isMarkedDisabled(this.choose)) chooseFolder(page, this.folder, this.folderError);
    });
    this.root.addEventListener("input", () => this.refresh());
    this.root.addEventListener("change", () => this.refresh());
    this.showServer();
    this.refresh();
  }

  savedServer() {
    return typeof this.profile?.serverUrl === "string" ? this.profile.serverUrl : "";
  }

  // The heading and the output with the saved server (after a cleared key).
  showServer() {
    const saved = this.savedServer();
    this.output.textContent = saved ? withoutHttps(saved) : NO_ADDRESS_YET;
    this.#title(saved);
  }

  #title(server) {
    if (!this.title) return;
    if (server) this.title.textContent = withoutHttps(server);
    else this.title.textContent = this.saved ? "Сервер Veltrin" : "Новый сервер";
  }

  typedKey() {
    return this.key.value.trim();
  }

  secrets() {
    return [this.key.value, this.typedKey(), this.password?.value ?? ""].filter(Boolean);
  }

  networkRead() {
    return Boolean(this.network) && networkPath(this.folder.value.trim());
  }

  values() {
    const typed = this.typedKey();
    const v = {
      id: this.profile?.id ?? "",
      accessCode: typed,
      serverUrl: typed ? "" : this.savedServer(),
      outputDir: this.folder.value.trim(),
      scheduleTime: timeValue(this.time),
    };
    if (this.networkRead()) {
      v.networkLogin = this.login.value.trim();
      v.networkPassword = this.password.value;
      v.clearNetworkPassword = this.forget?.checked === true;
    }
    return v;
  }

  hasContent() {
    const v = this.values();
    return Boolean(v.id || v.serverUrl || v.outputDir || v.accessCode || v.networkLogin || v.networkPassword);
  }

  savedUnchanged() {
    const p = this.profile;
    if (!p || !profileReady(p) || this.typedKey()) return false;
    if (this.folder.value.trim() !== p.outputDir) return false;
    if ((timeValue(this.time) || DEFAULT_TIME) !== (p.scheduleTime || DEFAULT_TIME)) return false;
    const v = this.values();
    if (Object.hasOwn(v, "networkLogin")) {
      if (v.networkPassword || v.clearNetworkPassword) return false;
      if (v.networkLogin !== (p.networkLogin ?? "")) return false;
    }
    return true;
  }

  // The request entry of this editor; null for a blank new editor.
  entry(moduleOn) {
    if (!this.hasContent()) return null;
    const v = this.values();
    const out = { id: v.id, serverUrl: v.serverUrl, outputDir: v.outputDir, scheduleTime: v.scheduleTime };
    if (moduleOn && v.accessCode) out.accessCode = v.accessCode;
    if (moduleOn && Object.hasOwn(v, "networkLogin")) {
      out.networkLogin = v.networkLogin;
      out.networkPassword = v.networkPassword;
      out.clearNetworkPassword = v.clearNetworkPassword;
    }
    return out;
  }

  // Network group visibility and the enabled state of the editor's tools.
  refresh() {
    const on = this.host.moduleOn();
    const saving = this.page.busy.has("settings");
    if (this.network) {
      const show = networkPath(this.folder.value.trim());
      this.network.hidden = !show;
      this.network.disabled = !show || !on;
    }
    for (const b of [this.choose, this.check, this.remove].filter(Boolean)) markDisabled(b, !on || saving);
    markDisabled(this.paste, !on || saving || this.pasting === true);
    if (this.checking) markDisabled(this.check, true);
    this.background?.redraw();
  }

  // The key field's input: read the server from the key.
  async readKey() {
    const token = ++this.token;
    setError(this.keyError, "");
    setError(this.checkError, "");
    this.key.removeAttribute("aria-invalid");
    const key = this.typedKey();
    this.readAddress = "";
    if (!key) {
      this.showServer();
      return;
    }
    this.output.textContent = READING;
    const current = () => this.root.isConnected && token === this.token && this.typedKey() === key;
    try {
      const address = await callBackend("readBackupSetupKey", key);
      if (!current()) return;
      if (typeof address !== "string" || address.trim() === "")
        throw new Error("В ключе не указан адрес сервера Veltrin.");
      this.readAddress = address.trim();
      this.output.textContent = withoutHttps(this.readAddress);
      this.#title(this.readAddress);
    } catch (err) {
      if (!current()) return;
      this.output.textContent = "Адрес не определён";
      this.key.setAttribute("aria-invalid", "true");
      setError(this.keyError, failureText("Не удалось прочитать ключ установки.", err, [key, this.key.value]));
    }
  }

  async pasteKey() {
    if (isMarkedDisabled(this.paste) || this.page.busy.has("settings")) return;
    const token = this.token;
    this.pasting = true;
    this.refresh();
    setError(this.keyError, "");
    const usable = () =>
      this.root.isConnected && !this.key.disabled && !this.key.closest("fieldset:disabled") && token === this.token;
    try {
      const text = await callBackend("readClipboardText");
      if (!usable()) return;
      if (typeof text !== "string" || text.trim() === "") {
        setError(this.keyError, "В буфере обмена нет текста. Скопируйте ключ установки из Veltrin.");
        return;
      }
      if (text.length > CLIPBOARD_LIMIT) {
        setError(this.keyError, "Текст слишком длинный. Скопируйте только ключ установки Harbrix.");
        return;
      }
      this.key.value = text.trim();
      this.key.dispatchEvent(new Event("input", { bubbles: true }));
      this.key.focus();
    } catch {
      if (usable()) setError(this.keyError, "Не удалось прочитать буфер обмена. Вставьте ключ в поле с клавиатуры.");
    } finally {
      this.pasting = false;
      this.refresh();
    }
  }

  async checkConnection() {
    if (isMarkedDisabled(this.check) || this.page.busy.has("settings")) return;
    setError(this.checkError, "");
    const v = this.values();
    if (!v.serverUrl && !v.accessCode) {
      setError(this.checkError, "Вставьте ключ установки Harbrix.");
      this.key.focus();
      return;
    }
    const token = this.token;
    const host = withoutHttps(this.readAddress || v.serverUrl);
    this.checking = true;
    this.refresh();
    const current = () => {
      if (!this.root.isConnected || token !== this.token) return false;
      const now = this.values();
      return now.serverUrl === v.serverUrl && now.accessCode === v.accessCode;
    };
    try {
      await callBackend("checkBackupConnection", v.id, v.serverUrl, v.accessCode);
      if (!current()) return;
      noticeAt(this.page, this.root, host ? `Подключение к «${host}» подтверждено.` : "Подключение подтверждено.");
    } catch (err) {
      if (!current()) return;
      setError(this.checkError, failureText("Не удалось проверить подключение.", err, [v.accessCode, this.key.value]));
    } finally {
      this.checking = false;
      if (this.root.isConnected) this.refresh();
    }
  }

  // The field to focus when the backup screen sends the user here.
  focusTarget() {
    return this.profile?.keyStored === true && this.profile?.serverUrl ? this.folder : this.key;
  }
}

// Clears every password input inside root (after a render).
export function clearPasswords(root) {
  for (const field of root.querySelectorAll('input[type="password"]')) field.value = "";
}

// A failed connection check of a save: its whole text and the editor at
// fault.
export class KeyCheckFailure extends Error {
  constructor(text, editor) {
    super(text);
    this.editor = editor;
  }
}

// The connection checks of a save: every entry with a typed key, in order.
// Throws the first failure as a KeyCheckFailure.
export async function checkTypedKeys(editors, secrets) {
  for (const editor of editors) {
    const key = editor.typedKey();
    if (!editor.hasContent() || !key) continue;
    try {
      await callBackend("checkBackupConnection", editor.profile?.id ?? "", "", key);
    } catch (err) {
      const host = editor.readAddress ? withoutHttps(editor.readAddress) : "";
      const sentence = host
        ? `Подключение к «${host}» не подтверждено.`
        : "Подключение по ключу установки не подтверждено.";
      throw new KeyCheckFailure(failureText(sentence, err, secrets), editor);
    }
  }
}

// The dialog "Перенос прежнего Harbrix".
export class LegacyTransfer {
  // host: { page, opener (button), formChanged(), errorLine, afterImport() }
  constructor(host) {
    this.host = host;
    this.page = host.page;
  }

  async start() {
    const { page, host } = this;
    if (isMarkedDisabled(host.opener) || page.busy.has("settings")) return;
    const unsaved = "Сохраните изменения настроек перед переносом.";
    if (host.formChanged()) {
      setError(host.errorLine, unsaved);
      return;
    }
    setError(host.errorLine, "");
    markDisabled(host.opener, true);
    try {
      const preview = await callBackend("previewLegacyBackup");
      if (host.formChanged()) {
        setError(host.errorLine, unsaved);
        return;
      }
      if (!preview || typeof preview !== "object") throw new Error("Приложение не вернуло настройки прежнего Harbrix.");
      this.open(preview);
    } catch (err) {
      setError(host.errorLine, failureText("Не удалось прочитать настройки прежнего Harbrix.", err));
    } finally {
      markDisabled(host.opener, false);
    }
  }

  open(preview) {
    const { page } = this;
    document.getElementById("backup-legacy-dialog")?.remove();
    const frame = el("dialog", { class: "storage-dialog legacy-dialog" });
    frame.id = "backup-legacy-dialog";
    const title = el("h2", { class: "dialog-title", text: "Перенос прежнего Harbrix" });
    title.id = "backup-legacy-title";
    frame.setAttribute("aria-labelledby", title.id);
    // The content goes into the body between the head and the footer.
    const dialog = el("div", { class: "dialog-body" });
    frame.append(el("header", { class: "dialog-head" }, title), dialog);
    const profiles = Array.isArray(preview.profiles) ? preview.profiles : [];
    if (profiles.length === 0) dialog.append(el("p", { text: "Подключения для переноса отсутствуют." }));
    else {
      const list = el("ul", { class: "legacy-profiles" });
      for (const p of profiles) {
        const item = el("li");
        item.append(el("strong", { text: withoutHttps(p?.serverUrl ?? "") }));
        item.append(el("span", { class: "legacy-folder", text: typeof p?.outputDir === "string" ? p.outputDir : "" }));
        if (p?.alreadyExists === true) item.append(el("span", { class: "legacy-exists", text: "Уже добавлен" }));
        list.append(item);
      }
      dialog.append(list);
    }
    const platform = platformOf(page);
    const available = preview.available === true;
    if (available) {
      let sentence;
      if (preview.scheduleTransferred === true) sentence = "Расписание перенесено.";
      else if (preview.scheduleEnabled === true) {
        sentence = `Прежнее задание на ${preview.scheduleTime || DEFAULT_TIME} будет отключено после подготовки нового расписания.`;
      } else sentence = "Прежнее задание выключено. Новые задания останутся выключенными.";
      dialog.append(el("p", { class: "legacy-schedule", text: sentence }));
      if (!platform.canUseSystem)
        dialog.append(
          el("p", {
            class: "legacy-admin",
            text: "Для переноса откройте установленный Harbrix от имени администратора.",
          }),
        );
    }
    const error = errorLine("dialog-error");
    dialog.append(error);
    const footer = el("div", { class: "dialog-footer" });
    const close = button("Закрыть");
    footer.append(close);
    const revision = typeof preview.revision === "string" ? preview.revision : "";
    const someNew = profiles.some((p) => p?.alreadyExists !== true);
    let run = null;
    if (platform.canUseSystem && available && revision && (preview.scheduleEnabled === true || someNew)) {
      run = button("Перенести", "button button-primary");
      footer.append(run);
    }
    frame.append(footer);
    document.body.append(frame);

    const finish = () => {
      frame.close();
      frame.remove();
      if (this.host.opener.isConnected) this.host.opener.focus();
    };
    close.addEventListener("click", () => {
      if (!page.busy.has("backupMigration")) finish();
    });
    frame.addEventListener("cancel", (event) => {
      event.preventDefault();
      if (!page.busy.has("backupMigration")) finish();
    });
    run?.addEventListener("click", () => this.#import(frame, revision, [close, run], error, finish));
    frame.showModal();
    holdDialogBottom(frame);
    close.focus();
  }

  async #import(dialog, revision, controls, error, finish) {
    const { page } = this;
    if (!page.busy.set("backupMigration")) return;
    for (const c of controls) c.disabled = true;
    setError(error, "");
    try {
      const reply = await callBackend("importLegacyBackup", revision);
      const settings = await callBackend("getSettings");
      if (!settings || typeof settings !== "object" || Array.isArray(settings))
        throw new Error("Приложение не вернуло настройки.");
      page.applySettings(settings);
      try {
        const status = await callBackend("getBackupPlatformStatus");
        page.state.platformStatus = status && typeof status === "object" && !Array.isArray(status) ? status : null;
      } catch {
        page.state.platformStatus = null;
      }
      page.state.backupStatuses = {};
      page.state.backgrounds = {};
      page.busy.clear("backupMigration");
      finish();
      page.route(false);
      const imported = Number.isSafeInteger(reply?.imported) ? reply.imported : 0;
      const text = `Перенесено подключений: ${imported}.${reply?.scheduleTransferred === true ? " Расписание перенесено." : ""}`;
      page.notice.show(text);
    } catch (err) {
      setError(error, failureText("Не удалось завершить перенос.", err));
    } finally {
      page.busy.clear("backupMigration");
      for (const c of controls) c.disabled = false;
    }
  }
}
