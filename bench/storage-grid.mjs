// The journal grid layer against the bare data grid element on the same
// page shape (50,000 rows × 80 columns), in headless Chromium against the
// test host. Each side runs in a fresh page; reported per side:
//   paint    rows given -> first painted frame with cells
//   heap     JS heap after load (after a forced garbage collection)
//   sort     click on a header -> painted sorted frame
//   rows     a new row set given to the live grid (what a quick-search
//            keystroke does) -> painted frame
//   scroll   ten screens scrolled, the longest task seen (target: <= 50 ms)
//   list     (layer only) the value list of a 50,000-row column opens
// Targets: paint and heap <= 1.5x bare, sort <= 2x, rows <= 2x and < 100 ms.
// Run by hand after building the pages and the test host:
//   cd tests/browser && VELTRIN_TESTHOST=../../build/bin/veltrin-testhost \
//     node ../../bench/storage-grid.mjs [rows] [columns]
import { launchBrowser, startHost } from "../tests/browser/harness.mjs";

const ROWS = Number(process.argv[2] ?? 50000);
const COLUMNS = Number(process.argv[3] ?? 80);

const FIXTURE = `<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/assets/shared.css">
<script type="module">
  import * as grid from "/assets/grid.js";
  window.grid = grid;
</script></head><body><div id="outlet" style="height:700px;width:1400px"></div></body></html>`;

// In the page: the rows and columns of the run, built once per page.
function pageSetup({ rows, cols }) {
  const statuses = ["Новый", "Черновик", "В работе", "Утвержден", "Отправлен", "Опубликован"];
  window.makeRows = (salt) => {
    const out = new Array(rows);
    for (let i = 0; i < rows; i++) {
      const row = {
        id: i + 1,
        c0: String(rows - i),
        c1: `${String((i % 28) + 1).padStart(2, "0")}.0${(i % 9) + 1}.2024`,
        c2: statuses[i % 6],
      };
      for (let c = 3; c < cols; c++) row[`c${c}`] = `${salt}Значение ${i} · ${c}`;
      out[i] = row;
    }
    return out;
  };
  window.columnDefs = () => {
    const defs = [];
    for (let c = 0; c < cols; c++) defs.push({ prop: `c${c}`, name: `Столбец ${c}`, size: 120 });
    defs[1].journalDate = true;
    defs[2].protocolStatus = true;
    return defs;
  };
  window.painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  window.cellsDrawn = async () => {
    while (!document.querySelector("revogr-data .rgCell")) await new Promise((r) => requestAnimationFrame(r));
    await window.painted();
  };
  window.longest = 0;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.longest = Math.max(window.longest, entry.duration);
  }).observe({ entryTypes: ["longtask"] });
}

async function heap(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  await cdp.detach();
  return usedSize;
}

async function openPage(browser, host) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 800 } });
  const page = await context.newPage();
  const url = `${host.url}fixture/grid-bench.html`;
  await page.route(url, (route) => route.fulfill({ contentType: "text/html; charset=utf-8", body: FIXTURE }));
  await page.goto(url);
  await page.waitForFunction(() => window.grid);
  await page.evaluate(pageSetup, { rows: ROWS, cols: COLUMNS });
  await page.evaluate(() => window.grid.registerGridElements());
  return { page, context };
}

async function runSide(browser, host, side) {
  const { page, context } = await openPage(browser, host);
  const result = {};
  result.paint = await page.evaluate(async (side) => {
    const rows = window.makeRows("");
    const start = performance.now();
    if (side === "layer") {
      window.handle = window.grid.mountGrid(document.getElementById("outlet"), {
        key: "events:general",
        title: "Сравнение",
        columns: window.columnDefs(),
        rows,
      });
    } else {
      const el = document.createElement("revo-grid");
      Object.assign(el, {
        readonly: true,
        rowSize: 34,
        resize: true,
        canMoveColumns: true,
        theme: "compact",
        hideAttribution: true,
      });
      el.columns = window.columnDefs().map((d) => ({ prop: d.prop, name: d.name, size: d.size, sortable: true }));
      el.source = rows;
      el.style.height = "650px";
      document.getElementById("outlet").append(el);
      window.bare = el;
    }
    await window.cellsDrawn();
    return performance.now() - start;
  }, side);
  result.heap = await heap(page);

  result.sort = await page.evaluate(async () => {
    const title = [...document.querySelectorAll("revogr-header .rgHeaderCell")].find((n) =>
      n.textContent.includes("Столбец 0"),
    );
    const target = title.querySelector(".grid-head-title") ?? title;
    const grid = document.querySelector("revo-grid");
    const done = new Promise((resolve) => grid.addEventListener("aftersortingapply", resolve, { once: true }));
    const start = performance.now();
    target.click();
    await done;
    await window.painted();
    return performance.now() - start;
  });

  result.rows = await page.evaluate(async (side) => {
    const rows = window.makeRows("н");
    const grid = document.querySelector("revo-grid");
    const set = new Promise((resolve) => grid.addEventListener("aftersourceset", resolve, { once: true }));
    const start = performance.now();
    if (side === "layer") window.handle.update({ rows });
    else window.bare.source = rows;
    await set;
    await window.painted();
    const took = performance.now() - start;
    await new Promise((r) => setTimeout(r, 1000));
    return took;
  }, side);

  result.scroll = await page.evaluate(async () => {
    window.longest = 0;
    const scroller = document.querySelector("revogr-scroll-virtual.vertical");
    for (let i = 1; i <= 10; i++) {
      scroller.scrollTop = i * 650;
      scroller.dispatchEvent(new Event("scroll"));
      await window.painted();
    }
    await new Promise((r) => setTimeout(r, 100));
    if (scroller.scrollTop < 9 * 650) throw new Error(`the grid did not scroll (${scroller.scrollTop})`);
    return window.longest;
  });

  if (side === "layer") {
    result.list = await page.evaluate(async () => {
      const button = document.querySelector('revogr-header .grid-head-filter[aria-label^="Фильтр по полю Столбец 2:"]');
      const start = performance.now();
      button.click();
      while (!document.querySelector(".grid-value-list label")) await new Promise((r) => requestAnimationFrame(r));
      await window.painted();
      return performance.now() - start;
    });
  }
  await context.close();
  return result;
}

const host = await startHost({});
const browser = await launchBrowser();
try {
  const bare = await runSide(browser, host, "bare");
  const layer = await runSide(browser, host, "layer");
  const ms = (v) => `${v.toFixed(1)} ms`;
  const mb = (v) => `${(v / 1048576).toFixed(1)} MiB`;
  console.log(`storage grid, ${ROWS} rows × ${COLUMNS} columns`);
  console.log(
    `  paint   bare ${ms(bare.paint)}  layer ${ms(layer.paint)}  (${(layer.paint / bare.paint).toFixed(2)}×, target ≤ 1.5×)`,
  );
  console.log(
    `  heap    bare ${mb(bare.heap)}  layer ${mb(layer.heap)}  (${(layer.heap / bare.heap).toFixed(2)}×, target ≤ 1.5×)`,
  );
  console.log(
    `  sort    bare ${ms(bare.sort)}  layer ${ms(layer.sort)}  (${(layer.sort / bare.sort).toFixed(2)}×, target ≤ 2×)`,
  );
  console.log(
    `  rows    bare ${ms(bare.rows)}  layer ${ms(layer.rows)}  (${(layer.rows / bare.rows).toFixed(2)}×, target ≤ 2× and < 100 ms)`,
  );
  console.log(`  scroll  longest task: bare ${ms(bare.scroll)}  layer ${ms(layer.scroll)}  (target ≤ 50 ms)`);
  console.log(`  list    value list of ${ROWS} rows opens in ${ms(layer.list)}`);
} finally {
  await browser.close();
  await host.close();
}
