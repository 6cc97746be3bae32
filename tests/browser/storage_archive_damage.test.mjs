// A damaged set in the archive over the real App in the test host: the
// journal and the events say which set's folder is damaged and what to do,
// in both engines, with no loading text left under the failure.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, startHost } from "./harness.mjs";

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

test("a damaged set's record: the journal and the events say its folder and the remedy, with no loading text left", async () => {
  const own = fs.mkdtempSync(path.join(os.tmpdir(), "vt-damaged-set-"));
  const profile = path.join(own, "profile");
  const damagedHost = await startHost({}, { args: ["--storage", "archive", "--profile", profile, "--seed-sets", "3"] });
  const context = await browser.newContext();
  try {
    const archive = path.join(profile, "archive");
    const serverFolder = fs.readdirSync(archive).find((name) => /^[0-9a-f]{64}$/.test(name));
    const packages = path.join(archive, serverFolder, "packages");
    const set = fs
      .readdirSync(packages)
      .filter((name) => /^[0-9a-f]{64}$/.test(name))
      .sort()[1];
    const record = path.join(packages, set, "entry.json");
    const kept = fs.readFileSync(record);
    fs.writeFileSync(record, "{}");

    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (err) => errors.push(err.message));
    for (const [route, sentence, loading] of [
      ["archive", "Не удалось загрузить журнал протоколов.", "Загружаем протоколы."],
      ["events", "Не удалось загрузить журналы архива.", "Загружаем историю."],
    ]) {
      await page.goto(`${damagedHost.url}#${route}`);
      const error = page.locator(".list-error");
      await error.waitFor();
      const text = await error.innerText();
      assert.ok(text.startsWith(sentence), `${route}: ${text}`);
      assert.ok(text.includes(`в папке "${path.join(packages, set)}" повреждён`), `${route}: ${text}`);
      assert.ok(text.includes("Восстановите эту папку из резервной копии архива"), `${route}: ${text}`);
      await page.waitForFunction(() => !document.querySelector('#workspace .grid-outlet[aria-busy="true"]'));
      const body = await page.evaluate(() => document.body.innerText);
      assert.ok(!body.includes(loading), `${route}: the loading text is gone: ${body}`);
      assert.equal(await page.locator("#workspace revogr-data .rgCell").count(), 0, `${route}: no rows`);
    }

    // Restored: the journal lists every set again, with nothing above it.
    fs.writeFileSync(record, kept);
    await page.goto(`${damagedHost.url}#archive`);
    await page.getByText("Найдено: 3").waitFor();
    assert.equal(await page.locator(".list-error").isVisible(), false);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await damagedHost.close();
    fs.rmSync(own, { recursive: true, force: true });
  }
});
