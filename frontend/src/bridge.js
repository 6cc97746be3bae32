// The pages' side of the bridge to the program's bound services.
//
// Calls
//   call(fullName, ...args) returns a promise of the method's result, where
//   fullName is the method's full name, for example
//   "veltrin/storage/internal/quillon.Desktop.GetState". The request is the
//   JSON text
//       {"method": "<fullName>", "args": [<arg>, ...]}
//   and the reply is the JSON text of an envelope, either
//       {"ok": <result>}        the method's result (null for none), or
//       {"error": "<text>"}     the method's error text.
//   An error reply rejects the promise with an Error whose message is exactly
//   that text, so pages can show it as it is.
//
//   Inside the program's window the request goes to the WebKit script message
//   handler "veltrin":
//       window.webkit.messageHandlers.veltrin.postMessage(requestText)
//   whose promise (a handler registered with a reply) resolves to the
//   envelope's JSON text. A large envelope (a list of thousands of sets) is
//   not handed over as text: the reply is then {"via": "<path>"}, and the
//   envelope is fetched from that path of the app's own scheme, once (the
//   path names an unguessable one-time id; a second read is refused), as
//   bytes deflated in the zlib format, and read with the engine's own
//   decompression and reader of the response's bytes. Everywhere else (the test host, a browser) the
//   request is POSTed to "/__veltrin/call" on the page's own origin and the
//   response body is the envelope. An unknown method is refused with an error
//   envelope naming it. Calls may be in flight concurrently; each resolves on
//   its own.
//
// Window events
//   The native side raises events on the page with
//       window.dispatchEvent(new CustomEvent("<name>", {detail}))
//   The only one so far is "app:about" (no detail): open the about dialog.
//   onEvent(name, fn) subscribes to one and returns the unsubscribe function.
//
// External links
//   openExternal(url) opens an http, https, mailto or tel address outside the
//   page. Inside the program's window it calls the shell's own method
//   "veltrin/platform.Shell.OpenURL", which hands the address to the system
//   and fails with the reason when no program takes it; elsewhere (the test
//   host, a browser) it uses window.open. The promise rejects when the address
//   has another scheme or could not be opened.
//
// Clipboard
//   copyText(text) puts the text on the system clipboard. Inside the
//   program's window it calls the shell's method
//   "veltrin/platform.Shell.CopyText" (the toolkit's clipboard, which a page
//   of the window cannot reach on its own); elsewhere it uses
//   navigator.clipboard.writeText. The promise rejects when it could not.

const CALL_PATH = "/__veltrin/call";
const HELD_REPLY_PATH = "/__veltrin/reply/";
export const OPEN_URL_METHOD = "veltrin/platform.Shell.OpenURL";
export const COPY_TEXT_METHOD = "veltrin/platform.Shell.CopyText";
// The shell's folder dialog ("Выбор папки"; the chosen path, "" when
// cancelled) and the clipboard's text ("" when it holds none).
export const CHOOSE_DIRECTORY_METHOD = "veltrin/platform.Shell.ChooseDirectory";
export const READ_CLIPBOARD_METHOD = "veltrin/platform.Shell.ReadClipboardText";
const EXTERNAL_SCHEMES = new Set(["http:", "https:", "mailto:", "tel:"]);

function nativeHandler() {
  return globalThis.window?.webkit?.messageHandlers?.veltrin ?? null;
}

// True inside the program's own window.
export function isNative() {
  return nativeHandler() !== null;
}

function decodeEnvelope(reply, method) {
  let envelope = reply;
  if (typeof reply === "string") {
    try {
      envelope = JSON.parse(reply);
    } catch {
      throw new Error(`Приложение вернуло нечитаемый ответ на вызов ${method}.`);
    }
  }
  if (envelope !== null && typeof envelope === "object" && !Array.isArray(envelope)) {
    if (typeof envelope.error === "string") throw new Error(envelope.error);
    if (Object.hasOwn(envelope, "ok")) return envelope.ok;
  }
  throw new Error(`Приложение вернуло ответ неизвестного вида на вызов ${method}.`);
}

function errorText(err) {
  if (err instanceof Error) return err.message;
  return String(err ?? "");
}

async function postToHost(request, method) {
  let response;
  try {
    response = await fetch(CALL_PATH, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: request,
      cache: "no-store",
    });
  } catch {
    // The browser's own reason ("Failed to fetch") tells a person nothing.
    throw new Error("Нет связи с приложением.");
  }
  const text = await response.text();
  if (!response.ok && !text.trimStart().startsWith("{")) {
    throw new Error(`Приложение ответило на вызов ${method} кодом HTTP ${response.status}.`);
  }
  return text;
}

// The reply of a large envelope held by the window for one read: {"via": path}.
function heldReplyPath(reply) {
  if (typeof reply !== "string" || !reply.startsWith('{"via":')) return null;
  try {
    const { via } = JSON.parse(reply);
    return typeof via === "string" && via.startsWith(HELD_REPLY_PATH) ? via : null;
  } catch {
    return null;
  }
}

// The envelope held at `path`, as a value.
async function fetchHeldReply(path, method) {
  let response;
  try {
    response = await fetch(path, { cache: "no-store" });
  } catch {
    throw new Error(`Приложение не отдало ответ на вызов ${method}.`);
  }
  if (!response.ok) throw new Error(`Приложение не отдало ответ на вызов ${method}.`);
  try {
    return await new Response(response.body.pipeThrough(new DecompressionStream("deflate"))).json();
  } catch {
    throw new Error(`Приложение вернуло нечитаемый ответ на вызов ${method}.`);
  }
}

async function request(method, args) {
  if (typeof method !== "string" || method === "") throw new Error("Не указан вызываемый метод.");
  const text = JSON.stringify({ method, args });
  const handler = nativeHandler();
  if (handler) {
    let reply;
    try {
      reply = await handler.postMessage(text);
    } catch (err) {
      throw new Error(errorText(err));
    }
    const held = heldReplyPath(reply);
    return held === null ? reply : fetchHeldReply(held, method);
  }
  return postToHost(text, method);
}

export async function call(method, ...args) {
  return decodeEnvelope(await request(method, args), method);
}

// As call, resolving to {result, text}: the result and the reply's own text,
// which a poller compares with the previous one before looking further.
export async function callWithText(method, ...args) {
  const reply = await request(method, args);
  const result = decodeEnvelope(reply, method);
  return { result, text: typeof reply === "string" ? reply : JSON.stringify(reply) };
}

export function onEvent(name, fn) {
  const listener = (event) => fn(event.detail);
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}

export async function openExternal(url) {
  let parsed;
  try {
    parsed = new URL(url, document.baseURI);
  } catch {
    throw new Error(`Некорректный адрес: ${url}`);
  }
  if (!EXTERNAL_SCHEMES.has(parsed.protocol)) throw new Error(`Адреса вида ${parsed.protocol} не открываются.`);
  if (isNative()) {
    // window.open would be intercepted as well, but its failure never
    // reaches the page.
    await call(OPEN_URL_METHOD, parsed.href);
    return;
  }
  window.open(parsed.href, "_blank", "noopener,noreferrer");
}

export async function copyText(text) {
  const value = String(text ?? "");
  if (isNative()) {
    await call(COPY_TEXT_METHOD, value);
    return;
  }
  if (!globalThis.navigator?.clipboard?.writeText) throw new Error("Буфер обмена недоступен.");
  await navigator.clipboard.writeText(value);
}
