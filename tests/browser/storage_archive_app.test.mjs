// The archive screens over the real App in the test host: a profile seeded
// with generated sets through the real store, the page's own bridge, and
// the file dialogs answering a path in the test's folder.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, startHost } from "./harness.mjs";

let dir;
let host;
let browser;
let copy;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-archive-app-"));
  copy = path.join(dir, "copy.zip");
  host = await startHost(
    {},
    {
      args: [
        "--storage",
        "archive",
        "--profile",
        path.join(dir, "profile"),
        "--dialog-path",
        copy,
        "--folders",
        JSON.stringify({ programData: path.join(dir, "programdata") }),
        "--seed-sets",
        "3",
      ],
    },
  );
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const numberCell = (page, number) =>
  page.locator("#workspace revogr-data .rgCell", { hasText: new RegExp(`^${number}$`) });

test("seeded sets: retention survives a reload, destruction by act, an issue written where the dialog points", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  await page.goto(`${host.url}#archive`);
  await page.getByText("Найдено: 3").waitFor();

  // A retention period saved in the dialog is there after a reload.
  await numberCell(page, "П-1").click();
  let dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: /^(Задать|Изменить) срок$/ }).click();
  await dialog.getByLabel("Хранить по дату включительно").fill("01.01.2020");
  await dialog.getByLabel("Основание срока хранения").fill("Приказ 1");
  await dialog.getByRole("button", { name: "Сохранить срок" }).click();
  await dialog.getByText("Срок хранения истёк. Доступно уничтожение по акту.").waitFor();
  await page.reload();
  await numberCell(page, "П-1").click();
  dialog = page.getByRole("dialog");
  await dialog.getByText("01.01.2020", { exact: true }).waitFor();
  await dialog.getByText("Приказ 1", { exact: true }).waitFor();

  // Destruction by act removes the set; the events show it.
  await dialog.getByRole("button", { name: "Оформить уничтожение" }).click();
  await dialog.getByLabel("Номер акта").fill("А-1");
  await dialog.getByLabel("Основание уничтожения").fill("Истёк срок");
  await dialog.getByLabel("Введите номер протокола П-1").fill("П-1");
  await dialog.getByRole("button", { name: "Уничтожить локальный комплект" }).click();
  await page.getByText("Локальный комплект уничтожен по акту А-1.").waitFor();
  await page.getByText("Найдено: 2").waitFor();

  // An issue is written where the save dialog points.
  await numberCell(page, "П-2").click();
  dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "Оформить выдачу" }).click();
  await dialog.getByLabel("Получатель").fill("ООО Заказчик");
  await dialog.getByLabel("Основание выдачи").fill("Письмо 5");
  await dialog.getByRole("button", { name: "Сохранить копию ZIP" }).click();
  await page.getByText(`Копия сохранена: ${copy}. Выдача зарегистрирована.`).waitFor();
  assert.equal(fs.readFileSync(copy).subarray(0, 2).toString(), "PK");

  await page.goto(`${host.url}#events`);
  await page.getByRole("img", { name: "Комплект уничтожен" }).waitFor();
  await page.getByRole("img", { name: "Сохранена копия" }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

// The outside changes to the server's folder that lose sets the profile
// held, each with the words the status head must say and the rows that
// stay: sets missing from the folder are named, the others stay listed.
const losses = [
  {
    name: "the folder moved away",
    said: /не найдена: архив перемещён или удалён/g,
    line: (archive) => `сервера lab.example в "${archive}" не найдена`,
    rows: 0,
    lose: (serverFolder, own) => fs.renameSync(serverFolder, path.join(own, "moved")),
  },
  {
    name: "every set folder removed, the rest kept",
    said: /не хватает комплектов/g,
    line: (archive) =>
      `сервера lab.example в "${archive}" не хватает комплектов, принятых в архив (2): "П-1" (версия 1), "П-2" (версия 1)`,
    rows: 0,
    lose: (serverFolder) => {
      const packages = path.join(serverFolder, "packages");
      for (const name of fs.readdirSync(packages)) {
        if (/^[0-9a-f]{64}$/.test(name)) fs.rmSync(path.join(packages, name), { recursive: true });
      }
    },
  },
  {
    name: "one set folder removed",
    said: /не хватает комплектов/g,
    line: (archive) => `сервера lab.example в "${archive}" не хватает комплектов, принятых в архив (1): "П-`,
    rows: 1,
    lose: (serverFolder) => {
      const packages = path.join(serverFolder, "packages");
      const name = fs.readdirSync(packages).find((n) => /^[0-9a-f]{64}$/.test(n));
      fs.rmSync(path.join(packages, name), { recursive: true });
    },
  },
];

for (const loss of losses) {
  test(`a lost archive (${loss.name}) is said once, in the status head, by the folder chosen: only the sets there stay, no notice repeats it`, async () => {
    const own = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-archive-lost-"));
    const profile = path.join(own, "profile");
    const lostHost = await startHost({}, { args: ["--storage", "archive", "--profile", profile, "--seed-sets", "2"] });
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const errors = [];
      page.on("pageerror", (err) => errors.push(err.message));
      await page.goto(`${lostHost.url}#archive`);
      await page.getByText("Найдено: 2").waitFor();
      // The server's folder inside the archive folder, kept aside whole to
      // be put back at the end.
      const archive = path.join(profile, "archive");
      const serverName = fs.readdirSync(archive).find((name) => /^[0-9a-f]{64}$/.test(name));
      const serverFolder = path.join(archive, serverName);
      fs.cpSync(serverFolder, path.join(own, "kept"), { recursive: true });
      loss.lose(serverFolder, own);
      const said = () =>
        page.evaluate((re) => (document.body.innerText.match(new RegExp(re, "g")) ?? []).length, loss.said.source);
      const check = async (when) => {
        await page.waitForFunction(
          (re) => new RegExp(re).test(document.querySelector(".status-line")?.textContent ?? ""),
          loss.said.source,
        );
        await page.waitForFunction(() => !document.querySelector('#workspace .grid-outlet[aria-busy="true"]'));
        assert.equal(await said(), 1, `${when}: said once`);
        const line = await page.locator(".status-line").innerText();
        assert.ok(line.includes(loss.line(archive)), line);
        assert.ok(
          !(await page.evaluate(() => document.body.innerText)).includes(serverName),
          `${when}: no internal name`,
        );
        assert.equal(await page.locator(".list-error").isVisible(), false, `${when}: nothing above the list`);
        if (loss.rows === 0) {
          assert.equal(await page.locator("#workspace revogr-data .rgCell").count(), 0, `${when}: no row stays`);
        } else {
          await page.getByText(`Найдено: ${loss.rows}`).waitFor();
        }
      };
      await page.getByRole("button", { name: "Обновить данные" }).click();
      await check("after a refresh");
      await page.getByRole("button", { name: "Синхронизировать" }).click();
      await page.waitForFunction(() => !document.querySelector(".status-line")?.textContent.includes("выполняется"));
      await check("after a synchronisation");
      // Another screen and back: the head drawn anew still says it, alone.
      await page.goto(`${lostHost.url}#events`);
      await page.goto(`${lostHost.url}#archive`);
      await check("after leaving and coming back");
      // Put back: the rows are read again and nothing is said of the loss.
      fs.rmSync(serverFolder, { recursive: true, force: true });
      fs.renameSync(path.join(own, "kept"), serverFolder);
      await page.getByRole("button", { name: "Обновить данные" }).click();
      await page.getByText("Найдено: 2").waitFor();
      await numberCell(page, "П-1").waitFor();
      assert.equal(await said(), 0, "put back");
      assert.equal(await page.locator(".list-error").isVisible(), false, "put back: nothing above the list");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await lostHost.close();
      fs.rmSync(own, { recursive: true, force: true });
    }
  });
}
