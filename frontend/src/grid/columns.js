// The column model: the screen's definitions flattened into leaf columns
// (group chain, inherited default visibility), widths scaled with the text
// size, and the stored layout and visibility applied.
import { DEFAULT_FIELD_WIDTH, FIELD_WIDTHS, protocolFieldKey } from "./values.js";

export const SELECTION_PROP = "__archive_selection";
export const UNNAMED_GROUP = "Дополнительные";
export const MIN_WIDTH = 50;
export const MAX_WIDTH = 1200;

const SCALED = new Set([
  "protocol:id",
  "number",
  "protocolDate",
  "technicalRecordDocument",
  "protocolDocument",
  "actDocument",
  "importedAt",
  "status",
  "version",
  "retention",
  "fileCount",
  "at",
  "actDate",
  "retainUntil",
]);
const LIST_PROPS = new Set(["status", "kind", "version", "fileCount"]);

// Whether a column's width grows with the text size.
export function scalesWithText(prop) {
  if (SCALED.has(prop)) return true;
  const key = protocolFieldKey(prop);
  return key !== null && Object.hasOwn(FIELD_WIDTHS, key);
}

export function scaledWidth(prop, width, textSize) {
  const size = Number.isFinite(width) && width > 0 ? width : DEFAULT_FIELD_WIDTH;
  if (!(textSize > 14) || !scalesWithText(prop)) return size;
  return Math.ceil((size * textSize) / 14);
}

// The filter kinds of a column: its own, else by kind of content.
export function filterKind(def) {
  if (def.filter === false) return null;
  if (typeof def.filter === "string") return def.filter;
  if (Array.isArray(def.filter) && def.filter.length) return def.filter[0];
  if (def.documentState || def.protocolStatus || def.eventOperation || LIST_PROPS.has(def.prop)) return "selection";
  if (def.journalDate) return "string";
  return "input";
}

// Leaf columns in definition order: {prop, name, size, groups, defaultVisible,
// pin, sortable, groupable, filter, def}.
export function flattenColumns(defs, textSize = 14) {
  const out = [];
  const walk = (list, groups, inherited) => {
    for (const def of list ?? []) {
      if (!def || typeof def !== "object") continue;
      const visible = def.defaultVisible === undefined ? inherited : def.defaultVisible !== false && inherited;
      if (Array.isArray(def.children)) {
        const name = typeof def.name === "string" && def.name.trim() !== "" ? def.name : UNNAMED_GROUP;
        walk(def.children, [...groups, name], visible);
        continue;
      }
      if (def.prop === undefined || def.prop === null) continue;
      const prop = String(def.prop);
      out.push({
        prop,
        name: def.name === undefined || def.name === null ? prop : String(def.name),
        size: scaledWidth(prop, def.size, textSize),
        groups,
        defaultVisible: visible,
        pin: def.pin === "colPinStart" || def.pin === "colPinEnd" ? def.pin : null,
        sortable: def.sortable !== false,
        groupable: def.groupable !== false,
        filter: filterKind(def),
        def,
      });
    }
  };
  walk(defs, [], true);
  return out;
}

export function clampWidth(px) {
  return Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(px)));
}

// Whether a column is shown under `visibility` (prop -> boolean, only the
// differences from the defaults).
function shownBy(visibility, column) {
  return Object.hasOwn(visibility, column.prop) ? visibility[column.prop] : column.defaultVisible;
}

// The leaf columns with the layout applied, in display order (pinned start,
// main, pinned end), each with its width, pin and `visible`.
export function applyLayout(leaves, layout, visibility) {
  const position = new Map(layout.order.map((p, i) => [p, i]));
  const indexed = leaves.map((c, i) => ({ c, i }));
  indexed.sort((a, b) => {
    const pa = position.has(a.c.prop) ? position.get(a.c.prop) : Infinity;
    const pb = position.has(b.c.prop) ? position.get(b.c.prop) : Infinity;
    if (pa !== pb) return pa < pb ? -1 : 1;
    return a.i - b.i;
  });
  const grouped = new Set(layout.grouping);
  const columns = indexed.map(({ c }) => {
    const stored = layout.widths[c.prop];
    const pin = Object.hasOwn(layout.pins, c.prop) ? layout.pins[c.prop] : c.pin;
    return {
      ...c,
      width: Number.isFinite(stored) ? clampWidth(stored) : c.size,
      pin,
      visible: shownBy(visibility, c) || grouped.has(c.prop),
    };
  });
  if (columns.length && !columns.some((c) => c.visible)) {
    const first = columns.find((c) => c.defaultVisible) ?? columns[0];
    first.visible = true;
  }
  const rank = (c) => (c.pin === "colPinStart" ? 0 : c.pin === "colPinEnd" ? 2 : 1);
  return columns
    .map((c, i) => ({ c, i }))
    .sort((a, b) => rank(a.c) - rank(b.c) || a.i - b.i)
    .map(({ c }) => c);
}

// The visibility differences from the defaults of a full prop -> shown map.
export function visibilityDiff(leaves, shown) {
  const out = {};
  for (const c of leaves)
    if (Object.hasOwn(shown, c.prop) && shown[c.prop] !== c.defaultVisible) out[c.prop] = shown[c.prop];
  return out;
}

// Neighbouring columns with the same group chain under one header: a list
// of {column} and {name, children} nodes, built with `make(column)`.
export function regroup(columns, make) {
  const build = (list, depth) => {
    const out = [];
    let i = 0;
    while (i < list.length) {
      const col = list[i];
      if (col.groups.length <= depth || col.pin) {
        out.push(make(col));
        i++;
        continue;
      }
      const name = col.groups[depth];
      let j = i + 1;
      while (
        j < list.length &&
        !list[j].pin &&
        list[j].groups.length > depth &&
        list[j].groups[depth] === name &&
        list[j].groups.slice(0, depth).join("\u0000") === col.groups.slice(0, depth).join("\u0000")
      )
        j++;
      out.push({ name, children: build(list.slice(i, j), depth + 1) });
      i = j;
    }
    return out;
  };
  return build(columns, 0);
}
