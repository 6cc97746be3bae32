// The storage pages' finish over a scripted `storageBackend`: the record
// card keeps its title, close button and actions in view in a small window
// however long its content; fields share one height with the quillon page's,
// and buttons in forms keep their own width; the journal keeps ten rows in a
// small window; pressed buttons, menus, drop-downs and header filters look
// one way; the grid's keys keep the focused row in sight; dialogs order
// their buttons one way and keep Tab among their controls; the settings'
// head, folder and switches read plainly.
import assert from "node:assert/strict";
import { test } from "node:test";

import { answerCalls, hostAndBrowser, installFakeBackend, until } from "./harness.mjs";
import { archiveBackend, archiveSets } from "./pages.mjs";

const env = hostAndBrowser();

const LONG_TITLE =
  "Протокол испытаний продукции на соответствие требованиям технического регламента о безопасности с длинным названием, которое занимает несколько строк";

function longSet() {
  return {
    id: "s1",
    number: "П-2026/12/15-000123",
    title: LONG_TITLE,
    version: 3,
    importedAt: "2026-02-03T10:00:00Z",
    fileCount: 14,
    retention: { until: "2030-01-10", basis: "Приказ", actor: "Иванов", updatedAt: "2025-12-01T10:00:00Z" },
    documents: Array.from({ length: 12 }, (_, i) => ({
      path: `документ-${i + 1}.pdf`,
      kind: i % 2 ? "scan" : "electronic",
      sha256: "ab",
    })),
    protocolFields: Array.from({ length: 30 }, (_, i) => ({
      key: `f${i}`,
      label: `Поле ${i + 1}`,
      value: `Значение ${i + 1}`,
      group: i < 15 ? "Общие сведения" : "Объект испытаний",
    })),
  };
}

const ARCHIVE = {
  getSettings: [
    {
      value: {
        edition: "archive",
        fontSize: 14,
        archiveServer: "https://lab.example",
        archiveKeyStored: true,
        archiveSignatureMethod: "local",
      },
    },
  ],
  getStatus: [{ value: { state: "ok", message: "Готово.", updatedAt: "1" } }],
  getBackground: [{ value: { state: "off" } }],
  listArchive: [{ value: [longSet()] }],
  listArchiveEvents: [{ value: [] }],
  getArchiveFormSuggestions: [
    { value: { issueRecipient: [], issueBasis: [], retentionBasis: [], destructionBasis: [] } },
  ],
};

async function open(script, hash, viewport) {
  const context = await env.browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  await installFakeBackend(page, script);
  await page.goto(`${env.host.url}${hash}`);
  return { page, context, errors };
}

// Whether the element is drawn whole inside the window and is what the
// pointer would hit at its centre.
function inView(locator) {
  return locator.evaluate((node) => {
    const r = node.getBoundingClientRect();
    const whole =
      r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth && r.width > 0;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return whole && node.contains(hit);
  });
}

test("record card at 1120×740: title, close button and the main action in view, the close button beside a long title", async () => {
  const { page, context, errors } = await open(ARCHIVE, "#archive", { width: 1120, height: 740 });
  await page.locator("#workspace revogr-data .rgCell").first().waitFor();
  await page.evaluate(() => window.storagePage.recordDialog.show(window.storagePage.archiveData.entry("s1")));
  const dialog = page.getByRole("dialog");
  const heading = dialog.getByRole("heading", { name: "Протокол П-2026/12/15-000123" });
  await heading.waitFor();
  const close = dialog.getByRole("button", { name: "Закрыть карточку" });
  const issue = dialog.getByRole("button", { name: "Оформить выдачу" });
  for (const [name, node] of [
    ["heading", heading],
    ["close", close],
    ["issue", issue],
  ]) {
    assert.equal(await inView(node), true, `${name} in view without scrolling`);
  }
  // The close button stays on the title's line.
  const [h, c] = await Promise.all([heading.boundingBox(), close.boundingBox()]);
  assert.ok(c.y < h.y + h.height, `close button at ${c.y}, title line ends at ${h.y + h.height}`);
  // The long content scrolls inside the card; the actions stay.
  await dialog.getByText("Поле 30", { exact: true }).scrollIntoViewIfNeeded();
  assert.equal(await inView(issue), true, "the main action after scrolling the content");
  assert.equal(await inView(close), true, "the close button after scrolling the content");
  // Documents are a list of rows, not a bulleted list.
  const list = dialog.locator(".document-list");
  assert.equal(await list.evaluate((n) => getComputedStyle(n).listStyleType), "none");
  // A document's own button keeps its width.
  const listWidth = (await list.boundingBox()).width;
  const sign = await list.getByRole("button", { name: "Подписать скан" }).first().boundingBox();
  assert.ok(sign.width < listWidth / 2, `"Подписать скан" ${sign.width}px in a ${listWidth}px list`);
  assert.deepEqual(errors, []);
  await context.close();
});

// Height and corner radius of the page's single-line fields and drop-downs.
function fieldLooks(page) {
  return page.evaluate(() => {
    const nodes = [...document.querySelectorAll("#workspace input, #workspace select, #workspace .ts-control")].filter(
      (n) => {
        if (
          n.matches("input[type=checkbox], input[type=radio], input[type=range], input[type=hidden], .ts-control input")
        )
          return false;
        if (n.matches("select.tomselected") || n.closest("revo-grid")) return false;
        return n.getClientRects().length > 0;
      },
    );
    return nodes.map((n) => {
      const s = getComputedStyle(n);
      return `${Math.round(n.getBoundingClientRect().height)} ${s.borderTopLeftRadius}`;
    });
  });
}

test("fields share one height and radius on both pages; buttons in forms keep their own width", async () => {
  const { page, context, errors } = await open(ARCHIVE, "#settings", { width: 1120, height: 740 });
  await page.getByRole("combobox", { name: "Единица срока" }).waitFor();
  const storage = await fieldLooks(page);
  assert.ok(storage.length >= 5, `fields found: ${storage.length}`);
  assert.equal(new Set(storage).size, 1, `storage settings fields: ${storage.join(", ")}`);
  const choose = await page.locator("#workspace button", { hasText: "Выбрать…" }).first().boundingBox();
  const folder = await page.getByLabel("Папка электронного архива").boundingBox();
  assert.ok(choose.width < folder.width / 2, `"Выбрать…" ${choose.width}px beside a ${folder.width}px field`);
  await context.close();

  const backup = await open(
    {
      getSettings: [
        {
          value: {
            edition: "backup",
            backupServer: "https://lab.example",
            backupDestination: "/backups",
            backupKeyStored: true,
          },
        },
      ],
      getStatus: [{ value: { state: "success", message: "Копия готова." } }],
      getBackground: [{ value: { supported: true, enabled: false } }],
      getBackupPlatformStatus: [
        {
          value: {
            supportsSMB: true,
            systemMode: false,
            canUseSystem: true,
            requiresAdministrator: false,
            requiresInstallation: false,
            legacyImportAvailable: false,
          },
        },
      ],
    },
    "#settings",
    { width: 1120, height: 740 },
  );
  await backup.page.locator(".profile-editor").first().waitFor();
  const editor = backup.page.locator(".profile-editor").first();
  const width = (await editor.boundingBox()).width;
  for (const name of ["Вставить", "Проверить подключение", "Выбрать папку резервных копий"]) {
    const box = await editor.getByRole("button", { name }).boundingBox();
    assert.ok(box.width < width / 2, `"${name}" ${box.width}px in a ${width}px editor`);
  }
  // The background block's one button ("Проверить состояние" until the
  // state is known, then the switch) keeps its own width too.
  const block = backup.page.locator("fieldset.background-block").first();
  const blockWidth = (await block.boundingBox()).width;
  const stateButton = await block.getByRole("button").boundingBox();
  assert.ok(stateButton.width < blockWidth / 2, `background button ${stateButton.width}px in a ${blockWidth}px block`);
  assert.equal(new Set(await fieldLooks(backup.page)).size, 1, "backup settings fields");
  await backup.context.close();

  // The quillon page's fields look the same.
  const qc = await env.browser.newContext({ viewport: { width: 1120, height: 740 } });
  const qp = await qc.newPage();
  await answerCalls(qp, {
    CloseArchive: null,
    GetUpdates: { phase: "idle", check: true, systemPackage: false },
    GetState: {
      legacy: true,
      bridge: {
        running: true,
        address: "127.0.0.1:1980",
        browsers: 0,
        activeJobs: 0,
        authorizing: false,
        connections: [],
      },
      settings: {
        proxyEnabled: true,
        proxyProtocol: "http",
        proxyHost: "",
        proxyPort: "",
        proxyAuth: false,
        proxyUsername: "",
        caFile: "",
        allowedOrigins: [],
      },
      jobs: [],
      journal: [],
      restartRequired: false,
    },
  });
  await qp.goto(`${env.host.url}quillon.html`);
  await qp.locator("#nav-settings").click();
  await qp.getByLabel("Использовать прокси").waitFor();
  const quillon = await fieldLooks(qp);
  assert.deepEqual([...new Set(quillon)], [storage[0]], "quillon fields match the storage page's");
  assert.deepEqual(errors, []);
  await qc.close();
});

// The focused element: a grid cell ({area, row, col}) or another element.
function focusNow(page) {
  return page.evaluate(() => {
    const node = document.activeElement;
    const cell = node?.closest?.(".rgCell");
    const area = cell?.closest("revogr-data");
    if (cell && area)
      return { area: area.getAttribute("col-type"), row: +cell.dataset.rgrow, col: +cell.dataset.rgcol };
    return { tag: node?.tagName, label: node?.getAttribute?.("aria-label") ?? node?.textContent?.trim() };
  });
}

async function pressUntil(page, key, check) {
  await page.keyboard.press(key);
  const deadline = Date.now() + 10000;
  for (;;) {
    const now = await focusNow(page);
    if (check(now)) return now;
    if (Date.now() > deadline) throw new Error(`after ${key}: focus is ${JSON.stringify(now)}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

test("journal at 1120×740: ten rows and no page scroll; End then Home shows the ID again; Shift+F10 at the row; indicators by keyboard", async () => {
  const { page, context, errors } = await open(archiveBackend([{ value: archiveSets(40) }]), "#archive", {
    width: 1120,
    height: 740,
  });
  await page.getByText("Найдено: 40").waitFor();
  await page.locator("#workspace revogr-data .rgCell").first().waitFor();
  // A selection brings the footer's buttons.
  for (let i = 0; i < 3; i++)
    await page.locator("#workspace revogr-data[col-type=colPinStart] input[type=checkbox]").nth(i).check();
  const clearAll = page.getByRole("button", { name: "Снять всё выделение" });
  await clearAll.waitFor();
  const rows = await until(page, () => {
    const grid = document.querySelector("#workspace revo-grid");
    const head = grid.querySelector("revogr-header").getBoundingClientRect();
    const bottom = Math.min(grid.getBoundingClientRect().bottom, window.innerHeight);
    const whole = [...grid.querySelectorAll("revogr-data[type=rgRow][col-type=rgCol] .rgRow")].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.top >= head.bottom - 1 && b.bottom <= bottom + 1;
    });
    return whole.length >= 10 ? whole.length : null;
  });
  assert.ok(rows >= 10, `${rows} whole rows`);
  assert.equal(
    await page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight),
    0,
    "the page does not scroll",
  );
  assert.equal(await clearAll.evaluate((b) => b.scrollWidth <= b.clientWidth), true, "its label is whole");
  assert.equal(await inView(clearAll), true, "Снять всё выделение in view");

  // End then Home: the data columns scroll back to their start. The grid
  // takes the focus back to the row last clicked.
  await page.locator("#workspace revo-grid").focus();
  const { row } = await until(page, () => {
    const cell = document.activeElement?.closest?.(".rgCell");
    return cell ? { row: Number(cell.dataset.rgrow) } : null;
  });
  await pressUntil(page, "ArrowRight", (f) => f.area === "rgCol" && f.row === row);
  await pressUntil(page, "End", (f) => f.area === "rgCol" && f.col > 5);
  await pressUntil(page, "Home", (f) => f.area === "colPinStart" && f.row === row);
  await until(
    page,
    (row) => {
      const grid = document.querySelector("#workspace revo-grid");
      const cell = grid.querySelector(
        `revogr-data[type=rgRow][col-type=rgCol] .rgCell[data-rgrow="${row}"][data-rgcol="0"]`,
      );
      const pinned = grid.querySelector("revogr-data[type=rgRow][col-type=colPinStart]").getBoundingClientRect();
      if (!cell) return false;
      const b = cell.getBoundingClientRect();
      return b.left >= pinned.right - 1 && b.right <= grid.getBoundingClientRect().right;
    },
    row,
  );

  // Shift+F10 opens the row menu at the focused row.
  await pressUntil(page, "ArrowDown", (f) => f.row === row + 1);
  await pressUntil(page, "ArrowRight", (f) => f.area === "rgCol" && f.row === row + 1);
  const cell = await page.evaluate(() => {
    const b = document.activeElement.getBoundingClientRect();
    return { top: b.top, bottom: b.bottom, left: b.left, right: b.right };
  });
  await page.keyboard.press("Shift+F10");
  const menu = page.getByRole("menu", { name: "Действия со строкой" });
  await menu.waitFor();
  const m = await menu.boundingBox();
  assert.ok(m.y >= cell.top && m.y <= cell.bottom + 12, `menu top ${m.y}, row ${cell.top}–${cell.bottom}`);
  assert.ok(m.x >= cell.left - 1 && m.x <= cell.right, `menu left ${m.x}, cell ${cell.left}–${cell.right}`);
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "hidden" });

  // The indicators beside the title are Tab stops that show their text.
  await page.locator("#workspace").focus();
  await page.keyboard.press("Tab");
  const shown = await page.evaluate(() => {
    const node = document.activeElement;
    return {
      indicator: node.classList.contains("status-indicator"),
      label: node.getAttribute("aria-label"),
      tip: getComputedStyle(node, "::after").content,
    };
  });
  assert.equal(shown.indicator, true, "the first Tab stop of the screen is an indicator");
  assert.equal(shown.tip, JSON.stringify(shown.label), "its text is drawn beside it");
  assert.deepEqual(errors, []);
  await context.close();
});

// The part of a computed style that gives a control its look.
function looks(locator) {
  return locator.evaluate((n) => {
    const s = getComputedStyle(n);
    return [s.backgroundColor, s.borderTopWidth, s.borderTopColor, s.color, s.textAlign, s.padding, s.fontSize].join(
      " | ",
    );
  });
}

test("the columns panel at 1120×740 keeps its search, grouping zone and three buttons in its box; its list scrolls", async () => {
  const { page, context, errors } = await open(archiveBackend([{ value: archiveSets(40) }]), "#archive", {
    width: 1120,
    height: 740,
  });
  await page.locator("#workspace revogr-data .rgCell").first().waitFor();
  await page.getByRole("button", { name: "Столбцы", exact: true }).click();
  const panel = page.locator("#workspace .grid-panel");
  await panel.getByRole("button", { name: "Применить" }).waitFor();
  // Inside the panel's box, whole, and what the pointer hits.
  const inPanel = (locator) =>
    locator.evaluate((node) => {
      const p = node.closest(".grid-panel").getBoundingClientRect();
      const r = node.getBoundingClientRect();
      return r.top >= p.top && r.bottom <= p.bottom && r.left >= p.left && r.right <= p.right;
    });
  for (const control of [
    panel.getByRole("searchbox", { name: "Поиск по столбцам" }),
    panel.getByRole("group", { name: "Группировать по" }),
    panel.getByRole("button", { name: "Применить" }),
    panel.getByRole("button", { name: "По умолчанию" }),
    panel.getByRole("button", { name: "Отмена" }),
  ]) {
    assert.equal(await inPanel(control), true, `${control} inside the panel`);
    assert.equal(await inView(control), true, `${control} in view`);
  }
  // The list of columns scrolls to its last column within the panel.
  const tree = panel.locator(".grid-panel-tree");
  await tree.evaluate((node) => (node.scrollTop = node.scrollHeight));
  const last = tree.locator(".grid-panel-row").last();
  await until(page, () => {
    const tree = document.querySelector("#workspace .grid-panel-tree");
    const rows = tree.querySelectorAll(".grid-panel-row");
    const r = rows[rows.length - 1].getBoundingClientRect();
    const t = tree.getBoundingClientRect();
    return r.top >= t.top - 1 && r.bottom <= t.bottom + 1;
  });
  assert.equal(await inView(last), true, "the last column's row in view");
  assert.deepEqual(errors, []);
  await context.close();
});

test("pressed buttons, menus, drop-downs and header filters look one way; the operation column holds its labels", async () => {
  const { page, context, errors } = await open(archiveBackend([{ value: archiveSets(40) }]), "#archive", {
    width: 1400,
    height: 900,
  });
  await page.getByText("Найдено: 40").waitFor();
  await page.locator("#workspace revogr-data .rgCell").first().waitFor();
  const table = page.getByRole("button", { name: "Режим таблицы" });
  const refresh = page.getByRole("button", { name: "Обновить данные" });
  assert.equal(await looks(table), await looks(refresh), "not pressed: a plain button");
  await table.click();
  await until(page, () => document.querySelector("[aria-pressed=true]")?.textContent === "Режим таблицы");
  await page.mouse.move(0, 0);
  assert.notEqual(await looks(table), await looks(refresh), "pressed: drawn apart");

  // The batch menu's items look like the row menu's.
  await page.getByRole("button", { name: "Меню" }).click();
  const batchItem = page.getByRole("menuitem", { name: "Оформить выдачу" });
  const batchLook = await looks(batchItem);
  await page.keyboard.press("Escape");
  await page
    .locator('#workspace revogr-data[type=rgRow][col-type=rgCol] .rgCell[data-rgrow="0"][data-rgcol="1"]')
    .click({
      button: "right",
    });
  const rowItem = page
    .getByRole("menu", { name: "Действия со строкой" })
    .getByRole("menuitem", { name: "Копировать", exact: true });
  assert.equal(batchLook, await looks(rowItem));
  await page.keyboard.press("Escape");

  // Every header filter shows its placeholder whole.
  const cut = await page.evaluate(() => {
    const ctx = document.createElement("canvas").getContext("2d");
    return [...document.querySelectorAll("#workspace .grid-head-input, #workspace .grid-head-filter")]
      .filter((n) => n.getClientRects().length > 0)
      .map((n) => {
        const s = getComputedStyle(n);
        ctx.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
        const text = n.placeholder ?? n.textContent;
        const room = n.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
        return { text, need: ctx.measureText(text).width, room };
      })
      .filter((f) => f.need > f.room + 0.5);
  });
  assert.deepEqual(cut, [], "filter controls with a cut placeholder");
  await context.close();

  // The events' tabs show which one is current; a rare operation far down a
  // long list is not cut.
  const events = Array.from({ length: 2500 }, (_, i) => ({
    kind: "import",
    at: new Date(Date.UTC(2026, 11, 15, 10) - i * 60000).toISOString(),
    detail: `П-${i}, версия 1`,
  }));
  events.push({ kind: "destroyed", at: "2026-01-02T10:00:00Z", detail: "П-9, версия 1" });
  const ev = await open(
    { ...archiveBackend([{ value: archiveSets(3) }]), listArchiveEvents: [{ value: events }] },
    "#events",
    { width: 1400, height: 900 },
  );
  await ev.page.getByText("Найдено: 2501").waitFor();
  const group = ev.page.getByRole("group", { name: "Виды архивных событий" });
  assert.notEqual(
    await looks(group.getByRole("button", { name: "Все" })),
    await looks(group.getByRole("button", { name: "Приём" })),
  );
  await ev.page.getByRole("searchbox", { name: "Поиск по журналу" }).fill("уничтож");
  await ev.page.getByText("Найдено: 1").waitFor();
  const operation = ev.page.locator("#workspace revogr-data .rgCell", { hasText: "Комплект уничтожен" });
  await operation.waitFor();
  assert.equal(await operation.evaluate((c) => c.scrollWidth <= c.clientWidth), true, "the label is whole");
  await ev.context.close();

  // Drop-downs show a caret.
  const settings = await open(archiveBackend([{ value: [] }]), "#settings", { width: 1400, height: 900 });
  for (const name of ["Единица срока", "Способ усиления"]) {
    const control = settings.page.getByRole("combobox", { name });
    await control.waitFor();
    const caret = await control.evaluate((n) => {
      const s = getComputedStyle(n.closest(".ts-control"), "::after");
      return { content: s.content, border: s.borderRightStyle };
    });
    assert.deepEqual(caret, { content: '""', border: "solid" }, name);
  }
  assert.deepEqual([...errors, ...ev.errors, ...settings.errors], []);
  await settings.context.close();
});

test("settings: the head lines up with the cards, the active folder names its server, the scans switches differ on screen", async () => {
  const digest = "e17e1e573b151c2d4ee476cebd58630ddd9e2aaf8284ddf65531425acb02b931";
  const script = archiveBackend([{ value: [] }]);
  script.getSettings = [
    { value: { ...script.getSettings[0].value, archiveActiveFolder: `/srv/veltrin/archive/${digest}` } },
  ];
  const { page, context, errors } = await open(script, "#settings", { width: 1120, height: 740 });
  const heading = page.getByRole("heading", { name: "Настройки", exact: true });
  await heading.waitFor();
  const card = await page.locator(".settings-card").first().boundingBox();
  assert.ok(Math.abs((await heading.boundingBox()).x - card.x) <= 1, "the heading starts where the cards do");

  const active = page.locator(".active-folder");
  const text = await active.innerText();
  assert.match(text, /\/srv\/veltrin\/archive/);
  assert.match(text, /сервер lab\.example/);
  assert.doesNotMatch(text, /[0-9a-f]{64}/);
  assert.equal(await active.locator("[title]").getAttribute("title"), `/srv/veltrin/archive/${digest}`);

  const scans = ["Хранить сканы протоколов", "Хранить сканы актов"];
  const shown = [];
  for (const name of scans) {
    const box = page.getByRole("checkbox", { name, exact: true });
    shown.push(await box.evaluate((n) => n.closest("label").innerText.trim()));
  }
  assert.notEqual(shown[0], shown[1], `on screen: ${shown.join(" / ")}`);
  assert.deepEqual(errors, []);
  await context.close();
});

// The buttons of a row, left to right, and whether the last one ends at the
// row's right edge.
function buttonRow(locator) {
  return locator.evaluate((row) => {
    const buttons = [...row.querySelectorAll(":scope > button")].filter((b) => b.getClientRects().length > 0);
    const inner = row.getBoundingClientRect().right - parseFloat(getComputedStyle(row).paddingRight);
    return {
      labels: buttons
        .sort((a, b) => a.getBoundingClientRect().left - b.getBoundingClientRect().left)
        .map((b) => b.textContent.trim()),
      atRight: Math.abs(buttons.at(-1).getBoundingClientRect().right - inner) <= 2,
    };
  });
}

test("dialogs: the way out first and the main action last, at the right; Tab goes round; a long failure stays inside the card", async () => {
  const long = `/home/clerk/${"очень-длинное-имя-папки-".repeat(12)}archive.zip`;
  const script = {
    ...archiveBackend([{ value: archiveSets(5) }]),
    setArchiveRetention: [{ error: `нет доступа к ${long}` }],
  };
  const { page, context, errors } = await open(script, "#archive", { width: 1120, height: 740 });
  await page.getByText("Найдено: 5").waitFor();
  await page
    .locator('#workspace revogr-data[type=rgRow][col-type=rgCol] .rgCell[data-rgrow="0"][data-rgcol="1"]')
    .click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("heading", { name: /^Протокол / }).waitFor();

  // Tab past the last control comes back to the first, Shift+Tab the other way.
  const stops = await page.evaluate(() => {
    const d = document.querySelector("dialog[open]");
    const all = [
      ...d.querySelectorAll("button:not([disabled]), input:not([disabled]), [tabindex='0'], a[href]"),
    ].filter((n) => n.getClientRects().length > 0);
    all.at(-1).focus();
    return all.map((n) => n.getAttribute("aria-label") ?? n.textContent.trim());
  });
  await page.keyboard.press("Tab");
  assert.deepEqual(await focusNow(page), { tag: "BUTTON", label: stops[0] }, "Tab from the last control");
  await page.keyboard.press("Shift+Tab");
  assert.equal((await focusNow(page)).label, stops.at(-1), "Shift+Tab from the first control");

  await dialog.getByRole("button", { name: "Задать срок" }).click();
  const form = dialog.locator("form.dialog-form");
  assert.deepEqual(await buttonRow(form.locator(".button-row")), {
    labels: ["Отмена", "Сохранить срок"],
    atRight: true,
  });
  await dialog.getByLabel("Хранить по дату включительно").fill("01.01.2030");
  await dialog.getByLabel("Основание срока хранения").fill("Приказ");
  await dialog.getByRole("button", { name: "Сохранить срок" }).click();
  const error = form.locator(".form-error");
  await error.getByText(/Не удалось сохранить срок хранения/).waitFor();
  const fits = await form.evaluate((f) => {
    const d = f.closest("dialog").getBoundingClientRect();
    const e = f.querySelector(".form-error").getBoundingClientRect();
    return {
      inside: e.right <= d.right && f.getBoundingClientRect().right <= d.right,
      scroll: f.scrollWidth <= f.clientWidth,
    };
  });
  assert.deepEqual(fits, { inside: true, scroll: true }, "the failure breaks inside the card");
  // The input was never saved: closing asks first.
  await dialog.getByRole("button", { name: "Закрыть карточку" }).click();
  await page.getByRole("alertdialog").getByRole("button", { name: "Закрыть без сохранения" }).click();

  // The batch dialog and the saved-view dialog order theirs the same way.
  await page.locator("#workspace revogr-data[col-type=colPinStart] input[type=checkbox]").first().check();
  await page.getByRole("button", { name: "Меню" }).click();
  await page.getByRole("menuitem", { name: "Указать срок хранения" }).click();
  const batch = page.getByRole("dialog");
  await batch.getByRole("button", { name: "Сохранить срок" }).waitFor();
  assert.deepEqual(await buttonRow(batch.locator(".dialog-footer")), {
    labels: ["Отмена", "Сохранить срок"],
    atRight: true,
  });
  await batch.getByRole("button", { name: "Отмена" }).click();
  await page.getByRole("button", { name: "Сохранить фильтры" }).click();
  const view = page.getByRole("dialog", { name: "Сохранить вид таблицы" });
  await view.waitFor();
  assert.deepEqual(await buttonRow(view.locator("footer")), { labels: ["Отмена", "Сохранить"], atRight: true });
  assert.deepEqual(errors, []);
  await context.close();
});
