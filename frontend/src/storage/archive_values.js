// Readers and display forms of archive sets (`Entry` of ListArchive): dates
// as calendar days, moments, counts, protocol statuses, coded fields, the
// month field, the document columns and the destruction rules. No elements
// here: the journal, the record dialog and the batch dialog share them.
import {
  DICTIONARIES,
  NO_DATA,
  dictionaryText,
  dottedDate,
  foldText,
  isoDate,
  readDate,
  readMoment,
  showMonth,
  valueText,
} from "../grid/values.js";

// The readers of dates, months, coded fields and field values are the
// grid's (its filters read cells with the same rules); the names used by
// the storage screens stay.
export {
  NO_DATA,
  readDate as readDay,
  readMoment,
  readMonth,
  showMonth as monthText,
  yearMonth,
  valueText,
  dictionaryText,
  foldText as searchFold,
} from "../grid/values.js";

// ---------------------------------------------------------------- days

// Days are {y, m, d}; key() orders them as whole numbers.
export function dayKey(value) {
  return value ? value.y * 10000 + value.m * 100 + value.d : null;
}

export function compareDays(a, b) {
  return dayKey(a) - dayKey(b);
}

const pad = (n) => String(n).padStart(2, "0");

export function formatDay(value) {
  return value ? dottedDate(value) : NO_DATA;
}

export function isoDay(value) {
  return value ? isoDate(value) : "";
}

// Today's local calendar day.
export function today(now = new Date()) {
  return { y: now.getFullYear(), m: now.getMonth() + 1, d: now.getDate() };
}

// ДД.ММ.ГГГГ ЧЧ:ММ in local time; empty "Нет сведений"; unreadable as given.
// `moment` is the text already read, when the caller has it.
export function formatMoment(text, moment = null) {
  if (text === undefined || text === null || String(text).trim() === "") return NO_DATA;
  moment ??= readMoment(String(text));
  if (!moment) return String(text);
  return `${formatDay(today(moment))} ${pad(moment.getHours())}:${pad(moment.getMinutes())}`;
}

// The retention date of a set: `retention.until` read as a UTC day.
export function retentionDay(entry) {
  return readDate(entry?.retention?.until ?? "", { utc: true });
}

// ---------------------------------------------------------------- numbers

const grouping = new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 0 });

// Counts below 1000 read the same in every grouping: one text each, made
// once (a journal formats one per set).
const SMALL_COUNTS = [];

export function formatCount(value) {
  if (!Number.isSafeInteger(value) || value < 0) return NO_DATA;
  if (value < 1000) return (SMALL_COUNTS[value] ??= String(value));
  return grouping.format(value);
}

// ---------------------------------------------------------------- fields

export function fieldOf(entry, key) {
  return Array.isArray(entry?.protocolFields) ? entry.protocolFields.find((f) => f?.key === key) : undefined;
}

export function fieldText(entry, key) {
  return valueText(fieldOf(entry, key)?.value);
}

const POSITIVE_WHOLE = /^\d+$/;

function positiveId(value) {
  if (typeof value === "number") return Number.isSafeInteger(value) && value > 0 ? value : null;
  if (typeof value === "string" && POSITIVE_WHOLE.test(value)) {
    const n = Number(value);
    return n > 0 ? n : null;
  }
  return null;
}

// The protocol id: `sourceId`, else the digits-only field "id"; else null.
export function protocolId(entry) {
  return positiveId(entry?.sourceId) ?? positiveId(fieldOf(entry, "id")?.value);
}

// ---------------------------------------------------------------- statuses

const STATUS_CODES = new Map([
  [-10, ["Заявка снята", "withdrawn"]],
  [-5, ["Еще не создан", "not-created"]],
  [0, ["Новый", "new"]],
  [1, ["Черновик", "draft"]],
  [3, ["Черновик", "draft"]],
  [6, ["В работе", "work"]],
  [9, ["На утверждении", "approval"]],
  [15, ["Утвержден", "approved"]],
  [20, ["Отправлен", "sent"]],
  [21, ["Опубликован", "published"]],
  [90, ["Отозван", "withdrawn"]],
]);

function statusCode(raw) {
  const text = valueText(raw).trim();
  return /^[+-]?\d+$/.test(text) ? Number(text) : null;
}

// {text, kind, code} of a protocol status value.
export function protocolStatus(raw) {
  const text = valueText(raw).trim();
  if (text === "") return { text: NO_DATA, kind: "unknown", code: null };
  const code = statusCode(text);
  if (code === null) return { text, kind: "text", code: statusSortCode(text) };
  const known = STATUS_CODES.get(code);
  if (known) return { text: known[0], kind: known[1], code };
  if (code >= 1 && code <= 14) return { text: "В работе", kind: "work", code };
  if (code >= 15 && code <= 89) return { text: "Выпущен", kind: "approved", code };
  return { text: `Неизвестный статус (код ${code})`, kind: "unknown", code };
}

const STATUS_BY_TEXT = new Map([
  ...[...STATUS_CODES].map(([code, [text]]) => [foldText(text), code]).reverse(),
  ["в работе", 6],
  ["выпущен", 15],
  ["аннулирован", 90],
]);

// A status text turned back into its code (for sorting); null when unknown.
export function statusSortCode(text) {
  const code = statusCode(text);
  if (code !== null) return code;
  return STATUS_BY_TEXT.get(foldText(String(text).trim())) ?? null;
}

// ---------------------------------------------------------------- coded fields

export function hasDictionary(key) {
  return Object.hasOwn(DICTIONARIES, key);
}

// Titles of protocol fields that a laboratory's sets may list without a
// label of their own.
const FIELD_TITLES = {
  prnum: "Номер протокола",
  pdate: "Дата протокола",
  status: "Статус",
  rcid: "Заявитель",
  address: "Адрес",
  ltp: "Тип лифта",
  mtn: "Месяц",
};

// The title of a protocol field: its label (one that only repeats the key is
// none), else a known title, else its key, marked `raw` to be shown muted.
export function fieldTitle(key, label) {
  const text = String(label ?? "").trim();
  if (text && text.toLowerCase() !== String(key ?? "").toLowerCase()) return { text, raw: false };
  if (Object.hasOwn(FIELD_TITLES, key)) return { text: FIELD_TITLES[key], raw: false };
  return { text: String(key ?? ""), raw: true };
}

// The display value of a protocol field of `key`.
export function fieldDisplay(key, raw) {
  if (key === "mtn") return showMonth(raw);
  if (key === "status") return protocolStatus(raw).text;
  return dictionaryText(key, raw);
}

// ---------------------------------------------------------------- documents

const COUNTED_KINDS = new Set(["scan", "electronic"]);
export const DOCUMENT_STATE_LABELS = { electronic: "Электронный", scan: "Скан", signed: "Скан с ЭЦП" };
const STATE_ORDER = ["electronic", "scan", "signed"];

function baseName(lowerPath) {
  const dot = lowerPath.lastIndexOf(".");
  return dot > 0 ? lowerPath.slice(0, dot) : lowerPath;
}

const COLUMN_MATCH = {
  technicalRecordDocument: (p) => baseName(p) === "techrecord",
  protocolDocument: (p) => p === "signed/protocol.pdf" || baseName(p) === "protocol",
  actDocument: (p) => baseName(p) === "akt" || baseName(p) === "aktn",
};

export const DOCUMENT_COLUMNS = Object.keys(COLUMN_MATCH);

// Paths of scans named by some signature of the set.
export function signedPaths(entry) {
  const out = new Set();
  for (const doc of documentsOf(entry)) if (doc?.kind === "signature" && doc.signs) out.add(doc.signs);
  return out;
}

export function documentsOf(entry) {
  return Array.isArray(entry?.documents) ? entry.documents : [];
}

// The state of a document column: {states, label, tooltip}. A protocol with
// no counted document falls back to an attachment "protocol.zip" (paths are
// compared in lower case), shown as electronic.
export function documentColumn(entry, column, signed = signedPaths(entry)) {
  const docs = documentsOf(entry);
  const match = COLUMN_MATCH[column];
  const found = [];
  for (const doc of docs) {
    if (!doc || typeof doc.path !== "string" || !COUNTED_KINDS.has(doc.kind)) continue;
    if (!match(doc.path.toLowerCase())) continue;
    const state = doc.kind === "electronic" ? "electronic" : signed.has(doc.path) ? "signed" : "scan";
    found.push({ path: doc.path, state });
  }
  if (found.length === 0 && column === "protocolDocument") {
    for (const doc of docs) {
      if (
        doc &&
        typeof doc.path === "string" &&
        doc.kind === "attachment" &&
        doc.path.toLowerCase() === "protocol.zip"
      ) {
        found.push({ path: doc.path, state: "electronic" });
      }
    }
  }
  if (found.length === 0) {
    const label = docs.length > 0 ? "Файл отсутствует" : NO_DATA;
    return { states: [], label, tooltip: label };
  }
  const states = STATE_ORDER.filter((s) => found.some((f) => f.state === s));
  return {
    states,
    label: states.map((s) => DOCUMENT_STATE_LABELS[s]).join(", "),
    tooltip: found.map((f) => `${f.path} (${DOCUMENT_STATE_LABELS[f.state]})`).join("\n"),
  };
}

// Whether the set has a scan that no signature names.
export function hasUnsignedScan(entry) {
  const signed = signedPaths(entry);
  return documentsOf(entry).some((d) => d?.kind === "scan" && !signed.has(d.path));
}

// Issuable kinds of a set: a Set of "technicalRecord", "protocol", "act";
// null when the set lists no documents (kinds unknown).
export function issuableKinds(entry) {
  const docs = documentsOf(entry);
  if (docs.length === 0) return null;
  const kinds = new Set();
  for (const doc of docs) {
    if (!doc || typeof doc.path !== "string") continue;
    const lower = doc.path.toLowerCase();
    if ((doc.kind === "attachment" || !doc.kind) && lower === "protocol.zip") kinds.add("protocol");
    if (lower === "signed/protocol.pdf") kinds.add("protocol");
    if (COUNTED_KINDS.has(doc.kind) && !lower.includes("/")) {
      const base = baseName(lower);
      if (base === "techrecord") kinds.add("technicalRecord");
      else if (base === "protocol") kinds.add("protocol");
      else if (base === "akt" || base === "aktn") kinds.add("act");
    }
  }
  return kinds;
}

// ---------------------------------------------------------------- destruction

export const DESTRUCTION_NEEDS_PERIOD = "Для уничтожения задайте срок хранения.";

// Why the set may not be destroyed now, or "" when it may. `busy` tells
// whether an issue ("export") or a signature operation runs.
export function destructionBlock(entry, { now = new Date(), exporting = false, signing = false } = {}) {
  const until = retentionDay(entry);
  if (!until) return DESTRUCTION_NEEDS_PERIOD;
  if (compareDays(until, today(now)) >= 0) return `Срок хранения действует по ${formatDay(until)} включительно.`;
  if (exporting) return "Оформление выдачи выполняется.";
  if (signing) return "Операция с электронной подписью выполняется.";
  return "";
}

// Whether the set belongs on the "На уничтожение" list: a valid retention
// date before today's local day.
export function destructionDue(entry, now = new Date()) {
  const until = retentionDay(entry);
  return Boolean(until) && compareDays(until, today(now)) < 0;
}
