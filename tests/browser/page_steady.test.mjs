// Nothing moves or closes under the clerk's eyes: the whole text of the
// archive status stays open while the status poll writes the same text
// again (and closes when the text really changes); Space on a drop-down
// opens its list without scrolling the page, as Enter and Down do; a field
// the clerk is sent to by a refused submit shows whole with its label, with
// the least scroll; and a signature's long name wraps inside the card
// instead of being cut at its edge. The tests print what they measured.
import assert from "node:assert/strict";
import { test } from "node:test";

import { hostAndBrowser, installFakeBackend } from "./harness.mjs";

const env = hostAndBrowser();

const archiveSettings = {
  edition: "archive",
  fontSize: 14,
  archiveEnabled: true,
  archiveServer: "https://lab.example",
  archiveKeyStored: true,
  archiveFolder: "",
  archiveSignatureMethod: "local",
  archivePolicy: { retentionAmount: 3, retentionUnit: "years", retentionStart: "approved" },
};

function script(settings, over = {}) {
  return {
    getSettings: [{ value: settings }],
    getStatus: [{ value: { state: "ok", message: "Готово.", updatedAt: "1" } }],
    getBackground: [{ value: { supported: true, enabled: false } }],
    getBackupPlatformStatus: [{ value: { supportsSMB: true } }],
    listArchive: [{ value: [] }],
    listArchiveEvents: [{ value: [] }],
    ...over,
  };
}

async function open(settings, hash, viewport, over = {}, { clock = false } = {}) {
  const context = await env.browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  if (clock) await page.clock.install({ time: new Date(2026, 11, 1, 12, 0) });
  await installFakeBackend(page, script(settings, over));
  await page.goto(`${env.host.url}${hash}`);
  return { page, context, errors };
}

const frames = (page, n) =>
  page.evaluate(
    (n) =>
      new Promise((resolve) => {
        const step = (k) => (k === 0 ? resolve(true) : requestAnimationFrame(() => step(k - 1)));
        step(n);
      }),
    n,
  );

function printTable(title, columns, rows) {
  console.log(`${title}:`);
  console.log(`| ${columns.join(" | ")} |`);
  console.log(`|${columns.map(() => " --- |").join("")}`);
  for (const row of rows) console.log(`| ${columns.map((c) => row[c] ?? "").join(" | ")} |`);
}

const failure = (where) =>
  `Не удалось проверить состояние архива: папка /srv/архив/лаборатория/${where}/протоколы/2026/декабрь/ ` +
  "недоступна. Проверьте, подключён ли сетевой диск, и повторите синхронизацию.";

test("the archive status's whole text stays open through polls of the same text and closes on a new one", async () => {
  // Every status call waits until the test answers it.
  const { page, context, errors } = await open(
    archiveSettings,
    "#archive",
    { width: 720, height: 800 },
    { getStatus: [{ hold: true }] },
    { clock: true },
  );
  const held = () => page.evaluate(() => window.__fake.pending.filter((p) => p.name === "getStatus").length);
  const answer = async (message) => {
    await page.waitForFunction(() => window.__fake.pending.some((p) => p.name === "getStatus"));
    await page.evaluate(
      (m) => window.__fake.release("getStatus", { value: { state: "error", message: m, updatedAt: "5" } }),
      message,
    );
  };
  await answer(failure("первая"));
  const more = page.getByRole("button", { name: "Весь текст" });
  await more.click();
  const panel = page.locator(".whole-panel");
  await panel.waitFor();
  const rows = [];
  for (let poll = 1; poll <= 5; poll++) {
    // The next round of the status poll, answered with the same text.
    while ((await held()) === 0) await page.clock.runFor(500);
    await answer(failure("первая"));
    await frames(page, 3);
    assert.equal(await panel.count(), 1, `poll ${poll} with the same text: the whole text is still open`);
    rows.push({ poll: String(poll), text: "the same", panel: "open" });
  }
  while ((await held()) === 0) await page.clock.runFor(500);
  await answer(failure("вторая"));
  await panel.waitFor({ state: "detached" });
  rows.push({ poll: "6", text: "another", panel: "closed" });
  // The new text opens whole again.
  await more.click();
  await panel.getByText("вторая", { exact: false }).waitFor();
  printTable("«Весь текст» at 720 px through the status poll", ["poll", "text", "panel"], rows);
  assert.deepEqual(errors, []);
  await context.close();
});

test("Space on a drop-down reached by Tab opens its list and leaves the page where it was, as Enter and Down do", async () => {
  const rows = [];
  // Each key on the closed list, and Space on the list the focus opened.
  const cases = [
    { key: "Space", closed: false },
    { key: "Space", closed: true },
    { key: "Enter", closed: true },
    { key: "ArrowDown", closed: true },
  ];
  for (const { key, closed } of cases) {
    const { page, context, errors } = await open(archiveSettings, "#settings", { width: 1280, height: 720 });
    const amount = page.locator('[name="archiveRetentionAmount"]');
    await amount.waitFor();
    await amount.focus();
    await page.keyboard.press("Tab");
    const control = page.getByRole("combobox", { name: "Единица срока" });
    assert.equal(await control.evaluate((c) => c === document.activeElement), true, "Tab reached the drop-down");
    const wrapper = control.locator("xpath=ancestor::div[contains(@class,'ts-wrapper')][1]");
    const isOpen = () => wrapper.evaluate((w) => w.classList.contains("dropdown-active"));
    // The list a focus opened is closed first where the key is to open it.
    if (closed && (await isOpen())) await page.keyboard.press("Escape");
    assert.equal(await isOpen(), !closed, `${key}: the list as the case starts`);
    await frames(page, 2);
    const before = await control.evaluate((c) => ({ y: c.getBoundingClientRect().top, scroll: window.scrollY }));
    // The list opens within the key's own handling.
    await page.keyboard.press(key);
    await frames(page, 3);
    const after = await control.evaluate((c) => {
      const label = document.querySelector(
        `label[for="${c.closest(".form-field, .field")?.querySelector("select")?.id}"]`,
      );
      return {
        y: c.getBoundingClientRect().top,
        scroll: window.scrollY,
        labelTop: label ? label.getBoundingClientRect().top : null,
      };
    });
    const opened = await isOpen();
    const moved = Math.round(after.y - before.y);
    rows.push({
      key,
      list: closed ? "closed" : "open",
      "open after": String(opened),
      "control y": `${Math.round(before.y)} → ${Math.round(after.y)}`,
      moved: `${moved} px`,
    });
    assert.equal(opened, true, `${key}: the list is open`);
    assert.ok(Math.abs(moved) <= 1, `${key}: the control stayed where it was (moved ${moved} px)`);
    assert.equal(after.scroll, before.scroll, `${key}: the page did not scroll`);
    if (after.labelTop !== null) assert.ok(after.labelTop >= 0, `${key}: the label stays in view`);
    assert.deepEqual(errors, []);
    await context.close();
  }
  printTable("«Единица срока» reached by Tab, then a key", ["key", "list", "open after", "control y", "moved"], rows);
});

test("a refused «Добавить сервер» at 1024×600 brings the empty key field whole, with its label, into view", async () => {
  const { page, context, errors } = await open({ edition: "backup", fontSize: 14, backupProfiles: [] }, "#backup", {
    width: 1024,
    height: 600,
  });
  const key = page.locator('[name="setupKey"]');
  await key.waitFor();
  const add = page.getByRole("button", { name: "Добавить сервер" });
  // The clerk scrolls down to the button, leaving the key field above.
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await frames(page, 2);
  const place = () =>
    page.evaluate(() => {
      const field = document.querySelector('[name="setupKey"]');
      const label = field.labels[0];
      const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Добавить сервер");
      const r = (n) => n.getBoundingClientRect();
      return {
        scroll: Math.round(window.scrollY),
        label: [Math.round(r(label).top), Math.round(r(label).bottom)],
        field: [Math.round(r(field).top), Math.round(r(field).bottom)],
        button: Math.round(r(button).top),
        height: window.innerHeight,
      };
    });
  const before = await place();
  assert.ok(before.label[0] < 0, `the label starts out of view (${before.label[0]})`);
  await add.click();
  await page.getByText("Заполните поле «Ключ установки Harbrix».").waitFor();
  await frames(page, 3);
  const after = await place();
  assert.equal(await key.evaluate((f) => f === document.activeElement), true, "focus on the key field");
  assert.ok(after.label[0] >= 0 && after.field[1] <= after.height, `label and field in view: ${JSON.stringify(after)}`);
  // The least scroll that shows the label: it stands near the top.
  assert.ok(after.label[0] <= 24, `the least scroll: the label at ${after.label[0]} px`);
  assert.ok(after.button + 40 <= after.height, "the button is still in view");
  printTable(
    "First server at 1024×600: «Добавить сервер» with the key empty",
    ["", "scroll", "label top", "field top..bottom", "button top"],
    [before, after].map((p, i) => ({
      "": i ? "after" : "before",
      scroll: String(p.scroll),
      "label top": String(p.label[0]),
      "field top..bottom": `${p.field[0]}..${p.field[1]}`,
      "button top": String(p.button),
    })),
  );
  assert.deepEqual(errors, []);
  await context.close();
});

test("a signature's long name and title wrap inside the record card at 1366×768", async () => {
  const hex = "0123456789abcdef".repeat(4);
  const signaturePath = `local-signatures/${hex}/signature.sig`;
  const scan = "scans/akt-priemki-obraztsov-laboratoriya-nomer-1.pdf";
  const entry = {
    id: "s1",
    number: "П-1",
    title: "Протокол П-1",
    version: 1,
    importedAt: "2026-02-03T10:00:00Z",
    fileCount: 2,
    documents: [
      { path: scan, kind: "scan", sha256: "ab" },
      {
        path: signaturePath,
        kind: "signature",
        signs: scan,
        format: "cades-x-long-type-1",
        local: true,
        signedBy: "Иванов Иван Иванович, ООО «Испытательная лаборатория строительных материалов»",
        thumbprint: "A".repeat(40),
      },
    ],
  };
  const rows = [];
  // The text sizes the settings allow, from the usual to the largest.
  for (const fontSize of [14, 18]) {
    const { page, context, errors } = await open(
      { ...archiveSettings, fontSize },
      "#archive",
      { width: 1366, height: 768 },
      {
        listArchive: [{ value: [entry] }],
        getSignatureStatus: [{ value: { available: false, message: "Средство подписи не установлено." } }],
      },
    );
    await page.locator("#workspace revogr-data .rgCell").first().waitFor();
    await page.evaluate(() => window.storagePage.recordDialog.show(window.storagePage.archiveData.entry("s1")));
    await page.locator(".document-item").first().waitFor();
    const lines = await page.evaluate(() => {
      const out = [];
      for (const item of document.querySelectorAll(".document-item")) {
        // The list clips its rows: text past its inner edge is cut.
        const list = item.closest(".item-list").getBoundingClientRect();
        const right = list.right - parseFloat(getComputedStyle(item).paddingRight);
        for (const p of item.querySelectorAll("p")) {
          if (p.hidden || !p.textContent.trim()) continue;
          const box = p.getBoundingClientRect();
          // The farthest right any of its text reaches.
          const range = document.createRange();
          range.selectNodeContents(p);
          const reach = Math.max(...[...range.getClientRects()].map((r) => r.right));
          out.push({
            text: p.textContent.trim(),
            overflow: p.scrollWidth - p.clientWidth,
            beyond: Math.round(Math.max(box.right, reach) - right),
          });
        }
      }
      return out;
    });
    for (const line of lines) {
      assert.ok(
        line.overflow <= 0 && line.beyond <= 1,
        `${fontSize} px: «${line.text}» is cut: ${JSON.stringify(line)}`,
      );
      if (line.text.includes(hex))
        rows.push({
          "text size": `${fontSize} px`,
          line: `${line.text.slice(0, 36)}…`,
          "past the edge": `${line.beyond} px`,
        });
    }
    assert.ok(
      lines.some((l) => l.text === signaturePath),
      "the signature's title is shown",
    );
    assert.ok(
      lines.some((l) => l.text === `Файлы подписи: ${signaturePath}`),
      "the scan names its signature",
    );
    assert.deepEqual(errors, []);
    await context.close();
  }
  printTable("Record card at 1366×768: the lines naming the signature", ["text size", "line", "past the edge"], rows);
});
