// The Excel export of a grid: the visible columns in display order (without
// the selection column) with their group headers, the visible rows' display
// values, the busy toolbar button and the notices. The workbook itself is
// written by the exporter (exportWorkbook of the workbook writer).
import { failureText } from "../failure_text.js";

export const NO_GRID = "Журнал недоступен для выгрузки.";
export const NO_COLUMNS = "Включите хотя бы один столбец для выгрузки.";
export const SAVED = "Таблица сохранена.";
export const FAILED = "Не удалось выгрузить таблицу.";
const WRITER_FAILED = "Не удалось подготовить выгрузку Excel.";

// A cell as the workbook gets it: finite numbers and booleans keep their
// type, texts stay texts, anything else is an empty cell.
export function exportValue(value) {
  if (typeof value === "boolean") return value;
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "string") return value;
  return null;
}

// The workbook writer is its own module, loaded when the first export runs.
async function defaultExporter() {
  try {
    return await import("./excel.js");
  } catch {
    throw new Error(WRITER_FAILED);
  }
}

// The columns and rows of an export of `grid`, or throws with the user text.
export async function collectExport(grid) {
  if (!grid || !grid.grid) throw new Error(NO_GRID);
  const columns = grid.visible;
  if (!columns.length) throw new Error(NO_COLUMNS);
  const rows = await grid.visibleRows();
  return {
    columns: columns.map((c) => ({ name: c.name, groups: [...c.groups] })),
    rows: rows.map((row) => columns.map((c) => exportValue(row[c.prop]))),
  };
}

// Runs one export with its notices. From the row menu (fromMenu) only
// failures are shown. Returns true (saved), false (cancelled) or null.
export async function runExport(grid, { fromMenu = false } = {}) {
  const button = grid?.ui?.toolbar?.exportButton;
  const notice = grid?.opts?.notice;
  if (button?.disabled && !fromMenu) return null;
  if (button) button.disabled = true;
  button?.setAttribute("aria-busy", "true");
  try {
    const data = await collectExport(grid);
    const title = (fromMenu ? grid.opts.title : (grid.opts.exportTitle ?? grid.opts.title)) ?? "";
    const load = grid.opts.exporter ?? defaultExporter;
    const writer = await load();
    if (typeof writer?.exportWorkbook !== "function") throw new Error(WRITER_FAILED);
    const backend = typeof grid.opts.backend === "function" ? grid.opts.backend() : window.storageBackend;
    const save = typeof backend?.saveJournalExcel === "function" ? backend.saveJournalExcel.bind(backend) : undefined;
    const saved = await writer.exportWorkbook({ title, columns: data.columns, rows: data.rows, save });
    if (saved && !fromMenu) notice?.show(SAVED);
    return Boolean(saved);
  } catch (err) {
    notice?.show(failureText(FAILED, err), "error");
    return null;
  } finally {
    if (button) {
      button.disabled = false;
      button.removeAttribute("aria-busy");
    }
  }
}
