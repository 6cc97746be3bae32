// The background-task block of the archive module and of each saved backup
// profile: state line, description, error line and one button; with the
// state's loading and switching. States live in page.state.backgrounds by
// block key ("archive" or "profile:" + id) and outlive re-renders.
import { el } from "../dom.js";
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

export function backgroundKey(profileId) {
  return profileId === undefined ? "archive" : `profile:${profileId}`;
}

function validStatus(reply) {
  return reply && typeof reply.supported === "boolean" && typeof reply.enabled === "boolean";
}

// The remembered { status, failed, error } of block `key`, shared by every
// view of that task (settings block, backup card, journal head).
export function backgroundEntry(page, key) {
  const all = page.state.backgrounds;
  if (!Object.hasOwn(all, key)) all[key] = { status: null, failed: false, error: "" };
  return all[key];
}

async function fetchState(page, key, call) {
  const reply = await call();
  if (!validStatus(reply)) throw new Error(SHAPE);
  const entry = backgroundEntry(page, key);
  entry.status = { supported: reply.supported, enabled: reply.enabled };
  entry.failed = false;
  entry.error = "";
}

// Resolves once no load or switch of `key` runs.
export function backgroundSettled(page, key) {
  const marker = `background:${key}`;
  return new Promise((resolve) => {
    if (!page.busy.has(marker)) return resolve();
    const stop = page.busy.onChange((busy) => {
      if (busy.has(marker)) return;
      stop();
      resolve();
    });
  });
}

// Loads the state of `key` through `call()` into the page state, one load
// or switch per key at a time (marker "background:" + key; false when one
// already runs: its end updates the same entry). `started()` runs once the
// marker is set.
export async function loadBackgroundState(page, key, call, started = () => {}) {
  const marker = `background:${key}`;
  if (!page.busy.set(marker)) return false;
  started();
  try {
    await fetchState(page, key, call);
  } catch (err) {
    const entry = backgroundEntry(page, key);
    entry.status = null;
    entry.failed = true;
    entry.error = failureText(LOAD_FAILED, err);
  } finally {
    page.busy.clear(marker);
  }
  return true;
}

// The state and description lines of a block: { state, tone, description }.
// `entry` is the remembered { status, failed }; `opts` gives moduleOn,
// savedUnchanged, scheduleTime and systemMode.
export function backgroundTexts(kind, entry, opts) {
  const texts = TEXTS[kind];
  const status = entry?.status ?? null;
  if (!opts.moduleOn)
    return { state: "Сохраните подключение модуля для настройки задания.", tone: "neutral", description: "" };
  if (!status) {
    return {
      state: entry?.failed ? "Состояние фонового задания неизвестно." : CHECKING,
      tone: "neutral",
      description: "",
    };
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

// The block's texts as one indicator: { icon, text, tone }. A failed load
// shows its cause with the error tone.
export function backgroundIndicator(kind, entry, opts) {
  const view = backgroundTexts(kind, entry, opts);
  const status = entry?.status ?? null;
  if (opts.moduleOn && !status && entry?.failed) {
    return { icon: "warning", text: [view.state, entry.error].filter(Boolean).join(" "), tone: "error" };
  }
  const icon = !status ? "waiting" : status.supported && status.enabled ? "clock" : "clockOff";
  return { icon, text: [view.state, view.description].filter(Boolean).join(" "), tone: view.tone };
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
    this.group = el(summary ? "div" : "fieldset", { class: "background-block" });
    if (!summary) this.group.append(el("legend", { text: "Фоновый запуск" }));
    this.slot = el("div", { class: "background-slot" });
    this.stateLine = el("p", { class: "background-state" });
    this.description = el("p", { class: "background-description" });
    this.error = el("p", { class: "field-error background-error" });
    this.error.setAttribute("role", "alert");
    if (summary) this.group.append(this.slot, this.stateLine, this.description);
    else {
      // The state, a failure and the description share one place of a
      // fixed height (a longer text scrolls inside it): the button under
      // them, and what follows the block, stay where the clerk aims as the
      // texts change with the state. A failure comes right under the state.
      this.texts = el("div", { class: "background-texts" }, this.stateLine, this.error, this.description);
      this.button = el("button", { class: "button", text: "Проверить состояние" });
      this.button.type = "button";
      this.button.addEventListener("click", () => this.press());
      this.group.append(this.slot, this.texts, this.button);
    }
  }

  get entry() {
    return backgroundEntry(this.page, this.key);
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
    if (this.error.textContent !== entry.error) this.texts.scrollTop = 0;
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
    const started = await loadBackgroundState(
      this.page,
      this.key,
      () => this.#call(true),
      () => this.redraw(),
    );
    if (!started) await backgroundSettled(this.page, this.key);
    this.redraw();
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
        await fetchState(this.page, this.key, () => this.#call(true));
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
