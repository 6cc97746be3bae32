// The quillon page's handling of one state poll, in headless Chromium against
// the test host, with a scripted journal of 200 and of 10,000 entries:
//   unchanged   the answer repeats the last one: from the answer's JSON.parse
//               to the end of the redraw (no task in between), against a bare
//               JSON.parse of the same text in the same page (target: ≤ 2×,
//               no row rebuilt);
//   one-changed one entry's text differs: the same span, and how many rows
//               were rebuilt (target: 1).
// Run by hand after building the pages and the test host:
//   cd tests/browser && VELTRIN_TESTHOST=../../build/bin/veltrin-testhost \
//     node ../../bench/quillon_page_bench.mjs [polls]
import { answerCalls, launchBrowser, startHost } from "../tests/browser/harness.mjs";

const POLLS = Number(process.argv[2] ?? 10);

function entries(n, changed = -1) {
  return Array.from({ length: n }, (_, i) => ({
    id: `OPERATIONID0123456789ABCD:${100000 + i}`,
    command: "sendProt",
    server: "https://lab.example.ru",
    lab: "Испытательный центр",
    text:
      i === changed
        ? `Изменено ${Date.now()}`
        : `ФГИС отклонила создание черновика (HTTP 422). Validation failed: поле ${i}`,
    level: i % 3 === 0 ? "error" : "success",
    progress: null,
    updatedAt: "2024-05-06T14:03:09+03:00",
    batchId: "OPERATIONID0123456789ABCD",
    protocolId: 100000 + i,
    protocolNumber: `${i}/24`,
    fgisRequested: true,
    technical: { method: "POST", path: "/api/v1/rpi/common/protocols", status: 422, contentType: "application/json" },
  }));
}

function state(journal) {
  return {
    legacy: true,
    bridge: {
      minimumServer9: "9.0.1033",
      minimumServer10: "10.0.0033",
      running: true,
      address: "127.0.0.1:1980",
      browsers: 0,
      activeJobs: 0,
      authorizing: false,
      connections: [],
    },
    settings: { proxyEnabled: false, proxyProtocol: "http", allowedOrigins: [] },
    jobs: [],
    journal,
    restartRequired: false,
  };
}

// In the page: times the span from the JSON.parse of the next state answer
// to the end of the task that handled it (a message posted at the parse runs
// once every microtask of the handling has run), and a bare parse of a copy
// of the same text up to the end of its task.
function armProbe(page) {
  return page.evaluate(() => {
    window.__probe = new Promise((resolve) => {
      const parse = JSON.parse;
      JSON.parse = function (text, ...rest) {
        if (typeof text !== "string" || !text.startsWith('{"ok":{"legacy"')) return parse.call(this, text, ...rest);
        JSON.parse = parse;
        document.querySelectorAll("#journal-rows tr").forEach((tr) => (tr.__kept = true));
        const start = performance.now();
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          const handled = performance.now() - start;
          const rebuilt = [...document.querySelectorAll("#journal-rows tr")].filter((tr) => !tr.__kept).length;
          // A fresh copy: the answer's own string may have been flattened by now.
          // Measured the same way: the parse, then the end of its task.
          const copy = new TextDecoder().decode(new TextEncoder().encode(text));
          const bareChannel = new MessageChannel();
          const t0 = performance.now();
          parse(copy);
          bareChannel.port1.onmessage = () => resolve({ handled, bare: performance.now() - t0, rebuilt });
          bareChannel.port2.postMessage(null);
        };
        channel.port2.postMessage(null);
        return parse.call(this, text, ...rest);
      };
    });
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const browser = await launchBrowser();
const host = await startHost({});
try {
  for (const size of [200, 10000]) {
    const handlers = { CloseArchive: null, GetUpdates: { phase: "idle", check: true }, GetState: state(entries(size)) };
    const page = await browser.newPage();
    await answerCalls(page, handlers);
    await page.goto(`${host.url}quillon.html`);
    await page.waitForFunction((n) => document.querySelectorAll("#journal-rows tr").length === n, size, {
      timeout: 120000,
    });
    for (const kind of ["unchanged", "one-changed"]) {
      const runs = [];
      for (let i = 0; i < POLLS; i++) {
        handlers.GetState = state(entries(size, kind === "one-changed" ? size >> 1 : -1));
        if (kind === "unchanged") {
          // Settle on this exact answer first: the measured poll repeats it.
          await armProbe(page);
          await page.evaluate(() => window.__probe);
        }
        await armProbe(page);
        runs.push(await page.evaluate(() => window.__probe));
      }
      const handled = median(runs.map((r) => r.handled));
      const bare = median(runs.map((r) => r.bare));
      const rebuilt = Math.max(...runs.map((r) => r.rebuilt));
      console.log(
        `${kind.padEnd(11)} ${String(size).padStart(5)} entries: handled ${handled.toFixed(2)} ms, JSON.parse ${bare.toFixed(2)} ms, ratio ${(handled / bare).toFixed(2)}, rows rebuilt ${rebuilt}`,
      );
    }
    await page.close();
  }
} finally {
  await browser.close();
  await host.close();
}
