// The journal table: one row per entry, keyed by the entry's "id" (by its
// position when it has none or repeats one), rebuilt only when the entry's
// JSON text changed and otherwise moved in place, so that scrolling, focus
// and a text selection survive polls.
//
// A journal may hold thousands of entries. Search, the problems filter and
// the counts work on the entries themselves; the table draws only the rows
// that pass the filters and are in or near the window, with empty space of
// the other rows' height above and below them: the page's scrollbar and End
// reach the whole list at once, and a large journal neither holds the page
// at start nor lays out rows nobody looks at. A row's height is measured
// once it has been drawn; rows never drawn count at the drawn ones' mean.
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

// Rows drawn beyond the window's edges (pixels), the rows drawn while the
// table has no place yet (hidden), and the height a row counts before any
// has been measured.
const OVERSCAN = 600;
const UNPLACED = 100;
const FIRST_ESTIMATE = 64;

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
  let start = 0; // the drawn matches: [start, end)
  let end = 0;
  let rows = new Map(); // drawn rows by key
  let order = []; // drawn rows in table order
  const rowOfTr = new WeakMap();
  // Measured row heights by key, and their mean (the height of a row not
  // drawn yet).
  let heights = new Map();
  let measuredSum = 0;
  let estimate = FIRST_ESTIMATE;

  // The space of the rows above and below the drawn ones: a row group of
  // its own on each side, so that the rows' group holds rows alone.
  function spacer() {
    const cell = document.createElement("td");
    cell.colSpan = 3;
    const group = document.createElement("tbody");
    group.className = "quillon-spacer";
    group.setAttribute("aria-hidden", "true");
    group.append(document.createElement("tr"));
    group.firstChild.append(cell);
    return { group, cell };
  }
  const above = spacer();
  const below = spacer();
  tbody.before(above.group);
  tbody.after(below.group);
  // (Kept in the layout at no height: the upper one marks where the rows'
  // space begins.)
  function setSpace(part, px) {
    part.cell.style.height = `${Math.max(0, Math.round(px))}px`;
  }

  function heightAt(m) {
    return heights.get(keys[matches[m]]) ?? estimate;
  }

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

  // The matches in or near the window: from where the rows' space starts
  // (the upper spacer's top) to the window's bottom.
  function range() {
    if (above.group.getClientRects().length === 0) return [0, Math.min(matches.length, UNPLACED)];
    const top = above.group.getBoundingClientRect().top;
    const from = -top - OVERSCAN;
    const to = window.innerHeight - top + OVERSCAN;
    let offset = 0;
    let m = 0;
    while (m < matches.length && offset + heightAt(m) <= from) offset += heightAt(m++);
    const first = m;
    while (m < matches.length && offset < to) offset += heightAt(m++);
    return [first, Math.max(m, Math.min(matches.length, first + 1))];
  }

  // Brings the table to the matches [start, end): unchanged rows are kept
  // and moved, changed ones rebuilt, the others taken out; the spacers take
  // the rest's height.
  function place() {
    const next = new Map();
    const drawn = [];
    for (const i of matches.slice(start, end)) {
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
    let before = 0;
    for (let m = 0; m < start; m++) before += heightAt(m);
    let after = 0;
    for (let m = end; m < matches.length; m++) after += heightAt(m);
    setSpace(above, before);
    setSpace(below, after);
  }

  // Takes the drawn rows' heights; true when one differs from what it
  // counted for.
  function measure() {
    let changed = false;
    for (const row of order) {
      const h = row.tr.getBoundingClientRect().height;
      if (h <= 0) continue;
      const key = row.tr.dataset.key;
      const old = heights.get(key);
      if (old === h) continue;
      if (old === undefined) measuredSum += h;
      else measuredSum += h - old;
      heights.set(key, h);
      changed = true;
    }
    if (heights.size > 0) estimate = measuredSum / heights.size;
    return changed;
  }

  // Draws the rows the window shows. The first row in view keeps its place
  // on the screen while the heights around it become known; a window at the
  // page's end stays there (End shows the last entry).
  function draw() {
    const doc = document.scrollingElement ?? document.documentElement;
    const atEnd = doc.scrollTop > 0 && doc.scrollTop + window.innerHeight >= doc.scrollHeight - 2;
    const anchor = order.find((row) => row.tr.getBoundingClientRect().bottom > 0) ?? null;
    const anchorTop = anchor?.tr.getBoundingClientRect().top;
    for (let pass = 0; pass < 3; pass++) {
      [start, end] = range();
      place();
      if (!measure()) break;
    }
    if (atEnd) window.scrollTo(window.scrollX, doc.scrollHeight);
    else if (anchor && rows.get(anchor.tr.dataset.key) === anchor) {
      const moved = anchor.tr.getBoundingClientRect().top - anchorTop;
      if (Math.abs(moved) >= 1) window.scrollBy(0, moved);
    }
  }

  // Draws again when the window's rows change, as the page scrolls (scroll
  // events come once a frame) or the window changes size.
  function follow() {
    const [from, to] = range();
    if (from !== start || to !== end) draw();
  }
  document.addEventListener("scroll", follow, { capture: true, passive: true });
  window.addEventListener("resize", follow);

  // End and Home on the page go to the journal's last and first entry at
  // once: the browser's own (animated) scroll would aim at the end of the
  // rows' estimated space, which the rows drawn there may lengthen.
  document.addEventListener("keydown", (event) => {
    if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    if (event.key !== "End" && event.key !== "Home") return;
    const target = event.target;
    if (target instanceof Element && target.closest("input, textarea, select, [contenteditable], [role=menu], dialog"))
      return;
    if (above.group.getClientRects().length === 0 || matches.length === 0) return;
    event.preventDefault();
    const doc = document.scrollingElement ?? document.documentElement;
    if (event.key === "Home") {
      window.scrollTo({ left: window.scrollX, top: 0, behavior: "instant" });
      follow();
      return;
    }
    // Drawn, measured and scrolled again until the last row stands at the
    // window's bottom.
    for (let pass = 0; pass < 3; pass++) {
      window.scrollTo({ left: window.scrollX, top: doc.scrollHeight, behavior: "instant" });
      follow();
      const last = order.at(-1)?.tr;
      if (end === matches.length && last && last.getBoundingClientRect().bottom <= window.innerHeight + 1) break;
    }
  });

  return {
    // Shows `list` from `origin` ("journal" or "archive").
    update(list, origin) {
      if (origin !== source) {
        rows = new Map();
        order = [];
        tbody.replaceChildren();
        source = origin;
        searchTexts = new Map();
        heights = new Map();
        measuredSum = 0;
        estimate = FIRST_ESTIMATE;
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
      if (heights.size > 2 * entries.length + UNPLACED) {
        const kept = new Set(keys);
        for (const [key, h] of heights) {
          if (kept.has(key)) continue;
          heights.delete(key);
          measuredSum -= h;
        }
      }
      match();
      draw();
    },
    // Applies the search and the problems filter; returns how many entries
    // pass them (drawn or not yet).
    filter(query, onlyProblems) {
      const nextWords = searchWords(query);
      if (onlyProblems !== problemsOnly || nextWords.join(" ") !== words.join(" ")) {
        words = nextWords;
        problemsOnly = onlyProblems;
        match();
        draw();
      }
      return matches.length;
    },
    // Draws the rows the window shows (after the table was shown again).
    fill() {
      draw();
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
