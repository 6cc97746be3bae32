// The bench's probe in the quillon window (see quillon_window_bench.py): run
// before the page's own scripts; times are milliseconds since the epoch.
// Reports (JSON lines through the "veltrinBench" handler):
//   {kind:"layout", about:{x,y,w,h}}   where the about button is, to click it
//   {kind:"done", ...marks}            once the rows are drawn and the window
//                                      answered a click and a poll
// Marks:
//   start          the probe ran (the page began)
//   polls[]        each GetState: posted, answered (the reply reached the
//                  page), chars (its text; a held reply is fetched apart)
//   parses[]       JSON reading of large texts: {start, end, chars}
//   firstTask      the task that handled the first state ended
//   status         the connection area left «Запуск агента»; statusPainted:
//                  the frame after it
//   clicks[]       trusted clicks on the about button: {at, opened}
//   firstRows      the first painted frame with a journal row
//   allRows        the first painted frame after the page took in every
//                  entry (the problem count shows them all, rows are shown),
//                  or with the empty box for an empty journal
(() => {
  if (!location.pathname.endsWith("/quillon.html")) return;
  const ENTRIES = Number("%ENTRIES%");
  const now = () => performance.timeOrigin + performance.now();
  const bench = window.webkit.messageHandlers.veltrinBench;
  const send = (value) => bench.postMessage(stringify.call(JSON, value));
  const marks = { start: now(), polls: [], parses: [], stringifies: [], clicks: [] };
  const afterTask = (fn) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = fn;
    channel.port2.postMessage(null);
  };
  const noteParse = (start, chars) => {
    const entry = { start, end: now(), chars };
    marks.parses.push(entry);
    if (marks.parses.length === 1) afterTask(() => (marks.firstTask = now()));
  };

  const handler = window.webkit.messageHandlers.veltrin;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (request) => {
    if (typeof request !== "string" || !request.includes("Desktop.GetState")) return post(request);
    const poll = { posted: now() };
    marks.polls.push(poll);
    const reply = post(request);
    reply.then((text) => {
      poll.answered = now();
      poll.chars = typeof text === "string" ? text.length : 0;
      if (marks.polls.length === 1 && !(typeof text === "string" && text.startsWith('{"via":')) && text.length < 100000)
        afterTask(() => (marks.firstTask ??= now()));
    });
    return reply;
  };
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    if (typeof text !== "string" || text.length < 100000) return parse.call(JSON, text, reviver);
    const start = now();
    const out = parse.call(JSON, text, reviver);
    noteParse(start, text.length);
    return out;
  };
  const stringify = JSON.stringify;
  JSON.stringify = function (...args) {
    const start = now();
    const out = stringify.apply(JSON, args);
    if (typeof out === "string" && out.length >= 100000) marks.stringifies.push({ start, end: now(), chars: out.length });
    return out;
  };
  const json = Response.prototype.json;
  Response.prototype.json = async function () {
    const start = now();
    const out = await json.call(this);
    noteParse(start, -1);
    return out;
  };

  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  document.addEventListener("DOMContentLoaded", () => {
    const about = document.getElementById("about-button");
    const box = about.getBoundingClientRect();
    send({ kind: "layout", about: { x: box.x, y: box.y, w: box.width, h: box.height } });
    const dialog = () => document.querySelector("dialog.about-dialog, dialog[open]");
    window.addEventListener(
      "click",
      (event) => {
        if (!event.isTrusted || !event.target.closest?.("#about-button")) return;
        const click = { at: now(), opened: false };
        marks.clicks.push(click);
        setTimeout(() => {
          const open = dialog();
          click.opened = Boolean(open?.open);
          // Closed again, so that the next click can open it.
          if (open?.open) open.close();
        });
      },
      true,
    );
    const connection = document.getElementById("connection-state");
    const watch = new MutationObserver(() => {
      if (marks.status || connection.textContent.includes("Запуск агента")) return;
      marks.status = now();
      frame().then(() => (marks.statusPainted = now()));
    });
    watch.observe(connection, { childList: true, subtree: true, characterData: true });
  });

  (async () => {
    for (;;) {
      await frame();
      const rows = document.querySelectorAll("#journal-rows tr");
      if (!marks.firstRows && rows.length > 0) marks.firstRows = now();
      const empty = document.getElementById("journal-empty");
      // Every entry taken in: counted (all of them are problems here) and
      // searchable, with rows shown; the empty box for an empty journal.
      const counted = document.getElementById("problems-count")?.textContent === String(ENTRIES);
      const all = ENTRIES === 0 ? empty && !empty.hidden && marks.status : counted && rows.length > 0;
      if (!marks.allRows && all) marks.allRows = now();
      const clicked = marks.clicks.some((c) => c.opened && marks.status && c.at >= marks.status);
      const polled = marks.polls.length >= 2 && marks.polls[1].answered;
      if (marks.allRows && marks.statusPainted && clicked && polled) break;
    }
    send({ kind: "done", ...marks });
  })();
})();
