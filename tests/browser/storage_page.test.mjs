// The storage page's frame over a scripted `storageBackend`: start-up with its
// single reload, routing, text size, polling on the page clock and the
// archive status head.
import assert from "node:assert/strict";
import { test } from "node:test";

import { hostAndBrowser, installFakeBackend, skipInWebKit, until } from "./harness.mjs";

const env = hostAndBrowser();

const archiveSettings = {
  edition: "archive",
  fontSize: 14,
  archiveServer: "https://lab.example",
  archiveKeyStored: true,
};
const idle = { value: { state: "ok", message: "Готово." } };

async function openPage(script, { hash = "", clock = false, init } = {}) {
  const context = await env.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  if (clock) {
    // The page clock stands still; tests move it with runFor.
    const start = new Date("2026-12-01T09:00:00Z");
    // Installed a minute early: a slow machine cannot run past the pause.
    await page.clock.install({ time: new Date(start.getTime() - 60000) });
    await page.clock.pauseAt(new Date(start.getTime() + 2000));
  }
  if (init) await page.addInitScript(init);
  if (script) await installFakeBackend(page, script);
  await page.goto(env.host.url + hash, { waitUntil: clock ? "commit" : "load" });
  return { page, context, errors };
}

// The text of the first element matching selector, read without the
// locator's waits (which need the page's clock running).
const untilText = (page, selector, text) =>
  until(page, ([sel, want]) => [...document.querySelectorAll(sel)].some((el) => el.textContent === want), [
    selector,
    text,
  ]);

const calls = (page, name) => page.evaluate((n) => window.__fake.calls(n), name);

test(
  "a bridge that cannot load reloads once per session, then shows the failure card",
  // The test counts load events: WebKitGTK holds a document's load event
  // while a dynamic import is out, so the page's own reload comes before
  // the first document's load and that one is never fired.
  skipInWebKit("a document that reloads itself while its dynamic import fails fires no load event"),
  async () => {
    const { page, context } = await openPage(null);
    let requests = 0;
    await page.route("**/assets/storage-backend.js", (route) => {
      requests++;
      return route.abort();
    });
    let loads = 0;
    page.on("load", () => loads++);
    await page.reload();
    await page.getByText("Встроенный интерфейс не смог подключиться к приложению.", { exact: false }).waitFor();
    assert.equal(loads, 2); // the reload above and the page's own one
    assert.equal(requests, 2);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("veltrin-storage.startup-reload")), "1");
    await page.reload();
    await page.getByText("Встроенный интерфейс не смог подключиться к приложению.", { exact: false }).waitFor();
    assert.equal(loads, 3); // no second automatic reload in the session
    await context.close();
  },
);

test("without session storage the failing start shows the card at once", async () => {
  const { page, context } = await openPage(null, {
    init: () => {
      Object.defineProperty(window, "sessionStorage", {
        get() {
          throw new Error("denied");
        },
      });
    },
  });
  let loads = 0;
  page.on("load", () => loads++);
  await page.route("**/assets/storage-backend.js", (route) => route.abort());
  await page.reload();
  await page.getByRole("heading", { name: "Приложение недоступно" }).waitFor();
  await page.getByRole("button", { name: "Попробовать снова" }).waitFor();
  assert.equal(loads, 1);
  await context.close();
});

test("GetSettings held past its limit is asked once more and the late reply changes nothing", async () => {
  const { page, context } = await openPage(
    { getSettings: [{ hold: true }, { value: archiveSettings }], getStatus: [idle] },
    { clock: true },
  );
  await until(page, () => window.__fake?.calls("getSettings") === 1);
  await page.clock.runFor(6000);
  await until(page, () => window.__fake.calls("getSettings") === 2);
  await untilText(page, "h1", "Журнал протоколов");
  await page.evaluate(() => window.__fake.release("getSettings", { value: { edition: "backup", fontSize: 18 } }));
  await page.evaluate(() => Promise.resolve());
  assert.equal(await page.title(), "Veltrin Архив");
  assert.equal(await page.evaluate(() => location.hash), "#archive");
  await context.close();
});

test("start-up failures show their cause", async () => {
  const cases = [
    [{ getSettings: [{ value: [] }] }, "Не удалось загрузить настройки. Приложение не вернуло настройки."],
    [
      { getSettings: [{ error: "<img src=x onerror=window.__ran=1>" }] },
      "Не удалось загрузить настройки. <img src=x onerror=window.__ran=1>",
    ],
    [{ getStatus: [idle] }, "Не удалось загрузить настройки. Связь с локальным приложением недоступна."],
  ];
  for (const [script, text] of cases) {
    const { page, context } = await openPage(script);
    await page.getByText(text, { exact: true }).waitFor();
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    await context.close();
  }
});

test("a platform status that never answers still lets the backup screen show", async () => {
  const { page, context } = await openPage(
    { getSettings: [{ value: { edition: "backup" } }], getBackupPlatformStatus: [{ hold: true }] },
    { clock: true },
  );
  await until(page, () => window.__fake?.calls("getBackupPlatformStatus") === 1);
  await page.clock.runFor(5000);
  // Without profiles the backup edition starts with its first-backup screen.
  await untilText(page, "h1", "Подключите первый сервер");
  assert.equal(await page.evaluate(() => location.hash), "#backup");
  await context.close();
});

test("editions, routes, fragments and the text size", async () => {
  // A wrong fragment is replaced without a new history entry.
  {
    const { page, context } = await openPage(
      { getSettings: [{ value: archiveSettings }], getStatus: [idle] },
      {
        hash: "#backup",
        init: () => {
          window.__historyAtStart = history.length;
        },
      },
    );
    await page.getByRole("heading", { name: "Журнал протоколов" }).waitFor();
    assert.equal(await page.evaluate(() => location.hash), "#archive");
    assert.equal(await page.evaluate(() => history.length - window.__historyAtStart), 0);
    const links = await page.locator("#app-nav a").evaluateAll((a) => a.map((l) => l.getAttribute("aria-label")));
    assert.deepEqual(links, ["Журнал протоколов", "Журналы архива"]);
    assert.equal(await page.locator('a[aria-current="page"]').getAttribute("href"), "#archive");
    assert.equal(await page.locator("#about-button").isHidden(), false);
    await context.close();
  }
  // An unknown edition follows the combined rules, without about button.
  {
    const { page, context } = await openPage({
      getSettings: [{ value: { edition: "other", archiveEnabled: false, backupEnabled: true, fontSize: 18 } }],
    });
    await page.getByRole("heading", { name: "Резервное копирование", level: 1 }).waitFor();
    assert.equal(await page.title(), "Veltrin Хранилище");
    assert.equal(await page.locator("#about-button").isHidden(), true);
    assert.equal(await page.evaluate(() => document.documentElement.style.fontSize), "112.5%");
    await context.close();
  }
  // Combined with both modules off: no links, no fragment, a top bar.
  {
    const { page, context } = await openPage(
      { getSettings: [{ value: { edition: "combined", archiveEnabled: false, backupEnabled: false, fontSize: 30 } }] },
      { hash: "#archive" },
    );
    await until(page, () => !document.getElementById("workspace").hasAttribute("aria-busy"));
    assert.equal(await page.evaluate(() => location.hash), "");
    assert.equal(await page.locator("#app-nav a").count(), 0);
    assert.equal(await page.locator(".rail-link").count(), 0);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("app-rail")).flexDirection), "row");
    assert.equal(await page.evaluate(() => document.documentElement.style.fontSize), "87.5%");
    await context.close();
  }
});

test("polling: 3.5 s idle, 1 s running, none while hidden or during a batch, one at once on becoming visible", async () => {
  const { page, context } = await openPage(
    { getSettings: [{ value: archiveSettings }], getStatus: [idle] },
    { clock: true },
  );
  await untilText(page, "h1", "Журнал протоколов");
  await until(page, () => window.__fake.calls("getStatus") === 1);
  await page.clock.runFor(3400);
  assert.equal(await calls(page, "getStatus"), 1);
  await page.clock.runFor(200);
  await until(page, () => window.__fake.calls("getStatus") === 2);

  // Hidden: nothing; visible again: one poll at once.
  const setHidden = (hidden) =>
    page.evaluate((h) => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);
  await setHidden(true);
  await page.clock.runFor(10000);
  assert.equal(await calls(page, "getStatus"), 2);
  await setHidden(false);
  await until(page, () => window.__fake.calls("getStatus") === 3);

  // A batch operation suppresses the archive poll.
  await page.evaluate(() => window.storagePage.page.busy.set("archive-batch"));
  await page.clock.runFor(7000);
  assert.equal(await calls(page, "getStatus"), 3);
  await page.evaluate(() => window.storagePage.page.busy.clear("archive-batch"));
  await context.close();
});

test("a status indicator keeps the keyboard focus through the polls, and hands it on when its text changes", async () => {
  const other = { value: { state: "ok", message: "Связь проверена." } };
  const { page, context } = await openPage(
    { getSettings: [{ value: archiveSettings }], getStatus: [idle, idle, other] },
    { clock: true },
  );
  await untilText(page, "h1", "Журнал протоколов");
  await until(page, () => window.__fake.calls("getStatus") === 1);
  await until(page, () => document.querySelector(".status-indicator[aria-label='Готово.']"));
  await page.evaluate(() => {
    window.resting = document.querySelector(".status-indicator[aria-label='Готово.']");
    window.resting.focus();
  });
  const focusNow = () =>
    page.evaluate(() => ({
      same: document.activeElement === window.resting,
      label: document.activeElement.getAttribute("aria-label"),
    }));
  await page.clock.runFor(3600);
  await until(page, () => window.__fake.calls("getStatus") === 2);
  await page.evaluate(() => Promise.resolve());
  assert.deepEqual(await focusNow(), { same: true, label: "Готово." });
  await page.clock.runFor(3600);
  await until(page, () => window.__fake.calls("getStatus") === 3);
  await until(page, () => document.querySelector(".status-indicator[aria-label='Связь проверена.']"));
  assert.deepEqual(await focusNow(), { same: false, label: "Связь проверена." });
  await context.close();
});

test("polling runs every second while a run is active and never doubles a held poll", async () => {
  const running = {
    value: { state: "running", message: "Идёт", progress: { phase: "processing", processed: 5, total: 20 } },
  };
  const { page, context } = await openPage(
    { getSettings: [{ value: archiveSettings }], getStatus: [running, running, { hold: true }, idle] },
    { clock: true },
  );
  await until(page, () => window.__fake?.calls("getStatus") === 1);
  await untilText(page, ".sync-counts", "Обработано 5 из 20. Осталось 15.");
  assert.deepEqual(
    await page.evaluate(() => {
      const bar = document.querySelector('[role="progressbar"]');
      return [
        document.querySelector(".sync-percent").textContent,
        bar.getAttribute("aria-label"),
        bar.getAttribute("aria-valuenow"),
      ];
    }),
    ["25", "Ход синхронизации", "25"],
  );
  await page.clock.runFor(1000);
  await until(page, () => window.__fake.calls("getStatus") === 2);
  await page.clock.runFor(1000);
  await until(page, () => window.__fake.calls("getStatus") === 3); // held
  await page.clock.runFor(5000);
  assert.equal(await calls(page, "getStatus"), 3);
  // Nor does becoming visible again while it waits.
  await page.evaluate(() => {
    for (const hidden of [true, false]) {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
      document.dispatchEvent(new Event("visibilitychange"));
    }
  });
  await page.clock.runFor(5000);
  assert.equal(await calls(page, "getStatus"), 3);
  // Its answer schedules the next round (idle now: 3.5 s).
  await page.evaluate(() => window.__fake.release("getStatus", { value: { state: "ok", message: "Готово." } }));
  await page.clock.runFor(3600);
  await until(page, () => window.__fake.calls("getStatus") === 4);
  await context.close();
});

test("synchronisation: summary notice, stale status ignored, failure with cause, outside text stays text", async () => {
  const { page, context } = await openPage({
    getSettings: [{ value: archiveSettings }],
    getStatus: [idle, { value: { state: "ok", message: "<img src=x onerror=window.__ran=1>" } }],
    syncArchive: [{ hold: true }, { error: "сервер <b>недоступен</b>" }],
  });
  // The first status is drawn; on a slow machine the next poll (3.5 s on)
  // may already have drawn the second.
  await page
    .getByRole("status")
    .filter({ hasText: /Готово\.|<img src=x onerror=window\.__ran=1>/ })
    .waitFor();
  await page.getByRole("button", { name: "Синхронизировать" }).click();
  await page.getByText("Синхронизация с Veltrin выполняется.").first().waitFor();
  // A non-running reply while the synchronisation started here runs is ignored.
  await page.evaluate(() => window.storagePage.archiveHead.poll());
  assert.equal(await page.locator(".status-line").textContent(), "Синхронизация с Veltrin выполняется.");
  await page.evaluate(() => window.__fake.release("syncArchive", { value: { seen: 10, imported: 6, skipped: 3 } }));
  await page.getByText("Синхронизация завершена. Подробности в журнале «Синхронизация».").waitFor();
  assert.equal(await page.locator(".notice-bar").getAttribute("data-tone"), "warn");
  assert.equal(await page.locator(".notice-bar").getAttribute("aria-live"), "polite");
  await page.getByText("<img src=x onerror=window.__ran=1>", { exact: true }).waitFor();

  await page.getByRole("button", { name: "Синхронизировать" }).click();
  await page.getByText("Не удалось синхронизировать архив. Сервер <b>недоступен</b>", { exact: true }).waitFor();
  assert.equal(await page.locator(".notice-bar").getAttribute("data-tone"), "error");
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  await context.close();
});

test("the synchronise button is marked disabled while the archive is not configured", async () => {
  const { page, context } = await openPage({
    getSettings: [{ value: { edition: "archive", archiveServer: "" } }],
    getStatus: [{ error: "нет доступа" }],
    syncArchive: [{ value: { seen: 0, imported: 0, skipped: 0 } }],
  });
  const button = page.getByRole("button", { name: "Синхронизировать" });
  await page.getByText("Не удалось проверить состояние модуля. Нет доступа", { exact: true }).waitFor();
  assert.equal(await button.getAttribute("aria-disabled"), "true");
  await button.click({ force: true });
  await button.focus();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Синхронизировать");
  assert.equal(await calls(page, "syncArchive"), 0);
  await page.getByRole("link", { name: "Настроить архив" }).waitFor();
  await context.close();
});

test("a synchronisation whose sets need attention says in the head what failed and where the list is, whole, on both archive screens", async () => {
  const message =
    "Проверено: 1. Принято новых комплектов: 0. Требуют внимания: 1. На диске не хватает места для " +
    '"/home/clerk/Документы/Электронный архив лаборатории". Освободите место на диске или выберите другую папку. ' +
    "Список — в разделе «Журналы архива → Синхронизация».";
  const warning = {
    state: "warning",
    message,
    summary: { seen: 1, imported: 0, failed: 1 },
    problems: [{ id: 7, version: 1, number: "7", message: "на диске не хватает места" }],
    updatedAt: "1",
  };
  const context = await env.browser.newContext({ viewport: { width: 1120, height: 740 } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  await installFakeBackend(page, {
    getSettings: [{ value: archiveSettings }],
    getStatus: [{ value: warning }],
    listArchive: [{ value: [] }],
    listArchiveEvents: [{ value: [] }],
  });
  await page.goto(env.host.url);
  for (const screen of ["#archive", "#events"]) {
    await page.evaluate((hash) => (window.location.hash = hash), screen);
    if (screen === "#events") await page.getByRole("heading", { name: "Журналы архива" }).waitFor();
    const line = page.getByRole("status").filter({ hasText: "Требуют внимания: 1." });
    await line.waitFor();
    assert.equal(await line.textContent(), message, screen);
    // Nothing of it is cut: inside the window and not clipped by its box.
    const fits = await line.evaluate((el) => {
      const box = el.getBoundingClientRect();
      return (
        box.left >= 0 &&
        box.right <= window.innerWidth &&
        el.scrollWidth <= el.clientWidth &&
        el.scrollHeight <= el.clientHeight + 1 &&
        getComputedStyle(el).textOverflow !== "ellipsis"
      );
    });
    assert.equal(fits, true, screen);
  }
  assert.deepEqual(errors, []);
  await context.close();
});
