// The settings screen and the backup profile editors over a scripted
// `storageBackend`: notes, transfer availability, the request a save sends,
// the checks that stop a save, background switching, key tools and the
// masking of typed secrets.
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";

import { hostAndBrowser, installFakeBackend } from "./harness.mjs";

// The maker's domain the pages were built with (CTest passes the build
// setting; a manual run reads its default).
const DOMAIN =
  process.env.VELTRIN_WEB_DOMAIN ||
  /set\(VELTRIN_WEB_DOMAIN\s+"([^"]*)"/.exec(
    fs.readFileSync(new URL("../../cmake/BuildSettings.cmake", import.meta.url), "utf8"),
  )[1];

const env = hostAndBrowser();

const savedProfile = {
  id: "p1",
  serverUrl: "https://lab1.example",
  outputDir: "/backups/lab1",
  keyStored: true,
  scheduleTime: "03:00",
  networkLogin: "",
  networkPasswordStored: false,
};

const combined = {
  edition: "combined",
  fontSize: 14,
  archiveEnabled: true,
  backupEnabled: true,
  archiveServer: `https://lab.${DOMAIN}`,
  archiveKeyStored: true,
  archiveFolder: "",
  archiveSignatureMethod: "veltrin",
  archiveCryptoServer: "",
  archiveTspUrl: "",
  backupProfiles: [savedProfile],
};

const off = { value: { supported: true, enabled: false } };

function script(over = {}) {
  return {
    getSettings: [{ value: combined }],
    getBackupPlatformStatus: [{ value: { supportsSMB: true } }],
    getBackground: [off],
    getBackupProfileBackground: [off],
    saveSettings: [{ value: combined }],
    checkBackupConnection: [{ value: null }],
    readBackupSetupKey: [{ value: "https://lab2.example" }],
    chooseDirectory: [{ value: "/srv/выбранная" }],
    ...over,
  };
}

async function openSettings(over, settings) {
  const context = await env.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  const consoleLines = [];
  page.on("pageerror", (err) => errors.push(err.message));
  page.on("console", (msg) => consoleLines.push(msg.text()));
  const s = script(over);
  if (settings) s.getSettings = [{ value: settings }];
  await installFakeBackend(page, s);
  await page.goto(`${env.host.url}#settings`);
  await page.getByRole("heading", { name: "Настройки", exact: true }).waitFor();
  return { page, context, errors, consoleLines };
}

const log = (page, name) =>
  page.evaluate((n) => window.__fake.log.filter((e) => e[0] === n).map((e) => e.slice(1)), name);
const field = (page, name) => page.locator(`#settings-form [name="${name}"]`);
const formError = (page) => page.locator("#settings-form > .form-body > .save-area .form-error");
const editor = (page, id) => page.locator(`.profile-editor[data-profile="${id}"]`);

test("the archive notes and the transfer availability follow the typed address and folder", async () => {
  const { page, context, errors } = await openSettings();
  const note = page.getByText("Код сохранён. Оставьте поле пустым, чтобы сохранить текущий код.");
  await note.waitFor();
  // A bare name normalises to the stored host with the maker's domain.
  await field(page, "archiveServer").fill("LAB");
  await note.waitFor();
  await field(page, "archiveServer").fill("lab.other.example");
  await page.getByText("При смене адреса укажите код доступа для этого сервера.").waitFor();
  await field(page, "archiveServer").fill(`https://lab.${DOMAIN}/`);
  await note.waitFor();

  const exportButton = page.getByRole("button", { name: "Экспортировать архив" });
  assert.equal(await exportButton.getAttribute("aria-disabled"), "false");
  await field(page, "archiveFolder").fill("/srv/другая");
  await page.getByText("Сохраните настройки архива перед переносом.").waitFor();
  assert.equal(await exportButton.getAttribute("aria-disabled"), "true");
  assert.equal(await page.getByRole("button", { name: "Импортировать архив" }).getAttribute("aria-disabled"), "true");
  await exportButton.click({ force: true });
  assert.deepEqual(await log(page, "exportArchiveTransfer"), []);
  await field(page, "archiveFolder").fill("");
  await page.getByText("Сохраните настройки архива перед переносом.").waitFor({ state: "hidden" });
  assert.equal(await exportButton.getAttribute("aria-disabled"), "false");
  assert.deepEqual(errors, []);
  await context.close();
});

test("the archive transfer: pending text, result, a cancelled import dialog, a result off screen goes to the notice bar", async () => {
  const { page, context } = await openSettings({
    exportArchiveTransfer: [{ hold: true }],
    importArchiveTransfer: [{ value: { path: "", records: 0 } }],
  });
  const save = page.getByRole("button", { name: "Сохранить настройки" });
  await page.getByRole("button", { name: "Экспортировать архив" }).click();
  await page.getByText("Экспорт архива выполняется.").waitFor();
  assert.equal(await save.getAttribute("aria-disabled"), "true");
  await page.evaluate(() =>
    window.__fake.release("exportArchiveTransfer", { value: { path: "/srv/<b>пакет</b>.zip", records: 2 } }),
  );
  await page.getByText("Пакет архива сохранён. Комплектов в пакете 2.").waitFor();
  await page.getByText("/srv/<b>пакет</b>.zip").waitFor();
  assert.equal(await save.getAttribute("aria-disabled"), "false");

  await page.getByRole("button", { name: "Импортировать архив" }).click();
  const dialog = page.getByRole("dialog", { name: "Импорт архива" });
  await dialog.getByRole("button", { name: "Отмена" }).click();
  assert.equal(await page.evaluate(() => window.__fake.calls("importArchiveTransfer")), 0);

  await page.getByRole("button", { name: "Экспортировать архив" }).click();
  await page.evaluate(() => {
    window.location.hash = "#backup";
  });
  await page.getByRole("heading", { name: "Резервное копирование", exact: true }).waitFor();
  await page.evaluate(() => window.__fake.release("exportArchiveTransfer", { error: "диск заполнен" }));
  await page
    .locator('.notice-bar[data-tone="error"]')
    .getByText("Не удалось экспортировать архив. Диск заполнен")
    .waitFor();
  await context.close();
});

test("an import that kept folders it did not make says so beside its result", async () => {
  const kept = "/srv/архив/.veltrin-transfer-" + "a".repeat(32);
  const { page, context } = await openSettings({
    importArchiveTransfer: [{ value: { path: "/srv/пакет.zip", records: 3, kept: [kept] } }],
  });
  await page.getByRole("button", { name: "Импортировать архив" }).click();
  await page.getByRole("dialog", { name: "Импорт архива" }).getByRole("button", { name: "Выбрать ZIP" }).click();
  await page
    .getByText(
      "Архив импортирован. Восстановлено комплектов 3. Оставлены на месте папки с временным именем, которые не " +
        `создавала эта программа: ${kept}.`,
    )
    .waitFor();
  await context.close();
});

test("the method local hides the crypto server fields and a typed crypto code is not sent", async () => {
  const { page, context } = await openSettings();
  const choose = (value) =>
    page.evaluate((v) => document.querySelector('[name="archiveSignatureMethod"]').tomselect.setValue(v), value);
  await choose("custom");
  await field(page, "archiveCryptoServer").fill("https://crypto.example");
  await page.getByText("Для нового адреса укажите его код доступа.").waitFor();
  await field(page, "archiveCryptoServerAccessCode").fill("CS-SECRET");
  await choose("local");
  assert.equal(await field(page, "archiveCryptoServer").isVisible(), false);
  assert.equal(await field(page, "archiveCryptoServerAccessCode").isDisabled(), true);
  await field(page, "archiveTspUrl").fill(" http://tsp.example/tsp ");
  await page.getByRole("button", { name: "Сохранить настройки" }).click();
  await page.getByText("Настройки сохранены.").waitFor();
  const [[request]] = await log(page, "saveSettings");
  assert.equal(request.archiveSignatureMethod, "local");
  assert.equal(request.archiveTspUrl, "http://tsp.example/tsp");
  assert.equal(request.archiveCryptoServer, "");
  assert.equal(Object.hasOwn(request, "archiveCryptoServerAccessCode"), false);
  assert.equal(Object.hasOwn(request, "archiveAccessCode"), false);
  assert.deepEqual(request.archivePolicy, {
    archiveProtocol: true,
    archiveAct: true,
    archiveProtocolScans: true,
    archiveActScans: true,
    retentionAmount: 3,
    retentionUnit: "years",
    retentionStart: "approved",
  });
  assert.deepEqual(request.backupProfiles, [
    { id: "p1", serverUrl: "https://lab1.example", outputDir: "/backups/lab1", scheduleTime: "03:00" },
  ]);
  await context.close();
});

test("checks that stop a save before any call", async () => {
  const cases = [
    [
      "2.5 years",
      async (page) => field(page, "archiveRetentionAmount").fill("2.5"),
      "Введите целое число.",
      "archiveRetentionAmount",
    ],
    [
      "zero years",
      async (page) => field(page, "archiveRetentionAmount").fill("0"),
      "Укажите значение не меньше 1.",
      "archiveRetentionAmount",
    ],
    [
      "no module",
      async (page) => {
        await field(page, "archiveEnabled").uncheck();
        await field(page, "backupEnabled").uncheck();
      },
      "Выберите хотя бы один модуль.",
      "archiveEnabled",
    ],
    [
      "a new editor with only a folder",
      async (page) => {
        await page.getByRole("button", { name: "Добавить сервер" }).click();
        await editor(page, "").locator('[name="backupFolder"]').fill("/backups/new");
      },
      "Вставьте ключ установки Harbrix для нового подключения.",
      "setupKey",
    ],
  ];
  for (const [name, act, text, focused] of cases) {
    const { page, context } = await openSettings();
    await act(page);
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    await formError(page).filter({ hasText: text }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.name), focused, name);
    assert.deepEqual(await log(page, "saveSettings"), [], name);
    await context.close();
  }
});

test("a blank new editor is dropped, a typed key is checked first and sent, passwords are empty after the save", async () => {
  const { page, context } = await openSettings();
  await page.getByRole("button", { name: "Добавить сервер" }).click();
  await editor(page, "p1").locator('[name="setupKey"]').fill(" KEY-NEW ");
  await editor(page, "p1").getByText("lab2.example").first().waitFor();
  await page.getByRole("button", { name: "Сохранить настройки" }).click();
  await page.getByText("Настройки сохранены.").waitFor();
  assert.deepEqual(await log(page, "checkBackupConnection"), [["p1", "", "KEY-NEW"]]);
  const [[request]] = await log(page, "saveSettings");
  assert.deepEqual(request.backupProfiles, [
    { id: "p1", serverUrl: "", outputDir: "/backups/lab1", scheduleTime: "03:00", accessCode: "KEY-NEW" },
  ]);
  assert.deepEqual(
    await page.locator('input[type="password"]').evaluateAll((els) => els.map((e) => e.value).filter(Boolean)),
    [],
  );
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Сохранить настройки");
  await context.close();
});

test("a save error goes when the server it was about leaves the form", async () => {
  const { page, context } = await openSettings({
    saveSettings: [{ error: "резервное копирование, профиль 2: папка недоступна" }],
  });
  await page.getByRole("button", { name: "Добавить сервер" }).click();
  const added = page.locator(".profile-editor").last();
  await added.locator('[name="setupKey"]').fill("KEY-NEW");
  await added.getByText("lab2.example").first().waitFor();
  await page.getByRole("button", { name: "Сохранить настройки" }).click();
  await formError(page).filter({ hasText: "профиль 2: папка недоступна" }).waitFor();
  await added.getByRole("button", { name: "Удалить сервер" }).click();
  assert.equal(await formError(page).textContent(), "");
  await context.close();
});

test("a refused connection check stops the save with the key masked and focus on it", async () => {
  const key = "KEY-REFUSED-311";
  const { page, context } = await openSettings({ checkBackupConnection: [{ error: `код ${key} отклонён` }] });
  const keyField = editor(page, "p1").locator('[name="setupKey"]');
  await keyField.fill(key);
  await editor(page, "p1").getByText("lab2.example").first().waitFor();
  await page.getByRole("button", { name: "Сохранить настройки" }).click();
  await formError(page)
    .filter({ hasText: "Подключение к «lab2.example» не подтверждено. код •••• отклонён" })
    .waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.name), "setupKey");
  assert.deepEqual(await log(page, "saveSettings"), []);
  await context.close();
});

test("a background reply that keeps its state is reported", async () => {
  const { page, context } = await openSettings({ setBackground: [{ value: { supported: true, enabled: false } }] });
  const block = page.locator(".archive-section .background-block");
  const toggle = block.getByRole("button", { name: "Включить фоновое задание" });
  await toggle.waitFor();
  await toggle.click();
  await block.getByText("Система вернула прежнее состояние фонового задания.").waitFor();
  assert.deepEqual(await log(page, "setBackground"), [["archive", true]]);
  await context.close();
});

test("a save disables the whole form; a failed one masks typed secrets and keeps the values; secrets leak nowhere", async () => {
  const code = "ARCH-CODE-4417";
  const key = "SETUP-KEY-9921";
  const { page, context, consoleLines } = await openSettings({
    saveSettings: [{ hold: true }],
    readBackupSetupKey: [{ value: "https://lab2.example" }, { error: `ключ ${key}Z не читается` }],
  });
  await field(page, "archiveAccessCode").fill(code);
  const keyField = editor(page, "p1").locator('[name="setupKey"]');
  await keyField.fill(key);
  await editor(page, "p1").getByText("lab2.example").first().waitFor();
  await page.getByRole("button", { name: "Сохранить настройки" }).click();
  await page.waitForFunction(() => window.__fake.calls("saveSettings") === 1);
  const bodyDisabled = () =>
    page.evaluate(() => document.querySelector("#settings-form > fieldset.form-body").disabled);
  assert.equal(await bodyDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Сохранить настройки" }).isDisabled(), true);
  await page.evaluate(
    ([c, k]) => window.__fake.release("saveSettings", { error: `отказ: код ${c}, ключ ${k}` }),
    [code, key],
  );
  await formError(page).filter({ hasText: "Не удалось сохранить настройки. Отказ: код ••••, ключ ••••" }).waitFor();
  assert.equal(await bodyDisabled(), false);
  assert.equal(await field(page, "archiveAccessCode").inputValue(), code);
  assert.equal(await keyField.inputValue(), key);

  // A failed key read masks the key too.
  await keyField.fill(`${key}Z`);
  await editor(page, "p1").getByText("Не удалось прочитать ключ установки. Ключ •••• не читается").waitFor();
  assert.equal(await keyField.getAttribute("aria-invalid"), "true");

  const leaks = await page.evaluate(
    (secrets) => {
      const places = {
        dom: document.documentElement.outerHTML,
        local: JSON.stringify({ ...localStorage }),
        session: JSON.stringify({ ...sessionStorage }),
        text: document.body.innerText,
      };
      return Object.entries(places)
        .filter(([, v]) => secrets.some((s) => v.includes(s)))
        .map(([k]) => k);
    },
    [code, key],
  );
  assert.deepEqual(leaks, []);
  assert.deepEqual(
    consoleLines.filter((line) => line.includes(code) || line.includes(key)),
    [],
  );
  await context.close();
});

test("key tools: an over-long clipboard text, a cleared key, the network group and a changed time", async () => {
  const long = "K".repeat(16385);
  const { page, context } = await openSettings({ readClipboardText: [{ value: long }] });
  const ed = editor(page, "p1");
  const keyField = ed.locator('[name="setupKey"]');
  await keyField.fill("typed-by-hand");
  await ed.getByText("lab2.example").first().waitFor();
  await ed.getByRole("button", { name: "Вставить" }).click();
  await ed.getByText("Текст слишком длинный. Скопируйте только ключ установки Harbrix.").waitFor();
  assert.equal(await keyField.inputValue(), "typed-by-hand");

  // Clearing the key brings the saved server back in the output and the heading.
  await keyField.fill("");
  assert.equal(await ed.locator("output").textContent(), "lab1.example");
  assert.equal(await ed.locator("h3").textContent(), "lab1.example");

  // Two leading backslashes make a network folder.
  const folder = ed.locator('[name="backupFolder"]');
  const group = ed.getByRole("group", { name: "Доступ к сетевой папке" });
  await folder.fill("\\\\srv\\share");
  await group.waitFor();
  await ed.locator('[name="networkLogin"]').fill("lab\\user");
  await ed.locator('[name="networkPassword"]').fill("smb-pass");
  await folder.fill("\\srv\\share");
  await group.waitFor({ state: "hidden" });

  // A changed time makes switching the task on unavailable until saved.
  await folder.fill("/backups/lab1");
  const toggle = ed.getByRole("button", { name: "Включить фоновое задание" });
  assert.equal(await toggle.getAttribute("aria-disabled"), "false");
  await ed.locator('[name="scheduleTime"]').fill("04:30");
  assert.equal(await toggle.getAttribute("aria-disabled"), "true");
  await ed
    .getByText("Сначала сохраните ключ установки, папку и расписание резервного копирования.", { exact: false })
    .waitFor();

  await folder.fill("\\srv\\share");
  await page.getByRole("button", { name: "Сохранить настройки" }).click();
  await page.getByText("Настройки сохранены.").waitFor();
  const [[request]] = await log(page, "saveSettings");
  assert.deepEqual(request.backupProfiles, [
    { id: "p1", serverUrl: "https://lab1.example", outputDir: "\\srv\\share", scheduleTime: "04:30" },
  ]);
  await context.close();
});

test("the previous product's transfer: no offer when every profile is added and the schedule is off, the import, unsaved changes", async () => {
  const preview = {
    available: true,
    revision: "ab".repeat(32),
    scheduleEnabled: false,
    scheduleTime: "02:00",
    profiles: [{ serverUrl: "https://lab1.example", outputDir: "/backups/lab1", alreadyExists: true }],
    imported: 0,
    scheduleTransferred: false,
  };
  const cases = [
    ["all added, schedule off", preview, false],
    ["schedule on", { ...preview, scheduleEnabled: true }, true],
  ];
  for (const [name, answer, offered] of cases) {
    const { page, context } = await openSettings({
      getBackupPlatformStatus: [{ value: { supportsSMB: true, legacyImportAvailable: true, canUseSystem: true } }],
      previewLegacyBackup: [{ value: answer }],
      importLegacyBackup: [{ value: { ...answer, imported: 1, scheduleTransferred: true } }],
    });
    const opener = page.getByRole("button", { name: "Перенести настройки прежнего Harbrix" });
    await opener.click();
    const dialog = page.getByRole("dialog", { name: "Перенос прежнего Harbrix" });
    await dialog.waitFor();
    await dialog.getByText("Уже добавлен").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Перенести" }).count(), offered ? 1 : 0, name);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Закрыть");
    if (offered) {
      await dialog.getByRole("button", { name: "Перенести" }).click();
      await page.getByText("Перенесено подключений: 1. Расписание перенесено.").waitFor();
      assert.deepEqual(await log(page, "importLegacyBackup"), [[answer.revision]]);
      assert.equal(await page.evaluate(() => window.__fake.calls("getSettings")), 2);
      assert.equal(await dialog.count(), 0);
    } else {
      await dialog.getByRole("button", { name: "Закрыть" }).click();
      assert.equal(
        await page.evaluate(() => document.activeElement?.textContent),
        "Перенести настройки прежнего Harbrix",
      );
      // Unsaved changes come first.
      await field(page, "archiveFolder").fill("/srv/новая");
      await opener.click();
      await formError(page).filter({ hasText: "Сохраните изменения настроек перед переносом." }).waitFor();
      assert.equal(await page.evaluate(() => window.__fake.calls("previewLegacyBackup")), 1);
    }
    await context.close();
  }
});

test("the module choice saves like the settings form; the first-backup screen can wait and come back", async () => {
  const none = { ...combined, archiveEnabled: false, backupEnabled: false, backupProfiles: [] };
  const chosen = { ...none, backupEnabled: true };
  const context = await env.browser.newContext();
  const page = await context.newPage();
  await installFakeBackend(page, script({ getSettings: [{ value: none }], saveSettings: [{ value: chosen }] }));
  await page.goto(env.host.url);
  await page.getByRole("heading", { name: "Что будет хранить Veltrin" }).waitFor();
  await page.getByRole("button", { name: "Продолжить" }).click();
  await page.getByText("Выберите хотя бы один модуль.").waitFor();
  assert.deepEqual(await log(page, "saveSettings"), []);
  await field(page, "backupEnabled").check();
  await page.getByRole("button", { name: "Продолжить" }).click();
  await page.getByText("Добавьте сервер Veltrin в настройках резервного копирования.").waitFor();
  const [[request]] = await log(page, "saveSettings");
  assert.equal(request.archiveEnabled, false);
  assert.equal(request.backupEnabled, true);
  assert.deepEqual(request.backupProfiles, []);
  assert.equal(request.archiveServer, combined.archiveServer);
  await context.close();

  const first = await env.browser.newContext();
  const p2 = await first.newPage();
  await installFakeBackend(
    p2,
    script({ getSettings: [{ value: { edition: "backup", fontSize: 14, backupProfiles: [] } }] }),
  );
  await p2.goto(`${env.host.url}#backup`);
  await p2.getByRole("heading", { name: "Подключите первый сервер" }).waitFor();
  await p2.waitForFunction(() => document.activeElement?.name === "setupKey");
  await p2.getByRole("button", { name: "Позже" }).click();
  await p2.getByText("Нет подключённых серверов.").waitFor();
  await p2.getByRole("button", { name: "Добавить сервер" }).click();
  await p2.getByRole("heading", { name: "Подключите первый сервер" }).waitFor();
  await first.close();
});

test("Настроить подключение opens the settings with focus in that profile's editor", async () => {
  const unready = { id: "p2", serverUrl: "", outputDir: "", keyStored: false, scheduleTime: "03:00" };
  const { page, context } = await openSettings(
    { getBackupProfileStatus: [{ value: { state: "unconfigured", message: "Нет ключа." } }] },
    { ...combined, backupProfiles: [savedProfile, unready] },
  );
  await page.evaluate(() => {
    window.location.hash = "#backup";
  });
  await page.getByRole("link", { name: "Настроить подключение" }).click();
  await page.getByRole("heading", { name: "Настройки", exact: true }).waitFor();
  await page.waitForFunction(
    () =>
      document.activeElement?.closest('.profile-editor[data-profile="p2"]') &&
      document.activeElement.name === "setupKey",
  );
  await context.close();
});

test("what was typed stays on the form when the clerk leaves it unsaved and comes back, until a save", async () => {
  const { page, context, errors } = await openSettings({
    saveSettings: [{ error: "архив не ответил" }, { value: combined }],
  });
  const rail = (name) => page.locator("#app-shell").getByRole("link", { name, exact: true });
  const away = async () => {
    await rail("Резервное копирование").click();
    await page.getByRole("heading", { name: "Резервное копирование" }).first().waitFor();
    await rail("Настройки").click();
    await page.getByRole("heading", { name: "Настройки", exact: true }).waitFor();
  };
  // A new server with its key and folder, and the archive's address and code.
  await page.getByRole("button", { name: "Добавить сервер" }).click();
  await editor(page, "").locator('[name="setupKey"]').fill("KEY-NEW-1");
  await editor(page, "").locator('[name="backupFolder"]').fill("/backups/new");
  await field(page, "archiveServer").fill("archive.example");
  await field(page, "archiveAccessCode").fill("code-typed");
  await away();
  assert.equal(await editor(page, "").locator('[name="setupKey"]').inputValue(), "KEY-NEW-1");
  assert.equal(await editor(page, "").locator('[name="backupFolder"]').inputValue(), "/backups/new");
  assert.equal(await field(page, "archiveServer").inputValue(), "archive.example");
  assert.equal(await field(page, "archiveAccessCode").inputValue(), "code-typed");
  // The form works as before: its drop-downs and its save.
  assert.equal((await page.locator("#settings-form .ts-wrapper").count()) > 0, true);

  // A refused save keeps the values, and so does leaving after it.
  await editor(page, "").locator('[name="setupKey"]').fill("");
  await editor(page, "").locator('[name="backupFolder"]').fill("");
  await page.getByRole("button", { name: "Сохранить настройки" }).click();
  await formError(page).filter({ hasText: "архив не ответил" }).waitFor();
  await away();
  assert.equal(await field(page, "archiveServer").inputValue(), "archive.example");
  assert.equal(await field(page, "archiveAccessCode").inputValue(), "code-typed");
  assert.equal(await page.getByRole("button", { name: "Сохранить настройки" }).isEnabled(), true);

  // Once saved, the screen shows the saved settings again.
  await page.getByRole("button", { name: "Сохранить настройки" }).click();
  await page.getByText("Настройки сохранены.").waitFor();
  await away();
  assert.equal(await field(page, "archiveServer").inputValue(), `lab.${DOMAIN}`);
  assert.equal(await field(page, "archiveAccessCode").inputValue(), "");
  assert.deepEqual(errors, []);
  await context.close();
});

test("the first-backup screen keeps a typed key and folder while the clerk looks at the settings", async () => {
  const context = await env.browser.newContext();
  const page = await context.newPage();
  await installFakeBackend(
    page,
    script({ getSettings: [{ value: { edition: "backup", fontSize: 14, backupProfiles: [] } }] }),
  );
  await page.goto(`${env.host.url}#backup`);
  await page.getByRole("heading", { name: "Подключите первый сервер" }).waitFor();
  await page.locator('[name="setupKey"]').fill("KEY-FIRST");
  await page.locator('[name="backupFolder"]').fill("/backups/first");
  await page.locator("#app-shell").getByRole("link", { name: "Настройки", exact: true }).click();
  await page.getByRole("heading", { name: "Настройки", exact: true }).waitFor();
  await page.locator("#app-shell").getByRole("link", { name: "Резервное копирование", exact: true }).click();
  await page.getByRole("heading", { name: "Подключите первый сервер" }).waitFor();
  assert.equal(await page.locator('[name="setupKey"]').inputValue(), "KEY-FIRST");
  assert.equal(await page.locator('[name="backupFolder"]').inputValue(), "/backups/first");
  await context.close();
});
