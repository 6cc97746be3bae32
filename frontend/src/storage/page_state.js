// The page state that every storage screen shares: busy markers, the
// archive revisions, the notice bar and the one way of calling the back end
// and showing its failures.
import { MASK, causeText, failureText, maskSecrets, readableCause } from "../failure_text.js";

export { MASK, causeText, failureText, maskSecrets, readableCause };

export const BRIDGE_MISSING = "Связь с локальным приложением недоступна.";

// Named markers of operations in progress ("archiveSync", "archivePoll",
// "archive-batch", "background:archive", ...).
export class BusyMarkers {
  #names = new Set();
  #listeners = new Set();

  has(name) {
    return this.#names.has(name);
  }

  any(...names) {
    return names.some((name) => this.#names.has(name));
  }

  set(name) {
    if (this.#names.has(name)) return false;
    this.#names.add(name);
    this.#changed();
    return true;
  }

  clear(name) {
    if (!this.#names.delete(name)) return;
    this.#changed();
  }

  onChange(fn) {
    this.#listeners.add(fn);
    return () => this.#listeners.delete(fn);
  }

  #changed() {
    for (const fn of this.#listeners) fn(this);
  }
}

// Three counters against stale data. `archive` changes when a finished
// synchronisation status differs from the previous one, when a
// synchronisation started here ends and on every local change of archive
// data; `mutation` only on local changes; `views` holds, per list screen,
// the archive revision at which that list was last loaded.
export class Revisions {
  archive = 0;
  mutation = 0;
  views = { archive: -1, events: -1 };

  advanceArchive() {
    return ++this.archive;
  }

  localChange() {
    this.mutation++;
    return this.advanceArchive();
  }

  viewStale(route) {
    return Object.hasOwn(this.views, route) && this.views[route] !== this.archive;
  }
}

// Calls a function of `storageBackend` by name; a missing object or function
// fails with BRIDGE_MISSING.
export function callBackend(name, ...args) {
  const backend = globalThis.window?.storageBackend;
  const fn = backend?.[name];
  if (typeof fn !== "function") return Promise.reject(new Error(BRIDGE_MISSING));
  try {
    return Promise.resolve(fn.apply(backend, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// A non-negative whole number, else null.
export function wholeCount(value) {
  return Number.isSafeInteger(value) && value >= 0 ? value : null;
}

// The notice bar: one status line with a tone ("", "warn" or "error") and a
// close button. An empty text hides it; closing empties it. Wherever it sits
// in the document (under the frame, or beside the card that produced it),
// it is drawn at the window's bottom edge, so a message is seen however far
// the page is scrolled. While it shows, the root's --notice-space holds its
// height and gap: the workspace keeps that much room at its end (a screen
// fitted to the window ends above the bar) and a focused control scrolls
// clear of it. Errors are announced at once (role "alert"), the rest
// politely (role "status").
export const NOTICE_SPACE_EVENT = "storage:notice-space";
const NOTICE_GAP = 12;

export class NoticeBar {
  constructor(doc = document) {
    this.element = doc.createElement("div");
    this.element.className = "notice-bar";
    this.text = doc.createElement("span");
    this.text.className = "notice-text";
    const close = doc.createElement("button");
    close.type = "button";
    close.className = "notice-close";
    close.setAttribute("aria-label", "Закрыть сообщение");
    close.textContent = "×";
    close.addEventListener("click", () => this.show(""));
    this.element.append(this.text, close);
    this.home = null;
    this.space = -1;
    this.show("");
    this.#watchSpace();
  }

  #watchSpace() {
    const doc = this.element.ownerDocument;
    const view = doc.defaultView;
    if (typeof view?.ResizeObserver !== "function") return;
    new view.ResizeObserver(() => this.#reserve()).observe(this.element);
    // Room held after the bar shrank or went goes as the page scrolls back.
    doc.addEventListener("scroll", () => this.#reserve(), { passive: true });
  }

  // The room kept free at the workspace's end: the bar's height and its
  // gaps while it shows. When the bar shrinks or goes while the page is
  // scrolled into that room, the room goes only as far as the view allows:
  // the page would otherwise be pulled down under the pointer.
  #reserve() {
    const doc = this.element.ownerDocument;
    const view = doc.defaultView;
    const shown = !this.element.hidden && this.element.isConnected;
    const wanted = shown ? Math.ceil(this.element.getBoundingClientRect().height) + 2 * NOTICE_GAP : 0;
    const scroller = doc.scrollingElement ?? doc.documentElement;
    const current = Math.max(this.space, 0);
    // The least room that keeps the page's present scroll where it is.
    // A page at its top has nothing to keep.
    const top = scroller.scrollTop;
    const held = top > 0 ? Math.ceil(top + view.innerHeight - (scroller.scrollHeight - current)) : 0;
    const space = Math.max(wanted, Math.min(current, held));
    if (space === this.space) return;
    this.space = space;
    doc.documentElement.style.setProperty("--notice-space", `${space}px`);
    view.dispatchEvent(new Event(NOTICE_SPACE_EVENT));
    this.#uncover();
  }

  // Scrolls the focused control out from under the bar. Controls of a grid
  // are left alone: the grid is fitted above the bar.
  #uncover() {
    if (this.element.hidden) return;
    const doc = this.element.ownerDocument;
    const active = doc.activeElement;
    if (!active || active === doc.body || active.id === "workspace" || this.element.contains(active)) return;
    if (active.closest("revo-grid, dialog[open]")) return;
    const bar = this.element.getBoundingClientRect();
    const box = active.getBoundingClientRect();
    if (box.bottom > bar.top && box.top < bar.bottom) active.scrollIntoView({ block: "nearest" });
  }

  show(text, tone = "") {
    const value = String(text ?? "");
    const alert = tone === "error";
    // The role first: the new text is announced as the role it lands in.
    this.element.setAttribute("role", alert ? "alert" : "status");
    this.element.setAttribute("aria-live", alert ? "assertive" : "polite");
    this.text.textContent = value;
    this.element.hidden = value === "";
    if (tone === "warn" || tone === "error") this.element.dataset.tone = tone;
    else delete this.element.dataset.tone;
    if (this.space > 0) this.element.ownerDocument.defaultView.requestAnimationFrame(() => this.#uncover());
  }

  get message() {
    return this.text.textContent;
  }

  // Puts the bar back under the frame (after `home`) and empties it.
  reset() {
    if (this.home && this.element.previousElementSibling !== this.home) this.home.after(this.element);
    this.show("");
  }
}
