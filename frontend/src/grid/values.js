// Reading and showing the journal's values: calendar dates, the coded
// protocol fields and their dictionaries, the month field, and the one
// comparison that sorting and the value lists share. The journal screens
// build their rows with these; the grid's filters read cells with them.

export const NO_DATA = "Нет сведений";

// ---------------------------------------------------------------- dates

function isLeap(y) {
  return (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
}

function validDay(y, m, d) {
  if (m < 1 || m > 12 || d < 1) return false;
  const days = [31, isLeap(y) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][m - 1];
  return d <= days;
}

const ISO_DAY = /^(\d{4})-(\d{2})-(\d{2})$/;
const DOTTED_DAY = /^(\d{1,2})\.(\d{1,2})\.(\d{4})$/;
const ISO_TIME = /^(\d{4})-(\d{2})-(\d{2})[T ]\d{2}:\d{2}/;

// A moment (ISO date and time) as a Date, or null. The date part must exist
// in the calendar (the engine would roll 30 February over into March), and
// fractions longer than milliseconds are cut first: not every engine reads
// nine digits.
export function readMoment(value) {
  if (typeof value !== "string") return null;
  const text = value.trim();
  const match = ISO_TIME.exec(text);
  if (!match || !validDay(Number(match[1]), Number(match[2]), Number(match[3]))) return null;
  const ms = Date.parse(text.replace(/(\.\d{3})\d+/, "$1").replace(" ", "T"));
  return Number.isFinite(ms) ? new Date(ms) : null;
}

function dayOf(at, utc) {
  return utc
    ? { y: at.getUTCFullYear(), m: at.getUTCMonth() + 1, d: at.getUTCDate() }
    : { y: at.getFullYear(), m: at.getMonth() + 1, d: at.getDate() };
}

// A calendar day {y, m, d} read from ГГГГ-ММ-ДД, Д.М.ГГГГ / ДД.ММ.ГГГГ, or an
// ISO date and time (reduced to its local calendar day, or its UTC day with
// `utc`); null otherwise.
export function readDate(value, { utc = false } = {}) {
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : dayOf(value, utc);
  if (typeof value !== "string") return null;
  const text = value.trim();
  let match = ISO_DAY.exec(text);
  if (match) {
    const [y, m, d] = [Number(match[1]), Number(match[2]), Number(match[3])];
    return validDay(y, m, d) ? { y, m, d } : null;
  }
  match = DOTTED_DAY.exec(text);
  if (match) {
    const [d, m, y] = [Number(match[1]), Number(match[2]), Number(match[3])];
    return validDay(y, m, d) ? { y, m, d } : null;
  }
  const at = readMoment(text);
  return at ? dayOf(at, utc) : null;
}

const two = (n) => String(n).padStart(2, "0");
const four = (n) => String(n).padStart(4, "0");

// ДД.ММ.ГГГГ of a day read by readDate.
export function dottedDate(day) {
  return `${two(day.d)}.${two(day.m)}.${four(day.y)}`;
}

// ГГГГ-ММ-ДД of a day read by readDate.
export function isoDate(day) {
  return `${four(day.y)}-${two(day.m)}-${two(day.d)}`;
}

export function sameDay(a, b) {
  return a.y === b.y && a.m === b.m && a.d === b.d;
}

// A date as the journal shows it: ДД.ММ.ГГГГ, or "Нет сведений".
export function showDate(value) {
  const day = readDate(value);
  return day ? dottedDate(day) : NO_DATA;
}

// A field value as text: objects as indented JSON, absent as empty.
export function valueText(value) {
  if (value === undefined || value === null) return "";
  if (typeof value === "object") return JSON.stringify(value, null, 2);
  return String(value);
}

// ---------------------------------------------------------------- month field

export const MONTHS = [
  "Январь",
  "Февраль",
  "Март",
  "Апрель",
  "Май",
  "Июнь",
  "Июль",
  "Август",
  "Сентябрь",
  "Октябрь",
  "Ноябрь",
  "Декабрь",
];
// Stems that the nominative, genitive and prepositional forms share.
const MONTH_STEMS = [
  "январ",
  "феврал",
  "март",
  "апрел",
  "ма",
  "июн",
  "июл",
  "август",
  "сентябр",
  "октябр",
  "ноябр",
  "декабр",
];

function foldRu(text) {
  return text.toLocaleLowerCase("ru").replaceAll("ё", "е");
}

// {y, m} of a month value: ГГГГ-ММ, ММ.ГГГГ, ММ/ГГГГ, a date or date-time,
// or a Russian month name and a year; null otherwise.
export function readMonth(value) {
  if (typeof value !== "string" && typeof value !== "number") return null;
  const text = String(value).trim();
  let match = /^(\d{4})-(\d{1,2})$/.exec(text);
  if (match) return monthOf(Number(match[1]), Number(match[2]));
  match = /^(\d{1,2})[./](\d{4})$/.exec(text);
  if (match) return monthOf(Number(match[2]), Number(match[1]));
  const day = readDate(text);
  if (day) return { y: day.y, m: day.m };
  match = /^([A-Za-zА-Яа-яЁё]+)\.?\s+(\d{4})(?:\s*г\.?)?$/.exec(text);
  if (match) {
    const word = foldRu(match[1]);
    for (let i = 0; i < 12; i++) {
      const stem = MONTH_STEMS[i];
      const fits =
        i === 4 ? ["май", "мая", "мае"].includes(word) : word.startsWith(stem) && word.length <= stem.length + 2;
      if (fits) return { y: Number(match[2]), m: i + 1 };
    }
  }
  return null;
}

function monthOf(y, m) {
  return m >= 1 && m <= 12 ? { y, m } : null;
}

// The month as shown ("Март 2024"), or the value unchanged.
export function showMonth(value) {
  const month = readMonth(value);
  return month ? `${MONTHS[month.m - 1]} ${four(month.y)}` : valueText(value);
}

// The year-month form ("2024-03") used for sorting and searching; "" when
// the value is not a month.
export function yearMonth(value) {
  const month = readMonth(value);
  return month ? `${four(month.y)}-${two(month.m)}` : "";
}

// ---------------------------------------------------------------- dictionaries

const YES_NO = { 0: "Нет", 1: "Есть" };

export const DICTIONARIES = {
  ltp: {
    0: "-- не указано --",
    12: "Пассажирский",
    13: "Грузопассажирский",
    14: "Грузовой",
    15: "Больничный",
    16: "Малый грузовой",
    17: "Эскалатор тоннельный",
    18: "Эскалатор поэтажный",
    20: "Грузовой (внешнее управление)",
    22: "Инвалидный подъемник",
    26: "Тротуарный",
  },
  maindrive: { 0: "Не указано", 1: "Электрический", 2: "Гидравлический" },
  door: { 0: "Не указан", 1: "Автоматический", 2: "Ручной" },
  grounding: { 0: "Не указан", 1: "TNC (4 провода)", 2: "TNS (5 проводов)", 3: "TNC-S (смешанный)" },
  freq: { 0: "Не указан", 1: "Отсутствует", 2: "Есть" },
  mr: { 0: "Не указано", "--": "Не указано", 1: "Без МП", 2: "Верхнее", 3: "Нижнее", 4: "Нижнее боковое" },
  has_act: { 0: "Нет", 1: "Есть", 2: "Частично" },
  has_actn: YES_NO,
  has_prot: YES_NO,
  w_print: { 0: "Не печатался", 1: "Распечатан" },
};

const BOOLEAN_CODED = new Set(["has_act", "has_actn", "has_prot", "w_print"]);

// The dictionary key of a raw value: trimmed, a whole number without sign or
// leading zeros, and for the yes/no fields "t"/"true" as 1, "f"/"false" as 0.
export function dictionaryCode(field, raw) {
  if (raw === null || raw === undefined) return "";
  let text = String(raw).trim();
  if (/^[+-]?\d+$/.test(text)) text = text.replace(/^[+-]/, "").replace(/^0+(?=\d)/, "");
  if (BOOLEAN_CODED.has(field)) {
    const lower = text.toLowerCase();
    if (lower === "t" || lower === "true") text = "1";
    else if (lower === "f" || lower === "false") text = "0";
  }
  return text;
}

// The display text of a coded field's raw value; a value outside the
// dictionary (or a field without one) is shown unchanged.
export function dictionaryText(field, raw) {
  const dict = DICTIONARIES[field];
  if (!dict) return valueText(raw);
  const code = dictionaryCode(field, raw);
  return Object.hasOwn(dict, code) ? dict[code] : valueText(raw);
}

// The protocol-field key behind a column ("protocol:ltp" -> "ltp"), or null.
export function protocolFieldKey(prop) {
  return typeof prop === "string" && prop.startsWith("protocol:") ? prop.slice("protocol:".length) : null;
}

// Widths of known protocol fields; others get DEFAULT_FIELD_WIDTH.
export const FIELD_WIDTHS = {
  etp: 72,
  front: 80,
  gp: 64,
  speed: 70,
  stops: 82,
  ystart: 90,
  dopn: 74,
  scid_inn: 116,
  owner_inn: 116,
  rcid_inn: 116,
  tdate: 110,
  act_date: 130,
  ex_date: 130,
  reqdat: 130,
  files: 78,
  has_act: 120,
  has_prot: 143,
  has_actn: 147,
  w_print: 129,
  maindrive: 143,
  door: 132,
  grounding: 152,
  idnum: 110,
  act_num: 123,
  tp: 117,
  mtn: 144,
  freq: 97,
  mr: 157,
};
export const DEFAULT_FIELD_WIDTH = 180;

// ---------------------------------------------------------------- comparing

const collator = new Intl.Collator("ru", { numeric: true, sensitivity: "base" });

// Two finite numbers numerically; anything else as text, digit runs in
// numeric order, case and accents ignored.
export function compareValues(a, b) {
  if (typeof a === "number" && typeof b === "number" && Number.isFinite(a) && Number.isFinite(b)) return a - b;
  return collator.compare(
    a === null || a === undefined ? "" : String(a),
    b === null || b === undefined ? "" : String(b),
  );
}

// Lower case by Russian rules with "ё" read as "е", for matching.
export function foldText(text) {
  return foldRu(String(text ?? ""));
}
