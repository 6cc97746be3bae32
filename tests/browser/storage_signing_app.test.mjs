// Scan signing over the real App in the test host: the stand-in signing
// tools in a program files folder of the test's own, a test certificate in
// their store, their time-stamp authority on loopback, and a profile seeded
// with sets through the real store (each with the scan "akt.pdf"). The tests
// run in order over the same profile.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, startHost } from "./harness.mjs";
import { startSignatureTools } from "./signature_tools.mjs";

const SETS = 4;

let dir;
let tools;
let host;
let browser;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-signing-app-"));
  tools = await startSignatureTools(dir);
  const profile = path.join(dir, "profile");
  fs.mkdirSync(profile);
  fs.writeFileSync(
    path.join(profile, "settings.json"),
    JSON.stringify({
      archiveServer: "https://lab.example",
      archiveAccessCode: "seed-code",
      archiveSignatureMethod: "local",
      archiveTspUrl: tools.tsaUrl,
    }),
  );
  host = await startHost(
    {},
    {
      args: [
        "--storage",
        "archive",
        "--profile",
        profile,
        "--folders",
        JSON.stringify({ programFiles: tools.programFiles, programData: path.join(dir, "programdata") }),
        "--seed-sets",
        String(SETS),
      ],
      env: tools.env,
    },
  );
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.close();
  await tools?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function openArchive() {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  await page.goto(`${host.url}#archive`);
  await page.getByText(`Найдено: ${SETS}`).waitFor();
  return { page, context, errors };
}

const numberCell = (page, number) =>
  page.locator("#workspace revogr-data .rgCell", { hasText: new RegExp(`^${number}$`) });

// Waits until the journal's act column shows `signed` signed scans and
// `unsigned` plain ones.
async function waitForActs(page, signed, unsigned) {
  const labels = () =>
    page.evaluate(() =>
      [...document.querySelectorAll("#workspace revogr-data [role=img]")].map((n) => n.getAttribute("aria-label")),
    );
  try {
    await page.waitForFunction(
      ([s, u]) => {
        const all = [...document.querySelectorAll("#workspace revogr-data [role=img]")].map((n) =>
          n.getAttribute("aria-label"),
        );
        return all.filter((l) => l === "Скан с ЭЦП").length === s && all.filter((l) => l === "Скан").length === u;
      },
      [signed, unsigned],
    );
  } catch (err) {
    assert.fail(
      `expected ${signed} signed and ${unsigned} unsigned scans, the journal shows ${JSON.stringify(await labels())} (${err.message})`,
    );
  }
}

// Picks the test certificate from the list the stand-in tool gave.
async function chooseCertificate(page, dialog) {
  await dialog.locator(".ts-control").click();
  await page.locator(".ts-dropdown .option", { hasText: `${tools.subject} · ${tools.thumbprint}` }).click();
}

test("a scan signed in the record dialog with the stand-in certificate is kept, checks out and shows as signed after a reload", async () => {
  const { page, context, errors } = await openArchive();
  await waitForActs(page, 0, SETS);
  await numberCell(page, "П-1").click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText(/^Найдена локальная утилита КриптоПро\./).waitFor();
  // A thumbprint typed by hand that the tool's store lacks: the tool's
  // refusal, its code and what to do are shown.
  await dialog.getByRole("button", { name: "Подписать скан" }).click();
  await dialog.locator(".ts-control").click();
  await page.locator(".ts-dropdown .option", { hasText: "Ввести отпечаток вручную" }).click();
  await dialog.getByLabel("Отпечаток сертификата").fill("01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67");
  await dialog.getByRole("button", { name: "Подписать", exact: true }).click();
  await dialog
    .getByRole("alert")
    .filter({
      hasText:
        /^Не удалось подписать скан\. КриптоПро не смог подписать файл\..*\(код 0x2000012D\)\. Выберите сертификат из списка или проверьте отпечаток.*Если ошибка повторится, сообщите администратору код из этого сообщения\.$/,
    })
    .waitFor();
  await dialog.getByRole("button", { name: "Отмена" }).click();

  await dialog.getByRole("button", { name: "Подписать скан" }).click();
  await chooseCertificate(page, dialog);
  await dialog.getByRole("button", { name: "Подписать", exact: true }).click();
  await dialog.getByText("Локальная подпись сохранена.").waitFor();
  await dialog.getByText(`Отпечаток сертификата ${tools.thumbprint}`).waitFor();
  await dialog.getByRole("button", { name: "Проверить подпись" }).click();
  await dialog.getByText(/^КриптоПро подтвердил подпись CAdES-X Long Type 1\./).waitFor();

  // The same certificate again is refused in the page.
  await dialog.getByRole("button", { name: "Подписать скан" }).click();
  await chooseCertificate(page, dialog);
  await dialog.getByRole("button", { name: "Подписать", exact: true }).click();
  await dialog.getByText("Этот скан уже подписан выбранным сертификатом.").waitFor();

  await dialog.getByRole("button", { name: "Закрыть карточку" }).click();
  await waitForActs(page, 1, SETS - 1);
  await page.reload();
  await page.getByText(`Найдено: ${SETS}`).waitFor();
  await waitForActs(page, 1, SETS - 1);
  assert.deepEqual(errors, []);
  await context.close();
});

// The package file of a set in the archive store, found by the set's id.
function packageOf(id) {
  const found = fs
    .readdirSync(dir, { recursive: true })
    .filter((p) => p.endsWith(path.join("packages", id, "package.zip")));
  assert.equal(found.length, 1, `one package of set ${id}: ${found}`);
  return path.join(dir, found[0]);
}

test("bulk signing from the batch menu signs every selected set's scan; a set whose package is damaged fails alone", async () => {
  const { page, context, errors } = await openArchive();
  const id = await page.evaluate(() => window.storagePage.archiveData.entries.find((e) => e.number === "П-4").id);
  fs.writeFileSync(packageOf(id), "not a package");

  await page.getByRole("checkbox", { name: "Выбрать все видимые протоколы" }).click();
  await page.getByRole("button", { name: "Меню" }).click();
  await page.getByRole("menuitem", { name: "Подписать выбранные" }).click();
  const dialog = page.getByRole("dialog", { name: "Массовое подписание сканов" });
  await dialog.getByText(`Выбрано комплектов ${SETS}. Формат подписи CAdES-X Long Type 1.`).waitFor();
  await chooseCertificate(page, dialog);
  await dialog.getByRole("button", { name: "Проверить список" }).click();
  // The scan signed in the record dialog is planned as already signed.
  await dialog.getByText(`Будет подписано ${SETS - 1}. Уже подписано этим сертификатом 1.`).waitFor();
  await dialog.getByText("Список сканов").click();
  await dialog.getByText("akt.pdf (уже подписан)").waitFor();
  await dialog.getByRole("button", { name: `Подписать сканы (${SETS - 1})` }).click();
  await dialog.getByText(`Подписано ${SETS - 2}. Уже подписано 1. Ошибок 1. Отменено 0.`).waitFor();
  // Rows come in the order of the selection; the failure carries the
  // store's cause.
  const rows = dialog.locator(".bulk-plan li");
  const results = await rows.evaluateAll((items) =>
    items.map((li) => [li.querySelector(".result-path").textContent, li.querySelector(".result-status").textContent]),
  );
  assert.deepEqual(results.map(([where, status]) => [where, status.replace(/^Ошибка\. .+$/s, "Ошибка. …")]).sort(), [
    ["П-1 · akt.pdf", "Уже подписан"],
    ["П-2 · akt.pdf", "Подписан"],
    ["П-3 · akt.pdf", "Подписан"],
    ["П-4 · akt.pdf", "Ошибка. …"],
  ]);
  await dialog.getByRole("button", { name: "Закрыть" }).click();
  await waitForActs(page, SETS - 1, 1);

  // The store holds the new signatures, and they check out.
  await page.reload();
  await page.getByText(`Найдено: ${SETS}`).waitFor();
  await waitForActs(page, SETS - 1, 1);
  await numberCell(page, "П-2").click();
  const record = page.getByRole("dialog");
  await record.getByText(`Отпечаток сертификата ${tools.thumbprint}`).waitFor();
  await record.getByRole("button", { name: "Проверить подпись" }).click();
  await record.getByText(/^КриптоПро подтвердил подпись CAdES-X Long Type 1\./).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});
