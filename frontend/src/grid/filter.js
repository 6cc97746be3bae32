// The filter engine: one tree per grid, evaluated here only. The grid's
// rows, the visible count, "Вне фильтра" and the export all come from it.
//
// A tree node is one of
//   {group: "and" | "or", items: [node, ...]}
//   {not: node}
//   {prop, type, value}          a condition on one column
// The editors write, per column, {group: "or", items: [{group: "and",
// items: [condition, ...]}, ...]} under one top-level "and" group; a value
// list is the condition {prop, type: "in", value: [display texts]} ("" is
// the blank cell).
import {
  DICTIONARIES,
  dictionaryCode,
  dottedDate,
  foldText,
  isoDate,
  protocolFieldKey,
  readDate,
  sameDay,
  yearMonth,
} from "./values.js";

// Condition names, in the editor's order.
export const CONDITIONS = [
  ["none", "Без фильтра"],
  ["empty", "Пусто"],
  ["notEmpty", "Не пусто"],
  ["eq", "Равно"],
  ["notEq", "Не равно"],
  ["begins", "Начинается с"],
  ["contains", "Содержит"],
  ["notContains", "Не содержит"],
  ["eqn", "Равно"],
  ["neqn", "Не равно"],
  ["gt", "Больше"],
  ["gte", "Не меньше"],
  ["lt", "Меньше"],
  ["lte", "Не больше"],
];
export const CONDITION_NAMES = Object.fromEntries(CONDITIONS);
export const TEXT_CONDITIONS = ["eq", "notEq", "begins", "contains", "notContains"];
const NEGATED = { notEq: "eq", notContains: "contains", notEmpty: "empty", neqn: "eqn", gte: "lt", lte: "gt" };
// Conditions that take no value.
export const VALUELESS = new Set(["none", "empty", "notEmpty"]);

export function cellText(value) {
  return value === null || value === undefined ? "" : String(value);
}

function textMatch(type, cell, typed) {
  const a = foldText(cell);
  const b = foldText(typed);
  if (type === "eq") return a === b;
  if (type === "begins") return a.startsWith(b);
  return a.includes(b); // contains
}

function readNumber(text) {
  const t = cellText(text)
    .trim()
    .replace(/[\s\u00a0\u202f]/g, "")
    .replace(",", ".");
  if (t === "") return NaN;
  return Number(t);
}

function numberMatch(type, cell, typed) {
  const a = readNumber(cell);
  const b = readNumber(typed);
  if (Number.isNaN(a) || Number.isNaN(b)) return false;
  if (type === "eqn") return a === b;
  if (type === "gt") return a > b;
  return a < b; // lt
}

// What a column needs for its conditions: {journalDate, field} where field
// is the dictionary-coded or month protocol field key.
export function columnTraits(column) {
  const key = protocolFieldKey(column.prop);
  return {
    journalDate: Boolean(column.def?.journalDate ?? column.journalDate),
    dictionary: key && Object.hasOwn(DICTIONARIES, key) ? key : null,
    month: key === "mtn",
    key,
  };
}

// The raw stored value of a protocol field from a journal row's record.
function rawField(row, key) {
  const fields = row?.record?.protocolFields;
  if (!Array.isArray(fields)) return undefined;
  const field = fields.find((f) => f && f.key === key);
  return field ? field.value : undefined;
}

// The positive text conditions with the journal's own readings of dates
// and dictionary-coded fields.
function positiveText(type, cell, typed, traits, row) {
  if (traits.journalDate) {
    const cd = readDate(cell);
    const td = readDate(typed);
    if (cd && td) return sameDay(cd, td);
    if (textMatch(type, cell, typed)) return true;
    return cd !== null && (textMatch(type, dottedDate(cd), typed) || textMatch(type, isoDate(cd), typed));
  }
  if (traits.dictionary || traits.month) {
    if (textMatch(type, cell, typed)) return true;
    const raw = rawField(row, traits.key);
    if (raw !== undefined && raw !== null && typeof raw !== "object" && textMatch(type, String(raw), typed))
      return true;
    if (traits.dictionary) {
      const dict = DICTIONARIES[traits.dictionary];
      const code = dictionaryCode(traits.dictionary, typed);
      if (Object.hasOwn(dict, code) && textMatch(type, cell, dict[code])) return true;
    }
    if (traits.month) {
      const ym = yearMonth(raw ?? cell);
      if (ym && textMatch(type, ym, typed)) return true;
    }
    return false;
  }
  return textMatch(type, cell, typed);
}

function positive(type, value, row, cell, traits) {
  switch (type) {
    case "none":
      return true;
    case "empty":
      return cell.trim() === "";
    case "eq":
    case "begins":
    case "contains":
      return positiveText(type, cell, cellText(value), traits, row);
    case "eqn":
    case "gt":
    case "lt":
      return numberMatch(type, cell, value);
    case "in":
      return Array.isArray(value) && value.includes(cell.trim() === "" ? "" : cell);
    default:
      return true;
  }
}

// Whether `row` passes one condition; negations are the exact complement of
// their twins.
export function testCondition(condition, row, traits) {
  const cell = cellText(row[condition.prop]);
  const twin = NEGATED[condition.type];
  if (twin) return !positive(twin, condition.value, row, cell, traits);
  return positive(condition.type, condition.value, row, cell, traits);
}

// A predicate row -> boolean for a tree over `columns` (leaf columns with
// prop); conditions on unknown columns are left out. null tree: all pass.
export function compileFilter(tree, columns) {
  const traits = new Map(columns.map((c) => [c.prop, columnTraits(c)]));
  const build = (node) => {
    if (!node || typeof node !== "object") return null;
    if (Array.isArray(node.items)) {
      const parts = node.items.map(build).filter(Boolean);
      if (!parts.length) return null;
      if (node.group === "or") return (row) => parts.some((p) => p(row));
      return (row) => parts.every((p) => p(row));
    }
    if (Object.hasOwn(node, "not")) {
      const inner = build(node.not);
      return inner ? (row) => !inner(row) : null;
    }
    if (!traits.has(node.prop) || node.type === "none" || typeof node.type !== "string") return null;
    const t = traits.get(node.prop);
    return (row) => testCondition(node, row, t);
  };
  return build(tree) ?? (() => true);
}

// ---------------------------------------------------------------- per-column editing

// The top-level item of `tree` that concerns `prop`, as the editor's list of
// conditions [{type, value, relation}] (relation joins it to the one before:
// "and" or "or"), or a value list {values}; null when none.
export function columnFilter(tree, prop) {
  const item = tree?.items?.find((n) => propsOf(n).has(prop));
  if (!item) return null;
  const inList = findCondition(item, (c) => c.type === "in");
  if (inList) return { values: [...inList.value] };
  const conditions = [];
  const walkOr = (node) => {
    const ands = node.group === "or" ? node.items : [node];
    ands.forEach((and, i) => {
      const list = Array.isArray(and.items) ? and.items : [and];
      list.forEach((c, j) => {
        if (c.prop) conditions.push({ type: c.type, value: c.value ?? "", relation: i > 0 && j === 0 ? "or" : "and" });
      });
    });
  };
  walkOr(item);
  return conditions.length ? { conditions } : null;
}

function findCondition(node, test) {
  if (Array.isArray(node?.items)) {
    for (const n of node.items) {
      const found = findCondition(n, test);
      if (found) return found;
    }
    return null;
  }
  if (node && Object.hasOwn(node, "not")) return findCondition(node.not, test);
  return node?.prop && test(node) ? node : null;
}

function propsOf(node, out = new Set()) {
  if (Array.isArray(node?.items)) node.items.forEach((n) => propsOf(n, out));
  else if (node && Object.hasOwn(node, "not")) propsOf(node.not, out);
  else if (node?.prop) out.add(node.prop);
  return out;
}

// Whether a condition list or value list filters anything.
function effective(spec) {
  if (!spec) return false;
  if (spec.values) return true;
  return spec.conditions.some((c) => c.type !== "none");
}

// The tree with the filter of `prop` replaced by `spec` (a condition list
// {conditions} or a value list {values}; null removes it).
export function setColumnFilter(tree, prop, spec) {
  const items = (tree?.items ?? []).filter((n) => !propsOf(n).has(prop));
  if (effective(spec)) {
    if (spec.values) {
      items.push({ prop, type: "in", value: [...spec.values] });
    } else {
      const ors = [];
      for (const c of spec.conditions) {
        if (c.type === "none") continue;
        const cond = { prop, type: c.type };
        if (!VALUELESS.has(c.type)) cond.value = c.value ?? "";
        if (!ors.length || c.relation === "or") ors.push({ group: "and", items: [cond] });
        else ors[ors.length - 1].items.push(cond);
      }
      items.push({ group: "or", items: ors });
    }
  }
  return items.length ? { group: "and", items } : null;
}

// The props that have an active filter in `tree`.
export function filteredProps(tree) {
  return propsOf(tree ?? {});
}
