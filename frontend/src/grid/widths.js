// Column widths taken from the content: the header's name and the longest
// texts among a sample of the rows, measured in the grid's font. A grid
// uses them for every column the user has not sized (a stored width always
// wins) and keeps them for its lifetime, so that widths do not jump while
// the rows change under a search.
import { cellText } from "./filter.js";

export const FIT_MIN = 70;
export const FIT_MAX = 480;
// The header's title sits beside its filter control and sort mark; a cell
// has its padding (15 px a side) and a little slack; an icon takes its box
// and gap.
const HEAD_CHROME = 54;
// The header's filter control shows its placeholder whole: the control's
// padding and border, the cell's padding and a little slack.
const FILTER_CHROME = 44;
const FILTER_PLACEHOLDER = { input: "Поиск…" };
const FILTER_ANY = "Любое значение";
const CELL_PADDING = 32;
const ICON = 15;
// Rows looked at per column: the first ones and an even spread over the rest.
const SAMPLE_HEAD = 200;
const SAMPLE_SPREAD = 200;
// Longest texts (by length) measured per column.
const CANDIDATES = 3;

let measureContext = null;
let measureFont = "";

export function textWidth(text, font) {
  measureContext ??= document.createElement("canvas").getContext("2d");
  // Setting the font parses it, which costs more than a measure.
  if (font !== measureFont) {
    measureContext.font = font;
    measureFont = font;
  }
  return measureContext.measureText(text).width;
}

// The faces a measure in `fonts` ({cell, head, filter}) needs: the page's
// font comes in faces per script (Latin, Cyrillic), each loaded when a text
// first needs it; until then a measure would take the fallback's widths.
const FACE_SAMPLE = "Aa0 Жж";

function fontList(fonts) {
  return [fonts.cell, fonts.head, fonts.filter].filter(Boolean);
}

// Whether every face of `fonts` is loaded (or none is waited for: fonts of
// the system, or a document without a font set).
export function fontsLoaded(fonts) {
  const set = document.fonts;
  if (typeof set?.check !== "function") return true;
  try {
    return fontList(fonts).every((font) => set.check(font, FACE_SAMPLE));
  } catch {
    return true;
  }
}

// Loads the faces of `fonts`; settles once each has loaded or failed.
export function loadFonts(fonts) {
  const set = document.fonts;
  if (typeof set?.load !== "function") return Promise.resolve();
  return Promise.all(fontList(fonts).map((font) => set.load(font, FACE_SAMPLE).catch(() => []))).then(() => {});
}

// The indexes of the rows looked at.
export function sampleIndexes(count) {
  const out = [];
  const head = Math.min(count, SAMPLE_HEAD);
  for (let i = 0; i < head; i++) out.push(i);
  const rest = count - head;
  if (rest <= 0) return out;
  const step = Math.max(1, rest / SAMPLE_SPREAD);
  for (let at = head; at < count; at += step) out.push(Math.floor(at));
  return out;
}

// The longest texts of `prop` among the sampled rows, longest first.
function longest(rows, indexes, prop) {
  const best = [];
  for (const i of indexes) {
    const text = cellText(rows[i]?.[prop]);
    if (text === "" || (best.length === CANDIDATES && text.length <= best[best.length - 1].length)) continue;
    if (best.includes(text)) continue;
    best.push(text);
    best.sort((a, b) => b.length - a.length);
    if (best.length > CANDIDATES) best.pop();
  }
  return best;
}

// prop -> width for `columns` ({prop, name, filter, def}) over `rows`; `fonts`:
// {cell, head} CSS font shorthands; `icons(def, text)` the icon kinds a cell
// draws ([] for text cells); `indexes` the rows looked at (default: the
// sample of sampleIndexes).
export function fitWidths(columns, rows, fonts, icons = () => [], indexes = sampleIndexes(rows.length)) {
  const out = {};
  for (const c of columns) {
    let width = textWidth(c.name, fonts.head) + HEAD_CHROME;
    if (c.filter && fonts.filter) {
      const placeholder = FILTER_PLACEHOLDER[c.filter] ?? FILTER_ANY;
      width = Math.max(width, textWidth(placeholder, fonts.filter) + FILTER_CHROME);
    }
    // A column may name the texts it can hold (the labels present in its
    // list): they are measured whatever rows the sample takes.
    const texts = longest(rows, indexes, c.prop);
    if (Array.isArray(c.def?.fitTexts)) texts.push(...c.def.fitTexts);
    for (const text of texts) {
      const kinds = icons(c.def ?? {}, text);
      // Document marks are drawn as icons alone.
      const shown = c.def?.documentState ? 0 : textWidth(text, fonts.cell);
      width = Math.max(width, shown + kinds.length * ICON + CELL_PADDING);
    }
    out[c.prop] = Math.min(FIT_MAX, Math.max(FIT_MIN, Math.ceil(width)));
  }
  return out;
}

// The fonts of the grid under `host`: the cell font it inherits, the
// header's in its title weight, and the header filter's (three quarters of
// the page's text size).
export function gridFonts(host) {
  const style = getComputedStyle(host);
  const family = style.fontFamily || "sans-serif";
  const size = style.fontSize || "14px";
  const root = parseFloat(getComputedStyle(host.ownerDocument.documentElement).fontSize) || 14;
  return {
    cell: `400 ${size} ${family}`,
    head: `600 ${size} ${family}`,
    filter: `400 ${Math.round(root * 0.75 * 100) / 100}px ${family}`,
  };
}
