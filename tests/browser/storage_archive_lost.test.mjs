// Sets gone from the archive folder, over the real App in the test host:
// the status head names them and offers the destruction act beside its
// warning without moving anything; the act, reason the loss, writes them
// off, after which the head no longer asks for them and the events show
// their destruction.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, startHost } from "./harness.mjs";

let dir;
let host;
let browser;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-archive-lost-"));
  host = await startHost(
    {},
    { args: ["--storage", "archive", "--profile", path.join(dir, "profile"), "--seed-sets", "3"] },
  );
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const box = (page, selector) =>
  page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return {
      top: Math.round(r.top),
      left: Math.round(r.left),
      width: Math.round(r.width),
      height: Math.round(r.height),
    };
  }, selector);

test("lost sets: named with the way to the act, written off by it, then no longer asked for", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  await page.goto(`${host.url}#archive`);
  await page.getByText("Найдено: 3").waitFor();
  const writeOff = page.getByRole("button", { name: "Списать утраченные по акту" });
  assert.equal(await writeOff.count(), 0, "no way to a write-off while nothing is lost");
  const panel = await box(page, ".status-panel");
  const list = await box(page, "#workspace .grid-outlet");

  // One set's folder goes.
  const archive = path.join(dir, "profile", "archive");
  const serverFolder = path.join(
    archive,
    fs.readdirSync(archive).find((n) => /^[0-9a-f]{64}$/.test(n)),
  );
  const packages = path.join(serverFolder, "packages");
  const id = fs
    .readdirSync(packages)
    .filter((n) => /^[0-9a-f]{64}$/.test(n))
    .sort()[0];
  const number = JSON.parse(fs.readFileSync(path.join(packages, id, "entry.json"), "utf8")).number;
  fs.rmSync(path.join(packages, id), { recursive: true });

  await page.getByRole("button", { name: "Обновить данные" }).click();
  await writeOff.waitFor();
  assert.match(await page.locator(".status-line").innerText(), new RegExp(`не хватает комплектов.*«?"?${number}`));
  assert.deepEqual(await box(page, ".status-panel"), panel, "the status panel keeps its size");
  assert.deepEqual(await box(page, "#workspace .grid-outlet"), list, "the list stays where it was");

  await writeOff.click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText("Утрачено комплектов: 1").waitFor();
  const basis = dialog.getByLabel("Основание уничтожения");
  assert.equal(await basis.inputValue(), "Утрата: комплект отсутствует в папке архива");
  await basis.fill("Утрата: папка комплекта удалена при сбое диска");
  await dialog.getByLabel("Номер акта").fill("У-7");
  await dialog.getByLabel(`Для подтверждения введите «${number}»`).fill(number);
  await dialog.getByRole("button", { name: "Списать утраченные комплекты" }).click();
  await dialog.getByText(/Комплекты уничтожены: 1\. Ошибок: 0\./).waitFor();
  await dialog.getByRole("button", { name: "Закрыть" }).click();

  // No longer asked for: the warning and its button are gone, in their place.
  await page.waitForFunction(() => !document.querySelector(".status-line").textContent.includes("не хватает"));
  await page.waitForFunction(() => document.querySelector(".lost-write-off").classList.contains("write-off-off"));
  assert.deepEqual(await box(page, ".status-panel"), panel);
  await page.getByText("Найдено: 2").waitFor();

  // The journal holds the act as the set's destruction, reason the loss, and
  // the events show it.
  const record = JSON.parse(fs.readFileSync(path.join(serverFolder, "events", `event-lost-${id}-1.json`), "utf8"));
  assert.equal(record.kind, "destroyed");
  assert.equal(record.entryId, id);
  assert.equal(record.actNumber, "У-7");
  assert.equal(record.basis, "Утрата: папка комплекта удалена при сбое диска");
  assert.equal(record.retainUntil, undefined);
  await page.goto(`${host.url}#events`);
  await page.getByRole("img", { name: "Комплект уничтожен" }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});
