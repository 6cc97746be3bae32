// Shared by the browser tests: starts the test host (build/bin/veltrin-testhost,
// named by VELTRIN_TESTHOST) with scripted methods, and the browser
// VELTRIN_BROWSER names: "chromium" (the default; Debian's Chromium through
// playwright-core) or "webkit" (WebKitGTK, the engine of the program's
// window, through WebKitWebDriver: see webkit.mjs). A test file runs
// unchanged in both; a test that WebKitGTK or WebDriver cannot run names
// its reason with skipInWebKit.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, before, beforeEach } from "node:test";
import { isDeepStrictEqual } from "node:util";

import { stopIfAnEarlierFailed } from "./budget.mjs";
import { WAIT_LIMIT } from "./limits.mjs";

export { WAIT_LIMIT };

// Within the suite's budget: a test after the suite's first failure stops
// before it starts (see budget.mjs).
beforeEach(() => stopIfAnEarlierFailed());

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (err) {
  throw new Error(`playwright-core is not installed: run scripts/setup (npm ci in tests/browser). ${err.message}`);
}

// Debian's headless shell of Chromium (the same engine without the
// browser's window code: about half the processor time a page costs the
// full browser), else the full one.
export const CHROMIUM =
  process.env.VELTRIN_CHROMIUM ||
  ["/usr/bin/chromium-headless-shell", "/usr/bin/chromium"].find((file) => fs.existsSync(file)) ||
  "/usr/bin/chromium";
const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export const APP = "veltrin/storage/internal/storage.App.";
export const DESKTOP = "veltrin/storage/internal/quillon.Desktop.";

export const ENGINE = process.env.VELTRIN_BROWSER || "chromium";
if (!["chromium", "webkit"].includes(ENGINE))
  throw new Error(`VELTRIN_BROWSER: "chromium" or "webkit", not "${ENGINE}"`);
export const WEBKIT = ENGINE === "webkit";

// The options of a test (node:test) that cannot run in WebKitGTK: skipped
// there with `reason`.
export function skipInWebKit(reason) {
  return WEBKIT ? { skip: `WebKitGTK: ${reason}` } : {};
}

export async function launchBrowser() {
  if (WEBKIT) {
    const { launchWebKit } = await import("./webkit.mjs");
    return launchWebKit();
  }
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_FLAGS, headless: true });
  // Each wait and action of a page waits as long as in WebKit (WAIT_LIMIT).
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultTimeout(WAIT_LIMIT);
    return context;
  };
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (options) => {
    const page = await newPage(options);
    page.setDefaultTimeout(WAIT_LIMIT);
    return page;
  };
  return browser;
}

// One test host (startHost's arguments) and one browser for a test file:
// started before its first test, closed after its last. The tests read
// env.host and env.browser.
export function hostAndBrowser(methods = {}, options = {}) {
  const env = { host: null, browser: null };
  before(async () => {
    stopIfAnEarlierFailed();
    env.host = await startHost(methods, options);
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.host?.close();
  });
  return env;
}

// Starts the test host with the given scripted methods ({fullName: {result,
// error, delayMs}}) and returns its base URL and a close function. With
// options.quillon (a folder) the real Desktop over it is bound as well;
// options.args adds arguments (for example "--storage", "archive",
// "--profile", folder); options.env adds to the host's environment.
export async function startHost(methods = {}, options = {}) {
  const binary = process.env.VELTRIN_TESTHOST;
  if (!binary) throw new Error("VELTRIN_TESTHOST must name the veltrin-testhost executable (CTest sets it)");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-browser-"));
  const script = path.join(dir, "methods.json");
  fs.writeFileSync(script, JSON.stringify(methods));

  const args = ["--script", script];
  if (options.quillon) args.push("--quillon", options.quillon);
  args.push(...(options.args ?? []));
  const child = spawn(binary, args, {
    stdio: ["ignore", "pipe", "inherit"],
    env: { ...process.env, ...(options.env ?? {}) },
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("test host did not start within 20 s")), 20000);
    lines.once("line", (line) => {
      clearTimeout(timer);
      const match = /^listening on (http:\/\/127\.0\.0\.1:\d+\/)$/.exec(line);
      if (match) resolve(match[1]);
      else reject(new Error(`unexpected first line from the test host: ${line}`));
    });
    exited.then(({ code, signal }) => reject(new Error(`test host exited early (${code ?? signal})`)));
  });

  return {
    url,
    async close() {
      lines.close();
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const ended = await exited;
      fs.rmSync(dir, { recursive: true, force: true });
      return ended;
    },
  };
}

// Starts veltrin-fakepeers (VELTRIN_FAKEPEERS) over `folder` with `args`;
// resolves to the line it prints (the peers' addresses and keys) and close().
export async function startPeers(folder, args = []) {
  const binary = process.env.VELTRIN_FAKEPEERS;
  if (!binary) throw new Error("VELTRIN_FAKEPEERS must name the veltrin-fakepeers executable (CTest sets it)");
  const child = spawn(binary, ["--dir", folder, ...args], { stdio: ["ignore", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const lines = readline.createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    exited.then((code) => reject(new Error(`veltrin-fakepeers exited early (${code})`)));
  });
  return {
    ...JSON.parse(first),
    async close() {
      lines.close();
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}

// Answers the page's bound calls from the test: `handlers` maps a method (its
// full name, or for Desktop's methods the bare name) to a value (the result)
// or a function of the call's arguments (its result, or its thrown Error's
// message as the error). Handlers are looked up at each call, so a test
// changes an answer while the page runs by assigning to the object; calls
// without a handler go on to the test host. Returns the list of calls made
// ({method, args}, bare names for Desktop's), growing as the page calls.
export async function answerCalls(page, handlers) {
  const calls = [];
  await page.route("**/__veltrin/call", async (route) => {
    const request = JSON.parse(route.request().postData() ?? "{}");
    const method = String(request.method ?? "");
    const name = method.startsWith(DESKTOP) ? method.slice(DESKTOP.length) : method;
    calls.push({ method: name, args: request.args ?? [] });
    const handler = Object.hasOwn(handlers, name) ? handlers[name] : handlers[method];
    if (handler === undefined) return route.continue();
    let envelope;
    try {
      const result = typeof handler === "function" ? await handler(...(request.args ?? [])) : handler;
      envelope = { ok: result === undefined ? null : result };
    } catch (err) {
      envelope = { error: err instanceof Error ? err.message : String(err) };
    }
    try {
      await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(envelope) });
    } catch {
      // The page went away while the answer was pending.
    }
  });
  return calls;
}

// The first call of `method` in `calls` (answerCalls's list) once the page
// has made it: the page may show that it called before the call reaches the
// test. Throws after `timeout` milliseconds.
export async function callMade(calls, method, { timeout = WAIT_LIMIT } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const call = calls.find((c) => c.method === method);
    if (call) return call;
    stopIfAnEarlierFailed();
    if (Date.now() > deadline)
      throw new Error(
        `the page did not call ${method} within ${timeout} ms; it called ${calls.map((c) => c.method).join(", ") || "nothing"}`,
      );
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Evaluates fn(arg) in the page until it returns a truthy value, polling
// from here (under a paused page clock the page's own waits stand still);
// returns that value, or throws after `timeout` milliseconds saying what
// fn gave last.
export async function until(page, fn, arg, { timeout = WAIT_LIMIT } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    stopIfAnEarlierFailed();
    if (Date.now() > deadline)
      throw new Error(`condition not met within ${timeout} ms (last ${JSON.stringify(value)}): ${fn}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Evaluates fn(arg) in the page until it gives `want` (deeply equal), polling
// from here; fails after `timeout` milliseconds with what it gave last.
export async function settlesTo(page, fn, arg, want, { timeout = WAIT_LIMIT } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const got = await page.evaluate(fn, arg);
    if (isDeepStrictEqual(got, want)) return got;
    stopIfAnEarlierFailed();
    if (Date.now() > deadline) assert.deepEqual(got, want, `not reached within ${timeout} ms: ${fn}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Presses the keys `names` one after another, `interval` milliseconds apart
// (30 is a keyboard's repeat rate): in WebKit as one action sequence paced
// by the browser, in Chromium one press at a time.
export async function pressKeys(page, names, interval) {
  if (WEBKIT) {
    await page.keyboard.series(names, interval);
    return;
  }
  for (const [i, name] of names.entries()) {
    if (i > 0) await new Promise((r) => setTimeout(r, interval));
    await page.keyboard.press(name);
  }
}

// A promise with its resolve function, for answers a test releases later.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A scripted `storageBackend`, installed before the page's scripts (the
// bridge module leaves an existing one alone). `script` maps a function name
// to a list of answers, used in turn (the last one repeats): {value},
// {error: "text"} or {hold: true} (pending until release(name, answer)).
// Functions not named are missing. The call log is window.__fake.log: one
// [name, ...args] per call.
export async function installFakeBackend(page, script) {
  await page.addInitScript((script) => {
    const fake = { log: [], pending: [] };
    const backend = {};
    for (const [name, answers] of Object.entries(script)) {
      let turn = 0;
      backend[name] = (...args) => {
        fake.log.push([name, ...args]);
        const answer = answers[Math.min(turn++, answers.length - 1)] ?? { value: null };
        if (answer.hold) return new Promise((resolve, reject) => fake.pending.push({ name, resolve, reject }));
        if (Object.hasOwn(answer, "error")) return Promise.reject(new Error(answer.error));
        return Promise.resolve(answer.value);
      };
    }
    // Settles the oldest held call of `name` with {value} or {error}.
    fake.release = (name, answer) => {
      const at = fake.pending.findIndex((p) => p.name === name);
      if (at < 0) return false;
      const [held] = fake.pending.splice(at, 1);
      if (Object.hasOwn(answer, "error")) held.reject(new Error(answer.error));
      else held.resolve(answer.value);
      return true;
    };
    fake.calls = (name) => fake.log.filter((entry) => entry[0] === name).length;
    window.__fake = fake;
    window.storageBackend = backend;
  }, script);
}

// Whether leaving the page now would ask first: the window asks the page
// (its beforeunload) before it closes.
export function asksBeforeLeaving(page) {
  return page.evaluate(() => {
    const event = new Event("beforeunload", { cancelable: true });
    window.dispatchEvent(event);
    return event.defaultPrevented;
  });
}

// Counts, in the page, the bridge calls it asked and took in, by method name
// (the part after the last "."). The body read is the last step of a call
// before the caller goes on with its answer in the same task, so a script run
// afterwards sees the caller done with it. Call before the page loads.
export async function countCalls(page) {
  await page.addInitScript(() => {
    const counts = (globalThis.__bridgeCalls = { asked: {}, takenIn: {} });
    const bump = (kind, name) => (counts[kind][name] = (counts[kind][name] ?? 0) + 1);
    const fetch = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      let name = null;
      try {
        const method = JSON.parse(init?.body ?? "null")?.method;
        if (typeof method === "string") name = method.slice(method.lastIndexOf(".") + 1);
      } catch {
        // Not a bridge call.
      }
      if (name === null) return fetch(input, init);
      bump("asked", name);
      let response;
      try {
        response = await fetch(input, init);
      } catch (err) {
        bump("takenIn", name);
        throw err;
      }
      const text = response.text.bind(response);
      response.text = () => text().finally(() => bump("takenIn", name));
      return response;
    };
  });
}

// One interval of a poll that calls `method` every `interval` ms of the
// page clock (countCalls must watch the page). A page skips an interval
// whose poll would overtake the one before, so the clock moves on only once
// no call of `method` is under way; resolves once the page has asked again,
// or, with `takenIn`, once it has also taken in the answer.
export async function tickPoll(page, method, { interval = 1000, takenIn = false } = {}) {
  const before = await until(
    page,
    (name) => {
      const c = globalThis.__bridgeCalls;
      const asked = c.asked[name] ?? 0;
      return asked === (c.takenIn[name] ?? 0) && { asked };
    },
    method,
  );
  await page.clock.runFor(interval);
  await until(
    page,
    ({ name, asked, whole }) => {
      const c = globalThis.__bridgeCalls;
      return (whole ? (c.takenIn[name] ?? 0) : (c.asked[name] ?? 0)) > asked;
    },
    { name: method, asked: before.asked, whole: takenIn },
  );
}
