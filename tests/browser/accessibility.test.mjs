// axe-core over every storage screen and dialog and the quillon page: no
// violation of impact "serious" or "critical". The pages run against
// scripted answers that bring out their fuller states (sets with scans and
// signatures, events of each kind, a disabled proxy group); a few checks of
// what axe cannot see follow: disabled controls look disabled, the quillon
// search draws its focus, the grids' marks differ by more than colour.
import assert from "node:assert/strict";
import { test } from "node:test";

import { seriousViolations } from "./axe.mjs";
import { hostAndBrowser } from "./harness.mjs";
import { openQuillon, openStorage, quillonBridge, quillonEntry, quillonState } from "./pages.mjs";

const env = hostAndBrowser();

const THUMB = "A".repeat(40);

function set(id, number, extra = {}) {
  return {
    id,
    number,
    title: `Протокол испытаний ${number}`,
    version: 1,
    importedAt: "2026-02-03T10:00:00Z",
    fileCount: 3,
    retention: { until: "2026-01-10", basis: "Приказ", actor: "Иванов", updatedAt: "2025-12-01T10:00:00Z" },
    documents: [
      { path: "protocol.pdf", kind: "electronic", sha256: "ab" },
      { path: "akt.pdf", kind: "scan", sha256: "cd" },
      {
        path: "akt.pdf.sig",
        kind: "signature",
        signs: "akt.pdf",
        local: true,
        thumbprint: THUMB,
        format: "cades-x-long-type-1",
      },
    ],
    ...extra,
  };
}

const ARCHIVE = {
  getSettings: [
    {
      value: {
        edition: "archive",
        fontSize: 14,
        archiveServer: "https://lab.example",
        archiveKeyStored: true,
        archiveSignatureMethod: "local",
      },
    },
  ],
  getStatus: [
    {
      value: {
        state: "ok",
        message: "Готово.",
        updatedAt: "1",
        problems: [{ number: "П-9", version: "1", id: "p9", message: "Сервер не отдал файл протокола" }],
      },
    },
  ],
  getBackground: [{ value: { state: "off" } }],
  listArchive: [{ value: [set("s1", "П-1"), set("s2", "П-2", { retention: null }), set("s3", "П-3")] }],
  listArchiveEvents: [
    {
      value: [
        { kind: "import", at: "2026-03-01T10:00:00Z", detail: "Принят П-1", entryId: "s1" },
        {
          kind: "export",
          at: "2026-03-02T10:00:00Z",
          detail: "Копия",
          recipient: "ООО Заказчик",
          basis: "Письмо",
          entryId: "s1",
        },
        { kind: "issue_pending", at: "2026-03-03T10:00:00Z", detail: "Проверьте папку", entryId: "s2" },
        {
          kind: "destroyed",
          at: "2026-03-04T10:00:00Z",
          actNumber: "А-1",
          actDate: "2026-03-04",
          basis: "Истёк срок",
          entryId: "s4",
        },
      ],
    },
  ],
  getArchiveFormSuggestions: [
    { value: { issueRecipient: ["ООО Заказчик"], issueBasis: [], retentionBasis: [], destructionBasis: [] } },
  ],
  getSignatureStatus: [
    { value: { available: true, name: "КриптоПро", message: "", canSign: true, format: "cades-x-long-type-1" } },
  ],
  getSignatureCertificates: [
    {
      value: {
        certificates: [{ thumbprint: "B".repeat(40), subject: "CN=Иванов Иван", validTo: "2030-01-01T00:00:00Z" }],
        cut: false,
      },
    },
  ],
};

// Checks the page (or `include`) and collects "<where>: <violation>".
async function check(page, where, found, include) {
  for (const v of await seriousViolations(page, { include })) found.push(`${where}: ${v}`);
}

test("archive edition: journal, record card and its forms, batch menu and its four dialogs, every events tab, settings with the import dialog, about", async () => {
  const { page, context, errors } = await openStorage(env, ARCHIVE, "#archive");
  const found = [];
  await page.locator("#workspace revogr-data .rgCell").first().waitFor();
  await check(page, "journal", found);

  const dialog = page.getByRole("dialog");
  await page.evaluate(() => window.storagePage.recordDialog.show(window.storagePage.archiveData.entry("s1")));
  await dialog.getByRole("heading", { name: "Протокол П-1" }).waitFor();
  await dialog.getByRole("button", { name: "Подписать скан" }).and(page.locator(":enabled")).waitFor();
  await check(page, "record card", found);
  for (const [name, field] of [
    ["Изменить срок", "Хранить по дату включительно"],
    ["Оформить уничтожение", "Номер акта"],
    ["Подписать скан", null],
    ["Оформить выдачу", "Получатель"],
  ]) {
    await dialog.getByRole("button", { name, exact: true }).click();
    if (field) await dialog.getByLabel(field).waitFor();
    else await dialog.locator(".sign-form").waitFor();
    await check(page, `record card, ${name}`, found);
  }
  await dialog.getByRole("button", { name: "Закрыть карточку" }).click();
  await dialog.waitFor({ state: "hidden" });

  await page.evaluate(() => (window.storagePage.archiveData.selected = new Set(["s1", "s3"])));
  await page.getByRole("button", { name: "Меню" }).click();
  await page.getByRole("menu").waitFor();
  await check(page, "batch menu", found);
  await page.keyboard.press("Escape");
  await page.getByRole("menu").waitFor({ state: "hidden" });
  for (const [item, heading] of [
    ["Оформить выдачу", "Оформить выдачу"],
    ["Указать срок хранения", "Указать срок хранения"],
    ["Оформить уничтожение", "Оформить уничтожение"],
    ["Подписать выбранные", "Массовое подписание сканов"],
  ]) {
    await page.getByRole("button", { name: "Меню" }).click();
    await page.getByRole("menuitem", { name: item }).click();
    await dialog.getByRole("heading", { name: heading }).waitFor();
    await check(page, `batch dialog ${heading}`, found);
    await dialog.getByRole("button", { name: "Отмена" }).click();
    await dialog.waitFor({ state: "hidden" });
  }

  await page.locator("#about-button").click();
  await dialog.waitFor();
  await check(page, "about", found);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });

  await page.goto(`${env.host.url}#events`);
  await page.getByText("Найдено: 4").waitFor();
  await check(page, "events", found);
  for (const tab of ["Выдача", "Уничтожение", "Синхронизация"]) {
    await page.getByRole("button", { name: tab, exact: true }).click();
    await page.locator("#workspace revogr-data .rgCell").first().waitFor();
    await check(page, `events, ${tab}`, found);
  }

  await page.goto(`${env.host.url}#settings`);
  await page.getByRole("combobox", { name: "Единица срока" }).waitFor();
  await check(page, "settings", found);
  await page.getByRole("button", { name: "Импортировать архив" }).click();
  await page.getByRole("dialog", { name: "Импорт архива" }).waitFor();
  await check(page, "import dialog", found);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  assert.deepEqual(found, []);
  assert.deepEqual(errors, []);
  await context.close();
});

test("dark theme: journal, record card, settings", async () => {
  const { page, context, errors } = await openStorage(env, ARCHIVE, "#archive", { colorScheme: "dark" });
  const found = [];
  await page.locator("#workspace revogr-data .rgCell").first().waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await check(page, "dark journal", found);
  await page.evaluate(() => window.storagePage.recordDialog.show(window.storagePage.archiveData.entry("s1")));
  await page.getByRole("dialog").getByRole("heading", { name: "Протокол П-1" }).waitFor();
  await check(page, "dark record card", found);
  await page.getByRole("dialog").getByRole("button", { name: "Закрыть карточку" }).click();
  await page.goto(`${env.host.url}#settings`);
  await page.getByRole("combobox", { name: "Единица срока" }).waitFor();
  await check(page, "dark settings", found);
  assert.deepEqual(found, []);
  assert.deepEqual(errors, []);
  await context.close();
});

test("backup edition: the first server, the cards, the settings with a profile editor and the transfer dialog", async () => {
  const found = [];
  const platform = {
    value: {
      supportsSMB: true,
      systemMode: false,
      canUseSystem: true,
      requiresAdministrator: false,
      requiresInstallation: false,
      legacyImportAvailable: true,
    },
  };
  {
    const { page, context } = await openStorage(
      env,
      {
        getSettings: [{ value: { edition: "backup" } }],
        getStatus: [{ value: { state: "idle", message: "" } }],
        getBackground: [{ value: { supported: true, enabled: false } }],
        getBackupPlatformStatus: [platform],
      },
      "#backup",
    );
    await page.getByRole("heading", { name: "Подключите первый сервер" }).waitFor();
    await check(page, "first server", found);
    await context.close();
  }
  const { page, context, errors } = await openStorage(
    env,
    {
      getSettings: [
        {
          value: {
            edition: "backup",
            backupServer: "https://lab.example",
            backupDestination: "/backups",
            backupKeyStored: true,
          },
        },
      ],
      getStatus: [
        { value: { state: "success", message: "Копия готова.", databaseBackup: { status: "fresh", createdAt: 0 } } },
      ],
      getBackground: [{ value: { supported: true, enabled: false } }],
      getBackupPlatformStatus: [platform],
      previewLegacyBackup: [
        {
          value: {
            revision: "ab".repeat(32),
            scheduleEnabled: true,
            scheduleTime: "02:00",
            profiles: [{ serverUrl: "https://lab.example", outputDir: "/backups", alreadyExists: true }],
            imported: 0,
            scheduleTransferred: false,
          },
        },
      ],
    },
    "#backup",
  );
  await page.locator(".backup-card").getByText("Копия готова.").waitFor();
  await check(page, "backup cards", found);
  await page.goto(`${env.host.url}#settings`);
  await page.locator(".profile-editor").first().waitFor();
  await check(page, "backup settings", found);
  await page.getByRole("button", { name: "Перенести настройки прежнего Harbrix" }).click();
  const transfer = page.getByRole("dialog", { name: "Перенос прежнего Harbrix" });
  await transfer.getByText("Уже добавлен").waitFor();
  await check(page, "backup transfer dialog", found);
  assert.deepEqual(found, []);
  assert.deepEqual(errors, []);
  await context.close();
});

const QUILLON_STATE = quillonState({
  bridge: quillonBridge({ browsers: 1, activeJobs: 1 }),
  journal: [
    quillonEntry({ id: "op-1" }),
    quillonEntry({ id: "op-2", level: "error", text: "Сервер отклонил протокол" }),
    quillonEntry({ id: "op-3", level: "warning", text: "Нет ответа", progress: { done: 1, total: 3 } }),
  ],
});

test("quillon page: journal and settings; the search field draws its focus, the disabled proxy group looks disabled", async () => {
  const { page, context, errors } = await openQuillon(env, { GetState: QUILLON_STATE });
  const found = [];
  await page.getByText("Сервер отклонил протокол").waitFor();
  await check(page, "quillon journal", found);

  const search = page.locator(".quillon-search");
  await search.locator("input").focus();
  const ring = await search.evaluate((n) => getComputedStyle(n).outlineStyle);
  assert.notEqual(ring, "none", "the focused search field draws a ring");

  await page.locator("#nav-settings").click();
  await page.getByLabel("Использовать прокси").waitFor();
  await check(page, "quillon settings", found);
  // The proxy group is off while the proxy is: its controls look it.
  const look = await page.evaluate(() => {
    const group = [...document.querySelectorAll("fieldset")].find((f) => f.disabled);
    const enabled = document.querySelector("button.button:enabled");
    const opacity = (n) => Number(getComputedStyle(n).opacity);
    return {
      group: Boolean(group),
      controls: group ? [...group.querySelectorAll("input, select, button")].map(opacity) : [],
      enabled: enabled ? opacity(enabled) : null,
    };
  });
  assert.equal(look.group, true);
  assert.ok(look.controls.length > 0 && look.controls.every((o) => o < 1), `disabled controls faded: ${look.controls}`);
  assert.equal(look.enabled, 1);
  assert.deepEqual(found, []);
  assert.deepEqual(errors, []);
  await context.close();
});

test("storage: a disabled action looks disabled; document and operation marks differ by shape and operations show their text", async () => {
  const { page, context, errors } = await openStorage(env, ARCHIVE, "#archive");
  await page.locator("#workspace revogr-data .rgCell").first().waitFor();
  // Three different document marks in one row: no two drawn alike apart from colour.
  const shapes = await page.evaluate(() => {
    const kinds = ["doc-electronic", "doc-scan", "doc-signed"];
    return kinds.map((k) => {
      const probe = document.createElement("span");
      probe.className = `grid-cell-icon grid-cell-icon-${k}`;
      document.body.append(probe);
      const s = getComputedStyle(probe);
      const shape = [s.borderRadius, s.transform, s.clipPath].join(" ");
      probe.remove();
      return shape;
    });
  });
  assert.equal(new Set(shapes).size, 3, `document marks: ${shapes.join(" | ")}`);

  // A set whose retention runs on: destruction is disabled and looks it.
  await page.evaluate(() =>
    window.storagePage.recordDialog.show({
      ...window.storagePage.archiveData.entry("s2"),
      retention: { until: "2099-01-01", basis: "Приказ" },
    }),
  );
  const dialog = page.getByRole("dialog");
  const destroy = dialog.getByRole("button", { name: "Оформить уничтожение" });
  await destroy.waitFor();
  assert.equal(await destroy.isDisabled(), true);
  const [faded, normal] = await Promise.all([
    destroy.evaluate((n) => [Number(getComputedStyle(n).opacity), getComputedStyle(n).cursor]),
    dialog.getByRole("button", { name: /срок$/ }).evaluate((n) => Number(getComputedStyle(n).opacity)),
  ]);
  assert.ok(faded[0] < 1 && faded[1] === "not-allowed", `disabled look: ${faded}`);
  assert.equal(normal, 1);
  await page.keyboard.press("Escape");

  await page.goto(`${env.host.url}#events`);
  const operation = page.locator("#workspace revogr-data .grid-icons", {
    hasText: "Результат сохранения требует проверки",
  });
  await operation.first().waitFor();
  const ops = await page.evaluate(() =>
    ["op-good", "op-info", "op-warn", "op-error"].map((k) => {
      const probe = document.createElement("span");
      probe.className = `grid-cell-icon grid-cell-icon-${k}`;
      document.body.append(probe);
      const s = getComputedStyle(probe);
      const shape = [s.borderRadius, s.transform, s.clipPath].join(" ");
      probe.remove();
      return shape;
    }),
  );
  assert.equal(new Set(ops).size, 4, `operation marks: ${ops.join(" | ")}`);
  assert.deepEqual(errors, []);
  await context.close();
});
