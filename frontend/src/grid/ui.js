// The grid's own controls: header filter cells, the filter popup (value list
// and condition editor), the side panel, the header and row menus, the saved
// views, copying, automatic widths and tooltips. Every outside text goes in
// as text.
import { SELECTION_PROP } from "./columns.js";
import { el } from "../dom.js";
import { menuKeys, placeFloating } from "./dom.js";
import { CONDITIONS, VALUELESS, cellText, columnFilter, filteredProps } from "./filter.js";
import { gridState } from "./layout.js";
import { createPanel } from "./panel.js";
import { createTooltips } from "./tooltip.js";
import { createViews } from "./views.js";
import { compareValues, foldText } from "./values.js";

const DEBOUNCE_MS = 300;
export const CLIPBOARD_MISSING = "Буфер обмена недоступен.";

// Tabs and line breaks of a cell turned into one blank each run.
export function copyText(value) {
  return cellText(value).replace(/[\t\r\n]+/g, " ");
}

export async function writeClipboard(text) {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // falls back to the copy command below
  }
  const area = el("textarea", { class: "grid-copy-area", readonly: true, "aria-hidden": "true" });
  area.value = text;
  document.body.append(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } catch {
    ok = false;
  }
  area.remove();
  if (!ok) throw new Error(CLIPBOARD_MISSING);
}

// Width of texts in the cell font, through one canvas.
let measureContext = null;
function textWidth(text, font) {
  measureContext ??= document.createElement("canvas").getContext("2d");
  measureContext.font = font;
  return measureContext.measureText(text).width;
}

export function attachUi(grid) {
  const floating = { node: null, returnTo: null };
  const tooltips = createTooltips(grid);
  const inputTimers = new Map();

  function closeFloating({ focus = true } = {}) {
    const { node, returnTo } = floating;
    floating.node = null;
    floating.returnTo = null;
    if (!node) return false;
    node.remove();
    document.removeEventListener("pointerdown", outside, true);
    if (focus) restoreFocus(returnTo);
    return true;
  }

  // Focus goes back to the element that opened a popup; a header control
  // that the grid drew anew is found again by its column.
  function restoreFocus(returnTo) {
    if (!returnTo) return;
    if (returnTo.isConnected) {
      returnTo.focus();
      return;
    }
    const prop = returnTo.closest?.(".grid-head[data-prop]")?.dataset.prop ?? returnTo.__gridProp;
    if (prop === undefined) return;
    const again = grid.grid?.querySelector(
      `.grid-head[data-prop="${CSS.escape(prop)}"] input, .grid-head[data-prop="${CSS.escape(prop)}"] button`,
    );
    again?.focus();
  }

  function outside(event) {
    if (floating.node && !floating.node.contains(event.target) && !floating.node.__opener?.contains?.(event.target)) {
      closeFloating({ focus: false });
    }
  }

  function openFloating(node, { x, y, returnTo, opener }) {
    closeFloating({ focus: false });
    node.__opener = opener ?? null;
    floating.node = node;
    floating.returnTo = returnTo ?? document.activeElement;
    document.body.append(node);
    placeFloating(node, x, y);
    node.addEventListener("keydown", (event) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        closeFloating();
      }
    });
    setTimeout(() => document.addEventListener("pointerdown", outside, true), 0);
  }

  function notifyError(err) {
    grid.opts.notice?.show(err instanceof Error ? err.message : String(err), "error");
  }

  // -------------------------------------------------------------- header cells

  function activeSummary(prop) {
    const spec = columnFilter(grid.layout.filter, prop);
    if (!spec) return null;
    if (spec.values) return spec.values.map((v) => (v === "" ? "Пусто" : v)).join(", ");
    return spec.conditions
      .filter((c) => c.type !== "none")
      .map((c) => (VALUELESS.has(c.type) ? conditionName(c.type) : `${conditionName(c.type)} ${c.value}`))
      .join(", ");
  }

  function headerTemplate(h, column) {
    const stop = (event) => event.stopPropagation();
    const label = `Фильтр по полю ${column.name}`;
    const title = column.def?.rawName ? "grid-head-title grid-raw-name" : "grid-head-title";
    const children = [h("span", { class: title }, column.name)];
    if (column.filter === "input") {
      const spec = columnFilter(grid.layout.filter, column.prop);
      const value =
        spec?.conditions?.length === 1 && spec.conditions[0].type === "contains" ? spec.conditions[0].value : "";
      children.push(
        h("input", {
          type: "text",
          class: "grid-head-input",
          placeholder: "Поиск…",
          "aria-label": label,
          value,
          onInput: (event) => headerInput(column, event.target.value),
          onMouseDown: stop,
          onClick: stop,
          onKeyDown: stop,
        }),
      );
    } else if (column.filter) {
      const summary = activeSummary(column.prop);
      children.push(
        h(
          "button",
          {
            type: "button",
            class: summary ? "grid-head-filter active" : "grid-head-filter",
            // The shown value is part of the name.
            "aria-label": `${label}: ${summary ?? "Любое значение"}`,
            title: summary ? "Фильтр активен" : label,
            onMouseDown: stop,
            onClick: (event) => {
              stop(event);
              openFilter(column, event.currentTarget);
            },
          },
          summary ?? "Любое значение",
        ),
      );
    }
    return h("div", { class: "grid-head", "data-prop": column.prop }, ...children);
  }

  function headerInput(column, text) {
    clearTimeout(inputTimers.get(column.prop));
    inputTimers.set(
      column.prop,
      setTimeout(() => {
        inputTimers.delete(column.prop);
        grid.setColumnFilter(
          column.prop,
          text === "" ? null : { conditions: [{ type: "contains", value: text, relation: "and" }] },
        );
      }, DEBOUNCE_MS),
    );
  }

  function iconCell(h, column, row) {
    if (!row) return "";
    const text = cellText(row[column.prop]);
    const kinds = grid.iconKinds(column.def, text);
    const tip = typeof column.def.tooltip === "function" ? cellText(column.def.tooltip(row)) : text;
    const icons = kinds.map((k) => h("span", { class: `grid-cell-icon grid-cell-icon-${k}`, "aria-hidden": "true" }));
    // Statuses and operations are read by their text, not by colour alone.
    const label =
      column.def.protocolStatus || column.def.eventOperation ? [h("span", { class: "grid-icon-text" }, text)] : [];
    return h("span", { class: "grid-icons", role: "img", "aria-label": text, "data-tip": tip }, ...icons, ...label);
  }

  // -------------------------------------------------------------- filter popup

  function conditionName(type) {
    return CONDITIONS.find(([t]) => t === type)?.[1] ?? type;
  }

  function distinctValues(prop) {
    const seen = new Set();
    for (const row of grid.rows) {
      const text = cellText(row[prop]);
      seen.add(text.trim() === "" ? "" : text);
    }
    const blanks = seen.delete("");
    return { values: [...seen].sort(compareValues), blanks };
  }

  function openFilter(column, opener) {
    const rect = opener?.getBoundingClientRect?.() ?? { left: 100, bottom: 100 };
    const spec = columnFilter(grid.layout.filter, column.prop);
    const box = el("div", { class: "grid-popup", role: "dialog", "aria-label": `Фильтр по полю ${column.name}` });
    const head = el(
      "div",
      { class: "grid-popup-head" },
      el("strong", { text: "Фильтр" }),
      spec ? el("span", { class: "grid-popup-active", text: "Фильтр активен" }) : null,
      el("button", {
        type: "button",
        class: "grid-popup-close",
        "aria-label": "Закрыть фильтр",
        text: "×",
        onclick: () => closeFloating(),
      }),
    );
    box.append(head, el("div", { class: "grid-popup-field", text: column.name }));
    if (column.filter === "selection") valueList(box, column, spec);
    else conditionEditor(box, column, spec);
    openFloating(box, { x: rect.left, y: rect.bottom + 4, returnTo: opener, opener });
    box.querySelector("input, select, button:not(.grid-popup-close)")?.focus();
  }

  function popupButtons(box, { apply, reset }) {
    box.append(
      el(
        "div",
        { class: "grid-popup-buttons" },
        el("button", { type: "button", class: "primary", text: "Применить", onclick: apply }),
        el("button", { type: "button", text: "Сбросить", onclick: reset }),
        el("button", { type: "button", text: "Отмена", onclick: () => closeFloating() }),
      ),
    );
  }

  function valueList(box, column, spec) {
    const { values, blanks } = distinctValues(column.prop);
    const all = blanks ? ["", ...values] : values;
    const chosen = new Set(spec?.values ?? all);
    const search = el("input", {
      type: "search",
      class: "grid-popup-search",
      placeholder: "Поиск…",
      "aria-label": "Поиск по значениям",
    });
    const allBox = el("input", { type: "checkbox", "aria-label": "Выбрать все значения" });
    const list = el("div", { class: "grid-value-list", role: "group", "aria-label": "Выбрать значения" });
    const LIMIT = 1000;
    const matching = () => {
      const q = foldText(search.value.trim());
      return q ? all.filter((v) => foldText(v === "" ? "Пустые" : v).includes(q)) : all;
    };
    const draw = () => {
      const shown = matching();
      list.replaceChildren(
        ...shown.slice(0, LIMIT).map((v) => {
          const box = el("input", { type: "checkbox", checked: chosen.has(v) });
          box.addEventListener("change", () => {
            if (box.checked) chosen.add(v);
            else chosen.delete(v);
            syncAll();
          });
          const icons = grid
            .iconKinds(column.def, v)
            .map((k) => el("span", { class: `grid-cell-icon grid-cell-icon-${k}`, "aria-hidden": "true" }));
          return el("label", { class: "grid-value" }, box, ...icons, el("span", { text: v === "" ? "Пустые" : v }));
        }),
      );
      if (shown.length > LIMIT) list.append(el("p", { class: "grid-value-more", text: `… ${shown.length - LIMIT}` }));
      syncAll();
    };
    const syncAll = () => {
      const n = all.filter((v) => chosen.has(v)).length;
      allBox.checked = n === all.length && n > 0;
      allBox.indeterminate = n > 0 && n < all.length;
    };
    allBox.addEventListener("change", () => {
      if (allBox.checked) all.forEach((v) => chosen.add(v));
      else chosen.clear();
      draw();
    });
    search.addEventListener("input", draw);
    const found = el("button", {
      type: "button",
      text: "Выбрать найденные",
      onclick: () => {
        chosen.clear();
        matching().forEach((v) => chosen.add(v));
        draw();
      },
    });
    box.append(
      search,
      el("label", { class: "grid-value grid-value-all" }, allBox, el("span", { text: "Выбрать все" })),
      found,
      list,
    );
    draw();
    popupButtons(box, {
      apply: () => {
        const everything = all.every((v) => chosen.has(v));
        grid.setColumnFilter(column.prop, everything ? null : { values: all.filter((v) => chosen.has(v)) });
        closeFloating();
      },
      reset: () => {
        grid.setColumnFilter(column.prop, null);
        closeFloating();
      },
    });
  }

  function conditionEditor(box, column, spec) {
    const rows = (
      spec?.conditions ?? [{ type: column.def.journalDate ? "eq" : "contains", value: "", relation: "and" }]
    ).map((c) => ({ ...c }));
    const list = el("div", { class: "grid-conditions" });
    const draw = () => {
      list.replaceChildren(
        ...rows.map((c, i) => {
          const select = el("select", { "aria-label": "Условие фильтра" });
          for (const [type, name] of CONDITIONS)
            select.append(el("option", { value: type, text: name, selected: type === c.type }));
          select.addEventListener("change", () => {
            c.type = select.value;
            draw();
          });
          const input = el("input", {
            type: "text",
            placeholder: "Введите значение…",
            "aria-label": "Значение условия",
            value: c.value ?? "",
            hidden: VALUELESS.has(c.type),
          });
          input.addEventListener("input", () => {
            c.value = input.value;
          });
          const relation =
            i > 0
              ? el(
                  "select",
                  { "aria-label": "Связь условий" },
                  el("option", { value: "and", text: "и", selected: c.relation !== "or" }),
                  el("option", { value: "or", text: "или", selected: c.relation === "or" }),
                )
              : null;
          relation?.addEventListener("change", () => {
            c.relation = relation.value;
          });
          const up = el("button", {
            type: "button",
            class: "grid-cond-move",
            "aria-label": "Переместить условие",
            text: "↑",
            disabled: i === 0,
            onclick: () => {
              [rows[i - 1], rows[i]] = [rows[i], rows[i - 1]];
              draw();
            },
          });
          const remove = el("button", {
            type: "button",
            class: "grid-cond-remove",
            "aria-label": "Убрать условие",
            text: "×",
            onclick: () => {
              rows.splice(i, 1);
              draw();
            },
          });
          return el("div", { class: "grid-condition" }, relation, select, input, up, remove);
        }),
      );
    };
    draw();
    box.append(
      list,
      el("button", {
        type: "button",
        class: "grid-cond-add",
        text: "Добавить условие",
        onclick: () => {
          rows.push({ type: "contains", value: "", relation: "and" });
          draw();
          list.lastElementChild?.querySelector("select")?.focus();
        },
      }),
    );
    popupButtons(box, {
      apply: () => {
        grid.setColumnFilter(column.prop, { conditions: rows });
        closeFloating();
      },
      reset: () => {
        grid.setColumnFilter(column.prop, null);
        closeFloating();
      },
    });
  }

  // -------------------------------------------------------------- menus

  function menu(label, items, at) {
    const node = el("div", { class: "grid-menu", role: "menu", "aria-label": label });
    for (const item of items) {
      if (!item) continue;
      node.append(
        el("button", {
          type: "button",
          role: "menuitem",
          text: item.label,
          onclick: async () => {
            const back = floating.returnTo;
            closeFloating({ focus: false });
            restoreFocus(back);
            try {
              await item.run();
            } catch (err) {
              notifyError(err);
            }
            if (!floating.node && back && document.activeElement === document.body) {
              requestAnimationFrame(() => restoreFocus(back));
            }
          },
        }),
      );
    }
    node.addEventListener("keydown", (event) => menuKeys(event, () => [...node.querySelectorAll("button")]));
    openFloating(node, at);
    node.querySelector("button")?.focus();
    return node;
  }

  function openHeaderMenu(column, at) {
    if (!column || column.prop === SELECTION_PROP) return;
    const sorted = grid.layout.sort.some((s) => s.prop === column.prop);
    const active = filteredProps(grid.layout.filter).has(column.prop);
    const pinned = Boolean(column.pin);
    const grouped = grid.layout.grouping.includes(column.prop);
    const items = [
      column.sortable && { label: "Сортировать по возрастанию", run: () => grid.sortBy(column.prop, "asc") },
      column.sortable && { label: "Сортировать по убыванию", run: () => grid.sortBy(column.prop, "desc") },
      column.sortable && sorted && { label: "Очистить сортировку", run: () => grid.sortBy(column.prop, undefined) },
      column.filter && { label: "Фильтр по столбцу", run: () => openFilter(column, at.returnTo) },
      active && { label: "Сбросить фильтр столбца", run: () => grid.setColumnFilter(column.prop, null) },
      pinned
        ? { label: "Открепить столбец", run: () => grid.setPin(column.prop, null) }
        : { label: "Закрепить столбец", run: () => grid.setPin(column.prop, "colPinStart") },
      { label: "Авто-размер этого столбца", run: () => autoSize([column]) },
      { label: "Авто-размер всех столбцов", run: () => autoSize(grid.visible) },
      column.groupable &&
        (grouped
          ? {
              label: "Снять группировку по столбцу",
              run: () => grid.setGrouping(grid.layout.grouping.filter((p) => p !== column.prop)),
            }
          : { label: "Группировать по столбцу", run: () => grid.setGrouping([...grid.layout.grouping, column.prop]) }),
    ];
    menu("Действия со столбцом", items, at);
  }

  function rowCopyLine(row) {
    return grid.visible.map((c) => copyText(row[c.prop])).join("\t");
  }

  function openRowMenu(row, column, at) {
    if (!row || column?.prop === SELECTION_PROP) return;
    const place =
      at ??
      (() => {
        const r = grid.grid.getBoundingClientRect();
        return { x: r.left + 40, y: r.top + 60, returnTo: document.activeElement };
      })();
    const items = [
      grid.key === "archive" &&
        typeof grid.opts.onOpen === "function" && { label: "Открыть протокол", run: () => grid.opts.onOpen(row) },
      { label: "Копировать", run: () => writeClipboard(copyText(column ? row[column.prop] : rowCopyLine(row))) },
      {
        label: "Копировать с заголовками",
        run: () => writeClipboard(`${grid.visible.map((c) => copyText(c.name)).join("\t")}\n${rowCopyLine(row)}`),
      },
      { label: "Экспорт в Excel", run: () => grid.exportExcel({ fromMenu: true }) },
    ];
    menu("Действия со строкой", items, place);
  }

  function columnOfHeader(target) {
    const head = target.closest?.(".rgHeaderCell")?.querySelector(".grid-head[data-prop]");
    return head ? grid.byColumn(head.dataset.prop) : null;
  }

  function onContextMenu(event) {
    if (!grid.grid?.contains(event.target)) return;
    const at = { x: event.clientX, y: event.clientY, returnTo: event.target.closest("[tabindex]") ?? grid.grid };
    if (event.target.closest("revogr-header")) {
      const column = columnOfHeader(event.target);
      event.preventDefault();
      openHeaderMenu(column, at);
      return;
    }
    const hit = grid.cellAt(event.target);
    if (!hit) return;
    event.preventDefault();
    openRowMenu(hit.row, hit.column, at);
  }

  function onKeyDown(event) {
    if (event.key === "Escape") {
      if (closeFloating()) event.preventDefault();
      return;
    }
    if (!(event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey))) return;
    const header = event.target.closest?.(".rgHeaderCell");
    if (header && grid.grid?.contains(header)) {
      event.preventDefault();
      event.stopPropagation();
      const r = header.getBoundingClientRect();
      const back = event.target;
      const column = columnOfHeader(header);
      if (column) back.__gridProp = column.prop;
      openHeaderMenu(column, { x: r.left, y: r.bottom, returnTo: back });
    }
  }

  // -------------------------------------------------------------- widths

  function autoSize(columns) {
    const cell = grid.grid?.querySelector("revogr-data .rgCell") ?? grid.grid;
    const headCell = grid.grid?.querySelector(".rgHeaderCell") ?? grid.grid;
    const font = getComputedStyle(cell).font || "14px sans-serif";
    const headFont = getComputedStyle(headCell).font || font;
    const widths = {};
    for (const c of columns) {
      if (c.prop === SELECTION_PROP) continue;
      let width = textWidth(c.name, headFont) + 54;
      if (!c.def.documentState) {
        for (const row of grid.filtered) {
          if (width >= 620) break;
          width = Math.max(width, textWidth(cellText(row[c.prop]), font) + 14);
        }
      }
      widths[c.prop] = Math.min(620, Math.max(70, Math.ceil(width)));
    }
    grid.setWidths(widths);
  }

  // -------------------------------------------------------------- wiring

  document.addEventListener("contextmenu", onContextMenu);
  document.addEventListener("keydown", onKeyDown, true);

  const views = createViews(grid, { openFloating, closeFloating, menuKeys });
  const panel = createPanel(grid, { openFilter });
  grid.root.prepend(panel.tabs);
  grid.root.append(panel.element);

  const exportButton = el("button", { type: "button", class: "button", text: "Экспорт в Excel" });
  exportButton.addEventListener("click", () => grid.exportExcel());

  return {
    headerTemplate,
    iconCell,
    openFilter,
    openHeaderMenu,
    openRowMenu,
    autoSize,
    closeFloating,
    toolbar: { exportButton, saveViewButton: views.saveButton, viewsButton: views.menuButton },
    get floating() {
      return floating.node;
    },
    refresh() {
      panel.refresh();
    },
    destroy() {
      closeFloating({ focus: false });
      tooltips.destroy();
      views.destroy();
      for (const t of inputTimers.values()) clearTimeout(t);
      document.removeEventListener("contextmenu", onContextMenu);
      document.removeEventListener("keydown", onKeyDown, true);
    },
  };
}

export { gridState };
