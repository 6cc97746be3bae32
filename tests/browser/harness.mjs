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
// options.env adds to the host's environment.
export async function startHost(methods = {}, options = {}) {
  const binary = process.env.VELTRIN_TESTHOST;
  if (!binary) throw new Error("VELTRIN_TESTHOST must name the veltrin-testhost executable (CTest sets it)");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-browser-"));
  const script = path.join(dir, "methods.json");
  fs.writeFileSync(script, JSON.stringify(methods));

  const args = ["--script", script];
  if (options.quillon) args.push("--quillon", options.quillon);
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
