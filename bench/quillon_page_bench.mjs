// The quillon page over the real Desktop of the test host, with a journal of
// 0, 1,000 and 10,000 entries (uncertain outcomes of as many protocols, which
// every bound keeps), in headless Chromium:
//   idle      the page's main-thread CPU (Chromium's TaskDuration) and the
//             test host's CPU over an idle window, in CPU seconds per second;
//             the state polls in it: how many per second, and the median
//             time from a poll's request to the end of the task that handled
//             its answer, with the answer's size;
//   clear     from the confirmation's click to the frame that shows the note
//             "Журнал очищен." and an empty table (timed in the page).
// Each figure beside the empty journal's (the baseline of the same run).
// Run by hand after building the pages and the test host:
//   cd tests/browser && VELTRIN_TESTHOST=../../build/bin/veltrin-testhost \
//     node ../../bench/quillon_page_bench.mjs [idle seconds]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { launchBrowser, startHost } from "../tests/browser/harness.mjs";

const IDLE_SECONDS = Number(process.argv[2] ?? 10);
const SIZES = [0, 1000, 10000];

function entries(n) {
  const out = [];
  for (let i = n - 1; i >= 0; i--) {
    out.push({
      id: `OP${Math.floor(i / 1000)}:${100000 + i}`,
      command: "sendProt",
      server: "https://lab.example.ru",
      lab: "Испытательный центр",
      text: `Не удалось сверить черновик ФГИС ${900000 + i}. Повторное создание заблокировано`,
      level: "warning",
      progress: null,
      updatedAt: "2024-05-06T14:03:09+03:00",
      batchId: `OP${Math.floor(i / 1000)}`,
      protocolId: 100000 + i,
      protocolNumber: `${i}/24`,
      externalId: 900000 + i,
      uncertain: true,
      fgisRequested: true,
      technical: { method: "POST", path: "/api/v1/rpi/common/protocols", status: 504 },
    });
  }
  return out;
}

// CPU seconds (user + system) of a process so far.
function processCPU(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// The test host's process: the newest veltrin-testhost child of this one.
function hostPid(folder) {
  for (const pid of fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8");
      if (cmd.includes("veltrin-testhost") && cmd.includes(folder)) return Number(pid);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

// Installed before the page's scripts: times each state poll from its
// request to the end of the task that handled its answer.
function pollProbe() {
  window.__polls = [];
  const fetch = window.fetch.bind(window);
  window.fetch = async (url, init) => {
    const isState = typeof init?.body === "string" && init.body.includes("Desktop.GetState");
    const isClear = typeof init?.body === "string" && init.body.includes("Desktop.ClearJournal");
    const began = performance.now();
    if (isClear) window.__clearAsked = began;
    const response = await fetch(url, init);
    if (isClear) window.__clearAnswered = performance.now();
    if (!isState) return response;
    const text = response.text.bind(response);
    response.text = async () => {
      const body = await text();
      const channel = new MessageChannel();
      channel.port1.onmessage = () => window.__polls.push({ ms: performance.now() - began, bytes: body.length });
      channel.port2.postMessage(null);
      return body;
    };
    return response;
  };
}

const median = (xs) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] : NaN);

const browser = await launchBrowser();
const results = [];
try {
  for (const size of SIZES) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-quillon-bench-"));
    const root = path.join(folder, "VeltrinQuillon");
    fs.mkdirSync(root, { recursive: true });
    if (size > 0) fs.writeFileSync(path.join(root, "journal.json"), `${JSON.stringify(entries(size))}\n`);
    const host = await startHost({}, { quillon: root, env: { VELTRIN_QUILLON_LOCAL_ADDRESS: "127.0.0.1:0" } });
    const pid = hostPid(root);
    const page = await browser.newPage();
    await page.addInitScript(pollProbe);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const loaded = performance.now();
    await page.goto(`${host.url}quillon.html`);
    // Every entry taken in (all of them are problems) and the first rows drawn.
    await page.waitForFunction(
      (n) =>
        document.querySelector("#problems-count").textContent === String(n) &&
        (n === 0 || document.querySelector("#journal-rows tr") !== null),
      size,
      { timeout: 300000 },
    );
    const shown = performance.now() - loaded;
    // The first layout of the rows comes with the next frames; the idle
    // window begins once they and the polls after them have passed.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.waitForTimeout(3000);

    const taskTime = async () =>
      (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
    await page.evaluate(() => (window.__polls = []));
    const page0 = await taskTime();
    const host0 = pid ? processCPU(pid) : NaN;
    const t0 = performance.now();
    await page.waitForTimeout(IDLE_SECONDS * 1000);
    const seconds = (performance.now() - t0) / 1000;
    const pageCPU = ((await taskTime()) - page0) / seconds;
    const hostCPU = pid ? (processCPU(pid) - host0) / seconds : NaN;
    const polls = await page.evaluate(() => window.__polls);

    // The clear, timed in the page: from the confirmation's click to the
    // frame after the note and the empty table are in place.
    await page.locator("#clear-button").click();
    await page.evaluate(() => {
      window.__clear = new Promise((resolve) => {
        let clickedAt = 0;
        document.addEventListener(
          "click",
          (event) => {
            if (event.target.closest?.("#clear-confirm-button")) clickedAt = performance.now();
          },
          true,
        );
        const done = () =>
          document.querySelector("#file-note").textContent === "Журнал очищен." &&
          document.querySelector("#journal-rows").children.length === 0;
        const check = () => {
          if (clickedAt && done()) {
            requestAnimationFrame(() =>
              resolve({
                total: performance.now() - clickedAt,
                asked: window.__clearAsked - clickedAt,
                answered: window.__clearAnswered - clickedAt,
              }),
            );
            return;
          }
          setTimeout(check, 5);
        };
        check();
      });
    });
    await page.locator("#clear-confirm-button").click();
    const clearTimes = await page.evaluate(() => window.__clear);
    const clear = clearTimes.total;

    results.push({
      size,
      shown,
      pageCPU,
      hostCPU,
      pollsPerSecond: polls.length / seconds,
      pollMs: median(polls.map((p) => p.ms)),
      pollBytes: median(polls.map((p) => p.bytes)),
      clear,
      clearAnswered: clearTimes.answered,
    });
    await page.close();
    await host.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
} finally {
  await browser.close();
}

const base = results[0];
const ratio = (v, b) => (b > 0 ? `${(v / b).toFixed(2)}×` : "—");
console.log(`idle window ${IDLE_SECONDS} s; ratios against the empty journal`);
for (const r of results) {
  console.log(
    [
      `${String(r.size).padStart(5)} entries:`,
      `shown ${r.shown.toFixed(0)} ms,`,
      `page CPU ${r.pageCPU.toFixed(4)} s/s (${ratio(r.pageCPU, base.pageCPU)}),`,
      `host CPU ${r.hostCPU.toFixed(4)} s/s (${ratio(r.hostCPU, base.hostCPU)}),`,
      `polls ${r.pollsPerSecond.toFixed(2)}/s,`,
      `poll ${r.pollMs.toFixed(2)} ms (${ratio(r.pollMs, base.pollMs)}), ${r.pollBytes} bytes,`,
      `clear ${r.clear.toFixed(0)} ms (${ratio(r.clear, base.clear)}; the service's answer after ${r.clearAnswered.toFixed(0)} ms)`,
    ].join(" "),
  );
}
