// The record dialog, the batch dialog, bulk signing and the batch menu over a
// scripted `storageBackend`, with the page's date fixed.
import assert from "node:assert/strict";
import { test } from "node:test";

import { asksBeforeLeaving, hostAndBrowser, installFakeBackend } from "./harness.mjs";
import { archiveSet as set } from "./pages.mjs";

const env = hostAndBrowser();

const settings = {
  edition: "archive",
  fontSize: 14,
  archiveServer: "https://lab.example",
  archiveKeyStored: true,
  archiveSignatureMethod: "local",
};
const THUMB_A = "A".repeat(40);
const THUMB_B = "B".repeat(40);
const XSS = '<img src=x onerror="window.__xss=1">';

// Opens the archive journal with `script` added to the defaults; the page's
// clock starts at 2026-12-01 12:00 (the test's zone).
async function openJournal(script, { entries = [set("s1", "П-1")], timezoneId } = {}) {
  const context = await env.browser.newContext(timezoneId ? { timezoneId } : {});
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  // The clock starts there and runs (the grid needs moving time).
  await page.clock.install({ time: new Date(2026, 11, 1, 12, 0) });
  await installFakeBackend(page, {
    getSettings: [{ value: settings }],
    getStatus: [{ value: { state: "ok", message: "Готово.", updatedAt: "1" } }],
    getBackground: [{ value: { state: "off" } }],
    listArchive: [{ value: entries }],
    listArchiveEvents: [{ value: [] }],
    getArchiveFormSuggestions: [
      { value: { issueRecipient: [], issueBasis: [], retentionBasis: [], destructionBasis: [] } },
    ],
    ...script,
  });
  await page.goto(`${env.host.url}#archive`);
  await page.locator("#workspace revogr-data .rgCell").first().or(page.getByText("Архив пока пуст")).waitFor();
  return { page, context, errors };
}

// The grid cell of a set's number.
const numberCell = (page, number) =>
  page.locator("#workspace revogr-data .rgCell", { hasText: new RegExp(`^${number}$`) });
const openRecord = (page, id) =>
  page.evaluate((id) => window.storagePage.recordDialog.show(window.storagePage.archiveData.entry(id)), id);
const calls = (page, name) => page.evaluate((n) => window.__fake.calls(n), name);
const log = (page, name) => page.evaluate((n) => window.__fake.log.filter((e) => e[0] === n), name);
const select = (page, ids) => page.evaluate((ids) => (window.storagePage.archiveData.selected = new Set(ids)), ids);

test("a row opens the record dialog; closing returns focus to the row", async () => {
  const { page, context, errors } = await openJournal({});
  await numberCell(page, "П-1").click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("heading", { name: "Протокол П-1" }).waitFor();
  await dialog.getByText("10.01.2026").waitFor();
  await dialog.getByText("Срок хранения истёк. Доступно уничтожение по акту.").waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => Boolean(document.activeElement.closest("#workspace revo-grid"))), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test("signing: no certificates gives the manual field, a repeat thumbprint sends nothing, a new one joins the set", async () => {
  const signed = set("s1", "П-1", {
    documents: [
      { path: "akt.pdf", kind: "scan" },
      {
        path: "akt.pdf.sig",
        kind: "signature",
        signs: "akt.pdf",
        local: true,
        thumbprint: THUMB_A,
        format: "cades-x-long-type-1",
      },
    ],
  });
  const { page, context } = await openJournal(
    {
      getSignatureStatus: [
        { value: { available: true, name: "КриптоПро", message: "", canSign: true, format: "cades-x-long-type-1" } },
      ],
      getSignatureCertificates: [{ value: { certificates: [], cut: false } }],
      signArchiveScan: [
        {
          value: {
            path: "akt.pdf.2.sig",
            kind: "signature",
            signs: "akt.pdf",
            local: true,
            thumbprint: THUMB_B,
            format: "cades-x-long-type-1",
          },
        },
      ],
    },
    { entries: [signed] },
  );
  await openRecord(page, "s1");
  const dialog = page.getByRole("dialog");
  await dialog.getByText("КриптоПро доступно.").waitFor();
  await dialog.getByRole("button", { name: "Подписать скан" }).click();
  await dialog.getByText("Доступных сертификатов в списке нет. Можно ввести известный отпечаток вручную.").waitFor();
  const manual = dialog.getByLabel("Отпечаток сертификата");
  await manual.fill(`aa:${"a".repeat(38)}`);
  await dialog.getByRole("button", { name: "Подписать", exact: true }).click();
  await dialog.getByText("Этот скан уже подписан выбранным сертификатом.").waitFor();
  assert.equal(await calls(page, "signArchiveScan"), 0);
  await manual.fill("12");
  await dialog.getByRole("button", { name: "Подписать", exact: true }).click();
  await dialog.getByText("Отпечаток должен содержать 40 шестнадцатеричных символов.").waitFor();
  // As a certificate's property dialog copies it: a left-to-right mark in
  // front, no-break spaces between the pairs. The field shows 40 hex digits,
  // and the thumbprint sent is them alone.
  await manual.fill("\u200e" + THUMB_B.toLowerCase().match(/../g).join("\u00a0"));
  await dialog.getByRole("button", { name: "Подписать", exact: true }).click();
  await dialog.getByText("Локальная подпись сохранена.").waitFor();
  assert.deepEqual((await log(page, "signArchiveScan"))[0], [
    "signArchiveScan",
    "s1",
    "akt.pdf",
    { thumbprint: THUMB_B },
  ]);
  await dialog.getByText("akt.pdf.2.sig", { exact: true }).waitFor();
  assert.equal(await page.evaluate(() => window.storagePage.archiveData.entry("s1").fileCount), 3);
  await context.close();
});

test("signing: a certificate list cut short says so, and a certificate left out is chosen by its thumbprint", async () => {
  const cut =
    "В списке только часть сертификатов: их в хранилище больше, чем КриптоПро может перечислить. Если нужного нет, выберите «Ввести отпечаток вручную» и введите отпечаток из свойств сертификата.";
  const cutNone =
    "Сертификатов в хранилище больше, чем КриптоПро может перечислить, и среди перечисленных нет доступных для подписи. Введите отпечаток нужного сертификата из его свойств.";
  for (const [certificates, note] of [
    [[{ subject: "Иванов", thumbprint: THUMB_A }], cut],
    [[], cutNone],
  ]) {
    const { page, context, errors } = await openJournal({
      getSignatureStatus: [
        { value: { available: true, name: "КриптоПро", message: "", canSign: true, format: "cades-x-long-type-1" } },
      ],
      getSignatureCertificates: [{ value: { certificates, cut: true } }],
      signArchiveScan: [
        {
          value: {
            path: "akt.pdf.sig",
            kind: "signature",
            signs: "akt.pdf",
            local: true,
            thumbprint: THUMB_B,
            format: "cades-x-long-type-1",
          },
        },
      ],
    });
    await openRecord(page, "s1");
    const dialog = page.getByRole("dialog");
    await dialog.getByText("КриптоПро доступно.").waitFor();
    await dialog.getByRole("button", { name: "Подписать скан" }).click();
    await dialog.getByText(note).waitFor();
    if (certificates.length > 0) {
      await dialog.locator(".ts-control").waitFor();
      await page.evaluate(() => document.querySelector("dialog[open] select").tomselect.setValue("__manual"));
    }
    await dialog.getByLabel("Отпечаток сертификата").fill(THUMB_B);
    await dialog.getByRole("button", { name: "Подписать", exact: true }).click();
    await dialog.getByText("Локальная подпись сохранена.").waitFor();
    assert.deepEqual((await log(page, "signArchiveScan"))[0], [
      "signArchiveScan",
      "s1",
      "akt.pdf",
      { thumbprint: THUMB_B },
    ]);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test("a signature check offers the network repeat only for a chain error", async () => {
  const cases = [
    [{ state: "error", message: "Цепочка не построена.", chainError: true }, true],
    [{ state: "error", message: "0x20000133", chainError: false }, false],
    [{ state: "error", message: "Сервер не подтвердил цепочку доверия." }, true],
    [{ state: "valid", message: "", provider: "КриптоПро" }, false],
  ];
  const docs = [
    { path: "akt.pdf", kind: "scan" },
    { path: "akt.sig", kind: "signature", signs: "akt.pdf" },
  ];
  const { page, context } = await openJournal(
    {
      getSignatureStatus: [{ value: { available: true, name: "", message: "", canSign: true, format: "" } }],
      verifyArchiveSignature: cases.map(([value]) => ({ value })),
    },
    { entries: [set("s1", "П-1", { documents: docs })] },
  );
  await openRecord(page, "s1");
  const dialog = page.getByRole("dialog");
  const repeat = dialog.getByRole("button", { name: "Повторить проверку с сетью" });
  for (const [reply, offered] of cases) {
    const before = await calls(page, "verifyArchiveSignature");
    await dialog.getByRole("button", { name: "Проверить подпись" }).click();
    await page.waitForFunction(
      (n) =>
        window.__fake.calls("verifyArchiveSignature") > n &&
        !document.querySelector("dialog[open] .check-result")?.textContent.startsWith("Проверяем"),
      before,
    );
    assert.equal(await repeat.isVisible(), offered, JSON.stringify(reply));
  }
  await dialog.getByText("Результат проверки: valid. Средство проверки: КриптоПро.").waitFor();
  await context.close();
});

test("destruction and retention forms check dates as calendar days", async () => {
  const { page, context } = await openJournal({
    setArchiveRetention: [
      { value: { until: "2027-03-01", basis: "Новый приказ", actor: "Петров", updatedAt: "2026-12-01T09:00:00Z" } },
    ],
  });
  await openRecord(page, "s1");
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "Оформить уничтожение" }).click();
  await dialog.getByLabel("Номер акта").fill("А-7");
  await dialog.getByLabel("Дата акта").fill("10.01.2026");
  await dialog.getByLabel("Основание уничтожения").fill("Истёк срок");
  await dialog.getByLabel("Введите номер протокола П-1").fill("П-1");
  await dialog.getByRole("button", { name: "Уничтожить локальный комплект" }).click();
  await dialog.getByText("Дата акта должна быть позже срока хранения комплекта.").waitFor();
  await dialog.getByLabel("Дата акта").fill("02.12.2026");
  await dialog.getByRole("button", { name: "Уничтожить локальный комплект" }).click();
  await dialog.getByText("Дата акта должна быть не позднее сегодняшнего дня.").waitFor();
  assert.equal(await calls(page, "destroyArchive"), 0);

  await dialog.getByRole("button", { name: "Изменить срок" }).click();
  await dialog.getByLabel("Хранить по дату включительно").fill("31.02.2027");
  await dialog.getByRole("button", { name: "Сохранить срок" }).click();
  await dialog.getByText("Введите корректную дату окончания хранения в формате ДД.ММ.ГГГГ.").waitFor();
  await dialog.getByLabel("Хранить по дату включительно").fill("1.3.2027");
  await dialog.getByRole("button", { name: "Сохранить срок" }).click();
  await dialog.getByText("Срок хранения действует по 01.03.2027 включительно.").waitFor();
  assert.deepEqual((await log(page, "setArchiveRetention"))[0], [
    "setArchiveRetention",
    "s1",
    { until: "2027-03-01", basis: "Приказ" },
  ]);
  assert.equal(await dialog.getByRole("button", { name: "Оформить уничтожение" }).isDisabled(), true);
  await dialog.getByRole("button", { name: "Изменить срок" }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Изменить срок");
  await context.close();
});

test("closing the window asks while a form of the card or a batch dialog holds typed input, not once it is used or closed", async () => {
  const signing = {
    getSignatureStatus: [
      { value: { available: true, name: "КриптоПро", message: "", canSign: true, format: "cades-x-long-type-1" } },
    ],
    getSignatureCertificates: [{ value: { certificates: [], cut: false } }],
  };
  const retention = { until: "2030-12-31", basis: "Приказ 1", actor: "Петров", updatedAt: "2026-12-01T09:00:00Z" };
  const card = (name) => (page) => page.getByRole("dialog").getByRole("button", { name, exact: true }).click();
  const batch = (mode) => async (page) => {
    await select(page, ["s1", "s2"]);
    await page.evaluate((mode) => window.storagePage.batchDialogs.openBatch(mode), mode);
  };
  const fill = (fields) => async (page) => {
    for (const [label, value] of fields) await page.getByRole("dialog").getByLabel(label, { exact: true }).fill(value);
  };
  const press = (name) => (page) => page.getByRole("dialog").getByRole("button", { name, exact: true }).click();
  // Closing a dialog with typed input asks first; the clerk closes it anyway.
  const closeAnyway = (name) => async (page) => {
    await press(name)(page);
    await page.getByRole("alertdialog").getByRole("button", { name: "Закрыть без сохранения" }).click();
  };
  // Each form: how it opens (on the card of s1, unless the case opens a
  // batch dialog), what the clerk types, and how that input ends (used or
  // dropped on purpose), with what shows it ended.
  const cases = [
    {
      name: "the card's «Задать срок», saved",
      entries: [set("s1", "П-1", { retention: null })],
      open: card("Задать срок"),
      type: fill([
        ["Хранить по дату включительно", "31.12.2030"],
        ["Основание срока хранения", "Приказ 1"],
      ]),
      end: press("Сохранить срок"),
      ended: "Срок хранения действует по 31.12.2030 включительно.",
      script: { setArchiveRetention: [{ value: retention }] },
    },
    {
      name: "the card's issue form, the card closed",
      open: card("Оформить выдачу"),
      type: fill([
        ["Получатель", "ООО Ромашка"],
        ["Основание выдачи", "Запрос"],
      ]),
      end: closeAnyway("Закрыть карточку"),
    },
    {
      name: "the card's destruction form, cancelled",
      open: card("Оформить уничтожение"),
      type: fill([["Номер акта", "А-7"]]),
      end: press("Отмена"),
    },
    {
      name: "the card's signing form with a thumbprint typed, cancelled",
      entries: [set("s1", "П-1", { documents: [{ path: "akt.pdf", kind: "scan" }] })],
      script: signing,
      open: async (page) => {
        await page.getByRole("dialog").getByText("КриптоПро доступно.").waitFor();
        await card("Подписать скан")(page);
        await page.getByRole("dialog").getByLabel("Отпечаток сертификата").waitFor();
      },
      type: fill([["Отпечаток сертификата", THUMB_A]]),
      end: press("Отмена"),
    },
    {
      name: "the batch retention dialog, run",
      batch: "retention",
      type: fill([
        ["Хранить по дату включительно", "31.12.2030"],
        ["Основание срока хранения", "Приказ 1"],
      ]),
      end: press("Сохранить срок"),
      ended: "Ошибок: 0.",
      script: { setArchiveRetention: [{ value: retention }, { value: retention }] },
    },
    {
      name: "the batch issue dialog, cancelled",
      batch: "issue",
      type: fill([
        ["Получатель", "Суд"],
        ["Основание выдачи", "Запрос"],
      ]),
      end: closeAnyway("Отмена"),
    },
    {
      name: "the batch destruction dialog, cancelled",
      batch: "destruction",
      type: fill([["Номер акта", "А-8"]]),
      end: closeAnyway("Отмена"),
    },
    {
      name: "bulk signing with a thumbprint typed, cancelled",
      script: signing,
      open: async (page) => {
        await select(page, ["s1"]);
        await page.evaluate(() => window.storagePage.batchDialogs.openBulk());
        await page.getByRole("dialog").getByLabel("Отпечаток сертификата").waitFor();
      },
      type: fill([["Отпечаток сертификата", THUMB_A]]),
      end: closeAnyway("Отмена"),
    },
  ];
  for (const c of cases) {
    const entries = c.entries ?? [set("s1", "П-1"), set("s2", "П-2")];
    const { page, context, errors } = await openJournal(c.script ?? {}, { entries });
    if (c.batch) await batch(c.batch)(page);
    else {
      await openRecord(page, "s1");
      await c.open(page);
    }
    assert.equal(await asksBeforeLeaving(page), false, `${c.name}: opened, nothing typed`);
    await c.type(page);
    assert.equal(await asksBeforeLeaving(page), true, `${c.name}: typed`);
    await c.end(page);
    if (c.ended) await page.getByText(c.ended).first().waitFor();
    assert.equal(await asksBeforeLeaving(page), false, `${c.name}: ended`);
    assert.deepEqual(errors, [], c.name);
    await context.close();
  }
});

test("the retention block reason holds through the last local day in zones on both sides of UTC", async () => {
  // 23:30 local time on 1 and 2 December in each zone, as instants.
  const zones = [
    ["America/New_York", "2026-12-02T04:30:00Z", "2026-12-03T04:30:00Z"],
    ["Asia/Vladivostok", "2026-12-01T13:30:00Z", "2026-12-02T13:30:00Z"],
  ];
  for (const [timezoneId, lastDay, dayAfter] of zones) {
    const entries = [set("s1", "П-1", { retention: { until: "2026-12-01", basis: "x", actor: "", updatedAt: "" } })];
    const { page, context } = await openJournal({}, { entries, timezoneId });
    await page.clock.setSystemTime(new Date(lastDay));
    await openRecord(page, "s1");
    await page.getByRole("dialog").getByText("Срок хранения действует по 01.12.2026 включительно.").waitFor();
    await page.evaluate(() => window.storagePage.recordDialog.close());
    await page.evaluate(() => window.storagePage.batchDialogs.onList("destruction"));
    await page.getByText("Найдено: 0").waitFor();
    await page.clock.setSystemTime(new Date(dayAfter));
    await page.evaluate(() => window.storagePage.batchDialogs.onList("destruction"));
    await numberCell(page, "П-1").waitFor();
    await openRecord(page, "s1");
    await page.getByRole("dialog").getByText("Срок хранения истёк. Доступно уничтожение по акту.").waitFor();
    await context.close();
  }
});

test("issue: a cancelled save keeps the dialog; suggestions work by keys and are asked once", async () => {
  const { page, context } = await openJournal({
    getArchiveFormSuggestions: [
      {
        value: {
          issueRecipient: ["ООО Ромашка", "ООО Лютик", " "],
          issueBasis: ["Запрос"],
          retentionBasis: [],
          destructionBasis: [],
        },
      },
    ],
    exportArchive: [{ value: { path: "" } }, { value: { path: "/tmp/copy.zip", issueId: "i1" } }],
  });
  await openRecord(page, "s1");
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "Оформить выдачу" }).click();
  const recipient = dialog.getByLabel("Получатель");
  const list = page.getByRole("listbox", { name: "Ранее использованные значения" });
  await list.waitFor();
  assert.deepEqual(await list.getByRole("option").allTextContents(), ["ООО Ромашка", "ООО Лютик"]);
  await page.keyboard.press("Escape");
  await list.waitFor({ state: "hidden" });
  assert.equal(await dialog.isVisible(), true, "Escape closed only the list");
  await page.keyboard.press("ArrowUp");
  await list.getByRole("option", { name: "ООО Лютик", selected: true }).waitFor();
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowUp");
  await list.getByRole("option", { name: "ООО Ромашка", selected: true }).waitFor();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  assert.equal(await recipient.inputValue(), "ООО Лютик");
  await recipient.fill("лют");
  assert.deepEqual(await list.getByRole("option").allTextContents(), ["ООО Лютик"]);
  await recipient.fill("ООО Лютик");
  await dialog.getByLabel("Основание выдачи").fill("Запрос 5");
  await dialog.getByRole("checkbox", { name: "Акт" }).uncheck();
  await dialog.getByRole("button", { name: "Сохранить копию ZIP" }).click();
  await dialog.getByText("Выберите хотя бы один документ для выдачи.").waitFor();
  assert.equal(await dialog.getByRole("checkbox", { name: "Техническая запись" }).isDisabled(), true);
  await dialog.getByRole("checkbox", { name: "Весь комплект" }).check();
  assert.equal(await dialog.getByText("Выберите хотя бы один документ для выдачи.").count(), 0);
  await dialog.getByRole("button", { name: "Сохранить копию ZIP" }).click();
  await dialog.getByText("Сохранение копии отменено.").waitFor();
  assert.deepEqual((await log(page, "exportArchive"))[0], [
    "exportArchive",
    "s1",
    { recipient: "ООО Лютик", basis: "Запрос 5" },
  ]);
  assert.equal(await calls(page, "getArchiveFormSuggestions"), 1);
  await dialog.getByRole("button", { name: "Сохранить копию ZIP" }).click();
  await page.getByText("Копия сохранена: /tmp/copy.zip. Выдача зарегистрирована.").waitFor();
  await dialog.waitFor({ state: "hidden" });
  await context.close();
});

test("outside text shows literally everywhere and runs nothing", async () => {
  const entry = set("s1", XSS, {
    title: XSS,
    protocolFields: [{ key: "note", label: XSS, value: XSS }],
    documents: [{ path: XSS, kind: "scan" }],
  });
  const { page, context, errors } = await openJournal(
    {
      getSignatureStatus: [{ value: { available: true, name: XSS, message: "", canSign: true, format: "" } }],
      getSignatureCertificates: [{ value: { certificates: [{ subject: XSS, thumbprint: THUMB_A }], cut: false } }],
      getArchiveFormSuggestions: [
        { value: { issueRecipient: [XSS], issueBasis: [], retentionBasis: [], destructionBasis: [] } },
      ],
    },
    { entries: [entry] },
  );
  await openRecord(page, "s1");
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("heading", { name: `Протокол ${XSS}` }).waitFor();
  await dialog.getByText(`${XSS} доступно.`).waitFor();
  await dialog.getByRole("button", { name: "Подписать скан" }).click();
  await dialog.locator(".ts-control").click();
  await page.locator(".ts-dropdown .option", { hasText: `${XSS} · ${THUMB_A}` }).waitFor();
  await page.keyboard.press("Escape");
  await dialog.getByRole("button", { name: "Оформить выдачу" }).click();
  await page.getByRole("option", { name: XSS }).waitFor();
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator("img[src=x]").count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test("batch destruction: a set without a period blocks the dialog; five sets need the counted confirmation", async () => {
  const five = ["a", "b", "c", "d", "e"].map((id, i) => set(id, `N${i}`));
  five[1] = set("b", "N1", { retention: undefined });
  const { page, context } = await openJournal({}, { entries: five });
  await select(page, ["a", "b", "c"]);
  await page.evaluate(() => window.storagePage.batchDialogs.openBatch("destruction"));
  const dialog = page.getByRole("dialog");
  await dialog.getByText("Снимите отметки с этих комплектов и откройте форму снова.").waitFor();
  await dialog.locator("strong", { hasText: "N1 (версия 1)" }).waitFor();
  assert.equal(
    await dialog.getByRole("listitem").filter({ hasText: "Для уничтожения задайте срок хранения." }).count(),
    1,
  );
  assert.equal(await dialog.getByRole("button", { name: "Уничтожить локальные комплекты" }).isDisabled(), true);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Отмена");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });

  await select(page, ["a", "c", "d", "e"]);
  await page.evaluate(() =>
    window.storagePage.archiveData.entries.push({
      ...window.storagePage.archiveData.entry("a"),
      id: "f",
      number: "N5",
    }),
  );
  await select(page, ["a", "c", "d", "e", "f"]);
  await page.evaluate(() => window.storagePage.batchDialogs.openBatch("destruction"));
  await dialog.getByLabel("Для подтверждения введите «УНИЧТОЖИТЬ 5»").waitFor();
  await context.close();
});

test("batch issue of four: a cancelled folder choice makes no calls and leaves the dialog usable", async () => {
  const four = ["a", "b", "c", "d"].map((id) => set(id, id.toUpperCase()));
  const { page, context } = await openJournal({ chooseDirectory: [{ value: "" }] }, { entries: four });
  await select(page, ["a", "b", "c", "d"]);
  await page.evaluate(() => window.storagePage.batchDialogs.openBatch("issue"));
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("Получатель").fill("Суд");
  await dialog.getByLabel("Основание выдачи").fill("Запрос");
  await dialog.getByRole("button", { name: "Сохранить копии" }).click();
  await dialog.getByText("Выбор папки отменён.").waitFor();
  assert.equal(await calls(page, "exportArchiveToDirectory"), 0);
  assert.equal(await dialog.getByRole("button", { name: "Сохранить копии" }).isEnabled(), true);
  assert.equal(await dialog.getByRole("button", { name: "Отмена" }).isEnabled(), true);
  await context.close();
});

test("batch retention of ten stopped during the third set ends with seven not handled; Escape waits for the run", async () => {
  const ten = Array.from({ length: 10 }, (_, i) => set(`s${i}`, `N${i}`));
  const { page, context } = await openJournal({ setArchiveRetention: [{ hold: true }] }, { entries: ten });
  await select(
    page,
    ten.map((s) => s.id),
  );
  await page.evaluate(() => window.storagePage.batchDialogs.openBatch("retention"));
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("Хранить по дату включительно").fill("01.01.2030");
  await dialog.getByLabel("Основание срока хранения").fill("Приказ");
  await dialog.getByRole("button", { name: "Сохранить срок" }).click();
  const reply = { value: { until: "2030-01-01", basis: "Приказ", actor: "", updatedAt: "" } };
  for (let n = 1; n <= 3; n++) {
    await dialog.getByText(`Обрабатываем комплект ${n} из 10.`).waitFor();
    assert.equal(await calls(page, "setArchiveRetention"), n, "one call at a time");
    if (n === 3) {
      await dialog.getByRole("button", { name: "Остановить после текущего" }).click();
      await dialog.getByRole("button", { name: "Завершаем текущую операцию…" }).waitFor();
      await page.keyboard.press("Escape");
      assert.equal(await dialog.isVisible(), true);
    }
    await page.evaluate((r) => window.__fake.release("setArchiveRetention", r), reply);
  }
  await dialog.getByText("Срок обновлён: 3. Ошибок: 0. Не обработано: 7.").waitFor();
  assert.equal(await calls(page, "setArchiveRetention"), 3);
  assert.equal(await page.evaluate(() => window.storagePage.archiveData.entry("s2").retention.until), "2030-01-01");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Закрыть");
  await context.close();
});

test("a destruction batch stops at its first failure", async () => {
  const three = ["a", "b", "c"].map((id) => set(id, id.toUpperCase()));
  const { page, context } = await openJournal(
    { destroyArchive: [{ value: { kind: "destroyed" } }, { error: "занят" }, { value: { kind: "destroyed" } }] },
    { entries: three },
  );
  await select(page, ["a", "b", "c"]);
  await page.evaluate(() => window.storagePage.batchDialogs.openBatch("destruction"));
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("Номер акта").fill("7");
  await dialog.getByLabel("Основание уничтожения").fill("Срок");
  await dialog.getByLabel("Для подтверждения введите «УНИЧТОЖИТЬ 3»").fill("УНИЧТОЖИТЬ 3");
  await dialog.getByRole("button", { name: "Уничтожить локальные комплекты" }).click();
  await dialog.getByText("Комплекты уничтожены: 1. Ошибок: 1. Не обработано: 1.").waitFor();
  await dialog.getByText("Не удалось уничтожить комплект. Занят").waitFor();
  assert.deepEqual(
    (await log(page, "destroyArchive")).map((e) => [e[1], e[2].confirmNumber, e[2].actDate]),
    [
      ["a", "A", "2026-12-01"],
      ["b", "B", "2026-12-01"],
    ],
  );
  assert.deepEqual(await page.evaluate(() => window.storagePage.archiveData.entries.map((e) => e.id)), ["b", "c"]);
  await context.close();
});

test("bulk signing: a plan must match its counts, nothing to sign keeps the button disabled, results join only with their signature", async () => {
  const scansPlan = (toSign, alreadySigned, scans) => ({
    token: "t1",
    toSign,
    alreadySigned,
    entries: [{ id: "s1", number: "П-1", version: 1, scans }],
  });
  const { page, context } = await openJournal({
    getSignatureStatus: [
      { value: { available: true, name: "", message: "", canSign: true, format: "cades-x-long-type-1" } },
    ],
    getSignatureCertificates: [{ value: { certificates: [{ subject: "Иванов", thumbprint: THUMB_A }], cut: false } }],
    planArchiveScanSigning: [
      { value: scansPlan(2, 0, [{ path: "akt.pdf", status: "ready" }]) },
      { value: scansPlan(0, 1, [{ path: "akt.pdf", status: "alreadySigned" }]) },
      { value: scansPlan(1, 0, [{ path: "akt.pdf", status: "ready" }]) },
    ],
    signArchiveScans: [
      {
        value: {
          signed: 1,
          alreadySigned: 0,
          failed: 1,
          canceled: 0,
          results: [
            {
              entryId: "s1",
              number: "П-1",
              version: 1,
              path: "akt.pdf",
              status: "signed",
              signature: { path: "akt.pdf.sig", kind: "signature", signs: "akt.pdf", format: "cades-x-long-type-1" },
            },
            {
              entryId: "s1",
              number: "П-1",
              version: 1,
              path: "other.pdf",
              status: "failed",
              message: "нет ключа",
              signature: { path: "x.sig", kind: "signature", signs: "akt.pdf", format: "cades-x-long-type-1" },
            },
          ],
        },
      },
    ],
  });
  await select(page, ["s1"]);
  await page.evaluate(() => window.storagePage.batchDialogs.openBatch && window.storagePage.batchDialogs.openBulk());
  const dialog = page.getByRole("dialog");
  await dialog.locator(".ts-control").waitFor();
  await page.evaluate((t) => document.querySelector("dialog[open] select").tomselect.setValue(t), THUMB_A);
  await dialog.getByRole("button", { name: "Проверить список" }).click();
  await dialog
    .getByText("Не удалось подготовить список сканов. Приложение не вернуло список для подтверждения.")
    .waitFor();
  await dialog.getByRole("button", { name: "Проверить список" }).click();
  const confirm = dialog.getByRole("button", { name: "Подписать сканы (0)" });
  await confirm.waitFor();
  assert.equal(await confirm.isDisabled(), true);
  await dialog.getByText("akt.pdf (уже подписан)").waitFor({ state: "attached" });
  await dialog.getByRole("button", { name: "Назад" }).click();
  await dialog.getByRole("button", { name: "Проверить список" }).click();
  await dialog.getByRole("button", { name: "Подписать сканы (1)" }).click();
  await dialog.getByText("Подписано 1. Уже подписано 0. Ошибок 1. Отменено 0.").waitFor();
  assert.deepEqual((await log(page, "signArchiveScans"))[0], ["signArchiveScans", "t1"]);
  const docs = await page.evaluate(() => window.storagePage.archiveData.entry("s1").documents.map((d) => d.path));
  assert.deepEqual(docs, ["akt.pdf", "akt.pdf.sig"]);
  await dialog.getByRole("button", { name: "Закрыть" }).waitFor();
  await context.close();
});

// The signing tool hangs (waiting for a PIN, say): the calls are held.
const hangingSigning = {
  getSignatureStatus: [
    { value: { available: true, name: "КриптоПро", message: "", canSign: true, format: "cades-x-long-type-1" } },
  ],
  getSignatureCertificates: [{ value: { certificates: [], cut: false } }],
  signArchiveScan: [{ hold: true }],
  planArchiveScanSigning: [
    {
      value: {
        token: "t1",
        toSign: 1,
        alreadySigned: 0,
        entries: [{ id: "s1", number: "П-1", version: 1, scans: [{ path: "akt.pdf", status: "ready" }] }],
      },
    },
  ],
  signArchiveScans: [{ hold: true }],
  cancelArchiveSigning: [{ value: null }],
};

test("a card's signing that hangs is stopped by «Отмена»", async () => {
  const { page, context, errors } = await openJournal(hangingSigning);
  // «Отмена» stays live and asks the service to stop the tool.
  await openRecord(page, "s1");
  const dialog = page.getByRole("dialog");
  await dialog.getByText("КриптоПро доступно.").waitFor();
  await dialog.getByRole("button", { name: "Подписать скан" }).click();
  await dialog.getByLabel("Отпечаток сертификата").fill(THUMB_B);
  await dialog.getByRole("button", { name: "Подписать", exact: true }).click();
  await page.waitForFunction(() => window.__fake.pending.some((p) => p.name === "signArchiveScan"));
  const stop = dialog.getByRole("button", { name: "Отмена" });
  assert.equal(await dialog.getByRole("button", { name: "Подписать", exact: true }).isDisabled(), true);
  assert.equal(await stop.isDisabled(), false, "the stop stays live while the tool hangs");
  await stop.click();
  await dialog.getByText("Останавливаем подписание.").waitFor();
  assert.equal(await calls(page, "cancelArchiveSigning"), 1);
  assert.equal(await stop.isDisabled(), true, "asked once");
  await page.evaluate(() => window.__fake.release("signArchiveScan", { error: "подписание остановлено" }));
  await dialog.getByText("Не удалось подписать скан. Подписание остановлено").waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Подписать", exact: true }).isDisabled(), false);
  assert.deepEqual(errors, []);
  await context.close();
});

test("a bulk signing that hangs is stopped by «Остановить»", async () => {
  const { page, context, errors } = await openJournal(hangingSigning);
  const dialog = page.getByRole("dialog");
  await select(page, ["s1"]);
  await page.evaluate(() => window.storagePage.batchDialogs.openBulk());
  await dialog.getByLabel("Отпечаток сертификата").fill(THUMB_B);
  await dialog.getByRole("button", { name: "Проверить список" }).click();
  await dialog.getByRole("button", { name: "Подписать сканы (1)" }).click();
  await page.waitForFunction(() => window.__fake.pending.some((p) => p.name === "signArchiveScans"));
  const halt = dialog.getByRole("button", { name: "Остановить" });
  assert.equal(await halt.isDisabled(), false);
  await halt.click();
  await dialog.getByText("Останавливаем подписание. Оставшиеся сканы подписаны не будут.").waitFor();
  assert.equal(await calls(page, "cancelArchiveSigning"), 1);
  await page.evaluate(() =>
    window.__fake.release("signArchiveScans", {
      value: {
        signed: 0,
        alreadySigned: 0,
        failed: 0,
        canceled: 1,
        results: [{ entryId: "s1", number: "П-1", version: 1, path: "akt.pdf", status: "canceled" }],
      },
    }),
  );
  await dialog.getByText("Подписано 0. Уже подписано 0. Ошибок 0. Отменено 1.").waitFor();
  await dialog.getByRole("button", { name: "Закрыть" }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("the batch menu works by keys alone", async () => {
  const { page, context } = await openJournal({});
  const menuButton = page.getByRole("button", { name: "Меню" });
  await menuButton.focus();
  await page.keyboard.press("ArrowDown");
  const menu = page.getByRole("menu");
  await menu.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Подписать выбранные");
  assert.equal(await menu.getByRole("menuitem", { name: "Подписать выбранные" }).getAttribute("aria-disabled"), "true");
  await page.keyboard.press("ArrowUp");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Показать список на уничтожение");
  await page.keyboard.press("Home");
  await page.keyboard.press("End");
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "hidden" });
  assert.equal(await menuButton.evaluate((el) => el === document.activeElement), true);
  await select(page, ["s1"]);
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("Enter");
  await page.getByText("На подписание", { exact: true }).waitFor();
  await menuButton.focus();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await page.getByRole("dialog").getByRole("heading", { name: "Указать срок хранения" }).waitFor();
  await context.close();
});

test("at 1120×740 the card's issue form, the batch dialog, the columns panel and untitled fields read whole", async () => {
  const fields = [
    { key: "pdate", value: "2026-01-05" },
    { key: "status", value: "15" },
    { key: "ltp", value: "12" },
    { key: "xyz", value: "поле без названия" },
    ...Array.from({ length: 12 }, (_, i) => ({ key: `f${i}`, label: `Поле ${i}`, value: `значение ${i}` })),
  ];
  const two = [set("s1", "П-1", { protocolFields: fields }), set("s2", "П-2", { protocolFields: fields })];
  const { page, context, errors } = await openJournal({}, { entries: two });
  await page.setViewportSize({ width: 1120, height: 740 });
  // What part of `node` the dialog's scroll area shows: "whole", "none" or "cut".
  const shown = (node) =>
    node.evaluate((n) => {
      const body = n.closest(".dialog-body").getBoundingClientRect();
      const b = n.getBoundingClientRect();
      if (b.top >= body.top - 1 && b.bottom <= body.bottom + 1) return "whole";
      return b.bottom <= body.top || b.top >= body.bottom ? "none" : "cut";
    });

  await openRecord(page, "s1");
  const dialog = page.getByRole("dialog");
  // Untitled fields: a known key reads as its title, another shows its key apart.
  await dialog.getByText("Дата протокола", { exact: true }).waitFor();
  await dialog.getByText("Тип лифта", { exact: true }).waitFor();
  assert.equal(await dialog.locator("dt", { hasText: /^xyz$/ }).getAttribute("class"), "raw-key");
  assert.equal(await dialog.locator("dt", { hasText: /^(pdate|status|ltp)$/ }).count(), 0);

  await dialog.getByRole("button", { name: "Оформить выдачу" }).click();
  const form = dialog.locator("form.dialog-form");
  await form.waitFor();
  // One scroll area: the form lies in the card's body, whose scroll shows it;
  // its buttons stand in the card's footer, always in view.
  assert.equal(await form.evaluate((f) => f.parentElement.classList.contains("dialog-body")), true);
  const save = dialog.locator(".dialog-footer").getByRole("button", { name: "Сохранить копию ZIP" });
  const inWindow = (node) =>
    node.evaluate((n) => {
      const b = n.getBoundingClientRect();
      const hit = n.contains(document.elementFromPoint(b.left + b.width / 2, b.bottom - 2));
      return hit && b.top >= 0 && b.bottom <= window.innerHeight ? "whole" : "cut";
    });
  for (const name of ["Задать срок", "Изменить срок", "Оформить уничтожение"]) {
    const b = dialog.getByRole("button", { name, exact: true });
    if (await b.count()) assert.notEqual(await shown(b), "cut", `${name} is cut by the form`);
  }
  assert.equal(await inWindow(save), "whole");
  assert.equal(await shown(dialog.getByLabel("Получатель")), "whole");
  // A refused save shows its line, and the buttons stay in view.
  await save.click();
  const error = form.locator(".form-error:not([hidden])");
  await error.waitFor();
  assert.equal(await shown(error), "whole");
  assert.equal(await inWindow(save), "whole");
  await dialog.getByRole("button", { name: "Закрыть карточку" }).click();
  await dialog.waitFor({ state: "hidden" });

  // The columns panel's buttons stand on one row; untitled fields there too.
  await page.getByRole("button", { name: "Столбцы" }).click();
  const actions = page.locator(".grid-panel-actions");
  await actions.waitFor();
  const tops = await actions
    .locator("button")
    .evaluateAll((bs) => bs.map((b) => Math.round(b.getBoundingClientRect().top)));
  assert.equal(new Set(tops).size, 1, `the panel's buttons stand at ${tops}`);
  await page.locator(".grid-panel").getByText("Тип лифта", { exact: true }).waitFor();
  assert.equal(await page.locator(".grid-panel .grid-raw-name", { hasText: /^xyz$/ }).count(), 1);
  await actions.getByRole("button", { name: "Отмена" }).click();

  // The batch dialog: the list of sets stands apart from the first label.
  await select(page, ["s1", "s2"]);
  await page.evaluate(() => window.storagePage.batchDialogs.openBatch("issue"));
  const batch = page.getByRole("dialog");
  const summary = batch.getByText("Выбрано комплектов: 2");
  await summary.waitFor();
  const gap = await batch.evaluate((d) => {
    const s = d.querySelector(".batch-sets").getBoundingClientRect();
    const label = [...d.querySelectorAll("label")].find((l) => l.textContent.startsWith("Получатель"));
    return label.getBoundingClientRect().top - s.bottom;
  });
  assert.ok(gap >= 8, `the set list and «Получатель» are ${gap} px apart`);
  assert.deepEqual(errors, []);
  await context.close();
});
