// The journal table: one row per entry, keyed by the entry's "id" (by its
// position when it has none or repeats one), rebuilt only when the entry's
// JSON text changed and otherwise moved in place, so that scrolling, focus
// and a text selection survive polls.
//
// A journal may hold thousands of entries. Search, the problems filter and
// the counts work on the entries themselves; the table draws the first rows
// that pass the filters and more as its end is scrolled near, so that a
// large journal neither holds the page at start nor lays out rows nobody
// has scrolled to.
import { el } from "../dom.js";
import { iconEl } from "./dom.js";
import {
  dateText,
  detailFields,
  entryTitle,
  foldText,
  isProblem,
  labId,
  needText,
  operation,
  outcome,
  parseTime,
  positiveId,
  reason,
  roleParts,
  searchWords,
  text,
  timeText,
} from "./rules.js";

function quotedRoles(role) {
  const parts = roleParts(role);
  const out = [];
  parts.forEach((part, i) => {
    if (i > 0) out.push(" или ");
    out.push(`«${part}»`);
  });
  return out.join("");
}

// The numbered steps under "Как исправить" (bold, plain, bold, plain, bold,
// plain, plain).
const STAFF_STEPS = [
  "ФГИС.",
  " В сведениях о трудоустройстве проверьте «Выполняемые функции». Если роли нет, добавьте её.",
  "Veltrin.",
  " Откройте «Лаборатория → Синхронизация → Настройки → Сотрудники». Нажмите ",
  "«Связать по СНИЛС»",
  ".",
  "Повторите отправку протокола.",
];

function reasonNode(why) {
  if (why.kind === "draft") {
    return el(
      "div",
      { class: "quillon-draft" },
      el(
        "p",
        { class: "quillon-draft-head" },
        el("strong", { text: why.heading }),
        why.code ? el("span", { class: "quillon-badge tone-alert", text: `HTTP ${why.code}` }) : null,
      ),
      why.detail ? el("p", { class: "quillon-reason", text: why.detail }) : null,
      why.advice ? el("p", { class: "quillon-advice", text: why.advice }) : null,
    );
  }
  if (why.kind === "staff") {
    const list = el(
      "ul",
      { class: "quillon-staff" },
      why.issues.map((issue) =>
        el("li", {}, el("strong", { text: issue.name }), ` · Нет связи с ролью ${quotedRoles(issue.role)}`),
      ),
    );
    const [fgis, fgisStep, veltrin, veltrinStep, link, end, again] = STAFF_STEPS;
    const steps = el(
      "ol",
      { class: "quillon-staff-steps" },
      el("li", {}, el("strong", { text: fgis }), fgisStep),
      el("li", {}, el("strong", { text: veltrin }), veltrinStep, el("strong", { text: link }), end),
      el("li", {}, again),
    );
    const howto = el(
      "details",
      { class: "quillon-howto" },
      el("summary", { text: "Как исправить" }),
      why.needs.map((need) => el("p", { text: needText({ action: need.action, role: quotedRoles(need.role) }) })),
      steps,
    );
    return el("div", { class: "quillon-staff-block" }, list, howto);
  }
  return el("p", { class: "quillon-reason", text: why.text });
}

// The row's pieces of text, as buildRow draws them.
function rowParts(entry) {
  const result = outcome(entry);
  const time = parseTime(entry.updatedAt);
  const id = labId(entry);
  const external = positiveId(entry.externalId);
  let subject = "";
  if (entry.command === "importSI") subject = text(entry.equipmentName);
  else if (text(entry.protocolNumber) !== "") {
    const number = text(entry.protocolNumber);
    subject = number.startsWith("№") ? number : `№\u00a0${number}`;
  }
  const why = reason(entry);
  return { op: operation(entry.command), result, time, id, external, subject, why };
}

// The text the search compares for a row: every text the row shows and
// every detail field of its entry, folded.
function searchText(entry) {
  const { result, time, id, external, subject, why } = rowParts(entry);
  const parts = [];
  if (time) parts.push(timeText(time), dateText(time));
  if (id) parts.push(`ID ${id}`);
  if (external) parts.push(`ФГИС ${external}`);
  parts.push(entryTitle(entry), subject);
  if (result.marked && why.kind !== "draft") parts.push(result.label);
  if (why.kind === "draft") {
    parts.push(why.heading, why.code ? `HTTP ${why.code}` : "", why.detail, why.advice);
  } else if (why.kind === "staff") {
    for (const issue of why.issues) parts.push(issue.name, ` · Нет связи с ролью ${quotedRoles(issue.role)}`);
    parts.push("Как исправить");
    for (const need of why.needs) parts.push(needText({ action: need.action, role: quotedRoles(need.role) }));
    parts.push(...STAFF_STEPS);
  } else {
    parts.push(why.text);
  }
  parts.push("⋯");
  for (const [, value] of detailFields(entry)) parts.push(value);
  return foldText(parts.join(" "));
}

function buildRow(entry, key, sig) {
  const { op, result, time, id, external, subject, why } = rowParts(entry);
  const badges = [];
  if (id) badges.push(el("span", { class: "quillon-badge", text: `ID ${id}` }));
  if (external) badges.push(el("span", { class: "quillon-badge", text: `ФГИС ${external}` }));
  const draft = why.kind === "draft";
  const menuButton = el(
    "button",
    {
      type: "button",
      class: "icon-button quillon-row-actions",
      "aria-label": "Действия с записью",
      title: "Действия с записью",
      "aria-haspopup": "menu",
    },
    el("span", { class: "quillon-dots", "aria-hidden": "true", text: "⋯" }),
  );

  const tr = el(
    "tr",
    { class: `quillon-row tone-${result.tone}`, dataset: { key } },
    el(
      "td",
      { class: "quillon-cell-time" },
      time
        ? [
            el("span", { class: "quillon-time", text: timeText(time) }),
            el("span", { class: "quillon-date", text: dateText(time) }),
          ]
        : null,
    ),
    el(
      "td",
      { class: "quillon-cell-op" },
      el(
        "div",
        { class: "quillon-op" },
        iconEl(op.icon, "quillon-op-icon"),
        el(
          "div",
          { class: "quillon-op-text" },
          badges.length ? el("div", { class: "quillon-badges" }, badges) : null,
          el("span", { class: "quillon-op-title", text: entryTitle(entry) }),
          subject ? el("strong", { class: "quillon-op-subject", text: subject }) : null,
        ),
      ),
    ),
    el(
      "td",
      { class: "quillon-cell-result" },
      el(
        "div",
        { class: "quillon-result" },
        el("span", { class: `quillon-outcome tone-${result.tone}`, title: result.label }, iconEl(result.icon)),
        el(
          "div",
          { class: "quillon-result-text" },
          result.marked && !draft ? el("strong", { class: "quillon-marked", text: result.label }) : null,
          reasonNode(why),
        ),
        menuButton,
      ),
    ),
  );
  return { tr, sig, entry, button: menuButton };
}

// Keys in answer order: the entry's id, or its position when it has none or
// an earlier entry of the same answer already used it.
export function rowKeys(entries) {
  const used = new Set();
  return entries.map((entry, i) => {
    const id = typeof entry?.id === "string" && entry.id !== "" ? `id:${entry.id}` : "";
    if (id && !used.has(id)) {
      used.add(id);
      return id;
    }
    return `at:${i}`;
  });
}

// Rows drawn at first, and added each time the table's end comes within
// NEAR pixels of the window's bottom.
const PAGE = 100;
const NEAR = 800;

export function createJournalTable({ tbody }) {
  let source = null;
  let entries = [];
  let keys = [];
  let problems = 0;
  // Search texts by row key, with the entry's JSON text they were made
  // from: made when a search needs them, and kept while the entry stays.
  let searchTexts = new Map();
  let words = [];
  let problemsOnly = false;
  let matches = []; // indexes of the entries that pass the filters
  let limit = PAGE; // how many of them are drawn
  let rows = new Map(); // drawn rows by key
  let order = []; // drawn rows in table order
  const rowOfTr = new WeakMap();

  function passes(i) {
    if (problemsOnly && !isProblem(entries[i] ?? {})) return false;
    if (words.length === 0) return true;
    const sig = JSON.stringify(entries[i]);
    let known = searchTexts.get(keys[i]);
    if (!known || known.sig !== sig) {
      known = { sig, text: searchText(entries[i] ?? {}) };
      searchTexts.set(keys[i], known);
    }
    return words.every((w) => known.text.includes(w));
  }

  function match() {
    matches = [];
    for (let i = 0; i < entries.length; i++) if (passes(i)) matches.push(i);
  }

  // Brings the table to the first `limit` matches: unchanged rows are kept
  // and moved, changed ones rebuilt, the others taken out.
  function draw() {
    const next = new Map();
    const drawn = [];
    for (const i of matches.slice(0, limit)) {
      const key = keys[i];
      const entry = entries[i] ?? {};
      const sig = JSON.stringify(entries[i]);
      let row = rows.get(key);
      if (!row || row.sig !== sig) {
        const built = buildRow(entry, key, sig);
        rowOfTr.set(built.tr, built);
        if (row) row.tr.replaceWith(built.tr);
        row = built;
      }
      next.set(key, row);
      drawn.push(row);
    }
    for (const [key, row] of rows) if (!next.has(key)) row.tr.remove();
    rows = next;
    order = drawn;
    if (tbody.firstChild === null) {
      // A first drawing: every row in one insertion.
      const all = document.createDocumentFragment();
      for (const row of order) all.append(row.tr);
      tbody.append(all);
    } else {
      // Walking the rows in order keeps each move local: the row expected
      // at each place is compared with the node there.
      let at = tbody.firstChild;
      for (const row of order) {
        if (at === row.tr) at = at.nextSibling;
        else tbody.insertBefore(row.tr, at);
      }
    }
  }

  // More rows while the last one drawn is near the bottom of the window
  // (and shown at all: a hidden table has no place).
  function more() {
    while (order.length < matches.length) {
      const last = order.at(-1)?.tr;
      if (!last || last.getClientRects().length === 0) return;
      if (last.getBoundingClientRect().bottom > window.innerHeight + NEAR) return;
      limit += PAGE;
      draw();
    }
  }
  document.addEventListener("scroll", () => more(), { capture: true, passive: true });
  window.addEventListener("resize", () => more());

  return {
    // Shows `list` from `origin` ("journal" or "archive").
    update(list, origin) {
      if (origin !== source) {
        rows = new Map();
        order = [];
        tbody.replaceChildren();
        source = origin;
        limit = PAGE;
        searchTexts = new Map();
      }
      entries = Array.isArray(list) ? list : [];
      if (entries.length === 0) {
        // All rows go in one step (a cleared journal of thousands of rows).
        rows = new Map();
        order = [];
        tbody.replaceChildren();
      }
      keys = rowKeys(entries);
      if (searchTexts.size > 2 * entries.length) searchTexts = new Map();
      problems = 0;
      for (const entry of entries) if (isProblem(entry ?? {})) problems++;
      match();
      draw();
      more();
    },
    // Applies the search and the problems filter; returns how many entries
    // pass them (drawn or not yet).
    filter(query, onlyProblems) {
      const nextWords = searchWords(query);
      if (onlyProblems !== problemsOnly || nextWords.join(" ") !== words.join(" ")) {
        words = nextWords;
        problemsOnly = onlyProblems;
        limit = PAGE;
        match();
        draw();
        more();
      }
      return matches.length;
    },
    // Draws more rows while the table's end is near the window's bottom
    // (after the table was shown again).
    fill() {
      more();
    },
    // The rows drawn, in order.
    // How many entries the table holds, whatever the filters.
    get total() {
      return entries.length;
    },
    get source() {
      return source;
    },
    problemCount() {
      return problems;
    },
    rowOf(node) {
      const tr = node?.closest?.("tr.quillon-row");
      const row = tr ? rowOfTr.get(tr) : undefined;
      return row && rows.get(row.tr.dataset.key) === row ? row : null;
    },
  };
}
