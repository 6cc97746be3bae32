// The events screen's categories, operation labels, columns and rows, and
// the rows of the synchronisation problems. Rows and search texts are built
// once per loaded list and tab.
import { NO_DATA, formatDay, formatMoment, readDay, readMoment, searchFold } from "./archive_values.js";

export const TABS = [
  { key: "all", label: "Все" },
  { key: "receipt", label: "Приём" },
  { key: "issue", label: "Выдача" },
  { key: "destruction", label: "Уничтожение" },
  { key: "sync", label: "Синхронизация" },
];

const KINDS = {
  receipt: new Set(["import", "receipt", "receive", "received", "archive_import", "приём", "прием"]),
  issue: new Set([
    "export",
    "issue",
    "issued",
    "archive_export",
    "выдача",
    "issue_pending",
    "issue_prepared",
    "issue_delivered",
    "issue_cancelled",
  ]),
  destruction: new Set(["destroy", "destroyed", "destroy_pending", "destruction", "archive_destroy", "уничтожение"]),
};

export function normalKind(kind) {
  return String(kind ?? "")
    .toLowerCase()
    .replaceAll("-", "_");
}

export function categoryOf(kind) {
  const k = normalKind(kind);
  for (const [category, kinds] of Object.entries(KINDS)) if (kinds.has(k)) return category;
  return "";
}

const LABELS = {
  export: ["Сохранена копия", "info"],
  archive_export: ["Сохранена копия", "info"],
  issue_prepared: ["Сохранена копия", "info"],
  issue_pending: ["Результат сохранения требует проверки", "warn"],
  issue_delivered: ["Передача подтверждена", "good"],
  issue_cancelled: ["Выдача отменена", "error"],
  destroy_pending: ["Уничтожение прервано", "warn"],
  destroyed: ["Комплект уничтожен", "error"],
};
const CATEGORY_LABELS = {
  receipt: ["Приём", "good"],
  issue: ["Выдача", "info"],
  destruction: ["Уничтожение", "error"],
};

// {label, tone} of an event's operation.
export function operation(kind) {
  const k = normalKind(kind);
  const known = LABELS[k] ?? CATEGORY_LABELS[categoryOf(k)];
  return known ? { label: known[0], tone: known[1] } : { label: String(kind ?? ""), tone: "" };
}

const DOCUMENT_LABELS = [
  ["technicalRecord", "Техническая запись"],
  ["protocol", "Протокол"],
  ["act", "Акт"],
];

function detailText(event) {
  const detail = String(event.detail ?? "").trim() === "" ? NO_DATA : String(event.detail);
  const docs = Array.isArray(event.issueDocuments) ? event.issueDocuments : [];
  const named = DOCUMENT_LABELS.filter(([key]) => docs.includes(key)).map(([, label]) => label);
  return named.length ? `${detail} · ${named.join(", ")}` : detail;
}

const text = (value) => (value === undefined || value === null ? "" : String(value));

function dateText(value) {
  if (!value) return "";
  const day = readDay(String(value));
  return day ? formatDay(day) : String(value);
}

function dateSort(value) {
  const day = readDay(String(value ?? ""), { utc: true });
  return day ? Date.UTC(day.y, day.m - 1, day.d) : 0;
}

// The time of `at` in milliseconds: a moment, a day.month.year as that UTC
// day, else 0.
export function eventTime(at) {
  const moment = readMoment(String(at ?? ""));
  if (moment) return moment.getTime();
  const day = readDay(String(at ?? ""), { utc: true });
  return day ? Date.UTC(day.y, day.m - 1, day.d) : 0;
}

const TIME = { prop: "at", name: "Время", size: 138, journalDate: true, sortKey: "sortAt" };
const KIND = { prop: "kind", name: "Операция", size: 155, eventOperation: true };
const DETAIL = { prop: "detail", name: "Сведения", size: 280 };
const BASIS = { prop: "basis", name: "Основание", size: 170 };
const ACTOR = { prop: "actor", name: "Оператор", size: 130 };
const ENTRY = { prop: "entryId", name: "ID комплекта", size: 144 };

export const GRIDS = {
  all: { key: "events:general", title: "Таблица архивных событий", columns: [TIME, KIND, DETAIL] },
  receipt: { key: "events:general", title: "Таблица архивных событий", columns: [TIME, KIND, DETAIL] },
  issue: {
    key: "events:issue",
    title: "Журнал выдачи",
    columns: [
      TIME,
      KIND,
      { prop: "recipient", name: "Получатель", size: 155 },
      BASIS,
      ACTOR,
      { prop: "fileName", name: "Файл", size: 184 },
      { prop: "issueId", name: "ID выдачи", size: 116 },
      ENTRY,
      { prop: "closeBasis", name: "Причина отмены", size: 174 },
      DETAIL,
    ],
  },
  destruction: {
    key: "events:destruction",
    title: "Журнал уничтожения",
    columns: [
      TIME,
      KIND,
      { prop: "actNumber", name: "Номер акта", size: 118 },
      { prop: "actDate", name: "Дата акта", size: 104, journalDate: true, sortKey: "sortActDate" },
      { prop: "retainUntil", name: "Хранить по", size: 110, journalDate: true, sortKey: "sortRetainUntil" },
      BASIS,
      ACTOR,
      ENTRY,
      DETAIL,
    ],
  },
  sync: {
    key: "events:sync",
    title: "Таблица проблем синхронизации",
    columns: [
      { prop: "number", name: "Протокол", size: 145 },
      { prop: "version", name: "Версия", size: 80 },
      { prop: "message", name: "Проблема", size: 310 },
      { prop: "id", name: "ID комплекта", size: 144 },
    ],
  },
};

function eventRow(event, tab) {
  const op = operation(event.kind);
  const row = {
    at: event.at ? formatMoment(event.at) : NO_DATA,
    sortAt: eventTime(event.at),
    kind: op.label,
    tone: op.tone,
    detail: detailText(event),
  };
  if (tab === "issue") {
    for (const key of ["recipient", "basis", "actor", "fileName", "issueId", "entryId", "closeBasis"])
      row[key] = text(event[key]);
  } else if (tab === "destruction") {
    for (const key of ["actor", "entryId", "basis", "actNumber"]) row[key] = text(event[key]);
    row.actDate = dateText(event.actDate);
    row.retainUntil = dateText(event.retainUntil);
    row.sortActDate = dateSort(event.actDate);
    row.sortRetainUntil = dateSort(event.retainUntil);
  }
  return row;
}

function haystack(row, props) {
  return searchFold(props.map((p) => row[p] ?? "").join("\u0001"));
}

const built = new WeakMap();

// Rows of a tab, newest first, with their search texts; once per list.
export function eventModel(events, tab) {
  let byTab = built.get(events);
  if (!byTab) built.set(events, (byTab = new Map()));
  if (byTab.has(tab)) return byTab.get(tab);
  const props = GRIDS[tab].columns.map((c) => c.prop);
  const rows = events
    .filter((e) => e && typeof e === "object" && (tab === "all" || categoryOf(e.kind) === tab))
    .map((e) => eventRow(e, tab))
    .sort((a, b) => b.sortAt - a.sortAt);
  // The operation column is as wide as the labels this list has (a rare
  // one, far down the list, included).
  const labels = [...new Set(rows.map((r) => r.kind))];
  const columns = GRIDS[tab].columns.map((c) => (c.eventOperation ? { ...c, fitTexts: labels } : c));
  const model = { rows, columns, haystacks: rows.map((r) => haystack(r, props)) };
  byTab.set(tab, model);
  return model;
}

// A problem of a set that no register row names (one of the local archive
// whose record is damaged) has no id or version: 0 stands for none.
const given = (value) => (value === 0 ? "" : text(value));

export function problemRows(problems) {
  const rows = (problems ?? []).map((p) => ({
    number: text(p.number),
    version: given(p.version),
    id: given(p.id),
    message: text(p.message).trim() === "" ? NO_DATA : text(p.message),
  }));
  const props = GRIDS.sync.columns.map((c) => c.prop);
  return { rows, haystacks: rows.map((r) => haystack(r, props)) };
}

export function filterRows(model, search) {
  const needle = searchFold(String(search ?? "").trim());
  if (!needle) return model.rows;
  return model.rows.filter((_, i) => model.haystacks[i].includes(needle));
}

// Fields a background reload compares events by.
export const EVENT_FIELDS = [
  "kind",
  "at",
  "detail",
  "issueId",
  "entryId",
  "recipient",
  "basis",
  "actor",
  "fileName",
  "closeBasis",
  "actNumber",
  "actDate",
  "retainUntil",
  (e) => (Array.isArray(e?.issueDocuments) ? e.issueDocuments.join(",") : ""),
];

export const ENTRY_FIELDS = ["id", "importedAt", "fileCount", (e) => e?.retention?.until ?? ""];

export function emptyTexts(tab) {
  return {
    title: "Записей пока нет",
    text:
      tab === "all"
        ? "Здесь появятся зарегистрированные архивные операции."
        : "Для выбранного вида операций записей пока нет.",
  };
}
