// The journal grids' Excel workbook, written in the page: one sheet with the
// column headers (bold, centred, filled and bordered; group headers merged
// above their columns) and one row per grid row. Text is always an inline
// string, so a value that looks like a formula stays text; finite numbers
// and booleans keep their type. The sheet is deflated by fflate in short
// slices that give the event loop back between them (the page's policy
// allows no workers from blob: addresses), so a large export keeps the page
// responsive; fflate rather than CompressionStream, which is slower in
// Chromium and missing from older web views. The finished bytes go to the
// bridge's `saveJournalExcel` as Base64, or, without it, to a download.
import { Deflate, deflateSync } from "fflate";

export const MAX_WORKBOOK_BYTES = 33554432; // 32 MiB, before Base64
export const TOO_LARGE_TEXT = "Файл Excel больше 32 МиБ. Ограничьте выборку с помощью фильтров.";
export const WRITE_FAILED_TEXT = "Не удалось подготовить выгрузку Excel.";

const FALLBACK_TITLE = "Журнал";
const MAX_CELL_CHARS = 32767; // what a cell may hold; longer text makes Excel repair the file
const MAX_SHEET_ROWS = 1048576;
const MAX_SHEET_NAME = 31;
const MAX_FILE_TITLE = 92;
// The save service refuses names over 255 bytes; "_YYYY-MM-DD.xlsx" takes 16.
const MAX_FILE_TITLE_BYTES = 255 - 16;
const XLSX_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Work between two returns to the event loop, and the sheet bytes deflated at once.
const SLICE_MS = 8;
const PIECE_BYTES = 1 << 18;
const BASE64_SLICE = 3 << 17; // a multiple of 3: the pieces join into one text

const SHEET_FORBIDDEN = /[\u0000-\u001f\u007f-\u009f[\]:*?/\\]/g;
const FILE_FORBIDDEN = /[\u0000-\u001f\u007f-\u009f\\/:*?"<>|]/g;

class TooLarge extends Error {}

// The first `limit` UTF-16 units of `text`, never ending inside a surrogate pair.
function cut(text, limit) {
  if (text.length <= limit) return text;
  const last = text.charCodeAt(limit - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit);
}

// The sheet name for a title: control characters and []:*?/\ become blanks,
// blanks are collapsed and trimmed, at most 31 characters.
export function sheetName(title) {
  const text = String(title ?? "")
    .replace(SHEET_FORBIDDEN, " ")
    .replace(/\s+/g, " ")
    .trim();
  return cut(text, MAX_SHEET_NAME).trim() || FALLBACK_TITLE;
}

// The suggested file name: the title without control characters and the
// characters file names may not hold, blanks as "_", at most 92 characters,
// then "_" and the local date as year-month-day, and ".xlsx".
export function workbookFileName(title, date = new Date()) {
  let base = String(title ?? "")
    .replace(FILE_FORBIDDEN, "")
    .trim()
    .replace(/\s+/g, "_");
  base = cut(base, MAX_FILE_TITLE);
  const encoder = new TextEncoder();
  while (encoder.encode(base).length > MAX_FILE_TITLE_BYTES) base = cut(base, base.length - 1);
  if (!base) base = FALLBACK_TITLE;
  const two = (n) => String(n).padStart(2, "0");
  return `${base}_${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}.xlsx`;
}

// Cell text for the XML: markup characters as entities, CR as a character
// reference (parsers turn a literal one into LF), characters XML may not
// hold as "_xHHHH_", and a literal "_x" of that shape protected by
// "_x005F_" so that it reads back as written.
const XML_SPECIAL = /[&<>\r\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]|_(?=x[0-9A-Fa-f]{4}_)/g;
const ENTITIES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", "\r": "&#13;", _: "_x005F_" };

const XML_PLAIN = /[&<>\r\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]|_x[0-9A-Fa-f]{4}_/;

function escapeText(text) {
  if (!XML_PLAIN.test(text)) return text;
  return text.replace(
    XML_SPECIAL,
    (ch) => ENTITIES[ch] ?? `_x${ch.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0")}_`,
  );
}

function escapeAttribute(text) {
  return escapeText(text).replace(/"/g, "&quot;");
}

// Excel trims blanks at either end of a text unless told to keep them.
const isBlank = (code) => code === 32 || code === 9 || code === 10 || code === 13;

// The part of a text cell after its reference: the text as an inline string.
function inlineText(text) {
  const value = text.length > MAX_CELL_CHARS ? cut(text, MAX_CELL_CHARS) : text;
  const open =
    isBlank(value.charCodeAt(0)) || isBlank(value.charCodeAt(value.length - 1)) ? '<t xml:space="preserve">' : "<t>";
  return `" t="inlineStr"><is>${open}${escapeText(value)}</t></is></c>`;
}

// One data cell, from `head` ('<c r="' and the column letters) and the row
// number; values other than text, booleans and finite numbers (and empty
// text) leave the cell empty.
function dataCell(head, row, value) {
  switch (typeof value) {
    case "string":
      return value === "" ? "" : head + row + inlineText(value);
    case "number":
      return Number.isFinite(value) ? `${head}${row}"><v>${value}</v></c>` : "";
    case "boolean":
      return head + row + (value ? '" t="b"><v>1</v></c>' : '" t="b"><v>0</v></c>');
    default:
      return "";
  }
}

function columnLetters(index) {
  let letters = "";
  for (let n = index + 1; n > 0; n = Math.floor((n - 1) / 26)) {
    letters = String.fromCharCode(65 + ((n - 1) % 26)) + letters;
  }
  return letters;
}

// The header rows: one per level of column groups, then the column names.
// Neighbouring columns with the same group chain up to a level share one
// merged group cell; a column with fewer group levels has its name merged
// down from the first level it lacks. Every header cell carries the header
// style, so merged areas keep their fill and borders.
function headerRows(columns, letters) {
  const depth = columns.reduce((most, column) => Math.max(most, column.groups.length), 0);
  const grid = Array.from({ length: depth + 1 }, () => new Array(columns.length).fill(null));
  const merges = [];
  const sameChain = (a, b, level) => {
    for (let l = 0; l <= level; l++) if (a.groups[l] !== b.groups[l]) return false;
    return true;
  };
  for (let level = 0; level < depth; level++) {
    for (let start = 0; start < columns.length; ) {
      const column = columns[start];
      let end = start + 1;
      if (level < column.groups.length) {
        while (end < columns.length && level < columns[end].groups.length && sameChain(column, columns[end], level))
          end++;
        grid[level][start] = column.groups[level];
        if (end - start > 1) merges.push(`${letters[start]}${level + 1}:${letters[end - 1]}${level + 1}`);
      }
      start = end;
    }
  }
  columns.forEach((column, i) => {
    const top = column.groups.length;
    grid[top][i] = column.name;
    if (top < depth) merges.push(`${letters[i]}${top + 1}:${letters[i]}${depth + 1}`);
  });
  const xml = grid.map((cells, r) => {
    const row = r + 1;
    const body = cells
      .map((text, i) => `<c r="${letters[i]}${row}" s="1` + (text === null ? '"/>' : inlineText(text)))
      .join("");
    return `<row r="${row}">${body}</row>`;
  });
  return { xml: xml.join(""), count: depth + 1, merges };
}

// Four tables for taking the CRC a word at a time.
const CRC_TABLES = (() => {
  const tables = Array.from({ length: 4 }, () => new Int32Array(256));
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    tables[0][n] = c;
  }
  for (let n = 0; n < 256; n++) {
    for (let t = 1; t < 4; t++) tables[t][n] = tables[0][tables[t - 1][n] & 0xff] ^ (tables[t - 1][n] >>> 8);
  }
  return tables;
})();

// CRC-32 of the ZIP format, continued from `crc` (start with 0).
function crc32(crc, bytes) {
  const [t0, t1, t2, t3] = CRC_TABLES;
  let c = ~crc;
  let i = 0;
  for (const end = bytes.length - 3; i < end; i += 4) {
    c ^= bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24);
    c = t3[c & 0xff] ^ t2[(c >>> 8) & 0xff] ^ t1[(c >>> 16) & 0xff] ^ t0[c >>> 24];
  }
  for (; i < bytes.length; i++) c = t0[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}

let channel;
const wakers = [];
// Returns to the event loop and resumes after the tasks already queued
// (input, painting, timers, bridge answers) have had their turn. A posted
// message, not scheduler.yield(): its continuation would go ahead of them.
function yieldToLoop() {
  if (!channel) {
    channel = new MessageChannel();
    channel.port1.onmessage = () => wakers.shift()?.();
  }
  return new Promise((resolve) => {
    wakers.push(resolve);
    channel.port2.postMessage(null);
  });
}

// One ZIP entry written as UTF-8 text and deflated by fflate: the text goes
// into a buffer, which is deflated each time it holds a piece (fflate takes
// small pieces at up to twice the cost of large ones); counts the CRC and
// the sizes and stops with TooLarge as soon as the compressed bytes alone
// pass the budget.
class EntryWriter {
  constructor(name, budget) {
    this.name = name;
    this.crc = 0;
    this.size = 0;
    this.compressed = 0;
    this.chunks = [];
    this.encoder = new TextEncoder();
    this.buffer = new Uint8Array(PIECE_BYTES + (PIECE_BYTES >> 1));
    this.at = 0;
    this.deflate = new Deflate({ level: 6 }, (chunk) => {
      this.chunks.push(chunk);
      this.compressed += chunk.length;
      if (this.compressed > budget) throw new TooLarge();
    });
  }

  // Encoding each short text into place costs a fraction of joining many
  // and encoding the result.
  write(text) {
    const room = text.length * 3;
    if (this.at + room > this.buffer.length) {
      this.flush();
      if (room > this.buffer.length) this.buffer = new Uint8Array(room);
    }
    this.at += this.encoder.encodeInto(text, this.buffer.subarray(this.at)).written;
  }

  get full() {
    return this.at >= PIECE_BYTES;
  }

  flush(final = false) {
    const bytes = this.buffer.subarray(0, this.at);
    this.crc = crc32(this.crc, bytes);
    this.size += bytes.length;
    if (this.size > 0xffffffff) throw new TooLarge(); // beyond what a plain ZIP entry records
    this.deflate.push(bytes, final);
    this.at = 0;
  }
}

function smallEntry(name, text) {
  const bytes = new TextEncoder().encode(text);
  const data = deflateSync(bytes, { level: 6 });
  return { name, crc: crc32(0, bytes), size: bytes.length, compressed: data.length, chunks: [data] };
}

const XML_HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';
const MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const PKG_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships";
const CT = "application/vnd.openxmlformats-officedocument.spreadsheetml";

const CONTENT_TYPES =
  `${XML_HEAD}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">` +
  '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
  '<Default Extension="xml" ContentType="application/xml"/>' +
  `<Override PartName="/xl/workbook.xml" ContentType="${CT}.sheet.main+xml"/>` +
  `<Override PartName="/xl/worksheets/sheet1.xml" ContentType="${CT}.worksheet+xml"/>` +
  `<Override PartName="/xl/styles.xml" ContentType="${CT}.styles+xml"/>` +
  "</Types>";

const ROOT_RELS =
  `${XML_HEAD}<Relationships xmlns="${PKG_REL_NS}">` +
  `<Relationship Id="rId1" Type="${REL_NS}/officeDocument" Target="xl/workbook.xml"/>` +
  "</Relationships>";

const WORKBOOK_RELS =
  `${XML_HEAD}<Relationships xmlns="${PKG_REL_NS}">` +
  `<Relationship Id="rId1" Type="${REL_NS}/worksheet" Target="worksheets/sheet1.xml"/>` +
  `<Relationship Id="rId2" Type="${REL_NS}/styles" Target="styles.xml"/>` +
  "</Relationships>";

const BORDER_SIDE = (side) => `<${side} style="thin"><color rgb="FFB0BEC5"/></${side}>`;
// Style 1 is the header: bold, centred, fill #E8EEF9, thin border #B0BEC5.
const STYLES =
  `${XML_HEAD}<styleSheet xmlns="${MAIN_NS}">` +
  '<fonts count="2"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font>' +
  '<font><b/><sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts>' +
  '<fills count="3"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill>' +
  '<fill><patternFill patternType="solid"><fgColor rgb="FFE8EEF9"/><bgColor indexed="64"/></patternFill></fill></fills>' +
  '<borders count="2"><border><left/><right/><top/><bottom/><diagonal/></border>' +
  `<border>${["left", "right", "top", "bottom"].map(BORDER_SIDE).join("")}<diagonal/></border></borders>` +
  '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>' +
  '<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>' +
  '<xf numFmtId="0" fontId="1" fillId="2" borderId="1" xfId="0" applyFont="1" applyFill="1" applyBorder="1" applyAlignment="1">' +
  '<alignment horizontal="center" vertical="center"/></xf></cellXfs>' +
  '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>' +
  "</styleSheet>";

function workbookXml(name) {
  return (
    `${XML_HEAD}<workbook xmlns="${MAIN_NS}" xmlns:r="${REL_NS}">` +
    `<sheets><sheet name="${escapeAttribute(name)}" sheetId="1" r:id="rId1"/></sheets></workbook>`
  );
}

function normaliseColumns(columns) {
  if (!Array.isArray(columns)) throw new TypeError("columns must be a list");
  return columns.map((column) => ({
    name: String(column?.name ?? ""),
    groups: Array.isArray(column?.groups) ? column.groups.map((g) => String(g ?? "")) : [],
  }));
}

// The sheet part, deflated in slices.
async function writeSheet(columns, rows, budget) {
  const letters = columns.map((_, i) => columnLetters(i));
  const header = headerRows(columns, letters);
  if (rows.length + header.count > MAX_SHEET_ROWS) throw new RangeError("too many rows for one sheet");
  const entry = new EntryWriter("xl/worksheets/sheet1.xml", budget);
  entry.write(`${XML_HEAD}<worksheet xmlns="${MAIN_NS}"><sheetData>`);
  entry.write(header.xml);
  const heads = letters.map((l) => `<c r="${l}`);
  let sliceStart = performance.now();
  for (let r = 0; r < rows.length; r++) {
    const values = rows[r];
    const row = String(r + header.count + 1);
    let xml = `<row r="${row}">`;
    for (let c = 0; c < heads.length; c++) xml += dataCell(heads[c], row, values[c]);
    entry.write(`${xml}</row>`);
    if (entry.full) {
      entry.flush();
      if (performance.now() - sliceStart >= SLICE_MS) {
        await yieldToLoop();
        sliceStart = performance.now();
      }
    }
  }
  entry.write("</sheetData>");
  if (header.merges.length) {
    entry.write(
      `<mergeCells count="${header.merges.length}">${header.merges.map((ref) => `<mergeCell ref="${ref}"/>`).join("")}</mergeCells>`,
    );
  }
  entry.write("</worksheet>");
  entry.flush(true);
  return entry;
}

function dosDateTime(date) {
  const time = (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1);
  const day = ((Math.max(date.getFullYear(), 1980) - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate();
  return { time, day };
}

// The ZIP archive of the entries: local headers with their data, the
// central directory and its end record.
function zipArchive(entries, date) {
  const { time, day } = dosDateTime(date);
  const names = entries.map((e) => new TextEncoder().encode(e.name));
  let total = 22;
  entries.forEach((e, i) => (total += 30 + 46 + 2 * names[i].length + e.compressed));
  if (total > MAX_WORKBOOK_BYTES) throw new TooLarge();
  const out = new Uint8Array(total);
  const view = new DataView(out.buffer);
  const header = (at, central, e, name, offset) => {
    let p = at;
    view.setUint32(p, central ? 0x02014b50 : 0x04034b50, true);
    p += 4;
    if (central) view.setUint16((p += 2) - 2, 20, true); // made by
    view.setUint16(p, 20, true); // needed to extract
    view.setUint16(p + 2, 0x0800, true); // names in UTF-8
    view.setUint16(p + 4, 8, true); // deflate
    view.setUint16(p + 6, time, true);
    view.setUint16(p + 8, day, true);
    view.setUint32(p + 10, e.crc, true);
    view.setUint32(p + 14, e.compressed, true);
    view.setUint32(p + 18, e.size, true);
    view.setUint16(p + 22, name.length, true);
    view.setUint16(p + 24, 0, true); // extra
    p += 26;
    if (central) {
      // comment, disk, internal and external attributes (zero), local offset
      view.setUint32(p + 10, offset, true);
      p += 14;
    }
    out.set(name, p);
    return p + name.length;
  };
  let p = 0;
  const offsets = [];
  entries.forEach((e, i) => {
    offsets.push(p);
    p = header(p, false, e, names[i], 0);
    for (const chunk of e.chunks) {
      out.set(chunk, p);
      p += chunk.length;
    }
  });
  const directory = p;
  entries.forEach((e, i) => (p = header(p, true, e, names[i], offsets[i])));
  view.setUint32(p, 0x06054b50, true);
  view.setUint16(p + 8, entries.length, true);
  view.setUint16(p + 10, entries.length, true);
  view.setUint32(p + 12, p - directory, true);
  view.setUint32(p + 16, directory, true);
  return out;
}

// The workbook's bytes; fails with TooLarge past the limit.
export async function buildWorkbook({ title, columns, rows, date = new Date() }) {
  const heads = normaliseColumns(columns);
  if (!Array.isArray(rows)) throw new TypeError("rows must be a list");
  const parts = [
    smallEntry("[Content_Types].xml", CONTENT_TYPES),
    smallEntry("_rels/.rels", ROOT_RELS),
    smallEntry("xl/workbook.xml", workbookXml(sheetName(title))),
    smallEntry("xl/_rels/workbook.xml.rels", WORKBOOK_RELS),
    smallEntry("xl/styles.xml", STYLES),
  ];
  const used = parts.reduce((sum, e) => sum + e.compressed, 0);
  const sheet = await writeSheet(heads, rows, MAX_WORKBOOK_BYTES - used);
  parts.splice(4, 0, sheet);
  return zipArchive(parts, date);
}

async function toBase64(bytes) {
  const pieces = [];
  for (let at = 0; at < bytes.length; at += BASE64_SLICE) {
    const slice = bytes.subarray(at, at + BASE64_SLICE);
    if (typeof slice.toBase64 === "function") {
      pieces.push(slice.toBase64());
    } else {
      let binary = "";
      for (let i = 0; i < slice.length; i += 0x8000)
        binary += String.fromCharCode.apply(null, slice.subarray(i, i + 0x8000));
      pieces.push(btoa(binary));
    }
    if (at + BASE64_SLICE < bytes.length) await yieldToLoop();
  }
  return pieces.join("");
}

function download(bytes, fileName) {
  const url = URL.createObjectURL(new Blob([bytes], { type: XLSX_TYPE }));
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  link.hidden = true;
  document.body.append(link);
  try {
    link.click();
  } finally {
    link.remove();
    // The download has taken the data by the time the page runs again a while later.
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }
}

// Builds the workbook of `columns` ({name, groups}, in display order) and
// `rows` (lists of display values in the same order) and saves it: through
// `save(fileName, base64)` (the bridge's saveJournalExcel, whose true or
// false is the result) or, without it, as a browser download (true). Throws
// an Error whose message is the text for the user.
export async function exportWorkbook({ title, columns, rows, save } = {}) {
  const fileName = workbookFileName(title);
  let bytes;
  let base64;
  try {
    bytes = await buildWorkbook({ title, columns, rows });
    if (typeof save !== "function") {
      download(bytes, fileName);
      return true;
    }
    base64 = await toBase64(bytes);
  } catch (err) {
    if (err instanceof TooLarge) throw new Error(TOO_LARGE_TEXT);
    throw new Error(WRITE_FAILED_TEXT, { cause: err });
  }
  bytes = null;
  return (await save(fileName, base64)) === true;
}
