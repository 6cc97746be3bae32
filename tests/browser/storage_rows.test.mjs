// Rows and quick search of the archive journal and the events screen, run
// directly under node.
import assert from "node:assert/strict";
import { test } from "node:test";

import { categoryOf, eventModel, filterRows, operation, problemRows } from "../../frontend/src/storage/event_rows.js";
import {
  completeColumns,
  journalColumns,
  journalModel,
  prepareSearch,
  selectionName,
  setLabel,
  visibleRows,
} from "../../frontend/src/storage/journal_rows.js";

const entry = (id, number, extra = {}) => ({
  id,
  number,
  title: `Протокол ${number}`,
  version: 1,
  importedAt: "2026-02-03T10:00:00Z",
  fileCount: 3,
  ...extra,
});

test("the quick search finds dates in both spellings and ignores the case", () => {
  const list = [
    entry("a", "П-1", {
      protocolFields: [
        { key: "pdate", label: "Дата", value: "2025-11-20" },
        { key: "ltp", label: "Тип", value: "12" },
        { key: "id", label: "ID", value: "777" },
        { key: "mtn", label: "Месяц", value: "март 2024" },
      ],
    }),
    entry("b", "П-2", { importedAt: "2026-05-06T10:00:00Z", title: "Лифт ЖИЛОГО дома" }),
  ];
  const model = journalModel(list);
  const ids = (search) => visibleRows(model, { search }).map((r) => r.id);
  const cases = [
    ["03.02.2026", ["a"]],
    ["2026-02-03", ["a"]],
    ["20.11.2025", ["a"]],
    ["2025-11-20", ["a"]],
    ["жилого", ["b"]],
    ["ПАССАЖИР", ["a"], "dictionary text"],
    ["2024-03", ["a"], "month as year-month"],
    ["777", ["a"], "the protocol id column"],
    ["  ", ["a", "b"]],
    ["п-2", ["b"]],
    ["нет такого", []],
  ];
  for (const [search, want, why] of cases) assert.deepEqual(ids(search), want, why ?? search);
  assert.equal(journalModel(list), model, "built once per list");
});

test("rows: duplicate numbers, protocol field columns and their groups", () => {
  const list = [
    entry("a", "7", {
      version: 1,
      sourceId: 55,
      protocolFields: [{ key: "has_prot", label: "Протокол есть", group: "Файлы", value: "t" }],
    }),
    entry("b", "7", {
      version: 2,
      protocolFields: [
        { key: "title", label: "Название", value: "x" },
        { key: "x1", label: "Название протокола", value: "y" },
        { key: "note", label: "", value: { a: 1 } },
      ],
    }),
    entry("c", "8"),
  ];
  const model = journalModel(list);
  assert.deepEqual(model.rows.map(selectionName), [
    "Выбрать протокол 7, версия 1, ID 55",
    "Выбрать протокол 7, версия 2",
    "Выбрать протокол 8",
  ]);
  assert.equal(model.rows[0]["protocol:has_prot"], "Есть");
  assert.equal(model.rows[1]["protocol:note"], '{\n  "a": 1\n}');
  const groups = model.columns.slice(11);
  assert.deepEqual(
    groups.map((g) => [g.name, g.defaultVisible, g.children.map((c) => [c.prop, c.name, c.size])]),
    [
      ["Файлы", false, [["protocol:has_prot", "Протокол есть", 143]]],
      ["Общие сведения", false, [["protocol:note", "note", 180]]],
    ],
  );
  assert.equal(setLabel(list[0]), "7 (версия 1, ID 55)");
  assert.equal(setLabel(list[2]), "8 (версия 1)");
  const docs = journalColumns([], { archiveProtocol: false, archiveAct: true }).find((c) => c.name === "Файлы");
  assert.deepEqual(
    docs.children.map((c) => c.prop),
    ["technicalRecordDocument", "actDocument"],
  );
});

test("the open lists: unsigned scans and sets past their retention day", () => {
  const list = [
    entry("signed", "1", {
      documents: [
        { path: "akt.pdf", kind: "scan" },
        { path: "akt.sig", kind: "signature", signs: "akt.pdf" },
      ],
      retention: { until: "2026-06-30" },
    }),
    entry("unsigned", "2", { documents: [{ path: "akt.pdf", kind: "scan" }], retention: { until: "2026-07-01" } }),
    entry("none", "3"),
  ];
  const model = journalModel(list);
  const now = new Date(2026, 6, 1, 12);
  assert.deepEqual(
    visibleRows(model, { list: "signing", now }).map((r) => r.id),
    ["unsigned"],
  );
  assert.deepEqual(
    visibleRows(model, { list: "destruction", now }).map((r) => r.id),
    ["signed"],
  );
});

test("the search finds a text at any occurrence of its rarest character", () => {
  const sets = [
    entry("a", "1/2", { title: "4/3, 21/2, 4321/24" }),
    entry("b", "4321/2", { title: "321/24 4321 /24" }),
    ...Array.from({ length: 40 }, (_, i) =>
      entry(`n${i}`, `${i}`, { title: "4321 4321 4321 4321 4321 4321 4321 4321 4321" }),
    ),
  ];
  const model = journalModel(sets);
  const ids = (search) =>
    visibleRows(model, { search })
      .map((r) => r.id)
      .filter((id) => !id.startsWith("n"));
  for (const [search, want] of [
    ["4321/24", ["a"]],
    ["/24", ["a", "b"]],
    ["1/2", ["a", "b"]],
    ["4321 /2", ["b"]],
    ["3, 2", ["a"]],
  ]) {
    assert.deepEqual(ids(search), want, search);
  }
  assert.equal(visibleRows(model, { search: "4321 4321" }).length, 40);
});

test("typing on narrows the last result and finds what a fresh search finds", () => {
  const list = [
    entry("a", "П-12", { retention: { until: "2026-06-30" } }),
    entry("b", "П-123", { documents: [{ path: "akt.pdf", kind: "scan" }] }),
    entry("c", "Р-12", { retention: { until: "2026-06-30" } }),
    entry("d", "П-2"),
  ];
  const model = journalModel(list);
  const lastDay = new Date(2026, 5, 30, 23);
  const dayAfter = new Date(2026, 6, 1, 1);
  const steps = [
    ["", "п", lastDay],
    ["", "п-1", lastDay],
    ["", "п-12", lastDay],
    ["", "п-1", lastDay],
    ["signing", "п-12", lastDay],
    ["", "п-123", lastDay],
    ["destruction", "12", lastDay],
    ["destruction", "12", dayAfter],
    ["destruction", "-12", dayAfter],
  ];
  for (const [listName, search, now] of steps) {
    const fresh = journalModel([...list]);
    const want = visibleRows(fresh, { list: listName, search, now }).map((r) => r.id);
    assert.deepEqual(
      visibleRows(model, { list: listName, search, now }).map((r) => r.id),
      want,
      `${listName} ${search} ${now.getDate()}`,
    );
  }
  assert.deepEqual(
    visibleRows(model, { list: "destruction", search: "-12", now: dayAfter }).map((r) => r.id),
    ["a", "c"],
  );
});

test("search texts are made while idle, a slice at a time; a search before they are all made finds every set", () => {
  const list = [];
  for (let i = 0; i < 1000; i++)
    list.push(
      entry(`s${i}`, `П-${i}`, { protocolFields: [{ key: "rcid", label: "Заявитель", value: `Заявитель ${i}` }] }),
    );
  const model = journalModel(list);
  assert.equal(model.haystacks, null, "nothing is made to draw the list");
  // Idle periods run when the test says: each has 5 units of time, and
  // making texts takes one unit per look at the clock.
  const idle = [];
  prepareSearch(model, (fn) => idle.push(fn));
  prepareSearch(model, (fn) => idle.push(fn));
  assert.equal(idle.length, 1, "scheduled once per model");
  let left = 5;
  idle.shift()({ timeRemaining: () => left-- });
  assert.ok(model.search.made > 0 && model.search.made < list.length, `${model.search.made} made`);
  assert.equal(idle.length, 1, "the rest waits for the next idle period");
  // A search now makes the rest at once and finds sets from both parts.
  assert.deepEqual(
    visibleRows(model, { search: "заявитель 99" }).map((r) => r.id),
    ["s99", ...Array.from({ length: 10 }, (_, k) => `s${990 + k}`)],
  );
  assert.equal(model.haystacks.length, list.length);
  idle.shift()({ timeRemaining: () => 50 });
  assert.equal(idle.length, 0, "nothing left to schedule");
  assert.equal(model.haystacks.length, list.length);
});

test("a long list is drawn with its first sets' columns; a field found later gives it a new model", () => {
  const list = [];
  for (let i = 0; i < 5000; i++) {
    const protocolFields = [{ key: "rcid", label: "Заявитель", value: `Заявитель ${i}` }];
    if (i === 4321) protocolFields.push({ key: "late", label: "Позднее поле", group: "Прочее", value: "есть" });
    list.push(entry(`s${i}`, `П-${i}`, { protocolFields }));
  }
  const first = journalModel(list);
  const props = (model) => model.columns.flatMap((c) => (c.children ?? [c]).map((x) => x.prop));
  assert.ok(!props(first).includes("protocol:late"));
  const idle = [];
  let changed = 0;
  completeColumns(
    list,
    first,
    () => changed++,
    (fn) => idle.push(fn),
  );
  while (idle.length) idle.shift()({ timeRemaining: () => 50 });
  assert.equal(changed, 1);
  const full = journalModel(list);
  assert.notEqual(full, first);
  assert.deepEqual(
    props(full),
    journalColumns(list).flatMap((c) => (c.children ?? [c]).map((x) => x.prop)),
  );
  assert.equal(full.rows[4321]["protocol:late"], "есть");
  assert.equal(full.rows[0]["protocol:late"], "");
  // Nothing new: the model stays.
  const same = [...list.slice(0, 4321), ...list.slice(4322)];
  const kept = journalModel(same);
  completeColumns(
    same,
    kept,
    () => changed++,
    (fn) => idle.push(fn),
  );
  while (idle.length) idle.shift()({ timeRemaining: () => 50 });
  assert.equal(changed, 1);
  assert.equal(journalModel(same), kept);
});

test("events: categories, labels, documents and order", () => {
  const cases = [
    ["ISSUE-DELIVERED", "issue", "Передача подтверждена", "good"],
    ["import", "receipt", "Приём", "good"],
    ["Прием", "receipt", "Приём", "good"],
    ["destroyed", "destruction", "Комплект уничтожен", "error"],
    ["archive_destroy", "destruction", "Уничтожение", "error"],
    ["issue", "issue", "Выдача", "info"],
    ["mystery", "", "mystery", ""],
  ];
  for (const [kind, category, label, tone] of cases) {
    assert.equal(categoryOf(kind), category, kind);
    assert.deepEqual(operation(kind), { label, tone }, kind);
  }
  const events = [
    { kind: "mystery", at: "2026-01-01T00:00:00Z", detail: "" },
    { kind: "export", at: "2026-01-03T00:00:00.123456789Z", detail: "Копия", issueDocuments: ["act", "protocol"] },
    { kind: "ISSUE-DELIVERED", at: "02.01.2026", detail: "<img src=x onerror=alert(1)>" },
  ];
  const all = eventModel(events, "all").rows;
  assert.deepEqual(
    all.map((r) => r.kind),
    ["Сохранена копия", "Передача подтверждена", "mystery"],
  );
  assert.equal(all[0].detail, "Копия · Протокол, Акт");
  assert.equal(all[2].detail, "Нет сведений");
  assert.deepEqual(
    eventModel(events, "issue").rows.map((r) => r.kind),
    ["Сохранена копия", "Передача подтверждена"],
  );
  assert.equal(filterRows(eventModel(events, "all"), "КОПИЯ").length, 1);
  assert.deepEqual(problemRows([{ number: "5", version: 2, id: "x", message: "" }]).rows[0], {
    number: "5",
    version: "2",
    id: "x",
    message: "Нет сведений",
  });
  // A damaged set of the local archive that no register row names.
  assert.deepEqual(problemRows([{ id: 0, version: 0, number: "", message: "комплект повреждён" }]).rows[0], {
    number: "",
    version: "",
    id: "",
    message: "комплект повреждён",
  });
});
