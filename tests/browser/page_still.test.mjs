// Nothing moves under the pointer: parts of a page that come and go by
// themselves (a synchronisation's progress, the notice bar, status and
// failure texts, the quillon page's running operations, update notice and
// connection cards) are drawn where they do not move the list. For each such
// part, in turn, a click at a fixed point made as it appears or goes opens
// the row that was under that point when it was aimed, and the list's box
// stays where it was.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { hostAndBrowser, installFakeBackend } from "./harness.mjs";
import { archiveSets, openQuillon, quillonEntry, quillonState } from "./pages.mjs";

const env = hostAndBrowser();
const VIEWPORT = { width: 1120, height: 740 };

const settings = {
  edition: "archive",
  fontSize: 14,
  archiveEnabled: true,
  archiveServer: "https://lab.example",
  archiveKeyStored: true,
};
const ok = { value: { state: "ok", message: "Готово.", updatedAt: "1" } };
const LONG_FAILURE =
  "Не удалось проверить состояние архива: папка " +
  "/srv/архив/лаборатория/протоколы/2026/декабрь/комплекты для выдачи копий заказчикам/ ".repeat(3) +
  "недоступна. Проверьте, подключён ли сетевой диск, и повторите синхронизацию.";

// The box of `selector` (top, left, width: the height of a list may give
// way to the notice bar at the window's bottom, its rows do not move).
function box(page, selector) {
  return page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { top: Math.round(r.top), left: Math.round(r.left), width: Math.round(r.width) };
  }, selector);
}

// How long a check goes on after the part it waited for appeared: a part
// whose room is made a frame or more later (its text filled in, say) moves
// the rest only then.
const FRAMES = 12;
const AT_LEAST_MS = 600;

// Checks that `measure()` gives `want` in the same turn as the part appeared
// and again after each of the next FRAMES frames, for AT_LEAST_MS at least.
async function staysAcrossFrames(page, measure, want, what) {
  const start = Date.now();
  for (let frame = 0; ; frame++) {
    assert.deepEqual(await measure(), want, `${what} (${frame} frames after the part appeared)`);
    if (frame >= FRAMES && Date.now() - start >= AT_LEAST_MS) return;
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve(true))));
  }
}

// Settles every held call of `name` with `answer`.
function releaseAll(page, name, answer) {
  return page.evaluate(
    ([n, a]) => {
      let released = 0;
      while (window.__fake.release(n, a)) released++;
      return released;
    },
    [name, answer],
  );
}

// Each part that comes or goes: `act` makes it happen, `settled` waits
// until it has (and says what it waited for).
const STORAGE_STEPS = [
  {
    name: "the synchronisation's progress appears",
    act: (page) => page.getByRole("button", { name: "Синхронизировать" }).click(),
    settled: (page) => page.waitForFunction(() => document.querySelector(".sync-progress")?.hidden === false),
  },
  {
    name: "the progress goes and the notice bar appears",
    act: async (page) => {
      await page.waitForFunction(() => window.__fake.pending.some((p) => p.name === "syncArchive"));
      await page.evaluate(() =>
        window.__fake.release("syncArchive", { value: { seen: 3, imported: 1, skipped: 2, failed: 0 } }),
      );
    },
    settled: async (page) => {
      await page.waitForFunction(
        () => document.querySelector(".sync-progress").hidden && document.querySelector(".notice-bar:not([hidden])"),
      );
      await page.waitForFunction(() => window.__fake.pending.some((p) => p.name === "getStatus"));
      await releaseAll(page, "getStatus", ok);
    },
  },
  {
    name: "the notice bar goes",
    act: (page) => page.getByRole("button", { name: "Закрыть сообщение" }).click(),
    settled: (page) => page.waitForFunction(() => document.querySelector(".notice-bar").hidden),
  },
  {
    name: "a long status failure and a list failure appear",
    act: async (page) => {
      await page.evaluate(() => (window.__listFails = true));
      await page.getByRole("button", { name: "Обновить данные" }).click();
      await page.waitForFunction(() => window.__fake.pending.some((p) => p.name === "getStatus"));
      await releaseAll(page, "getStatus", { value: { state: "error", message: LONG_FAILURE, updatedAt: "2" } });
    },
    settled: (page) =>
      page.waitForFunction(
        () =>
          document.querySelector(".status-line").dataset.tone === "error" &&
          document.querySelector(".list-error:not([hidden])"),
      ),
  },
  {
    name: "the failures go",
    act: async (page) => {
      await page.evaluate(() => (window.__listFails = false));
      await page.getByRole("button", { name: "Обновить данные" }).click();
      await page.waitForFunction(() => window.__fake.pending.some((p) => p.name === "getStatus"));
      await releaseAll(page, "getStatus", ok);
    },
    settled: (page) =>
      page.waitForFunction(
        () =>
          document.querySelector(".status-line").textContent === "Готово." &&
          document.querySelector(".list-error").hidden,
      ),
  },
];

describe("the archive journal", () => {
  test("holds its rows still while progress, notices and failure texts come and go", async () => {
    const sets = archiveSets(30);
    const context = await env.browser.newContext({ viewport: VIEWPORT });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (err) => errors.push(err.message));
    try {
      await installFakeBackend(page, {
        getSettings: [{ value: settings }],
        getStatus: [ok, { hold: true }],
        getBackground: [{ value: { supported: true, enabled: false } }],
        listArchive: [{ value: sets }],
        syncArchive: [{ hold: true }],
      });
      // The list reads the sets, or fails while window.__listFails is set
      // (however many loads the page makes meanwhile).
      await page.addInitScript((sets) => {
        window.storageBackend.listArchive = () =>
          window.__listFails ? Promise.reject(new Error("диск недоступен")) : Promise.resolve(sets);
      }, sets);
      await page.goto(env.host.url + "#archive");
      await page.getByText("Найдено: 30").waitFor();
      await page.waitForFunction(() => document.querySelector(".status-line")?.textContent === "Готово.");
      // The poll timer is off: each poll is the test's own.
      await page.evaluate(() => {
        const poller = window.storagePage.poller;
        poller.stop();
        poller.schedule = () => {};
      });

      // Aimed at the middle of the row of set 5/24.
      const cell = page.locator("#workspace revogr-data .rgCell", { hasText: /^5\/24$/ });
      await cell.waitFor();
      const aim = await cell.evaluate((node) => {
        const r = node.getBoundingClientRect();
        return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
      });
      const grid = await box(page, "#workspace revo-grid");
      const under = () =>
        page.evaluate(({ x, y }) => {
          const row = document.elementFromPoint(x, y)?.closest(".rgRow");
          return row ? row.textContent : "(no row)";
        }, aim);
      const rowText = await under();
      assert.match(rowText, /5\/24/);

      for (const step of STORAGE_STEPS) {
        // The click lands as the part comes or goes.
        await step.act(page);
        await page.mouse.click(aim.x, aim.y);
        const dialog = page.locator("dialog[open]");
        await dialog.waitFor();
        const heading = await dialog.locator("h2").first().textContent();
        assert.equal(heading, "Протокол 5/24", `${step.name}: the card opened by the click`);
        await page.keyboard.press("Escape");
        await page.waitForFunction(() => !document.querySelector("dialog[open]"));
        await step.settled(page);
        await staysAcrossFrames(
          page,
          async () => ({ grid: await box(page, "#workspace revo-grid"), row: await under() }),
          { grid, row: rowText },
          `${step.name}: the grid's box and the row under the aimed point`,
        );
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

// The quillon page: its state poll brings each change (the test replaces the
// answer, the next poll draws it).
const QUILLON_STEPS = [
  {
    name: "running operations appear",
    state: { jobs: [{ command: "sendProt", text: "Отправка протокола", lab: "Лаборатория 1", progress: 40 }] },
    shown: () => document.querySelector("#jobs:not([hidden])"),
  },
  {
    name: "the journal's failure appears",
    state: { journalError: "Не удалось прочитать журнал: диск переполнен." },
    shown: () => document.querySelector("#journal-error:not([hidden])") && document.querySelector("#jobs").hidden,
  },
  {
    name: "a connection with its lab and a problem appears",
    state: {
      bridge: {
        connections: [{ name: "Лаборатория 1", number: "RA.RU.21АБ01", server: "https://fgis.example" }],
        authorizationError: "Сессия ФГИС истекла: войдите снова.",
      },
    },
    shown: () => document.querySelector("#connection-state").textContent.includes("RA.RU.21АБ01"),
  },
  {
    name: "everything goes again",
    state: {},
    shown: () =>
      document.querySelector("#journal-error").hidden &&
      !document.querySelector("#connection-state").textContent.includes("RA.RU.21АБ01"),
  },
];

describe("the quillon journal", () => {
  test("holds its rows still while operations, failures and connection cards come and go", async () => {
    const journal = Array.from({ length: 40 }, (_, i) => quillonEntry({ id: `still-${i}`, text: `Запись ${i}` }));
    const view = await openQuillon(env, { GetState: quillonState({ journal }) }, { context: { viewport: VIEWPORT } });
    const { page } = view;
    try {
      await page.waitForSelector("tr[data-key='id:still-5']");
      const aim = await page.evaluate(() => {
        const r = document.querySelector("tr[data-key='id:still-5']").getBoundingClientRect();
        return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
      });
      const table = await box(page, "#journal-table");
      const under = () =>
        page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest("tr")?.dataset.key ?? "(no row)", aim);
      assert.equal(await under(), "id:still-5");
      for (const step of QUILLON_STEPS) {
        const bridge = { ...quillonState().bridge, ...(step.state.bridge ?? {}) };
        view.handlers.GetState = quillonState({ journal, ...step.state, bridge });
        await page.waitForFunction(step.shown, null, { timeout: 30000 });
        await staysAcrossFrames(
          page,
          async () => ({ table: await box(page, "#journal-table"), row: await under() }),
          { table, row: "id:still-5" },
          `${step.name}: the journal's box and the row under the aimed point`,
        );
      }
      assert.deepEqual(view.errors, []);
    } finally {
      await view.close();
    }
  });
});

describe("the record card", () => {
  test("keeps its buttons in place while the signing tool's check comes in and adds its lines", async () => {
    const set = {
      id: "s1",
      number: "П-1",
      title: "",
      version: 1,
      importedAt: "2026-02-03T10:00:00Z",
      fileCount: 1,
      documents: [{ path: "akt.pdf", kind: "scan", sha256: "ab" }],
    };
    const context = await env.browser.newContext({ viewport: VIEWPORT });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (err) => errors.push(err.message));
    try {
      await installFakeBackend(page, {
        getSettings: [{ value: settings }],
        getStatus: [ok],
        getBackground: [{ value: { supported: true, enabled: false } }],
        listArchive: [{ value: [set] }],
        getSignatureStatus: [{ hold: true }],
      });
      await page.goto(env.host.url + "#archive");
      await page.getByText("Найдено: 1").waitFor();
      await page.evaluate(() => window.storagePage.recordDialog.show(window.storagePage.archiveData.entry("s1")));
      const dialog = page.getByRole("dialog");
      await dialog.getByText("Проверяем доступность средств электронной подписи.").waitFor();
      const buttons = () =>
        dialog.locator(".dialog-footer button").evaluateAll((nodes) =>
          nodes.map((n) => {
            const r = n.getBoundingClientRect();
            return `${n.textContent}@${Math.round(r.top)}`;
          }),
        );
      const before = await buttons();
      await page.waitForFunction(() => window.__fake.pending.some((p) => p.name === "getSignatureStatus"));
      await page.evaluate(() =>
        window.__fake.release("getSignatureStatus", {
          value: {
            available: true,
            canSign: false,
            name: "Средство подписи",
            signingMessage:
              "Подписывать сканы этим способом нельзя: выбранный способ усиления требует КриптоСервер, " +
              "а его адрес не указан. Проверьте настройки способа усиления электронной подписи.",
          },
        }),
      );
      await dialog.getByText("Подписывать сканы этим способом нельзя", { exact: false }).waitFor();
      await staysAcrossFrames(page, buttons, before, "the footer's buttons");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe("the backup cards", () => {
  test("keep their buttons in place while a copy starts, reports its progress and ends", async () => {
    const profile = (n) => ({
      id: `p${n}`,
      serverUrl: `https://lab${n}.example`,
      outputDir: `/backups/${n}`,
      keyStored: true,
      scheduleTime: "03:00",
    });
    const context = await env.browser.newContext({ viewport: VIEWPORT });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (err) => errors.push(err.message));
    try {
      await installFakeBackend(page, {
        getSettings: [{ value: { edition: "backup", fontSize: 14, backupProfiles: [profile(1), profile(2)] } }],
        getBackupPlatformStatus: [{ value: { supportsSMB: true } }],
        getBackupProfileBackground: [{ value: { supported: true, enabled: false } }],
        runBackupProfile: [{ hold: true }],
      });
      // The first profile's status polls read window.__status.
      await page.addInitScript(() => {
        const ready = { state: "success", message: "Копия готова." };
        window.__status = ready;
        window.storageBackend.getBackupProfileStatus = (id) => Promise.resolve(id === "p1" ? window.__status : ready);
      });
      await page.goto(env.host.url + "#backup");
      const cards = page.locator(".backup-card");
      await cards.nth(1).getByText("Копия готова.").waitFor();
      const places = () =>
        page.evaluate(() =>
          [...document.querySelectorAll(".backup-card")].flatMap((card) =>
            [...card.querySelectorAll(".run-form button, .run-form input")].map((n) => {
              const r = n.getBoundingClientRect();
              return `${card.dataset.profile} ${n.textContent || n.name}@${Math.round(r.top)},${Math.round(r.left)}`;
            }),
          ),
        );
      const before = await places();
      assert.ok(before.length >= 4, JSON.stringify(before));

      const steps = [
        {
          name: "a copy starts",
          act: () => cards.nth(0).getByRole("button", { name: "Запустить" }).click(),
          settled: () => cards.nth(0).locator(".backup-progress").waitFor(),
        },
        {
          name: "its progress reports three details",
          act: () =>
            page.evaluate(() => {
              window.__status = {
                state: "running",
                updatedAt: new Date().toISOString(),
                backupProgress: {
                  stage: "downloadingPack",
                  pack: 3,
                  packs: 40,
                  done: 1200,
                  total: 20000,
                  files: 20000,
                  bytes: 1048576,
                  totalBytes: 8388608,
                },
              };
            }),
          settled: () =>
            page.waitForFunction(() => document.querySelectorAll(".backup-card .backup-detail").length === 3, null, {
              timeout: 30000,
            }),
        },
        {
          name: "the copy ends",
          act: async () => {
            await page.evaluate(() => {
              window.__status = { state: "success", message: "Копия готова. Загружено 3 файла." };
              window.__fake.release("runBackupProfile", {
                value: { downloaded: 3, files: 10, databaseBackup: null, unverifiedFiles: 0, portableFiles: 0 },
              });
            });
          },
          settled: () => cards.nth(0).getByText("Копия готова. Загружено 3 файла.").waitFor({ timeout: 30000 }),
        },
      ];
      for (const step of steps) {
        await step.act();
        await step.settled();
        await staysAcrossFrames(page, places, before, `${step.name}: the cards' controls`);
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
