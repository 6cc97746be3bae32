// The journal grids' Excel workbook writer (assets/grid-excel.js) in headless
// Chromium on the test host's origin, with 50,000 rows × 20 columns of
// journal-like display values:
//   workbook   buildWorkbook from the rows to the finished ZIP bytes, against
//              compressing the same sheet XML alone (its UTF-8 bytes, given,
//              in one piece, through fflate's deflateSync at the same level;
//              and, for comparison, through CompressionStream) — target ≤ 2×;
//   export     exportWorkbook with a save that takes the Base64 and answers
//              true (the workbook, its Base64, the call);
//   longest    the longest main-thread task while the export ran: the
//              longest gap between two deliveries of a message the page keeps
//              posting to itself (with the median and 90th percentile gap),
//              and the longest "longtask" entry.
// Run by hand after building the pages and the test host:
//   cd tests/browser && VELTRIN_TESTHOST=../../build/bin/veltrin-testhost \
//     node ../../bench/storage-grid-excel.mjs [runs]
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { launchBrowser, startHost } from "../tests/browser/harness.mjs";

const FFLATE = path.resolve(
  path.dirname(fileURLToPath(import.meta.url)),
  "../frontend/node_modules/fflate/esm/browser.js",
);

const RUNS = Number(process.argv[2] ?? 3);

const host = await startHost({});
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  const url = `${host.url}fixture/excel-bench.html`;
  await page.route(url, (route) =>
    route.fulfill({
      contentType: "text/html; charset=utf-8",
      body: `<!doctype html><html><head><script type="module">
        import * as excel from "/assets/grid-excel.js";
        window.excel = excel;
      </script></head><body></body></html>`,
    }),
  );
  // The same fflate the writer bundles, on its own for the baseline.
  await page.route(`${host.url}fixture/fflate.js`, (route) =>
    route.fulfill({ contentType: "text/javascript", body: fs.readFileSync(FFLATE, "utf8") }),
  );
  await page.goto(url);
  await page.waitForFunction(() => window.excel);

  const results = await page.evaluate(async (runs) => {
    const columns = Array.from({ length: 20 }, (_, c) => ({
      name: `Поле ${c + 1}`,
      groups: c < 4 ? [] : c < 12 ? ["Протокол"] : ["Дополнительные"],
    }));
    const statuses = ["В архиве", "Выдан", "Уничтожен", "На хранении"];
    const rows = Array.from({ length: 50000 }, (_, r) =>
      columns.map((_, c) => {
        switch (c % 10) {
          case 0:
            return `${r + 1}/24`;
          case 1:
            return `${String((r % 28) + 1).padStart(2, "0")}.${String((r % 12) + 1).padStart(2, "0")}.2024`;
          case 2:
            return statuses[r % statuses.length];
          case 3:
            return r % 17;
          case 4:
            return `Испытательная лаборатория № ${r % 41}`;
          case 5:
            return r % 3 === 0 ? null : `Пассажирский, категория M${(r % 3) + 1}`;
          case 6:
            return r % 5 === 0;
          case 7:
            return `Заявитель ООО «Ромашка-${r % 997}», г. Екатеринбург`;
          case 8:
            return (r * 7.25) % 10000;
          default:
            return `Примечание ${r % 211}: проверка выполнена, замечаний нет`;
        }
      }),
    );

    // The sheet entry of a workbook, inflated back to its bytes.
    async function sheetBytes(zip) {
      const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
      for (let p = 0; view.getUint32(p, true) === 0x04034b50; ) {
        const size = view.getUint32(p + 18, true);
        const nameLength = view.getUint16(p + 26, true);
        const start = p + 30 + nameLength + view.getUint16(p + 28, true);
        const name = new TextDecoder().decode(zip.subarray(p + 30, p + 30 + nameLength));
        if (name === "xl/worksheets/sheet1.xml") {
          const stream = new Blob([zip.subarray(start, start + size)])
            .stream()
            .pipeThrough(new DecompressionStream("deflate-raw"));
          return new Uint8Array(await new Response(stream).arrayBuffer());
        }
        p = start + size;
      }
      throw new Error("no sheet");
    }

    // Longest gap between deliveries of a self-posted message, and the
    // longest "longtask" entry, while `work` runs.
    async function watched(work) {
      const longTasks = [];
      const start = performance.now();
      const observer = new PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (e.startTime >= start) longTasks.push(e.duration);
      });
      observer.observe({ type: "longtask" });
      let last = start;
      const gaps = [];
      let running = true;
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        const now = performance.now();
        gaps.push(now - last);
        last = now;
        if (running) channel.port2.postMessage(null);
      };
      channel.port2.postMessage(null);
      const value = await work();
      const ms = performance.now() - start;
      running = false;
      await new Promise((resolve) => setTimeout(resolve, 0));
      observer.disconnect();
      gaps.sort((a, b) => a - b);
      return {
        value,
        ms,
        longestGap: gaps.at(-1),
        medianGap: gaps[Math.floor(gaps.length / 2)],
        p90Gap: gaps[Math.floor(gaps.length * 0.9)],
        longestLongTask: longTasks.length ? Math.max(...longTasks) : 0,
      };
    }

    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const { deflateSync } = await import("/fixture/fflate.js");
    const build = [];
    const alone = [];
    const native = [];
    // A first build warms the code up and gives the sheet for the baselines.
    const first = await window.excel.buildWorkbook({ title: "Журнал протоколов", columns, rows });
    const zipSize = first.length;
    const sheet = await sheetBytes(first);
    for (let i = 0; i < runs; i++) {
      let t = performance.now();
      await window.excel.buildWorkbook({ title: "Журнал протоколов", columns, rows });
      build.push(performance.now() - t);
      t = performance.now();
      deflateSync(sheet, { level: 6 });
      alone.push(performance.now() - t);
    }
    let t = performance.now();
    await new Response(new Blob([sheet]).stream().pipeThrough(new CompressionStream("deflate-raw"))).arrayBuffer();
    native.push(performance.now() - t);
    // The fastest run of each: on a shared machine the others mostly measure the neighbours.
    const out = {
      build: Math.min(...build),
      alone: Math.min(...alone),
      native: Math.min(...native),
      medianBuild: median(build),
      medianAlone: median(alone),
      sheetMB: sheet.length / 1e6,
      zipMB: zipSize / 1e6,
    };
    const exported = [];
    for (let i = 0; i < runs; i++) {
      exported.push(
        await watched(() =>
          window.excel.exportWorkbook({
            title: "Журнал протоколов",
            columns,
            rows,
            save: async (name, base64) => base64.length > 0,
          }),
        ),
      );
    }
    out.export = exported;
    return out;
  }, RUNS);

  const r = results;
  console.log(
    `workbook: ${r.build.toFixed(0)} ms; the sheet XML alone through fflate ${r.alone.toFixed(0)} ms ` +
      `(ratio ${(r.build / r.alone).toFixed(2)}×, target ≤ 2×), through CompressionStream ${r.native.toFixed(0)} ms ` +
      `(fastest of ${RUNS}; medians ${r.medianBuild.toFixed(0)} and ${r.medianAlone.toFixed(0)} ms); ` +
      `sheet ${r.sheetMB.toFixed(1)} MB, workbook ${r.zipMB.toFixed(1)} MB`,
  );
  for (const e of results.export) {
    console.log(
      `export with Base64 and save: ${e.ms.toFixed(0)} ms, saved ${e.value}; longest main-thread task ` +
        `${e.longestGap.toFixed(1)} ms (probe gap; median ${e.medianGap.toFixed(1)}, 90th percentile ${e.p90Gap.toFixed(1)}), ` +
        `longest "longtask" entry ${e.longestLongTask.toFixed(1)} ms`,
    );
  }
} finally {
  await browser.close();
  await host.close();
}
