// The quillon page: polls Desktop's state and update state every second and
// redraws only what changed: the connection area, the running operations,
// the journal table, the update panel and notice. The settings view is drawn
// when its section is chosen.
import { createAboutDialog } from "../about/about.js";
import { fillIcons } from "../icons.js";
import { call, callWithText, copyText, onEvent, openExternal } from "../bridge.js";
import { watchTheme } from "../theme.js";
import { compatibilityText, drawConnection } from "./connection.js";
import { el, keepTabInDialogs } from "../dom.js";
import { errorText } from "./dom.js";
import { createExchangeDialog } from "./exchange.js";
import { createFileActions } from "./files.js";
import { reserveDockRoom } from "./dock.js";
import { createJournalTable } from "./journal.js";
import { createRowMenu } from "./menu.js";
import { afterTwoFrames, singleFlight } from "./polls.js";
import { operation, recordText } from "./rules.js";
import { createSettings } from "./settings.js";
import { createUpdates } from "./updates.js";

const DESKTOP = "veltrin/storage/internal/quillon.Desktop.";
const VERSION = "3.0.5";
const MARK = "assets/marks/quillon.svg";
const POLL_MS = 1000;
const NOTE_MS = 2400;

const $ = (id) => document.getElementById(id);
const workspace = $("workspace");
const aboutButton = $("about-button");
const themeButton = $("theme-button");
const brand = $("quillon-brand");
const pageError = $("page-error");
const journalCard = $("journal-card");
const journalTools = $("journal-tools");
const journalBody = $("journal-body");
const search = $("journal-search");
const problemsButton = $("problems-button");
const problemsCount = $("problems-count");
const emptyBox = $("journal-empty");
const rowNote = $("row-note");

fillIcons(document.body);
keepTabInDialogs();
reserveDockRoom($("dock"));

const about = createAboutDialog({ version: VERSION, mark: MARK, workspace, opener: () => openExternal });
about.configure("quillon", "Veltrin Quillon");

const badge = el("span", { class: "about-badge", text: "Legacy", title: "Сборка для Windows 7 и 8.1", hidden: true });
about.dialog.querySelector(".about-title").after(badge);
const compatibility = el("p", { class: "about-compatibility", hidden: true });
about.dialog.querySelector(".about-description").after(compatibility);

const theme = watchTheme((current) => {
  themeButton.title = current === "dark" ? "Светлая тема" : "Тёмная тема";
});
themeButton.addEventListener("click", () => theme.toggle());

// Page state.
const page = {
  connected: false,
  state: null,
  section: "",
  archive: null, // the open archive view
  saved: null, // {query, problems} of the current journal while an archive is shown
  journalRevision: null, // of the journal shown, given back by each poll
  seen: {
    legacy: undefined,
    jobs: undefined,
    journal: undefined,
    journalError: undefined,
    journalNote: undefined,
    bridge: undefined,
    error: undefined,
  },
};

const desktop = (method, ...args) => call(DESKTOP + method, ...args);

function showError(text) {
  pageError.textContent = text;
  pageError.hidden = !text;
}

// Connection area.
const connectionBody = $("connection-state");
const connectionIcon = $("connection-icon");

async function retryListener() {
  if (!page.connected) return;
  try {
    await desktop("RetryListener");
  } catch (err) {
    showError(errorText(err));
  }
  await statePoll.again();
}

// Running operations.
const jobsBox = $("jobs");
function drawJobs(jobs) {
  const list = Array.isArray(jobs) ? jobs : [];
  jobsBox.hidden = list.length === 0;
  jobsBox.replaceChildren(
    ...(list.length ? [el("h3", { class: "quillon-jobs-title", text: "Текущие операции" })] : []),
    ...list.map((job) => {
      const progress = Number.isFinite(job?.progress) ? Math.min(100, Math.max(0, job.progress)) : null;
      const bar = el("progress", { max: "100", "aria-label": "Ход операции" });
      if (progress !== null) bar.value = progress;
      return el(
        "div",
        { class: "quillon-job" },
        el("strong", { text: operation(job?.command).title }),
        job?.text ? el("p", { text: String(job.text) }) : null,
        job?.lab ? el("p", { class: "quillon-job-lab", text: String(job.lab) }) : null,
        bar,
      );
    }),
  );
}

// Journal table, filters and the row menu.
const table = createJournalTable({ tbody: $("journal-rows") });
const exchange = createExchangeDialog({
  dialog: $("exchange-dialog"),
  load: (id, archive) => desktop(archive ? "GetArchiveExchanges" : "GetExchanges", id),
});

let noteTimer = 0;
function flashRowNote(text) {
  clearTimeout(noteTimer);
  rowNote.textContent = text;
  rowNote.hidden = false;
  noteTimer = setTimeout(() => {
    rowNote.textContent = "";
    rowNote.hidden = true;
  }, NOTE_MS);
}

const menu = createRowMenu({
  menu: $("row-menu"),
  items: [$("menu-copy"), $("menu-exchange")],
  onChoose: async (index, row) => {
    if (index === 0) {
      try {
        await copyText(recordText(row.entry));
        flashRowNote("Запись скопирована");
      } catch {
        flashRowNote("Не удалось скопировать запись");
      }
    } else {
      exchange.open(row.entry, table.source === "archive");
    }
  },
});

const tbody = $("journal-rows");
tbody.addEventListener("click", (event) => {
  const button = event.target.closest?.(".quillon-row-actions");
  if (!button) return;
  const row = table.rowOf(button);
  if (row) menu.toggle(row);
});
tbody.addEventListener("contextmenu", (event) => {
  const row = table.rowOf(event.target);
  if (!row) return;
  const selection = window.getSelection();
  if (selection && !selection.isCollapsed && row.tr.contains(selection.anchorNode)) return;
  event.preventDefault();
  menu.open(row, { x: event.clientX, y: event.clientY });
});

const filters = { query: "", problems: false };

function applyFilters() {
  const visible = table.filter(filters.query, filters.problems);
  problemsCount.textContent = String(table.problemCount());
  problemsButton.setAttribute("aria-pressed", String(filters.problems));
  const title = $("journal-empty-title");
  const hint = $("journal-empty-hint");
  let heading = "";
  let hintText = "";
  if (visible === 0) {
    if (table.total > 0) {
      heading = "Нет подходящих записей";
      hintText = "Измените запрос или снимите фильтр.";
    } else if (page.archive) {
      heading = "В архиве нет записей";
    } else {
      heading = "В журнале пока нет записей";
      hintText = "Здесь появятся результаты операций, запущенных в Veltrin.";
    }
  }
  title.textContent = heading;
  hint.textContent = hintText;
  hint.hidden = hintText === "";
  emptyBox.hidden = heading === "";
  $("table-wrap").hidden = visible === 0;
  table.fill();
}

search.addEventListener("input", () => {
  filters.query = search.value;
  applyFilters();
});
problemsButton.addEventListener("click", () => {
  filters.problems = !filters.problems;
  applyFilters();
});

function setFilters({ query, problems }) {
  filters.query = query;
  filters.problems = problems;
  search.value = query;
  applyFilters();
}

function drawJournal() {
  if (page.archive) table.update(page.archive.journal, "archive");
  else table.update(page.state?.journal, "journal");
  const line = $("journal-error");
  const text = !page.archive && typeof page.state?.journalError === "string" ? page.state.journalError : "";
  line.textContent = text;
  line.hidden = text === "";
  // What a start could not read of the journal stays until the user has
  // dismissed it here (or cleared the journal).
  const note = !page.archive && typeof page.state?.journalNote === "string" ? page.state.journalNote : "";
  // One note a line.
  $("journal-note-text").replaceChildren(...(note === "" ? [] : note.split("\n").map((t) => el("div", { text: t }))));
  $("journal-note").hidden = note === "";
  applyFilters();
}

const noteDismiss = $("journal-note-dismiss");
noteDismiss.addEventListener("click", async () => {
  if (!page.connected || noteDismiss.disabled) return;
  noteDismiss.disabled = true;
  try {
    await desktop("DismissJournalNote");
    showError("");
  } catch (err) {
    showError(errorText(err));
  } finally {
    noteDismiss.disabled = false;
  }
  await statePoll.again();
});

// File actions.
const files = createFileActions({
  desktop,
  statePoll: () => statePoll.again(),
  isConnected: () => page.connected,
  inJournal: () => page.section === "journal",
  newestId: () => {
    const journal = page.state?.journal;
    return Array.isArray(journal) && journal.length > 0 && typeof journal[0]?.id === "string" ? journal[0].id : "";
  },
  archive: {
    get: () => page.archive,
    open(view) {
      page.saved = { ...filters };
      page.archive = view;
      menu.close();
      setFilters({ query: "", problems: false });
      drawArchiveHead();
      drawJournal();
    },
    close() {
      page.archive = null;
      const saved = page.saved ?? { query: "", problems: false };
      page.saved = null;
      drawArchiveHead();
      filters.query = saved.query;
      filters.problems = saved.problems;
      search.value = saved.query;
      drawJournal();
    },
  },
  onBeforeConfirm: () => menu.close(),
  onCleared: () => {
    if (!page.state || page.archive) return;
    page.state = { ...page.state, journal: [] };
    // The next poll brings the journal with its new revision.
    page.journalRevision = null;
    drawJournal();
  },
});

function drawArchiveHead() {
  const open = page.archive !== null;
  $("archive-head").hidden = !open || page.section === "settings";
  $("archive-name").textContent = open ? String(page.archive.name ?? "") : "";
  $("archive-name").title = open ? String(page.archive.name ?? "") : "";
  $("file-buttons").hidden = open;
  journalCard.setAttribute(
    "aria-label",
    page.section === "settings" ? "Состояние подключения" : open ? "Архив журнала" : "Журнал операций",
  );
}

// Updates and settings.
const updates = createUpdates({
  about,
  aboutButton,
  notice: $("update-notice"),
  desktop,
  isConnected: () => page.connected,
});
const settings = createSettings({
  host: $("settings-view"),
  getState: () => page.state,
  desktop,
  pollState: { again: () => statePoll.again() },
  showError,
  updates,
});

// Sections.
function showSection(name) {
  if (!page.connected && page.section !== "") return;
  showError("");
  page.section = name;
  const inSettings = name === "settings";
  journalTools.hidden = inSettings;
  journalBody.hidden = inSettings;
  $("dock-journal").hidden = inSettings;
  $("nav-journal").setAttribute("aria-current", inSettings ? "false" : "page");
  $("nav-settings").setAttribute("aria-current", inSettings ? "page" : "false");
  if (inSettings) {
    menu.close();
    files.closeConfirm();
    settings.show();
  } else {
    settings.hide();
    table.fill();
  }
  drawArchiveHead();
}
$("nav-journal").addEventListener("click", () => {
  if (page.connected && page.section !== "journal") showSection("journal");
});
$("nav-settings").addEventListener("click", () => {
  if (page.connected && page.section !== "settings") showSection("settings");
});

// The state poll.
function applyState(state) {
  const previous = page.state;
  page.state = state;
  const seen = page.seen;
  const legacy = state?.legacy === true;
  if (legacy !== seen.legacy) {
    seen.legacy = legacy;
    badge.hidden = !legacy;
    const title = legacy ? "Veltrin Quillon Legacy" : "Veltrin Quillon";
    document.title = title;
    brand.title = title;
  }
  const jobs = JSON.stringify(state?.jobs ?? []);
  if (jobs !== seen.jobs) {
    seen.jobs = jobs;
    drawJobs(state?.jobs);
  }
  // The connection area first: a large journal that follows never holds it.
  const bridge = JSON.stringify(state?.bridge ?? null);
  const error = JSON.stringify([state?.error ?? "", state?.proxyBlocked === true]);
  if (bridge !== seen.bridge || error !== seen.error || page.section === "") {
    seen.bridge = bridge;
    seen.error = error;
    drawConnection(connectionBody, connectionIcon, state, retryListener);
    const text = compatibilityText(state?.bridge);
    compatibility.textContent = text;
    compatibility.hidden = !text;
  }
  // An unchanged journal is left out of the answer (the revision the page
  // gave says so): the rows stay as they are. A service that gives no
  // revision is compared by the journal's text.
  const revision = state?.journalRevision;
  let journal = seen.journal;
  if (state?.journalUnchanged === true) {
    state.journal = previous?.journal ?? [];
    // Not the revision the page asked about: the next poll asks for all.
    if (!previous || revision !== page.journalRevision) page.journalRevision = null;
  } else {
    page.journalRevision = Number.isSafeInteger(revision) && revision > 0 ? revision : null;
    journal = page.journalRevision !== null ? `revision:${revision}` : JSON.stringify(state?.journal ?? []);
  }
  const journalError = JSON.stringify(state?.journalError ?? "");
  const journalNote = JSON.stringify(state?.journalNote ?? "");
  if (
    journal !== seen.journal ||
    journalError !== seen.journalError ||
    journalNote !== seen.journalNote ||
    page.section === ""
  ) {
    seen.journal = journal;
    seen.journalError = journalError;
    seen.journalNote = journalNote;
    if (!page.archive) drawJournal();
  }
}

// An answer whose text equals the last one changes nothing: the parts are
// compared only when it differs.
let lastStateText = "";
const statePoll = singleFlight(async () => {
  try {
    const known = page.journalRevision;
    const { result, text } = await (known === null
      ? callWithText(`${DESKTOP}GetState`)
      : callWithText(`${DESKTOP}GetState`, known));
    if (text === lastStateText) return;
    lastStateText = text;
    applyState(result);
  } catch (err) {
    showError(errorText(err));
  }
});
const updatePoll = singleFlight(() => updates.poll());

aboutButton.addEventListener("click", () => about.show(aboutButton));

async function start() {
  try {
    onEvent("app:about", () => about.show());
    await desktop("CloseArchive");
    applyState(await desktop("GetState"));
  } catch (err) {
    connectionBody.replaceChildren(el("p", { class: "quillon-connection-heading", text: "Агент недоступен" }));
    showError(errorText(err));
    return;
  }
  page.connected = true;
  showSection("journal");
  if (new URL(window.location.href).searchParams.get("about") === "1") about.show();
  setInterval(() => statePoll.run(), POLL_MS);
  await afterTwoFrames();
  updatePoll.run();
  setInterval(() => updatePoll.run(), POLL_MS);
}

start();
