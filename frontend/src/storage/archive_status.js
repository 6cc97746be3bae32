// What the archive status head shows, from the `Status` of "archive" and
// the result of a synchronisation: tones, the summary counters, the
// progress section and the outcome of "Синхронизировать". No elements here.
import { wholeCount } from "./page_state.js";

export const SYNC_RUNNING_TEXT = "Синхронизация с Veltrin выполняется.";
export const STATUS_UNKNOWN_TEXT = "Состояние модуля пока неизвестно.";
export const STATUS_CHECKING_TEXT = "Проверяем состояние синхронизации.";
export const STATUS_FAILED_SENTENCE = "Не удалось проверить состояние модуля.";
export const SYNC_FAILED_SENTENCE = "Не удалось синхронизировать архив.";
export const SYNC_SHAPE_TEXT = "Приложение не вернуло итог синхронизации.";
export const SYNC_STOPPING_TEXT = "Останавливаем синхронизацию.";
export const SYNC_STOP_FAILED_SENTENCE = "Не удалось остановить синхронизацию.";

const ERROR_STATES = new Set(["error", "failed", "failure"]);
const WARN_STATES = new Set(["warning", "offline", "waiting", "pending", "busy", "running", "partial", "unconfigured"]);
const GOOD_STATES = new Set(["ok", "ready", "success", "completed"]);

// "error", "warn", "good" or "neutral".
export function statusTone(state) {
  if (ERROR_STATES.has(state)) return "error";
  if (WARN_STATES.has(state)) return "warn";
  if (GOOD_STATES.has(state)) return "good";
  return "neutral";
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function isRunning(status) {
  return isObject(status) && status.state === "running";
}

// Digits with optional group separators: blank, U+00A0 or U+202F.
const NUMBER = "(\\d(?:[ \\u00a0\\u202f]?\\d)*)";
const SUMMARY_MESSAGE = new RegExp(
  `^\\s*Проверено:\\s*${NUMBER}\\s*\\.\\s*Принято новых комплектов:\\s*${NUMBER}\\s*\\.` +
    `(?:\\s*Требуют внимания:\\s*${NUMBER}\\s*\\.)?\\s*$`,
  "u",
);

function readGrouped(text) {
  if (text === undefined) return 0;
  const n = Number(text.replace(/[ \u00a0\u202f]/g, ""));
  return Number.isSafeInteger(n) ? n : null;
}

// The counters of a finished synchronisation: from `summary`, else read from
// the message; null while a synchronisation runs (here or reported), for an
// "error" status, or when neither gives them.
export function syncSummary(status, syncStartedHere = false) {
  if (syncStartedHere || !isObject(status) || status.state === "running" || status.state === "error") return null;
  if (isObject(status.summary)) {
    const seen = wholeCount(status.summary.seen);
    const imported = wholeCount(status.summary.imported);
    const failed = wholeCount(status.summary.failed);
    return seen === null || imported === null || failed === null ? null : { seen, imported, failed };
  }
  if (typeof status.message !== "string") return null;
  const match = SUMMARY_MESSAGE.exec(status.message);
  if (!match) return null;
  const [seen, imported, failed] = [match[1], match[2], match[3]].map(readGrouped);
  return seen === null || imported === null || failed === null ? null : { seen, imported, failed };
}

// The three counter indicators of a summary, with the group's tone.
export function summaryIndicators(summary) {
  const attention =
    `Требуют внимания: ${summary.failed}.` + (summary.failed > 0 ? " Подробности в журнале «Синхронизация»." : "");
  const tone = summary.failed > 0 ? "warn" : summary.imported > 0 ? "good" : "neutral";
  return {
    tone,
    items: [
      { key: "seen", value: summary.seen, text: `Проверено комплектов: ${summary.seen}.` },
      { key: "imported", value: summary.imported, text: `Принято новых комплектов: ${summary.imported}.` },
      { key: "failed", value: summary.failed, text: attention },
    ],
  };
}

const STAGES = {
  preparing: "Подключаемся к Veltrin и проверяем локальный архив.",
  listing: "Получаем список комплектов из Veltrin.",
  processing: "Проверяем и принимаем комплекты.",
  downloading: "Загружаем комплект из Veltrin.",
  acknowledging: "Подтверждаем приём в Veltrin.",
  finishing: "Сохраняем результат синхронизации.",
};

// The progress section while a synchronisation runs: stage, percent (null
// when the total is unknown: the bar is then indeterminate), count line and
// details (null without progress data).
export function progressView(progress) {
  if (!isObject(progress)) {
    return {
      stage: STAGES.preparing,
      percent: null,
      counts: "Обработано 0. Общее количество уточняется.",
      details: null,
    };
  }
  const stage = (Object.hasOwn(STAGES, progress.phase) && STAGES[progress.phase]) || STAGES.preparing;
  const processed = wholeCount(progress.processed) ?? 0;
  const pageRemaining = wholeCount(progress.pageRemaining);
  let total = wholeCount(progress.total);
  if (total !== null && total < processed + (pageRemaining ?? 0)) total = null;
  const percent = total === null ? null : total === 0 ? 100 : Math.floor((processed / total) * 100);
  let rest;
  if (total !== null) rest = `Осталось ${total - processed}`;
  else if (pageRemaining !== null) rest = `На текущей странице осталось ${pageRemaining}`;
  else rest = "Общее количество уточняется";
  const counts = `Обработано ${processed}${total !== null ? ` из ${total}` : ""}. ${rest}.`;
  const details =
    `Принято ${wholeCount(progress.imported) ?? 0}. Пропущено ${wholeCount(progress.skipped) ?? 0}. ` +
    `Требуют внимания ${wholeCount(progress.failed) ?? 0}.`;
  return { stage, percent, counts, details };
}

// The outcome of SyncArchive's result: the status to keep and the notice.
// A result without whole `seen`, `imported` and `skipped` throws SYNC_SHAPE_TEXT.
export function syncOutcome(result) {
  const seen = isObject(result) ? wholeCount(result.seen) : null;
  const imported = isObject(result) ? wholeCount(result.imported) : null;
  const skipped = isObject(result) ? wholeCount(result.skipped) : null;
  if (seen === null || imported === null || skipped === null) throw new Error(SYNC_SHAPE_TEXT);
  const failed = wholeCount(result.failed) ?? Math.max(0, seen - imported - skipped);
  const summary = { seen, imported, failed };
  if (failed > 0) {
    return {
      summary,
      status: { state: "warning", summary },
      notice: { text: "Синхронизация завершена. Подробности в журнале «Синхронизация».", tone: "warn" },
    };
  }
  return { summary, status: { state: "success", summary }, notice: { text: "Синхронизация завершена.", tone: "" } };
}

// Two statuses differ for the revision when their `updatedAt` or their
// state differ (a run's status turns from an error to its outcome when a set
// it passed over is put back), or, without `updatedAt`, their state or
// message.
export function statusChanged(previous, next) {
  if (!isObject(previous)) return true;
  if (previous.updatedAt !== undefined || next.updatedAt !== undefined) {
    return previous.updatedAt !== next.updatedAt || previous.state !== next.state;
  }
  return previous.state !== next.state || previous.message !== next.message;
}

// The problems of a status in the order given, or [] when absent.
export function statusProblems(status) {
  return isObject(status) && Array.isArray(status.problems) ? status.problems : [];
}

export function problemsDiffer(a, b) {
  if (a.length !== b.length) return true;
  return a.some((p, i) => ["id", "version", "number", "message"].some((k) => p?.[k] !== b[i]?.[k]));
}
