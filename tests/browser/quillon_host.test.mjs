// The test host's quillon mode: the real Desktop over a data folder, called
// from a page through the same dispatch as the window's, beside scripted
// methods, and closed when the host is stopped.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { DESKTOP, launchBrowser, startHost } from "./harness.mjs";
import { callFromPage as callIn } from "./pages.mjs";

let browser;
let host;
let page;
let folder;

before(async () => {
  browser = await launchBrowser();
  folder = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-quillon-"));
  host = await startHost(
    { "test.Scripted": { result: "scripted" } },
    { quillon: path.join(folder, "VeltrinQuillon"), env: { VELTRIN_QUILLON_LOCAL_ADDRESS: "127.0.0.1:0" } },
  );
  page = await browser.newPage();
  await page.goto(host.url);
});

after(async () => {
  await browser?.close();
  await host?.close();
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

// Calls from this file's page.
const callFromPage = (method, ...args) => callIn(page, method, ...args);

test("the real Desktop answers beside the scripted methods", async () => {
  const state = await callFromPage(DESKTOP + "GetState");
  assert.equal(state.ok.legacy, true);
  assert.equal(state.ok.bridge.running, true);
  assert.deepEqual(state.ok.jobs, []);
  assert.deepEqual(state.ok.journal, []);
  assert.deepEqual(await callFromPage("test.Scripted"), { ok: "scripted" });
  // The journal revision the page holds: the journal is left out while it
  // is unchanged; anything but a revision is refused.
  const same = await callFromPage(DESKTOP + "GetState", state.ok.journalRevision);
  assert.equal(same.ok.journalUnchanged, true);
  assert.deepEqual(await callFromPage(DESKTOP + "GetState", "1"), {
    error: "GetState: ожидается номер версии журнала",
  });
  assert.deepEqual(await callFromPage(DESKTOP + "GetState", 1, 2), {
    error: "GetState: ожидается аргументов: 0",
  });
});

test("a saved proxy password is kept in the host's store and never shown", async () => {
  const settings = {
    proxyEnabled: true,
    proxyProtocol: "http",
    proxyHost: "127.0.0.1",
    proxyPort: "3128",
    proxyAuth: true,
    proxyUsername: "u",
    proxyPassword: "секрет-1",
    caFile: "",
    allowedOrigins: [],
  };
  assert.deepEqual(await callFromPage(DESKTOP + "SaveSettings", settings), { ok: null });
  const state = await callFromPage(DESKTOP + "GetState");
  assert.equal(state.ok.settings.proxyPasswordSaved, true);
  assert.equal(JSON.stringify(state.ok).includes("секрет-1"), false);
  const file = fs.readFileSync(path.join(folder, "VeltrinQuillon", "settings.json"), "utf8");
  assert.equal(file.includes("секрет-1"), false);
  assert.match(file, /"proxySecretRef":"[A-Z2-7]{26}"/);
  // Saved again without the password: the stored one still serves.
  assert.deepEqual(await callFromPage(DESKTOP + "SaveSettings", { ...settings, proxyPassword: "" }), { ok: null });
});

test("SIGTERM closes the Desktop and the host ends cleanly", async () => {
  await page.close(); // no kept-alive connection for the host to wait out
  const ended = await host.close();
  host = undefined;
  assert.deepEqual(ended, { code: 0, signal: null });
});
