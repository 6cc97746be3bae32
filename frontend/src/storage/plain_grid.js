// A plain table in the grid outlet, used until the journal grid layer is
// loaded: the visible columns, one row per record, a checkbox per row when
// the screen keeps a selection, Enter or a click opens the row.
// mountGrid(outlet, options) -> { update(options), destroy(), element }
import { selectionName } from "./journal_rows.js";

function visibleColumns(columns) {
  const out = [];
  for (const column of columns) {
    if (column.children) {
      if (column.defaultVisible === false) continue;
      for (const child of column.children) if (child.defaultVisible !== false) out.push(child);
    } else if (column.defaultVisible !== false) out.push(column);
  }
  return out;
}

export function mountGrid(outlet, initial) {
  const region = document.createElement("div");
  region.className = "journal-grid";
  region.setAttribute("role", "region");
  region.tabIndex = -1;
  const table = document.createElement("table");
  region.append(table);
  outlet.replaceChildren(region);
  let options = initial;

  const draw = () => {
    const { title, columns, rows, selected, onOpen, onSelection, onVisibleCount } = options;
    region.setAttribute("aria-label", title);
    const shown = visibleColumns(columns);
    const head = document.createElement("thead");
    const headRow = document.createElement("tr");
    if (selected) headRow.append(document.createElement("th"));
    for (const c of shown) {
      const th = document.createElement("th");
      th.textContent = c.name;
      th.style.width = `${c.size ?? 120}px`;
      headRow.append(th);
    }
    head.append(headRow);
    const body = document.createElement("tbody");
    for (const row of rows) {
      const tr = document.createElement("tr");
      tr.tabIndex = 0;
      tr.dataset.id = String(row.id ?? "");
      if (selected) {
        const td = document.createElement("td");
        const box = document.createElement("input");
        box.type = "checkbox";
        box.checked = selected.has(row.id);
        box.setAttribute("aria-label", selectionName(row));
        box.addEventListener("change", () => {
          const next = new Set(selected);
          if (box.checked) next.add(row.id);
          else next.delete(row.id);
          onSelection?.(next);
        });
        td.append(box);
        tr.append(td);
      }
      for (const c of shown) {
        const td = document.createElement("td");
        td.textContent = row[c.prop] ?? "";
        const tip = row[`${c.prop}:tooltip`];
        if (tip) td.title = tip;
        tr.append(td);
      }
      if (onOpen) {
        tr.addEventListener("click", (event) => {
          if (event.target.closest("input, button, a, label, select, textarea")) return;
          onOpen(row, tr);
        });
        tr.addEventListener("keydown", (event) => {
          if (event.key === "Enter" && event.target === tr) onOpen(row, tr);
        });
      }
      body.append(tr);
    }
    table.replaceChildren(head, body);
    onVisibleCount?.(rows.length);
  };

  draw();
  return {
    element: region,
    update(next) {
      options = { ...options, ...next };
      draw();
    },
    destroy() {
      region.remove();
    },
  };
}
