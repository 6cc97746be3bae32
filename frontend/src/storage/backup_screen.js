// The backup screen (route "backup"): one card per backup profile with its
// folder, last attempt and success, database copy, background summary and,
// while a run is active, its progress; runs of one profile or of all.
import { el } from "../dom.js";
import { icon } from "../icons.js";
import { STATUS_UNKNOWN_TEXT, statusTone } from "./archive_status.js";
import { BackgroundBlock } from "./background.js";
import {
  GROUP_CHANGED,
  RUN_STOPPED,
  RUN_STOPPING,
  backupProfiles,
  backupProgressView,
  databaseLine,
  elapsedText,
  groupSummary,
  momentMs,
  momentText,
  profileCall,
  profileHost,
  profileReady,
  runNotice,
  runOutcome,
} from "./backup_model.js";
import { platformOf } from "./backup_editors.js";
import { callBackend, causeText, failureText, readableCause } from "./page_state.js";
import {
  button,
  checkbox,
  errorLine,
  markDisabled,
  noticeAt,
  progressBar,
  setBarPercent,
  setError,
  uniqueId,
} from "./screen_parts.js";
import { hasArchive } from "./edition.js";

const POLL_FAILED = "Не удалось проверить состояние модуля.";
const RUN_FAILED = "Не удалось завершить копирование.";
const STOP_FAILED = "Не удалось остановить копирование.";

function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

export class BackupScreen {
  constructor(page) {
    this.page = page;
    this.cards = new Map();
    // Runs started here: id -> local start (ms).
    this.runs = new Map();
    // Runs started here whose stop was asked for.
    this.stopping = new Set();
    page.state.backupStatuses ??= {};
    page.state.backupOptions ??= {};
  }

  get profiles() {
    return backupProfiles(this.page.state.settings);
  }

  profile(id) {
    return this.profiles.find((p) => p.id === id) ?? null;
  }

  statusOf(id) {
    return this.page.state.backupStatuses[id] ?? null;
  }

  running(id) {
    return this.runs.has(id) || this.statusOf(id)?.state === "running";
  }

  // A run is active on the screen: polls go every second.
  active() {
    return this.profiles.some((p) => this.running(p.id));
  }

  // ---- rendering ---------------------------------------------------------

  render() {
    this.cards = new Map();
    const profiles = this.profiles;
    const head = el("header", { class: "screen-head" });
    head.append(el("h1", { class: "screen-title", text: "Резервное копирование" }));
    head.append(el("p", { class: "screen-text", text: "Копии базы данных и файлов Veltrin." }));
    const actions = el("div", { class: "screen-actions" });
    this.runAllButton = null;
    if (profiles.length >= 2) {
      this.runAllButton = button("Запустить все", "button button-primary");
      this.runAllButton.addEventListener("click", () => this.runAll());
      actions.append(this.runAllButton);
    }
    const link = el("a", { class: "button", text: "Параметры копирования" });
    link.href = "#settings";
    actions.append(link);
    head.append(actions);
    this.head = head;

    const list = el("div", { class: "backup-cards" });
    this.list = list;
    if (profiles.length === 0) {
      const empty = el("section", { class: "state-card" });
      if (!hasArchive(this.page.state.edition)) {
        empty.append(el("h2", { text: "Нет подключённых серверов." }));
        const add = button("Добавить сервер", "button button-primary");
        add.addEventListener("click", () => {
          this.page.state.backupDeferred = false;
          this.page.route(true);
        });
        empty.append(add);
      } else {
        empty.append(el("p", { text: "Добавьте сервер Veltrin в настройках резервного копирования." }));
      }
      list.append(empty);
    }
    for (const profile of profiles) {
      const card = this.#card(profile);
      this.cards.set(profile.id, card);
      list.append(card.root);
      this.#draw(card);
    }
    this.#forgetStaleOptions();
    this.updateButtons();
    queueMicrotask(() => {
      for (const card of this.cards.values()) {
        this.poll(card.id, true);
        card.background.load();
      }
    });
    return [head, list];
  }

  #card(profile) {
    const card = { id: profile.id, poll: 0, polling: false };
    const root = el("section", { class: "backup-card" });
    root.dataset.profile = profile.id;
    const title = el("h2", { class: "card-title" });
    title.id = uniqueId("backup-card");
    const mark = el("span", { class: "card-icon" });
    mark.setAttribute("aria-hidden", "true");
    mark.innerHTML = icon("server");
    title.append(mark, document.createTextNode(profileHost(profile) || "Сервер Veltrin"));
    root.setAttribute("aria-labelledby", title.id);
    root.append(title);

    const progress = el("section", { class: "backup-progress backup-off", "aria-hidden": "true" });
    progress.setAttribute("aria-label", "Ход резервного копирования");
    const stageLine = el("p", { class: "backup-stage" });
    const pulse = el("span", { class: "pulse" });
    pulse.setAttribute("aria-hidden", "true");
    card.stage = el("span", { class: "stage-text" });
    // The stop of a run started here: part of the progress block, so it
    // shows and goes with it and takes no room of its own.
    card.stop = button("Остановить", "button stop-button");
    card.stop.addEventListener("click", () => this.stop(profile.id));
    stageLine.append(pulse, card.stage, card.stop);
    card.elapsed = el("p", { class: "backup-elapsed" });
    card.bar = progressBar("Ход текущего этапа");
    card.measure = el("p", { class: "backup-measure" });
    card.percent = el("span", { class: "backup-percent" });
    card.details = el("div", { class: "backup-details" });
    progress.append(stageLine, card.elapsed, card.bar.bar, card.measure, card.percent, card.details);
    card.progress = progress;

    const facts = el("dl", { class: "backup-facts" });
    const fact = (term) => {
      const dt = el("dt", { text: term });
      const dd = el("dd");
      facts.append(dt, dd);
      return { dt, dd };
    };
    const folder = fact("Папка копии");
    folder.dd.textContent = profile.outputDir || "Укажите в настройках";
    card.attempt = fact("Последняя попытка").dd;
    card.success = fact("Последняя успешная копия").dd;
    card.database = fact("Копия БД");

    card.statusLine = el("p", { class: "status-line", text: "Проверяем состояние модуля." });
    card.statusLine.setAttribute("role", "status");
    // The card's state, in one place whose height stays as a copy starts,
    // reports and ends: its facts and status line, or while a copy runs its
    // progress over them. The card's buttons and the cards below it stay
    // under the pointer.
    card.idle = el("div", { class: "backup-idle" }, facts, card.statusLine);
    root.append(el("div", { class: "backup-state" }, progress, card.idle));

    card.background = new BackgroundBlock(this.page, {
      kind: "profile",
      profileId: profile.id,
      summary: true,
      opts: () => {
        const p = this.profile(profile.id);
        return {
          moduleOn: this.page.state.settings.backupEnabled === true,
          savedUnchanged: profileReady(p),
          scheduleTime: p?.scheduleTime,
          systemMode: platformOf(this.page).systemMode,
        };
      },
    });
    root.append(card.background.group);

    if (profileReady(profile)) {
      const form = el("div", { class: "run-form" });
      card.error = errorLine("field-error");
      const remembered = this.#options(profile);
      card.fresh = checkbox("forceFreshDump", "Создать свежую копию БД", remembered.forceFreshDump === true);
      card.full = checkbox("fullVerification", "Загрузить все файлы заново", remembered.fullVerification === true);
      card.run = button("Запустить", "button button-primary");
      card.run.addEventListener("click", () => this.runOne(profile.id));
      for (const box of [card.fresh.box, card.full.box])
        box.addEventListener("change", () => this.#rememberOptions(card));
      card.runArea = form;
      form.append(card.error, card.fresh.label, card.full.label, card.run);
      root.append(form);
    } else {
      const setup = el("a", { class: "button", text: "Настроить подключение" });
      setup.href = "#settings";
      setup.addEventListener("click", (event) => {
        if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
        event.preventDefault();
        this.page.state.focusProfile = profile.id;
        if (window.location.hash === "#settings") this.page.route(false);
        else window.location.hash = "#settings";
      });
      root.append(setup);
    }
    card.root = root;
    return card;
  }

  // The remembered options of a profile, when chosen for its current
  // server and folder.
  #options(profile) {
    const o = this.page.state.backupOptions[profile.id];
    if (!o || o.serverUrl !== profile.serverUrl || o.outputDir !== profile.outputDir) return {};
    return o;
  }

  #forgetStaleOptions() {
    const all = this.page.state.backupOptions;
    for (const id of Object.keys(all)) {
      const p = this.profile(id);
      if (!p || !profileReady(p) || p.serverUrl !== all[id].serverUrl || p.outputDir !== all[id].outputDir)
        delete all[id];
    }
  }

  #rememberOptions(card) {
    const p = this.profile(card.id);
    if (!p) return;
    const forceFreshDump = card.fresh.box.checked;
    const fullVerification = card.full.box.checked;
    if (!forceFreshDump && !fullVerification) delete this.page.state.backupOptions[card.id];
    else
      this.page.state.backupOptions[card.id] = {
        forceFreshDump,
        fullVerification,
        serverUrl: p.serverUrl,
        outputDir: p.outputDir,
      };
  }

  #draw(card) {
    const status = this.statusOf(card.id) ?? {};
    card.attempt.textContent = momentText(status.updatedAt) || "Пока нет";
    card.success.textContent = momentText(status.lastSuccessAt) || "Пока нет";
    const db = databaseLine(status.databaseBackup);
    card.database.dd.textContent = db;
    card.database.dt.hidden = db === "";
    card.database.dd.hidden = db === "";
    const running = this.running(card.id);
    // Both stay in the layout: the one not shown keeps its room.
    card.progress.classList.toggle("backup-off", !running);
    card.progress.setAttribute("aria-hidden", String(!running));
    card.idle.classList.toggle("backup-off", running);
    card.statusLine.hidden = running;
    if (!running) {
      if (card.failure) {
        card.statusLine.textContent = card.failure;
        card.statusLine.dataset.tone = "error";
      } else if (this.statusOf(card.id)) {
        card.statusLine.textContent =
          (typeof status.message === "string" && readableCause(status.message)) || STATUS_UNKNOWN_TEXT;
        card.statusLine.dataset.tone = statusTone(status.state);
      }
      return;
    }
    const progress = status.state === "running" ? status.backupProgress : undefined;
    const view = backupProgressView(progress);
    const stopping = this.stopping.has(card.id);
    card.stage.textContent = stopping ? RUN_STOPPING : view.stage;
    card.stop.classList.toggle("stop-off", !this.runs.has(card.id));
    markDisabled(card.stop, stopping);
    this.#drawElapsed(card);
    card.measure.textContent = view.measure;
    card.measure.hidden = view.measure === "";
    card.bar.bar.setAttribute("aria-valuetext", view.measure || view.stage);
    card.percent.textContent = view.percent === null ? "" : `${view.percent}%`;
    setBarPercent(card.bar, view.percent);
    card.details.replaceChildren(...view.details.map((d) => el("p", { class: "backup-detail", text: d })));
  }

  #drawElapsed(card) {
    const status = this.statusOf(card.id);
    let from = status?.state === "running" ? momentMs(status.updatedAt) : null;
    if (from === null && this.runs.has(card.id)) from = this.runs.get(card.id);
    card.elapsed.hidden = from === null;
    card.elapsed.textContent = from === null ? "" : `Прошло ${elapsedText(Date.now() - from)}`;
  }

  updateButtons() {
    const group = this.page.busy.has("backupGroup");
    if (this.runAllButton) {
      const some = this.profiles.some((p) => profileReady(p) && !this.running(p.id));
      markDisabled(this.runAllButton, group || !some);
    }
    for (const card of this.cards.values()) {
      if (!card.run) continue;
      const off = group || this.running(card.id);
      markDisabled(card.run, off);
      card.fresh.box.disabled = off;
      card.full.box.disabled = off;
    }
  }

  // ---- polling -----------------------------------------------------------

  pollAll() {
    const rounds = [];
    for (const card of this.cards.values()) {
      if (!card.root.isConnected) continue;
      if (this.running(card.id)) this.#drawElapsed(card);
      rounds.push(this.poll(card.id, false));
    }
    return Promise.all(rounds);
  }

  async poll(id, forced) {
    const card = this.cards.get(id);
    if (!card || (card.polling && !forced)) return;
    const request = ++card.poll;
    card.polling = true;
    const wasActive = this.active();
    const wasRunning = this.running(id);
    const current = () => this.cards.get(id) === card && card.root.isConnected && request === card.poll;
    try {
      const [name, args] = profileCall(window.storageBackend, id, "getBackupProfileStatus");
      let reply = await callBackend(name, ...args);
      if (!current()) return;
      const running = isObject(reply) && reply.state === "running";
      if (this.runs.has(id) && !running) return;
      if (!isObject(reply) || Object.keys(reply).length === 0) reply = { message: STATUS_UNKNOWN_TEXT };
      const stored = this.statusOf(id);
      if (
        running &&
        !isObject(reply.backupProgress) &&
        stored?.state === "running" &&
        stored.updatedAt === reply.updatedAt
      ) {
        if (isObject(stored.backupProgress)) reply = { ...reply, backupProgress: stored.backupProgress };
      }
      this.page.state.backupStatuses[id] = reply;
      card.failure = null;
      this.#draw(card);
      this.updateButtons();
      if (wasRunning !== this.running(id) || wasActive !== this.active()) this.page.poller.schedule();
    } catch (err) {
      if (!current() || this.running(id)) return;
      card.failure = failureText(POLL_FAILED, err);
      this.#draw(card);
    } finally {
      if (request === card.poll) card.polling = false;
    }
  }

  // ---- runs --------------------------------------------------------------

  runOne(id) {
    const card = this.cards.get(id);
    const p = this.profile(id);
    if (!card?.run || this.page.busy.has("backupGroup") || !profileReady(p) || this.running(id)) return;
    const request = {};
    if (card.fresh.box.checked) request.forceFreshDump = true;
    if (card.full.box.checked) request.fullVerification = true;
    this.page.notice.show("");
    this.#run(p, request, false);
  }

  // Asks the back end to stop the run of `id` started here; the run's own
  // call then ends and says so.
  async stop(id) {
    const card = this.cards.get(id);
    if (!card || !this.runs.has(id) || this.stopping.has(id)) return;
    this.stopping.add(id);
    setError(card.error, "");
    this.#draw(card);
    try {
      await callBackend("stopBackupProfile", id);
    } catch (err) {
      this.stopping.delete(id);
      const now = this.cards.get(id);
      if (!now?.root.isConnected) return;
      setError(now.error, failureText(STOP_FAILED, err));
      this.#draw(now);
    }
  }

  // Runs one profile; resolves to { outcome } or { error } (with `stopped`
  // when the person stopped it).
  async #run(profile, request, inGroup) {
    const { page } = this;
    const id = profile.id;
    const host = profileHost(profile);
    let card = this.cards.get(id);
    if (card) setError(card.error, "");
    this.runs.set(id, Date.now());
    if (card) {
      card.failure = null;
      this.#draw(card);
    }
    this.updateButtons();
    page.poller.schedule();
    const [name, args] = profileCall(window.storageBackend, id, "runBackupProfile", request);
    const call = callBackend(name, ...args);
    this.poll(id, true);
    let outcome = null;
    let error = null;
    try {
      outcome = runOutcome(await call);
    } catch (err) {
      error = err;
    }
    this.runs.delete(id);
    const stopped = this.stopping.delete(id) && error !== null && causeText(error) === RUN_STOPPED;
    const now = this.profile(id);
    const previous = this.statusOf(id) ?? {};
    // The card's status line says how the run ended while the profile is the
    // one that ran; the line below it is for what the status line cannot say.
    const sameProfile = now && now.serverUrl === profile.serverUrl && now.outputDir === profile.outputDir;
    if (sameProfile) {
      if (!error) delete page.state.backupOptions[id];
      page.state.backupStatuses[id] = error
        ? {
            state: "error",
            message: stopped ? RUN_STOPPED : failureText(RUN_FAILED, error),
            updatedAt: previous.updatedAt,
            lastSuccessAt: previous.lastSuccessAt,
          }
        : {
            state: outcome.remarks ? "warning" : "success",
            message: `Проверено файлов: ${outcome.files}. Загружено: ${outcome.downloaded}.`,
            databaseBackup: outcome.databaseBackup,
            updatedAt: previous.updatedAt,
            lastSuccessAt: previous.lastSuccessAt,
          };
    }
    card = this.cards.get(id);
    const onScreen = card?.root.isConnected;
    if (onScreen) {
      if (!error && card.fresh) {
        card.fresh.box.checked = false;
        card.full.box.checked = false;
      }
      // The stop goes with the progress; the keyboard stays on the card.
      const refocus = document.activeElement === card.stop;
      this.#draw(card);
      if (refocus) card.run?.focus({ preventScroll: true });
      this.poll(id, true);
    }
    this.updateButtons();
    page.poller.schedule();
    if (error) {
      if (!inGroup) {
        const text = stopped ? `${RUN_STOPPED}.` : failureText(RUN_FAILED, error);
        if (!onScreen) page.notice.show(text, stopped ? "" : "error");
        else if (!sameProfile) setError(card.error, text);
      }
      return { error, stopped };
    }
    if (!inGroup) {
      const text = runNotice(host, outcome);
      if (onScreen) noticeAt(page, card.runArea, text);
      else page.notice.show(text);
    }
    return { outcome };
  }

  async runAll() {
    const { page } = this;
    if (!this.runAllButton || this.runAllButton.getAttribute("aria-disabled") === "true") return;
    if (!page.busy.set("backupGroup")) return;
    page.notice.show("");
    const captured = this.profiles.map((p) => {
      const card = this.cards.get(p.id);
      const options = {};
      if (card?.fresh?.box.checked) options.forceFreshDump = true;
      if (card?.full?.box.checked) options.fullVerification = true;
      return {
        id: p.id,
        serverUrl: p.serverUrl,
        outputDir: p.outputDir,
        ready: profileReady(p),
        options,
        host: profileHost(p) || "Сервер без адреса",
      };
    });
    this.updateButtons();
    const tally = { successes: 0, remarks: 0, failures: [], skipped: [] };
    try {
      for (const c of captured) {
        const now = this.profile(c.id);
        if (!now) {
          tally.skipped.push(`${c.host} (подключение удалено)`);
          continue;
        }
        if (now.serverUrl !== c.serverUrl || now.outputDir !== c.outputDir) {
          tally.skipped.push(`${c.host} (настройки изменены)`);
          continue;
        }
        if (!c.ready || !profileReady(now) || this.running(c.id)) {
          tally.skipped.push(c.host);
          continue;
        }
        const request = { ...c.options, expectedServerUrl: c.serverUrl, expectedOutputDir: c.outputDir };
        const result = await this.#run(now, request, true);
        if (result.error) {
          const text = causeText(result.error);
          if (text === GROUP_CHANGED) tally.skipped.push(`${c.host} (настройки изменены)`);
          else if (result.stopped) tally.skipped.push(`${c.host} (остановлено)`);
          else {
            tally.failures.push(`${c.host} ${text}`.trim());
            const card = this.cards.get(c.id);
            if (card?.root.isConnected) setError(card.error, failureText(RUN_FAILED, result.error));
          }
        } else if (result.outcome.remarks) tally.remarks += 1;
        else tally.successes += 1;
      }
    } finally {
      page.busy.clear("backupGroup");
      this.updateButtons();
    }
    const { text, tone } = groupSummary(tally);
    if (this.list?.isConnected) noticeAt(page, this.list, text, tone);
    else page.notice.show(text, tone);
  }
}
