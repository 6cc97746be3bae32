// The archive journal's columns, rows and quick search. Columns and rows are
// built once per loaded list (a WeakMap keyed by the list), and so is the
// lower-case search text of every row: a keystroke only filters. The search
// texts are not needed to draw the list: they are made after it, a slice at
// a time while the page is idle, or at once by the first search.
import {
  DOCUMENT_COLUMNS,
  NO_DATA,
  dayKey,
  destructionDue,
  documentColumn,
  fieldDisplay,
  fieldTitle,
  formatCount,
  formatDay,
  formatMoment,
  hasDictionary,
  hasUnsignedScan,
  isoDay,
  protocolId,
  protocolStatus,
  readDay,
  readMoment,
  retentionDay,
  searchFold,
  signedPaths,
  today,
  valueText,
  yearMonth,
} from "./archive_values.js";
import { DEFAULT_FIELD_WIDTH, FIELD_WIDTHS } from "../grid/values.js";
import { idleTimeLeft, whenIdle } from "../idle.js";

const FIXED_FIELD_KEYS = new Set(["id", "prnum", "pdate", "status", "rcid", "address", "title", "in_archive"]);
const HIDDEN_FIELD_LABELS = new Set(["название", "название протокола", "убран в архив"]);
const DEFAULT_GROUP = "Общие сведения";
const docTooltip = (prop) => (row) => row[`${prop}:tooltip`];

function fieldColumnWanted(field) {
  if (!field || typeof field.key !== "string" || field.key === "") return false;
  if (FIXED_FIELD_KEYS.has(field.key)) return false;
  return !HIDDEN_FIELD_LABELS.has(
    String(field.label ?? "")
      .trim()
      .toLocaleLowerCase("ru"),
  );
}

// A scan of the listed sets' protocol fields, resumable: `next` is the first
// set not yet read.
function fieldScan() {
  return { groups: new Map(), seen: new Set(), last: [], next: 0 };
}

// Reads the protocol fields of sets [scan.next, until).
function scanFields(scan, entries, until) {
  const { groups, seen, last } = scan;
  for (let i = scan.next; i < until; i++) {
    const list = entries[i]?.protocolFields;
    if (!Array.isArray(list)) continue;
    // Sets mostly list the same keys in the same order: a key equal to the
    // one at its place in the set before is not looked up again.
    for (let at = 0; at < list.length; at++) {
      const field = list[at];
      if (!field) continue;
      const key = field.key;
      if (last[at] === key) continue;
      last[at] = key;
      if (seen.has(key)) continue;
      seen.add(key);
      if (!fieldColumnWanted(field)) continue;
      const group = String(field.group ?? "").trim() || DEFAULT_GROUP;
      if (!groups.has(group)) groups.set(group, []);
      const title = fieldTitle(field.key, field.label);
      groups.get(group).push({ key: field.key, label: title.text, raw: title.raw });
    }
  }
  scan.next = Math.max(scan.next, until);
}

function scannedGroups(scan) {
  return [...scan.groups].map(([group, fields]) => ({ group, fields: [...fields] }));
}

// The protocol fields of the listed sets that get columns, grouped by their
// group in order of first appearance: [{group, fields: [{key, label, raw}]}].
export function fieldGroups(entries) {
  const scan = fieldScan();
  scanFields(scan, entries, entries.length);
  return scannedGroups(scan);
}

// Column definitions of the journal grid. `policy` holds the archiving
// switches: a document column is left out when its category is not kept.
export function journalColumns(entries, policy = {}) {
  return columnsOf(fieldGroups(entries), policy);
}

function columnsOf(groups, policy) {
  const documents = [
    {
      prop: "technicalRecordDocument",
      tooltip: docTooltip("technicalRecordDocument"),
      name: "Тех.зап.",
      size: 78,
      documentState: true,
    },
    policy.archiveProtocol === false
      ? null
      : {
          prop: "protocolDocument",
          tooltip: docTooltip("protocolDocument"),
          name: "Протокол",
          size: 87,
          documentState: true,
        },
    policy.archiveAct === false
      ? null
      : { prop: "actDocument", tooltip: docTooltip("actDocument"), name: "Акт", size: 62, documentState: true },
  ].filter(Boolean);
  const columns = [
    { prop: "protocol:id", name: "ID", size: 58, sortKey: "sortProtocolId" },
    { prop: "number", name: "Номер протокола", size: 145 },
    { prop: "protocolDate", name: "Дата протокола", size: 113, journalDate: true, sortKey: "sortProtocolDate" },
    { name: "Файлы", children: documents },
    { prop: "status", name: "Статус", size: 78, protocolStatus: true, defaultVisible: false, sortKey: "sortStatus" },
    { prop: "client", name: "Заявитель", size: 176 },
    { prop: "address", name: "Адрес", size: 200 },
    { prop: "version", name: "Версия", size: 72, defaultVisible: false },
    { prop: "retention", name: "Хранить по", size: 112, sortKey: "sortRetention" },
    { prop: "importedAt", name: "Принят в архив", size: 114, journalDate: true, sortKey: "sortImportedAt" },
    { prop: "fileCount", name: "Файлов", size: 76, sortKey: "sortFileCount" },
  ];
  for (const { group, fields } of groups) {
    columns.push({
      name: group,
      defaultVisible: false,
      children: fields.map(({ key, label, raw }) => {
        const column = { prop: `protocol:${key}`, name: label, size: FIELD_WIDTHS[key] ?? DEFAULT_FIELD_WIDTH };
        if (raw) column.rawName = true;
        if (key === "mtn") column.sortKey = "sort:mtn";
        return column;
      }),
    });
  }
  return columns;
}

// [key, prop] of every protocol-field column; the prop names are made once
// per list, not once per row.
function fieldColumns(columns) {
  const out = [];
  for (const column of columns) {
    for (const child of column.children ?? [column]) {
      if (child.prop?.startsWith("protocol:") && child.prop !== "protocol:id")
        out.push([child.prop.slice(9), child.prop]);
    }
  }
  return out;
}

const DOCUMENT_PROPS = DOCUMENT_COLUMNS.map((column) => [column, `${column}:states`, `${column}:tooltip`]);
const SPECIAL_DISPLAY = new Set(["mtn", "status"]);

// The display value of a protocol field; most keys show the value as it is,
// which is told apart once per key.
function displayer() {
  const plain = new Map();
  return (key, value) => {
    let p = plain.get(key);
    if (p === undefined) plain.set(key, (p = !SPECIAL_DISPLAY.has(key) && !hasDictionary(key)));
    return p ? valueText(value) : fieldDisplay(key, value);
  };
}

// The props every row has besides `id` and `record`, in slot order; the
// protocol-field columns (and the month's sort value) follow them.
const ROW_PROPS = [
  "number",
  "version",
  "duplicateNumber",
  "sharedNumber",
  "positiveId",
  "protocol:id",
  "protocolDate",
  "status",
  "statusKind",
  "client",
  "address",
  "retention",
  "importedAt",
  "fileCount",
  "sortProtocolId",
  "sortProtocolDate",
  "sortStatus",
  "sortRetention",
  "sortImportedAt",
  "sortFileCount",
  ...DOCUMENT_PROPS.flat(),
];
const SLOT = Object.fromEntries(ROW_PROPS.map((prop, slot) => [prop, slot]));
const BASE = Symbol("base");
const FIELDS = Symbol("fields");

// The numbers that more than one listed set has (counted once per list, when
// the first row is read). The numbers go into an open-addressing table of
// set indexes keyed by a hash of their characters: a Map of tens of
// thousands of strings costs several times as much.
function duplicatesOf(list) {
  if (list.duplicates) return list.duplicates;
  const entries = list.entries;
  const numbers = new Array(entries.length);
  const size = 1 << (32 - Math.clz32(entries.length * 2 + 1));
  const table = new Int32Array(size).fill(-1);
  const duplicates = new Set();
  for (let i = 0; i < entries.length; i++) {
    const number = String(entries[i]?.number ?? "");
    numbers[i] = number;
    let hash = number.length;
    for (let j = 0; j < number.length; j++) hash = Math.imul(hash ^ number.charCodeAt(j), 0x01000193);
    let slot = (hash >>> 0) & (size - 1);
    for (;;) {
      const at = table[slot];
      if (at < 0) {
        table[slot] = i;
        break;
      }
      if (numbers[at] === number) {
        duplicates.add(number);
        break;
      }
      slot = (slot + 1) & (size - 1);
    }
  }
  list.duplicates = duplicates;
  return duplicates;
}

// The row class of a list. A row holds its set's id and Entry; its texts
// and sort values are worked out the first time one of them is read (a drawn
// cell, a sort, a filter, the search text) and kept: the fixed columns' in
// one array, the protocol-field columns' in another. Drawing the first
// screen of a long list so reads a screenful of rows, not every set; the
// other rows cost a small object each until they are shown.
function rowClass(list) {
  class Row {
    constructor(entry) {
      this.id = entry.id;
      this.record = entry;
      this[BASE] = null;
      this[FIELDS] = null;
    }
  }
  // Each property reads and writes one slot of the part it belongs to,
  // filling that part on first use.
  const defineSlots = (props, part, fill) =>
    props.forEach((prop, slot) =>
      Object.defineProperty(Row.prototype, prop, {
        enumerable: true,
        configurable: true,
        get() {
          return (this[part] ?? fill(this, list))[slot];
        },
        set(value) {
          (this[part] ?? fill(this, list))[slot] = value;
        },
      }),
    );
  defineSlots(list.hasMonth ? [...ROW_PROPS, "sort:mtn"] : ROW_PROPS, BASE, fillBase);
  defineSlots(
    list.fields.map(([, prop]) => prop),
    FIELDS,
    fillFields,
  );
  return Row;
}

// The fixed columns' texts and sort values of a row.
function fillBase(row, list) {
  const entry = row.record;
  // The first field of a key is the one shown.
  let pdate, status, rcid, address, month;
  if (Array.isArray(entry.protocolFields)) {
    let left = 5;
    for (const field of entry.protocolFields) {
      if (!field) continue;
      const key = field.key;
      if (key === "pdate") pdate ??= (left--, field);
      else if (key === "status") status ??= (left--, field);
      else if (key === "rcid") rcid ??= (left--, field);
      else if (key === "address") address ??= (left--, field);
      else if (key === "mtn") month ??= (left--, field);
      else continue;
      if (left === 0) break;
    }
  }
  const v = new Array(ROW_PROPS.length + (list.hasMonth ? 1 : 0)).fill(null);
  if (list.hasMonth) v[ROW_PROPS.length] = yearMonth(month?.value);
  const pid = protocolId(entry);
  const protocolDay = readDay(valueText(pdate?.value));
  const moment = readMoment(entry.importedAt);
  const imported = moment ? today(moment) : readDay(entry.importedAt ?? "");
  const until = retentionDay(entry);
  const state = protocolStatus(status?.value);
  const signed = signedPaths(entry);
  const number = String(entry.number ?? "");
  const duplicate = duplicatesOf(list).has(number);
  v[SLOT.number] = number;
  v[SLOT.version] = String(entry.version ?? "");
  v[SLOT.duplicateNumber] = duplicate;
  v[SLOT.sharedNumber] = duplicate;
  v[SLOT.positiveId] = pid;
  v[SLOT["protocol:id"]] = pid === null ? NO_DATA : String(pid);
  v[SLOT.protocolDate] = formatDay(protocolDay);
  v[SLOT.status] = state.text;
  v[SLOT.statusKind] = state.kind;
  v[SLOT.client] = valueText(rcid?.value);
  v[SLOT.address] = valueText(address?.value);
  v[SLOT.retention] = until ? formatDay(until) : "Не задан";
  v[SLOT.importedAt] = formatMoment(entry.importedAt, moment);
  v[SLOT.fileCount] = formatCount(entry.fileCount);
  v[SLOT.sortProtocolId] = pid ?? 0;
  v[SLOT.sortProtocolDate] = isoDay(protocolDay);
  v[SLOT.sortStatus] = state.code;
  v[SLOT.sortRetention] = until ? Date.UTC(until.y, until.m - 1, until.d) : null;
  v[SLOT.sortImportedAt] = isoDay(imported);
  v[SLOT.sortFileCount] = Number.isSafeInteger(entry.fileCount) ? entry.fileCount : 0;
  for (const [column, statesProp, tooltipProp] of DOCUMENT_PROPS) {
    const doc = documentColumn(entry, column, signed);
    v[SLOT[column]] = doc.label;
    v[SLOT[statesProp]] = doc.states;
    v[SLOT[tooltipProp]] = doc.tooltip;
  }
  row[BASE] = v;
  return v;
}

// The protocol-field columns' texts of a row: the first field of a key is
// the one shown, a key the set lacks shows empty.
function fillFields(row, list) {
  const { fields, columnAt, stamp, display } = list;
  const entry = row.record;
  const v = new Array(fields.length).fill("");
  const setNo = ++list.filled;
  if (Array.isArray(entry.protocolFields)) {
    for (const field of entry.protocolFields) {
      if (!field) continue;
      const at = columnAt.get(field.key);
      if (at !== undefined && stamp[at] !== setNo) {
        stamp[at] = setNo;
        v[at] = display(field.key, field.value);
      }
    }
  }
  row[FIELDS] = v;
  return v;
}

// The search text of a set and its row: its title, the shown values, every
// protocol field's display and raw value (but "id" and "in_archive"), the
// month as ГГГГ-ММ and both dates in both spellings. Values are separated
// by a character that no typed text holds, so a match never spans two
// values, and written once: the protocol-field columns show the display
// values that the field loop adds anyway, and a display equal to its raw
// value is left out (with 80 fields a set this keeps the text a third as
// long).
function searchText(entry, row, list) {
  const parts = [entry.title ?? ""];
  if (Array.isArray(entry.protocolFields)) {
    for (const field of entry.protocolFields) {
      if (!field) continue;
      const key = field.key;
      if (key === "id" || key === "in_archive") continue;
      const raw = valueText(field.value);
      const shown = list.display(key, field.value);
      parts.push(raw);
      if (shown !== raw) parts.push(shown);
      if (key === "mtn") parts.push(yearMonth(field.value));
    }
  }
  for (const prop of list.searchProps) parts.push(row[prop] ?? "");
  const moment = readMoment(entry.importedAt);
  const imported = moment ? today(moment) : readDay(entry.importedAt ?? "");
  parts.push(row.sortProtocolDate, row.sortImportedAt, formatDay(imported));
  return searchFold(parts.join("\u0001"));
}

// Rows given search texts between two looks at the idle period's time left
// (a few milliseconds of work: the page stays quick to answer meanwhile).
const SEARCH_STEP = 50;

// Each search text also gets a signature: a bit per hash of every run of
// three characters in it (runs across a value separator left out). A
// needle of three characters or more can only be in a text whose signature
// has the bits of all the needle's runs, so a search reads the few texts
// that pass (with 4096 bits per set, a needle of five runs lets through
// about one set in two hundred of a long list) instead of every text.
const SIGNATURE_WORDS = 128;

function trigramBit(a, b, c) {
  return (Math.imul(a, 0x9e3779b1) ^ Math.imul(b, 0x85ebca77) ^ Math.imul(c, 0xc2b2ae3d)) >>> 20;
}

function sign(signatures, at, text) {
  const base = at * SIGNATURE_WORDS;
  let a = 1;
  let b = text.length > 0 ? text.charCodeAt(0) : 1;
  for (let j = 1; j < text.length; j++) {
    const c = text.charCodeAt(j);
    if (a !== 1 && b !== 1 && c !== 1) {
      const bit = trigramBit(a, b, c);
      signatures[base + (bit >>> 5)] |= 1 << (bit & 31);
    }
    a = b;
    b = c;
  }
}

// The words and masks a signature must hold for `needle`; null for a
// needle shorter than three characters.
function needleBits(needle) {
  if (needle.length < 3) return null;
  const masks = new Map();
  for (let j = 2; j < needle.length; j++) {
    const bit = trigramBit(needle.charCodeAt(j - 2), needle.charCodeAt(j - 1), needle.charCodeAt(j));
    const word = bit >>> 5;
    masks.set(word, (masks.get(word) ?? 0) | (1 << (bit & 31)));
  }
  return { words: Int32Array.from(masks.keys()), masks: Int32Array.from(masks.values()) };
}

// Makes the search texts of rows [made, until) of the model.
function makeSearchTexts(model, until) {
  const search = model.search;
  search.signatures ??= new Int32Array(model.rows.length * SIGNATURE_WORDS);
  for (; search.made < until; search.made++) {
    const row = model.rows[search.made];
    const text = searchText(row.record, row, search.list);
    search.texts.push(text);
    sign(search.signatures, search.made, text);
  }
  if (search.made === model.rows.length && !model.haystacks) {
    model.haystacks = search.texts;
    model.signatures = search.signatures;
    model.charCounts = charCounts(search.texts);
  }
}

// The model's search texts, made now where they are still missing.
export function searchTexts(model) {
  if (!model.haystacks) makeSearchTexts(model, model.rows.length);
  return model.haystacks;
}

// Makes the model's search texts a slice per idle period (once per model);
// a search before they are all made makes the rest at once.
export function prepareSearch(model, idle = whenIdle) {
  if (!model || model.haystacks || model.search.scheduled) return;
  model.search.scheduled = true;
  const step = (deadline) => {
    while (!model.haystacks && idleTimeLeft(deadline)) {
      makeSearchTexts(model, Math.min(model.rows.length, model.search.made + SEARCH_STEP));
    }
    if (!model.haystacks) idle(step, { timeout: 1000 });
  };
  idle(step, { timeout: 1000 });
}

// The columns whose values the search text takes from the row: not the
// protocol-field columns (their values come with the fields).
function columnProps(columns) {
  const props = [];
  for (const column of columns) {
    for (const child of column.children ?? [column]) {
      if (child.prop && (child.prop === "protocol:id" || !child.prop.startsWith("protocol:"))) props.push(child.prop);
    }
  }
  return props;
}

const built = new WeakMap();

// Columns, rows and search texts of a loaded list; computed once per list
// and policy.
export function journalModel(entries, policy = {}) {
  const policyKey = `${policy.archiveProtocol !== false}/${policy.archiveAct !== false}`;
  const cached = built.get(entries);
  if (cached && cached.policyKey === policyKey) return cached;
  // A long list is drawn with the columns of its first sets; the rest are
  // read after (completeColumns), and a field found only there gives the
  // list a model with its column.
  const scan = cached?.scan ?? fieldScan();
  scanFields(scan, entries, Math.min(entries.length, FIRST_SCAN));
  const model = buildModel(entries, policyKey, columnsOf(scannedGroups(scan), policy));
  model.scan = scan;
  model.policy = policy;
  built.set(entries, model);
  return model;
}

// Sets whose fields are read before a list is first drawn.
const FIRST_SCAN = 2000;
// Sets read between two looks at the idle period's time left.
const SCAN_STEP = 2000;

// Reads the fields of the sets that the model's columns were not made from,
// a slice per idle period; `changed()` runs when a field was found there
// (the list then has a new model, which journalModel returns).
export function completeColumns(entries, model, changed, idle = whenIdle) {
  const scan = model.scan;
  if (!scan || scan.next >= entries.length || model.completing) return;
  model.completing = true;
  const fieldCount = () => [...scan.groups.values()].reduce((n, fields) => n + fields.length, 0);
  const before = fieldCount();
  const step = (deadline) => {
    if (built.get(entries) !== model) return;
    while (scan.next < entries.length && idleTimeLeft(deadline))
      scanFields(scan, entries, Math.min(entries.length, scan.next + SCAN_STEP));
    if (scan.next < entries.length) {
      idle(step, { timeout: 1000 });
      return;
    }
    if (fieldCount() === before) return;
    const next = buildModel(entries, model.policyKey, columnsOf(scannedGroups(scan), model.policy));
    next.scan = scan;
    next.policy = model.policy;
    built.set(entries, next);
    changed();
  };
  idle(step, { timeout: 1000 });
}

function buildModel(entries, policyKey, columns) {
  const fields = fieldColumns(columns);
  const list = {
    entries,
    fields,
    columnAt: new Map(fields.map(([key], at) => [key, at])),
    stamp: new Int32Array(fields.length).fill(-1),
    filled: 0,
    hasMonth: fields.some(([key]) => key === "mtn"),
    duplicates: null,
    display: displayer(),
    searchProps: columnProps(columns),
  };
  const Row = rowClass(list);
  const rows = [];
  for (const entry of entries) if (entry && typeof entry === "object") rows.push(new Row(entry));
  const model = {
    policyKey,
    columns,
    rows,
    haystacks: null,
    signatures: null,
    charCounts: null,
    search: { list, texts: [], made: 0, scheduled: false },
  };
  return model;
}

// How often each character occurs in the search texts, counted over a
// sample of about 3000 sets: {counts, sets}.
function charCounts(haystacks) {
  const counts = new Uint32Array(65536);
  const step = Math.max(1, Math.ceil(haystacks.length / 3000));
  let sets = 0;
  for (let i = 0; i < haystacks.length; i += step, sets++) {
    const text = haystacks[i];
    for (let j = 0; j < text.length; j++) counts[text.charCodeAt(j)]++;
  }
  return { counts, sets: Math.max(1, sets) };
}

// The test of one search text for `needle`. Searching for the needle's
// rarest character and comparing the needle only there is about twice as
// fast as a plain search when that character is rare ("/" of a number, "."
// of a date); with only common characters the plain search is kept.
function matcher(model, needle) {
  if (needle.length < 2) return (text) => text.includes(needle);
  const { counts, sets } = model.charCounts;
  let k = 0;
  for (let j = 1; j < needle.length; j++) if (counts[needle.charCodeAt(j)] < counts[needle.charCodeAt(k)]) k = j;
  if (counts[needle.charCodeAt(k)] / sets > 8) return (text) => text.includes(needle);
  const anchor = needle[k];
  return (text) => {
    for (let at = text.indexOf(anchor, k); at >= 0; at = text.indexOf(anchor, at + 1)) {
      if (text.startsWith(needle, at - k)) return true;
    }
    return false;
  };
}

// The rows that pass the open list ("", "signing", "destruction") and the
// quick search. A search text that holds the last one (the next keystroke)
// can only narrow the last result, so only those rows are tried again.
export function visibleRows(model, { list = "", search = "", now = new Date() } = {}) {
  const needle = searchFold(String(search).trim());
  const day = list === "destruction" ? dayKey(today(now)) : 0;
  if (!needle && !list) {
    // Every row passes (picked null: all of them).
    model.last = { list, day, needle, picked: null };
    return model.rows.slice();
  }
  const last = model.last;
  const from = last && last.list === list && last.day === day && needle.includes(last.needle) ? last.picked : null;
  const count = from ? from.length : model.rows.length;
  const haystacks = needle ? searchTexts(model) : null;
  const matches = needle ? matcher(model, needle) : null;
  const bits = needle ? needleBits(needle) : null;
  const signatures = bits ? model.signatures : null;
  const words = bits?.words;
  const masks = bits?.masks;
  const spans = bits ? words.length : 0;
  const picked = [];
  for (let k = 0; k < count; k++) {
    const i = from ? from[k] : k;
    if (!from) {
      const record = model.rows[i].record;
      if (list === "signing" && !hasUnsignedScan(record)) continue;
      if (list === "destruction" && !destructionDue(record, now)) continue;
    }
    if (signatures) {
      // The text is read only when its signature holds the needle's runs.
      const base = i * SIGNATURE_WORDS;
      let k = 0;
      while (k < spans && (signatures[base + words[k]] & masks[k]) === masks[k]) k++;
      if (k < spans) continue;
    }
    if (needle && !matches(haystacks[i])) continue;
    picked.push(i);
  }
  model.last = { list, day, needle, picked };
  return picked.map((i) => model.rows[i]);
}

// The accessible name of a row's checkbox.
export function selectionName(row) {
  let name = `Выбрать протокол ${row.number}`;
  if (row.duplicateNumber) name += `, версия ${row.version}`;
  if (row.positiveId !== null) name += `, ID ${row.positiveId}`;
  return name;
}

// A set's label in the batch lists: number (версия v, ID id).
export function setLabel(entry) {
  const pid = protocolId(entry);
  return `${entry.number} (версия ${entry.version}${pid === null ? "" : `, ID ${pid}`})`;
}

export const LIST_LABELS = { signing: "На подписание", destruction: "На уничтожение" };
