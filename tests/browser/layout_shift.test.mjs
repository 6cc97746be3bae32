// Nothing the clerk aims at moves when a part comes, goes or changes size by
// itself. For every screen and dialog, ELEMENTS lists each part that comes
// and goes (status and progress lines, notices, failure and validation
// texts, tool checks); for each one the test takes the place of every
// control the clerk can aim at (buttons, links, fields, rows) before the
// part appears (once the screen is at rest), then again in every frame from the moment it is brought
// about until it shows and for FRAMES frames after, and the same for its
// going. A control that moves more than 2 px in any of these frames fails.
// The test prints each part with its largest move.
//
// A part is one line of ELEMENTS: `screen` names the page (SCREENS), `show`
// and `hide` bring it about and take it away (an action, then what shows
// that it happened: a selector or a function run in the page).
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { ENGINE, hostAndBrowser, installFakeBackend } from "./harness.mjs";
import { archiveSets, openQuillon, quillonEntry, quillonState } from "./pages.mjs";

const env = hostAndBrowser();
const VIEWPORT = { width: 1120, height: 740 };
const LIMIT_PX = 2;
const FRAMES = 12;
const REST_FRAMES = 3;
const AT_LEAST_MS = 600;
const WAIT_MS = 30000;

// Runs in the page: window.__shift samples the places of the aimable
// controls of the open dialog (or of the page when none is open) in every
// animation frame, against the places taken when it started.
function installSampler() {
  if (window.__shift) return;
  const AIMABLE =
    "button, a[href], input, select, textarea, summary, [role=button], [role=menuitem], [role=option], " +
    "[role=checkbox], [role=switch], [tabindex='0'], tr, .rgRow";
  const label = (node) =>
    (
      node.getAttribute("aria-label") ||
      node.getAttribute("title") ||
      node.textContent ||
      node.getAttribute("name") ||
      node.getAttribute("placeholder") ||
      ""
    )
      .replace(/\s+/g, " ")
      .trim()
      .slice(0, 48);
  // Every visible aimable control: element → { key, x, y }. The key (tag,
  // label and the count of the same before it) finds a control that was
  // drawn anew.
  const places = () => {
    const scope = document.querySelector("dialog[open]") ?? document;
    const out = new Map();
    const seen = new Map();
    for (const node of scope.querySelectorAll(AIMABLE)) {
      const box = node.getBoundingClientRect();
      if (box.width < 1 || box.height < 1 || node.getClientRects().length === 0) continue;
      if (getComputedStyle(node).visibility !== "visible") continue;
      const name = `${node.tagName.toLowerCase()} «${label(node)}»`;
      const n = (seen.get(name) ?? 0) + 1;
      seen.set(name, n);
      out.set(node, { key: n > 1 ? `${name} #${n}` : name, x: box.left, y: box.top });
    }
    return out;
  };
  const state = { base: null, most: new Map(), frames: 0, running: false, fonts: [], watch: 0 };
  // Faces that finish loading while a change is watched: text drawn first in
  // a fallback face moves what follows it once the face arrives.
  document.fonts?.addEventListener?.("loadingdone", (event) => {
    if (!state.running) return;
    for (const face of event.fontfaces ?? [])
      state.fonts.push(`${face.family} ${face.weight} ${face.unicodeRange.slice(0, 12)}`);
  });
  const sample = () => {
    const now = places();
    const byKey = new Map([...now.values()].map((p) => [p.key, p]));
    for (const [node, was] of state.base) {
      const is = now.get(node) ?? (node.isConnected ? undefined : byKey.get(was.key));
      if (!is) continue;
      const move = Math.max(Math.abs(is.x - was.x), Math.abs(is.y - was.y));
      if (move > (state.most.get(was.key) ?? 0)) state.most.set(was.key, move);
      if (move > 2)
        state.where ??=
          `${was.key}: ${was.x},${was.y} -> ${is.x},${is.y} ${now.get(node) ? "same" : "redrawn"} frame ${state.frames}` +
          (state.fonts.length ? `, faces loaded meanwhile: ${state.fonts.join("; ")}` : "");
    }
  };
  // One loop a watch: a loop of an earlier watch that has not yet seen its
  // stop ends at its next frame instead of counting frames twice.
  const loop = (watch) => {
    if (!state.running || watch !== state.watch) return;
    sample();
    state.frames++;
    requestAnimationFrame(() => loop(watch));
  };
  window.__shift = {
    // Resolves true once no aimable control has moved, come or gone for
    // `frames` frames in a row (false after `ms`): what the clerk's last
    // step set going (a focus's scroll the engine makes at its next frame,
    // say) has ended before the places are taken.
    rest(frames, ms) {
      const snapshot = () => [...places().values()].map((p) => `${p.key}@${p.x},${p.y}`).join("\n");
      return new Promise((resolve) => {
        const until = performance.now() + ms;
        let last = snapshot();
        let still = 0;
        const tick = () => {
          const now = snapshot();
          still = now === last ? still + 1 : 0;
          last = now;
          if (still >= frames) resolve(true);
          else if (performance.now() > until) resolve(false);
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
    },
    start() {
      state.base = places();
      state.most = new Map();
      state.frames = 0;
      state.where = undefined;
      state.fonts = [];
      state.running = true;
      const watch = ++state.watch;
      requestAnimationFrame(() => loop(watch));
      return state.base.size;
    },
    get frames() {
      return state.frames;
    },
    sample,
    stop() {
      state.running = false;
      sample();
      const moves = [...state.most].sort((a, b) => b[1] - a[1]);
      return {
        where: state.where,
        fonts: state.fonts,
        controls: state.base.size,
        moves: moves.map(([key, px]) => [key, Math.round(px * 10) / 10]),
      };
    },
  };
}

// Waits for the screen to rest (REST_FRAMES frames without a move), brings
// about one change (`act`), waits for `shown`, samples FRAMES more frames
// and AT_LEAST_MS, and gives { px, control, controls }.
async function measure(page, what, act, shown) {
  await page.evaluate(installSampler);
  assert.ok(
    await page.evaluate(([frames, ms]) => window.__shift.rest(frames, ms), [REST_FRAMES, WAIT_MS]),
    `${what}: the screen did not come to rest within ${WAIT_MS} ms before it`,
  );
  const controls = await page.evaluate(() => window.__shift.start());
  assert.ok(controls > 0, `${what}: no aimable control to watch`);
  await act(page);
  try {
    await page.waitForFunction(shown.fn, shown.arg, { timeout: WAIT_MS });
  } catch (err) {
    throw new Error(`${what}: it did not show within ${WAIT_MS} ms: ${err.message}`);
  }
  const frames = await page.evaluate(() => window.__shift.frames);
  await page.evaluate(() => window.__shift.sample());
  await page.waitForFunction(
    ([n, ms, since]) => window.__shift.frames >= n && Date.now() - since >= ms,
    [frames + FRAMES, AT_LEAST_MS, await page.evaluate(() => Date.now())],
    { timeout: WAIT_MS },
  );
  const { moves, where, fonts } = await page.evaluate(() => window.__shift.stop());
  if (where) console.log(`${what}: ${where}`);
  if (fonts.length) console.log(`${what}: faces loaded while watched: ${fonts.join("; ")}`);
  const [control, px] = moves[0] ?? ["—", 0];
  return { px, control, over: moves.filter(([, d]) => d > LIMIT_PX) };
}

// ---------------------------------------------------------------- helpers

const archiveSettings = {
  edition: "archive",
  fontSize: 14,
  archiveEnabled: true,
  archiveServer: "https://lab.example",
  archiveKeyStored: true,
};
const ok = { value: { state: "ok", message: "Готово.", updatedAt: "1" } };
const LONG =
  "папка /srv/архив/лаборатория/протоколы/2026/декабрь/комплекты для выдачи копий заказчикам/ ".repeat(3) +
  "недоступна. Проверьте, подключён ли сетевой диск, и повторите.";
const THUMB = "A".repeat(40);

const held = (name) => (page) =>
  page.waitForFunction((n) => window.__fake.pending.some((p) => p.name === n), name, { timeout: WAIT_MS });
// Settles the held call `name` with `answer` once the page has made it.
const release = (name, answer) => async (page) => {
  await held(name)(page);
  await page.evaluate(([n, a]) => window.__fake.release(n, a), [name, answer]);
};
// Scrolls the dialog's `selector` into view, as the clerk does before aiming
// at it.
const reveal = (selector) => (page) =>
  page.evaluate(
    (s) => (document.querySelector("dialog[open]") ?? document).querySelector(s).scrollIntoView({ block: "nearest" }),
    selector,
  );
// Types `value` into the open dialog's field labelled `label` (the clerk's
// own typing: it moves nothing by itself).
const fill = (label, value) => (page) => page.getByRole("dialog").getByLabel(label).fill(value);
const chooseCertificate = (page) =>
  page.evaluate((thumb) => {
    const select = document.querySelector("dialog[open] select[name=certificate]");
    if (select.tomselect) select.tomselect.setValue(thumb);
    else select.value = thumb;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  }, THUMB);
// Clicks the button as the clerk sees it: the page is not scrolled to it
// first (that scroll would be the test's own move).
const click = (name) => async (page) => {
  const clicked = await page.evaluate((n) => {
    const scope = document.querySelector("dialog[open]") ?? document;
    const button = [...scope.querySelectorAll("button")].find(
      (b) => (b.getAttribute("aria-label") || b.textContent).trim() === n && b.getClientRects().length > 0,
    );
    // A press with the pointer focuses the button, then clicks it.
    button?.focus({ preventScroll: true });
    button?.click();
    return Boolean(button);
  }, name);
  assert.ok(clicked, `no button «${name}» to click`);
};
const both =
  (...acts) =>
  async (page, view) => {
    for (const act of acts) await act(page, view);
  };
const visible = (selector) => (s) => {
  const node = document.querySelector(s);
  return node !== null && !node.hidden && node.getClientRects().length > 0;
};
const gone = (selector) => (s) => {
  const node = document.querySelector(s);
  return node === null || node.hidden || node.getClientRects().length === 0;
};
// `selector` shown (or gone) as a page function with its argument.
const shows = (selector) => [visible(selector), selector];
const goes = (selector) => [gone(selector), selector];
const text = (t) => [(s) => document.body.innerText.includes(s), t];
// The panel of a text its place cuts, open with the whole of it: its end
// `t` in view.
const whole = (t) => [
  (s) => {
    const panel = document.querySelector(".whole-panel");
    return panel !== null && panel.textContent.trim().endsWith(s) && panel.scrollHeight <= panel.clientHeight + 1;
  },
  t,
];
// The button that opens a cut text whole, once it shows in `scope`.
const cutIn = (scope) => (page) => page.waitForSelector(`${scope} .whole-more:not([hidden])`, { timeout: WAIT_MS });
const noText = (t) => [(s) => !document.body.innerText.includes(s), t];

// The failure line of the open dialog's form for `op` (its data-op) says
// `t` ("": nothing; null: anything).
const formError = (op, t) => [
  ([op, want]) => {
    const said = document.querySelector(`dialog[open] form[data-op="${op}"] .form-error`)?.textContent ?? "";
    return want === null ? said !== "" : want === "" ? said === "" : said.includes(want);
  },
  [op, t],
];
// Whether the status panel offers the write-off of lost sets.
const offered = (want) => !document.querySelector(".lost-write-off").classList.contains("write-off-off") === want;
// Scrolls the page to its end, as End does.
const toEnd = (page) =>
  page.evaluate(() => {
    const scroller = document.scrollingElement;
    scroller.scrollTop = scroller.scrollHeight;
  });

// The quillon page draws each change its state poll brings.
const quillonPoll = (over) => async (page, view) => {
  const bridge = { ...quillonState().bridge, ...(over.bridge ?? {}) };
  view.handlers.GetState = quillonState({ journal: view.journal, ...over, bridge });
};
const quillonUpdates = (over) => async (page, view) => {
  view.handlers.GetUpdates = { phase: "idle", check: true, systemPackage: false, ...over };
};

// Holds the quillon page's calls of `name` until answer(name, …) settles them.
const hold = (name) => async (page, view) => {
  view.held ??= {};
  const wait = {};
  wait.promise = new Promise((resolve, reject) => Object.assign(wait, { resolve, reject }));
  view.held[name] = wait;
  view.handlers[name] = () => wait.promise;
};
const answer = (name, value) => async (page, view) => {
  const wait = view.held?.[name];
  assert.ok(wait, `no held call of ${name}`);
  view.handlers[name] = value instanceof Error ? () => Promise.reject(value) : value;
  if (value instanceof Error) wait.reject(value);
  else wait.resolve(value);
};
// Clicks `selector` where it stands (see click).
const press = (selector) => (page) => page.evaluate((s) => document.querySelector(s).click(), selector);

// ---------------------------------------------------------------- screens

async function openStorageScreen(hash, script, { init, ready }) {
  const context = await env.browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  await installFakeBackend(page, script);
  if (init) await page.addInitScript(init);
  await page.goto(env.host.url + hash);
  await ready(page);
  await page.evaluate(() => document.fonts.ready.then(() => true));
  return { page, errors, close: () => context.close() };
}

const scanSet = {
  id: "s1",
  number: "П-1",
  title: "Протокол испытаний",
  version: 1,
  importedAt: "2026-02-03T10:00:00Z",
  fileCount: 3,
  documents: [
    { path: "akt.pdf", kind: "scan", sha256: "ab" },
    { path: "akt.pdf.sig", kind: "signature", signs: "akt.pdf", sha256: "cd" },
    { path: "opis.pdf", kind: "scan", sha256: "ef" },
  ],
};
// A set whose retention ended: each of its forms (retention, destruction,
// issue) can be filled in and sent.
const keptSet = {
  ...scanSet,
  retention: { until: "2020-01-01", basis: "Приказ 1", actor: "Иванов", updatedAt: "2019-01-01T10:00:00Z" },
};
const toolStatus = (over) => ({
  value: { available: true, name: "Средство подписи", message: "", canSign: true, format: "", ...over },
});

// What every archive screen's fake back end answers first: the settings,
// a fine status and the background task off.
const ARCHIVE_FAKE = {
  getSettings: [{ value: archiveSettings }],
  getStatus: [ok],
  getBackground: [{ value: { supported: true, enabled: false } }],
};
const NO_SUGGESTIONS = [{ value: { issueRecipient: [], issueBasis: [], retentionBasis: [], destructionBasis: [] } }];
// The polls are the test's own.
const ownPolls = (page) =>
  page.evaluate(() => {
    const poller = window.storagePage.poller;
    poller.stop();
    poller.schedule = () => {};
  });
// Opens the card of the set "s1".
const openCard = (page) =>
  page.evaluate(() => window.storagePage.recordDialog.show(window.storagePage.archiveData.entry("s1")));

const SCREENS = {
  "archive journal": () =>
    openStorageScreen(
      "#archive",
      {
        ...ARCHIVE_FAKE,
        getStatus: [ok, { hold: true }],
        syncArchive: [{ hold: true }],
        stopArchiveSync: [{ value: null }],
      },
      {
        init: () => {
          const sets = Array.from({ length: 30 }, (_, i) => ({
            id: `set-${i}`,
            number: `${i}/24`,
            title: `Протокол ${i}`,
            version: 1,
            importedAt: "2026-12-15T11:03:09Z",
            fileCount: 1,
            documents: [{ path: "protocol.pdf", kind: "electronic" }],
          }));
          window.storageBackend.listArchive = () =>
            window.__listFails ? Promise.reject(new Error("диск недоступен")) : Promise.resolve(sets);
        },
        ready: async (page) => {
          await page.getByText("Найдено: 30").waitFor();
          await page.waitForFunction(() => document.querySelector(".status-line")?.textContent === "Готово.");
          // The polls are the test's own.
          await ownPolls(page);
        },
      },
    ),
  "record card": () =>
    openStorageScreen(
      "#archive",
      {
        ...ARCHIVE_FAKE,
        listArchive: [{ value: [scanSet] }],
        getSignatureStatus: [{ hold: true }],
        getSignatureCertificates: [{ hold: true }],
        signArchiveScan: [{ hold: true }],
        cancelArchiveSigning: [{ value: null }],
        verifyArchiveSignature: [{ hold: true }],
      },
      {
        ready: async (page) => {
          await page.getByText("Найдено: 1").waitFor();
          await openCard(page);
          await page.getByRole("dialog").getByText("Проверяем доступность", { exact: false }).waitFor();
        },
      },
    ),
  "bulk signing dialog": () =>
    openStorageScreen(
      "#archive",
      {
        ...ARCHIVE_FAKE,
        listArchive: [{ value: [scanSet] }],
        getSignatureStatus: [{ hold: true }],
        getSignatureCertificates: [{ hold: true }],
        planArchiveScanSigning: [{ hold: true }],
        signArchiveScans: [{ hold: true }],
        cancelArchiveSigning: [{ value: null }],
      },
      {
        ready: async (page) => {
          await page.getByText("Найдено: 1").waitFor();
          await page.evaluate(() => {
            window.storagePage.archiveData.selected = new Set(["s1"]);
            window.storagePage.batchDialogs.openBulk();
          });
          await page.getByRole("dialog").getByText("Проверяем доступность", { exact: false }).waitFor();
        },
      },
    ),
  "batch retention dialog": () =>
    openStorageScreen(
      "#archive",
      {
        ...ARCHIVE_FAKE,
        listArchive: [{ value: [scanSet, { ...scanSet, id: "s2", number: "П-2" }] }],
        getArchiveFormSuggestions: NO_SUGGESTIONS,
        setArchiveRetention: [{ hold: true }],
      },
      {
        ready: async (page) => {
          await page.getByText("Найдено: 2").waitFor();
          await page.evaluate(() => {
            window.storagePage.archiveData.selected = new Set(["s1", "s2"]);
            window.storagePage.batchDialogs.openBatch("retention");
          });
          await page.getByRole("dialog").getByLabel("Основание срока хранения").waitFor();
        },
      },
    ),
  "record card forms": () =>
    openStorageScreen(
      "#archive",
      {
        ...ARCHIVE_FAKE,
        listArchive: [{ value: [keptSet] }],
        getSignatureStatus: [toolStatus({})],
        getSignatureCertificates: [{ value: { certificates: [], cut: false } }],
        getArchiveFormSuggestions: NO_SUGGESTIONS,
        exportArchive: [{ hold: true }],
        destroyArchive: [{ hold: true }],
        setArchiveRetention: [{ hold: true }],
      },
      {
        ready: async (page) => {
          await page.getByText("Найдено: 1").waitFor();
          await openCard(page);
          await page.getByRole("dialog").getByText("Средство подписи доступно.").waitFor();
        },
      },
    ),
  events: () =>
    openStorageScreen(
      "#events",
      {
        ...ARCHIVE_FAKE,
        getStatus: [ok, { hold: true }],
        listArchive: [{ value: [scanSet] }],
      },
      {
        init: () => {
          const events = Array.from({ length: 30 }, (_, i) => ({
            id: `event-${i}`,
            kind: "import",
            at: "2026-12-15T11:03:09Z",
            detail: `Принят комплект ${i}/24`,
          }));
          window.storageBackend.listArchiveEvents = () => {
            if (window.__eventsHeld) return new Promise((resolve) => (window.__eventsRelease = () => resolve(events)));
            return window.__listFails ? Promise.reject(new Error("диск недоступен")) : Promise.resolve(events);
          };
        },
        ready: async (page) => {
          await page.waitForFunction(() => document.querySelector(".status-line")?.textContent === "Готово.");
          await page.getByText("Найдено: 30").waitFor();
          await ownPolls(page);
        },
      },
    ),
  "settings screen": () =>
    openStorageScreen(
      "#settings",
      {
        ...ARCHIVE_FAKE,
        listArchive: [{ value: [] }],
        saveSettings: [{ hold: true }],
      },
      {
        ready: async (page) => {
          await page.getByRole("button", { name: "Сохранить настройки" }).waitFor();
          await page.evaluate(() => window.storagePage.poller.stop());
        },
      },
    ),
  "backup cards": () =>
    openStorageScreen(
      "#backup",
      {
        getSettings: [
          {
            value: {
              edition: "backup",
              fontSize: 14,
              backupProfiles: [1, 2].map((n) => ({
                id: `p${n}`,
                serverUrl: `https://lab${n}.example`,
                outputDir: `/backups/${n}`,
                keyStored: true,
                scheduleTime: "03:00",
              })),
            },
          },
        ],
        getBackupPlatformStatus: [{ value: { supportsSMB: true } }],
        getBackupProfileBackground: [{ value: { supported: true, enabled: false } }],
        runBackupProfile: [{ hold: true }],
        stopBackupProfile: [{ value: null }],
      },
      {
        init: () => {
          const ready = { state: "success", message: "Копия готова." };
          window.__status = ready;
          window.storageBackend.getBackupProfileStatus = (id) => Promise.resolve(id === "p1" ? window.__status : ready);
        },
        ready: (page) => page.locator(".backup-card").nth(1).getByText("Копия готова.").waitFor(),
      },
    ),
  "first backup": () =>
    openStorageScreen(
      "#backup",
      {
        getSettings: [{ value: { edition: "backup", fontSize: 14, backupProfiles: [] } }],
        getBackupPlatformStatus: [{ value: { supportsSMB: false } }],
        readBackupSetupKey: [
          { value: "https://lab.example" },
          { error: `ключ обрезан: ${LONG}` },
          { value: "https://lab.example" },
        ],
        checkBackupConnection: [{ hold: true }],
      },
      { ready: (page) => page.getByRole("button", { name: "Добавить сервер" }).waitFor() },
    ),
  "backup settings": () =>
    openStorageScreen(
      "#settings",
      {
        getSettings: [{ value: backupSettings }],
        getBackupPlatformStatus: [{ value: { supportsSMB: false } }],
        getBackupProfileBackground: [{ value: { supported: true, enabled: false } }, { hold: true }],
        setBackupProfileBackground: [{ hold: true }],
        saveSettings: [{ hold: true }],
      },
      {
        ready: async (page) => {
          await page.getByRole("button", { name: "Включить фоновое задание" }).waitFor();
          await page.evaluate(() => window.storagePage.poller.stop());
        },
      },
    ),
  "quillon settings": async () => {
    const state = quillonState({
      settings: { ...quillonState().settings, proxyEnabled: true, proxyHost: "proxy.lab", proxyPort: "3128" },
    });
    const view = await openQuillon(env, { GetState: state }, { context: { viewport: VIEWPORT } });
    await view.page.locator("#nav-settings").click();
    await view.page.getByRole("button", { name: "Сохранить" }).waitFor();
    return view;
  },
  "quillon about dialog": async () => {
    const view = await openQuillon(env, {}, { context: { viewport: VIEWPORT } });
    await view.page.locator("#about-button").click();
    await view.page.getByRole("button", { name: "Проверить обновления" }).waitFor();
    await view.page.waitForFunction(
      () => !document.querySelector("dialog[open] .quillon-update-panel button").disabled,
    );
    return view;
  },
  "quillon exchange dialog": async () => {
    const journal = [quillonEntry({ id: "ex-1", text: "Протокол отправлен" })];
    const view = await openQuillon(env, { GetState: quillonState({ journal }) }, { context: { viewport: VIEWPORT } });
    view.journal = journal;
    await view.page.waitForSelector("tr[data-key='id:ex-1']");
    return view;
  },
  "quillon journal": async () => {
    const journal = Array.from({ length: 40 }, (_, i) => quillonEntry({ id: `shift-${i}`, text: `Запись ${i}` }));
    const view = await openQuillon(env, { GetState: quillonState({ journal }) }, { context: { viewport: VIEWPORT } });
    view.journal = journal;
    await view.page.waitForSelector("tr[data-key='id:shift-5']");
    return view;
  },
};

const backupRunning = {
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

// The backup edition with one saved server.
const backupSettings = {
  edition: "backup",
  fontSize: 14,
  backupEnabled: true,
  backupProfiles: [
    { id: "p1", serverUrl: "https://lab1.example", outputDir: "/backups/1", keyStored: true, scheduleTime: "03:00" },
  ],
};
// Types `value` into the page's field named `name`, as the clerk does.
const type = (name, value) => (page) =>
  page.evaluate(
    ([n, v]) => {
      const field = document.querySelector(`[name="${n}"]`);
      field.value = v;
      field.dispatchEvent(new Event("input", { bubbles: true }));
    },
    [name, value],
  );
// Scrolls the page so that its save button stands at the window's bottom
// edge, as the clerk scrolls to reach it.
const saveAtBottom = (page) =>
  page.evaluate(() => document.querySelector("button[type=submit]").scrollIntoView({ block: "end" }));
const background = (enabled) => ({ value: { supported: true, enabled } });

// An update found by a check, and what the polls say from then on.
const releaseFound = {
  phase: "available",
  version: "3.0.6",
  notes: `Исправления:\n${LONG}`,
  check: true,
  systemPackage: false,
};

// ---------------------------------------------------------------- the parts

// One line a part: [screen, part, show: [act, shown], hide: [act, gone],
// setup]: the optional setup is the clerk's own step that leads to the part
// (opening a form, say), not measured. The parts of a screen run in this
// order, on one page.
// prettier-ignore
const ELEMENTS = [
  ["archive journal", "synchronisation progress", [click("Синхронизировать"), shows(".sync-progress")], [both(release("syncArchive", { value: { seen: 3, imported: 1, skipped: 2, failed: 0 } }), release("getStatus", ok)), goes(".sync-progress")]],
  ["archive journal", "notice bar", [() => {}, shows(".notice-bar")], [click("Закрыть сообщение"), goes(".notice-bar")]],
  ["archive journal", "status failure and list failure", [both((p) => p.evaluate(() => (window.__listFails = true)), click("Обновить данные"), release("getStatus", { value: { state: "error", message: `Не удалось проверить состояние архива: ${LONG}`, updatedAt: "2" } })), shows(".list-error")], [both((p) => p.evaluate(() => (window.__listFails = false)), click("Обновить данные"), release("getStatus", ok)), goes(".list-error")]],
  ["record card", "signing tool check, restriction and settings link", [release("getSignatureStatus", toolStatus({ canSign: false, signingMessage: `Подписывать сканы этим способом нельзя: ${LONG}` })), text("Подписывать сканы этим способом нельзя")], [both((p) => p.evaluate(() => window.storagePage.recordDialog.show(window.storagePage.archiveData.entry("s1"))), release("getSignatureStatus", toolStatus({}))), text("Средство подписи доступно.")]],
  ["record card", "signature check result", [click("Проверить подпись"), text("Проверяем подпись.")], [release("verifyArchiveSignature", { value: { state: "invalid", message: `Подпись не подтверждена: ${LONG}` } }), text("Подпись не подтверждена")], reveal(".document-item:nth-child(3)")],
  ["record card", "certificate list", [release("getSignatureCertificates", { value: { certificates: [{ subject: "Иванов Иван Иванович", thumbprint: THUMB }], cut: false } }), noText("Получаем список сертификатов.")], [() => {}, noText("Получаем список сертификатов.")], both(click("Подписать скан"), held("getSignatureCertificates"))],
  ["record card", "signing and its stop", [both(click("Подписать"), held("signArchiveScan"), click("Отмена")), text("Останавливаем подписание.")], [release("signArchiveScan", { error: `подписание остановлено: ${LONG}` }), noText("Останавливаем подписание.")], both(chooseCertificate, reveal(".sign-form .dialog-actions"))],
  ["bulk signing dialog", "signing tool check and certificate list", [both(release("getSignatureStatus", toolStatus({})), release("getSignatureCertificates", { value: { certificates: [{ subject: "Иванов Иван Иванович", thumbprint: THUMB }], cut: false } })), noText("Получаем список сертификатов.")], [() => {}, noText("Проверяем доступность")]],
  ["bulk signing dialog", "list check and plan", [click("Проверить список"), text("Проверяем выбранные комплекты")], [release("planArchiveScanSigning", { value: { token: "t", toSign: 2, alreadySigned: 0, entries: [{ id: "s1", number: "П-1", version: 1, scans: [{ path: "akt.pdf", status: "ready" }, { path: "opis.pdf", status: "ready" }] }] } }), text("Будет подписано 2.")], chooseCertificate],
  ["bulk signing dialog", "signing, its stop and results", [both(click("Подписать сканы (2)"), click("Остановить")), text("Останавливаем подписание.")], [release("signArchiveScans", { value: { signed: 1, alreadySigned: 0, failed: 0, canceled: 1, results: [{ entryId: "s1", number: "П-1", path: "akt.pdf", status: "signed" }, { entryId: "s1", number: "П-1", path: "opis.pdf", status: "canceled", message: LONG }] } }), text("Подписано 1.")]],
  ["batch retention dialog", "validation text", [click("Сохранить срок"), shows(".batch-error")], [both(fill("Хранить по дату включительно", "31.12.2030"), fill("Основание срока хранения", "Приказ 5"), click("Сохранить срок")), goes(".batch-error")]],
  ["batch retention dialog", "progress, stop and results", [() => {}, text("Обрабатываем комплект 1 из 2.")], [both(release("setArchiveRetention", { value: { until: "2030-12-31", basis: "Приказ 5" } }), release("setArchiveRetention", { error: LONG })), noText("Обрабатываем комплект")]],
  ["backup cards", "copy progress and its details", [both(click("Запустить"), (p) => p.evaluate((s) => (window.__status = s), backupRunning)), [() => document.querySelectorAll(".backup-card .backup-detail").length === 3, null]], [(p) => p.evaluate(() => { window.__status = { state: "success", message: "Копия готова. Загружено 3 файла." }; window.__fake.release("runBackupProfile", { value: { downloaded: 3, files: 10, databaseBackup: null, unverifiedFiles: 0, portableFiles: 0 } }); }), text("Копия готова. Загружено 3 файла.")]],
  ["archive journal", "synchronisation stop and its outcome", [click("Остановить"), text("Останавливаем синхронизацию.")], [both(release("syncArchive", { error: "Синхронизация остановлена." }), release("getStatus", { value: { state: "warning", message: "Синхронизация остановлена.", updatedAt: "3" } })), goes(".sync-progress")], both(click("Синхронизировать"), held("syncArchive"))],
  ["archive journal", "write-off of lost sets", [both(click("Обновить данные"), release("getStatus", { value: { state: "warning", message: `В папке архива не хватает комплектов: «1/24». ${LONG}`, lostSets: [{ id: "set-1", number: "1/24", version: 1 }], updatedAt: "4" } })), [offered, true]], [both(click("Обновить данные"), release("getStatus", ok)), [offered, false]]],
  ["archive journal", "the whole of a status failure its two lines cut", [click("Весь текст"), whole("и повторите.")], [click("Весь текст"), goes(".whole-panel")], both(click("Обновить данные"), release("getStatus", { value: { state: "error", message: `Не удалось проверить состояние архива: ${LONG}`, updatedAt: "5" } }), cutIn(".status-panel"))],
  ["record card forms", "issue form: validation text", [click("Сохранить копию ZIP"), formError("export destruction", "Укажите получателя")], [both(fill("Получатель", "ООО Заказчик"), fill("Основание выдачи", "Письмо 7"), click("Сохранить копию ZIP"), held("exportArchive")), formError("export destruction", "")], click("Оформить выдачу")],
  ["record card forms", "issue form: save failure", [release("exportArchive", { error: LONG }), formError("export destruction", "Не удалось")], [both(click("Сохранить копию ZIP"), release("exportArchive", { error: "нет места на диске" })), formError("export destruction", "места на диске")]],
  ["record card forms", "destruction form: validation text", [click("Уничтожить локальный комплект"), formError("retention destruction", null)], [both(fill("Номер акта", "12"), fill("Основание уничтожения", "Истёк срок"), fill("Введите номер протокола П-1", "П-1"), click("Уничтожить локальный комплект"), held("destroyArchive")), formError("retention destruction", "")], both(click("Оформить уничтожение"), reveal('form[data-op="retention destruction"] .dialog-actions'))],
  ["record card forms", "destruction form: failure", [release("destroyArchive", { error: LONG }), formError("retention destruction", "Не удалось уничтожить")], [both(click("Уничтожить локальный комплект"), release("destroyArchive", { error: "нет места на диске" })), formError("retention destruction", "места на диске")]],
  ["record card forms", "retention form: validation text", [both(fill("Хранить по дату включительно", ""), click("Сохранить срок")), formError("retention destruction", null)], [both(fill("Хранить по дату включительно", "31.12.2030"), fill("Основание срока хранения", "Приказ 5"), click("Сохранить срок"), held("setArchiveRetention")), formError("retention destruction", "")], both(click("Отмена"), click("Изменить срок"), reveal('form[data-op="retention destruction"] .dialog-actions'))],
  ["record card forms", "retention form: save failure", [release("setArchiveRetention", { error: LONG }), formError("retention destruction", "Не удалось сохранить срок")], [both(click("Сохранить срок"), release("setArchiveRetention", { error: "нет места на диске" })), formError("retention destruction", "места на диске")]],
  ["events", "loading, status failure and list failure", [both((p) => p.evaluate(() => (window.__listFails = true)), click("Обновить данные"), release("getStatus", { value: { state: "error", message: `Не удалось проверить состояние архива: ${LONG}`, updatedAt: "2" } })), shows(".list-error")], [both((p) => p.evaluate(() => (window.__listFails = false)), click("Обновить данные"), release("getStatus", ok)), goes(".list-error")]],
  ["events", "list reload", [both((p) => p.evaluate(() => (window.__eventsHeld = true)), click("Обновить данные"), release("getStatus", ok)), [() => typeof window.__eventsRelease === "function", null]], [(p) => p.evaluate(() => { window.__eventsHeld = false; window.__eventsRelease(); }), text("Найдено: 30")]],
  ["events", "notice bar", [(p) => p.evaluate((t) => window.storagePage.page.notice.show(t, "error"), `Не удалось выгрузить журнал: ${LONG}`), shows(".notice-bar")], [click("Закрыть сообщение"), goes(".notice-bar")]],
  ["settings screen", "save: the form locks, then the saved notice", [click("Сохранить настройки"), [() => document.querySelector("#settings-form fieldset").disabled, null]], [release("saveSettings", { value: archiveSettings }), text("Настройки сохранены.")], toEnd],
  ["settings screen", "the saved notice going at the page's end as the form changes", [() => {}, text("Настройки сохранены.")], [type("archiveAccessCode", "1234"), noText("Настройки сохранены.")], toEnd],
  ["settings screen", "save failure", [both(click("Сохранить настройки"), release("saveSettings", { error: LONG })), text("Не удалось сохранить настройки.")], [both(click("Сохранить настройки"), release("saveSettings", { value: archiveSettings })), noText("Не удалось сохранить настройки.")]],
  ["settings screen", "the whole of a save failure its two lines cut", [click("Весь текст"), whole("и повторите.")], [click("Весь текст"), goes(".whole-panel")], both(click("Сохранить настройки"), release("saveSettings", { error: LONG }), cutIn(".save-area"))],
  ["settings screen", "a long notice going at the page's end", [(p) => p.evaluate((t) => window.storagePage.page.notice.show(t, "error"), `Не удалось открыть папку: ${LONG}`), shows(".notice-bar")], [click("Закрыть сообщение"), goes(".notice-bar")], both((p) => p.evaluate(() => document.activeElement.blur()), toEnd)],
  ["backup cards", "stop and the stopped outcome", [click("Остановить"), text("Останавливаем копирование.")], [(p) => p.evaluate(() => { window.__status = { state: "error", message: "Копирование остановлено вручную" }; window.__fake.release("runBackupProfile", { error: "Копирование остановлено вручную" }); }), goes(".backup-card .backup-progress:not(.backup-off)")], both(click("Запустить"), (p) => p.evaluate((s) => (window.__status = s), backupRunning), held("runBackupProfile"))],
  ["first backup", "the form's failure above its buttons", [click("Добавить сервер"), text("Заполните поле «Ключ установки Harbrix».")], [type("setupKey", "KEY-1"), noText("Заполните поле")]],
  ["first backup", "a key that cannot be read", [type("setupKey", "KEY-CUT"), text("Не удалось прочитать ключ установки.")], [type("setupKey", ""), noText("Не удалось прочитать ключ установки.")]],
  ["first backup", "the connection check without a key", [click("Проверить подключение"), text("Вставьте ключ установки Harbrix.")], [type("setupKey", "KEY-2"), noText("Вставьте ключ установки Harbrix.")]],
  ["first backup", "the connection check's failure", [both(click("Проверить подключение"), release("checkBackupConnection", { error: LONG })), text("Не удалось проверить подключение.")], [type("setupKey", "KEY-3"), noText("Не удалось проверить подключение.")]],
  ["settings screen", "the transfer's note until the settings are saved", [type("archiveServer", "lab2.example"), text("Сохраните настройки архива перед переносом.")], [both(click("Сохранить настройки"), release("saveSettings", { value: { ...archiveSettings, archiveServer: "https://lab2.example" } })), noText("Сохраните настройки архива перед переносом.")], toEnd],
  ["backup settings", "a background task failure and its check", [both(click("Включить фоновое задание"), release("setBackupProfileBackground", { error: LONG }), release("getBackupProfileBackground", { error: LONG })), text("Не удалось проверить состояние задания.")], [both(click("Проверить состояние"), release("getBackupProfileBackground", background(false))), text("Фоновое задание выключено.")], saveAtBottom],
  ["backup settings", "the saved notice", [both(click("Сохранить настройки"), release("saveSettings", { value: backupSettings })), text("Настройки сохранены.")], [type("scheduleTime", "04:00"), noText("Настройки сохранены.")], saveAtBottom],
  ["quillon settings", "proxy check and its failure", [both(hold("CheckProxy"), click("Проверить")), [(t) => document.querySelector(".quillon-check-row button")?.dataset.state === t, "pending"]], [answer("CheckProxy", new Error(`Прокси не отвечает: ${LONG}`)), shows("#proxy-error")]],
  ["quillon settings", "the whole proxy failure its two lines cut", [click("Весь текст"), whole("и повторите.")], [click("Весь текст"), goes(".whole-panel")], cutIn(".quillon-check-row")],
  ["quillon settings", "save status", [both(hold("SaveSettings"), click("Сохранить")), [(t) => document.querySelector("button[type=submit]").disabled, null]], [answer("SaveSettings", null), text("Настройки сохранены.")]],
  ["quillon settings", "update switch failure", [both((p, v) => (v.handlers.SetUpdates = () => Promise.reject(new Error(`Не удалось сохранить: ${LONG}`))), press("input[name=updatesCheck]")), shows(".quillon-updates-card .quillon-field-error")], [both((p, v) => (v.handlers.SetUpdates = { phase: "idle", check: true, systemPackage: false }), press("input[name=updatesCheck]")), goes(".quillon-updates-card .quillon-field-error")], reveal(".quillon-updates-card")],
  ["quillon about dialog", "update check and its result", [both(hold("CheckUpdates"), click("Проверить обновления")), [(b) => document.querySelector("dialog[open] .quillon-update-panel button").disabled, null]], [both(quillonUpdates(releaseFound), answer("CheckUpdates", releaseFound)), shows(".quillon-update-notes")]],
  ["quillon about dialog", "update poll failure", [(p, v) => (v.handlers.GetUpdates = () => Promise.reject(new Error("нет связи"))), shows(".quillon-update-error")], [(p, v) => (v.handlers.GetUpdates = { phase: "idle", check: true, systemPackage: false }), goes(".quillon-update-error")]],
  ["quillon exchange dialog", "the record loading into it", [both(hold("GetExchanges"), press("tr[data-key='id:ex-1'] .quillon-row-actions"), (p) => p.getByRole("menuitem", { name: "Обмен с ФГИС" }).click()), text("Открываем запись…")], [answer("GetExchanges", [{ method: "POST", path: "/api/v1/rpi/common/protocols", status: 422, responseBody: `{"message": "${LONG}"}` }]), noText("Открываем запись…")]],
  ["quillon journal", "running operations", [quillonPoll({ jobs: [{ command: "sendProt", text: "Отправка протокола", lab: "Лаборатория 1", progress: 40 }] }), shows("#jobs")], [quillonPoll({}), goes("#jobs")]],
  ["quillon journal", "journal failure", [quillonPoll({ journalError: `Не удалось прочитать журнал: ${LONG}` }), shows("#journal-error")], [quillonPoll({}), goes("#journal-error")]],
  ["quillon journal", "damage note", [quillonPoll({ journalNote: `Часть журнала повреждена: ${LONG}` }), shows("#journal-note")], [quillonPoll({}), goes("#journal-note")]],
  ["quillon journal", "update notice", [quillonUpdates({ phase: "available", version: "3.0.6" }), shows("#update-notice")], [quillonUpdates({}), goes("#update-notice")]],
  ["quillon journal", "connection card with lab and problem", [quillonPoll({ bridge: { connections: [{ name: "Лаборатория 1", number: "RA.RU.21АБ01", server: "https://fgis.example" }], authorizationError: "Сессия ФГИС истекла: войдите снова." } }), text("RA.RU.21АБ01")], [quillonPoll({}), noText("RA.RU.21АБ01")]],
];

function table(rows) {
  const head = ["part", "appears: px", "goes: px", "control moved most"];
  const lines = rows.map((r) => [
    `${r.screen}: ${r.part}`,
    String(r.show.px),
    String(r.hide.px),
    r.show.px >= r.hide.px ? r.show.control : r.hide.control,
  ]);
  const widths = head.map((h, i) => Math.max(h.length, ...lines.map((l) => l[i].length)));
  const fmt = (l) => `| ${l.map((c, i) => c.padEnd(widths[i])).join(" | ")} |`;
  return [fmt(head), fmt(widths.map((w) => "-".repeat(w))), ...lines.map(fmt)].join("\n");
}

describe("layout shift", () => {
  test("no aimable control moves over 2 px as any part of any screen or dialog comes and goes", async () => {
    const rows = [];
    const screens = [...new Set(ELEMENTS.map(([screen]) => screen))];
    assert.deepEqual(screens.toSorted(), Object.keys(SCREENS).toSorted(), "every screen has its parts listed");
    const errors = [];
    try {
      for (const screen of screens) {
        const view = await SCREENS[screen]();
        try {
          for (const [, part, [showAct, [shownFn, shownArg]], [hideAct, [goneFn, goneArg]], setup] of ELEMENTS.filter(
            ([s]) => s === screen,
          )) {
            const what = `${screen}: ${part}`;
            await setup?.(view.page, view);
            const show = await measure(view.page, `${what} appears`, (p) => showAct(p, view), wrap(shownFn, shownArg));
            const hide = await measure(view.page, `${what} goes`, (p) => hideAct(p, view), wrap(goneFn, goneArg));
            rows.push({ screen, part, show, hide });
          }
          errors.push(...view.errors);
        } finally {
          await view.close();
        }
      }
    } finally {
      console.log(
        `\nLargest move of an aimable control (${ENGINE}, ${VIEWPORT.width}×${VIEWPORT.height}):\n${table(rows)}`,
      );
    }
    const over = rows.flatMap((r) => [
      ...r.show.over.map(([c, px]) => `${r.screen}: ${r.part} appears: ${c} moved ${px} px`),
      ...r.hide.over.map(([c, px]) => `${r.screen}: ${r.part} goes: ${c} moved ${px} px`),
    ]);
    // The first line names the first move: it is the line the suite's budget
    // keeps as the cause of the run's first failure.
    assert.deepEqual(
      over,
      [],
      `controls moved over ${LIMIT_PX} px (${over.length}), first ${over[0]}:\n${over.join("\n")}`,
    );
    assert.deepEqual(errors, []);
  });
});

// A page function with its argument, as waitForFunction takes them.
function wrap(fn, arg) {
  return { fn, arg };
}

// The quillon page's notes dock stands over the window's bottom edge; the
// page keeps its room free at its end, so End brings the journal's last row
// above it, where a click lands on the row.
describe("the quillon notes dock", () => {
  test("leaves the journal's last row in reach after End while a part of it shows", async () => {
    const journal = Array.from({ length: 60 }, (_, i) => quillonEntry({ id: `end-${i}`, text: `Запись ${i}` }));
    const parts = [
      ["damage note", { GetState: quillonState({ journal, journalNote: `Часть журнала повреждена: ${LONG}` }) }],
      [
        "update notice",
        {
          GetState: quillonState({ journal }),
          GetUpdates: { phase: "available", version: "3.0.6", check: true, systemPackage: false },
        },
      ],
      [
        "running operations",
        {
          GetState: quillonState({
            journal,
            jobs: [1, 2, 3].map((n) => ({
              command: "sendProt",
              text: `Отправка протокола ${n}`,
              lab: "Лаборатория 1",
              progress: 40,
            })),
          }),
        },
      ],
    ];
    for (const viewport of [VIEWPORT, { width: 1366, height: 768 }]) {
      for (const [part, handlers] of parts) {
        const what = `${part} at ${viewport.width}×${viewport.height}`;
        const view = await openQuillon(env, handlers, { context: { viewport } });
        try {
          const { page } = view;
          await page.waitForSelector("tr[data-key='id:end-0']");
          // The part is in once the dock stands still at its full height
          // for three frames.
          const dockAtRest = () =>
            page.evaluate(
              () =>
                new Promise((resolve) => {
                  const height = () => document.getElementById("dock").getBoundingClientRect().height;
                  const first = height();
                  let frames = 0;
                  const tick = () => {
                    if (height() !== first) return resolve(false);
                    if (++frames >= 3) return resolve(first > 20);
                    requestAnimationFrame(tick);
                  };
                  requestAnimationFrame(tick);
                }),
            );
          const restBy = Date.now() + WAIT_MS;
          while (!(await dockAtRest())) assert.ok(Date.now() < restBy, `${what}: the dock did not come to rest`);
          await page.keyboard.press("End");
          const reach = () =>
            page.evaluate(() => {
              const row = [...document.querySelectorAll("#journal-rows tr[data-key]")].at(-1);
              const box = row.getBoundingClientRect();
              const dock = document.getElementById("dock").getBoundingClientRect();
              const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
              return {
                row: row.dataset.key,
                under: hit?.closest("tr")?.dataset.key ?? hit?.closest("[id]")?.id ?? "(nothing)",
                clear: box.bottom <= dock.top,
              };
            });
          try {
            await page.waitForFunction(
              () => {
                const row = [...document.querySelectorAll("#journal-rows tr[data-key]")].at(-1);
                return (
                  row?.dataset.key === "id:end-59" &&
                  row.getBoundingClientRect().bottom <= document.getElementById("dock").getBoundingClientRect().top
                );
              },
              null,
              { timeout: WAIT_MS },
            );
          } catch {
            assert.fail(`${what}: after End the last row is not above the dock: ${JSON.stringify(await reach())}`);
          }
          assert.deepEqual(await reach(), { row: "id:end-59", under: "id:end-59", clear: true }, what);
          assert.deepEqual(view.errors, [], what);
        } finally {
          await view.close();
        }
      }
    }
  });
});
