// Saved views of a grid: the "Сохранить фильтры" dialog, the "Мои фильтры"
// menu, and saving, editing, deleting and applying views.
import { el, holdDialogBottom } from "../dom.js";
import { placeFloating } from "./dom.js";
import { closeAsking, escapeKey, watchFields } from "../typed_input.js";

export const VIEWS_UPDATED = "Настройки вида обновлены.";
export const NAME_MISSING = "Укажите название вида.";
export const NAME_TAKEN = "Вид с таким названием уже существует.";
const NAME_MAX = 80;

function randomId() {
  const parts = new Uint32Array(4);
  crypto.getRandomValues(parts);
  return [...parts].map(String).join(",");
}

const lower = (text) => text.toLocaleLowerCase("ru");

// Saves a view into `state` ({stored, current, visibility}); `edit` is the id
// of the view being changed (null for a new one). Throws with the user text.
export function saveView(state, { name, isDefault, edit = null, takeCurrent = true }) {
  const trimmed = String(name ?? "").trim();
  if (trimmed === "") throw new Error(NAME_MISSING);
  const views = state.stored.views;
  if (views.some((v) => v.id !== edit && lower(v.name) === lower(trimmed))) throw new Error(NAME_TAKEN);
  let view = edit === null ? null : views.find((v) => v.id === edit);
  if (!view) {
    view = { id: randomId(), name: trimmed, current: null, visibility: null };
    views.push(view);
    takeCurrent = true;
  }
  view.name = trimmed;
  if (takeCurrent) {
    view.current = structuredClone(state.current);
    view.visibility = structuredClone(state.visibility);
  }
  if (isDefault) state.stored.defaultView = view.id;
  else if (state.stored.defaultView === view.id) state.stored.defaultView = null;
  state.save();
  return view;
}

export function deleteView(state, id) {
  state.stored.views = state.stored.views.filter((v) => v.id !== id);
  if (state.stored.defaultView === id) state.stored.defaultView = null;
  state.save();
}

export function createViews(grid, { openFloating, closeFloating, menuKeys }) {
  const saveButton = el("button", { type: "button", class: "button", text: "Сохранить фильтры" });
  const menuButton = el("button", {
    type: "button",
    class: "button",
    text: "Мои фильтры",
    "aria-haspopup": "menu",
    "aria-expanded": "false",
  });
  let menuNode = null;
  let dialog = null;

  function done() {
    grid.opts.notice?.show(VIEWS_UPDATED);
    grid.notifyLayout();
  }

  function openDialog(edit = null) {
    dialog?.remove();
    const view = edit ? grid.state.stored.views.find((v) => v.id === edit) : null;
    const title = view ? "Изменить вид" : "Сохранить вид таблицы";
    const name = el("input", {
      type: "text",
      name: "name",
      required: true,
      maxLength: NAME_MAX,
      value: view?.name ?? "",
    });
    const isDefault = el("input", {
      type: "checkbox",
      name: "default",
      checked: view ? grid.state.stored.defaultView === view.id : false,
    });
    const take = view ? el("input", { type: "checkbox", name: "current" }) : null;
    const error = el("p", { class: "form-error", role: "alert", hidden: true });
    const returnTo = document.activeElement;
    const form = el(
      "form",
      { method: "dialog", class: "app-dialog-frame grid-view-form" },
      el("header", { class: "app-dialog-head" }, el("h2", { text: title })),
      el(
        "div",
        { class: "app-dialog-body" },
        el("label", { class: "field" }, el("span", { text: "Название вида" }), name),
        el("label", { class: "check" }, isDefault, el("span", { text: "Открывать по умолчанию" })),
        take ? el("label", { class: "check" }, take, el("span", { text: "Записать текущие настройки таблицы" })) : null,
        error,
      ),
      el(
        "footer",
        { class: "app-dialog-foot" },
        el("button", { type: "button", class: "button", text: "Отмена", onclick: () => closeAsking(dialog, close) }),
        el("button", { type: "submit", class: "button button-primary", text: "Сохранить" }),
      ),
    );
    dialog = el("dialog", { class: "app-dialog grid-view-dialog", "aria-label": title }, form);
    const close = () => {
      if (dialog?.open) dialog.close();
      dialog?.remove();
      dialog = null;
      if (returnTo?.isConnected) returnTo.focus();
    };
    // An empty name is refused with the program's own text (saveView), not
    // the engine's bubble.
    form.noValidate = true;
    watchFields(form);
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      try {
        saveView(grid.state, {
          name: name.value,
          isDefault: isDefault.checked,
          edit,
          takeCurrent: take ? take.checked : true,
        });
      } catch (err) {
        error.textContent = err.message;
        error.hidden = false;
        name.focus();
        return;
      }
      close();
      done();
    });
    name.addEventListener("input", () => {
      error.hidden = true;
    });
    // Escape and «Отмена» ask first while the name or the choices differ
    // from what the dialog opened with.
    escapeKey(dialog, () => closeAsking(dialog, close));
    document.body.append(dialog);
    dialog.showModal();
    holdDialogBottom(dialog);
    name.focus();
  }

  function closeMenu() {
    if (!menuNode) return;
    menuNode = null;
    menuButton.setAttribute("aria-expanded", "false");
    closeFloating();
  }

  function openMenu() {
    if (menuNode?.isConnected) {
      closeMenu();
      return;
    }
    const state = grid.state;
    const node = el("div", { class: "grid-menu grid-views-menu", role: "menu", "aria-label": "Мои фильтры" });
    const item = (label, run, extra = {}) =>
      el("button", {
        type: "button",
        role: "menuitem",
        text: label,
        ...extra,
        onclick: () => {
          closeMenu();
          run();
        },
      });
    for (const view of state.stored.views) {
      const label = view.name + (state.stored.defaultView === view.id ? " (по умолчанию)" : "");
      node.append(
        el(
          "div",
          { class: "grid-view-row", role: "group", "aria-label": view.name },
          item(label, () => grid.applyView(view.id), { class: "grid-view-apply" }),
          item("Изменить", () => openDialog(view.id)),
          item("Удалить", () => {
            deleteView(state, view.id);
            done();
          }),
        ),
      );
    }
    node.append(item("Сохранить текущий вид", () => openDialog(null)));
    node.addEventListener("keydown", (event) => menuKeys(event, () => [...node.querySelectorAll("button")]));
    menuNode = node;
    menuButton.setAttribute("aria-expanded", "true");
    const r = menuButton.getBoundingClientRect();
    openFloating(node, { x: r.left, y: r.bottom + 4, returnTo: menuButton, opener: menuButton });
    placeFloating(node, r.left, r.bottom + 4);
    node.querySelector("button")?.focus();
  }

  saveButton.addEventListener("click", () => openDialog(null));
  menuButton.addEventListener("click", () => openMenu());

  return {
    saveButton,
    menuButton,
    openDialog,
    openMenu,
    destroy() {
      dialog?.remove();
    },
  };
}
