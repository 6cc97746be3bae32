// The README's trials of the archive and backup editions, step by step over
// the real executables: veltrin-fakepeers started as printed there, its
// configuration key installed as /etc/veltrin/harbrix-config.key with the
// README's command and its CA added to the system's bundle of trusted
// certificates (inside a private mount namespace over an overlay of /etc, so
// the machine's own files stay as they are), the storage App with its pages (veltrin-testhost, which reads the key
// and the trusted certificates where the program does, given no test
// options for them), what the README says to type on the page, and the
// archive edition's own executable as the scheduled worker afterwards.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, startHost, startPeers } from "./harness.mjs";
import { openHostPage, synchroniseOneSet } from "./pages.mjs";

const KEY_FILE = "/etc/veltrin/harbrix-config.key";

// Root, unshare and overlays are needed to install the key and the CA
// privately; elsewhere the trial cannot be followed without touching the
// machine.
function unavailable() {
  if (process.getuid?.() !== 0) return "the README's steps install files as root";
  const probe = spawnSync("unshare", ["--mount", "--propagation", "private", "true"]);
  if (probe.status !== 0) return "no private mount namespace (unshare --mount) here";
  return false;
}
const skip = unavailable();

let dir;
let peers;
let browser;
let realHost;
const keyBefore = fs.existsSync(KEY_FILE) ? fs.readFileSync(KEY_FILE) : null;

// A program that runs `$@` after the README's install steps, in a mount
// namespace of its own: /etc is an overlay whose changes live in a folder of
// the test.
function stepsWrapper(name) {
  const base = path.join(dir, name);
  const lay = (what) => {
    for (const d of ["upper", "work"]) fs.mkdirSync(path.join(base, what, d), { recursive: true });
    return `-o lowerdir=/${what},upperdir=${base}/${what}/upper,workdir=${base}/${what}/work`;
  };
  const steps = path.join(base, "steps.sh");
  fs.writeFileSync(
    steps,
    [
      "set -e",
      `mount -t overlay overlay ${lay("etc")} /etc`,
      "{",
      // The README's commands, as root (the README runs them with sudo).
      `  install -D -o root -g root -m 0644 ${peers.configKey} ${KEY_FILE}`,
      // update-ca-certificates adds the CA to this bundle, which the
      // program reads; the bundle is appended to directly here.
      `  cat ${peers.ca} >> /etc/ssl/certs/ca-certificates.crt`,
      "} >&2",
      'exec "$@"',
    ].join("\n"),
  );
  const wrapper = path.join(base, "run.sh");
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec unshare --mount --propagation private /bin/sh ${steps} "$@"\n`, {
    mode: 0o755,
  });
  return wrapper;
}

before(async () => {
  if (skip) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-trial-"));
  fs.chmodSync(dir, 0o755);
  fs.mkdirSync(path.join(dir, "peers"));
  peers = await startPeers(path.join(dir, "peers"), ["--archive-device", "first"]);
  browser = await launchBrowser();
  realHost = process.env.VELTRIN_TESTHOST;
});

after(async () => {
  process.env.VELTRIN_TESTHOST = realHost;
  await browser?.close();
  await peers?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  // Nothing of the trial reached the machine's own folders.
  const keyAfter = fs.existsSync(KEY_FILE) ? fs.readFileSync(KEY_FILE) : null;
  assert.deepEqual(keyAfter, keyBefore);
  assert.ok(!fs.existsSync("/usr/local/share/ca-certificates/veltrin-fakepeers.crt"));
});

// The edition's page over the real App, started through the steps.
async function openEdition(edition, name) {
  const wrapper = stepsWrapper(name);
  fs.writeFileSync(path.join(dir, name, "host.sh"), `#!/bin/sh\nexec ${wrapper} ${realHost} "$@"\n`, {
    mode: 0o755,
  });
  process.env.VELTRIN_TESTHOST = path.join(dir, name, "host.sh");
  const profile = path.join(dir, name, "profile");
  fs.mkdirSync(profile);
  const host = await startHost(
    {},
    {
      args: [
        "--storage",
        edition,
        "--profile",
        profile,
        "--folders",
        JSON.stringify({ programData: path.join(dir, name, "programdata") }),
      ],
    },
  );
  process.env.VELTRIN_TESTHOST = realHost;
  return { ...(await openHostPage(browser, host)), profile, wrapper };
}

test(
  "backup edition as the README tries it: the printed setup key, the connection check, a run",
  { skip },
  async () => {
    const { page, problems, close } = await openEdition("backup", "backup");
    try {
      const form = page.getByRole("group", { name: "Первое подключение" });
      await page.getByRole("heading", { name: "Подключите первый сервер" }).waitFor();
      await form.getByLabel("Ключ установки Harbrix").fill(peers.backupKey);
      await form.locator("output").filter({ hasText: peers.harbrix }).waitFor();
      await form.getByRole("button", { name: "Проверить подключение" }).click();
      await page.getByText(`Подключение к «${peers.harbrix}» подтверждено.`).waitFor();

      const out = path.join(dir, "copies");
      await form.getByLabel("Папка резервных копий").fill(out);
      await page.getByRole("button", { name: "Добавить сервер" }).click();
      const card = page.locator(".backup-card");
      await card.getByRole("heading", { name: peers.harbrix }).waitFor();
      await card.getByRole("button", { name: "Запустить" }).click();
      await card
        .getByText(`Копирование для «${peers.harbrix}» завершено. Загружено 3 из 3 файлов.`)
        .waitFor({ timeout: 60000 })
        .catch(async (err) => {
          throw new Error(`${err.message}\ncard: ${await card.textContent()}`);
        });
      assert.equal(fs.readFileSync(path.join(out, "docs", "a.txt"), "utf8"), "alpha");
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  },
);

test(
  "archive edition as the README tries it: address and code typed, the set synchronised, then the worker",
  { skip },
  async () => {
    const { page, profile, problems, wrapper, close } = await openEdition("archive", "archive");
    try {
      await page.evaluate(() => {
        window.location.hash = "#settings";
      });
      await page.getByRole("heading", { name: "Настройки", exact: true }).waitFor();
      await page.getByLabel("HTTPS-адрес Veltrin").fill(peers.archive);
      await page.getByLabel("Код доступа к архиву").fill(peers.archiveCode);
      await page.getByRole("button", { name: "Сохранить настройки" }).click();
      await page.getByText("Настройки сохранены.").waitFor();

      await synchroniseOneSet(page);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }

    // The archive edition's executable, as its scheduled task starts it, over
    // the same profile: the fake knows this computer from the page's run.
    // Root's worker takes only a profile that is root's alone up to "/", and
    // the test's folder lies in /tmp: in the namespace the profile is bound
    // under a fresh root-only /mnt.
    const worker = spawnSync(
      wrapper,
      [
        "/bin/sh",
        "-c",
        'mount -t tmpfs -o mode=0755 tmpfs /mnt && mkdir /mnt/profile && mount --bind "$0" /mnt/profile && exec "$1" --worker archive --profile /mnt/profile',
        profile,
        process.env.VELTRIN_ARCHIVE,
      ],
      {
        encoding: "utf8",
        timeout: 60000,
      },
    );
    assert.equal(worker.status, 0, worker.stderr);
  },
);
