// The archive journal ("Журнал протоколов") and the events screen
// ("Журналы архива"): the status head, the card with its toolbar, the list
// loaded through ListLoader and the grid outlet.
import { el } from "../dom.js";
import { archiveConfigured } from "./archive_head.js";
import { button, showLine } from "./dialog_parts.js";
import { NOTICE_SPACE_EVENT, causeText, failureText, readableCause } from "./page_state.js";
import {
  ENTRY_FIELDS,
  EVENT_FIELDS,
  GRIDS,
  TABS,
  emptyTexts,
  eventModel,
  filterRows,
  problemRows,
} from "./event_rows.js";
import { LIST_LABELS, completeColumns, journalModel, prepareSearch, visibleRows } from "./journal_rows.js";
import { ListLoader, listFingerprint } from "./list_loader.js";

// The grid layer is its own module, loaded with the first list screen: the
// screen asks for it as it renders, so the layer and the grid element's own
// code arrive while the list call is still out.
let gridLayer = null;
export function loadGridLayer() {
  gridLayer ??= import("../grid/index.js").then((layer) => {
    layer.registerGridElements();
    layer.preloadGridElement();
    return layer;
  });
  return gridLayer;
}

// The set ids of a loaded list, kept per list.
const listIds = new WeakMap();
function idsOf(entries) {
  let ids = listIds.get(entries);
  if (!ids) listIds.set(entries, (ids = new Set(entries.map((e) => e.id))));
  return ids;
}

function card(title) {
  return el("section", { class: "card list-card" }, el("h2", { class: "card-title", text: title }));
}

function emptyState(title, text) {
  return el("div", { class: "empty-state" }, el("h3", { text: title }), el("p", { text }));
}

// Focus inside a grid region of the workspace.
function gridFocused() {
  return Boolean(
    document.activeElement?.closest?.("#workspace .grid-shell, #workspace revo-grid, #workspace [role=grid]"),
  );
}

// The least height of a list's grid; below it the page scrolls instead.
const MIN_GRID_HEIGHT = 320;

// Gives the outlet the height the window leaves it: from its top to the
// window's bottom, less what its card and the workspace draw below it.
export function fitOutletHeight(outlet) {
  if (!outlet?.isConnected) return;
  const rect = outlet.getBoundingClientRect();
  if (rect.width === 0 && rect.height === 0) return;
  let below = 0;
  const card = outlet.closest(".list-card");
  if (card) {
    below += card.getBoundingClientRect().bottom - rect.bottom;
    below += parseFloat(getComputedStyle(card).marginBottom) || 0;
    if (card.parentElement) below += parseFloat(getComputedStyle(card.parentElement).paddingBottom) || 0;
  }
  const top = rect.top + window.scrollY;
  const height = `${Math.max(MIN_GRID_HEIGHT, Math.floor(window.innerHeight - top - below))}px`;
  if (outlet.style.height !== height) outlet.style.height = height;
}

// A list screen's common parts: error slot, toolbar, outlet and loader.
class ListScreen {
  // `slot`: the screen's place in archiveData.screens while shown.
  constructor(ctx, { route, slot, method, sentence, fields, loadingText, refreshLabel = "Обновить данные" }) {
    this.ctx = ctx;
    this.route = route;
    this.slot = slot;
    this.loadingText = loadingText;
    this.grid = null;
    this.view = null;
    this.loader = new ListLoader({
      route,
      method,
      sentence,
      revisions: ctx.page.revisions,
      view: () => (this.view?.outlet.isConnected ? this.view : null),
      blocked: () => ctx.page.dialogOpen() || gridFocused(),
      fingerprint: (list) => listFingerprint(list, fields),
      shown: () => this.list(),
      apply: (list) => {
        this.failure = null;
        this.unreadable = false;
        this.setList(list);
        this.redraw();
      },
      rerender: () => this.redraw(),
      failed: (err) => {
        this.failure = { text: failureText(sentence, err), cause: readableCause(causeText(err)) };
        this.sayFailure();
      },
    });
    // The last load's failure while no load has succeeded since, and whether
    // the list cannot be read now because the archive itself cannot be.
    this.failure = null;
    this.unreadable = false;
    this.refreshLabel = refreshLabel;
    this.layer = null;
  }

  gridKey() {
    return "archive";
  }

  loading() {
    return this.loader.loading;
  }

  keep(list) {
    this.loader.keep(list);
  }

  // Says the list's failure once on the page: a failure the status head
  // already says (the archive as a whole cannot be used) is not said again
  // above the list, and the rows read before it are no longer shown as if
  // they were there; any other failure goes above the rows kept.
  sayFailure() {
    const f = this.failure;
    const view = this.view;
    if (!f || !view?.outlet.isConnected) return;
    const said = this.ctx.archiveHead.failureCause === f.cause;
    if (!said && this.unreadable) {
      // The archive came back: the list is read again rather than the old
      // failure said.
      this.unreadable = false;
      this.failure = null;
      view.setError("");
      this.loader.load();
      return;
    }
    view.setError(said ? "" : f.text);
    view.toolbar.hidden = false;
    if (!this.unreadable) {
      this.unreadable = said;
      this.redraw();
    }
  }

  // The outlet of a list that cannot be read: no rows, and the footer
  // counts none.
  showUnreadable() {
    this.view.toolbar.hidden = false;
    this.showGrid(null, el("div", { class: "empty-state" }));
    if (this.found) this.found.textContent = "Найдено: 0";
  }

  reload() {
    if (this.view?.outlet.isConnected) this.loader.load({ background: true });
  }

  // Shown: draws the cached list, then polls and loads in the foreground,
  // and asks for the background task's state.
  show() {
    this.ctx.archiveData.screens[this.slot] = this;
    this.ctx.pollArchive();
    this.loader.load();
    this.ctx.archiveHead.loadBackground();
  }

  hide() {
    if (this.ctx.archiveData.screens[this.slot] === this) this.ctx.archiveData.screens[this.slot] = null;
    this.grid?.destroy();
    this.grid = null;
    this.sizing?.stop();
    this.sizing = null;
  }

  // Keeps the grid's outlet as tall as the window leaves it, while the
  // window or the parts above and below it change size.
  watchHeight(outlet) {
    // Watched already: the observer fits it when a part of the screen
    // changes size (a fit now would lay the page out once more per search).
    if (this.sizing?.outlet === outlet) return;
    this.sizing?.stop();
    const fit = () => fitOutletHeight(outlet);
    const observer = new ResizeObserver(fit);
    const card = outlet.closest(".list-card");
    for (const part of card?.parentElement?.children ?? []) observer.observe(part);
    // The notice bar taking or giving back room at the window's bottom.
    for (const name of ["resize", NOTICE_SPACE_EVENT]) window.addEventListener(name, fit);
    this.sizing = {
      outlet,
      stop: () => {
        observer.disconnect();
        for (const name of ["resize", NOTICE_SPACE_EVENT]) window.removeEventListener(name, fit);
      },
    };
    fit();
  }

  // The parts every list card has; `extra` goes into the toolbar before the
  // grid's own buttons. A failure to load goes under the rows, in the card's
  // footer: the rows kept stay where they were.
  buildParts(searchLabel, extra = []) {
    const error = el("p", { class: "list-error", role: "alert", hidden: true });
    const outlet = el("div", { class: "grid-outlet" }, el("p", { class: "muted", text: this.loadingText }));
    const refresh = button(this.refreshLabel, { onclick: () => this.refresh() });
    const reset = button("Сбросить фильтры", { onclick: () => this.resetFilters() });
    const search = el("input", {
      type: "search",
      class: "quick-search",
      placeholder: "Быстрый поиск…",
      "aria-label": searchLabel,
      value: this.searchText(),
    });
    // A search runs once per frame with the text typed by then: keystrokes
    // that come faster than the grid draws are never queued behind it.
    let searching = 0;
    search.addEventListener("input", () => {
      if (searching) return;
      searching = requestAnimationFrame(() => {
        searching = 0;
        if (!search.isConnected) return;
        this.setSearch(search.value);
        this.redraw();
      });
    });
    const gridButtons = el("span", { class: "grid-toolbar-parts" });
    const toolbar = el(
      "div",
      { class: "grid-toolbar", role: "toolbar", hidden: true },
      refresh,
      reset,
      ...extra,
      gridButtons,
      search,
    );
    this.grid?.destroy();
    this.grid = null;
    this.sizedEarly = false;
    this.view = {
      outlet,
      error,
      toolbar,
      search,
      refresh,
      gridButtons,
      setBusy: (v) => (v ? outlet.setAttribute("aria-busy", "true") : outlet.removeAttribute("aria-busy")),
      setError: (t) => {
        showLine(error, t, t ? "error" : "");
        if (t) toolbar.hidden = false;
      },
      setRefreshDisabled: (v) => (refresh.disabled = v),
    };
    return this.view;
  }

  // The grid layer's stored layout of this screen's current grid.
  searchText() {
    return this.layer?.gridLayout(this.gridKey()).search ?? "";
  }

  setSearch(text) {
    this.layer?.setGridSearch(this.gridKey(), text);
  }

  resetFilters() {
    this.grid?.clearFilters();
    this.setSearch("");
    if (this.view) this.view.search.value = "";
    this.redraw();
  }

  // Loads the grid layer once; the screen draws again when it arrives.
  prepareLayer() {
    if (this.layer) return true;
    loadGridLayer().then(
      (layer) => {
        const first = !this.layer;
        this.layer = layer;
        if (first) {
          layer.applyDefaultViewOnce(this.gridKey());
          if (this.view) this.view.search.value = this.searchText();
        }
        this.redraw();
      },
      (err) => this.view?.setError(failureText(this.loaderSentence, err)),
    );
    return false;
  }

  refresh() {
    this.ctx.pollArchive();
    this.loader.load();
  }

  // Draws the grid, or `empty` in the outlet.
  showGrid(options, empty) {
    const { outlet, gridButtons } = this.view;
    if (empty) {
      this.grid?.destroy();
      this.grid = null;
      this.sizedEarly = false;
      outlet.replaceChildren(empty);
      gridButtons.replaceChildren();
      // The empty list takes the grid's place whole: the card's counter
      // stays at the window's bottom edge, where a list's stands.
      this.watchHeight(outlet);
      return;
    }
    const settings = this.ctx.page.state.settings ?? {};
    const full = {
      textSize: settings.fontSize,
      notice: this.ctx.page.notice,
      onLayoutChange: () => this.redraw(),
      ...options,
    };
    if (this.grid && this.grid.key === options.key && outlet.contains(this.grid.root)) {
      this.grid.handle.update(full);
    } else {
      this.grid?.destroy();
      const handle = this.layer.mountGrid(outlet, full);
      this.grid = {
        handle,
        key: options.key,
        root: outlet.firstElementChild,
        destroy: () => handle.destroy(),
        clearFilters: () => handle.clearFilters(),
        visibleIds: () => handle.visibleIds(),
      };
    }
    const t = this.grid.handle.toolbar;
    gridButtons.replaceChildren(t.exportButton, t.saveViewButton, t.viewsButton);
    this.watchHeight(outlet);
  }
}

export class JournalScreen extends ListScreen {
  constructor(ctx) {
    super(ctx, {
      route: "archive",
      slot: "journal",
      method: "listArchive",
      sentence: "Не удалось загрузить журнал протоколов.",
      fields: ENTRY_FIELDS,
      loadingText: "Загружаем протоколы.",
    });
    this.loaderSentence = "Не удалось загрузить журнал протоколов.";
    this.state = { list: "" };
    ctx.batchDialogs.onList = (list) => {
      this.state.list = list;
      this.redraw();
    };
  }

  list() {
    return this.ctx.archiveData.entries;
  }

  setList(list) {
    this.ctx.archiveData.entries = list;
  }

  resetFilters() {
    this.state.list = "";
    super.resetFilters();
  }

  #toggleTableMode() {
    if (!this.layer) return;
    const on = !this.layer.gridLayout("archive").tableMode;
    this.layer.setGridTableMode("archive", on);
    this.tableButton.setAttribute("aria-pressed", String(on));
    this.redraw();
  }

  render() {
    const { archiveHead, archiveData } = this.ctx;
    const [head, panel] = archiveHead.render(
      "Журнал протоколов",
      "Сохранённые локально комплекты протоколов из Veltrin.",
    );
    this.prepareLayer();
    this.tableButton = button("Режим таблицы", {
      "aria-pressed": String(Boolean(this.layer?.gridLayout("archive").tableMode)),
      onclick: () => this.#toggleTableMode(),
    });
    const view = this.buildParts("Поиск по протоколам", [this.tableButton, this.ctx.batchDialogs.menuElement()]);
    const c = card("Протоколы");
    this.listBar = el("div", { class: "list-bar", hidden: true });
    this.found = el("span", { class: "footer-count" });
    this.chosen = el("span", { class: "footer-count" });
    this.outside = el("span", { class: "footer-count", hidden: true });
    this.clearAll = button("Снять всё выделение", { hidden: true, onclick: () => this.#select(new Set()) });
    this.clearOutside = button("Снять выделение вне фильтра", {
      hidden: true,
      onclick: () => {
        const visible = this.grid ? this.grid.visibleIds() : new Set();
        this.#select(new Set([...archiveData.selected].filter((id) => visible.has(id))));
      },
    });
    const footer = el(
      "footer",
      { class: "card-footer" },
      this.found,
      this.chosen,
      this.outside,
      this.clearAll,
      this.clearOutside,
      view.error,
    );
    c.append(view.toolbar, this.listBar, view.outlet, footer);
    this.redraw();
    return [head, panel, c];
  }

  #select(ids) {
    const selected = this.ctx.archiveData.selected;
    selected.clear();
    for (const id of ids) selected.add(id);
    this.redraw();
  }

  redraw() {
    const view = this.view;
    if (!view?.outlet.isConnected) return;
    const data = this.ctx.archiveData;
    const entries = data.entries;
    if (!this.prepareLayer()) return;
    if (this.unreadable) return this.showUnreadable();
    // A list never loaded whose load failed: the failure stands above no
    // rows, not above the loading text.
    if (entries === null && this.failure) return this.showUnreadable();
    if (entries === null) {
      // The grid element is made while the list loads, at the size it
      // will have, stretching its columns and drawing all of them (the
      // journal's columns have a group) as the journal's grid does.
      this.layer.prepareGridElement(view.outlet, { stretch: true, disableVirtualX: true });
      this.watchHeight(view.outlet);
      this.sizedEarly = true;
      return;
    }
    if (data.selected.size > 0) {
      const existing = idsOf(entries);
      for (const id of [...data.selected]) if (!existing.has(id)) data.selected.delete(id);
    }
    view.toolbar.hidden = false;
    const list = this.state.list;
    this.listBar.hidden = !list;
    if (list) {
      this.listBar.replaceChildren(
        el("span", { text: LIST_LABELS[list] }),
        button("Закрыть список", {
          onclick: () => {
            this.state.list = "";
            this.redraw();
          },
        }),
      );
    }
    let rows = [];
    let model = null;
    if (entries.length === 0) {
      const configured = archiveConfigured(this.ctx.page.state.settings);
      this.showGrid(
        null,
        emptyState(
          "Архив пока пуст",
          configured
            ? "Новые комплекты появятся после синхронизации с Veltrin."
            : "Укажите адрес Veltrin и код доступа в настройках архива.",
        ),
      );
    } else {
      const settings = this.ctx.page.state.settings ?? {};
      model = journalModel(entries, settings.archivePolicy ?? {});
      rows = visibleRows(model, { list, search: this.searchText() });
      // The same column set keeps its array: the grid then only swaps rows.
      if (model.columns !== this.modelColumns) {
        this.modelColumns = model.columns;
        const columnsKey = JSON.stringify(model.columns);
        if (columnsKey !== this.columnsKey) {
          this.columnsKey = columnsKey;
          this.columns = model.columns;
        }
      }
      this.showGrid({
        key: "archive",
        title: "Таблица протоколов",
        exportTitle: "Журнал протоколов",
        columns: this.columns,
        rows,
        selection: data.selected,
        tableMode: Boolean(this.layer.gridLayout("archive").tableMode),
        onOpen: (row) => this.ctx.recordDialog.show(row.record, document.activeElement),
        onSelectionChange: (ids) => {
          data.selected = ids;
          this.#counts();
        },
        onVisibleCount: (n) => {
          this.found.textContent = `Найдено: ${n}`;
          this.#counts();
        },
      });
    }
    // The search texts (and the columns of the sets after the first ones)
    // follow once the grid has drawn its cells: idle periods while the grid
    // element is still being built would hold its first frame back.
    if (model) this.searchModel = model;
    const later =
      model &&
      ((!model.haystacks && !model.search.scheduled) || (model.scan?.next < entries.length && !model.completing));
    if (later && !this.waitingDrawn) {
      this.waitingDrawn = true;
      // The frame with the cells is painted first.
      this.layer.afterCellsPainted(
        () => (this.rows.length > 0 ? this.view?.outlet : null),
        () => {
          this.waitingDrawn = false;
          setTimeout(() => {
            const shown = this.ctx.archiveData.entries;
            if (Array.isArray(shown)) completeColumns(shown, this.searchModel, () => this.redraw());
            prepareSearch(this.searchModel);
          }, 0);
        },
      );
    }
    this.rows = rows;
    this.found.textContent = `Найдено: ${rows.length}`;
    this.#counts();
  }

  // The footer's selection counts; "Вне фильтра" counts the selected ids
  // that the grid does not show.
  #counts() {
    const data = this.ctx.archiveData;
    this.chosen.textContent = `Выбрано: ${data.selected.size}`;
    // The shown ids are gathered only when something is selected.
    let outside = 0;
    if (data.selected.size > 0) {
      const visible = this.grid ? this.grid.visibleIds() : new Set();
      for (const id of data.selected) if (!visible.has(id)) outside++;
    }
    this.outside.textContent = `Вне фильтра: ${outside}`;
    this.outside.hidden = outside === 0;
    this.clearAll.hidden = data.selected.size === 0;
    this.clearOutside.hidden = outside === 0;
  }
}

// Whether two rows of the problems grid stand for the same problem.
function sameProblem(a, b) {
  return a.id === b.id && a.version === b.version && a.number === b.number && a.message === b.message;
}

export class EventsScreen extends ListScreen {
  constructor(ctx) {
    super(ctx, {
      route: "events",
      slot: "events",
      method: "listArchiveEvents",
      sentence: "Не удалось загрузить журналы архива.",
      fields: EVENT_FIELDS,
      loadingText: "Загружаем историю.",
    });
    this.loaderSentence = "Не удалось загрузить журналы архива.";
    this.tab = "all";
    this.defaulted = new Set();
  }

  gridKey() {
    return GRIDS[this.tab].key;
  }

  list() {
    return this.ctx.archiveData.events;
  }

  setList(list) {
    this.ctx.archiveData.events = list;
  }

  render() {
    const [head, panel] = this.ctx.archiveHead.render(
      "Журналы архива",
      "Приём комплектов, выдача копий, уничтожение и состояние синхронизации.",
    );
    head.querySelector(".screen-actions")?.remove();
    this.prepareLayer();
    const view = this.buildParts("Поиск по журналу");
    const c = card("Архивные события");
    this.tabButtons = TABS.map((t) =>
      button(t.label, { "aria-pressed": String(t.key === this.tab), onclick: () => this.switchTab(t.key) }),
    );
    const tabs = el(
      "div",
      { class: "event-tabs", role: "group", "aria-label": "Виды архивных событий" },
      ...this.tabButtons,
    );
    this.problems = el("div", { class: "problems-area", hidden: true });
    this.found = el("span", { class: "footer-count" });
    c.append(
      tabs,
      view.toolbar,
      el("div", { class: "event-area" }, view.outlet),
      this.problems,
      el("footer", { class: "card-footer" }, this.found, view.error),
    );
    this.eventArea = view.outlet.parentElement;
    this.redraw();
    return [head, panel, c];
  }

  hide() {
    super.hide();
    this.problemsGrid?.destroy();
    this.problemsGrid = null;
  }

  switchTab(tab) {
    this.tab = tab;
    this.layer?.applyDefaultViewOnce(this.gridKey());
    TABS.forEach((t, i) => this.tabButtons[i].setAttribute("aria-pressed", String(t.key === tab)));
    this.view.search.value = this.searchText();
    this.redraw();
  }

  redraw() {
    const view = this.view;
    if (!view?.outlet.isConnected) return;
    if (this.tab === "sync") return this.#redrawProblems();
    this.eventArea.hidden = false;
    this.problems.hidden = true;
    const events = this.ctx.archiveData.events;
    if ((this.unreadable || (events === null && this.failure)) && this.prepareLayer()) return this.showUnreadable();
    if (events === null || !this.prepareLayer()) return;
    view.toolbar.hidden = false;
    const grid = GRIDS[this.tab];
    const model = eventModel(events, this.tab);
    if (model.rows.length === 0) {
      const t = emptyTexts(this.tab);
      this.showGrid(null, emptyState(t.title, t.text));
      this.found.textContent = "Найдено: 0";
      return;
    }
    const rows = filterRows(model, this.searchText());
    this.found.textContent = `Найдено: ${rows.length}`;
    this.showGrid({
      key: grid.key,
      title: grid.title,
      exportTitle: grid.title,
      columns: model.columns,
      rows,
      onVisibleCount: (n) => (this.found.textContent = `Найдено: ${n}`),
    });
  }

  #drawProblemDetails() {
    const row = this.detailsRow;
    const node = this.problemDetails;
    if (!node) return;
    if (!row) {
      node.replaceChildren();
      return;
    }
    const head = [
      row.number ? `Протокол ${row.number}` : "Комплект локального архива",
      row.version ? `версия ${row.version}` : "",
      row.id ? `ID комплекта ${row.id}` : "",
    ]
      .filter(Boolean)
      .join(", ");
    node.replaceChildren(el("h3", { class: "problem-details-head", text: head }), el("p", { text: row.message }));
  }

  #redrawProblems() {
    if (!this.prepareLayer()) return;
    this.eventArea.hidden = true;
    this.problems.hidden = false;
    const archive = this.ctx.page.state.archive;
    if (!archive.problemsLoaded) {
      this.problems.replaceChildren(
        el("p", { class: "muted", text: archive.failure || "Проверяем состояние синхронизации." }),
      );
      this.view.toolbar.hidden = !archive.failure;
      return;
    }
    this.view.toolbar.hidden = false;
    const model = problemRows(archive.problems);
    if (model.rows.length === 0) {
      this.problems.replaceChildren(
        emptyState("Проблем по комплектам нет", "Здесь появятся сведения о комплектах, требующих внимания."),
      );
      this.found.textContent = "Найдено: 0";
      return;
    }
    const rows = filterRows(model, this.searchText());
    this.found.textContent = `Найдено: ${rows.length}`;
    if (!this.problemsOutlet?.isConnected || !this.problems.contains(this.problemsOutlet)) {
      this.problemsOutlet = el("div", { class: "grid-outlet" });
      // The whole text of the problem whose row has the focus (the first
      // row's until one is chosen): a long message is read here, wrapped,
      // rather than in a cut cell's tooltip.
      this.problemDetails = el("section", { class: "problem-details", "aria-label": "Проблема целиком" });
      this.problemDetails.setAttribute("aria-live", "polite");
      this.problems.replaceChildren(this.problemsOutlet, this.problemDetails);
      this.problemsGrid?.destroy();
      this.problemsGrid = null;
      this.detailsRow = null;
    }
    if (!this.detailsRow || !rows.some((r) => sameProblem(r, this.detailsRow))) this.detailsRow = rows[0] ?? null;
    this.#drawProblemDetails();
    const options = {
      key: GRIDS.sync.key,
      title: GRIDS.sync.title,
      exportTitle: GRIDS.sync.title,
      columns: GRIDS.sync.columns,
      rows,
      textSize: this.ctx.page.state.settings?.fontSize,
      notice: this.ctx.page.notice,
      onLayoutChange: () => this.redraw(),
      onVisibleCount: (n) => (this.found.textContent = `Найдено: ${n}`),
      onFocusRow: (row) => {
        this.detailsRow = row;
        this.#drawProblemDetails();
      },
    };
    if (this.problemsGrid) this.problemsGrid.update(options);
    else this.problemsGrid = this.layer.mountGrid(this.problemsOutlet, options);
    const t = this.problemsGrid.toolbar;
    this.view.gridButtons.replaceChildren(t.exportButton, t.saveViewButton, t.viewsButton);
    this.watchHeight(this.problemsOutlet);
  }
}
