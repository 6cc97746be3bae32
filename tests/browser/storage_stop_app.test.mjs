// The stop of a long wait on the storage page over the test host's real
// App: a backup run the Harbrix Sync fake keeps "preparing", and an archive
// synchronisation against a server that accepts connections and never
// answers. The stop button ends each within two seconds and the card or the
// archive status says it was stopped; a synchronisation cut short by the
// program's close says that after a restart.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { stopIfAnEarlierFailed } from "./budget.mjs";
import { launchBrowser, startHost, startPeers } from "./harness.mjs";
import { openHostPage } from "./pages.mjs";

const CODE = "a".repeat(32) + "B".repeat(32);
// The bound of a stop, from the press to what the page says.
const STOP_BOUND = 2000;

let dir;
let browser;
let peers;
let silent;
const sockets = new Set();
let accepted = 0;

// Waits until `holds()` is true, polling every 20 ms, for at most `limit` ms.
async function until(holds, what, limit = 20000) {
  const end = Date.now() + limit;
  while (!holds()) {
    if (Date.now() > end) throw new Error(`waited ${limit} ms for ${what}, in vain`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

before(async () => {
  stopIfAnEarlierFailed();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-stop-app-"));
  // The file list is never ready within the test.
  peers = await startPeers(dir, ["--code", CODE, "--list-polls", "1000000"]);
  // Accepts every connection and never says a word.
  silent = net.createServer((socket) => {
    sockets.add(socket);
    accepted += 1;
    socket.on("error", () => {});
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve) => silent.listen(0, "127.0.0.1", resolve));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await peers?.close();
  for (const socket of sockets) socket.destroy();
  await new Promise((resolve) => (silent ? silent.close(resolve) : resolve()));
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function openEdition(edition, profile, settings) {
  fs.mkdirSync(profile, { recursive: true });
  if (settings) fs.writeFileSync(path.join(profile, "settings.json"), JSON.stringify(settings));
  const host = await startHost({}, { args: ["--storage", edition, "--profile", profile, "--ca-file", peers.ca] });
  return openHostPage(browser, host);
}

// The element's box, for "nothing moved".
const box = (locator) => locator.boundingBox();

test("backup: the stop in the progress ends a run the server keeps preparing, and the card says so", async () => {
  const out = path.join(dir, "copies");
  const { page, problems, close } = await openEdition("backup", path.join(dir, "backup"), {
    backupEnabled: true,
    backupProfiles: [{ id: "lab", serverUrl: `https://${peers.harbrix}`, outputDir: out, accessCode: CODE }],
  });
  try {
    const card = page.locator(".backup-card");
    const run = card.getByRole("button", { name: "Запустить" });
    const status = card.locator(".status-line");
    await page.waitForFunction(() => {
      const line = document.querySelector(".backup-card .status-line");
      return line && line.textContent !== "Проверяем состояние модуля.";
    });
    const before = { run: await box(run), card: await box(card) };

    // Twice: the second run after a stop starts and stops as the first.
    for (const round of [1, 2]) {
      await run.click();
      await card.locator(".stage-text").getByText("Сервер подготавливает данные для копии").waitFor();
      const stop = card.getByRole("button", { name: "Остановить" });
      await stop.waitFor();
      assert.deepEqual(await box(run), before.run, `round ${round}: the run button moved`);
      assert.deepEqual(await box(card), before.card, `round ${round}: the card changed its size`);
      const pressed = Date.now();
      await stop.click();
      await status.getByText("Копирование остановлено вручную", { exact: true }).waitFor({ timeout: STOP_BOUND });
      assert.ok(Date.now() - pressed <= STOP_BOUND, `round ${round}: stopped after ${Date.now() - pressed} ms`);
      await stop.waitFor({ state: "hidden" });
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Запустить");
      assert.deepEqual(await box(card), before.card, `round ${round}: the card changed its size after the stop`);
    }
    // The status the back end keeps says the same after a poll.
    await page.reload();
    await page.locator(".backup-card .status-line").getByText("Копирование остановлено вручную").waitFor();
    // No transient file of the stopped runs is left in the folder.
    const left = fs.existsSync(out)
      ? fs.readdirSync(out, { recursive: true }).filter((name) => path.basename(name).startsWith(".veltrin-backup-"))
      : [];
    assert.deepEqual(left, []);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("archive: the stop ends a synchronisation against a silent server; a close during it is said after the restart", async () => {
  const profile = path.join(dir, "archive");
  const settings = {
    archiveEnabled: true,
    archiveServer: `https://127.0.0.1:${silent.address().port}`,
    archiveAccessCode: "archive-access-code",
  };
  const head = (page) => page.locator(".status-panel");
  {
    const { page, problems, close } = await openEdition("archive", profile, settings);
    try {
      await page.evaluate(() => {
        window.location.hash = "#archive";
      });
      const sync = page.getByRole("button", { name: "Синхронизировать" });
      await sync.click();
      const stop = head(page).getByRole("button", { name: "Остановить" });
      await stop.waitFor();
      const pressed = Date.now();
      await stop.click();
      await head(page)
        .locator(".status-line")
        .getByText("Синхронизация остановлена вручную", { exact: true })
        .waitFor({ timeout: STOP_BOUND });
      assert.ok(Date.now() - pressed <= STOP_BOUND, `stopped after ${Date.now() - pressed} ms`);
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Синхронизировать");
      // Said once, in the status: no failure notice besides it.
      assert.equal(await page.locator(".notice-bar").getByText("Не удалось синхронизировать архив.").count(), 0);

      // The program closes while the next synchronisation waits on the
      // server it reached.
      const reached = accepted;
      await sync.click();
      await stop.waitFor();
      await until(() => accepted > reached, "the synchronisation's connection to the silent server");
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  }
  const { page, close } = await openEdition("archive", profile);
  try {
    await page.evaluate(() => {
      window.location.hash = "#archive";
    });
    await head(page)
      .locator(".status-line")
      .getByText("Синхронизация прервана, потому что программа была закрыта. Запустите синхронизацию снова", {
        exact: true,
      })
      .waitFor();
  } finally {
    await close();
  }
});
