// Shared by the browser tests: starts the test host (build/bin/veltrin-testhost,
// named by VELTRIN_TESTHOST) with scripted methods, and Debian's Chromium
// through playwright-core.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (err) {
  throw new Error(`playwright-core is not installed: run scripts/setup (npm ci in tests/browser). ${err.message}`);
}

export const CHROMIUM = process.env.VELTRIN_CHROMIUM || "/usr/bin/chromium";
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

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_FLAGS, headless: true });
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
