// The background-task block of the archive module and of each saved backup
// profile: state line, description, error line and one button; with the
// state's loading and switching. States live in page.state.backgrounds by
// block key ("archive" or "profile:" + id) and outlive re-renders.
import { DEFAULT_TIME, profileCall } from "./backup_model.js";
import { callBackend, failureText } from "./page_state.js";

export const CHECKING = "Проверяем состояние задания.";
const SHAPE = "Приложение не вернуло состояние фонового задания.";
const LOAD_FAILED = "Не удалось проверить фоновое задание.";
const SET_FAILED = "Не удалось изменить фоновое задание.";
const RELOAD_FAILED = "Не удалось проверить состояние задания.";
const REVERTED = "Система вернула прежнее состояние фонового задания.";

const TEXTS = {
  archive: {
    enabled: () => "Синхронизация каждые 5 минут.",
    disabled: "Архив проверяет новые комплекты при запуске приложения и затем каждые 5 минут, пока окно открыто.",
    hint: "Сначала сохраните HTTPS-адрес и код доступа к архиву.",
  },
  profile: {
    enabled: (time) => `Ежедневно в ${time || DEFAULT_TIME} по местному времени.`,
    disabled: "Резервное копирование можно запускать из приложения.",
    hint: "Сначала сохраните ключ установки, папку и расписание резервного копирования.",
  },
};

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

export function backgroundKey(profileId) {
  return profileId === undefined ? "archive" : `profile:${profileId}`;
}

function validStatus(reply) {
  return reply && typeof reply.supported === "boolean" && typeof reply.enabled === "boolean";
}

// The state and description lines of a block: { state, tone, description }.
// `entry` is the remembered { status, failed }; `opts` gives moduleOn,
// savedUnchanged, scheduleTime and systemMode.
export function backgroundTexts(kind, entry, opts) {
  const texts = TEXTS[kind];
  const status = entry?.status ?? null;
  if (!opts.moduleOn) return { state: "Сохраните подключение модуля для настройки задания.", tone: "neutral", description: "" };
  if (!status) {
    return { state: entry?.failed ? "Состояние фонового задания неизвестно." : CHECKING, tone: "neutral", description: "" };
  }
  if (!status.supported) {
    return { state: "Фоновое задание недоступно на этой платформе.", tone: "neutral", description: texts.disabled };
  }
  if (status.enabled) {
    let description = texts.enabled(opts.scheduleTime);
    description +=
      kind === "profile" && opts.systemMode
        ? " Работает без входа пользователя."
        : " Работает при закрытом окне, пока текущий пользователь вошёл в систему.";
    return { state: "Фоновое задание включено.", tone: "good", description };
  }
  let description = texts.disabled;
  if (!opts.savedUnchanged) description += ` ${texts.hint}`;
  return { state: "Фоновое задание выключено.", tone: "neutral", description };
}

export class BackgroundBlock {
  // page: the shared page; kind "archive" or "profile"; profileId for a
  // profile; opts(): { moduleOn, savedUnchanged, scheduleTime, systemMode,
  // locked } read at every redraw; `stateless` builds the summary without a
  // button (backup cards).
  constructor(page, { kind, profileId, opts, summary = false }) {
    this.page = page;
    this.kind = kind;
    this.profileId = profileId;
    this.key = backgroundKey(profileId);
    this.opts = opts;
    this.summary = summary;
    this.group = element(summary ? "div" : "fieldset", "background-block");
    if (!summary) this.group.append(element("legend", "", "Фоновый запуск"));
    this.slot = element("div", "background-slot");
    this.stateLine = element("p", "background-state");
    this.description = element("p", "background-description");
    this.error = element("p", "field-error background-error");
    this.error.setAttribute("role", "alert");
    this.group.append(this.slot, this.stateLine, this.description);
    if (!summary) {
      this.button = element("button", "button", "Проверить состояние");
      this.button.type = "button";
      this.button.addEventListener("click", () => this.press());
      this.group.append(this.error, this.button);
    }
  }

  get entry() {
    const all = this.page.state.backgrounds;
    if (!Object.hasOwn(all, this.key)) all[this.key] = { status: null, failed: false, error: "" };
    return all[this.key];
  }

  get marker() {
    return `background:${this.key}`;
  }

  redraw() {
    const o = this.opts();
    const entry = this.entry;
    const view = backgroundTexts(this.kind, entry, o);
    this.stateLine.textContent = view.state;
    this.stateLine.dataset.tone = view.tone;
    this.stateLine.hidden = this.kind === "archive" && !this.summary && o.moduleOn && entry.status?.supported === true;
    this.description.textContent = view.description;
    this.description.hidden = view.description === "";
    if (!this.button) return;
    this.error.textContent = entry.error;
    const status = entry.status;
    this.button.textContent = !status
      ? "Проверить состояние"
      : status.enabled
        ? "Выключить фоновое задание"
        : "Включить фоновое задание";
    this.button.setAttribute("aria-disabled", String(this.blocked()));
  }

  blocked() {
    const o = this.opts();
    const status = this.entry.status;
    return (
      !o.moduleOn ||
      o.locked === true ||
      this.page.busy.has(this.marker) ||
      (status !== null && (!status.supported || (!status.enabled && !o.savedUnchanged)))
    );
  }

  #call(getter, ...args) {
    const fn = getter ? "getBackupProfileBackground" : "setBackupProfileBackground";
    if (this.kind === "archive") return callBackend(getter ? "getBackground" : "setBackground", "archive", ...args);
    const [name, callArgs] = profileCall(window.storageBackend, this.profileId, fn, ...args);
    return callBackend(name, ...callArgs);
  }

  // Loads the state (one load or switch per block at a time).
  async load() {
    if (!this.opts().moduleOn) return;
    if (!this.page.busy.set(this.marker)) return;
    this.redraw();
    try {
      await this.#fetch();
    } catch (err) {
      const entry = this.entry;
      entry.status = null;
      entry.failed = true;
      entry.error = failureText(LOAD_FAILED, err);
    } finally {
      this.page.busy.clear(this.marker);
      this.redraw();
    }
  }

  async #fetch() {
    const reply = await this.#call(true);
    if (!validStatus(reply)) throw new Error(SHAPE);
    const entry = this.entry;
    entry.status = { supported: reply.supported, enabled: reply.enabled };
    entry.failed = false;
    entry.error = "";
  }

  async press() {
    if (this.blocked() || this.page.busy.has("settings")) return;
    const entry = this.entry;
    if (!entry.status) {
      await this.load();
      return;
    }
    const wanted = !entry.status.enabled;
    this.page.busy.set(this.marker);
    entry.error = "";
    this.redraw();
    try {
      const reply = await this.#call(false, wanted);
      if (!validStatus(reply)) throw new Error(SHAPE);
      entry.status = { supported: reply.supported, enabled: reply.enabled };
      entry.failed = false;
      if (reply.enabled !== wanted) entry.error = REVERTED;
    } catch (err) {
      entry.error = failureText(SET_FAILED, err);
      try {
        await this.#fetch();
        entry.error = failureText(SET_FAILED, err);
      } catch (again) {
        entry.status = null;
        entry.failed = true;
        entry.error = `${failureText(SET_FAILED, err)} ${failureText(RELOAD_FAILED, again)}`;
      }
    } finally {
      this.page.busy.clear(this.marker);
      this.redraw();
    }
  }
}
