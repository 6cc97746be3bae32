// The backup screen over a scripted `storageBackend`: cards from the flat
// fields and the module-wide fallbacks, single runs and their notices, the
// group run's skip rules, and the progress of a running status on the page
// clock.
import assert from "node:assert/strict";
import { test } from "node:test";

import { hostAndBrowser, installFakeBackend, until } from "./harness.mjs";

const env = hostAndBrowser();

const off = { value: { supported: true, enabled: false } };
const idle = { value: { state: "success", message: "Копия готова." } };
const result = (db, extra = {}) => ({
  downloaded: 3,
  files: 10,
  databaseBackup: db,
  unverifiedFiles: 0,
  portableFiles: 0,
  ...extra,
});

function profile(n, ready = true) {
  return {
    id: `p${n}`,
    serverUrl: `https://lab${n}.example`,
    outputDir: ready ? `/backups/${n}` : "",
    keyStored: ready,
    scheduleTime: "03:00",
  };
}

async function openBackup(script, { clock } = {}) {
  const context = await env.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  if (clock) {
    // Installed a minute early: a slow machine cannot run past the pause.
    await page.clock.install({ time: new Date(clock.getTime() - 60000) });
    await page.clock.pauseAt(new Date(clock.getTime() + 2000));
  }
  await installFakeBackend(page, script);
  await page.goto(`${env.host.url}#backup`, { waitUntil: clock ? "commit" : "load" });
  return { page, context, errors };
}

const log = (page, name) =>
  page.evaluate((n) => window.__fake.log.filter((e) => e[0] === n).map((e) => e.slice(1)), name);
const noticeText = (page) => page.evaluate(() => document.querySelector(".notice-bar .notice-text").textContent);

test("flat settings give one default card over the module-wide functions; run notices with and without remarks", async () => {
  const { page, context, errors } = await openBackup({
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
    getStatus: [
      { value: { state: "success", message: "Копия готова.", databaseBackup: { status: "fresh", createdAt: 0 } } },
    ],
    getBackground: [off],
    runBackup: [
      { value: result({ status: "fresh", createdAt: 0 }) },
      { value: result({ status: "stale", createdAt: 0 }) },
    ],
  });
  const card = page.locator(".backup-card");
  await card.getByRole("heading", { name: "lab.example" }).waitFor();
  assert.equal(await card.count(), 1);
  await card.getByText("Копия готова.").waitFor();
  // A database copy without a time shows only its status text.
  assert.equal(await card.locator("dd").last().textContent(), "Создана");
  assert.deepEqual((await log(page, "getStatus"))[0], ["backup"]);
  await page.waitForFunction(() => window.__fake.calls("getBackground") > 0);
  assert.deepEqual((await log(page, "getBackground"))[0], ["backup"]);

  await card.getByLabel("Создать свежую копию БД").check();
  await card.getByRole("button", { name: "Запустить" }).click();
  await card
    .locator(".notice-bar")
    .getByText("Копирование для «lab.example» завершено. Загружено 3 из 10 файлов.")
    .waitFor();
  assert.deepEqual(await log(page, "runBackup"), [[{ forceFreshDump: true }]]);
  // A run that did not fail forgets the options.
  assert.equal(await card.getByLabel("Создать свежую копию БД").isChecked(), false);

  await card.getByRole("button", { name: "Запустить" }).click();
  await card.getByText("Копирование для «lab.example» завершено с замечаниями. Загружено 3 из 10 файлов.").waitFor();
  assert.deepEqual((await log(page, "runBackup"))[1], [{}]);

  // The next route change puts the notice bar back under the frame.
  await page.evaluate(() => {
    window.location.hash = "#settings";
  });
  await page.getByRole("heading", { name: "Настройки", exact: true }).waitFor();
  assert.equal(
    await page.evaluate(() => document.querySelector(".notice-bar").previousElementSibling?.id),
    "app-shell",
  );
  assert.deepEqual(errors, []);
  await context.close();
});

test("Запустить все skips removed, changed and unready profiles and counts the back end's change refusal", async () => {
  const settings = { edition: "backup", backupProfiles: [profile(1), profile(2), profile(3, false), profile(4)] };
  const { page, context } = await openBackup({
    getSettings: [{ value: settings }],
    getBackupProfileStatus: [idle],
    getBackupProfileBackground: [off],
    runBackupProfile: [{ hold: true }, { error: "Подключение изменилось после запуска группы." }],
  });
  await page.getByRole("heading", { name: "lab4.example" }).waitFor();
  await page.getByRole("button", { name: "Запустить все" }).click();
  await page.waitForFunction(() => window.__fake.calls("runBackupProfile") === 1);
  assert.equal(await page.getByRole("button", { name: "Запустить все" }).getAttribute("aria-disabled"), "true");
  // Another window removes the second profile while the first one runs.
  await page.evaluate((s) => {
    window.storagePage.page.applySettings({ ...s, backupProfiles: s.backupProfiles.filter((p) => p.id !== "p2") });
  }, settings);
  await page.evaluate(() =>
    window.__fake.release("runBackupProfile", {
      value: { downloaded: 1, files: 1, databaseBackup: { status: "fresh" } },
    }),
  );
  await page.locator(".backup-cards").locator("xpath=preceding-sibling::div[contains(@class,'notice-bar')]").waitFor();
  assert.equal(
    await noticeText(page),
    "Успешно: 1. Пропущены: lab2.example (подключение удалено), lab3.example, lab4.example (настройки изменены).",
  );
  const runs = await log(page, "runBackupProfile");
  assert.deepEqual(runs, [
    ["p1", { expectedServerUrl: "https://lab1.example", expectedOutputDir: "/backups/1" }],
    ["p4", { expectedServerUrl: "https://lab4.example", expectedOutputDir: "/backups/4" }],
  ]);
  assert.equal(await page.getByRole("button", { name: "Запустить все" }).getAttribute("aria-disabled"), "false");
  await context.close();
});

test("a running status without progress shows the first stage, an indeterminate bar and the time since its update", async () => {
  const start = new Date("2026-12-01T09:00:00Z");
  // Three seconds before the page clock's start (which stands 2 s later),
  // written with nine fraction digits and an offset.
  const { page, context } = await openBackup(
    {
      getSettings: [{ value: { edition: "backup", backupProfiles: [profile(1)] } }],
      getBackupProfileStatus: [
        { value: { state: "running", message: "", updatedAt: "2026-12-01T11:59:57.000456789+03:00" } },
      ],
      getBackupProfileBackground: [off],
    },
    { clock: start },
  );
  await until(page, () => document.querySelector(".backup-elapsed")?.textContent === "Прошло 00:05");
  const view = await page.evaluate(() => {
    const card = document.querySelector(".backup-card");
    return {
      stage: card.querySelector(".stage-text").textContent,
      indeterminate: card.querySelector('[role="progressbar"]').dataset.indeterminate,
      statusHidden: card.querySelector(".status-line").hidden,
      runDisabled: [...card.querySelectorAll("button")]
        .find((b) => b.textContent === "Запустить")
        .getAttribute("aria-disabled"),
    };
  });
  assert.deepEqual(view, {
    stage: "Запускаем резервное копирование",
    indeterminate: "true",
    statusHidden: true,
    runDisabled: "true",
  });
  await page.clock.runFor(61_000);
  await until(page, () => document.querySelector(".backup-elapsed")?.textContent === "Прошло 01:06");
  await context.close();
});

test("during a run started here a non-running poll reply is ignored", async () => {
  const { page, context } = await openBackup({
    getSettings: [{ value: { edition: "backup", backupProfiles: [profile(1)] } }],
    getBackupProfileStatus: [
      idle,
      { value: { state: "success", message: "Ответ не про этот запуск" } },
      { value: { state: "error", message: "Не удалось завершить копирование. Сервер недоступен" } },
    ],
    getBackupProfileBackground: [off],
    runBackupProfile: [{ hold: true }],
  });
  const card = page.locator(".backup-card");
  await card.getByText("Копия готова.").waitFor();
  await card.getByRole("button", { name: "Запустить" }).click();
  await card.getByText("Запускаем резервное копирование").waitFor();
  // The second status reply has been handled once no card polls any more.
  await page.waitForFunction(
    () =>
      window.__fake.calls("getBackupProfileStatus") >= 2 &&
      [...window.storagePage.backupScreen.cards.values()].every((c) => !c.polling),
  );
  assert.equal(await card.locator(".backup-progress").isVisible(), true);
  assert.equal(await card.getByText("Ответ не про этот запуск").count(), 0);
  await page.evaluate(() => window.__fake.release("runBackupProfile", { error: "сервер недоступен" }));
  // The failure is said once on the card: in its status line.
  await card.locator(".status-line").getByText("Не удалось завершить копирование. Сервер недоступен").waitFor();
  await page.waitForFunction(() => [...window.storagePage.backupScreen.cards.values()].every((c) => !c.polling));
  assert.equal(await card.getByText(/ервер недоступен/).count(), 1);
  await context.close();
});
