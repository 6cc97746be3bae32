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

// The notice bar: one polite status line with a tone ("", "warn" or
// "error") and a close button. An empty text hides it; closing empties it.
export class NoticeBar {
  constructor(doc = document) {
    this.element = doc.createElement("div");
    this.element.className = "notice-bar";
    this.element.setAttribute("role", "status");
    this.element.setAttribute("aria-live", "polite");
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
    this.show("");
  }

  show(text, tone = "") {
    const value = String(text ?? "");
    this.text.textContent = value;
    this.element.hidden = value === "";
    if (tone === "warn" || tone === "error") this.element.dataset.tone = tone;
    else delete this.element.dataset.tone;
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
