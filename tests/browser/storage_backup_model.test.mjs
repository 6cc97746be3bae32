// The settings and backup screens' rules that touch no elements, run
// directly under node: address comparison, profiles, progress texts,
// moments and run outcomes.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  addressKey,
  backupProfiles,
  backupProgressView,
  databaseLine,
  elapsedText,
  groupSummary,
  momentMs,
  networkPath,
  policyShown,
  profileCall,
  runNotice,
  runOutcome,
} from "../../frontend/src/storage/backup_model.js";

// Russian digit grouping uses U+00A0 or U+202F depending on the engine.
const spaces = (text) => text.replace(/[\u00a0\u202f]/g, " ");

test("addresses compare by host and named port, a bare name gaining the maker's domain", () => {
  const cases = [
    ["lab", "lab.maker.test"],
    ["  https://LAB.maker.test/path?q ", "lab.maker.test"],
    ["http://lab", "lab.maker.test"],
    ["//lab:8443", "lab.maker.test:8443"],
    ["lab.example:443", "lab.example:443"],
    ["lab.example.", "lab.example"],
    ["[::1]:8080", "[::1]:8080"],
    ["lab.example:8443/x", "lab.example:8443"],
    ["localhost", "localhost"],
    ["ftp://lab.example", ""],
    ["https://user:pw@lab.example", ""],
    ["", ""],
    ["   ", ""],
  ];
  for (const [typed, want] of cases) assert.equal(addressKey(typed, "maker.test"), want, typed);
});

test("profiles: the list, else one default profile from the flat fields, else none", () => {
  assert.deepEqual(backupProfiles({ backupProfiles: [], backupServer: "x" }), []);
  assert.deepEqual(backupProfiles({ backupServer: "https://a", backupDestination: "/b", backupKeyStored: true }), [
    { id: "default", serverUrl: "https://a", outputDir: "/b", keyStored: true, scheduleTime: "03:00" },
  ]);
  assert.deepEqual(backupProfiles({}), []);
  assert.equal(networkPath("\\\\srv\\share"), true);
  assert.equal(networkPath("//srv/share"), true);
  assert.equal(networkPath("\\srv\\share"), false);
});

test("only the default profile falls back to the module-wide functions", () => {
  const bare = { getStatus() {}, runBackup() {} };
  const full = { getBackupProfileStatus() {} };
  assert.deepEqual(profileCall(bare, "default", "getBackupProfileStatus"), ["getStatus", ["backup"]]);
  assert.deepEqual(profileCall(bare, "default", "runBackupProfile", { a: 1 }), ["runBackup", [{ a: 1 }]]);
  assert.deepEqual(profileCall(bare, "default", "setBackupProfileBackground", true), [
    "setBackground",
    ["backup", true],
  ]);
  assert.deepEqual(profileCall(full, "default", "getBackupProfileStatus"), ["getBackupProfileStatus", ["default"]]);
  assert.deepEqual(profileCall(bare, "p2", "getBackupProfileStatus"), ["getBackupProfileStatus", ["p2"]]);
});

test("stage measures, percents and details", () => {
  const cases = [
    [{}, { stage: "Запускаем резервное копирование", measure: "", percent: null, details: [] }],
    [{ stage: "unknownStage" }, { stage: "Запускаем резервное копирование", measure: "", percent: null, details: [] }],
    [
      { stage: "checkingHashes", done: 1500, total: 3000, bytes: 1536, totalBytes: 1048576, files: 3000 },
      {
        stage: "Сверяем контрольные суммы SHA\u2011256",
        measure: "Сверено файлов: 1 500 из 3 000",
        percent: 50,
        details: ["Текущий файл: 1,5 КиБ из 1 МиБ", "В списке: 3 000 файлов"],
      },
    ],
    [
      { stage: "planning", total: 0, packs: 0 },
      { stage: "Составляем план загрузки", measure: "Все файлы уже сохранены", percent: null, details: [] },
    ],
    [
      { stage: "planning", total: 12, packs: 2 },
      { stage: "Составляем план загрузки", measure: "К загрузке: 12 файлов", percent: null, details: ["Пакетов: 2"] },
    ],
    [
      {
        stage: "downloadingPack",
        pack: 2,
        packs: 5,
        done: 10,
        total: 4,
        bytes: 3 * 1024 ** 3,
        totalBytes: 4 * 1024 ** 3,
        files: 40,
      },
      {
        stage: "Загружаем пакет файлов",
        measure: "Загружено из пакета: 3 ГиБ из 4 ГиБ",
        percent: 75,
        details: ["Пакет 2 из 5", "Подтверждено файлов: 10", "В списке: 40 файлов"],
      },
    ],
    // Nothing of the pack or the list has arrived yet: the server is still
    // making it, not "0 bytes loaded".
    [
      { stage: "downloadingPack", pack: 12, packs: 40 },
      { stage: "Загружаем пакет файлов", measure: "Сервер готовит пакет", percent: null, details: ["Пакет 12 из 40"] },
    ],
    [
      { stage: "downloadingList" },
      { stage: "Получаем список файлов", measure: "Сервер готовит список файлов", percent: null, details: [] },
    ],
    [
      { stage: "downloadingPack", pack: 12, packs: 40, bytes: 0, totalBytes: 2048 },
      {
        stage: "Загружаем пакет файлов",
        measure: "Загружено из пакета: 0 байт из 2 КиБ",
        percent: 0,
        details: ["Пакет 12 из 40"],
      },
    ],
    [
      { stage: "installingPack", bytes: 10, totalBytes: 5, done: -1, total: 2.5 },
      { stage: "Распаковываем и сохраняем файлы", measure: "Распаковано 10 байт", percent: null, details: [] },
    ],
    [
      { stage: "readingList", files: 7 },
      { stage: "Читаем список файлов", measure: "", percent: null, details: ["Файлов: 7", "Папок: 0"] },
    ],
  ];
  for (const [progress, want] of cases) {
    const got = backupProgressView(progress);
    got.measure = spaces(got.measure);
    got.details = got.details.map(spaces);
    assert.deepEqual(got, want, JSON.stringify(progress));
  }
});

test("moments keep milliseconds of a nine-digit fraction; elapsed times", () => {
  assert.equal(momentMs("2026-12-01T10:00:05.123456789+03:00"), Date.parse("2026-12-01T07:00:05.123Z"));
  assert.equal(momentMs("2026-12-01T10:00:05+03:00"), Date.parse("2026-12-01T07:00:05Z"));
  assert.equal(momentMs("вчера"), null);
  assert.equal(elapsedText(5000), "00:05");
  assert.equal(elapsedText(3599_000), "59:59");
  assert.equal(elapsedText(3600_000 + 61_000), "01:01:01");
});

test("the database line", () => {
  assert.equal(databaseLine({ status: "fresh", createdAt: 0 }), "Создана");
  assert.equal(databaseLine({ status: "stale" }), "Использована прежняя");
  assert.match(
    databaseLine({ status: "reused", createdAt: 1764000000 }),
    /^Использована повторно\. Создана \d\d\.\d\d\.2025 \d\d:\d\d$/,
  );
  assert.match(databaseLine({ status: "fresh", createdAt: 1764000000 }), /^Создана \d\d\.\d\d\.2025 \d\d:\d\d$/);
  assert.equal(databaseLine({ status: "other", createdAt: 0 }), "");
  assert.equal(databaseLine(undefined), "");
});

test("run results: remarks, notice and shape", () => {
  const plain = { downloaded: 3, files: 10, databaseBackup: { status: "fresh" }, unverifiedFiles: 0, portableFiles: 0 };
  const cases = [
    [plain, "Копирование для «lab» завершено. Загружено 3 из 10 файлов."],
    [
      { ...plain, databaseBackup: { status: "stale" } },
      "Копирование для «lab» завершено с замечаниями. Загружено 3 из 10 файлов.",
    ],
    [
      { ...plain, databaseBackup: undefined },
      "Копирование для «lab» завершено с замечаниями. Загружено 3 из 10 файлов.",
    ],
    [{ ...plain, portableFiles: 1 }, "Копирование для «lab» завершено с замечаниями. Загружено 3 из 10 файлов."],
  ];
  for (const [result, want] of cases) assert.equal(runNotice("lab", runOutcome(result)), want);
  assert.throws(() => runOutcome({ downloaded: 1 }), { message: "Приложение не вернуло результат копирования." });
  assert.throws(() => runOutcome(null), { message: "Приложение не вернуло результат копирования." });

  assert.deepEqual(
    groupSummary({ successes: 1, remarks: 0, failures: [], skipped: ["a (подключение удалено)", "b"] }),
    {
      text: "Успешно: 1. Пропущены: a (подключение удалено), b.",
      tone: "",
    },
  );
  assert.deepEqual(groupSummary({ successes: 0, remarks: 2, failures: ["a нет связи"], skipped: [] }), {
    text: "Успешно: 0. С замечаниями: 2. Ошибки: a нет связи.",
    tone: "error",
  });
});

test("the policy shown: defaults, the older single scans switch, stored values", () => {
  assert.deepEqual(policyShown(undefined), {
    archiveProtocol: true,
    archiveAct: true,
    archiveProtocolScans: true,
    archiveActScans: true,
    retentionAmount: 3,
    retentionUnit: "years",
    retentionStart: "approved",
  });
  const older = policyShown({ archiveScans: false, retentionAmount: 5 });
  assert.equal(older.archiveProtocolScans, false);
  assert.equal(older.archiveActScans, false);
  assert.equal(older.retentionAmount, 5);
  assert.equal(policyShown({ archiveScans: false, archiveActScans: true }).archiveActScans, true);
});
