// The settings and backup screens over the test host's real storage App and
// a temporary profile: setup keys made here, connection checks and a run
// against the Harbrix Sync fake (veltrin-fakepeers), a stored archive code,
// a synchronisation against the laboratory fake and the archive transfer
// through the host's dialog path.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, startHost, startPeers } from "./harness.mjs";
import { openHostPage, synchroniseOneSet } from "./pages.mjs";

// The installation's configuration key under which the laboratory server
// encrypts setup keys (a fixed test value, written where the App reads it).
const CIPHER_KEY = "0123456789abcdefghijABCDEFGHIJ01";
const CODE = "a".repeat(32) + "B".repeat(32);

function setupKey(server, code) {
  const iv = Buffer.from("iv-iv-iv-iv-iv-!");
  const cipher = crypto.createCipheriv("aes-256-cbc", Buffer.from(CIPHER_KEY), iv);
  const plain = JSON.stringify({ domain: server, key: code });
  const sealed = Buffer.concat([cipher.update(plain, "utf8"), cipher.final()]);
  return Buffer.concat([iv, Buffer.from(sealed.toString("base64"))]).toString("base64");
}

let dir;
let browser;
let peers;

// veltrin-fakepeers with the test's access code; its file list is held
// back twice.
const startFakePeers = (folder) => startPeers(folder, ["--code", CODE, "--list-polls", "2"]);

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-settings-app-"));
  fs.writeFileSync(path.join(dir, "config.key"), CIPHER_KEY, { mode: 0o600 });
  peers = await startFakePeers(dir);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await peers?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function openEdition(edition, name, extra = []) {
  const profile = path.join(dir, name);
  fs.mkdirSync(profile);
  const host = await startHost(
    {},
    {
      args: [
        "--storage",
        edition,
        "--profile",
        profile,
        "--dialog-path",
        path.join(dir, `${name}.zip`),
        "--folders",
        JSON.stringify({
          programData: path.join(dir, `programdata-${name}`),
          configKeyFile: path.join(dir, "config.key"),
        }),
        ...extra,
      ],
    },
  );
  return { ...(await openHostPage(browser, host)), profile, host };
}

// Every file below `folder` whose bytes contain `text`.
function filesHolding(folder, text) {
  const out = [];
  for (const entry of fs.readdirSync(folder, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile()) continue;
    const file = path.join(entry.parentPath ?? entry.path, entry.name);
    if (fs.readFileSync(file).includes(text)) out.push(file);
  }
  return out;
}

// A system folder with the stand-in scheduled-task tool, laid out as the
// tool wants it (root-owned, not writable by others); returns the folder and
// the tool's task store.
function standInSystem(name) {
  const binary = process.env.VELTRIN_SCHTASKS;
  if (!binary) throw new Error("VELTRIN_SCHTASKS must name the stand-in scheduled-task tool (CTest sets it)");
  const base = path.join(dir, name);
  const system = path.join(base, "system");
  const store = path.join(base, "store");
  for (const d of [base, system, store, path.join(base, "users")]) fs.mkdirSync(d, { recursive: true });
  fs.chmodSync(dir, 0o755);
  fs.chmodSync(base, 0o755);
  fs.chmodSync(store, 0o700);
  fs.copyFileSync(binary, path.join(system, "schtasks.exe"));
  fs.chmodSync(path.join(system, "schtasks.exe"), 0o755);
  fs.writeFileSync(path.join(system, "schtasks.conf"), `system=${store}\nusers=${path.join(base, "users")}\n`, {
    mode: 0o644,
  });
  return { system, store };
}

const asRoot = { skip: process.getuid?.() !== 0 && "the stand-in tools and the system mode want root" };

test("backup edition: a setup key shows its server, the connection check passes or fails masked, the first server runs", async () => {
  const { page, profile, problems, close } = await openEdition("backup", "backup", ["--ca-file", peers.ca]);
  try {
    const server = `https://${peers.harbrix}`;
    const form = page.getByRole("group", { name: "Первое подключение" });
    await page.getByRole("heading", { name: "Подключите первый сервер" }).waitFor();
    const keyField = form.getByLabel("Ключ установки Harbrix");

    // A key with another code: the fake refuses it, and the key stays masked.
    const wrong = setupKey(server, "c".repeat(64));
    await keyField.fill(wrong);
    await form.locator("output").filter({ hasText: peers.harbrix }).waitFor();
    await form.getByRole("button", { name: "Проверить подключение" }).click();
    const failure = form.getByText("Не удалось проверить подключение.", { exact: false });
    await failure.waitFor();
    assert.ok(!(await failure.textContent()).includes(wrong));

    const key = setupKey(server, CODE);
    await keyField.fill(key);
    await form.locator("output").filter({ hasText: peers.harbrix }).waitFor();
    await form.getByRole("button", { name: "Проверить подключение" }).click();
    await page.getByText(`Подключение к «${peers.harbrix}» подтверждено.`).waitFor();

    const out = path.join(dir, "copies");
    await form.getByLabel("Папка резервных копий").fill(out);
    await page.getByRole("button", { name: "Добавить сервер" }).click();
    const card = page.locator(".backup-card");
    await card.getByRole("heading", { name: peers.harbrix }).waitFor();
    // The card's status comes from GetBackupProfileStatus.
    await page.waitForFunction(() => {
      const line = document.querySelector(".backup-card .status-line");
      return line && line.textContent !== "Проверяем состояние модуля.";
    });
    assert.deepEqual(filesHolding(profile, CODE), []);

    // Every stage text the card shows while the run goes on.
    await page.evaluate(() => {
      window.__stages = new Set();
      const note = () => {
        const stage = document.querySelector(".backup-card .stage-text");
        if (stage?.textContent) window.__stages.add(stage.textContent);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await card.getByRole("button", { name: "Запустить" }).click();
    await card.locator(".backup-progress").waitFor();
    await card
      .getByText(`Копирование для «${peers.harbrix}» завершено. Загружено 3 из 3 файлов.`)
      .waitFor({ timeout: 60000 });
    assert.equal(fs.readFileSync(path.join(out, "docs", "a.txt"), "utf8"), "alpha");
    // The fake holds its file list back twice, so the server's preparation shows.
    const stages = await page.evaluate(() => [...window.__stages]);
    assert.ok(stages.includes("Сервер подготавливает данные для копии"), stages.join(" | "));
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test(
  "backup edition: the background switch turns the profile's task on through the stand-in scheduler",
  asRoot,
  async () => {
    const { system, store } = standInSystem("tasks");
    const profileDir = path.join(dir, "scheduled");
    fs.mkdirSync(profileDir);
    fs.writeFileSync(
      path.join(profileDir, "settings.json"),
      JSON.stringify({
        backupEnabled: true,
        backupProfiles: [
          {
            id: "lab",
            serverUrl: `https://${peers.harbrix}`,
            outputDir: path.join(dir, "scheduled-out"),
            accessCode: CODE,
            scheduleTime: "02:30",
          },
        ],
      }),
    );
    const host = await startHost(
      {},
      {
        args: [
          "--storage",
          "backup",
          "--profile",
          profileDir,
          "--folders",
          JSON.stringify({
            programData: path.join(dir, "programdata-scheduled"),
            system,
            configKeyFile: path.join(dir, "config.key"),
          }),
        ],
      },
    );
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(`${host.url}#settings`);
      const block = page.locator('.profile-editor[data-profile="lab"] .background-block');
      await block.getByText("Фоновое задание выключено.").waitFor();
      await block.getByRole("button", { name: "Включить фоновое задание" }).click();
      await block.getByText("Фоновое задание включено.").waitFor();
      await block.getByText("Ежедневно в 02:30 по местному времени.", { exact: false }).waitFor();
      assert.ok(fs.readdirSync(store, { recursive: true }).some((name) => String(name).endsWith(".xml")));
      await block.getByRole("button", { name: "Выключить фоновое задание" }).click();
      await block.getByText("Фоновое задание выключено.").waitFor();
    } finally {
      await context.close();
      await host.close();
    }
  },
);

test(
  "system backup edition: the previous product's profiles from its files in the transfer dialog",
  asRoot,
  async () => {
    const { system } = standInSystem("legacy-tasks");
    const programData = path.join(dir, "programdata-legacy");
    const config = path.join(programData, "Veltrin", "Backup");
    fs.mkdirSync(config, { recursive: true });
    fs.chmodSync(programData, 0o755);
    fs.chmodSync(path.join(programData, "Veltrin"), 0o755);
    fs.chmodSync(config, 0o700);
    const rows = [
      {
        conf: setupKey("https://old-lab.example", "c0de"),
        path: path.join(dir, "legacy-copies"),
        lastSync: 1700000000,
      },
    ];
    fs.writeFileSync(path.join(config, "config.vl"), JSON.stringify(rows), { mode: 0o600 });
    const profileDir = path.join(dir, "legacy-profile");
    fs.mkdirSync(profileDir);
    const host = await startHost(
      {},
      {
        args: [
          "--storage",
          "backup",
          "--system",
          "--profile",
          profileDir,
          "--folders",
          JSON.stringify({ programData, system, configKeyFile: path.join(dir, "config.key") }),
        ],
      },
    );
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(host.url);
      await page.getByRole("heading", { name: "Подключите первый сервер" }).waitFor();
      await page.getByRole("button", { name: "Перенести настройки прежнего Harbrix" }).click();
      const dialog = page.getByRole("dialog", { name: "Перенос прежнего Harbrix" });
      await dialog.locator("strong").filter({ hasText: "old-lab.example" }).waitFor();
      await dialog.getByText(path.join(dir, "legacy-copies")).waitFor();
      await dialog.getByText("Прежнее задание выключено. Новые задания останутся выключенными.").waitFor();
      // What the page offers follows the App's platform status on this machine.
      const canUseSystem = await page.evaluate(
        () => window.storagePage.page.state.platformStatus?.canUseSystem === true,
      );
      assert.equal(
        await dialog.getByText("Для переноса откройте установленный Harbrix от имени администратора.").count(),
        canUseSystem ? 0 : 1,
      );
      assert.equal(await dialog.getByRole("button", { name: "Перенести" }).count(), canUseSystem ? 1 : 0);
      await dialog.getByRole("button", { name: "Закрыть" }).click();
      assert.equal(
        await page.evaluate(() => document.activeElement?.textContent),
        "Перенести настройки прежнего Harbrix",
      );
    } finally {
      await context.close();
      await host.close();
    }
  },
);

test("archive edition: a protected code and its note after a reload, a synchronisation against the laboratory fake, export and import", async () => {
  const server = peers.archive;
  const code = peers.archiveCode;
  const hostArgs = ["--ca-file", peers.ca, "--archive-token", peers.archiveToken];
  const saveArchive = async (page) => {
    await page.evaluate(() => {
      window.location.hash = "#settings";
    });
    await page.getByRole("heading", { name: "Настройки", exact: true }).waitFor();
    await page.getByLabel("HTTPS-адрес Veltrin").fill(server);
    await page.getByLabel("Код доступа к архиву").fill(code);
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    await page.getByText("Настройки сохранены.").waitFor();
  };

  const first = await openEdition("archive", "archive-one", hostArgs);
  try {
    const { page, profile } = first;
    await saveArchive(page);
    assert.deepEqual(filesHolding(profile, code), []);
    await page.reload();
    await page.getByText("Код сохранён. Оставьте поле пустым, чтобы сохранить текущий код.").waitFor();
    assert.equal(await page.getByLabel("Код доступа к архиву").inputValue(), "");

    await synchroniseOneSet(page);

    await page.evaluate(() => {
      window.location.hash = "#settings";
    });
    await page.getByRole("button", { name: "Экспортировать архив" }).click();
    await page.getByText("Пакет архива сохранён. Комплектов в пакете 1.").waitFor();
    await page.getByText(path.join(dir, "archive-one.zip")).waitFor();
    assert.deepEqual(first.problems, []);
  } finally {
    await first.close();
  }

  // A second profile with the same address takes the package in through
  // the path its host's dialog answers.
  const second = await openEdition("archive", "archive-two", hostArgs);
  try {
    const { page } = second;
    fs.copyFileSync(path.join(dir, "archive-one.zip"), path.join(dir, "archive-two.zip"));
    await saveArchive(page);
    await page.getByRole("button", { name: "Импортировать архив" }).click();
    const dialog = page.getByRole("dialog", { name: "Импорт архива" });
    // The address, and the active folder named by its server.
    await dialog.getByText(server, { exact: true }).waitFor();
    await dialog.getByText(`сервер ${server}`, { exact: true }).waitFor();
    await dialog.getByRole("button", { name: "Выбрать ZIP" }).click();
    await page.getByText("Архив импортирован. Восстановлено комплектов 1.").waitFor();
    assert.deepEqual(second.problems, []);
  } finally {
    await second.close();
  }
});

test("archive edition: a folder others can change is refused at save, said at the folder field too, and nothing is saved", async () => {
  const edition = await openEdition("archive", "archive-shared");
  try {
    const { page, profile } = edition;
    const shared = path.join(dir, "shared-archive");
    fs.mkdirSync(shared);
    fs.chmodSync(shared, 0o777);
    await page.evaluate(() => {
      window.location.hash = "#settings";
    });
    const folder = page.getByLabel("Папка электронного архива");
    await folder.fill(shared);
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    const atField = page.locator(".field:has(input[name=archiveFolder]) .field-error");
    await atField.waitFor();
    const said = await atField.innerText();
    assert.ok(said.includes(`"${shared}" другие пользователи могут переименовывать и заменять папки`), said);
    // The form's own line still says the save failed; the field has the focus.
    assert.ok((await page.locator(".save-area .form-error").innerText()).startsWith("Не удалось сохранить настройки."));
    assert.equal(await folder.evaluate((input) => input === document.activeElement), true);
    const stored = path.join(profile, "settings.json");
    if (fs.existsSync(stored)) assert.equal(JSON.parse(fs.readFileSync(stored, "utf8")).archiveFolder ?? "", "");
    assert.deepEqual(fs.readdirSync(shared), [], "nothing written into the refused folder");
    // Another folder typed: the refusal at the field goes.
    await folder.fill(path.join(dir, "another-archive"));
    assert.equal(await atField.isVisible(), false);
    assert.deepEqual(edition.problems, []);
  } finally {
    await edition.close();
  }
});

test("archive edition: a damaged set record stops only that set; the head names it and what to do until it is put back", async () => {
  const hostArgs = ["--ca-file", peers.ca, "--archive-token", peers.archiveToken];
  const edition = await openEdition("archive", "archive-damaged", hostArgs);
  try {
    const { page, profile } = edition;
    await page.evaluate(() => {
      window.location.hash = "#settings";
    });
    await page.getByLabel("HTTPS-адрес Veltrin").fill(peers.archive);
    await page.getByLabel("Код доступа к архиву").fill(peers.archiveCode);
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    await page.getByText("Настройки сохранены.").waitFor();
    await synchroniseOneSet(page);

    const archive = path.join(profile, "archive");
    const serverFolder = fs.readdirSync(archive).find((name) => /^[0-9a-f]{64}$/.test(name));
    const packages = path.join(archive, serverFolder, "packages");
    const set = fs.readdirSync(packages).find((name) => /^[0-9a-f]{64}$/.test(name));
    const folder = path.join(packages, set);
    const record = path.join(folder, "entry.json");
    const kept = fs.readFileSync(record);
    const zip = fs.readFileSync(path.join(folder, "package.zip"));
    fs.writeFileSync(record, "{}");

    await page.getByRole("button", { name: "Синхронизировать" }).click();
    const headSays = (folder) => {
      const line = document.querySelector(".status-line");
      return (
        line?.dataset.tone === "error" &&
        line.textContent.includes(`в папке "${folder}" повреждён`) &&
        line.textContent.includes("Восстановите эту папку из резервной копии архива")
      );
    };
    await page.waitForFunction(headSays, folder, { timeout: 60000 });
    // The set's folder is as the person left it.
    assert.equal(fs.readFileSync(record, "utf8"), "{}");
    assert.deepEqual(fs.readFileSync(path.join(folder, "package.zip")), zip);

    // Put back: the next poll drops the error, and the journal lists the set.
    fs.writeFileSync(record, kept);
    await page.waitForFunction(
      () => {
        const line = document.querySelector(".status-line");
        return line && line.dataset.tone !== "error" && !line.textContent.includes("повреждён");
      },
      null,
      { timeout: 30000 },
    );
    await page.locator(".list-error").waitFor({ state: "hidden", timeout: 30000 });
    await page.getByText("Найдено: 1").waitFor();
    assert.deepEqual(edition.problems, []);
  } finally {
    await edition.close();
  }
});

test("archive edition: a refused access code is said once, naming the server as the settings show it", async () => {
  const hostArgs = ["--ca-file", peers.ca, "--archive-token", peers.archiveToken];
  const edition = await openEdition("archive", "archive-refused", hostArgs);
  try {
    const { page } = edition;
    await page.evaluate(() => {
      window.location.hash = "#settings";
    });
    await page.getByLabel("HTTPS-адрес Veltrin").fill(peers.archive);
    await page.getByLabel("Код доступа к архиву").fill("not-the-code");
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    await page.getByText("Настройки сохранены.").waitFor();
    await page.evaluate(() => {
      window.location.hash = "#archive";
    });
    const refusal = `сервер Veltrin ${peers.archive} не принял код доступа к архиву или этот компьютер (HTTP 401)`;
    const said = () => page.evaluate((text) => document.body.innerText.split(text).length - 1, refusal);
    await page.getByRole("button", { name: "Синхронизировать" }).click();
    await page.waitForFunction((text) => document.querySelector(".status-line")?.textContent.includes(text), refusal, {
      timeout: 60000,
    });
    await page.waitForFunction(() => !document.querySelector(".status-line")?.textContent.includes("выполняется"));
    assert.equal(await said(), 1, await page.evaluate(() => document.body.innerText));
    assert.deepEqual(edition.problems, []);
  } finally {
    await edition.close();
  }
});
