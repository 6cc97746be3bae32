// A form left unsaved for another screen comes back as it was: every field
// of it, found on the page (text, password, number, time, checkboxes, radio
// buttons, select boxes through their drop-downs, the slider), is set to a
// value other than its first one, the clerk goes to another screen and comes
// back, and the form shows exactly what it showed and saves exactly what it
// would have saved without leaving.
import assert from "node:assert/strict";
import { test } from "node:test";

import { asksBeforeLeaving, hostAndBrowser, installFakeBackend } from "./harness.mjs";

const env = hostAndBrowser();

const networkProfile = {
  id: "p1",
  serverUrl: "https://lab1.example",
  outputDir: "\\\\nas\\lab1",
  keyStored: true,
  scheduleTime: "03:00",
  networkLogin: "clerk",
  networkPasswordStored: true,
};
const localProfile = { ...networkProfile, id: "p2", outputDir: "/backups/lab2", networkPasswordStored: false };

const archiveStored = {
  fontSize: 14,
  archiveServer: "https://lab.example",
  archiveKeyStored: true,
  archiveFolder: "",
  archiveTspUrl: "",
  archiveCryptoServer: "",
};

// Values typed by field name; other fields by type.
const TYPED = {
  archiveServer: "archive-typed.example",
  archiveFolder: "/srv/архив-набранный",
  archiveTspUrl: "http://tsp.typed.example/",
  archiveCryptoServer: "https://crypto.typed.example/VeltrinEnhanceSGN.php",
  // A network path, which brings the network fields.
  backupFolder: "\\\\nas\\набранная",
  setupKey: "KEY-TYPED",
  scheduleTime: "04:30",
};

// Each form, with the stored settings it is made from: `keep` names fields
// left as they are (a module switch that would hide what the case is about),
// `prepare` does what comes before the fields, `away` is the screen visited (its
// link and route), `kinds` the kinds of field the form must have offered.
const cases = [
  {
    name: "settings of the combined edition, backup switched on, a new server added",
    settings: {
      ...archiveStored,
      edition: "combined",
      archiveEnabled: true,
      backupEnabled: false,
      archiveSignatureMethod: "veltrin",
      archivePolicy: { retentionAmount: 3, retentionUnit: "years", retentionStart: "approved" },
      backupProfiles: [networkProfile],
    },
    // Backup switched on, then a new server added.
    prepare: async (page) => {
      await page.locator('#settings-form [name="backupEnabled"]').check();
      await page.locator(".backup-section").getByRole("button", { name: "Добавить сервер" }).click();
    },
    keep: ["archiveEnabled", "backupEnabled"],
    hash: "#settings",
    away: ["Журнал протоколов", "archive"],
    kinds: ["checkbox", "range", "text", "password", "number", "select-one"],
  },
  {
    name: "settings of the combined edition, archive switched on",
    settings: {
      ...archiveStored,
      edition: "combined",
      archiveEnabled: false,
      backupEnabled: true,
      archiveSignatureMethod: "custom",
      archivePolicy: { retentionAmount: 2, retentionUnit: "days", retentionStart: "archived" },
      backupProfiles: [localProfile, networkProfile],
    },
    keep: ["backupEnabled"],
    hash: "#settings",
    away: ["Резервное копирование", "backup"],
    kinds: ["checkbox", "select-one", "password", "text"],
  },
  {
    name: "settings of the archive edition, time stamps signed locally",
    settings: {
      ...archiveStored,
      edition: "archive",
      archiveSignatureMethod: "local",
      archiveTspUrl: "http://tsp.example/",
      archivePolicy: { retentionAmount: 5, retentionUnit: "months", archiveProtocol: false },
    },
    hash: "#settings",
    away: ["Журналы архива", "events"],
    kinds: ["checkbox", "range", "text", "password", "number", "select-one"],
  },
  {
    name: "first-backup screen",
    settings: { edition: "backup", fontSize: 14, backupProfiles: [] },
    hash: "#backup",
    away: ["Настройки", "settings"],
    kinds: ["password", "text"],
  },
];

function script(settings) {
  const off = { value: { supported: true, enabled: false } };
  return {
    getSettings: [{ value: settings }],
    getBackupPlatformStatus: [{ value: { supportsSMB: true } }],
    getBackground: [off],
    getBackupProfileBackground: [off],
    getBackupProfileStatus: [{ value: { state: "idle", message: "" } }],
    getStatus: [{ value: { state: "ok", message: "Готово.", updatedAt: "1" } }],
    listArchive: [{ value: [] }],
    listArchiveEvents: [{ value: [] }],
    readBackupSetupKey: [{ value: "https://lab-typed.example" }],
    checkBackupConnection: [{ value: null }],
    saveSettings: [{ value: settings }],
  };
}

// The form's fields that a clerk can change now, each marked with a number
// of its own (data-probe) once first seen.
function fieldsNow() {
  const form = document.getElementById("settings-form");
  window.__probes ??= 0;
  const out = [];
  for (const f of form.elements) {
    if (!["INPUT", "SELECT", "TEXTAREA"].includes(f.nodeName)) continue;
    if (["hidden", "submit", "button", "reset", "image", "file"].includes(f.type)) continue;
    if (f.matches(":disabled") || f.closest("[hidden]")) continue;
    if (!f.dataset.probe) f.dataset.probe = String(++window.__probes);
    out.push({
      probe: f.dataset.probe,
      name: f.name,
      tag: f.nodeName,
      type: f.type,
      value: f.value,
      checked: f.checked,
      min: f.min,
      max: f.max,
      options: f.nodeName === "SELECT" ? [...f.options].map((o) => o.value) : [],
      dropdown: Boolean(f.tomselect),
    });
  }
  return out;
}

// What the form shows: every field's state, what each drop-down shows, the
// form's visible text (notes, hints, headings) and the page's text size.
function shown() {
  const form = document.getElementById("settings-form");
  const fields = [...form.elements]
    .filter((f) => ["INPUT", "SELECT", "TEXTAREA"].includes(f.nodeName))
    .map((f) => ({
      name: f.name,
      value: f.value,
      checked: f.checked,
      disabled: f.matches(":disabled"),
      hidden: Boolean(f.closest("[hidden]")),
      dropdown: f.tomselect ? [...f.tomselect.control.querySelectorAll(".item")].map((i) => i.textContent) : null,
    }));
  // A select box's text is its options' (Tom Select reorders those of the
  // hidden box); what the drop-down shows is in `dropdown`.
  const boxes = [...form.querySelectorAll("select")];
  for (const box of boxes) box.style.display = "none";
  const text = form.innerText;
  for (const box of boxes) box.style.display = "";
  return { fields, text, fontSize: document.documentElement.style.fontSize };
}

// A value other than the first and other than the current one, where there is one.
function otherOption(options, current) {
  const rest = options.filter((v, i) => i > 0 && v !== current);
  return rest.at(-1) ?? options.find((v) => v !== current);
}

async function change(page, field) {
  const at = page.locator(`[data-probe="${field.probe}"]`);
  if (field.tag === "SELECT") {
    const wanted = otherOption(field.options, field.value);
    if (field.dropdown) {
      // Through the drop-down, as a person chooses.
      await page.locator(`[data-probe="${field.probe}"] + .ts-wrapper .ts-control`).click();
      await page.locator(`.ts-dropdown .option[data-value="${wanted}"]`).click();
    } else {
      await at.selectOption(wanted);
    }
    assert.equal(await at.inputValue(), wanted, `the drop-down ${field.name} took the choice`);
    return;
  }
  switch (field.type) {
    case "checkbox":
      await at.setChecked(!field.checked);
      return;
    case "radio":
      await at.check();
      return;
    case "range": {
      const key = Number(field.value) + 2 <= Number(field.max) ? "ArrowRight" : "ArrowLeft";
      await at.press(key);
      await at.press(key);
      return;
    }
    case "number":
      await at.fill(String(Number(field.value) + 4));
      return;
    default:
      await at.fill(TYPED[field.name] ?? `набрано ${field.name} ${field.probe}`);
  }
}

for (const c of cases) {
  test(`every field of a kept form comes back as it was and is saved so: ${c.name}`, async () => {
    const context = await env.browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (err) => errors.push(err.message));
    await installFakeBackend(page, script(c.settings));
    await page.goto(env.host.url + c.hash);
    await page.locator("#settings-form").waitFor();
    await c.prepare?.(page);

    // Every field once, in turn from the last, until no field is left
    // untouched: a change may bring fields (a method's, a network folder's).
    const touched = new Set();
    const kinds = new Set();
    for (;;) {
      const next = (await page.evaluate(fieldsNow))
        .reverse()
        .find((f) => !touched.has(f.probe) && !(c.keep ?? []).includes(f.name));
      if (!next) break;
      touched.add(next.probe);
      kinds.add(next.type);
      await change(page, next);
    }
    for (const kind of c.kinds) assert.ok(kinds.has(kind), `a field of the kind ${kind} was changed`);

    // Background blocks and key reads settle before the picture is taken.
    await page.waitForFunction(
      () =>
        ![...document.querySelectorAll("#settings-form .server-output, #settings-form .background-state")].some(
          (node) => /Читаем|Проверяем/.test(node.textContent),
        ),
    );
    const before = await page.evaluate(shown);
    const wouldSend = await page.evaluate(() => window.storagePage.settingsScreen.buildRequest());
    const back = c.hash === "#backup" ? "Резервное копирование" : "Настройки";

    await page.locator("#app-shell").getByRole("link", { name: c.away[0], exact: true }).click();
    await page.waitForFunction((route) => document.getElementById("workspace").dataset.route === route, c.away[1]);
    await page.locator("#app-shell").getByRole("link", { name: back, exact: true }).click();
    await page.waitForFunction(
      (route) => document.getElementById("workspace").dataset.route === route,
      c.hash.slice(1),
    );
    await page.locator("#settings-form").waitFor();
    const after = await page.evaluate(shown);
    assert.deepEqual(after, before);

    await page.locator("#settings-form button[type=submit]").click();
    await page.waitForFunction(() => window.__fake.calls("saveSettings") === 1);
    const [[, sent]] = await page.evaluate(() => window.__fake.log.filter((e) => e[0] === "saveSettings"));
    assert.deepEqual(sent, wouldSend);
    // What the drop-downs and fields showed is what went out.
    const shownValue = (name) => before.fields.find((f) => f.name === name && !f.disabled)?.value;
    if (shownValue("archiveRetentionUnit")) {
      assert.equal(sent.archivePolicy.retentionUnit, shownValue("archiveRetentionUnit"));
      assert.equal(sent.archiveSignatureMethod, shownValue("archiveSignatureMethod"));
      assert.equal(sent.archiveServer, TYPED.archiveServer);
    }
    if (c.hash === "#backup") {
      const [profile] = sent.backupProfiles;
      assert.equal(profile.accessCode, TYPED.setupKey);
      assert.equal(profile.outputDir, TYPED.backupFolder);
      assert.equal(profile.scheduleTime, TYPED.scheduleTime);
      assert.equal(profile.networkLogin, shownValue("networkLogin"));
    }
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test("closing the window asks while typed input is unsaved: on the form, on another screen, until a save", async () => {
  const settings = cases[0].settings;
  const context = await env.browser.newContext();
  const page = await context.newPage();
  await installFakeBackend(page, script(settings));
  await page.goto(env.host.url + "#settings");
  await page.locator("#settings-form").waitFor();
  const rail = (name) => page.locator("#app-shell").getByRole("link", { name, exact: true }).click();
  const steps = [
    ["the settings as stored", async () => {}, false],
    ["an address typed", () => page.locator('#settings-form [name="archiveServer"]').fill("typed.example"), true],
    ["the journal shown, the form left", () => rail("Журнал протоколов"), true],
    ["the form back", () => rail("Настройки"), true],
    [
      "saved",
      async () => {
        await page.getByRole("button", { name: "Сохранить настройки" }).click();
        await page.getByText("Настройки сохранены.").waitFor();
      },
      false,
    ],
    ["the journal after the save", () => rail("Журнал протоколов"), false],
  ];
  for (const [name, step, asks] of steps) {
    await step();
    assert.equal(await asksBeforeLeaving(page), asks, name);
  }
  await context.close();
});

test("closing the window asks for a form kept behind another form's screen, either way round", async () => {
  // The backup edition without servers: its screen is the first-backup form.
  const settings = { edition: "backup", fontSize: 14, backupEnabled: true, backupProfiles: [] };
  const forms = {
    settings: ["Настройки", async (page) => page.locator('#settings-form [name="fontSize"]').fill("16")],
    backup: [
      "Резервное копирование",
      async (page) => page.locator('#settings-form [name="setupKey"]').fill("KEY-TYPED"),
    ],
  };
  for (const [typed, untouched] of [
    ["settings", "backup"],
    ["backup", "settings"],
  ]) {
    const context = await env.browser.newContext();
    const page = await context.newPage();
    await installFakeBackend(page, script(settings));
    const show = async (route) => {
      await page.locator("#app-shell").getByRole("link", { name: forms[route][0], exact: true }).click();
      await page.waitForFunction((r) => document.getElementById("workspace").dataset.route === r, route);
      await page.locator("#settings-form").waitFor();
    };
    await page.goto(`${env.host.url}#${typed}`);
    await page.locator("#settings-form").waitFor();
    await forms[typed][1](page);
    await show(untouched);
    assert.equal(await asksBeforeLeaving(page), true, `${typed} kept behind the untouched ${untouched} form`);
    await context.close();
  }
});
