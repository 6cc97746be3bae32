// The storage page over the test host's real storage App and an empty
// temporary profile, under the page's own content policy; the shell's folder
// dialog and clipboard are answered by the host's script beside the App.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, startHost } from "./harness.mjs";
import { openHostPage } from "./pages.mjs";

const SHELL = {
  "veltrin/platform.Shell.ChooseDirectory": { result: "/srv/протоколы" },
  "veltrin/platform.Shell.ReadClipboardText": { result: "AB12-CD34" },
};

let dir;
let browser;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-storage-app-"));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function openEdition(edition) {
  const profile = path.join(dir, edition);
  fs.mkdirSync(profile);
  const host = await startHost(SHELL, {
    args: [
      "--storage",
      edition,
      "--profile",
      profile,
      "--dialog-path",
      path.join(dir, "chosen.zip"),
      "--folders",
      JSON.stringify({ programData: path.join(dir, `programdata-${edition}`) }),
    ],
  });
  return openHostPage(browser, host, { consoleErrors: true });
}

test("archive edition over an empty profile: title, route, status line from the App, shell methods", async () => {
  const { page, problems, close } = await openEdition("archive");
  try {
    await page.getByRole("heading", { name: "Журнал протоколов" }).waitFor();
    assert.equal(await page.title(), "Veltrin Архив");
    assert.equal(new URL(page.url()).hash, "#archive");
    assert.deepEqual(
      await page
        .getByRole("navigation")
        .getByRole("link")
        .evaluateAll((links) => links.map((a) => a.getAttribute("href"))),
      ["#archive", "#events"],
    );
    await page.getByRole("status").filter({ hasText: "Укажите адрес и код доступа к архиву" }).first().waitFor();
    assert.equal(await page.getByRole("button", { name: "Синхронизировать" }).getAttribute("aria-disabled"), "true");

    const shell = await page.evaluate(async () => [
      await window.storageBackend.chooseDirectory(),
      await window.storageBackend.readClipboardText(),
    ]);
    assert.deepEqual(shell, ["/srv/протоколы", "AB12-CD34"]);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("backup edition over an empty profile: title, the first-backup screen and the App's platform status", async () => {
  const { page, problems, close } = await openEdition("backup");
  try {
    await page.getByRole("heading", { name: "Подключите первый сервер" }).waitFor();
    const platform = await page.evaluate(() => window.storagePage.page.state.platformStatus);
    for (const key of [
      "supportsSMB",
      "systemMode",
      "canUseSystem",
      "requiresAdministrator",
      "requiresInstallation",
      "legacyImportAvailable",
    ]) {
      assert.equal(typeof platform?.[key], "boolean", key);
    }
    assert.equal(await page.title(), "Veltrin Резервное копирование");
    assert.equal(new URL(page.url()).hash, "#backup");
    // The archive screens are not this edition's: their fragment falls back.
    await page.evaluate(() => {
      window.location.hash = "#archive";
    });
    await page.waitForFunction(() => window.location.hash === "#backup");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
