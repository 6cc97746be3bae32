// The archive data that the journal, the events screen and the dialogs
// share: the loaded sets and events, the selection, the form-suggestion
// cache, and what a local change of archive data sets off.
import { SuggestionCache } from "./dialog_parts.js";

export class ArchiveData {
  // page: { state, busy, revisions, notice }
  constructor(page) {
    this.page = page;
    this.entries = null; // the loaded sets (null until the first load)
    this.events = null;
    this.selected = new Set();
    this.suggestions = new SuggestionCache();
    this.screens = { journal: null, events: null }; // set while shown
  }

  // The loaded copy of set `id`.
  entry(id) {
    return this.entries?.find((e) => e.id === id) ?? null;
  }

  // Replaces the loaded copy of set `id` by fn(copy); the list becomes a new
  // array, so its rows are built again.
  updateEntry(id, fn) {
    if (!Array.isArray(this.entries)) return;
    let changed = false;
    const next = this.entries.map((e) => {
      if (e.id !== id) return e;
      changed = true;
      return fn(e);
    });
    if (changed) this.setEntries(next);
  }

  removeEntries(ids) {
    if (!Array.isArray(this.entries)) return;
    const gone = new Set(ids);
    this.setEntries(this.entries.filter((e) => !gone.has(e.id)));
    for (const id of gone) this.selected.delete(id);
  }

  setEntries(list) {
    this.entries = list;
    this.screens.journal?.keep(list);
  }

  // A retention saved, a destruction, an issue, a bulk signing, an import:
  // the revisions move, suggestions are asked again, and the shown list
  // loads again in the background.
  localChange() {
    this.page.revisions.localChange();
    this.suggestions.drop();
  }

  redrawJournal() {
    this.screens.journal?.redraw();
  }

  journalLoading() {
    return Boolean(this.screens.journal?.loading());
  }

  reloadShown() {
    this.screens.journal?.reload();
    this.screens.events?.reload();
  }

  reloadJournal() {
    this.screens.journal?.reload();
  }

  reloadEvents() {
    this.screens.events?.reload();
  }
}

// A signature document returned for `path` joins the set: it replaces a
// document with the same path, else it is added and the file count grows.
export function withDocument(entry, doc) {
  const docs = Array.isArray(entry.documents) ? entry.documents : [];
  const at = docs.findIndex((d) => d?.path === doc.path);
  if (at >= 0) {
    const documents = docs.slice();
    documents[at] = doc;
    return { ...entry, documents };
  }
  const count = Number.isSafeInteger(entry.fileCount) ? entry.fileCount + 1 : entry.fileCount;
  return { ...entry, documents: [...docs, doc], fileCount: count };
}
