// The archive's grids by keyboard alone over the real App in the test host
// (a profile seeded with sets through the real store): Tab reaches a cell,
// the keys move it, Enter opens the record card through the page's own open
// handler, Shift+F10 opens the row menu; the same for the event grids.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, test } from "node:test";

import { APP, answerCalls, hostAndBrowser, until } from "./harness.mjs";

const SETS = 30;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-keyboard-"));
const env = hostAndBrowser(
  {},
  {
    args: [
      "--storage",
      "archive",
      "--profile",
      path.join(dir, "profile"),
      "--folders",
      JSON.stringify({ programData: path.join(dir, "programdata") }),
      "--seed-sets",
      String(SETS),
    ],
  },
);
after(() => fs.rmSync(dir, { recursive: true, force: true }));

// Where the keyboard focus is: a grid cell ({grid, area, row, col, text,
// ring}) or another element ({tag, label}).
function focusNow(page) {
  return page.evaluate(() => {
    const node = document.activeElement;
    const cell = node?.closest?.(".rgCell");
    const area = cell?.closest("revogr-data");
    if (cell && area) {
      const style = getComputedStyle(cell);
      return {
        grid: cell.closest("revo-grid").getAttribute("aria-label"),
        area: area.getAttribute("col-type"),
        row: Number(cell.dataset.rgrow),
        col: Number(cell.dataset.rgcol),
        text: cell.textContent,
        ring: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2,
      };
    }
    return { tag: node?.tagName ?? null, label: node?.getAttribute?.("aria-label") ?? node?.textContent ?? null };
  });
}

// Presses `key` and waits until the focus satisfies `check` (the grid moves
// its focus a few frames after the key).
async function pressUntil(page, key, check, what) {
  await page.keyboard.press(key);
  const deadline = Date.now() + 10000;
  for (;;) {
    const now = await focusNow(page);
    if (check(now)) return now;
    if (Date.now() > deadline) throw new Error(`after ${key}: focus is ${JSON.stringify(now)}, waited for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Tabs forward from the focused element until a cell of `grid` has the
// focus; every stop on the way is a control, never the grid element or a
// scroll area.
async function tabIntoGrid(page, grid) {
  const stops = [];
  for (let i = 0; i < 25; i++) {
    await page.keyboard.press("Tab");
    const now = await until(page, () => {
      const node = document.activeElement;
      // The grid element passes the focus on to a cell within a frame.
      return node?.tagName === "REVO-GRID" ? null : true;
    }).then(() => focusNow(page));
    if (now.grid === grid) return now;
    stops.push(now.label ?? now.tag ?? JSON.stringify(now));
    assert.notEqual(now.tag, "REVOGR-VIEWPORT-SCROLL", "a scroll area is no Tab stop");
    assert.notEqual(now.tag, "DIV", `a Tab stop without a role: ${JSON.stringify(now)}`);
  }
  throw new Error(`Tab never reached a cell of ${grid}; it stopped on: ${stops.join(" | ")}`);
}

const open = async () => {
  const context = await env.browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  return { context, page, errors };
};

test("journal: Tab reaches a cell, the keys move it, Enter opens the card and it stays open, Shift+F10 the row menu", async () => {
  const { context, page, errors } = await open();
  await page.goto(`${env.host.url}#archive`);
  await page.getByText(`Найдено: ${SETS}`).waitFor();
  // A person tabs to the grid once its rows are drawn.
  await page.locator("#workspace revogr-data .rgCell").first().waitFor();
  const grid = "Таблица протоколов";
  await page.getByRole("searchbox", { name: "Поиск по протоколам" }).focus();

  let at = await tabIntoGrid(page, grid);
  assert.deepEqual([at.area, at.row, at.col], ["colPinStart", 0, 0], "the first cell: the row's selection");
  assert.equal(at.ring, true, "the focused cell draws a ring");

  const cellAt = (area, row, col) => (f) => f.area === area && f.row === row && f.col === col;
  at = await pressUntil(page, "ArrowRight", (f) => f.area === "rgCol" && f.row === 0, "the first data column");
  const firstData = at.col;
  await pressUntil(page, "ArrowDown", cellAt("rgCol", 1, firstData), "row 1");
  at = await pressUntil(
    page,
    "End",
    (f) => f.row === 1 && (f.area !== "rgCol" || f.col > firstData),
    "the row's last cell",
  );
  await pressUntil(page, "Home", cellAt("colPinStart", 1, 0), "the row's first cell");
  at = await pressUntil(page, "PageDown", (f) => f.area === "colPinStart" && f.row > 5, "a page down");
  await pressUntil(page, "PageUp", (f) => f.area === "colPinStart" && f.row < at.row, "a page up");
  await pressUntil(page, "Control+End", cellAt("colPinStart", SETS - 1, 0), "the last row");
  await pressUntil(page, "Control+Home", cellAt("colPinStart", 0, 0), "the first row");
  await pressUntil(page, "ArrowDown", cellAt("colPinStart", 1, 0), "row 1");

  // Enter on a data cell opens that row's protocol through the page's open
  // handler; the keystroke does not press the card's first button.
  at = await pressUntil(page, "ArrowRight", (f) => f.area === "rgCol" && f.row === 1, "a data cell of row 1");
  const number = await page.evaluate(async () => {
    const rows = await window.storagePage.archiveData.screens.journal.grid.handle.visibleRows();
    return rows?.[1]?.number ?? null;
  });
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("heading", { name: /^Протокол / }).waitFor();
  if (number) await dialog.getByRole("heading", { name: `Протокол ${number}` }).waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await dialog.isVisible(), true, "the card stays open after the keystroke");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Закрыть карточку");

  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  await until(page, () => Boolean(document.activeElement.closest(".rgCell")));
  assert.deepEqual(
    await focusNow(page).then((f) => [f.area, f.row, f.col]),
    [at.area, at.row, at.col],
    "focus back on the cell",
  );
  // The grid's keys work again on the cell that got the focus back.
  await pressUntil(page, "ArrowDown", cellAt(at.area, 2, at.col), "row 2 after the card closed");

  await page.keyboard.press("Shift+F10");
  const menu = page.getByRole("menu", { name: "Действия со строкой" });
  await menu.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Открыть протокол");
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });
  await pressUntil(page, "ArrowUp", cellAt(at.area, 1, at.col), "row 1 after the menu closed");

  // Tab goes on to the header controls, Shift+Tab comes back to the same cell,
  // and once more leaves the grid backwards.
  const header = await pressUntil(page, "Tab", (f) => f.grid === undefined, "a control after the cells");
  assert.notEqual(header.tag, "REVO-GRID");
  await pressUntil(page, "Shift+Tab", cellAt(at.area, 1, at.col), "the cell again");
  const before = await pressUntil(page, "Shift+Tab", (f) => f.grid === undefined, "a control before the grid");
  assert.notEqual(before.tag, "REVO-GRID");
  assert.equal(await page.evaluate(() => Boolean(document.activeElement.closest("revo-grid"))), false);
  assert.deepEqual(errors, []);
  await context.close();
});

test("the event grids: Tab reaches a cell of each, the arrows move it, Shift+F10 opens the row menu", async () => {
  const { context, page, errors } = await open();
  const at = (day) => `2026-03-${String(day).padStart(2, "0")}T10:00:00Z`;
  const events = [
    { kind: "import", at: at(1), detail: "Принят П-1", entryId: "e1" },
    { kind: "import", at: at(2), detail: "Принят П-2", entryId: "e2" },
    { kind: "export", at: at(3), detail: "Копия", recipient: "ООО Заказчик", basis: "Письмо", entryId: "e1" },
    { kind: "issue_delivered", at: at(4), detail: "Передано", recipient: "Суд", entryId: "e2" },
    { kind: "destroyed", at: at(5), actNumber: "А-1", actDate: "2026-03-05", basis: "Истёк срок", entryId: "e3" },
    { kind: "destroy_pending", at: at(6), actNumber: "А-2", actDate: "2026-03-06", basis: "Истёк срок", entryId: "e4" },
  ];
  // The events and the status's problems are the test's; the rest is the App.
  await answerCalls(page, {
    [`${APP}ListArchiveEvents`]: events,
    [`${APP}GetStatus`]: async (...args) => {
      const reply = await fetch(`${env.host.url}__veltrin/call`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ method: `${APP}GetStatus`, args }),
      }).then((r) => r.json());
      if (reply.error) throw new Error(reply.error);
      return {
        ...reply.ok,
        problems: [
          { id: "e5", number: "П-5", version: 1, message: "Комплект не найден на сервере" },
          { id: "e6", number: "П-6", version: 2, message: "Версия на сервере новее" },
        ],
      };
    },
  });
  await page.goto(`${env.host.url}#events`);
  await page.getByText("Найдено: 6").waitFor();

  const tabs = [
    ["Все", "Таблица архивных событий"],
    ["Выдача", "Журнал выдачи"],
    ["Уничтожение", "Журнал уничтожения"],
    ["Синхронизация", "Таблица проблем синхронизации"],
  ];
  for (const [tab, grid] of tabs) {
    const button = page.getByRole("button", { name: tab, exact: true });
    await button.click();
    await page.locator(`revo-grid[aria-label="${grid}"] revogr-data .rgCell`).first().waitFor();
    await button.focus();
    const first = await tabIntoGrid(page, grid);
    assert.deepEqual([first.row, first.col], [0, 0], `${grid}: the first cell`);
    assert.equal(first.ring, true, `${grid}: a focus ring`);
    await pressUntil(page, "ArrowDown", (f) => f.grid === grid && f.row === 1, `${grid}: row 1`);
    await pressUntil(page, "ArrowRight", (f) => f.grid === grid && f.row === 1 && f.col === 1, `${grid}: column 1`);
    await page.keyboard.press("Shift+F10");
    const menu = page.getByRole("menu", { name: "Действия со строкой" });
    await menu.waitFor();
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    await pressUntil(
      page,
      "ArrowUp",
      (f) => f.grid === grid && f.row === 0 && f.col === 1,
      `${grid}: back on the cell after the menu`,
    );
    // Enter in an event grid opens nothing and leaves the focus on the cell.
    await page.keyboard.press("Enter");
    assert.equal(await page.getByRole("dialog").count(), 0);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test("journal in table mode: a click on a cell selects its row, and the first Enter opens that row's card", async () => {
  const { context, page, errors } = await open();
  await page.goto(`${env.host.url}#archive`);
  await page.getByText(`Найдено: ${SETS}`).waitFor();
  await page.locator("#workspace revogr-data .rgCell").first().waitFor();
  await page.getByRole("button", { name: "Режим таблицы" }).click();
  await page.locator('#workspace button[aria-pressed="true"]', { hasText: "Режим таблицы" }).waitFor();
  await page.locator("#workspace revogr-data .rgCell").first().waitFor();
  const rows = await page.evaluate(async () =>
    (await window.storagePage.archiveData.screens.journal.grid.handle.visibleRows()).map((r) => r.number),
  );
  const dialog = page.getByRole("dialog");
  for (const row of [3, 0, 3]) {
    const selector = await page.evaluate(
      (i) => window.storagePage.archiveData.screens.journal.grid.handle.internal.cellSelector("number", i),
      row,
    );
    await page.locator(selector).click();
    // The click's focus lands once the page has handled it (a few frames on
    // a slow machine); a person's Enter comes after that.
    await until(page, (sel) => document.activeElement === document.querySelector(sel), selector);
    await page.keyboard.press("Enter");
    await dialog.getByRole("heading", { name: `Протокол ${rows[row]}` }).waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
  }
  assert.deepEqual(errors, []);
  await context.close();
});
