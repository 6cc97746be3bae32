// Keyboard reach of the grid's cells. The grid element is one Tab stop:
// focusing it moves the focus on to the current cell (the last focused one,
// else the first); the arrows (the grid's own), Home/End, Ctrl+Home/Ctrl+End
// and PageUp/PageDown move it; Tab goes on from the cells to the header
// controls and then the page, Shift+Tab back to the page before the grid.
// While the keyboard is elsewhere the grid holds no cell focus: the
// element's own key handling listens on the whole document and would move it.
import { keyName } from "../dom.js";

const TABBABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(", ");
const AREAS = ["colPinStart", "rgCol", "colPinEnd"];
const HEADER_SIZE = 58;
// Frames a focus waits for its cell to be drawn (three seconds at 60 Hz).
const FOLLOW_FRAMES = 180;

// The element itself, or a scroll area of it that the browser made a Tab
// stop of its own: focus there belongs to the grid but to no cell.
const SCROLL_AREAS = "revogr-viewport-scroll, revogr-scroll-virtual, .vertical-inner";
const holdsNoCell = (revo, node) => node === revo || (revo.contains(node) && Boolean(node.matches?.(SCROLL_AREAS)));

// Whether an element is drawn (older WebKit lacks checkVisibility).
function drawn(node) {
  if (typeof node.checkVisibility === "function") return node.checkVisibility({ visibilityProperty: true });
  return node.getClientRects().length > 0 && getComputedStyle(node).visibility !== "hidden";
}

// Elements the Tab key stops on, in document order.
function tabbables(root = document) {
  return [...root.querySelectorAll(TABBABLE)].filter(
    (node) => node.tabIndex >= 0 && !node.closest("[inert]") && drawn(node),
  );
}

export function attachKeys(grid) {
  // The last focused cell: {colType, x, y}.
  let current = null;
  let pendingFocus = 0;
  let pendingColumn = 0;
  let treeWatch = null;
  // The cell node that holds the DOM focus, while it does.
  let focusedCell = null;
  // The element took the focus before it had cells to pass it on to.
  let enterPending = false;

  const element = () => grid.grid;

  function dataCell(node) {
    const cell = node?.closest?.(".rgCell");
    const area = cell?.closest("revogr-data");
    if (!cell || !area || area.getAttribute("type") !== "rgRow" || !element()?.contains(area)) return null;
    return {
      colType: area.getAttribute("col-type"),
      x: Number(cell.dataset.rgcol),
      y: Number(cell.dataset.rgrow),
      cell,
    };
  }

  function rowCount() {
    return grid.sourceStore?.get("items")?.length ?? grid.filtered.length;
  }

  function areaSizes() {
    const areas = grid.areas();
    return AREAS.map((type) => [type, areas[type].length]).filter(([, n]) => n > 0);
  }

  // A position kept inside the drawn rows and columns (null without cells).
  function clamp(pos) {
    const sizes = areaSizes();
    const rows = rowCount();
    if (!sizes.length || rows === 0) return null;
    const area = sizes.find(([type]) => type === pos?.colType) ?? sizes[0];
    const x = area[0] === pos?.colType ? Math.min(Math.max(pos.x, 0), area[1] - 1) : 0;
    const y = Math.min(Math.max(pos?.y ?? 0, 0), rows - 1);
    return { colType: area[0], x, y };
  }

  // The drawn cell at `at`, or null.
  const drawnCell = (revo, at) =>
    revo.querySelector(
      `revogr-data[type="rgRow"][col-type="${at.colType}"] .rgCell[data-rgcol="${at.x}"][data-rgrow="${at.y}"]`,
    );

  const same = (a, b) => Boolean(a && b) && a.colType === b.colType && a.x === b.x && a.y === b.y;

  // Whether the element reported its own focus on the cell at `at`.
  function reported(at) {
    const f = grid.lastFocus;
    return Boolean(f) && f.colType === at.colType && f.colIndex === at.x && f.rowIndex === at.y;
  }

  function focusCell(pos) {
    const at = clamp(pos);
    const revo = element();
    if (!at || !revo) return false;
    current = at;
    revo.setCellsFocus({ x: at.x, y: at.y }, { x: at.x, y: at.y }, at.colType, "rgRow");
    followFocus(at);
    return true;
  }

  // The element moves DOM focus to a cell it has drawn; a cell far off is
  // drawn a frame or more after the scroll, so the focus follows it here for
  // up to FOLLOW_FRAMES frames. The bound is in frames, not in time: the grid
  // draws in frames too, and a busy machine draws them late, not fewer of
  // them. The element's own scroll to a focused cell can be lost to a redraw
  // under way when the key comes: while the cell stays undrawn, the row and
  // column are asked for again every few frames.
  function followFocus(at) {
    cancelAnimationFrame(pendingFocus);
    let frames = 0;
    const step = () => {
      const revo = element();
      if (!revo || !same(current, at)) return;
      // The keyboard went on elsewhere (a header control inside the element
      // included): the focus is no longer the grid's to move.
      const active = document.activeElement;
      if (active && active !== document.body && !holdsNoCell(revo, active) && !dataCell(active)) return;
      const cell = drawnCell(revo, at);
      if (cell) {
        if (active !== cell) cell.focus({ preventScroll: true });
        // A cell drawn but not yet focusable (its attributes come with a
        // later pass) did not take the focus: tried again next frame.
        if (document.activeElement === cell) {
          if (reported(at)) return;
          // Rows drawn before the element counted them: it put its own
          // focus on no cell and is asked again.
          revo.setCellsFocus({ x: at.x, y: at.y }, { x: at.x, y: at.y }, at.colType, "rgRow");
        }
      }
      if (++frames > FOLLOW_FRAMES) return;
      if (frames % 10 === 0) {
        revo.scrollToRow(at.y);
        if (at.colType === "rgCol") revo.scrollToColumnIndex(at.x);
      }
      pendingFocus = requestAnimationFrame(step);
    };
    pendingFocus = requestAnimationFrame(step);
  }

  // Whether data column `index` is drawn whole between the pinned areas.
  function columnInView(revo, index) {
    const cell = revo.querySelector(`revogr-data[type="rgRow"][col-type="rgCol"] .rgCell[data-rgcol="${index}"]`);
    if (!cell) return false;
    const box = revo.getBoundingClientRect();
    const start = revo.querySelector('revogr-data[type="rgRow"][col-type="colPinStart"]')?.getBoundingClientRect();
    const end = revo.querySelector('revogr-data[type="rgRow"][col-type="colPinEnd"]')?.getBoundingClientRect();
    const left = start?.width ? start.right : box.left;
    const right = end?.width ? end.left : box.right;
    const b = cell.getBoundingClientRect();
    return b.left >= left - 1 && (b.right <= right + 1 || b.width > right - left);
  }

  // Scrolls the data columns to column `index` for the cell `at` of a pinned
  // area. A scroll asked for while a redraw is under way can be lost, as the
  // element's own scroll to a focused cell can: it is asked for again every
  // few frames until the column is drawn in view, while the focus stays at
  // `at`, for up to FOLLOW_FRAMES frames.
  function scrollColumns(at, index) {
    cancelAnimationFrame(pendingColumn);
    element()?.scrollToColumnIndex(index);
    let frames = 0;
    const step = () => {
      const revo = element();
      if (!revo || !same(current, at) || columnInView(revo, index)) return;
      if (++frames > FOLLOW_FRAMES) return;
      if (frames % 10 === 0) revo.scrollToColumnIndex(index);
      pendingColumn = requestAnimationFrame(step);
    };
    pendingColumn = requestAnimationFrame(step);
  }

  function leave(forward) {
    const revo = element();
    const all = tabbables();
    if (forward) {
      const inside = tabbables(revo).filter((n) => n !== revo);
      const next =
        inside[0] ??
        all.find((n) => !revo.contains(n) && revo.compareDocumentPosition(n) & Node.DOCUMENT_POSITION_FOLLOWING);
      if (next) next.focus();
      return Boolean(next);
    }
    const before = all.filter(
      (n) => n !== revo && !revo.contains(n) && revo.compareDocumentPosition(n) & Node.DOCUMENT_POSITION_PRECEDING,
    );
    const previous = before.at(-1);
    if (previous) previous.focus();
    return Boolean(previous);
  }

  // The cell one column before (-1) or after (1) `at` in the same row,
  // across the pinned areas; `at` itself at the row's ends.
  function beside(sizes, at, step) {
    const i = sizes.findIndex(([type]) => type === at.colType);
    if (i < 0) return at;
    const x = at.x + step;
    if (x >= 0 && x < sizes[i][1]) return { ...at, x };
    const area = sizes[i + step];
    if (!area) return at;
    return { colType: area[0], x: step > 0 ? 0 : area[1] - 1, y: at.y };
  }

  function pageRows() {
    const height = (element()?.clientHeight ?? 0) - HEADER_SIZE;
    return Math.max(1, Math.floor(height / grid.rowSize) - 1);
  }

  // Keys on a focused cell; true when handled here.
  function onCellKey(event, at) {
    const ctrl = event.ctrlKey || event.metaKey;
    const sizes = areaSizes();
    let next = null;
    const key = keyName(event);
    switch (key) {
      case "Tab":
        event.stopPropagation();
        if (leave(!event.shiftKey)) event.preventDefault();
        return true;
      case "Home":
        next = ctrl ? { ...at, y: 0 } : { colType: sizes[0]?.[0], x: 0, y: at.y };
        break;
      case "End": {
        const last = sizes.at(-1);
        next = ctrl ? { ...at, y: rowCount() - 1 } : { colType: last?.[0], x: (last?.[1] ?? 1) - 1, y: at.y };
        break;
      }
      case "PageUp":
        next = { ...at, y: at.y - pageRows() };
        break;
      case "PageDown":
        next = { ...at, y: at.y + pageRows() };
        break;
      case "ArrowUp":
      case "ArrowDown": {
        // Shift with an arrow widens the element's own range.
        if (event.shiftKey || event.altKey) return false;
        const down = key === "ArrowDown";
        next = ctrl ? { ...at, y: down ? rowCount() - 1 : 0 } : { ...at, y: at.y + (down ? 1 : -1) };
        break;
      }
      case "ArrowLeft":
      case "ArrowRight": {
        if (event.shiftKey || event.altKey) return false;
        const right = key === "ArrowRight";
        if (ctrl) {
          const edge = right ? sizes.at(-1) : sizes[0];
          next = { colType: edge?.[0], x: right ? (edge?.[1] ?? 1) - 1 : 0, y: at.y };
        } else {
          next = beside(sizes, at, right ? 1 : -1);
        }
        break;
      }
      default:
        return false;
    }
    event.preventDefault();
    event.stopPropagation();
    focusCell(next);
    // A cell of a pinned area is reached without scrolling the data
    // columns: Home brings them back to their first column, End to their
    // last, as a cell of theirs would.
    const revo = element();
    const pinned = next?.colType !== "rgCol";
    if (!ctrl && pinned && revo && sizes.some(([type]) => type === "rgCol")) {
      if (key === "Home") scrollColumns(current, 0);
      else if (key === "End") scrollColumns(current, grid.areas().rgCol.length - 1);
    }
    return true;
  }

  function onFocusIn(event) {
    const revo = element();
    if (!revo) return;
    // The element itself, or a scroll area that the browser made a Tab
    // stop of its own.
    if (holdsNoCell(revo, event.target)) {
      enterPending = !focusCell(current ?? { y: 0 });
      return;
    }
    const at = dataCell(event.target);
    if (!at) return;
    focusedCell = at.cell;
    const known = grid.lastFocus;
    current = { colType: at.colType, x: at.x, y: at.y };
    // Focus given back to a cell (a closed menu or dialog) takes the
    // element's cell focus with it.
    if (
      !known ||
      known.colType !== at.colType ||
      known.colIndex !== at.x ||
      known.rowIndex !== at.y ||
      !grid.hasCellFocus
    ) {
      revo.setCellsFocus({ x: at.x, y: at.y }, { x: at.x, y: at.y }, at.colType, "rgRow");
    }
  }

  // Focus that leaves the cells (for the page or the header controls) takes
  // the element's cell focus along; a cell redrawn under the focus (no
  // related target) keeps it.
  function onFocusOut(event) {
    const revo = element();
    const to = event.relatedTarget;
    const from = event.target;
    if (!revo || !dataCell(from)) return;
    if (!to) {
      // The window lost the focus, or the page took it: the cell is still
      // there a frame later (a redraw would have taken it away).
      requestAnimationFrame(() => {
        if (from.isConnected && focusedCell === from) focusedCell = null;
      });
      return;
    }
    focusedCell = null;
    if (dataCell(to)) return;
    grid.hasCellFocus = false;
    revo.clearFocus();
  }

  // A redraw that takes the focused cell away leaves the focus on the
  // page's body: it goes back to the same place, drawn anew.
  function refocusRedrawn() {
    if (!focusedCell || focusedCell.isConnected || !current || !grid.hasCellFocus) return;
    const active = document.activeElement;
    if (active && active !== document.body) return;
    focusedCell = null;
    followFocus(current);
  }

  // Focus that came to the element while it had no cells goes on to the
  // first one once the rows are drawn, if it is still there.
  function enterWhenDrawn() {
    if (!enterPending) return;
    const revo = element();
    if (!revo || document.activeElement !== revo) {
      enterPending = false;
      return;
    }
    // Only once the cell is drawn: until then the grid may still be
    // building its rows, however long that takes.
    const at = clamp(current ?? { y: 0 });
    if (!at || !drawnCell(revo, at)) return;
    enterPending = false;
    focusCell(at);
  }

  // Whether a change of the tree touched a header (scrolling redraws only
  // the data areas and leaves the headers alone).
  const inHeader = (node) =>
    node.nodeType === Node.ELEMENT_NODE &&
    (node.closest("revogr-header") !== null || node.querySelector("revogr-header") !== null);

  function onTreeChange(records) {
    if (records.some((r) => inHeader(r.target) || [...r.addedNodes].some(inHeader))) headerRoles();
    refocusRedrawn();
    enterWhenDrawn();
  }

  // The header rows get the row role their column headers need (an empty
  // area's row has none to hold). The grid redraws its headers whenever it
  // likes (columns set, a sort, a resize), so this follows every change of
  // its tree.
  function headerRoles() {
    for (const node of element()?.querySelectorAll("revogr-header > .header-rgRow") ?? []) {
      const cells = node.querySelector(":scope > [role='columnheader']") !== null;
      if (cells && node.getAttribute("role") !== "row") node.setAttribute("role", "row");
      else if (!cells && node.hasAttribute("role")) node.removeAttribute("role");
    }
  }

  // Whether the keyboard is on the grid although no cell holds the focus: a
  // redraw took the focused cell away (the focus fell to the page or the
  // element) and it has not been put back on it yet. Keys pressed meanwhile
  // belong to the grid.
  function stray() {
    const revo = element();
    const active = document.activeElement;
    return (
      Boolean(revo?.isConnected && focusedCell && !focusedCell.isConnected && current && grid.hasCellFocus) &&
      (!active || active === document.body || holdsNoCell(revo, active))
    );
  }

  // A click on a cell gives that cell the keyboard focus (Enter then opens
  // its row), unless it went to a control inside the cell.
  function onClick(event) {
    if (event.button !== 0 || event.target.closest?.("button, input, select, textarea, a, label")) return;
    const at = dataCell(event.target);
    if (!at) return;
    // The click opened something that took the focus (the row's card).
    const active = document.activeElement;
    if (active && active !== document.body && !element()?.contains(active)) return;
    if (active !== at.cell) at.cell.focus({ preventScroll: true });
    if (!same(current, at) || document.activeElement !== at.cell) focusCell(at);
  }

  function listen(revo) {
    revo.addEventListener("focusin", onFocusIn);
    revo.addEventListener("focusout", onFocusOut);
    revo.addEventListener("click", onClick);
    treeWatch?.disconnect();
    treeWatch = new MutationObserver(onTreeChange);
    treeWatch.observe(revo, { childList: true, subtree: true });
    headerRoles();
    revo.addEventListener("afterfocus", (event) => {
      const d = event.detail ?? {};
      // A focus on no cell (row or column -1) comes when the element is
      // asked for a cell of rows it has not counted yet.
      if (d.rowType !== "rgRow" || !(d.rowIndex >= 0) || !(d.colIndex >= 0)) return;
      grid.hasCellFocus = true;
      current = { colType: d.colType, x: d.colIndex, y: d.rowIndex };
    });
  }

  return {
    listen,
    stray,
    // The cell the keyboard is on ({colType, x, y}), ahead of the grid's own
    // report while it draws; null while the grid holds no cell focus.
    position: () => (current && grid.hasCellFocus ? { ...current } : null),
    // Keys on a focused cell, or while the focused cell is being redrawn
    // (stray); true when handled here. Each key moves on from where the one
    // before it put the focus, however quickly they come: the grid draws the
    // focus later, and its own arrow keys would go from what it last drew.
    onCellKey(event) {
      const at = dataCell(event.target) ?? (stray() ? current : null);
      return at ? onCellKey(event, current && grid.hasCellFocus ? current : at) : false;
    },
    destroy() {
      cancelAnimationFrame(pendingFocus);
      cancelAnimationFrame(pendingColumn);
      treeWatch?.disconnect();
    },
  };
}
