// The quillon page over the real Desktop of the test host: events journaled
// through the service's own hook, the journal file actions through its
// dialogs, the listener retry and the proxy check.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { answerCalls, countCalls, launchBrowser, startHost, tickPoll } from "./harness.mjs";

let browser;
const cleanups = [];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  for (const fn of cleanups.reverse()) await fn();
  await browser?.close();
});

// A host over a fresh quillon folder; env adds to its environment.
async function desktopHost(env = { VELTRIN_QUILLON_LOCAL_ADDRESS: "127.0.0.1:0" }) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-quillon-page-"));
  const host = await startHost({}, { quillon: path.join(folder, "VeltrinQuillon"), env });
  cleanups.push(async () => {
    await host.close();
    fs.rmSync(folder, { recursive: true, force: true });
  });
  const hostCall = async (method, ...args) => {
    const response = await fetch(`${host.url}__veltrin/call`, {
      method: "POST",
      body: JSON.stringify({ method, args }),
    });
    const envelope = await response.json();
    if ("error" in envelope) throw new Error(envelope.error);
    return envelope.ok;
  };
  return { host, folder, hostCall };
}

async function openPage(host) {
  const context = await browser.newContext({ timezoneId: "Europe/Moscow", locale: "ru-RU" });
  cleanups.push(() => context.close().catch(() => {}));
  const page = await context.newPage();
  // The page clock stands still; poll() moves it on by one poll.
  await page.clock.install();
  await page.clock.pauseAt(new Date(Date.now() + 60000));
  await countCalls(page);
  const calls = await answerCalls(page, {});
  await page.goto(`${host.url}quillon.html`);
  await page.waitForSelector("#nav-journal[aria-current='page']");
  return { page, calls };
}

// One state poll, answered and taken in.
function poll(page) {
  return tickPoll(page, "GetState", { takenIn: true });
}

const STAFF_MESSAGE = [
  "Не все сотрудники синхронизированы со ФГИС ФСА",
  " - Петров П. П. - отсутствует роль Испытатель для проведения испытания и подписания протокола",
  " - -- - отсутствует роль Руководитель или Заместитель руководителя для утверждения протокола",
  "",
  'Обновите роли сотрудников во ФГИС ФСА, затем в Veltrin: Лаборатория → Синхронизация → Настройки → Сотрудники → "Связать по СНИЛС".',
].join("\n");

describe("journal through the real Desktop", () => {
  test("journaled events, their exchanges, export, import, close and clear", async () => {
    const { host, folder, hostCall } = await desktopHost();
    const { page } = await openPage(host);
    const event = (over) =>
      hostCall("test.quillon.RecordEvent", {
        server: "https://lab.example",
        lab: "ИЦ",
        command: "sendProt",
        operationId: "OPA",
        level: "error",
        ...over,
      });

    await event({ protocolId: 41, protocolNumber: "41/24", text: STAFF_MESSAGE });
    await event({
      protocolId: 42,
      protocolNumber: "42/24",
      text: "ФГИС отклонила создание черновика (HTTP 422). Validation failed: x",
      exchanges: [
        {
          method: "POST",
          path: "/api/v1/rpi/common/protocols",
          status: 422,
          contentType: "application/json",
          requestBody: '{"number":"42/24"}',
          responseBody: '{"message":"Validation failed: x"}',
        },
      ],
    });
    await poll(page);
    const staffRow = page.locator('#journal-rows tr[data-key="id:OPA:41"]');
    await staffRow.waitFor();
    assert.deepEqual(await staffRow.locator(".quillon-staff strong").allTextContents(), [
      "Петров П. П.",
      "Имя сотрудника не указано",
    ]);
    assert.match(await staffRow.innerText(), /Нет связи с ролью «Испытатель»/);
    assert.match(await staffRow.innerText(), /Как исправить/);

    const draftRow = page.locator('#journal-rows tr[data-key="id:OPA:42"]');
    await draftRow.locator(".quillon-row-actions").click();
    await page.getByRole("menuitem", { name: "Обмен с ФГИС" }).click();
    await page.waitForSelector("#exchange-body .quillon-body");
    assert.equal(
      await page.locator("#exchange-body .quillon-body").textContent(),
      '{"message":"Validation failed: x"}',
    );
    assert.match(
      await page.locator(".quillon-sealed").innerText(),
      /Зашифрованный запрос[\s\S]*Для расшифровки откройте Центр поддержки → Скрипты → Лог\./,
    );
    await page.locator("#exchange-close").click();

    // Export.
    const file = path.join(folder, "x.qlog");
    await hostCall("test.quillon.JournalDialogs", { save: file, open: file });
    await page.locator("#export-button").click();
    await page.waitForFunction(() => document.querySelector("#file-note").textContent !== "");
    assert.equal(await page.locator("#file-note").textContent(), "Журнал экспортирован в «x.qlog».");

    // Import shows the archive; closing it restores the search and the filter.
    await page.locator("#journal-search").fill("41/24");
    await page.locator("#problems-button").click();
    await page.locator("#import-button").click();
    await page.waitForSelector("#archive-head:not([hidden])");
    assert.equal(await page.locator("#archive-name").textContent(), "x.qlog");
    assert.equal(await page.locator("#journal-card").getAttribute("aria-label"), "Архив журнала");
    assert.equal(await page.locator("#journal-search").inputValue(), "");
    assert.equal(await page.evaluate(() => document.activeElement.id), "journal-search");
    assert.equal(await page.locator("#journal-rows tr:not([hidden])").count(), 2);
    await page.getByRole("button", { name: "К текущему журналу" }).click();
    await page.waitForSelector("#archive-head[hidden]", { state: "attached" });
    assert.equal(await page.locator("#journal-search").inputValue(), "41/24");
    assert.equal(await page.locator("#problems-button").getAttribute("aria-pressed"), "true");
    assert.equal(await page.locator("#journal-rows tr:not([hidden])").count(), 1);
    assert.equal(await page.evaluate(() => document.activeElement.id), "import-button");

    // An entry arriving while the confirmation is open makes the service refuse.
    await page.locator("#clear-button").click();
    assert.equal(await page.evaluate(() => document.activeElement.id), "clear-cancel");
    await event({ operationId: "OPB", command: "getDrafts", level: "success", text: "Готово" });
    await poll(page);
    await page.getByRole("button", { name: "Очистить журнал", exact: true }).last().click();
    await page.waitForFunction(() => document.querySelector("#file-note").dataset.tone === "alert");
    assert.equal(
      await page.locator("#file-note").textContent(),
      "Журнал изменился. Проверьте новые записи и подтвердите очистку ещё раз",
    );
    await page.locator("#clear-button").click();
    await page.locator("#clear-confirm-button").click();
    await page.waitForFunction(() => document.querySelector("#file-note").textContent === "Журнал очищен.");
    await page.waitForFunction(() => document.querySelector("#journal-rows").children.length === 0);
    // The table empties as soon as the service confirms; the focus comes back
    // once the poll that follows has answered and the buttons are enabled.
    await page.waitForFunction(() => document.activeElement?.id === "clear-button");
  });
});

describe("state polls through the real Desktop", () => {
  test("an unchanged journal is not carried again, its rows stay, and a clear shows at once", async () => {
    const { host, hostCall } = await desktopHost();
    const { page, calls } = await openPage(host);
    const event = (operationId) =>
      hostCall("test.quillon.RecordEvent", {
        server: "https://lab.example",
        lab: "ИЦ",
        command: "getStaff",
        operationId,
        level: "success",
        text: `Готово ${operationId}`,
      });
    await event("OPA");
    await poll(page);
    const rowA = page.locator('#journal-rows tr[data-key="id:OPA"]');
    await rowA.waitFor();
    await rowA.evaluate((tr) => (tr.__kept = true));

    // Two idle polls: each gives back the revision it holds and is answered
    // without the journal; the row stays the same element.
    for (let i = 0; i < 2; i++) await poll(page);
    const polls = calls.filter((c) => c.method === "GetState");
    const revision = polls.at(-1).args[0];
    assert.ok(Number.isSafeInteger(revision) && revision > 0, `the poll gave back ${JSON.stringify(polls.at(-1))}`);
    // What the service answers such a poll.
    const answer = await hostCall("veltrin/storage/internal/quillon.Desktop.GetState", revision);
    assert.equal(answer.journalUnchanged, true);
    assert.deepEqual(answer.journal, []);
    assert.equal(await page.locator("#journal-rows tr").count(), 1);
    assert.equal(await rowA.evaluate((tr) => tr.__kept === true), true);

    // A new entry brings the journal with a new revision; the old row is
    // moved, not rebuilt.
    await event("OPB");
    await poll(page);
    await page.locator('#journal-rows tr[data-key="id:OPB"]').waitFor();
    assert.equal(await rowA.evaluate((tr) => tr.__kept === true), true);
    assert.notEqual(calls.filter((c) => c.method === "GetState").at(-1).args[0], undefined);

    // The clear: its note and the empty journal come with the action, no
    // timer poll needed.
    await page.locator("#clear-button").click();
    await page.locator("#clear-confirm-button").click();
    await page.waitForFunction(() => document.querySelector("#file-note").textContent === "Журнал очищен.");
    await page.waitForFunction(() => document.querySelector("#journal-rows").children.length === 0);
    assert.equal(await page.locator("#journal-empty-title").textContent(), "В журнале пока нет записей");
  });
});

// A TCP listener on a free loopback port; `onSocket` serves each connection.
async function listener(onSocket = (socket) => socket.destroy()) {
  const server = net.createServer(onSocket);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  cleanups.push(() => new Promise((resolve) => server.close(() => resolve())));
  return server;
}

describe("listener and proxy through the real Desktop", () => {
  test("a taken port: freeing it and retrying starts the listener", async () => {
    const holder = await listener();
    const port = holder.address().port;
    const { host } = await desktopHost({ VELTRIN_QUILLON_LOCAL_ADDRESS: `127.0.0.1:${port}` });
    const { page, calls } = await openPage(host);
    assert.match(await page.locator("#connection-state").innerText(), /Локальный агент недоступен/);
    await new Promise((resolve) => holder.close(() => resolve()));
    await page.getByRole("button", { name: "Повторить запуск" }).click();
    await page.waitForFunction(() =>
      document.querySelector("#connection-state").innerText.includes("Подключение через Veltrin"),
    );
    const methods = calls.map((c) => c.method);
    assert.ok(methods.lastIndexOf("GetState") > methods.indexOf("RetryListener"));
  });

  test("a proxy refusing CONNECT with 403 shows Ошибка and the service's text beside the button", async () => {
    const proxy = await listener((socket) => {
      socket.once("data", () => socket.end("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
      socket.on("error", () => {});
    });
    const { host } = await desktopHost();
    const { page } = await openPage(host);
    await page.locator("#nav-settings").click();
    await page.locator("[name=proxyEnabled]").check();
    await page.locator("[name=proxyHost]").fill("127.0.0.1");
    await page.locator("[name=proxyPort]").fill(String(proxy.address().port));
    await page.locator(".quillon-check").click();
    await page.waitForFunction(
      () => ["alert", "good"].includes(document.querySelector(".quillon-check").dataset.state),
      null,
    );
    assert.equal(await page.locator(".quillon-check").innerText(), "Проверить");
    assert.equal(await page.locator(".quillon-check-result").innerText(), "Ошибка");
    assert.match(
      await page.locator("#proxy-error").textContent(),
      /Прокси отклонил HTTPS-подключение к ФГИС \(HTTP 403\)/,
    );
  });
});
