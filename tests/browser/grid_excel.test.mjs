// The journal grids' Excel workbook writer (assets/grid-excel.js) in a
// fixture page on the test host's origin, with a fake save function; each
// workbook is read back by Python's zipfile and XML parser. The last test
// saves through the page's real bridge and the test host's JournalExporter.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, startHost } from "./harness.mjs";

const TOO_LARGE = "Файл Excel больше 32 МиБ. Ограничьте выборку с помощью фильтров.";
const WRITE_FAILED = "Не удалось подготовить выгрузку Excel.";

// Reads a workbook the way an outside consumer would: every part must parse,
// every content-type override and relationship must name a present part;
// cells come back with their type and value ("_xHHHH_" decoded as the
// format says), header cells with their style.
const READER = String.raw`
import json, re, sys, zipfile
import xml.etree.ElementTree as ET
M = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
PR = "{http://schemas.openxmlformats.org/package/2006/relationships}"
CT = "{http://schemas.openxmlformats.org/package/2006/content-types}"
def decoded(s):
    return re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), s)
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = z.namelist()
parsed = {n: ET.fromstring(z.read(n)) for n in names}
missing = []
for o in parsed["[Content_Types].xml"].iter(CT + "Override"):
    if o.get("PartName").lstrip("/") not in names: missing.append(o.get("PartName"))
for rels, base in (("_rels/.rels", ""), ("xl/_rels/workbook.xml.rels", "xl/")):
    for r in parsed[rels].iter(PR + "Relationship"):
        if base + r.get("Target") not in names: missing.append(r.get("Target"))
styles = parsed["xl/styles.xml"]
fonts = styles.find(M + "fonts").findall(M + "font")
fills = styles.find(M + "fills").findall(M + "fill")
borders = styles.find(M + "borders").findall(M + "border")
def style(i):
    xf = styles.find(M + "cellXfs").findall(M + "xf")[i]
    fg = fills[int(xf.get("fillId", 0))].find(M + "patternFill").find(M + "fgColor")
    border = borders[int(xf.get("borderId", 0))]
    align = xf.find(M + "alignment")
    sides = set()
    for side in ("left", "right", "top", "bottom"):
        e = border.find(M + side)
        color = e.find(M + "color") if e is not None else None
        sides.add("%s %s" % (e.get("style") if e is not None else None, color.get("rgb") if color is not None else None))
    return {"bold": fonts[int(xf.get("fontId", 0))].find(M + "b") is not None,
            "fill": fg.get("rgb") if fg is not None else None,
            "align": align.get("horizontal") if align is not None else None,
            "border": sorted(sides)}
sheet = parsed["xl/worksheets/sheet1.xml"]
cells = {}
for c in sheet.iter(M + "c"):
    t = c.get("t")
    v = c.find(M + "v")
    if t == "inlineStr": value = decoded("".join(x.text or "" for x in c.iter(M + "t")))
    elif t == "b": value = v.text == "1"
    elif v is not None: value = float(v.text)
    else: value = None
    cells[c.get("r")] = [t or "n", value, int(c.get("s", 0))]
print(json.dumps({
    "parts": sorted(names),
    "missing": missing,
    "sheets": [s.get("name") for s in parsed["xl/workbook.xml"].iter(M + "sheet")],
    "formulas": sum(len(list(p.iter(M + "f"))) for p in parsed.values()),
    "merges": [m.get("ref") for m in sheet.iter(M + "mergeCell")],
    "headerStyle": style(1),
    "cells": cells,
}))
`;

let dir;
let host;
let browser;
const dialogPath = () => path.join(dir, "выгрузка.xlsx");

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-grid-excel-"));
  const profile = path.join(dir, "profile");
  fs.mkdirSync(profile);
  host = await startHost({}, { args: ["--storage", "archive", "--profile", profile, "--dialog-path", dialogPath()] });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

function readWorkbook(bytes) {
  const file = path.join(dir, `read-${process.hrtime.bigint()}.xlsx`);
  fs.writeFileSync(file, bytes);
  try {
    return JSON.parse(execFileSync("python3", ["-c", READER, file], { encoding: "utf8", maxBuffer: 1 << 28 }));
  } finally {
    fs.rmSync(file, { force: true });
  }
}

// A fixture page with the writer on window.excel and a save function that
// records its calls on window.saved and answers window.saveAnswer.
async function openFixture() {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  const url = `${host.url}fixture/excel.html`;
  await page.route(url, (route) =>
    route.fulfill({
      contentType: "text/html; charset=utf-8",
      body: `<!doctype html><html><head><script type="module">
        import * as excel from "/assets/grid-excel.js";
        window.saved = [];
        window.saveAnswer = true;
        window.fakeSave = async (fileName, base64) => {
          window.saved.push({ fileName, base64 });
          return window.saveAnswer;
        };
        window.excel = excel;
      </script></head><body></body></html>`,
    }),
  );
  await page.goto(url);
  await page.waitForFunction(() => window.excel);
  return { page, context, errors };
}

// Exports in the page with the fake save; gives the result (or the error
// text) and the saved calls.
function exportInPage(page, spec) {
  return page.evaluate(async (spec) => {
    window.saved = [];
    try {
      const result = await window.excel.exportWorkbook({ ...spec, save: window.fakeSave });
      return { result, saved: window.saved };
    } catch (err) {
      return { error: err.message, saved: window.saved };
    }
  }, spec);
}

const LONG_TITLE = "Журнал протоколов лаборатории за 2024 г."; // 40 characters

test("a workbook reads back: parts, header style, merged group headers, text that stays text, typed cells", async () => {
  const { page, context, errors } = await openFixture();
  try {
    const columns = [
      { name: "Номер", groups: [] },
      { name: "Дата", groups: ["Протокол", "Даты"] },
      { name: "Выдан", groups: ["Протокол", "Даты"] },
      { name: "Статус", groups: ["Протокол"] },
      { name: "Файлы", groups: ["Дополнительные"] },
      { name: "<b>Заголовок</b>", groups: ["Дополнительные"] },
    ];
    const long = "д".repeat(40000);
    // [written, read back as [type, value]]
    const cases = [
      ["=SUM(A1)", ["inlineStr", "=SUM(A1)"]],
      ["+1", ["inlineStr", "+1"]],
      ["-1", ["inlineStr", "-1"]],
      ["@x", ["inlineStr", "@x"]],
      [42, ["n", 42]],
      [-3.25, ["n", -3.25]],
      [true, ["b", true]],
      [false, ["b", false]],
      ["a\x01b\x1fc\x0bd", ["inlineStr", "a\x01b\x1fc\x0bd"]],
      ["literal _x0041_ and _x005F_ stay", ["inlineStr", "literal _x0041_ and _x005F_ stay"]],
      ["tab\there\r\nCR and LF", ["inlineStr", "tab\there\r\nCR and LF"]],
      ["  blanks around  ", ["inlineStr", "  blanks around  "]],
      ['<img src=x onerror=alert(1)> & "q"', ["inlineStr", '<img src=x onerror=alert(1)> & "q"']],
      [long, ["inlineStr", "д".repeat(32767)]],
      [`${"я".repeat(32766)}😀`, ["inlineStr", "я".repeat(32766)]],
    ];
    const empties = [null, "", Number.NaN, Number.POSITIVE_INFINITY, { text: "x" }, undefined];
    const values = [...cases.map(([v]) => v), ...empties];
    const rows = [];
    for (let i = 0; i < values.length; i += columns.length) {
      rows.push(values.slice(i, i + columns.length));
    }
    const outcome = await page.evaluate(
      async ({ columns, rows }) => {
        // NaN, Infinity and undefined arrive as themselves.
        if (!Number.isNaN(rows[2][5]) || !(2 in rows[3])) throw new Error("values changed on the way");
        window.saved = [];
        const result = await window.excel.exportWorkbook({
          title: "Журнал протоколов лаборатории за 2024 г.",
          columns,
          rows,
          save: window.fakeSave,
        });
        return { result, saved: window.saved };
      },
      { columns, rows },
    );

    assert.equal(outcome.result, true);
    assert.equal(outcome.saved.length, 1);
    const now = new Date();
    const today = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, "0")}-${String(now.getDate()).padStart(2, "0")}`;
    assert.equal(outcome.saved[0].fileName, `${LONG_TITLE.replace(/ /g, "_")}_${today}.xlsx`);

    const book = readWorkbook(Buffer.from(outcome.saved[0].base64, "base64"));
    assert.deepEqual(book.parts, [
      "[Content_Types].xml",
      "_rels/.rels",
      "xl/_rels/workbook.xml.rels",
      "xl/styles.xml",
      "xl/workbook.xml",
      "xl/worksheets/sheet1.xml",
    ]);
    assert.deepEqual(book.missing, []);
    assert.deepEqual(book.sheets, [LONG_TITLE.slice(0, 31)]);
    assert.equal(book.sheets[0].length, 31);
    assert.equal(book.formulas, 0);
    assert.deepEqual(book.headerStyle, {
      bold: true,
      fill: "FFE8EEF9",
      align: "center",
      border: ["thin FFB0BEC5"],
    });

    // Three header rows: "Протокол" over B..D, "Даты" over B..C, "Дополнительные" over E..F;
    // "Номер" spans all three rows, "Статус" and the two extra columns the lower two.
    assert.deepEqual(book.merges.sort(), ["A1:A3", "B1:D1", "B2:C2", "D2:D3", "E1:F1", "E2:E3", "F2:F3"].sort());
    const header = (ref) => book.cells[ref];
    assert.deepEqual(header("A1"), ["inlineStr", "Номер", 1]);
    assert.deepEqual(header("B1"), ["inlineStr", "Протокол", 1]);
    assert.deepEqual(header("C1"), ["n", null, 1], "a cell under a merge keeps the header style");
    assert.deepEqual(header("B2"), ["inlineStr", "Даты", 1]);
    assert.deepEqual(header("B3"), ["inlineStr", "Дата", 1]);
    assert.deepEqual(header("D2"), ["inlineStr", "Статус", 1]);
    assert.deepEqual(header("E1"), ["inlineStr", "Дополнительные", 1]);
    assert.deepEqual(header("F2"), ["inlineStr", "<b>Заголовок</b>", 1]);

    const letters = "ABCDEF";
    const refOf = (i) => `${letters[i % columns.length]}${4 + Math.floor(i / columns.length)}`;
    cases.forEach(([written, want], i) => {
      const cell = book.cells[refOf(i)];
      assert.ok(cell, `cell for ${JSON.stringify(written).slice(0, 40)}`);
      assert.deepEqual(cell.slice(0, 2), want, `cell for ${JSON.stringify(written).slice(0, 40)}`);
      assert.equal(cell[2], 0);
    });
    empties.forEach((_, j) => assert.equal(book.cells[refOf(cases.length + j)], undefined, `empty value ${j}`));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("sheet and file names from the title", async () => {
  const { page, context } = await openFixture();
  try {
    // [title, sheet name, file name on 2024-03-05 (local)]
    const cases = [
      ["Журнал протоколов", "Журнал протоколов", "Журнал_протоколов_2024-03-05.xlsx"],
      [LONG_TITLE, LONG_TITLE.slice(0, 31), `${LONG_TITLE.replace(/ /g, "_")}_2024-03-05.xlsx`],
      ["[]:*?/\\", "Журнал", "[]_2024-03-05.xlsx"],
      ['\\/:*?"<>|\x01', '"<>|', "Журнал_2024-03-05.xlsx"],
      ["", "Журнал", "Журнал_2024-03-05.xlsx"],
      ["  События:\tвыдача /  акты\x7f ", "События выдача акты", "Событиявыдача_акты_2024-03-05.xlsx"],
      ["а".repeat(100), "а".repeat(31), `${"а".repeat(92)}_2024-03-05.xlsx`],
      ["原".repeat(100), "原".repeat(31), `${"原".repeat(79)}_2024-03-05.xlsx`],
    ];
    const got = await page.evaluate(
      (titles) => {
        const day = new Date(2024, 2, 5, 23, 59);
        return titles.map((t) => [window.excel.sheetName(t), window.excel.workbookFileName(t, day)]);
      },
      cases.map(([t]) => t),
    );
    cases.forEach(([title, sheet, file], i) => assert.deepEqual(got[i], [sheet, file], JSON.stringify(title)));
    // The service's limit on the suggested name holds for any title.
    assert.ok(Buffer.byteLength(got.at(-1)[1]) <= 255);
  } finally {
    await context.close();
  }
});

test("the save's answer is the result; without a save function the workbook is downloaded", async () => {
  const { page, context, errors } = await openFixture();
  try {
    const spec = { title: "События", columns: [{ name: "Операция", groups: [] }], rows: [["Выдача"], [7]] };
    await page.evaluate(() => (window.saveAnswer = false));
    const cancelled = await exportInPage(page, spec);
    assert.equal(cancelled.result, false);
    assert.equal(cancelled.saved.length, 1);

    const [download, result] = await Promise.all([
      page.waitForEvent("download"),
      page.evaluate((spec) => window.excel.exportWorkbook(spec), spec),
    ]);
    assert.equal(result, true);
    assert.match(download.suggestedFilename(), /^События_\d{4}-\d{2}-\d{2}\.xlsx$/);
    const book = readWorkbook(fs.readFileSync(await download.path()));
    assert.deepEqual(book.cells.A2, ["inlineStr", "Выдача", 0]);
    assert.deepEqual(book.cells.A3, ["n", 7, 0]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a sheet deflated in many pieces reads back whole", async () => {
  const { page, context } = await openFixture();
  try {
    const text = (i) => (i % 1000 === 999 ? "ж".repeat(40000) : `Протокол ${i % 37} _x0001_ \x02 =A${i}`);
    const outcome = await page.evaluate(async (source) => {
      const text = new Function("i", `return (${source})(i)`);
      const rows = Array.from({ length: 6000 }, (_, i) => [i, text(i)]);
      window.saved = [];
      const result = await window.excel.exportWorkbook({
        title: "Журнал",
        columns: [
          { name: "Номер", groups: ["Протокол"] },
          { name: "Текст", groups: [] },
        ],
        rows,
        save: window.fakeSave,
      });
      return { result, base64: window.saved[0].base64 };
    }, text.toString());
    assert.equal(outcome.result, true);
    const book = readWorkbook(Buffer.from(outcome.base64, "base64"));
    assert.equal(Object.keys(book.cells).length, 4 + 2 * 6000);
    for (const i of [0, 998, 999, 1000, 5999]) {
      assert.deepEqual(book.cells[`A${i + 3}`], ["n", i, 0]);
      assert.deepEqual(book.cells[`B${i + 3}`], ["inlineStr", text(i).slice(0, 32767), 0], `row ${i}`);
    }
  } finally {
    await context.close();
  }
});

test("over 32 MiB: the size text and no save; a writer failure: its own text and no save", async () => {
  const { page, context } = await openFixture();
  try {
    // Random text in the three-byte range barely compresses: ~60 MB of sheet.
    const tooLarge = await page.evaluate(async () => {
      const cell = () => {
        const units = crypto.getRandomValues(new Uint16Array(32767));
        for (let i = 0; i < units.length; i++) {
          units[i] |= 0x800;
          if (units[i] >= 0xd800 && units[i] <= 0xdfff) units[i] ^= 0x4000;
        }
        let text = "";
        for (let i = 0; i < units.length; i += 4096) text += String.fromCharCode(...units.subarray(i, i + 4096));
        return text;
      };
      const rows = Array.from({ length: 600 }, () => [cell()]);
      window.saved = [];
      try {
        await window.excel.exportWorkbook({
          title: "Журнал",
          columns: [{ name: "Текст", groups: [] }],
          rows,
          save: window.fakeSave,
        });
        return { saved: window.saved.length };
      } catch (err) {
        return { error: err.message, saved: window.saved.length };
      }
    });
    assert.deepEqual(tooLarge, { error: TOO_LARGE, saved: 0 });

    const failed = await exportInPage(page, {
      title: "Журнал",
      columns: [{ name: "Номер", groups: [] }],
      rows: [[1], null],
    });
    assert.deepEqual(failed, { error: WRITE_FAILED, saved: [] });
  } finally {
    await context.close();
  }
});

test("a 50,000-row export gives the event loop back while it runs", async () => {
  const { page, context } = await openFixture();
  try {
    const outcome = await page.evaluate(async () => {
      const columns = Array.from({ length: 20 }, (_, c) => ({ name: `Поле ${c}`, groups: [] }));
      const rows = Array.from({ length: 50000 }, (_, r) =>
        columns.map((_, c) => (c % 4 === 0 ? r * 10 + c : `Значение ${r % 313} · ${c}`)),
      );
      // A message posted now and re-posted from each delivery counts the
      // times other tasks got to run before the export finished.
      let turns = 0;
      let running = true;
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        turns++;
        if (running) channel.port2.postMessage(null);
      };
      channel.port2.postMessage(null);
      const result = await window.excel.exportWorkbook({ title: "Журнал", columns, rows, save: window.fakeSave });
      running = false;
      return { result, turns, size: window.saved[0].base64.length };
    });
    assert.equal(outcome.result, true);
    assert.ok(outcome.turns > 20, `the page ran other tasks ${outcome.turns} times during the export`);
  } finally {
    await context.close();
  }
});

test("from the storage page through the bridge and JournalExporter: the chosen file is written and opens", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  try {
    await page.goto(host.url);
    await page.waitForFunction(() => window.storageBackend?.saveJournalExcel);
    // The page's own content policy applies to the writer's module.
    const result = await page.evaluate(async () => {
      const excel = await import("/assets/grid-excel.js");
      return excel.exportWorkbook({
        title: "Журнал протоколов",
        columns: [
          { name: "Номер", groups: ["Протокол"] },
          { name: "Файлов", groups: [] },
        ],
        rows: [
          ["=1+1", 3],
          ["12/24", 0],
        ],
        save: (fileName, base64) => window.storageBackend.saveJournalExcel(fileName, base64),
      });
    });
    assert.equal(result, true);
    const book = readWorkbook(fs.readFileSync(dialogPath()));
    assert.deepEqual(book.cells.A3, ["inlineStr", "=1+1", 0]);
    assert.deepEqual(book.cells.B4, ["n", 0, 0]);
    assert.deepEqual(
      fs.readdirSync(dir).filter((f) => f.startsWith(".veltrin-excel-")),
      [],
    );
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
