// How a journal entry reads on the page: operation titles, outcomes, reasons,
// detail fields and the text the search compares. Pure functions over the
// entries as the service sends them.

const OPERATIONS = {
  compatibility: { title: "Проверка совместимости", icon: "verify" },
  sendProt: { title: "Отправка протоколов", icon: "sign", item: "Отправка протокола" },
  publicPro: { title: "Публикация черновиков", icon: "send", item: "Публикация протокола" },
  removeProt: { title: "Удаление черновиков", icon: "destroy", item: "Удаление черновика" },
  getDrafts: { title: "Получение черновиков", icon: "file" },
  sendOtherData: { title: "Передача поверок и отсутствий", icon: "calendar" },
  updateAddress: { title: "Сверка адресов с ФИАС", icon: "globe" },
  getStaff: { title: "Получение списка сотрудников", icon: "person" },
  getEquipments: { title: "Получение списка СИ", icon: "database" },
  importEquipments: { title: "Получение списка СИ для импорта", icon: "database" },
  importSI: { title: "Импорт СИ", icon: "download" },
};

export function operation(command) {
  if (Object.hasOwn(OPERATIONS, command)) return OPERATIONS[command];
  return { title: typeof command === "string" && command !== "" ? command : "Обмен данными", icon: "events" };
}

export function positiveId(value) {
  return Number.isSafeInteger(value) && value > 0 ? value : 0;
}

// The laboratory's own id of the entry's item.
export function labId(entry) {
  return positiveId(entry.command === "importSI" ? entry.equipmentId : entry.protocolId);
}

export function text(value) {
  return typeof value === "string" ? value : "";
}

// The title a row shows: the per-item title when the row carries an id badge
// or a protocol number.
export function entryTitle(entry) {
  const op = operation(entry.command);
  const itemised = labId(entry) > 0 || positiveId(entry.externalId) > 0 || text(entry.protocolNumber) !== "";
  return itemised && op.item ? op.item : op.title;
}

export function outcome(entry) {
  if (entry.notStarted === true || entry.level === "blocked") {
    return {
      tone: "wait",
      icon: "ban",
      label: entry.command === "sendProt" ? "Не отправлен" : "Не начато",
      marked: true,
    };
  }
  if (entry.uncertain === true)
    return { tone: "wait", icon: "warning", label: "Результат не подтверждён", marked: true };
  if (entry.legacyAck === true) return { tone: "wait", icon: "warning", label: "Нет квитанции Veltrin", marked: true };
  switch (entry.level) {
    case "success":
      return { tone: "good", icon: "check", label: "Выполнено", marked: false };
    case "warning":
      return { tone: "wait", icon: "warning", label: "Предупреждение", marked: false };
    case "running":
      return { tone: "pending", icon: "clock", label: "В работе", marked: false };
    default:
      return { tone: "alert", icon: "close", label: "Ошибка", marked: false };
  }
}

export function isProblem(entry) {
  const tone = outcome(entry).tone;
  return tone === "alert" || tone === "wait";
}

// Lengths are counted in code points so that a character outside the BMP is
// never cut in half.
export function shorten(value) {
  // No more UTF-16 units than the limit: no more code points either.
  if (value.length <= 155) return value;
  const points = Array.from(value);
  if (points.length <= 155) return value;
  return `${points.slice(0, 152).join("").trimEnd()}…`;
}

export function parseTime(value) {
  if (typeof value !== "string" || value === "") return null;
  const time = new Date(value);
  return Number.isNaN(time.getTime()) ? null : time;
}

// One formatter each, made once: a formatter per call costs more than the
// rest of a journal row.
let timeFormat = null;
let dateFormat = null;

export function timeText(time) {
  timeFormat ??= new Intl.DateTimeFormat("ru-RU", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  return timeFormat.format(time);
}

export function dateText(time) {
  dateFormat ??= new Intl.DateTimeFormat("ru-RU", { day: "2-digit", month: "2-digit", year: "numeric" });
  return dateFormat.format(time);
}

function requestStage(technical) {
  const path = text(technical?.path);
  const method = text(technical?.method).toUpperCase();
  if (path === "/api/v1/storage/common/files") return "Загрузка скана";
  if (path === "/api/v1/rpi/common/protocols" && method === "POST") return "Создание черновика";
  if (path.endsWith("/send") && method === "POST") return "Публикация";
  if (method === "DELETE") return "Удаление черновика";
  return "";
}

// The record's fields in their order, each [label, value] and only with a value.
export function detailFields(entry) {
  const fields = [];
  const add = (label, value) => {
    if (value !== "" && value !== 0 && value !== undefined && value !== null) fields.push([label, String(value)]);
  };
  const time = parseTime(entry.updatedAt);
  if (time) add("Время", `${dateText(time)} ${timeText(time)}`);
  add("Операция", entryTitle(entry));
  add("Протокол", text(entry.protocolNumber));
  add("СИ", text(entry.equipmentName));
  add("ID Veltrin", labId(entry));
  add("ID ФГИС", positiveId(entry.externalId));
  add("Результат", outcome(entry).label);
  const technical = entry.technical && typeof entry.technical === "object" ? entry.technical : null;
  add("Этап запроса", requestStage(technical));
  add("Последний запрос к ФГИС", [text(technical?.method), text(technical?.path)].filter(Boolean).join(" "));
  add("Код HTTP", positiveId(technical?.status));
  add("Тип ответа", text(technical?.contentType));
  add("ID запроса", text(technical?.requestId));
  add("ID трассировки", text(technical?.traceId));
  add("Сообщение журнала", text(entry.text));
  return fields;
}

export function recordText(entry) {
  return detailFields(entry)
    .map(([label, value]) => `${label}: ${value}`)
    .join("\n");
}

const DRAFT_FAILURE =
  /^ФГИС (отклонила создание черновика|не подтвердила создание черновика|не подтвердила загрузку скана)(?: \(HTTP (\d{3})\))?(?:\. ([\s\S]*))?$/;

function cleanDetail(detail) {
  let out = detail.replace(/(?:\.\s*|\s+)?Повторный запуск начнётся со сверки\.?$/, "").trim();
  if (out === "сервер вернул некорректный JSON") return "Не удалось прочитать ответ ФГИС.";
  out = out.replace(/^validation failed(?=[:. ]|$)/i, "Данные не прошли проверку");
  out = out.replace(/\(поле (?:requisites\.)?protocolDate(?=[,)])/g, "(поле «Дата протокола»");
  out = out.replace(/\(поле (?:requisites\.)?protocolNumber(?=[,)])/g, "(поле «Номер протокола»");
  return shorten(out);
}

function draftFailure(entry) {
  if (entry.command !== "sendProt" || entry.notStarted === true) return null;
  const match = DRAFT_FAILURE.exec(text(entry.text).trim());
  if (!match) return null;
  const [, kind, code = "", rest = ""] = match;
  const unconfirmed = kind === "не подтвердила создание черновика";
  const scan = kind === "не подтвердила загрузку скана";
  let detail = cleanDetail(rest);
  if (detail === "" && !unconfirmed) detail = "В ответе не удалось определить причину.";
  let advice = "";
  if (unconfirmed) advice = "Проверьте список черновиков во ФГИС. Повторное создание заблокировано до сверки.";
  else if (code === "401") advice = "Войдите во ФГИС повторно через Veltrin.";
  else if (code === "403") advice = "Проверьте права на эту операцию во ФГИС.";
  else if (scan) advice = "Создание черновика не запрашивалось.";
  const heading = unconfirmed
    ? "Черновик мог сохраниться во ФГИС"
    : scan
      ? "ФГИС не подтвердила загрузку скана"
      : "ФГИС отклонила создание черновика";
  return { kind: "draft", heading, code, detail, advice };
}

export function roleParts(role) {
  return text(role).split(" или ");
}

function staffIssues(entry) {
  if (!Array.isArray(entry.staffIssues) || entry.staffIssues.length === 0) return null;
  const issues = entry.staffIssues.map((issue) => {
    const name = text(issue?.name).trim();
    return {
      name: name === "" || name === "--" ? "Имя сотрудника не указано" : name,
      role: text(issue?.role),
      action: text(issue?.action),
    };
  });
  const needs = [];
  const seen = new Set();
  for (const issue of issues) {
    const key = JSON.stringify([issue.role, issue.action]);
    if (seen.has(key)) continue;
    seen.add(key);
    needs.push({ role: issue.role, action: issue.action });
  }
  return { kind: "staff", issues, needs };
}

const SUMMARY = /^(?:Задание завершено\. )?Есть результаты, требующие проверки\.?$/;
const UNSYNCED = /^Не все СИ синхронизованы:\s*(\d+(?:\s*,\s*\d+)*)\s*$/;

function plainReason(entry, result) {
  const body = text(entry.text).trim();
  let out = body;
  const summary = labId(entry) === 0 && positiveId(entry.externalId) === 0 && text(entry.protocolNumber) === "";
  const unsynced = UNSYNCED.exec(body);
  if (summary && ["sendProt", "publicPro", "removeProt"].includes(entry.command) && SUMMARY.test(body)) {
    out = "Сводная запись прежнего журнала. Детализация по протоколам отсутствует.";
  } else if (unsynced) {
    out = `Не найдена связь с ФГИС для СИ (ID в Veltrin ${unsynced[1]})`;
  } else if (body === "Черновик подтверждён во ФГИС и связан с протоколом в Veltrin") {
    out = "Черновик ФГИС связан с протоколом в Veltrin";
  } else if (body === "Задание завершено" && entry.level === "success") {
    out = result.label;
  }
  if (entry.level !== "success") out = shorten(out);
  if (out === "") out = result.label;
  return { kind: "text", text: out };
}

// The reason a row shows under its outcome.
export function reason(entry) {
  return draftFailure(entry) ?? staffIssues(entry) ?? plainReason(entry, outcome(entry));
}

export function needText(need) {
  return `Для ${need.action} нужна роль ${need.role}.`;
}

// Lower case by Russian rules, "ё" read as "е", white space collapsed.
export function foldText(value) {
  // Russian has no case rules of its own beyond the default mapping, which
  // toLowerCase applies far faster.
  return String(value).toLowerCase().replaceAll("ё", "е").replace(/\s+/g, " ").trim();
}

export function searchWords(query) {
  const folded = foldText(query);
  return folded === "" ? [] : folded.split(" ");
}
