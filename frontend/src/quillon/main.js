// The quillon page: sidebar, connection area and the about dialog with its
// "Legacy" badge and compatibility line. The journal, running operations,
// settings and update panel are drawn from Desktop's state.
import { createAboutDialog, fillIcons } from "../about/about.js";
import { call, onEvent, openExternal } from "../bridge.js";
import { watchTheme } from "../theme.js";

const DESKTOP = "veltrin/storage/internal/quillon.Desktop.";
const VERSION = "3.0.5";
const MARK = "assets/marks/quillon.svg";

const workspace = document.getElementById("workspace");
const aboutButton = document.getElementById("about-button");
const themeButton = document.getElementById("theme-button");
const brand = document.getElementById("quillon-brand");
const pageError = document.getElementById("page-error");
const connectionState = document.getElementById("connection-state");

fillIcons(document.body);

const about = createAboutDialog({ version: VERSION, mark: MARK, workspace, opener: () => openExternal });
about.configure("quillon", "Veltrin Quillon");

const badge = document.createElement("span");
badge.className = "about-badge";
badge.textContent = "Legacy";
badge.title = "Сборка для Windows 7 и 8.1";
badge.hidden = true;
about.dialog.querySelector(".about-title").after(badge);

const compatibility = document.createElement("p");
compatibility.className = "about-compatibility";
compatibility.hidden = true;
about.dialog.querySelector(".about-description").after(compatibility);

const theme = watchTheme((current) => {
  themeButton.title = current === "dark" ? "Светлая тема" : "Тёмная тема";
});
themeButton.addEventListener("click", () => theme.toggle());

aboutButton.addEventListener("click", () => about.show(aboutButton));
onEvent("app:about", () => about.show());

const view = { legacy: undefined, bridge: undefined };

function showError(text) {
  pageError.textContent = text;
  pageError.hidden = !text;
}

function compatibilityText(bridge) {
  const versions = [bridge?.minimumServer9, bridge?.minimumServer10].filter(
    (v) => typeof v === "string" && v !== "",
  );
  if (versions.length === 0) return "";
  return `Требуется Veltrin Server ${versions.map((v) => `от ${v}`).join(" или ")} в соответствующей линейке.`;
}

function applyState(state) {
  const legacy = state?.legacy === true;
  if (legacy !== view.legacy) {
    view.legacy = legacy;
    badge.hidden = !legacy;
    const title = legacy ? "Veltrin Quillon Legacy" : "Veltrin Quillon";
    document.title = title;
    brand.title = title;
  }
  const bridge = JSON.stringify(state?.bridge ?? null);
  if (bridge !== view.bridge) {
    view.bridge = bridge;
    const text = compatibilityText(state?.bridge);
    compatibility.textContent = text;
    compatibility.hidden = !text;
  }
}

function errorText(err) {
  return err instanceof Error ? err.message : String(err ?? "");
}

async function start() {
  try {
    await call(`${DESKTOP}CloseArchive`);
    applyState(await call(`${DESKTOP}GetState`));
  } catch (err) {
    connectionState.textContent = "Агент недоступен";
    showError(errorText(err));
    return;
  }
  showError("");
  if (new URL(window.location.href).searchParams.get("about") === "1") about.show();
}

start();
