// The storage page's shared state helpers, the archive status head's logic
// and the grid theme hook, run directly under node (they touch no elements).
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  problemsDiffer,
  progressView,
  statusChanged,
  statusTone,
  syncOutcome,
  syncSummary,
  summaryIndicators,
} from "../../frontend/src/storage/archive_status.js";
import {
  BRIDGE_MISSING,
  BusyMarkers,
  Revisions,
  callBackend,
  failureText,
} from "../../frontend/src/storage/page_state.js";

test("failure texts: the sentence, then the cause capitalised without step names, typed secrets masked longest first", () => {
  const cases = [
    ["plain cause", new Error("  нет связи "), [], "Не удалось. Нет связи"],
    ["text cause", "причина", [], "Не удалось. Причина"],
    ["empty cause", new Error("   "), [], "Не удалось."],
    ["no cause", undefined, [], "Не удалось."],
    ["nested secrets", new Error("коды abc и abcdef"), ["abc", "abcdef"], "Не удалось. Коды •••• и ••••"],
    ["a secret first stays masked", new Error("abc не принят"), ["abc"], "Не удалось. •••• не принят"],
    ["empty secret ignored", new Error("x"), ["", "y"], "Не удалось. X"],
    ["step name", new Error("check: сервер вернул HTTP 403"), [], "Не удалось. Сервер вернул HTTP 403"],
    [
      "two step names",
      new Error("getList: checkList: истекло время ожидания сервера"),
      [],
      "Не удалось. Истекло время ожидания сервера",
    ],
    [
      "a method's full name",
      new Error("veltrin/storage/internal/storage.App.GetStatus: ожидалось аргументов: 1, получено: 0"),
      [],
      "Не удалось. Ожидалось аргументов: 1, получено: 0",
    ],
    [
      "Russian context kept",
      new Error("проверка задания Windows: не удалось запустить системную команду"),
      [],
      "Не удалось. Проверка задания Windows: не удалось запустить системную команду",
    ],
    [
      "an address is not a step",
      new Error("https://lab.example: нет ответа"),
      [],
      "Не удалось. https://lab.example: нет ответа",
    ],
    ["only a step name", new Error("check: "), [], "Не удалось. Check:"],
    ["a path first", new Error("/var/lib/veltrin: нет доступа"), [], "Не удалось. /var/lib/veltrin: нет доступа"],
  ];
  for (const [name, err, secrets, want] of cases) assert.equal(failureText("Не удалось.", err, secrets), want, name);
});

test("the call wrapper refuses a missing bridge function and passes arguments through", async () => {
  globalThis.window = {};
  await assert.rejects(callBackend("getStatus", "archive"), { message: BRIDGE_MISSING });
  globalThis.window = { storageBackend: { getStatus: async (...args) => args } };
  assert.deepEqual(await callBackend("getStatus", "archive", 2), ["archive", 2]);
  await assert.rejects(callBackend("syncArchive"), { message: BRIDGE_MISSING });
  globalThis.window = {
    storageBackend: {
      getStatus: () => {
        throw new Error("сразу");
      },
    },
  };
  await assert.rejects(callBackend("getStatus"), { message: "сразу" });
  delete globalThis.window;
});

test("busy markers refuse a second start; revisions mark lists stale", () => {
  const busy = new BusyMarkers();
  let changes = 0;
  busy.onChange(() => changes++);
  assert.equal(busy.set("archiveSync"), true);
  assert.equal(busy.set("archiveSync"), false);
  assert.ok(busy.any("archive-batch", "archiveSync"));
  busy.clear("archiveSync");
  busy.clear("archiveSync");
  assert.equal(changes, 2);

  const rev = new Revisions();
  rev.views.archive = rev.archive;
  assert.equal(rev.viewStale("archive"), false);
  rev.localChange();
  assert.equal(rev.mutation, 1);
  assert.equal(rev.viewStale("archive"), true);
  assert.equal(rev.viewStale("settings"), false);
});

test("status tones", () => {
  const cases = {
    failure: "error",
    unconfigured: "warn",
    running: "warn",
    completed: "good",
    idle: "neutral",
    "": "neutral",
  };
  for (const [state, tone] of Object.entries(cases)) assert.equal(statusTone(state), tone, state);
});

test("the summary comes from the record or from the message, grouped digits included", () => {
  const cases = [
    ["record", { state: "success", summary: { seen: 4, imported: 1, failed: 0 } }, { seen: 4, imported: 1, failed: 0 }],
    ["record with a bad count", { state: "success", summary: { seen: 4, imported: -1, failed: 0 } }, null],
    [
      "message, two parts",
      { state: "ok", message: "Проверено: 12. Принято новых комплектов: 3." },
      { seen: 12, imported: 3, failed: 0 },
    ],
    [
      "blank groups",
      { state: "ok", message: "Проверено: 1 234. Принято новых комплектов: 5. Требуют внимания: 2." },
      { seen: 1234, imported: 5, failed: 2 },
    ],
    [
      "no-break groups",
      { state: "ok", message: "Проверено:1\u00a0000.Принято новых комплектов:2\u202f000." },
      { seen: 1000, imported: 2000, failed: 0 },
    ],
    ["other message", { state: "ok", message: "Готово." }, null],
    ["running", { state: "running", summary: { seen: 1, imported: 1, failed: 0 } }, null],
    ["error", { state: "error", message: "Проверено: 1. Принято новых комплектов: 1." }, null],
  ];
  for (const [name, status, want] of cases) assert.deepEqual(syncSummary(status), want, name);
  assert.equal(syncSummary({ state: "ok", summary: { seen: 1, imported: 0, failed: 0 } }, true), null);

  const withFailed = summaryIndicators({ seen: 3, imported: 1, failed: 2 });
  assert.equal(withFailed.tone, "warn");
  assert.equal(withFailed.items[2].text, "Требуют внимания: 2. Подробности в журнале «Синхронизация».");
  assert.equal(summaryIndicators({ seen: 3, imported: 1, failed: 0 }).tone, "good");
  assert.equal(summaryIndicators({ seen: 3, imported: 0, failed: 0 }).items[2].text, "Требуют внимания: 0.");
});

test("progress texts and percent", () => {
  const cases = [
    [
      "known total",
      { phase: "processing", processed: 5, total: 20, imported: 2, skipped: 1, failed: 0 },
      {
        stage: "Проверяем и принимаем комплекты.",
        percent: 25,
        counts: "Обработано 5 из 20. Осталось 15.",
        details: "Принято 2. Пропущено 1. Требуют внимания 0.",
      },
    ],
    [
      "zero total",
      { phase: "finishing", processed: 0, total: 0 },
      {
        stage: "Сохраняем результат синхронизации.",
        percent: 100,
        counts: "Обработано 0 из 0. Осталось 0.",
        details: "Принято 0. Пропущено 0. Требуют внимания 0.",
      },
    ],
    [
      "total below processed and page",
      { phase: "listing", processed: 5, total: 6, pageRemaining: 3 },
      {
        stage: "Получаем список комплектов из Veltrin.",
        percent: null,
        counts: "Обработано 5. На текущей странице осталось 3.",
        details: "Принято 0. Пропущено 0. Требуют внимания 0.",
      },
    ],
    [
      "unknown phase, no total",
      { phase: "later", processed: 1 },
      {
        stage: "Подключаемся к Veltrin и проверяем локальный архив.",
        percent: null,
        counts: "Обработано 1. Общее количество уточняется.",
        details: "Принято 0. Пропущено 0. Требуют внимания 0.",
      },
    ],
    [
      "no data",
      undefined,
      {
        stage: "Подключаемся к Veltrin и проверяем локальный архив.",
        percent: null,
        counts: "Обработано 0. Общее количество уточняется.",
        details: null,
      },
    ],
  ];
  for (const [name, progress, want] of cases) assert.deepEqual(progressView(progress), want, name);
  assert.equal(progressView({ processed: 1, total: 3 }).percent, 33);
});

test("a synchronisation result gives the stored status and the notice", () => {
  const derived = syncOutcome({ seen: 10, imported: 6, skipped: 3 });
  assert.equal(derived.summary.failed, 1);
  assert.equal(derived.status.state, "warning");
  assert.deepEqual(derived.notice, {
    text: "Синхронизация завершена. Подробности в журнале «Синхронизация».",
    tone: "warn",
  });
  const clean = syncOutcome({ seen: 2, imported: 2, skipped: 0, failed: 0 });
  assert.equal(clean.status.state, "success");
  assert.equal(clean.notice.text, "Синхронизация завершена.");
  for (const bad of [
    null,
    [],
    { seen: 1, imported: 1 },
    { seen: 1, imported: 1.5, skipped: 0 },
    { seen: "1", imported: 1, skipped: 0 },
  ]) {
    assert.throws(
      () => syncOutcome(bad),
      { message: "Приложение не вернуло итог синхронизации." },
      JSON.stringify(bad),
    );
  }
});

test("status changes and problem differences", () => {
  assert.equal(statusChanged(null, { state: "ok" }), true);
  assert.equal(
    statusChanged({ state: "ok", updatedAt: "a", message: "x" }, { state: "ok", updatedAt: "a", message: "y" }),
    false,
  );
  assert.equal(statusChanged({ state: "ok", updatedAt: "a" }, { state: "ok", updatedAt: "b" }), true);
  assert.equal(statusChanged({ state: "error", updatedAt: "a" }, { state: "success", updatedAt: "a" }), true);
  assert.equal(statusChanged({ state: "ok", message: "x" }, { state: "ok", message: "y" }), true);
  assert.equal(statusChanged({ state: "ok", message: "x" }, { state: "ok", message: "x" }), false);
  const a = [{ id: "1", version: 1, number: "N", message: "m", extra: 1 }];
  assert.equal(problemsDiffer(a, [{ id: "1", version: 1, number: "N", message: "m", extra: 2 }]), false);
  assert.equal(problemsDiffer(a, [{ id: "1", version: 2, number: "N", message: "m" }]), true);
  assert.equal(problemsDiffer(a, []), true);
});

test("grids follow the theme: the stored choice, the system preference, the toggle", async () => {
  const stored = new Map();
  const media = { matches: true, listeners: [], addEventListener: (_, fn) => media.listeners.push(fn) };
  globalThis.window = {
    localStorage: { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => stored.set(k, v) },
    matchMedia: () => media,
  };
  globalThis.document = { documentElement: { dataset: {} } };
  const { gridTheme, onGridThemeChange, watchTheme } = await import("../../frontend/src/theme.js");
  const seen = [];
  const stop = onGridThemeChange((name) => seen.push(name));
  const theme = watchTheme(() => {});
  assert.equal(gridTheme(), "darkCompact"); // the system prefers dark, nothing stored
  media.matches = false;
  for (const fn of media.listeners) fn();
  assert.equal(gridTheme(), "compact");
  theme.toggle();
  assert.equal(stored.get("veltrin-storage.theme"), "dark");
  media.matches = false;
  for (const fn of media.listeners) fn(); // a stored choice wins over the system
  assert.equal(document.documentElement.dataset.theme, "dark");
  stop();
  theme.toggle();
  assert.deepEqual(seen, ["darkCompact", "compact", "darkCompact"]);
  assert.equal(gridTheme(), "compact");
  delete globalThis.window;
  delete globalThis.document;
});
