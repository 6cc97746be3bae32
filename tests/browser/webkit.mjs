// The browser tests in WebKitGTK, the engine of the program's own window:
// Debian's WebKitWebDriver drives MiniBrowser of the same WebKitGTK over
// classic W3C WebDriver (this build has no WebDriver BiDi). This module
// offers the part of Playwright's Browser, BrowserContext, Page and Locator
// API the test files use, so a file runs unchanged in both engines:
// - locators are Playwright's own selectors (role, text, label, css),
//   resolved in the page by Playwright's injected script from
//   playwright-core, so a query means the same in both engines;
// - every request goes through a proxy in this process (the browser's HTTP
//   proxy, so pages keep their origin): it serves page.route handlers,
//   reports requests, and adds the init scripts to each HTML page as the
//   first script of its head (the pages allow scripts of their own origin);
// - page.clock is Playwright's fake clock, installed by an init script;
// - input goes through WebDriver actions, so the page gets trusted events.
// A context borrows a browser process (a driver and a MiniBrowser in private
// mode, on an Xvfb of its own): starting one costs seconds, so a closed
// context leaves it clean (storage emptied, a blank page) for the next one.
import { spawn } from "node:child_process";
import { EventEmitter } from "node:events";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import vm from "node:vm";

import { stopIfAnEarlierFailed } from "./budget.mjs";
import { WAIT_LIMIT } from "./limits.mjs";

const require = createRequire(import.meta.url);
const DRIVER = process.env.VELTRIN_WEBKIT_DRIVER || "WebKitWebDriver";
const MINIBROWSER =
  process.env.VELTRIN_MINIBROWSER ||
  [
    "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
    "/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
  ].find((file) => fs.existsSync(file));
const ACTION_TIMEOUT = WAIT_LIMIT;
// How often a script whose answer WebKitWebDriver could not read back is
// asked again.
const SCRIPT_TRIES = 5;
let scriptCalls = 0;

// WebKitWebDriver's failure to read back what the page answered: the page
// did answer (see Page._script).
const unreadAnswer = (err) => err?.webdriver === "unknown error" && /Could not parse script result/.test(err.message);
// A script that met its document going away (a navigation).
const betweenDocuments = (err) =>
  err?.webdriver === "javascript error" && /unload|navigat|document.*(changed|destroyed)/i.test(err.message);

// Playwright's injected script and fake clock, as it ships them (generated
// sources inside its bundle).
function playwrightSources() {
  const bundle = fs.readFileSync(
    path.join(path.dirname(require.resolve("playwright-core/package.json")), "lib", "coreBundle.js"),
    "utf8",
  );
  const lines = bundle.split("\n");
  const source = (generated) => {
    const at = lines.findIndex((line) => line.includes(`generated/${generated}.ts"() {`));
    const assignment = at < 0 ? "" : (lines.slice(at + 1, at + 4).find((line) => /^\s*source\d* = '/.test(line)) ?? "");
    if (!assignment) throw new Error(`playwright-core: ${generated} not found in its bundle`);
    return vm.runInNewContext(
      assignment
        .slice(assignment.indexOf("=") + 1)
        .trim()
        .replace(/;$/, ""),
    );
  };
  return { injected: source("injectedScriptSource"), clock: source("clockSource") };
}
let sources;
const pw = () => (sources ??= playwrightSources());

// Installs the injected script and the small helper the locator operations
// call (window.__pwh), once per document.
function injectedInstaller() {
  return `
    if (!window.__pwh) {
      const module = {};
      ${pw().injected}
      const injected = new (module.exports.InjectedScript())(window, {
        isUnderTest: false, sdkLanguage: "javascript", testIdAttributeName: "data-testid",
        stableRafCount: 1, browserName: "webkit", customEngines: [],
      });
      Object.defineProperty(window, "__pwh", { value: { injected }, enumerable: false });
    }
    return true;`;
}

// The page side of a locator operation: resolves `selector` and runs `op`;
// returns {done: value}, {retry: reason} (not yet: the harness asks again)
// or throws.
function pageOperation(selector, op, args, fn) {
  const pw = window.__pwh.injected;
  const parsed = pw.parseSelector(selector);
  const all = pw.querySelectorAll(parsed, document);
  const one = () => {
    if (all.length > 1) throw pw.strictModeViolationError(parsed, all);
    return all[0];
  };
  const visible = (el) => pw.elementState(el, "visible").matches;
  switch (op) {
    case "count":
      return { done: all.length };
    case "all":
      return { done: fn(all, args.arg) };
    case "visible":
      return { done: all.length ? visible(one()) : false };
    case "waitFor": {
      const el = args.state === "detached" || args.state === "hidden" ? all[0] : one();
      if (args.state === "attached") return el ? { done: true } : { retry: "not attached" };
      if (args.state === "detached") return all.length ? { retry: "still attached" } : { done: true };
      if (args.state === "hidden") return all.every((e) => !visible(e)) ? { done: true } : { retry: "still visible" };
      return el && visible(el) ? { done: true } : { retry: el ? "not visible" : "no element" };
    }
  }
  const el = one();
  if (!el) return { retry: `no element matches ${selector}` };
  switch (op) {
    case "evaluate":
      return { done: fn(el, args.arg) };
    case "state": {
      const state = pw.elementState(el, args.state);
      if (state.received === "error:notconnected") return { retry: "not connected" };
      return { done: state.matches };
    }
    case "box": {
      if (!visible(el)) return { done: null };
      const r = el.getBoundingClientRect();
      return { done: { x: r.x, y: r.y, width: r.width, height: r.height } };
    }
    case "focus":
      return { done: pw.focusNode(el, args.reset) };
    case "blur":
      return { done: pw.blurNode(el) };
    case "selectText":
      if (!visible(el)) return { retry: "not visible" };
      pw.selectText(el);
      return { done: true };
    case "dispatch":
      pw.dispatchEvent(el, args.type, args.init ?? {});
      return { done: true };
    case "scroll":
      el.scrollIntoView({ block: "center", inline: "center" });
      return { done: true };
    case "select": {
      if (!visible(el) || !pw.elementState(el, "enabled").matches) return { retry: "not visible and enabled" };
      const result = pw.selectOptions(el, args.options);
      if (typeof result === "string") return { retry: result };
      return { done: result };
    }
    case "fill": {
      if (!visible(el)) return { retry: "not visible" };
      if (!args.force && !pw.elementState(el, "editable").matches) return { retry: "not editable" };
      const result = pw.fill(el, args.value);
      if (result === "needsinput") {
        if (args.value) document.execCommand("insertText", false, args.value);
        else document.execCommand("delete", false, null);
        return { done: true };
      }
      if (result !== "done") return { retry: result };
      return { done: true };
    }
    case "point": {
      // Where a pointer action lands: the element's centre (or `position`
      // from its top left), scrolled into view, not covered by another.
      if (!args.force) {
        if (!visible(el)) return { retry: "not visible" };
        if (args.enabled && !pw.elementState(el, "enabled").matches) return { retry: "not enabled" };
      }
      if (args.check !== undefined) {
        const state = pw.elementState(el, "checked");
        if (state.matches === args.check) return { done: null };
      }
      const aligns = ["nearest", "center", "end", "start"];
      const align = aligns[args.attempt % aligns.length];
      let r = el.getBoundingClientRect();
      const inView = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
      if (!inView || args.attempt > 0) {
        el.scrollIntoView({ block: align, inline: align });
        r = el.getBoundingClientRect();
      }
      const x = Math.round(args.position ? r.left + args.position.x : r.left + r.width / 2);
      const y = Math.round(args.position ? r.top + args.position.y : r.top + r.height / 2);
      if (!args.force) {
        const hit = pw.expectHitTarget({ x, y }, el);
        if (hit !== "done") return { retry: hit.hitTargetDescription ?? String(hit) };
        // The pointer's events are checked again as they come: the page may
        // move between here and then, and a press that would land on
        // another element is held back (see Locator._pointerAction).
        window.__pwh.guard?.stop();
        window.__pwh.guard = null;
        if (args.intercept) {
          const guard = pw.setupHitTargetInterceptor(el, "mouse", { x, y }, false);
          if (typeof guard !== "object") return { retry: String(guard) };
          window.__pwh.guard = guard;
        }
      }
      return { done: { x, y } };
    }
  }
  throw new Error(`unknown locator operation ${op}`);
}

// What the proxy puts before every HTML page's own scripts: page errors,
// console lines and load events go to the harness (a queue it reads at each
// round trip, and a beacon for documents it no longer talks to), file
// downloads of blob links are handed to the harness, then the test's init
// scripts run.
function harnessPrelude(owner, scripts) {
  const body = `(() => {
  if (window.__harnessSeq !== undefined) return;
  const doc = Math.random().toString(36).slice(2);
  let seq = 0;
  const queue = [];
  const beacon = navigator.sendBeacon.bind(navigator);
  const stringify = JSON.stringify;
  Object.defineProperty(window, "__harnessSeq", { value: 0, writable: true, enumerable: false });
  Object.defineProperty(window, "__harnessTake", { value: () => queue.splice(0), enumerable: false });
  const post = (event) => {
    event.id = doc + ":" + seq++;
    event.owner = ${owner};
    queue.push(event);
    try { beacon("/__harness/event", stringify(event)); } catch {}
  };
  const text = (value) => {
    if (typeof value === "string") return value;
    try { return value instanceof Error ? String(value) : typeof value === "object" ? stringify(value) : String(value); }
    catch { return String(value); }
  };
  addEventListener("error", (e) => {
    // A ResizeObserver loop is reported as an error event without an
    // exception; it is no uncaught error of the page's.
    if (e.error == null && /^ResizeObserver loop/.test(e.message)) return;
    post({ kind: "pageerror", message: e.error?.message ?? e.message });
  });
  addEventListener("unhandledrejection", (e) => post({ kind: "pageerror", message: e.reason?.message ?? String(e.reason) }));
  let loaded = false;
  Object.defineProperty(window, "__harnessLoaded", { get: () => loaded, enumerable: false });
  addEventListener("load", () => {
    post({ kind: "load" });
    loaded = true;
  });
  for (const type of ["log", "info", "warn", "error", "debug"]) {
    const original = console[type].bind(console);
    console[type] = (...args) => {
      post({ kind: "console", type: type === "warn" ? "warning" : type, text: args.map(text).join(" ") });
      return original(...args);
    };
  }
  const blobs = new Map();
  const createObjectURL = URL.createObjectURL.bind(URL);
  URL.createObjectURL = (blob) => {
    const url = createObjectURL(blob);
    blobs.set(url, blob);
    return url;
  };
  const send = fetch.bind(window);
  document.addEventListener("click", (e) => {
    const link = e.target instanceof Element ? e.target.closest("a[download]") : null;
    if (!link || !blobs.has(link.href)) return;
    e.preventDefault();
    const name = link.download || "download";
    blobs.get(link.href).arrayBuffer().then((bytes) =>
      send("/__harness/download?name=" + encodeURIComponent(name), { method: "POST", body: bytes }));
  }, true);
})();
`;
  return [body, ...scripts.map((script) => `try { ${script} } catch (e) { console.error(e); }`)].join("\n");
}

// Playwright's glob: "**" any text, "*" any text without "/".
function urlMatcher(pattern) {
  if (pattern instanceof RegExp) return (url) => pattern.test(url);
  if (typeof pattern === "function") return (url) => pattern(new URL(url));
  let re = "";
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i];
    if (c === "*" && pattern[i + 1] === "*") {
      re += ".*";
      i++;
      if (pattern[i + 1] === "/") {
        re += "/?";
        i++;
      }
    } else if (c === "*") re += "[^/]*";
    else re += c.replace(/[.+?^${}()|[\]\\/]/g, "\\$&");
  }
  const compiled = new RegExp(`^${re}$`);
  return (url) => compiled.test(url);
}

class Request {
  constructor(method, url, headers, body) {
    Object.assign(this, { _method: method, _url: url, _headers: headers, _body: body });
  }
  method() {
    return this._method;
  }
  url() {
    return this._url;
  }
  headers() {
    return this._headers;
  }
  postData() {
    return this._body.length ? this._body.toString("utf8") : null;
  }
}

class Download {
  constructor(name, bytes) {
    this._name = name;
    this._file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-download-")), "file");
    fs.writeFileSync(this._file, bytes);
  }
  suggestedFilename() {
    return this._name;
  }
  async path() {
    return this._file;
  }
  async saveAs(file) {
    fs.copyFileSync(this._file, file);
  }
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Reads a window's [width, height] with `read` until it differs from
// `before` (a resize reaches the page a moment after the driver answers);
// returns that reading, or throws `failure` after ACTION_TIMEOUT.
async function sizeMoved(read, [bw, bh], failure) {
  const limit = Date.now() + ACTION_TIMEOUT;
  for (;;) {
    const [w, h] = await read();
    if (w !== bw || h !== bh) return [w, h];
    stopIfAnEarlierFailed();
    if (Date.now() > limit) throw new Error(failure);
    await sleep(20);
  }
}

// Processes the harness started, ended if node exits without closing them.
const running = new Set();
process.on("exit", () => {
  for (const child of running) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // Already gone.
    }
  }
});

function startGroup(command, args, options) {
  const child = spawn(command, args, { ...options, detached: true });
  running.add(child);
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  child.once("exit", () => running.delete(child));
  return {
    child,
    exited,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        try {
          process.kill(-child.pid, "SIGTERM");
        } catch {
          // Already gone.
        }
        const timer = setTimeout(() => {
          try {
            process.kill(-child.pid, "SIGKILL");
          } catch {
            // Already gone.
          }
        }, 3000);
        await exited;
        clearTimeout(timer);
      }
    },
  };
}

export async function launchWebKit() {
  if (!MINIBROWSER) throw new Error("MiniBrowser of WebKitGTK 4.1 not found (set VELTRIN_MINIBROWSER)");
  return new Browser();
}

// An X server of its own for each browser window: with no window manager,
// the one window of a display has the keyboard focus, so the page is active
// (:focus matches) whatever other browsers the test runs. -displayfd names a
// free display.
async function startDisplay() {
  const xvfb = startGroup("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.child.stdio[3].on("data", (data) => {
      text += data;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    xvfb.exited.then(({ code, signal }) => reject(new Error(`Xvfb exited early (${code ?? signal})`)));
  });
  return { display, xvfb };
}

class Browser {
  constructor() {
    this._contexts = new Set();
    this._idle = [];
    this._all = new Set();
  }
  async newContext(options = {}) {
    const context = new Context(this, options);
    this._contexts.add(context);
    return context;
  }
  async newPage(options) {
    const context = await this.newContext(options);
    const page = await context.newPage();
    page._ownedContext = context;
    return page;
  }
  // A browser process with these options: an idle one (a context closed
  // before left it clean) or a new one. Starting MiniBrowser costs seconds;
  // the next context takes it over as Playwright's contexts share a browser.
  async _acquire(options) {
    const key = JSON.stringify(options);
    const at = this._idle.findIndex((process) => process.key === key);
    if (at >= 0) return this._idle.splice(at, 1)[0];
    const process = new BrowserProcess(this, key, options);
    this._all.add(process);
    try {
      await process.start();
    } catch (err) {
      await process.stop();
      throw err;
    }
    return process;
  }
  async _release(process) {
    if (this._closed || !(await process.reset())) {
      await process.stop();
      return;
    }
    this._idle.push(process);
  }
  async close() {
    this._closed = true;
    await Promise.all([...this._contexts].map((context) => context.close()));
    await Promise.all([...this._all].map((process) => process.stop()));
  }
}

// One WebKitWebDriver with its MiniBrowser (in private mode: nothing is
// kept on disk) and the proxy it sends every request to; the context that
// holds it answers the proxy's requests.
class BrowserProcess {
  constructor(browser, key, options) {
    this.browser = browser;
    this.key = key;
    this.options = options;
    this.owner = null;
    this.origins = new Set();
  }

  async start() {
    this.proxy = http.createServer((req, res) => {
      if (/^[^?]*\/__harness\/blank$/.test(req.url)) {
        res.writeHead(200, { "content-type": "text/html", "cache-control": "no-store" }).end("<!doctype html>");
      } else if (this.owner) this.owner._serve(req, res, this);
      else res.writeHead(503).end();
    });
    this.proxy.keepAliveTimeout = 1000;
    await new Promise((resolve) => this.proxy.listen(0, "127.0.0.1", resolve));
    ({ display: this.display, xvfb: this.xvfb } = await startDisplay());
    const port = await freePort();
    const env = {
      ...process.env,
      DISPLAY: this.display,
      // No accessibility bus or session bus of the toolkit's own that would
      // outlive the browser.
      NO_AT_BRIDGE: "1",
      GTK_A11Y: "none",
      DBUS_SESSION_BUS_ADDRESS: "disabled:",
      // Pages are painted on the CPU. On a display without a GPU the
      // engine's GPU painting threads run on Mesa's software rasteriser,
      // which now and then faults under load and takes the page's process
      // down (a "WebProcess CRASHED" mid-test). Layout and script are the
      // same either way.
      WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1",
    };
    if (this.options.locale) env.LANGUAGE = this.options.locale.replace("-", "_");
    this.driver = startGroup(DRIVER, [`--port=${port}`], { env, stdio: ["ignore", "ignore", "inherit"] });
    this.base = `http://127.0.0.1:${port}`;
    const args = ["--automation", "--private", "--enable-smooth-scrolling=false"];
    if (this.options.dark) args.push("--dark-mode");
    if (this.options.timezoneId) args.push(`--time-zone=${this.options.timezoneId}`);
    // Granted clipboard access (Playwright's permissions): the page's
    // script may read and write it without a gesture.
    if (this.options.clipboard) args.push("--javascript-can-access-clipboard=true");
    const capabilities = {
      alwaysMatch: {
        unhandledPromptBehavior: "dismiss",
        proxy: { proxyType: "manual", httpProxy: `127.0.0.1:${this.proxy.address().port}` },
        "webkitgtk:browserOptions": { binary: MINIBROWSER, args },
      },
    };
    const deadline = Date.now() + 60000;
    for (;;) {
      try {
        this.session = (await this.command("POST", "/session", { capabilities })).sessionId;
        break;
      } catch (err) {
        if (Date.now() > deadline || !/ECONNREFUSED|fetch failed/.test(`${err.message} ${err.cause?.code}`)) throw err;
        await sleep(50);
      }
    }
    await this.call("POST", "/timeouts", { script: 600000, pageLoad: 60000 });
    const [dw, dh] = await this.call("POST", "/execute/sync", {
      script: "return [outerWidth - innerWidth, outerHeight - innerHeight]",
      args: [],
    });
    this.chrome = { width: dw, height: dh };
    // The window's least size (MiniBrowser's toolbar sets a least width): a
    // page asked to be narrower gets the width of the least window, as in
    // a real one. Asked for a 1×1 window, it takes its least size.
    const outer = () => this.call("POST", "/execute/sync", { script: "return [outerWidth, outerHeight]", args: [] });
    const before = await outer();
    await this.call("POST", "/window/rect", { width: 1, height: 1 });
    await sizeMoved(outer, before, "WebKit: the window kept its size when asked for its least one");
    const least = await this.call("GET", "/window/rect");
    this.least = { width: least.width, height: least.height };
  }

  async command(method, url, body) {
    const response = await fetch(this.base + url, {
      method,
      headers: body ? { "content-type": "application/json; charset=utf-8" } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const answer = await response.json();
    const value = answer.value;
    if (value && typeof value === "object" && typeof value.error === "string") {
      const err = new Error(
        `WebDriver ${method} ${url.replace(/^\/session\/[^/]+/, "")}: ${value.error}: ${value.message}`,
      );
      err.webdriver = value.error;
      throw err;
    }
    return value;
  }

  call(method, url, body) {
    return this.command(method, `/session/${this.session}${url}`, body);
  }

  // Leaves the browser as a new context finds it: inputs released, each
  // origin's storage emptied (on a page of the origin the proxy serves),
  // then a blank page. False when that failed (the process is ended then).
  async reset() {
    this.owner = null;
    try {
      await this.call("DELETE", "/actions");
      for (const origin of this.origins) {
        await this.call("POST", "/url", { url: `${origin}/__harness/blank` });
        await this.call("POST", "/execute/sync", {
          script: "localStorage.clear(); sessionStorage.clear(); return null;",
          args: [],
        });
        await this.call("DELETE", "/cookie");
      }
      this.origins.clear();
      await this.call("POST", "/url", { url: "about:blank" });
      return true;
    } catch {
      return false;
    }
  }

  async stop() {
    this.browser._all.delete(this);
    if (this.session) await this.command("DELETE", `/session/${this.session}`).catch(() => {});
    this.session = null;
    await this.driver?.stop();
    await this.xvfb?.stop();
    if (this.proxy) {
      this.proxy.closeAllConnections?.();
      await new Promise((resolve) => this.proxy.close(resolve));
    }
  }
}

let contexts = 0;

class Context {
  constructor(browser, options) {
    this._browser = browser;
    this._options = options;
    this._page = null;
    this._initScripts = [];
    this._granted = [];
    this._closed = false;
    this._process = null;
    this._id = ++contexts;
  }

  async _command(method, url, body) {
    return this._process.command(method, url, body);
  }

  get _session() {
    return this._process?.session;
  }

  get _chrome() {
    return this._process.chrome;
  }

  // The browser is taken at the page's first command, so that permissions
  // granted after newPage still reach its options.
  _ready() {
    this._starting ??= (async () => {
      if (this._closed) throw new Error("Target page, context or browser has been closed");
      const permissions = [...(this._options.permissions ?? []), ...this._granted];
      this._process = await this._browser._acquire({
        dark: this._options.colorScheme === "dark",
        timezoneId: this._options.timezoneId ?? null,
        locale: this._options.locale ?? null,
        clipboard: permissions.some((p) => p.startsWith("clipboard")),
      });
      this._process.owner = this;
      await this._page?._applyViewport();
    })();
    return this._starting;
  }

  async newPage() {
    if (this._page) throw new Error("one page per context in WebKit");
    this._page = new Page(this);
    this._page._viewport = this._options.viewport ?? { width: 1280, height: 720 };
    return this._page;
  }

  pages() {
    return this._page ? [this._page] : [];
  }

  async addInitScript(script, arg) {
    this._initScripts.push(initScriptText(script, arg));
  }

  // Only the clipboard's permissions mean something here (see _ready); they
  // must come before the page's first command.
  async grantPermissions(permissions) {
    if (this._starting) throw new Error("grantPermissions: in WebKit only before the page's first command");
    this._granted.push(...permissions);
  }

  async close() {
    if (this._closed) return;
    this._closed = true;
    this._browser._contexts.delete(this);
    await this._starting?.catch(() => {});
    if (this._process) await this._browser._release(this._process);
  }

  // The proxy: requests come in absolute form (the browser's HTTP proxy).
  async _serve(req, res, process) {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = Buffer.concat(chunks);
    let url;
    try {
      url = new URL(req.url.startsWith("http") ? req.url : `http://${req.headers.host}${req.url}`);
    } catch {
      res.writeHead(400).end();
      return;
    }
    const page = this._page;
    if (req.headers.accept?.includes("text/html")) process.origins.add(url.origin);
    if (url.pathname.startsWith("/__harness/")) {
      this._harnessEndpoint(url, body, res);
      return;
    }
    const request = new Request(req.method, url.href, req.headers, body);
    page?._emit("request", request);
    const routes = page ? page._routes.filter((route) => route.matches(url.href)) : [];
    const respond = (status, headers, content) => {
      let bytes = content;
      const type = String(headers["content-type"] ?? "");
      if (type.startsWith("text/html")) {
        bytes = Buffer.from(injectPrelude(content.toString("utf8")));
        delete headers["content-length"];
        delete headers.etag;
        delete headers["last-modified"];
        headers["cache-control"] = "no-store";
      }
      headers["content-length"] = String(bytes.length);
      delete headers["transfer-encoding"];
      // One request per connection: the browser retries a request whose
      // reused connection breaks, so route.abort would be asked again and
      // again otherwise.
      res.shouldKeepAlive = false;
      res.writeHead(status, headers);
      res.end(bytes, () => page?._emit("requestfinished", request));
    };
    const network = () => this._forward(req.method, url, req.headers, body, respond, res, page, request);
    const next = async (at) => {
      if (at >= routes.length) return network();
      let settled = false;
      const route = {
        request: () => request,
        fulfill: async ({ status = 200, contentType, body: content = "", headers = {}, json } = {}) => {
          settled = true;
          const out = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), String(v)]));
          if (json !== undefined) {
            content = JSON.stringify(json);
            out["content-type"] ??= "application/json";
          }
          if (contentType) out["content-type"] = contentType;
          out["content-type"] ??= "text/plain";
          respond(status, out, Buffer.isBuffer(content) ? content : Buffer.from(String(content)));
        },
        continue: async () => {
          settled = true;
          await network();
        },
        fallback: async () => {
          settled = true;
          await next(at + 1);
        },
        abort: async () => {
          settled = true;
          res.shouldKeepAlive = false;
          res.destroy();
          page?._emit("requestfailed", request);
        },
      };
      try {
        await routes[at].handler(route, request);
      } catch (err) {
        if (!settled) res.destroy();
        throw err;
      }
    };
    try {
      await next(0);
    } catch (err) {
      if (!res.headersSent) res.destroy();
      if (!/Target page, context or browser has been closed/.test(err.message)) page?._emit("routeerror", err);
    }
  }

  _forward(method, url, headers, body, respond, res, page, request) {
    // Loopback only: a test never reaches out.
    if (!["127.0.0.1", "localhost", "[::1]"].includes(url.hostname)) {
      res.writeHead(502).end();
      return Promise.resolve();
    }
    const out = { ...headers };
    delete out["proxy-connection"];
    delete out["accept-encoding"];
    out.connection = "keep-alive";
    return new Promise((resolve) => {
      const upstream = http.request(
        {
          host: url.hostname.replace(/^\[|\]$/g, ""),
          port: url.port || 80,
          path: url.pathname + url.search,
          method,
          headers: out,
        },
        async (answer) => {
          const chunks = [];
          try {
            for await (const chunk of answer) chunks.push(chunk);
          } catch {
            res.destroy();
            resolve();
            return;
          }
          const headersOut = { ...answer.headers };
          delete headersOut.connection;
          delete headersOut["keep-alive"];
          respond(answer.statusCode, headersOut, Buffer.concat(chunks));
          resolve();
        },
      );
      upstream.on("error", () => {
        res.destroy();
        page?._emit("requestfailed", request);
        resolve();
      });
      upstream.end(body);
    });
  }

  _harnessEndpoint(url, body, res) {
    const page = this._page;
    if (url.pathname === "/__harness/init.js") {
      res.writeHead(200, { "content-type": "text/javascript; charset=utf-8", "cache-control": "no-store" });
      res.end(harnessPrelude(this._id, [...this._initScripts, ...(page?._initScripts ?? [])]));
      return;
    }
    if (url.pathname === "/__harness/event") {
      try {
        page?._pageEvent(JSON.parse(body.toString("utf8")));
      } catch {
        // Not ours.
      }
    } else if (url.pathname === "/__harness/download") {
      page?._emit("download", new Download(url.searchParams.get("name") ?? "download", body));
    }
    res.writeHead(204).end();
  }
}

function injectPrelude(html) {
  const tag = `<script src="/__harness/init.js"></script>`;
  const head = /<head\b[^>]*>/i.exec(html);
  if (head) return html.slice(0, head.index + head[0].length) + tag + html.slice(head.index + head[0].length);
  const root = /<html\b[^>]*>/i.exec(html);
  if (root) return html.slice(0, root.index + root[0].length) + tag + html.slice(root.index + root[0].length);
  const doctype = /^\s*<!doctype[^>]*>/i.exec(html);
  const at = doctype ? doctype[0].length : 0;
  return html.slice(0, at) + tag + html.slice(at);
}

function initScriptText(script, arg) {
  if (typeof script === "function") return `(${script})(${JSON.stringify(arg)});`;
  if (typeof script === "string") return script;
  if (script?.content) return script.content;
  if (script?.path) return fs.readFileSync(script.path, "utf8");
  throw new Error("addInitScript: a function or a string");
}

// Keys by Playwright's names, as WebDriver's code points.
const KEYS = {
  Backspace: "\uE003",
  Tab: "\uE004",
  Enter: "\uE007",
  Shift: "\uE008",
  Control: "\uE009",
  Alt: "\uE00A",
  Pause: "\uE00B",
  Escape: "\uE00C",
  Space: " ",
  PageUp: "\uE00E",
  PageDown: "\uE00F",
  End: "\uE010",
  Home: "\uE011",
  ArrowLeft: "\uE012",
  ArrowUp: "\uE013",
  ArrowRight: "\uE014",
  ArrowDown: "\uE015",
  Insert: "\uE016",
  Delete: "\uE017",
  Meta: "\uE03D",
  ControlOrMeta: "\uE009",
  ContextMenu: "\uE03C",
};
for (let i = 1; i <= 12; i++) KEYS[`F${i}`] = String.fromCharCode(0xe031 + i - 1);

function keyValue(name) {
  if (Object.hasOwn(KEYS, name)) return KEYS[name];
  if ([...name].length === 1) return name;
  if (/^Key[A-Z]$/.test(name)) return name.slice(3).toLowerCase();
  if (/^Digit\d$/.test(name)) return name.slice(5);
  throw new Error(`keyboard: unknown key "${name}"`);
}

// "Shift+F10" → ["Shift", "F10"]; "+" alone and "Shift++" keep their "+".
function splitKeys(combo) {
  const parts = combo.split("+");
  const out = [];
  for (let i = 0; i < parts.length; i++) {
    if (parts[i] === "" && i + 1 < parts.length) {
      out.push("+");
      i++;
    } else out.push(parts[i]);
  }
  return out.filter((part) => part !== "" || out.length === 1);
}

class Keyboard {
  constructor(page) {
    this._page = page;
  }
  _keys(actions) {
    return this._page._actions([{ type: "key", id: "keyboard", actions }]);
  }
  async press(combo, { delay = 0 } = {}) {
    const keys = splitKeys(combo).map(keyValue);
    const actions = keys.map((value) => ({ type: "keyDown", value }));
    if (delay) actions.push({ type: "pause", duration: delay });
    for (const value of [...keys].reverse()) actions.push({ type: "keyUp", value });
    await this._keys(actions);
  }
  // Presses `names` one after another, `interval` milliseconds apart, in
  // one action sequence: the browser keeps the pace, not the round trips.
  async series(names, interval) {
    const actions = [];
    for (const [i, name] of names.entries()) {
      if (i > 0) actions.push({ type: "pause", duration: interval });
      const value = keyValue(name);
      actions.push({ type: "keyDown", value }, { type: "keyUp", value });
    }
    await this._keys(actions);
  }
  async down(key) {
    await this._keys([{ type: "keyDown", value: keyValue(key) }]);
  }
  async up(key) {
    await this._keys([{ type: "keyUp", value: keyValue(key) }]);
  }
  async type(text, { delay = 0 } = {}) {
    const actions = [];
    for (const char of text) {
      const value = char === "\n" ? KEYS.Enter : char;
      actions.push({ type: "keyDown", value }, { type: "keyUp", value });
      if (delay) actions.push({ type: "pause", duration: delay });
    }
    await this._keys(actions);
  }
  async insertText(text) {
    await this._page.evaluate((text) => document.execCommand("insertText", false, text), text);
  }
}

const BUTTONS = { left: 0, middle: 1, right: 2 };

class Mouse {
  constructor(page) {
    this._page = page;
    this._x = 0;
    this._y = 0;
  }
  _pointer(actions) {
    return this._page._actions([{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }]);
  }
  async move(x, y, { steps = 1 } = {}) {
    const actions = [];
    for (let i = 1; i <= steps; i++) {
      const px = this._x + ((x - this._x) * i) / steps;
      const py = this._y + ((y - this._y) * i) / steps;
      actions.push({ type: "pointerMove", x: Math.round(px), y: Math.round(py), origin: "viewport", duration: 0 });
    }
    this._x = x;
    this._y = y;
    await this._pointer(actions);
  }
  async down({ button = "left" } = {}) {
    await this._pointer([{ type: "pointerDown", button: BUTTONS[button] }]);
  }
  async up({ button = "left" } = {}) {
    await this._pointer([{ type: "pointerUp", button: BUTTONS[button] }]);
  }
  async click(x, y, { button = "left", clickCount = 1, delay = 0, modifiers = [] } = {}) {
    this._x = x;
    this._y = y;
    const actions = [{ type: "pointerMove", x: Math.round(x), y: Math.round(y), origin: "viewport", duration: 0 }];
    for (let i = 0; i < clickCount; i++) {
      actions.push({ type: "pointerDown", button: BUTTONS[button] });
      if (delay) actions.push({ type: "pause", duration: delay });
      actions.push({ type: "pointerUp", button: BUTTONS[button] });
    }
    const keys = modifiers.map((m) => keyValue(m));
    if (keys.length)
      await this._page._actions([
        { type: "key", id: "keyboard", actions: keys.map((value) => ({ type: "keyDown", value })) },
      ]);
    try {
      await this._pointer(actions);
    } finally {
      if (keys.length)
        await this._page._actions([
          { type: "key", id: "keyboard", actions: keys.map((value) => ({ type: "keyUp", value })) },
        ]);
    }
  }
  async dblclick(x, y, options = {}) {
    await this.click(x, y, { ...options, clickCount: 2 });
  }
  async wheel(deltaX, deltaY) {
    await this._page._actions([
      {
        type: "wheel",
        id: "wheel",
        actions: [
          { type: "scroll", x: Math.round(this._x), y: Math.round(this._y), deltaX, deltaY, origin: "viewport" },
        ],
      },
    ]);
  }
}

class Clock {
  constructor(page) {
    this._page = page;
    this._installed = false;
  }
  async _run(method, ms) {
    const page = this._page;
    if (!this._installed) {
      this._installed = true;
      const install = `(() => {
        const hadIdle = typeof window.requestIdleCallback === "function";
        const module = {};
        ${pw().clock}
        if (!globalThis.__pwClock) globalThis.__pwClock = (module.exports.inject())(globalThis, "webkit");
        // The fake clock adds requestIdleCallback where the engine has none:
        // keep the page's view of the engine.
        if (!hadIdle) { delete window.requestIdleCallback; delete window.cancelIdleCallback; }
      })();`;
      page._initScripts.push(install);
      if (page._context._starting) await page._script(`${install}; return null;`, []).catch(() => {});
    }
    // Logged for the pages to come, as Playwright does: each new page's
    // clock replays the calls so far.
    const when = ms === undefined ? "" : `, ${ms}`;
    page._initScripts.push(`globalThis.__pwClock.controller.log("${method}", ${Date.now()}${when});`);
    // Before the first page, the init scripts do it all.
    if (!page._context._starting) return undefined;
    return page._script(`return await globalThis.__pwClock.controller.${method}(${ms ?? ""});`, []);
  }
  install({ time } = {}) {
    return this._run("install", time === undefined ? Date.now() : toMillis(time));
  }
  pauseAt(time) {
    return this._run("pauseAt", toMillis(time));
  }
  runFor(ticks) {
    return this._run("runFor", toTicks(ticks));
  }
  fastForward(ticks) {
    return this._run("fastForward", toTicks(ticks));
  }
  setSystemTime(time) {
    return this._run("setSystemTime", toMillis(time));
  }
  setFixedTime(time) {
    return this._run("setFixedTime", toMillis(time));
  }
  resume() {
    return this._run("resume");
  }
}

function toMillis(time) {
  if (typeof time === "number") return time;
  if (time instanceof Date) return time.getTime();
  return new Date(time).getTime();
}

function toTicks(ticks) {
  if (typeof ticks === "number") return ticks;
  const parts = String(ticks).split(":").map(Number);
  return parts.reduce((total, part) => total * 60 + part, 0) * 1000;
}

// A function's source for the page, with its argument; the page's own
// content policy does not apply to WebDriver's scripts.
function callSource(fn) {
  if (typeof fn === "function") return fn.toString();
  if (typeof fn === "string") return `() => (${fn})`;
  throw new Error("evaluate: a function or an expression");
}

class Page extends EventEmitter {
  constructor(context) {
    super();
    this._context = context;
    this._routes = [];
    this._initScripts = [];
    this._seen = new Set();
    this._closed = false;
    this.keyboard = new Keyboard(this);
    this.mouse = new Mouse(this);
    this.clock = new Clock(this);
    this._viewport = null;
    // An event nobody listens to must not throw ("error" is not used).
    this.on("error", () => {});
  }

  context() {
    return this._context;
  }

  _emit(event, value) {
    this.emit(event, value);
  }

  _pageEvent(event) {
    if (event.owner !== this._context._id || this._seen.has(event.id)) return;
    this._seen.add(event.id);
    if (event.kind === "pageerror") {
      const err = new Error(event.message);
      this._emit("pageerror", err);
    } else if (event.kind === "console") {
      this._emit("console", { type: () => event.type, text: () => event.text });
    } else if (event.kind === "load") {
      this._emit("load", this);
    }
  }

  _raw(method, url, body) {
    return this._context._command(method, `/session/${this._context._session}${url}`, body);
  }

  // A command of this page's session (started at the first one).
  async _call(method, url, body) {
    await this._context._ready();
    return this._context._command(method, `/session/${this._context._session}${url}`, body);
  }

  async _actions(actions) {
    // Keys and buttons stay down across calls (mouse.down, then moves).
    await this._call("POST", "/actions", { actions });
    await this._flush();
  }

  // Runs `body` (a script for WebDriver's execute, `args` its arguments,
  // the last one the callback) and takes the page's queued events.
  //
  // WebKitWebDriver now and then fails to read back an answer the page gave
  // ("Could not parse script result"), most often while the machine is
  // busy. The script ran then, and may have changed the page: the page
  // keeps each answer under the call's number, and the call asked again
  // takes the kept answer instead of running the body twice (the body runs
  // again only where it never ran: a new document). A few such failures in
  // a row are an error of their own; any other error is the script's.
  async _script(body, args) {
    const call = ++scriptCalls;
    const script = `
      const done = arguments[arguments.length - 1];
      const call = arguments[1];
      if (!window.__harnessAnswers) Object.defineProperty(window, "__harnessAnswers", { value: new Map() });
      const answers = window.__harnessAnswers;
      if (answers.has(call)) return done(answers.get(call));
      for (const old of answers.keys()) if (old < call - 64) answers.delete(old);
      const decode = ${PAGE_DECODE};
      const encode = ${PAGE_ENCODE};
      const args = decode(arguments[0]);
      const take = () => (window.__harnessTake ? window.__harnessTake() : []);
      const answer = (a) => { answers.set(call, a); done(a); };
      (async () => { ${body} })().then(
        (v) => answer({ v: encode(v), q: take(), href: location.href }),
        (e) => answer({ e: String(e && e.message !== undefined ? e.message : e), n: e && e.name, q: take(), href: location.href }));`;
    let answer;
    for (let tries = 1; ; tries++) {
      try {
        answer = await this._call("POST", "/execute/async", { script, args: [encodeHere(args), call] });
        break;
      } catch (err) {
        if (unreadAnswer(err) && tries < SCRIPT_TRIES) continue;
        await this._flush().catch(() => {});
        if (unreadAnswer(err)) err.message += ` (the page's answer could not be read back ${tries} times in a row)`;
        throw err;
      }
    }
    if (answer?.href) this._url = answer.href;
    for (const event of answer?.q ?? []) this._pageEvent(event);
    if (answer && Object.hasOwn(answer, "e")) {
      const err = new Error(answer.e);
      if (answer.n) err.name = answer.n;
      throw err;
    }
    return decode(answer?.v);
  }

  // Takes the page's queued events. With `load`, after a navigation: waits
  // until the new document fired its load event (WebDriver may answer a
  // little before the page's listeners ran), so the event belongs to the
  // navigation as in Playwright, not to whatever the test does next; a
  // document that does not load within ACTION_TIMEOUT is an error that says
  // where the page stood.
  //
  // A script that meets a document going away (an action navigated, say)
  // or whose answer WebKitWebDriver could not read back has taken nothing:
  // the events are taken at the next call (or come by the beacon). Any
  // other driver error (the browser or its window gone, say) is thrown.
  async _flush({ load = false } = {}) {
    const deadline = Date.now() + ACTION_TIMEOUT;
    let last = "no answer yet";
    for (;;) {
      let answer = null;
      try {
        answer = await this._call("POST", "/execute/sync", {
          script: `return { q: window.__harnessTake ? window.__harnessTake() : [], href: location.href,
            state: document.readyState, pending: window.__harnessLoaded === false };`,
          args: [],
        });
      } catch (err) {
        if (!unreadAnswer(err) && !betweenDocuments(err)) throw err;
        last = err.message;
      }
      if (answer?.href) this._url = answer.href;
      for (const event of answer?.q ?? []) this._pageEvent(event);
      if (answer) last = `${answer.href} in state ${answer.state}, load event ${answer.pending ? "not yet" : "fired"}`;
      if (!load ? true : answer && !answer.pending) return;
      stopIfAnEarlierFailed();
      if (Date.now() > deadline)
        throw new Error(`WebKit: the page did not finish loading within ${ACTION_TIMEOUT} ms: ${last}`);
      await sleep(20);
    }
  }

  async evaluate(fn, arg) {
    if (typeof fn === "string" && !/^\s*[\w$.]+\s*$/.test(fn) && /[;\n]/.test(fn)) {
      // A script (for example a library's source): run, no value.
      return this._script(`${fn}\n;return undefined;`, []);
    }
    return this._script(`return await (${callSource(fn)})(args[0]);`, [arg]);
  }

  // A value kept in the page (a DOM element, say) for later evaluate calls.
  async evaluateHandle(fn, arg) {
    const key = await this._script(
      `const value = await (${callSource(fn)})(args[0]);
       if (!window.__harnessHandles) Object.defineProperty(window, "__harnessHandles", { value: new Map() });
       const key = window.__harnessHandles.size + 1;
       window.__harnessHandles.set(key, value);
       return key;`,
      [arg],
    );
    return new JSHandle(this, key);
  }

  async waitForFunction(fn, arg, { timeout = ACTION_TIMEOUT, polling } = {}) {
    const interval = typeof polling === "number" ? polling : 25;
    const deadline = Date.now() + timeout;
    // Truthiness is judged in the page: a function, say, is true there but
    // does not survive the way back.
    for (;;) {
      const { truthy, value } = await this._script(
        `const value = await (${callSource(fn)})(args[0]); return value ? { truthy: true, value } : { truthy: false };`,
        [arg],
      );
      if (truthy) return { jsonValue: async () => value, dispose: async () => {} };
      stopIfAnEarlierFailed();
      if (Date.now() > deadline) throw new Error(`page.waitForFunction: Timeout ${timeout}ms exceeded: ${fn}`);
      await sleep(interval);
    }
  }

  async waitForSelector(selector, { state = "visible", timeout } = {}) {
    await this.locator(selector).waitFor({ state, timeout });
    return this.locator(selector);
  }

  async waitForTimeout(ms) {
    await sleep(ms);
  }

  waitForEvent(event, optionsOrPredicate = {}) {
    const { predicate, timeout = ACTION_TIMEOUT } =
      typeof optionsOrPredicate === "function" ? { predicate: optionsOrPredicate } : optionsOrPredicate;
    return new Promise((resolve, reject) => {
      const listener = async (value) => {
        try {
          if (predicate && !(await predicate(value))) return;
        } catch (err) {
          cleanup();
          reject(err);
          return;
        }
        cleanup();
        resolve(value);
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error(`page.waitForEvent: Timeout ${timeout}ms exceeded while waiting for event "${event}"`));
      }, timeout);
      const cleanup = () => {
        clearTimeout(timer);
        this.off(event, listener);
      };
      this.on(event, listener);
    });
  }

  async goto(url) {
    await this._flush();
    await this._call("POST", "/url", { url });
    await this._flush({ load: true });
    return null;
  }

  async reload() {
    await this._flush();
    await this._call("POST", "/refresh", {});
    await this._flush({ load: true });
    return null;
  }

  // The address as of the last round trip (Playwright's url() does not wait).
  url() {
    return this._url ?? "about:blank";
  }

  async title() {
    return this._call("GET", "/title");
  }

  async content() {
    return this._call("GET", "/source");
  }

  async addInitScript(script, arg) {
    this._initScripts.push(initScriptText(script, arg));
  }

  async route(pattern, handler) {
    this._routes.unshift({ matches: urlMatcher(pattern), handler, pattern });
  }

  async unroute(pattern, handler) {
    this._routes = this._routes.filter((r) => r.pattern !== pattern || (handler && r.handler !== handler));
  }

  async setViewportSize({ width, height }) {
    this._viewport = { width, height };
    if (this._context._starting) await this._applyViewport();
  }

  // Sizes the window so that the page's viewport is the one asked for. The
  // page learns of a new window size a moment after the driver has answered
  // (longer on a busy machine), so each reading waits until the size has
  // moved from the one before; then the toolbar's height, which may change
  // with the width, is made up for. A size below the window's least one
  // gives the least one.
  async _applyViewport() {
    const { width, height } = this._viewport;
    const { width: dw, height: dh } = this._context._chrome;
    const least = this._context._process.least;
    const bounded = (r) => ({ width: Math.max(r.width, least.width), height: Math.max(r.height, least.height) });
    const inner = () => this._raw("POST", "/execute/sync", { script: "return [innerWidth, innerHeight]", args: [] });
    let [w, h] = await inner();
    let rect = bounded({ width: width + dw, height: height + dh });
    for (let attempt = 0; attempt < 4 && (w !== width || h !== height); attempt++) {
      const current = await this._raw("GET", "/window/rect");
      if (current.width === rect.width && current.height === rect.height) break;
      await this._raw("POST", "/window/rect", rect);
      [w, h] = await sizeMoved(
        inner,
        [w, h],
        `WebKit: the page kept its viewport ${w}×${h} after the window was resized`,
      );
      rect = bounded({ width: rect.width + (width - w), height: rect.height + (height - h) });
    }
    const atLeast = (w !== width && rect.width === least.width) || (h !== height && rect.height === least.height);
    if ((w !== width || h !== height) && !atLeast)
      throw new Error(`WebKit: the page's viewport is ${w}×${h}, not ${width}×${height}`);
  }

  viewportSize() {
    return this._viewport;
  }

  async bringToFront() {}

  async close() {
    if (this._ownedContext) await this._ownedContext.close();
  }

  isClosed() {
    return this._context._closed;
  }

  locator(selector, options) {
    return new Locator(this, selector, options);
  }
  getByRole(role, options) {
    return new Locator(this, getByRoleSelector(role, options));
  }
  getByText(text, options) {
    return new Locator(this, `internal:text=${escapeForTextSelector(text, !!options?.exact)}`);
  }
  getByLabel(text, options) {
    return new Locator(this, `internal:label=${escapeForTextSelector(text, !!options?.exact)}`);
  }
  getByPlaceholder(text, options) {
    return new Locator(this, `internal:attr=[placeholder=${escapeForAttributeSelector(text, !!options?.exact)}]`);
  }
  getByTitle(text, options) {
    return new Locator(this, `internal:attr=[title=${escapeForAttributeSelector(text, !!options?.exact)}]`);
  }
  getByTestId(id) {
    return new Locator(this, `internal:testid=[data-testid=${escapeForAttributeSelector(id, true)}]`);
  }

  // One locator operation, asked again until it is done or `timeout` ran out.
  async _operation(selector, op, args = {}, fn = null, { timeout = ACTION_TIMEOUT, once = false } = {}) {
    const deadline = Date.now() + timeout;
    let attempt = 0;
    let last = "";
    const body = `
      if (!window.__pwh) return { missing: true };
      return (${pageOperation})(args[0], args[1], args[2], ${fn ? callSource(fn) : "null"});`;
    for (;;) {
      const answer = await this._script(body, [selector, op, { ...args, attempt }]);
      if (answer?.missing) {
        await this._call("POST", "/execute/sync", { script: injectedInstaller(), args: [] });
        continue;
      }
      if (answer && Object.hasOwn(answer, "done")) return answer.done;
      last = answer?.retry ?? "";
      if (once) return undefined;
      stopIfAnEarlierFailed();
      if (Date.now() > deadline) throw new Error(`locator ${op}: Timeout ${timeout}ms exceeded (${selector}): ${last}`);
      attempt++;
      await sleep(attempt < 4 ? 20 : 50);
    }
  }
}

class JSHandle {
  constructor(page, key) {
    this._page = page;
    this._key = key;
  }
  evaluate(fn, arg) {
    return this._page._script(`return await (${callSource(fn)})(window.__harnessHandles.get(args[0]), args[1]);`, [
      this._key,
      arg,
    ]);
  }
  jsonValue() {
    return this.evaluate((value) => value);
  }
  async dispose() {
    await this._page._script("window.__harnessHandles?.delete(args[0]); return null;", [this._key]);
  }
}

// Values to and from the page as Playwright passes them: NaN, infinities,
// -0, undefined, dates, regular expressions and handles survive the trip
// (WebDriver's JSON alone would not carry them).
function encode(value, seen = new Set(), special = () => undefined) {
  if (value === undefined) return { __h: "undefined" };
  if (typeof value === "number") {
    if (Number.isNaN(value)) return { __h: "NaN" };
    if (value === Infinity) return { __h: "Infinity" };
    if (value === -Infinity) return { __h: "-Infinity" };
    if (Object.is(value, -0)) return { __h: "-0" };
    return value;
  }
  if (typeof value === "bigint") return { __h: "bigint", v: String(value) };
  if (typeof value === "function" || typeof value === "symbol") return { __h: "undefined" };
  if (value === null || typeof value !== "object") return value;
  if (value instanceof Date) return { __h: "date", v: value.toISOString() };
  if (value instanceof RegExp) return { __h: "regexp", v: [value.source, value.flags] };
  const own = special(value);
  if (own) return own;
  if (seen.has(value)) return { __h: "undefined" };
  seen.add(value);
  let out;
  if (Array.isArray(value)) out = Array.from(value, (v) => encode(v, seen, special));
  else {
    out = {};
    for (const key of Object.keys(value)) out[key] = encode(value[key], seen, special);
  }
  seen.delete(value);
  return out;
}

function decode(value, special = () => ({})) {
  if (Array.isArray(value)) return value.map((v) => decode(v, special));
  if (value && typeof value === "object") {
    switch (value.__h) {
      case "undefined":
        return undefined;
      case "NaN":
        return NaN;
      case "Infinity":
        return Infinity;
      case "-Infinity":
        return -Infinity;
      case "-0":
        return -0;
      case "bigint":
        return BigInt(value.v);
      case "date":
        return new Date(value.v);
      case "regexp":
        return new RegExp(value.v[0], value.v[1]);
      case "handle":
      case "node":
        return special(value);
    }
    const out = {};
    for (const [key, v] of Object.entries(value)) out[key] = decode(v, special);
    return out;
  }
  return value;
}

// Node side: handles go by their key; page side: handles are looked up, DOM
// nodes come back as {} (as from Playwright's evaluate).
const encodeHere = (value) =>
  encode(value, new Set(), (v) => (v instanceof JSHandle ? { __h: "handle", v: v._key } : undefined));
const PAGE_DECODE = `(value) => (${decode})(value, (marker) => window.__harnessHandles.get(marker.v))`;
const PAGE_ENCODE = `(value) => (${encode})(value, new Set(), (v) => (v instanceof Node || v === window ? { __h: "node" } : undefined))`;

// Playwright's selector text for its locator methods (as its client builds it).
function escapeRegexForSelector(re) {
  if (re.unicode || re.unicodeSets) return String(re);
  return String(re)
    .replace(/(^|[^\\])(\\\\)*(["'`])/g, "$1$2\\$3")
    .replace(/>>/g, "\\>\\>");
}
function escapeForTextSelector(text, exact) {
  if (typeof text !== "string") return escapeRegexForSelector(text);
  return `${JSON.stringify(text)}${exact ? "s" : "i"}`;
}
function escapeForAttributeSelector(value, exact) {
  if (typeof value !== "string") return escapeRegexForSelector(value);
  return `"${value.replace(/\\/g, "\\\\").replace(/["]/g, '\\"')}"${exact ? "s" : "i"}`;
}
function getByRoleSelector(role, options = {}) {
  const props = [];
  if (options.checked !== undefined) props.push(["checked", String(options.checked)]);
  if (options.disabled !== undefined) props.push(["disabled", String(options.disabled)]);
  if (options.selected !== undefined) props.push(["selected", String(options.selected)]);
  if (options.expanded !== undefined) props.push(["expanded", String(options.expanded)]);
  if (options.includeHidden !== undefined) props.push(["include-hidden", String(options.includeHidden)]);
  if (options.level !== undefined) props.push(["level", String(options.level)]);
  if (options.name !== undefined) props.push(["name", escapeForAttributeSelector(options.name, !!options.exact)]);
  if (options.pressed !== undefined) props.push(["pressed", String(options.pressed)]);
  return `internal:role=${role}${props.map(([n, v]) => `[${n}=${v}]`).join("")}`;
}

class Locator {
  constructor(page, selector, options) {
    this._page = page;
    this._selector = selector;
    if (options?.hasText) this._selector += ` >> internal:has-text=${escapeForTextSelector(options.hasText, false)}`;
    if (options?.hasNotText)
      this._selector += ` >> internal:has-not-text=${escapeForTextSelector(options.hasNotText, false)}`;
    if (options?.has) this._selector += ` >> internal:has=${JSON.stringify(options.has._selector)}`;
    if (options?.hasNot) this._selector += ` >> internal:has-not=${JSON.stringify(options.hasNot._selector)}`;
    if (options?.visible !== undefined) this._selector += ` >> visible=${options.visible ? "true" : "false"}`;
  }
  toString() {
    return `locator(${this._selector})`;
  }
  page() {
    return this._page;
  }

  locator(selector, options) {
    const inner = selector instanceof Locator ? `internal:chain=${JSON.stringify(selector._selector)}` : selector;
    return new Locator(this._page, `${this._selector} >> ${inner}`, options);
  }
  getByRole(role, options) {
    return this.locator(getByRoleSelector(role, options));
  }
  getByText(text, options) {
    return this.locator(`internal:text=${escapeForTextSelector(text, !!options?.exact)}`);
  }
  getByLabel(text, options) {
    return this.locator(`internal:label=${escapeForTextSelector(text, !!options?.exact)}`);
  }
  getByPlaceholder(text, options) {
    return this.locator(`internal:attr=[placeholder=${escapeForAttributeSelector(text, !!options?.exact)}]`);
  }
  getByTitle(text, options) {
    return this.locator(`internal:attr=[title=${escapeForAttributeSelector(text, !!options?.exact)}]`);
  }
  filter(options) {
    return new Locator(this._page, this._selector, options);
  }
  first() {
    return new Locator(this._page, `${this._selector} >> nth=0`);
  }
  last() {
    return new Locator(this._page, `${this._selector} >> nth=-1`);
  }
  nth(index) {
    return new Locator(this._page, `${this._selector} >> nth=${index}`);
  }
  and(other) {
    return new Locator(this._page, `${this._selector} >> internal:and=${JSON.stringify(other._selector)}`);
  }
  or(other) {
    return new Locator(this._page, `${this._selector} >> internal:or=${JSON.stringify(other._selector)}`);
  }

  _op(op, args, fn, options) {
    return this._page._operation(this._selector, op, args, fn, options);
  }

  count() {
    return this._op("count", {}, null, { once: true });
  }
  async all() {
    const n = await this.count();
    return Array.from({ length: n }, (_, i) => this.nth(i));
  }
  async waitFor({ state = "visible", timeout } = {}) {
    await this._op("waitFor", { state }, null, { timeout });
  }
  async isVisible() {
    return this._op("visible", {}, null, { once: true });
  }
  async isHidden() {
    return !(await this.isVisible());
  }
  isDisabled(options) {
    return this._op("state", { state: "disabled" }, null, options);
  }
  isEnabled(options) {
    return this._op("state", { state: "enabled" }, null, options);
  }
  isChecked(options) {
    return this._op("state", { state: "checked" }, null, options);
  }
  isEditable(options) {
    return this._op("state", { state: "editable" }, null, options);
  }
  evaluate(fn, arg, options) {
    return this._op("evaluate", { arg: arg }, fn, options);
  }
  evaluateAll(fn, arg) {
    return this._op("all", { arg: arg }, fn, { once: true });
  }
  getAttribute(name, options) {
    return this.evaluate((el, name) => el.getAttribute(name), name, options);
  }
  textContent(options) {
    return this.evaluate((el) => el.textContent, null, options);
  }
  // innerText drops the required line breaks at its start and end (as the
  // HTML standard says and Chromium does); WebKitGTK keeps those of a
  // paragraph at the end.
  innerText(options) {
    return this.evaluate((el) => el.innerText.replace(/^\n+|\n+$/g, ""), null, options);
  }
  innerHTML(options) {
    return this.evaluate((el) => el.innerHTML, null, options);
  }
  inputValue(options) {
    return this.evaluate(
      (el) => {
        if (!["INPUT", "TEXTAREA", "SELECT"].includes(el.nodeName)) throw new Error("Not an input element");
        return el.value;
      },
      null,
      options,
    );
  }
  allTextContents() {
    return this.evaluateAll((els) => els.map((el) => el.textContent ?? ""));
  }
  allInnerTexts() {
    return this.evaluateAll((els) => els.map((el) => el.innerText.replace(/^\n+|\n+$/g, "")));
  }
  boundingBox(options) {
    return this._op("box", {}, null, options);
  }
  async focus(options) {
    await this._op("focus", { reset: false }, null, options);
  }
  async blur(options) {
    await this._op("blur", {}, null, options);
  }
  async selectText(options) {
    await this._op("selectText", {}, null, options);
  }
  async dispatchEvent(type, init, options) {
    await this._op("dispatch", { type, init: init ?? {} }, null, options);
  }
  async scrollIntoViewIfNeeded(options) {
    await this._op("scroll", {}, null, options);
  }
  async selectOption(values, options) {
    const list = (Array.isArray(values) ? values : [values]).map((v) =>
      typeof v === "string" ? { valueOrLabel: v } : v,
    );
    return this._op("select", { options: list }, null, options);
  }
  async fill(value, { force = false, timeout } = {}) {
    await this._op("fill", { value: String(value), force }, null, { timeout });
    await this._page._flush();
  }
  async clear(options) {
    await this.fill("", options);
  }
  async press(key, { timeout, delay } = {}) {
    await this._op("focus", { reset: true }, null, { timeout });
    await this._page.keyboard.press(key, { delay });
  }
  async pressSequentially(text, { timeout, delay } = {}) {
    await this._op("focus", { reset: true }, null, { timeout });
    await this._page.keyboard.type(text, { delay });
  }
  async type(text, options) {
    await this.pressSequentially(text, options);
  }
  async _point(options, extra = {}) {
    return this._op(
      "point",
      { force: !!options.force, position: options.position ?? null, enabled: true, ...extra },
      null,
      { timeout: options.timeout },
    );
  }
  // A pointer action on the element: `act(point)` at the point found for
  // it. As in playwright, a press whose events reached another element (the
  // page moved after the point was taken) was held back from the page and
  // is made again at a new point.
  async _pointerAction(options, extra, act) {
    const deadline = Date.now() + (options.timeout ?? ACTION_TIMEOUT);
    for (;;) {
      const point = await this._point(options, { ...extra, intercept: true });
      if (point) await act(point);
      const missed = await this._page._script(
        `const guard = window.__pwh?.guard;
        if (!guard) return null;
        window.__pwh.guard = null;
        const result = guard.stop();
        return result === "done" ? null : (result.hitTargetDescription ?? String(result));`,
        [],
      );
      if (!missed) return;
      stopIfAnEarlierFailed();
      if (Date.now() > deadline)
        throw new Error(`locator: the pointer landed elsewhere (${this._selector}): ${missed}`);
    }
  }
  click(options = {}) {
    return this._pointerAction(options, {}, (point) => this._page.mouse.click(point.x, point.y, options));
  }
  dblclick(options = {}) {
    return this._pointerAction(options, {}, (point) =>
      this._page.mouse.click(point.x, point.y, { ...options, clickCount: 2 }),
    );
  }
  async hover(options = {}) {
    const point = await this._point(options, { enabled: false });
    await this._page.mouse.move(point.x, point.y);
  }
  async setChecked(checked, options = {}) {
    await this._pointerAction(options, { check: checked }, (point) =>
      this._page.mouse.click(point.x, point.y, options),
    );
    if (!options.force && (await this.isChecked()) !== checked)
      throw new Error(`locator.setChecked: clicking did not change its state (${this._selector})`);
  }
  check(options) {
    return this.setChecked(true, options);
  }
  uncheck(options) {
    return this.setChecked(false, options);
  }
}
