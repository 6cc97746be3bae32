// The archive journal screen in headless Chromium against the test host.
// Scripted runtime: ListArchive answers `sets` Entry records of about 80
// protocol fields each (held until the timer starts). Reported:
//   reply     the held ListArchive answer released -> first painted frame with cells
//   bare      the bare data grid element given the rows the journal drew
//             (same row objects, the same visible columns and size) -> first
//             painted frame with cells, once the page has been idle for 3 s;
//             reply is also given as a multiple of it (target: <= 1.5x)
//   first     a search typed right after the paint -> painted frame (it makes
//             the search texts that the page otherwise makes while idle)
//   keystroke a search typed once the page has been idle for 3 s -> painted
//             frame
//   list      "На уничтожение" chosen -> painted frame
//   values    the value list of "Статус" opens
// Baseline in the same page: the same sets as a plain array of lower-case
// strings (title, number and every field value) filtered for the same text;
// the keystroke is also given as a multiple of it (target: <= 50 ms at
// 20,000 and 50,000 sets).
// VELTRIN_BENCH_PROFILE=<file> writes a CPU profile of the keystroke
// (Chromium's .cpuprofile, readable by the browser's developer tools);
// VELTRIN_BENCH_REPLY_PROFILE=<file> one of the reply window.
// Real App (with a second argument): ListArchive of that many sets seeded
// through the real store (--seed-sets), from the call to the painted grid.
// Run by hand after building the pages and the test host:
//   cd tests/browser && VELTRIN_TESTHOST=../../build/bin/veltrin-testhost \
//     node ../../bench/storage-journal.mjs [sets] [seeded]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { installFakeBackend, launchBrowser, startHost } from "../tests/browser/harness.mjs";

const SETS = Number(process.argv[2] ?? 50000);
const SEEDED = Number(process.argv[3] ?? 0);

const settings = { edition: "archive", fontSize: 14, archiveServer: "https://lab.example", archiveKeyStored: true };

// In the page: Entry records with about 80 protocol fields.
function makeEntries(n) {
  const out = new Array(n);
  for (let i = 0; i < n; i++) {
    const fields = [
      {
        key: "pdate",
        label: "Дата протокола",
        group: "",
        value: `2024-0${(i % 9) + 1}-${String((i % 28) + 1).padStart(2, "0")}`,
      },
      { key: "status", label: "Статус", group: "", value: String([0, 6, 9, 15, 20, 21][i % 6]) },
      { key: "rcid", label: "Заявитель", group: "", value: `ООО Заявитель ${i % 500}` },
      { key: "address", label: "Адрес", group: "", value: `г. Город, ул. Улица, д. ${i % 300}` },
      { key: "ltp", label: "Тип", group: "Оборудование", value: String([12, 13, 14][i % 3]) },
      { key: "mtn", label: "Месяц", group: "Оборудование", value: `2024-0${(i % 9) + 1}` },
    ];
    for (let f = fields.length; f < 80; f++)
      fields.push({ key: `f${f}`, label: `Поле ${f}`, group: `Группа ${f % 5}`, value: `Значение ${i} · ${f}` });
    out[i] = {
      id: `set-${i}`,
      number: `${i}/24`,
      title: `Протокол испытаний ${i}`,
      version: 1,
      sourceId: 100000 + i,
      importedAt: "2024-05-06T11:03:09.123456789Z",
      fileCount: 3,
      protocolFields: fields,
      documents: [
        { path: "protocol.pdf", kind: "electronic", sha256: "ab" },
        { path: "akt.pdf", kind: "scan", sha256: "cd" },
      ],
      retention: i % 4 === 0 ? { until: "2024-01-01", basis: "Приказ", actor: "", updatedAt: "" } : undefined,
    };
  }
  return out;
}

async function scripted(browser, host) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  await page.addInitScript(() =>
    localStorage.setItem("veltrin-storage.grid-columns.v1.archive", JSON.stringify({ status: true })),
  );
  await installFakeBackend(page, {
    getSettings: [{ value: settings }],
    getStatus: [{ value: { state: "ok", message: "Готово.", updatedAt: "1" } }],
    listArchive: [{ hold: true }],
  });
  await page.goto(`${host.url}#archive`);
  await page.waitForFunction(() => window.__fake?.calls("listArchive") === 1);
  await page.evaluate(
    `window.makeEntries = ${makeEntries.toString()}; window.entries = makeEntries(${SETS}); undefined;`,
  ); // nothing sent back
  const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await page.evaluate(`window.painted = ${painted.toString()}`);
  const result = {};
  const replyProfile = process.env.VELTRIN_BENCH_REPLY_PROFILE;
  const replyCdp = replyProfile ? await context.newCDPSession(page) : null;
  if (replyCdp) {
    await replyCdp.send("Profiler.enable");
    await replyCdp.send("Profiler.setSamplingInterval", { interval: 100 });
    await replyCdp.send("Profiler.start");
  }
  result.reply = await page.evaluate(async () => {
    const start = performance.now();
    window.__fake.release("listArchive", { value: window.entries });
    while (!document.querySelector("#workspace revogr-data .rgCell"))
      await new Promise((r) => requestAnimationFrame(r));
    await window.painted();
    return performance.now() - start;
  });
  if (replyCdp) {
    const { profile } = await replyCdp.send("Profiler.stop");
    fs.writeFileSync(replyProfile, JSON.stringify(profile));
    await replyCdp.detach();
  }
  // Bare is measured once the page has been idle for 3 s, so that neither
  // the journal's idle work nor the collection of the reply's garbage lands
  // in its window (they are the page's own cost, not the grid's).
  await new Promise((r) => setTimeout(r, 3000));
  result.bare = await page.evaluate(async () => {
    const screen = window.storagePage.archiveData.screens.journal;
    const shown = screen.grid.handle.element;
    const box = shown.getBoundingClientRect();
    const flat = [];
    const walk = (cols) =>
      cols.forEach((c) =>
        c.children ? walk(c.children) : flat.push({ prop: c.prop, name: c.name, size: c.size, pin: c.pin }),
      );
    walk(shown.columns);
    const rows = screen.rows;
    const host = document.createElement("div");
    host.style.cssText = `position:fixed;left:0;top:0;width:${box.width}px;height:${box.height}px;z-index:10;background:#fff`;
    document.body.append(host);
    const workspace = document.getElementById("workspace");
    workspace.style.visibility = "hidden";
    const el = document.createElement("revo-grid");
    Object.assign(el, {
      readonly: true,
      rowSize: 34,
      resize: true,
      canMoveColumns: true,
      theme: shown.theme,
      hideAttribution: true,
    });
    el.style.height = "100%";
    el.columns = flat;
    host.append(el);
    await window.painted();
    const start = performance.now();
    el.source = rows;
    while (!el.querySelector("revogr-data .rgCell")) await new Promise((r) => requestAnimationFrame(r));
    await window.painted();
    const took = performance.now() - start;
    host.remove();
    workspace.style.visibility = "";
    return took;
  });
  result.baseline = await page.evaluate(() => {
    const plain = window.entries.map((e) =>
      [e.title, e.number, ...e.protocolFields.map((f) => String(f.value))].join("\u0001").toLocaleLowerCase("ru"),
    );
    const start = performance.now();
    window.baselineFound = plain.filter((text) => text.includes("4321/24")).length;
    return performance.now() - start;
  });
  const profiling = process.env.VELTRIN_BENCH_PROFILE;
  let cdp = null;
  if (profiling) {
    cdp = await context.newCDPSession(page);
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
    await cdp.send("Profiler.start");
  }
  const search = (text) =>
    page.evaluate(async (text) => {
      const field = document.querySelector("#workspace input[type=search]");
      const start = performance.now();
      field.value = text;
      field.dispatchEvent(new Event("input", { bubbles: true }));
      await window.painted();
      return performance.now() - start;
    }, text);
  result.first = await search("4321/2");
  await search("");
  await new Promise((r) => setTimeout(r, 3000));
  result.keystroke = await page.evaluate(async () => {
    const search = document.querySelector("#workspace input[type=search]");
    const start = performance.now();
    search.value = "4321/24";
    search.dispatchEvent(new Event("input", { bubbles: true }));
    await window.painted();
    return performance.now() - start;
  });
  if (cdp) {
    const { profile } = await cdp.send("Profiler.stop");
    fs.writeFileSync(profiling, JSON.stringify(profile));
  }
  result.found = await page.evaluate(() => document.querySelector(".card-footer .footer-count").textContent);
  result.list = await page.evaluate(async () => {
    const search = document.querySelector("#workspace input[type=search]");
    search.value = "";
    search.dispatchEvent(new Event("input", { bubbles: true }));
    await window.painted();
    const start = performance.now();
    window.storagePage.batchDialogs.onList("destruction");
    await window.painted();
    return performance.now() - start;
  });
  result.values = await page.evaluate(async () => {
    const button = document.querySelector('revogr-header .grid-head-filter[aria-label^="Фильтр по полю Статус:"]');
    if (!button) return NaN;
    const start = performance.now();
    button.click();
    while (!document.querySelector(".grid-value-list label")) await new Promise((r) => requestAnimationFrame(r));
    await window.painted();
    return performance.now() - start;
  });
  await context.close();
  return result;
}

async function real(browser) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-journal-bench-"));
  const host = await startHost(
    {},
    {
      args: [
        "--storage",
        "archive",
        "--profile",
        path.join(dir, "profile"),
        "--folders",
        JSON.stringify({ programData: path.join(dir, "programdata") }),
        "--seed-sets",
        String(SEEDED),
      ],
    },
  );
  try {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    await page.goto(`${host.url}#archive`);
    await page.locator("#workspace revogr-data .rgCell").first().waitFor({ timeout: 600000 });
    await page.evaluate(
      `window.painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))`,
    );
    const ms = await page.evaluate(async () => {
      const start = performance.now();
      await window.storageBackend.listArchive().then((list) => {
        window.storagePage.archiveData.setEntries(list);
        window.storagePage.archiveData.redrawJournal();
      });
      await window.painted();
      return performance.now() - start;
    });
    await context.close();
    return ms;
  } finally {
    await host.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const host = await startHost({});
const browser = await launchBrowser();
try {
  const r = await scripted(browser, host);
  const ms = (v) => `${v.toFixed(1)} ms`;
  console.log(`archive journal, ${SETS} sets × 80 fields (scripted runtime)`);
  console.log(`  reply      released answer -> painted grid ${ms(r.reply)}`);
  console.log(
    `  bare       the bare grid element given the same rows -> painted ${ms(r.bare)}; reply = ${(r.reply / r.bare).toFixed(1)} × bare (target ≤ 1.5×)`,
  );
  console.log(`  first      a search right after the paint -> painted ${ms(r.first)}`);
  console.log(`  keystroke  quick search "4321/24" -> painted ${ms(r.keystroke)} (${r.found}; target ≤ 50 ms)`);
  console.log(
    `  baseline   a plain array of the same sets' strings filtered for it ${ms(r.baseline)}; keystroke = ${(r.keystroke / r.baseline).toFixed(1)} × baseline`,
  );
  console.log(`  list       "На уничтожение" -> painted ${ms(r.list)}`);
  console.log(`  values     value list of "Статус" opens in ${ms(r.values)}`);
  if (SEEDED > 0)
    console.log(`  real App   ListArchive of ${SEEDED} seeded sets -> painted grid ${ms(await real(browser))}`);
} finally {
  await browser.close();
  await host.close();
}
