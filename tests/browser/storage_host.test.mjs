// The test host's real storage App: bound under its full names with the
// binding table's argument counts, over the profile and folders it is given.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { APP, startHost } from "./harness.mjs";

let dir;
let host;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-storage-host-"));
  fs.mkdirSync(path.join(dir, "profile"));
  fs.writeFileSync(
    path.join(dir, "profile", "settings.json"),
    JSON.stringify({ fontSize: 16, archiveServer: "https://lab.example", archiveAccessCode: "plain-code" }),
  );
  host = await startHost(
    {},
    {
      args: [
        "--storage",
        "archive",
        "--profile",
        path.join(dir, "profile"),
        "--dialog-path",
        path.join(dir, "chosen.zip"),
        "--folders",
        JSON.stringify({ programData: path.join(dir, "programdata") }),
      ],
    },
  );
});

after(async () => {
  await host?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function call(method, args) {
  const reply = await fetch(new URL("__veltrin/call", host.url), {
    method: "POST",
    body: JSON.stringify({ method, args }),
  });
  return reply.json();
}

test("GetSettings answers the page view of the profile", async () => {
  const reply = await call(APP + "GetSettings", []);
  assert.ok(reply.ok, JSON.stringify(reply));
  assert.equal(reply.ok.edition, "archive");
  assert.equal(reply.ok.fontSize, 16);
  assert.equal(reply.ok.archiveEnabled, true);
  assert.equal(reply.ok.archiveKeyStored, true);
  assert.equal(reply.ok.archiveDefaultFolder, path.join(dir, "profile", "archive"));
  assert.deepEqual(reply.ok.backupProfiles, []);
  assert.ok(!JSON.stringify(reply).includes("plain-code"));
});

test("a call with the wrong number of arguments is refused", async () => {
  const reply = await call(APP + "GetSettings", [1]);
  assert.match(reply.error, /ожидалось аргументов: 0, получено: 1/);
});
