// The journal grid layer on a fixture page served on the test host's origin:
// columns and rows are given directly, the workbook writer and the notice bar
// are fakes that record what they get.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { WAIT_LIMIT, hostAndBrowser, pressKeys, until } from "./harness.mjs";

const env = hostAndBrowser();

// The fixture: window.grid is the layer's module; window.mount(options)
// mounts a grid into #outlet with recording fakes (window.log: notices,
// opened rows, visible counts, layout changes, exports).
const FIXTURE = `<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/assets/shared.css">
<link rel="stylesheet" href="/assets/storage-page.css">
<script type="module">
  import * as grid from "/assets/grid.js";
  window.grid = grid;
  window.log = { notices: [], opened: [], counts: [], layout: 0, exports: [] };
  window.exportAnswer = true;
  window.mount = (options) => {
    window.selection = new Set(options.selected ?? []);
    const handle = grid.mountGrid(document.getElementById("outlet"), {
      key: "archive",
      title: "Таблица протоколов",
      ...options,
      selection: options.selected ? window.selection : undefined,
      onOpen: options.selected ? (row) => window.log.opened.push(row.id) : undefined,
      onVisibleCount: (n) => window.log.counts.push(n),
      onLayoutChange: () => window.log.layout++,
      notice: { show: (text, tone = "") => window.log.notices.push([text, tone]) },
      exporter: options.realWriter ? undefined : async () => ({
        exportWorkbook: async (args) => {
          window.log.exports.push({ ...args, save: typeof args.save });
          if (window.exportAnswer instanceof Error) throw window.exportAnswer;
          return window.exportAnswer;
        },
      }),
    });
    delete options.realWriter;
    window.handle = handle;
    const t = handle.toolbar;
    document.getElementById("toolbar").replaceChildren(t.exportButton, t.saveViewButton, t.viewsButton);
    return handle;
  };
</script></head><body><div id="toolbar"></div><div id="outlet" style="height:520px;width:1100px"></div></body></html>`;

async function openFixture({ storage = {}, init } = {}) {
  const context = await env.browser.newContext({ permissions: ["clipboard-read", "clipboard-write"] });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  const url = `${env.host.url}fixture/grid.html`;
  await page.route(url, (route) => route.fulfill({ contentType: "text/html; charset=utf-8", body: FIXTURE }));
  await page.addInitScript((entries) => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, JSON.stringify(value));
  }, storage);
  if (init) await page.addInitScript(init);
  await page.goto(url);
  await page.waitForFunction(() => window.grid && window.mount);
  return { page, context, errors, url };
}

const LAYOUT = "veltrin-storage.grid-view.v1.";
const VISIBILITY = "veltrin-storage.grid-columns.v1.";

const COLUMNS = [
  { prop: "protocol:id", name: "ID", size: 58 },
  { prop: "number", name: "Номер протокола", size: 145 },
  { prop: "protocolDate", name: "Дата протокола", size: 113, journalDate: true },
  {
    name: "Файлы",
    children: [{ prop: "protocolDocument", name: "Протокол", size: 87, documentState: true }],
  },
  { prop: "client", name: "Заявитель", size: 176 },
  { prop: "version", name: "Версия", size: 72, defaultVisible: false },
  {
    name: "Общие сведения",
    defaultVisible: false,
    children: [
      { prop: "protocol:ltp", name: "Тип" },
      { prop: "protocol:xyz", name: "Поле" },
    ],
  },
];

function journalRows(n = 4) {
  const rows = [];
  for (let i = 1; i <= n; i++) {
    rows.push({
      id: i,
      "protocol:id": String(100 + i),
      number: String(i),
      version: "1",
      protocolDate: `0${((i - 1) % 9) + 1}.02.2024`,
      protocolDocument: i % 2 ? "Электронный" : "Скан, Скан с ЭЦП",
      client: `Заявитель ${i}`,
      "protocol:ltp": i === 1 ? "Пассажирский" : "Грузовой",
      "protocol:xyz": "",
      record: { protocolFields: [{ key: "ltp", value: i === 1 ? "12" : "14" }] },
    });
  }
  return rows;
}

// Mounts a grid and waits until its cells are drawn.
async function mount(page, options) {
  await page.evaluate((o) => {
    window.mount({ ...o, rows: o.rows });
  }, options);
  await page.waitForFunction(() => document.querySelector("revo-grid revogr-header .rgHeaderCell .grid-head"));
  // The grid measures its columns again once the page's font has loaded; on
  // a loaded machine that can come after the first draw. The cases here are
  // about what follows, so they start once the font is in and drawn.
  await page.evaluate(() => document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => r()))));
}

// Visible columns as the grid shows them: [prop, width].
function shownColumns(page) {
  return page.evaluate(() => window.handle.internal.visible.map((c) => [c.prop, c.width]));
}

// The drawn cell of column `prop` in visible row `index`.
async function cell(page, prop, index) {
  const selector = await page.evaluate(([p, i]) => window.handle.internal.cellSelector(p, i), [prop, index]);
  return page.locator(selector);
}

function visibleIds(page) {
  return page.evaluate(async () => (await window.handle.visibleRows()).map((r) => r.id));
}

describe("layout", () => {
  test("stored widths are clamped, a map hiding everything keeps the first column, grouping shows its column", async () => {
    const { page, context, errors } = await openFixture({
      storage: {
        [LAYOUT + "archive"]: { archiveColumnsVersion: 2, current: { widths: { number: 20, client: 5000 } } },
        [VISIBILITY + "archive"]: {
          "protocol:id": false,
          number: false,
          protocolDate: false,
          protocolDocument: false,
          client: false,
        },
      },
    });
    await mount(page, { columns: COLUMNS, rows: journalRows() });
    assert.deepEqual(
      (await shownColumns(page)).map(([prop]) => prop),
      ["protocol:id"],
    );
    await context.close();
    assert.deepEqual(errors, []);

    const second = await openFixture({
      storage: {
        [LAYOUT + "archive"]: {
          archiveColumnsVersion: 2,
          current: { widths: { number: 20, client: 5000 }, grouping: ["version"] },
        },
      },
    });
    await mount(second.page, { columns: COLUMNS, rows: journalRows() });
    const shown = Object.fromEntries(await shownColumns(second.page));
    assert.equal(shown.number, 50);
    assert.equal(shown.client, 1200);
    assert.ok(Object.hasOwn(shown, "version"), "the grouped column is shown although hidden by default");
    await second.context.close();
  });

  test("at text size 18 a fixed column grows and an unknown protocol field keeps its width", async () => {
    const { page, context } = await openFixture();
    // Without rows the widths are the definitions' (with rows, the content's).
    await mount(page, {
      columns: [
        { prop: "number", name: "Номер", size: 145 },
        { prop: "protocol:zzz", name: "Поле", size: 180 },
        { prop: "protocol:mtn", name: "Месяц", size: 144 },
      ],
      rows: [],
      textSize: 18,
    });
    assert.deepEqual(await shownColumns(page), [
      ["number", 187],
      ["protocol:zzz", 180],
      ["protocol:mtn", 186],
    ]);
    await context.close();
  });
});

// Rows for filter and sort cases: one text column, one date column, one
// dictionary-coded column.
function caseRows(cells) {
  return cells.map(([text, date, ltp, raw], i) => ({
    id: i + 1,
    number: String(i + 1),
    text,
    protocolDate: date,
    "protocol:ltp": ltp,
    record: { protocolFields: raw === undefined ? [] : [{ key: "ltp", value: raw }] },
  }));
}
const CASE_COLUMNS = [
  { prop: "number", name: "Номер протокола", size: 145 },
  { prop: "text", name: "Текст" },
  { prop: "protocolDate", name: "Дата протокола", journalDate: true },
  { prop: "protocol:ltp", name: "Тип" },
];
const CASES = caseRows([
  ["", "", "", undefined],
  ["Не дата", "Нет сведений", "Пассажирский", "12"],
  ["01.02.2024", "01.02.2024", "Грузовой", "14"],
  ["Текст 2024-02-01", "15.03.2023", "Тротуарный", "26"],
  ["текст", "31.12.2024", "99", "99"],
]);

async function filtered(page, prop, spec) {
  return page.evaluate(
    async ({ prop, spec }) => {
      window.handle.internal.setFilter(null);
      window.handle.internal.setColumnFilter(prop, spec);
      return [...window.handle.visibleIds()];
    },
    { prop, spec },
  );
}

describe("filters", () => {
  test("dates and dictionary codes match their display texts, every negation is the complement of its twin", async () => {
    const { page, context, errors } = await openFixture();
    await mount(page, { columns: CASE_COLUMNS, rows: CASES, key: "events:general" });
    const one = (type, value) => ({ conditions: [{ type, value, relation: "and" }] });
    // [prop, condition, value, ids]
    const table = [
      ["protocolDate", "eq", "2024-02-01", [3]],
      ["protocolDate", "eq", "1.2.2024", [3]],
      ["protocolDate", "contains", "2024-12", [5]],
      ["protocolDate", "begins", "15.03", [4]],
      ["protocol:ltp", "eq", "12", [2]],
      ["protocol:ltp", "eq", "пассажирский", [2]],
      ["protocol:ltp", "contains", "99", [5]],
      ["text", "contains", "ТЕКСТ", [4, 5]],
      ["text", "eq", "01.02.2024", [3]],
    ];
    for (const [prop, type, value, ids] of table) {
      assert.deepEqual(await filtered(page, prop, one(type, value)), ids, `${prop} ${type} ${value}`);
    }
    const all = CASES.map((r) => r.id);
    const twins = [
      ["eq", "notEq"],
      ["contains", "notContains"],
      ["empty", "notEmpty"],
      ["eqn", "neqn"],
      ["gt", "lte"],
      ["lt", "gte"],
    ];
    for (const prop of ["text", "protocolDate", "protocol:ltp"]) {
      for (const value of ["", "2024-02-01", "01.02.2024", "Нет", "12", "x"]) {
        for (const [yes, no] of twins) {
          const a = await filtered(page, prop, one(yes, value));
          const b = await filtered(page, prop, one(no, value));
          assert.deepEqual(
            [...a, ...b].sort((x, y) => x - y),
            all,
            `${prop} ${yes}/${no} ${JSON.stringify(value)}`,
          );
          assert.equal(a.filter((id) => b.includes(id)).length, 0);
        }
      }
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the condition editor filters, the filter survives a reload, one on a vanished column is dropped", async () => {
    const { page, context } = await openFixture({
      storage: {
        [LAYOUT + "events:general"]: {
          current: { filter: { group: "and", items: [{ prop: "gone", type: "eq", value: "1" }] } },
        },
      },
    });
    await mount(page, { columns: CASE_COLUMNS, rows: CASES, key: "events:general" });
    assert.equal(await page.evaluate(() => window.handle.internal.layout.filter), null);
    assert.deepEqual(await visibleIds(page), [1, 2, 3, 4, 5]);

    await page.getByRole("button", { name: "Фильтр по полю Дата протокола" }).click();
    const popup = page.getByRole("dialog", { name: "Фильтр по полю Дата протокола" });
    await popup.getByRole("combobox", { name: "Условие фильтра" }).selectOption("eq");
    await popup.getByRole("textbox", { name: "Значение условия" }).fill("1.2.2024");
    await popup.getByRole("button", { name: "Применить" }).click();
    assert.deepEqual(await visibleIds(page), [3]);
    assert.equal(await page.evaluate(() => window.log.counts.at(-1)), 1);

    // The header text box filters by "contains" after a pause.
    await page.getByRole("textbox", { name: "Фильтр по полю Текст" }).fill("дата");
    await page.waitForFunction(() => window.handle.visibleIds().size === 0);

    await page.reload();
    await page.waitForFunction(() => window.mount);
    await mount(page, { columns: CASE_COLUMNS, rows: CASES, key: "events:general" });
    assert.equal(await page.evaluate(() => window.handle.visibleIds().size), 0);
    await page.evaluate(() => window.handle.internal.setColumnFilter("text", null));
    assert.deepEqual(await visibleIds(page), [3]);
    await context.close();
  });
});

describe("sorting and selection", () => {
  test("numbers in text sort numerically, case and ё are ignored", async () => {
    const { page, context } = await openFixture();
    const rows = ["10", "9", "1", "100"].map((n, i) => ({ id: i + 1, number: n }));
    await mount(page, { columns: [{ prop: "number", name: "Номер протокола" }], rows, key: "events:sync" });
    await page
      .locator("revogr-header .rgHeaderCell", { hasText: "Номер протокола" })
      .locator(".grid-head-title")
      .click();
    await until(page, async () => (await window.handle.visibleRows())[0].number === "1");
    assert.deepEqual(await page.evaluate(async () => (await window.handle.visibleRows()).map((r) => r.number)), [
      "1",
      "9",
      "10",
      "100",
    ]);
    assert.deepEqual(await page.evaluate(() => window.grid.gridLayout("events:sync").sort), [
      { prop: "number", order: "asc" },
    ]);
    assert.equal(await page.evaluate(() => window.grid.compareValues("Ёлка", "елка")), 0);
    assert.ok((await page.evaluate(() => window.grid.compareValues(9, 10))) < 0);
    await context.close();
  });

  test("Shift selects a range in visible order, the header box shows all, some or none, a hidden selected row counts outside", async () => {
    const { page, context } = await openFixture();
    await mount(page, { columns: COLUMNS, rows: journalRows(6), selected: [] });
    const header = page.getByRole("checkbox", { name: "Выбрать все видимые протоколы" });
    const state = () => header.evaluate((n) => [n.checked, n.indeterminate, n.disabled]);
    assert.deepEqual(await state(), [false, false, false]);

    await page.evaluate(() => window.handle.internal.sortBy("number", "desc"));
    await until(page, async () => (await window.handle.visibleRows())[0].id === 6);
    // The rows are drawn in the new order before anything is clicked.
    await page.waitForFunction(
      () =>
        document.querySelector("revogr-data .grid-select")?.getAttribute("aria-label") === "Выбрать протокол 6, ID 6",
    );
    await page.getByRole("checkbox", { name: "Выбрать протокол 5, ID 5" }).click();
    await page.getByRole("checkbox", { name: "Выбрать протокол 2, ID 2" }).click({ modifiers: ["Shift"] });
    await page.waitForFunction(() => window.selection.size > 1);
    assert.deepEqual(await page.evaluate(() => [...window.selection].sort()), [2, 3, 4, 5]);
    assert.deepEqual(await state(), [false, true, false]);

    await header.click();
    assert.equal(await page.evaluate(() => window.selection.size), 0);
    await header.click();
    assert.equal(await page.evaluate(() => window.selection.size), 6);
    assert.deepEqual(await state(), [true, false, false]);

    await filtered(page, "client", { conditions: [{ type: "contains", value: "Заявитель 1", relation: "and" }] });
    assert.equal(await page.evaluate(() => window.handle.outsideFilterCount()), 5);
    await filtered(page, "client", { conditions: [{ type: "eq", value: "никто", relation: "and" }] });
    assert.deepEqual(await state(), [false, false, true]);
    assert.equal(await page.evaluate(() => window.selection.size), 6, "hidden rows stay selected");
    await context.close();
  });
});

describe("panel", () => {
  test("no checked column disables Применить; applying stores only the differences", async () => {
    const { page, context } = await openFixture();
    await mount(page, { columns: COLUMNS, rows: journalRows() });
    await page.getByRole("button", { name: "Столбцы" }).click();
    const panel = page.locator(".grid-panel");
    for (const name of ["ID", "Номер протокола", "Дата протокола", "Файлы", "Заявитель"]) {
      await panel.getByRole("checkbox", { name, exact: true }).uncheck();
    }
    await assert.doesNotReject(panel.getByText("Выберите хотя бы один столбец.").waitFor());
    assert.equal(await panel.getByRole("button", { name: "Применить" }).isDisabled(), true);

    await panel.getByRole("button", { name: "По умолчанию" }).click();
    await panel.getByRole("checkbox", { name: "Заявитель", exact: true }).uncheck();
    await panel.getByRole("checkbox", { name: "Версия", exact: true }).check();
    await panel.getByRole("button", { name: "Применить" }).click();
    assert.deepEqual(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), VISIBILITY + "archive")), {
      client: false,
      version: true,
    });
    assert.deepEqual(
      (await shownColumns(page)).map(([p]) => p),
      ["protocol:id", "number", "protocolDate", "protocolDocument", "version"],
    );
    assert.ok((await page.evaluate(() => window.log.layout)) > 0);
    await assert.doesNotReject(page.getByRole("button", { name: "Столбцы" }).and(page.locator(":focus")).waitFor());

    // Back to the defaults: the key is removed.
    await page.getByRole("button", { name: "Столбцы" }).click();
    await panel.getByRole("button", { name: "По умолчанию" }).click();
    await panel.getByRole("button", { name: "Применить" }).click();
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), VISIBILITY + "archive"), null);
    await context.close();
  });

  test("with storage refusing writes, visibility still works for the page and nothing is reported", async () => {
    const { page, context, errors } = await openFixture({
      init: () => {
        Storage.prototype.setItem = () => {
          throw new DOMException("full", "QuotaExceededError");
        };
      },
    });
    await mount(page, { columns: COLUMNS, rows: journalRows() });
    await page.getByRole("button", { name: "Столбцы" }).click();
    await page.locator(".grid-panel").getByRole("checkbox", { name: "Заявитель", exact: true }).uncheck();
    await page.locator(".grid-panel").getByRole("button", { name: "Применить" }).click();
    assert.ok(!(await shownColumns(page)).some(([p]) => p === "client"));
    await mount(page, { columns: COLUMNS, rows: journalRows() });
    assert.ok(!(await shownColumns(page)).some(([p]) => p === "client"), "kept in memory for the page");
    assert.deepEqual(await page.evaluate(() => window.log.notices), []);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("menus, copying and views", () => {
  test("copying with headers gives the visible columns in display order, tabs and line breaks become blanks", async () => {
    const { page, context } = await openFixture({
      storage: {
        [LAYOUT + "archive"]: { archiveColumnsVersion: 2, current: { pins: { "protocol:id": "colPinEnd" } } },
      },
    });
    const rows = journalRows(2);
    rows[0].client = "ООО\t«Лифт»\r\nМосква";
    await mount(page, { columns: COLUMNS, rows, selected: [] });
    await (await cell(page, "client", 0)).click({ button: "right" });
    const menu = page.getByRole("menu", { name: "Действия со строкой" });
    await menu.getByRole("menuitem", { name: "Копировать с заголовками" }).click();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(
      copied,
      "Номер протокола\tДата протокола\tПротокол\tЗаявитель\tID\n1\t01.02.2024\tЭлектронный\tООО «Лифт» Москва\t101",
    );

    await (await cell(page, "client", 0)).click({ button: "right" });
    await menu.getByRole("menuitem", { name: "Копировать", exact: true }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "ООО «Лифт» Москва");
    await context.close();
  });

  test("a view name differing only in case is refused; the default view applies after a reload", async () => {
    const { page, context } = await openFixture();
    await mount(page, { columns: COLUMNS, rows: journalRows() });
    await page.evaluate(() =>
      window.handle.internal.setColumnFilter("client", {
        conditions: [{ type: "contains", value: "2", relation: "and" }],
      }),
    );
    await page.getByRole("button", { name: "Сохранить фильтры" }).click();
    const dialog = page.getByRole("dialog", { name: "Сохранить вид таблицы" });
    await dialog.getByRole("textbox", { name: "Название вида" }).fill("  Мой вид ");
    await dialog.getByRole("checkbox", { name: "Открывать по умолчанию" }).check();
    await dialog.getByRole("button", { name: "Сохранить" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await page.evaluate(() => window.log.notices.at(-1)), ["Настройки вида обновлены.", ""]);

    await page.getByRole("button", { name: "Сохранить фильтры" }).click();
    await dialog.getByRole("textbox", { name: "Название вида" }).fill("МОЙ ВИД");
    await dialog.getByRole("button", { name: "Сохранить" }).click();
    await assert.doesNotReject(dialog.getByText("Вид с таким названием уже существует.").waitFor());
    await dialog.getByRole("textbox", { name: "Название вида" }).fill(" ");
    await dialog.getByRole("button", { name: "Сохранить" }).click();
    await assert.doesNotReject(dialog.getByText("Укажите название вида.").waitFor());
    // The typed name goes only once the clerk says so.
    await dialog.getByRole("button", { name: "Отмена" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Закрыть без сохранения" }).click();
    await dialog.waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Мои фильтры" }).click();
    await assert.doesNotReject(page.getByRole("menuitem", { name: "Мой вид (по умолчанию)" }).waitFor());
    await page.keyboard.press("Escape");

    // The live layout changes; after a reload the default view wins once.
    await page.evaluate(() => window.handle.internal.clearFilters());
    await page.reload();
    await page.waitForFunction(() => window.mount);
    assert.equal(await page.evaluate(() => window.grid.applyDefaultViewOnce("archive")), true);
    assert.equal(await page.evaluate(() => window.grid.applyDefaultViewOnce("archive")), false);
    await mount(page, { columns: COLUMNS, rows: journalRows() });
    assert.deepEqual(await visibleIds(page), [2]);
    await context.close();
  });

  test("an old archive layout loses its start pins and gets the fixed columns first, in_archive leaves the views too", async () => {
    const { page, context } = await openFixture({
      storage: {
        [LAYOUT + "archive"]: {
          current: {
            order: ["client", "in_archive", "number", "protocol:id"],
            pins: { number: "colPinStart", client: "colPinEnd" },
            sort: [{ prop: "in_archive", order: "asc" }],
          },
          views: [
            {
              id: "1",
              name: "В",
              current: { order: ["in_archive", "client"], widths: { in_archive: 90 } },
              visibility: { in_archive: true, "protocol:id": false },
            },
            "junk",
          ],
        },
        [VISIBILITY + "archive"]: { "protocol:id": false, client: false },
      },
    });
    await mount(page, { columns: COLUMNS, rows: journalRows() });
    const stored = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), LAYOUT + "archive"));
    assert.equal(stored.archiveColumnsVersion, 2);
    assert.deepEqual(stored.current.order.slice(0, 7), [
      "protocol:id",
      "number",
      "protocolDate",
      "technicalRecordDocument",
      "protocolDocument",
      "actDocument",
      "client",
    ]);
    assert.deepEqual(stored.current.pins, { client: "colPinEnd" });
    assert.deepEqual(stored.current.sort, []);
    assert.equal(stored.views.length, 1);
    assert.deepEqual(stored.views[0].current.order, [
      "protocol:id",
      "number",
      "protocolDate",
      "technicalRecordDocument",
      "protocolDocument",
      "actDocument",
      "client",
    ]);
    assert.deepEqual(stored.views[0].current.widths, {});
    assert.deepEqual(stored.views[0].visibility, {});
    assert.deepEqual(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), VISIBILITY + "archive")), {
      client: false,
    });
    assert.equal((await shownColumns(page))[0][0], "protocol:id");
    await context.close();
  });
});

describe("keyboard and tooltips", () => {
  test("keyboard only: header menu, sorting, filtering, Escape and focus back; Enter opens a row in table mode", async () => {
    const { page, context } = await openFixture();
    await mount(page, { columns: COLUMNS, rows: journalRows(3), selected: [], tableMode: true });
    const input = page.getByRole("textbox", { name: "Фильтр по полю Номер протокола" });
    await input.focus();
    await page.keyboard.press("Shift+F10");
    const menu = page.getByRole("menu", { name: "Действия со столбцом" });
    await menu.waitFor();
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Сортировать по убыванию");
    await page.keyboard.press("Enter");
    await until(page, async () => (await window.handle.visibleRows())[0]?.id === 3);
    assert.equal(await input.evaluate((n) => n === document.activeElement), true);

    await page.keyboard.press("Shift+F10");
    await menu.waitFor();
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    assert.equal(await input.evaluate((n) => n === document.activeElement), true);

    await page.keyboard.press("Shift+F10");
    await menu.getByRole("menuitem", { name: "Фильтр по столбцу" }).focus();
    await page.keyboard.press("Enter");
    const popup = page.getByRole("dialog", { name: "Фильтр по полю Номер протокола" });
    await popup.waitFor();
    await page.keyboard.press("Tab");
    await page.keyboard.type("2");
    for (let i = 0; i < 3; i++) await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Применить");
    await page.keyboard.press("Enter");
    assert.deepEqual(await visibleIds(page), [2]);
    await popup.waitFor({ state: "detached" });

    // Table mode: a click selects the row, Enter opens it.
    await (await cell(page, "client", 0)).click();
    await page.waitForFunction(() => window.selection.has(2));
    // Enter acts on the cell the grid reported focused; the report may
    // follow the click by a frame.
    await page.waitForFunction(() => window.handle.internal.lastFocus?.model?.id === 2);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.log.opened.length === 1);
    assert.deepEqual(await page.evaluate(() => window.log.opened), [2]);
    await context.close();
  });

  test("a cut cell shows its text after 160 ms of rest, a declared tooltip at once on keyboard focus", async () => {
    const { page, context } = await openFixture();
    const long = "Очень длинное описание события, которое не помещается в узкий столбец";
    await mount(page, {
      key: "events:general",
      title: "Таблица архивных событий",
      columns: [
        { prop: "at", name: "Время", size: 220 },
        { prop: "kind", name: "Операция", eventOperation: true },
        { prop: "detail", name: "Сведения", size: 150 },
      ],
      rows: [
        { at: "01.02.2024 10:00", kind: "Приём", detail: long },
        { at: "02.02.2024 10:00", kind: "Выдача", detail: "коротко" },
      ],
    });
    await page.clock.install();
    await page.clock.pauseAt(new Date(Date.now() + 60000));
    const tip = page.locator(".grid-tooltip");
    await (await cell(page, "detail", 0)).hover();
    await page.clock.runFor(150);
    assert.equal(await tip.isVisible(), false, "not before 160 ms");
    await page.clock.runFor(20);
    await tip.waitFor();
    assert.equal(await tip.textContent(), long);
    await page.mouse.wheel(0, 10);
    await tip.waitFor({ state: "hidden" });

    await (await cell(page, "detail", 1)).hover();
    await page.clock.runFor(400);
    assert.equal(await tip.isVisible(), false, "a text that fits has no tooltip");

    // Keyboard: from the focused first cell to the operation cell.
    await page.locator("revo-grid").focus();
    await page.evaluate(() => window.handle.element.setCellsFocus({ x: 0, y: 0 }, { x: 0, y: 0 }));
    await page.clock.runFor(20);
    assert.equal(await tip.isVisible(), false, "the first cell's text fits");
    await page.keyboard.press("ArrowRight");
    // Once the grid reports the focus move, the tooltip is there within a
    // frame or two: no rest of 160 ms.
    const moved = () => page.evaluate(() => window.handle.internal.lastFocus?.column?.prop === "kind");
    for (let i = 0; i < 30 && !(await moved()); i++) await page.clock.runFor(16);
    await page.clock.runFor(32);
    assert.equal(await tip.isVisible(), true);
    assert.equal(await tip.textContent(), "Приём");
    await page.keyboard.press("Escape");
    await tip.waitFor({ state: "hidden" });
    await context.close();
  });
});

describe("outside text", () => {
  test("markup in a cell stays text in the cell, tooltip, value list and copy", async () => {
    // The user made the column narrow: its text is cut, whatever fonts draw it.
    const { page, context } = await openFixture({
      storage: { [LAYOUT + "events:general"]: { current: { widths: { detail: 60 } } } },
    });
    const evil = `<img src=x onerror="window.pwned=1">`;
    await mount(page, {
      key: "events:general",
      title: "Таблица архивных событий",
      columns: [
        { prop: "kind", name: "Операция" },
        { prop: "detail", name: "Сведения" },
      ],
      rows: [{ kind: evil, detail: evil + " и ещё немного текста" }],
    });
    const detail = await cell(page, "detail", 0);
    assert.equal(await detail.textContent(), evil + " и ещё немного текста");
    await detail.hover();
    await page.locator(".grid-tooltip").waitFor();
    assert.equal(await page.locator(".grid-tooltip").textContent(), evil + " и ещё немного текста");
    await page.getByRole("button", { name: "Фильтр по полю Операция" }).click();
    await assert.doesNotReject(page.locator(".grid-value-list").getByText(evil, { exact: true }).waitFor());
    await page.keyboard.press("Escape");
    await (await cell(page, "kind", 0)).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Копировать", exact: true }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), evil);
    assert.equal(await page.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    await context.close();
  });
});

describe("export", () => {
  test("the toolbar export hands the visible columns with groups and the visible rows' values to the writer", async () => {
    const { page, context } = await openFixture();
    await mount(page, { columns: COLUMNS, rows: journalRows(3), selected: [1], exportTitle: "Журнал протоколов" });
    await page.evaluate(() => window.handle.internal.sortBy("number", "desc"));
    await until(page, async () => (await window.handle.visibleRows())[0]?.id === 3);
    await page.evaluate(() =>
      window.handle.internal.setColumnFilter("client", {
        conditions: [{ type: "notContains", value: "2", relation: "and" }],
      }),
    );
    // The grid sorts a new row set after a short debounce.
    await until(page, async () => (await window.handle.visibleRows()).map((r) => r.id).join() === "3,1");
    await page.getByRole("button", { name: "Экспорт в Excel" }).click();
    await page.waitForFunction(() => window.log.notices.length === 1);
    const [call] = await page.evaluate(() => window.log.exports);
    assert.equal(call.title, "Журнал протоколов");
    assert.deepEqual(call.columns, [
      { name: "ID", groups: [] },
      { name: "Номер протокола", groups: [] },
      { name: "Дата протокола", groups: [] },
      { name: "Протокол", groups: ["Файлы"] },
      { name: "Заявитель", groups: [] },
    ]);
    assert.deepEqual(call.rows, [
      ["103", "3", "03.02.2024", "Электронный", "Заявитель 3"],
      ["101", "1", "01.02.2024", "Электронный", "Заявитель 1"],
    ]);
    assert.equal(call.save, "undefined");
    assert.deepEqual(await page.evaluate(() => window.log.notices), [["Таблица сохранена.", ""]]);
    await context.close();
  });

  test("the button is busy while the writer runs; a cancel shows nothing, a failure its text", async () => {
    const { page, context } = await openFixture();
    await page.evaluate(() => {
      window.storageBackend = { saveJournalExcel: async () => true };
    });
    await mount(page, { columns: COLUMNS, rows: journalRows(2) });
    await page.evaluate(() => {
      window.exportAnswer = new Promise((resolve) => (window.finishExport = resolve));
    });
    const button = page.getByRole("button", { name: "Экспорт в Excel" });
    await button.click();
    await page.waitForFunction(() => window.log.exports.length === 1);
    assert.equal(await button.isDisabled(), true);
    assert.equal(await page.evaluate(() => window.log.exports[0].save), "function");
    await page.evaluate(() => window.finishExport(false));
    await page.waitForFunction(() => !document.querySelector("#toolbar button").disabled);
    assert.deepEqual(await page.evaluate(() => window.log.notices), []);

    await page.evaluate(() => {
      window.exportAnswer = new Error("Файл Excel больше 32 МиБ. Ограничьте выборку с помощью фильтров.");
    });
    await button.click();
    await page.waitForFunction(() => window.log.notices.length === 1);
    assert.deepEqual(await page.evaluate(() => window.log.notices[0]), [
      "Не удалось выгрузить таблицу. Файл Excel больше 32 МиБ. Ограничьте выборку с помощью фильтров.",
      "error",
    ]);

    // From the row menu only failures are shown; the grid title names the workbook.
    await page.evaluate(() => {
      window.exportAnswer = true;
    });
    await (await cell(page, "client", 0)).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Экспорт в Excel" }).click();
    await page.waitForFunction(() => window.log.exports.length === 3);
    assert.equal(await page.evaluate(() => window.log.exports[2].title), "Таблица протоколов");
    assert.equal(await page.evaluate(() => window.log.notices.length), 1);
    await context.close();
  });
});

describe("order, grouping and widths", () => {
  test("Alt+Down moves a column, grouping from the header menu shows group rows, a resize is stored clamped", async () => {
    const { page, context } = await openFixture();
    await mount(page, { key: "events:issue", columns: COLUMNS, rows: journalRows(4), selected: [] });
    await page.getByRole("button", { name: "Столбцы" }).click();
    await page.getByRole("button", { name: "Переместить столбец: Номер протокола" }).focus();
    await page.keyboard.press("Alt+ArrowDown");
    const stored = async () =>
      JSON.parse(await page.evaluate((k) => localStorage.getItem(k), LAYOUT + "events:issue")).current;
    await page.waitForFunction(
      (k) => JSON.parse(localStorage.getItem(k) ?? "null")?.current.order.length > 0,
      LAYOUT + "events:issue",
    );
    const order = (await stored()).order;
    assert.deepEqual(order.slice(0, 5), ["protocol:id", "protocolDate", "number", "protocolDocument", "client"]);
    assert.deepEqual((await shownColumns(page)).map(([p]) => p).slice(0, 3), ["protocol:id", "protocolDate", "number"]);
    await page.keyboard.press("Escape");

    await page
      .locator(".rgHeaderCell", { hasText: "Заявитель" })
      .locator(".grid-head-title")
      .click({ button: "right" });
    await page.getByRole("menuitem", { name: "Группировать по столбцу" }).click();
    await until(page, async () => (await window.handle.element.getVisibleSource()).length === 8);
    assert.deepEqual((await stored()).grouping, ["client"]);
    // The group's name is drawn in the first data column, not under the narrow selection column.
    await assert.doesNotReject(page.locator(".grid-group-label", { hasText: "Заявитель 3" }).waitFor());
    assert.equal(await page.evaluate(() => window.log.counts.at(-1)), 4, "group rows are not counted");
    assert.deepEqual((await visibleIds(page)).length, 4);

    await page.evaluate(() => {
      const grid = window.handle.element;
      grid.dispatchEvent(
        new CustomEvent("aftercolumnresize", {
          detail: { 0: { prop: "protocolDate", size: 12 }, 1: { prop: "__archive_selection", size: 90 } },
        }),
      );
    });
    await page.waitForFunction(
      (k) => JSON.parse(localStorage.getItem(k)).current.widths.protocolDate === 50,
      LAYOUT + "events:issue",
    );
    assert.deepEqual((await stored()).widths, { protocolDate: 50 });
    await context.close();
  });
});

test("without an injected writer the page's own workbook goes to saveJournalExcel", async () => {
  const { page, context } = await openFixture();
  await page.evaluate(() => {
    window.saved = [];
    window.storageBackend = { saveJournalExcel: async (name, base64) => (window.saved.push([name, base64]), true) };
  });
  await mount(page, { columns: COLUMNS, rows: journalRows(2), realWriter: true, exportTitle: "Журнал протоколов" });
  await page.getByRole("button", { name: "Экспорт в Excel" }).click();
  await page.waitForFunction(() => window.log.notices.length === 1);
  assert.deepEqual(await page.evaluate(() => window.log.notices[0]), ["Таблица сохранена.", ""]);
  const [[name, base64]] = await page.evaluate(() => window.saved);
  assert.match(name, /^Журнал_протоколов_\d{4}-\d{2}-\d{2}\.xlsx$/);
  assert.equal(Buffer.from(base64, "base64").subarray(0, 2).toString(), "PK");
  await context.close();
});

test("the grid element is re-created only for another column set, grouping or table mode", async () => {
  const { page, context } = await openFixture();
  await mount(page, { columns: COLUMNS, rows: journalRows(3), selected: [] });
  const same = (change) =>
    page.evaluate((change) => {
      const before = window.handle.element;
      window.handle.update(
        change === "rows"
          ? { rows: [] }
          : change === "columns"
            ? { columns: structuredClone(window.handle.internal.opts.columns) }
            : change === "table"
              ? { tableMode: true }
              : { columns: window.handle.internal.opts.columns.slice(0, 2) },
      );
      return window.handle.element === before;
    }, change);
  assert.equal(await same("rows"), true);
  assert.equal(await page.evaluate(() => window.log.counts.at(-1)), 0);
  assert.equal(await same("columns"), true);
  const before = await page.evaluateHandle(() => window.handle.element);
  await page.evaluate(() =>
    window.handle.internal.setVisibility({
      "protocol:id": true,
      number: true,
      protocolDate: false,
      protocolDocument: true,
      client: true,
      version: true,
    }),
  );
  assert.equal(
    await page.evaluate((el) => window.handle.element === el, before),
    true,
    "visibility only updates the columns",
  );
  assert.deepEqual(
    (await shownColumns(page)).map(([p]) => p),
    ["protocol:id", "number", "protocolDocument", "client", "version"],
  );
  assert.equal(await same("table"), false);
  assert.equal(await same("fewer"), false);
  assert.deepEqual(
    (await shownColumns(page)).map(([p]) => p),
    ["protocol:id", "number"],
  );
  await context.close();
});

test("a header drag stores the new order; hidden columns keep their places", async () => {
  const { page, context } = await openFixture();
  const columns = [
    { prop: "a", name: "Альфа" },
    { prop: "b", name: "Бета", defaultVisible: false },
    { prop: "c", name: "Гамма" },
    { prop: "d", name: "Дельта" },
  ];
  await mount(page, { key: "events:general", columns, rows: [{ a: "1", b: "2", c: "3", d: "4" }] });
  const from = await page.locator(".rgHeaderCell", { hasText: "Альфа" }).locator(".grid-head-title").boundingBox();
  const to = await page.locator(".rgHeaderCell", { hasText: "Дельта" }).boundingBox();
  await page.mouse.move(from.x + 10, from.y + 5);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++)
    await page.mouse.move(from.x + 10 + ((to.x + to.width - 20 - from.x) * i) / 10, from.y + 5);
  await page.mouse.up();
  await page.waitForFunction(() => window.grid.gridLayout("events:general").order.length > 0);
  assert.deepEqual(await page.evaluate(() => window.grid.gridLayout("events:general").order), ["c", "b", "d", "a"]);
  assert.deepEqual(
    (await shownColumns(page)).map(([p]) => p),
    ["c", "d", "a"],
  );
  await context.close();
});

test("Space toggles the focused selection cell, Shift+Space extends from the anchor", async () => {
  const { page, context } = await openFixture();
  await mount(page, { columns: COLUMNS, rows: journalRows(4), selected: [] });
  await page.locator("revo-grid").focus();
  await page.evaluate(() =>
    window.handle.element.setCellsFocus({ x: 0, y: 0 }, { x: 0, y: 0 }, "colPinStart", "rgRow"),
  );
  await page.waitForFunction(() => window.handle.internal.lastFocus?.column?.prop === "__archive_selection");
  await page.keyboard.press("Space");
  await page.waitForFunction(() => window.selection.has(1));
  // The rows are drawn anew with the box ticked, and the focus comes back to
  // the cell drawn anew a frame or more later: the keys go on from there.
  await page.waitForFunction(() => {
    const cell = document.activeElement?.closest?.(".rgCell");
    return (
      cell?.dataset.rgrow === "0" &&
      cell.querySelector("input.grid-select")?.checked === true &&
      window.handle.internal.lastFocus?.model?.id === 1
    );
  });
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.waitForFunction(() => window.handle.internal.lastFocus?.model?.id === 3);
  await page.keyboard.press("Shift+Space");
  await page.waitForFunction(() => window.selection.size === 3);
  assert.deepEqual(await page.evaluate(() => [...window.selection].sort()), [1, 2, 3]);
  await context.close();
});

test("focus given to the grid before it has rows goes on to the first cell once they are drawn", async () => {
  const { page, context } = await openFixture();
  await mount(page, { columns: COLUMNS, rows: [], selected: [] });
  await page.locator("revo-grid").focus();
  assert.equal(await page.evaluate(() => document.activeElement.tagName), "REVO-GRID");
  await page.evaluate((rows) => window.handle.update({ rows }), journalRows(3));
  await page.waitForFunction(() => {
    const cell = document.activeElement?.closest?.(".rgCell");
    return cell && cell.dataset.rgrow === "0" && cell.dataset.rgcol === "0";
  });
  // The element holds its own focus there too (not on "no cell", as when it
  // is asked before it has counted the rows): the arrows go on from it.
  await page.waitForFunction(() => window.handle.internal.lastFocus?.rowIndex === 0);
  await page.keyboard.press("ArrowDown");
  await page.waitForFunction(() => document.activeElement?.closest?.(".rgCell")?.dataset.rgrow === "1");
  await context.close();
});

test("a press and a release on a row open it, also when the row is drawn anew in between; a drag or another row opens nothing", async () => {
  const { page, context, errors } = await openFixture();
  await mount(page, { columns: COLUMNS, rows: journalRows(6), selected: [] });
  const centre = async (prop, row) => {
    const box = await (await cell(page, prop, row)).boundingBox();
    return [box.x + box.width / 2, box.y + box.height / 2];
  };
  // The press puts the focus on the cell; a redraw may then put a new cell
  // where the pressed one was, before the release.
  await page.evaluate(() => {
    document.addEventListener("mousedown", (event) => {
      if (!window.redrawOnPress) return;
      const pressed = event.target.closest(".rgCell");
      pressed?.replaceWith(pressed.cloneNode(true));
    });
  });
  const press = async ([x, y], to = [x, y]) => {
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(to[0], to[1], { steps: 3 });
    await page.mouse.up();
  };
  const opened = () => page.evaluate(() => window.log.opened.splice(0));
  for (const [redraw, row] of [
    [false, 0],
    [true, 1],
    [true, 4],
  ]) {
    await page.evaluate((r) => (window.redrawOnPress = r), redraw);
    await press(await centre("client", row));
    await until(page, () => window.log.opened.length > 0);
    assert.deepEqual(await opened(), [row + 1], `row ${row + 1}${redraw ? ", drawn anew" : ""}`);
  }
  await page.evaluate(() => (window.redrawOnPress = false));
  // Pressed on one row, released on the next; dragged along a row.
  const [x, y] = await centre("number", 2);
  await press([x, y], await centre("number", 3));
  await press([x, y], [x + 40, y]);
  // A plain click after them still opens: nothing was pending.
  await press(await centre("client", 5));
  await until(page, () => window.log.opened.length > 0);
  assert.deepEqual(await opened(), [6]);
  assert.deepEqual(errors, []);
  await context.close();
});

describe("keys at the key-repeat rate", () => {
  // Where the keyboard focus is: [area, row, column] of a cell, else null.
  const focusAt = (page) =>
    page.evaluate(() => {
      const cell = document.activeElement?.closest?.(".rgCell");
      const area = cell?.closest("revogr-data");
      return cell && area
        ? [area.getAttribute("col-type"), Number(cell.dataset.rgrow), Number(cell.dataset.rgcol)]
        : null;
    });
  // Waits until the focus is on `want` and the element reports the same
  // cell; the position it ends on otherwise, for the assertion.
  async function settlesOn(page, want) {
    const deadline = Date.now() + WAIT_LIMIT;
    for (;;) {
      const now = await focusAt(page);
      const reported = await page.evaluate(() => {
        const f = window.handle.internal.lastFocus;
        return f ? [f.colType, f.rowIndex, f.colIndex] : null;
      });
      if (JSON.stringify(now) === JSON.stringify(want) && JSON.stringify(reported) === JSON.stringify(want)) return;
      if (Date.now() > deadline) {
        assert.deepEqual({ focus: now, reported }, { focus: want, reported: want });
        return;
      }
      await new Promise((r) => setTimeout(r, 25));
    }
  }

  for (const rows of [1, 2000]) {
    test(`with ${rows} row(s) a click focuses the cell: the first Enter opens its row`, async () => {
      const { page, context, errors } = await openFixture();
      await mount(page, { columns: COLUMNS, rows: journalRows(rows), selected: [], tableMode: true });
      const row = rows === 1 ? 0 : 2;
      await (await cell(page, "client", row)).click();
      const at = await until(page, () => document.activeElement?.closest?.(".rgCell") && true).then(() =>
        focusAt(page),
      );
      assert.equal(at?.[1], row, "the clicked row's cell has the focus");
      // The grid has drawn that focus too (it may redraw the cell meanwhile).
      await until(page, (r) => window.handle.internal.lastFocus?.rowIndex === r, row);
      await page.keyboard.press("Enter");
      await until(page, () => window.log.opened.length > 0);
      assert.deepEqual(await page.evaluate(() => window.log.opened), [row + 1]);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test("every arrow key moves on from where the key before left the focus, pressed 30 ms apart", async () => {
    const { page, context, errors } = await openFixture();
    await mount(page, { columns: COLUMNS, rows: journalRows(2000), selected: [], tableMode: true });
    await (await cell(page, "protocol:id", 0)).click();
    await until(page, () => window.handle.internal.lastFocus?.rowIndex === 0);
    const start = await focusAt(page);
    assert.equal(start?.[1], 0);
    const [area, , col] = start;

    // Ten rows down, past the drawn page (the grid scrolls as it goes).
    await pressKeys(page, Array(10).fill("ArrowDown"), 30);
    await settlesOn(page, [area, 10, col]);
    // Three columns right, then back two, and up again.
    await pressKeys(page, Array(3).fill("ArrowRight"), 30);
    await settlesOn(page, [area, 10, col + 3]);
    await pressKeys(page, ["ArrowLeft", "ArrowLeft", "ArrowUp", "ArrowUp", "ArrowUp"], 30);
    await settlesOn(page, [area, 7, col + 1]);
    // Forty rows down at the repeat rate, as a held key sends them.
    await pressKeys(page, Array(40).fill("ArrowDown"), 30);
    await settlesOn(page, [area, 47, col + 1]);
    // A quick ↓↓↓ Enter opens the row the third key reached.
    await pressKeys(page, ["ArrowDown", "ArrowDown", "ArrowDown", "Enter"], 30);
    await until(page, () => window.log.opened.length > 0);
    assert.deepEqual(await page.evaluate(() => window.log.opened), [51]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
