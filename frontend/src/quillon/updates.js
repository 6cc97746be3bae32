// The update panel (inside the about dialog), the update notice in the
// workspace and the automatic-check switch of the settings, all drawn from
// the service's update state. One update request runs at a time; a poll
// answer that arrives after a request started or ended is dropped.
import { el } from "../dom.js";
import { iconEl, errorText } from "./dom.js";

const PHASE_TEXT = {
  idle: "Проверьте, доступна ли новая версия.",
  checking: "Проверяем обновления…",
  current: "Установлена последняя версия.",
  available: "Готово к установке.",
  downloading: "Скачиваем обновление…",
  waiting: "Установка начнётся после завершения текущих операций.",
  installing: "Устанавливаем обновление…",
  restarting: "Устанавливаем обновление и перезапускаем приложение…",
  error: "Не удалось обновить приложение.",
  failed: "Не удалось установить обновление.",
  disabled: "В этой сборке обновления недоступны.",
};
const BUSY = new Set(["checking", "downloading", "waiting", "installing", "restarting"]);
const WITH_VERSION = new Set(["available", "downloading", "waiting", "installing", "restarting", "failed"]);
export const POLL_FAILED = "Не удалось получить состояние обновления.";

export function createUpdates({ about, aboutButton, notice, desktop, isConnected }) {
  let last = null;
  let request = null;
  let switchValue = null;
  let confirmVersion = "";
  let deferredVersion = "";
  let closedFailure = null;
  let requestError = "";
  let pollError = "";
  let switchError = "";
  let counter = 0;
  let switchParts = null;

  const status = el("p", { class: "quillon-update-status", role: "status" });
  const checkButton = el("button", { type: "button", class: "button" }, iconEl("refresh"), "Проверить обновления");
  const updateButton = el(
    "button",
    { type: "button", class: "button button-primary", hidden: true },
    iconEl("download"),
    "Обновить",
  );
  const stopButton = el("button", { type: "button", class: "button", hidden: true }, "Отменить загрузку");
  const notes = el("pre", { class: "quillon-update-notes", hidden: true });
  const error = el("p", { class: "quillon-update-error", role: "alert", hidden: true });
  const confirmTitle = el("h4", {});
  const systemNote = el("p", {
    text: "Linux запросит разрешение администратора на установку системного пакета. При необходимости предыдущую версию можно установить вручную.",
    hidden: true,
  });
  const cancelButton = el("button", { type: "button", class: "button", text: "Отмена" });
  const installButton = el("button", { type: "button", class: "button button-primary", text: "Скачать и установить" });
  const confirm = el(
    "div",
    { class: "quillon-update-confirm", hidden: true },
    confirmTitle,
    el("p", {
      text: "Программа скачает обновление, дождётся завершения текущих операций, установит новую версию и перезапустится.",
    }),
    systemNote,
    el("p", { text: "После перезапуска может понадобиться заново подключиться в Veltrin." }),
    el("div", { class: "quillon-update-actions" }, cancelButton, installButton),
  );
  const panel = el(
    "section",
    { class: "quillon-update-panel", "aria-label": "Обновления" },
    el("h3", { text: "Обновления" }),
    // The state, the release notes and a failure share one place of fixed
    // height (a longer text scrolls inside it): the buttons under it and the
    // dialog's links further down stay where they are as they come and go.
    el("div", { class: "quillon-update-state" }, status, notes, error),
    el("div", { class: "quillon-update-actions" }, checkButton, updateButton, stopButton),
    confirm,
  );
  about.dialog.querySelector(".about-features").before(panel);

  const noticeText = notice.querySelector("#update-notice-text");
  const noticeShow = notice.querySelector("#update-notice-show");
  const noticeDismiss = notice.querySelector("#update-notice-dismiss");

  const phase = () => (typeof last?.phase === "string" && last.phase !== "" ? last.phase : "idle");
  const version = () => (typeof last?.version === "string" ? last.version : "");

  function shownPhase() {
    if (request === "check") return "checking";
    if (request === "install" && !BUSY.has(phase())) return "downloading";
    return phase();
  }

  function failureText() {
    return typeof last?.message === "string" && last.message !== "" ? last.message : PHASE_TEXT.failed;
  }

  function render() {
    const shown = shownPhase();
    let line =
      shown === phase() && typeof last?.message === "string" && last.message !== ""
        ? last.message
        : (PHASE_TEXT[shown] ?? PHASE_TEXT.idle);
    const withVersion = version() !== "" && WITH_VERSION.has(shown);
    if (withVersion) line += ` Версия ${version()}.`;
    status.textContent = line;
    const notesText = withVersion && typeof last?.notes === "string" ? last.notes : "";
    notes.textContent = notesText;
    notes.hidden = notesText === "";
    checkButton.disabled = last === null || phase() === "disabled" || request !== null || BUSY.has(shown);
    updateButton.hidden = !(shown === "available" && version() !== "");
    // A download, or the wait for the exchange, can be ended until the
    // installation itself begins.
    stopButton.hidden = !(shown === phase() && (shown === "downloading" || shown === "waiting"));
    stopButton.disabled = request !== null;
    const errorLine = requestError || pollError;
    error.textContent = errorLine;
    error.hidden = errorLine === "";

    if (confirmVersion && !(phase() === "available" && version() === confirmVersion)) confirmVersion = "";
    confirm.hidden = confirmVersion === "";
    confirmTitle.textContent = confirmVersion ? `Установить версию ${confirmVersion}?` : "";
    systemNote.hidden = last?.systemPackage !== true;

    if (switchParts) {
      const { input, line: switchLine } = switchParts;
      input.checked = switchValue ?? (last ? last.check === true : true);
      input.disabled = last === null || phase() === "disabled" || request !== null;
      switchLine.textContent = switchError;
      switchLine.hidden = switchError === "";
    }

    let noticeMode = "";
    if (request === null && phase() === "failed" && failureText() !== closedFailure) noticeMode = "failed";
    else if (request === null && phase() === "available" && version() !== "" && version() !== deferredVersion)
      noticeMode = "available";
    notice.hidden = noticeMode === "";
    notice.dataset.tone = noticeMode === "failed" ? "error" : "info";
    noticeText.textContent =
      noticeMode === "failed" ? failureText() : noticeMode ? `Доступно обновление ${version()}` : "";
    noticeDismiss.textContent = noticeMode === "failed" ? "Закрыть" : "Позже";
    notice.dataset.mode = noticeMode;
  }

  async function run(kind, method, ...args) {
    if (request !== null || !isConnected()) return;
    request = kind;
    counter++;
    if (kind === "settings") switchError = "";
    else requestError = "";
    render();
    try {
      const answer = await desktop(method, ...args);
      if (answer && typeof answer === "object") last = answer;
    } catch (err) {
      if (kind === "settings") switchError = errorText(err);
      else requestError = errorText(err);
    } finally {
      request = null;
      switchValue = null;
      counter++;
      render();
    }
  }

  checkButton.addEventListener("click", () => run("check", "CheckUpdates"));
  stopButton.addEventListener("click", () => run("cancel", "CancelUpdate"));
  updateButton.addEventListener("click", () => {
    if (!(phase() === "available" && version() !== "")) return;
    confirmVersion = version();
    render();
    cancelButton.focus();
  });
  cancelButton.addEventListener("click", () => {
    confirmVersion = "";
    render();
  });
  installButton.addEventListener("click", () => {
    const wanted = confirmVersion;
    if (!wanted || phase() !== "available" || version() !== wanted) return;
    confirmVersion = "";
    run("install", "InstallUpdate", wanted);
  });
  about.dialog.addEventListener("close", () => {
    confirmVersion = "";
    render();
  });
  noticeShow.addEventListener("click", () => about.show(aboutButton));
  noticeDismiss.addEventListener("click", () => {
    if (notice.dataset.mode === "failed") closedFailure = failureText();
    else deferredVersion = version();
    render();
    aboutButton.focus();
  });

  render();

  return {
    async poll() {
      const mine = counter;
      let answer;
      try {
        answer = await desktop("GetUpdates");
      } catch {
        if (mine !== counter) return;
        pollError = POLL_FAILED;
        render();
        return;
      }
      if (mine !== counter || request !== null) return;
      pollError = "";
      if (answer && typeof answer === "object") last = answer;
      render();
    },
    // The settings card "Обновления" with the automatic-check switch.
    settingsCard() {
      const input = el("input", { type: "checkbox", role: "switch", name: "updatesCheck" });
      const line = el("p", { class: "quillon-field-error", role: "alert", hidden: true });
      input.addEventListener("change", () => {
        if (request !== null) return;
        switchValue = input.checked;
        run("settings", "SetUpdates", input.checked);
      });
      switchParts = { input, line };
      const card = el(
        "section",
        { class: "quillon-card quillon-updates-card" },
        el("h3", { text: "Обновления" }),
        el("label", { class: "quillon-switch" }, input, el("span", { text: "Автоматически проверять обновления" })),
        line,
      );
      render();
      return card;
    },
  };
}
