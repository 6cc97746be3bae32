// Every text the clerk reads about a field is the program's own Russian:
// no form of the pages leaves a field's fault to the engine's bubble
// («Enter a number», «Fill out this field», «Value must be less than or
// equal to 65535»; WebKitGTK has no Russian for them). The sweep finds, in
// every form of the three editions, each field the engine would check
// (required, number, min, max, pattern), fills every such field with a
// usable value, then breaks one at a time (empty, letters in a number, each
// side of its range) and submits: no `invalid` event may fire (the engine
// fires one before every bubble it shows), the form shows a Russian text in
// its own line and focus is on the broken field. The quillon proxy fields
// answer with the service's own texts, through «Сохранить» and
// «Проверить» alike, and a usable form still saves. The test prints what
// each fault shows.
import assert from "node:assert/strict";
import { test } from "node:test";

import { hostAndBrowser, installFakeBackend } from "./harness.mjs";
import { archiveSet as set, openQuillon, quillonState } from "./pages.mjs";

const env = hostAndBrowser();

const archiveSettings = {
  edition: "archive",
  fontSize: 14,
  archiveEnabled: true,
  archiveServer: "https://lab.example",
  archiveKeyStored: true,
  archiveFolder: "",
  archiveTspUrl: "",
  archiveCryptoServer: "",
  archiveSignatureMethod: "local",
  archivePolicy: { retentionAmount: 3, retentionUnit: "years", retentionStart: "approved" },
};

function script(settings) {
  const off = { value: { supported: true, enabled: false } };
  return {
    getSettings: [{ value: settings }],
    getBackupPlatformStatus: [{ value: { supportsSMB: true } }],
    getBackground: [off],
    getBackupProfileBackground: [off],
    getBackupProfileStatus: [{ value: { state: "idle", message: "" } }],
    getStatus: [{ value: { state: "ok", message: "Готово.", updatedAt: "1" } }],
    // s1 without a retention (its card sets one), s2 with one run out (its
    // card registers a destruction).
    listArchive: [{ value: [set("s1", "П-1", { retention: null }), set("s2", "П-2")] }],
    listArchiveEvents: [{ value: [] }],
    getArchiveFormSuggestions: [
      { value: { issueRecipient: [], issueBasis: [], retentionBasis: [], destructionBasis: [] } },
    ],
    readBackupSetupKey: [{ value: "https://lab-typed.example" }],
  };
}

// Counts the engine's `invalid` events: it fires one before each bubble.
function countInvalid() {
  window.__invalid = [];
  document.addEventListener("invalid", (event) => window.__invalid.push(event.target.name), true);
}

async function openStorage(settings, hash) {
  const context = await env.browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.clock.install({ time: new Date(2026, 11, 1, 12, 0) });
  await page.addInitScript(countInvalid);
  await installFakeBackend(page, script(settings));
  await page.goto(`${env.host.url}${hash}`);
  return { page, context };
}

const card =
  (name, id = "s1") =>
  async (page) => {
    await page.locator("#workspace revogr-data .rgCell").first().waitFor();
    await page.evaluate((id) => window.storagePage.recordDialog.show(window.storagePage.archiveData.entry(id)), id);
    await page.locator("dialog[open]").getByRole("button", { name, exact: true }).click();
    return page.locator("dialog[open] form").last();
  };
const batch =
  (mode, ids = ["s1", "s2"]) =>
  async (page) => {
    await page.locator("#workspace revogr-data .rgCell").first().waitFor();
    await page.evaluate((ids) => (window.storagePage.archiveData.selected = new Set(ids)), ids);
    await page.evaluate((mode) => window.storagePage.batchDialogs.openBatch(mode), mode);
    return page.locator("dialog[open] form");
  };

// The forms: the page they are on, and how each is reached.
const FORMS = [
  {
    name: "storage settings (archive)",
    settings: archiveSettings,
    hash: "#settings",
    open: async (page) => page.locator("#settings-form"),
  },
  {
    name: "storage settings (combined), a server added",
    settings: { ...archiveSettings, edition: "combined", backupEnabled: true, backupProfiles: [] },
    hash: "#settings",
    open: async (page) => {
      await page.locator(".backup-section").getByRole("button", { name: "Добавить сервер" }).click();
      return page.locator("#settings-form");
    },
  },
  {
    name: "backup: first server",
    settings: { edition: "backup", fontSize: 14, backupProfiles: [] },
    hash: "#backup",
    open: async (page) => page.locator("#settings-form"),
  },
  { name: "card: «Задать срок»", settings: archiveSettings, hash: "#archive", open: card("Задать срок") },
  { name: "card: «Оформить выдачу»", settings: archiveSettings, hash: "#archive", open: card("Оформить выдачу") },
  {
    name: "card: «Оформить уничтожение»",
    settings: archiveSettings,
    hash: "#archive",
    open: card("Оформить уничтожение", "s2"),
  },
  { name: "batch issue", settings: archiveSettings, hash: "#archive", open: batch("issue") },
  { name: "batch retention", settings: archiveSettings, hash: "#archive", open: batch("retention") },
  { name: "batch destruction", settings: archiveSettings, hash: "#archive", open: batch("destruction", ["s2"]) },
  {
    name: "journal: «Сохранить фильтры»",
    settings: archiveSettings,
    hash: "#archive",
    open: async (page) => {
      await page.getByRole("button", { name: "Сохранить фильтры" }).click();
      return page.locator("dialog[open] form");
    },
  },
];

// In the page: the fields of `form` the engine would check now, each marked
// (data-sweep) with its usable value and the faults to try.
function sweepFields(form) {
  const out = [];
  for (const f of form.querySelectorAll("input, textarea")) {
    if (!f.willValidate || f.closest("[hidden]") || f.getClientRects().length === 0) continue;
    if (["checkbox", "radio", "range", "hidden", "file"].includes(f.type)) continue;
    const number = f.type === "number";
    if (!(f.required || number || f.min !== "" || f.max !== "" || f.pattern)) continue;
    f.dataset.sweep = String(out.length);
    let usable = "Тест 1";
    if (number) usable = f.min || "1";
    else if (f.type === "url") usable = "https://lab.example";
    else if (f.placeholder === "ЧЧ:ММ" || /time/i.test(f.name)) usable = "03:00";
    else if (f.placeholder === "ДД.ММ.ГГГГ" || /date|until/i.test(f.name)) usable = "01.11.2026";
    const faults = [];
    if (f.required) faults.push({ what: "empty", value: "" });
    if (number) faults.push({ what: "letters", value: "8e", typed: true });
    if (f.max !== "") faults.push({ what: `above ${f.max}`, value: String(Number(f.max) + 1) });
    if (f.min !== "") faults.push({ what: `below ${f.min}`, value: String(Number(f.min) - 1) });
    if (f.pattern) faults.push({ what: "off the pattern", value: "\u0001" });
    out.push({ at: f.dataset.sweep, name: f.name || f.labels?.[0]?.textContent.trim() || f.type, usable, faults });
  }
  return out;
}

async function setValue(page, field, value, typed) {
  const at = page.locator(`[data-sweep="${field.at}"]`);
  if (!typed) {
    await at.fill(value);
    return;
  }
  await at.fill("");
  await at.focus();
  await page.keyboard.type(value);
}

// What the form shows after a submit: the texts of its alert lines (of the
// form, or the dialog it is in), whether focus is on the swept field, and the
// engine's invalid events so far.
function shownAfterSubmit(form, at) {
  // Focus elsewhere first: the form is to bring it to the field.
  document.activeElement?.blur();
  // The form answers within the submit.
  form.requestSubmit();
  const scope = form.closest("dialog") ?? form;
  const alerts = [...scope.querySelectorAll("[role=alert]")]
    .filter((n) => !n.hidden && n.getClientRects().length > 0)
    .map((n) => n.textContent.replace(/\s+/g, " ").trim())
    .filter(Boolean);
  const field = form.querySelector(`[data-sweep="${at}"]`);
  return { alerts, focused: document.activeElement === field, invalid: window.__invalid.length };
}

const RUSSIAN = /^[^A-Za-z]*[А-ЯЁ][^]*$/;

test("every checked field of the storage forms answers a fault with the program's own Russian text", async () => {
  const table = [];
  for (const f of FORMS) {
    const { page, context } = await openStorage(f.settings, f.hash);
    const errors = [];
    page.on("pageerror", (err) => errors.push(err.message));
    const form = await f.open(page);
    await form.waitFor();
    const fields = await form.evaluate(sweepFields);
    assert.ok(fields.length > 0, `${f.name}: fields to sweep`);
    for (const field of fields) await setValue(page, field, field.usable);
    for (const field of fields) {
      for (const fault of field.faults) {
        await setValue(page, field, fault.value, fault.typed);
        const shown = await form.evaluate(shownAfterSubmit, field.at);
        const what = `${f.name}, ${field.name} ${fault.what}`;
        assert.equal(shown.invalid, 0, `${what}: the engine checked the form itself (its bubble)`);
        assert.equal(shown.alerts.length, 1, `${what}: one line shows the fault: ${JSON.stringify(shown.alerts)}`);
        assert.match(shown.alerts[0], RUSSIAN, `${what}: the program's own Russian text`);
        assert.equal(shown.focused, true, `${what}: focus on the field`);
        table.push({ form: f.name, field: field.name, fault: fault.what, text: shown.alerts[0] });
        await setValue(page, field, field.usable);
      }
    }
    assert.deepEqual(errors, [], f.name);
    await context.close();
  }
  printTable("Storage forms: field × fault", ["form", "field", "fault", "text"], table);
});

test("the quillon proxy fields answer with the service's texts on «Сохранить» and «Проверить», and a usable form saves", async () => {
  const saved = [];
  const checked = [];
  const { page, context, errors } = await openQuillon(
    env,
    {
      GetState: quillonState(),
      SaveSettings: (record) => {
        saved.push(record);
        return null;
      },
      CheckProxy: (record) => {
        checked.push(record);
        return null;
      },
    },
    { prepare: (p) => p.addInitScript(countInvalid) },
  );
  await page.locator("#nav-settings").click();
  const form = page.locator("form.quillon-settings");
  await form.locator('[name="proxyEnabled"]').check();
  await form.locator('[name="proxyAuth"]').check();
  const usable = { proxyHost: "proxy.example", proxyPort: "3128", proxyUsername: "clerk", proxyPassword: "secret" };
  const fill = async (name, value, typed = false) => {
    const at = form.locator(`[name="${name}"]`);
    await at.fill("");
    if (typed) {
      await at.focus();
      await page.keyboard.type(value);
    } else await at.fill(value);
  };
  const cases = [
    ["proxyHost", "empty", "", "Укажите доменное имя, IPv4 или IPv6 прокси без порта"],
    ["proxyPort", "empty", "", "Укажите порт прокси от 1 до 65535"],
    ["proxyPort", "letters (8e)", "8e", "Укажите порт прокси от 1 до 65535", true],
    ["proxyPort", "70000", "70000", "Укажите порт прокси от 1 до 65535"],
    ["proxyPort", "0", "0", "Укажите порт прокси от 1 до 65535"],
    ["proxyPort", "1.5", "1.5", "Укажите порт прокси от 1 до 65535"],
    ["proxyUsername", "blank", "   ", "Введите логин прокси"],
    ["proxyPassword", "empty", "", "Введите пароль прокси"],
  ];
  const table = [];
  for (const button of ["Сохранить", "Проверить"]) {
    for (const [name, what, value, text, typed] of cases) {
      for (const [n, v] of Object.entries(usable)) await fill(n, v);
      await fill(name, value, typed);
      await page.getByRole("button", { name: button, exact: true }).click();
      const line = page.locator("#proxy-error");
      await line.getByText(text, { exact: true }).waitFor();
      const field = form.locator(`[name="${name}"]`);
      assert.equal(await field.evaluate((f) => document.activeElement === f), true, `${name} ${what}: focused`);
      assert.equal(await field.getAttribute("aria-invalid"), "true", `${name} ${what}: marked`);
      assert.equal(await page.evaluate(() => window.__invalid.length), 0, `${name} ${what}: no engine check`);
      table.push({ button, field: name, fault: what, text: await line.textContent() });
      // The next edit takes the text away.
      await field.press("End");
      await page.keyboard.type("1");
      await line.waitFor({ state: "hidden" });
    }
  }
  assert.deepEqual(saved, [], "nothing was saved from an unusable form");
  assert.deepEqual(checked, [], "nothing was checked from an unusable form");
  printTable("Quillon proxy fields: button × field × fault", ["button", "field", "fault", "text"], table);

  // The genuine path: usable fields save and check.
  for (const [n, v] of Object.entries(usable)) await fill(n, v);
  await page.getByRole("button", { name: "Проверить", exact: true }).click();
  await page.getByText("ФГИС доступна").waitFor();
  await page.getByRole("button", { name: "Сохранить", exact: true }).click();
  await page.getByText("Настройки сохранены.").waitFor();
  assert.equal(saved.length, 1);
  assert.equal(checked.length, 1);
  assert.equal(saved[0].proxyPort, "3128");
  assert.equal(saved[0].proxyPassword, "secret");
  // With the proxy off its fields count for nothing.
  await form.locator('[name="proxyEnabled"]').uncheck();
  await fill("caFile", "/etc/ssl/ca.pem");
  await page.getByRole("button", { name: "Сохранить", exact: true }).click();
  await page.waitForFunction(() => document.querySelector(".quillon-settings-note")?.textContent.includes("сохранены"));
  assert.equal(saved.length, 2);
  assert.deepEqual(errors, []);
  await context.close();
});

function printTable(title, columns, rows) {
  console.log(`${title}:`);
  console.log(`| ${columns.join(" | ")} |`);
  console.log(`|${columns.map(() => " --- |").join("")}`);
  for (const row of rows) console.log(`| ${columns.map((c) => row[c] ?? "").join(" | ")} |`);
}
