// The archive background task's indicator in the heads of the journal and
// events screens over a scripted `storageBackend`: its texts and tone per
// reply, and the state it shares with the settings block.
import assert from "node:assert/strict";
import { test } from "node:test";

import { hostAndBrowser, installFakeBackend } from "./harness.mjs";

const env = hostAndBrowser();

const settings = {
  edition: "archive",
  fontSize: 14,
  archiveServer: "https://lab.example",
  archiveKeyStored: true,
  archiveFolder: "",
  archiveSignatureMethod: "veltrin",
};

const ON =
  "Фоновое задание включено. Синхронизация каждые 5 минут. Работает при закрытом окне, пока текущий пользователь вошёл в систему.";
const OFF_TEXT = "Архив проверяет новые комплекты при запуске приложения и затем каждые 5 минут, пока окно открыто.";
const OFF = `Фоновое задание выключено. ${OFF_TEXT}`;
const UNKNOWN = "Состояние фонового задания неизвестно. Не удалось проверить фоновое задание.";

async function open(script, hash = "#archive", over = {}) {
  const context = await env.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  await installFakeBackend(page, {
    getSettings: [{ value: { ...settings, ...over } }],
    getStatus: [{ value: { state: "ok", message: "Готово.", updatedAt: "1" } }],
    listArchive: [{ value: [] }],
    listArchiveEvents: [{ value: [] }],
    ...script,
  });
  await page.goto(env.host.url + hash);
  return { page, context, errors };
}

const group = (page) => page.getByRole("group", { name: "Синхронизация архива" });
const taskIcon = (page) => group(page).locator('[data-indicator="background"]');
const calls = (page, name) => page.evaluate((n) => window.__fake.calls(n), name);
const release = (page, name, answer) => page.evaluate(([n, a]) => window.__fake.release(n, a), [name, answer]);

// Waits until `n` state calls were made and none runs, then reads the icon.
async function settledIcon(page, n) {
  await page.waitForFunction(
    (n) => window.__fake.calls("getBackground") === n && !window.storagePage.page.busy.has("background:archive"),
    n,
  );
  const icon = taskIcon(page);
  return {
    name: await icon.getAttribute("aria-label"),
    title: await icon.getAttribute("title"),
    tone: await icon.getAttribute("data-tone"),
  };
}

test("the indicator's text and tone per reply, asked once by each screen", async () => {
  const cases = [
    ["enabled", { value: { supported: true, enabled: true } }, {}, ON, "good"],
    ["disabled", { value: { supported: true, enabled: false } }, {}, OFF, "neutral"],
    [
      "disabled, connection not saved",
      { value: { supported: true, enabled: false } },
      { archiveKeyStored: false },
      `${OFF} Сначала сохраните HTTPS-адрес и код доступа к архиву.`,
      "neutral",
    ],
    [
      "unsupported",
      { value: { supported: false, enabled: false } },
      {},
      `Фоновое задание недоступно на этой платформе. ${OFF_TEXT}`,
      "neutral",
    ],
    [
      "malformed",
      { value: { supported: "yes", enabled: true } },
      {},
      `${UNKNOWN} Приложение не вернуло состояние фонового задания.`,
      "error",
    ],
    ["null", { value: null }, {}, `${UNKNOWN} Приложение не вернуло состояние фонового задания.`, "error"],
    ["failure", { error: "<b>служба</b> не отвечает" }, {}, `${UNKNOWN} <b>служба</b> не отвечает`, "error"],
  ];
  for (const [name, answer, over, text, tone] of cases) {
    const { page, context, errors } = await open({ getBackground: [answer] }, "#archive", over);
    await group(page).getByRole("img", { name: text, exact: true }).waitFor();
    assert.deepEqual(await settledIcon(page, 1), { name: text, title: text, tone }, `${name}: journal`);
    assert.deepEqual(await page.evaluate(() => window.__fake.log.find((e) => e[0] === "getBackground")), [
      "getBackground",
      "archive",
    ]);

    await page.evaluate(() => (window.location.hash = "#events"));
    await page.getByRole("heading", { name: "Журналы архива" }).waitFor();
    assert.deepEqual(await settledIcon(page, 2), { name: text, title: text, tone }, `${name}: events`);
    assert.equal(await group(page).locator("b").count(), 0, `${name}: the cause is text`);
    assert.deepEqual(errors, [], name);
    await context.close();
  }
});

test("one state for the heads and the settings block: a load in flight is shared, a switch shows on return", async () => {
  const { page, context, errors } = await open({
    getBackground: [{ hold: true }],
    setBackground: [{ value: { supported: true, enabled: true } }],
  });
  await page.waitForFunction(() => window.__fake.calls("getBackground") === 1);
  await group(page).getByRole("img", { name: "Проверяем состояние задания.", exact: true }).waitFor();

  // The settings block waits for the journal's call instead of asking again.
  await page.evaluate(() => (window.location.hash = "#settings"));
  const turnOn = page.getByRole("button", { name: "Включить фоновое задание" });
  await page.getByRole("button", { name: "Проверить состояние" }).waitFor();
  assert.equal(await calls(page, "getBackground"), 1);
  await release(page, "getBackground", { value: { supported: true, enabled: false } });
  await turnOn.waitFor();
  await turnOn.click();
  await page.getByRole("button", { name: "Выключить фоновое задание" }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__fake.log.find((e) => e[0] === "setBackground")), [
    "setBackground",
    "archive",
    true,
  ]);

  // Back on the journal the new state shows at once, before its own reply.
  await page.evaluate(() => (window.location.hash = "#archive"));
  await group(page).getByRole("img", { name: ON, exact: true }).waitFor();
  assert.equal(await calls(page, "getBackground"), 2);
  // Its reply still wins (the task was turned off elsewhere meanwhile).
  await release(page, "getBackground", { value: { supported: true, enabled: false } });
  assert.deepEqual(await settledIcon(page, 2), { name: OFF, title: OFF, tone: "neutral" });
  assert.deepEqual(errors, []);
  await context.close();
});
