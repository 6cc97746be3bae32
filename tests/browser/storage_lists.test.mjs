// List loading of the archive and events screens and the readers of archive
// sets, run directly under node (no elements involved).
import assert from "node:assert/strict";
import { test } from "node:test";

import { ListLoader, UNKNOWN_FORMAT, listFingerprint } from "../../frontend/src/storage/list_loader.js";
import { Revisions } from "../../frontend/src/storage/page_state.js";
import { deferred } from "./harness.mjs";
import {
  destructionBlock,
  destructionDue,
  dictionaryText,
  documentColumn,
  formatMoment,
  issuableKinds,
  monthText,
  protocolId,
  protocolStatus,
  readDay,
  readMoment,
  statusSortCode,
} from "../../frontend/src/storage/archive_values.js";

// A loader over a scripted call: every call waits for the test to settle it.
function setup() {
  const revisions = new Revisions();
  const pending = [];
  const log = [];
  const screen = {
    outlet: {},
    busy: false,
    error: "",
    refreshDisabled: false,
    blocked: false,
    list: null,
    applied: 0,
    rerendered: 0,
    shown: true,
  };
  const view = () =>
    screen.shown
      ? {
          outlet: screen.outlet,
          setBusy: (v) => (screen.busy = v),
          setError: (t) => (screen.error = t),
          setRefreshDisabled: (v) => (screen.refreshDisabled = v),
        }
      : null;
  const loader = new ListLoader({
    route: "archive",
    method: "listArchive",
    sentence: "Не удалось загрузить журнал протоколов.",
    revisions,
    view,
    blocked: () => screen.blocked,
    fingerprint: (list) => listFingerprint(list, ["id", "importedAt", "fileCount", (e) => e?.retention?.until]),
    shown: () => screen.list,
    apply: (list) => {
      screen.list = list;
      screen.applied++;
    },
    rerender: () => screen.rerendered++,
    call: (method) => {
      log.push(method);
      const d = deferred();
      pending.push(d);
      return d.promise;
    },
  });
  const settle = async (at, answer) => {
    if (answer instanceof Error) pending[at].reject(answer);
    else pending[at].resolve(answer);
    await new Promise((r) => setImmediate(r));
  };
  return { revisions, screen, loader, log, pending, settle };
}

const set = (id, until) => ({
  id,
  importedAt: "2026-01-01T00:00:00Z",
  fileCount: 2,
  retention: until ? { until } : undefined,
});

test("a slow reply overtaken by a newer load is dropped; the busy marks end with the newest", async () => {
  const { screen, loader, settle } = setup();
  const first = loader.load();
  assert.equal(screen.busy, true);
  assert.equal(screen.refreshDisabled, true);
  const second = loader.load();
  await settle(1, [set("new")]);
  assert.equal(await second, "applied");
  assert.equal(screen.busy, false);
  await settle(0, [set("old")]);
  assert.equal(await first, "dropped");
  assert.deepEqual(
    screen.list.map((s) => s.id),
    ["new"],
  );
  assert.equal(screen.applied, 1);
});

test("a local change during a load drops the reply and loads once more in the background", async () => {
  const { revisions, screen, loader, log, settle } = setup();
  const done = loader.load();
  revisions.localChange(); // a retention saved meanwhile
  await settle(0, [set("a")]);
  assert.equal(log.length, 2, "one more load");
  assert.equal(screen.list, null, "the stale reply was not shown");
  await settle(1, [set("a", "2030-01-01")]);
  assert.equal(await done, "dropped");
  assert.equal(screen.list[0].retention.until, "2030-01-01");
  assert.equal(log.length, 2, "no third load");
  assert.equal(revisions.views.archive, revisions.archive);
});

test("background loads skip a blocked screen and drop replies that arrive after a dialog opened", async () => {
  const { screen, loader, log, settle } = setup();
  screen.blocked = true;
  assert.equal(await loader.load({ background: true }), "skipped");
  assert.equal(log.length, 0);
  screen.blocked = false;
  const pending = loader.load({ background: true });
  assert.equal(screen.busy, false, "a background load leaves the outlet alone");
  assert.equal(await loader.load({ background: true }), "skipped", "one load at a time");
  screen.blocked = true;
  await settle(0, [set("a")]);
  assert.equal(await pending, "dropped");
  assert.equal(screen.list, null);
});

test("an equal background reply changes nothing; a different one replaces the list", async () => {
  const { revisions, screen, loader, settle } = setup();
  let load = loader.load();
  await settle(0, [set("a"), set("b")]);
  await load;
  revisions.advanceArchive();
  load = loader.load({ background: true });
  await settle(1, [{ ...set("a"), title: "ignored field" }, set("b")]);
  assert.equal(await load, "equal");
  assert.equal(screen.applied, 1);
  assert.equal(revisions.views.archive, revisions.archive, "the view is current again");
  load = loader.load({ background: true });
  await settle(2, [set("a"), set("b", "2031-05-05")]);
  assert.equal(await load, "applied");
  assert.equal(screen.applied, 2);
});

test("failures: the sentence and cause in the error slot, old rows kept; replies of unknown shape fail", async () => {
  const { screen, loader, settle } = setup();
  let load = loader.load();
  await settle(0, null);
  assert.equal(await load, "applied");
  assert.deepEqual(screen.list, [], "null means empty");
  load = loader.load();
  await settle(1, new Error("нет связи"));
  assert.equal(await load, "failed");
  assert.equal(screen.error, "Не удалось загрузить журнал протоколов. Нет связи");
  assert.equal(screen.rerendered, 1);
  assert.deepEqual(screen.list, []);
  load = loader.load();
  assert.equal(screen.error, "", "a foreground load clears the slot");
  await settle(2, { not: "a list" });
  await load;
  assert.equal(screen.error, `Не удалось загрузить журнал протоколов. ${UNKNOWN_FORMAT}`);
  load = loader.load();
  screen.outlet = {}; // the screen was drawn anew
  await settle(3, [set("x")]);
  assert.equal(await load, "dropped");
});

test("dates are calendar days; moments keep up to nine fraction digits", () => {
  const days = [
    ["2024-02-29", { y: 2024, m: 2, d: 29 }],
    ["2023-02-29", null],
    ["1900-02-29", null],
    ["2000-02-29", { y: 2000, m: 2, d: 29 }],
    ["1.3.2024", { y: 2024, m: 3, d: 1 }],
    ["31.04.2024", null],
    ["2024-3-01", null],
    ["01.03.24", null],
    ["", null],
    ["2024-02-30T10:00:00Z", null, "a moment on a day that does not exist"],
    [" 2024-02-29 10:00 ", { y: 2024, m: 2, d: 29 }],
  ];
  for (const [text, want, why] of days) assert.deepEqual(readDay(text), want, why ?? text);
  const moment = readMoment("2026-03-01T10:20:30.123456789Z");
  assert.equal(moment.toISOString(), "2026-03-01T10:20:30.123Z");
  assert.equal(formatMoment(""), "Нет сведений");
  assert.equal(formatMoment("вчера"), "вчера");
  assert.equal(formatMoment("2024-02-30T10:00:00Z"), "2024-02-30T10:00:00Z");
});

test("moments are local days and local times", () => {
  const saved = process.env.TZ;
  try {
    process.env.TZ = "America/New_York";
    assert.deepEqual(readDay("2026-03-01T02:00:00.5Z"), { y: 2026, m: 2, d: 28 });
    assert.deepEqual(readDay("2026-03-01T02:00:00Z", { utc: true }), { y: 2026, m: 3, d: 1 });
    assert.equal(formatMoment("2026-03-01T02:05:00Z"), "28.02.2026 21:05");
    process.env.TZ = "Asia/Vladivostok";
    assert.equal(formatMoment("2026-03-01T14:05:00.000000001Z"), "02.03.2026 00:05");
  } finally {
    process.env.TZ = saved;
    if (saved === undefined) delete process.env.TZ;
  }
});

test("the destruction list and block reasons compare local calendar days", () => {
  const saved = process.env.TZ;
  const entry = { retention: { until: "2026-06-30" } };
  try {
    for (const zone of ["America/New_York", "Asia/Vladivostok"]) {
      process.env.TZ = zone;
      const lastDay = new Date(2026, 5, 30, 23, 30);
      const dayAfter = new Date(2026, 6, 1, 23, 30);
      assert.equal(destructionDue(entry, lastDay), false, zone);
      assert.equal(
        destructionBlock(entry, { now: lastDay }),
        "Срок хранения действует по 30.06.2026 включительно.",
        zone,
      );
      assert.equal(destructionDue(entry, dayAfter), true, zone);
      assert.equal(destructionBlock(entry, { now: dayAfter }), "", zone);
    }
  } finally {
    process.env.TZ = saved;
    if (saved === undefined) delete process.env.TZ;
  }
  const after = new Date(2027, 0, 1);
  assert.equal(destructionBlock({}, { now: after }), "Для уничтожения задайте срок хранения.");
  assert.equal(destructionBlock(entry, { now: after, exporting: true }), "Оформление выдачи выполняется.");
  assert.equal(destructionBlock(entry, { now: after, signing: true }), "Операция с электронной подписью выполняется.");
});

test("statuses, coded fields and the month field", () => {
  const statuses = [
    [7, "В работе"],
    [42, "Выпущен"],
    [95, "Неизвестный статус (код 95)"],
    ["15", "Утвержден"],
    [-10, "Заявка снята"],
    ["", "Нет сведений"],
    ["на проверке", "на проверке"],
  ];
  for (const [raw, want] of statuses) assert.equal(protocolStatus(raw).text, want, String(raw));
  assert.equal(statusSortCode("Выпущен"), 15);
  assert.equal(statusSortCode("Аннулирован"), 90);
  assert.equal(statusSortCode("Утверждён"), 15);

  const coded = [
    ["has_prot", "t", "Есть"],
    ["has_prot", "false", "Нет"],
    ["ltp", " 012 ", "Пассажирский"],
    ["w_print", "TRUE", "Распечатан"],
    ["mr", "--", "Не указано"],
    ["door", "7", "7"],
    ["door", "нет", "нет"],
    ["other", "1", "1"],
  ];
  for (const [key, raw, want] of coded) assert.equal(dictionaryText(key, raw), want, `${key}=${raw}`);

  for (const raw of ["2024-03", "03.2024", "3/2024", "март 2024", "2024-03-15"])
    assert.equal(monthText(raw), "Март 2024", raw);
  assert.equal(monthText("мая 2025"), "Май 2025");
  assert.equal(monthText("весна"), "весна");
});

test("document columns, issuable kinds and the protocol id", () => {
  const withZip = { documents: [{ path: "Protocol.zip", kind: "attachment" }] };
  assert.equal(documentColumn(withZip, "protocolDocument").label, "Электронный");
  assert.equal(
    documentColumn({ documents: [{ path: "other.zip", kind: "attachment" }] }, "protocolDocument").label,
    "Файл отсутствует",
  );
  for (const column of ["technicalRecordDocument", "protocolDocument", "actDocument"]) {
    assert.equal(documentColumn({}, column).label, "Нет сведений", column);
  }
  const scans = {
    documents: [
      { path: "akt.pdf", kind: "scan" },
      { path: "Aktn.pdf", kind: "scan" },
      { path: "akt.pdf.sig", kind: "signature", signs: "akt.pdf" },
      { path: "techrecord.xml", kind: "electronic" },
    ],
  };
  const act = documentColumn(scans, "actDocument");
  assert.deepEqual(act.states, ["scan", "signed"]);
  assert.equal(act.label, "Скан, Скан с ЭЦП");
  assert.equal(act.tooltip, "akt.pdf (Скан с ЭЦП)\nAktn.pdf (Скан)");
  assert.equal(documentColumn(scans, "technicalRecordDocument").label, "Электронный");

  assert.equal(issuableKinds({}), null);
  assert.deepEqual([...issuableKinds(scans)].sort(), ["act", "technicalRecord"]);
  assert.deepEqual([...issuableKinds(withZip)], ["protocol"]);
  assert.deepEqual([...issuableKinds({ documents: [{ path: "sub/protocol.pdf", kind: "scan" }] })], []);

  assert.equal(protocolId({ sourceId: 12, protocolFields: [{ key: "id", value: "7" }] }), 12);
  assert.equal(protocolId({ protocolFields: [{ key: "id", value: "7" }] }), 7);
  assert.equal(protocolId({ protocolFields: [{ key: "id", value: "7a" }] }), null);
  assert.equal(protocolId({ sourceId: 0 }), null);
});
