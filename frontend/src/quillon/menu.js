// The row menu: opened from a row's actions button or by a right click on a
// row, kept 6 px inside the window, closed by Escape, a press or focus
// outside, a resize or a scroll that moves its button.
import { keyName } from "../dom.js";

const MARGIN = 6;

export function createRowMenu({ menu, items, onChoose }) {
  let current = null; // {row, button, buttonTop, buttonLeft}

  function close(refocus = false) {
    if (!current) return;
    const { button } = current;
    current = null;
    menu.hidden = true;
    if (refocus && button.isConnected) button.focus();
  }

  function place(point, button) {
    menu.style.left = "0px";
    menu.style.top = "0px";
    menu.hidden = false;
    const box = menu.getBoundingClientRect();
    const width = box.width;
    const height = box.height;
    const maxLeft = window.innerWidth - MARGIN - width;
    const maxTop = window.innerHeight - MARGIN - height;
    let left;
    let top;
    if (point) {
      left = point.x;
      top = point.y;
      if (top + height > window.innerHeight - MARGIN) top = point.y - height;
    } else {
      const anchor = button.getBoundingClientRect();
      left = anchor.right - width;
      top = anchor.bottom + 4;
      if (top + height > window.innerHeight - MARGIN) top = anchor.top - 4 - height;
    }
    left = Math.max(MARGIN, Math.min(left, maxLeft));
    top = Math.max(MARGIN, Math.min(top, maxTop));
    menu.style.left = `${Math.round(left)}px`;
    menu.style.top = `${Math.round(top)}px`;
  }

  function open(row, point) {
    close();
    const anchor = row.button.getBoundingClientRect();
    current = { row, button: row.button, buttonTop: anchor.top, buttonLeft: anchor.left };
    place(point, row.button);
    items[0].focus();
  }

  menu.addEventListener("keydown", (event) => {
    const at = items.indexOf(document.activeElement);
    let next = -1;
    if (event.key === "Escape") {
      event.preventDefault();
      close(true);
      return;
    }
    if (event.key === "ArrowDown") next = (at + 1) % items.length;
    else if (event.key === "ArrowUp") next = (at - 1 + items.length) % items.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = items.length - 1;
    else if (keyName(event) === "Tab") close();
    if (next >= 0) {
      event.preventDefault();
      items[next].focus();
    }
  });
  items.forEach((item, i) =>
    item.addEventListener("click", () => {
      const row = current?.row;
      close(true);
      if (row) onChoose(i, row);
    }),
  );
  document.addEventListener(
    "pointerdown",
    (event) => {
      if (current && !menu.contains(event.target) && event.target !== current.button) close();
    },
    true,
  );
  document.addEventListener("focusin", (event) => {
    if (current && !menu.contains(event.target)) close();
  });
  window.addEventListener("resize", () => close());
  document.addEventListener(
    "scroll",
    () => {
      if (!current) return;
      const anchor = current.button.getBoundingClientRect();
      if (anchor.top !== current.buttonTop || anchor.left !== current.buttonLeft) close();
    },
    true,
  );

  return {
    open,
    close,
    get isOpen() {
      return current !== null;
    },
    toggle(row) {
      if (current?.row === row) close(true);
      else open(row, null);
    },
  };
}
