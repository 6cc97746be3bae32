// The side panel beside a grid: the "Столбцы" tab (visibility pending until
// "Применить", column order and grouping at once) and the "Фильтры" tab.
import { SELECTION_PROP } from "./columns.js";
import { el } from "../dom.js";
import { filteredProps } from "./filter.js";
import { foldText } from "./values.js";

export const NONE_CHECKED = "Выберите хотя бы один столбец.";

// Collapsed groups per grid key, for the page's life.
const collapsedGroups = new Map();

export function createPanel(grid, { openFilter }) {
  const columnsTab = el("button", { type: "button", class: "grid-tab", text: "Столбцы", "aria-expanded": "false" });
  const filtersTab = el("button", { type: "button", class: "grid-tab", text: "Фильтры", "aria-expanded": "false" });
  const tabs = el("div", { class: "grid-tabs" }, columnsTab, filtersTab);
  const element = el("aside", { class: "grid-panel", hidden: true });
  const body = el("div", { class: "grid-panel-body" });
  element.append(body);

  let open = null; // "columns" | "filters" | null
  let pending = null; // prop -> shown
  let columnSearch = "";
  let filterSearch = "";
  let collapsed = collapsedGroups.get(grid.key) ?? new Set();
  collapsedGroups.set(grid.key, collapsed);

  const labelOf = (c) => c.name || c.prop;
  const matches = (c, q) => !q || foldText(labelOf(c)).includes(q) || foldText(c.prop).includes(q);

  function shownNow() {
    const map = {};
    for (const c of grid.display) map[c.prop] = c.visible;
    return map;
  }

  function toggle(which) {
    if (open === which) close();
    else {
      open = which;
      if (which === "columns" && !pending) pending = shownNow();
      draw();
      element.querySelector("input")?.focus();
    }
  }

  function close({ focus = true } = {}) {
    const tab = open === "filters" ? filtersTab : columnsTab;
    open = null;
    pending = null;
    draw();
    if (focus) tab.focus();
  }

  function groupedSet() {
    return new Set(grid.layout.grouping);
  }

  // Moves `prop` one place among the visible movable columns.
  function step(prop, delta) {
    const order = grid.display.filter((c) => c.visible).map((c) => c.prop);
    const at = order.indexOf(prop);
    const to = at + delta;
    if (at < 0 || to < 0 || to >= order.length) return;
    [order[at], order[to]] = [order[to], order[at]];
    grid.moveColumns(order);
    focusHandle(prop);
  }

  function moveBefore(prop, target, after) {
    const order = grid.display.map((c) => c.prop).filter((p) => p !== prop);
    let at = order.indexOf(target);
    if (at < 0) return;
    if (after) at++;
    order.splice(at, 0, prop);
    grid.moveColumns(order);
  }

  function focusHandle(prop) {
    requestAnimationFrame(() => element.querySelector(`[data-handle="${CSS.escape(prop)}"]`)?.focus());
  }

  function handle(c, kind) {
    const label = kind === "grouping" ? `Убрать из группировки: ${labelOf(c)}` : `Переместить столбец: ${labelOf(c)}`;
    const node = el("button", {
      type: "button",
      class: "grid-drag",
      draggable: true,
      "data-handle": kind === "grouping" ? `g:${c.prop}` : c.prop,
      "aria-label": kind === "grouping" ? `Группировать по столбцу: ${labelOf(c)}` : label,
      text: "⋮⋮",
    });
    if (kind !== "grouping") node.setAttribute("aria-label", `Переместить столбец: ${labelOf(c)}`);
    node.addEventListener("dragstart", (event) => {
      event.dataTransfer.setData("text/x-grid-column", c.prop);
      event.dataTransfer.effectAllowed = "move";
    });
    node.addEventListener("keydown", (event) => {
      if (!event.altKey || (event.key !== "ArrowUp" && event.key !== "ArrowDown")) return;
      event.preventDefault();
      const delta = event.key === "ArrowUp" ? -1 : 1;
      if (kind === "grouping") {
        const list = [...grid.layout.grouping];
        const at = list.indexOf(c.prop);
        const to = at + delta;
        if (to < 0 || to >= list.length) return;
        [list[at], list[to]] = [list[to], list[at]];
        grid.setGrouping(list);
        requestAnimationFrame(() => element.querySelector(`[data-handle="g:${CSS.escape(c.prop)}"]`)?.focus());
      } else step(c.prop, delta);
    });
    return node;
  }

  function dropTarget(node, onDrop) {
    node.addEventListener("dragover", (event) => {
      if (event.dataTransfer.types.includes("text/x-grid-column")) event.preventDefault();
    });
    node.addEventListener("drop", (event) => {
      const prop = event.dataTransfer.getData("text/x-grid-column");
      if (!prop) return;
      event.preventDefault();
      const r = node.getBoundingClientRect();
      onDrop(prop, event.clientY > r.top + r.height / 2);
    });
  }

  function columnRow(c) {
    const box = el("input", { type: "checkbox", checked: Boolean(pending[c.prop]), "aria-label": labelOf(c) });
    box.addEventListener("change", () => {
      pending[c.prop] = box.checked;
      draw();
    });
    const row = el(
      "div",
      { class: "grid-panel-row", "data-prop": c.prop },
      handle(c, "column"),
      el("label", {}, box, el("span", { class: c.def?.rawName ? "grid-raw-name" : undefined, text: labelOf(c) })),
    );
    dropTarget(row, (prop, after) => moveBefore(prop, c.prop, after));
    return row;
  }

  function drawColumns() {
    const search = el("input", {
      type: "search",
      placeholder: "Поиск колонки…",
      "aria-label": "Поиск по столбцам",
      value: columnSearch,
    });
    search.addEventListener("input", () => {
      columnSearch = search.value;
      draw();
      const again = element.querySelector('input[type="search"]');
      again?.focus();
      again?.setSelectionRange(again.value.length, again.value.length);
    });
    const q = foldText(columnSearch.trim());
    const tree = el("div", { class: "grid-panel-tree", role: "group", "aria-label": "Столбцы" });
    const columns = grid.display.filter((c) => c.prop !== SELECTION_PROP);
    let any = false;
    let i = 0;
    while (i < columns.length) {
      const c = columns[i];
      const group = c.groups[0];
      if (!group) {
        if (matches(c, q)) {
          tree.append(columnRow(c));
          any = true;
        }
        i++;
        continue;
      }
      let j = i;
      while (j < columns.length && columns[j].groups[0] === group) j++;
      const members = columns.slice(i, j);
      const shown = members.filter((m) => matches(m, q) || foldText(group).includes(q));
      i = j;
      if (!shown.length) continue;
      any = true;
      const isCollapsed = !q && collapsed.has(group);
      const checkedCount = members.filter((m) => pending[m.prop]).length;
      const groupBox = el("input", { type: "checkbox", checked: checkedCount === members.length, "aria-label": group });
      groupBox.indeterminate = checkedCount > 0 && checkedCount < members.length;
      groupBox.addEventListener("change", () => {
        for (const m of members) pending[m.prop] = groupBox.checked;
        draw();
      });
      const disclosure = el("button", {
        type: "button",
        class: "grid-disclosure",
        "aria-expanded": String(!isCollapsed),
        "aria-label": `${isCollapsed ? "Развернуть" : "Свернуть"} группу ${group}`,
        text: isCollapsed ? "▸" : "▾",
        onclick: () => {
          if (collapsed.has(group)) collapsed.delete(group);
          else collapsed.add(group);
          draw();
        },
      });
      tree.append(
        el("div", { class: "grid-panel-group" }, disclosure, el("label", {}, groupBox, el("span", { text: group }))),
      );
      if (!isCollapsed) for (const m of shown) tree.append(columnRow(m));
    }
    if (!any) tree.append(el("p", { class: "grid-panel-empty", text: "Столбцы не найдены." }));

    const grouped = grid.layout.grouping.map((p) => grid.byColumn(p)).filter(Boolean);
    const zone = el(
      "div",
      { class: "grid-grouping", role: "group", "aria-label": "Группировать по" },
      el("strong", { text: "Группировать по" }),
    );
    if (!grouped.length)
      zone.append(el("p", { class: "grid-grouping-empty", text: "Перетащите сюда столбец из списка выше" }));
    grouped.forEach((c, n) => {
      zone.append(
        el(
          "div",
          { class: "grid-grouping-row" },
          handle(c, "grouping"),
          el("span", { text: `${n + 1}. ${labelOf(c)}` }),
          el("button", {
            type: "button",
            class: "grid-grouping-remove",
            "aria-label": `Убрать из группировки: ${labelOf(c)}`,
            text: "×",
            onclick: () => grid.setGrouping(grid.layout.grouping.filter((p) => p !== c.prop)),
          }),
        ),
      );
    });
    dropTarget(zone, (prop) => {
      if (!groupedSet().has(prop)) grid.setGrouping([...grid.layout.grouping, prop]);
    });

    const none = !Object.values(pending).some(Boolean);
    const error = el("p", { class: "form-error grid-panel-error", role: "alert", text: NONE_CHECKED, hidden: !none });
    const apply = el("button", { type: "button", class: "button button-primary", text: "Применить", disabled: none });
    apply.addEventListener("click", () => {
      const next = pending;
      pending = null;
      open = null;
      grid.setVisibility(next);
      draw();
      columnsTab.focus();
    });
    const defaults = el("button", {
      type: "button",
      class: "button",
      text: "По умолчанию",
      onclick: () => {
        pending = Object.fromEntries(grid.leaves.map((c) => [c.prop, c.defaultVisible]));
        draw();
      },
    });
    const cancel = el("button", { type: "button", class: "button", text: "Отмена", onclick: () => close() });
    body.replaceChildren(
      search,
      tree,
      zone,
      error,
      el("div", { class: "grid-panel-actions" }, apply, defaults, cancel),
    );
  }

  function drawFilters() {
    const search = el("input", {
      type: "search",
      placeholder: "Поиск",
      "aria-label": "Поиск по фильтрам",
      value: filterSearch,
    });
    search.addEventListener("input", () => {
      filterSearch = search.value;
      draw();
      const again = element.querySelector('input[type="search"]');
      again?.focus();
      again?.setSelectionRange(again.value.length, again.value.length);
    });
    const q = foldText(filterSearch.trim());
    const active = filteredProps(grid.layout.filter);
    const list = el("div", { class: "grid-panel-filters" });
    const filterable = grid.display.filter((c) => c.filter && c.prop !== SELECTION_PROP && matches(c, q));
    for (const c of filterable) {
      const openButton = el("button", {
        type: "button",
        class: "grid-filter-open",
        text: `Фильтр: ${labelOf(c)}`,
        disabled: !c.visible,
        title: c.visible ? undefined : "Покажите столбец, чтобы настроить фильтр",
        onclick: (event) => openFilter(c, event.currentTarget),
      });
      const row = el("div", { class: "grid-panel-row" }, openButton);
      if (active.has(c.prop)) {
        row.append(
          el("span", { class: "grid-filter-mark", text: "Фильтр активен" }),
          el("button", {
            type: "button",
            class: "grid-filter-clear",
            "aria-label": `Очистить фильтр: ${labelOf(c)}`,
            text: "×",
            onclick: () => grid.setColumnFilter(c.prop, null),
          }),
        );
      }
      list.append(row);
    }
    if (!filterable.length) list.append(el("p", { class: "grid-panel-empty", text: "Фильтры не найдены." }));
    const count = active.size;
    const resetAll = el("button", {
      type: "button",
      class: "button",
      text: `Сбросить все фильтры (${count})`,
      hidden: count === 0,
      onclick: () => grid.clearFilters(),
    });
    body.replaceChildren(search, list, resetAll);
  }

  function draw() {
    columnsTab.setAttribute("aria-expanded", String(open === "columns"));
    filtersTab.setAttribute("aria-expanded", String(open === "filters"));
    columnsTab.classList.toggle("active", open === "columns");
    filtersTab.classList.toggle("active", open === "filters");
    element.hidden = open === null;
    element.setAttribute("aria-label", open === "filters" ? "Фильтры" : "Столбцы");
    if (open === "columns") drawColumns();
    else if (open === "filters") drawFilters();
    else body.replaceChildren();
  }

  columnsTab.addEventListener("click", () => toggle("columns"));
  filtersTab.addEventListener("click", () => toggle("filters"));
  element.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !event.defaultPrevented) {
      event.preventDefault();
      close();
    }
  });

  return {
    tabs,
    element,
    get open() {
      return open;
    },
    refresh() {
      if (open === "filters") drawFilters();
      else if (open === "columns") drawColumns();
    },
  };
}
