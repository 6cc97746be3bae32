// The journal table: one row per entry, keyed by the entry's "id" (by its
// position when it has none or repeats one), rebuilt only when the entry's
// JSON text changed and otherwise moved in place, so that scrolling, focus
// and a text selection survive polls.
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

function reasonNode(entry, result) {
  const why = reason(entry);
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
    const steps = el(
      "ol",
      { class: "quillon-staff-steps" },
      el(
        "li",
        {},
        el("strong", { text: "ФГИС." }),
        " В сведениях о трудоустройстве проверьте «Выполняемые функции». Если роли нет, добавьте её.",
      ),
      el(
        "li",
        {},
        el("strong", { text: "Veltrin." }),
        " Откройте «Лаборатория → Синхронизация → Настройки → Сотрудники». Нажмите ",
        el("strong", { text: "«Связать по СНИЛС»" }),
        ".",
      ),
      el("li", {}, "Повторите отправку протокола."),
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

function buildRow(entry, key, sig) {
  const op = operation(entry.command);
  const result = outcome(entry);
  const time = parseTime(entry.updatedAt);
  const id = labId(entry);
  const external = positiveId(entry.externalId);
  const badges = [];
  if (id) badges.push(el("span", { class: "quillon-badge", text: `ID ${id}` }));
  if (external) badges.push(el("span", { class: "quillon-badge", text: `ФГИС ${external}` }));

  let subject = "";
  if (entry.command === "importSI") subject = text(entry.equipmentName);
  else if (text(entry.protocolNumber) !== "") {
    const number = text(entry.protocolNumber);
    subject = number.startsWith("№") ? number : `№\u00a0${number}`;
  }

  const draft = reason(entry).kind === "draft";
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
          reasonNode(entry, result),
        ),
        menuButton,
      ),
    ),
  );
  const search = foldText(
    `${visibleText(tr)} ${detailFields(entry)
      .map(([, v]) => v)
      .join(" ")}`,
  );
  return { tr, sig, search, problem: isProblem(entry), entry, button: menuButton };
}

function visibleText(node) {
  const parts = [];
  const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) parts.push(walker.currentNode.data);
  return parts.join(" ");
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

export function createJournalTable({ tbody, onRebuild }) {
  let rows = new Map();
  let order = [];
  let source = null;

  return {
    // Shows `entries` from `origin` ("journal" or "archive").
    update(entries, origin) {
      if (origin !== source) {
        rows = new Map();
        tbody.replaceChildren();
        source = origin;
      }
      const list = Array.isArray(entries) ? entries : [];
      if (list.length === 0) {
        // All rows go in one step (a cleared journal of thousands of rows).
        rows = new Map();
        order = [];
        tbody.replaceChildren();
        return;
      }
      const keys = rowKeys(list);
      const next = new Map();
      order = [];
      list.forEach((entry, i) => {
        const key = keys[i];
        const sig = JSON.stringify(entry);
        let row = rows.get(key);
        if (!row || row.sig !== sig) {
          const built = buildRow(entry ?? {}, key, sig);
          if (row) row.tr.replaceWith(built.tr);
          row = built;
          onRebuild?.(key);
        }
        next.set(key, row);
        order.push(row);
      });
      for (const [key, row] of rows) if (!next.has(key)) row.tr.remove();
      rows = next;
      if (tbody.firstChild === null) {
        // A first drawing: every row in one insertion.
        const all = document.createDocumentFragment();
        for (const row of order) all.append(row.tr);
        tbody.append(all);
        return;
      }
      // Walking the rows in order keeps each move local: the row expected at
      // each place is compared with the node there.
      let at = tbody.firstChild;
      for (const row of order) {
        if (at === row.tr) {
          at = at.nextSibling;
        } else {
          tbody.insertBefore(row.tr, at);
        }
      }
    },
    // Applies the search and the problems filter; returns the visible count.
    filter(query, problemsOnly) {
      const words = searchWords(query);
      let visible = 0;
      for (const row of order) {
        const show = (!problemsOnly || row.problem) && words.every((w) => row.search.includes(w));
        row.tr.hidden = !show;
        if (show) visible++;
      }
      return visible;
    },
    get rows() {
      return order;
    },
    get source() {
      return source;
    },
    problemCount() {
      return order.filter((row) => row.problem).length;
    },
    rowOf(node) {
      const tr = node?.closest?.("tr.quillon-row");
      return order.find((row) => row.tr === tr) ?? null;
    },
  };
}
