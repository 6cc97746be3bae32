// The archive status head shared by the "archive" and "events" screens: the
// indicator group "Синхронизация архива", the status line, the progress
// section and the button "Синхронизировать"; with the status poll and the
// synchronisation they drive.
import { el, keepWhole } from "../dom.js";
import { icon } from "../icons.js";
import {
  STATUS_CHECKING_TEXT,
  STATUS_FAILED_SENTENCE,
  STATUS_UNKNOWN_TEXT,
  SYNC_FAILED_SENTENCE,
  SYNC_RUNNING_TEXT,
  SYNC_STOPPING_TEXT,
  SYNC_STOP_FAILED_SENTENCE,
  isRunning,
  problemsDiffer,
  progressView,
  statusChanged,
  statusProblems,
  statusTone,
  summaryIndicators,
  syncOutcome,
  syncSummary,
} from "./archive_status.js";
import { backgroundEntry, backgroundIndicator, backgroundSettled, loadBackgroundState } from "./background.js";
import { callBackend, causeText, failureText, readableCause } from "./page_state.js";
import { button, markDisabled, progressBar, setBarPercent } from "./screen_parts.js";

// An indicator: an icon (our own markup) with tooltip and accessible name.
// It is a Tab stop of its own: focused from the keyboard it shows its text
// beside it (the stylesheet draws it from the accessible name).
function indicator(iconName, text, tone) {
  const node = el("span", { class: "status-indicator", tabindex: "0" });
  node.dataset.tone = tone;
  node.setAttribute("role", "img");
  node.setAttribute("aria-label", text);
  node.title = text;
  node.innerHTML = icon(iconName);
  return node;
}

// Puts `next` into the indicator group, keeping each drawn indicator that
// shows the same as its successor: every status poll draws the group anew,
// and a keyboard user resting on an indicator keeps the focus there (on the
// one that took its place, if it changed). Returns the indicators shown.
function keepIndicators(group, next) {
  const old = [...group.children];
  const kept = next.map((node, i) => (old[i]?.isEqualNode(node) ? old[i] : node));
  if (kept.length === old.length && kept.every((node, i) => node === old[i])) return kept;
  const focused = old.findIndex((node) => node.contains(document.activeElement));
  group.replaceChildren(...kept);
  if (focused >= 0 && kept.length) kept[Math.min(focused, kept.length - 1)].focus({ preventScroll: true });
  return kept;
}

export function archiveConfigured(settings) {
  return Boolean(settings?.archiveServer) && settings?.archiveKeyStored === true;
}

// The archive task's indicator, with the texts of the settings block: the
// stored settings stand for the form there.
function backgroundView(page) {
  const settings = page.state.settings;
  return backgroundIndicator("archive", backgroundEntry(page, "archive"), {
    moduleOn: settings?.archiveEnabled === true,
    savedUnchanged: archiveConfigured(settings),
  });
}

// page: { state, busy, revisions, notice, poller, onProblems(), onArchiveChanged() }
// where state.archive holds { status, problems, problemsLoaded }.
export class ArchiveHead {
  constructor(page) {
    this.page = page;
    this.pollRequest = 0;
    this.root = null;
    this.failureCause = null;
    // The stop of the synchronisation started here was asked for.
    this.stopping = false;
  }

  get archive() {
    return this.page.state.archive;
  }

  // A run is active: a synchronisation started here or reported "running".
  active() {
    return this.page.busy.has("archiveSync") || isRunning(this.archive.status);
  }

  // Builds the head for a screen titled `title` with `text`; returns the
  // header element and the status panel.
  render(title, text) {
    const head = el("header", { class: "screen-head" });
    const titleRow = el("div", { class: "screen-title-row" });
    titleRow.append(el("h1", { class: "screen-title", text: title }));
    this.indicators = el("div", { class: "status-indicators" });
    this.indicators.setAttribute("role", "group");
    this.indicators.setAttribute("aria-label", "Синхронизация архива");
    titleRow.append(this.indicators);
    head.append(titleRow, el("p", { class: "screen-text", text }));
    const actions = el("div", { class: "screen-actions" });
    if (!archiveConfigured(this.page.state.settings)) {
      const link = el("a", { class: "button", text: "Настроить архив" });
      link.href = "#settings";
      actions.append(link);
    }
    this.syncButton = el("button", { class: "button button-primary", text: "Синхронизировать" });
    this.syncButton.type = "button";
    this.syncButton.dataset.action = "sync";
    this.syncButton.addEventListener("click", () => this.synchronise());
    actions.append(this.syncButton);
    head.append(actions);

    const panel = el("section", { class: "status-panel" });
    this.statusLine = el("p", { class: "status-line", text: "Проверяем состояние модуля." });
    this.statusLine.setAttribute("role", "status");
    this.statusLine.setAttribute("aria-live", "polite");
    this.progress = el("section", { class: "sync-progress" });
    this.progress.setAttribute("aria-label", "Прогресс синхронизации");
    // The progress shares the status line's place of fixed height: the
    // bar and its percent beside the status, the stage and counts below.
    this.stage = el("span", { class: "sync-stage" });
    this.percent = el("span", { class: "sync-percent" });
    this.bar = progressBar("Ход синхронизации");
    this.counts = el("span", { class: "sync-counts" });
    this.details = el("span", { class: "sync-details" });
    this.progressLine = el("p", { class: "sync-line" }, this.stage, " ", this.counts, " ", this.details);
    // The stop of a synchronisation started here, in the progress's own
    // place: it shows and goes with the progress.
    this.stopButton = button("Остановить", "button stop-button sync-stop");
    this.stopButton.addEventListener("click", () => this.stop());
    this.progress.append(this.progressLine, this.bar.bar, this.percent, this.stopButton);
    // The way to the destruction act for sets missing from the folder: in
    // the status's own place (the lines of text give it room), hidden with
    // its room kept while there are none or a run goes on.
    this.writeOffButton = button("Списать утраченные по акту", "button stop-button lost-write-off write-off-off");
    this.writeOffButton.dataset.action = "write-off-lost";
    this.writeOffButton.addEventListener("click", () => {
      const sets = this.lostSets();
      if (sets.length && !this.syncBlocked()) this.onWriteOff?.(sets, this.writeOffButton);
    });
    panel.append(this.statusLine, this.progress, this.writeOffButton);
    // A status longer than its two lines (a failure in a narrow window)
    // opens whole from there; its text is set whole, so the panel holds the
    // button.
    keepWhole(this.statusLine, panel);
    this.root = head;
    this.redraw();
    if (this.lastLine) this.showLine(this.lastLine.text, this.lastLine.tone, this.lastLine.cause);
    return [head, panel];
  }

  // `cause`: the failure the line says (its cause as people read it), which
  // the lists and the synchronisation then do not say again.
  showLine(text, tone, cause = null) {
    this.lastLine = { text, tone, cause };
    if (cause !== this.failureCause) {
      this.failureCause = cause;
      // An earlier synchronisation's outcome no longer holds once the
      // archive itself fails (moved, or another archive in its place).
      const { notice } = this.page;
      if (cause !== null && this.syncNotice && notice?.message === this.syncNotice) notice.show("");
      this.page.onHeadFailure?.();
    }
    if (!this.statusLine?.isConnected) return;
    this.statusLine.textContent = text;
    this.statusLine.dataset.tone = tone;
  }

  syncBlocked() {
    const { busy } = this.page;
    return (
      !archiveConfigured(this.page.state.settings) ||
      busy.any("archiveSync", "archive-transfer", "archive-batch") ||
      isRunning(this.archive.status)
    );
  }

  redraw() {
    if (!this.root?.isConnected) return;
    const status = this.archive.status;
    const syncing = this.page.busy.has("archiveSync");
    const items = [];
    const summary = syncSummary(status, syncing);
    if (!syncing && summary) {
      const { tone, items: counters } = summaryIndicators(summary);
      const icons = { seen: "database", imported: "download", failed: "warning" };
      for (const c of counters) items.push(indicator(icons[c.key], c.text, tone));
    } else if (syncing || isRunning(status)) {
      items.push(indicator("waiting", SYNC_RUNNING_TEXT, "warn"));
    } else if (this.archive.failure) {
      items.push(indicator("warning", this.archive.failure, "error"));
    } else {
      const text = (typeof status?.message === "string" && readableCause(status.message)) || STATUS_CHECKING_TEXT;
      items.push(indicator("info", text, statusTone(status?.state)));
    }
    const background = this.page.state.settings?.archiveEnabled === true ? this.#backgroundElement() : null;
    // The background task's indicator comes first: the run's indicators after
    // it change in number (one while a run goes, up to three counters after
    // it), and it keeps its place whatever they do.
    const shown = keepIndicators(this.indicators, background ? [background, ...items] : items);
    this.backgroundIcon = background ? shown[0] : null;

    const blocked = this.syncBlocked();
    this.syncButton.setAttribute("aria-disabled", String(blocked));

    const running = syncing || isRunning(status);
    this.progress.hidden = !running;
    const offerWriteOff = !running && this.lostSets().length > 0;
    this.writeOffButton.classList.toggle("write-off-off", !offerWriteOff);
    this.writeOffButton.setAttribute("aria-hidden", String(!offerWriteOff));
    this.writeOffButton.tabIndex = offerWriteOff ? 0 : -1;
    // A synchronisation this window runs by itself (its schedule, or after
    // the settings were saved) is stopped the same way as one started here.
    const stoppable = syncing || (isRunning(status) && status?.stoppable === true);
    if (!running) this.stopping = false;
    this.stopButton.classList.toggle("stop-off", !stoppable);
    markDisabled(this.stopButton, this.stopping === true);
    if (running) {
      const view = progressView(status?.progress);
      this.stage.textContent = stoppable && this.stopping ? SYNC_STOPPING_TEXT : view.stage;
      this.counts.textContent = view.counts;
      this.details.textContent = view.details ?? "";
      this.details.hidden = view.details === null;
      this.percent.textContent = view.percent === null ? "" : String(view.percent);
      this.progressLine.title = this.progressLine.textContent.trim();
      setBarPercent(this.bar, view.percent);
    }
  }

  // The sets the last status named as missing from the archive folder.
  lostSets() {
    const sets = this.archive.status?.lostSets;
    return Array.isArray(sets) ? sets.filter((s) => s && typeof s === "object" && typeof s.id === "string") : [];
  }

  #backgroundElement() {
    const view = backgroundView(this.page);
    const node = indicator(view.icon, view.text, view.tone);
    node.dataset.indicator = "background";
    return node;
  }

  // Redraws the background task's indicator alone.
  drawBackground() {
    const old = this.backgroundIcon;
    if (!old?.isConnected) return this.redraw();
    const view = backgroundView(this.page);
    if (old.title === view.text && old.dataset.tone === view.tone) return;
    const focused = old.contains(document.activeElement);
    this.backgroundIcon = this.#backgroundElement();
    old.replaceWith(this.backgroundIcon);
    if (focused) this.backgroundIcon.focus({ preventScroll: true });
  }

  // Asks for the archive task's state (a load or switch already running
  // for it is waited for instead) and draws it.
  async loadBackground() {
    if (this.page.state.settings?.archiveEnabled !== true) return;
    const call = () => callBackend("getBackground", "archive");
    const started = await loadBackgroundState(this.page, "archive", call, () => this.drawBackground());
    if (!started) await backgroundSettled(this.page, "archive");
    this.drawBackground();
  }

  // One status poll of "archive".
  async poll() {
    const request = ++this.pollRequest;
    const { busy, revisions } = this.page;
    const wasActive = this.active();
    let reply;
    busy.set("archivePoll");
    try {
      reply = await callBackend("getStatus", "archive");
    } catch (err) {
      if (request !== this.pollRequest || busy.has("archiveSync")) return;
      const text = failureText(STATUS_FAILED_SENTENCE, err);
      this.archive.status = null;
      this.archive.failure = text;
      if (!this.archive.problemsLoaded) this.page.onProblems?.(text);
      this.redraw();
      this.showLine(text, "error", readableCause(causeText(err)));
      if (wasActive !== this.active()) this.page.poller.schedule();
      return;
    } finally {
      if (request === this.pollRequest) busy.clear("archivePoll");
    }
    if (request !== this.pollRequest) return;
    if (reply === null || typeof reply !== "object" || Array.isArray(reply)) reply = {};
    const running = isRunning(reply);
    if (busy.has("archiveSync") && !running) return;
    if (!running && statusChanged(this.archive.status, reply)) revisions.advanceArchive();
    this.archive.status = reply;
    this.archive.failure = null;
    this.redraw();
    if (wasActive !== this.active()) this.page.poller.schedule();
    if (!running || Array.isArray(reply.problems)) {
      const problems = statusProblems(reply);
      if (!this.archive.problemsLoaded || problemsDiffer(this.archive.problems, problems)) {
        this.archive.problems = problems;
        this.archive.problemsLoaded = true;
        this.page.onProblems?.();
      }
    }
    const message = (typeof reply.message === "string" && readableCause(reply.message)) || STATUS_UNKNOWN_TEXT;
    const tone = statusTone(reply.state);
    this.showLine(message, tone, tone === "error" ? message : null);
    this.page.onArchiveChanged?.();
  }

  // Asks the back end to stop the synchronisation this window runs; its
  // own call then ends, and the status says it was stopped.
  async stop() {
    const { busy, notice } = this.page;
    const ownRun = isRunning(this.archive.status) && this.archive.status?.stoppable === true;
    if ((!busy.has("archiveSync") && !ownRun) || this.stopping) return;
    this.stopping = true;
    this.redraw();
    try {
      await callBackend("stopArchiveSync");
    } catch (err) {
      this.stopping = false;
      this.redraw();
      notice.show(failureText(SYNC_STOP_FAILED_SENTENCE, err), "error");
    }
  }

  async synchronise() {
    const { busy, revisions, notice, poller } = this.page;
    if (this.syncBlocked()) return;
    busy.set("archiveSync");
    this.pollRequest++; // any poll in flight is stale now
    busy.clear("archivePoll");
    this.redraw();
    poller.schedule();
    // The failure said before still stands while the synchronisation runs:
    // the lists do not say it meanwhile.
    this.showLine(SYNC_RUNNING_TEXT, "warn", this.failureCause);
    let failure = null;
    let polled = null;
    try {
      const outcome = syncOutcome(await callBackend("syncArchive"));
      this.archive.status = outcome.status;
      this.archive.failure = null;
      notice.show(outcome.notice.text, outcome.notice.tone);
      this.syncNotice = outcome.notice.text;
    } catch (err) {
      failure = err;
    } finally {
      revisions.advanceArchive();
      busy.clear("archiveSync");
      this.stopping = false;
      // The stop goes with the progress; the keyboard stays in the head.
      const refocus = document.activeElement === this.stopButton;
      this.redraw();
      if (refocus && this.syncButton?.isConnected) this.syncButton.focus({ preventScroll: true });
      polled = this.page.pollArchive();
      poller.schedule();
    }
    if (failure === null) return;
    // A failure the status says once polled (the archive's own state) is
    // said there alone; any other goes to the notice bar.
    await polled;
    if (readableCause(causeText(failure)) === this.failureCause && this.statusLine?.isConnected) return;
    notice.show(failureText(SYNC_FAILED_SENTENCE, failure), "error");
  }
}
