// Bound calls from a page through the bridge module to the test host's
// dispatch.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { launchBrowser, startHost } from "./harness.mjs";
import { callFromPage as callIn } from "./pages.mjs";

let browser;
let host;
let page;

before(async () => {
  browser = await launchBrowser();
  host = await startHost({
    "test.Result": { result: { name: "Журнал", count: 2, list: [1, null, "три"] } },
    "test.Broken": { error: "папка «Архив» недоступна" },
    "test.Slow": { result: "slow", delayMs: 120000 },
    "test.Fast": { result: "fast" },
  });
  page = await browser.newPage();
  await page.goto(host.url);
});

after(async () => {
  await browser?.close();
  await host?.close();
});

// Calls from this file's page.
const callFromPage = (method, ...args) => callIn(page, method, ...args);

test("a result arrives as its JSON value, an error as its text, an unknown method is refused", async () => {
  assert.deepEqual(await callFromPage("test.Result", 1, "два"), {
    ok: { name: "Журнал", count: 2, list: [1, null, "три"] },
  });
  assert.deepEqual(await callFromPage("test.Broken"), { error: "папка «Архив» недоступна" });
  assert.deepEqual(await callFromPage("veltrin/storage/internal/storage.App.NoSuchMethod"), {
    error: "unknown method veltrin/storage/internal/storage.App.NoSuchMethod",
  });
});

test("a slow call does not hold up the others", async () => {
  const outcome = await page.evaluate(async () => {
    const { call } = await import("./assets/bridge.js");
    let slowSettled = false;
    call("test.Slow").finally(() => {
      slowSettled = true;
    });
    const fast = await Promise.all([call("test.Fast"), call("test.Fast"), call("test.Fast")]);
    return { fast, slowSettled };
  });
  assert.deepEqual(outcome, { fast: ["fast", "fast", "fast"], slowSettled: false });
});
