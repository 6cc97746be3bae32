// Loading of the archive and events lists. A foreground load marks the
// outlet busy and disables the refresh button; a background load is skipped
// while a dialog is open, focus is inside the grid or a load already runs.
// Replies are dropped when the outlet was replaced, a newer load started, a
// local change happened meanwhile or (background) a dialog opened or the
// grid took focus; a local change during a load asks for one more load once
// it has ended.
import { callBackend, failureText } from "./page_state.js";

export const UNKNOWN_FORMAT = "Приложение вернуло данные в неизвестном формате.";

// A list's identity for the equality check of background replies: the
// listed items' `fields`, read once per list (the comparison of a 50 000
// row reply is one string compare against the one kept from the last
// load).
export function listFingerprint(items, fields) {
  if (!Array.isArray(items)) return "";
  const parts = new Array(items.length);
  for (let i = 0; i < items.length; i++) {
    const item = items[i];
    parts[i] = fields.map((read) => {
      const value = typeof read === "function" ? read(item) : item?.[read];
      return value === undefined || value === null ? "" : typeof value === "string" ? value : JSON.stringify(value);
    });
  }
  return JSON.stringify(parts);
}

// options:
//   route            "archive" or "events" (its view revision is kept)
//   method, sentence the bridge function and the failure sentence
//   revisions        the page's Revisions
//   view()           the screen's parts while shown, else null:
//                    {outlet, setBusy(bool), setError(text), setRefreshDisabled(bool)}
//   blocked()        a dialog is open or focus is inside the grid
//   fingerprint(list) the comparison key of a list (see listFingerprint)
//   shown()          the list shown now (null before the first load)
//   apply(list)      stores a new list and renders it
//   rerender()       renders the list kept (after a foreground failure)
//   failed(err, background) says a failure (instead of the error slot and
//                    the re-render)
//   call             the bridge call (callBackend)
export class ListLoader {
  constructor(options) {
    this.o = { call: callBackend, ...options };
    this.request = 0;
    this.running = 0;
    // The list applied last and its comparison key, computed when a
    // background reply is first compared with it (not while the list is
    // being drawn).
    this.shown = { list: null, key: null };
    // Whether the last load that was not dropped failed.
    this.failedLast = false;
  }

  #shownKey() {
    if (this.shown.key === null && this.shown.list !== null) this.shown.key = this.o.fingerprint(this.shown.list);
    return this.shown.key;
  }

  get loading() {
    return this.running > 0;
  }

  // Runs one load; resolves when it has ended (also when it was skipped).
  async load({ background = false } = {}) {
    const o = this.o;
    const view = o.view();
    if (!view) return "skipped";
    if (background && (o.blocked() || this.loading)) return "skipped";
    const request = ++this.request;
    const outlet = view.outlet;
    const mutation = o.revisions.mutation;
    const archive = o.revisions.archive;
    this.running++;
    if (!background) {
      view.setBusy(true);
      view.setError("");
      view.setRefreshDisabled(true);
    }
    let outcome;
    try {
      let reply;
      let failure = null;
      try {
        reply = await o.call(o.method);
        if (reply === null || reply === undefined) reply = [];
        else if (!Array.isArray(reply)) throw new Error(UNKNOWN_FORMAT);
      } catch (err) {
        failure = err;
      }
      const now = o.view();
      if (
        request !== this.request ||
        !now ||
        now.outlet !== outlet ||
        o.revisions.mutation !== mutation ||
        (background && o.blocked())
      ) {
        outcome = "dropped";
      } else if (failure) {
        this.failedLast = true;
        if (o.failed) o.failed(failure, background);
        else {
          now.setError(failureText(o.sentence, failure));
          if (!background) o.rerender();
        }
        outcome = "failed";
      } else {
        const key = background && o.shown() !== null ? o.fingerprint(reply) : null;
        o.revisions.views[o.route] = archive;
        // The same list as shown still clears a failure said since it was
        // shown (a damaged set put back).
        if (key !== null && key === this.#shownKey() && !this.failedLast) {
          outcome = "equal";
        } else {
          this.shown = { list: reply, key };
          now.setError("");
          o.apply(reply);
          outcome = "applied";
        }
        this.failedLast = false;
      }
    } finally {
      this.running--;
      if (request === this.request) {
        const now = o.view();
        if (now) {
          now.setBusy(false);
          now.setRefreshDisabled(false);
        }
      }
    }
    if (o.revisions.mutation !== mutation) await this.load({ background: true });
    return outcome;
  }

  // The list changed here (retention, signature, destruction): the kept key
  // follows so that the confirming background reply counts as equal.
  keep(list) {
    this.shown = { list, key: null };
  }
}
