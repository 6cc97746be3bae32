// The exchange dialog of a journal row: the FGIS requests and replies stored
// with the entry, and the entry's detail fields.
import { copyText } from "../bridge.js";
import { el, holdDialogBottom } from "../dom.js";
import { iconEl, errorText } from "./dom.js";
import { detailFields, entryTitle, labId, parseTime, positiveId, text, dateText, timeText } from "./rules.js";

const MAX_MARKED_MEMBERS = 1500;

function stage(exchange) {
  const path = text(exchange.path);
  const method = text(exchange.method).toUpperCase();
  if (path.endsWith("/storage/common/files")) return "Загрузка файла";
  if (path.endsWith("/protocols") && method === "POST") return "Создание черновика";
  if (path.endsWith("/send") && method === "POST") return "Публикация";
  if (method === "DELETE" && path.includes("/protocols/")) return "Удаление черновика";
  const line = [method, path].filter(Boolean).join(" ");
  return line || "Обмен с ФГИС";
}

function statusTone(status) {
  if (status >= 400) return "alert";
  if (status < 300) return "good";
  return "wait";
}

// The body as text nodes, JSON member names at line starts wrapped in spans
// (at most MAX_MARKED_MEMBERS of them).
export function bodyNodes(body) {
  const trimmed = body.trimStart();
  if (!(trimmed.startsWith("[") || trimmed.startsWith("{"))) return [document.createTextNode(body)];
  const nodes = [];
  const member = /^([ \t]*)("(?:[^"\\\n]|\\.)*")(?=\s*:)/gm;
  let marked = 0;
  let last = 0;
  let match;
  while (marked < MAX_MARKED_MEMBERS && (match = member.exec(body)) !== null) {
    const start = match.index + match[1].length;
    if (start > last) nodes.push(document.createTextNode(body.slice(last, start)));
    nodes.push(el("span", { class: "json-member", text: match[2] }));
    last = start + match[2].length;
    marked++;
  }
  if (last < body.length) nodes.push(document.createTextNode(body.slice(last)));
  return nodes;
}

export function subtitle(entry) {
  const parts = [entryTitle(entry)];
  const subject = text(entry.protocolNumber) || text(entry.equipmentName);
  if (subject) parts.push(subject);
  if (labId(entry)) parts.push(`ID ${labId(entry)}`);
  else if (positiveId(entry.externalId)) parts.push(`ФГИС ${positiveId(entry.externalId)}`);
  const time = parseTime(entry.updatedAt);
  if (time) parts.push(`${dateText(time)} ${timeText(time)}`);
  return parts.join(" · ");
}

export function createExchangeDialog({ dialog, load }) {
  const body = dialog.querySelector("#exchange-body");
  const sub = dialog.querySelector("#exchange-subtitle");
  const note = dialog.querySelector("#exchange-note");
  let generation = 0;

  dialog.addEventListener("close", () => generation++);
  dialog.addEventListener("click", (event) => {
    if (event.target === dialog) dialog.close();
  });

  async function copy(value, failure) {
    try {
      await copyText(value);
      note.textContent = "Скопировано";
    } catch {
      note.textContent = failure;
    }
  }

  function details(entry, open) {
    const list = el(
      "dl",
      { class: "quillon-details-list" },
      detailFields(entry).map(([label, value]) => [el("dt", { text: label }), el("dd", { text: value })]),
    );
    return el("details", { class: "quillon-details", open }, el("summary", { text: "Сведения о записи" }), list);
  }

  function exchangeView(exchange) {
    const status = positiveId(exchange.status);
    const response = text(exchange.responseBody);
    const pre = el("pre", { class: "quillon-body" });
    if (response === "") pre.textContent = "Без тела";
    else pre.append(...bodyNodes(response));
    const copyButton = el(
      "button",
      { type: "button", class: "button", disabled: response === "" },
      iconEl("copy"),
      "Скопировать ответ",
    );
    copyButton.addEventListener("click", () => copy(response, "Не удалось скопировать. Выделите текст вручную."));
    const sealed = text(exchange.sealedRequest);
    let sealedPart = null;
    if (sealed.startsWith("VLCLIENT1.")) {
      const sealedButton = el(
        "button",
        { type: "button", class: "button", "aria-label": "Скопировать зашифрованный запрос" },
        iconEl("key"),
        "Зашифрованный запрос",
      );
      sealedButton.addEventListener("click", () => copy(sealed, "Не удалось скопировать зашифрованный запрос."));
      sealedPart = el(
        "div",
        { class: "quillon-sealed" },
        sealedButton,
        el("p", { class: "quillon-hint", text: "Для расшифровки откройте Центр поддержки → Скрипты → Лог." }),
      );
    }
    const fields = [
      ["Тип ответа", text(exchange.contentType)],
      ["ID запроса", text(exchange.requestId)],
      ["ID трассировки", text(exchange.traceId)],
    ].filter(([, v]) => v !== "");
    return el(
      "div",
      { class: "quillon-exchange-item" },
      el(
        "p",
        { class: "quillon-exchange-line" },
        el("code", { text: [text(exchange.method), text(exchange.path)].filter(Boolean).join(" ") }),
        status ? el("span", { class: `quillon-badge tone-${statusTone(status)}`, text: `HTTP ${status}` }) : null,
      ),
      el("div", { class: "quillon-exchange-section" }, el("h3", { text: "Ответ ФГИС" }), copyButton),
      pre,
      sealedPart,
      fields.length
        ? el(
            "dl",
            { class: "quillon-details-list" },
            fields.map(([l, v]) => [el("dt", { text: l }), el("dd", { text: v })]),
          )
        : null,
    );
  }

  function draw(entry, answer, failure) {
    const list = Array.isArray(answer) ? answer.filter((x) => x && typeof x === "object") : [];
    const omitted = list.filter((x) => "omitted" in x).reduce((sum, x) => sum + (Number(x.omitted) || 0), 0);
    const exchanges = list.filter((x) => !("omitted" in x));
    const parts = [];
    if (omitted > 0)
      parts.push(
        el("p", { class: "quillon-omitted", text: `Показаны последние запросы. Пропущено в начале: ${omitted}.` }),
      );
    if (exchanges.length > 0) {
      const holder = el("div", { class: "quillon-exchange-holder" });
      const show = (i) => holder.replaceChildren(exchangeView(exchanges[i]));
      if (exchanges.length > 1) {
        const select = el(
          "select",
          { class: "quillon-exchange-select", "aria-label": "Запрос" },
          exchanges.map((x, i) => {
            const status = positiveId(x.status);
            return el("option", {
              value: String(i),
              text: `${i + 1} из ${exchanges.length} · ${stage(x)}${status ? ` · HTTP ${status}` : ""}`,
            });
          }),
        );
        select.value = String(exchanges.length - 1);
        select.addEventListener("change", () => show(Number(select.value)));
        parts.push(el("label", { class: "quillon-exchange-pick" }, el("span", { text: "Запрос" }), select));
      }
      show(exchanges.length - 1);
      parts.push(holder);
    } else {
      let message;
      if (failure !== null) message = failure;
      else if (entry.fgisRequested === false) message = "В ходе этой операции запросов к ФГИС не было.";
      else if (entry.fgisRequested === true)
        message = "Запросы к ФГИС были, но их содержимое не сохранилось или уже удалено.";
      else message = "Для этой записи запросы и ответы не сохранены.";
      parts.push(el("p", { class: "quillon-exchange-empty", text: message }));
    }
    parts.push(details(entry, exchanges.length === 0));
    body.replaceChildren(...parts);
  }

  return {
    async open(entry, archive) {
      const mine = ++generation;
      sub.textContent = subtitle(entry);
      note.textContent = "";
      body.replaceChildren(el("p", { class: "quillon-exchange-loading", text: "Открываем запись…" }));
      if (!dialog.open) {
        dialog.showModal();
        holdDialogBottom(dialog);
      }
      let answer = null;
      let failure = null;
      try {
        answer = await load(text(entry.id), archive);
      } catch (err) {
        failure = errorText(err);
      }
      if (mine !== generation || !dialog.open) return;
      draw(entry, answer, failure);
    },
  };
}
