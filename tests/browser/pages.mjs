// Shared by the browser tests that open a page in a context of their own:
// the quillon page over scripted Desktop answers, the storage page over a
// scripted backend (the archive journal's answers ready-made), and fixture
// pages served on the test host's origin. `env` is hostAndBrowser()'s.
import { answerCalls, installFakeBackend } from "./harness.mjs";

// Opens `path` of the test host in a new context (viewport 1280×800 unless
// `context` says otherwise). `prepare(page, context)` runs before the page
// loads; `handlers` (see answerCalls) answer its bound calls; `ready` is a
// selector to wait for. Uncaught page errors are collected in `errors`.
export async function openPage(env, path, { context: contextOptions = {}, prepare, handlers, ready } = {}) {
  const context = await env.browser.newContext({ viewport: { width: 1280, height: 800 }, ...contextOptions });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  await prepare?.(page, context);
  const calls = handlers ? await answerCalls(page, handlers) : [];
  await page.goto(`${env.host.url}${path}`);
  if (ready) await page.waitForSelector(ready);
  // Faces of the page's font still loading are in before a test measures.
  await page.evaluate(() => document.fonts?.ready.then(() => true));
  return { page, context, calls, handlers, errors, close: () => context.close() };
}

// Opens the start page of `host` (startHost's) in a new context of
// `browser`; uncaught page errors (and with `consoleErrors` the console's
// errors too) are collected in `problems`. close() ends the context and then
// the host.
export async function openHostPage(browser, host, { consoleErrors = false } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(err.message));
  if (consoleErrors)
    page.on("console", (msg) => {
      if (msg.type() === "error") problems.push(msg.text());
    });
  await page.goto(host.url);
  return {
    page,
    problems,
    async close() {
      await context.close();
      await host.close();
    },
  };
}

// On the storage page over the real App: "Синхронизировать" in the archive
// journal, then waits for the finished run's notice and the indicator of
// one new set.
export async function synchroniseOneSet(page) {
  await page.evaluate(() => {
    window.location.hash = "#archive";
  });
  await page.getByRole("button", { name: "Синхронизировать" }).click();
  await page.locator(".notice-bar").getByText("Синхронизация завершена.", { exact: true }).waitFor({ timeout: 60000 });
  await page
    .getByRole("group", { name: "Синхронизация архива" })
    .getByRole("img", { name: "Принято новых комплектов: 1." })
    .waitFor();
}

// Runs call(method, ...args) in `page` through the page's bridge module;
// returns {ok: result} or {error: text}.
export function callFromPage(page, method, ...args) {
  return page.evaluate(
    async ([method, args]) => {
      const { call } = await import("./assets/bridge.js");
      try {
        return { ok: await call(method, ...args) };
      } catch (err) {
        return { error: err.message };
      }
    },
    [method, args],
  );
}

// Serves `html` as fixture/<name> on the test host's origin and opens it
// (options as for openPage).
export function openFixture(env, name, html, { prepare, ...options } = {}) {
  const path = `fixture/${name}`;
  return openPage(env, path, {
    ...options,
    prepare: async (page, context) => {
      await page.route(`${env.host.url}${path}`, (route) =>
        route.fulfill({ contentType: "text/html; charset=utf-8", body: html }),
      );
      await prepare?.(page, context);
    },
  });
}

// The quillon page

// The quillon page has drawn itself: the journal is the current section.
export const QUILLON_READY = "#nav-journal[aria-current='page']";

export function quillonBridge(over = {}) {
  return {
    minimumServer9: "9.0.1033",
    minimumServer10: "10.0.0033",
    running: true,
    address: "127.0.0.1:1980",
    browsers: 0,
    activeJobs: 0,
    authorizing: false,
    connections: [],
    ...over,
  };
}

// The least state the quillon page draws itself from.
export function quillonState(over = {}) {
  return {
    legacy: true,
    bridge: quillonBridge(),
    settings: {
      proxyEnabled: false,
      proxyProtocol: "http",
      proxyHost: "",
      proxyPort: "",
      proxyAuth: false,
      proxyUsername: "",
      caFile: "",
      allowedOrigins: [],
    },
    jobs: [],
    journal: [],
    restartRequired: false,
    ...over,
  };
}

let nextEntry = 1;
// A journal entry; ids run on ("op-1", "op-2", …) unless `over` names one.
export function quillonEntry(over = {}) {
  return {
    id: `op-${nextEntry++}`,
    command: "sendProt",
    server: "https://lab.example",
    lab: "Лаборатория 1",
    text: "Готово",
    level: "success",
    progress: null,
    updatedAt: "2024-05-06T14:03:09+03:00",
    ...over,
  };
}

// The Desktop answers every quillon page asks for, with `over` on top: the
// object that answerCalls consults, so a test may change an answer later.
export function quillonAnswers(over = {}) {
  return {
    CloseArchive: null,
    GetState: quillonState(),
    GetUpdates: { phase: "idle", check: true, systemPackage: false },
    ...over,
  };
}

// Opens the quillon page over quillonAnswers(handlers) and waits until it
// has drawn itself (`ready: null` does not wait).
export function openQuillon(env, handlers = {}, { ready = QUILLON_READY, ...options } = {}) {
  return openPage(env, "quillon.html", { ...options, ready, handlers: quillonAnswers(handlers) });
}

// The storage page

// Opens the storage page at `hash` over the scripted backend `script` (see
// installFakeBackend).
export function openStorage(env, script, hash = "", { viewport, colorScheme = "light" } = {}) {
  return openPage(env, hash, {
    context: { ...(viewport ? { viewport } : {}), colorScheme },
    prepare: (page) => installFakeBackend(page, script),
  });
}

// The archive edition with a configured server, a settled status and the
// background task off; `listArchive` is the list call's answers.
export function archiveBackend(listArchive) {
  return {
    getSettings: [
      {
        value: {
          edition: "archive",
          fontSize: 14,
          archiveEnabled: true,
          archiveServer: "https://lab.example",
          archiveKeyStored: true,
        },
      },
    ],
    getStatus: [{ value: { state: "ok", message: "Готово.", updatedAt: "1" } }],
    getBackground: [{ value: { supported: true, enabled: false } }],
    listArchive,
  };
}

// `n` archived sets: numbers "<i>/24", one electronic document each.
export function archiveSets(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    out.push({
      id: `set-${i}`,
      number: `${i}/24`,
      title: `Протокол испытаний ${i}`,
      version: 1,
      sourceId: 3000000 + i,
      importedAt: "2026-12-15T11:03:09Z",
      fileCount: 2,
      protocolFields: [
        { key: "pdate", label: "Дата протокола", group: "", value: "2026-12-15" },
        { key: "rcid", label: "Заявитель", group: "", value: `ООО Заявитель ${i}` },
      ],
      documents: [{ path: "protocol.pdf", kind: "electronic", sha256: "ab" }],
    });
  }
  return out;
}

// A set of the archive as the service lists it, for the pages' fake
// backend: `extra` overrides or adds fields.
export function archiveSet(id, number, extra = {}) {
  return {
    id,
    number,
    title: `Протокол ${number}`,
    version: 1,
    importedAt: "2026-02-03T10:00:00Z",
    fileCount: 2,
    retention: { until: "2026-01-10", basis: "Приказ", actor: "Иванов", updatedAt: "2025-12-01T10:00:00Z" },
    documents: [{ path: "akt.pdf", kind: "scan", sha256: "ab" }],
    ...extra,
  };
}
