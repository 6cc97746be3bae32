// The stored layout of each grid ("veltrin-storage.grid-view.v1." + key) and
// its column visibility ("veltrin-storage.grid-columns.v1." + key), each
// profile's under names of its own (the window's "?profile=<id>" puts
// "<id>." before the key): the profiles of one account share the web view's
// storage, but not their quick search, sort or views. A profile that has
// stored nothing yet starts from the account's former layout without its
// search text. The
// layout is read once per page load and kept in memory; every change writes
// it back whole (throttled while a column is dragged or resized). Storage
// that cannot be read or written leaves the memory copy in charge.

export const LAYOUT_PREFIX = "veltrin-storage.grid-view.v1.";
export const VISIBILITY_PREFIX = "veltrin-storage.grid-columns.v1.";
const THROTTLE_MS = 250;

const PINS = new Set(["colPinStart", "colPinEnd"]);
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// "<id>." of the profile the page serves, or "" (the test host, the
// quillon page).
function profileScope() {
  try {
    const id = new URLSearchParams(window.location.search).get("profile") ?? "";
    return /^[0-9a-f]{8,64}$/.test(id) ? `${id}.` : "";
  } catch {
    return "";
  }
}

const SCOPE = profileScope();

function readJson(name) {
  try {
    const text = storage()?.getItem(name);
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

function writeJson(name, value) {
  try {
    const store = storage();
    if (!store) return false;
    if (value === undefined) store.removeItem(name);
    else store.setItem(name, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}

export function emptyLayout() {
  return { search: "", tableMode: false, widths: {}, order: [], pins: {}, grouping: [], sort: [], filter: null };
}

const propList = (v) => (Array.isArray(v) ? v.filter((p) => typeof p === "string" && p !== "") : null);

// A live layout from stored JSON, field by field: a field of the wrong type
// keeps its default.
export function cleanLayout(value) {
  const out = emptyLayout();
  if (!isObject(value)) return out;
  if (typeof value.search === "string") out.search = value.search;
  if (typeof value.tableMode === "boolean") out.tableMode = value.tableMode;
  if (isObject(value.widths)) {
    for (const [prop, px] of Object.entries(value.widths)) if (Number.isFinite(px)) out.widths[prop] = px;
  }
  out.order = propList(value.order) ?? [];
  if (isObject(value.pins)) {
    for (const [prop, pin] of Object.entries(value.pins)) if (PINS.has(pin)) out.pins[prop] = pin;
  }
  out.grouping = [...new Set(propList(value.grouping) ?? [])];
  if (Array.isArray(value.sort)) {
    out.sort = value.sort
      .filter((s) => isObject(s) && typeof s.prop === "string" && (s.order === "asc" || s.order === "desc"))
      .map((s) => ({ prop: s.prop, order: s.order }));
  }
  if (isObject(value.filter)) out.filter = value.filter;
  return out;
}

export function cleanVisibility(value) {
  const out = {};
  if (!isObject(value)) return out;
  for (const [prop, shown] of Object.entries(value)) if (typeof shown === "boolean") out[prop] = shown;
  return out;
}

function cleanView(value) {
  if (!isObject(value) || typeof value.id !== "string" || typeof value.name !== "string") return null;
  return {
    id: value.id,
    name: value.name,
    current: cleanLayout(value.current),
    visibility: cleanVisibility(value.visibility),
  };
}

// The whole stored object of a grid, cleaned.
export function cleanStored(value) {
  const stored = isObject(value) ? value : {};
  const views = Array.isArray(stored.views) ? stored.views.map(cleanView).filter(Boolean) : [];
  const out = {
    current: cleanLayout(stored.current),
    views,
    defaultView:
      typeof stored.defaultView === "string" && views.some((v) => v.id === stored.defaultView)
        ? stored.defaultView
        : null,
  };
  if (Number.isInteger(stored.archiveColumnsVersion)) out.archiveColumnsVersion = stored.archiveColumnsVersion;
  return out;
}

// ---------------------------------------------------------------- archive migration

const FIXED_ARCHIVE = [
  "protocol:id",
  "number",
  "protocolDate",
  "technicalRecordDocument",
  "protocolDocument",
  "actDocument",
];
const FIXED_ARCHIVE_PINNED = new Set([...FIXED_ARCHIVE, "importedAt", "status", "version", "retention", "fileCount"]);

function dropProps(layout, visibility, gone) {
  layout.order = layout.order.filter((p) => !gone.has(p));
  layout.grouping = layout.grouping.filter((p) => !gone.has(p));
  layout.sort = layout.sort.filter((s) => !gone.has(s.prop));
  for (const p of gone) {
    delete layout.widths[p];
    delete layout.pins[p];
    delete visibility[p];
  }
  if (layout.filter) layout.filter = reduceFilter(layout.filter, (p) => !gone.has(p));
}

function migrateOne(layout, visibility, versionless) {
  const gone = new Set(["in_archive", "protocol:in_archive"]);
  if (versionless) {
    gone.add("title");
    gone.add("protocol:title");
  }
  dropProps(layout, visibility, gone);
  if (!versionless) return;
  delete visibility["protocol:id"];
  for (const [prop, pin] of Object.entries(layout.pins)) {
    if (pin === "colPinStart" || FIXED_ARCHIVE_PINNED.has(prop)) delete layout.pins[prop];
  }
  layout.order = [...FIXED_ARCHIVE, ...layout.order.filter((p) => !FIXED_ARCHIVE.includes(p))];
}

// Migrates the raw stored archive object (and the stored visibility map) to
// version 2; returns {stored, visibility} or null when nothing is to be done.
export function migrateArchive(rawStored, rawVisibility) {
  const raw = isObject(rawStored) ? rawStored : {};
  if (raw.archiveColumnsVersion === 2) return null;
  const versionless = raw.archiveColumnsVersion === undefined;
  const stored = cleanStored(raw);
  const visibility = cleanVisibility(rawVisibility);
  migrateOne(stored.current, visibility, versionless);
  for (const view of stored.views) migrateOne(view.current, view.visibility, versionless);
  stored.archiveColumnsVersion = 2;
  return { stored, visibility };
}

// ---------------------------------------------------------------- filter trees

// The filter tree with the conditions whose prop fails `keep` removed (and
// groups left empty by that); null when nothing remains.
export function reduceFilter(node, keep) {
  if (!isObject(node)) return null;
  if (Array.isArray(node.items)) {
    const items = node.items.map((n) => reduceFilter(n, keep)).filter(Boolean);
    return items.length ? { ...node, items } : null;
  }
  if (Object.hasOwn(node, "not")) {
    const inner = reduceFilter(node.not, keep);
    return inner ? { not: inner } : null;
  }
  return typeof node.prop === "string" && keep(node.prop) ? node : null;
}

// ---------------------------------------------------------------- the store

const cache = new Map(); // key -> GridState
const memoryVisibility = new Map(); // key -> map, once storage failed for it

// The profile's own stored value, else the account's former one.
function readScoped(prefix, key) {
  const own = readJson(prefix + SCOPE + key);
  if (own !== null || !SCOPE) return { value: own, own: true };
  return { value: readJson(prefix + key), own: false };
}

class GridState {
  constructor(key) {
    this.key = key;
    this.name = SCOPE + key; // under the prefixes in storage
    const layout = readScoped(LAYOUT_PREFIX, key);
    let raw = layout.value;
    // Another profile's search text is never this profile's.
    if (!layout.own && isObject(raw) && isObject(raw.current))
      raw = { ...raw, current: { ...raw.current, search: "" } };
    const rawVisibility = readScoped(VISIBILITY_PREFIX, key).value;
    this.rawVisibility = null;
    let visibility = null;
    if (key === "archive") {
      const migrated = migrateArchive(raw, rawVisibility);
      if (migrated) {
        this.stored = migrated.stored;
        visibility = migrated.visibility;
        this.saveNow();
        this.#writeVisibility(visibility);
      }
    }
    if (!this.stored) this.stored = cleanStored(raw);
    this.visibilityMap = visibility ?? cleanVisibility(rawVisibility);
    this.defaultApplied = false;
    this.timer = null;
  }

  get current() {
    return this.stored.current;
  }

  set current(layout) {
    this.stored.current = layout;
  }

  get visibility() {
    return memoryVisibility.get(this.key) ?? this.visibilityMap;
  }

  // Stores the visibility map (only the differences the caller computed);
  // an empty map removes the key. A failed write keeps the map in memory
  // for the rest of the page's life.
  setVisibility(map) {
    this.visibilityMap = { ...map };
    this.#writeVisibility(this.visibilityMap);
  }

  #writeVisibility(map) {
    const empty = Object.keys(map).length === 0;
    if (memoryVisibility.has(this.key) || !writeJson(VISIBILITY_PREFIX + this.name, empty ? undefined : map)) {
      memoryVisibility.set(this.key, { ...map });
    }
  }

  // Writes the whole layout object; with `throttle`, at most once per
  // THROTTLE_MS (the last state wins).
  save({ throttle = false } = {}) {
    if (!throttle) return this.saveNow();
    if (this.timer !== null) return;
    this.timer = setTimeout(() => this.saveNow(), THROTTLE_MS);
  }

  saveNow() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    writeJson(LAYOUT_PREFIX + this.name, this.stored);
  }
}

// The in-memory state of a grid key (read from storage on first use).
export function gridState(key) {
  let state = cache.get(key);
  if (!state) {
    state = new GridState(key);
    cache.set(key, state);
  }
  return state;
}

// Forgets every cached state (tests start a "new page load" with it).
export function forgetGridStates() {
  for (const state of cache.values()) if (state.timer !== null) state.saveNow();
  cache.clear();
  memoryVisibility.clear();
}
