// The archive journal ("Журнал протоколов") and the events screen
// ("Журналы архива"): the status head, the card with its toolbar, the list
// loaded through ListLoader and the grid outlet.
import { archiveConfigured } from "./archive_head.js";
import { button, h, showLine } from "./dialog_parts.js";
import { ENTRY_FIELDS, EVENT_FIELDS, GRIDS, TABS, emptyTexts, eventModel, filterRows, problemRows } from "./event_rows.js";
import { LIST_LABELS, journalModel, visibleRows } from "./journal_rows.js";
import { ListLoader, listFingerprint } from "./list_loader.js";
import { mountGrid } from "./plain_grid.js";

function card(title) {
  return h("section", { class: "card list-card" }, h("h2", { class: "card-title", text: title }));
}

function emptyState(title, text) {
  return h("div", { class: "empty-state" }, h("h3", { text: title }), h("p", { text }));
}

// Focus inside a grid region of the workspace.
function gridFocused() {
  return Boolean(document.activeElement?.closest?.("#workspace .journal-grid, #workspace [role=grid]"));
}

// A list screen's common parts: error slot, toolbar, outlet and loader.
class ListScreen {
  constructor(ctx, { route, method, sentence, fields, loadingText, refreshLabel = "Обновить данные" }) {
    this.ctx = ctx;
    this.route = route;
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
        this.setList(list);
        this.redraw();
      },
      rerender: () => this.redraw(),
    });
    this.refreshLabel = refreshLabel;
  }

  loading() {
    return this.loader.loading;
  }

  keep(list) {
    this.loader.keep(list);
  }

  reload() {
    if (this.view?.outlet.isConnected) this.loader.load({ background: true });
  }

  // The parts every list card has; `extra` goes into the toolbar.
  buildParts(searchLabel, extra = []) {
    const error = h("p", { class: "list-error", role: "alert", hidden: true });
    const outlet = h("div", { class: "grid-outlet" }, h("p", { class: "muted", text: this.loadingText }));
    const refresh = button(this.refreshLabel, { onclick: () => this.refresh() });
    const reset = button("Сбросить фильтры", { onclick: () => this.resetFilters() });
    const search = h("input", { type: "search", class: "quick-search", placeholder: "Быстрый поиск…", "aria-label": searchLabel, value: this.searchText() });
    search.addEventListener("input", () => {
      this.setSearch(search.value);
      this.redraw();
    });
    const toolbar = h("div", { class: "grid-toolbar", role: "toolbar", hidden: true }, refresh, reset, ...extra, search);
    this.grid?.destroy();
    this.grid = null;
    this.view = {
      outlet,
      error,
      toolbar,
      search,
      refresh,
      setBusy: (v) => (v ? outlet.setAttribute("aria-busy", "true") : outlet.removeAttribute("aria-busy")),
      setError: (t) => {
        showLine(error, t, t ? "error" : "");
        if (t) toolbar.hidden = false;
      },
      setRefreshDisabled: (v) => (refresh.disabled = v),
    };
    return this.view;
  }

  refresh() {
    this.ctx.pollArchive();
    this.loader.load();
  }

  // Draws `rows` through the grid, or `empty` in the outlet.
  showGrid(options, empty) {
    const { outlet } = this.view;
    if (empty) {
      this.grid?.destroy();
      this.grid = null;
      outlet.replaceChildren(empty);
      return;
    }
    if (this.grid && this.grid.key === options.key && this.grid.element.isConnected) this.grid.update(options);
    else {
      this.grid?.destroy();
      this.grid = mountGrid(outlet, options);
      this.grid.key = options.key;
    }
  }
}

export class JournalScreen extends ListScreen {
  constructor(ctx) {
    super(ctx, {
      route: "archive",
      method: "listArchive",
      sentence: "Не удалось загрузить журнал протоколов.",
      fields: ENTRY_FIELDS,
      loadingText: "Загружаем протоколы.",
    });
    this.state = { search: "", list: "" };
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

  searchText() {
    return this.state.search;
  }

  setSearch(text) {
    this.state.search = text;
  }

  resetFilters() {
    this.state.list = "";
    this.state.search = "";
    if (this.view) this.view.search.value = "";
    this.redraw();
  }

  render() {
    const { archiveHead, archiveData } = this.ctx;
    const [head, panel] = archiveHead.render("Журнал протоколов", "Сохранённые локально комплекты протоколов из Veltrin.");
    const view = this.buildParts("Поиск по протоколам", [this.ctx.batchDialogs.menuElement()]);
    const c = card("Протоколы");
    this.listBar = h("div", { class: "list-bar", hidden: true });
    this.found = h("span", { class: "footer-count" });
    this.chosen = h("span", { class: "footer-count" });
    this.outside = h("span", { class: "footer-count", hidden: true });
    this.clearAll = button("Снять всё выделение", { hidden: true, onclick: () => this.#select(new Set()) });
    this.clearOutside = button("Снять выделение вне фильтра", { hidden: true, onclick: () => this.#select(new Set([...archiveData.selected].filter((id) => this.visibleIds.has(id)))) });
    const footer = h("footer", { class: "card-footer" }, this.found, this.chosen, this.outside, this.clearAll, this.clearOutside);
    c.append(view.error, view.toolbar, this.listBar, view.outlet, footer);
    this.redraw();
    return [head, panel, c];
  }

  // Shown: draws the cached list, then polls and loads in the foreground.
  show() {
    this.ctx.archiveData.screens.journal = this;
    this.ctx.pollArchive();
    this.loader.load();
  }

  hide() {
    if (this.ctx.archiveData.screens.journal === this) this.ctx.archiveData.screens.journal = null;
    this.grid?.destroy();
    this.grid = null;
  }

  #select(ids) {
    this.ctx.archiveData.selected = ids;
    this.redraw();
  }

  redraw() {
    const view = this.view;
    if (!view?.outlet.isConnected) return;
    const data = this.ctx.archiveData;
    const entries = data.entries;
    if (entries === null) return;
    const existing = new Set(entries.map((e) => e.id));
    data.selected = new Set([...data.selected].filter((id) => existing.has(id)));
    view.toolbar.hidden = false;
    const list = this.state.list;
    this.listBar.hidden = !list;
    if (list) {
      this.listBar.replaceChildren(h("span", { text: LIST_LABELS[list] }), button("Закрыть список", { onclick: () => { this.state.list = ""; this.redraw(); } }));
    }
    let rows = [];
    if (entries.length === 0) {
      const configured = archiveConfigured(this.ctx.page.state.settings);
      this.showGrid(null, emptyState("Архив пока пуст", configured ? "Новые комплекты появятся после синхронизации с Veltrin." : "Укажите адрес Veltrin и код доступа в настройках архива."));
    } else {
      const settings = this.ctx.page.state.settings ?? {};
      const model = journalModel(entries, settings.archivePolicy ?? {});
      rows = visibleRows(model, { list, search: this.state.search });
      this.showGrid({
        key: "archive",
        title: "Таблица протоколов",
        columns: model.columns,
        rows,
        selected: data.selected,
        onOpen: (row, opener) => this.ctx.recordDialog.show(row.record, opener),
        onSelection: (ids) => this.#select(ids),
        onVisibleCount: (n) => (this.found.textContent = `Найдено: ${n}`),
      });
    }
    this.visibleIds = new Set(rows.map((r) => r.id));
    this.found.textContent = `Найдено: ${rows.length}`;
    this.chosen.textContent = `Выбрано: ${data.selected.size}`;
    const outside = [...data.selected].filter((id) => !this.visibleIds.has(id)).length;
    this.outside.textContent = `Вне фильтра: ${outside}`;
    this.outside.hidden = outside === 0;
    this.clearAll.hidden = data.selected.size === 0;
    this.clearOutside.hidden = outside === 0;
  }
}

export class EventsScreen extends ListScreen {
  constructor(ctx) {
    super(ctx, {
      route: "events",
      method: "listArchiveEvents",
      sentence: "Не удалось загрузить журналы архива.",
      fields: EVENT_FIELDS,
      loadingText: "Загружаем историю.",
    });
    this.tab = "all";
    this.searches = {}; // grid key -> quick-search text
  }

  list() {
    return this.ctx.archiveData.events;
  }

  setList(list) {
    this.ctx.archiveData.events = list;
  }

  searchText() {
    return this.searches[GRIDS[this.tab].key] ?? "";
  }

  setSearch(text) {
    this.searches[GRIDS[this.tab].key] = text;
  }

  resetFilters() {
    this.setSearch("");
    if (this.view) this.view.search.value = "";
    this.redraw();
  }

  render() {
    const [head, panel] = this.ctx.archiveHead.render("Журналы архива", "Приём комплектов, выдача копий, уничтожение и состояние синхронизации.");
    head.querySelector(".screen-actions")?.remove();
    const view = this.buildParts("Поиск по журналу");
    const c = card("Архивные события");
    this.tabButtons = TABS.map((t) => button(t.label, { "aria-pressed": String(t.key === this.tab), onclick: () => this.switchTab(t.key) }));
    const tabs = h("div", { class: "event-tabs", role: "group", "aria-label": "Виды архивных событий" }, ...this.tabButtons);
    this.problems = h("div", { class: "problems-area", hidden: true });
    this.found = h("span", { class: "footer-count" });
    c.append(tabs, view.toolbar, h("div", { class: "event-area" }, view.error, view.outlet), this.problems, h("footer", { class: "card-footer" }, this.found));
    this.eventArea = view.outlet.parentElement;
    this.redraw();
    return [head, panel, c];
  }

  show() {
    this.ctx.archiveData.screens.events = this;
    this.ctx.pollArchive();
    this.loader.load();
  }

  hide() {
    if (this.ctx.archiveData.screens.events === this) this.ctx.archiveData.screens.events = null;
    this.grid?.destroy();
    this.grid = null;
  }

  switchTab(tab) {
    this.tab = tab;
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
    if (events === null) return;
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
    this.showGrid({ key: grid.key, title: grid.title, columns: grid.columns, rows, onVisibleCount: (n) => (this.found.textContent = `Найдено: ${n}`) });
  }

  #redrawProblems() {
    this.eventArea.hidden = true;
    this.problems.hidden = false;
    const archive = this.ctx.page.state.archive;
    if (!archive.problemsLoaded) {
      this.problems.replaceChildren(h("p", { class: "muted", text: archive.failure || "Проверяем состояние синхронизации." }));
      this.view.toolbar.hidden = !archive.failure;
      return;
    }
    this.view.toolbar.hidden = false;
    const model = problemRows(archive.problems);
    if (model.rows.length === 0) {
      this.problems.replaceChildren(emptyState("Проблем по комплектам нет", "Здесь появятся сведения о комплектах, требующих внимания."));
      this.found.textContent = "Найдено: 0";
      return;
    }
    const rows = filterRows(model, this.searchText());
    this.found.textContent = `Найдено: ${rows.length}`;
    const holder = h("div", { class: "grid-outlet" });
    this.problems.replaceChildren(holder);
    mountGrid(holder, { title: GRIDS.sync.title, columns: GRIDS.sync.columns, rows });
  }
}
