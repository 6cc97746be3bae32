// The storage pages' finish over a scripted `storageBackend`: the record
// card keeps its title, close button and actions in view in a small window
// however long its content; fields share one height with the quillon page's,
// and buttons in forms keep their own width.
import assert from "node:assert/strict";
import { test } from "node:test";

import { answerCalls, hostAndBrowser, installFakeBackend } from "./harness.mjs";

const env = hostAndBrowser();

const LONG_TITLE =
  "Протокол испытаний продукции на соответствие требованиям технического регламента о безопасности с длинным названием, которое занимает несколько строк";

function longSet() {
  return {
    id: "s1",
    number: "П-2026/12/15-000123",
    title: LONG_TITLE,
    version: 3,
    importedAt: "2026-02-03T10:00:00Z",
    fileCount: 14,
    retention: { until: "2030-01-10", basis: "Приказ", actor: "Иванов", updatedAt: "2025-12-01T10:00:00Z" },
    documents: Array.from({ length: 12 }, (_, i) => ({
      path: `документ-${i + 1}.pdf`,
      kind: i % 2 ? "scan" : "electronic",
      sha256: "ab",
    })),
    protocolFields: Array.from({ length: 30 }, (_, i) => ({
      key: `f${i}`,
      label: `Поле ${i + 1}`,
      value: `Значение ${i + 1}`,
      group: i < 15 ? "Общие сведения" : "Объект испытаний",
    })),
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
  getStatus: [{ value: { state: "ok", message: "Готово.", updatedAt: "1" } }],
  getBackground: [{ value: { state: "off" } }],
  listArchive: [{ value: [longSet()] }],
  listArchiveEvents: [{ value: [] }],
  getArchiveFormSuggestions: [
    { value: { issueRecipient: [], issueBasis: [], retentionBasis: [], destructionBasis: [] } },
  ],
};

async function open(script, hash, viewport) {
  const context = await env.browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  await installFakeBackend(page, script);
  await page.goto(`${env.host.url}${hash}`);
  return { page, context, errors };
}

// Whether the element is drawn whole inside the window and is what the
// pointer would hit at its centre.
function inView(locator) {
  return locator.evaluate((node) => {
    const r = node.getBoundingClientRect();
    const whole =
      r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth && r.width > 0;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return whole && node.contains(hit);
  });
}

test("record card at 1120×740: title, close button and the main action in view, the close button beside a long title", async () => {
  const { page, context, errors } = await open(ARCHIVE, "#archive", { width: 1120, height: 740 });
  await page.locator("#workspace revogr-data .rgCell").first().waitFor();
  await page.evaluate(() => window.storagePage.recordDialog.show(window.storagePage.archiveData.entry("s1")));
  const dialog = page.getByRole("dialog");
  const heading = dialog.getByRole("heading", { name: "Протокол П-2026/12/15-000123" });
  await heading.waitFor();
  const close = dialog.getByRole("button", { name: "Закрыть карточку" });
  const issue = dialog.getByRole("button", { name: "Оформить выдачу" });
  for (const [name, node] of [
    ["heading", heading],
    ["close", close],
    ["issue", issue],
  ]) {
    assert.equal(await inView(node), true, `${name} in view without scrolling`);
  }
  // The close button stays on the title's line.
  const [h, c] = await Promise.all([heading.boundingBox(), close.boundingBox()]);
  assert.ok(c.y < h.y + h.height, `close button at ${c.y}, title line ends at ${h.y + h.height}`);
  // The long content scrolls inside the card; the actions stay.
  await dialog.getByText("Поле 30", { exact: true }).scrollIntoViewIfNeeded();
  assert.equal(await inView(issue), true, "the main action after scrolling the content");
  assert.equal(await inView(close), true, "the close button after scrolling the content");
  // Documents are a list of rows, not a bulleted list.
  const list = dialog.locator(".document-list");
  assert.equal(await list.evaluate((n) => getComputedStyle(n).listStyleType), "none");
  // A document's own button keeps its width.
  const listWidth = (await list.boundingBox()).width;
  const sign = await list.getByRole("button", { name: "Подписать скан" }).first().boundingBox();
  assert.ok(sign.width < listWidth / 2, `"Подписать скан" ${sign.width}px in a ${listWidth}px list`);
  assert.deepEqual(errors, []);
  await context.close();
});

// Height and corner radius of the page's single-line fields and drop-downs.
function fieldLooks(page) {
  return page.evaluate(() => {
    const nodes = [...document.querySelectorAll("#workspace input, #workspace select, #workspace .ts-control")].filter(
      (n) => {
        if (
          n.matches("input[type=checkbox], input[type=radio], input[type=range], input[type=hidden], .ts-control input")
        )
          return false;
        if (n.matches("select.tomselected") || n.closest("revo-grid")) return false;
        return n.getClientRects().length > 0;
      },
    );
    return nodes.map((n) => {
      const s = getComputedStyle(n);
      return `${Math.round(n.getBoundingClientRect().height)} ${s.borderTopLeftRadius}`;
    });
  });
}

test("fields share one height and radius on both pages; buttons in forms keep their own width", async () => {
  const { page, context, errors } = await open(ARCHIVE, "#settings", { width: 1120, height: 740 });
  await page.getByRole("combobox", { name: "Единица срока" }).waitFor();
  const storage = await fieldLooks(page);
  assert.ok(storage.length >= 5, `fields found: ${storage.length}`);
  assert.equal(new Set(storage).size, 1, `storage settings fields: ${storage.join(", ")}`);
  const choose = await page.locator("#workspace button", { hasText: "Выбрать…" }).first().boundingBox();
  const folder = await page.getByLabel("Папка электронного архива").boundingBox();
  assert.ok(choose.width < folder.width / 2, `"Выбрать…" ${choose.width}px beside a ${folder.width}px field`);
  await context.close();

  const backup = await open(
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
      getStatus: [{ value: { state: "success", message: "Копия готова." } }],
      getBackground: [{ value: { supported: true, enabled: false } }],
      getBackupPlatformStatus: [
        {
          value: {
            supportsSMB: true,
            systemMode: false,
            canUseSystem: true,
            requiresAdministrator: false,
            requiresInstallation: false,
            legacyImportAvailable: false,
          },
        },
      ],
    },
    "#settings",
    { width: 1120, height: 740 },
  );
  await backup.page.locator(".profile-editor").first().waitFor();
  const editor = backup.page.locator(".profile-editor").first();
  const width = (await editor.boundingBox()).width;
  for (const name of ["Вставить", "Проверить подключение", "Выбрать папку резервных копий"]) {
    const box = await editor.getByRole("button", { name }).boundingBox();
    assert.ok(box.width < width / 2, `"${name}" ${box.width}px in a ${width}px editor`);
  }
  // The background block's one button ("Проверить состояние" until the
  // state is known, then the switch) keeps its own width too.
  const block = backup.page.locator("fieldset.background-block").first();
  const blockWidth = (await block.boundingBox()).width;
  const stateButton = await block.getByRole("button").boundingBox();
  assert.ok(stateButton.width < blockWidth / 2, `background button ${stateButton.width}px in a ${blockWidth}px block`);
  assert.equal(new Set(await fieldLooks(backup.page)).size, 1, "backup settings fields");
  await backup.context.close();

  // The quillon page's fields look the same.
  const qc = await env.browser.newContext({ viewport: { width: 1120, height: 740 } });
  const qp = await qc.newPage();
  await answerCalls(qp, {
    CloseArchive: null,
    GetUpdates: { phase: "idle", check: true, systemPackage: false },
    GetState: {
      legacy: true,
      bridge: {
        running: true,
        address: "127.0.0.1:1980",
        browsers: 0,
        activeJobs: 0,
        authorizing: false,
        connections: [],
      },
      settings: {
        proxyEnabled: true,
        proxyProtocol: "http",
        proxyHost: "",
        proxyPort: "",
        proxyAuth: false,
        proxyUsername: "",
        caFile: "",
        allowedOrigins: [],
      },
      jobs: [],
      journal: [],
      restartRequired: false,
    },
  });
  await qp.goto(`${env.host.url}quillon.html`);
  await qp.locator("#nav-settings").click();
  await qp.getByLabel("Использовать прокси").waitFor();
  const quillon = await fieldLooks(qp);
  assert.deepEqual([...new Set(quillon)], [storage[0]], "quillon fields match the storage page's");
  assert.deepEqual(errors, []);
  await qc.close();
});
