// The archive journal and events screens over a scripted `storageBackend`:
// list loading (busy state, failures over old rows, background reloads that
// keep the grid, skips while a dialog is open) and the events tabs.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";

import { WAIT_LIMIT, hostAndBrowser, installFakeBackend } from "./harness.mjs";

const env = hostAndBrowser();

const settings = { edition: "archive", fontSize: 14, archiveServer: "https://lab.example", archiveKeyStored: true };
const XSS = '<img src=x onerror="window.__xss=1">';
const entry = (id, number, extra = {}) => ({
  id,
  number,
  title: "",
  version: 1,
  importedAt: "2026-02-03T10:00:00Z",
  fileCount: 1,
  ...extra,
});

async function open(script, hash = "#archive", contextOptions = {}) {
  const context = await env.browser.newContext(contextOptions);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  await installFakeBackend(page, {
    getSettings: [{ value: settings }],
    getStatus: [{ value: { state: "ok", message: "Готово.", updatedAt: "1" } }],
    getBackground: [{ value: { state: "off" } }],
    ...script,
  });
  await page.goto(env.host.url + hash);
  return { page, context, errors };
}

const numberCell = (page, number) =>
  page.locator("#workspace revogr-data .rgCell", { hasText: new RegExp(`^${number}$`) });
const calls = (page, name) => page.evaluate((n) => window.__fake.calls(n), name);
// Settles the oldest held call of `name` once it has been made.
async function release(page, name, answer) {
  await page.waitForFunction((n) => window.__fake.pending.some((p) => p.name === n), name);
  assert.equal(await page.evaluate(([n, a]) => window.__fake.release(n, a), [name, answer]), true);
}

// The poll timer is switched off: the test asks for each poll itself, so a
// round started by the timer on a slow machine cannot add a list load that
// holds. Done while the first load is out, which a timer round would skip.
const stopTimer = (page) =>
  page.evaluate(() => {
    const poller = window.storagePage.poller;
    poller.stop();
    poller.schedule = () => {};
  });

test("loading: busy text and refresh button, a failure above the old rows, an equal reload keeps the grid", async () => {
  const rows = [entry("a", "П-1"), entry("b", "П-2")];
  const { page, context, errors } = await open({ listArchive: [{ hold: true }] });
  await page.getByText("Загружаем протоколы.").waitFor();
  await stopTimer(page);
  const refresh = page.getByRole("button", { name: "Обновить данные" });
  await release(page, "listArchive", { value: rows });
  await page.getByText("Найдено: 2").waitFor();
  assert.equal(await refresh.isDisabled(), false);

  await refresh.click();
  assert.equal(await refresh.isDisabled(), true);
  await release(page, "listArchive", { error: "диск недоступен" });
  await page.getByText("Не удалось загрузить журнал протоколов. Диск недоступен").waitFor();
  await numberCell(page, "П-2").waitFor(); // the old rows stay

  // A background reload with the same sets keeps the very grid element.
  await page.evaluate(() => (window.__grid = document.querySelector("#workspace revo-grid")));
  const before = await calls(page, "listArchive");
  await page.evaluate(() => window.storagePage.page.revisions.advanceArchive());
  // A poll asked for while a round is still out is dropped: it is asked
  // once that round is over (the timer is off: no other round starts), and
  // it reads the stale list.
  const state = () =>
    page.evaluate(() => ({ lists: window.__fake.calls("listArchive"), polling: window.storagePage.poller.inFlight }));
  const deadline = Date.now() + WAIT_LIMIT;
  for (;;) {
    const now = await page.evaluate(() => {
      const poller = window.storagePage.poller;
      if (!poller.inFlight) poller.pollNow();
      return window.__fake.calls("listArchive");
    });
    if (now > before) break;
    assert.ok(Date.now() < deadline, `the stale list was never loaded again: ${JSON.stringify(await state())}`);
    await new Promise((r) => setTimeout(r, 25));
  }
  await release(page, "listArchive", { value: rows.map((r) => ({ ...r, title: "другое" })) });
  await page.waitForFunction(
    () => window.storagePage.page.revisions.views.archive === window.storagePage.page.revisions.archive,
  );
  assert.equal(await page.evaluate(() => window.__grid === document.querySelector("#workspace revo-grid")), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test("no background load while the record dialog is open or the grid has focus; then the saved retention reloads the list", async () => {
  const rows = [entry("a", "П-1", { retention: { until: "2030-01-01", basis: "x", actor: "", updatedAt: "" } })];
  const { page, context } = await open({
    listArchive: [{ value: rows }],
    setArchiveRetention: [{ value: { until: "2031-01-01", basis: "x", actor: "", updatedAt: "" } }],
    getArchiveFormSuggestions: [{ value: {} }],
  });
  await page.getByText("Найдено: 1").waitFor();
  await numberCell(page, "П-1").click();
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  const before = await calls(page, "listArchive");
  await page.evaluate(() => window.storagePage.page.revisions.advanceArchive());
  await page.evaluate(() => window.storagePage.poller.pollNow());
  await page.waitForFunction(() => !window.storagePage.page.busy.has("archivePoll"));
  assert.equal(await calls(page, "listArchive"), before, "skipped while the dialog is open");

  await dialog.getByRole("button", { name: "Изменить срок" }).click();
  await dialog.getByLabel("Хранить по дату включительно").fill("01.01.2031");
  await dialog.getByRole("button", { name: "Сохранить срок" }).click();
  await dialog.getByText("01.01.2031", { exact: true }).waitFor();
  await page.keyboard.press("Escape");
  await page.locator("#workspace revogr-data .rgCell", { hasText: "01.01.2031" }).waitFor();
  // Focus went back to the row; a grid with focus is not reloaded either.
  await page.evaluate(() => window.storagePage.poller.pollNow());
  await page.waitForFunction(() => !window.storagePage.page.busy.has("archivePoll"));
  assert.equal(await calls(page, "listArchive"), before);
  await page.evaluate(() => document.activeElement.blur());
  await page.evaluate(() => window.storagePage.poller.pollNow());
  await page.waitForFunction((n) => window.__fake.calls("listArchive") > n, before);
  await context.close();
});

test("a slow journal reply overtaken by a refresh is dropped", async () => {
  const { page, context } = await open({ listArchive: [{ hold: true }] });
  await page.getByText("Загружаем протоколы.").waitFor();
  await stopTimer(page);
  await page.evaluate(() => {
    window.storagePage.archiveData.screens.journal.refresh();
  });
  await page.waitForFunction(() => window.__fake.calls("listArchive") === 2);
  await page.evaluate(() => {
    const held = window.__fake.pending;
    held[1].resolve([{ id: "new", number: "N", version: 1, importedAt: "", fileCount: 0 }]);
    held[0].resolve([{ id: "old", number: "O", version: 1, importedAt: "", fileCount: 0 }]);
    held.length = 0;
  });
  await numberCell(page, "N").waitFor();
  // Both replies are handled once no load runs; the grid draws within two frames.
  await page.waitForFunction(() => !window.storagePage.archiveData.screens.journal.loading());
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await numberCell(page, "O").count(), 0);
  await context.close();
});

test("each profile keeps its own quick search; a new one starts from the former view without its search", async () => {
  const A = "?profile=aaaaaaaaaaaaaaaa#archive";
  const B = "?profile=bbbbbbbbbbbbbbbb#archive";
  const LAYOUT = "veltrin-storage.grid-view.v1.";
  const list = [{ value: [entry("s1", "П-1"), entry("s2", "П-2"), entry("s3", "Т-3")] }];
  const context = await env.browser.newContext();
  // The account's layout from before views were kept per profile: a search
  // and a sort.
  await context.addInitScript((name) => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    localStorage.setItem(
      name,
      JSON.stringify({ current: { search: "Т-3", sort: [{ prop: "number", order: "desc" }] }, views: [] }),
    );
  }, `${LAYOUT}archive`);
  const page = await context.newPage();
  await installFakeBackend(page, {
    getSettings: [{ value: settings }],
    getStatus: [{ value: { state: "ok", message: "Готово.", updatedAt: "1" } }],
    getBackground: [{ value: { state: "off" } }],
    listArchive: list,
  });
  const search = page.getByRole("searchbox", { name: "Поиск по протоколам" });
  const stored = (id) => page.evaluate((n) => JSON.parse(localStorage.getItem(n) ?? "null"), `${LAYOUT}${id}archive`);

  await page.goto(env.host.url + A);
  await page.getByText("Найдено: 3").waitFor();
  assert.equal(await search.inputValue(), "", "another profile's search is not taken over");
  await search.fill("П-1");
  await page.getByText("Найдено: 1").waitFor();
  await page.waitForFunction(
    (n) => JSON.parse(localStorage.getItem(n) ?? "{}").current?.search === "П-1",
    `${LAYOUT}aaaaaaaaaaaaaaaa.archive`,
  );

  await page.goto(env.host.url + B);
  await page.getByText("Найдено: 3").waitFor();
  assert.equal(await search.inputValue(), "");
  await search.fill("П-2");
  await page.getByText("Найдено: 1").waitFor();

  await page.goto(env.host.url + A);
  await page.getByText("Найдено: 1").waitFor();
  assert.equal(await search.inputValue(), "П-1", "the profile's own search comes back");
  const own = await stored("aaaaaaaaaaaaaaaa.");
  assert.deepEqual(own.current.sort, [{ prop: "number", order: "desc" }], "the former sort is the start");
  assert.equal((await stored("")).current.search, "Т-3", "the account's former layout is left as it was");
  await context.close();
});

test("another archive in the folder: no rows counted and no earlier synchronisation's notice beside the head", async () => {
  const replaced =
    "В папке архива сервера https://lab.example в /srv/архив лежит другой архив, а не тот, в который этот " +
    "профиль принимал комплекты";
  const { page, context, errors } = await open({
    listArchive: [{ value: [entry("s1", "П-1")] }],
    syncArchive: [{ value: { seen: 1, imported: 0, skipped: 1 } }],
  });
  await page.getByText("Найдено: 1").waitFor();
  await page.getByRole("button", { name: "Синхронизировать" }).click();
  await page.getByText("Синхронизация завершена.", { exact: true }).waitFor();
  // The folder now holds another archive: the status and the list say so.
  await page.evaluate((text) => {
    window.storageBackend.getStatus = () => Promise.resolve({ state: "error", message: text, updatedAt: "2" });
    window.storageBackend.listArchive = () => Promise.reject(new Error(text));
    window.storagePage.archiveData.screens.journal.refresh();
  }, replaced);
  await page.locator(".status-line", { hasText: "лежит другой архив" }).waitFor();
  await page.getByText("Найдено: 0").waitFor();
  await page.locator(".notice-bar").waitFor({ state: "hidden" });
  assert.equal(await page.getByText("Синхронизация завершена.", { exact: true }).count(), 0);
  assert.equal(await numberCell(page, "П-1").count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test("events: categories per tab, each tab keeps its own search, details show literally", async () => {
  const events = [
    { kind: "ISSUE-DELIVERED", at: "2026-03-02T10:00:00Z", detail: "Передано в суд" },
    { kind: "strange", at: "2026-03-01T10:00:00Z", detail: XSS },
    { kind: "export", at: "2026-03-03T10:00:00.123456789Z", detail: "Копия", issueDocuments: ["act", "protocol"] },
  ];
  const { page, context, errors } = await open({ listArchiveEvents: [{ value: events }] }, "#events");
  await page.getByText("Найдено: 3").waitFor();
  await page.getByText(XSS).waitFor();
  await page.getByText("Копия · Протокол, Акт").waitFor();
  const search = page.getByRole("searchbox", { name: "Поиск по журналу" });
  await search.fill("КОПИЯ");
  await page.getByText("Найдено: 1").waitFor();

  await page.getByRole("button", { name: "Выдача" }).click();
  assert.equal(await search.inputValue(), "", "the issue tab has its own search");
  await page
    .locator('revo-grid[aria-label="Журнал выдачи"]')
    .getByRole("img", { name: "Передача подтверждена" })
    .waitFor();
  assert.equal(await page.getByText("strange").count(), 0, "an unknown kind only under Все");
  await page.getByText("Найдено: 2").waitFor();
  await page.getByRole("button", { name: "Уничтожение" }).click();
  await page.getByText("Для выбранного вида операций записей пока нет.").waitFor();
  await page.getByRole("button", { name: "Все" }).click();
  assert.equal(await search.inputValue(), "КОПИЯ");
  await page.getByText("Найдено: 1").waitFor();
  assert.equal(await page.getByRole("button", { name: "Все" }).getAttribute("aria-pressed"), "true");

  await page.getByRole("button", { name: "Синхронизация" }).click();
  await page.getByText("Проблем по комплектам нет").waitFor();
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.deepEqual(errors, []);
  await context.close();
});

// The rows of a workbook's sheet (Base64), each {column letter: text}, read
// by Python's zipfile.
function sheetRows(base64) {
  const reader = String.raw`
import base64, io, json, re, sys, zipfile
import xml.etree.ElementTree as ET
M = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
z = zipfile.ZipFile(io.BytesIO(base64.b64decode(sys.stdin.read())))
sheet = ET.fromstring(z.read("xl/worksheets/sheet1.xml"))
def text(c):
    v = c.find(M + "v")
    return "".join(t.text or "" for t in c.iter(M + "t")) or (v.text if v is not None else "")
print(json.dumps([{re.sub(r"\d", "", c.get("r")): text(c) for c in r.iter(M + "c")} for r in sheet.iter(M + "row")]))
`;
  return JSON.parse(execFileSync("python3", ["-c", reader], { input: base64, encoding: "utf8", maxBuffer: 1 << 28 }));
}

test("a protocol field first seen after set 2,000 gets its column, its filter and its Excel column", async () => {
  // The list is drawn with the fields of its first 2,000 sets; the rest are
  // read while the page is idle (in WebKitGTK, which has no idle callbacks,
  // by a timer).
  const sets = [];
  for (let i = 0; i < 2500; i++) {
    const protocolFields = [{ key: "rcid", label: "Заявитель", group: "", value: `ООО Заявитель ${i}` }];
    if (i >= 2100) protocolFields.push({ key: "vrf", label: "Поверитель", group: "Поверка", value: `Иванов ${i}` });
    sets.push(entry(`s${i}`, `${i}/24`, { protocolFields }));
  }
  const { page, context, errors } = await open(
    { listArchive: [{ value: sets }], saveJournalExcel: [{ value: true }] },
    "#archive",
    { viewport: { width: 1600, height: 800 } },
  );
  await page.getByText("Найдено: 2500").waitFor();
  // The column comes once the later sets were read, without any input.
  await page.waitForFunction(() =>
    window.storagePage.archiveData.screens.journal.searchModel?.columns.some((column) =>
      (column.children ?? [column]).some((child) => child.prop === "protocol:vrf"),
    ),
  );
  await page.getByRole("button", { name: "Столбцы" }).click();
  const panel = page.locator(".grid-panel");
  await panel.getByRole("checkbox", { name: "Поверитель", exact: true }).check();
  await panel.getByRole("button", { name: "Применить" }).click();

  await page.getByRole("textbox", { name: "Фильтр по полю Поверитель" }).fill("Иванов 249");
  // The grid shows the ten sets whose field holds the text.
  await page.waitForFunction(() => {
    const numbers = [...document.querySelectorAll("#workspace revogr-data .rgCell")]
      .map((cell) => cell.textContent)
      .filter((text) => /^\d+\/24$/.test(text));
    return numbers.length === 10 && numbers.every((text) => text.startsWith("249"));
  });

  await page.getByRole("button", { name: "Экспорт в Excel" }).click();
  await page.waitForFunction(() => window.__fake.calls("saveJournalExcel") === 1);
  const [, , base64] = await page.evaluate(() => window.__fake.log.find((call) => call[0] === "saveJournalExcel"));
  const rows = sheetRows(base64);
  const header = rows.find((row) => Object.values(row).includes("Поверитель"));
  assert.ok(header, `no column "Поверитель" in the workbook: ${JSON.stringify(rows.slice(0, 3))}`);
  const column = Object.keys(header).find((key) => header[key] === "Поверитель");
  const values = rows.slice(rows.indexOf(header) + 1).map((row) => row[column]);
  assert.deepEqual(
    values.sort(),
    Array.from({ length: 10 }, (_, k) => `Иванов ${2490 + k}`),
  );
  assert.deepEqual(errors, []);
  await context.close();
});
