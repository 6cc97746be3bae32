// The storage page of the archive, backup and combined editions: the frame
// (rail, workspace, notice bar, theme, text size, about dialog), its
// start-up with the single reload, routing by the address fragment and the
// poll timer. The edition comes from the settings that App returns.
import { createAboutDialog } from "../about/about.js";
import { keepTabInDialogs } from "../dom.js";
import { fillIcons, iconSvg } from "../icons.js";
import { watchTheme } from "../theme.js";
import { ArchiveData } from "./archive_data.js";
import { ArchiveHead } from "./archive_head.js";
import { backupProfiles } from "./backup_model.js";
import { BackupScreen } from "./backup_screen.js";
import { BatchDialogs } from "./batch_dialogs.js";
import { EventsScreen, JournalScreen } from "./journal_screen.js";
import { RecordDialog } from "./record_dialog.js";
import { destroyDropdowns } from "./forms.js";
import { watchInput } from "../typed_input.js";
import { BRIDGE_MISSING, BusyMarkers, NoticeBar, Revisions, failureText } from "./page_state.js";
import { Poller } from "./polling.js";
import { SettingsScreen } from "./settings_screen.js";
import { choosesModules, EDITIONS, hasArchive, hasBackup, knownEdition } from "./edition.js";

const ABOUT_VERSION = "0.1.0";
const WAIT_MS = 5000;
const RELOAD_KEY = "veltrin-storage.startup-reload";

const BRIDGE_FAILED = "Встроенный интерфейс не смог подключиться к приложению.";
const NO_ANSWER = "Ответ от приложения не получен. Попробуйте ещё раз.";
const NO_SETTINGS = "Приложение не вернуло настройки.";

const routeTable = [
  { route: "archive", title: "Журнал протоколов", icon: "archive", when: (s) => s.archiveEnabled },
  { route: "events", title: "Журналы архива", icon: "events", when: (s) => s.archiveEnabled },
  { route: "backup", title: "Резервное копирование", icon: "backup", when: (s) => s.backupEnabled },
  { route: "settings", title: "Настройки", icon: "settings", when: () => true },
];

const shell = document.getElementById("app-shell");
const workspace = document.getElementById("workspace");
const aboutButton = document.getElementById("about-button");
const themeButton = document.getElementById("theme-button");
const nav = document.getElementById("app-nav");
// The rail's items show their names beside them (the stylesheet draws the
// tip from data-tip), not in the window's own tooltip under the pointer,
// which would cover the screen's head. The brand names itself by its mark
// and caption (and the window's title): a tip beside it would cover the
// screen's title. The current screen's item shows none: its name is the
// screen's title, and a pointer left on it after the click would cover the
// head's status line.
for (const item of document.querySelectorAll("#app-rail [title]")) {
  if (item.id !== "app-brand") item.dataset.tip = item.title;
  item.removeAttribute("title");
}
const bottom = document.querySelector(".app-rail-bottom");
const brand = document.getElementById("app-brand");
const brandEdition = document.getElementById("app-brand-edition");

const state = {
  settings: null,
  edition: null,
  route: null,
  platformStatus: null,
  aboutRequested: false,
  archive: { status: null, failure: null, problems: [], problemsLoaded: false },
  // Background states by block key, backup statuses and remembered run
  // options by profile id, the last archive transfer outcome, the
  // first-backup deferral and the profile editor to focus next.
  backgrounds: {},
  backupStatuses: {},
  backupOptions: {},
  transfer: null,
  backupDeferred: false,
  focusProfile: null,
};

const busy = new BusyMarkers();
const revisions = new Revisions();
const notice = new NoticeBar();
notice.home = shell;
shell.after(notice.element);

fillIcons(document.body);
keepTabInDialogs();

const about = createAboutDialog({
  version: ABOUT_VERSION,
  workspace,
  opener: () => window.storageBackend?.openExternal,
});

const theme = watchTheme((current) => {
  const label = current === "dark" ? "Включить светлую тему" : "Включить тёмную тему";
  themeButton.setAttribute("aria-label", label);
  themeButton.dataset.tip = label;
});
themeButton.addEventListener("click", () => theme.toggle());

const poller = new Poller({
  route: () => state.route,
  active: (route) => (route === "backup" ? backupScreen.active() : archiveHead.active()),
  archive: () => pollArchive(),
  backup: () => backupScreen.pollAll(),
});

const page = {
  state,
  busy,
  revisions,
  notice,
  poller,
  pollArchive: () => pollArchive(),
  onProblems: () => {},
  onArchiveChanged: () => {},
  applySettings: (settings) => applySettings(settings),
  applyFontSize: (px) => applyFontSize(px),
  route: (focus) => route(focus),
};
const archiveHead = new ArchiveHead(page);
const settingsScreen = new SettingsScreen(page);
const backupScreen = new BackupScreen(page);
const archiveData = new ArchiveData(page);
const recordDialog = new RecordDialog(page, archiveData);
const batchDialogs = new BatchDialogs(page, archiveData);
page.archiveData = archiveData;
page.dialogOpen = () => recordDialog.open || batchDialogs.open;
archiveHead.onWriteOff = (sets, opener) => batchDialogs.openLostWriteOff(sets, opener);
batchDialogs.onLostWrittenOff = () => archiveHead.poll();
const screenContext = { page, archiveHead, archiveData, recordDialog, batchDialogs, pollArchive: () => pollArchive() };
const screens = { archive: new JournalScreen(screenContext), events: new EventsScreen(screenContext) };
page.onProblems = () => {
  if (state.route === "events") screens.events.redraw();
};
// What the status head says of the archive is not said again above a list.
page.onHeadFailure = () => screens[state.route]?.sayFailure();

// One archive poll; afterwards, on an unchanged route with no
// synchronisation active, a list loaded at an older archive revision loads
// again in the background.
async function pollArchive() {
  const current = state.route;
  if (document.hidden || (current !== "archive" && current !== "events")) return;
  if (busy.any("archivePoll", "archive-batch")) return;
  await archiveHead.poll();
  if (state.route !== current || archiveHead.active() || !revisions.viewStale(current)) return;
  screens[current]?.reload();
}

// The surface that later screens extend.
window.storagePage = Object.freeze({
  page,
  archiveHead,
  settingsScreen,
  backupScreen,
  poller,
  route: (focus) => route(focus),
  archiveData,
  recordDialog,
  batchDialogs,
});

// About dialog.
function requestAbout(opener = document.activeElement) {
  if (!state.settings) {
    state.aboutRequested = true;
    return;
  }
  if (aboutButton.hidden) return;
  about.show(opener);
}

aboutButton.addEventListener("click", () => requestAbout(aboutButton));
document.addEventListener("app:about", () => requestAbout());

function takeAboutParameter() {
  const url = new URL(window.location.href);
  if (url.searchParams.get("about") !== "1") return false;
  url.searchParams.delete("about");
  window.history.replaceState(window.history.state, "", url.href);
  return true;
}

function applySettings(settings) {
  const stored = typeof settings.edition === "string" ? settings.edition : state.edition;
  const edition = knownEdition(stored);
  const record = { ...settings };
  if (choosesModules(edition)) {
    record.archiveEnabled = record.archiveEnabled === true;
    record.backupEnabled = record.backupEnabled === true;
  } else {
    record.archiveEnabled = hasArchive(edition);
    record.backupEnabled = hasBackup(edition);
  }
  const { name, navigation } = EDITIONS[edition];
  const title = `Veltrin ${name}`;
  state.settings = record;
  state.edition = edition;
  archiveData?.suggestions.drop();
  document.title = title;
  brandEdition.textContent = name;
  for (const image of brand.querySelectorAll("img")) image.alt = title;
  nav.setAttribute("aria-label", navigation);
  shell.dataset.edition = edition;
  aboutButton.hidden = !about.configure(edition, title);
}

// Text size: whole pixels 10..18 as a share of 16 pixels; anything else 14.
export function applyFontSize(value) {
  const px = Number.isInteger(value) && value >= 10 && value <= 18 ? value : 14;
  document.documentElement.style.fontSize = `${(px / 16) * 100}%`;
}

function routesOf(settings) {
  return routeTable.filter((r) => r.when(settings));
}

function sectionLink(entry, current) {
  const link = document.createElement("a");
  link.className = "icon-button rail-link";
  link.href = `#${entry.route}`;
  link.dataset.tip = entry.title;
  link.setAttribute("aria-label", entry.title);
  if (entry.route === current) link.setAttribute("aria-current", "page");
  const slot = document.createElement("span");
  slot.className = "grid-icon";
  slot.setAttribute("aria-hidden", "true");
  slot.innerHTML = iconSvg(entry.icon);
  link.append(slot);
  return link;
}

function heading(title) {
  const h = document.createElement("h1");
  h.className = "screen-title";
  h.textContent = title;
  return h;
}

function renderScreen(entry) {
  workspace.dataset.route = entry.route;
  for (const screen of Object.values(screens)) screen.hide();
  const screen = screens[entry.route];
  if (screen) {
    workspace.replaceChildren(...screen.render());
    screen.show();
  } else if (entry.route === "settings") {
    workspace.replaceChildren(...settingsScreen.render());
  } else if (entry.route === "backup") {
    const firstBackup =
      !hasArchive(state.edition) && backupProfiles(state.settings).length === 0 && !state.backupDeferred;
    workspace.replaceChildren(...(firstBackup ? settingsScreen.renderFirstBackup() : backupScreen.render()));
  } else {
    workspace.replaceChildren(heading(entry.title));
  }
}

function route(focus = false) {
  notice.reset();
  destroyDropdowns(workspace);
  applyFontSize(state.settings.fontSize);
  workspace.removeAttribute("aria-busy");
  const settings = state.settings;
  for (const old of bottom.querySelectorAll(".rail-link")) old.remove();
  if (!settings.archiveEnabled && !settings.backupEnabled) {
    state.route = null;
    nav.replaceChildren();
    shell.dataset.layout = "top";
    delete workspace.dataset.route;
    const url = new URL(window.location.href);
    if (url.hash && url.hash !== "#workspace") {
      url.hash = "";
      window.history.replaceState(window.history.state, "", url.href.replace(/#$/, ""));
    }
    workspace.replaceChildren(...settingsScreen.renderModuleChoice());
    if (focus) workspace.focus();
    poller.schedule();
    return;
  }
  delete shell.dataset.layout;
  const routes = routesOf(settings);
  const wanted = window.location.hash.replace(/^#/, "");
  const entry = routes.find((r) => r.route === wanted) ?? routes[0];
  if (wanted !== entry.route) {
    const url = new URL(window.location.href);
    url.hash = entry.route;
    window.history.replaceState(window.history.state, "", url.href);
  }
  state.route = entry.route;
  nav.replaceChildren(...routes.filter((r) => r.route !== "settings").map((r) => sectionLink(r, entry.route)));
  const settingsEntry = routes.find((r) => r.route === "settings");
  bottom.insertBefore(sectionLink(settingsEntry, entry.route), themeButton);
  renderScreen(entry);
  if (focus) workspace.focus();
  poller.schedule();
}

// Closing the window (or leaving the page) with input never saved asks
// first: the settings forms, also those kept behind another screen, join
// every other form and dialog watched in typed_input.js.
watchInput(() => Boolean(state.settings) && settingsScreen.hasUnsaved());

window.addEventListener("hashchange", () => {
  if (!state.settings) return;
  recordDialog.close({ restore: false });
  batchDialogs.closeForRoute();
  for (const id of ["archive-import-dialog", "backup-legacy-dialog"]) {
    if (id === "backup-legacy-dialog" && busy.has("backupMigration")) continue;
    document.getElementById(id)?.close?.();
  }
  route(true);
});

// Start-up.
function showCard(headingText, text, action) {
  const card = document.createElement("section");
  card.className = "state-card";
  const h = document.createElement("h2");
  h.textContent = headingText;
  const p = document.createElement("p");
  p.textContent = text;
  card.append(h, p);
  if (action) card.append(action);
  workspace.replaceChildren(card);
}

function withLimit(promise, ms) {
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(() => resolve({ timedOut: true }), ms);
  });
  return Promise.race([promise.then((value) => ({ value })), limit]).finally(() => clearTimeout(timer));
}

// Loads the bridge module when the object is missing; true when it arrived.
async function loadBridge() {
  if (window.storageBackend) return true;
  const loaded = import("./backend.js").then(
    () => true,
    () => false,
  );
  const got = await withLimit(loaded, WAIT_MS);
  return !got.timedOut && got.value === true && Boolean(window.storageBackend);
}

function clearReloadKey() {
  try {
    window.sessionStorage.removeItem(RELOAD_KEY);
  } catch {
    // Storage unavailable: nothing to clear.
  }
}

// Spends the session's one automatic reload. False when it was spent, or
// when the key cannot be kept: reloading then could loop forever.
function spendReload() {
  try {
    const storage = window.sessionStorage;
    if (storage.getItem(RELOAD_KEY) !== null) return false;
    storage.setItem(RELOAD_KEY, "1");
    return storage.getItem(RELOAD_KEY) === "1";
  } catch {
    return false;
  }
}

async function getSettingsOnce() {
  const call = window.storageBackend.getSettings();
  const got = await withLimit(Promise.resolve(call), WAIT_MS);
  if (got.timedOut) call?.cancel?.();
  return got;
}

let startRun = 0;

async function start() {
  const run = ++startRun;
  let bridgeArrived = false;
  workspace.setAttribute("aria-busy", "true");
  try {
    if (!(await loadBridge())) throw new Error(BRIDGE_FAILED);
    bridgeArrived = true;
    clearReloadKey();
    if (typeof window.storageBackend.getSettings !== "function") throw new Error(BRIDGE_MISSING);
    let got = await getSettingsOnce();
    if (got.timedOut) got = await getSettingsOnce();
    if (got.timedOut) throw new Error(NO_ANSWER);
    const settings = got.value;
    if (settings === null || typeof settings !== "object" || Array.isArray(settings)) throw new Error(NO_SETTINGS);
    if (run !== startRun) return;
    applySettings(settings);
  } catch (err) {
    if (run !== startRun) return;
    if (!bridgeArrived && spendReload()) {
      window.location.reload();
      return;
    }
    const retry = document.createElement("button");
    retry.type = "button";
    retry.className = "button button-primary";
    retry.textContent = "Попробовать снова";
    retry.addEventListener("click", () => (bridgeArrived ? start() : window.location.reload()));
    showCard("Приложение недоступно", failureText("Не удалось загрузить настройки.", err), retry);
    workspace.removeAttribute("aria-busy");
    return;
  }
  if (hasBackup(state.edition) && typeof window.storageBackend.getBackupPlatformStatus === "function") {
    let status = null;
    try {
      const got = await withLimit(Promise.resolve(window.storageBackend.getBackupPlatformStatus()), WAIT_MS);
      const value = got.timedOut ? null : got.value;
      status = value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
    } catch {
      status = null;
    }
    if (run !== startRun) return;
    state.platformStatus = status;
  }
  route(false);
  if (takeAboutParameter() || state.aboutRequested) {
    state.aboutRequested = false;
    requestAbout();
  }
}

start();
