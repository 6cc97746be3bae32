// Typed input is never thrown away unasked. For every dialog and form of
// the three editions that holds typed input, the test types into it and
// tries each way out: Escape, the dialog's close button, a click outside it
// and closing the window. A dialog asks «Закрыть без сохранения?» first; its
// «Продолжить ввод» (or Escape) leaves the input as it was, with focus back
// in the field, and «Закрыть без сохранения» closes it. A form on a screen
// keeps its input through Escape and a click elsewhere. Closing the window
// asks for all of them. Beside it, the genuine path: with nothing typed,
// Escape and the close button close at once. The test prints the table.
import assert from "node:assert/strict";
import { test } from "node:test";

import { asksBeforeLeaving, hostAndBrowser, installFakeBackend } from "./harness.mjs";
import { archiveSet as set, openQuillon } from "./pages.mjs";

const env = hostAndBrowser();

const settings = {
  edition: "archive",
  fontSize: 14,
  archiveServer: "https://lab.example",
  archiveKeyStored: true,
  archiveSignatureMethod: "local",
};
const THUMB = "A".repeat(40);
const QUESTION = "Закрыть без сохранения?";

const signing = {
  getSignatureStatus: [
    { value: { available: true, name: "КриптоПро", message: "", canSign: true, format: "cades-x-long-type-1" } },
  ],
  getSignatureCertificates: [{ value: [] }],
};

async function openJournal(page) {
  await page.clock.install({ time: new Date(2026, 11, 1, 12, 0) });
  await installFakeBackend(page, {
    getSettings: [{ value: settings }],
    getStatus: [{ value: { state: "ok", message: "Готово.", updatedAt: "1" } }],
    getBackground: [{ value: { state: "off" } }],
    // s1 without a retention (its card sets one), s2 with one run out (its
    // card registers a destruction).
    listArchive: [{ value: [set("s1", "П-1", { retention: null }), set("s2", "П-2")] }],
    listArchiveEvents: [{ value: [] }],
    getArchiveFormSuggestions: [
      { value: { issueRecipient: [], issueBasis: [], retentionBasis: [], destructionBasis: [] } },
    ],
    ...signing,
  });
  await page.goto(`${env.host.url}#archive`);
  await page.locator("#workspace revogr-data .rgCell").first().waitFor();
}

const dialog = (page) => page.locator("dialog[open]:not(.discard-dialog)");
const question = (page) => page.getByRole("alertdialog", { name: QUESTION });
const button = (name) => (page) => dialog(page).getByRole("button", { name, exact: true }).click();

// Opens the card of s1 and in it the form behind `name`.
const card =
  (name, ready, id = "s1") =>
  async (page) => {
    await page.evaluate((id) => window.storagePage.recordDialog.show(window.storagePage.archiveData.entry(id)), id);
    if (ready) await dialog(page).getByText(ready).waitFor();
    await button(name)(page);
  };
const batch =
  (mode, ids = ["s1", "s2"]) =>
  async (page) => {
    await page.evaluate((ids) => (window.storagePage.archiveData.selected = new Set(ids)), ids);
    await page.evaluate((mode) => window.storagePage.batchDialogs.openBatch(mode), mode);
    await dialog(page).waitFor();
  };
const bulk = async (page) => {
  await page.evaluate(() => (window.storagePage.archiveData.selected = new Set(["s1"])));
  await page.evaluate(() => window.storagePage.batchDialogs.openBulk());
  await dialog(page).getByLabel("Отпечаток сертификата").waitFor();
};

// The dialogs: how each opens, the field typed into, and its close button.
const DIALOGS = [
  {
    name: "card: «Оформить выдачу»",
    open: card("Оформить выдачу"),
    field: "Получатель",
    text: "Иванов 12",
    close: "Закрыть карточку",
  },
  {
    name: "card: «Задать срок»",
    open: card("Задать срок"),
    field: "Основание срока хранения",
    text: "Приказ 7",
    close: "Закрыть карточку",
  },
  {
    name: "card: «Оформить уничтожение»",
    open: card("Оформить уничтожение", null, "s2"),
    field: "Номер акта",
    text: "А-7",
    close: "Закрыть карточку",
  },
  {
    name: "card: «Подписать скан»",
    open: card("Подписать скан", "КриптоПро доступно."),
    field: "Отпечаток сертификата",
    text: THUMB,
    close: "Закрыть карточку",
  },
  { name: "batch issue", open: batch("issue"), field: "Получатель", text: "Суд", close: "Отмена" },
  {
    name: "batch retention",
    open: batch("retention"),
    field: "Основание срока хранения",
    text: "Приказ 8",
    close: "Отмена",
  },
  { name: "batch destruction", open: batch("destruction", ["s2"]), field: "Номер акта", text: "А-8", close: "Отмена" },
  { name: "bulk signing", open: bulk, field: "Отпечаток сертификата", text: THUMB, close: "Отмена" },
  {
    name: "journal: «Сохранить фильтры»",
    open: (page) => page.getByRole("button", { name: "Сохранить фильтры" }).click(),
    field: "Название вида",
    text: "Мой вид",
    close: "Отмена",
  },
];

// A storage page in a context of its own, opened by `open(page)`.
const storageAt = (open) => async () => {
  const context = await env.browser.newContext();
  const page = await context.newPage();
  await open(page);
  return { page, context };
};

function printTable(title, columns, rows) {
  console.log(`${title}:`);
  console.log(`| ${columns.join(" | ")} |`);
  console.log(`|${columns.map(() => " --- |").join("")}`);
  for (const row of rows) console.log(`| ${columns.map((c) => row[c] ?? "").join(" | ")} |`);
}

const field = (page, c) => dialog(page).getByLabel(c.field, { exact: true });

// Whether the dialog still shows the typed text, and focus is in its field.
async function kept(page, c, what) {
  assert.equal(await question(page).count(), 0, `${c.name}, ${what}: the question is gone`);
  assert.equal(await field(page, c).inputValue(), c.text, `${c.name}, ${what}: the input is as typed`);
}

test("every dialog asks before typed input is thrown away, and closes at once without it", async () => {
  const table = [];
  for (const c of DIALOGS) {
    const context = await env.browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (err) => errors.push(err.message));
    await openJournal(page);
    const row = { form: c.name };

    // Nothing typed: Escape closes at once, and so does the close button.
    await c.open(page);
    await field(page, c).waitFor();
    await page.keyboard.press("Escape");
    await dialog(page).waitFor({ state: "hidden" });
    assert.equal(await question(page).count(), 0, `${c.name}: nothing typed, Escape asks nothing`);
    await c.open(page);
    await button(c.close)(page);
    await dialog(page).waitFor({ state: "hidden" });
    assert.equal(await question(page).count(), 0, `${c.name}: nothing typed, the close button asks nothing`);

    await c.open(page);
    await field(page, c).fill(c.text);

    // Escape asks; Escape on the question and «Продолжить ввод» go back.
    await page.keyboard.press("Escape");
    await question(page).waitFor();
    assert.equal(await dialog(page).count(), 1, `${c.name}: the dialog stays under the question`);
    await page.keyboard.press("Escape");
    await question(page).waitFor({ state: "hidden" });
    await kept(page, c, "Escape, then Escape on the question");
    assert.equal(
      await field(page, c).evaluate((f) => document.activeElement === f),
      true,
      `${c.name}: focus back in the field`,
    );
    // Escape twice more without other input between: still asked.
    await page.keyboard.press("Escape");
    await question(page).waitFor();
    await question(page).getByRole("button", { name: "Продолжить ввод" }).click();
    await kept(page, c, "Escape again, then «Продолжить ввод»");
    row.Escape = "asks, input kept";

    // A click outside (on the backdrop).
    await page.mouse.click(3, 3);
    await kept(page, c, "a click outside");
    assert.equal(await dialog(page).count(), 1, `${c.name}: a click outside leaves the dialog open`);
    row["click outside"] = "input kept";

    // Closing the window.
    assert.equal(await asksBeforeLeaving(page), true, `${c.name}: closing the window asks`);
    row["window close"] = "asks";

    // The close button asks too; «Закрыть без сохранения» closes.
    await button(c.close)(page);
    await question(page).waitFor();
    await question(page).getByRole("button", { name: "Закрыть без сохранения" }).click();
    await dialog(page).waitFor({ state: "hidden" });
    assert.equal(await asksBeforeLeaving(page), false, `${c.name}: closed on purpose, nothing left to ask for`);
    row[`close button`] = `«${c.close}» asks, closes on «Закрыть без сохранения»`;

    assert.deepEqual(errors, [], c.name);
    table.push(row);
    await context.close();
  }

  // Forms on a screen: nothing closes them but another screen (which keeps
  // them) or the window.
  const screens = [
    {
      name: "storage settings (archive)",
      open: storageAt(async (page) => {
        await openJournal(page);
        await page.evaluate(() => (window.location.hash = "#settings"));
      }),
      field: '#settings-form [name="archiveServer"]',
      text: "lab-typed.example",
    },
    {
      name: "backup: first server",
      open: storageAt(async (page) => {
        await installFakeBackend(page, {
          getSettings: [{ value: { edition: "backup", fontSize: 14, backupProfiles: [] } }],
          getBackupPlatformStatus: [{ value: { supportsSMB: true } }],
          getStatus: [{ value: { state: "ok", message: "Готово.", updatedAt: "1" } }],
        });
        await page.goto(`${env.host.url}#backup`);
      }),
      field: '[name="setupKey"]',
      text: "KEY-TYPED",
    },
    {
      name: "quillon settings",
      open: async () => {
        const opened = await openQuillon(env);
        await opened.page.locator("#nav-settings").click();
        return opened;
      },
      field: '[name="caFile"]',
      text: "/etc/ssl/typed.pem",
    },
  ];
  for (const s of screens) {
    const { page, context } = await s.open();
    const input = page.locator(s.field);
    await input.fill(s.text);
    await page.keyboard.press("Escape");
    assert.equal(await input.inputValue(), s.text, `${s.name}: Escape keeps the input`);
    await page.mouse.click(3, 3);
    assert.equal(await input.inputValue(), s.text, `${s.name}: a click elsewhere keeps the input`);
    assert.equal(await asksBeforeLeaving(page), true, `${s.name}: closing the window asks`);
    table.push({
      form: s.name,
      Escape: "input kept",
      "close button": "—",
      "click outside": "input kept",
      "window close": "asks",
    });
    await context.close();
  }
  printTable("Typed input × way out", ["form", "Escape", "close button", "click outside", "window close"], table);
});
