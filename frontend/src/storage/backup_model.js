// The settings and backup screens' rules that touch no elements: address
// comparison, the backup profile list, statuses, progress texts, moments
// and run outcomes.
import { wholeCount } from "./page_state.js";

// The maker's web domain, set by the page build from the same build setting
// that the back end's address normalisation uses.
/* global __VELTRIN_WEB_DOMAIN__ */
export const WEB_DOMAIN = typeof __VELTRIN_WEB_DOMAIN__ === "string" ? __VELTRIN_WEB_DOMAIN__ : "";

const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;

// The host (lower case) and, when the text names one, ":" + port of a typed
// laboratory-server address; "" for an empty or unusable one. A bare name
// gains "." + the maker's domain; the scheme does not take part.
export function addressKey(value, domain = WEB_DOMAIN) {
  const text = typeof value === "string" ? value.trim() : "";
  if (!text) return "";
  let full = text;
  if (!SCHEME.test(text)) full = text.startsWith("//") ? `https:${text}` : `https://${text}`;
  let url;
  try {
    url = new URL(full);
  } catch {
    return "";
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return "";
  if (url.username || url.password || !url.hostname) return "";
  let host = url.hostname.toLowerCase().replace(/\.$/, "");
  if (host !== "localhost" && !host.includes(".") && !host.includes(":") && domain) host += `.${domain}`;
  // A port the text names counts even when it is the scheme's default.
  const authority = full.slice(full.indexOf("://") + 3).split(/[/?#]/, 1)[0];
  const named = /^(?:\[[^\]]*\]|[^:]*):(\d+)$/.exec(authority);
  return named ? `${host}:${Number(named[1])}` : host;
}

export function sameAddress(a, b, domain = WEB_DOMAIN) {
  return addressKey(a, domain) === addressKey(b, domain);
}

// An address without a leading https scheme and its two slashes.
export function withoutHttps(value) {
  return typeof value === "string" ? value.replace(/^https:\/\//i, "") : "";
}

export const DEFAULT_TIME = "03:00";
export const DEFAULT_PROFILE = "default";

// The backup profiles of the settings: the list, else one "default" profile
// from the flat fields, else none.
export function backupProfiles(settings) {
  if (Array.isArray(settings?.backupProfiles)) {
    return settings.backupProfiles.filter((p) => p && typeof p === "object" && typeof p.id === "string");
  }
  if (settings?.backupServer || settings?.backupDestination || settings?.backupKeyStored) {
    return [
      {
        id: DEFAULT_PROFILE,
        serverUrl: typeof settings.backupServer === "string" ? settings.backupServer : "",
        outputDir: typeof settings.backupDestination === "string" ? settings.backupDestination : "",
        keyStored: settings.backupKeyStored === true,
        scheduleTime: DEFAULT_TIME,
      },
    ];
  }
  return [];
}

export function profileReady(profile) {
  return Boolean(profile?.serverUrl) && Boolean(profile?.outputDir) && profile?.keyStored === true;
}

export function profileHost(profile) {
  return withoutHttps(profile?.serverUrl ?? "");
}

// A folder written as a network path: two leading slashes or backslashes.
export function networkPath(folder) {
  return typeof folder === "string" && /^[\\/]{2}/.test(folder);
}

// Profile-bound calls: the "default" profile falls back to the module-wide
// functions when the profile function is missing.
export function profileCall(backend, id, name, ...args) {
  const has = (fn) => typeof backend?.[fn] === "function";
  if (id === DEFAULT_PROFILE && !has(name)) {
    const fallback = {
      getBackupProfileStatus: ["getStatus", "backup"],
      runBackupProfile: ["runBackup"],
      getBackupProfileBackground: ["getBackground", "backup"],
      setBackupProfileBackground: ["setBackground", "backup"],
    }[name];
    if (fallback) return [fallback[0], [...fallback.slice(1), ...args]];
  }
  return [name, [id, ...args]];
}

export const STAGES = {
  starting: "Запускаем резервное копирование",
  waitingLock: "Ждём завершения прежнего Harbrix",
  network: "Подключаем сетевую папку",
  connecting: "Подключаемся к серверу Veltrin",
  preparing: "Сервер подготавливает данные для копии",
  downloadingList: "Получаем список файлов",
  readingList: "Читаем список файлов",
  checkingNames: "Проверяем имена файлов и папок",
  checkingHashes: "Сверяем контрольные суммы SHA\u2011256",
  planning: "Составляем план загрузки",
  preparingPack: "Сервер готовит пакет файлов",
  downloadingPack: "Загружаем пакет файлов",
  installingPack: "Распаковываем и сохраняем файлы",
  confirmingPack: "Подтверждаем сохранение пакета",
  finishing: "Завершаем резервное копирование",
};

export function stageText(stage) {
  return Object.hasOwn(STAGES, stage) ? STAGES[stage] : STAGES.starting;
}

const grouping = new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 0 });
const decimals = new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 2 });

export function groupDigits(n) {
  return grouping.format(n);
}

// count " из " total when the total is at least the count, else the count.
function countOf(count, total) {
  return total >= count && total > 0 ? `${groupDigits(count)} из ${groupDigits(total)}` : groupDigits(count);
}

const UNITS = ["байт", "КиБ", "МиБ", "ГиБ", "ТиБ", "ПиБ"];

export function sizeText(bytes) {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const shown = Math.trunc(value * 100) / 100;
  return `${unit === 0 ? groupDigits(value) : decimals.format(shown)} ${UNITS[unit]}`;
}

function sizesOf(bytes, totalBytes) {
  if (totalBytes > 0 && totalBytes >= bytes) return `${sizeText(bytes)} из ${sizeText(totalBytes)}`;
  return sizeText(bytes);
}

export function percentOf(part, whole) {
  return whole > 0 && part <= whole ? Math.floor((part / whole) * 100) : null;
}

// The progress block of a running backup: { stage, measure, percent, details }.
export function backupProgressView(progress) {
  const p = progress && typeof progress === "object" ? progress : {};
  const n = (key) => wholeCount(p[key]) ?? 0;
  const files = n("files");
  const folders = n("folders");
  const done = n("done");
  const total = n("total");
  const pack = n("pack");
  const packs = n("packs");
  const bytes = n("bytes");
  const totalBytes = n("totalBytes");
  const stage = typeof p.stage === "string" ? p.stage : "starting";
  const view = { stage: stageText(stage), measure: "", percent: null, details: [] };
  const inList = () => {
    if (files) view.details.push(`В списке: ${groupDigits(files)} файлов`);
  };
  switch (stage) {
    case "readingList":
    case "checkingNames":
      view.details.push(`Файлов: ${groupDigits(files)}`, `Папок: ${groupDigits(folders)}`);
      break;
    case "checkingHashes":
      if (done || total) view.measure = `Сверено файлов: ${countOf(done, total)}`;
      view.percent = percentOf(done, total);
      if (bytes || totalBytes) view.details.push(`Текущий файл: ${sizesOf(bytes, totalBytes)}`);
      inList();
      break;
    case "planning":
      view.measure = total === 0 ? "Все файлы уже сохранены" : `К загрузке: ${groupDigits(total)} файлов`;
      if (packs) view.details.push(`Пакетов: ${groupDigits(packs)}`);
      break;
    case "finishing":
      view.measure = `Подтверждено файлов: ${countOf(done, total)}`;
      inList();
      break;
    default:
      break;
  }
  if (["preparingPack", "downloadingPack", "installingPack", "confirmingPack"].includes(stage)) {
    if (pack) view.details.push(`Пакет ${countOf(pack, packs)}`);
    if (done || total) view.details.push(`Подтверждено файлов: ${countOf(done, total)}`);
    inList();
  }
  // The bytes are those of the current pack (or of the list), counted
  // afresh for each. Before the first of them arrives the server is still
  // making the pack: said so rather than "0 bytes loaded".
  if (["downloadingList", "downloadingPack"].includes(stage) && bytes === 0 && totalBytes === 0) {
    view.measure = stage === "downloadingPack" ? "Сервер готовит пакет" : "Сервер готовит список файлов";
  } else if (["downloadingList", "downloadingPack", "installingPack"].includes(stage)) {
    const label = {
      downloadingList: "Загружено",
      downloadingPack: "Загружено из пакета:",
      installingPack: "Распаковано",
    };
    view.measure = `${label[stage]} ${sizesOf(bytes, totalBytes)}`;
    view.percent = percentOf(bytes, totalBytes);
  }
  view.details = view.details.slice(0, 3);
  return view;
}

// Milliseconds of an RFC 3339 moment, its fraction cut to milliseconds
// first (not every engine reads more digits); null when unreadable.
export function momentMs(value) {
  if (typeof value !== "string" || !value) return null;
  const cut = value.replace(/(\.\d{1,3})\d*/, "$1");
  const ms = Date.parse(cut);
  return Number.isFinite(ms) ? ms : null;
}

export function dateTimeText(ms) {
  const d = new Date(ms);
  const day = d.toLocaleDateString("ru-RU", { day: "2-digit", month: "2-digit", year: "numeric" });
  const time = d.toLocaleTimeString("ru-RU", { hour: "2-digit", minute: "2-digit" });
  return `${day} ${time}`;
}

export function momentText(value) {
  const ms = momentMs(value);
  return ms === null ? "" : dateTimeText(ms);
}

// "mm:ss", or "hh:mm:ss" from one hour on.
export function elapsedText(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  const two = (v) => String(v).padStart(2, "0");
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  return h > 0 ? `${two(h)}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

const DB_STATUS = {
  fresh: "Создана",
  reused: "Использована повторно",
  stale: "Использована прежняя",
  missing: "Отсутствует",
};

// The "Копия БД" line, or "" when neither the status nor the time is known.
export function databaseLine(db) {
  if (!db || typeof db !== "object") return "";
  const status = Object.hasOwn(DB_STATUS, db.status) ? DB_STATUS[db.status] : "";
  const at = Number.isFinite(db.createdAt) && db.createdAt > 0 ? dateTimeText(db.createdAt * 1000) : "";
  if ((db.status === "reused" || db.status === "stale") && at) return `${status}. Создана ${at}`;
  return [status, at].filter(Boolean).join(" ");
}

export const RUN_SHAPE_TEXT = "Приложение не вернуло результат копирования.";

// A run's result: { downloaded, files, remarks, databaseBackup }; throws the
// shape failure.
export function runOutcome(result) {
  const downloaded = Number.isSafeInteger(result?.downloaded) ? result.downloaded : null;
  const files = Number.isSafeInteger(result?.files) ? result.files : null;
  if (downloaded === null || files === null) throw new Error(RUN_SHAPE_TEXT);
  const db = result.databaseBackup;
  const remarks =
    !db || typeof db !== "object" || db.status === "stale" || result.unverifiedFiles > 0 || result.portableFiles > 0;
  return { downloaded, files, remarks, databaseBackup: db && typeof db === "object" ? db : undefined };
}

export function runNotice(host, outcome) {
  const word = outcome.remarks ? "завершено с замечаниями" : "завершено";
  return `Копирование для «${host}» ${word}. Загружено ${outcome.downloaded} из ${outcome.files} файлов.`;
}

export const GROUP_CHANGED = "Подключение изменилось после запуска группы.";

// The back end's cause of a run the person stopped, and what the card says
// while the stop is under way.
export const RUN_STOPPED = "Копирование остановлено вручную";
export const RUN_STOPPING = "Останавливаем копирование.";

// The notice after "Запустить все": { text, tone }.
export function groupSummary({ successes, remarks, failures, skipped }) {
  const parts = [`Успешно: ${successes}.`];
  if (remarks) parts.push(`С замечаниями: ${remarks}.`);
  if (failures.length) parts.push(`Ошибки: ${failures.join(", ")}.`);
  if (skipped.length) parts.push(`Пропущены: ${skipped.join(", ")}.`);
  return { text: parts.join(" "), tone: failures.length ? "error" : "" };
}

// The archiving policy shown: the stored one over the defaults; an older
// single scans switch gives its value to both scan switches.
export function policyShown(stored) {
  const policy = {
    archiveProtocol: true,
    archiveAct: true,
    archiveProtocolScans: true,
    archiveActScans: true,
    retentionAmount: 3,
    retentionUnit: "years",
    retentionStart: "approved",
  };
  if (!stored || typeof stored !== "object") return policy;
  if (typeof stored.archiveScans === "boolean") {
    policy.archiveProtocolScans = stored.archiveScans;
    policy.archiveActScans = stored.archiveScans;
  }
  for (const key of Object.keys(policy)) {
    if (stored[key] !== undefined && stored[key] !== null) policy[key] = stored[key];
  }
  return policy;
}
