// The about dialog shared by both pages.
//
//   const about = createAboutDialog({ version, mark, workspace, opener });
//   about.configure(edition, title)  -> false when the edition has no texts
//   about.show(openerElement)        -> opens it modally once configured
//
// `opener` is a function that returns the page's external-link opener (a
// function taking a URL and returning a promise or throwing on failure), or
// nothing, in which case links open as ordinary links in a new context.
import { holdDialogBottom } from "../dom.js";
import { editions, links } from "./content.js";
import { fillIcons } from "../icons.js";

export const openFailedText =
  "Не удалось открыть ссылку. Проверьте, назначено ли в системе приложение для этого типа ссылок.";

const BRAND_LIGHT = "assets/marks/brand-light.svg";
const BRAND_DARK = "assets/marks/brand-dark.svg";

function escapeHtml(text) {
  return String(text).replace(
    /[&<>"']/g,
    (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c],
  );
}

function markMarkup(mark) {
  if (mark) return `<img class="about-mark-image" src="${escapeHtml(mark)}" alt="" width="32" height="32">`;
  return (
    `<img class="about-mark-image brand-mark-light" src="${BRAND_LIGHT}" alt="" width="32" height="32">` +
    `<img class="about-mark-image brand-mark-dark" src="${BRAND_DARK}" alt="" width="32" height="32">`
  );
}

function linkMarkup(cls, href, leadingIcon, body, trailing = true) {
  return (
    `<a class="about-link ${cls}" href="${escapeHtml(href)}" target="_blank" rel="noopener noreferrer">` +
    `<span data-icon="${leadingIcon}"></span><span class="about-link-text">${body}</span>` +
    (trailing ? `<span class="about-link-external" data-icon="external"></span>` : "") +
    `</a>`
  );
}

function dialogMarkup(version, mark) {
  return `
<form method="dialog" class="app-dialog-frame">
  <header class="app-dialog-head about-head">
    <div class="about-brand">
      <span class="about-mark">${markMarkup(mark)}</span>
      <div class="about-brand-text">
        <div class="about-title-row"><h2 id="app-about-title" class="about-title"></h2></div>
        <p class="about-version">Версия ${escapeHtml(version)}</p>
      </div>
    </div>
  </header>
  <div class="app-dialog-body about-body">
    <p id="app-about-description" class="about-description"></p>
    <ul class="about-features"></ul>
    <div class="about-links">
      <section class="about-link-section" aria-labelledby="app-about-links-site">
        <h3 id="app-about-links-site">Сайт и документация</h3>
        ${linkMarkup("about-link-site", links.site, "globe", "Сайт Veltrin")}
        ${linkMarkup(
          "about-link-guide",
          "#",
          "file",
          `<span class="about-guide-label"></span><small class="about-guide-note"></small>`,
        )}
        ${linkMarkup("about-link-docs", links.documentation, "book", "Документация Veltrin")}
      </section>
      <section class="about-link-section" aria-labelledby="app-about-links-support">
        <h3 id="app-about-links-support">Техническая поддержка</h3>
        ${linkMarkup("about-link-mail", `mailto:${links.supportMail}`, "mail", escapeHtml(links.supportMail), false)}
        ${linkMarkup("about-link-phone", links.supportPhoneHref, "phone", escapeHtml(links.supportPhone), false)}
        <p class="about-hours"><span data-icon="clock"></span><span>${escapeHtml(links.supportHours)}</span></p>
      </section>
    </div>
  </div>
  <p class="about-error" role="alert" hidden></p>
  <footer class="app-dialog-foot">
    <button type="submit" class="button button-primary about-close"><span data-icon="close"></span><span>Закрыть</span></button>
  </footer>
</form>`;
}

export function createAboutDialog({ version = "", mark = "", workspace = null, opener = () => undefined } = {}) {
  const dialog = document.createElement("dialog");
  dialog.id = "app-about-dialog";
  dialog.className = "app-dialog about-dialog";
  dialog.setAttribute("aria-labelledby", "app-about-title");
  dialog.setAttribute("aria-describedby", "app-about-description");
  dialog.innerHTML = dialogMarkup(version, mark);
  fillIcons(dialog);
  document.body.append(dialog);

  const part = (selector) => dialog.querySelector(selector);
  const title = part(".about-title");
  const description = part(".about-description");
  const features = part(".about-features");
  const guide = part(".about-link-guide");
  const error = part(".about-error");
  const closeButton = part(".about-close");

  let configured = null;
  let returnFocus = null;

  function configure(edition, titleText) {
    const content = Object.hasOwn(editions, edition) ? editions[edition] : null;
    if (!content) return false;
    if (configured === edition) return true;
    title.textContent = titleText;
    description.textContent = content.description;
    features.replaceChildren(
      ...content.features.map((feature) => {
        const item = document.createElement("li");
        item.className = "about-feature";
        item.innerHTML =
          `<span class="about-feature-icon" data-icon="${feature.icon}"></span>` +
          `<div><h3 class="about-feature-heading"></h3><p class="about-feature-text"></p></div>`;
        item.querySelector(".about-feature-heading").textContent = feature.heading;
        item.querySelector(".about-feature-text").textContent = feature.text;
        fillIcons(item);
        return item;
      }),
    );
    if (content.guide) {
      guide.href = content.guide.href;
      guide.querySelector(".about-guide-label").textContent = content.guide.label;
      const note = guide.querySelector(".about-guide-note");
      note.textContent = content.guide.note;
      note.hidden = !content.guide.note;
      guide.hidden = false;
    } else {
      guide.hidden = true;
    }
    configured = edition;
    return true;
  }

  function show(openerElement = document.activeElement) {
    if (!configured || dialog.open) return;
    returnFocus = openerElement;
    error.hidden = true;
    error.textContent = "";
    dialog.showModal();
    holdDialogBottom(dialog);
    closeButton.focus();
  }

  dialog.addEventListener("close", () => {
    const target = returnFocus;
    returnFocus = null;
    if (target && target.isConnected && target !== document.body && typeof target.focus === "function") {
      target.focus();
    } else if (workspace) {
      workspace.focus();
    }
  });

  dialog.addEventListener("click", (event) => {
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link || !dialog.contains(link)) return;
    const open = opener();
    if (typeof open !== "function") return; // an ordinary link in a new context
    event.preventDefault();
    error.hidden = true;
    error.textContent = "";
    const fail = () => {
      error.textContent = openFailedText;
      error.hidden = false;
    };
    try {
      Promise.resolve(open(link.href)).catch(fail);
    } catch {
      fail();
    }
  });

  return { configure, show, dialog };
}
