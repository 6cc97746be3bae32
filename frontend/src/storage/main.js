// The storage page of the archive, backup and combined editions: the frame
// (rail, workspace, theme, about dialog) and its start-up. The edition comes
// from the settings that App returns.
import { createAboutDialog, fillIcons } from "../about/about.js";
import { watchTheme } from "../theme.js";

const ABOUT_VERSION = "0.1.0";
const BRIDGE_WAIT_MS = 5000;

const editionNames = {
  archive: { name: "Архив", navigation: "Разделы архива" },
  backup: { name: "Резервное копирование", navigation: "Разделы резервного копирования" },
  combined: { name: "Хранилище", navigation: "Разделы хранилища" },
};

const shell = document.getElementById("app-shell");
const workspace = document.getElementById("workspace");
const aboutButton = document.getElementById("about-button");
const themeButton = document.getElementById("theme-button");
const nav = document.getElementById("app-nav");
const brand = document.getElementById("app-brand");
const brandEdition = document.getElementById("app-brand-edition");

const state = {
  settings: null,
  edition: null,
  aboutRequested: false,
  bridgeLoaded: false,
};

fillIcons(document.body);

const about = createAboutDialog({
  version: ABOUT_VERSION,
  workspace,
  opener: () => window.storageBackend?.openExternal,
});

const theme = watchTheme((current) => {
  const label = current === "dark" ? "Включить светлую тему" : "Включить тёмную тему";
  themeButton.setAttribute("aria-label", label);
  themeButton.title = label;
});
themeButton.addEventListener("click", () => theme.toggle());

// The about dialog opens from the button, the document event "app:about" and
// the start parameter "?about=1". A request before the settings are known is
// kept until they are; with the button hidden (no texts for the edition)
// requests do nothing.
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
  const edition = Object.hasOwn(editionNames, stored ?? "") ? stored : "combined";
  const { name, navigation } = editionNames[edition];
  const title = `Veltrin ${name}`;
  state.settings = settings;
  state.edition = edition;
  document.title = title;
  brand.title = title;
  brandEdition.textContent = name;
  for (const image of brand.querySelectorAll("img")) image.alt = title;
  nav.setAttribute("aria-label", navigation);
  shell.dataset.edition = edition;
  aboutButton.hidden = !about.configure(edition, title);
}

function showCard(heading, text, action) {
  const card = document.createElement("section");
  card.className = "state-card";
  const h = document.createElement("h2");
  h.textContent = heading;
  const p = document.createElement("p");
  p.textContent = text;
  card.append(h, p);
  if (action) card.append(action);
  workspace.replaceChildren(card);
}

function errorText(err) {
  const text = (err instanceof Error ? err.message : String(err ?? "")).trim();
  return text;
}

async function loadBridge() {
  if (window.storageBackend) return true;
  const loaded = import("./backend.js").then(() => true);
  const timeout = new Promise((resolve) => setTimeout(() => resolve(false), BRIDGE_WAIT_MS));
  const arrived = await Promise.race([loaded, timeout]).catch(() => false);
  return arrived && Boolean(window.storageBackend);
}

async function start() {
  workspace.setAttribute("aria-busy", "true");
  try {
    if (!(await loadBridge())) throw new Error("Встроенный интерфейс не смог подключиться к приложению.");
    state.bridgeLoaded = true;
    if (typeof window.storageBackend.getSettings !== "function") {
      throw new Error("Связь с локальным приложением недоступна.");
    }
    const settings = await window.storageBackend.getSettings();
    if (settings === null || typeof settings !== "object" || Array.isArray(settings)) {
      throw new Error("Приложение не вернуло настройки.");
    }
    applySettings(settings);
  } catch (err) {
    const retry = document.createElement("button");
    retry.type = "button";
    retry.className = "button button-primary";
    retry.textContent = "Попробовать снова";
    retry.addEventListener("click", () => (state.bridgeLoaded ? start() : window.location.reload()));
    const cause = errorText(err);
    showCard("Приложение недоступно", cause ? `Не удалось загрузить настройки. ${cause}` : "Не удалось загрузить настройки.", retry);
    workspace.removeAttribute("aria-busy");
    return;
  }
  workspace.replaceChildren();
  workspace.removeAttribute("aria-busy");
  if (takeAboutParameter() || state.aboutRequested) {
    state.aboutRequested = false;
    requestAbout();
  }
}

start();
