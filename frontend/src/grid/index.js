// The journal grid: our own layer over the open-source data grid element
// (<revo-grid>). Screens (the archive journal and the event tables) ask for
// a grid with mountGrid() and get back a handle; everything else here is the
// grid's stored state, which a screen may read before it renders.
//
// mountGrid(outlet, options) -> handle
//   outlet            element the grid is drawn into (its children are replaced)
//   options:
//     key             grid key: "archive", "events:general", "events:issue",
//                     "events:destruction", "events:sync"
//     title           the grid region's accessible name ("Таблица протоколов");
//                     also the workbook title from the row menu
//     exportTitle     workbook title from the toolbar button (the screen's
//                     title; default `title`)
//     columns         column definitions: {prop, name, size, children,
//                     defaultVisible, pin, sortable, groupable, sortKey,
//                     sortValue(row), journalDate, documentState,
//                     protocolStatus, eventOperation, filter, tooltip(row)}
//     rows            plain records of display texts (+ sort values); archive
//                     rows carry `id`, `number`, `version`, `record` (the
//                     Entry) and `sharedNumber` (another set has the number)
//     onOpen(row)     open handler (archive only; enables the selection column
//                     together with `selection`)
//     selection       a Set of selected set ids (archive only), kept by the
//                     screen and changed in place by the grid
//     onSelectionChange(selection)
//     onVisibleCount(count)   rows visible after filters, group rows left out
//     onFocusRow(row)         the row of the cell that took the focus (a
//                             click or the keys)
//     onLayoutChange()        re-render the screen (any stored layout change)
//     tableMode       archive table mode (cell ranges, click selects)
//     stretch         stretch the last column (default: key === "archive");
//                     grids that do not stretch show cut cell texts as tooltips
//     textSize        the page's text size setting (10..18, default 14)
//     notice          {show(text, tone)}: the page's notice bar
//     backend         () => the bridge object (for saveJournalExcel); default
//                     window.storageBackend
//     exporter        async () => ({exportWorkbook}) (default: the workbook
//                     writer of this layer)
//   handle:
//     update(options)         same options; re-creates the grid element only
//                             when the column set, grouping or table mode changed
//     exportExcel({fromMenu}) -> Promise<boolean|null>: the export with its
//                             notices (true saved, false cancelled, null failed)
//     clearFilters()          removes every column filter
//     visibleRows()           -> Promise<rows>: visible rows in display order
//     visibleIds()            ids of the rows that pass the filter
//     outsideFilterCount()    selected ids not among the visible rows
//     applyView(id)           applies a saved view
//     toolbar                 {exportButton, saveViewButton, viewsButton}:
//                             elements the screen places in its toolbar
//     element                 the <revo-grid> element (changes on re-creation)
//     destroy()
//
// Stored state, usable before any grid is mounted:
//   gridLayout(key)            -> the live layout ({search, tableMode, ...})
//   setGridSearch(key, text)   stores the quick-search text
//   setGridTableMode(key, on)  stores the table mode
//   applyDefaultViewOnce(key)  applies the default view the first time it is
//                              asked per page load; true when applied
//   registerGridElements()     defines the grid's custom elements (start-up)
import { defineCustomElements } from "@revolist/revogrid/loader";

import { gridTheme, onGridThemeChange } from "../theme.js";
import { SELECTION_PROP, applyLayout, clampWidth, flattenColumns, regroup, visibilityDiff } from "./columns.js";
import { el } from "../dom.js";
import { idleTimeLeft, whenIdle } from "../idle.js";
import { runExport } from "./export.js";
import { compileFilter, filteredProps, setColumnFilter } from "./filter.js";
import { gridState, reduceFilter } from "./layout.js";
import { attachKeys } from "./keys.js";
import { attachUi } from "./ui.js";
import { compareValues, dictionaryText, protocolFieldKey, DICTIONARIES } from "./values.js";
import { fitWidths, fontsLoaded, gridFonts, loadFonts, sampleIndexes, textWidth } from "./widths.js";

export {
  NO_DATA,
  readDate,
  showDate,
  dottedDate,
  isoDate,
  showMonth,
  yearMonth,
  dictionaryText,
  DICTIONARIES,
  FIELD_WIDTHS,
  DEFAULT_FIELD_WIDTH,
  compareValues,
  foldText,
} from "./values.js";
export { SELECTION_PROP } from "./columns.js";

const ROW_SIZE = 34;
// How far, in pixels, the pointer may move between press and release of a
// click on a row.
const CLICK_SLOP = 6;
// A list longer than this is first fitted from the rows its first screen
// shows (FIRST_SCREEN of them); the usual sample is read once the page is
// idle, and widens what it finds too narrow.
const FIT_AT_ONCE = 2000;
const FIRST_SCREEN = 60;
const GROUP_MARK = "__rvgr-name";
export const OPEN_HINT = "Нажмите Enter в ячейке, чтобы открыть протокол.";

let elementsDefined = null;

// Defines the grid's custom elements and links the layer's style sheet.
export function registerGridElements() {
  if (!elementsDefined) elementsDefined = defineCustomElements(window);
  if (!document.querySelector("link[data-grid-style]")) {
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.href = new URL("./grid-style.css", import.meta.url).href;
    link.dataset.gridStyle = "";
    document.head.append(link);
  }
}

// The fonts of a drawn grid element by theme and text size: the element's
// own style applies only once it has drawn, and widths measured in another
// font would be measured again.
const drawnFonts = new Map();
function fontsKey(grid) {
  return `${grid.getAttribute("theme")}|${getComputedStyle(grid).fontSize}`;
}

// Loads the grid element's code and style before the first grid is shown:
// a hidden element with a column and a row (so that the code of its header,
// cells and scrolling loads too) stays attached until it has drawn, and
// tells the fonts it draws in.
let preloaded = null;
export function preloadGridElement() {
  registerGridElements();
  preloaded ??= (async () => {
    const probe = document.createElement("revo-grid");
    probe.setAttribute("aria-hidden", "true");
    probe.setAttribute("theme", gridTheme());
    Object.assign(probe, {
      theme: gridTheme(),
      hideAttribution: true,
      readonly: true,
      columns: [{ prop: "a", name: "a" }],
      source: [{ a: "a" }],
    });
    probe.style.cssText = "position:fixed;left:-10000px;top:0;width:200px;height:120px;visibility:hidden";
    document.body.append(probe);
    // The faces the grids measure in load while the list does.
    loadFonts(gridFonts(probe));
    try {
      await customElements.whenDefined("revo-grid");
      await probe.componentOnReady?.();
      if (probe.isConnected) drawnFonts.set(fontsKey(probe), gridFonts(probe));
    } finally {
      probe.remove();
    }
  })().catch(() => {});
  return preloaded;
}

// Runs `fn` once the frame with the first cells in `place()` has been
// painted (or `place()` gives nothing connected: no cells are coming): work
// done in idle periods before then would hold that frame back.
export function afterCellsPainted(place, fn) {
  let frames = 0;
  let after = 0;
  const look = () => {
    const node = place();
    if (after === 0 && node?.isConnected && !node.querySelector("revogr-data .rgCell") && ++frames < 600) {
      requestAnimationFrame(look);
      return;
    }
    if (++after < 3) requestAnimationFrame(look);
    else fn();
  };
  requestAnimationFrame(look);
}

// What every grid element is made with (the element sets up some of its
// parts from them once, when it loads).
const ELEMENT_PROPS = {
  readonly: true,
  rowSize: ROW_SIZE,
  resize: true,
  canMoveColumns: true,
  filter: false,
  hideAttribution: true,
  accessible: true,
  canFocus: true,
};

// Makes a hidden grid element in `outlet` while its list is still loading:
// laid out at the outlet's size, so that the grid then mounted there
// (mountGrid takes it) draws its rows in its first frame. A new element
// learns its size only some frames after it is attached.
// `props`: the element's other settings as the grid will likely have them
// (a setting changed on the made element redoes part of its work).
export function prepareGridElement(outlet, props = {}) {
  if (!outlet?.isConnected || outlet.querySelector(":scope > .grid-shell")) return;
  registerGridElements();
  const grid = document.createElement("revo-grid");
  // A column in the start and middle areas: each area then lays out (and
  // measures) its part of the element. No rows: no cells are drawn.
  Object.assign(grid, ELEMENT_PROPS, props, {
    theme: gridTheme(),
    columns: [
      { prop: "a", name: "", pin: "colPinStart" },
      { prop: "b", name: "" },
    ],
    source: [],
  });
  grid.setAttribute("theme", grid.theme);
  outlet.append(el("div", { class: "grid-shell grid-shell-spare" }, el("div", { class: "grid-host" }, grid)));
  // The first measures of texts in the grid's fonts cost the most: they
  // are taken now, not while the list is drawn.
  const fonts = drawnFonts.get(fontsKey(grid)) ?? gridFonts(grid);
  for (const font of [fonts.cell, fonts.head]) textWidth("Протокол 0123456789 — Заявитель, ул. Адрес", font);
}

export function gridLayout(key) {
  return gridState(key).current;
}

export function setGridSearch(key, text) {
  const state = gridState(key);
  state.current.search = String(text ?? "");
  state.save();
}

export function setGridTableMode(key, on) {
  const state = gridState(key);
  state.current.tableMode = Boolean(on);
  state.save();
}

// Replaces the live layout and visibility by a saved view's.
export function applyStoredView(key, id) {
  const state = gridState(key);
  const view = state.stored.views.find((v) => v.id === id);
  if (!view) return false;
  state.current = structuredClone(view.current);
  state.setVisibility(structuredClone(view.visibility));
  state.save();
  return true;
}

export function applyDefaultViewOnce(key) {
  const state = gridState(key);
  if (state.defaultApplied) return false;
  state.defaultApplied = true;
  return state.stored.defaultView ? applyStoredView(key, state.stored.defaultView) : false;
}

export function isGroupRow(row) {
  return row !== null && typeof row === "object" && Object.hasOwn(row, GROUP_MARK);
}

// The accessible name of a row's selection checkbox.
export function selectionName(row) {
  let name = `Выбрать протокол ${row.number ?? ""}`;
  if (row.sharedNumber) name += `, версия ${row.version ?? ""}`;
  if (Number(row.id) > 0) name += `, ID ${row.id}`;
  return name;
}

const DOC_KINDS = [
  ["Электронный", "electronic"],
  ["Скан", "scan"],
  ["Скан с ЭЦП", "signed"],
];
const STATUS_KINDS = {
  "Заявка снята": "withdrawn",
  "Еще не создан": "not-created",
  Новый: "new",
  Черновик: "draft",
  "В работе": "work",
  "На утверждении": "approval",
  Утвержден: "approved",
  Отправлен: "sent",
  Опубликован: "published",
  Отозван: "withdrawn",
  Выпущен: "approved",
};
const OPERATION_TONES = {
  "Сохранена копия": "info",
  "Результат сохранения требует проверки": "warn",
  "Передача подтверждена": "good",
  "Выдача отменена": "error",
  "Уничтожение прервано": "warn",
  "Комплект уничтожен": "error",
  Приём: "good",
  Выдача: "info",
  Уничтожение: "error",
};

// The icon kinds drawn for a cell text of an icon column ([] for others).
export function iconKinds(def, text) {
  const value = text === null || text === undefined ? "" : String(text);
  if (def.documentState) {
    const parts = value.split(", ");
    return DOC_KINDS.filter(([label]) => parts.includes(label)).map(([, kind]) => `doc-${kind}`);
  }
  if (def.protocolStatus) return [`status-${STATUS_KINDS[value] ?? "unknown"}`];
  if (def.eventOperation) return [`op-${OPERATION_TONES[value] ?? "none"}`];
  return [];
}

function sortValueOf(def) {
  if (typeof def.sortValue === "function") return def.sortValue;
  const field = def.sortKey ?? def.prop;
  return (row) => row?.[field];
}

class Grid {
  constructor(outlet, options) {
    this.outlet = outlet;
    this.opts = { ...options };
    this.key = options.key;
    this.state = gridState(this.key);
    this.selection = options.selection instanceof Set ? options.selection : null;
    this.anchor = null;
    this.grid = null;
    this.signature = "";
    this.restoring = false;
    // Widths from the content, per column the user has not sized; measured
    // once per column with rows present.
    this.fitted = new Map();
    this.fitFonts = null;
    // Widths of the labels a column definition names, by definition.
    this.labelWidths = new WeakMap();
    // Props fitted from the first screen only, waiting for the idle refit;
    // widths the user set since the grid was made (a refit then stays away).
    this.provisional = new Set();
    this.userSized = 0;
    // A spare element made ahead in the outlet (prepareGridElement) is
    // taken where it stands: moved, it would learn its size anew.
    const spare = outlet.querySelector(":scope > .grid-shell-spare");
    this.spare = spare?.querySelector(":scope > .grid-host > revo-grid") ?? null;
    if (this.spare) {
      this.root = spare;
      this.host = this.spare.parentElement;
      spare.classList.remove("grid-shell-spare");
      for (const node of [...outlet.childNodes]) if (node !== spare) node.remove();
    } else {
      this.root = el("div", { class: "grid-shell" });
      this.host = el("div", { class: "grid-host" });
      this.root.append(this.host);
      outlet.replaceChildren(this.root);
    }
    this.ui = attachUi(this);
    this.keys = attachKeys(this);
    this.hasCellFocus = false;
    // Keys pressed while a redraw holds the focused cell away reach no cell:
    // they are the grid's all the same.
    this.strayKeys = (event) => {
      // Keys at the element itself come through its own listener.
      if (this.keys.stray() && !this.grid?.contains(event.target)) this.#onKey(event);
    };
    document.addEventListener("keydown", this.strayKeys, true);
    applyDefaultViewOnce(this.key);
    this.unTheme = onGridThemeChange((name) => {
      if (this.grid) this.grid.theme = name;
    });
    this.#prepare();
    this.#create();
  }

  get tableMode() {
    return this.key === "archive" && Boolean(this.opts.tableMode ?? this.state.current.tableMode);
  }

  get rowSize() {
    return ROW_SIZE;
  }

  get layout() {
    return this.state.current;
  }

  // ---------------------------------------------------------- model

  #prepare() {
    this.leaves = flattenColumns(this.opts.columns ?? [], this.opts.textSize ?? 14);
    this.byProp = new Map(this.leaves.map((c) => [c.prop, c]));
    this.#cleanLayout();
    this.#filterRows();
    this.#applyDisplay();
  }

  // The display columns under the stored layout; columns without a stored
  // width take the width of their content.
  #applyDisplay() {
    // What the display was made from (update() redoes it when one changed).
    this.shownFrom = this.#displayKey();
    this.display = applyLayout(this.leaves, this.layout, this.state.visibility);
    this.visible = this.display.filter((c) => c.visible);
    const unsized = this.visible.filter((c) => !Number.isFinite(this.layout.widths[c.prop]));
    const missing = unsized.filter((c) => !this.fitted.has(c.prop));
    // Widths are measured in the grid element's own font, known once an
    // element is attached (#create).
    if (missing.length && this.rows.length && this.fitFonts) {
      const quick = this.rows.length > FIT_AT_ONCE;
      const shown = quick && this.filtered.length ? this.filtered : this.rows;
      const indexes = quick ? [...Array(Math.min(FIRST_SCREEN, shown.length)).keys()] : undefined;
      if (!fontsLoaded(this.fitFonts)) this.#measureOnceFontsLoad(this.grid);
      const widths = fitWidths(missing, shown, this.fitFonts, iconKinds, indexes);
      for (const [prop, width] of Object.entries(widths)) {
        this.fitted.set(prop, width);
        if (quick) this.provisional.add(prop);
      }
      if (quick) this.#scheduleRefit();
    }
    for (const c of unsized) if (this.fitted.has(c.prop)) c.width = this.fitted.get(c.prop);
    // Labels a column names (fitTexts) are never cut, whichever rows the
    // fit looked at; they change with the list, so they are measured anew
    // for each column definition.
    for (const c of unsized) {
      if (!Array.isArray(c.def.fitTexts) || !this.fitFonts) continue;
      let width = this.labelWidths.get(c.def);
      if (width === undefined) {
        width = fitWidths([c], [], this.fitFonts, iconKinds, [])[c.prop];
        this.labelWidths.set(c.def, width);
      }
      c.width = Math.max(c.width ?? 0, width);
    }
  }

  // The widths fitted from the first screen, measured over the usual sample
  // while the page is idle; a width only grows, and none changes once the
  // user has sized a column.
  #scheduleRefit() {
    if (this.refitting) return;
    this.refitting = true;
    const sized = this.userSized;
    let indexes = null;
    let at = 0;
    let columns = [];
    let taken = [];
    // The sampled rows are read a slice per idle period (a row of the
    // journal works out its texts on first read), then measured.
    const step = (deadline) => {
      if (!this.grid || this.userSized !== sized || !this.fitFonts) {
        this.refitting = false;
        this.provisional = new Set();
        return;
      }
      if (!indexes) {
        taken = [...this.provisional];
        const widths = this.layout.widths;
        columns = this.visible.filter((c) => this.provisional.has(c.prop) && !Number.isFinite(widths[c.prop]));
        indexes = sampleIndexes(this.rows.length);
      }
      const rows = this.rows;
      for (; at < indexes.length && idleTimeLeft(deadline); at += 20)
        for (const i of indexes.slice(at, at + 20)) for (const c of columns) rows[i]?.[c.prop];
      if (at < indexes.length) {
        whenIdle(step, { timeout: 2000 });
        return;
      }
      this.refitting = false;
      for (const prop of taken) this.provisional.delete(prop);
      let changed = false;
      if (columns.length && rows.length) {
        for (const [prop, width] of Object.entries(fitWidths(columns, rows, this.fitFonts, iconKinds, indexes))) {
          if (width <= (this.fitted.get(prop) ?? Infinity)) continue;
          this.fitted.set(prop, width);
          changed = true;
        }
      }
      if (changed) this.#rebuild(false);
      // Columns fitted from a first screen meanwhile (new fonts) follow.
      if (this.provisional.size && !this.refitting) this.#scheduleRefit();
    };
    const grid = this.grid;
    afterCellsPainted(
      () => grid,
      () => whenIdle(step, { timeout: 2000 }),
    );
  }

  // Once the grid's own style applies, widths measured in another font are
  // measured again, unless the user has sized a column: what they arranged
  // stays where it is (columns measured later take the new font).
  #refit(grid) {
    if (this.grid !== grid || !this.fitted.size) return;
    const fonts = gridFonts(grid);
    drawnFonts.set(fontsKey(grid), fonts);
    if (this.fitFonts && fonts.cell === this.fitFonts.cell && fonts.head === this.fitFonts.head) return;
    this.fitFonts = fonts;
    if (this.userSized > 0) return;
    this.#forgetWidths();
    this.#rebuild(false);
  }

  // Widths measured before the faces of the grid's font had loaded took
  // the fallback's: they are measured again once the faces are in (or have
  // failed: then once only), unless the user has sized a column meanwhile.
  #measureOnceFontsLoad(grid) {
    const fonts = this.fitFonts;
    if (!grid || (this.fontsAwaited?.fonts === fonts && this.fontsAwaited.grid === grid)) return;
    this.fontsAwaited = { fonts, grid };
    const sized = this.userSized;
    loadFonts(fonts).then(() => {
      if (this.grid !== grid || this.fitFonts !== fonts || this.userSized !== sized || !this.fitted.size) return;
      this.#forgetWidths();
      this.#rebuild(false);
    });
  }

  #forgetWidths() {
    this.fitted.clear();
    this.labelWidths = new WeakMap();
    this.provisional.clear();
  }

  // Whether the display columns still follow the stored layout (widths,
  // order, pins, grouping, visibility; a column resized in the grid changes
  // the widths in place), the element's signature and the rows' widths.
  #displayCurrent() {
    if (this.shownFrom !== this.#displayKey() || this.#signatureOf() !== this.signature) return false;
    // Rows that arrive for columns never measured (the grid had none) give
    // them their widths.
    const layoutWidths = this.layout.widths;
    return !(
      this.rows.length > 0 &&
      this.visible.some((c) => !Number.isFinite(layoutWidths[c.prop]) && !this.fitted.has(c.prop))
    );
  }

  #displayKey() {
    const { widths, order, pins, grouping } = this.layout;
    return JSON.stringify([widths, order, pins, grouping, this.state.visibility]);
  }

  // Grouping, sort, widths and the filter keep only columns that exist.
  #cleanLayout() {
    const has = (p) => this.byProp.has(p);
    const layout = this.layout;
    layout.grouping = layout.grouping.filter((p) => has(p) && this.byProp.get(p).groupable);
    layout.sort = layout.sort.filter((s) => has(s.prop) && this.byProp.get(s.prop).sortable);
    try {
      layout.filter = reduceFilter(layout.filter, has);
    } catch (err) {
      console.error("Не удалось восстановить фильтры журнала", err);
      layout.filter = null;
    }
  }

  #filterRows() {
    const rows = Array.isArray(this.opts.rows) ? this.opts.rows : [];
    this.rows = rows;
    this.filtered = this.layout.filter ? rows.filter(compileFilter(this.layout.filter, this.leaves)) : rows;
    this.filteredIds = null;
  }

  // What forces a new grid element: the column set, the grouping, the table
  // mode (visibility, order, widths and pins only update the columns).
  #signatureOf() {
    return JSON.stringify([
      this.leaves.map((c) => [c.prop, c.name, c.groups]),
      this.layout.grouping,
      this.tableMode,
      this.selection !== null,
      this.opts.stretch,
    ]);
  }

  // ---------------------------------------------------------- grid element

  #columnsForGrid() {
    const make = (c) => this.#revoColumn(c);
    const cols = regroup(this.visible, make);
    if (this.selection !== null) cols.unshift(this.#selectionColumn());
    return cols;
  }

  #revoColumn(c) {
    const def = c.def;
    const value = sortValueOf(def);
    const col = {
      prop: c.prop,
      name: c.name,
      size: c.width,
      minSize: 50,
      sortable: c.sortable,
      cellCompare: (prop, a, b) => compareValues(value(a), value(b)),
      columnTemplate: (h) => this.ui.headerTemplate(h, c),
    };
    if (c.pin) col.pin = c.pin;
    if (def.documentState || def.protocolStatus || def.eventOperation) {
      col.cellTemplate = (h, props) => this.ui.iconCell(h, c, props.model);
    }
    const key = protocolFieldKey(c.prop);
    // Cell properties cost a lot while scrolling: only the dictionary-coded
    // fields get them (their display text as title).
    if (key !== null && Object.hasOwn(DICTIONARIES, key)) {
      col.cellProperties = ({ model }) => ({ title: String(model?.[c.prop] ?? "") });
    }
    return col;
  }

  // The row drawn at a visible index: the grid's own row store maps the
  // index to the source (sorted, grouped, filtered as shown).
  rowAt(index) {
    const store = this.sourceStore;
    if (store) {
      const items = store.get("items");
      const source = store.get("source");
      const physical = items?.[index];
      if (physical !== undefined) return source?.[physical] ?? null;
    }
    return null;
  }

  byColumn(prop) {
    return this.display.find((c) => c.prop === prop) ?? null;
  }

  iconKinds(def, text) {
    return iconKinds(def, text);
  }

  notifyLayout() {
    this.#layoutChanged();
  }

  // The props drawn in each column area, in order (a cell's data-rgcol is
  // its place in its area).
  areas() {
    const areas = { colPinStart: [], rgCol: [], colPinEnd: [] };
    if (this.selection) areas.colPinStart.push(SELECTION_PROP);
    for (const c of this.visible)
      areas[c.pin === "colPinStart" ? "colPinStart" : c.pin === "colPinEnd" ? "colPinEnd" : "rgCol"].push(c.prop);
    return areas;
  }

  // The row and column of a data cell under `target`, or null.
  cellAt(target) {
    const cell = target.closest?.(".rgCell");
    const area = cell?.closest("revogr-data");
    if (!cell || !area || area.getAttribute("type") !== "rgRow" || !this.grid?.contains(area)) return null;
    const prop = this.areas()[area.getAttribute("col-type")]?.[Number(cell.dataset.rgcol)];
    const row = this.rowAt(Number(cell.dataset.rgrow));
    if (prop === undefined || !row || isGroupRow(row)) return null;
    return { cell, row, prop, column: this.byColumn(prop) };
  }

  // A selector of the cell of `prop` drawn at visible row `index`.
  cellSelector(prop, index) {
    for (const [type, props] of Object.entries(this.areas())) {
      const at = props.indexOf(prop);
      if (at >= 0)
        return `revogr-data[type="rgRow"][col-type="${type}"] .rgCell[data-rgcol="${at}"][data-rgrow="${index}"]`;
    }
    return null;
  }

  #groupCell(h, props) {
    const g = props.group ?? {};
    const startPinned = this.visible.some((c) => c.pin === "colPinStart");
    const area = startPinned ? "colPinStart" : "rgCol";
    const first = startPinned ? 1 : 0;
    if (props.colType !== area || props.columnItem?.itemIndex !== first) return "";
    return h(
      "div",
      { class: "grid-group-label", style: { paddingLeft: `${(g.depth ?? 0) * 14}px` } },
      h(
        "button",
        {
          type: "button",
          class: "grid-group-expand",
          "aria-expanded": g.expanded ? "true" : "false",
          "aria-label": String(g.name ?? ""),
          onClick: (e) => g.onExpand?.(e),
        },
        g.expanded ? "▾" : "▸",
      ),
      h("span", null, String(g.name ?? "")),
    );
  }

  #selectionColumn() {
    return {
      prop: SELECTION_PROP,
      name: "",
      size: 28,
      minSize: 28,
      maxSize: 28,
      pin: "colPinStart",
      sortable: false,
      columnTemplate: (h) =>
        h("input", {
          type: "checkbox",
          class: "grid-select-all",
          "aria-label": "Выбрать все видимые протоколы",
          ref: (node) => node && this.#syncHeaderBox(node),
          onClick: (event) => {
            event.stopPropagation();
            this.#toggleAll();
          },
          onMouseDown: (event) => event.stopPropagation(),
        }),
      cellTemplate: (h, props) => {
        const row = props.model;
        if (!row || isGroupRow(row)) return "";
        return h("input", {
          type: "checkbox",
          class: "grid-select",
          checked: this.selection.has(row.id),
          "aria-label": selectionName(row),
          // Reached through its cell (Space), not as a Tab stop of each row.
          tabIndex: -1,
          onClick: (event) => {
            event.stopPropagation();
            this.#toggleRow(row, event.shiftKey);
          },
        });
      },
    };
  }

  #create() {
    registerGridElements();
    this.grid?.remove();
    const spare = this.spare?.parentElement === this.host ? this.spare : null;
    this.spare = null;
    const grid = spare ?? document.createElement("revo-grid");
    this.grid = grid;
    this.signature = this.#signatureOf();
    const grouped = this.visible.some((c) => c.groups.length > 0);
    Object.assign(grid, ELEMENT_PROPS, {
      theme: gridTheme(),
      disableVirtualX: grouped,
      stretch: this.opts.stretch ?? this.key === "archive",
      range: this.tableMode,
      useClipboard: this.tableMode,
      rowClass: "__gridStripe",
    });
    grid.setAttribute("aria-label", this.opts.title ?? "");
    if (this.key === "archive") grid.setAttribute("aria-description", OPEN_HINT);
    // Attached (with its theme) before its columns are made, so that the
    // widths taken from the content are measured once, in its font.
    grid.setAttribute("theme", grid.theme);
    if (grid !== spare) this.host.replaceChildren(grid);
    const fonts = drawnFonts.get(fontsKey(grid)) ?? gridFonts(grid);
    if (!this.fitFonts || fonts.cell !== this.fitFonts.cell || fonts.head !== this.fitFonts.head) {
      this.fitFonts = fonts;
      this.#forgetWidths();
      this.#applyDisplay();
    }
    if (this.fitted.size && !fontsLoaded(this.fitFonts)) this.#measureOnceFontsLoad(grid);
    this.columnSig = this.#columnSignature();
    grid.columns = this.#columnsForGrid();
    if (this.layout.grouping.length) {
      grid.grouping = { props: [...this.layout.grouping], expandedAll: true };
      // The grid writes a group's name into the first column, which in the
      // archive is the narrow selection column: the name goes to the first
      // data column instead.
      if (this.selection) grid.grouping.groupCellTemplate = (h, props) => this.#groupCell(h, props);
    }
    if (this.layout.sort.length) {
      grid.sorting = {
        columns: this.layout.sort.map((s) => {
          const def = this.byProp.get(s.prop).def;
          const value = sortValueOf(def);
          return { prop: s.prop, order: s.order, cellCompare: (prop, a, b) => compareValues(value(a), value(b)) };
        }),
      };
    }
    grid.source = this.#stripe(this.filtered);
    this.#listen(grid);
    this.sourceStore = null;
    customElements
      .whenDefined("revo-grid")
      .then(() => grid.getSourceStore("rgRow"))
      .then(
        (store) => {
          if (this.grid === grid) this.sourceStore = store;
          this.#refit(grid);
        },
        () => {},
      );
    this.#reportCount();
  }

  // Striping follows the visible index, not the row's place in the data.
  #stripe(rows) {
    return rows;
  }

  #listen(grid) {
    grid.addEventListener("aftersortingapply", (event) => {
      const detail = event.detail ?? {};
      const order = detail.sortingOrder ?? Object.keys(detail.sorting ?? {});
      const sort = order
        .filter((p) => detail.sorting?.[p] === "asc" || detail.sorting?.[p] === "desc")
        .map((p) => ({ prop: String(p), order: detail.sorting[p] }));
      if (JSON.stringify(sort) === JSON.stringify(this.layout.sort)) return;
      this.layout.sort = sort;
      this.state.save();
      this.#layoutChanged();
    });
    grid.addEventListener("aftercolumnresize", (event) => {
      let changed = false;
      for (const col of Object.values(event.detail ?? {})) {
        if (!col || col.prop === SELECTION_PROP || !this.byProp.has(col.prop)) continue;
        this.layout.widths[col.prop] = clampWidth(col.size);
        changed = true;
      }
      if (!changed) return;
      this.userSized++;
      this.state.save({ throttle: true });
      this.#layoutChanged();
    });
    grid.addEventListener("columndragend", (event) => {
      // detail.columns holds the dragged area's columns in their new order.
      const { columns } = event.detail ?? {};
      if (!Array.isArray(columns)) return;
      const moved = columns.map((c) => c?.prop).filter((p) => p !== undefined && this.byProp.has(String(p)));
      if (moved.length) setTimeout(() => this.moveColumns(moved.map(String)), 0);
    });
    grid.addEventListener("afterfocus", (event) => {
      this.lastFocus = event.detail ?? null;
      const model = this.lastFocus?.model;
      if (model && !isGroupRow(model)) this.opts.onFocusRow?.(model);
    });
    // Mouse events, not pointer events: a press while another button is
    // held is only a pointer move, but always a mousedown of its own.
    grid.addEventListener("mousedown", (event) => this.#onPress(event), true);
    grid.addEventListener("mouseup", (event) => this.#onRelease(event), true);
    grid.addEventListener("keydown", (event) => this.#onKey(event), true);
    this.keys.listen(grid);
  }

  // Stores a new display order of the columns in `moved`: they take the
  // places that the moved set held in the stored order; others keep theirs.
  moveColumns(moved) {
    const full = this.display.map((c) => c.prop);
    const set = new Set(moved);
    const places = full.map((p, i) => (set.has(p) ? i : -1)).filter((i) => i >= 0);
    const next = [...full];
    places.forEach((at, k) => {
      next[at] = moved[k];
    });
    if (JSON.stringify(next) === JSON.stringify(full)) return;
    this.layout.order = next;
    this.state.save({ throttle: true });
    this.#rebuild(false);
    this.#layoutChanged();
  }

  #layoutChanged() {
    this.opts.onLayoutChange?.();
  }

  #reportCount() {
    this.opts.onVisibleCount?.(this.filtered.length);
  }

  // ---------------------------------------------------------- rows and selection

  visibleIds() {
    if (!this.filteredIds) this.filteredIds = new Set(this.filtered.map((r) => r.id));
    return this.filteredIds;
  }

  outsideFilterCount() {
    if (!this.selection?.size) return 0;
    const ids = this.visibleIds();
    let n = 0;
    for (const id of this.selection) if (!ids.has(id)) n++;
    return n;
  }

  // Visible rows in display order (filtered, sorted, group rows left out).
  async visibleRows() {
    if (!this.grid) return [];
    let rows;
    try {
      rows = await this.grid.getVisibleSource("rgRow");
    } catch {
      rows = this.filtered;
    }
    return rows.filter((r) => !isGroupRow(r));
  }

  #selectionChanged() {
    this.opts.onSelectionChange?.(this.selection);
    this.grid?.refresh("rgRow");
    this.#syncHeaderBox();
  }

  #guardSelection(fn) {
    const before = new Set(this.selection);
    try {
      fn();
    } catch (err) {
      this.selection.clear();
      for (const id of before) this.selection.add(id);
      console.error("Не удалось изменить выделение протоколов", err);
      return;
    }
    this.#selectionChanged();
  }

  async #rangeIds(fromId, toId) {
    const rows = await this.visibleRows();
    const a = rows.findIndex((r) => r.id === fromId);
    const b = rows.findIndex((r) => r.id === toId);
    if (a < 0 || b < 0) return [toId];
    const [lo, hi] = a <= b ? [a, b] : [b, a];
    return rows.slice(lo, hi + 1).map((r) => r.id);
  }

  async #toggleRow(row, shift) {
    if (shift && this.anchor !== null) {
      const ids = await this.#rangeIds(this.anchor, row.id);
      this.#guardSelection(() => ids.forEach((id) => this.selection.add(id)));
      return;
    }
    this.anchor = row.id;
    this.#guardSelection(() => {
      if (this.selection.has(row.id)) this.selection.delete(row.id);
      else this.selection.add(row.id);
    });
  }

  async #tableClick(row, event) {
    const additive = event.ctrlKey || event.metaKey;
    if (event.shiftKey && this.anchor !== null) {
      const ids = await this.#rangeIds(this.anchor, row.id);
      this.#guardSelection(() => {
        if (!additive) this.selection.clear();
        ids.forEach((id) => this.selection.add(id));
      });
      return;
    }
    this.anchor = row.id;
    this.#guardSelection(() => {
      if (additive) {
        if (this.selection.has(row.id)) this.selection.delete(row.id);
        else this.selection.add(row.id);
      } else {
        this.selection.clear();
        this.selection.add(row.id);
      }
    });
  }

  #toggleAll() {
    this.#guardSelection(() => {
      if (this.selection.size > 0) this.selection.clear();
      else for (const row of this.filtered) this.selection.add(row.id);
    });
  }

  headerBoxState() {
    // With nothing selected the filtered rows need not be gathered by id.
    if (!this.selection?.size) return { disabled: this.filtered.length === 0, checked: false, mixed: false };
    const ids = this.visibleIds();
    let picked = 0;
    for (const id of ids) if (this.selection.has(id)) picked++;
    return {
      disabled: ids.size === 0,
      checked: ids.size > 0 && picked === ids.size,
      mixed: picked > 0 && picked < ids.size,
    };
  }

  #syncHeaderBox(node = this.grid?.querySelector(".grid-select-all")) {
    if (!node || !this.selection) return;
    const s = this.headerBoxState();
    node.disabled = s.disabled;
    node.checked = s.checked;
    node.indeterminate = s.mixed;
  }

  // ---------------------------------------------------------- pointer and keys

  // A press and a release on one row open it (table mode: select it). The
  // browser's click is not waited for: a cell drawn anew between press and
  // release (the grid redraws its rows when their data, the focus or the
  // scroll change, and it takes the focus on the press) gets no click in
  // WebKit, whose click goes only to a node both events reached, and a
  // click elsewhere in Chromium.
  #onPress(event) {
    this.pressed = null;
    if (event.button !== 0) return;
    if (event.target.closest("button, input, select, textarea, a, label")) return;
    const hit = this.cellAt(event.target);
    if (!hit || hit.prop === SELECTION_PROP) return;
    this.pressed = { id: hit.row.id, x: event.clientX, y: event.clientY };
  }

  #onRelease(event) {
    const pressed = this.pressed;
    this.pressed = null;
    if (!pressed || event.button !== 0) return;
    // A drag (text chosen, a column moved) is no click.
    if (Math.hypot(event.clientX - pressed.x, event.clientY - pressed.y) > CLICK_SLOP) return;
    if (event.target.closest("button, input, select, textarea, a, label")) return;
    const hit = this.cellAt(event.target);
    if (!hit || hit.prop === SELECTION_PROP || hit.row.id !== pressed.id) return;
    if (this.tableMode && this.selection) {
      this.#tableClick(hit.row, event);
      return;
    }
    if (!this.tableMode && typeof this.opts.onOpen === "function") this.opts.onOpen(hit.row);
  }

  // The focused cell: where the keys put the focus, which the grid reports
  // (afterfocus) only once it has drawn it; else as the grid last reported it.
  #focused() {
    const at = this.keys.position();
    let f = this.lastFocus;
    if (at && !(f && f.colType === at.colType && f.rowIndex === at.y && f.colIndex === at.x)) {
      const prop = this.areas()[at.colType]?.[at.x];
      const model = this.rowAt(at.y);
      if (prop !== undefined && model) {
        const column = prop === SELECTION_PROP ? { prop } : (this.byProp.get(prop) ?? { prop });
        f = { model, column, colType: at.colType, rowIndex: at.y, colIndex: at.x };
      }
    }
    if (!f?.model || isGroupRow(f.model)) return null;
    return f;
  }

  #onKey(event) {
    if (event.target.closest?.("input, button, select, textarea")) return;
    if (this.keys.onCellKey(event)) return;
    const focused = this.#focused();
    if (event.key === "Enter" && typeof this.opts.onOpen === "function") {
      if (!focused) return;
      // The keystroke ends here: its default action would press whatever
      // the opened protocol focuses first.
      event.preventDefault();
      event.stopPropagation();
      this.opts.onOpen(focused.model);
      return;
    }
    if (event.key === " " && this.selection) {
      if (focused?.column?.prop === SELECTION_PROP) {
        event.preventDefault();
        this.#toggleRow(focused.model, event.shiftKey);
      }
      return;
    }
    if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
      event.preventDefault();
      if (!focused) return;
      // The menu opens at the focused cell, under its text's start.
      const cell = event.target.closest?.(".rgCell");
      const box = cell && this.grid?.contains(cell) ? cell.getBoundingClientRect() : null;
      const at = box ? { x: box.left + Math.min(16, box.width / 2), y: box.bottom, returnTo: cell } : null;
      this.ui.openRowMenu(focused.model, this.byColumn(focused.column?.prop), at);
    }
  }

  // ---------------------------------------------------------- changes

  // Recomputes the display columns; re-creates the element when the set
  // changed, else only the columns.
  #rebuild(force, { columns = true } = {}) {
    this.#applyDisplay();
    const sig = this.#signatureOf();
    if (force || sig !== this.signature) this.#create();
    else if (this.grid && (columns || this.#columnSignature() !== this.columnSig)) this.#setColumns();
    this.ui.refresh();
  }

  // What the drawn columns depend on besides the set: widths, order and
  // the header filter states.
  #columnSignature() {
    return JSON.stringify([this.visible.map((c) => [c.prop, c.width, c.pin]), this.layout.filter]);
  }

  #setColumns() {
    this.columnSig = this.#columnSignature();
    this.grid.disableVirtualX = this.visible.some((c) => c.groups.length > 0);
    this.grid.columns = this.#columnsForGrid();
  }

  setFilter(tree, { store = true } = {}) {
    this.layout.filter = tree;
    this.#filterRows();
    if (this.grid) this.grid.source = this.#stripe(this.filtered);
    this.#reportCount();
    this.#syncHeaderBox();
    if (this.grid && this.#columnSignature() !== this.columnSig) this.#setColumns();
    if (store && !this.restoring) {
      this.state.save();
      this.#layoutChanged();
    }
    this.ui.refresh();
  }

  setColumnFilter(prop, spec) {
    this.setFilter(setColumnFilter(this.layout.filter, prop, spec));
  }

  clearFilters() {
    this.setFilter(null);
  }

  filterCount() {
    return filteredProps(this.layout.filter).size;
  }

  setGrouping(props) {
    this.layout.grouping = props.filter((p) => this.byProp.get(p)?.groupable);
    this.state.save();
    this.#rebuild(true);
    this.#layoutChanged();
  }

  setPin(prop, pin) {
    if (pin) this.layout.pins[prop] = pin;
    else delete this.layout.pins[prop];
    this.state.save();
    this.#rebuild(false);
    this.#layoutChanged();
  }

  setWidths(widths) {
    for (const [prop, px] of Object.entries(widths)) this.layout.widths[prop] = clampWidth(px);
    this.userSized++;
    this.state.save();
    this.#rebuild(false);
    this.#layoutChanged();
  }

  async sortBy(prop, order) {
    if (!this.grid) return;
    const def = this.byProp.get(prop)?.def;
    if (!def) return;
    const value = sortValueOf(def);
    await this.grid.updateColumnSorting(
      { prop, cellCompare: (p, a, b) => compareValues(value(a), value(b)) },
      order,
      false,
    );
    if (order === undefined) {
      this.layout.sort = this.layout.sort.filter((s) => s.prop !== prop);
      this.state.save();
      this.#layoutChanged();
    }
  }

  // Stores a new visibility (a full prop -> shown map) as differences.
  setVisibility(shown) {
    this.state.setVisibility(visibilityDiff(this.leaves, shown));
    this.#rebuild(false);
    this.#layoutChanged();
  }

  applyView(id) {
    if (!applyStoredView(this.key, id)) return false;
    this.#prepare();
    this.#create();
    this.ui.refresh();
    this.#layoutChanged();
    return true;
  }

  update(options) {
    const prev = this.opts;
    this.opts = { ...prev, ...options };
    if (options.selection instanceof Set) this.selection = options.selection;
    const columnsChanged =
      (options.columns !== undefined && options.columns !== prev.columns) ||
      (options.textSize ?? prev.textSize) !== prev.textSize;
    if (columnsChanged) {
      this.leaves = flattenColumns(this.opts.columns ?? [], this.opts.textSize ?? 14);
      this.byProp = new Map(this.leaves.map((c) => [c.prop, c]));
      this.#cleanLayout();
    }
    const rowsChanged = options.rows !== undefined && options.rows !== this.rows;
    if (rowsChanged || columnsChanged) this.#filterRows();
    const before = this.grid;
    // New rows alone (a search typed) leave the columns as they are.
    const same = (name) => (options[name] ?? prev[name]) === prev[name];
    if (columnsChanged || !same("tableMode") || !same("stretch") || !this.#displayCurrent())
      this.#rebuild(false, { columns: columnsChanged });
    else this.ui.refresh();
    if (this.grid === before) {
      if (rowsChanged || columnsChanged) this.grid.source = this.#stripe(this.filtered);
      else if (this.selection) this.grid.refresh("rgRow");
    }
    if (rowsChanged || columnsChanged) this.#reportCount();
    this.#syncHeaderBox();
  }

  exportExcel(options = {}) {
    return runExport(this, options);
  }

  destroy() {
    this.unTheme();
    document.removeEventListener("keydown", this.strayKeys, true);
    this.keys.destroy();
    this.ui.destroy();
    this.grid?.remove();
    this.grid = null;
    this.root.remove();
  }
}

export function mountGrid(outlet, options) {
  const grid = new Grid(outlet, options);
  return {
    update: (o) => grid.update(o),
    exportExcel: (o) => grid.exportExcel(o),
    clearFilters: () => grid.clearFilters(),
    visibleRows: () => grid.visibleRows(),
    visibleIds: () => grid.visibleIds(),
    outsideFilterCount: () => grid.outsideFilterCount(),
    applyView: (id) => grid.applyView(id),
    toolbar: grid.ui.toolbar,
    get element() {
      return grid.grid;
    },
    get internal() {
      return grid;
    },
    destroy: () => grid.destroy(),
  };
}

export { dictionaryText as dictionaryDisplay };
