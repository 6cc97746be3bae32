// The connection area: the bridge's listener, its connections and problems.
import { el } from "../dom.js";
import { iconEl } from "./dom.js";

function hostOf(server) {
  try {
    const url = new URL(server);
    return url.host || server;
  } catch {
    return server;
  }
}

function card(heading, hint, extra = []) {
  return el(
    "div",
    { class: "quillon-connection-card" },
    el("p", { class: "quillon-connection-heading", text: heading }),
    hint ? el("p", { class: "quillon-connection-hint", text: hint }) : null,
    extra,
  );
}

function connectionCard(connection) {
  const server = typeof connection.server === "string" ? connection.server : "";
  const version = typeof connection.serverVersion === "string" ? connection.serverVersion : "";
  let tooltip = [server, version].filter(Boolean).join(" ");
  if (typeof connection.minimumSyncVersion === "string" && connection.minimumSyncVersion !== "") {
    tooltip += `\nТребуется Veltrin Quillon ${connection.minimumSyncVersion} или новее`;
  }
  return el(
    "div",
    { class: "quillon-connection-card quillon-lab" },
    el(
      "p",
      { class: "quillon-connection-heading" },
      el("span", { class: "quillon-lab-name", text: connection.name || "Лаборатория" }),
      el("span", { class: "quillon-lab-mark", text: "ФГИС подключена" }),
    ),
    connection.number ? el("p", { class: "quillon-lab-number", text: connection.number }) : null,
    el("p", { class: "quillon-lab-server", title: tooltip, text: [hostOf(server), version].filter(Boolean).join(" ") }),
  );
}

// Draws the area into `body` and sets the area's icon; `onRetry` runs the
// retry button's action.
export function drawConnection(body, iconSlot, state, onRetry) {
  const bridge = state?.bridge ?? {};
  const problems = [
    ...new Set([state?.error, bridge.authorizationError].filter((t) => typeof t === "string" && t !== "")),
  ];
  const problemNodes = problems.map((t) => el("p", { class: "quillon-connection-problem", text: t }));
  iconSlot.replaceChildren(iconEl(problems.length ? "warning" : "plug"));
  iconSlot.classList.toggle("has-problems", problems.length > 0);

  const cards = [];
  const connections = Array.isArray(bridge.connections) ? bridge.connections : [];
  if (bridge.running && connections.length > 0) {
    for (const connection of connections) cards.push(connectionCard(connection ?? {}));
    if (bridge.authorizing) cards.push(card("Проверяем сервер Veltrin и сессию ФГИС", "", problemNodes));
    else if (problems.length) cards.push(el("div", { class: "quillon-connection-card" }, problemNodes));
  } else if (bridge.running) {
    if (bridge.authorizing) {
      cards.push(
        card(
          "Проверяем сервер Veltrin и сессию ФГИС",
          "Браузер подключён. Дождитесь завершения проверки.",
          problemNodes,
        ),
      );
    } else if (bridge.authorizationError) {
      cards.push(card("Подключение не подтверждено", "", problemNodes));
    } else if (bridge.browsers > 0) {
      cards.push(card("Ожидаем входа во ФГИС", "Войдите в кабинет ФГИС и вернитесь во вкладку Veltrin.", problemNodes));
    } else {
      cards.push(
        card(
          "Подключение через Veltrin",
          "В разделе «ФГИС ФСА» нажмите «Подключиться к локальному агенту» и войдите в кабинет ФГИС.",
          problemNodes,
        ),
      );
    }
  } else {
    const hint = state?.proxyBlocked
      ? "Проверьте параметры прокси в настройках и сохраните изменения."
      : "Если порт 1980 занят старым Quillon, закройте его и повторите запуск.";
    const retry = el(
      "button",
      { type: "button", class: "button", id: "retry-button" },
      iconEl("refresh"),
      "Повторить запуск",
    );
    retry.addEventListener("click", onRetry);
    cards.push(card("Локальный агент недоступен", hint, [problemNodes, retry]));
  }
  body.replaceChildren(...cards);
}

export function compatibilityText(bridge) {
  const versions = [bridge?.minimumServer9, bridge?.minimumServer10].filter((v) => typeof v === "string" && v !== "");
  if (versions.length === 0) return "";
  return `Требуется Veltrin Server ${versions.map((v) => `от ${v}`).join(" или ")} в соответствующей линейке.`;
}
